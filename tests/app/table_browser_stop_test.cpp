// Stop in a table tab on real PostgreSQL, with two table tabs of one workspace reading on its one
// browsing session: a Stop in the tab whose read waits never reaches the other tab's read on the
// server, and a Stop in the tab whose read runs ends that read, after which the waiting tab reads.
// The slow read is a view that sleeps, or a hand-written condition that sleeps (the read-only
// form).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_tab_factories.h"
#include "core/base/ascii.h"
#include "core/paths/app_paths.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

enum class SlowRead { view, condition };

struct Case {
    const char *name;
    SlowRead slow;
};

const Case cases[] = {{"View", SlowRead::view}, {"Condition", SlowRead::condition}};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// A cancelled sleep ends at once; a Stop that missed it leaves it running for 30 s.
constexpr int stopBound = 10000;
// Long enough for a Stop that wrongly reached it to end it well before it is over.
constexpr int shortNap = 3;
constexpr int longNap = 30;

class TableBrowserStop : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        AppPaths::setSupportFolderOverride(folder.path / "support");
        session = openSuperuser();
        browser = openSuperuser();
        observer = openSuperuser();
        ASSERT_TRUE(session && browser && observer) << "the PostgreSQL test server is needed";
        browserPid = firstText(*browser, "SELECT pg_backend_pid()");
        ASSERT_FALSE(browserPid.empty());
        for (const std::string &name : {table, slowTable()}) {
            exec("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, name TEXT)");
            exec("INSERT INTO " + name + " SELECT id, 'name' || id FROM generate_series(1, 5) AS id");
        }
        for (const int nap : {shortNap, longNap})
            exec("CREATE VIEW " + napView(nap) + " AS SELECT id FROM generate_series(1, 3) AS id WHERE EXISTS " +
                 napQuery(nap));
        SQLWorkspaceModel::Services services;
        services.tableTabs =
            std::make_shared<TableModelTabFactory>([] { return static_cast<WriteGuard *>(nullptr); }, settings);
        workspace = std::make_unique<SQLWorkspaceModel>(session, browser, workspaceProfile(DatabaseEngine::postgresql),
                                                        settings, std::move(services));
    }

    void TearDown() override
    {
        workspace.reset();
        if (session)
            for (const int nap : {shortNap, longNap})
                (void)session->execute("DROP VIEW IF EXISTS " + napView(nap), std::nullopt);
        if (session)
            for (const std::string &name : {table, slowTable()})
                (void)session->execute("DROP TABLE IF EXISTS " + name, std::nullopt);
        AppPaths::setSupportFolderOverride(std::nullopt);
    }

    void exec(const std::string &sql)
    {
        auto done = session->execute(sql, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
    }

    // The table the slow condition reads.
    std::string slowTable() const { return table + "_cond"; }
    std::string napView(int nap) const { return table + "_nap" + std::to_string(nap); }
    static std::string napQuery(int nap) { return "(SELECT 1 FROM pg_sleep(" + std::to_string(nap) + "))"; }

    // The tab of `ref`, opened through the workspace as the object tree opens it.
    TableBrowserContent *openTab(const DBObjectRef &ref)
    {
        workspace->openTable(ref, false);
        for (const auto &tab : workspace->tabs())
            if (tab->table() && tab->table()->ref() == ref)
                return dynamic_cast<TableBrowserContent *>(tab->content.get());
        return nullptr;
    }

    // A tab on `name` (by default the test's table) whose first load has shown its rows.
    TableBrowserContent *openLoadedTab(const std::string &name = {})
    {
        TableBrowserContent *tab = openTab(DBObjectRef{"public", name.empty() ? table : name, DBObjectKind::table});
        if (!tab ||
            !QTest::qWaitFor(
                [&] { return !tab->model().isLoading() && (tab->model().result() || tab->model().error()); }, 20000))
            return nullptr;
        EXPECT_EQ(errorOf(*tab), "");
        return tab;
    }

    // A tab whose page read sleeps `nap` seconds on the server, running there when this returns.
    TableBrowserContent *openSleepingTab(int nap)
    {
        TableBrowserContent *tab = nullptr;
        if (GetParam().slow == SlowRead::view) {
            tab = openTab(DBObjectRef{"public", napView(nap), DBObjectKind::view});
        } else if ((tab = openLoadedTab(slowTable()))) {
            tab->model().setRawWhere("EXISTS " + napQuery(nap));
            tab->model().applyFilters();
        }
        if (!tab || !QTest::qWaitFor([&] { return sleepers() == 1; }, 20000))
            return nullptr;
        return tab;
    }

    // The browsing session's statements that sleep on the server now.
    std::int64_t sleepers()
    {
        const std::string counted =
            firstText(*observer, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + browserPid +
                                     " AND state = 'active' AND wait_event = 'PgSleep'");
        return counted.empty() ? -1 : std::stoll(counted);
    }

    // Refresh and Stop, as the tab's commands offer them.
    static void refresh(TableBrowserContent &tab)
    {
        TabCommands commands = tab.commands();
        ASSERT_TRUE(commands.refresh);
        commands.refresh();
        ASSERT_TRUE(tab.model().isLoading());
    }
    static void stop(TableBrowserContent &tab)
    {
        TabCommands commands = tab.commands();
        ASSERT_TRUE(commands.cancel) << "Stop is offered while the tab loads";
        commands.cancel();
    }

    static std::string errorOf(const TableBrowserContent &tab)
    {
        return tab.model().error() ? tab.model().error()->toStdString() : std::string();
    }
    static std::size_t rowsOf(const TableBrowserContent &tab)
    {
        return tab.model().result() ? tab.model().result()->rows.size() : 0;
    }

    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    std::shared_ptr<PostgresSession> session;
    std::shared_ptr<PostgresSession> browser;
    std::shared_ptr<PostgresSession> observer;
    std::string browserPid;
    std::string table = "stop" + asciiLowercased(Uuid::random().text().substr(0, 8));
    std::unique_ptr<SQLWorkspaceModel> workspace;
};

// B's read sleeps on the server; A's refreshed read waits for the session behind it. Stop in A
// ends A's read before it is sent, and B's read goes on to its rows.
TEST_P(TableBrowserStop, StopInTheWaitingTabLeavesTheRunningReadAlone)
{
    TableBrowserContent *a = openLoadedTab();
    ASSERT_TRUE(a) << "the table tab did not load";
    ASSERT_EQ(errorOf(*a), "");
    TableBrowserContent *b = openSleepingTab(shortNap);
    ASSERT_TRUE(b) << "the slow read never ran on the server";
    ASSERT_NO_FATAL_FAILURE(refresh(*a));
    ASSERT_NO_FATAL_FAILURE(stop(*a));

    PELMAR_WAIT_UNTIL(!b->model().isLoading(), 20000);
    EXPECT_EQ(errorOf(*b), "") << "A's Stop reached B's read";
    EXPECT_EQ(rowsOf(*b), GetParam().slow == SlowRead::view ? 3u : 5u);
    PELMAR_WAIT_UNTIL(!a->model().isLoading(), 20000);
    EXPECT_EQ(errorOf(*a), statementStoppedError().message);
    EXPECT_FALSE(browser->isInTransaction().value_or(true));
}

// A's read sleeps on the server and B's refreshed read waits behind it. Stop in A ends A's read
// on the server, then B reads its rows.
TEST_P(TableBrowserStop, StopInTheRunningTabEndsItsReadAndLetsTheWaitingTabRead)
{
    TableBrowserContent *b = openLoadedTab();
    ASSERT_TRUE(b) << "the table tab did not load";
    ASSERT_EQ(errorOf(*b), "");
    TableBrowserContent *a = openSleepingTab(longNap);
    ASSERT_TRUE(a) << "the slow read never ran on the server";
    ASSERT_NO_FATAL_FAILURE(refresh(*b));
    ASSERT_NO_FATAL_FAILURE(stop(*a));

    PELMAR_WAIT_UNTIL(!a->model().isLoading(), stopBound);
    EXPECT_NE(errorOf(*a), "") << "the stopped read shows why it ended";
    EXPECT_NE(errorOf(*a), statementStoppedError().message) << "the read had been sent";
    PELMAR_WAIT_UNTIL(sleepers() == 0, stopBound);
    PELMAR_WAIT_UNTIL(!b->model().isLoading(), 20000);
    EXPECT_EQ(errorOf(*b), "");
    EXPECT_EQ(rowsOf(*b), 5u);
    EXPECT_FALSE(browser->isInTransaction().value_or(true));
}

INSTANTIATE_TEST_SUITE_P(Reads, TableBrowserStop, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
