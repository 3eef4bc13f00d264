// The user's own transaction on PostgreSQL, MariaDB and SQLite sessions. SQLSession::
// seenTransaction tells after each statement whether it is open as the engine reported it (a
// failed statement inside the transaction leaves it open, MariaDB's DDL commits it, an atomic
// unit and a read-only read leave none), and answers at once while a statement of the session
// waits on the server. An atomic unit asked for while it is open is refused and commits nothing
// of it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "drivers/connect/statement_text.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

std::string engineName(const ::testing::TestParamInfo<DatabaseEngine> &info)
{
    return std::string(rawValue(info.param));
}

struct SeenTransactionTest : ::testing::TestWithParam<DatabaseEngine> {
    test::TemporaryFolder folder;
    test::EngineSessionPair pair;
    std::string table = "seen" + Uuid::random().text().substr(0, 8);

    void SetUp() override
    {
        pair = test::openEngineSessionPair(GetParam(), folder.path / "seen.db");
        ASSERT_TRUE(pair.session && pair.browser);
        run(*pair.session, "CREATE TABLE " + quoted() + " (id INTEGER PRIMARY KEY, n INTEGER)");
        run(*pair.session, "INSERT INTO " + quoted() + " (id, n) VALUES (1, 0), (2, 0)");
    }
    void TearDown() override
    {
        if (pair.browser)
            (void)pair.browser->execute("ROLLBACK", std::nullopt);
        if (pair.session) {
            (void)pair.session->execute("ROLLBACK", std::nullopt);
            (void)pair.session->execute("DROP TABLE IF EXISTS " + quoted(), std::nullopt);
            (void)pair.session->execute("DROP TABLE IF EXISTS " + ddlTable(), std::nullopt);
        }
    }

    std::string quoted() const { return pair.session->dialect().quoteIdentifier(table); }
    std::string ddlTable() const { return pair.session->dialect().quoteIdentifier(table + "_ddl"); }
    std::string begin() const { return GetParam() == DatabaseEngine::mariadb ? "START TRANSACTION" : "BEGIN"; }
    static void run(SQLSession &session, const std::string &sql)
    {
        auto done = session.execute(sql, std::nullopt);
        ASSERT_TRUE(done) << sql << ": " << errorMessage(done.error());
    }
};

TEST_P(SeenTransactionTest, FollowsEachStatementAsTheEngineReportsIt)
{
    const bool ddlCommits = GetParam() == DatabaseEngine::mariadb;
    struct Step {
        std::string sql;
        bool fails;
        bool open;
    };
    const std::vector<Step> steps{
        {"SELECT 1", false, false},
        {begin(), false, true},
        {"UPDATE " + quoted() + " SET n = 1 WHERE id = 1", false, true},
        {"SELECT * FROM no_such_table_here", true, true},
        {"ROLLBACK", false, false},
        {begin(), false, true},
        {"CREATE TABLE " + ddlTable() + " (id INTEGER)", false, !ddlCommits},
        {"COMMIT", false, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.sql);
        const auto done = pair.session->execute(step.sql, std::nullopt);
        EXPECT_EQ(done.hasValue(), !step.fails);
        EXPECT_EQ(pair.session->seenTransaction(), std::optional<bool>(step.open));
        EXPECT_EQ(pair.session->seenTransaction(), pair.session->isInTransaction());
    }

    // The session's own units and read-only reads leave no transaction behind.
    ASSERT_TRUE(pair.session->executeAtomically({"UPDATE " + quoted() + " SET n = 3 WHERE id = 1"}, {}));
    EXPECT_EQ(pair.session->seenTransaction(), std::optional<bool>(false));
    ASSERT_TRUE(pair.session->executeReadOnly("SELECT n FROM " + quoted(), std::nullopt));
    EXPECT_EQ(pair.session->seenTransaction(), std::optional<bool>(false));
}

// The session's statement waits for a row the browsing session holds: the state is told at once,
// as the last reply left it, and the statement goes on once the row is free.
TEST_P(SeenTransactionTest, AnswersAtOnceWhileAStatementWaitsOnTheServer)
{
    if (GetParam() == DatabaseEngine::sqlite)
        GTEST_SKIP() << "a SQLite statement does not wait on a lock of another session: it fails busy";
    run(*pair.browser, begin());
    run(*pair.browser, "UPDATE " + quoted() + " SET n = 5 WHERE id = 1");
    run(*pair.session, begin());
    auto waiting = std::async(std::launch::async, [&] {
        return pair.session->execute("UPDATE " + quoted() + " SET n = 6 WHERE id = 1", std::nullopt).hasValue();
    });
    const std::string waits =
        GetParam() == DatabaseEngine::postgresql
            ? "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
            : "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'UPDATE % SET n = 6 %'";
    bool blocked = false;
    for (int i = 0; i < 400 && !blocked; ++i) {
        auto count = pair.browser->execute(waits, std::nullopt);
        ASSERT_TRUE(count) << errorMessage(count.error());
        blocked = !count->rows.empty() && count->rows[0][0].stringValue().value_or("0") != "0";
        if (!blocked)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(blocked) << "the statement never waited for the row";
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(pair.session->seenTransaction(), std::optional<bool>(true));
    run(*pair.browser, "ROLLBACK");
    EXPECT_TRUE(waiting.get());
    run(*pair.session, "ROLLBACK");
    EXPECT_EQ(pair.session->seenTransaction(), std::optional<bool>(false));
}

TEST_P(SeenTransactionTest, AnAtomicUnitNeverRunsInsideTheUsersTransaction)
{
    run(*pair.session, begin());
    run(*pair.session, "UPDATE " + quoted() + " SET n = 1 WHERE id = 1");
    int checked = 0;
    auto unit = pair.session->executeAtomically({"UPDATE " + quoted() + " SET n = 2 WHERE id = 2"},
                                                [&](const std::string &, const QueryResult &) -> SessionResult<void> {
                                                    ++checked;
                                                    return {};
                                                });
    ASSERT_FALSE(unit);
    EXPECT_EQ(checked, 0);
    if (GetParam() != DatabaseEngine::sqlite) {
        EXPECT_EQ(errorMessage(unit.error()), unitInOpenTransactionText);
    }
    EXPECT_EQ(pair.session->isInTransaction(), std::optional<bool>(true));
    EXPECT_EQ(pair.session->seenTransaction(), std::optional<bool>(true));
    // The user's ROLLBACK still takes everything back: nothing was committed behind them.
    run(*pair.session, "ROLLBACK");
    auto sums = pair.browser->execute("SELECT SUM(n) FROM " + quoted(), std::nullopt);
    ASSERT_TRUE(sums) << errorMessage(sums.error());
    EXPECT_EQ(sums->rows[0][0].stringValue(), std::optional<std::string>("0"));
}

INSTANTIATE_TEST_SUITE_P(Engines, SeenTransactionTest,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         engineName);

} // namespace
} // namespace pelmar
