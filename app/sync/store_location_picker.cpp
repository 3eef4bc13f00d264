// The form of a place for cloud data in the settings.
#include "app/sync/store_location_picker.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/app_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sync/cloud_sync_controller.h"
#include "core/settings/settings_store.h"
#include "sync/store/webdav_transport.h"

namespace pelmar::app {

namespace {

// A setting that is missing reads as empty text.
QString storedText(const SettingsStore &settings, const char *key)
{
    return QString::fromStdString(settings.text(key).value_or(""));
}

} // namespace

StoreLocationPicker::Texts StoreLocationPicker::cloudSyncTexts()
{
    // The keyring label ends with a space because useServer() appends the address straight to it.
    return {QStringLiteral("settings.sync"), tr("Dove tenere i dati"), tr("Una cartella sincronizzata"),
            tr("Scegli la cartella dei dati sincronizzati"), "Pelmar: sincronizzazione "};
}

StoreLocationPicker::Texts StoreLocationPicker::shareTexts()
{
    return {QStringLiteral("settings.share"), tr("Dove tenere le condivisioni"),
            tr("Una cartella che raggiunge anche chi riceve"), tr("Scegli la cartella delle condivisioni"),
            "Pelmar: condivisioni "};
}

// Members are initialised in the order the header declares them, so each panel must be declared
// before the label and fields that take it as parent.
StoreLocationPicker::StoreLocationPicker(AppModel &app, StorePlaceKeys keys, Texts texts, QWidget *parent)
    : QWidget(parent), m_app(app), m_keys(keys), m_texts(std::move(texts)), m_kind(new QComboBox(this)), m_folderPanel(new QWidget(this)),
      m_folder(plainLabel({}, m_folderPanel)), m_serverPanel(new QWidget(this)), m_url(new QLineEdit(m_serverPanel)),
      m_user(new QLineEdit(m_serverPanel)), m_password(new QLineEdit(m_serverPanel)), m_problem(plainLabel({}, this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *kindRow = new QHBoxLayout;
    const auto named = [this](const char *suffix) { return m_texts.objectPrefix + QLatin1String(suffix); };
    kindRow->addWidget(new QLabel(m_texts.question, this));
    m_kind->setObjectName(named("Location"));
    m_kind->addItem(tr("Scegli…"), QString());
    // The second argument is the value stored under m_keys.location. refresh() and storedPlace()
    // compare with the same words, so they must change together, while the visible labels are free
    // to change.
    m_kind->addItem(m_texts.folderChoice, QStringLiteral("folder"));
    m_kind->addItem(tr("Un server WebDAV"), QStringLiteral("webdav"));
    kindRow->addWidget(m_kind, 1);
    column->addLayout(kindRow);

    auto *folderRow = new QHBoxLayout(m_folderPanel);
    folderRow->setContentsMargins(0, 0, 0, 0);
    m_folder->setObjectName(named("Folder"));
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *choose = new QPushButton(tr("Scegli la cartella…"), m_folderPanel);
    choose->setObjectName(named("ChooseFolder"));
    folderRow->addWidget(m_folder, 1);
    folderRow->addWidget(choose);
    column->addWidget(m_folderPanel);

    auto *serverForm = new QFormLayout(m_serverPanel);
    serverForm->setContentsMargins(0, 0, 0, 0);
    m_url->setObjectName(named("URL"));
    m_url->setPlaceholderText(QStringLiteral("https://cloud.example.org/remote.php/dav/files/anna/Pelmar/"));
    m_user->setObjectName(named("User"));
    m_password->setObjectName(named("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(tr("Resta nel portachiavi di sistema"));
    auto *use = new QPushButton(tr("Usa questo server"), m_serverPanel);
    use->setObjectName(named("UseServer"));
    serverForm->addRow(tr("Indirizzo"), m_url);
    serverForm->addRow(tr("Utente"), m_user);
    serverForm->addRow(tr("Password"), m_password);
    serverForm->addRow(QString(), use);
    column->addWidget(m_serverPanel);

    m_problem->setObjectName(named("LocationProblem"));
    m_problem->setWordWrap(true);
    m_problem->hide();
    column->addWidget(m_problem);

    // activated is sent when the user picks an entry, not when refresh() calls setCurrentIndex(),
    // so showing a stored value does not write it back. Picking a kind stores it at once, even
    // before a folder or address is given; storedPlace() accounts for that.
    connect(m_kind, &QComboBox::activated, this, [this](int index) {
        showProblem({});
        const QString kind = m_kind->itemData(index).toString();
        (void)m_app.settings().set(m_keys.location, kind.isEmpty() ? Json() : Json(kind.toStdString()));
        refresh();
    });
    connect(choose, &QPushButton::clicked, this, &StoreLocationPicker::chooseFolder);
    connect(use, &QPushButton::clicked, this, &StoreLocationPicker::useServer);
    // The place may be changed from another window's settings.
    QPointer<StoreLocationPicker> self(this);
    // Keys that do not belong to this form are dropped here, so the sync form does not refresh for
    // settings it does not show.
    m_observer = m_app.settings().observe("", [self, keys = m_keys](const std::string &key) {
        if (!keys.names(key))
            return;
        // Queued, so refresh() runs later from the widget's event loop and not inside the
        // observer's callback. The widget may be gone by then, hence the second look at self.
        QMetaObject::invokeMethod(self.data(), [self] {
            if (self)
                self->refresh();
        }, Qt::QueuedConnection);
    });
    refresh();
}

StoreLocationPicker::~StoreLocationPicker()
{
    // Ends the observation begun in the constructor. m_app is held by reference and must still be
    // alive here.
    m_app.settings().removeObserver(m_observer);
}

// Goes one way, from the settings to the widgets, and writes no setting, so it can be called after
// any change.
void StoreLocationPicker::refresh()
{
    const SettingsStore &settings = m_app.settings();
    const QString kind = storedText(settings, m_keys.location);
    const int index = m_kind->findData(kind);
    // A stored kind that the list does not know falls back to the first entry, "Scegli…", and both
    // panels below are then hidden.
    m_kind->setCurrentIndex(index < 0 ? 0 : index);
    m_folderPanel->setVisible(kind == QStringLiteral("folder"));
    m_serverPanel->setVisible(kind == QStringLiteral("webdav"));
    const QString folder = storedText(settings, m_keys.folder);
    m_folder->setText(folder.isEmpty() ? tr("Nessuna cartella scelta") : folder);
    // A field the user is typing in is left alone; otherwise a change coming from another window
    // would overwrite the unfinished text. The password field is never filled from storage.
    if (!m_url->hasFocus())
        m_url->setText(storedText(settings, m_keys.url));
    if (!m_user->hasFocus())
        m_user->setText(storedText(settings, m_keys.user));
}

void StoreLocationPicker::chooseFolder()
{
    const QString stored = storedText(m_app.settings(), m_keys.folder);
    // Starts from the folder chosen before, or from the home folder when there is none.
    QFileDialog dialog(window(), m_texts.folderDialogTitle,
                       stored.isEmpty() ? QDir::homePath() : stored);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Cancelling leaves the settings and any problem shown as they were.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    // cleanPath() makes one spelling of the path: "/dati/a/../b/" becomes "/dati/b". The folder is
    // stored before the kind, so whoever reacts to the kind already finds its folder.
    const QString folder = QDir::cleanPath(dialog.selectedFiles().front());
    showProblem({});
    (void)m_app.settings().set(m_keys.folder, folder.toStdString());
    (void)m_app.settings().set(m_keys.location, "folder");
    refresh();
}

// Runs in a fixed order: check the address, save the password, then write the settings. A failure
// in either of the first two steps returns early, and the place in use before stays in the
// settings.
void StoreLocationPicker::useServer()
{
    WebDavSettings server;
    // Address and user lose the blanks that pasting may add; the password is taken exactly as
    // typed, since a blank can be part of it.
    server.url = m_url->text().trimmed().toStdString();
    server.user = m_user->text().trimmed().toStdString();
    // Only the address is checked here, with the password typed: one that would cross the
    // network in the clear is refused where it is typed. The server is reached when sync starts.
    server.password = server.user.empty() ? std::string() : m_password->text().toStdString();
    if (auto checked = WebDavTransport::create(server); !checked) {
        showProblem(QString::fromStdString(errorMessage(checked.error())));
        return;
    }
    // Without a user there is no login, so nothing goes to the keyring.
    if (!server.user.empty()) {
        // An empty field saves nothing, so the user can confirm the address again without retyping
        // a password; the field is blank whenever the form opens.
        const std::string password = m_password->text().toStdString();
        if (!password.empty())
            if (auto problem = saveWebDavPassword(*m_app.keychain().store(), server.url, server.user, password,
                                                  m_texts.keyringLabel + server.url)) {
                showProblem(QString::fromStdString(*problem));
                return;
            }
    }
    // Reached only after success, so after an error the typed password stays for another try. As
    // with the folder, the kind is written last, once address and user are in place.
    m_password->clear();
    showProblem({});
    (void)m_app.settings().set(m_keys.url, server.url);
    (void)m_app.settings().set(m_keys.user, server.user);
    (void)m_app.settings().set(m_keys.location, "webdav");
    refresh();
}

// An empty text clears the message and hides the label, so it takes no room in the form.
void StoreLocationPicker::showProblem(const QString &text)
{
    m_problem->setText(text);
    // The colour is read at each call, so a message shown after a change of theme gets the current
    // red.
    m_problem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_problem->setVisible(!text.isEmpty());
}

} // namespace pelmar::app
