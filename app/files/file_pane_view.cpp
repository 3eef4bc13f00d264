/*
 * Builds one column of a two-sided file browser and turns buttons, keys, menu entries and drops
 * into calls on the pane model or the browser model. Buttons, double clicks, recognised keys and
 * the menu entries that carry a command meet in perform(), which reads the selected rows afresh
 * through targets(); drops and finished renames go to the browser through callbacks set on the
 * item model. The way back is by signals: a changed pane refreshes labels and buttons, and a reset
 * of the item model starts restoreAfterReset(). m_restoring is raised during that restore, so that
 * the view's own signals do not write half-restored state into the pane. Dragging from the server
 * side is the one path that waits, in an event loop of its own.
 */
#include "app/files/file_pane_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QScrollArea>
#include <QSplitter>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include "app/files/drag_paths.h"
#include "app/files/file_browser_model.h"
#include "app/files/file_outline_delegate.h"
#include "app/files/file_pane_item_model.h"
#include "app/kit/long_words.h"
#include "app/remote_files/editing_strip.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar::app {

namespace {

const char *sideName(FileSide side)
{
    return side == FileSide::remote ? "remote" : "local";
}

// Names follow one pattern, so each widget can be found by side and part: remote and "path" give
// "files.remote.path".
QString paneObjectName(FileSide side, const char *part)
{
    return QStringLiteral("files.%1.%2").arg(QLatin1String(sideName(side)), QLatin1String(part));
}

FileSide otherSide(FileSide side)
{
    return side == FileSide::remote ? FileSide::local : FileSide::remote;
}

} // namespace

// The browser and the pane taken from it are kept as references, so both must live as long as the
// view uses them.
FilePaneView::FilePaneView(FileBrowserModel &browser, FileSide side, QWidget *parent)
    : QWidget(parent), m_browser(browser), m_pane(browser.pane(side)), m_side(side)
{
    setObjectName(paneObjectName(side, "pane"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto *header = new QHBoxLayout;
    // A browser of an SFTP access names the server, then the access.
    QString title = tr("Questo computer");
    if (side == FileSide::remote) {
        title = QString::fromStdString(browser.host().displayName());
        if (browser.access())
            title += QStringLiteral(" · ") + QString::fromStdString(browser.access()->displayName());
    }
    m_title = plainLabel(title, this);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    header->addWidget(m_title);
    // The click handler copies command, because the arguments of this helper are gone by the time
    // the button is pressed.
    auto button = [&](const char *name, const QString &text, const QString &tip, FileCommand command) {
        auto *b = new QToolButton(this);
        b->setObjectName(paneObjectName(side, name));
        b->setText(text);
        b->setToolTip(tip);
        b->setAutoRaise(true);
        connect(b, &QToolButton::clicked, this, [this, command] { perform(command); });
        header->addWidget(b);
        return b;
    };
    header->addStretch();
    m_back = button("back", QStringLiteral("‹"), tr("Indietro (Ctrl+[)"), FileCommand::back);
    m_forward = button("forward", QStringLiteral("›"), tr("Avanti (Ctrl+])"), FileCommand::forward);
    m_up = button("up", QStringLiteral("↑"), tr("Cartella superiore (Ctrl+↑)"), FileCommand::parent);
    layout->addLayout(header);

    m_path = plainLabel({}, this);
    m_path->setObjectName(paneObjectName(side, "path"));
    m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_path);

    m_items = new FilePaneItemModel(m_pane, browser.host().id.text(), this);
    m_outline = new QTreeView(this);
    m_outline->setObjectName(paneObjectName(side, "outline"));
    // setModel() gives the view its selection model and connects the view to the model's reset;
    // the connections to selectionChanged and modelReset further down depend on coming after it.
    m_outline->setModel(m_items);
    configureFileOutline(*m_outline);
    m_outline->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // No click or key of the view itself starts an edit, which leaves the double click free for
    // opening; the name field appears only through the explicit edit() calls.
    m_outline->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_outline->setDragDropMode(QAbstractItemView::DragDrop);
    m_outline->setDefaultDropAction(Qt::CopyAction);
    m_outline->setContextMenuPolicy(Qt::CustomContextMenu);
    m_outline->header()->setSectionsClickable(true);
    m_outline->header()->setSortIndicatorShown(true);
    // Set while sortIndicatorChanged is still unconnected, so this first arrow does not touch the
    // pane's sort settings.
    m_outline->header()->setSortIndicator(FilePaneItemModel::nameColumn, Qt::AscendingOrder);
    m_outline->header()->setSectionResizeMode(FilePaneItemModel::nameColumn, QHeaderView::Stretch);
    m_outline->header()->setStretchLastSection(false);
    m_outline->installEventFilter(this);
    layout->addWidget(m_outline, 1);

    m_error = plainLabel({}, this);
    m_error->setObjectName(paneObjectName(side, "error"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #c0392b;"));
    layout->addWidget(m_error);
    m_footer = plainLabel({}, this);
    m_footer->setObjectName(paneObjectName(side, "footer"));
    layout->addWidget(m_footer);

    connect(m_outline->header(), &QHeaderView::sortIndicatorChanged, this, [this](int section, Qt::SortOrder order) {
        // The position in the array is the column number: section 2 sorts by
        // FileSortKey::modified. The check below lets through sections 0 to columns - 1, so a new
        // or moved column needs its entry here too.
        const FileSortKey keys[] = {FileSortKey::name, FileSortKey::size, FileSortKey::modified,
                                    FileSortKey::permissions};
        if (section < 0 || section >= FilePaneItemModel::columns)
            return;
        m_pane.setAscending(order == Qt::AscendingOrder);
        m_pane.setSortKey(keys[section]);
    });
    connect(m_outline, &QTreeView::expanded, this, [this](const QModelIndex &index) {
        // During a restore the paths come from the pane's own list of open folders; reporting them
        // back would call expand() on the pane in the middle of the loop over that list.
        if (m_restoring)
            return;
        if (const FileItem *item = m_items->item(index))
            m_pane.expand(item->path);
    });
    connect(m_outline, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        if (const FileItem *item = m_items->item(index))
            m_pane.collapse(item->path);
    });
    // The clicked index is not used: perform() acts on the selected rows.
    connect(m_outline, &QTreeView::doubleClicked, this, [this](const QModelIndex &) { perform(FileCommand::open); });
    connect(m_outline, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        const QModelIndex index = m_outline->indexAt(at);
        // A menu opened on an unselected row selects that row alone, while one opened on a
        // selected row keeps a multiple selection whole. This must come before fillMenu(), which
        // reads the selection.
        if (index.isValid() && !m_outline->selectionModel()->isSelected(index))
            m_outline->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QMenu menu(this);
        menu.setObjectName(paneObjectName(m_side, "menu"));
        fillMenu(menu);
        // For a scroll area the position is given in viewport coordinates; mapping it from the
        // outline itself would miss the height of the header.
        menu.exec(m_outline->viewport()->mapToGlobal(at));
    });
    // Qt calls slots in the order they were connected, so the view has already dropped its old
    // rows and expansion when the restore starts.
    connect(m_items, &QAbstractItemModel::modelReset, this, [this] { restoreAfterReset(); });
    connect(m_outline->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Without this check, clearing the selection during a restore could empty the pane's
        // stored selection before its paths have been read. restoreAfterReset() reports the final
        // selection itself.
        if (!m_restoring)
            m_pane.setSelection(targets());
    });
    connect(&m_pane, &FilePaneModel::changed, this, [this] { refreshChrome(); });
    connect(&m_pane, &FilePaneModel::focusRequested, this, [this] { m_outline->setFocus(); });
    connect(&m_pane, &FilePaneModel::renameRequested, this, [this](const QString &path) {
        const QModelIndex index = m_items->indexOf(path.toStdString());
        if (index.isValid()) {
            m_outline->setCurrentIndex(index);
            m_outline->edit(index);
        }
    });
    // Another program can take only files that are on this computer, so the server side has to
    // download them first. The QPointer makes a call that comes after the view is gone answer with
    // nothing.
    if (side == FileSide::remote)
        m_items->fetchForDrag = [alive = QPointer<FilePaneView>(this)](std::vector<FileItem> items) {
            return alive ? alive->downloadForDrag(items) : std::nullopt;
        };
    m_items->onRename = [this](const FileItem &item, const QString &name) { m_browser.rename(item, name, m_side); };
    m_items->onDrop = [this](DroppedItems dropped, std::string into, bool move) {
        m_browser.transfer(dropped.items, dropped.side, m_side, into, move);
    };
    // The changed signal tells only of later changes, so the first state is filled in here.
    refreshChrome();
}

// Asking for the name column gives one index for each selected row, not one for each cell. The
// items are copied, so the result stays usable after the rows are rebuilt, which callers and menu
// handlers rely on.
std::vector<FileItem> FilePaneView::targets() const
{
    std::vector<FileItem> items;
    for (const QModelIndex &index : m_outline->selectionModel()->selectedRows(FilePaneItemModel::nameColumn))
        if (const FileItem *item = m_items->item(index))
            items.push_back(*item);
    return items;
}

void FilePaneView::restoreAfterReset()
{
    // The rows were rebuilt: open folders open again, and the same paths selected (or the one
    // the pane asks for).
    m_restoring = true;
    // A folder that is no longer there has no valid index and is passed over.
    for (const auto &path : m_pane.expanded())
        if (const QModelIndex index = m_items->indexOf(path); index.isValid())
            m_outline->expand(index);
    auto *selection = m_outline->selectionModel();
    selection->clear();
    std::vector<std::string> wanted;
    // A pending selection takes the place of the former one and serves once: it is cleared before
    // the row is looked up, so a path that is not found is not tried again at the next reset.
    if (m_pane.pendingSelection) {
        wanted.push_back(*m_pane.pendingSelection);
        m_pane.pendingSelection.reset();
    } else {
        for (const auto &item : m_pane.selection())
            wanted.push_back(item.path);
    }
    for (const auto &path : wanted) {
        const QModelIndex index = m_items->indexOf(path);
        if (!index.isValid())
            continue;
        selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        m_outline->setCurrentIndex(index);
        m_outline->scrollTo(index);
    }
    m_restoring = false;
    // Reports what is really selected now, so paths that have vanished leave the pane's selection
    // as well. The flag is lowered first, since from here on the view speaks for the user again.
    m_pane.setSelection(targets());
}

void FilePaneView::refreshChrome()
{
    m_path->setText(QString::fromStdString(m_pane.path()));
    m_error->setText(m_pane.error().value_or(QString()));
    m_error->setVisible(m_pane.error().has_value());
    const auto count = (long long)m_pane.items().size();
    // Loading takes precedence over the count. One item has its own wording; zero uses the plural
    // text like the larger numbers.
    m_footer->setText(m_pane.isLoading() ? tr("Caricamento…")
                      : count == 1       ? tr("1 elemento")
                                         : tr("%1 elementi").arg(countText(count)));
    m_back->setEnabled(!m_pane.back().empty());
    m_forward->setEnabled(!m_pane.forward().empty());
    m_up->setEnabled(m_pane.canGoUp());
}

bool FilePaneView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_outline) {
        // However the focus arrived, by mouse, Tab or setFocus(), this side becomes the active
        // one. The event is not consumed and goes on to the outline.
        if (event->type() == QEvent::FocusIn)
            m_browser.activate(m_side, false);
        // A key the rename's name field let pass comes up to the outline: it is the field's,
        // not a command on the files.
        const QWidget *focus = QApplication::focusWidget();
        const bool fromEditor = focus && focus != m_outline && m_outline->isAncestorOf(focus);
        if (event->type() == QEvent::KeyPress && !fromEditor) {
            if (auto command = fileCommand(*static_cast<QKeyEvent *>(event), m_side)) {
                perform(*command);
                // Returning true keeps the key from the tree, which would otherwise use it too,
                // for instance for arrow movement or its search by typed letters. Keys that are no
                // command take the normal way.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The selection is read once at the start, and each case decides what its size means: open and
// rename look at it here, while view, edit, copy, move and remove hand the list to the browser
// even when it is empty.
void FilePaneView::perform(FileCommand command)
{
    const auto items = targets();
    switch (command) {
    case FileCommand::open:
        // Only a single folder is entered. Any other selection that is not empty goes to the
        // preview, so two selected folders lead there and the pane stays where it is.
        if (items.size() == 1 && items.front().isDirectory)
            m_pane.navigate(items.front().path, true);
        else if (!items.empty())
            perform(FileCommand::view);
        break;
    case FileCommand::parent: m_pane.goUp(); break;
    case FileCommand::back: m_pane.goBack(); break;
    case FileCommand::forward: m_pane.goForward(); break;
    case FileCommand::switchPane: m_browser.activate(otherSide(m_side), true); break;
    case FileCommand::view:
        // The callback receives paths that showPreview() opens as files of this computer, also
        // when the items are on the server. An empty list opens no dialog.
        m_browser.preview(items, m_side, [this](std::vector<std::string> paths) {
            if (!paths.empty())
                showPreview(paths);
        });
        break;
    case FileCommand::edit: m_browser.edit(items, m_side, std::nullopt); break;
    // The side and folder of arrival are left to the browser here, whereas paste() and a drop name
    // both.
    case FileCommand::copy:
    case FileCommand::move:
        m_browser.transfer(items, m_side, std::nullopt, std::nullopt, command == FileCommand::move);
        break;
    case FileCommand::rename:
        // The row is looked up again by path, because items holds copies and no indexes. The typed
        // name comes back through m_items->onRename, not through this method.
        if (items.size() == 1)
            if (const QModelIndex index = m_items->indexOf(items.front().path); index.isValid())
                m_outline->edit(index);
        break;
    case FileCommand::newFolder: m_browser.newFolder(m_side); break;
    case FileCommand::remove: m_browser.remove(items, m_side); break;
    case FileCommand::info: m_browser.setInfoShown(!m_browser.infoShown()); break;
    case FileCommand::sync: m_browser.setSyncShown(true); break;
    case FileCommand::goTo: m_browser.setGoToSide(m_side); break;
    case FileCommand::clipboardCopy:
        // An empty selection leaves the clipboard as it was. The clipboard takes ownership of the
        // data object.
        if (!items.empty())
            QApplication::clipboard()->setMimeData(m_items->mimeFor(items));
        break;
    case FileCommand::paste:
    case FileCommand::pasteMove: paste(command == FileCommand::pasteMove); break;
    case FileCommand::refresh: m_pane.reload(); break;
    case FileCommand::toggleHidden: m_browser.setShowHidden(!m_pane.showHidden()); break;
    case FileCommand::selectAll: m_outline->selectAll(); break;
    }
}

void FilePaneView::paste(bool move)
{
    const QMimeData *data = QApplication::clipboard()->mimeData();
    if (!data)
        return;
    // Content that the item model does not read as dropped items is ignored. The target is the
    // folder shown in the pane, even when a subfolder is selected.
    if (auto dropped = m_items->read(*data))
        m_browser.transfer(dropped->items, dropped->side, m_side, m_pane.path(), move);
}

std::optional<QList<QUrl>> FilePaneView::downloadForDrag(const std::vector<FileItem> &items)
{
    // The drop target waits for its answer: the download runs in a loop of its own, under a
    // window-modal progress that can stop it.
    QEventLoop loop;
    // The callback may run before downloadForDrag() of the browser returns. Its quit() would then
    // be lost, because a loop that is not running ignores it and exec() would wait for good; the
    // flag skips the dialog and the loop in that case.
    bool finished = false;
    std::optional<std::vector<std::string>> paths;
    // The callback writes to variables of this call by reference, so the function has to stay here
    // until the answer has come or the browser is gone.
    const auto ids = m_browser.downloadForDrag(items, [&](std::optional<std::vector<std::string>> result) {
        paths = std::move(result);
        finished = true;
        loop.quit();
    });
    if (!finished) {
        // On the heap: a window closed meanwhile takes its children with it.
        QPointer<QProgressDialog> progress =
            new QProgressDialog(tr("Scaricamento dal server dei file trascinati…"), tr("Interrompi"), 0, 1000, this);
        progress->setObjectName(QStringLiteral("files.dragDownload"));
        progress->setWindowTitle(tr("Trascinamento"));
        progress->setWindowModality(Qt::WindowModal);
        // With both left on, the dialog would reset and hide itself on reaching 1000, possibly
        // before the callback has delivered the paths.
        progress->setAutoClose(false);
        progress->setAutoReset(false);
        // Shows the progress at once instead of after Qt's usual delay.
        progress->setMinimumDuration(0);
        const auto queue = m_browser.queue();
        // Stopping does not end the loop directly: it cancels the queue entries, and the wait goes
        // on until the callback arrives.
        connect(progress, &QProgressDialog::canceled, &loop, [queue, ids] {
            for (const auto id : ids)
                queue->cancel(id);
        });
        connect(&m_browser, &FileBrowserModel::queueChanged, progress, [bar = progress.data(), queue, ids] {
            double sum = 0;
            for (const auto id : ids)
                if (const auto item = queue->item(id))
                    sum += item->fraction();
            // The mean of the fractions on a scale of 1000: two downloads at 0.5 and 1.0 sum to
            // 1.5, which gives 750. An id without an item in the queue adds nothing but still
            // counts in the divisor.
            bar->setValue(int(sum / double(ids.size()) * 1000));
        });
        // A browser that goes meanwhile ends the wait; its downloads go with it.
        connect(&m_browser, &QObject::destroyed, &loop, &QEventLoop::quit);
        progress->show();
        QPointer<FilePaneView> alive(this);
        loop.exec();
        // The loop handles all events, so the dialog, the view or the browser may be gone by now.
        // The QPointer is then null and the delete does nothing; members must not be touched
        // before alive has been checked.
        delete progress.data();
        if (!alive || !finished)
            return std::nullopt;
    }
    if (!paths)
        return std::nullopt;
    QList<QUrl> urls;
    for (const auto &path : *paths)
        urls << localFileURL(path);
    return urls;
}

void FilePaneView::fillMenu(QMenu &menu)
{
    menu.clear();
    const auto items = targets();
    const bool any = !items.empty();
    bool anyFile = false;
    for (const auto &item : items)
        anyFile = anyFile || !item.isDirectory;
    // The arrow belongs to the side: Ctrl+Right copies from the server pane, Ctrl+Left from the
    // local one.
    const QString arrow = m_side == FileSide::remote ? QStringLiteral("Right") : QStringLiteral("Left");
    // The keys are set mainly to be read in the menu. With the menu closed they reach perform()
    // through eventFilter() and fileCommand(), so a change of shortcut has to be made in both
    // places.
    auto add = [&](const QString &title, const QString &keys, FileCommand command, bool enabled) {
        QAction *action = menu.addAction(title);
        action->setShortcut(QKeySequence(keys));
        action->setShortcutVisibleInContextMenu(true);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, [this, command] { perform(command); });
        return action;
    };
    add(tr("Apri"), QStringLiteral("Ctrl+O"), FileCommand::open, any);
    add(tr("Anteprima"), QStringLiteral("Ctrl+Y"), FileCommand::view, anyFile);
    if (anyFile) {
        add(tr("Modifica"), QStringLiteral("Ctrl+E"), FileCommand::edit, true);
        // One submenu is enough for the whole selection: it is filled for the name of the first
        // file found, then the loop ends. The chosen program is passed on with all the selected
        // items.
        for (const auto &item : items)
            if (!item.isDirectory) {
                QMenu *with = menu.addMenu(tr("Modifica con"));
                with->setObjectName(QStringLiteral("files.editWith"));
                fillEditWithMenu(*with, m_browser.settings(), item.name, [this, items](const EditorApp &app) {
                    m_browser.edit(items, m_side, app);
                });
                break;
            }
    }
    add(m_browser.infoShown() ? tr("Nascondi info e permessi") : tr("Mostra info e permessi"), QStringLiteral("Ctrl+I"),
        FileCommand::info, true);
    menu.addSeparator();
    // The phrase names where the items go, so it is the opposite of the pane's own side.
    const QString sidePhrase = m_side == FileSide::remote ? tr("sul computer") : tr("sul server");
    add(tr("Copia %1").arg(sidePhrase), QStringLiteral("Ctrl+") + arrow, FileCommand::copy, any);
    add(tr("Sposta %1").arg(sidePhrase), QStringLiteral("Ctrl+Alt+") + arrow, FileCommand::move, any);
    add(tr("Copia"), QStringLiteral("Ctrl+C"), FileCommand::clipboardCopy, any);
    // Enabled without looking at the clipboard; paste() reads it and does nothing when it holds no
    // items.
    add(tr("Incolla qui"), QStringLiteral("Ctrl+V"), FileCommand::paste, true);
    menu.addSeparator();
    add(tr("Rinomina"), QStringLiteral("Return"), FileCommand::rename, items.size() == 1);
    add(tr("Nuova cartella"), QStringLiteral("Ctrl+Shift+N"), FileCommand::newFolder, true);
    // Only the wording depends on the side; both labels send the same command.
    add(m_side == FileSide::local ? tr("Sposta nel Cestino") : tr("Elimina"), QStringLiteral("Ctrl+Backspace"),
        FileCommand::remove, any);
    menu.addSeparator();
    // Offered on the local side only, because the desktop's file manager is given file URLs of
    // this computer.
    if (m_side == FileSide::local && any)
        connect(menu.addAction(tr("Mostra nel file manager")), &QAction::triggered, this,
                [this, items] { revealInFileManager(items); });
    QAction *copyPath = menu.addAction(tr("Copia percorso"));
    copyPath->setEnabled(any);
    // The items are copied into the handler, which runs after this method has returned. Several
    // paths become one line each.
    connect(copyPath, &QAction::triggered, this, [items] {
        QStringList paths;
        for (const auto &item : items)
            paths << QString::fromStdString(item.path);
        QApplication::clipboard()->setText(paths.join(QLatin1Char('\n')));
    });
    add(tr("Vai alla cartella"), QStringLiteral("Ctrl+Shift+G"), FileCommand::goTo, true);
    menu.addSeparator();
    add(tr("Sincronizza le due cartelle"), QStringLiteral("Ctrl+Shift+S"), FileCommand::sync, true);
    add(m_pane.showHidden() ? tr("Nascondi file invisibili") : tr("Mostra file invisibili"),
        QStringLiteral("Ctrl+Shift+."), FileCommand::toggleHidden, true);
    add(tr("Aggiorna"), QStringLiteral("Ctrl+R"), FileCommand::refresh, true);
}

// Asks the desktop's file manager over the session bus to show the items. The URIs are fully
// encoded, so a space travels as %20.
void FilePaneView::revealInFileManager(const std::vector<FileItem> &items)
{
    QStringList uris;
    for (const auto &item : items)
        uris << localFileURL(item.path).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes the list of URIs and then a startup id, in this order.
    call << uris << QString();
    // send() does not wait for a reply, so the window never blocks, and a desktop without this
    // service gives no message here.
    QDBusConnection::sessionBus().send(call);
}

void FilePaneView::showPreview(const std::vector<std::string> &paths)
{
    // A window-modal sheet: the files on the left, the chosen one as text or picture on the right.
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("files.preview"));
    // The dialog is opened with show() and outlives this method, so it deletes itself when closed,
    // and showFile holds its own copy of the paths.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(tr("Anteprima"));
    dialog->resize(720, 480);
    auto *layout = new QVBoxLayout(dialog);
    auto *split = new QSplitter(dialog);
    auto *list = new QListWidget(split);
    for (const auto &path : paths)
        list->addItem(QString::fromStdString(SFTPPath::name(path)));
    auto *text = new QPlainTextEdit(split);
    text->setObjectName(QStringLiteral("files.preview.text"));
    text->setReadOnly(true);
    wrapLongWordsAnywhere(text);
    auto *picture = new QLabel(split);
    picture->setAlignment(Qt::AlignCenter);
    // Splitter indexes follow the order of creation: 0 the list, 1 the text, 2 the picture. The
    // two viewers take the extra width and the list keeps its own.
    split->setStretchFactor(1, 1);
    split->setStretchFactor(2, 1);
    list->setVisible(paths.size() > 1);
    layout->addWidget(split, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    auto showFile = [paths, text, picture](int row) {
        if (row < 0 || row >= int(paths.size()))
            return;
        const QString path = QString::fromStdString(paths[std::size_t(row)]);
        QImageReader reader(path);
        // The file is tried as a picture first; whatever Qt cannot read as an image is shown as
        // text.
        if (reader.canRead()) {
            // Fits the picture into 640 by 400 with its proportions kept: 1280 by 400 becomes 640
            // by 200. Smaller pictures are enlarged.
            picture->setPixmap(QPixmap::fromImageReader(&reader).scaled(640, 400, Qt::KeepAspectRatio));
            picture->show();
            text->hide();
            return;
        }
        QFile file(path);
        QByteArray bytes;
        if (file.open(QIODevice::ReadOnly))
            bytes = file.read(256 * 1024);
        text->setPlainText(QString::fromUtf8(bytes));
        text->show();
        picture->hide();
    };
    connect(list, &QListWidget::currentRowChanged, dialog, showFile);
    showFile(0);
    list->setCurrentRow(0);
    dialog->show();
}

} // namespace pelmar::app
