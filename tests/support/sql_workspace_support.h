// The set-up the SQL workspace tests share: a library profile of an engine, query tabs holding
// real query models, the first catalogue load, a guarded workspace, and a workspace on a session
// of the PostgreSQL test user.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "app/dashboards/dashboard_tab_content.h"
#include "app/query/query_tab_factories.h"
#include "app/relations/relations_tab_content.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/write_guard.h"
#include "core/library/connection_profile.h"
#include "core/settings/settings_store.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::test {

inline ConnectionProfile workspaceProfile(DatabaseEngine engine, bool readOnly = false)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = engine;
    profile.isReadOnly = readOnly;
    return profile;
}

// Query tabs holding query models on the workspace's session, taking turns on it.
class QueryModelTabs : public app::QueryTabFactory {
public:
    std::unique_ptr<app::QueryTabContent> make(app::SQLWorkspaceModel &workspace, const QString &title,
                                               const QString &text, std::optional<Uuid> savedQueryID) override
    {
        app::QueryContext context;
        context.session = workspace.session();
        context.queue = workspace.statementQueue();
        // As the program's tabs: a tab reaches its workspace (a file opened beside it, the dashboard).
        context.workspace = &workspace;
        return std::make_unique<app::QueryModelContent>(std::make_unique<app::QueryModel>(context, title, text),
                                                        savedQueryID);
    }
};

// `services` with the live dashboard's and the relations designer's tabs, as a window gives them.
inline app::SQLWorkspaceModel::Services withPageTabs(app::SQLWorkspaceModel::Services services = {})
{
    services.dashboardTabs = std::make_shared<app::DashboardModelTabFactory>();
    services.relationsTabs = std::make_shared<app::RelationsModelTabFactory>();
    return services;
}

// Starts a catalogue load and waits for it to end.
inline void loadCatalogAndWait(app::SQLWorkspaceModel &model)
{
    bool finished = false;
    model.loadCatalog([&] { finished = true; });
    PELMAR_WAIT_UNTIL(finished, 20000);
}

// A window's workspace over two sessions with its write guard, the catalogue loaded and, when
// given, a schema selected.
inline std::unique_ptr<app::SQLWorkspaceModel> guardedWorkspace(const std::shared_ptr<SQLSession> &session,
                                                                const std::shared_ptr<SQLSession> &browser,
                                                                const ConnectionProfile &profile,
                                                                SettingsStore &settings, app::WriteGuard &guard,
                                                                const std::optional<std::string> &schema)
{
    auto workspace = std::make_unique<app::SQLWorkspaceModel>(session, browser, profile, settings, withPageTabs());
    workspace->setWriteGuard(&guard);
    loadCatalogAndWait(*workspace);
    if (schema) {
        bool moved = false;
        workspace->selectSchema(*schema, [&] { moved = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return moved; }, 20000));
    }
    return workspace;
}

// The strip as titles, a pinned tab's marked with "*".
inline std::vector<QString> tabStrip(const app::SQLWorkspaceModel &model)
{
    std::vector<QString> out;
    for (const auto &tab : model.tabs())
        out.push_back(tab->title() + (tab->isPinned ? QStringLiteral("*") : QString()));
    return out;
}

// A workspace whose statements run on a session of the PostgreSQL test user, with a settings file
// of its own. It browses on that same session, or on a superuser's one of its own
// (`Browsing::superuser`); `model` is null when a session did not open.
struct PostgresWorkspace {
    enum class Browsing { sameSession, superuser };

    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    std::shared_ptr<PostgresSession> session = openPostgres(postgresParameters());
    std::shared_ptr<PostgresSession> browser;
    std::unique_ptr<app::SQLWorkspaceModel> model;

    explicit PostgresWorkspace(app::SQLWorkspaceModel::Services services = {},
                               Browsing browsing = Browsing::sameSession)
        : browser(browsing == Browsing::superuser ? openSuperuser() : session)
    {
        if (session && browser)
            model = std::make_unique<app::SQLWorkspaceModel>(
                session, browser, workspaceProfile(DatabaseEngine::postgresql), settings, std::move(services));
    }
};

} // namespace pelmar::test
