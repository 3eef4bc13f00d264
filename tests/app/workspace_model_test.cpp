// The workspace connection model against the real test servers: phases (connected, refused or
// missing login of PostgreSQL, MariaDB and Redis, server down, unknown record), the secret kept
// only when asked and not empty, the ping loop on a manual clock (first ping at once, 30 s and
// 10 s pauses, a killed backend marking the window lost, reconnect carrying the workspace's
// snapshot), a ping that does not wait behind a long statement, and a window closed while
// connecting that leaves no session on the server and no tunnel on the SSH master.
#include <QCoreApplication>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/kit/app_model.h"
#include "app/workspace/workspace_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/session/sql_session.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_sshd_server.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace std::chrono_literals;

// The engine workspace as the window's state carrier: a list of tab titles it snapshots and
// restores.
struct TabsWorkspace final : EngineWorkspace {
    std::vector<std::string> tabs;
    std::shared_ptr<int> pinnedSaves;
    std::optional<std::any> snapshot() override { return tabs; }
    void restore(const std::any &snapshot) override { tabs = std::any_cast<std::vector<std::string>>(snapshot); }
    void savePinnedTabs() override { ++*pinnedSaves; }
    PendingWork pendingWork() const override { return pending; }
    PendingWork pending;
};

std::shared_ptr<SQLSession> sql(const std::shared_ptr<DatabaseSession> &session)
{
    return std::dynamic_pointer_cast<SQLSession>(session);
}

// The first cell of a query on a session, as text.
std::string scalar(const std::shared_ptr<DatabaseSession> &session, const std::string &statement)
{
    auto result = sql(session)->execute(statement, std::nullopt);
    if (!result) {
        ADD_FAILURE() << statement << ": " << errorMessage(result.error());
        return {};
    }
    if (result->rows.empty() || result->rows[0].empty())
        return {};
    return result->rows[0][0].stringValue().value_or(std::string());
}

struct WorkspaceFixture : ::testing::Test {
    QTemporaryDir home;
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<AppModel> app;
    std::shared_ptr<ManualPingClock> clock = std::make_shared<ManualPingClock>();
    std::shared_ptr<int> pinnedSaves = std::make_shared<int>(0);

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(store));
    }

    ConnectionProfile postgres()
    {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Negozio";
        profile.engine = DatabaseEngine::postgresql;
        profile.host = test::env("PG_HOST");
        profile.port = test::envPort("PG_PORT");
        profile.username = test::env("PG_SCRAM_USER");
        profile.database = test::env("PG_DB");
        profile.tls = TLSMode::disabled;
        return profile;
    }
    ConnectionProfile saved(ConnectionProfile profile)
    {
        app->library().saveConnection(profile);
        return profile;
    }
    void savePassword(const ConnectionProfile &profile, const std::string &password)
    {
        ASSERT_TRUE(app->keychain().save(password, KeychainItem::connectionPassword(profile.id)).hasValue());
    }

    std::unique_ptr<WorkspaceModel> model(const Uuid &id, OpenerServices opener = {})
    {
        WorkspaceModel::Services services;
        services.clock = clock;
        services.opener = std::move(opener);
        services.workspaceFactory = [this](WorkspaceModel &, const std::shared_ptr<DatabaseSession> &,
                                           const std::shared_ptr<DatabaseSession> &) {
            auto workspace = std::make_unique<TabsWorkspace>();
            workspace->pinnedSaves = pinnedSaves;
            return workspace;
        };
        return std::make_unique<WorkspaceModel>(*app, id, std::move(services));
    }
    // Connects and waits for the attempt to end.
    static void connect(WorkspaceModel &model, const std::optional<QString> &password = std::nullopt,
                        bool remember = false)
    {
        bool ended = false;
        model.connect(password, remember, [&] { ended = true; });
        PELMAR_WAIT_UNTIL(ended, 30000);
    }
    static void waitClosed(QFuture<void> closing) { PELMAR_WAIT_UNTIL(closing.isFinished(), 20000); }
};

// Opens an observer session of our own on the test database.
std::shared_ptr<OpenedConnection> observer(const ConnectionProfile &profile)
{
    auto opened = ConnectionOpener::open(profile, std::nullopt, test::env("PASSWORD"));
    if (!opened) {
        ADD_FAILURE() << errorMessage(opened.error());
        return nullptr;
    }
    return *opened;
}

// The program's sessions on one database: each test that counts them works on a database of its
// own, so that tests running beside it do not change the count.
int pelmarSessions(const std::shared_ptr<OpenedConnection> &watcher, const std::string &database)
{
    return std::stoi(
        scalar(watcher->session(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'Pelmar' AND "
                                   "pid <> pg_backend_pid() AND datname = '" +
                                       database + "'"));
}

TEST_F(WorkspaceFixture, PhasesOfEveryOpeningOutcome)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    ConnectionProfile maria;
    maria.id = Uuid::random();
    maria.name = "Magazzino";
    maria.engine = DatabaseEngine::mariadb;
    maria.host = test::env("MYSQL_HOST");
    maria.port = test::envPort("MYSQL_PORT");
    maria.username = test::env("MYSQL_NATIVE_USER");
    maria.database = test::env("MYSQL_DB");
    maria.tls = TLSMode::disabled;
    ConnectionProfile redis;
    redis.id = Uuid::random();
    redis.name = "Cache";
    redis.engine = DatabaseEngine::redis;
    redis.host = test::env("REDIS_HOST");
    redis.port = test::envPort("REDIS_PORT");
    redis.username = test::env("REDIS_ACL_USER");
    redis.tls = TLSMode::disabled;
    ConnectionProfile down = postgres();
    down.port = 1; // nothing listens there

    struct Case {
        std::string name;
        ConnectionProfile profile;
        std::optional<QString> password;
        WorkspacePhase::Kind expected;
        bool withMessage;
    };
    using K = WorkspacePhase::Kind;
    const QString wrong = QStringLiteral("sbagliata");
    const std::vector<Case> cases = {
        {"PostgreSQL, wrong password", postgres(), wrong, K::needsPassword, true},
        {"PostgreSQL, no password at all", postgres(), std::nullopt, K::needsPassword, false},
        {"MariaDB, wrong password", maria, wrong, K::needsPassword, true},
        // Asked for before any login is tried: no refusal of the server to show.
        {"MariaDB, no password saved", maria, std::nullopt, K::needsPassword, false},
        {"Redis, wrong password", redis, wrong, K::needsPassword, true},
        {"server down", down, QString::fromStdString(test::env("PASSWORD")), K::failed, true},
        {"PostgreSQL, right password", postgres(), QString::fromStdString(test::env("PASSWORD")), K::connected, false},
        {"MariaDB, right password", maria, QString::fromStdString(test::env("PASSWORD")), K::connected, false},
        {"Redis, right password", redis, QString::fromStdString(test::env("PASSWORD")), K::connected, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        saved(c.profile);
        auto m = model(c.profile.id);
        EXPECT_EQ(m->phase(), WorkspacePhase::connecting());
        EXPECT_EQ(m->title(), QString::fromStdString(c.profile.displayName()));
        connect(*m, c.password);
        EXPECT_EQ(m->phase().kind, c.expected) << (m->phase().message ? m->phase().message->toStdString() : "");
        EXPECT_EQ(m->phase().message.has_value(), c.withMessage);
        if (c.expected == K::connected) {
            EXPECT_TRUE(m->writeGuard());
            EXPECT_TRUE(m->engineWorkspace());
            EXPECT_FALSE(m->serverVersion().isEmpty());
            EXPECT_TRUE(m->subtitle().startsWith(m->serverVersion().section(QStringLiteral(" ("), 0, 0)));
            EXPECT_TRUE(app->library().connection(c.profile.id)->lastConnectedAt);
            if (c.profile.engine != DatabaseEngine::redis)
                EXPECT_NE(m->browser(), m->session()) << "a second session serves the browsing";
            else
                EXPECT_EQ(m->browser(), m->session());
        } else {
            EXPECT_FALSE(m->opened());
        }
        waitClosed(m->disconnect());
        EXPECT_EQ(m->phase().kind, c.expected) << "disconnect keeps the phase";
        EXPECT_FALSE(m->opened());
        EXPECT_FALSE(m->writeGuard());
    }

    // A record that is gone.
    auto missing = model(Uuid::random());
    EXPECT_EQ(missing->title(), QStringLiteral("Database"));
    EXPECT_EQ(missing->subtitle(), QString());
    connect(*missing);
    EXPECT_EQ(missing->phase(),
              WorkspacePhase::failed(QStringLiteral("Questo database non esiste più nella libreria.")));

    // Deleted while open: the old record stays for the title.
    const ConnectionProfile kept = saved(postgres());
    auto deleted = model(kept.id);
    app->library().deleteConnections({kept.id});
    connect(*deleted);
    EXPECT_EQ(deleted->phase().kind, K::failed);
    EXPECT_EQ(deleted->title(), QStringLiteral("Negozio"));
}

TEST(WorkspaceCredentials, OnlyRefusedLoginsAskForAPassword)
{
    struct Case {
        const char *name;
        OpenError error;
        bool credentials;
        std::optional<QString> message;
    };
    const auto server = [](std::optional<std::string> code) {
        return OpenError(SessionError(DatabaseError{"rifiutato", std::move(code)}));
    };
    // Italian first, the server's words after.
    const QString refused = QStringLiteral("Il server ha rifiutato l'accesso: controlla l'utente e la password.\n\n"
                                           "Il server dice: rifiutato");
    const Case cases[] = {
        {"missing password", OpenError(SessionError(ConnectionError::missingPassword())), true, std::nullopt},
        {"PostgreSQL password", server("28P01"), true, refused},
        {"PostgreSQL authorisation", server("28000"), true, refused},
        {"MySQL access denied", server("1045"), true, refused},
        {"starts with 1045", server("10451"), true, refused},
        {"SQL Server login", server("18456"), true, refused},
        {"MongoDB authentication", server("18"), true, refused},
        {"other code 180", server("180"), false, std::nullopt},
        {"no code", server(std::nullopt), false, std::nullopt},
        {"syntax error", server("42601"), false, std::nullopt},
        {"Redis WRONGPASS",
         OpenError(SessionError(ConnectionError::authentication("WRONGPASS invalid username-password pair"))), true,
         QStringLiteral("Il server ha rifiutato l'accesso: controlla l'utente e la password.\n\n"
                        "Il server dice: WRONGPASS invalid username-password pair")},
        {"hidden characters in the server's words",
         OpenError(SessionError(DatabaseError{"utente \u202Eenon\u202C rifiutato", std::string("28P01")})), true,
         QStringLiteral("Il server ha rifiutato l'accesso: controlla l'utente e la password.\n\n"
                        "Il server dice: utente <U+202E>enon<U+202C> rifiutato")},
        {"cleartext refused by us",
         OpenError(SessionError(ConnectionError::authentication("il server chiede la password in chiaro"))), false,
         std::nullopt},
        {"network", OpenError(SessionError(ConnectionError::network("irraggiungibile"))), false, std::nullopt},
        {"timeout", OpenError(SessionError(ConnectionError::timeout())), false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = WorkspaceModel::credentialProblem(c.error);
        ASSERT_EQ(problem.has_value(), c.credentials);
        if (problem) {
            EXPECT_EQ(problem->message, c.message);
        }
    }
}

TEST_F(WorkspaceFixture, TypedPasswordIsKeptOnlyWhenAskedSavedAndNotEmpty)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const QString right = QString::fromStdString(test::env("PASSWORD"));
    struct Case {
        const char *name;
        bool savesPassword;
        bool remember;
        bool kept;
    };
    const Case cases[] = {
        {"remember on", true, true, true},
        {"remember off", true, false, false},
        {"profile does not save", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionProfile profile = postgres();
        profile.savesPassword = c.savesPassword;
        saved(profile);
        auto m = model(profile.id);
        connect(*m, right, c.remember);
        EXPECT_EQ(m->phase(), WorkspacePhase::connected());
        EXPECT_EQ(app->keychain().read(KeychainItem::connectionPassword(profile.id)).has_value(), c.kept);
        waitClosed(m->disconnect());
    }
    // An empty typed password is refused by the server and stored nowhere.
    const ConnectionProfile profile = saved(postgres());
    auto m = model(profile.id);
    connect(*m, QString(), true);
    EXPECT_EQ(m->phase().kind, WorkspacePhase::Kind::needsPassword);
    EXPECT_FALSE(app->keychain().read(KeychainItem::connectionPassword(profile.id)));
    // The saved password opens without asking.
    savePassword(profile, test::env("PASSWORD"));
    connect(*m);
    EXPECT_EQ(m->phase(), WorkspacePhase::connected());
    waitClosed(m->disconnect());
}

TEST_F(WorkspaceFixture, PingLoopMarksLostAndReconnectCarriesTheTabs)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    // The connection runs through a proxy that can lose a reply and break the connection.
    test::CuttingProxy proxy(test::envPort("PG_PORT"));
    ConnectionProfile profile = postgres();
    profile.port = proxy.port();
    saved(profile);
    savePassword(profile, test::env("PASSWORD"));
    auto m = model(profile.id);
    connect(*m);
    ASSERT_EQ(m->phase(), WorkspacePhase::connected());
    EXPECT_TRUE(m->isPinging());
    EXPECT_FALSE(m->isLost());
    // The first ping goes out at once.
    PELMAR_WAIT_UNTIL(m->latency().has_value(), 10000);
    EXPECT_EQ(clock->pendingDelays(), std::vector<std::chrono::milliseconds>{30s});
    auto *tabs = dynamic_cast<TabsWorkspace *>(m->engineWorkspace());
    ASSERT_TRUE(tabs);
    tabs->tabs = {"ordini", "SELECT 1"};
    // Edits a reconnection would drop are asked about first; query texts it carries are not.
    const auto question = [&] { return m->pendingWorkQuestion(PendingWorkOccasion::reconnect); };
    EXPECT_FALSE(question());
    tabs->pending = {0, 4};
    EXPECT_FALSE(question());
    tabs->pending = {2, 4};
    ASSERT_TRUE(question());
    EXPECT_EQ(question()->message, "2 tabelle hanno modifiche non applicate.");
    tabs->pending = {};

    // The next ping's answer is lost and the connection broken.
    const std::string pid = scalar(m->session(), "SELECT pg_backend_pid()");
    proxy.cutAfterReplyTo("SELECT 1");
    clock->advance(30s);
    PELMAR_WAIT_UNTIL(m->isLost(), 15000);
    EXPECT_FALSE(m->latency());
    EXPECT_EQ(clock->pendingDelays(), std::vector<std::chrono::milliseconds>{10s});
    EXPECT_EQ(m->phase(), WorkspacePhase::connected());

    // A reconnect whose server does not answer leaves the window as it is.
    ConnectionProfile unreachable = profile;
    unreachable.port = 1;
    app->library().saveConnection(unreachable);
    bool ended = false;
    m->reconnect([&] { ended = true; });
    EXPECT_TRUE(m->isReconnecting());
    m->reconnect(); // a second one does nothing meanwhile
    PELMAR_WAIT_UNTIL(ended, 20000);
    EXPECT_TRUE(m->reconnectProblem());
    EXPECT_FALSE(m->isReconnecting());
    EXPECT_EQ(m->engineWorkspace(), tabs);
    EXPECT_TRUE(m->isLost());

    // Reachable again: rebuilt, tabs carried over, pinged afresh.
    app->library().saveConnection(profile);
    ended = false;
    m->reconnect([&] { ended = true; });
    PELMAR_WAIT_UNTIL(ended, 30000);
    EXPECT_EQ(m->phase(), WorkspacePhase::connected());
    EXPECT_EQ(*pinnedSaves, 1) << "the pinned tabs were saved when the old workspace went";
    auto *rebuilt = dynamic_cast<TabsWorkspace *>(m->engineWorkspace());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->tabs, (std::vector<std::string>{"ordini", "SELECT 1"}));
    EXPECT_FALSE(m->isReconnecting());
    PELMAR_WAIT_UNTIL(m->latency().has_value(), 10000);
    EXPECT_FALSE(m->isLost());
    EXPECT_NE(scalar(m->session(), "SELECT pg_backend_pid()"), pid);

    // Disconnecting ends the loop: advancing the clock sends nothing.
    waitClosed(m->disconnect());
    EXPECT_FALSE(m->isPinging());
    const auto latency = m->latency();
    // A ping would start at once, as a task under a watcher the model owns.
    const auto tasksBefore = m->findChildren<QFutureWatcherBase *>();
    clock->advance(60s);
    for (QFutureWatcherBase *task : m->findChildren<QFutureWatcherBase *>())
        EXPECT_TRUE(tasksBefore.contains(task)) << "a ping started after the disconnect";
    EXPECT_TRUE(clock->pendingDelays().empty()) << "the loop waits for nothing more";
    EXPECT_EQ(m->latency(), latency);
}

TEST_F(WorkspaceFixture, PingDoesNotWaitBehindALongStatement)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const ConnectionProfile profile = saved(postgres());
    savePassword(profile, test::env("PASSWORD"));
    auto m = model(profile.id);
    connect(*m);
    ASSERT_EQ(m->phase(), WorkspacePhase::connected());
    PELMAR_WAIT_UNTIL(m->latency().has_value(), 10000);

    // A long statement on the main session, held as running for its whole duration; it ends when
    // the test cancels it on the server.
    const auto session = m->session();
    auto watcher = observer(profile);
    ASSERT_TRUE(watcher);
    const std::string pid = scalar(session, "SELECT pg_backend_pid()");
    const auto sleeping = [&] {
        return scalar(watcher->session(), "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                          "query = 'SELECT pg_sleep(120)' AND pid = " +
                                              pid);
    };
    std::atomic<bool> finished{false};
    std::thread statement([&, scope = SessionActivity::begin(m->activity(), session.get())]() mutable {
        (void)sql(session)->execute("SELECT pg_sleep(120)", std::nullopt); // ends cancelled
        scope.end();
        finished = true;
    });
    PELMAR_WAIT_UNTIL(sleeping() == "1", 30000);
    m->setReconnectProblem(std::nullopt);
    clock->advance(30s);
    // The ping answers over the other session while the statement still runs.
    PELMAR_WAIT_UNTIL(clock->pendingDelays() == std::vector<std::chrono::milliseconds>{30s}, 30000);
    EXPECT_FALSE(finished);
    EXPECT_EQ(sleeping(), "1") << "the ping answered only after the statement";
    EXPECT_FALSE(m->isLost());
    EXPECT_TRUE(m->latency());
    sql(session)->cancel();
    statement.join();
    watcher->close();
    waitClosed(m->disconnect());
}

TEST_F(WorkspaceFixture, ClosingWhileConnectingLeavesNoSessionAndNoTunnel)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    SSHEnvironment::setControlFolder(home.path().toStdString() + "/ssh");
    test::TestSSHDServer sshd;
    ASSERT_TRUE(sshd.load());
    const SSHHostProfile &host = sshd.host;
    app->library().saveHost(host);
    SSHManager manager;
    auto master = sshd.master;
    manager.pin(master, host.id);
    OpenerServices opener;
    opener.manager = &manager;

    // The watcher is the superuser: it makes the test's own database.
    ConnectionProfile superuser = postgres();
    superuser.username = test::env("PG_SUPERUSER");
    auto watcher = observer(superuser);
    ASSERT_TRUE(watcher);
    const std::string database = "ts_ws_model_" + std::to_string(::getpid());
    (void)scalar(watcher->session(), "DROP DATABASE IF EXISTS " + database);
    (void)scalar(watcher->session(), "CREATE DATABASE " + database);
    ConnectionProfile profile = postgres();
    profile.database = database;
    profile.sshHostID = host.id;
    saved(profile);
    savePassword(profile, test::env("PASSWORD"));
    const int baseline = pelmarSessions(watcher, database);

    // Closed while opening: by disconnect(), then by the model going away.
    for (const bool dropModel : {false, true}) {
        SCOPED_TRACE(dropModel ? "model released" : "disconnect");
        auto m = model(profile.id, opener);
        m->connect(std::nullopt, false);
        // Closed once the opening's tunnel is up (or, on a quick open, once it is over).
        PELMAR_WAIT_UNTIL(!master->forwards().empty() || m->phase() != WorkspacePhase::connecting(), 30000);
        if (dropModel)
            m.reset();
        else
            waitClosed(m->disconnect());
        // The open finishes in the background and is closed at once.
        PELMAR_WAIT_UNTIL(pelmarSessions(watcher, database) == baseline && master->forwards().empty(), 30000);
        // Once the background open and every close it started have ended, nothing is left.
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
        QCoreApplication::processEvents();
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
        PELMAR_WAIT_UNTIL(pelmarSessions(watcher, database) == baseline && master->forwards().empty(), 30000);
        EXPECT_EQ(pelmarSessions(watcher, database), baseline);
        EXPECT_TRUE(master->forwards().empty());
        if (m) {
            EXPECT_FALSE(m->opened());
        }
    }

    // Opened through the tunnel and disconnected: the same.
    auto m = model(profile.id, opener);
    connect(*m);
    ASSERT_EQ(m->phase(), WorkspacePhase::connected());
    EXPECT_TRUE(m->subtitle().endsWith(QStringLiteral(" via SSH")));
    EXPECT_EQ(pelmarSessions(watcher, database), baseline + 2);
    EXPECT_EQ(master->forwards().size(), 1u);
    waitClosed(m->disconnect());
    PELMAR_WAIT_UNTIL(pelmarSessions(watcher, database) == baseline, 10000);
    EXPECT_TRUE(master->forwards().empty());
    master->disconnect();
    (void)scalar(watcher->session(), "DROP DATABASE IF EXISTS " + database);
    watcher->close();
}

} // namespace
