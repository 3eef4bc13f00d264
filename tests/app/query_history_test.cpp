// The query tab's history on real PostgreSQL, MariaDB and SQLite: every executed statement is
// recorded with its row count or error, password literals masked in the statement and in the
// server's error text, the saved query's id carried, nothing recorded when the connection keeps no
// history; and the saved query updated from the tab's text.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/query/query_model.h"
#include "app/kit/app_model.h"
#include "app/workspace/write_guard.h"
#include "core/query_library/query_library.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

// The suite's parameter: each test below runs once per value, and the value also picks the
// statement where the servers' SQL differs.
enum class Engine { postgres, mariadb, sqlite };

// Every test gets its own directory, query library and session. Models made by model() write their
// history into library, and history() reads it back from there, so the checks are on what was
// stored and not on what the model holds.
class QueryHistory : public ::testing::TestWithParam<Engine> {
protected:
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    ConnectionProfile profile;
    // Uses the settings and the connection store of app, so it is declared after app and destroyed
    // before it.
    std::unique_ptr<WriteGuard> guard;
    // Stays null when the SQLite session cannot be opened, which is why each test first asserts
    // it.
    std::shared_ptr<SQLSession> session;
    std::shared_ptr<QueryLibrary> library;

    void SetUp() override
    {
        const fs::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        library = std::make_shared<QueryLibrary>(root / "queries.sqlite");
        profile.id = Uuid::random();
        profile.name = "Storico";
        switch (GetParam()) {
        case Engine::postgres:
            profile.engine = DatabaseEngine::postgresql;
            session = test::openPostgres(test::postgresParameters());
            break;
        case Engine::mariadb:
            profile.engine = DatabaseEngine::mariadb;
            session = test::openMySQL(test::mysqlParameters());
            break;
        case Engine::sqlite: {
            profile.engine = DatabaseEngine::sqlite;
            ConnectParameters parameters;
            parameters.engine = DatabaseEngine::sqlite;
            // The database lives in memory and ends with the session, so a run leaves nothing
            // behind.
            parameters.filePath = ":memory:";
            auto opened = SQLiteSession::open(parameters);
            if (opened)
                session = std::move(opened).value();
            break;
        }
        }
        app->library().saveConnection(profile);
        // The guard gets a lookup by id, so a connection saved again later can be read as it then
        // stands. The pointer is into app, which outlives the guard.
        LibraryStore *store = &app->library();
        const Uuid id = profile.id;
        guard = std::make_unique<WriteGuard>(profile, app->settings(), [store, id] { return store->connection(id); });
    }

    // Each call makes a new model on the same session, guard and library, so two models in one
    // test add to the same history.
    std::unique_ptr<QueryModel> model(const QString &text)
    {
        QueryContext context{session, guard.get(), &app->settings(), {}};
        context.library = library;
        // A fixed answer rather than the session's real database, so the recorded name can be
        // compared in the same way on all three engines.
        context.currentDatabase = [] { return std::string("ts_app"); };
        return std::make_unique<QueryModel>(context, "Query 1", text);
    }

    // Polls for up to five seconds, as recordings are written on the thread pool and may land
    // after the run has ended. On timeout it returns what there is, and the caller's size check
    // reports the shortfall.
    std::vector<HistoryEntry> history(std::size_t expected)
    {
        std::vector<HistoryEntry> entries;
        (void)QTest::qWaitFor(
            [&] {
                // A failed read counts as an empty list and is tried again until the time is up.
                auto found = library->searchHistory(profile.id, "", -1);
                entries = found ? *found : std::vector<HistoryEntry>{};
                return entries.size() >= expected;
            },
            5000);
        // The store lists the newest first; turned round, entries[n] belongs to the statement run
        // in place n.
        std::reverse(entries.begin(), entries.end()); // oldest first
        return entries;
    }
};

TEST_P(QueryHistory, EveryStatementIsRecordedWithPasswordsMasked)
{
    ASSERT_TRUE(session);
    const Uuid saved = Uuid::random();
    // A statement carrying a password literal, a SELECT, and a failure whose message quotes the
    // password back.
    auto m = model(QStringLiteral("SELECT 'x' AS password_note, 'hunter2' AS password\nUNION ALL SELECT 'y', 'z';\n"
                                  "SELECT 1 AS one WHERE 'a' = 'a' AND password = 'hunter2';\n"));
    // Set before the run, since the entries must carry this id.
    m->setSavedQueryID(saved);
    m->runAll();
    PELMAR_WAIT_UNTIL(!m->isRunning(), 15000);
    auto entries = history(2);
    ASSERT_EQ(entries.size(), 2u);
    // One row from each side of the UNION ALL.
    EXPECT_EQ(entries[0].rowCount, 2);
    EXPECT_FALSE(entries[0].error);
    EXPECT_TRUE(entries[0].duration.has_value());
    EXPECT_EQ(entries[0].savedQueryID, saved);
    EXPECT_EQ(entries[0].connectionName, "Storico");
    EXPECT_EQ(entries[0].engine, std::string(rawValue(profile.engine)));
    EXPECT_EQ(entries[0].database, "ts_app");
    // The second fails (no such column) and is recorded with its error, no duration and no count.
    EXPECT_TRUE(entries[1].error.has_value());
    EXPECT_FALSE(entries[1].duration);
    EXPECT_FALSE(entries[1].rowCount);
    EXPECT_EQ(entries[1].statement.find("hunter2"), std::string::npos) << entries[1].statement;
    // Only the literal is replaced: password = 'hunter2' is stored with three bullets between the
    // same quotes, the keyword kept.
    EXPECT_NE(entries[1].statement.find("password = '\u2022\u2022\u2022'"), std::string::npos) << entries[1].statement;

    // A statement whose syntax error quotes the password literal back in the message.
    auto failing = model(GetParam() == Engine::mariadb ? QStringLiteral("CREATE USER IDENTIFIED BY 'hunter2'")
                                                       : QStringLiteral("SELEC password = 'hunter2'"));
    failing->runAll();
    // Where the guard asks before a write, the answer is yes, so that the statement reaches the
    // server and its error is recorded. Where it does not ask, there is nothing to answer.
    if (guard->request())
        guard->answer(true);
    PELMAR_WAIT_UNTIL(!failing->isRunning() && !failing->messages().empty(), 15000);
    entries = history(3);
    ASSERT_EQ(entries.size(), 3u);
    // Fatal, because the lines below read through the optional.
    ASSERT_TRUE(entries[2].error) << failing->messages().front().text.toStdString();
    EXPECT_EQ(entries[2].error->find("hunter2"), std::string::npos) << *entries[2].error;
    // MariaDB's message quotes the literal without the keyword before it.
    if (GetParam() == Engine::mariadb) {
        // Checked on MariaDB alone: the other two complain about the word SELEC and need not quote
        // the literal, so for them only its absence is required.
        EXPECT_NE(entries[2].error->find("\u2022\u2022\u2022"), std::string::npos) << *entries[2].error;
    }
    EXPECT_EQ(entries[2].statement.find("hunter2"), std::string::npos) << entries[2].statement;
}

TEST_P(QueryHistory, AffectedRowsAndCapAndNoHistoryConnection)
{
    ASSERT_TRUE(session);
    // The table is temporary, so on a real server it goes with the session. The first entry is the
    // CREATE, whose count is not checked.
    auto m = model(QStringLiteral("CREATE TEMPORARY TABLE qh_rows (id INT);\n"
                                  "INSERT INTO qh_rows VALUES (1), (2), (3);\n"
                                  "UPDATE qh_rows SET id = id + 10 WHERE id > 0;\n"
                                  "SELECT a.id FROM qh_rows a, qh_rows b, qh_rows c, qh_rows d, qh_rows e;\n"));
    m->runAll();
    PELMAR_WAIT_UNTIL(!m->isRunning() && !m->messages().empty(), 15000);
    auto entries = history(4);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].rowCount, 3);
    // All three ids are above 0 and become 11, 12 and 13. Each value really changes, so the count
    // is 3 whether a server reports matched or changed rows.
    EXPECT_EQ(entries[2].rowCount, 3);
    // Three rows joined with themselves five times over: 3 to the fifth is 243.
    EXPECT_EQ(entries[3].rowCount, 243) << "under the cap: the rows received";

    // The flag is set on the fixture's copy; the save takes it to the store, where the guard's
    // lookup finds it.
    profile.setEffectiveKeepsHistory(false);
    app->library().saveConnection(profile);
    // One statement that works and one that fails, as both kinds are recorded on other
    // connections.
    auto quiet = model(QStringLiteral("SELECT 1 AS one;\nSELECT nope FROM nowhere;"));
    quiet->runAll();
    PELMAR_WAIT_UNTIL(!quiet->isRunning() && !quiet->messages().empty(), 15000);
    // Recordings are written on the thread pool: once it is idle, any would be in the file.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
    // Four entries are already there, so history returns without waiting for a fifth; the idle
    // pool above is what gives this check its meaning.
    EXPECT_EQ(history(4).size(), 4u) << "a connection that keeps no history records nothing, failures included";
}

TEST_P(QueryHistory, SavedQueryTakesTheTabsText)
{
    ASSERT_TRUE(session);
    SavedQuery query;
    query.id = Uuid::random();
    query.name = "Conteggio";
    query.statement = "SELECT 1";
    query.connectionID = profile.id;
    query.database = "ts_app";
    // A time long past, so the update's own time is later without the test having to wait for the
    // clock.
    query.createdAt = query.updatedAt = Timestamp::fromUnixSeconds(1000);
    ASSERT_TRUE(library->save(query).hasValue());

    auto m = model(QStringLiteral("SELECT 2 AS two"));
    EXPECT_FALSE(m->updateSavedQuery()) << "no saved query";
    m->setSavedQueryID(query.id);
    // The trailing newline is there on purpose: it must reach the store untrimmed.
    m->setEditorText(QStringLiteral("SELECT 3 AS three\n"));
    EXPECT_TRUE(m->hasUnsavedChanges());
    EXPECT_TRUE(m->updateSavedQuery());
    EXPECT_FALSE(m->hasUnsavedChanges());
    auto stored = library->savedQueries();
    ASSERT_TRUE(stored && stored->size() == 1u);
    EXPECT_EQ(stored->front().statement, "SELECT 3 AS three\n") << "the text as typed";
    // The update replaces the statement and the time of change, and leaves the name and the
    // database as they were.
    EXPECT_EQ(stored->front().name, "Conteggio");
    EXPECT_EQ(stored->front().database, "ts_app");
    EXPECT_GT(stored->front().updatedAt, query.updatedAt);

    // The model still holds the id. Updating a query that is gone must answer false rather than
    // store it again.
    ASSERT_TRUE(library->deleteSavedQuery(query.id).hasValue());
    EXPECT_FALSE(m->updateSavedQuery()) << "deleted meanwhile";
}

// The lambda gives each run a readable suffix, as in
// Engines/QueryHistory.SavedQueryTakesTheTabsText/SQLite, which can be used to filter.
INSTANTIATE_TEST_SUITE_P(Engines, QueryHistory, ::testing::Values(Engine::postgres, Engine::mariadb, Engine::sqlite),
                         [](const auto &info) {
                             switch (info.param) {
                             case Engine::postgres: return std::string("PostgreSQL");
                             case Engine::mariadb: return std::string("MariaDB");
                             case Engine::sqlite: return std::string("SQLite");
                             }
                             // Every enumerator returns above; this gives the function a result on
                             // the remaining path.
                             return std::string();
                         });

} // namespace
