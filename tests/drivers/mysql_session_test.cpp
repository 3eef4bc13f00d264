// MySQLSession against the MariaDB test server: logins, typed values, results, warnings, caps,
// cancel, transactions, reopen and the dialect that follows sql_mode.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/ddl/ddl_plan_runner.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/support/cutting_proxy.h"

using namespace pelmar;
using namespace pelmar::test;

namespace {

std::string messageOf(const SessionError &error)
{
    return error.text().description;
}

// The session's own mode as the server shows it ("ON" or "OFF"), under the name the server has:
// transaction_read_only on MySQL 8 and MariaDB from 11.1, tx_read_only on MariaDB before it.
std::string sessionMode(MySQLSession &session)
{
    // Naming both variables in one statement spares the helper a version check: a server leaves
    // out the name it lacks. Column 0 of SHOW is the name and column 1 the value. With no row the
    // helper gives an empty string, which equals neither "ON" nor "OFF", so the caller's
    // comparison fails too.
    const QueryResult shown =
        run(session, "SHOW SESSION VARIABLES WHERE Variable_name IN ('transaction_read_only', 'tx_read_only')");
    EXPECT_FALSE(shown.rows.empty());
    return shown.rows.empty() ? std::string() : shown.rows[0][1].stringValue().value_or(std::string());
}

// How many times the session has asked the server for its variables (SHOW VARIABLES).
std::int64_t variablesAsked(MySQLSession &session)
{
    // SHOW STATUS is counted under another counter than SHOW VARIABLES, so reading the number does
    // not raise it. sessionMode() does run a SHOW VARIABLES and adds one, so it must stay outside
    // a pair of readings that are subtracted.
    const QueryResult shown = run(session, "SHOW SESSION STATUS LIKE 'Com_show_variables'");
    EXPECT_EQ(shown.rows.size(), 1u);
    return shown.rows.empty() ? -1 : std::stoll(shown.rows[0][1].stringValue().value_or("-1"));
}

} // namespace

TEST(MySQLSession, AuthenticationMatrix)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    // errorStart is compared only in rows whose login is refused, and tls only in rows that open.
    // tls defaults to false, so just the rows that must end up encrypted name it.
    struct Case {
        const char *label;
        ConnectParameters parameters;
        bool opens;
        std::string errorStart; // text the failure begins with
        bool tls = false;
    };
    ConnectParameters wrongPassword = mysqlParameters();
    wrongPassword.password = "not-the-password";
    ConnectParameters tlsRequired = mysqlParameters("MYSQL_TLS_USER", TLSMode::required);
    ConnectParameters tlsUserPlain = mysqlParameters("MYSQL_TLS_USER", TLSMode::disabled);
    // Full verification needs an authority to check the server's certificate against, so this case
    // alone fills tlsFiles, with the CA path from the environment in the last place.
    ConnectParameters verified = mysqlParameters("MYSQL_TLS_USER", TLSMode::verifyFull);
    verified.tlsFiles = TLSFiles{std::nullopt, std::nullopt, env("TLS_CA")};
    const Case cases[] = {
        {"native over TCP", mysqlParameters(), true, ""},
        {"native over the unix socket", mysqlSocketParameters("MYSQL_NATIVE_USER"), true, ""},
        {"wrong password", wrongPassword, false, "Access denied"},
        {"ed25519 is not offered", mysqlParameters("MYSQL_ED25519_USER"), false,
         "Non supportato: plugin di autenticazione client_ed25519"},
        {"REQUIRE SSL without TLS", tlsUserPlain, false, "Access denied"},
        {"REQUIRE SSL with TLS", tlsRequired, true, "", true},
        {"REQUIRE SSL with a verified certificate", verified, true, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto session = MySQLSession::open(c.parameters);
        // The ternary reads error() only when there is no session. The ASSERT ends the whole test
        // at the first wrong outcome, because the lines below use either the session or the error
        // according to c.opens.
        ASSERT_EQ(session.hasValue(), c.opens) << (session ? "" : messageOf(session.error()));
        if (!c.opens) {
            EXPECT_TRUE(messageOf(session.error()).starts_with(c.errorStart)) << messageOf(session.error());
            // Both a wrong password and a refused plain connection reach the client as the
            // server's error 1045. The plugin case is told apart by its text alone, so no code is
            // asked of it.
            if (c.errorStart == "Access denied") {
                EXPECT_TRUE(session.error().databaseError()->code->starts_with("1045"));
            }
            continue;
        }
        EXPECT_EQ((*session)->engine(), DatabaseEngine::mariadb);
        EXPECT_TRUE((*session)->serverVersion().starts_with("MariaDB 10.11")) << (*session)->serverVersion();
        EXPECT_EQ(firstText(**session, "SELECT 40 + 2"), "42");
        // The server reports an empty Ssl_cipher on an unencrypted connection, so a non-empty
        // value in the second column proves that TLS is in use on this very connection, not merely
        // that it was asked for.
        auto status = (*session)->execute("SHOW STATUS LIKE 'Ssl_cipher'", std::nullopt);
        ASSERT_TRUE(status.hasValue());
        EXPECT_EQ(!status->rows.at(0).at(1).payload().empty(), c.tls);
        (*session)->close();
    }
}

TEST(MySQLSession, SetUpReadOnlyDatabaseAndVersionTexts)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ConnectParameters parameters = mysqlParameters();
    parameters.readOnly = true;
    auto session = openMySQL(parameters);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->currentDatabase(), env("MYSQL_DB"));
    EXPECT_EQ(session->schemas().value(), std::vector<std::string>{env("MYSQL_DB")});
    EXPECT_EQ(firstText(*session, "SELECT @@character_set_client"), "utf8mb4");
    // A CREATE TABLE is a write for the server's read-only mode as well. The failure has to come
    // back as a database error, which separates a refused statement from a lost connection or
    // another failure of the session.
    auto write = session->execute("CREATE TABLE " + uniqueName("ro") + " (a INT)", std::nullopt);
    ASSERT_FALSE(write.hasValue());
    EXPECT_TRUE(write.error().databaseError());
    session->close();

    // Having no database selected is a valid state: the current database is an empty text, there
    // is no default schema, and asking for the objects gives an empty list instead of an error.
    ConnectParameters noDatabase = mysqlParameters();
    noDatabase.database = "";
    auto bare = openMySQL(noDatabase);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->currentDatabase(), "");
    EXPECT_FALSE(bare->defaultSchema());
    EXPECT_TRUE(bare->objects(std::nullopt).value().empty());
    bare->close();

    // MariaDB may announce itself with "5.5.5-" before its real version. The text drops that
    // prefix and the "-MariaDB" mark but keeps what follows, so "5.5.5-10.11.6-MariaDB-log" ends
    // as "MariaDB 10.11.6-log".
    EXPECT_EQ(MySQLSession::versionText(true, "5.5.5-10.11.6-MariaDB-log"), "MariaDB 10.11.6-log");
    EXPECT_EQ(MySQLSession::versionText(false, "8.0.36"), "MySQL 8.0.36");
}

// A read-only session sets the server's read-only mode again before each statement, so a stored
// function that turned it off cannot open the next statement's transaction read-write; and its
// dialect follows the sql_mode and version that decide how the server reads SQL text.
TEST(MySQLSession, ReadOnlyModeAndTextRulesFollowTheServer)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    // The table and both functions are made by a second, read-write session, since the read-only
    // one under test could not create them. The same writer later counts the rows from outside.
    auto writer = openMySQL(mysqlParameters());
    ASSERT_TRUE(writer);
    const std::string table = uniqueName("ro_t"), unlock = uniqueName("ro_unlock"), remove = uniqueName("ro_delete");
    run(*writer, "CREATE TABLE " + table + " (a INT)");
    run(*writer, "INSERT INTO " + table + " VALUES (1), (2)");
    run(*writer, "CREATE FUNCTION " + unlock + "() RETURNS INT BEGIN SET @@session.tx_read_only = 0; RETURN 1; END");
    run(*writer, "CREATE FUNCTION " + remove + "() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM " + table +
                     "; RETURN 1; END");

    ConnectParameters parameters = mysqlParameters();
    parameters.readOnly = true;
    auto session = openMySQL(parameters);
    ASSERT_TRUE(session);
    // This call must succeed: it is the step that turns the session's mode off from inside a
    // function. If the session did not set the mode again, the DELETE in the next call would go
    // through.
    ASSERT_TRUE(session->execute("SELECT " + unlock + "()", std::nullopt).hasValue());
    auto deleted = session->execute("SELECT " + remove + "()", std::nullopt);
    ASSERT_FALSE(deleted.hasValue()) << "the function deleted in a read-write transaction";
    ASSERT_TRUE(deleted.error().databaseError());
    // Error 1792 is the server's refusal of a write in a read-only transaction. Only the first
    // four characters are compared because a code can carry its SQLSTATE after the number, as in
    // "1146 (42S02)".
    EXPECT_EQ(deleted.error().databaseError()->code.value_or("").substr(0, 4), "1792");
    EXPECT_EQ(firstText(*writer, "SELECT count(*) FROM " + table), "2");

    // These are the rules as they stand right after opening, before any statement touches
    // sql_mode. The version is a number here: a 10.11 server gives 1011xx, which is above 100000.
    const SQLDialect opened = session->dialect();
    EXPECT_FALSE(opened.ansiQuotes);
    EXPECT_TRUE(opened.backslashEscapes);
    EXPECT_TRUE(opened.isMariaDB);
    EXPECT_GT(opened.serverVersion.value_or(0), 100000);
    struct ModeCase {
        std::string statement;
        bool ansiQuotes;
        bool backslashEscapes;
    };
    // The rows run in order on one session and each starts from the mode the previous one left.
    // The SET STATEMENT row and the SELECT 1 row change nothing, so they expect the flags of the
    // row above them. 'ANSI' is a combined mode that includes ANSI_QUOTES.
    const ModeCase modes[] = {
        {"SET sql_mode = 'ANSI_QUOTES'", true, true},
        {"SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'", false, false},
        {"SET STATEMENT max_statement_time = 10 FOR SELECT 1", false, false},
        {"SET @@SESSION.SQL_MODE = 'ANSI'", true, true},
        {"SET sql_mode = DEFAULT", false, true},
        // The rules are read again only after a statement that may change them: the forms that
        // hide the change in a text of their own or an executable comment are among them.
        {"EXECUTE IMMEDIATE 'SET sql_mode = ''ANSI_QUOTES'''", true, true},
        {"SELECT 1", true, true},
        {"/*!40101set sql_mode = ''*/", false, true},
        {"BEGIN NOT ATOMIC SeT sql_mode = 'NO_BACKSLASH_ESCAPES'; END", false, false},
        {"SET sql_mode = DEFAULT", false, true},
    };
    // The flags are read through dialect() straight after each statement, with nothing run in
    // between, so the session has to refresh its rules as part of execute().
    for (const ModeCase &m : modes) {
        SCOPED_TRACE(m.statement);
        ASSERT_TRUE(session->execute(m.statement, std::nullopt).hasValue());
        EXPECT_EQ(session->dialect().ansiQuotes, m.ansiQuotes);
        EXPECT_EQ(session->dialect().backslashEscapes, m.backslashEscapes);
    }
    session->close();
    run(*writer, "DROP FUNCTION " + unlock);
    run(*writer, "DROP FUNCTION " + remove);
    run(*writer, "DROP TABLE " + table);
    writer->close();

    // The number is major * 10000 + minor * 100 + patch: 10.11.6 gives 100000 + 1100 + 6 = 101106.
    // The "5.5.5-" prefix must be skipped first, or the same server would count as 50505. A text
    // without a version gives no number, not zero.
    EXPECT_EQ(MySQLSession::versionNumber("5.5.5-10.11.6-MariaDB-log"), 101106);
    EXPECT_EQ(MySQLSession::versionNumber("8.0.36"), 80036);
    EXPECT_EQ(MySQLSession::versionNumber("11.4.2-MariaDB"), 110402);
    EXPECT_EQ(MySQLSession::versionNumber("unknown"), std::nullopt);
}

// The read-only form of one statement sets the session's own mode read-only around it and puts
// back the mode the user had: one the user set read-only by hand stays so, and still refuses
// the user's writes.
TEST(MySQLSession, ReadOnlyFormPutsBackTheUsersSessionMode)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("ro_mode");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (a INT)");
    struct Case {
        const char *mode;
        const char *shown;
        bool writes;
    };
    // The table is created before this loop because the first round leaves the session read-only.
    // The second round can still leave that state, since SET SESSION TRANSACTION READ WRITE writes
    // no data and is accepted in read-only mode.
    for (const Case &c : {Case{"READ ONLY", "ON", false}, Case{"READ WRITE", "OFF", true}}) {
        SCOPED_TRACE(c.mode);
        run(*session, std::string("SET SESSION TRANSACTION ") + c.mode);
        auto read = session->executeReadOnly("SELECT count(*) FROM t", std::nullopt);
        ASSERT_TRUE(read.hasValue()) << messageOf(read.error());
        EXPECT_EQ(sessionMode(*session), c.shown);
        // The variable could show the right value while the session behaved otherwise, so a real
        // INSERT checks the effect: refused after READ ONLY, accepted after READ WRITE.
        auto write = session->execute("INSERT INTO t VALUES (1)", std::nullopt);
        EXPECT_EQ(write.hasValue(), c.writes) << (write ? "" : messageOf(write.error()));
    }
    session->close();
}

// The read-only form asks for the session's own mode once for reads one after another, and again
// after any statement of the user's, which may have set it: a SET SESSION TRANSACTION READ ONLY
// between two reads, run alone or in an atomic unit, is still honoured after the second one.
TEST(MySQLSession, ReadOnlyFormAsksTheModeOnceUntilAUserStatementRuns)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("ro_asked");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (a INT)");
    const auto read = [&] {
        auto counted = session->executeReadOnly("SELECT count(*) FROM t", std::nullopt);
        EXPECT_TRUE(counted.hasValue()) << (counted ? "" : messageOf(counted.error()));
    };
    // This reading is itself a statement run through the session, so any mode remembered earlier
    // no longer counts. The first of the three reads has to ask the server and the other two reuse
    // its answer, which makes the difference exactly 1.
    const std::int64_t before = variablesAsked(*session);
    for (int i = 0; i < 3; ++i)
        read();
    EXPECT_EQ(variablesAsked(*session) - before, 1);
    EXPECT_EQ(sessionMode(*session), "OFF");

    // A road is one way in which a user's statement can reach the server. Both must make the
    // session forget the mode it remembers, so the same checks run over each of them.
    struct Road {
        const char *name;
        std::function<SessionResult<void>(const std::string &)> run;
    };
    const Road roads[] = {
        {"a statement",
         [&](const std::string &sql) -> SessionResult<void> {
             // execute() returns a result and executeAtomically() returns none. This wrapper drops
             // the rows and passes the error on, so that both roads have one signature.
             auto done = session->execute(sql, std::nullopt);
             if (!done)
                 return unexpected(std::move(done).error());
             return {};
         }},
        {"an atomic unit", [&](const std::string &sql) { return session->executeAtomically({sql}, {}); }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        // The first road leaves the session READ ONLY, so each round starts by setting READ WRITE
        // again. The read that follows makes the session learn that mode; a stale copy of it would
        // then be put back after the second read, and the mode would show "OFF".
        run(*session, "SET SESSION TRANSACTION READ WRITE");
        read();
        auto set = road.run("SET SESSION TRANSACTION READ ONLY");
        ASSERT_TRUE(set.hasValue()) << messageOf(set.error());
        read();
        EXPECT_EQ(sessionMode(*session), "ON");
        auto write = session->execute("INSERT INTO t VALUES (1)", std::nullopt);
        EXPECT_FALSE(write.hasValue());
    }
    run(*session, "SET SESSION TRANSACTION READ WRITE");
    session->close();
}

TEST(MySQLSession, TypesEveryCommonColumnValueByValue)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto session = openMySQL(mysqlParameters());
    ASSERT_TRUE(session);
    const std::string table = uniqueName("types");
    // The columns are picked for their edges. A type name alone does not settle how a value is
    // typed: cb has a _bin collation and is still text, while vb is reported as varchar and holds
    // bytes.
    run(*session, "CREATE TABLE " + table +
                      " (d DECIMAL(30,6), u BIGINT UNSIGNED, b BIT(12), bl BLOB, j JSON, dt DATETIME(6), t TIME, "
                      "y YEAR, txt VARCHAR(20) CHARACTER SET utf8mb4, vb VARBINARY(8), cb CHAR(4) COLLATE utf8mb4_bin, "
                      "tx TEXT, e ENUM('uno','due'), f DOUBLE, ti TINYINT, n INT, g POINT)");
    // Several values sit at a limit: the largest unsigned 64-bit integer, the smallest TINYINT and
    // the lowest TIME. The DECIMAL has 24 digits, more than a double can hold, so a conversion
    // through floating point would show as a wrong digit.
    run(*session, "INSERT INTO " + table +
                      " VALUES (-123456789012345678.123456, 18446744073709551615, b'101', X'00FF10', "
                      "'{\"a\": [1, 2]}', '2024-02-29 23:59:59.123456', '-838:59:59', 2024, 'città 🍕', X'00C3', "
                      "'Ab', '', 'due', 1.5e300, -128, NULL, ST_GeomFromText('POINT(1 2)'))");
    QueryResult result = run(*session, "SELECT * FROM " + table);
    ASSERT_EQ(result.rows.size(), 1u);
    const ResultRow &row = result.rows[0];
    struct Expected {
        const char *column;
        const char *typeName;
        bool numeric;
        DBValue value;
    };
    // A BIT(12) value takes two bytes with the high one first, so b'101', which is 5, arrives as
    // 00 05. The zero bytes in these arrays also check that a value is not cut at its first zero.
    const std::uint8_t bit[] = {0x00, 0x05};
    const std::uint8_t blob[] = {0x00, 0xFF, 0x10};
    const std::uint8_t varbinary[] = {0x00, 0xC3};
    // SRID 0, then the WKB of POINT(1 2): bytes that are no UTF-8 text.
    const std::uint8_t point[] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40};
    // The rows follow the column order of CREATE TABLE, because SELECT * returns that order and
    // the loop pairs the two by index. A column added to the table needs its row at the same place
    // here.
    const Expected expected[] = {
        {"d", "decimal", true, DBValue::number("-123456789012345678.123456")},
        {"u", "bigint", true, DBValue::number("18446744073709551615")},
        {"b", "bit", false, DBValue::bytes(std::span<const std::uint8_t>(bit))},
        {"bl", "blob", false, DBValue::bytes(std::span<const std::uint8_t>(blob))},
        // MariaDB's JSON is a LONGTEXT with a check: it arrives as text.
        {"j", "text", false, DBValue::text("{\"a\": [1, 2]}")},
        {"dt", "datetime", false, DBValue::temporal("2024-02-29 23:59:59.123456")},
        {"t", "time", false, DBValue::temporal("-838:59:59")},
        {"y", "year", true, DBValue::number("2024")},
        {"txt", "varchar", false, DBValue::text("città 🍕")},
        {"vb", "varchar", false, DBValue::bytes(std::span<const std::uint8_t>(varbinary))},
        {"cb", "char", false, DBValue::text("Ab")},
        {"tx", "text", false, DBValue::text("")},
        {"e", "char", false, DBValue::text("due")},
        {"f", "double", true, DBValue::number("1.5e300")},
        {"ti", "tinyint", true, DBValue::number("-128")},
        {"n", "int", true, DBValue::null()},
        {"g", "geometry", false, DBValue::bytes(std::span<const std::uint8_t>(point))},
    };
    // This has to be an ASSERT: the loop indexes the result's columns and cells by the length of
    // the expected table and would read past their end if the result were shorter.
    ASSERT_EQ(result.columns.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].column);
        EXPECT_EQ(result.columns[i].name, expected[i].column);
        EXPECT_EQ(result.columns[i].typeName, expected[i].typeName);
        EXPECT_EQ(result.columns[i].isNumeric, expected[i].numeric);
        // The kind is compared apart from the value, so a cell with the right characters but the
        // wrong type, such as a number delivered as text, is reported as exactly that.
        EXPECT_EQ(row[i].kind(), expected[i].value.kind());
        EXPECT_EQ(row[i], expected[i].value) << row[i].cellText();
        EXPECT_EQ(result.columns[i].origin, (ColumnOrigin{env("MYSQL_DB"), table, expected[i].column}));
    }
    EXPECT_FALSE(result.affectedRows);
    EXPECT_FALSE(result.commandTag);

    // An alias changes the name a column is shown under but not its origin, which still names the
    // real database, table and column. A computed column such as 1 + 1 comes from no table and has
    // no origin.
    QueryResult aliased = run(*session, "SELECT d AS amount, 1 + 1 AS two FROM " + table);
    EXPECT_EQ(aliased.columns[0].origin, (ColumnOrigin{env("MYSQL_DB"), table, "d"}));
    EXPECT_FALSE(aliased.columns[1].origin);
    run(*session, "DROP TABLE " + table);
    session->close();
}

TEST(MySQLSession, ResultsCountsWarningsAndCaps)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("results");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(10))");
    QueryResult inserted = run(*session, "INSERT INTO t (v) VALUES ('a'), ('b'), ('c')");
    EXPECT_EQ(inserted.affectedRows, 3);
    EXPECT_EQ(inserted.commandTag, "OK");
    EXPECT_FALSE(inserted.hasColumns());
    // Both rows change from 'a' and 'b' to 'z', so matched and changed are both 2. The summary
    // line comes from the server and is handed on as the result's first message.
    QueryResult updated = run(*session, "UPDATE t SET v = 'z' WHERE id <= 2");
    EXPECT_EQ(updated.affectedRows, 2);
    ASSERT_FALSE(updated.messages.empty());
    EXPECT_EQ(updated.messages.front(), "Rows matched: 2  Changed: 2  Warnings: 0");

    // The cast keeps the leading digits, giving 12, and the server raises a warning for the rest.
    // The session adds it to the messages as level, code and text, without the user asking for
    // SHOW WARNINGS.
    QueryResult warned = run(*session, "SELECT CAST('12abc' AS SIGNED) AS n");
    EXPECT_EQ(warned.rows.at(0).at(0), DBValue::number("12"));
    ASSERT_EQ(warned.messages.size(), 1u);
    EXPECT_TRUE(warned.messages[0].starts_with("Warning 1292 ")) << warned.messages[0];

    // Multi-results of a procedure: the last result set is shown, the cap applies to each.
    run(*session,
        "CREATE PROCEDURE two_sets() BEGIN SELECT id FROM t ORDER BY id; SELECT v, id FROM t ORDER BY id DESC; END");
    // The first set has one column and the second has two, so the column count tells which one is
    // shown. With three rows in descending order and a cap of 2, ids 3 and 2 are kept, id 1 is
    // dropped and the result is marked as truncated.
    QueryResult called = run(*session, "CALL two_sets()", 2);
    ASSERT_EQ(called.columns.size(), 2u);
    EXPECT_EQ(called.columns[0].name, "v");
    ASSERT_EQ(called.rows.size(), 2u);
    EXPECT_EQ(called.rows[0][1], DBValue::number("3"));
    EXPECT_TRUE(called.isTruncated);

    struct Cap {
        std::optional<std::size_t> cap;
        std::size_t rows;
        bool truncated;
    };
    // The cases stand on both sides of the limit: a cap of 1000 on 1000 rows loses nothing and is
    // not truncated, while a cap of 0 keeps no row yet reports that there were some.
    for (const Cap &c : {Cap{1, 1, true}, Cap{0, 0, true}, Cap{std::nullopt, 1000, false}, Cap{1000, 1000, false}}) {
        QueryResult capped = run(*session, "SELECT seq FROM seq_1_to_1000", c.cap);
        EXPECT_EQ(capped.rows.size(), c.rows);
        EXPECT_EQ(capped.isTruncated, c.truncated);
        // After a capped result the connection must be ready for another statement. Rows left
        // unread on the wire would otherwise be taken for the answer to this query.
        EXPECT_EQ(firstText(*session, "SELECT 'next'"), "next");
    }
    // Truncated means that at least one row was left out, not that the cap was reached: with a cap
    // of 0 and no matching row, nothing was lost.
    QueryResult empty = run(*session, "SELECT * FROM t WHERE id < 0", 0);
    EXPECT_FALSE(empty.isTruncated);

    // With LOCAL the server asks the client to send a file from the client's machine. The session
    // must end this with an error, add no row to the table and stay usable, which the count of 3
    // on the same connection confirms.
    auto local = session->execute("LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t", std::nullopt);
    ASSERT_FALSE(local.hasValue());
    EXPECT_TRUE(local.error().databaseError()) << messageOf(local.error());
    EXPECT_EQ(firstText(*session, "SELECT COUNT(*) FROM t"), "3");

    auto refused = session->execute("SELECT * FROM no_such_table", std::nullopt);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_TRUE(refused.error().databaseError());
    EXPECT_EQ(refused.error().databaseError()->code, "1146 (42S02)");
    EXPECT_EQ(firstText(*session, "SELECT 1"), "1");
    session->close();
}

TEST(MySQLSession, PacketLimitAndDatabaseSwitches)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("use");
    auto session = openMySQL(mysqlParameters());
    ASSERT_TRUE(session);
    const std::int64_t limit = std::stoll(firstText(*session, "SELECT @@max_allowed_packet"));
    // The fixed part of the packet is 10 bytes: the command byte, the eight characters of "SELECT
    // '" and the closing quote. A size of limit - 1 therefore leaves limit - 11 letters, the
    // length checked in the answer further down.
    auto statementOf = [](std::int64_t size) { return "SELECT '" + std::string(std::size_t(size - 10), 'x') + "'"; };
    // Packet sizes (the command byte and the text) around the limit: the server takes only those
    // below it and drops the connection on one of exactly the limit, so the guard refuses that.
    for (const std::int64_t size : {limit + 1, limit}) {
        auto tooLarge = session->execute(statementOf(size), std::nullopt);
        ASSERT_FALSE(tooLarge.hasValue()) << size;
        ASSERT_TRUE(tooLarge.error().databaseError());
        EXPECT_EQ(tooLarge.error().databaseError()->code, "1153");
        EXPECT_TRUE(tooLarge.error().databaseError()->message.starts_with("L'istruzione occupa "));
        // The refusal must leave the connection open. Had the packet been sent, the server would
        // have dropped the connection and the session's state on the server with it.
        EXPECT_EQ(firstText(*session, "SELECT 2"), "2");
    }
    auto largest = session->execute(statementOf(limit - 1), std::nullopt);
    ASSERT_TRUE(largest.hasValue()) << errorMessage(largest.error());
    EXPECT_EQ(largest->rows.at(0).at(0).payload().size(), std::size_t(limit - 11));
    EXPECT_EQ(firstText(*session, "SELECT 3"), "3");

    // A USE typed by the user has to update the session's idea of its database, however it is
    // written: with blanks and a line break before it, with backquotes, or in lower case.
    for (const std::string &use : {"  \n USE `" + scratch.name + "`", "use " + env("MYSQL_DB")}) {
        run(*session, use);
        EXPECT_EQ(session->currentDatabase(),
                  use.find(scratch.name) != std::string::npos ? scratch.name : env("MYSQL_DB"));
    }
    ASSERT_TRUE(session->useDatabase(scratch.name).hasValue());
    EXPECT_EQ(session->currentDatabase(), scratch.name);
    EXPECT_EQ(firstText(*session, "SELECT DATABASE()"), scratch.name);
    // A switch that fails must leave the remembered database as it was, since the server stays in
    // the old one too.
    auto missing = session->useDatabase("no_such_database_here");
    ASSERT_FALSE(missing.hasValue());
    EXPECT_TRUE(missing.error().databaseError());
    EXPECT_EQ(session->currentDatabase(), scratch.name);
    EXPECT_TRUE(session->ping().hasValue());
    session->close();
}

TEST(MySQLSession, DialectFollowsSqlModeSoValuesStayInsideTheirLiterals)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto session = openMySQL(mysqlParameters());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->dialect().backslashEscapes);
    const std::string hostile = "a\\' OR 1=1 -- \\\\ ' \\";
    for (const char *mode : {"NO_BACKSLASH_ESCAPES", "", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"}) {
        SCOPED_TRACE(mode);
        run(*session, std::string("SET SESSION sql_mode = '") + mode + "'");
        EXPECT_EQ(session->dialect().backslashEscapes, std::string(mode).find("NO_BACKSLASH") == std::string::npos);
        // The dialect is asked again after each change of mode. Doubling the backslashes is needed
        // while they escape but would alter the value under NO_BACKSLASH_ESCAPES, so a literal
        // made with the previous round's rules would come back different or break the statement.
        QueryResult echoed = run(*session, "SELECT " + session->dialect().quoteLiteral(hostile));
        ASSERT_EQ(echoed.rows.size(), 1u);
        ASSERT_EQ(echoed.rows[0].size(), 1u);
        EXPECT_EQ(echoed.rows[0][0], DBValue::text(hostile));
    }
    session->close();
}

TEST(MySQLSession, CancelStopsOnlyTheRunningStatement)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto session = openMySQL(mysqlParameters());
    // While the session is busy with its SLEEP it cannot answer anything else, so a second
    // connection watches the process list for it.
    auto watcher = openMySQL(mysqlParameters());
    ASSERT_TRUE(session && watcher);
    session->cancel(); // nothing runs: nothing happens
    EXPECT_EQ(firstText(*session, "SELECT 'before'"), "before");
    // The id has to be read before the long statement starts, because the connection runs one
    // statement at a time.
    const std::string id = firstText(*session, "SELECT CONNECTION_ID()");

    const auto start = std::chrono::steady_clock::now();
    auto sleeping = std::async(std::launch::async, [&] { return session->execute("SELECT SLEEP(30)", std::nullopt); });
    // Once the server runs it.
    for (int i = 0; i < 500; ++i) {
        // Matching both the connection's id and the exact statement text makes sure the SLEEP
        // itself is running. The wait is bounded at 500 rounds of 20 ms, about ten seconds, so a
        // statement that never shows up cannot hang the test here.
        if (firstText(*watcher, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                                    " AND INFO = 'SELECT SLEEP(30)'") == "1")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session->cancel();
    auto outcome = sleeping.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // KILL QUERY interrupts the statement while it runs: the server's error 1317.
    ASSERT_FALSE(outcome.hasValue()) << "the statement ran to its end";
    ASSERT_TRUE(outcome.error().databaseError()) << messageOf(outcome.error());
    EXPECT_TRUE(outcome.error().databaseError()->code.value_or("").starts_with("1317"))
        << outcome.error().databaseError()->code.value_or("");

    // A cancel that comes too late for its statement never reaches the next one, however the
    // two race: the next statement always sleeps its whole time (SLEEP gives 0) and never fails.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto brief =
            std::async(std::launch::async, [&] { return session->execute("SELECT SLEEP(0.02)", std::nullopt); });
        // The delay grows from 0 to 18 ms against a statement of 20 ms, so over the ten rounds the
        // cancel can fall before the start, in the middle or close to the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
        session->cancel();
        // The brief statement itself may or may not be reached in time; only the server may stop it.
        auto first = brief.get();
        // Two outcomes are right here: the statement ran to its end, or the server interrupted it
        // with 1317. Any other error, such as a lost connection, would mean that cancel did more
        // than stop a statement.
        if (!first) {
            EXPECT_TRUE(first.error().databaseError() &&
                        first.error().databaseError()->code.value_or("").starts_with("1317"))
                << messageOf(first.error());
        }
        auto next = session->execute("SELECT SLEEP(0.2), 'after'", std::nullopt);
        ASSERT_TRUE(next.hasValue()) << messageOf(next.error());
        EXPECT_EQ(next->rows.at(0).at(0), DBValue::number("0")) << "a late KILL QUERY reached the next statement";
    }
    // A KILL QUERY that is late on its way (held by a proxy) while its statement ends: the
    // statement's end waits for it, and the next statement runs whole.
    CuttingProxy proxy(envPort("MYSQL_PORT"));
    ConnectParameters proxied = mysqlParameters();
    // The session reaches the server through the proxy, and so does the KILL QUERY that cancel()
    // sends. The watcher keeps its direct connection and is not slowed down.
    proxied.endpoint = WireEndpoint::tcp("127.0.0.1", proxy.port());
    auto slow = openMySQL(proxied);
    ASSERT_TRUE(slow);
    const std::string slowID = firstText(*slow, "SELECT CONNECTION_ID()");
    // The KILL is held for 600 ms while the statement sleeps for 300 ms, so it reaches the server
    // when its target has already ended. That is the order in which it could hit the following
    // statement.
    proxy.delayRequestsHolding("KILL QUERY", std::chrono::milliseconds(600));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto brief = std::async(std::launch::async, [&] { return slow->execute("SELECT SLEEP(0.3)", std::nullopt); });
        for (int i = 0; i < 500; ++i) {
            // This poll is finer than the earlier one, 5 ms instead of 20, because the statement
            // lives for only 300 ms and the cancel has to be sent within that time.
            if (firstText(*watcher, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + slowID +
                                        " AND INFO = 'SELECT SLEEP(0.3)'") == "1")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        slow->cancel();
        auto first = brief.get();
        ASSERT_TRUE(first.hasValue()) << messageOf(first.error());
        EXPECT_EQ(first->rows.at(0).at(0), DBValue::number("0")) << "the KILL was to arrive after the statement";
        // One second is longer than the time the KILL is held, so a stray one would still find
        // this statement running and cut its sleep short.
        auto next = slow->execute("SELECT SLEEP(1), 'after'", std::nullopt);
        ASSERT_TRUE(next.hasValue()) << messageOf(next.error());
        EXPECT_EQ(next->rows.at(0).at(0), DBValue::number("0")) << "a late KILL QUERY reached the next statement";
    }
    slow->close();

    // After the statement ended a cancel reaches nothing either.
    session->cancel();
    const auto next = std::chrono::steady_clock::now();
    EXPECT_EQ(firstText(*session, "SELECT SLEEP(1), 'after'"), "0");
    // The elapsed time is checked besides the 0 that SLEEP returns. The limit is 950 ms and not
    // 1000 to leave room for small differences between the server's timer and this clock.
    EXPECT_GE(std::chrono::steady_clock::now() - next, std::chrono::milliseconds(950));
    watcher->close();
    session->close();
}

TEST(MySQLSession, TransactionsCommitOrRollBackAsOneUnit)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("tx");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    // InnoDB is named because the test depends on rollback: in a table of an engine without
    // transactions the rows of a failed unit would stay.
    run(*session, "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
    std::vector<std::string> seen;
    // The check is called for each statement that succeeded, with its text and its result, while
    // the unit is still open. Returning an empty success lets the unit go on; returning an error
    // makes the whole unit fail.
    SQLSession::StatementCheck record = [&](const std::string &statement, const QueryResult &) -> SessionResult<void> {
        seen.push_back(statement);
        return {};
    };
    EXPECT_TRUE(
        session->executeAtomically({"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"}, record).hasValue());
    EXPECT_EQ(seen.size(), 2u);
    // A statement's rows reach the handler in full, as a check that reads them needs.
    std::size_t seenRows = 0;
    EXPECT_TRUE(session
                    ->executeAtomically({"SELECT id FROM t"},
                                        [&](const std::string &, const QueryResult &result) -> SessionResult<void> {
                                            seenRows = result.rows.size();
                                            return {};
                                        })
                    .hasValue());
    EXPECT_EQ(seenRows, 2u);
    // The first INSERT is fine and the second repeats key 1, which gives error 1062. The order
    // matters: row 3 is already written when the failure comes, so only a rollback can remove it.
    auto failed = session->executeAtomically({"INSERT INTO t VALUES (3)", "INSERT INTO t VALUES (1)"}, record);
    ASSERT_FALSE(failed.hasValue());
    ASSERT_TRUE(failed.error().databaseError());
    EXPECT_TRUE(failed.error().databaseError()->code->starts_with("1062"));
    // Here the server accepts the INSERT and the refusal comes from the check alone. Row 4 must
    // vanish all the same, so the check has to run before the commit.
    SQLSession::StatementCheck refuse = [](const std::string &, const QueryResult &result) -> SessionResult<void> {
        if (result.affectedRows == 1)
            return unexpected(SessionError(Error("controllo fallito")));
        return {};
    };
    EXPECT_FALSE(session->executeAtomically({"INSERT INTO t VALUES (4)"}, refuse).hasValue());
    // One look covers all the units above: rows 1 and 2 were committed, while 3 and 4 went with
    // their failed units. The ORDER BY inside GROUP_CONCAT keeps the text the same from run to
    // run.
    EXPECT_EQ(firstText(*session, "SELECT GROUP_CONCAT(id ORDER BY id) FROM t"), "1,2");
    EXPECT_FALSE(session->isInTransaction().value());
    // A transaction the user opens by typing is seen as well as the units the session opens
    // itself, and so is its end.
    run(*session, "START TRANSACTION");
    EXPECT_TRUE(session->isInTransaction().value());
    run(*session, "ROLLBACK");
    EXPECT_FALSE(session->isInTransaction().value());
    session->close();
}

// The program's own writes run in a strict session mode whatever the session's own is: a value
// the column cannot hold ("1,5" into a decimal, a long text into a short column) fails the unit
// and leaves the table as it was, where the non-strict session would have cut it with a warning;
// the session's mode comes back after the unit; warnings that remain reach the check and the
// DDL plan's notes.
TEST(MySQLSession, OwnWritesRunStrictAndCarryTheServersWarnings)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("strict");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    run(*session, "SET SESSION sql_mode = ''");
    // The narrow columns make each refusal certain: DECIMAL(5,2) holds at most 999.99 and
    // VARCHAR(3) three characters. InnoDB is needed for the rollback of the unit.
    run(*session, "CREATE TABLE t (id INT PRIMARY KEY, d DECIMAL(5,2), s VARCHAR(3)) ENGINE=InnoDB");
    const SQLSession::StatementCheck none = [](const std::string &, const QueryResult &) -> SessionResult<void> {
        return {};
    };
    struct Case {
        const char *statement;
        const char *code; // the server's error
    };
    // Each value fails for a different reason: '1,5' is a number only up to the comma, 'abcdef' is
    // too long, 123456 is out of range and 'x' is no number at all. In a non-strict session each
    // would be stored in an altered form.
    const Case refused[] = {
        {"INSERT INTO t VALUES (1, '1,5', 'a')", "1265"},
        {"INSERT INTO t VALUES (2, 1.5, 'abcdef')", "1406"},
        {"INSERT INTO t VALUES (3, 123456, 'a')", "1264"},
        {"INSERT INTO t VALUES (4, 'x', 'a')", "1366"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.statement);
        // A valid row goes in ahead of the refused one. The count of 0 therefore shows that the
        // whole unit was undone, not just that the bad statement wrote nothing. The sql_mode read
        // after it must be empty again even though the unit failed.
        auto done = session->executeAtomically({"INSERT INTO t VALUES (10, 1, 'ok')", c.statement}, none);
        ASSERT_FALSE(done.hasValue());
        ASSERT_TRUE(done.error().databaseError());
        EXPECT_TRUE(done.error().databaseError()->code->starts_with(c.code)) << *done.error().databaseError()->code;
        EXPECT_EQ(firstText(*session, "SELECT COUNT(*) FROM t"), "0");
        EXPECT_EQ(firstText(*session, "SELECT @@SESSION.sql_mode"), "");
    }
    // Typed statements keep the session's own mode: the server cuts the value and says so.
    auto typed = session->execute("INSERT INTO t VALUES (5, '1,5', 'a')", std::nullopt);
    ASSERT_TRUE(typed.hasValue());
    ASSERT_FALSE(typed->messages.empty());
    EXPECT_NE(typed->messages.front().find("1265"), std::string::npos) << typed->messages.front();

    // A warning strict mode lets pass reaches the unit's check.
    std::vector<std::string> seen;
    // Unlike the check above, this one gathers the messages of each result, so the test can see
    // what the server's warnings look like when a unit's check receives them.
    const SQLSession::StatementCheck record = [&](const std::string &,
                                                  const QueryResult &result) -> SessionResult<void> {
        seen.insert(seen.end(), result.messages.begin(), result.messages.end());
        return {};
    };
    // IF EXISTS turns the missing table from an error into note 1051, which strict mode does not
    // raise to an error. The unit succeeds and the note is its single message.
    ASSERT_TRUE(session->executeAtomically({"DROP TABLE IF EXISTS missing_table"}, record).hasValue());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("1051"), std::string::npos) << seen[0];
    // And a structure change's plan tells it.
    DDLPlan plan;
    plan.statements = {"DROP TABLE IF EXISTS another_missing"};
    auto applied = DDLPlanRunner::on(*session).apply(plan);
    ASSERT_TRUE(applied.hasValue());
    ASSERT_EQ(applied->notes.size(), 1u);
    EXPECT_TRUE(applied->notes[0].starts_with("Il server ha segnalato: Note 1051")) << applied->notes[0];
    EXPECT_EQ(applied->serverWarnings, 1u);
    // The summary a statement's answer carries ("Records: 2  Duplicates: 0  Warnings: 0") is no
    // warning: a plan the server did not warn about tells nothing.
    DDLPlan quiet;
    // The INSERT and the ALTER answer with a summary line, so the plan does produce messages, and
    // none of them may become a note. The table is temporary, which keeps it private to this
    // connection.
    quiet.statements = {"CREATE TEMPORARY TABLE pelmar_quiet (a int)", "INSERT INTO pelmar_quiet VALUES (1), (2)",
                        "ALTER TABLE pelmar_quiet MODIFY a bigint", "DROP TEMPORARY TABLE pelmar_quiet"};
    auto calm = DDLPlanRunner::on(*session).apply(quiet);
    ASSERT_TRUE(calm.hasValue()) << errorMessage(calm.error().text());
    EXPECT_EQ(calm->notes, std::vector<std::string>{});
    EXPECT_EQ(calm->serverWarnings, 0u);
    EXPECT_EQ(firstText(*session, "SELECT @@SESSION.sql_mode"), "");
    session->close();
}

TEST(MySQLSession, ReopensAfterKillAndReportsALostTransaction)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("reopen");
    auto session = openMySQL(scratch.parameters());
    auto killer = openMySQL(mysqlParameters());
    ASSERT_TRUE(session && killer);
    run(*session, "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
    run(*session, "USE `" + scratch.name + "`");
    // The id is asked anew on each call because every reopening gives the session a new
    // connection. The pause lets the server finish closing the old one, so that the next statement
    // meets a dead connection and not one about to die.
    auto kill = [&] {
        run(*killer, "KILL CONNECTION " + firstText(*session, "SELECT CONNECTION_ID()"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };

    kill();
    EXPECT_EQ(firstText(*session, "SELECT DATABASE()"), scratch.name); // reopened into the same database

    // From here a silent reopening would be wrong: the new connection knows nothing of row 1, and
    // running the next INSERT on it would commit half of what the user meant as one unit.
    run(*session, "START TRANSACTION");
    run(*session, "INSERT INTO t VALUES (1)");
    kill();
    auto lost = session->execute("INSERT INTO t VALUES (2)", std::nullopt);
    ASSERT_FALSE(lost.hasValue());
    EXPECT_EQ(messageOf(lost.error()), transactionLostText);
    // The count of 0 shows two things: the server rolled row 1 back with the killed connection,
    // and the INSERT that reported the loss was not run again on the new one. The session is
    // usable at once and no longer in a transaction.
    EXPECT_EQ(firstText(*session, "SELECT COUNT(*) FROM t"), "0");
    EXPECT_FALSE(session->isInTransaction().value());

    kill();
    // ping() is a way back too: on a dead connection outside a transaction it reopens and
    // succeeds, and the list of databases then comes from the new connection.
    EXPECT_TRUE(session->ping().hasValue());
    EXPECT_EQ(session->databases().value().empty(), false);
    killer->close();
    session->close();
}

TEST(MySQLSession, KeepsTheCharacterSetUtf8mb4SoLiteralsHoldTheirValues)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("names");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (name VARCHAR(20) PRIMARY KEY, v INT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    run(*session, "INSERT INTO t VALUES ('a', 0), ('b', 0), ('c', 0)");
    // The change of character set is put in a procedure so that the text of the CALL shows nothing
    // of it. Such a change can be noticed only from what the server reports about the session.
    run(*session, "CREATE PROCEDURE to_gbk() SET NAMES gbk");
    const std::string restored = "Il set di caratteri della connessione è stato riportato a utf8mb4: Pelmar invia "
                                 "e legge i testi solo in UTF-8.";
    // In gbk the last byte of "€" and the backslash doubled by the quoting read as one
    // character, so the quote after them would end the literal and "OR 1=1" would run.
    const std::string crafted = "€\\' OR 1=1 -- ";
    // The list goes from a plain SET to forms that hide it in an executable comment, a block, a
    // procedure or a text built at run time. CONCAT('SE', 'T NAMES gbk') never contains the words
    // SET NAMES, so searching the statement's text would miss it.
    for (const char *change :
         {"SET NAMES gbk", "SET character_set_client = latin1", "CALL to_gbk()", "SET character_set_results = NULL",
          "/*!40101 SET NAMES gbk */", "/*M!100100 set character set gbk */", "EXECUTE IMMEDIATE 'SET NAMES gbk'",
          "EXECUTE IMMEDIATE CONCAT('SE', 'T NAMES gbk')", "BEGIN NOT ATOMIC SET NAMES gbk; END",
          "SET STATEMENT max_statement_time = 10 FOR CALL to_gbk()"}) {
        SCOPED_TRACE(change);
        QueryResult changed = run(*session, change);
        EXPECT_NE(std::find(changed.messages.begin(), changed.messages.end(), restored), changed.messages.end());
        // All three variables are checked in one text. CONCAT gives NULL if one part is NULL, so
        // character_set_results left at NULL by the fourth statement would fail this comparison
        // too.
        EXPECT_EQ(firstText(*session, "SELECT CONCAT(@@character_set_client, @@character_set_connection, "
                                      "@@character_set_results)"),
                  "utf8mb4utf8mb4utf8mb4");
        // No row has this name, so a literal that holds its value matches nothing. If it ended
        // early, OR 1=1 would match all three rows, the affected rows would be 3 and the sum of v
        // would rise from 0 to 3.
        QueryResult update =
            run(*session, "UPDATE t SET v = v + 1 WHERE name = " + session->dialect().quoteLiteral(crafted));
        EXPECT_EQ(update.affectedRows, 0);
        EXPECT_EQ(firstText(*session, "SELECT SUM(v) FROM t"), "0");
        EXPECT_EQ(firstText(*session, "SELECT 'caffè €'"), "caffè €");
    }
    // The statements that would turn the reporting off first, under a lax sql_mode (where a broken
    // literal runs instead of failing): the session reads its rules again, puts the tracking and
    // the character set back, and no literal is built on a guess.
    const std::vector<std::vector<std::string>> silenced = {
        {"SET sql_mode = ''", "SET session_track_system_variables = ''", "SET NAMES gbk"},
        {"SET sql_mode = ''", "SET session_track_system_variables = 'autocommit'", "CALL to_gbk()"},
        {"SET sql_mode = ''", "SET session_track_system_variables = '', NAMES gbk"},
    };
    for (const auto &statements : silenced) {
        SCOPED_TRACE(statements.back());
        // The notice may come with whichever statement of the group makes the session put the
        // character set back, so it is looked for across the group and not after a fixed
        // statement.
        bool told = false;
        for (const std::string &statement : statements) {
            QueryResult done = run(*session, statement);
            told = told || std::find(done.messages.begin(), done.messages.end(), restored) != done.messages.end();
        }
        EXPECT_TRUE(told);
        EXPECT_EQ(firstText(*session, "SELECT CONCAT(@@character_set_client, @@character_set_connection, "
                                      "@@character_set_results)"),
                  "utf8mb4utf8mb4utf8mb4");
        // Putting the character set back is not enough: the tracking list must name
        // character_set_client again, or the next change would go unreported.
        EXPECT_NE(firstText(*session, "SELECT @@session_track_system_variables").find("character_set_client"),
                  std::string::npos);
        QueryResult update =
            run(*session, "UPDATE t SET v = v + 1 WHERE name = " + session->dialect().quoteLiteral(crafted));
        EXPECT_EQ(update.affectedRows, 0);
        EXPECT_EQ(firstText(*session, "SELECT SUM(v) FROM t"), "0");
    }
    // With everything in order an ordinary statement carries no message, so the notice belongs to
    // the statement that caused the repair and is not repeated afterwards.
    EXPECT_TRUE(run(*session, "SELECT 1").messages.empty());
    session->close();
}
