// PostgresSession against the real PostgreSQL 15 of scripts/test-services: the authentication
// matrix, typed values, row caps, COPY, notices, cancel, reopen, transactions, switching
// database and the dialect that follows the server's string settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "core/library/connection_url.h"
#include "drivers/connect/cancel_guard.h"
#include "drivers/connect/statement_text.h"
#include "drivers/postgres/pg_connection.h"
#include "tests/support/collecting_sink.h"
#include "tests/support/cutting_proxy.h"
#include "tests/drivers/postgres_test_env.h"

using namespace pelmar;
using namespace pelmar::test;
using namespace std::chrono_literals;

namespace {

// 'E' for a server error's SQLSTATE, 'C' + text for a connection error, "ok" for success.
template <typename T> std::string outcome(const SessionResult<T> &result)
{
    if (result.hasValue())
        return "ok";
    if (const DatabaseError *error = result.error().databaseError())
        return "E" + error->code.value_or("?");
    return "C" + errorMessage(result.error());
}

} // namespace

TEST(PostgresSession, AuthenticationMatrix)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    enum class Password { right, wrong, missing };
    const std::vector<std::string> users = {"PG_TRUST_USER", "PG_PASSWORD_USER", "PG_MD5_USER", "PG_SCRAM_USER",
                                            "PG_TLS_USER"};
    const std::vector<TLSMode> modes = {TLSMode::disabled, TLSMode::preferred, TLSMode::required, TLSMode::verifyFull};
    for (const std::string &user : users) {
        for (TLSMode mode : modes) {
            for (Password password : {Password::right, Password::wrong, Password::missing}) {
                ConnectParameters parameters = postgresParameters(user, mode);
                if (mode == TLSMode::verifyFull)
                    parameters.tlsFiles = TLSFiles{std::nullopt, std::nullopt, env("TLS_CA")};
                if (password == Password::wrong)
                    parameters.password = "not-" + *parameters.password;
                if (password == Password::missing)
                    parameters.password.reset();

                std::string expected = "ok";
                if (user == "PG_TLS_USER" && mode == TLSMode::disabled)
                    expected = "E28000"; // pg_hba.conf refuses this role without encryption
                else if (user != "PG_TRUST_USER" && password == Password::wrong)
                    expected = "E28P01";
                else if (user != "PG_TRUST_USER" && password == Password::missing)
                    expected = "CServe una password per questo database.";

                SCOPED_TRACE(user + " tls=" + std::to_string(int(mode)) + " password=" + std::to_string(int(password)));
                auto session = PostgresSession::open(parameters);
                ASSERT_EQ(outcome(session), expected);
                if (!session)
                    continue;
                std::string ssl =
                    firstText(**session, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
                EXPECT_EQ(ssl, mode == TLSMode::disabled ? "false" : "true");
                EXPECT_EQ(firstText(**session, "SELECT current_setting('application_name')"), "Pelmar");
                (*session)->close();
            }
        }
    }

    // A man in the middle refuses TLS: the server's cleartext password request is refused
    // unless the profile chose plain text; MD5 and SCRAM go on (they never send the password).
    CuttingProxy middle(envPort("PG_PORT"));
    middle.refusePostgresTLS();
    struct Plain {
        const char *user;
        TLSMode mode;
        const char *expected;
    };
    for (const Plain &c :
         {Plain{"PG_PASSWORD_USER", TLSMode::preferred, "refused"}, Plain{"PG_PASSWORD_USER", TLSMode::disabled, "ok"},
          Plain{"PG_MD5_USER", TLSMode::preferred, "ok"}, Plain{"PG_SCRAM_USER", TLSMode::preferred, "ok"}}) {
        SCOPED_TRACE(std::string(c.user) + " tls=" + std::to_string(int(c.mode)));
        ConnectParameters parameters = postgresParameters(c.user, c.mode);
        parameters.endpoint = WireEndpoint::tcp("127.0.0.1", middle.port());
        auto session = PostgresSession::open(parameters);
        if (std::string(c.expected) == "ok") {
            ASSERT_EQ(outcome(session), "ok");
            EXPECT_EQ(firstText(**session, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "false");
            (*session)->close();
        } else {
            ASSERT_FALSE(session.hasValue());
            ASSERT_TRUE(session.error().connectionError());
            EXPECT_EQ(session.error().connectionError()->kind(), ConnectionError::Kind::authentication);
            EXPECT_NE(errorMessage(session.error()).find("password in chiaro"), std::string::npos)
                << errorMessage(session.error());
        }
    }

    // Verification against the system's trust roots refuses the test CA's certificate.
    ConnectParameters untrusted = postgresParameters("PG_SCRAM_USER", TLSMode::verifyFull);
    auto refused = PostgresSession::open(untrusted);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_TRUE(refused.error().connectionError()) << errorMessage(refused.error());

    // A unix socket never negotiates TLS, whatever the mode asks.
    ConnectParameters local = postgresParameters("PG_SUPERUSER", TLSMode::verifyFull);
    local.endpoint = WireEndpoint::unixSocket(env("PG_SOCKET_DIR") + "/.s.PGSQL." + env("PG_PORT"));
    auto viaSocket = PostgresSession::open(local);
    ASSERT_EQ(outcome(viaSocket), "ok");
    EXPECT_EQ(firstText(**viaSocket, "SELECT current_user"), env("PG_SUPERUSER"));
    (*viaSocket)->close();

    // The URL form names the socket's folder; the file in it carries the port.
    auto url = ConnectionURL::parse("postgres://" + env("PG_SUPERUSER") + "@/" + env("PG_DB") +
                                    "?host=" + env("PG_SOCKET_DIR") + "&port=" + env("PG_PORT"));
    ASSERT_TRUE(url.hasValue());
    ConnectionProfile profile;
    url->apply(profile);
    ASSERT_EQ(profile.socketPath, env("PG_SOCKET_DIR"));
    auto viaFolder = PostgresSession::open(ConnectParameters(profile, env("PASSWORD"), std::nullopt));
    ASSERT_EQ(outcome(viaFolder), "ok");
    EXPECT_EQ(firstText(**viaFolder, "SELECT current_user"), env("PG_SUPERUSER"));
    (*viaFolder)->close();
}

TEST(PostgresSession, OpensReadOnlyAndReportsItsEngineAndVersion)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    ConnectParameters parameters = postgresParameters();
    parameters.readOnly = true;
    parameters.engine = DatabaseEngine::cockroachdb;
    auto session = openPostgres(parameters);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->engine(), DatabaseEngine::cockroachdb);
    EXPECT_EQ(firstText(*session, "SHOW default_transaction_read_only"), "on");
    EXPECT_EQ(outcome(session->execute("CREATE TABLE refused_here (x int)", std::nullopt)), "E25006");
    // Not a postgresql profile: the version is read with version() and cut before " (".
    std::string version = session->serverVersion();
    EXPECT_EQ(version.rfind("PostgreSQL 15.", 0), 0u) << version;
    EXPECT_EQ(version.find(" ("), std::string::npos) << version;
    session->close();

    auto plain = openPostgres(postgresParameters());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->serverVersion(), "PostgreSQL " + firstText(*plain, "SHOW server_version"));
    EXPECT_EQ(plain->currentDatabase(), env("PG_DB"));
    EXPECT_TRUE(plain->ping().hasValue());
    plain->close();
}

TEST(PostgresSession, VersionTextsOfOtherEngines)
{
    struct Case {
        std::string version;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu, built 2023/09/27 01:53:43, go1.19.13)",
         "CockroachDB CCL v23.1.11"},
        {"PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 20041017 (Red Hat 3.4.2-6.fc3), "
         "Redshift 1.0.77467",
         "PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc"},
        {"PostgreSQL 16.2", "PostgreSQL 16.2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PostgresSession::versionText(c.version), c.expected);
}

TEST(PostgresSession, TypesCellsByOID)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->execute("SET TIME ZONE 'Europe/Rome'", std::nullopt).hasValue());
    struct Case {
        std::string expression;
        std::string typeName;
        DBValue expected;
        bool numeric = false;
    };
    const std::uint8_t twoBytes[] = {10, 11};
    std::vector<Case> cases = {
        {"1::int2", "smallint", DBValue::number("1"), true},
        {"(-2147483648)::int4", "integer", DBValue::number("-2147483648"), true},
        {"9223372036854775807::int8", "bigint", DBValue::number("9223372036854775807"), true},
        {"123456789012345678901234567890.123::numeric", "numeric",
         DBValue::number("123456789012345678901234567890.123"), true},
        {"1.5::float8", "double precision", DBValue::number("1.5"), true},
        {"'NaN'::float4", "real", DBValue::number("NaN"), true},
        {"12.34::money", "money", DBValue::number("$12.34"), true},
        {"42::oid", "oid", DBValue::number("42"), true},
        {"'caffè ☕'::text", "text", DBValue::text("caffè ☕")},
        {"''::varchar(10)", "character varying", DBValue::text("")},
        {"'ab'::char(4)", "character", DBValue::text("ab  ")},
        {"'\\x0a0b'::bytea", "bytea", DBValue::bytes(std::span<const std::uint8_t>(twoBytes))},
        {"''::bytea", "bytea", DBValue::bytes(std::span<const std::uint8_t>())},
        {"'{\"a\": [1, 2]}'::json", "json", DBValue::json("{\"a\": [1, 2]}")},
        {"'{\"b\": 1, \"a\": null}'::jsonb", "jsonb", DBValue::json("{\"a\": null, \"b\": 1}")},
        {"ARRAY[1, NULL, 3]", "integer[]", DBValue::text("{1,NULL,3}")},
        {"ARRAY['a b', 'c\"d']", "text[]", DBValue::text("{\"a b\",\"c\\\"d\"}")},
        {"true", "boolean", DBValue::boolean(true)},
        {"false", "boolean", DBValue::boolean(false)},
        {"NULL::boolean", "boolean", DBValue::null()},
        {"NULL::text", "text", DBValue::null()},
        {"timestamptz '2024-03-01 12:00:00+02'", "timestamp with time zone",
         DBValue::temporal("2024-03-01 11:00:00+01")},
        {"timestamp '2024-07-01 23:59:59.5'", "timestamp without time zone",
         DBValue::temporal("2024-07-01 23:59:59.5")},
        {"date '2024-02-29'", "date", DBValue::temporal("2024-02-29")},
        {"time '08:30'", "time without time zone", DBValue::temporal("08:30:00")},
        {"timetz '08:30+02'", "time with time zone", DBValue::temporal("08:30:00+02")},
        {"interval '1 year 2 months 3 days 04:05:06'", "interval", DBValue::temporal("1 year 2 mons 3 days 04:05:06")},
        {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "uuid", DBValue::text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
        {"'10.0.0.1/8'::inet", "inet", DBValue::text("10.0.0.1/8")},
    };
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < cases.size(); ++i)
        sql += (i ? ", " : "") + cases[i].expression + " AS c" + std::to_string(i);
    auto result = session->execute(sql, std::nullopt);
    ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
    ASSERT_EQ(result->rows.size(), 1u);
    ASSERT_EQ(result->rows[0].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].expression);
        EXPECT_EQ(result->columns[i].name, "c" + std::to_string(i));
        EXPECT_EQ(result->columns[i].typeName, cases[i].typeName);
        EXPECT_EQ(result->columns[i].isNumeric, cases[i].numeric);
        EXPECT_EQ(result->rows[0][i].kind(), cases[i].expected.kind());
        EXPECT_EQ(result->rows[0][i], cases[i].expected) << result->rows[0][i].cellText();
        EXPECT_FALSE(result->columns[i].originID);
    }
    EXPECT_EQ(result->commandTag, "SELECT 1");
    EXPECT_FALSE(result->affectedRows);
    EXPECT_FALSE(result->isTruncated);
    session->close();
}

TEST(PostgresSession, RowCapsTagsAndAffectedRows)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    struct Case {
        std::string sql;
        std::optional<std::int64_t> cap;
        std::size_t rows;
        bool truncated;
    };
    std::vector<Case> cases = {
        {"SELECT generate_series(1, 1500)", 1000, 1000, true},
        {"SELECT generate_series(1, 1500)", std::nullopt, 1500, false},
        {"SELECT generate_series(1, 3)", 3, 3, false},
        {"SELECT generate_series(1, 3)", 1, 1, true},
        {"SELECT generate_series(1, 3)", 0, 0, true},
        {"SELECT 1 WHERE false", 0, 0, false},
    };
    for (const auto &c : cases) {
        auto result = session->execute(c.sql, c.cap);
        ASSERT_TRUE(result.hasValue());
        EXPECT_EQ(result->rows.size(), c.rows) << c.sql;
        EXPECT_EQ(result->isTruncated, c.truncated) << c.sql;
        if (c.rows) {
            EXPECT_EQ(result->rows.back()[0], DBValue::number(std::to_string(c.rows)));
        }
    }

    const std::string table = uniqueName("pg_rows");
    ASSERT_TRUE(session->execute("CREATE TEMP TABLE " + table + " (id int, note text)", std::nullopt).hasValue());
    auto inserted =
        session->execute("INSERT INTO " + table + " SELECT g, 'n' FROM generate_series(1, 5) g", std::nullopt);
    ASSERT_TRUE(inserted.hasValue());
    EXPECT_EQ(inserted->commandTag, "INSERT 0 5");
    EXPECT_EQ(inserted->affectedRows, 5);
    EXPECT_TRUE(inserted->columns.empty());
    auto returning = session->execute("UPDATE " + table + " SET note = 'm' WHERE id <= 2 RETURNING id", std::nullopt);
    ASSERT_TRUE(returning.hasValue());
    EXPECT_EQ(returning->rows.size(), 2u);
    EXPECT_FALSE(returning->affectedRows) << "a statement with a row set reports no affected rows";
    auto created = session->execute("CREATE TEMP TABLE " + table + "_b (x int)", std::nullopt);
    ASSERT_TRUE(created.hasValue());
    EXPECT_EQ(created->commandTag, "CREATE TABLE");
    EXPECT_FALSE(created->affectedRows);
    auto empty = session->execute("-- only a comment", std::nullopt);
    ASSERT_TRUE(empty.hasValue());
    EXPECT_FALSE(empty->commandTag);

    // Rows read from a table carry their origin; columnOrigins names the tables.
    const std::string other = table + "_c";
    ASSERT_TRUE(session->execute("CREATE TEMP TABLE " + other + " (id int, note text)", std::nullopt).hasValue());
    auto joined = session->execute("SELECT a.note, b.note, 1 AS computed FROM " + table + " a LEFT JOIN " + other +
                                       " b ON b.id = a.id",
                                   std::nullopt);
    ASSERT_TRUE(joined.hasValue());
    ASSERT_TRUE(joined->columns[0].originID && joined->columns[1].originID);
    EXPECT_FALSE(joined->columns[2].originID);
    auto origins = session->columnOrigins(*joined);
    ASSERT_EQ(origins.size(), 3u);
    ASSERT_TRUE(origins[0] && origins[1]);
    EXPECT_EQ(origins[0]->table, table);
    EXPECT_EQ(origins[0]->column, "note");
    EXPECT_EQ(origins[1]->table, other);
    EXPECT_EQ(origins[0]->schema, origins[1]->schema);
    EXPECT_FALSE(origins[2]);
    session->close();
}

TEST(PostgresSession, RowCapStopsTheServerAndClosesThePortal)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    // Row 1,002 would fail: under a cap of 1,000 the server stops after row 1,001.
    const std::string failingLate = "SELECT g, CASE WHEN g > 1001 THEN 1 / (g - g) END AS late "
                                    "FROM generate_series(1, 100000) AS g";
    auto capped = session->execute(failingLate, 1000);
    ASSERT_TRUE(capped.hasValue()) << errorMessage(capped.error());
    EXPECT_EQ(capped->rows.size(), 1000u);
    EXPECT_TRUE(capped->isTruncated);
    EXPECT_FALSE(session->execute(failingLate, std::nullopt).hasValue()) << "uncapped, every row is computed";

    // Inside a transaction block the stopped portal is closed: the transaction goes on, and a
    // write under a cap runs whole.
    const std::string table = uniqueName("pg_portal");
    for (const std::string &sql : std::vector<std::string>{"BEGIN", "CREATE TEMP TABLE " + table + " (id int)"})
        ASSERT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql;
    ASSERT_TRUE(session->execute("SELECT generate_series(1, 50)", 10).hasValue());
    auto inserted = session->execute("INSERT INTO " + table + " SELECT generate_series(1, 50) RETURNING id", 10);
    ASSERT_TRUE(inserted.hasValue());
    EXPECT_EQ(inserted->rows.size(), 10u);
    EXPECT_TRUE(inserted->isTruncated);
    auto count = session->execute("SELECT count(*) FROM " + table, std::nullopt);
    ASSERT_TRUE(count.hasValue());
    EXPECT_EQ(count->rows.front().front().stringValue(), "50");
    EXPECT_EQ(session->isInTransaction(), std::optional<bool>(true));
    ASSERT_TRUE(session->execute("ROLLBACK", std::nullopt).hasValue());
    session->close();
}

TEST(PostgresSession, ScriptsCopyNoticesAndNotifications)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);

    // One statement at a time: a text of several is the server's error, and nothing of it runs.
    const std::string table = uniqueName("pg_script");
    auto several = session->execute("CREATE TEMP TABLE " + table + " (x int); SELECT 2", std::nullopt);
    EXPECT_EQ(outcome(several), "E42601");
    EXPECT_EQ(outcome(session->execute("SELECT * FROM " + table, std::nullopt)), "E42P01");
    // A routine body full of semicolons is one statement.
    auto body =
        session->execute("DO $$BEGIN RAISE NOTICE 'primo; secondo'; RAISE WARNING 'attento'; END$$", std::nullopt);
    ASSERT_TRUE(body.hasValue()) << errorMessage(body.error());
    EXPECT_EQ(body->messages, (std::vector<std::string>{"NOTICE: primo; secondo", "WARNING: attento"}));
    auto next = session->execute("SELECT 1", std::nullopt);
    ASSERT_TRUE(next.hasValue());
    EXPECT_TRUE(next->messages.empty()) << "notices belong to the statement that raised them";
    // Notices without end keep a bounded number and count the rest.
    auto flood = session->execute("DO $$BEGIN FOR i IN 1..5000 LOOP RAISE NOTICE 'n %', i; END LOOP; END$$", 10);
    ASSERT_TRUE(flood.hasValue()) << errorMessage(flood.error());
    ASSERT_EQ(flood->messages.size(), PGConnection::noticesKept + 1);
    EXPECT_EQ(flood->messages.front(), "NOTICE: n 1");
    EXPECT_EQ(flood->messages[PGConnection::noticesKept - 1], "NOTICE: n " + std::to_string(PGConnection::noticesKept));
    EXPECT_EQ(flood->messages.back(),
              "… e altri " + std::to_string(5000 - PGConnection::noticesKept) + " messaggi del server, non mostrati.");
    EXPECT_TRUE(session->execute("SELECT 1", std::nullopt)->messages.empty());

    ASSERT_TRUE(session->execute("LISTEN pelmar_jobs", std::nullopt).hasValue());
    auto notified = session->execute("NOTIFY pelmar_jobs, 'fatto'", std::nullopt);
    ASSERT_TRUE(notified.hasValue());
    EXPECT_EQ(notified->messages, (std::vector<std::string>{"NOTIFY pelmar_jobs: fatto"}));

    auto copy = session->execute("COPY (SELECT g, 'riga ' || g FROM generate_series(1, 5) g) TO STDOUT", std::nullopt);
    ASSERT_TRUE(copy.hasValue());
    ASSERT_EQ(copy->columns.size(), 1u);
    EXPECT_EQ(copy->columns[0].name, "COPY");
    EXPECT_EQ(copy->columns[0].typeName, "text");
    ASSERT_EQ(copy->rows.size(), 5u);
    EXPECT_EQ(copy->rows[0][0], DBValue::text("1\triga 1"));
    EXPECT_EQ(copy->commandTag, "COPY 5");
    auto capped = session->execute("COPY (SELECT generate_series(1, 100000)) TO STDOUT", 10);
    ASSERT_TRUE(capped.hasValue());
    EXPECT_EQ(capped->rows.size(), 10u);
    EXPECT_TRUE(capped->isTruncated);
    ASSERT_TRUE(session->execute("CREATE TEMP TABLE " + table + " (x int)", std::nullopt).hasValue());
    auto refused = session->execute("COPY " + table + " FROM STDIN", std::nullopt);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_TRUE(refused.error().databaseError());
    EXPECT_NE(refused.error().databaseError()->message.find("COPY FROM STDIN non è supportato da Pelmar"),
              std::string::npos)
        << refused.error().databaseError()->message;
    EXPECT_EQ(firstText(*session, "SELECT 'still in step'"), "still in step");

    // The simple protocol of the session's own statements answers a script statement by statement.
    auto wire = WireConnection::open(WireEndpoint::tcp(env("PG_HOST"), envPort("PG_PORT")), 5s);
    ASSERT_TRUE(wire.hasValue());
    PGConnection connection(std::shared_ptr<WireConnection>(std::move(wire).value()));
    ASSERT_TRUE(connection.startup(env("PG_SCRAM_USER"), env("PG_DB"), env("PASSWORD"), false).hasValue());
    auto results = connection.simpleQuery("SELECT 1; SELECT 2; ; SELECT 'x' WHERE false", std::nullopt);
    ASSERT_TRUE(results.hasValue());
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].commandTag, "SELECT 1");
    EXPECT_EQ((*results)[1].rows.at(0).at(0), DBValue::text("2"));
    EXPECT_EQ((*results)[2].commandTag, "SELECT 0");
    auto failing = connection.simpleQuery("SELECT 1; SELECT 1/0; SELECT 3", std::nullopt);
    ASSERT_FALSE(failing.hasValue());
    EXPECT_EQ(failing.error().databaseError()->code, "22012");
    connection.close();
    session->close();
}

// A statement without a row cap goes as one simple Query message, a capped one through the
// extended protocol (only its Execute takes a cap): both read the same columns, cells, NULLs, tags
// and notices. Which protocol ran shows in how the server refuses a parameter it was not given:
// "there is no parameter $1" (42P02) in a simple query, a Bind without the value its statement
// needs (08P01) in an extended one. A text that holds a semicolon anywhere but at its end goes the extended way, so
// that a second statement is still refused and never runs.
TEST(PostgresSession, UncappedStatementsTakeTheSimpleProtocolWithTheSameAnswers)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const std::string table = uniqueName("pg_simple");
    ASSERT_TRUE(session->execute("CREATE TEMP TABLE " + table + " (id int, label text, doc jsonb)", std::nullopt));

    EXPECT_EQ(outcome(session->execute("SELECT $1::int", std::nullopt)), "E42P02");
    EXPECT_EQ(outcome(session->execute("SELECT $1", 10)), "E08P01");
    EXPECT_EQ(outcome(session->execute("SELECT $1 ;  \n;", std::nullopt)), "E42P02");
    EXPECT_EQ(outcome(session->execute("SELECT $1, ';'", std::nullopt)), "E08P01");

    const std::vector<std::string> statements = {
        "SELECT 1::int2 AS a, NULL::text AS b, 'x;y' AS c, true AS d, 1.50::numeric AS e, '{\"k\": [1]}'::jsonb AS f, "
        "'\\x00ff'::bytea AS g, date '2024-02-29' AS h, ARRAY[1, NULL] AS i",
        "SELECT 1 WHERE false",
        "INSERT INTO " + table + " SELECT g, 'r' || g, NULL FROM generate_series(1, 3) g",
        "UPDATE " + table + " SET label = NULL WHERE id = 2",
        "SELECT * FROM " + table + " ORDER BY id;",
        "DROP TABLE IF EXISTS " + table + "_nosuch",
        "  ",
        "COPY (SELECT id, label FROM " + table + " ORDER BY id) TO STDOUT",
    };
    for (const std::string &sql : statements) {
        SCOPED_TRACE(sql);
        auto simple = session->execute(sql, std::nullopt);
        ASSERT_TRUE(simple.hasValue()) << errorMessage(simple.error());
        auto extended = session->execute(sql, 1000);
        ASSERT_TRUE(extended.hasValue()) << errorMessage(extended.error());
        EXPECT_EQ(simple->columns, extended->columns);
        EXPECT_EQ(simple->rows, extended->rows);
        EXPECT_EQ(simple->commandTag, extended->commandTag);
        EXPECT_EQ(simple->affectedRows, extended->affectedRows);
        EXPECT_EQ(simple->messages, extended->messages);
        EXPECT_FALSE(simple->isTruncated);
    }
    auto notice = session->execute("DROP TABLE IF EXISTS " + table + "_nosuch", std::nullopt);
    ASSERT_TRUE(notice.hasValue());
    ASSERT_EQ(notice->messages.size(), 1u);
    EXPECT_TRUE(notice->messages[0].starts_with("NOTICE: ")) << notice->messages[0];

    // Two statements in one text: refused whole, as before, and the first did not run.
    EXPECT_EQ(outcome(session->execute("DELETE FROM " + table + "; SELECT 1", std::nullopt)), "E42601");
    EXPECT_EQ(firstText(*session, "SELECT count(*) FROM " + table), "6") << "each INSERT above ran once";

    // An error after rows, inside a transaction: the statement fails, the transaction is aborted
    // until its end, and the session stays in step with the server.
    ASSERT_TRUE(session->execute("BEGIN", std::nullopt));
    EXPECT_EQ(outcome(session->execute("SELECT 1 / (3 - g) FROM generate_series(1, 5) g", std::nullopt)), "E22012");
    EXPECT_EQ(session->isInTransaction(), true);
    EXPECT_EQ(outcome(session->execute("SELECT 1", std::nullopt)), "E25P02");
    ASSERT_TRUE(session->execute("ROLLBACK", std::nullopt));
    EXPECT_EQ(session->isInTransaction(), false);
    EXPECT_EQ(firstText(*session, "SELECT 'in step'"), "in step");

    // Texts of every length go out whole, the short ones after a long one as well.
    const std::string letters(100'000, 'x');
    const std::vector<std::pair<std::string, std::string>> byLength = {
        {"SELECT length('" + letters + "')", "100000"},
        {"SELECT 'short'", "short"},
        {"SELECT length('" + letters.substr(0, 5'000) + "') -- " + letters.substr(0, 70'000), "5000"},
        {"SELECT 1", "1"},
    };
    for (const auto &[sql, expected] : byLength)
        EXPECT_EQ(firstText(*session, sql), expected) << sql.size() << " bytes";

    // Streamed, the rows of a simple query reach the sink in batches while it runs; a failure
    // after some of them is the statement's.
    test::CollectingSink all;
    auto streamed = session->executeStreaming("SELECT g AS n FROM generate_series(1, 20000) g", all);
    ASSERT_TRUE(streamed.hasValue()) << errorMessage(streamed.error());
    EXPECT_TRUE(streamed->rows.empty());
    EXPECT_EQ(all.count, 20000u);
    EXPECT_GT(all.calls, 1u);
    ASSERT_EQ(all.names.size(), 1u);
    EXPECT_EQ(all.names[0].name, "n");
    test::CollectingSink cut;
    auto failed =
        session->executeStreaming("SELECT 1 / (15000 - g) FROM generate_series(1, 20000) g", cut);
    EXPECT_EQ(outcome(failed), "E22012");
    EXPECT_GT(cut.count, 0u);
    EXPECT_LT(cut.count, 15000u);
    EXPECT_EQ(firstText(*session, "SELECT 'still in step'"), "still in step");
    session->close();
}

TEST(PostgresSession, CancelStopsOnlyTheRunningStatement)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto watcher = openPostgres(postgresParameters());
    ASSERT_TRUE(watcher);
    for (TLSMode mode : {TLSMode::disabled, TLSMode::required}) {
        SCOPED_TRACE(int(mode));
        auto session = openPostgres(postgresParameters("PG_SCRAM_USER", mode));
        ASSERT_TRUE(session);
        const std::string pid = firstText(*session, "SELECT pg_backend_pid()");
        session->cancel(); // nothing runs: nothing is sent
        EXPECT_EQ(outcome(session->execute("SELECT pg_sleep(0.3)", std::nullopt)), "ok");

        const auto start = std::chrono::steady_clock::now();
        auto running =
            std::async(std::launch::async, [&] { return session->execute("SELECT pg_sleep(30)", std::nullopt); });
        // Once the server runs it (a cancel before that would be dropped by the server).
        for (int i = 0; i < 500; ++i) {
            if (firstText(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                        " AND state = 'active' AND query = 'SELECT pg_sleep(30)'") == "1")
                break;
            std::this_thread::sleep_for(20ms);
        }
        session->cancel();
        auto cancelled = running.get();
        EXPECT_EQ(outcome(cancelled), "E57014");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        // The next statement is untouched, even when it starts right away and runs a while.
        EXPECT_EQ(outcome(session->execute("SELECT pg_sleep(1)", std::nullopt)), "ok");
        EXPECT_EQ(firstText(*session, "SELECT 7"), "7");
        session->close();
    }
    watcher->close();
}

TEST(PostgresSession, ReopensAfterTheServerEndsTheBackend)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto admin = openSuperuser();
    ASSERT_TRUE(admin);
    auto kill = [&](PostgresSession &session) {
        std::string pid = firstText(session, "SELECT pg_backend_pid()");
        EXPECT_EQ(firstText(*admin, "SELECT pg_terminate_backend(" + pid + ")"), "true");
        for (int i = 0; i < 100; ++i) {
            if (firstText(*admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0")
                break;
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(100ms);
        return pid;
    };

    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    // The statement after the kill reopens first when the end has reached the client; when it
    // races the end, that one statement fails with a connection error and the next one reopens.
    std::string before = kill(*session);
    auto after = session->execute("SELECT pg_backend_pid()", std::nullopt);
    if (!after) {
        EXPECT_TRUE(after.error().connectionError()) << errorMessage(after.error());
        after = session->execute("SELECT pg_backend_pid()", std::nullopt);
    }
    ASSERT_TRUE(after.hasValue()) << errorMessage(after.error());
    EXPECT_NE(after->rows.at(0).at(0).stringValue(), before) << "the statement runs on a new backend";
    EXPECT_EQ(session->isInTransaction(), false);

    // With a transaction open, its loss is reported once, either way; the next statement reconnects.
    ASSERT_TRUE(session->execute("BEGIN", std::nullopt).hasValue());
    EXPECT_EQ(session->isInTransaction(), true);
    kill(*session);
    auto lost = session->execute("SELECT 1", std::nullopt);
    ASSERT_FALSE(lost.hasValue());
    ASSERT_TRUE(lost.error().connectionError());
    EXPECT_EQ(errorMessage(lost.error()), transactionLostText);
    EXPECT_EQ(firstText(*session, "SELECT 2"), "2");
    EXPECT_EQ(session->isInTransaction(), false);

    // Catalogue queries reopen as well.
    kill(*session);
    EXPECT_TRUE(session->schemas().hasValue());
    session->close();
    admin->close();
}

TEST(PostgresSession, TransactionsAreCheckedAndRolledBack)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const std::string table = uniqueName("pg_tx");
    ASSERT_TRUE(session->execute("CREATE TABLE " + table + " (id int PRIMARY KEY)", std::nullopt).hasValue());
    auto count = [&] { return firstText(*session, "SELECT count(*) FROM " + table); };
    auto insert = [&](int id) { return "INSERT INTO " + table + " VALUES (" + std::to_string(id) + ")"; };

    std::vector<std::string> seen;
    auto record = [&](const std::string &statement, const QueryResult &result) -> SessionResult<void> {
        seen.push_back(statement + " -> " + std::to_string(result.affectedRows.value_or(-1)));
        return {};
    };
    EXPECT_EQ(outcome(session->executeAtomically({insert(1), insert(1), insert(2)}, record)), "E23505");
    EXPECT_EQ(seen, (std::vector<std::string>{insert(1) + " -> 1"}));
    EXPECT_EQ(count(), "0");
    EXPECT_EQ(session->isInTransaction(), false);

    auto refuseLast = [&](const std::string &statement, const QueryResult &) -> SessionResult<void> {
        if (statement == insert(3))
            return unexpected(SessionError(Error("verifica non riuscita")));
        return {};
    };
    auto refused = session->executeAtomically({insert(2), insert(3)}, refuseLast);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(errorMessage(refused.error()), "verifica non riuscita");
    EXPECT_EQ(count(), "0");
    EXPECT_TRUE(session->ping().hasValue()) << "a refused check leaves the connection usable";

    EXPECT_EQ(outcome(session->executeAtomically({insert(4), insert(5)}, record)), "ok");
    EXPECT_EQ(count(), "2");
    EXPECT_EQ(outcome(session->executeAtomically({}, record)), "ok");
    // A statement's rows reach the handler in full, as a check that reads them needs.
    std::size_t seenRows = 0;
    EXPECT_EQ(
        outcome(session->executeAtomically({"SELECT id FROM " + table},
                                           [&](const std::string &, const QueryResult &result) -> SessionResult<void> {
                                               seenRows = result.rows.size();
                                               return {};
                                           })),
        "ok");
    EXPECT_EQ(seenRows, 2u);

    ASSERT_TRUE(session->execute("BEGIN", std::nullopt).hasValue());
    EXPECT_EQ(session->isInTransaction(), true);
    EXPECT_EQ(outcome(session->execute("SELECT 1/0", std::nullopt)), "E22012");
    EXPECT_EQ(session->isInTransaction(), true) << "a failed transaction block is still open";
    ASSERT_TRUE(session->execute("ROLLBACK", std::nullopt).hasValue());
    EXPECT_EQ(session->isInTransaction(), false);
    ASSERT_TRUE(session->execute("DROP TABLE " + table, std::nullopt).hasValue());
    session->close();
}

TEST(PostgresSession, SwitchesDatabase)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->useDatabase(env("PG_DB")).hasValue());
    auto databases = session->databases();
    ASSERT_TRUE(databases.hasValue());
    EXPECT_NE(std::find(databases->begin(), databases->end(), "postgres"), databases->end());
    EXPECT_EQ(std::find(databases->begin(), databases->end(), "template0"), databases->end());

    EXPECT_EQ(outcome(session->useDatabase("pelmar_no_such_database")), "E3D000");
    EXPECT_EQ(session->currentDatabase(), env("PG_DB"));
    EXPECT_EQ(firstText(*session, "SELECT current_database()"), env("PG_DB"));

    ASSERT_TRUE(session->useDatabase("postgres").hasValue());
    EXPECT_EQ(session->currentDatabase(), "postgres");
    EXPECT_EQ(firstText(*session, "SELECT current_database()"), "postgres");
    auto typed = session->execute("SELECT 1::int4", std::nullopt);
    ASSERT_TRUE(typed.hasValue());
    EXPECT_EQ(typed->columns[0].typeName, "integer") << "type names are read again for the new database";
    session->close();
}

TEST(PostgresSession, DialectFollowsStandardConformingStrings)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const std::vector<std::string> values = {"plain",        "it's",    "back\\slash", "\\'; SELECT 'broken out",
                                             "ends with \\", "\\\\''\\"};
    auto roundTrips = [&] {
        for (const std::string &value : values) {
            std::string literal = session->dialect().quoteLiteral(value);
            auto result = session->execute("SELECT " + literal + " AS v", std::nullopt);
            ASSERT_TRUE(result.hasValue()) << literal << ": " << errorMessage(result.error());
            ASSERT_EQ(result->rows.size(), 1u) << literal;
            ASSERT_EQ(result->columns.size(), 1u) << literal;
            EXPECT_EQ(result->rows[0][0], DBValue::text(value)) << literal;
        }
    };
    EXPECT_FALSE(session->dialect().backslashEscapes);
    roundTrips();
    ASSERT_TRUE(session->execute("SET standard_conforming_strings = off", std::nullopt).hasValue());
    EXPECT_TRUE(session->dialect().backslashEscapes) << "the server's ParameterStatus changes the quoting";
    roundTrips();
    ASSERT_TRUE(session->execute("SET standard_conforming_strings = on", std::nullopt).hasValue());
    EXPECT_FALSE(session->dialect().backslashEscapes);
    roundTrips();
    session->close();
}

TEST(PostgresSession, RefusesANulInStatementTextBeforeSendingIt)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const std::string table = uniqueName("pg_nul");
    ASSERT_TRUE(session->execute("CREATE TABLE " + table + " (id int)", std::nullopt).hasValue());
    ASSERT_TRUE(session->execute("INSERT INTO " + table + " VALUES (1), (2)", std::nullopt).hasValue());
    // Read up to the 0 byte, each would delete every row.
    const std::string cut = "DELETE FROM " + table + std::string(1, '\0') + " WHERE id = 1";
    auto refused = session->execute(cut, std::nullopt);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(errorMessage(refused.error()), nulInStatementText);
    auto atomic =
        session->executeAtomically({"INSERT INTO " + table + " VALUES (3)", cut},
                                   [](const std::string &, const QueryResult &) -> SessionResult<void> { return {}; });
    ASSERT_FALSE(atomic.hasValue());
    EXPECT_EQ(errorMessage(atomic.error()), nulInStatementText);
    EXPECT_EQ(firstText(*session, "SELECT string_agg(id::text, ',' ORDER BY id) FROM " + table), "1,2");
    ASSERT_TRUE(session->execute("DROP TABLE " + table, std::nullopt).hasValue());
    session->close();
}

TEST(PostgresSession, KeepsTheClientEncodingUTF8)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const std::string restored =
        "La codifica del client è stata riportata a UTF8: Pelmar invia e legge i testi solo in UTF-8.";
    for (const char *change : {"SET client_encoding = 'LATIN1'", "SET client_encoding TO 'SQL_ASCII'",
                               "SELECT set_config('client_encoding', 'WIN1252', false)"}) {
        SCOPED_TRACE(change);
        auto changed = session->execute(change, std::nullopt);
        ASSERT_TRUE(changed.hasValue()) << errorMessage(changed.error());
        EXPECT_NE(std::find(changed->messages.begin(), changed->messages.end(), restored), changed->messages.end());
        EXPECT_EQ(firstText(*session, "SHOW client_encoding"), "UTF8");
        // Read and written as UTF-8, as before.
        EXPECT_EQ(firstText(*session, "SELECT 'caffè €' || chr(233)"), "caffè €é");
    }
    auto plain = session->execute("SELECT 1", std::nullopt);
    ASSERT_TRUE(plain.hasValue());
    EXPECT_TRUE(plain->messages.empty());
    session->close();
}

namespace {

// "ok:" + the first cell of each statement's last result, or "E" + its SQLSTATE.
std::vector<std::string> outcomes(const PGConnection::StatementOutcomes &each)
{
    std::vector<std::string> texts;
    for (const auto &outcome : each) {
        if (!outcome) {
            const DatabaseError *error = outcome.error().databaseError();
            texts.push_back("E" + (error ? error->code.value_or("?") : std::string("!")));
        } else if (outcome->empty() || outcome->back().rows.size() == 0) {
            texts.push_back("ok:");
        } else {
            texts.push_back("ok:" + outcome->back().rows.at(0).at(0).stringValue().value_or("NULL"));
        }
    }
    return texts;
}

} // namespace

// A pipeline sends every statement before it reads a reply, each with a Sync of its own: an error,
// at parse or at run time, or a cancel ends only its own statement, each answer goes to its own
// statement, and the connection stays in step for what follows.
TEST(PostgresSession, PipelinedStatementsAnswerOneByOne)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto connection = openPGConnection();
    ASSERT_TRUE(connection);
    CancelGuard guard;
    struct Case {
        const char *name;
        std::vector<std::string> sqls;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"all answer", {"SELECT 1", "SELECT 'b'", "SELECT NULL", "SELECT 4 WHERE false"},
         {"ok:1", "ok:b", "ok:NULL", "ok:"}},
        {"a failure at run time", {"SELECT 1", "SELECT 1/0", "SELECT 3"}, {"ok:1", "E22012", "ok:3"}},
        {"a failure at parse time", {"SELEC 1", "SELECT 2"}, {"E42601", "ok:2"}},
        {"the last one fails", {"SELECT 1", "SELECT * FROM no_such_table_here"}, {"ok:1", "E42P01"}},
        {"one statement", {"SELECT 'alone'"}, {"ok:alone"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto answered = connection->pipelinedQueries(c.sqls, PGConnection::Cells::text, guard);
        ASSERT_TRUE(answered.hasValue()) << errorMessage(answered.error());
        EXPECT_EQ(outcomes(*answered), c.expected);
        EXPECT_EQ(connection->transactionStatus(), 'I');
        auto next = connection->simpleQuery("SELECT 'in step'", std::nullopt);
        ASSERT_TRUE(next.hasValue());
        EXPECT_EQ(next->back().rows.at(0).at(0).stringValue(), "in step");
    }

    // A cancel that reaches the second statement while it runs ends that one alone.
    auto watcher = openSuperuser();
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(connection->backendKey());
    const std::string pid = std::to_string(connection->backendKey()->processID);
    auto running = std::async(std::launch::async, [&] {
        return connection->pipelinedQueries({"SELECT 1", "SELECT pg_sleep(30)", "SELECT 3"}, PGConnection::Cells::text,
                                            guard);
    });
    for (int i = 0; i < 500; ++i) {
        if (firstText(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                    " AND state = 'active' AND query = 'SELECT pg_sleep(30)'") == "1")
            break;
        std::this_thread::sleep_for(20ms);
    }
    PGConnection::cancel(WireEndpoint::tcp(env("PG_HOST"), envPort("PG_PORT")), *connection->backendKey(),
                         std::nullopt);
    auto cancelled = running.get();
    ASSERT_TRUE(cancelled.hasValue()) << errorMessage(cancelled.error());
    EXPECT_EQ(outcomes(*cancelled), (std::vector<std::string>{"ok:1", "E57014", "ok:3"}));
    auto after = connection->simpleQuery("SELECT 'after the cancel'", std::nullopt);
    ASSERT_TRUE(after.hasValue());
    EXPECT_EQ(after->back().rows.at(0).at(0).stringValue(), "after the cancel");
    connection->close();
    watcher->close();
}

// A link that fails before the pipeline's last reply fails the whole call, not as a server error,
// and the connection is not used again; the session's structure read, sent as one pipeline, then
// reopens and reads again.
TEST(PostgresSession, APipelineCutShortFailsWholeAndTheSessionReopens)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    CuttingProxy cutting(envPort("PG_PORT"));
    auto connection = openPGConnection(cutting.port());
    ASSERT_TRUE(connection);
    CancelGuard guard;
    cutting.cutAfterReplyTo("cut here");
    auto cut = connection->pipelinedQueries({"SELECT 1", "SELECT 'cut here'", "SELECT 3"}, PGConnection::Cells::text,
                                            guard);
    ASSERT_FALSE(cut.hasValue());
    EXPECT_FALSE(isServerError(cut.error()));
    EXPECT_TRUE(cutting.hasCut());
    EXPECT_FALSE(connection->wire().isUsable());
    connection->close();

    auto admin = openSuperuser();
    ASSERT_TRUE(admin);
    const std::string table = "pipeline_cut_" + std::to_string(::getpid());
    ASSERT_TRUE(admin->execute("CREATE TABLE public." + table + " (id int PRIMARY KEY, name text)", std::nullopt));
    ASSERT_TRUE(admin->execute("GRANT SELECT ON public." + table + " TO " + env("PG_SCRAM_USER"), std::nullopt));
    ConnectParameters parameters = postgresParameters();
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", cutting.port());
    auto session = openPostgres(parameters);
    ASSERT_TRUE(session);
    // The marker stands in the structure's column read, the first of its pipeline.
    cutting.cutAfterReplyTo("pg_attrdef");
    auto structure = session->structure({"public", table, DBObjectKind::table});
    EXPECT_TRUE(cutting.hasCut());
    ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
    ASSERT_EQ(structure->columns.size(), 2u);
    EXPECT_EQ(structure->columns[0].name, "id");
    EXPECT_TRUE(structure->columns[0].isPrimaryKey);
    ASSERT_EQ(structure->indexes.size(), 1u);
    EXPECT_TRUE(structure->indexes[0].isPrimary);
    EXPECT_EQ(firstText(*session, "SELECT 'still usable'"), "still usable");
    session->close();
    EXPECT_TRUE(admin->execute("DROP TABLE public." + table, std::nullopt).hasValue());
    admin->close();
}

// Statements a follow-up adds go out at once behind those still running and answer in their
// place; a capped statement ends at its cap, marked cut, and those behind it still answer.
// Statements that share a transaction run in one (what one sets for its transaction the next one
// reads), each still with its own answer; a failure among them skips the rest of them, which
// answer its error, and the next transaction runs. One left open at the end is ended all the
// same, and a follow-up behind it joins it.
TEST(PostgresSession, PipelineFollowUpsCapsAndSharedTransactionsAnswerInOrder)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto connection = openPGConnection();
    ASSERT_TRUE(connection);
    CancelGuard guard;
    using Statement = PGConnection::PipelinedStatement;
    const auto plain = [](const char *sql) { return Statement{sql, PGConnection::Cells::text, std::nullopt}; };
    const Statement capped{"SELECT g FROM generate_series(7, 20) AS g ORDER BY g", PGConnection::Cells::typed, 3};
    const auto shared = [](Statement statement) {
        statement.sharesTransaction = true;
        return statement;
    };
    const Statement set = shared(plain("SELECT set_config('pelmar.shared', 'set', true)"));
    const Statement read = plain("SELECT current_setting('pelmar.shared', true)");
    struct Case {
        const char *name;
        std::vector<Statement> first;
        std::size_t after; // the outcome after which the follow-up comes
        std::vector<Statement> more;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"after the first", {plain("SELECT 1"), plain("SELECT 2")}, 0, {plain("SELECT 'x'"), plain("SELECT 'y'")},
         {"ok:1", "ok:2", "ok:x", "ok:y"}},
        {"after the last", {plain("SELECT 1")}, 0, {plain("SELECT 2")}, {"ok:1", "ok:2"}},
        {"behind a failure", {plain("SELECT 1/0"), plain("SELECT 2")}, 0, {plain("SELECT 3")}, {"E22012", "ok:2", "ok:3"}},
        {"a capped one added", {plain("SELECT 1"), plain("SELECT 2")}, 0, {capped, plain("SELECT 'after'")},
         {"ok:1", "ok:2", "ok:7", "ok:after"}},
        {"none added", {plain("SELECT 1")}, 0, {}, {"ok:1"}},
        {"sharing a transaction", {set, read, read}, 0, {}, {"ok:set", "ok:set", "ok:"}},
        {"a failure among those sharing",
         {shared(plain("SELECT 1")), shared(plain("SELECT 1/0")), shared(plain("SELECT 3")), plain("SELECT 4"),
          plain("SELECT 5")},
         0,
         {},
         {"ok:1", "E22012", "E22012", "E22012", "ok:5"}},
        {"a failure to parse among those sharing", {shared(plain("SELEC 1")), plain("SELECT 2"), plain("SELECT 3")}, 0,
         {}, {"E42601", "E42601", "ok:3"}},
        {"a capped one sharing", {shared(capped), shared(plain("SELECT 'after'")), read}, 0, {},
         {"ok:7", "ok:after", "ok:"}},
        {"left open at the end", {plain("SELECT 1"), shared(plain("SELECT 2"))}, 0, {}, {"ok:1", "ok:2"}},
        {"a follow-up joins one left open", {plain("SELECT 1"), set}, 0, {read}, {"ok:1", "ok:set", "ok:set"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> asked;
        auto answered = connection->pipelinedQueries(
            c.first,
            [&](std::size_t index, const PGConnection::StatementOutcomes &soFar) {
                asked.push_back(index);
                EXPECT_EQ(soFar.size(), index + 1);
                return index == c.after ? c.more : std::vector<Statement>{};
            },
            guard);
        ASSERT_TRUE(answered.hasValue()) << errorMessage(answered.error());
        EXPECT_EQ(outcomes(*answered), c.expected);
        EXPECT_EQ(asked.size(), c.expected.size());
        for (std::size_t i = 0; i < answered->size(); ++i) {
            if (!(*answered)[i] || (*answered)[i]->empty())
                continue;
            const PGConnection::RawResult &result = (*answered)[i]->back();
            const bool isCapped = result.rows.size() > 0 && result.rows.at(0).at(0).stringValue() == "7";
            EXPECT_EQ(result.truncated, isCapped);
            if (isCapped) {
                EXPECT_EQ(result.rows.size(), 3u);
            }
        }
        EXPECT_EQ(connection->transactionStatus(), 'I');
        auto next = connection->simpleQuery("SELECT 'in step'", std::nullopt);
        ASSERT_TRUE(next.hasValue());
        EXPECT_EQ(next->back().rows.at(0).at(0).stringValue(), "in step");
    }
    connection->close();
}

namespace {

// A table `keyed` of 60 rows (name, num 40..99 as its primary key, code referencing `parent`),
// analysed and readable by the test user.
bool makeKeyedTable(SQLSession &admin, const std::string &keyed, const std::string &parent)
{
    for (const std::string &sql :
         {"CREATE TABLE public." + parent + " (code text PRIMARY KEY)",
          "CREATE TABLE public." + keyed + " (name text, num int PRIMARY KEY, code text REFERENCES public." + parent +
              ")",
          "INSERT INTO public." + keyed + " SELECT 'r' || g, 100 - g FROM generate_series(1, 60) g",
          "ANALYZE public." + keyed,
          "GRANT SELECT ON public." + keyed + ", public." + parent + " TO " + env("PG_SCRAM_USER")})
        if (!admin.execute(sql, std::nullopt))
            return false;
    return true;
}

// The first read of a table tab as the tab makes it: its page of `pageSize` rows ordered by the
// primary key, from the structure read (by "ctid" without one), refused when it reads `refused`.
FirstTableReadPlan tabPlan(const std::string &table, std::size_t pageSize, const std::string &refused = "\x01")
{
    FirstTableReadPlan plan;
    plan.pageStatement = [table, pageSize](const TableStructure *structure) {
        std::string order = "ctid";
        if (structure && !structure->primaryKey().empty())
            order = "\"" + structure->primaryKey().front() + "\"";
        return "SELECT * FROM public." + table + " ORDER BY " + order + " LIMIT " + std::to_string(pageSize);
    };
    plan.refusal = [refused](const std::string &sql) -> std::optional<Error> {
        if (sql.find(refused) != std::string::npos)
            return Error("rifiutata");
        return std::nullopt;
    };
    plan.estimateFrom = pageSize;
    return plan;
}

// The parts of a first read a test compares: the structure's columns, indexes and keys, the page
// statement, the refusal, the page's size and first cell or its error, the estimate.
std::string summary(const FirstTableRead &read)
{
    std::string text = "structure ";
    if (read.structure) {
        for (const ColumnInfo &column : read.structure->columns)
            text += column.name + (column.isPrimaryKey ? "*" : "") + ",";
        text += std::to_string(read.structure->indexes.size()) + " indexes, " +
                std::to_string(read.structure->foreignKeys.size()) + " keys";
    } else {
        text += outcome(read.structure);
    }
    text += " | " + read.pageSQL + " | " + (read.refusal ? errorMessage(*read.refusal) : "-") + " | ";
    if (!read.page) {
        text += "no page";
    } else if (!*read.page) {
        text += outcome(*read.page);
    } else {
        text += std::to_string((*read.page)->rows.size()) + " rows from ";
        text += (*read.page)->rows.size() ? (*read.page)->rows[0][0].stringValue().value_or("NULL") : "-";
    }
    text += " | estimate ";
    text += !read.estimate ? "none" : *read.estimate ? std::to_string(**read.estimate) : "absent";
    return text;
}

} // namespace

// The first read of a table tab sent together answers what the three calls one after the other
// answer: the structure, the page in the key's order (a failing page or a missing table ending
// only what it reaches), no page when refused or stopped, and the estimate of a full page only.
// A link cut before the page went out reads again on a new connection; cut after it, the whole
// read fails and the session reopens for what follows. A transaction lost with the connection is
// told to the page.
TEST(PostgresSession, FirstTableReadSentTogetherAnswersAsOneAfterTheOther)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto admin = openSuperuser();
    ASSERT_TRUE(admin);
    const std::string suffix = std::to_string(::getpid());
    const std::string keyed = "first_read_keyed_" + suffix, parent = "first_read_parent_" + suffix;
    ASSERT_TRUE(makeKeyedTable(*admin, keyed, parent));
    CuttingProxy cutting(envPort("PG_PORT"));
    ConnectParameters parameters = postgresParameters();
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", cutting.port());
    auto session = openPostgres(parameters);
    ASSERT_TRUE(session);

    FirstTableReadPlan failing = tabPlan(keyed, 50);
    failing.pageStatement = [](const TableStructure *) { return std::string("SELECT 1/0"); };
    struct Case {
        const char *name;
        std::string table;
        FirstTableReadPlan plan;
        bool stopped = false;
    };
    const Case cases[] = {
        {"a full page", keyed, tabPlan(keyed, 50)},
        {"a short page", keyed, tabPlan(keyed, 100)},
        {"a refused page", keyed, tabPlan(keyed, 50, "ORDER BY \"num\"")},
        {"a failing page", keyed, failing},
        {"no such table", "first_read_none_" + suffix, tabPlan("first_read_none_" + suffix, 50)},
        {"stopped before", keyed, tabPlan(keyed, 50), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DBObjectRef ref{"public", c.table, DBObjectKind::table};
        StatementStop together, apart;
        if (c.stopped) {
            together.request();
            apart.request();
        }
        const FirstTableRead sent = session->firstTableRead(ref, c.plan, together);
        const FirstTableRead expected = session->SQLSession::firstTableRead(ref, c.plan, apart);
        EXPECT_EQ(summary(sent), summary(expected));
        EXPECT_EQ(firstText(*session, "SELECT 'in step'"), "in step");
    }
    const DBObjectRef ref{"public", keyed, DBObjectKind::table};
    StatementStop stop;
    const std::string whole = summary(session->SQLSession::firstTableRead(ref, tabPlan(keyed, 50), stop));
    EXPECT_NE(whole.find("50 rows from r60 | estimate 60"), std::string::npos) << whole;

    // Cut after the columns' reply: the page had not gone out, and everything is read again. The
    // columns' read, prepared by now, goes out by its name.
    cutting.cutAfterReplyTo("pelmar_structure_columns");
    EXPECT_EQ(summary(session->firstTableRead(ref, tabPlan(keyed, 50), stop)), whole);
    EXPECT_TRUE(cutting.hasCut());

    // Cut after the page's reply: the whole read fails, not as a server error.
    CuttingProxy late(envPort("PG_PORT"));
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", late.port());
    auto cutLate = openPostgres(parameters);
    ASSERT_TRUE(cutLate);
    late.cutAfterReplyTo("LIMIT 50");
    const FirstTableRead failed = cutLate->firstTableRead(ref, tabPlan(keyed, 50), stop);
    EXPECT_TRUE(late.hasCut());
    ASSERT_FALSE(failed.structure.hasValue());
    EXPECT_FALSE(failed.structure.error().databaseError());
    ASSERT_TRUE(failed.page && !*failed.page);
    EXPECT_FALSE(failed.page->error().databaseError());
    EXPECT_FALSE(failed.estimate);
    EXPECT_EQ(firstText(*cutLate, "SELECT 'reopened'"), "reopened");

    // A transaction lost with its backend is told to the page, once, after the structure is read.
    ASSERT_TRUE(cutLate->execute("BEGIN", std::nullopt).hasValue());
    const std::string pid = firstText(*cutLate, "SELECT pg_backend_pid()");
    EXPECT_EQ(firstText(*admin, "SELECT pg_terminate_backend(" + pid + ")"), "true");
    for (int i = 0; i < 100 && firstText(*admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0";
         ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    const FirstTableRead lost = cutLate->firstTableRead(ref, tabPlan(keyed, 50), stop);
    EXPECT_TRUE(lost.structure.hasValue());
    ASSERT_TRUE(lost.page && !*lost.page);
    EXPECT_EQ(errorMessage(lost.page->error()), transactionLostText);
    EXPECT_EQ(summary(cutLate->firstTableRead(ref, tabPlan(keyed, 50), stop)), whole);

    cutLate->close();
    session->close();
    EXPECT_TRUE(admin->execute("DROP TABLE public." + keyed + ", public." + parent, std::nullopt).hasValue());
    admin->close();
}

// Asked to, a first read hands a full page with its whole structure over as soon as it is in, the
// estimate following alone: together with it, what the read answers without being asked. A short
// page goes ahead only where a reply still follows it (sent together); one call after the other
// (the session's default) it comes whole, as before.
TEST(PostgresSession, FirstTableReadHandsTheFullPageOverBeforeTheEstimate)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto admin = openSuperuser();
    ASSERT_TRUE(admin);
    const std::string keyed = "first_read_ahead_" + std::to_string(::getpid());
    ASSERT_TRUE(admin->execute("CREATE TABLE public." + keyed + " (name text, num int PRIMARY KEY)", std::nullopt));
    ASSERT_TRUE(admin->execute("INSERT INTO public." + keyed + " SELECT 'r' || g, 100 - g FROM generate_series(1, 60) g",
                               std::nullopt));
    ASSERT_TRUE(admin->execute("ANALYZE public." + keyed, std::nullopt));
    ASSERT_TRUE(admin->execute("GRANT SELECT ON public." + keyed + " TO " + env("PG_SCRAM_USER"), std::nullopt));
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const DBObjectRef ref{"public", keyed, DBObjectKind::table};

    struct Way {
        const char *name;
        std::function<FirstTableRead(const FirstTableReadPlan &, StatementStop &)> read;
    };
    const Way ways[] = {
        {"together", [&](const FirstTableReadPlan &plan, StatementStop &stop) {
             return session->firstTableRead(ref, plan, stop);
         }},
        {"one after the other", [&](const FirstTableReadPlan &plan, StatementStop &stop) {
             return session->SQLSession::firstTableRead(ref, plan, stop);
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        for (const std::size_t pageRows : {std::size_t(50), std::size_t(100)}) {
            SCOPED_TRACE(pageRows);
            StatementStop stop;
            const std::string whole = summary(way.read(tabPlan(keyed, pageRows), stop));
            std::vector<FirstTableRead> ahead;
            FirstTableReadPlan plan = tabPlan(keyed, pageRows);
            plan.pageRead = [&ahead](FirstTableRead read) { ahead.push_back(std::move(read)); };
            FirstTableRead rest = way.read(plan, stop);
            // A full page always goes ahead; a short one may, when a reply still follows it.
            if (pageRows == 50) {
                EXPECT_NE(whole.find("50 rows from r60 | estimate 60"), std::string::npos) << whole;
            }
            ASSERT_EQ(ahead.size(), pageRows == 50 || rest.pageDelivered ? 1u : 0u);
            if (ahead.empty()) {
                EXPECT_EQ(summary(rest), whole);
                continue;
            }
            ASSERT_TRUE(rest.pageDelivered);
            EXPECT_FALSE(ahead[0].estimate);
            ahead[0].estimate = rest.estimate;
            EXPECT_EQ(summary(ahead[0]), whole);
        }
    }

    session->close();
    EXPECT_TRUE(admin->execute("DROP TABLE public." + keyed, std::nullopt).hasValue());
}

// A first read keeps its page within the plan's bytes as the rows arrive (30 rows of 200 KB): the
// rows before the bound, marked cut, with the estimate that a cut page asks for as a full one
// does; sent together, handed over ahead or one call after the other alike, and the session in
// step after it. A bound below the first row keeps none; one above them all cuts nothing.
TEST(PostgresSession, FirstTableReadKeepsItsPageWithinThePlansBytes)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto admin = openSuperuser();
    ASSERT_TRUE(admin);
    const std::string wide = "first_read_wide_" + std::to_string(::getpid());
    ASSERT_TRUE(admin->execute("CREATE TABLE public." + wide + " (id int PRIMARY KEY, v text)", std::nullopt));
    ASSERT_TRUE(admin->execute(
        "INSERT INTO public." + wide + " SELECT g, repeat('x', 200000) FROM generate_series(1, 30) g", std::nullopt));
    ASSERT_TRUE(admin->execute("ANALYZE public." + wide, std::nullopt));
    ASSERT_TRUE(admin->execute("GRANT SELECT ON public." + wide + " TO " + env("PG_SCRAM_USER"), std::nullopt));
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const DBObjectRef ref{"public", wide, DBObjectKind::table};

    struct Case {
        std::size_t bytes;
        std::string page;
        bool cut;
    };
    const Case cases[] = {
        {std::size_t(1) << 20, "5 rows from 1 | estimate 30", true},
        {100'000, "0 rows from - | estimate 30", true},
        {std::size_t(64) << 20, "30 rows from 1 | estimate none", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        for (const bool together : {true, false}) {
            for (const bool ahead : {false, true}) {
                SCOPED_TRACE(std::string(together ? "together" : "one after the other") + (ahead ? ", ahead" : ""));
                FirstTableReadPlan plan = tabPlan(wide, 50);
                plan.pageBytes = c.bytes;
                std::vector<FirstTableRead> handed;
                if (ahead)
                    plan.pageRead = [&handed](FirstTableRead read) { handed.push_back(std::move(read)); };
                StatementStop stop;
                FirstTableRead read = together ? session->firstTableRead(ref, plan, stop)
                                               : session->SQLSession::firstTableRead(ref, plan, stop);
                if (!handed.empty()) {
                    ASSERT_TRUE(read.pageDelivered);
                    handed[0].estimate = read.estimate;
                    read = std::move(handed[0]);
                }
                const std::string text = summary(read);
                EXPECT_NE(text.find(" | " + c.page), std::string::npos) << text;
                ASSERT_TRUE(read.page && *read.page);
                EXPECT_EQ((*read.page)->isTruncated, c.cut);
                ASSERT_EQ((*read.page)->columns.size(), 2u);
                EXPECT_EQ((*read.page)->columns[1].name, "v");
                EXPECT_EQ(firstText(*session, "SELECT 'in step'"), "in step");
            }
        }
    }

    session->close();
    EXPECT_TRUE(admin->execute("DROP TABLE public." + wide, std::nullopt).hasValue());
}

// The structure reads are prepared once per connection and bound by their names afterwards, with
// the same answers. Where the server lost them (a pool that hands the next transaction to another
// server connection; here DEALLOCATE ALL) or holds another statement of one's name (here
// PREPARE), the read is made again unnamed, answers the same, and names nothing from then on: a
// structure read and a table tab's first read alike.
TEST(PostgresSession, StructureReadsArePreparedOnceAndGoUnnamedWhenTheNamesAreMixedUp)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto admin = openSuperuser();
    ASSERT_TRUE(admin);
    const std::string suffix = std::to_string(::getpid());
    const std::string keyed = "prepared_keyed_" + suffix, parent = "prepared_parent_" + suffix;
    ASSERT_TRUE(makeKeyedTable(*admin, keyed, parent));
    const DBObjectRef ref{"public", keyed, DBObjectKind::table};
    const auto shape = [](const SessionResult<TableStructure> &structure) {
        if (!structure)
            return "error: " + errorMessage(structure.error());
        std::string text;
        for (const ColumnInfo &column : structure->columns)
            text += column.name + (column.isPrimaryKey ? "*" : "") + ",";
        return text + std::to_string(structure->indexes.size()) + " indexes, " +
               std::to_string(structure->foreignKeys.size()) + " keys";
    };
    const auto named = [](PostgresSession &session) {
        return firstText(session, "SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'pelmar\\_structure\\_%'");
    };

    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const std::string expected = shape(session->structure(ref));
    EXPECT_EQ(expected, "name,num*,code,1 indexes, 1 keys");
    EXPECT_EQ(named(*session), "3");
    EXPECT_EQ(shape(session->structure(ref)), expected);
    EXPECT_EQ(named(*session), "3");
    StatementStop stop;
    const std::string whole = summary(session->SQLSession::firstTableRead(ref, tabPlan(keyed, 50), stop));
    EXPECT_NE(whole.find("50 rows from r60 | estimate 60"), std::string::npos) << whole;
    EXPECT_EQ(summary(session->firstTableRead(ref, tabPlan(keyed, 50), stop)), whole);
    const std::string columnsName =
        firstText(*session, "SELECT name FROM pg_prepared_statements WHERE name LIKE 'pelmar\\_structure\\_columns%'");
    session->close();

    struct Case {
        const char *name;
        std::string mixUp; // run after a first read, or before any with `before`
        bool before;
        bool firstRead; // the read after it: a table tab's first read, or the structure alone
        const char *namedAfter;
    };
    const Case cases[] = {
        {"lost, then a structure read", "DEALLOCATE ALL", false, false, "0"},
        {"lost, then a first read", "DEALLOCATE ALL", false, true, "0"},
        {"another of the name there already", "PREPARE \"" + columnsName + "\" AS SELECT 1", true, false, "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto mixed = openPostgres(postgresParameters());
        ASSERT_TRUE(mixed);
        if (!c.before) {
            EXPECT_EQ(shape(mixed->structure(ref)), expected);
        }
        ASSERT_TRUE(mixed->execute(c.mixUp, std::nullopt).hasValue());
        if (c.firstRead) {
            EXPECT_EQ(summary(mixed->firstTableRead(ref, tabPlan(keyed, 50), stop)), whole);
        } else {
            EXPECT_EQ(shape(mixed->structure(ref)), expected);
        }
        EXPECT_EQ(shape(mixed->structure(ref)), expected);
        EXPECT_EQ(summary(mixed->firstTableRead(ref, tabPlan(keyed, 50), stop)), whole);
        EXPECT_EQ(named(*mixed), c.namedAfter);
        mixed->close();
    }
    EXPECT_TRUE(admin->execute("DROP TABLE public." + keyed + ", public." + parent, std::nullopt).hasValue());
    admin->close();
}
