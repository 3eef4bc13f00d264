// CassandraExecutor against the CQL test peer's hostile replies: frames cut inside a cell, a
// row or a type, cells of the wrong length, empty values, paging states that repeat or never
// end, a reply on another stream, and a statement the server never answers that Stop must end.
// Each case checks the Italian error, a bounded time and the memory the test process took.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "drivers/cassandra/cassandra_executor.h"
#include "drivers/connector/database_connector.h"
#include "drivers/remote/remote_sql_session.h"
#include "tests/drivers/cql_test_peer.h"
#include "tests/drivers/wide_result_check.h"
#include "tests/support/collecting_sink.h"
#include "tests/support/peak_memory.h"

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto timeBound = std::chrono::seconds(20);
constexpr double memoryBoundMiB = 64;

std::shared_ptr<CassandraExecutor> openOn(int port)
{
    auto opened =
        CassandraExecutor::open(ConnectParameters(DatabaseEngine::cassandra, WireEndpoint::tcp("127.0.0.1", port), "",
                                                  std::nullopt, "app", TLSMode::disabled, std::nullopt, {}, false));
    EXPECT_TRUE(opened) << (opened ? "" : errorMessage(opened.error()));
    return opened ? *opened : nullptr;
}

TEST(CassandraHostilePeer, CutFramesAndWrongLengthsAreErrorsNotNullRows)
{
    test::CQLTestPeer peer;
    auto executor = openOn(peer.port());
    ASSERT_TRUE(executor);
    struct Case {
        const char *word;
        std::optional<std::size_t> cap;
        const char *error;
    };
    const char *cut = "Risposta inattesa dal server: risposta CQL troncata: mancano byte annunciati dal server";
    const Case cases[] = {
        {"cutcell", std::nullopt, cut},
        {"cuttype", std::nullopt, cut},
        {"shortrows", std::nullopt, cut},
        {"shortrows", 1, cut},
        {"intof2", std::nullopt, "Risposta inattesa dal server: valore CQL di 2 byte non valido per il tipo int"},
        {"uuidof5", 100, "Risposta inattesa dal server: valore CQL di 5 byte non valido per il tipo uuid"},
        {"samestate", std::nullopt, "Risposta inattesa dal server: stato di paginazione CQL ripetuto"},
        {"otherstream", std::nullopt, "Risposta inattesa dal server: risposta CQL sul flusso"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        SessionResult<QueryResult> result = unexpected(SessionError(ConnectionError::connectionClosed()));
        const auto start = Clock::now();
        const double grew = test::residentGrowthMiB(
            [&] { result = executor->execute(std::string("SELECT n FROM t /* peer: ") + c.word + " */", c.cap); });
        ASSERT_FALSE(result) << "rows: " << result->rows.size();
        EXPECT_TRUE(errorMessage(result.error()).starts_with(c.error)) << errorMessage(result.error());
        EXPECT_LT(Clock::now() - start, timeBound);
        EXPECT_LT(grew, memoryBoundMiB);
    }
    // The connection that read a broken reply is replaced; the next statement reads normally.
    auto after = executor->execute("SELECT id FROM users", std::nullopt);
    ASSERT_TRUE(after) << errorMessage(after.error());
    EXPECT_EQ(after->rows.size(), 3u);
}

// Results of up to a million columns (a frame of about 20 MB): the first resultColumnLimit are kept
// with their values in place, the cells of the rest read past, and the result says how many came.
TEST(CassandraHostilePeer, AResultOfVeryManyColumnsKeepsTheFirstAndSaysHowManyCame)
{
    test::CQLTestPeer peer;
    auto executor = openOn(peer.port());
    ASSERT_TRUE(executor);
    for (const std::size_t width :
         {std::size_t(3), resultColumnLimit, resultColumnLimit + 1, std::size_t(10000), std::size_t(1000000)}) {
        SCOPED_TRACE(width);
        SessionResult<QueryResult> result = unexpected(SessionError(ConnectionError::connectionClosed()));
        const auto start = Clock::now();
        const double grew = test::residentGrowthMiB([&] {
            result = executor->execute("SELECT * FROM t /* peer: wide_" + std::to_string(width) + " */", std::nullopt);
        });
        ASSERT_TRUE(result) << errorMessage(result.error());
        EXPECT_LT(Clock::now() - start, timeBound);
        // The frame itself is held while it is read.
        EXPECT_LT(grew, memoryBoundMiB);
        test::expectFirstColumnsKept(*result, width);
    }
    auto after = executor->execute("SELECT id FROM users", std::nullopt);
    ASSERT_TRUE(after) << errorMessage(after.error());
    EXPECT_EQ(after->rows.size(), 3u);
}

TEST(CassandraHostilePeer, EmptyValuesShowEmptyNotAsAValue)
{
    test::CQLTestPeer peer;
    auto executor = openOn(peer.port());
    ASSERT_TRUE(executor);
    auto result = executor->execute("SELECT * FROM t /* peer: emptyvalues */", std::nullopt);
    ASSERT_TRUE(result) << errorMessage(result.error());
    ASSERT_EQ(result->rows.size(), 1u);
    const ResultRow row = result->rows[0];
    ASSERT_EQ(row.size(), 9u);
    for (std::size_t i = 0; i < row.size(); ++i) {
        SCOPED_TRACE(result->columns[i].typeName);
        const std::string &type = result->columns[i].typeName;
        if (type == "blob")
            EXPECT_EQ(row[i], DBValue::bytes(std::string_view()));
        else
            EXPECT_EQ(row[i], DBValue::text("")) << row[i].cellText();
    }
}

TEST(CassandraHostilePeer, EndlessEmptyPagesEndAtTheCap)
{
    test::CQLTestPeer peer;
    auto executor = openOn(peer.port());
    ASSERT_TRUE(executor);
    peer.clearLog();
    const auto start = Clock::now();
    auto result = executor->execute("SELECT n FROM t /* peer: endlesspages */", 50);
    ASSERT_TRUE(result) << errorMessage(result.error());
    EXPECT_TRUE(result->rows.empty());
    EXPECT_TRUE(result->isTruncated);
    EXPECT_EQ(peer.queries().size(), 51u);
    EXPECT_LT(Clock::now() - start, timeBound);
}

// A peer whose paging states go round forty or a thousand states, far more than the last few: the
// read ends once a state comes back, saying so, whether it is capped, uncapped or streamed, after
// at least one turn of the loop and within a bound of queries set by its length.
TEST(CassandraHostilePeer, PagingStatesThatComeBackAfterManyOthersEndTheRead)
{
    test::CQLTestPeer peer;
    auto executor = openOn(peer.port());
    ASSERT_TRUE(executor);
    const std::string repeated = "Risposta inattesa dal server: stato di paginazione CQL ripetuto";
    for (const std::size_t length : {40, 1000}) {
        const std::string sql = "SELECT n FROM t /* peer: cyclingstates_" + std::to_string(length) + " */";
        test::CollectingSink sink;
        sink.failAfter = 5000;
        const std::function<SessionResult<QueryResult>()> reads[] = {
            [&] { return executor->execute(sql, 5000); },
            [&] { return executor->execute(sql, std::nullopt); },
            [&] { return executor->executeStreaming(sql, sink); },
        };
        for (std::size_t read = 0; read < std::size(reads); ++read) {
            SCOPED_TRACE(testing::Message() << length << " states, read " << read);
            peer.clearLog();
            const auto start = Clock::now();
            const auto result = reads[read]();
            ASSERT_FALSE(result) << "rows: " << result->rows.size();
            EXPECT_EQ(errorMessage(result.error()), repeated);
            // A page a state: the first state comes back with the page after the loop's last.
            EXPECT_GT(peer.queries().size(), length);
            EXPECT_LE(peer.queries().size(), 3 * length);
            EXPECT_LT(Clock::now() - start, timeBound);
        }
    }
}

// The catalogue of a peer whose every system_schema read goes wrong: one new name a page without
// end, pages of large names without end, empty pages without end and no answer at all. Each
// read fails saying why, in bounded time and memory, and the session reopens for what follows.
TEST(CassandraHostileCatalogue, EveryCatalogueReadIsBoundedInRowsBytesAndTime)
{
    const std::string late = "Il server non ha completato la lettura del catalogo entro 2 s: la lettura è stata "
                             "interrotta. Riprova più tardi.";
    const struct {
        const char *word;
        std::string error;
    } cases[] = {
        {"endlessnames", late},
        {"endlesspages", late},
        {"widepages", "Il server ha risposto alla lettura del catalogo con più di 64 MiB: la lettura è stata "
                      "interrotta."},
        {"hang", late},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        test::CQLTestPeer::Options options;
        options.catalogue = c.word;
        test::CQLTestPeer peer(options);
        ASSERT_GT(peer.port(), 0);
        auto opened = DatabaseConnector::open(
            ConnectParameters(DatabaseEngine::cassandra, WireEndpoint::tcp("127.0.0.1", peer.port()), "", std::nullopt,
                              "app", TLSMode::disabled, std::nullopt, {}, false));
        ASSERT_TRUE(opened) << errorMessage(opened.error());
        auto session = std::dynamic_pointer_cast<RemoteSQLSession>(*opened);
        ASSERT_TRUE(session);
        session->setCatalogueTimeout(std::chrono::seconds(2));
        SessionResult<std::vector<std::string>> names = std::vector<std::string>{};
        const auto start = Clock::now();
        const double grew = test::residentGrowthMiB([&] { names = session->databases(); });
        EXPECT_LT(Clock::now() - start, timeBound);
        EXPECT_LT(grew, 2.0 * double(RemoteSQLSession::catalogueByteCap >> 20) + memoryBoundMiB);
        ASSERT_FALSE(names) << "a hostile catalogue answer is no list";
        EXPECT_EQ(errorMessage(names.error()), c.error);
        auto next = session->execute("SELECT id FROM users", std::nullopt);
        ASSERT_TRUE(next) << errorMessage(next.error());
        EXPECT_EQ(next->rows.size(), 3u);
    }
}

// The user's Stop ends a catalogue read the peer never answers at once, long before its time
// bound, saying so; the user's statements go on.
TEST(CassandraHostileCatalogue, StopEndsACatalogueReadThePeerNeverAnswers)
{
    test::CQLTestPeer::Options options;
    options.catalogue = "hang";
    test::CQLTestPeer peer(options);
    ASSERT_GT(peer.port(), 0);
    auto opened = DatabaseConnector::open(
        ConnectParameters(DatabaseEngine::cassandra, WireEndpoint::tcp("127.0.0.1", peer.port()), "", std::nullopt,
                          "app", TLSMode::disabled, std::nullopt, {}, false));
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto session = std::dynamic_pointer_cast<RemoteSQLSession>(*opened);
    ASSERT_TRUE(session);
    auto names = std::async(std::launch::async, [&] { return session->databases(); });
    EXPECT_EQ(names.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    const auto asked = Clock::now();
    session->stopCatalogueReads();
    ASSERT_EQ(names.wait_for(timeBound), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, RemoteSQLSession::catalogueTimeout / 2);
    auto stopped = names.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(errorMessage(stopped.error()), "Lettura del catalogo interrotta.");
    auto next = session->execute("SELECT id FROM users", std::nullopt);
    ASSERT_TRUE(next) << errorMessage(next.error());
    EXPECT_EQ(next->rows.size(), 3u);
}

// A streamed read of a result that pages without end: each page's rows reach the sink before the
// next page is asked for, and the sink's failure ends the paging, with memory flat meanwhile.
TEST(CassandraHostilePeer, EndlessPagesStreamToTheSinkUntilItFails)
{
    test::CQLTestPeer peer;
    auto executor = openOn(peer.port());
    ASSERT_TRUE(executor);
    struct Sink : RowSink {
        std::size_t count = 0;
        std::optional<std::string> first;
        Result<void, Error> columns(const std::vector<ResultColumn> &) override { return {}; }
        Result<void, Error> rows(const ResultRows &batch) override
        {
            if (!first && !batch.empty())
                first = batch[0][0].stringValue();
            count += batch.size();
            if (count >= 200000)
                return unexpected(Error("Basta così."));
            return {};
        }
    } sink;
    const auto start = Clock::now();
    SessionResult<QueryResult> result = unexpected(SessionError(Error("")));
    const double grew = test::residentGrowthMiB(
        [&] { result = executor->executeStreaming("SELECT n FROM t /* peer: endlessrows */", sink); });
    ASSERT_FALSE(result);
    EXPECT_EQ(errorMessage(result.error()), "Basta così.");
    EXPECT_EQ(sink.first, "0");
    EXPECT_GE(sink.count, 200000u);
    EXPECT_LT(Clock::now() - start, timeBound * 3);
    EXPECT_LT(grew, memoryBoundMiB);
    // The connection goes on with the next statement.
    auto next = executor->execute("SELECT n FROM t /* peer: endlesspages */", 2);
    EXPECT_TRUE(next) << errorMessage(next.error());
}

TEST(CassandraHostilePeer, StopClosesTheConnectionOfAStatementNeverAnswered)
{
    test::CQLTestPeer peer;
    auto executor = openOn(peer.port());
    ASSERT_TRUE(executor);
    StatementStop stop;
    auto running = std::async(std::launch::async,
                              [&] { return executor->executeStoppable("SELECT n FROM t /* peer: hang */", 10, stop); });
    // The stop is asked once the peer has the statement.
    const auto seen = [&] {
        for (const auto &query : peer.queries())
            if (query.value("query", "").find("hang") != std::string::npos)
                return true;
        return false;
    };
    const auto deadline = Clock::now() + timeBound;
    while (!seen() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(seen());
    const auto asked = Clock::now();
    stop.request();
    ASSERT_EQ(running.wait_for(timeBound), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, timeBound);
    auto result = running.get();
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().databaseError());
    EXPECT_TRUE(errorMessage(result.error()).starts_with("Istruzione interrotta: CQL non permette di annullarla"))
        << errorMessage(result.error());
    // The session reopens for the next statement.
    auto next = executor->execute("SELECT id FROM users", std::nullopt);
    ASSERT_TRUE(next) << errorMessage(next.error());
    EXPECT_EQ(next->rows.size(), 3u);
}

// Two statements on the one connection: a stop reaches its own statement alone. A stop of a
// statement waiting for its turn ends it unsent and leaves the connection to the statement the
// peer never answers; a stop of that one closes the connection under its own exchange, and a
// statement waiting behind it goes on a new connection.
TEST(CassandraHostilePeer, AStopReachesItsOwnStatementAlone)
{
    test::CQLTestPeer peer;
    auto executor = openOn(peer.port());
    ASSERT_TRUE(executor);
    const auto hangs = [&] {
        for (const auto &query : peer.queries())
            if (query.value("query", "").find("hang") != std::string::npos)
                return true;
        return false;
    };
    StatementStop userStop;
    auto user = std::async(std::launch::async, [&] {
        return executor->executeStoppable("SELECT n FROM t /* peer: hang */", 10, userStop);
    });
    const auto deadline = Clock::now() + timeBound;
    while (!hangs() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(hangs());

    StatementStop catalogueStop;
    auto catalogue = std::async(std::launch::async, [&] {
        return executor->executeBounded("SELECT id FROM users", ReadBounds{100, 1 << 20}, catalogueStop);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    catalogueStop.request();
    ASSERT_EQ(catalogue.wait_for(timeBound), std::future_status::ready);
    auto stoppedUnsent = catalogue.get();
    ASSERT_FALSE(stoppedUnsent);
    EXPECT_EQ(errorMessage(stoppedUnsent.error()), "Istruzione interrotta prima dell'invio: non è stata eseguita.");
    EXPECT_TRUE(executor->isConnected());
    EXPECT_EQ(user.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    auto queued = std::async(std::launch::async, [&] { return executor->execute("SELECT id FROM users", 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    userStop.request();
    ASSERT_EQ(user.wait_for(timeBound), std::future_status::ready);
    auto stopped = user.get();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(errorMessage(stopped.error()).starts_with("Istruzione interrotta: CQL non permette di annullarla"))
        << errorMessage(stopped.error());
    ASSERT_EQ(queued.wait_for(timeBound), std::future_status::ready);
    auto after = queued.get();
    ASSERT_TRUE(after) << errorMessage(after.error());
    EXPECT_EQ(after->rows.size(), 3u);
}

} // namespace
} // namespace pelmar
