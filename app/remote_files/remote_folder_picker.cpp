// The remote folder picker: its listing rules and its sheet.
#include "app/remote_files/remote_folder_picker.h"

#include <QCheckBox>
#include <QCollator>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "app/kit/elided_label.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/kit/theme.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/sftp/sftp_client.h"
#include "ssh/sftp/sftp_open.h"

namespace pelmar::app {

namespace {

// Reads back the path that refresh() stored under Qt::UserRole. The row's visible text is no
// substitute: it carries an icon prefix and a decoded name instead of the full path.
std::string pathOf(const QListWidgetItem *item)
{
    return item->data(Qt::UserRole).toByteArray().toStdString();
}

} // namespace

namespace {

// Result handed from the connecting task to its completion. Client and error can both be set: the
// channel opened but the home folder could not be resolved.
struct Connected {
    std::shared_ptr<SFTPClient> client;
    std::string home;
    std::optional<QString> error;
};

// Result of one listing; when error is set the completion ignores the folders.
struct Listed {
    std::vector<SFTPEntry> folders;
    std::optional<QString> error;
};

} // namespace

// A caller's opener is used as given and m_ownMaster stays empty. Without one, the master comes
// from the shared manager and is remembered only when masterForCopy reports it as this picker's
// own, since the destructor shuts down whatever m_ownMaster holds. The default opener captures the
// master too, so it lives as long as the opener does.
RemoteFolderPickerModel::RemoteFolderPickerModel(SSHHostProfile host, std::optional<std::string> start, Opener opener,
                                                 QObject *parent)
    : QObject(parent), m_host(std::move(host)), m_start(std::move(start)), m_opener(std::move(opener))
{
    if (!m_opener) {
        bool own = false;
        std::shared_ptr<SSHMaster> master = SSHManager::shared().masterForCopy(m_host, own);
        if (own)
            m_ownMaster = master;
        m_opener = [master] { return openSFTP(*master); };
    }
}

// Closes the SFTP client first, then the connection beneath it, and that only if it belongs to
// this picker. The lambda takes its own shared_ptr because the model no longer exists by the time
// it may run.
RemoteFolderPickerModel::~RemoteFolderPickerModel()
{
    if (m_client)
        m_client->close();
    if (m_ownMaster) {
        // A start still waiting for a login ends, and the master with it, off the GUI thread.
        std::shared_ptr<SSHMaster> master = m_ownMaster;
        (void)QtConcurrent::run([master] {
            master->abort(tr("Scelta della cartella annullata.").toStdString());
            master->disconnect();
        });
    }
}

// Filters a copy and leaves m_folders whole, so toggling hidden folders takes effect without
// asking the server again. Hidden means a leading dot: ".ssh" is dropped, "ssh" is kept.
std::vector<SFTPEntry> RemoteFolderPickerModel::visibleFolders() const
{
    if (m_showHidden)
        return m_folders;
    std::vector<SFTPEntry> shown;
    for (const auto &entry : m_folders)
        if (!entry.name.starts_with('.'))
            shown.push_back(entry);
    return shown;
}

// Opens a client, resolves the home folder, then lists the first folder through open(). It also
// serves the retry button, which is why the old error is cleared at the start. The work lambda
// captures a copy of the opener and not the model, so it touches no member.
void RemoteFolderPickerModel::connectToServer()
{
    m_connecting = true;
    m_error.reset();
    emit changed();
    runTask(
        this,
        [opener = m_opener]() {
            Connected connected;
            auto client = opener();
            if (!client) {
                connected.error = qText(errorMessage(client.error()));
                return connected;
            }
            connected.client = client.value();
            auto home = connected.client->realPath(".");
            if (!home)
                connected.error = qText(errorMessage(home.error()));
            else
                connected.home = home.value();
            return connected;
        },
        [this](Connected connected) {
            m_connecting = false;
            if (connected.client) {
                // A retry after a failed home lookup finds the earlier client still stored; it is
                // closed before the new one replaces it. When the opener itself fails there is no
                // new client and the stored one is left alone.
                if (m_client && m_client != connected.client)
                    m_client->close();
                m_client = connected.client;
            }
            if (connected.error) {
                m_error = connected.error;
                emit changed();
                return;
            }
            // An absent or empty start folder means the home folder. Home is also passed as the
            // fallback: with a start of "/srv/old" that can't be listed, open() goes on to home;
            // when the target already is home, the fallback equals it and no second attempt is
            // made.
            const std::string target = m_start && !m_start->empty() ? *m_start : connected.home;
            open(target, connected.home);
        });
}

// Lists a folder in a task and moves there only if the listing succeeds; until then path, rows and
// selection stay those of the previous folder. The fallback is tried once, because the nested call
// passes none. Without a client the request is dropped.
void RemoteFolderPickerModel::open(const std::string &folder, std::optional<std::string> fallback)
{
    if (!m_client)
        return;
    // A count instead of a flag, since a second listing can start before the first has ended; each
    // completion takes back its own one.
    ++m_loading;
    emit changed();
    runTask(
        this,
        [client = m_client, folder]() {
            Listed listed;
            auto entries = client->list(folder);
            if (!entries) {
                listed.error = qText(errorMessage(entries.error()));
                return listed;
            }
            for (const auto &entry : entries.value()) {
                if (entry.isDirectory()) {
                    listed.folders.push_back(entry);
                } else if (entry.isSymlink()) {
                    // A link is kept under its own name when it leads to a folder.
                    auto target = client->stat(entry.path);
                    // The top four bits of the mode hold the file type, and 0x4000 is a directory.
                    // Mode 0x41ED (rwxr-xr-x folder) masks to 0x4000 and is kept; 0x81A4 (plain
                    // file) masks to 0x8000 and is not. A link whose target can't be read, or
                    // comes without a mode, is left out.
                    if (target && target.value().mode && (*target.value().mode & 0xF000) == 0x4000)
                        listed.folders.push_back(entry);
                }
            }
            // Numeric mode puts "log2" before "log10", and case is ignored. The stable sort leaves
            // names that compare equal in the order the server sent them.
            QCollator collator;
            collator.setNumericMode(true);
            collator.setCaseSensitivity(Qt::CaseInsensitive);
            std::stable_sort(listed.folders.begin(), listed.folders.end(), [&](const SFTPEntry &a, const SFTPEntry &b) {
                return collator.compare(qText(a.name), qText(b.name)) < 0;
            });
            return listed;
        },
        [this, folder, fallback](Listed listed) {
            --m_loading;
            if (listed.error) {
                // Three outcomes of a failure: try the fallback if it is a different folder; else,
                // with a folder already on display, keep it and show a notice; else there is
                // nothing to display and the error page takes over.
                if (fallback && *fallback != folder) {
                    open(*fallback);
                } else if (!m_path.empty()) {
                    m_notice = listed.error;
                } else {
                    m_error = listed.error;
                }
                emit changed();
                return;
            }
            // The selection names a path in the folder being left, so it goes together with the
            // old list, as does a notice about an earlier failure.
            m_folders = std::move(listed.folders);
            m_path = folder;
            m_selection.reset();
            m_notice.reset();
            emit changed();
        });
}

void RemoteFolderPickerModel::goUp()
{
    // The path is empty until the first listing succeeds, and "/" has no parent.
    if (!m_path.empty() && m_path != "/")
        open(SFTPPath::parent(m_path));
}

// Emits changed even for an equal value; the list's handler compares first, so it calls this only
// for a real change.
void RemoteFolderPickerModel::setSelection(std::optional<std::string> path)
{
    m_selection = std::move(path);
    emit changed();
}

void RemoteFolderPickerModel::setShowHidden(bool show)
{
    m_showHidden = show;
    emit changed();
}

RemoteFolderPicker::RemoteFolderPicker(std::unique_ptr<RemoteFolderPickerModel> model,
                                       std::function<void(const std::string &)> choose, QWidget *parent)
    : QDialog(parent), m_model(std::move(model)), m_choose(std::move(choose))
{
    setObjectName(QStringLiteral("folderPicker"));
    setWindowTitle(tr("Cartella sul server"));
    setFixedSize(460, 420);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(12, 12, 12, 12);
    bar->setSpacing(8);
    m_up = new QToolButton(this);
    m_up->setObjectName(QStringLiteral("folderPicker.up"));
    m_up->setText(QStringLiteral("↑"));
    m_up->setToolTip(tr("Cartella superiore"));
    bar->addWidget(m_up);
    m_path = new ElidedLabel(this);
    m_path->setObjectName(QStringLiteral("folderPicker.path"));
    m_path->setElideMode(Qt::ElideLeft);
    m_path->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    bar->addWidget(m_path, 1);
    m_busy = new QProgressBar(this);
    // An empty range turns the bar into Qt's endless busy indicator, as a listing has no
    // measurable progress.
    m_busy->setRange(0, 0);
    m_busy->setFixedWidth(40);
    m_busy->setTextVisible(false);
    bar->addWidget(m_busy);
    layout->addLayout(bar);
    m_notice = plainLabel({}, this);
    m_notice->setObjectName(QStringLiteral("folderPicker.notice"));
    m_notice->setWordWrap(true);
    m_notice->setContentsMargins(12, 0, 12, 8);
    m_notice->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::orange.current().name()));
    layout->addWidget(m_notice);
    auto line = [&] {
        auto *divider = new QFrame(this);
        divider->setFrameShape(QFrame::HLine);
        layout->addWidget(divider);
    };
    line();

    m_main = new QStackedWidget(this);
    // Must be added to the stack before the list: refresh() picks the pages by number, 0 for the
    // failure and 1 for the list.
    auto *failed = new QWidget(m_main);
    auto *failedLayout = new QVBoxLayout(failed);
    failedLayout->addStretch(1);
    auto *failedTitle = new QLabel(QStringLiteral("⚠ ") + tr("Server non raggiungibile"), failed);
    failedTitle->setAlignment(Qt::AlignCenter);
    QFont bold = failedTitle->font();
    bold.setBold(true);
    failedTitle->setFont(bold);
    failedLayout->addWidget(failedTitle);
    m_errorText = plainLabel({}, failed);
    m_errorText->setObjectName(QStringLiteral("folderPicker.error"));
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setWordWrap(true);
    failedLayout->addWidget(m_errorText);
    auto *retry = new QPushButton(tr("Riprova"), failed);
    retry->setObjectName(QStringLiteral("folderPicker.retry"));
    failedLayout->addWidget(retry, 0, Qt::AlignHCenter);
    failedLayout->addStretch(1);
    m_main->addWidget(failed);
    m_list = new QListWidget(m_main);
    m_list->setObjectName(QStringLiteral("folderPicker.list"));
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->installEventFilter(this);
    // A child of the list and in no layout, so it lies over the rows' area; refresh() gives it its
    // size.
    m_empty = new QLabel(tr("Nessuna sottocartella"), m_list);
    m_empty->setObjectName(QStringLiteral("folderPicker.empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    m_main->addWidget(m_list);
    layout->addWidget(m_main, 1);
    line();

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(12, 12, 12, 12);
    m_hidden = new QCheckBox(tr("Mostra cartelle invisibili"), this);
    m_hidden->setObjectName(QStringLiteral("folderPicker.hidden"));
    buttons->addWidget(m_hidden);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("folderPicker.cancel"));
    // Otherwise this button would become the default one on taking focus, and Enter would cancel.
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    m_confirm = new QPushButton(this);
    m_confirm->setObjectName(QStringLiteral("folderPicker.choose"));
    m_confirm->setDefault(true);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);

    RemoteFolderPickerModel *m = m_model.get();
    connect(m_up, &QToolButton::clicked, m, &RemoteFolderPickerModel::goUp);
    connect(retry, &QPushButton::clicked, m, &RemoteFolderPickerModel::connectToServer);
    connect(m_hidden, &QCheckBox::toggled, m, &RemoteFolderPickerModel::setShowHidden);
    // The model is the context object here: as a member it is destroyed before the child widgets,
    // which cuts this connection before the list is torn down. The comparison with the model's
    // selection avoids a needless round through changed and refresh().
    connect(m_list, &QListWidget::itemSelectionChanged, m, [this] {
        const auto selected = m_list->selectedItems();
        const std::optional<std::string> path =
            selected.isEmpty() ? std::nullopt : std::optional(pathOf(selected.front()));
        if (path != m_model->selection())
            m_model->setSelection(path);
    });
    connect(m_list, &QListWidget::itemDoubleClicked, m,
            [m](QListWidgetItem *item) { m->open(pathOf(item)); });
    connect(m_list, &QListWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        QListWidgetItem *item = m_list->itemAt(at);
        if (!item)
            return;
        // Copied before the menu opens: exec() runs its own event loop, in which a finished
        // listing can make refresh() delete the item.
        const std::string path = pathOf(item);
        QMenu menu(this);
        connect(menu.addAction(tr("Apri")), &QAction::triggered, m_model.get(), [this, path] { m_model->open(path); });
        menu.exec(m_list->viewport()->mapToGlobal(at));
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &RemoteFolderPicker::confirm);
    connect(m, &RemoteFolderPickerModel::changed, this, &RemoteFolderPicker::refresh);
    // No changed signal has been emitted yet, so the initial texts and enabled states are set
    // here.
    refresh();
}

RemoteFolderPicker::~RemoteFolderPicker() = default;

// Connects at the first show only; the dialog can be hidden and shown again without starting over.
void RemoteFolderPicker::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    m_model->connectToServer();
    m_list->setFocus();
}

// Ctrl+Down enters the selected folder and Ctrl+Up goes to the parent. Returning true keeps the
// key from also moving the list's current row; with no selection, or at "/", the key passes on to
// the list.
bool RemoteFolderPicker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->modifiers() & Qt::ControlModifier) {
            if (key->key() == Qt::Key_Down && m_model->selection()) {
                m_model->open(*m_model->selection());
                return true;
            }
            if (key->key() == Qt::Key_Up && m_model->path() != "/" && !m_model->path().empty()) {
                m_model->goUp();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Checks again that a choice is possible, whatever the button's state. The path is copied before
// the callback runs, and the callback runs before the dialog closes.
void RemoteFolderPicker::confirm()
{
    if (!m_model->canChoose())
        return;
    const std::string chosen = m_model->chosen();
    if (m_choose)
        m_choose(chosen);
    accept();
}

// Brings every widget in line with the model and runs on each changed signal. It must not write to
// the model, or it would set itself off again; hence the blocked list signals below.
void RemoteFolderPicker::refresh()
{
    const std::string &path = m_model->path();
    m_up->setEnabled(m_model->canGoUp());
    m_path->setText(path.empty() ? QStringLiteral("…") : qText(path));
    m_path->setOwnToolTip(qText(path));
    m_busy->setVisible(m_model->isLoading());
    m_notice->setText(m_model->notice().value_or(QString()));
    m_notice->setVisible(m_model->notice().has_value());
    m_main->setCurrentIndex(m_model->error() ? 0 : 1);
    m_errorText->setText(m_model->error().value_or(QString()));
    const auto folders = m_model->visibleFolders();
    std::vector<std::string> wanted;
    wanted.reserve(folders.size());
    for (const auto &entry : folders)
        wanted.push_back(entry.path);
    // Rows are rebuilt only when the visible paths differ, so a mere change of selection keeps the
    // items and the scroll position. The blocker stops clear() from reporting an empty selection,
    // which would wipe the model's.
    if (m_shownPaths != wanted) {
        const QSignalBlocker blocker(m_list);
        m_list->clear();
        m_rowOf.clear();
        for (std::size_t row = 0; row < folders.size(); ++row) {
            auto *item = new QListWidgetItem(QStringLiteral("📁 ") + qText(folders[row].name), m_list);
            // The path's own bytes: a name that is not UTF-8 is chosen as it is on the server.
            item->setData(Qt::UserRole, QByteArray::fromStdString(folders[row].path));
            m_rowOf.emplace(folders[row].path, int(row));
        }
        m_shownPaths = std::move(wanted);
    }
    {
        const QSignalBlocker blocker(m_list);
        // A selected path with no row among the visible ones gives a null item, and the list then
        // shows no selection.
        const auto found = m_model->selection() ? m_rowOf.find(*m_model->selection()) : m_rowOf.end();
        QListWidgetItem *wantedItem = found == m_rowOf.end() ? nullptr : m_list->item(found->second);
        const auto selected = m_list->selectedItems();
        // Skips the update when the list already agrees: exactly the wanted row is selected, or
        // none is selected and none wanted.
        if (!(selected.size() == 1 && selected.front() == wantedItem) && !(selected.isEmpty() && !wantedItem)) {
            m_list->clearSelection();
            if (wantedItem)
                wantedItem->setSelected(true);
        }
    }
    // Shown only once a folder has been listed and nothing is loading. It goes by the visible
    // folders, so a folder holding just ".ssh" counts as empty while hidden ones are off.
    m_empty->setVisible(!m_model->isLoading() && folders.empty() && !path.empty());
    m_empty->setGeometry(m_list->rect());
    m_confirm->setText(m_model->selection() ? tr("Scegli") : tr("Scegli questa cartella"));
    m_confirm->setEnabled(m_model->canChoose());
}

} // namespace pelmar::app
