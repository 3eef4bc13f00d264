// The SQL window's inspector over a real SQLite session: the page kept in the settings, the
// details of the selected query tab's picked result (columns and statement), placeholders for
// other tabs; and the menu entry that runs its closure once, never when disabled.
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "app/query/action_menu_item.h"
#include "app/query/query_tab_factories.h"
#include "app/database_window/workspace_details.h"
#include "app/database_window/workspace_details_model.h"
#include "app/kit/app_model.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/write_guard.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/qt_wait.h"
#include "tests/support/memory_sqlite.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Query tabs whose content is the real query model on the workspace's session.
class Tabs : public QueryTabFactory {
public:
    // Keeps only a reference, so the settings must outlive the factory and the query models it
    // makes.
    Tabs(SettingsStore &settings) : m_settings(settings) {}
    // The session comes from the workspace that asks, so one factory holds no session of its own.
    // The content owns the new query model, and the id of a saved query is passed on unchanged.
    std::unique_ptr<QueryTabContent> make(SQLWorkspaceModel &workspace, const QString &title, const QString &text,
                                          std::optional<Uuid> saved) override
    {
        QueryContext context{workspace.session(), nullptr, &m_settings, {}};
        return std::make_unique<QueryModelContent>(std::make_unique<QueryModel>(context, title, text), saved);
    }

private:
    SettingsStore &m_settings;
};

TEST(WorkspaceDetails, DetailsFollowTheSelectedTabAndThePageIsKept)
{
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    // The database lives in memory, and the same session is given for both of the workspace's
    // session arguments.
    const std::shared_ptr<SQLSession> session = test::memorySQLite();
    ASSERT_TRUE(session);
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = DatabaseEngine::sqlite;
    SQLWorkspaceModel workspace(session, session, profile, app.settings(),
                                SQLWorkspaceModel::Services{std::make_shared<Tabs>(app.settings()), nullptr});
    WorkspaceDetailsModel model(workspace, app.settings());
    // The view holds a pointer to the model and is declared after it, so it is destroyed first.
    WorkspaceDetails view(&model, app);
    view.resize(320, 500);
    view.show();

    EXPECT_FALSE(model.isShown()) << "hidden until asked for";
    EXPECT_EQ(model.page(), WorkspaceDetailsModel::Page::details);
    EXPECT_EQ(model.details().kind, WorkspaceDetailsModel::Details::Kind::nothing);
    EXPECT_EQ(model.details().title, "Nessun dettaglio");

    // The two statements give two columns and one column, so the number of columns alone tells
    // which result the details describe.
    workspace.openQuery(QStringLiteral("SELECT 1 AS uno, 'a' AS lettera;\nSELECT 2.5 AS numero;"));
    auto *content = dynamic_cast<QueryModelContent *>(workspace.selectedTab()->content.get());
    ASSERT_TRUE(content);
    EXPECT_EQ(model.details().kind, WorkspaceDetailsModel::Details::Kind::nothing) << "no result yet";
    content->model().runAll();
    // Waiting for both conditions matters: a model that is not running may simply not have begun,
    // while two results show that both statements were carried out.
    PELMAR_WAIT_UNTIL(!content->model().isRunning() && content->model().results().size() == 2, 10000);
    // The last result is picked; then the first.
    auto details = model.details();
    ASSERT_EQ(details.kind, WorkspaceDetailsModel::Details::Kind::resultColumns);
    ASSERT_EQ(details.columns.size(), 1u);
    EXPECT_EQ(details.columns[0].first, "numero");
    // The statement is the picked one alone, without the semicolon that ended it in the text.
    EXPECT_EQ(details.statement, "SELECT 2.5 AS numero");
    // Results count from 0. The details taken earlier are a copy, so they have to be asked for
    // again after the selection changes.
    content->model().setSelectedResult(0);
    details = model.details();
    ASSERT_EQ(details.columns.size(), 2u);
    EXPECT_EQ(details.columns[1].first, "lettera");
    // The view lists the columns under their section, then the statement.
    EXPECT_EQ(view.columnsList()->topLevelItemCount(), 3);
    EXPECT_EQ(view.columnsList()->topLevelItem(2)->text(0), "lettera");
    EXPECT_EQ(view.statementLabel()->text(), "SELECT 1 AS uno, 'a' AS lettera");

    // The admin tab becomes the selected one. It has no query result, so the details go back to
    // the placeholder although the query tab still has its results.
    workspace.openAdmin("processes");
    EXPECT_EQ(model.details().title, "Nessun dettaglio");
    EXPECT_TRUE(view.placeholder()->isVisible());

    model.setPage(WorkspaceDetailsModel::Page::history);
    EXPECT_EQ(app.settings().text("workspaceInspectorPage"), "history");
    // A second model on the same settings stands for another window: it reads the page when it is
    // made.
    WorkspaceDetailsModel again(workspace, app.settings());
    EXPECT_EQ(again.page(), WorkspaceDetailsModel::Page::history) << "every window reopens on the last page";
    model.setShown(true);
    // Whether the inspector is shown is shared as well, and reaches a model that already existed.
    EXPECT_TRUE(again.isShown());
    EXPECT_EQ(WorkspaceDetailsModel::pageOf("saved"), WorkspaceDetailsModel::Page::saved);
    // A name that is no page gives an empty optional, not a default page.
    EXPECT_FALSE(WorkspaceDetailsModel::pageOf("other"));
}

TEST(ActionMenuItem, RunsItsClosureOnceAndNeverWhenDisabled)
{
    int runs = 0;
    QMenu menu;
    // The menu is the item's parent and deletes it, so the test does not.
    auto *item = new ActionMenuItem(QStringLiteral("Esegui"), QKeySequence(), [&] { ++runs; }, &menu);
    menu.addAction(item);
    item->trigger();
    EXPECT_EQ(runs, 1);
    item->setEnabled(false);
    item->trigger();
    EXPECT_EQ(runs, 1);
    // Closing the menu must not run the closure again, so the count is checked once more
    // afterwards.
    menu.close();
    EXPECT_EQ(runs, 1);
}

} // namespace
