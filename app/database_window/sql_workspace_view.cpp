/*
 * Shows the tabs of an SQLWorkspaceModel: a top band, a tab strip and the contents below, with an
 * optional sidebar on the left and a second tab beside the selected one. The tab state lives in
 * the model; clicks and shortcuts call it, and its changed signal runs refresh, which brings
 * strip, views, split pane and sheets in line with it. Strip positions equal positions in the
 * model's tab list, while views are kept by tab id, so handlers turn an index into an id at once.
 */
#include "app/database_window/sql_workspace_view.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <memory>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <set>

#include "app/grid/change_log_model.h"
#include "app/grid/change_log_sheet.h"
#include "app/schema/schema_editor_sheet.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/database_window/top_band.h"
#include "app/database_window/workspace_tab_bar.h"
#include "core/paths/app_paths.h"

namespace pelmar::app {

namespace {

// The switch has no default, so compilers that check enum coverage can point here when a kind is
// added; a value outside the enumerators gives an empty text.
QString kindText(WorkspaceTabKind kind)
{
    switch (kind) {
    case WorkspaceTabKind::table: return QStringLiteral("tabella");
    case WorkspaceTabKind::query: return QStringLiteral("query");
    case WorkspaceTabKind::admin: return QStringLiteral("amministrazione");
    case WorkspaceTabKind::dashboard: return QStringLiteral("dashboard");
    case WorkspaceTabKind::relations: return QStringLiteral("relazioni");
    }
    return {};
}

} // namespace

QString SQLWorkspaceView::placeholderText(const WorkspaceTab &tab)
{
    // The two-argument form of arg fills both places in one pass, so a title that itself contains
    // "%2" stays as it is. A table tab titled "orders" gives «orders» (tabella) and the rest of
    // the sentence.
    return QStringLiteral("«%1» (%2): il contenuto di questa scheda non è ancora disponibile.")
        .arg(tab.title(), kindText(tab.kind));
}

QString SQLWorkspaceView::tooltip(const WorkspaceTab &tab)
{
    return tab.isPreview ? tab.title() + QStringLiteral(" — anteprima: doppio clic per tenerla aperta") : tab.title();
}

// The entries come back as plain data, and the strip's context menu turns them into QActions. An
// id the model does not know gives an empty list. The actions capture `this`, so they must not
// outlive the view.
std::vector<SQLWorkspaceView::MenuItem> SQLWorkspaceView::menuItems(const Uuid &id)
{
    std::vector<MenuItem> items;
    const WorkspaceTab *tab = m_model.tab(id);
    if (!tab)
        return items;
    // Text and effect come from the same reading: an unpinned tab shows "Fissa la scheda" and its
    // action calls setPinned(id, true), even if the pin changes while the menu is open.
    const bool pinned = tab->isPinned;
    items.push_back({pinned ? QStringLiteral("Non fissare la scheda") : QStringLiteral("Fissa la scheda"),
                     [this, id, pinned] { m_model.setPinned(id, !pinned); }});
    items.push_back({QStringLiteral("Chiudi"), [this, id] { requestClose(id); }});
    if (tab->isPreview)
        items.push_back({QStringLiteral("Tieni aperta"), [this, id] { m_model.keepOpen(id); }});
    // Only the tab already shown beside the selected one is offered the end of the split.
    const WorkspaceTab *split = m_model.splitTab();
    if (split && split->id == id)
        items.push_back({QStringLiteral("Chiudi l'affiancamento"), [this] { m_model.endSplit(); }});
    else
        items.push_back({QStringLiteral("Affianca a destra"), [this, id] { m_model.openInSplit(id); }});
    return items;
}

// `model` is kept by reference and must outlive the view. `views` and `ask` may both be empty:
// refresh then shows placeholders, and requestClose puts up its own message box. Connecting to the
// model comes last, when the widgets that refresh touches exist.
SQLWorkspaceView::SQLWorkspaceView(SQLWorkspaceModel &model, std::shared_ptr<TabViewFactory> views, Ask ask,
                                   QWidget *parent)
    : QWidget(parent), m_model(model), m_views(std::move(views)), m_ask(std::move(ask))
{
    setObjectName(QStringLiteral("sqlWorkspace"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(QStringLiteral("sqlWorkspace.split"));
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setHandleWidth(1);
    auto *main = new QWidget(m_splitter);
    m_detail = main;
    // Dragging the sidebar's handle moves and resizes this column without resizing the view, so
    // its own events have to be watched to keep the top band aligned.
    main->installEventFilter(this);
    m_splitter->addWidget(main);
    auto *layout = new QVBoxLayout(main);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    ToolbarBandModel::Screen screen;
    screen.refreshTab = [this] { refreshSelectedTab(); };
    screen.openBackup = [this](bool restore) {
        m_backupRequest = restore;
        emit backupRequested(restore);
    };
    // A setting that is missing or not a boolean counts as hidden, so the first toggle stores
    // true.
    screen.toggleInspector = [this] {
        SettingsStore &settings = m_model.settings();
        const auto shown = settings.value("workspaceInspector");
        (void)settings.set("workspaceInspector", Json(!(shown && shown->is_boolean() && shown->get<bool>())));
    };
    screen.openSafetyCopies = [] {
        // The folder is created first, so that there is something to open even before any copy was
        // saved; if that fails, nothing opens.
        auto folder = AppPaths::createFolder(ChangeLogModel::safetyCopiesFolder());
        if (folder)
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder->string())));
    };
    // The band gets the same geometry object that trackDetail updates, which is how it learns
    // where the detail column lies.
    m_topBand = new TopBand(m_geometry, this);
    m_band = new ToolbarBand(model, std::move(screen), m_topBand);
    m_topBand->setActions(m_band);
    // Over the whole width; the band itself lines up with the detail column.
    outer->addWidget(m_topBand);
    outer->addWidget(m_splitter, 1);
    m_bar = new WorkspaceTabBar(this);
    m_bar->setObjectName(QStringLiteral("sqlWorkspace.tabs"));
    m_bar->setExpanding(false);
    m_bar->setDocumentMode(true);
    m_bar->setElideMode(Qt::ElideRight);
    auto *strip = new QHBoxLayout;
    strip->setContentsMargins(0, 0, 8, 0);
    strip->setSpacing(0);
    strip->addWidget(m_bar, 1);
    m_newQuery = new QToolButton(this);
    m_newQuery->setObjectName(QStringLiteral("sqlWorkspace.newQuery"));
    m_newQuery->setText(QStringLiteral("+"));
    m_newQuery->setToolTip(QStringLiteral("Nuova query"));
    m_newQuery->setAutoRaise(true);
    // Without focus, a click on the button leaves the keyboard in the editor or grid that had it.
    m_newQuery->setFocusPolicy(Qt::NoFocus);
    m_newQuery->setFixedSize(30, 28);
    {
        QFont plus = m_newQuery->font();
        plus.setPointSizeF(plus.pointSizeF() * 1.3);
        plus.setBold(true);
        m_newQuery->setFont(plus);
        m_newQuery->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(pinkAccent.current().name()));
    }
    strip->addWidget(m_newQuery);
    m_changeLogButton = new QToolButton(this);
    m_changeLogButton->setObjectName(QStringLiteral("sqlWorkspace.changeLog"));
    m_changeLogButton->setText(QString(QChar(0x21BA)));
    m_changeLogButton->setToolTip(tr("Registro delle modifiche"));
    m_changeLogButton->setAutoRaise(true);
    m_changeLogButton->setFocusPolicy(Qt::NoFocus);
    m_changeLogButton->setFixedSize(30, 28);
    strip->addWidget(m_changeLogButton);
    auto *stripHolder = new QWidget(main);
    stripHolder->setObjectName(QStringLiteral("sqlWorkspace.strip"));
    stripHolder->setFixedHeight(40);
    stripHolder->setLayout(strip);
    layout->addWidget(stripHolder);
    connect(m_changeLogButton, &QToolButton::clicked, this, [this] { m_model.setShowsChangeLog(true); });
    connect(m_newQuery, &QToolButton::clicked, this, [this] { m_model.openQuery(QString()); });
    m_bar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_bar, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        // tabAt gives -1 away from the tabs, so a right click on the empty part of the strip opens
        // no menu.
        const int index = m_bar->tabAt(at);
        if (index < 0 || index >= static_cast<int>(m_model.tabs().size()))
            return;
        QMenu menu(this);
        for (auto &item : menuItems(m_model.tabs()[static_cast<std::size_t>(index)]->id))
            connect(menu.addAction(item.text), &QAction::triggered, this, item.action);
        // exec returns only once the menu is closed, so a menu on the stack lives long enough for
        // its actions.
        menu.exec(m_bar->mapToGlobal(at));
    });
    // A double click turns a preview into a lasting tab, as its tooltip promises.
    connect(m_bar, &QTabBar::tabBarDoubleClicked, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(m_model.tabs().size()))
            m_model.keepOpen(m_model.tabs()[static_cast<std::size_t>(index)]->id);
    });
    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("sqlWorkspace.content"));
    // No tab selected.
    m_empty = new QWidget(m_stack);
    // This page is a permanent member of the stack and belongs to no tab, so it is not in
    // m_contents and is never retired.
    m_empty->setObjectName(QStringLiteral("sqlWorkspace.empty"));
    {
        auto *column = new QVBoxLayout(m_empty);
        column->addStretch(1);
        auto *title = new QLabel(QStringLiteral("Nessuna scheda aperta"), m_empty);
        QFont bold = title->font();
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 1.2);
        title->setFont(bold);
        title->setAlignment(Qt::AlignCenter);
        column->addWidget(title);
        auto *description =
            new QLabel(QStringLiteral("Scegli una tabella a sinistra o apri una nuova query."), m_empty);
        description->setAlignment(Qt::AlignCenter);
        column->addWidget(description);
        auto *open = new QPushButton(QStringLiteral("Nuova query"), m_empty);
        open->setObjectName(QStringLiteral("sqlWorkspace.empty.newQuery"));
        connect(open, &QPushButton::clicked, this, [this] { m_model.openQuery(QString()); });
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(open);
        row->addStretch(1);
        column->addLayout(row);
        column->addStretch(2);
    }
    m_stack->addWidget(m_empty);
    // The pane of the tab shown beside the selected one.
    m_splitPane = new QWidget(this);
    m_splitPane->setObjectName(QStringLiteral("sqlWorkspace.splitPane"));
    {
        auto *column = new QVBoxLayout(m_splitPane);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto *header = new QWidget(m_splitPane);
        header->setFixedHeight(26);
        auto *row = new QHBoxLayout(header);
        row->setContentsMargins(10, 0, 10, 0);
        row->setSpacing(6);
        m_splitSymbol = new QLabel(header);
        m_splitSymbol->setObjectName(QStringLiteral("sqlWorkspace.split.symbol"));
        row->addWidget(m_splitSymbol);
        m_splitTitle = plainLabel(QString(), header);
        m_splitTitle->setObjectName(QStringLiteral("sqlWorkspace.split.title"));
        row->addWidget(m_splitTitle, 1);
        auto *swap = new QToolButton(header);
        swap->setObjectName(QStringLiteral("sqlWorkspace.split.swap"));
        swap->setText(QStringLiteral("⇄"));
        swap->setAutoRaise(true);
        swap->setToolTip(QStringLiteral("Scambia le schede"));
        connect(swap, &QToolButton::clicked, this, [this] { m_model.swapSplit(); });
        row->addWidget(swap);
        auto *end = new QToolButton(header);
        end->setObjectName(QStringLiteral("sqlWorkspace.split.close"));
        end->setText(QStringLiteral("×"));
        end->setAutoRaise(true);
        end->setToolTip(QStringLiteral("Chiudi l'affiancamento"));
        connect(end, &QToolButton::clicked, this, [this] { m_model.endSplit(); });
        row->addWidget(end);
        column->addWidget(header);
        // Holds at most one tab's view, lent by the stack; showSplit moves views in and out.
        m_splitHolder = new QVBoxLayout;
        m_splitHolder->setContentsMargins(0, 0, 0, 0);
        column->addLayout(m_splitHolder, 1);
    }
    m_tabSplitter = new QSplitter(Qt::Horizontal, this);
    m_tabSplitter->setChildrenCollapsible(false);
    m_tabSplitter->addWidget(m_stack);
    m_tabSplitter->addWidget(m_splitPane);
    // Hidden until showSplit has a tab for it, so the stack has the whole width.
    m_splitPane->hide();
    // setSizes does not emit this signal, so only drags of the handle are stored, not the sizes
    // showSplit sets. Sizes of 600 and 400 are saved as 0.6; a total of zero is skipped, as it
    // would divide by zero.
    connect(m_tabSplitter, &QSplitter::splitterMoved, this, [this] {
        const QList<int> sizes = m_tabSplitter->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        if (total > 0)
            (void)m_model.settings().set("workspaceSplitFraction", Json(static_cast<double>(sizes.value(0)) / total));
    });
    layout->addWidget(m_tabSplitter, 1);

    connect(m_bar, &QTabBar::currentChanged, this, [this](int index) {
        // refresh adds, removes and selects strip entries itself, and QTabBar reports those as
        // current changes too. Without the flag they would go back to the model as if the user had
        // picked a tab.
        if (m_refreshing || index < 0 || index >= static_cast<int>(m_model.tabs().size()))
            return;
        m_model.selectFromStrip(m_model.tabs()[static_cast<std::size_t>(index)]->id);
    });
    connect(m_bar, &QTabBar::tabCloseRequested, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(m_model.tabs().size()))
            requestClose(m_model.tabs()[static_cast<std::size_t>(index)]->id);
    });
    auto *close = new QShortcut(QKeySequence::Close, this);
    // The shortcut works wherever the focus is within the window, not just inside this view.
    close->setContext(Qt::WindowShortcut);
    connect(close, &QShortcut::activated, this, &SQLWorkspaceView::closeSelectedTab);
    connect(&m_model, &SQLWorkspaceModel::changed, this, &SQLWorkspaceView::refresh);
    // The model may already hold tabs, and no signal announces them, so the first pass is made by
    // hand.
    refresh();
}

void SQLWorkspaceView::setConnectionBar(QWidget *bar)
{
    m_topBand->setBar(bar);
}

// Passes the detail column's place to the band. It runs when the column or the whole view moves or
// changes size, and needs the band to exist already.
void SQLWorkspaceView::trackDetail()
{
    // The column right of the sidebar, in window coordinates.
    const QRect detail(m_detail->mapTo(window(), QPoint(0, 0)), m_detail->size());
    m_geometry.setDetail(detail);
    // The form in use goes in along with the width, so the choice can depend on where it starts
    // from; the band is rebuilt only when the answer differs.
    const TopBandLayout::Form form = TopBandLayout::formAfter(m_bandForm, detail.width());
    if (form != m_bandForm) {
        m_bandForm = form;
        m_band->setForm(form);
    }
    m_topBand->place();
}

bool SQLWorkspaceView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_detail && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        trackDetail();
    // The event is only observed: it goes on to the column as usual.
    return QWidget::eventFilter(watched, event);
}

void SQLWorkspaceView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    trackDetail();
}

void SQLWorkspaceView::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    trackDetail();
}

// Takes over `sidebar` and deletes the one before it; null just removes the sidebar. The first
// position keeps it left of the detail column.
void SQLWorkspaceView::setSidebar(QWidget *sidebar, int idealWidth)
{
    delete std::exchange(m_sidebar, sidebar);
    if (!sidebar)
        return;
    m_splitter->insertWidget(0, sidebar);
    // Only the detail column grows with the window; the sidebar keeps its width.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    // Before layout the view may be narrower than the sidebar wants, so the detail gets at least
    // three times the ideal width as its share. With an ideal of 240, a width of 1000 asks for 240
    // and 760, and a width of 100 asks for 240 and 720.
    m_splitter->setSizes({idealWidth, std::max(width() - idealWidth, idealWidth * 3)});
}

// Left to QWidget's destructor, the child views would be deleted after the members, and so after
// m_contents had given up its shares of the contents they show.
SQLWorkspaceView::~SQLWorkspaceView()
{
    // The views go before the shares of their contents that the members hold.
    for (auto &[id, shown] : m_contents)
        delete shown.view;
    m_contents.clear();
}

// Gives null for a tab without a view, which lets showSplit pass over one that refresh has just
// retired.
QWidget *SQLWorkspaceView::contentOf(const Uuid &id) const
{
    const auto it = m_contents.find(id);
    return it == m_contents.end() ? nullptr : it->second.view;
}

void SQLWorkspaceView::retire(ShownContent shown)
{
    // This does nothing if the view sits in the split pane instead; hiding it takes it off the
    // screen in both cases until the deferred deletion runs.
    m_stack->removeWidget(shown.view);
    shown.view->hide();
    // The connection's functor holds the share; Qt drops it when it disconnects the destroyed
    // view, after the view and its children are gone.
    connect(shown.view, &QObject::destroyed, [content = std::move(shown.content)] { (void)content; });
    // Later: this may run inside one of the view's own signals.
    shown.view->deleteLater();
}

// Closes at once when the model has no question to ask. Otherwise only a yes closes the tab, from
// `m_ask` when one was given or else from the message box.
void SQLWorkspaceView::requestClose(const Uuid &id)
{
    if (const auto question = m_model.closeQuestion(id)) {
        bool yes = false;
        if (m_ask) {
            yes = m_ask(*question);
        } else {
            // Both name the tab as its object or query is called.
            const std::unique_ptr<QMessageBox> box(plainMessageBox(QMessageBox::Warning, question->title, question->title,
                                                                   question->message, QMessageBox::NoButton, this));
            box->setObjectName(QStringLiteral("sqlWorkspace.closeQuestion"));
            QPushButton *cancel = box->addButton(QStringLiteral("Annulla"), QMessageBox::RejectRole);
            QPushButton *discard = box->addButton(question->button, QMessageBox::DestructiveRole);
            // Enter falls on the button that keeps the tab.
            box->setDefaultButton(cancel);
            box->exec();
            // Comparing with the discard button makes each other way out, such as Escape, count as
            // a no.
            yes = box->clickedButton() == discard;
        }
        if (!yes)
            return;
    }
    m_model.closeTab(id);
}

// Builds the set of commands that fit the selected tab now. Fields left empty are those the tab
// cannot carry out, so the set has to be asked for again after actionsChanged.
WorkspaceActions SQLWorkspaceView::actions()
{
    // Each action finds the screen and its tab again when it runs: the menu may outlive both.
    QPointer<SQLWorkspaceView> view(this);
    WorkspaceActions actions;
    actions.newQuery = [view] {
        if (view)
            view->m_model.openQuery(QString());
    };
    // Ctrl+R does what the band's "Aggiorna" does: the tab, when it can reload, and the objects.
    actions.refresh = [view] {
        if (view)
            view->m_band->run(BandItem::Action::refresh);
    };
    // With no selected tab, or one without content, only the new query and refresh actions are
    // filled in.
    WorkspaceTab *selected = m_model.selectedTab();
    if (!selected || !selected->content)
        return actions;
    const Uuid id = selected->id;
    actions.closeTab = [view, id] {
        if (view)
            view->requestClose(id);
    };
    // This reading only decides which actions exist; the functions in it are not kept.
    const TabCommands commands = selected->content->commands();
    // Takes the member to call rather than its present value. forward(&TabCommands::runAll) gives
    // a function that finds the tab by id, asks it for fresh commands and calls runAll if it is
    // still set, so a tab closed or changed in the meantime makes it do nothing.
    auto forward = [view, id](std::function<void()> TabCommands::*field) -> std::function<void()> {
        return [view, id, field] {
            WorkspaceTab *tab = view ? view->m_model.tab(id) : nullptr;
            if (!tab || !tab->content)
                return;
            if (const auto command = tab->content->commands().*field)
                command();
        };
    };
    if (commands.runCurrent)
        actions.runCurrent = forward(&TabCommands::runCurrent);
    if (commands.runAll)
        actions.runAll = forward(&TabCommands::runAll);
    if (commands.cancel)
        actions.cancel = forward(&TabCommands::cancel);
    if (commands.apply)
        actions.apply = forward(&TabCommands::apply);
    if (commands.toggleFilters)
        actions.toggleFilters = forward(&TabCommands::toggleFilters);
    return actions;
}

// The band calls this through `screen.refreshTab`; a tab whose commands have no refresh is left as
// it is.
void SQLWorkspaceView::refreshSelectedTab()
{
    WorkspaceTab *selected = m_model.selectedTab();
    if (!selected || !selected->content)
        return;
    if (const auto refresh = selected->content->commands().refresh)
        refresh();
}

// The model decides what the close shortcut means. For `select` and `close` it must also name the
// tab, as `shortcut.tab` is read without a check.
void SQLWorkspaceView::closeSelectedTab()
{
    const CloseShortcut shortcut = m_model.closeShortcut();
    switch (shortcut.kind) {
    case CloseShortcut::Kind::nothing: break;
    case CloseShortcut::Kind::select: m_model.selectTab(*shortcut.tab); break;
    case CloseShortcut::Kind::close: requestClose(*shortcut.tab); break;
    case CloseShortcut::Kind::closeWindow:
        // When the view is itself the top-level widget there is no enclosing window, and nothing
        // is closed.
        if (QWidget *top = window(); top && top != this)
            top->close();
        break;
    }
}

// Moves views between the stack and the split pane. If A is selected with B beside it and the two
// trade places, B goes back to the stack, A moves to the pane, and refresh then makes B the
// current page.
void SQLWorkspaceView::showSplit(WorkspaceTab *split)
{
    const std::optional<Uuid> wanted = split ? std::optional<Uuid>(split->id) : std::nullopt;
    if (split) {
        // Done before the early return below, because a tab can be renamed while it stays in the
        // pane.
        m_splitTitle->setText(split->title());
        m_splitSymbol->setPixmap(WorkspaceTabBar::symbolIcon(split->symbol(), secondaryText.current()).pixmap(12, 12));
    }
    // The same tab, or still none: leaving here keeps views and sizes untouched through refreshes
    // that do not concern the split.
    if (wanted == m_splitShown)
        return;
    // The content shown until now goes back among the others.
    if (m_splitShown)
        if (QWidget *content = contentOf(*m_splitShown)) {
            m_splitHolder->removeWidget(content);
            m_stack->addWidget(content);
        }
    m_splitShown = wanted;
    if (!split) {
        m_splitPane->hide();
        // The minimum set for the split must go, or a lone tab would still be held to 288 pixels.
        m_stack->setMinimumWidth(0);
        return;
    }
    if (QWidget *content = contentOf(split->id)) {
        m_stack->removeWidget(content);
        m_splitHolder->addWidget(content);
        // A stack hides the pages that are not current, so a view taken from it would stay
        // invisible in the pane.
        content->show();
    }
    // As the splitter's children cannot collapse, these minimums keep both halves usable while the
    // handle is dragged.
    m_stack->setMinimumWidth(288);
    m_splitPane->setMinimumWidth(288);
    m_splitPane->show();
    double fraction = 0.5;
    // A missing or non-numeric setting leaves the even split; a stored 0.95 is brought down to
    // 0.9.
    if (const auto stored = m_model.settings().value("workspaceSplitFraction"); stored && stored->is_number())
        fraction = std::clamp(stored->get<double>(), 0.1, 0.9);
    // The second pane takes the remainder, so rounding loses no pixel: 1001 at 0.5 becomes 500 and
    // 501. The floor of 2 avoids asking for two zero sizes before the splitter has a width.
    const int total = std::max(m_tabSplitter->width(), 2);
    m_tabSplitter->setSizes({static_cast<int>(total * fraction), total - static_cast<int>(total * fraction)});
}

ChangeLogSheet *SQLWorkspaceView::changeLogSheet() const
{
    return m_changeLog.data();
}

void SQLWorkspaceView::presentChangeLog()
{
    // refresh calls this on each model change, so a sheet that is already up must stop a second
    // one.
    if (!m_model.showsChangeLog() || m_changeLog)
        return;
    auto *sheet = new ChangeLogSheet(m_model, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_changeLog = sheet;
    // Without clearing the flag, the next refresh would open the sheet again. open() returns at
    // once, so the refresh under way goes on behind the sheet.
    connect(sheet, &QDialog::finished, this, [this] { m_model.setShowsChangeLog(false); });
    sheet->open();
}

SchemaEditorSheet *SQLWorkspaceView::schemaEditorSheet() const
{
    return m_schemaEditor.data();
}

// Works like presentChangeLog, with the model's target in place of its flag: a target asks for the
// sheet, and finishing the sheet clears it.
void SQLWorkspaceView::presentSchemaEditor()
{
    const auto &target = m_model.schemaEditorTarget();
    if (!target || m_schemaEditor)
        return;
    auto *sheet = new SchemaEditorSheet(m_model, *target, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_schemaEditor = sheet;
    connect(sheet, &QDialog::finished, this, [this] { m_model.clearSchemaEditorTarget(); });
    sheet->open();
}

// Can be run at any time and as often as needed: it compares the model with what is shown and
// builds views only for tabs that lack one. The order matters: views of closed tabs go first,
// missing ones are made next, then the split is arranged, and the current page is chosen last.
void SQLWorkspaceView::refresh()
{
    presentChangeLog();
    presentSchemaEditor();
    m_refreshing = true;
    const auto &tabs = m_model.tabs();
    std::set<Uuid> open;
    QPointer<SQLWorkspaceView> self(this);
    for (const auto &tab : tabs) {
        open.insert(tab->id);
        // The content is shared and can outlive this view, hence the guarded pointer in place of
        // `this`.
        if (tab->content)
            tab->content->setCommandsChanged([self] {
                if (self)
                    emit self->actionsChanged();
            });
    }
    for (auto it = m_contents.begin(); it != m_contents.end();) {
        if (open.count(it->first)) {
            ++it;
            continue;
        }
        // The entry is moved out before it is erased, so its share of the content passes to retire
        // instead of ending here.
        retire(std::move(it->second));
        it = m_contents.erase(it);
    }
    // Strip entries carry no id, so surplus ones are cut from the end and the rest are rewritten
    // by position. When A closes among A, B and C, the third entry goes and the first two become B
    // and C.
    while (m_bar->count() > static_cast<int>(tabs.size()))
        m_bar->removeTab(m_bar->count() - 1);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        WorkspaceTab &tab = *tabs[i];
        const int index = static_cast<int>(i);
        if (index >= m_bar->count())
            m_bar->addTab(QString());
        // A title is an object's or a query's name: "&" in it is a character, not a key.
        m_bar->setTabText(index, mnemonicSafe(tab.title()));
        m_bar->setTabToolTip(index, tooltip(tab));
        // A view is made once per tab id and kept, so switching or reordering tabs does not lose
        // its state.
        if (!m_contents.count(tab.id)) {
            // No factory, or a factory that returns null, leads to the placeholder label.
            QWidget *content = m_views ? m_views->make(m_model, tab, m_stack) : nullptr;
            if (!content) {
                QLabel *label = plainLabel(placeholderText(tab), m_stack);
                label->setAlignment(Qt::AlignCenter);
                label->setWordWrap(true);
                label->setObjectName(QStringLiteral("sqlWorkspace.placeholder"));
                content = label;
            }
            m_stack->addWidget(content);
            // The share of the content stored here keeps it alive for the view even after the
            // model has dropped the tab.
            m_contents[tab.id] = ShownContent{content, tab.content};
        }
    }
    WorkspaceTab *selected = m_model.selectedTab();
    // A split needs a selected tab to stand beside.
    WorkspaceTab *split = selected ? m_model.splitTab() : nullptr;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const WorkspaceTab &tab = *tabs[i];
        // Only table tabs are asked for pending edits, and table() is tested first because
        // `content` may be null for other tabs.
        const bool pending = tab.table() && tab.content->pendingEdits() > 0;
        m_bar->setLook(static_cast<int>(i), TabLook{tab.symbol(), tab.isPinned, tab.isPreview, pending, &tab == split});
    }
    // This has to precede the choice of the current page: a tab that has just left the pane must
    // be back in the stack before setCurrentWidget can show it.
    showSplit(split);
    if (selected) {
        m_bar->setCurrentIndex(m_model.indexOf(selected->id));
        m_stack->setCurrentWidget(m_contents[selected->id].view);
    } else {
        m_stack->setCurrentWidget(m_empty);
    }
    // Lowered only after setCurrentIndex, whose signal must still be ignored.
    m_refreshing = false;
    // Another tab may be selected now, so listeners need to ask for actions() again.
    emit actionsChanged();
}

} // namespace pelmar::app
