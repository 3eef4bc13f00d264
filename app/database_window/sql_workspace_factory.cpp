/*
 * Builds the workspace a window shows for an opened connection. The returned closure tries the
 * Redis workspace first, then requires an SQL session and a profile, and gives back null when
 * neither path fits. For SQL it gathers the tab factories, the library and a way to open a
 * companion session into one bundle, hands that to a new SQLWorkspaceModel, then sets the write
 * guard and the local engine before the catalogue starts loading.
 */
#include "app/database_window/sql_workspace_factory.h"

#include "app/assistant/local_models_model.h"
#include "app/dashboards/dashboard_tab_content.h"
#include "app/kit/app_model.h"
#include "app/query/query_tab_factories.h"
#include "app/redis/redis_workspace_factory.h"
#include "app/relations/relations_tab_content.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/workspace/workspace_model.h"
#include "monitor/opener/opened_connection.h"

namespace pelmar::app {

WorkspaceModel::WorkspaceFactory sqlWorkspaceFactory(std::shared_ptr<QueryTabFactory> queryTabs)
{
    // The closure keeps a share of `queryTabs`, so a factory named by the caller serves all the
    // workspaces it builds; without one, a new QueryModelTabFactory is made per workspace.
    return [queryTabs](WorkspaceModel &window, const std::shared_ptr<DatabaseSession> &main,
                       const std::shared_ptr<DatabaseSession> &browser) -> std::unique_ptr<EngineWorkspace> {
        // A key-value connection opens the Redis window.
        if (auto redis = makeRedisWorkspace(window, main))
            return redis;
        auto session = std::dynamic_pointer_cast<SQLSession>(main);
        auto browsing = std::dynamic_pointer_cast<SQLSession>(browser);
        if (!session || !window.profile())
            return nullptr;
        SQLWorkspaceModel::Services services;
        // Query tabs are the query screen's own unless the caller names a factory.
        services.queryTabs = queryTabs ? queryTabs
                                       : std::make_shared<QueryModelTabFactory>(window, window.app().settings());
        services.tableTabs = std::make_shared<TableModelTabFactory>(window, window.app().settings());
        services.dashboardTabs = std::make_shared<DashboardModelTabFactory>();
        services.relationsTabs = std::make_shared<RelationsModelTabFactory>();
        services.library = &window.app().library();
        // Held weakly, so that this service does not keep a closed connection alive; once the
        // connection is gone the call returns an error instead.
        services.companion = [connection = std::weak_ptr<OpenedConnection>(window.opened())]()
            -> SessionResult<std::shared_ptr<SQLSession>> {
            auto held = connection.lock();
            if (!held)
                return unexpected(SessionError(Error("La connessione non è aperta.")));
            auto opened = held->openCompanion();
            if (!opened)
                return unexpected(opened.error());
            auto sql = std::dynamic_pointer_cast<SQLSession>(*opened);
            if (!sql)
                return unexpected(SessionError(Error("La seconda connessione non è SQL.")));
            return sql;
        };
        // Without a separate SQL browsing session, the main one serves both roles.
        auto model = std::make_unique<SQLWorkspaceModel>(session, browsing ? browsing : session, *window.profile(),
                                                         window.app().settings(), std::move(services));
        // A merge that gives the connection another id moves the open window along with it.
        QObject::connect(&window.app(), &AppModel::connectionsMoved, model.get(),
                         [workspace = model.get()](const std::map<Uuid, Uuid> &moves) {
                             // The model is also the context object of this connection, so Qt
                             // drops the connection with it and the raw pointer is not used after
                             // its death.
                             workspace->followConnectionID(moves);
                         });
        model->setWriteGuard(window.writeGuard());
        model->setLocalEngine(&window.app().localModels().engine());
        model->loadCatalog();
        return model;
    };
}

WorkspaceModel::Services withSQLWorkspace(WorkspaceModel::Services services)
{
    // The default names no query factory, which leads to the QueryModelTabFactory case above.
    if (!services.workspaceFactory)
        services.workspaceFactory = sqlWorkspaceFactory();
    return services;
}

} // namespace pelmar::app
