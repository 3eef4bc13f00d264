// ConnectionOpener and OpenedConnection: where the password comes from, the SSH tunnel through the
// test sshd to the real PostgreSQL (TLS still checked against the profile's host), the tunnel
// closed after a failed login, file and cloud engines kept off the tunnel, companions and the close
// order, and where a command-line program must run.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/secrets/in_memory_secret_store.h"
#include "core/secrets/keychain.h"
#include "core/session/sql_session.h"
#include "monitor/opener/connection_opener.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/monitor/test_sshd.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

// A session that only records when it is closed.
class RecordingSession final : public DatabaseSession {
public:
    RecordingSession(std::string name, std::shared_ptr<std::vector<std::string>> log)
        : m_name(std::move(name)), m_log(std::move(log))
    {
    }
    DatabaseEngine engine() const override { return DatabaseEngine::postgresql; }
    std::string serverVersion() override { return "test"; }
    SessionResult<void> ping() override { return {}; }
    // Logs each call without guarding against repeats, so that the tests see how often and in
    // which order the owner closes its sessions.
    void close() override { m_log->push_back(m_name); }

private:
    std::string m_name;
    std::shared_ptr<std::vector<std::string>> m_log;
};

// Records every parameter set the opener hands to the connector and the secrets it reads.
struct Recorder {
    std::vector<ConnectParameters> opened;
    std::vector<std::string> secretReads;
    // Shared with the sessions, which hold it themselves and can still log their closing after the
    // recorder is gone.
    std::shared_ptr<std::vector<std::string>> closes = std::make_shared<std::vector<std::string>>();
    // The answer given to each secret read; when empty, the store has nothing for that item.
    std::optional<std::string> saved;

    // The two functions keep a pointer to this recorder, so it must outlive the services and any
    // connection that may still open a companion through them.
    OpenerServices services(SSHManager *manager = nullptr)
    {
        OpenerServices services;
        services.readSecret = [this](const KeychainItem &item) {
            // The read is noted even when nothing is saved, which lets a test tell "asked and
            // found nothing" from "did not ask".
            secretReads.push_back(item.account());
            return saved;
        };
        services.connect =
            [this](const ConnectParameters &parameters) -> SessionResult<std::shared_ptr<DatabaseSession>> {
            // The parameters are stored before the session gets its name, so numbering starts at 1
            // and "session 1" belongs to opened[0].
            opened.push_back(parameters);
            return std::shared_ptr<DatabaseSession>(
                std::make_shared<RecordingSession>("session " + std::to_string(opened.size()), closes));
        };
        services.manager = manager;
        return services;
    }
};

// The profile of the real test database, with TLS off until a test turns it on. The random id
// gives each profile its own entry in a secret store. savesPassword keeps its default, which the
// test with the saved password relies on to have the store read.
ConnectionProfile postgresProfile()
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Opener test";
    profile.engine = DatabaseEngine::postgresql;
    profile.host = test::env("PG_HOST");
    profile.port = test::envPort("PG_PORT");
    profile.username = test::env("PG_SCRAM_USER");
    profile.database = test::env("PG_DB");
    profile.tls = TLSMode::disabled;
    return profile;
}

TEST(ConnectionOpener, PasswordComesFromTheCallerThenTheSecretStore)
{
    struct Case {
        std::string name;
        bool savesPassword;
        std::optional<std::string> given;
        std::optional<std::string> saved;
        std::optional<std::string> expected;
        bool readsStore;
    };
    // An empty typed password is a value and differs from none at all: it is used as it stands,
    // and "stored" is not fetched in its place. With savesPassword off the store is not touched
    // although it holds a password, so the connection is tried without one.
    const std::vector<Case> cases = {
        {"given wins", true, "typed", "stored", "typed", false},
        {"empty given still wins", true, "", "stored", "", false},
        {"saved", true, std::nullopt, "stored", "stored", true},
        {"nothing saved", true, std::nullopt, std::nullopt, std::nullopt, true},
        {"not saved, store untouched", false, std::nullopt, "stored", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.saved = c.saved;
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.savesPassword = c.savesPassword;
        auto opened = ConnectionOpener::open(profile, std::nullopt, c.given, recorder.services());
        ASSERT_TRUE(opened.hasValue());
        ASSERT_EQ(recorder.opened.size(), 1u);
        EXPECT_EQ(recorder.opened[0].password, c.expected);
        // The opened connection must keep the password it was opened with, as companions are
        // opened later from the same parameters.
        EXPECT_EQ((*opened)->parameters().password, c.expected);
        // The expected read names this profile's own item, so a read under another account fails
        // here too, as does a second read.
        const std::vector<std::string> reads =
            c.readsStore ? std::vector<std::string>{KeychainItem::connectionPassword(profile.id).account()}
                         : std::vector<std::string>{};
        EXPECT_EQ(recorder.secretReads, reads);
    }
}

// A connection set to go through a server that is missing (deleted, or never received) says so:
// it never goes straight to the database port, and its password is not even read.
TEST(ConnectionOpener, AConnectionWhoseServerIsMissingNeverConnectsDirectly)
{
    for (const DatabaseEngine engine : {DatabaseEngine::postgresql, DatabaseEngine::redis, DatabaseEngine::mysql}) {
        Recorder recorder;
        recorder.saved = "segreto";
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.engine = engine;
        // The profile names an SSH server, but open() below gets no host for it. That pair of
        // values is how a missing server looks to the opener; a profile without sshHostID would
        // connect directly.
        profile.sshHostID = Uuid::random();
        auto opened = ConnectionOpener::open(profile, std::nullopt, std::nullopt, recorder.services());
        ASSERT_FALSE(opened.hasValue());
        EXPECT_NE(opened.error().text().description.find("server SSH di questa connessione non c'è più"),
                  std::string::npos);
        EXPECT_TRUE(recorder.opened.empty()) << "nothing was contacted";
        EXPECT_TRUE(recorder.secretReads.empty());
        // With the given password too.
        EXPECT_FALSE(ConnectionOpener::open(profile, std::nullopt, std::string("digitata"), recorder.services()));
        EXPECT_TRUE(recorder.opened.empty());
    }
}

TEST(ConnectionOpener, OpensPostgresWithTheSavedPasswordAndCompanions)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const ConnectionProfile profile = postgresProfile();
    auto store = std::make_shared<InMemorySecretStore>();
    const Keychain keychain(store);
    ASSERT_TRUE(keychain.save(test::env("PASSWORD"), KeychainItem::connectionPassword(profile.id)).hasValue());
    // No connect function is set, so the real connector runs and the queries below reach the
    // database.
    OpenerServices services;
    services.readSecret = [&](const KeychainItem &item) { return keychain.read(item); };

    auto opened = ConnectionOpener::open(profile, std::nullopt, std::nullopt, services);
    ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
    auto connection = *opened;
    EXPECT_EQ(connection->profile(), profile);
    // Without an SSH host there is neither a master nor a tunnel port, and the profile's own
    // address is used.
    EXPECT_FALSE(connection->master());
    EXPECT_FALSE(connection->tunnelPort());
    auto companion = connection->openCompanion();
    ASSERT_TRUE(companion.hasValue()) << errorMessage(companion.error());
    ASSERT_EQ(connection->companions().size(), 1u);
    for (const auto &session : {connection->session(), *companion}) {
        // The server is asked who is logged in, on the main session and on the companion, which
        // shows that both are live and that the companion logged in as the same user.
        auto result = std::dynamic_pointer_cast<SQLSession>(session)->execute("SELECT current_user", std::nullopt);
        ASSERT_TRUE(result.hasValue());
        EXPECT_EQ(result->rows[0][0].stringValue(), profile.username);
    }
    connection->close();

    // A wrong saved password is the server's refusal, passed on unchanged.
    ASSERT_TRUE(keychain.save("wrong-password", KeychainItem::connectionPassword(profile.id)).hasValue());
    auto refused = ConnectionOpener::open(profile, std::nullopt, std::nullopt, services);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_TRUE(refused.error().sessionError() && refused.error().sessionError()->databaseError());
    // 28P01 is PostgreSQL's code for an invalid password. That it arrives whole shows that the
    // opener does not replace the server's answer with a general message.
    EXPECT_EQ(refused.error().sessionError()->databaseError()->code, "28P01");
}

TEST(ConnectionOpener, TunnelsThroughTheSSHServerToPostgres)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    TestServer server;
    ASSERT_TRUE(server.load());

    // TLS through the tunnel: the certificate is checked against the profile's host, not the
    // tunnel's 127.0.0.1.
    ConnectionProfile profile = postgresProfile();
    // This name is looked up from the SSH server's side of the tunnel and is also the one the
    // certificate has to carry.
    profile.host = "localhost";
    profile.tls = TLSMode::verifyFull;
    profile.tlsCAPath = test::env("TLS_CA");
    profile.sshHostID = server.host.id;
    OpenerServices services;
    services.manager = &server.manager;

    auto opened = ConnectionOpener::open(profile, server.host, test::env("PASSWORD"), services);
    ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
    auto connection = *opened;
    ASSERT_EQ(connection->master(), server.master);
    ASSERT_TRUE(connection->tunnelPort());
    const int port = *connection->tunnelPort();
    // The client connects to the local end of the tunnel while the name for the certificate check
    // travels separately in tlsServerName. With verifyFull, losing that name would have the
    // certificate compared with 127.0.0.1.
    EXPECT_EQ(connection->parameters().endpoint, WireEndpoint::tcp("127.0.0.1", port));
    EXPECT_EQ(connection->parameters().tlsServerName, "localhost");
    EXPECT_EQ(server.master->forwards().count(port), 1u);
    // The database itself says whether this very session is encrypted: the query picks the row of
    // its own backend. The tunnel's encryption does not count here, as the server knows nothing of
    // it.
    auto result = std::dynamic_pointer_cast<SQLSession>(connection->session())
                      ->execute("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()", std::nullopt);
    ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
    EXPECT_EQ(result->rows[0][0].stringValue(), "true");
    // A companion rides the same tunnel.
    auto companion = connection->openCompanion();
    ASSERT_TRUE(companion.hasValue()) << errorMessage(companion.error());
    connection->close();
    // Closing removes the forward but leaves the SSH connection up, because the master belongs to
    // the manager and may serve other connections.
    EXPECT_TRUE(server.master->forwards().empty());
    EXPECT_EQ(server.master->state().kind, SSHMaster::State::Kind::connected);

    // A failed login through the tunnel leaves no forward behind.
    auto refused = ConnectionOpener::open(profile, server.host, "wrong-password", services);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_TRUE(refused.error().sessionError());
    EXPECT_TRUE(server.master->forwards().empty());

    // A database port closed at the far end: ssh takes the connection and drops it at once,
    // which is said as the tunnel's, never as a matter of TLS alone.
    ConnectionProfile closedFarEnd = profile;
    closedFarEnd.host = "127.0.0.1";
    // Port 1 on the server's own loopback has no database behind it. ssh opens its local end all
    // the same, so the failure appears after the connection and looks like one that was dropped.
    closedFarEnd.port = 1;
    closedFarEnd.tls = TLSMode::disabled;
    auto closedPort = ConnectionOpener::open(closedFarEnd, server.host, test::env("PASSWORD"), services);
    ASSERT_FALSE(closedPort.hasValue());
    const std::string closedText = errorMessage(closedPort.error().text());
    EXPECT_NE(closedText.find("attraverso il server SSH"), std::string::npos) << closedText;
    EXPECT_NE(closedText.find("127.0.0.1:1 "), std::string::npos) << closedText;
    EXPECT_TRUE(server.master->forwards().empty());

    // A forward the server refuses is the SSH layer's error; no session is tried.
    Recorder recorder;
    ConnectionProfile bad = profile;
    // A host with a leading dash has the form of an ssh option, so the forward has to fail. The
    // recorder then shows that the opener stopped there and did not go on to connect without a
    // tunnel.
    bad.host = "-oProxyCommand=x";
    auto noTunnel = ConnectionOpener::open(bad, server.host, std::nullopt, recorder.services(&server.manager));
    ASSERT_FALSE(noTunnel.hasValue());
    EXPECT_TRUE(noTunnel.error().sshError());
    EXPECT_TRUE(recorder.opened.empty());
}

TEST(ConnectionOpener, OnlyServerEnginesGoThroughTheTunnel)
{
    TestServer server;
    ASSERT_TRUE(server.load());
    struct Case {
        DatabaseEngine engine;
        std::string host;
        std::optional<std::int64_t> port;
        std::optional<std::string> forward; // the forward's remote side; absent: no tunnel
    };
    // The first four engines must ignore the SSH server although the profile names one: two open
    // local files and two are reached as cloud services under their own names. For the other two,
    // the forward has to lead to the host and port as the server sees them, with the default port
    // filled in when the profile has none.
    const std::vector<Case> cases = {
        {DatabaseEngine::sqlite, "", std::nullopt, std::nullopt},
        {DatabaseEngine::duckdb, "", std::nullopt, std::nullopt},
        {DatabaseEngine::libsql, "db.example.com", std::nullopt, std::nullopt},
        {DatabaseEngine::snowflake, "account", std::nullopt, std::nullopt},
        // An empty host is the server itself, at the engine's default port.
        {DatabaseEngine::postgresql, "", std::nullopt, "127.0.0.1:5432"},
        {DatabaseEngine::redis, "cache.internal", 6390, "cache.internal:6390"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.engine)));
        Recorder recorder;
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.engine = c.engine;
        profile.host = c.host;
        profile.port = c.port;
        // Keeps the secret store out of this test, as no password is given and none should be
        // looked up.
        profile.savesPassword = false;
        profile.sshHostID = server.host.id;
        auto opened = ConnectionOpener::open(profile, server.host, std::nullopt, recorder.services(&server.manager));
        ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
        auto connection = *opened;
        if (!c.forward) {
            EXPECT_FALSE(connection->master());
            EXPECT_FALSE(connection->tunnelPort());
            EXPECT_EQ(recorder.opened[0].tlsServerName, std::nullopt);
        } else {
            ASSERT_TRUE(connection->tunnelPort());
            const auto forwards = server.master->forwards();
            ASSERT_EQ(forwards.count(*connection->tunnelPort()), 1u);
            const std::string &forwardArgument = forwards.at(*connection->tunnelPort());
            // Compares just the end of the forward's text, which holds the remote side. For
            // "cache.internal:6390" these are the last 19 characters; what comes before them is
            // left unchecked.
            EXPECT_EQ(forwardArgument.substr(forwardArgument.size() - c.forward->size()), *c.forward);
            EXPECT_EQ(recorder.opened[0].endpoint, WireEndpoint::tcp("127.0.0.1", *connection->tunnelPort()));
        }
        connection->close();
        // Holds for both kinds of engine: either no forward was made or close() removed it. It
        // also gives the next case a clean start on the shared master.
        EXPECT_TRUE(server.master->forwards().empty());
    }
}

TEST(OpenedConnection, ClosesCompanionsThenTheSessionAgainAndAgain)
{
    Recorder recorder;
    ConnectionProfile profile;
    profile.savesPassword = false;
    auto opened = ConnectionOpener::open(profile, std::nullopt, std::nullopt, recorder.services());
    ASSERT_TRUE(opened.hasValue());
    auto connection = *opened;
    ASSERT_TRUE(connection->openCompanion().hasValue());
    ASSERT_TRUE(connection->openCompanion().hasValue());
    EXPECT_EQ(recorder.opened.size(), 3u);
    // A companion gets exactly the parameters of the first session, password included, so it opens
    // without asking the user or the store again.
    EXPECT_EQ(recorder.opened[1], recorder.opened[0]);
    connection->close();
    connection->close();
    // Companions close in the order they were opened and the main session last. The second close()
    // runs through the same list again, so closing does not empty it, and a session must therefore
    // accept being closed more than once.
    EXPECT_EQ(*recorder.closes,
              (std::vector<std::string>{"session 2", "session 3", "session 1", "session 2", "session 3", "session 1"}));

    // A companion that cannot be opened leaves the list as it was.
    OpenedConnection failing(profile, connection->session(), nullptr, std::nullopt, connection->parameters(),
                             [](const ConnectParameters &) -> SessionResult<std::shared_ptr<DatabaseSession>> {
                                 return unexpected(SessionError(ConnectionError::timeout()));
                             });
    EXPECT_FALSE(failing.openCompanion().hasValue());
    EXPECT_TRUE(failing.companions().empty());
}

TEST(ConnectionOpener, CommandTargetRunsWhereTheDatabaseIsReached)
{
    SSHManager manager;
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "Produzione";
    host.hostname = "db.example.com";
    struct Case {
        std::string host;
        std::optional<std::int64_t> port;
        bool viaServer;
        std::string expectedHost;
        int expectedPort;
    };
    for (const Case &c : std::vector<Case>{{"localhost", 6543, true, "localhost", 6543},
                                           {"localhost", 6543, false, "localhost", 6543},
                                           {"", std::nullopt, true, "127.0.0.1", 5432}}) {
        SCOPED_TRACE(c.host + (c.viaServer ? " via server" : " local"));
        ConnectionProfile profile;
        profile.host = c.host;
        profile.port = c.port;
        const auto target =
            ConnectionOpener::commandTarget(profile, c.viaServer ? std::optional(host) : std::nullopt, &manager);
        ASSERT_NE(target.executor, nullptr);
        EXPECT_EQ(target.executor->isLocal(), !c.viaServer);
        if (c.viaServer) {
            const auto *remote = dynamic_cast<const SSHExecutor *>(target.executor.get());
            ASSERT_NE(remote, nullptr);
            // Asking the manager again for the same host gives the same master, so the command
            // shares the SSH connection instead of opening another.
            EXPECT_EQ(remote->master(), manager.master(host));
            EXPECT_EQ(target.executor->displayName(), "Produzione");
        } else {
            EXPECT_EQ(target.executor->displayName(), "Questo computer");
        }
        EXPECT_EQ(target.host, c.expectedHost);
        EXPECT_EQ(target.port, c.expectedPort);
    }
}

} // namespace
} // namespace pelmar
