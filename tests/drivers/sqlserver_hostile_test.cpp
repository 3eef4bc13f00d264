// SQLServerExecutor against the TDS test peer's hostile replies: a login answered without its
// LOGINACK, and a result without end under a row cap, which the executor ends with ATTENTION at
// the cap instead of reading to the end, also when its rows stream to a sink that stops taking
// them. Each case checks the Italian error or the result, a bounded time and the memory the test
// process took.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/session/sql_session.h"
#include "drivers/connector/database_connector.h"
#include "drivers/remote/remote_sql_session.h"
#include "drivers/sqlserver/sqlserver_executor.h"
#include "tests/drivers/tds_peer_process.h"
#include "tests/drivers/wide_result_check.h"
#include "tests/support/peak_memory.h"

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;
using tds::test::TDSPeerProcess;
constexpr auto timeBound = std::chrono::seconds(20);
constexpr double memoryBoundMiB = 64;

ConnectParameters parameters(const TDSPeerProcess &peer)
{
    return ConnectParameters(DatabaseEngine::sqlserver, WireEndpoint::tcp("127.0.0.1", peer.port()),
                             TDSPeerProcess::user, std::string(TDSPeerProcess::password), "", TLSMode::disabled,
                             std::nullopt, "", false);
}

TEST(SQLServerHostilePeer, ALoginWithoutLoginAckIsNoSession)
{
    TDSPeerProcess peer({"--no-loginack"}, false);
    ASSERT_TRUE(peer.started());
    const auto start = Clock::now();
    auto opened = SQLServerExecutor::open(parameters(peer));
    ASSERT_FALSE(opened);
    EXPECT_EQ(errorMessage(opened.error()),
              "Risposta inattesa dal server: il server non ha confermato l'accesso (LOGINACK)");
    EXPECT_LT(Clock::now() - start, timeBound);
    for (const std::string &line : peer.log())
        EXPECT_EQ(line.rfind("batch", 0), std::string::npos) << "no batch follows a login not acknowledged";
}

// A database list without end, of short names and of names of 4 KB: the catalogue read stops
// at its row or byte cap, in bounded time and memory, and fails saying it was cut instead of
// growing with the server's answer.
TEST(SQLServerHostilePeer, AnEndlessCatalogueAnswerIsCutAndSaidSo)
{
    const struct {
        const char *flag;
        const char *error;
        double boundMiB;
    } cases[] = {
        {"--endless-catalogue",
         "Il server ha risposto alla lettura del catalogo con più di 200000 righe: la lettura è "
         "stata interrotta.",
         memoryBoundMiB},
        {"--wide-catalogue",
         "Il server ha risposto alla lettura del catalogo con più di 64 MiB: la lettura è stata interrotta.",
         2.0 * double(RemoteSQLSession::catalogueByteCap >> 20) + memoryBoundMiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        TDSPeerProcess peer({c.flag}, false);
        ASSERT_TRUE(peer.started());
        auto opened = DatabaseConnector::open(parameters(peer));
        ASSERT_TRUE(opened) << errorMessage(opened.error());
        auto session = std::dynamic_pointer_cast<SQLSession>(*opened);
        ASSERT_TRUE(session);
        SessionResult<std::vector<std::string>> names = std::vector<std::string>{};
        const auto start = Clock::now();
        const double grew = test::residentGrowthMiB([&] { names = session->databases(); });
        EXPECT_LT(Clock::now() - start, timeBound);
        EXPECT_LT(grew, c.boundMiB);
        ASSERT_FALSE(names);
        EXPECT_EQ(errorMessage(names.error()), c.error);
        // The connection is in step for the next read.
        auto after = session->execute("SELECT 5", std::nullopt);
        ASSERT_TRUE(after) << errorMessage(after.error());
    }
}

TEST(SQLServerHostilePeer, AnEndlessResultEndsAtTheCapWithAttention)
{
    TDSPeerProcess peer({}, false);
    ASSERT_TRUE(peer.started());
    auto opened = SQLServerExecutor::open(parameters(peer));
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto executor = *opened;
    SessionResult<QueryResult> result = unexpected(SessionError(ConnectionError::connectionClosed()));
    const auto start = Clock::now();
    const double grew = test::residentGrowthMiB([&] { result = executor->execute("SELECT n FROM endless", 1000); });
    ASSERT_TRUE(result) << errorMessage(result.error());
    EXPECT_LT(Clock::now() - start, timeBound);
    EXPECT_LT(grew, memoryBoundMiB);
    EXPECT_EQ(result->rows.size(), 1000u);
    EXPECT_TRUE(result->isTruncated);
    EXPECT_EQ(result->rows[999][0], DBValue::number("1000"));
    ASSERT_FALSE(result->messages.empty());
    EXPECT_TRUE(result->messages.back().starts_with("Lettura fermata al limite di righe")) << result->messages.back();
    // The acknowledgement was read: the next batch starts in step.
    auto next = executor->execute("SELECT 5", std::nullopt);
    ASSERT_TRUE(next) << errorMessage(next.error());
    EXPECT_EQ(next->rows[0][0], DBValue::number("5"));
}

// Counts what it is handed; fails, as a closed output does, once it has `wanted` rows.
class CountingSink : public RowSink {
public:
    explicit CountingSink(std::size_t wanted) : m_wanted(wanted) {}

    Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
    {
        names.push_back(columns.at(0).name);
        return {};
    }
    Result<void, Error> rows(const ResultRows &block) override
    {
        largestBlock = std::max(largestBlock, block.size());
        for (const ResultRow row : block)
            last = row[0];
        count += block.size();
        if (count >= m_wanted)
            return unexpected(Error("Uscita chiusa."));
        return {};
    }

    std::vector<std::string> names;
    std::size_t count = 0;
    std::size_t largestBlock = 0;
    DBValue last;

private:
    std::size_t m_wanted;
};

// Results of many columns, up to the most TDS can announce: the first resultColumnLimit are kept
// with their values in place, the rest read past, and the result says how many came. The
// connection stays in step.
TEST(SQLServerHostilePeer, AResultOfVeryManyColumnsKeepsTheFirstAndSaysHowManyCame)
{
    TDSPeerProcess peer({}, false);
    ASSERT_TRUE(peer.started());
    auto opened = SQLServerExecutor::open(parameters(peer));
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto executor = *opened;
    for (const std::size_t width :
         {std::size_t(3), resultColumnLimit, resultColumnLimit + 1, std::size_t(10000), std::size_t(65534)}) {
        SCOPED_TRACE(width);
        SessionResult<QueryResult> result = unexpected(SessionError(ConnectionError::connectionClosed()));
        const auto start = Clock::now();
        const double grew = test::residentGrowthMiB(
            [&] { result = executor->execute("SELECT * FROM wide(" + std::to_string(width) + ")", std::nullopt); });
        ASSERT_TRUE(result) << errorMessage(result.error());
        EXPECT_LT(Clock::now() - start, timeBound);
        EXPECT_LT(grew, memoryBoundMiB);
        test::expectFirstColumnsKept(*result, width);
        auto next = executor->execute("SELECT 5", std::nullopt);
        ASSERT_TRUE(next) << errorMessage(next.error());
        EXPECT_EQ(next->rows[0][0], DBValue::number("5"));
    }
}

TEST(SQLServerHostilePeer, StreamedRowsArriveInBlocksAndASinkThatFailsEndsTheBatch)
{
    TDSPeerProcess peer({}, false);
    ASSERT_TRUE(peer.started());
    auto opened = SQLServerExecutor::open(parameters(peer));
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto executor = *opened;

    CountingSink all(std::numeric_limits<std::size_t>::max());
    auto whole = executor->executeStreaming("SELECT n FROM numbers(5000); SELECT 7", all);
    ASSERT_TRUE(whole) << errorMessage(whole.error());
    EXPECT_EQ(all.count, 5000u);
    EXPECT_EQ(all.last, DBValue::number("5000"));
    EXPECT_EQ(all.names, std::vector<std::string>{"n"}) << "the sink takes the first row set";
    EXPECT_LT(all.largestBlock, 5000u) << "rows are handed over as they come, not at the end";
    EXPECT_TRUE(whole->rows.empty());
    ASSERT_EQ(whole->columns.size(), 1u);
    EXPECT_EQ(whole->columns[0].name, "n");
    ASSERT_FALSE(whole->messages.empty());
    EXPECT_TRUE(whole->messages.back().starts_with("Il batch ha restituito altri insiemi di righe"))
        << whole->messages.back();

    // An endless result into an output that closes: the batch ends with ATTENTION.
    CountingSink some(20000);
    SessionResult<QueryResult> endless = unexpected(SessionError(ConnectionError::connectionClosed()));
    const auto start = Clock::now();
    const double grew =
        test::residentGrowthMiB([&] { endless = executor->executeStreaming("SELECT n FROM endless", some); });
    ASSERT_FALSE(endless);
    EXPECT_EQ(errorMessage(endless.error()), "Uscita chiusa.");
    EXPECT_LT(Clock::now() - start, timeBound);
    EXPECT_LT(grew, memoryBoundMiB);
    EXPECT_GE(some.count, 20000u);
    EXPECT_LT(some.count, 20000u + 2048);
    auto next = executor->execute("SELECT 6", std::nullopt);
    ASSERT_TRUE(next) << errorMessage(next.error());
    EXPECT_EQ(next->rows[0][0], DBValue::number("6"));
}

} // namespace
} // namespace pelmar
