// Query tabs in the SQL workspace.
#include "app/query/query_tab_factories.h"

#include "app/dashboards/dashboard_tab_content.h"
#include "app/dashboards/dashboard_view.h"
#include "app/relations/relations_tab_content.h"
#include "app/relations/relations_view.h"

#include <QPointer>

#include "app/editor/sql_editor_view.h"
#include "app/query/admin_model.h"
#include "app/query/admin_view.h"
#include "app/query/query_tab_view.h"
#include "app/query/workspace_library_actions.h"
#include "app/kit/app_model.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/workspace_model.h"
#include "core/query_library/query_library.h"

namespace pelmar::app {

QueryModelContent::QueryModelContent(std::unique_ptr<QueryModel> model, std::optional<Uuid> savedQueryID)
    : m_model(std::move(model))
{
    m_model->setSavedQueryID(savedQueryID);
    // A run offers its stop.
    QObject::connect(m_model.get(), &QueryModel::runningChanged, m_model.get(), [this] { noteCommandsChanged(); });
    // A file opened or a query saved renames the tab: the strip follows.
    QObject::connect(m_model.get(), &QueryModel::titleChanged, m_model.get(), [this] { noteTitleChanged(); });
    // Each statement tells the workspace whether the query session is then inside a transaction.
    QObject::connect(m_model.get(), &QueryModel::transactionSeen, m_model.get(),
                     [this](bool open) { noteTransactionSeen(open); });
}

QString QueryModelContent::storedText() const
{
    return QString::fromStdString(QueryLibrary::redact(m_model->text().toStdString()));
}

TabCommands QueryModelContent::commands()
{
    QueryModel *model = m_model.get();
    TabCommands commands;
    commands.runCurrent = [model] { model->runCurrent(); };
    commands.runAll = [model] { model->runAll(); };
    commands.refresh = [model] { model->refresh(); };
    if (model->isRunning())
        commands.cancel = [model] { model->cancel(); };
    return commands;
}

QueryModelTabFactory::QueryModelTabFactory(WorkspaceModel &window, const SettingsStore &settings)
    : m_window(window), m_settings(settings)
{
}

std::unique_ptr<QueryTabContent> QueryModelTabFactory::make(SQLWorkspaceModel &workspace, const QString &title,
                                                            const QString &text, std::optional<Uuid> savedQueryID)
{
    QueryContext context;
    context.session = workspace.session();
    context.queue = workspace.statementQueue();
    // Without a guard the tab refuses every write.
    context.guard = m_window.writeGuard();
    context.settings = &m_settings;
    context.reloadObjects = [&workspace](std::function<void()> done) { workspace.reloadObjects(std::move(done)); };
    context.browser = workspace.browser();
    context.currentSchema = [&workspace] { return workspace.currentSchema(); };
    context.currentDatabase = [&workspace] { return workspace.currentDatabase(); };
    context.library = m_window.app().queryLibrary();
    context.workspace = &workspace;
    auto model = std::make_unique<QueryModel>(context, title, text);
    QObject::connect(model.get(), &QueryModel::textChanged, &workspace, &SQLWorkspaceModel::scheduleSavePinnedTabs);
    return std::make_unique<QueryModelContent>(std::move(model), savedQueryID);
}

namespace {

// The editor's completer over the workspace's caches; lives as long as the view.
class CompleterHolder : public QObject {
public:
    CompleterHolder(CompletionCatalog &catalog, QObject *parent) : QObject(parent), completer(catalog) {}
    SQLCompleter completer;
};

} // namespace

QWidget *QueryTabViewFactory::make(SQLWorkspaceModel &workspace, WorkspaceTab &tab, QWidget *parent)
{
    if (tab.kind == WorkspaceTabKind::dashboard) {
        auto *content = dynamic_cast<DashboardTabContent *>(tab.content.get());
        return content ? new DashboardView(content->model(), parent, content->sharedModel()) : nullptr;
    }
    if (tab.kind == WorkspaceTabKind::relations) {
        auto *content = dynamic_cast<RelationsTabContent *>(tab.content.get());
        return content ? new RelationsView(content->model(), parent, content->sharedModel()) : nullptr;
    }
    if (tab.kind == WorkspaceTabKind::admin) {
        const auto *named = dynamic_cast<const NamedTabContent *>(tab.content.get());
        const auto kind = named ? AdminModel::kindOfPage(named->page()) : std::nullopt;
        if (!kind)
            return nullptr;
        auto *model = new AdminModel(*kind, workspace.session(), m_guard);
        auto *view = new AdminView(model, {}, parent);
        // Deleted after the view's widgets, which read its grid.
        model->setParent(view);
        model->load();
        // The tab's refresh reaches the page's model while its view lives.
        if (auto *content = dynamic_cast<NamedTabContent *>(tab.content.get()))
            content->setRefresh([page = QPointer<AdminModel>(model)] {
                if (page)
                    page->load();
            });
        return view;
    }
    if (auto *content = dynamic_cast<QueryModelContent *>(tab.content.get())) {
        auto *view = new QueryTabView(&content->model(), parent);
        if (m_app) {
            view->setSaveTarget(*m_app, WorkspaceLibraryActions(workspace).windowConnection());
            view->useSettings(m_app->settings());
        }
        SQLEditorView *editor = view->editor();
        auto *holder = new CompleterHolder(workspace.completionCatalog(), view);
        editor->setCompleter(&holder->completer);
        editor->setCompletionRevision(workspace.completionRevision());
        QObject::connect(&workspace, &SQLWorkspaceModel::completionRevisionChanged, editor,
                         &SQLEditorView::setCompletionRevision);
        return view;
    }
    return nullptr;
}

} // namespace pelmar::app
