/*
 * Builds the widgets of a two-pane file browser and keeps them in step with a FileBrowserModel.
 * Control runs in a loop: toolbar and sheets change the model, its signals come back, and the
 * refresh and sync methods rewrite the widgets from the model's present state. When the model
 * needs a decision, it calls back into message boxes that block until answered. The constructor
 * has to create the model before the widgets, and the widgets before the signals and start(),
 * since the refresh methods dereference both without checks. Closing goes through confirmClose(),
 * which shuts the connection once the user agrees.
 */
#include "app/files/file_browser_view.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <set>

#include "app/files/file_info_panel.h"
#include "app/files/file_pane_view.h"
#include "app/files/go_to_folder_sheet.h"
#include "app/remote_files/editing_strip.h"
#include "app/remote_files/file_access_editor.h"
#include "app/remote_files/sftp_access_menu.h"
#include "app/files/site_access_sheet.h"
#include "app/kit/app_model.h"
#include "app/files/sync_sheet.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"

namespace pelmar::app {

FileBrowserView::FileBrowserView(SettingsStore &settings, const SSHHostProfile &host,
                                 const std::optional<SSHFileAccess> &access, FileBrowserModel::Services services,
                                 QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("files.browser"));
    // The question callbacks have to be filled in before `services` is moved into the model.
    // Testing each one separately lets a caller replace one question and still get this view's
    // boxes for the other two.
    if (!services.confirmDelete)
        services.confirmDelete = [this](const DeleteQuestion &q) { return askDelete(q); };
    if (!services.askConflict)
        services.askConflict = [this](const ConflictQuestion &q) { return askConflict(q); };
    if (!services.editor.askConflict)
        services.editor.askConflict = [this](const QString &message, const QString &informative) {
            return askEditConflict(this, message, informative);
        };
    m_model = new FileBrowserModel(settings, host, access, std::move(services), this);
    build();
    // One signal covers several unrelated parts of the model's state, so the slot reads them all
    // again. The two sheet methods therefore have to cope with calls in which nothing about their
    // sheet has changed.
    connect(m_model, &FileBrowserModel::changed, this, [this] {
        refreshBanner();
        refreshToolbar();
        showSyncSheetWhenAsked();
        syncGoToSheet();
    });
    // Transfer progress has a signal of its own, so frequent updates touch only the strip and not
    // the banner, toolbar or sheets.
    connect(m_model, &FileBrowserModel::queueChanged, this, [this] { refreshStrip(); });
    // The toolbar reads selection, history and the hidden-files setting from the active pane, so
    // it has to follow the panes' own signals as well as the browser's.
    for (FilePaneModel *pane : {&m_model->remote(), &m_model->local()})
        connect(pane, &FilePaneModel::changed, this, [this] {
            m_model->rememberFolders();
            refreshToolbar();
        });
    // A performer passes a command for one side to that side's pane widget. Both are set before
    // start() and activate(), so they are in place for whatever those calls set off.
    m_model->setPerformer(FileSide::remote, [this](FileCommand c) { m_remotePane->perform(c); });
    m_model->setPerformer(FileSide::local, [this](FileCommand c) { m_localPane->perform(c); });
    m_model->start();
    m_model->activate(FileSide::remote, true);
}

FileBrowserView::~FileBrowserView() = default;

void FileBrowserView::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);

    auto *toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("files.toolbar"));
    // Returns the action so that the ones refreshToolbar() changes can be kept in m_tools. Sync
    // and New folder are not kept, because nothing here alters them after creation.
    auto tool = [&](const char *name, const QString &title, const QString &tip, std::function<void()> run) {
        QAction *action = toolbar->addAction(title);
        action->setObjectName(QLatin1String(name));
        action->setToolTip(tip);
        connect(action, &QAction::triggered, this, std::move(run));
        return action;
    };
    // Makes a slot that holds its own copy of the command. Capturing `c` by value matters, because
    // the slot runs long after build() has returned.
    auto command = [this](FileCommand c) { return [this, c] { m_model->perform(c); }; };
    // The logins of the server, rebuilt from the library's record each time it opens.
    auto *access = new QToolButton(toolbar);
    access->setObjectName(QStringLiteral("files.sftp"));
    access->setText(tr("SFTP"));
    access->setToolTip(tr("Accedi con un utente SFTP del server, o aggiungine uno"));
    access->setPopupMode(QToolButton::InstantPopup);
    m_accessMenu = new QMenu(access);
    m_accessMenu->setObjectName(QStringLiteral("files.sftp.menu"));
    connect(m_accessMenu, &QMenu::aboutToShow, this, &FileBrowserView::fillAccessMenu);
    access->setMenu(m_accessMenu);
    // The action that addWidget() returns is kept rather than the button, because a toolbar shows
    // or hides an embedded widget through its action, not through the widget's own setVisible().
    m_tools.access = toolbar->addWidget(access);
    m_tools.accessSeparator = toolbar->addSeparator();
    // m_app is still null at this point, so this hides the button and its separator until
    // setLibrary() runs.
    refreshAccessMenu();
    // History of the active pane.
    m_tools.back = tool("files.back", tr("Indietro"), tr("Indietro (Ctrl+[)"), [this] { activePane().goBack(); });
    m_tools.forward =
        tool("files.forward", tr("Avanti"), tr("Avanti (Ctrl+])"), [this] { activePane().goForward(); });
    toolbar->addSeparator();
    // Transfers.
    m_tools.copy = tool("files.copy", {}, {}, command(FileCommand::copy));
    tool("files.sync", tr("Sincronizza"), tr("Sincronizza le cartelle delle due colonne (Ctrl+Maiusc+S)"),
         [this] { m_model->setSyncShown(true); });
    toolbar->addSeparator();
    // Files.
    tool("files.newFolder", tr("Nuova cartella"), tr("Nuova cartella (Ctrl+Maiusc+N)"), command(FileCommand::newFolder));
    m_tools.edit = tool("files.edit", tr("Modifica"), tr("Modifica con un'app; i salvataggi tornano sul server (Ctrl+E)"),
                        command(FileCommand::edit));
    // Qt flips a checkable action before it emits triggered, so isChecked() already holds the
    // wanted state: clicking the unchecked button passes true. refreshToolbar() writes the state
    // back with setChecked(), which does not emit triggered, so the two cannot loop.
    m_tools.info = tool("files.info", tr("Info"), tr("Mostra o nascondi info, permessi e proprietario (Ctrl+I)"),
                        [this] { m_model->setInfoShown(m_tools.info->isChecked()); });
    m_tools.info->setCheckable(true);
    // The tooltip is left empty because it depends on the active side. refreshToolbar() writes it
    // at the end of build(), along with the copy action's text and the label of the hidden-files
    // entry.
    m_tools.remove = tool("files.delete", tr("Elimina"), {}, command(FileCommand::remove));
    auto *more = new QToolButton(toolbar);
    more->setObjectName(QStringLiteral("files.more"));
    more->setText(tr("Altro"));
    more->setToolTip(tr("Altre azioni"));
    more->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(more);
    menu->setObjectName(QStringLiteral("files.more.menu"));
    menu->addAction(tr("Anteprima"), this, command(FileCommand::view))->setObjectName(QStringLiteral("files.view"));
    menu->addAction(tr("Vai alla cartella"), this, [this] { m_model->setGoToSide(m_model->active()); })
        ->setObjectName(QStringLiteral("files.goTo"));
    menu->addSeparator();
    m_tools.hidden = menu->addAction({}, this, command(FileCommand::toggleHidden));
    m_tools.hidden->setObjectName(QStringLiteral("files.hidden"));
    menu->addAction(tr("Aggiorna"), this, command(FileCommand::refresh))->setObjectName(QStringLiteral("files.refresh"));
    more->setMenu(menu);
    toolbar->addWidget(more);
    layout->addWidget(toolbar);

    m_banner = new QWidget(this);
    m_banner->setObjectName(QStringLiteral("files.banner"));
    auto *bannerLayout = new QHBoxLayout(m_banner);
    bannerLayout->setContentsMargins(8, 4, 8, 4);
    m_bannerText = plainLabel({}, m_banner);
    m_bannerText->setObjectName(QStringLiteral("files.banner.text"));
    m_bannerText->setWordWrap(true);
    bannerLayout->addWidget(m_bannerText, 1);
    auto *closeBanner = new QToolButton(m_banner);
    closeBanner->setObjectName(QStringLiteral("files.banner.close"));
    closeBanner->setText(QStringLiteral("✕"));
    closeBanner->setAutoRaise(true);
    connect(closeBanner, &QToolButton::clicked, this, [this] { m_model->setMessage(std::nullopt); });
    bannerLayout->addWidget(closeBanner);
    // The dot in the object name is escaped because an unescaped one would start a class selector
    // in a Qt style sheet, and the rule would no longer match the banner.
    m_banner->setStyleSheet(QStringLiteral("#files\\.banner { background: rgba(230, 160, 40, 0.18); border-radius: 6px; }"));
    layout->addWidget(m_banner);

    auto *split = new QSplitter(Qt::Horizontal, this);
    m_remotePane = new FilePaneView(*m_model, FileSide::remote, split);
    m_localPane = new FilePaneView(*m_model, FileSide::local, split);
    // Keeps either pane from being dragged down to nothing.
    split->setChildrenCollapsible(false);
    layout->addWidget(split, 1);

    layout->addWidget(new EditingStrip(m_model->editor(), this));

    m_info = new FileInfoPanel(*m_model, this);
    m_info->setFixedHeight(210);
    layout->addWidget(m_info);

    m_strip = new QWidget(this);
    m_strip->setObjectName(QStringLiteral("files.transfers"));
    m_stripRows = new QVBoxLayout(m_strip);
    m_stripRows->setContentsMargins(0, 0, 0, 0);
    m_clearFinished = new QPushButton(tr("Togli i completati"), m_strip);
    m_clearFinished->setObjectName(QStringLiteral("files.transfers.clear"));
    // Refreshes the strip directly, so the rows go at once whether or not the queue signals the
    // change.
    connect(m_clearFinished, &QPushButton::clicked, this, [this] {
        m_model->queue()->clearFinished();
        refreshStrip();
    });
    // This button has to stay the last item of m_stripRows: refreshStrip() works out the place of
    // a new row by counting the rows in front of it.
    m_stripRows->addWidget(m_clearFinished, 0, Qt::AlignRight);
    layout->addWidget(m_strip);
    refreshBanner();
    refreshStrip();
    refreshToolbar();
}

// Only a pointer to `app` is kept, so the AppModel has to outlive its use here. The refresh at the
// end is needed because the library may already hold the server, and libraryChanged reports only
// later changes.
void FileBrowserView::setLibrary(AppModel &app, OpenWindow openWindow)
{
    m_app = &app;
    m_openWindow = std::move(openWindow);
    connect(&app, &AppModel::libraryChanged, this, &FileBrowserView::refreshAccessMenu);
    refreshAccessMenu();
}

void FileBrowserView::refreshAccessMenu()
{
    // The menu needs a library, a browser opened without a separate file access, and a host that
    // is still in the library. The first test also guards the dereference of m_app in the last.
    const bool shown = m_app && !m_model->access() && m_app->library().host(m_model->host().id);
    m_tools.access->setVisible(shown);
    m_tools.accessSeparator->setVisible(shown);
}

// Clearing first keeps a second opening from doubling the entries. The host is looked up afresh
// because it may have left the library in the meantime, and then the menu stays empty.
void FileBrowserView::fillAccessMenu()
{
    m_accessMenu->clear();
    const auto server = m_app ? m_app->library().host(m_model->host().id) : std::nullopt;
    if (!server)
        return;
    SFTPAccessMenuItems(*server).addTo(*m_accessMenu, m_openWindow, [this] { presentNewAccess(); });
}

void FileBrowserView::presentNewAccess()
{
    // A second request raises the sheet that is already there. m_newAccess is a QPointer, so it
    // turns null when the dialog is destroyed, and the next request makes a new one.
    if (m_newAccess) {
        m_newAccess->raise();
        return;
    }
    if (!m_app)
        return;
    m_newAccess = newSFTPAccessSheet(*m_app, m_model->host().id, this);
    if (!m_newAccess)
        return;
    // Window modality blocks only the window this sheet belongs to, and open() returns at once
    // instead of waiting for an answer as exec() would.
    m_newAccess->setWindowModality(Qt::WindowModal);
    m_newAccess->open();
}

FileAccessEditor *FileBrowserView::newAccessSheet() const
{
    // The cast relies on presentNewAccess() being the only place that sets m_newAccess. A null
    // pointer stays null through it, which is how callers learn that no sheet is up.
    return static_cast<FileAccessEditor *>(m_newAccess.data());
}

FilePaneModel &FileBrowserView::activePane() const
{
    return m_model->active() == FileSide::remote ? m_model->remote() : m_model->local();
}

void FileBrowserView::refreshToolbar()
{
    const FilePaneModel &pane = activePane();
    const bool remote = m_model->active() == FileSide::remote;
    const auto &selection = pane.selection();
    m_tools.back->setEnabled(!pane.back().empty());
    m_tools.forward->setEnabled(!pane.forward().empty());
    // One action serves both directions, so its wording has to change with the side: download
    // while the server pane is active, upload while the local one is.
    m_tools.copy->setText(remote ? tr("Scarica sul computer") : tr("Carica sul server"));
    m_tools.copy->setToolTip(remote ? tr("Copia la selezione sul computer (Ctrl+→)")
                                    : tr("Copia la selezione sul server (Ctrl+←)"));
    m_tools.copy->setEnabled(!selection.empty());
    // One plain file in the selection is enough: a folder and a file together enable Edit, while
    // folders alone or an empty selection disable it.
    m_tools.edit->setEnabled(std::any_of(selection.begin(), selection.end(),
                                         [](const FileItem &item) { return !item.isDirectory; }));
    m_tools.info->setChecked(m_model->infoShown());
    m_tools.remove->setToolTip(remote ? tr("Elimina dal server (Ctrl+Backspace)")
                                      : tr("Sposta nel Cestino (Ctrl+Backspace)"));
    m_tools.remove->setEnabled(!selection.empty());
    m_tools.hidden->setText(pane.showHidden() ? tr("Nascondi file invisibili") : tr("Mostra file invisibili"));
}

void FileBrowserView::showSyncSheetWhenAsked()
{
    // The changed signal can arrive many times while the sheet is up. Looking for an existing
    // SyncSheet child keeps those calls from stacking further sheets, and WA_DeleteOnClose removes
    // the child once it closes.
    if (!m_model->syncShown() || findChild<SyncSheet *>())
        return;
    auto *sheet = new SyncSheet(*m_model, m_model->settings(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // Resets the request on any way out of the dialog. If it stayed set, the next changed signal
    // after the sheet's deletion would open it again.
    connect(sheet, &QDialog::finished, m_model, [this] { m_model->setSyncShown(false); });
    sheet->show();
}

void FileBrowserView::refreshBanner()
{
    // The info panel is shown or hidden here too, so it follows the model on the same signal as
    // the banner.
    m_info->setVisible(m_model->infoShown());
    m_bannerText->setText(m_model->message().value_or(QString()));
    // Visibility depends on whether a message is set, not on its text, so clearing it takes
    // std::nullopt, as the close button passes.
    m_banner->setVisible(m_model->message().has_value());
}

GoToFolderSheet *FileBrowserView::goToSheet() const
{
    return static_cast<GoToFolderSheet *>(m_goTo.data());
}

// Brings the sheet in line with the model in both directions: a requested side without a sheet
// opens one, and a withdrawn request closes the one on screen. In the other cases nothing happens,
// so repeated calls do no harm.
void FileBrowserView::syncGoToSheet()
{
    const auto side = m_model->goToSide();
    if (side && !m_goTo) {
        m_goTo = new GoToFolderSheet(*m_model, *side, this);
        m_goTo->setAttribute(Qt::WA_DeleteOnClose);
        // However the sheet closes, the browser no longer asks.
        connect(m_goTo, &QDialog::finished, m_model, [model = m_model] { model->setGoToSide(std::nullopt); });
        m_goTo->open();
    } else if (!side && m_goTo && m_goTo->isVisible()) {
        // When the user closes the sheet, QDialog hides it before emitting finished, and m_goTo
        // stays set until the deferred deletion. The isVisible() test keeps a call made in that
        // gap from rejecting the dialog a second time.
        m_goTo->reject();
    }
}

namespace {

QString stateText(const SFTPTransferQueue::Item &item)
{
    using Kind = SFTPTransferQueue::State::Kind;
    switch (item.state.kind) {
    case Kind::waiting: return QObject::tr("In attesa");
    case Kind::running:
        return QObject::tr("%1 di %2 file").arg(countText(item.doneFiles), countText(item.totalFiles));
    case Kind::done: {
        QString text = item.skippedFiles ? QObject::tr("Completato, %1 saltati").arg(countText(item.skippedFiles))
                                         : QObject::tr("Completato");
        // Entries left out are named even when nothing was skipped. With no skipped files and one
        // special file called sock, the text is "Completato; lasciati fuori perché non sono file
        // normali: «sock»".
        if (!item.specialFiles.empty()) {
            QStringList names;
            for (const auto &name : item.specialFiles)
                names << QStringLiteral("«%1»").arg(qText(name));
            text += QObject::tr("; lasciati fuori perché non sono file normali: %1").arg(names.join(QStringLiteral(", ")));
        }
        return text;
    }
    case Kind::cancelled: return QObject::tr("Interrotto");
    case Kind::failed: return QString::fromStdString(item.state.message);
    }
    // Reached only if the kind matches no case. The switch has no default label, so compilers that
    // check enum switches can point out a kind added later.
    return {};
}

} // namespace

// Works from one snapshot of the queue: it drops rows whose transfer is gone, creates rows for new
// ids, then writes the current state into every remaining row. m_rows maps a transfer's id to its
// widgets.
void FileBrowserView::refreshStrip()
{
    // Rows are kept and updated in place: progress arrives several times a second.
    using Kind = SFTPTransferQueue::State::Kind;
    const auto items = m_model->queue()->items();
    std::set<std::uint64_t> present;
    for (const auto &item : items)
        present.insert(item.id);
    // erase() returns the next iterator, so the loop advances by hand only when it keeps a row.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        // Deleting the row's widget also deletes its bar, label and button, which are its
        // children, and takes it out of the layout. The map entry has to go with it, or its
        // pointers would dangle.
        delete it->second.widget;
        it = m_rows.erase(it);
    }
    for (const auto &item : items) {
        auto found = m_rows.find(item.id);
        if (found == m_rows.end()) {
            TransferRow row;
            row.widget = new QWidget(m_strip);
            row.widget->setObjectName(QStringLiteral("files.transfer.%1").arg(item.id));
            auto *rowLayout = new QHBoxLayout(row.widget);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            auto *title = plainLabel(QString::fromStdString(item.title()), row.widget);
            title->setMinimumWidth(200);
            rowLayout->addWidget(title, 1);
            row.bar = new QProgressBar(row.widget);
            row.bar->setObjectName(QStringLiteral("files.transfer.progress"));
            row.bar->setRange(0, 1000);
            row.bar->setTextVisible(false);
            rowLayout->addWidget(row.bar, 1);
            row.state = plainLabel({}, row.widget);
            row.state->setObjectName(QStringLiteral("files.transfer.state"));
            rowLayout->addWidget(row.state);
            row.action = new QPushButton(row.widget);
            // The slot keeps the id rather than the item, which is only part of this snapshot. On
            // a click it asks the queue for the current state, so a transfer that ended since the
            // last refresh is retried, not cancelled, and one that has gone is ignored.
            const auto id = item.id;
            connect(row.action, &QPushButton::clicked, this, [this, id] {
                const auto current = m_model->queue()->item(id);
                if (!current)
                    return;
                if (current->state.kind == Kind::waiting || current->state.kind == Kind::running)
                    m_model->queue()->cancel(id);
                else
                    m_model->queue()->retry(id);
            });
            rowLayout->addWidget(row.action);
            // The layout holds m_rows.size() rows followed by the clear button, so this index is
            // the place just before the button. With two rows the button sits at 2; the new row
            // takes 2 and the button moves to 3.
            m_stripRows->insertWidget(int(m_rows.size()), row.widget);
            found = m_rows.emplace(item.id, row).first;
        }
        const TransferRow &row = found->second;
        // The bar runs from 0 to 1000, so it moves in steps of a tenth of a percent: a fraction of
        // 0.25 becomes 250.
        row.bar->setValue(int(item.fraction() * 1000));
        row.state->setText(stateText(item));
        const bool active = item.state.kind == Kind::waiting || item.state.kind == Kind::running;
        row.action->setText(active ? tr("Interrompi") : tr("Riprova"));
        // The object name changes with the button's role, so a lookup by name finds a stop button
        // or a retry button according to the transfer's state.
        row.action->setObjectName(active ? QStringLiteral("files.transfer.stop") : QStringLiteral("files.transfer.retry"));
        // A completed transfer offers neither action, so its button is hidden.
        row.action->setVisible(active || item.state.kind == Kind::failed || item.state.kind == Kind::cancelled);
    }
    // Failed and cancelled transfers count as finished here too, so the clear button appears as
    // soon as one transfer is neither waiting nor running.
    bool finished = false;
    for (const auto &item : items)
        finished = finished || !(item.state.kind == Kind::waiting || item.state.kind == Kind::running);
    m_clearFinished->setVisible(finished);
    m_strip->setVisible(!items.empty());
}

bool FileBrowserView::askDelete(const DeleteQuestion &question)
{
    std::unique_ptr<QMessageBox> box(plainMessageBox(QMessageBox::Warning, tr("Elimina"), question.message,
                                                     question.informativeText, QMessageBox::NoButton, this));
    box->setObjectName(QStringLiteral("files.deleteQuestion"));
    QPushButton *remove = box->addButton(tr("Elimina"), QMessageBox::DestructiveRole);
    box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    box->exec();
    // Only the delete button itself gives true. Cancelling or dismissing the box counts as a
    // refusal.
    return box->clickedButton() == remove;
}

namespace {

// The titles are only marked for translation here and go through tr() when the box is built,
// because a static table is set up before a translator can be installed. The context has to match
// the class whose tr() looks them up.
const std::pair<ConflictChoice, const char *> conflictChoices[] = {
    {ConflictChoice::replace, QT_TRANSLATE_NOOP("pelmar::app::FileBrowserView", "Sostituisci")},
    {ConflictChoice::keepBoth, QT_TRANSLATE_NOOP("pelmar::app::FileBrowserView", "Mantieni entrambi")},
    {ConflictChoice::replaceIfNewer, QT_TRANSLATE_NOOP("pelmar::app::FileBrowserView", "Solo se più recenti")},
    {ConflictChoice::skip, QT_TRANSLATE_NOOP("pelmar::app::FileBrowserView", "Salta")},
};

} // namespace

QMessageBox *FileBrowserView::conflictBox(const ConflictQuestion &question, QWidget *parent)
{
    QMessageBox *box = plainMessageBox(QMessageBox::Question, tr("Elementi già presenti"), question.message,
                                       question.informativeText, QMessageBox::NoButton, parent);
    box->setObjectName(QStringLiteral("files.conflictQuestion"));
    // These buttons all share AcceptRole, so the role cannot tell them apart. Each carries its
    // ConflictChoice as an integer in the "choice" property, which askConflict() reads back.
    // Cancel gets no such property.
    for (const auto &[choice, title] : conflictChoices)
        box->addButton(tr(title), QMessageBox::AcceptRole)->setProperty("choice", int(choice));
    box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    if (question.offersApplyToAll) {
        auto *all = new QCheckBox(tr("Applica a tutti"), box);
        all->setObjectName(QStringLiteral("files.conflictQuestion.all"));
        all->setChecked(true);
        box->setCheckBox(all);
    }
    return box;
}

ConflictAnswer FileBrowserView::askConflict(const ConflictQuestion &question)
{
    // The unique_ptr deletes the box on return; otherwise it would stay a child of this view until
    // the view itself goes.
    std::unique_ptr<QMessageBox> box(conflictBox(question, this));
    box->exec();
    ConflictAnswer answer;
    // Without a valid "choice" property, as after Cancel, answer.choice keeps the value
    // ConflictAnswer starts with.
    if (QAbstractButton *clicked = box->clickedButton(); clicked && clicked->property("choice").isValid())
        answer.choice = ConflictChoice(clicked->property("choice").toInt());
    // When the box has no checkbox, the answer counts as applying to all. Otherwise the box's tick
    // decides, and conflictBox() sets it beforehand.
    answer.applyToAll = !box->checkBox() || box->checkBox()->isChecked();
    return answer;
}

// Unsent edits are asked about first, then running transfers, and either refusal returns before
// the connection is touched. With neither present, it closes without asking anything.
bool FileBrowserView::confirmClose()
{
    if (m_model->editor().hasUnsentChanges() &&
        !EditingStrip::confirmStop(this, tr("Ci sono file modificati non ancora inviati al server.")))
        return false;
    if (m_model->queue()->isBusy()) {
        std::unique_ptr<QMessageBox> box(plainMessageBox(
            QMessageBox::Warning, tr("Trasferimenti in corso"), tr("Ci sono trasferimenti in corso."),
            tr("Chiudendo, i trasferimenti vengono interrotti e i file parziali eliminati."), QMessageBox::NoButton,
            this));
        box->setObjectName(QStringLiteral("files.closeQuestion"));
        QPushButton *close = box->addButton(tr("Interrompi e chiudi"), QMessageBox::DestructiveRole);
        box->addButton(tr("Annulla"), QMessageBox::RejectRole);
        box->exec();
        if (box->clickedButton() != close)
            return false;
    }
    m_model->closeConnection();
    return true;
}

bool FileBrowserView::closeOnce()
{
    // The flag is set only after consent, so a refused close asks again next time. Once set, it
    // also keeps closeConnection() from being called again through this method.
    if (!m_closedOnce && !confirmClose())
        return false;
    m_closedOnce = true;
    return true;
}

void FileBrowserView::closeEvent(QCloseEvent *event)
{
    // Ignoring the event makes Qt keep the widget open, and in that case confirmClose() has left
    // the connection up.
    if (confirmClose())
        event->accept();
    else
        event->ignore();
}

} // namespace pelmar::app
