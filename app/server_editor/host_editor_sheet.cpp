// The server editor's sheet: its form, its rows of SFTP accesses and its bar.
#include "app/server_editor/host_editor_sheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/askpass_answers.h"
#include "app/kit/badges.h"
#include "app/kit/editor_widgets.h"
#include "app/kit/elided_label.h"
#include "app/kit/key_picker_menu.h"
#include "app/kit/line_symbols.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/record_editors.h"
#include "app/kit/theme.h"
#include "app/remote_files/file_access_editor.h"

namespace pelmar::app {

namespace {

// The field has no parent yet: adding it to a form row gives it one, and with that an owner. The
// placeholder shows while the field is empty and is not its value.
QLineEdit *lineEdit(const QString &objectName, const QString &placeholder)
{
    auto *field = new QLineEdit;
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    return field;
}

// The colour is written into the style sheet as a fixed name, so the label keeps the one current
// at this call. Returns the same label so that calls can be nested.
QLabel *secondary(QLabel *label)
{
    label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    return label;
}

} // namespace

// Builds the rows of both modes at once and leaves the values out; the connections come next, and
// refresh() at the end fills everything from the model. The parameter is empty once moved into
// m_model, so the body reads m_model.
HostEditorSheet::HostEditorSheet(std::unique_ptr<HostEditorModel> model, QWidget *parent)
    : QDialog(parent), m_model(std::move(model))
{
    setObjectName(QStringLiteral("hostEditor"));
    setWindowTitle(m_model->title());
    if (!m_model->isNew())
        markRecordEditor(this, m_model->app(), m_model->host().id);
    const EditorSheetFrame frame = makeEditorSheetFrame(this, QSize(520, 760), QStringLiteral("hostEditor.form"));
    QWidget *content = frame.scroll->widget();
    // The sheet owns the model; this plain pointer is for the lambdas. The connections to the
    // model name it as receiver or context, so Qt drops them when it is destroyed, which happens
    // before the base class deletes the child widgets.
    HostEditorModel *m = m_model.get();

    // Name and environment.
    const EditorFormSection general = makeEditorFormSection(content, QStringLiteral("hostEditor.general"), {});
    m_name = lineEdit(QStringLiteral("hostEditor.name"), {});
    general.form->addRow(tr("Nome"), m_name);
    m_environment = new QComboBox;
    m_environment->setObjectName(QStringLiteral("hostEditor.environment"));
    // The enum value travels as item data: refresh() finds the entry by it and the activated
    // handler casts it back, so the order of this list can change freely.
    for (const auto environment : {ConnectionEnvironment::development, ConnectionEnvironment::production})
        m_environment->addItem(environmentLabel(environment, false), static_cast<int>(environment));
    general.form->addRow(tr("Ambiente"), m_environment);

    // The connection.
    const EditorFormSection connection =
        makeEditorFormSection(content, QStringLiteral("hostEditor.connection"), tr("Connessione"));
    // Kept because refresh() shows and hides rows through the form layout, by their field.
    m_connection = connection.form;
    auto *modes = new QWidget;
    auto *modeLine = new QHBoxLayout(modes);
    modeLine->setContentsMargins(0, 0, 0, 0);
    modeLine->setSpacing(0);
    m_modes = new QButtonGroup(modes);
    // The button ids are the Mode values, alias 0 and manual 1. A click on "Manuale" arrives as id
    // 1 and is cast back to Mode::manual; refresh() looks the button up by the same number. The
    // group is exclusive by default, so checking one button unchecks the other.
    for (const auto &[title, mode, name] :
         {std::tuple{tr("Da ~/.ssh/config"), HostEditorModel::Mode::alias, "hostEditor.mode.alias"},
          std::tuple{tr("Manuale"), HostEditorModel::Mode::manual, "hostEditor.mode.manual"}}) {
        auto *button = new QPushButton(title, modes);
        button->setObjectName(QString::fromLatin1(name));
        button->setCheckable(true);
        // Push buttons in a QDialog are auto-default, so Return could press one of them in place
        // of the default button. The other plain push buttons of the sheet turn this off for the
        // same reason.
        button->setAutoDefault(false);
        button->setStyleSheet(
            QStringLiteral("QPushButton:checked { background: %1; color: white; }").arg(brandAccent.current().name()));
        m_modes->addButton(button, static_cast<int>(mode));
        modeLine->addWidget(button);
    }
    modeLine->addStretch(1);
    m_connection->addRow(tr("Configurazione"), modes);
    m_host = lineEdit(QStringLiteral("hostEditor.host"), HostEditorModel::hostPrompt());
    m_connection->addRow(tr("Host"), m_host);
    m_port = lineEdit(QStringLiteral("hostEditor.port"), QStringLiteral("22"));
    m_connection->addRow(tr("Porta"), m_port);
    m_user = lineEdit(QStringLiteral("hostEditor.user"), HostEditorModel::userPrompt());
    m_connection->addRow(tr("Utente"), m_user);
    m_key = new PathRow(QStringLiteral("hostEditor.key"), true);
    // The menu gets three callbacks: load the agent's keys, read them, tell whether they have been
    // loaded. The second spells out its reference return type, without which the lambda would copy
    // the vector at every call. A chosen key goes straight to the model and comes back to the row
    // through refresh().
    m_keyChooser = new KeyPickerMenu(
        QStringLiteral("hostEditor.key.choose"),
        {[m] { m->loadAgentKeys(); }, [m]() -> const std::vector<AgentKeys::Key> & { return m->agentKeys(); },
         [m] { return m->agentKeysLoaded(); }},
        [m](const std::string &key) { m->setIdentityFile(key); }, m_key);
    m_key->choosers()->addWidget(m_keyChooser);
    m_connection->addRow(tr("Chiave privata"), m_key);
    m_jumpHost = lineEdit(QStringLiteral("hostEditor.jumpHost"), tr("Nessuno"));
    m_connection->addRow(tr("Jump host"), m_jumpHost);
    // This row has the same title as the host name row. refresh() shows one or the other by mode,
    // so the two are not seen together.
    m_alias = new QComboBox;
    m_alias->setObjectName(QStringLiteral("hostEditor.alias"));
    m_connection->addRow(tr("Host"), m_alias);
    // Added without a title, so it spans both columns. refresh() shows the row while
    // inputProblem() has a text.
    m_inputProblem = plainLabel(QString());
    m_inputProblem->setObjectName(QStringLiteral("hostEditor.inputProblem"));
    m_inputProblem->setWordWrap(true);
    m_inputProblem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_connection->addRow(m_inputProblem);
    m_connectionFooter = connection.footer;
    m_connectionFooter->show();

    // The password.
    const EditorFormSection secrets =
        makeEditorFormSection(content, QStringLiteral("hostEditor.passwordSection"), tr("Password"));
    m_password = lineEdit(QStringLiteral("hostEditor.password"), tr("Solo se il server la richiede"));
    m_password->setEchoMode(QLineEdit::Password);
    secrets.form->addRow(tr("Password"), m_password);
    m_savesPassword = new QCheckBox(tr("Salva password e passphrase nel portachiavi di sistema"));
    m_savesPassword->setObjectName(QStringLiteral("hostEditor.savesPassword"));
    secrets.form->addRow(m_savesPassword);
    // This text does not depend on the record, so it is set once here. The other three footers are
    // kept as members because refresh() rewrites them.
    secrets.footer->setText(HostEditorModel::passwordFooter());
    secrets.footer->show();

    // The SFTP accesses.
    const EditorFormSection accesses =
        makeEditorFormSection(content, QStringLiteral("hostEditor.accesses"), tr("Accessi SFTP"));
    // The access rows get a container and layout of their own, so refreshAccesses() can empty and
    // refill it without touching the form around it.
    auto *rows = new QWidget;
    m_accessRows = new QVBoxLayout(rows);
    m_accessRows->setContentsMargins(0, 0, 0, 0);
    m_accessRows->setSpacing(6);
    accesses.form->addRow(rows);
    auto *add = new QPushButton(tr("Aggiungi accesso SFTP"));
    add->setObjectName(QStringLiteral("hostEditor.addAccess"));
    add->setAutoDefault(false);
    auto *addLine = new QHBoxLayout;
    addLine->addWidget(add);
    addLine->addStretch(1);
    accesses.form->addRow(addLine);
    m_accessesFooter = accesses.footer;
    m_accessesFooter->show();

    // The options.
    const EditorFormSection options =
        makeEditorFormSection(content, QStringLiteral("hostEditor.options"), tr("Opzioni"));
    m_monitored = new QCheckBox(tr("Monitora CPU, memoria e dischi"));
    m_monitored->setObjectName(QStringLiteral("hostEditor.monitored"));
    options.form->addRow(m_monitored);
    m_optionsFooter = options.footer;
    m_optionsFooter->show();

    // Inserting at count() - 1 keeps the layout's last item last and the boxes in the order
    // listed. With one item there at the start, general goes to index 0, then count() is 2 and
    // connection goes to index 1.
    for (QWidget *box : {general.box, connection.box, secrets.box, accesses.box, options.box})
        frame.sections->insertWidget(frame.sections->count() - 1, box);
    ignoreWheelUnlessFocused(content);

    m_saveProblem = plainLabel(QString(), this);
    m_saveProblem->setObjectName(QStringLiteral("hostEditor.saveProblem"));
    m_saveProblem->setWordWrap(true);
    m_saveProblem->setContentsMargins(20, 8, 20, 0);
    m_saveProblem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_saveProblem->hide();
    frame.below->addWidget(m_saveProblem);

    m_test = new InlineTestRow(tr("Prova connessione"), QStringLiteral("hostEditor.test"), this);
    m_test->button()->setAutoDefault(false);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("hostEditor.cancel"));
    cancel->setAutoDefault(false);
    m_save = makeDefaultButton(m_model->saveTitle(), QStringLiteral("hostEditor.save"), this);
    frame.bar->addWidget(m_test, 1);
    frame.bar->addWidget(cancel);
    frame.bar->addWidget(m_save);

    // The signals used for the inputs (textEdited, activated, idClicked, clicked) come from the
    // user's actions, not from setText(), setCurrentIndex() or setChecked(). refresh() can
    // therefore write to the widgets without its values returning to the model as edits.
    // textChanged or toggled would break that.
    connect(m_name, &QLineEdit::textEdited, m, &HostEditorModel::setName);
    connect(m_environment, &QComboBox::activated, m, [this, m](int index) {
        m->setEnvironment(static_cast<ConnectionEnvironment>(m_environment->itemData(index).toInt()));
    });
    connect(m_modes, &QButtonGroup::idClicked, m,
            [m](int id) { m->setMode(static_cast<HostEditorModel::Mode>(id)); });
    connect(m_host, &QLineEdit::textEdited, m, &HostEditorModel::setHostname);
    connect(m_port, &QLineEdit::textEdited, m, &HostEditorModel::setPortText);
    connect(m_user, &QLineEdit::textEdited, m, &HostEditorModel::setUsername);
    connect(m_jumpHost, &QLineEdit::textEdited, m, &HostEditorModel::setJumpHostText);
    connect(m_key, &PathRow::removeRequested, m, [m] { m->setIdentityFile(std::nullopt); });
    // The model is given the item's data, not its title: the "Scegli" entry carries an empty
    // alias.
    connect(m_alias, &QComboBox::activated, m,
            [this, m](int index) { m->setAlias(m_alias->itemData(index).toString()); });
    connect(m_password, &QLineEdit::textEdited, m, &HostEditorModel::setPassword);
    connect(m_savesPassword, &QCheckBox::clicked, m, &HostEditorModel::setSavesPassword);
    connect(m_monitored, &QCheckBox::clicked, m, &HostEditorModel::setMonitored);
    connect(add, &QPushButton::clicked, m, &HostEditorModel::addAccess);
    connect(m_test, &InlineTestRow::triggered, m, &HostEditorModel::runTest);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, m, &HostEditorModel::save);
    // An edit makes a round trip: widget, model setter, changed(), then refresh() over the whole
    // sheet.
    connect(m, &HostEditorModel::changed, this, &HostEditorSheet::refresh);
    connect(m, &HostEditorModel::accessEditorRequested, this, &HostEditorSheet::openAccessEditor);
    connect(m, &HostEditorModel::finished, this, &QDialog::accept);
    // Needs every widget built above, since it writes to them without null checks.
    refresh();
}

// Defined where HostEditorModel is a complete type, which deleting it through the unique_ptr
// requires.
HostEditorSheet::~HostEditorSheet() = default;

// Qt can send more than one show event to the same dialog, for instance when its window is
// restored after being minimized, so open() may be called again.
void HostEditorSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    m_model->open();
}

// accept() and reject() both end here, and so do Escape and the window's close button, which go
// through reject(). The model is closed first, so the typed password and a running test are dealt
// with before QDialog::done() hides the sheet and emits its own finished().
void HostEditorSheet::done(int result)
{
    m_model->close();
    QDialog::done(result);
}

// Copies the model's state into the widgets and takes nothing back from them, so calling it again
// without a change in the model leaves the same values on screen.
void HostEditorSheet::refresh()
{
    // A changed() that arrives while the widgets are being filled would start a second pass inside
    // the first; the flag turns it away. Any return added further down has to clear the flag, or
    // the sheet stops updating.
    if (m_refreshing)
        return;
    m_refreshing = true;
    const SSHHostProfile &host = m_model->host();
    const bool manual = m_model->mode() == HostEditorModel::Mode::manual;
    // This runs while the user types. A plain setText() moves the cursor to the end, so inserting
    // a letter in the middle of "web01" would send the next one after the "1".
    setTextKeepingCursor(m_name, qText(host.name));
    m_name->setPlaceholderText(m_model->namePrompt());
    m_environment->setCurrentIndex(m_environment->findData(static_cast<int>(host.environment)));
    m_modes->button(static_cast<int>(m_model->mode()))->setChecked(true);
    // Hiding a row through the layout hides its title too; hiding the field alone would leave the
    // title behind. The list's type is spelled out because the fields are of different classes and
    // it could not be deduced.
    for (QWidget *field : std::initializer_list<QWidget *>{m_host, m_port, m_user, m_key, m_jumpHost})
        m_connection->setRowVisible(field, manual);
    m_connection->setRowVisible(m_alias, !manual);
    setTextKeepingCursor(m_host, qText(host.hostname));
    setTextKeepingCursor(m_port, m_model->portText());
    setTextKeepingCursor(m_user, qText(host.username));
    setTextKeepingCursor(m_jumpHost, m_model->jumpHostText());
    m_key->setPath(m_model->keyText(), HostEditorModel::keyPlaceholder());
    m_keyChooser->refresh();
    // The choices are filled again at each pass because the aliases are read in open(), after the
    // constructor's first refresh(). Clearing and adding move the current index, but do not emit
    // activated, so the stored alias is untouched.
    m_alias->clear();
    for (const auto &choice : m_model->aliasChoices())
        m_alias->addItem(choice.title, choice.alias);
    // Adding to an empty combo box selects its first item. With a stored alias that is not among
    // the choices, -1 leaves the box blank instead of showing an entry the record does not hold.
    m_alias->setCurrentIndex(m_model->aliasIndex().value_or(-1));
    const auto problem = m_model->inputProblem();
    m_inputProblem->setText(problem.value_or(QString()));
    m_connection->setRowVisible(m_inputProblem, problem.has_value());
    m_connectionFooter->setText(m_model->connectionFooter());
    setTextKeepingCursor(m_password, m_model->password());
    m_savesPassword->setChecked(host.savesPassword);
    m_monitored->setChecked(host.isMonitored);
    m_optionsFooter->setText(m_model->optionsFooter());
    m_accessesFooter->setText(m_model->accessesFooter());
    refreshAccesses();
    m_saveProblem->setText(m_model->saveProblem().value_or(QString()));
    m_saveProblem->setVisible(m_model->saveProblem().has_value());
    // The test and the save hang on the same rule. In manual mode a host name of two spaces makes
    // canSave() false: the row is told so and the save button is disabled.
    m_test->setState(m_model->test(), !m_model->canSave());
    m_save->setEnabled(m_model->canSave());
    m_refreshing = false;
}

// Rebuilds the rows when the list differs from the one last shown. Without that comparison each
// letter typed elsewhere in the sheet would replace the rows and their buttons. A record without
// accesses matches the initially empty list, so nothing is built.
void HostEditorSheet::refreshAccesses()
{
    const std::vector<SSHFileAccess> &accesses = m_model->host().fileAccesses;
    if (accesses == m_shownAccesses)
        return;
    m_shownAccesses = accesses;
    // takeAt() hands over the layout item but leaves its widget alive, so both are disposed of
    // here; it returns null once the layout is empty, which ends the loop. The widget goes by
    // deleteLater() because a row's own remove button may have led here, and deleting it at once
    // would destroy it while its clicked signal is still being delivered.
    while (QLayoutItem *item = m_accessRows->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    HostEditorModel *m = m_model.get();
    for (std::size_t i = 0; i < accesses.size(); ++i) {
        const SSHFileAccess &access = accesses[i];
        // Names follow the position, not the access: the first row's button is
        // "hostEditor.access.0.edit". After the first access is removed, the rebuilt rows number
        // from 0 again.
        const QString prefix = QStringLiteral("hostEditor.access.%1").arg(i);
        auto *row = new QWidget;
        row->setObjectName(prefix);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto *badge = new QLabel(row);
        badge->setPixmap(serverBadgePixmap(QStringLiteral("arrow.left.arrow.right.square"), 22, 0.62, brandAccent.current()));
        line->addWidget(badge);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *name = plainLabel(qText(access.displayName()), row);
        name->setObjectName(prefix + QStringLiteral(".name"));
        texts->addWidget(name);
        auto *subtitle = new ElidedLabel(row);
        subtitle->setObjectName(prefix + QStringLiteral(".subtitle"));
        subtitle->setElideMode(Qt::ElideMiddle);
        subtitle->setText(HostEditorModel::accessSubtitle(access));
        // The layout disregards the label's preferred width, so a long text cannot widen the
        // sheet; it is shortened in the middle, keeping its beginning and end.
        subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        QFont caption = subtitle->font();
        // A 10 point font becomes 8.5 points.
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        subtitle->setFont(caption);
        secondary(subtitle);
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        auto *edit = new QPushButton(tr("Modifica"), row);
        edit->setObjectName(prefix + QStringLiteral(".edit"));
        edit->setAutoDefault(false);
        line->addWidget(edit);
        auto *remove = new QToolButton(row);
        remove->setObjectName(prefix + QStringLiteral(".remove"));
        remove->setText(QStringLiteral("−"));
        remove->setAutoRaise(true);
        remove->setToolTip(tr("Rimuovi questo accesso"));
        line->addWidget(remove);
        // Copied for the lambdas: access refers into the model's own list, which an edit or
        // removal changes, and a row index would point to another access after a removal.
        const Uuid id = access.id;
        connect(edit, &QPushButton::clicked, m, [m, id] { m->editAccess(id); });
        connect(remove, &QToolButton::clicked, m, [m, id] { m->removeAccess(id); });
        m_accessRows->addWidget(row);
    }
}

// Runs on accessEditorRequested. The access editor works on builtHost(), so it sees what has been
// typed in this sheet and not yet saved. Its result goes to this sheet's model through
// saveAccess(), to be stored with the server.
void HostEditorSheet::openAccessEditor()
{
    const auto &editing = m_model->editingAccess();
    if (!editing)
        return;
    HostEditorModel *m = m_model.get();
    auto editor = std::make_unique<FileAccessEditorModel>(
        m->builtHost(), editing->access, m->startingLocalFolder(editing->access.id), editing->isNew,
        [m](const SSHFileAccess &access, const std::string &password, const std::optional<std::string> &folder) {
            m->saveAccess(access, password, folder);
        });
    // Has to come before the move below, which leaves editor empty.
    editor->setAskpassAnswers(&m->askpassAnswers());
    auto *dialog = new FileAccessEditor(std::move(editor), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // QDialog::finished follows both accept and reject, so the model leaves its editing state
    // whether the access was saved or not.
    connect(dialog, &QDialog::finished, m, &HostEditorModel::closeAccessEditor);
    // open() shows the dialog modal to this sheet and returns at once, unlike exec(). The dialog
    // therefore lives on the heap and deletes itself on closing.
    dialog->open();
}

} // namespace pelmar::app
