// The liveness check of the HTTP engines (ClickHouse, Cloudflare D1, libSQL, Snowflake, BigQuery)
// against a server that accepts and never answers: each engine's server (the test services'
// ClickHouse, the cloud stand-in peers) behind a proxy that freezes. The ping ends within its
// bound with the time-out text while a statement keeps its own limit; the HTTP layer tells a
// time-out apart from its other failures; the connector's check of a new session is that ping.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "drivers/bigquery/bigquery_catalog.h"
#include "drivers/bigquery/bigquery_executor.h"
#include "drivers/clickhouse/clickhouse_catalog.h"
#include "drivers/clickhouse/clickhouse_executor.h"
#include "drivers/connector/database_connector.h"
#include "drivers/d1/d1_executor.h"
#include "drivers/libsql/libsql_executor.h"
#include "drivers/remote/information_schema_catalog.h"
#include "drivers/remote/remote_sql_session.h"
#include "drivers/remote/sqlite_remote_catalog.h"
#include "drivers/snowflake/snowflake_executor.h"
#include "tests/drivers/bigquery_keys.h"
#include "tests/drivers/cloud_peer.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

constexpr const char *token = "ping-test-token-7e3f";
constexpr const char *timeoutText = "Il server non ha risposto in tempo.";

// An engine's server and a session of it, made as the connector makes it, that reaches the
// server through the proxy. Declared in the order they must stop: session, proxy, server.
struct Reached {
    std::vector<std::shared_ptr<void>> server;
    std::unique_ptr<test::CuttingProxy> proxy;
    std::shared_ptr<SQLSession> session;
};

std::string originOf(const test::CuttingProxy &proxy)
{
    return "https://127.0.0.1:" + std::to_string(proxy.port());
}

HTTPTransport transportOf(const test::CloudPeer &peer, std::chrono::milliseconds pingBound)
{
    HTTPTransport transport;
    transport.caFile = peer.caFile();
    transport.pingTimeout = pingBound;
    return transport;
}

std::shared_ptr<test::CloudPeer> startPeer(Reached &reached, const std::string &script,
                                           std::vector<std::string> arguments)
{
    auto peer = std::make_shared<test::CloudPeer>(script, std::move(arguments));
    reached.server.push_back(peer);
    reached.proxy = std::make_unique<test::CuttingProxy>(peer->port());
    return peer;
}

template <typename Executor>
std::shared_ptr<Executor> made(SessionResult<std::shared_ptr<Executor>> executor)
{
    EXPECT_TRUE(executor.hasValue()) << errorMessage(executor.error());
    return executor ? *executor : nullptr;
}

ConnectParameters clickhouseThrough(const test::CuttingProxy &proxy)
{
    return ConnectParameters(DatabaseEngine::clickhouse, WireEndpoint::tcp("127.0.0.1", proxy.port()),
                             test::env("CH_USER"), test::env("PASSWORD"), "", TLSMode::disabled, std::nullopt, {},
                             false);
}

Reached clickhouse(std::chrono::milliseconds pingBound)
{
    Reached reached;
    reached.proxy = std::make_unique<test::CuttingProxy>(test::envPort("CH_HTTP_PORT"));
    if (auto executor = made(ClickHouseExecutor::open(clickhouseThrough(*reached.proxy), pingBound)))
        reached.session = std::make_shared<RemoteSQLSession>(DatabaseEngine::clickhouse, executor,
                                                             std::make_shared<ClickHouseCatalog>(), "default",
                                                             ClickHouseCatalog::adminSupport());
    return reached;
}

Reached d1(std::chrono::milliseconds pingBound)
{
    Reached reached;
    const auto peer = startPeer(reached, "d1_peer.py", {"@/d1.db", "0123abcd", token});
    D1Service service{originOf(*reached.proxy), transportOf(*peer, pingBound)};
    if (auto executor = made(D1Executor::create("0123abcd", "db-1", std::string(token), service)))
        reached.session = std::make_shared<RemoteSQLSession>(
            DatabaseEngine::d1, executor, std::make_shared<SQLiteRemoteCatalog>("db-1"), "db-1");
    return reached;
}

Reached libsql(std::chrono::milliseconds pingBound)
{
    Reached reached;
    const auto peer = startPeer(reached, "libsql_peer.py", {"@/data.db", token});
    auto executor = std::make_shared<LibSQLExecutor>(originOf(*reached.proxy) + "/v2/pipeline", std::string(token),
                                                     transportOf(*peer, pingBound));
    reached.session = std::make_shared<RemoteSQLSession>(
        DatabaseEngine::libsql, executor, std::make_shared<SQLiteRemoteCatalog>("127.0.0.1"), "127.0.0.1");
    return reached;
}

Reached snowflake(std::chrono::milliseconds pingBound)
{
    Reached reached;
    const auto peer = startPeer(reached, "snowflake_peer.py", {"@/snow.db", token});
    SnowflakeService service;
    service.origin = originOf(*reached.proxy);
    service.transport = transportOf(*peer, pingBound);
    if (auto executor = made(SnowflakeExecutor::create("acme-prod", std::string(token), "SALES", "WH", service)))
        reached.session = std::make_shared<RemoteSQLSession>(
            DatabaseEngine::snowflake, executor,
            std::make_shared<InformationSchemaCatalog>(SnowflakeExecutor::catalogSettings()), "SALES");
    return reached;
}

Reached bigquery(std::chrono::milliseconds pingBound)
{
    Reached reached;
    auto folder = std::make_shared<test::TemporaryFolder>();
    reached.server.push_back(folder);
    const auto key = test::ServiceAccountKey::generate(folder->path, "pelmar-peer@proj.iam.gserviceaccount.com");
    const auto peer =
        startPeer(reached, "bigquery_peer.py", {"@/bq.db", "@/catalogue.json", key.email, key.publicKeyPath});
    GoogleService service;
    service.apiBase = originOf(*reached.proxy) + "/bigquery/v2/";
    // The peer takes only its own address as the token's audience; the token is cached by the
    // first ping, so the frozen ping waits on the API.
    service.tokenURL = peer->origin() + "/token";
    service.transport = transportOf(*peer, pingBound);
    const std::string keyPath = key.writeKeyFile(folder->path, "key.json", test::KeyForm::pkcs8, "peer-project");
    if (auto executor = made(BigQueryExecutor::create(keyPath, "", "", service)))
        reached.session = std::make_shared<RemoteSQLSession>(
            DatabaseEngine::bigquery, executor, std::make_shared<BigQueryCatalog>(executor), executor->project());
    return reached;
}

struct EngineCase {
    const char *engine;
    std::function<Reached(std::chrono::milliseconds pingBound)> reach;
};

const EngineCase engineCases[] = {
    {"clickhouse", clickhouse}, {"d1", d1}, {"libsql", libsql}, {"snowflake", snowflake}, {"bigquery", bigquery},
};

std::string firstCell(const SessionResult<QueryResult> &result)
{
    if (!result)
        return "error: " + errorMessage(result.error());
    if (result->rows.empty() || result->rows.front().size() == 0)
        return "no rows";
    return result->rows.front().at(0).stringValue().value_or("NULL");
}

// The ping of a server that answers, given up to five tries.
SessionResult<void> pingAnswered(SQLSession &session)
{
    auto answer = session.ping();
    for (int attempt = 1; attempt < 5 && !answer; ++attempt)
        answer = session.ping();
    return answer;
}

// While the server is frozen, a statement is sent first and then the ping: the ping ends with
// the time-out within its bound while the statement, under its own longer limit, still waits;
// once the server answers again the statement gets its rows and the next ping succeeds.
TEST(HTTPEnginePing, AServerThatAcceptsAndNeverAnswersFailsThePingInTime)
{
    PELMAR_REQUIRE_ENV("CH_HTTP_PORT");
    for (const EngineCase &c : engineCases) {
        SCOPED_TRACE(c.engine);
        const Reached reached = c.reach(500ms);
        ASSERT_TRUE(reached.session);
        const std::shared_ptr<SQLSession> session = reached.session;
        // The answering server gets a few tries: under a loaded machine one answer can come
        // later than the short bound this test gives.
        const auto first = pingAnswered(*session);
        ASSERT_TRUE(first) << errorMessage(first.error());

        reached.proxy->freeze();
        auto statement = std::async(std::launch::async, [session] { return session->execute("SELECT 2", 1); });
        auto ping = std::async(std::launch::async, [session] { return session->ping(); });
        const bool pingEnded = ping.wait_for(10s) == std::future_status::ready;
        const bool statementWaited = statement.wait_for(0s) == std::future_status::timeout;
        reached.proxy->thaw();

        EXPECT_TRUE(pingEnded) << "the ping waited past its bound";
        const auto answer = ping.get();
        ASSERT_FALSE(answer);
        const ConnectionError *error = answer.error().connectionError();
        ASSERT_TRUE(error) << errorMessage(answer.error());
        EXPECT_EQ(error->kind(), ConnectionError::Kind::timeout);
        EXPECT_EQ(errorMessage(answer.error()), timeoutText);

        EXPECT_TRUE(statementWaited) << "the statement was cut at the ping's bound";
        EXPECT_EQ(firstCell(statement.get()), "2");
        const auto again = pingAnswered(*session);
        EXPECT_TRUE(again) << errorMessage(again.error());
    }
}

// A loopback port whose connections the kernel accepts and nobody ever reads or answers.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A loopback port with nothing listening: bound once to pick it, then released.
int closedPort()
{
    const SilentListener picked;
    return picked.port();
}

// httpSend reports its time-out and a server it never reached as kinds of their own; the
// executors' request helper makes the first ConnectionError::timeout, the second a network
// failure in its own words, the others a protocol violation with the same text, and fails at once
// past a deadline.
TEST(HTTPEnginePing, TheHTTPLayerTellsATimeOutAndAnUnreachedServerApart)
{
    const SilentListener silent;
    const std::string silentURL = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    struct Case {
        const char *name;
        std::string url;
        bool plainHTTP;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        HTTPError::Kind kind;
        std::string text;
        ConnectionError::Kind connectionKind;
    } cases[] = {
        {"a server that never answers", silentURL, true, std::nullopt, HTTPError::Kind::timedOut, timeoutText,
         ConnectionError::Kind::timeout},
        {"a deadline already past", silentURL, true, std::chrono::steady_clock::now(), HTTPError::Kind::timedOut,
         timeoutText, ConnectionError::Kind::timeout},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", true, std::nullopt,
         HTTPError::Kind::unreached, "Il server non accetta la connessione.", ConnectionError::Kind::network},
        {"plain HTTP not allowed", silentURL, false, std::nullopt, HTTPError::Kind::failed,
         "Indirizzo non sicuro: serve https.", ConnectionError::Kind::protocolViolation},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.deadline) {
            HTTPSRequest request;
            request.url = c.url;
            request.plainHTTPAllowed = c.plainHTTP;
            request.timeout = 300ms;
            const auto reply = httpSend(request);
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, c.kind);
            EXPECT_EQ(errorMessage(reply.error()), c.text);
        }
        HTTPTransport transport;
        transport.plainHTTP = c.plainHTTP;
        transport.timeout = 300ms;
        transport.deadline = c.deadline;
        const auto sent = sendRequest(transport, c.url, {}, std::nullopt);
        ASSERT_FALSE(sent);
        const ConnectionError *error = sent.error().connectionError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.connectionKind);
        if (c.connectionKind != ConnectionError::Kind::timeout)
            EXPECT_EQ(error->payload(), c.text);
        else
            EXPECT_EQ(errorMessage(*error), timeoutText);
    }
}

// The connector checks a new session by its ping: a server that accepts and never answers fails
// the open (the editor's test) with the time-out text once the default bound of 15 s has passed,
// well before the 300 s of a statement.
TEST(HTTPEnginePing, TheConnectorsCheckOfANewSessionIsTheBoundedPing)
{
    PELMAR_REQUIRE_ENV("CH_HTTP_PORT");
    test::CuttingProxy proxy(test::envPort("CH_HTTP_PORT"));
    proxy.freeze();
    auto opened = std::async(std::launch::async,
                             [parameters = clickhouseThrough(proxy)] { return DatabaseConnector::open(parameters); });
    const bool ended = opened.wait_for(60s) == std::future_status::ready;
    proxy.thaw();
    EXPECT_TRUE(ended) << "the check waited past its bound";
    const auto session = opened.get();
    ASSERT_FALSE(session);
    EXPECT_EQ(errorMessage(session.error()), timeoutText);
}

} // namespace
} // namespace pelmar
