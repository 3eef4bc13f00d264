// A streamed statement whose sink fails (a full disk, a closed pipe) on the real servers: an
// endless read is cancelled on the server and ends with the sink's failure, the session staying
// in step; a read inside the user's transaction and a write returning rows are read to their
// end instead, so that the transaction stays usable and the write is whole.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/collecting_sink.h"

using namespace pelmar;
using namespace pelmar::test;

namespace {

struct EngineCase {
    const char *name;
    const char *endless; // never ends by itself
    const char *finite;  // some tens of thousands of rows
    const char *table;   // made for the write
    const char *write;   // inserts 30,000 rows into it and returns them
};

// The streamed statement, in a thread: an endless one that is not cancelled never returns, and
// the test says so after a minute instead of hanging.
SessionResult<QueryResult> streamed(SQLSession &session, const std::string &sql, RowSink &sink)
{
    auto running = std::async(std::launch::async, [&] { return session.executeStreaming(sql, sink); });
    if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the statement still runs a minute after its sink failed: " << sql;
        session.cancel();
    }
    return running.get();
}

void checkSinkFailure(SQLSession &session, const EngineCase &c)
{
    SCOPED_TRACE(c.name);
    const auto first = [&](const std::string &sql) {
        auto result = session.execute(sql, std::nullopt);
        EXPECT_TRUE(result.hasValue()) << sql << ": " << (result ? "" : errorMessage(result.error()));
        return result && !result->rows.empty() ? result->rows.front().front().stringValue().value_or("NULL")
                                               : std::string();
    };

    CollectingSink endless;
    endless.failAfter = 5000;
    auto stopped = streamed(session, c.endless, endless);
    ASSERT_FALSE(stopped.hasValue());
    EXPECT_EQ(errorMessage(stopped.error()), "Scrittura non riuscita.");
    EXPECT_EQ(first("SELECT 'in step'"), "in step");

    // Inside the user's transaction a cancel would fail the transaction: the rest is read.
    ASSERT_TRUE(session.execute("BEGIN", std::nullopt).hasValue());
    CollectingSink inside;
    inside.failAfter = 1000;
    auto failedInside = streamed(session, c.finite, inside);
    ASSERT_FALSE(failedInside.hasValue());
    EXPECT_EQ(errorMessage(failedInside.error()), "Scrittura non riuscita.");
    EXPECT_EQ(first("SELECT 'transaction usable'"), "transaction usable");
    EXPECT_TRUE(session.isInTransaction());
    ASSERT_TRUE(session.execute("ROLLBACK", std::nullopt).hasValue());

    // A write is never cut short by the sink: all its rows are in.
    ASSERT_TRUE(session.execute(c.table, std::nullopt).hasValue());
    CollectingSink written;
    written.failAfter = 10;
    auto wrote = streamed(session, c.write, written);
    ASSERT_FALSE(wrote.hasValue());
    EXPECT_EQ(errorMessage(wrote.error()), "Scrittura non riuscita.");
    EXPECT_EQ(first("SELECT count(*) FROM sink_written"), "30000");
}

} // namespace

TEST(SinkFailure, MariaDBCancelsAReadThatNeedNotEnd)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("sink");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    checkSinkFailure(*session, {"MariaDB", "SELECT seq FROM seq_1_to_1000000000000", "SELECT seq FROM seq_1_to_50000",
                                "CREATE TABLE sink_written (n BIGINT)",
                                "INSERT INTO sink_written SELECT seq FROM seq_1_to_30000 RETURNING n"});
    session->close();
}

TEST(SinkFailure, PostgreSQLCancelsAReadThatNeedNotEnd)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    checkSinkFailure(*session, {"PostgreSQL", "SELECT generate_series(1, 1000000000000)",
                                "SELECT generate_series(1, 50000)", "CREATE TEMPORARY TABLE sink_written (n bigint)",
                                "INSERT INTO sink_written SELECT generate_series(1, 30000) RETURNING n"});
    session->close();
}
