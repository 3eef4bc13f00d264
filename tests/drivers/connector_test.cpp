// DatabaseConnector against the real servers of scripts/test-services: every engine with a driver
// opens from a saved profile and from a URL; refused and unresolvable addresses give the
// network advice; server refusals pass unchanged; engines without a driver name themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/library/connection_url.h"
#include "core/session/document_session.h"
#include "core/session/key_value_session.h"
#include "core/session/sql_session.h"
#include "drivers/connect/network_errors.h"
#include "drivers/connector/database_connector.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

// A loopback port with nothing listening: bound once to pick it, then released.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string sqliteFile()
{
    const auto path =
        std::filesystem::temp_directory_path() / ("pelmar-connector-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (41);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path.string();
}

// What a freshly opened session answers to its first question, as one text.
std::string probe(DatabaseSession &session)
{
    if (auto *sql = dynamic_cast<SQLSession *>(&session)) {
        auto result = sql->execute("SELECT 1 + 1", std::nullopt);
        if (!result)
            return "error: " + errorMessage(result.error());
        return result->rows.at(0).at(0).stringValue().value_or("NULL");
    }
    if (auto *keyValue = dynamic_cast<KeyValueSession *>(&session)) {
        auto reply = keyValue->command({"PING"});
        return reply ? reply->payload() : "error: " + errorMessage(reply.error());
    }
    if (auto *documents = dynamic_cast<DocumentSession *>(&session)) {
        auto reply = documents->runCommand("admin", "{ping: 1}");
        return reply ? *reply : "error: " + errorMessage(reply.error());
    }
    return "no probe";
}

struct Case {
    std::string name;
    ConnectionProfile profile;
    std::optional<std::string> password;
    std::string url;
    DatabaseEngine reported;
    std::string answer;
};

std::vector<Case> landedEngines(const std::string &file)
{
    const std::string pgHost = test::env("PG_HOST");
    const std::string pgPort = test::env("PG_PORT");
    const std::string password = test::env("PASSWORD");
    std::vector<Case> cases;

    ConnectionProfile postgres;
    postgres.engine = DatabaseEngine::postgresql;
    postgres.host = pgHost;
    postgres.port = std::stoi(pgPort);
    postgres.username = test::env("PG_SCRAM_USER");
    postgres.database = test::env("PG_DB");
    postgres.tls = TLSMode::preferred;
    cases.push_back({"postgresql", postgres, password,
                     "postgresql://" + postgres.username + "@" + pgHost + ":" + pgPort + "/" + postgres.database,
                     DatabaseEngine::postgresql, "2"});

    // The PostgreSQL wire engines share the driver; the session reports the engine it was opened
    // for, whose row identity and keys differ from PostgreSQL's.
    ConnectionProfile cockroach = postgres;
    cockroach.engine = DatabaseEngine::cockroachdb;
    cases.push_back({"cockroachdb", cockroach, password, "", DatabaseEngine::cockroachdb, "2"});

    // A MariaDB server saved as MySQL: the session reports what the server announced.
    for (DatabaseEngine saved : {DatabaseEngine::mariadb, DatabaseEngine::mysql}) {
        ConnectionProfile maria;
        maria.engine = saved;
        maria.host = test::env("MYSQL_HOST");
        maria.port = test::envPort("MYSQL_PORT");
        maria.username = test::env("MYSQL_NATIVE_USER");
        maria.database = test::env("MYSQL_DB");
        maria.tls = TLSMode::disabled;
        cases.push_back({std::string(rawValue(saved)), maria, password,
                         saved == DatabaseEngine::mariadb
                             ? "mariadb://" + maria.username + "@" + maria.host + ":" + test::env("MYSQL_PORT") + "/" +
                                   maria.database + "?sslmode=disable"
                             : "",
                         DatabaseEngine::mariadb, "2"});
    }

    ConnectionProfile sqlite;
    sqlite.engine = DatabaseEngine::sqlite;
    sqlite.filePath = file;
    cases.push_back({"sqlite", sqlite, std::nullopt, "sqlite://" + file, DatabaseEngine::sqlite, "2"});

    ConnectionProfile redis;
    redis.engine = DatabaseEngine::redis;
    redis.host = test::env("REDIS_HOST");
    redis.port = std::stoi(test::env("REDIS_PORT"));
    redis.tls = TLSMode::disabled;
    cases.push_back({"redis", redis, password, "redis://" + redis.host + ":" + test::env("REDIS_PORT"),
                     DatabaseEngine::redis, "PONG"});

    ConnectionProfile mongo;
    mongo.engine = DatabaseEngine::mongodb;
    mongo.host = test::env("MONGO_HOST");
    mongo.port = test::envPort("MONGO_PORT");
    mongo.tls = TLSMode::disabled;
    cases.push_back({"mongodb", mongo, std::nullopt, "", DatabaseEngine::mongodb, "{\n  \"ok\": 1\n}"});
    return cases;
}

TEST(DatabaseConnector, OpensEveryLandedEngineFromProfileAndURL)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    PELMAR_REQUIRE_ENV("MONGO_PORT");
    const std::string file = sqliteFile();
    const struct RemoveFile {
        std::string path;
        ~RemoveFile() { std::filesystem::remove(path); }
    } removeFile{file};
    for (const Case &c : landedEngines(file)) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(DatabaseConnector::canOpen(c.profile.engine));
        std::vector<ConnectionProfile> profiles{c.profile};
        if (!c.url.empty()) {
            auto url = ConnectionURL::parse(c.url);
            ASSERT_TRUE(url.hasValue()) << c.url;
            ConnectionProfile fromURL;
            // redis:// is plaintext: Redis has no in-protocol upgrade for "preferred" to fall back from.
            if (!url->tls && url->engine == DatabaseEngine::redis)
                fromURL.tls = TLSMode::disabled;
            url->apply(fromURL);
            profiles.push_back(fromURL);
        }
        for (const ConnectionProfile &profile : profiles) {
            auto session = DatabaseConnector::open(ConnectParameters(profile, c.password, std::nullopt));
            ASSERT_TRUE(session.hasValue()) << errorMessage(session.error());
            EXPECT_EQ((*session)->engine(), c.reported);
            EXPECT_EQ(probe(**session), c.answer);
            EXPECT_TRUE((*session)->ping().hasValue());
            (*session)->close();
        }
    }
    // Two calls with equal parameters give two independent connections.
    const ConnectParameters parameters(landedEngines(file).front().profile, test::env("PASSWORD"), std::nullopt);
    auto first = DatabaseConnector::open(parameters);
    auto second = DatabaseConnector::open(parameters);
    ASSERT_TRUE(first.hasValue() && second.hasValue());
    auto *a = dynamic_cast<SQLSession *>(first->get());
    auto *b = dynamic_cast<SQLSession *>(second->get());
    auto pidA = a->execute("SELECT pg_backend_pid()", std::nullopt);
    auto pidB = b->execute("SELECT pg_backend_pid()", std::nullopt);
    ASSERT_TRUE(pidA.hasValue() && pidB.hasValue());
    EXPECT_NE(pidA->rows[0][0].stringValue(), pidB->rows[0][0].stringValue());
    (*first)->close();
    (*second)->close();
}

TEST(DatabaseConnector, FailuresReachTheCallerAsAdviceOrUnchanged)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    const int nothing = closedPort();
    const std::string password = test::env("PASSWORD");
    auto parameters = [&](DatabaseEngine engine, std::string host, int port, std::string user,
                          std::optional<std::string> secret) {
        return ConnectParameters(engine, WireEndpoint::tcp(std::move(host), port), std::move(user), std::move(secret),
                                 engine == DatabaseEngine::redis ? "" : test::env("PG_DB"), TLSMode::disabled,
                                 std::nullopt, "", false);
    };
    struct Failure {
        std::string name;
        ConnectParameters parameters;
        std::string expected;
    };
    const std::string scram = test::env("PG_SCRAM_USER");
    const std::vector<Failure> failures = {
        {"postgres refused", parameters(DatabaseEngine::postgresql, "127.0.0.1", nothing, scram, password),
         std::string("network:") + NetworkErrors::nothingListening},
        {"redis refused", parameters(DatabaseEngine::redis, "127.0.0.1", nothing, "", password),
         std::string("network:") + NetworkErrors::nothingListening},
        {"mysql refused", parameters(DatabaseEngine::mysql, "127.0.0.1", nothing, "root", password),
         std::string("network:") + NetworkErrors::nothingListening},
        {"mariadb wrong password",
         parameters(DatabaseEngine::mariadb, test::env("MYSQL_HOST"), test::envPort("MYSQL_PORT"),
                    test::env("MYSQL_NATIVE_USER"), "not-" + password),
         "database:1045 (28000)"},
        {"postgres unknown host",
         parameters(DatabaseEngine::postgresql, "pelmar-no-such-host.invalid", 5432, scram, password),
         std::string("network:") + NetworkErrors::nameNotFound},
        {"postgres wrong password",
         parameters(DatabaseEngine::postgresql, test::env("PG_HOST"), test::envPort("PG_PORT"), scram,
                    "not-" + password),
         "database:28P01"},
        {"postgres no password",
         parameters(DatabaseEngine::postgresql, test::env("PG_HOST"), test::envPort("PG_PORT"), scram, std::nullopt),
         "connection:missing password"},
        {"sqlite without file",
         ConnectParameters(DatabaseEngine::sqlite, {}, "", std::nullopt, "", TLSMode::disabled, std::nullopt, "",
                           false),
         "connection:Non supportato: nessun file SQLite indicato"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        auto session = DatabaseConnector::open(f.parameters);
        ASSERT_FALSE(session.hasValue());
        const SessionError &error = session.error();
        std::string outcome = "other";
        if (const auto *connection = error.connectionError()) {
            if (connection->kind() == ConnectionError::Kind::network)
                outcome = "network:" + connection->payload();
            else if (connection->kind() == ConnectionError::Kind::missingPassword)
                outcome = "connection:missing password";
            else
                outcome = "connection:" + errorMessage(*connection);
        } else if (const auto *database = error.databaseError()) {
            outcome = "database:" + database->code.value_or("");
        }
        EXPECT_EQ(outcome, f.expected) << errorMessage(error);
    }

    // A wrong Redis password is the server's refusal, not a network failure.
    auto redis = DatabaseConnector::open(
        parameters(DatabaseEngine::redis, test::env("REDIS_HOST"), test::envPort("REDIS_PORT"), "", "not-" + password));
    ASSERT_FALSE(redis.hasValue());
    const ConnectionError *network = redis.error().connectionError();
    EXPECT_FALSE(network && network->kind() == ConnectionError::Kind::network) << errorMessage(redis.error());
}

TEST(DatabaseConnector, EnginesWithoutADriverFailNamingTheEngine)
{
    for (DatabaseEngine engine : allDatabaseEngines) {
        if (DatabaseConnector::canOpen(engine))
            continue;
        SCOPED_TRACE(std::string(rawValue(engine)));
        ConnectParameters parameters(engine, WireEndpoint::tcp("127.0.0.1", closedPort()), "u", "p", "d",
                                     TLSMode::disabled, std::string("/nonexistent/file"), "", false);
        auto session = DatabaseConnector::open(parameters);
        ASSERT_FALSE(session.hasValue());
        const ConnectionError *error = session.error().connectionError();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind(), ConnectionError::Kind::unsupported);
        EXPECT_NE(errorMessage(*error).find(std::string(displayName(engine))), std::string::npos)
            << errorMessage(*error);
    }
}

} // namespace
} // namespace pelmar
