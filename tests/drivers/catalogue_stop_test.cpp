// The catalogue tree's Stop against a server (PostgreSQL, MySQL) that ignores the cancel it sends: the read ends a
// short bounded time after the Stop, says it was stopped, and the session reads again afterwards
// on a connection of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/session/statement_stop.h"
#include "drivers/mysql/mysql_session.h"
#include "drivers/postgres/postgres_session.h"
#include "tests/support/hostile_peers.h"

using namespace pelmar;
using namespace pelmar::test;
using namespace std::chrono_literals;

// A PostgreSQL peer and a MySQL one, each stalling the database list and dropping its cancels.
class CatalogueStop : public ::testing::TestWithParam<DatabaseEngine> {};

SessionResult<std::shared_ptr<SQLSession>> openOn(DatabaseEngine engine, int port)
{
    ConnectParameters parameters;
    parameters.engine = engine;
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", port);
    parameters.username = "alice";
    parameters.database = "shop";
    parameters.tls = TLSMode::disabled;
    if (engine == DatabaseEngine::mysql) {
        auto opened = MySQLSession::open(parameters);
        if (!opened)
            return unexpected(opened.error());
        return std::shared_ptr<SQLSession>(std::move(opened).value());
    }
    auto opened = PostgresSession::open(parameters);
    if (!opened)
        return unexpected(opened.error());
    return std::shared_ptr<SQLSession>(std::move(opened).value());
}

TEST_P(CatalogueStop, AStopThatTheServerIgnoresStillEndsTheReadSoon)
{
    const bool mysql = GetParam() == DatabaseEngine::mysql;
    PythonPeer peer("catalogue_stall_peer.py",
                    mysql ? std::vector<std::string>{"--mysql"} : std::vector<std::string>{});
    ASSERT_GT(peer.port(), 0);
    auto opened = openOn(GetParam(), peer.port());
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto session = std::move(opened).value();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        auto reading = std::async(std::launch::async, [&] { return session->databases(); });
        // The read is in flight (the peer holds it) well before the Stop.
        EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout) << "the peer answered the stalled read";
        const auto stoppedAt = std::chrono::steady_clock::now();
        session->stopCatalogueReads();
        ASSERT_EQ(reading.wait_for(20s), std::future_status::ready) << "the read waited for its 30 s bound";
        const auto took = std::chrono::steady_clock::now() - stoppedAt;
        auto read = reading.get();
        ASSERT_FALSE(read);
        EXPECT_EQ(errorMessage(read.error()), catalogueReadStoppedText);
        EXPECT_LT(took, 15s);
        // The session goes on: another connection answers what is not stalled.
        auto next = session->execute("SELECT 1", std::nullopt);
        EXPECT_TRUE(next) << errorMessage(next.error());
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, CatalogueStop, ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mysql),
                         [](const ::testing::TestParamInfo<DatabaseEngine> &info) {
                             return info.param == DatabaseEngine::mysql ? std::string("MySQL")
                                                                        : std::string("PostgreSQL");
                         });
