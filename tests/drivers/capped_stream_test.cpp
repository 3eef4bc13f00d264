// A capped, stoppable read whose rows go to a sink as they arrive, on real PostgreSQL, MariaDB and
// SQLite: the cap holds over every batch (not per batch), exactly at and around a batch's size,
// in the plain and the read-only form; the read-only form still refuses a write; a stop asked
// before the read sends nothing. On a remote session (SQL Server over the TDS peer) the
// transaction a streamed statement opens or ends is told by the session as any statement's is.
#include <gtest/gtest.h>

#include <string>

#include "core/session/statement_stop.h"
#include "drivers/remote/information_schema_catalog.h"
#include "drivers/remote/remote_sql_session.h"
#include "drivers/sqlserver/sqlserver_catalog.h"
#include "drivers/sqlserver/sqlserver_executor.h"
#include "tests/drivers/tds_peer_process.h"
#include "tests/support/three_engines.h"

namespace {

using namespace pelmar;

using Engine = test::ThreeEngines;
using test::engineName;
using test::openSession;

// `count` rows numbered from 1, in that order.
std::string numbers(Engine engine, std::size_t count)
{
    const std::string n = std::to_string(count);
    switch (engine) {
    case Engine::postgres: return "SELECT g AS n FROM generate_series(1, " + n + ") AS g ORDER BY g";
    case Engine::mariadb: return "SELECT seq AS n FROM seq_1_to_" + n + " ORDER BY seq";
    case Engine::sqlite:
        return "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " + n + ") SELECT n FROM c";
    }
    return {};
}

// Keeps what a grid would: the column names, how many calls, and whether the numbers came in order.
struct OrderSink : RowSink {
    std::vector<std::string> names;
    std::size_t count = 0, calls = 0;
    bool inOrder = true;

    Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
    {
        names.clear();
        for (const auto &column : columns)
            names.push_back(column.name);
        return {};
    }
    Result<void, Error> rows(const ResultRows &batch) override
    {
        for (const ResultRow row : batch)
            inOrder = inOrder && row.size() == 1 && row[0].stringValue() == std::to_string(++count);
        ++calls;
        return {};
    }
};

class CappedStream : public ::testing::TestWithParam<Engine> {};

TEST_P(CappedStream, TheCapHoldsOverEveryBatchInBothForms)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session) << "the test server of " << engineName(GetParam()) << " is needed";
    struct Case {
        std::size_t cap, rows;
    };
    // Below, at and past one batch of the feed, and a cap over several batches.
    const std::size_t batch = RowSinkFeed::batchRows;
    const Case cases[] = {{100, 100},   {100, 101},           {batch, batch},  {batch, batch + 1},
                          {batch + 1, batch + 1}, {5000, 4999}, {5000, 20000}};
    for (const bool readOnly : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "cap " << c.cap << ", rows " << c.rows << (readOnly ? ", read-only" : ""));
            OrderSink sink;
            StatementStop stop;
            auto read = session->executeStreamingStoppable(numbers(GetParam(), c.rows), sink, c.cap, stop, readOnly);
            ASSERT_TRUE(read.hasValue()) << errorMessage(read.error());
            EXPECT_TRUE(read->rows.empty()) << "the rows went to the sink";
            EXPECT_EQ(read->isTruncated, c.rows > c.cap);
            EXPECT_EQ(sink.count, std::min(c.cap, c.rows));
            EXPECT_TRUE(sink.inOrder);
            EXPECT_EQ(sink.names, std::vector<std::string>{"n"});
            if (c.cap > batch && c.rows > batch) {
                EXPECT_GT(sink.calls, 1u) << "handed on in batches, not once at the end";
            }
        }
}

TEST_P(CappedStream, TheReadOnlyFormRefusesAWriteAndAnEarlyStopSendsNothing)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session) << "the test server of " << engineName(GetParam()) << " is needed";
    const std::string table = "capped_stream_probe";
    (void)session->execute("DROP TABLE IF EXISTS " + table, std::nullopt);
    ASSERT_TRUE(session->execute("CREATE TABLE " + table + " (n INT)", std::nullopt).hasValue());
    const std::string insert = "INSERT INTO " + table + " VALUES (1)";
    {
        OrderSink sink;
        StatementStop stop;
        auto write = session->executeStreamingStoppable(insert, sink, 10, stop, true);
        EXPECT_FALSE(write.hasValue()) << "a write in the read-only form";
    }
    {
        OrderSink sink;
        StatementStop stop;
        stop.request();
        auto write = session->executeStreamingStoppable(insert, sink, 10, stop, false);
        ASSERT_FALSE(write.hasValue());
        ASSERT_NE(write.error().databaseError(), nullptr);
        EXPECT_EQ(*write.error().databaseError(), statementStoppedError());
    }
    // Neither wrote a row.
    auto count = session->execute("SELECT COUNT(*) FROM " + table, 1);
    ASSERT_TRUE(count.hasValue()) << errorMessage(count.error());
    EXPECT_EQ(count->rows.front()[0].stringValue(), "0");
    (void)session->execute("DROP TABLE " + table, std::nullopt);
}

// A page of 1 MiB values read past what a page may hold, in both forms: the rows before the bound,
// marked truncated, and the session in step for the next statement; a page under its cap is
// whole and not marked.
TEST_P(CappedStream, APageKeepsTheRowsWithinItsBytesAndTheSessionReadsOn)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session) << "the test server of " << engineName(GetParam()) << " is needed";
    // Just under 1 MiB with its key, so that 256 rows fit the bound and the 257th does not.
    const std::string megabyte = std::to_string((1 << 20) - 16);
    std::string big;
    switch (GetParam()) {
    case Engine::postgres: big = "SELECT g AS n, repeat('x', " + megabyte + ") AS v FROM generate_series(1, 300) g"; break;
    case Engine::mariadb: big = "SELECT seq AS n, REPEAT('x', " + megabyte + ") AS v FROM seq_1_to_300"; break;
    case Engine::sqlite:
        big = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300) SELECT n, printf('%.*c', " +
              megabyte + ", 'x') AS v FROM c";
        break;
    }
    const std::size_t fit = SQLSession::pageByteBound >> 20;
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "plain");
        StatementStop stop;
        auto page = session->readPageStoppable(big, 300, stop, readOnly);
        ASSERT_TRUE(page.hasValue()) << errorMessage(page.error());
        ASSERT_EQ(page->rows.size(), fit);
        EXPECT_TRUE(page->isTruncated);
        EXPECT_EQ(page->rows.back()[0].stringValue(), std::to_string(fit));
        EXPECT_EQ(page->columns.size(), 2u);

        StatementStop again;
        auto small = session->readPageStoppable(numbers(GetParam(), 10), 300, again, readOnly);
        ASSERT_TRUE(small.hasValue()) << errorMessage(small.error());
        EXPECT_EQ(small->rows.size(), 10u);
        EXPECT_FALSE(small->isTruncated);
        EXPECT_EQ(small->rows.back()[0].stringValue(), "10");
    }
}

// The query editor runs the user's statements streamed: BEGIN and COMMIT typed there must reach
// what the screens ask on their thread (seenTransaction), in every form of the streamed call.
TEST(CappedStreamRemote, AStreamedStatementTellsTheTransactionItOpensOrEnds)
{
    tds::test::TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    ConnectParameters parameters(DatabaseEngine::sqlserver, WireEndpoint::tcp("127.0.0.1", peer.port()),
                                 tds::test::TDSPeerProcess::user, tds::test::TDSPeerProcess::password, "",
                                 TLSMode::disabled, std::nullopt, "", false);
    auto executor = SQLServerExecutor::open(parameters);
    ASSERT_TRUE(executor) << errorMessage(executor.error());
    RemoteSQLSession session(DatabaseEngine::sqlserver, *executor,
                             std::make_shared<InformationSchemaCatalog>(sqlserver::catalogSettings()), "master",
                             sqlserver::adminSupport());
    struct Form {
        const char *name;
        std::optional<std::size_t> cap;
    };
    const Form forms[] = {{"without a cap", std::nullopt}, {"under a cap", 100}, {"under a zero cap", 0}};
    for (const Form &form : forms) {
        SCOPED_TRACE(form.name);
        for (const auto &[sql, open] : {std::pair{"BEGIN TRANSACTION", true}, std::pair{"COMMIT TRANSACTION", false},
                                        std::pair{"BEGIN TRANSACTION", true}, std::pair{"ROLLBACK", false}}) {
            SCOPED_TRACE(sql);
            OrderSink sink;
            StatementStop stop;
            auto done = session.executeStreamingStoppable(sql, sink, form.cap, stop, false);
            ASSERT_TRUE(done) << errorMessage(done.error());
            EXPECT_EQ(session.isInTransaction(), std::optional<bool>(open));
            EXPECT_EQ(session.seenTransaction(), std::optional<bool>(open));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, CappedStream, ::testing::Values(Engine::postgres, Engine::mariadb, Engine::sqlite),
                         [](const auto &info) { return engineName(info.param); });

} // namespace
