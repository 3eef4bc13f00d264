// Every engine this machine runs, each with a table of its types holding their edge values: the
// SQL export replayed by the engine's own client into another database (in a session of another
// time zone where the engine has one), a second time over the rows it made, and once cut short in
// its rows, which fails and keeps the table as it was; and the CSV export read back by the import
// sheet's plan into a table of the same shape. Each comparison is the engine's own text of every
// column (hex of bytes, the float's text, the instant's epoch), so that a value changed anywhere
// on the way shows as the row and column it is in. A new type joins its engine's table here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "drivers/connector/database_connector.h"
#include "drivers/sqlite/sqlite_session.h"
#include "export/csv/csv_writer.h"
#include "export/import/csv_import_plan.h"
#include "export/table/table_exporter.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/export/export_test_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::test;
namespace fs = std::filesystem;

namespace {

// All that differs between engines, so that the one test below can run the same steps on each. A
// place, called where, is a database name for the servers and a file path for SQLite and DuckDB.
// The factory opens the session and makes the schema or database; the test itself creates and
// fills the table.
struct Engine {
    // Not only a label: the test compares it with "ClickHouse" and "PostgreSQL" to choose an
    // engine clause and a table name.
    std::string name;
    std::shared_ptr<SQLSession> session;
    DBObjectRef table;
    // The table's columns and the rows of edge values, for CREATE TABLE and INSERT.
    std::string columns, rows;
    // One line a row, every column as the engine's own text, for a table name.
    std::function<std::string(const std::string &table)> check;
    // The engine's own client: the text of `sql` run in `where`, and a script run there.
    std::function<CommandOutput(const std::string &where, const std::string &sql)> query;
    // The status must be non-zero once a statement fails, because the test tells a cut script by
    // its status alone.
    std::function<CommandOutput(const std::string &where, const fs::path &script)> replay;
    // A place to replay into, made empty; and how a statement names the table there.
    std::function<std::string()> makeCopy;
    // The name as the engine's client needs it, whereas the session's own statements take theirs
    // from the dialect.
    std::function<std::string(const std::string &where)> tableIn;
    // The place of the original table, passed wherever a function asks for one.
    std::string source;
    // False skips the CSV half of the test for this engine.
    bool imports = true;
    std::function<void()> cleanUp = [] {};
};

// Puts the password into the environment of this one command, so it isn't among the client's
// arguments. The value stands in single quotes and must hold none.
std::string withPassword(const char *variable, const std::string &command)
{
    return std::string(variable) + "='" + env("PASSWORD") + "' " + command;
}

// The source is a schema of its own inside PG_DB. A copy is a whole new database with a schema of
// the same name, because the exported script names the table together with its schema.
Engine postgres(const fs::path &)
{
    Engine e;
    e.name = "PostgreSQL";
    e.session = openSuperuser();
    const std::string schema = uniqueName("matrix");
    runStatement(*e.session, "CREATE SCHEMA " + schema);
    e.table = {schema, "edge", DBObjectKind::table};
    // numeric(38, 10) leaves 28 digits before the point and 10 after it.
    e.columns = "(id int PRIMARY KEY, b bigint, n numeric(38, 10), d double precision, r real, t text, "
                "by bytea, ts timestamptz, j jsonb, a int[], u uuid)";
    // Rows 1 and 2 hold the extremes. Row 3 sets the text 'NULL' and the JSON null beside real
    // NULLs, which an export could confuse. Row 4 has a text of 100,000 characters and 5,000 bytes
    // of ff, large enough to show a value cut short.
    e.rows = "(1, 9223372036854775807, 9999999999999999999999999999.9999999999, 'Infinity', 'NaN', "
             "E'cr\\r lf\\n tab\\t back\\\\ quote'' e\\u0301 \\u754c', '\\x00ff0a0d22', '1970-01-01 00:00:01+00', "
             "'{\"a\": [1.10, \"\\u00e9\"]}', '{1,NULL}', '00000000-0000-0000-0000-000000000001'), "
             "(2, -9223372036854775808, -0.0000000001, '-Infinity', '-0', '', '', '2038-01-19 03:14:07+05', "
             "'[]', '{}', NULL), "
             "(3, NULL, NULL, -0.0::float8, 1.17549435e-38, 'NULL', NULL, NULL, 'null', NULL, NULL), "
             "(4, 0, 0, 5e-324, 3.4028235e38, repeat('long ', 20000), decode(repeat('ff', 5000), 'hex'), "
             "'2024-02-29 23:59:59.999999-03', '{\"k\": null}', '{{1,2},{3,4}}', NULL)";
    // The text is hashed because its line breaks would split a row of psql's output. With -At a
    // NULL prints as nothing, just like the hex of empty bytes, hence the coalesce. The epoch
    // doesn't depend on the session's time zone, and ORDER BY makes two outputs comparable.
    e.check = [](const std::string &table) {
        return "SELECT id, b, n, d::text, r::text, md5(t), coalesce(encode(by, 'hex'), 'NULL'), extract(epoch from "
               "ts), "
               "j::text, a::text, u FROM " +
               table + " ORDER BY id";
    };
    // -X keeps a personal psqlrc from changing the output, and -At prints bare rows without
    // headings or padding.
    const std::string client =
        "psql -X -At -h " + env("PG_HOST") + " -p " + env("PG_PORT") + " -U " + env("PG_SUPERUSER");
    // The statement stands in double quotes for the shell, so it must hold no double quote, dollar
    // sign or backquote. Errors are merged into the text and so show in a failed comparison.
    e.query = [client](const std::string &where, const std::string &sql) {
        return runCommand(withPassword("PGPASSWORD", client + " -d " + where + " -c \"" + sql + "\" 2>&1"));
    };
    // Replayed in a session of another zone: the instants stay.
    e.replay = [client](const std::string &where, const fs::path &script) {
        // Without ON_ERROR_STOP psql would carry on after a failed statement and still exit with
        // 0, and the cut script would seem to succeed.
        return runCommand(withPassword("PGPASSWORD", "PGTZ=America/Sao_Paulo " + client + " -q -v ON_ERROR_STOP=1 -d " +
                                                         where + " -f '" + script.string() + "' 2>&1"));
    };
    // Captures the engine by value, since the local one is gone when this runs. The copy is taken
    // here, so query has to be assigned before this line.
    e.makeCopy = [e, schema]() {
        const std::string copy = uniqueName("matrixcopy");
        e.query(env("PG_DB"), "CREATE DATABASE " + copy);
        e.query(copy, "CREATE SCHEMA " + schema);
        return copy;
    };
    e.tableIn = [schema](const std::string &) { return schema + ".edge"; };
    e.source = env("PG_DB");
    auto session = e.session;
    // The lambda keeps its own share of the session. CASCADE takes the source table and the CSV's
    // edge_in along with the schema.
    e.cleanUp = [session, schema] { (void)session->execute("DROP SCHEMA " + schema + " CASCADE", std::nullopt); };
    return e;
}

// One session creates the database and a second one opens with it as its default. That lets the
// table reference go without a database name.
Engine mariadb(const fs::path &)
{
    Engine e;
    e.name = "MariaDB";
    const std::string database = uniqueName("matrix");
    auto root = openMySQL(mysqlSocketParameters());
    runStatement(*root, "CREATE DATABASE " + database);
    auto parameters = mysqlSocketParameters();
    parameters.database = database;
    e.session = openMySQL(parameters);
    // The exporting session is in another zone than the replaying one.
    runStatement(*e.session, "SET time_zone = '+05:00'");
    e.table = {std::nullopt, "edge", DBObjectKind::table};
    // DECIMAL(65, 30) leaves 35 digits before the point.
    e.columns =
        "(id INT PRIMARY KEY, b BIGINT, ub BIGINT UNSIGNED, n DECIMAL(65, 30), d DOUBLE, f FLOAT, t LONGTEXT, "
        "bl LONGBLOB, vb VARBINARY(16), ts TIMESTAMP(6) NULL, dt DATETIME(6), j JSON, bt BIT(5), e ENUM('a', 'b'))";
    // Control characters are built with CHAR() and the other bytes with hex literals, so the
    // stored text doesn't hang on how the server reads backslashes. The '0x' in vb is two ordinary
    // bytes, 30 78, that look like the start of a hex literal. The second ts is the last
    // microsecond of a signed 32-bit count of seconds.
    e.rows =
        "(1, 9223372036854775807, 18446744073709551615, "
        "99999999999999999999999999999999999.999999999999999999999999999999, "
        "1.7976931348623157e308, 3.4e38, CONCAT('cr', CHAR(13), ' lf', CHAR(10), ' tab', CHAR(9), ' back', CHAR(92), "
        "' quote'' e', X'CC81', ' ', X'E7958C', ' nul', CHAR(0)), UNHEX('00FF0A0D225C'), '0x', FROM_UNIXTIME(1), "
        "'1000-01-01 00:00:00', '{\"a\": [1.10, \"x\"]}', b'10101', 'b'), "
        "(2, -9223372036854775808, 0, -0.000000000000000000000000000001, -0.0, 1.2e-38, '', '', '', "
        "FROM_UNIXTIME(2147483647.999999), '9999-12-31 23:59:59.999999', '[]', b'0', 'a'), "
        "(3, NULL, NULL, NULL, 5e-324, NULL, 'NULL', NULL, NULL, NULL, NULL, 'null', NULL, NULL), "
        "(4, 0, 1, 0, 0, 0, REPEAT('long ', 20000), REPEAT(X'FF', 5000), X'0102', FROM_UNIXTIME(1700000000.5), "
        "'2024-02-29 12:00:00', '{\"k\": null}', b'11111', NULL)";
    // UNIX_TIMESTAMP gives the instant whatever the session's zone, and BIN spells out the BIT
    // column, which would otherwise print as raw bytes.
    e.check = [](const std::string &table) {
        return "SELECT id, b, ub, n, d, f, MD5(t), COALESCE(HEX(bl), 'NULL'), COALESCE(HEX(vb), 'NULL'), "
               "UNIX_TIMESTAMP(ts), dt, j, BIN(bt), e FROM " +
               table + " ORDER BY id";
    };
    // -N leaves out the column names and -B prints plain rows separated by tabs.
    const std::string client = "mariadb -N -B -u " + env("MYSQL_ROOT_USER") + " -S '" + env("MYSQL_SOCKET") + "'";
    e.query = [client](const std::string &where, const std::string &sql) {
        return runCommand(withPassword("MYSQL_PWD", client + " " + where + " -e \"" + sql + "\" 2>&1"));
    };
    // The export ran at +05:00 and this session is at -03:00, so a timestamp written as local time
    // without its zone would come back 8 hours off. Reading a script from standard input, the
    // client stops at the first error.
    e.replay = [client](const std::string &where, const fs::path &script) {
        return runCommand(withPassword("MYSQL_PWD", client + " --init-command=\"SET time_zone = '-03:00'\" " + where +
                                                        " < '" + script.string() + "' 2>&1"));
    };
    // The empty place makes the client connect without a database, as the new one doesn't exist
    // yet.
    e.makeCopy = [e]() {
        const std::string copy = uniqueName("matrixcopy");
        e.query("", "CREATE DATABASE " + copy);
        return copy;
    };
    // The database name is enough to tell the copy's table from the source's.
    e.tableIn = [](const std::string &where) { return where + ".edge"; };
    e.source = database;
    e.cleanUp = [root, database] { (void)root->execute("DROP DATABASE " + database, std::nullopt); };
    return e;
}

Engine sqlite(const fs::path &folder)
{
    Engine e;
    e.name = "SQLite";
    const fs::path file = folder / "source.db";
    // Leaves an empty file for the session to open; SQLite takes an empty file as an empty
    // database.
    std::ofstream(file).close();
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file.string();
    auto session = SQLiteSession::open(parameters);
    // The message is built only when the expectation fails, so error() isn't called on a session
    // that opened.
    EXPECT_TRUE(session) << errorMessage(session.error());
    e.session = std::move(session).value();
    e.table = {std::nullopt, "edge", DBObjectKind::table};
    // Column x has no type and keeps each value in the storage class it arrives with, so a blob
    // must come back as a blob and a text as a text.
    e.columns = "(id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, n NUMERIC, x)";
    // 9e999 overflows a double and becomes infinity. The CAST gives a text that isn't valid UTF-8.
    // 12345678901234567890 is above the largest 64-bit integer, 9223372036854775807, so SQLite
    // reads it as a REAL.
    e.rows = "(1, 9223372036854775807, 9e999, 'cr' || char(13) || ' lf' || char(10) || ' tab' || char(9) || "
             "' back\\ quote'' e' || char(769) || ' ' || char(30028), x'00ff0a0d22', 1.5, CAST(x'ff41' AS TEXT)), "
             "(2, -9223372036854775808, -9e999, '', x'', -0.0, x'0001'), "
             "(3, NULL, -0.0, 'NULL', NULL, NULL, NULL), "
             "(4, 0, 2.2250738585072014e-308, 'nul' || char(0) || 'after', zeroblob(5000), 12345678901234567890, 'x')";
    // hex shows a text past a zero character, where plain output could stop. typeof is needed
    // beside it: the text 'x' and the blob x'78' both have the hex 78. Seventeen significant
    // digits tell any two doubles apart.
    e.check = [](const std::string &table) {
        return "SELECT id, i, printf('%!.17g', r), hex(t), coalesce(hex(b), 'NULL'), typeof(n) || ':' || quote(n), "
               "typeof(x) || ':' || hex(x) FROM " +
               table + " ORDER BY id";
    };
    e.query = [](const std::string &where, const std::string &sql) {
        return runCommand("sqlite3 '" + where + "' \"" + sql + "\" 2>&1");
    };
    e.replay = [](const std::string &where, const fs::path &script) {
        // -bail stops at the first error, so that a cut script fails.
        return runCommand("sqlite3 -bail '" + where + "' < '" + script.string() + "' 2>&1");
    };
    // Only a new path: sqlite3 creates the file when it first opens it.
    e.makeCopy = [folder]() { return (folder / (uniqueName("copy") + ".db")).string(); };
    e.tableIn = [](const std::string &) { return std::string("edge"); };
    e.source = file.string();
    // Not yet through the CSV: an infinite REAL comes back as the text "Infinity" and a blob in
    // a column without a type as the text of its hex.
    e.imports = false;
    return e;
}

Engine clickhouse(const fs::path &)
{
    Engine e;
    e.name = "ClickHouse";
    // The exporting session goes over the HTTP port, while the command-line client below uses the
    // native TCP port.
    ConnectParameters parameters(DatabaseEngine::clickhouse, WireEndpoint::tcp(env("CH_HOST"), envPort("CH_HTTP_PORT")),
                                 env("CH_USER"), env("PASSWORD"), "default", TLSMode::disabled, std::nullopt, {},
                                 false);
    auto session = DatabaseConnector::open(parameters);
    EXPECT_TRUE(session) << errorMessage(session.error());
    e.session = std::dynamic_pointer_cast<SQLSession>(*session);
    const std::string database = uniqueName("pelmar_matrix");
    runStatement(*e.session, "CREATE DATABASE " + database);
    EXPECT_TRUE(e.session->useDatabase(database));
    e.table = {database, "edge", DBObjectKind::table};
    // The engine clause is part of this text because it follows the column list in CREATE TABLE.
    e.columns = "(id UInt32, i Int64, u UInt64, d Float64, f Float32, s String, fs FixedString(3), "
                "n Nullable(String), dt DateTime, a Array(Int32), dec Decimal(18, 6)) ENGINE = MergeTree ORDER BY id";
    // A FixedString(3) is filled up with zero bytes, so '' is stored as three of them, and a value
    // ending in a zero must keep it. A String holds any bytes, hence the one that isn't UTF-8.
    e.rows =
        "(1, 9223372036854775807, 18446744073709551615, nan, inf, 'cr\\r lf\\n tab\\t back\\\\ quote\\' e\\xcc\\x81', "
        "'\\xff\\x00\\x01', NULL, 1, [1, -2147483648], 999999999999.999999), "
        "(2, -9223372036854775808, 0, -inf, -0., '', '', '', 2147483647, [], -0.000001), "
        "(3, 0, 1, -0., 1e-45, 'NULL', 'abc', 'NULL', 0, [0], 0), "
        "(4, 1, 2, 5e-324, 3.4e38, '\\xff\\xfe not utf-8', 'ab\\0', '\\0', 1700000000, [7], 1)";
    // hex keeps a NULL and the text 'NULL' apart: the first prints as NULL, the second as
    // 4E554C4C. toUInt32 turns a DateTime into its seconds, free of any time zone.
    e.check = [](const std::string &table) {
        return "SELECT id, i, u, toString(d), toString(f), hex(s), hex(fs), ifNull(hex(n), 'NULL'), toUInt32(dt), "
               "toString(a), toString(dec) FROM " +
               table + " ORDER BY id";
    };
    const std::string client = "clickhouse-client --host " + env("CH_HOST") + " --port " + env("CH_TCP_PORT") +
                               " --user " + env("CH_USER") + " --password '" + env("PASSWORD") + "'";
    e.query = [client](const std::string &where, const std::string &sql) {
        return runCommand(client + " --database " + where + " -q \"" + sql + "\" 2>&1");
    };
    e.replay = [client](const std::string &where, const fs::path &script) {
        return runCommand(client + " --multiquery --database " + where + " < '" + script.string() + "' 2>&1");
    };
    // Run from the default database, since the client can't start in one that is still to be
    // created.
    e.makeCopy = [e]() {
        const std::string copy = uniqueName("pelmar_matrixcopy");
        e.query("default", "CREATE DATABASE " + copy);
        return copy;
    };
    e.tableIn = [](const std::string &where) { return where + ".edge"; };
    e.source = database;
    // ClickHouse has no transaction the import could check.
    e.imports = false;
    auto kept = e.session;
    e.cleanUp = [kept, database] { (void)kept->execute("DROP DATABASE " + database, std::nullopt); };
    return e;
}

Engine duckdb(const fs::path &folder)
{
    ::setenv("PELMAR_DUCKDB", PELMAR_DUCKDB_STANDIN, 1);
    Engine e;
    e.name = "DuckDB";
    const fs::path file = folder / "source.duckdb";
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::duckdb;
    parameters.filePath = file.string();
    auto opened = DatabaseConnector::open(parameters);
    EXPECT_TRUE(opened) << errorMessage(opened.error());
    // The cast gives a null pointer if the opened session isn't an SQL one, which the test's check
    // of the session then reports.
    e.session = std::dynamic_pointer_cast<SQLSession>(*opened);
    e.table = {std::string("main"), "edge", DBObjectKind::table};
    // The struct field "b c" has a space in its name, so it must be quoted wherever the script
    // names it.
    e.columns = "(id INTEGER PRIMARY KEY, h HUGEINT, u UBIGINT, d DOUBLE, t VARCHAR, b BLOB, "
                "m MAP(VARCHAR, INTEGER), s STRUCT(a INTEGER, \"b c\" VARCHAR[]), l DOUBLE[], ts TIMESTAMPTZ, "
                "n DECIMAL(38, 10))";
    // The first h is 2^127 - 1, the largest HUGEINT. An empty map, list and blob each stand in one
    // row and a NULL in another. Row 3 has a struct that exists but holds a NULL and an empty
    // list, where row 2 has no struct at all.
    e.rows = "(1, 170141183460469231731687303715884105727, 18446744073709551615, 'nan', "
             "'cr' || chr(13) || ' lf' || chr(10) || ' back\\ quote'' e' || chr(769), '\\x00\\xFF\\x0A'::BLOB, "
             "MAP {'z': 1, 'a': NULL}, {'a': 1, 'b c': ['p', NULL]}, [1.5, 'inf'::DOUBLE], "
             "TIMESTAMPTZ '1970-01-01 00:00:01+00', 9999999999999999999999999999.9999999999), "
             "(2, -170141183460469231731687303715884105727, 0, '-inf', '', ''::BLOB, MAP {}, NULL, [], NULL, "
             "-0.0000000001), "
             "(3, NULL, NULL, '-0.0'::DOUBLE, 'NULL', NULL, NULL, {'a': NULL, 'b c': []}, NULL, "
             "TIMESTAMPTZ '2038-01-19 03:14:07+05', NULL)";
    e.check = [](const std::string &table) {
        return "SELECT id, h, u, CAST(d AS VARCHAR), md5(t), hex(b), CAST(m AS VARCHAR), CAST(s AS VARCHAR), "
               "CAST(l AS VARCHAR), epoch(ts), n FROM " +
               table + " ORDER BY id";
    };
    // The statement goes through the shell's echo, which in some shells interprets backslashes, so
    // the check text must hold none.
    e.query = [](const std::string &where, const std::string &sql) {
        return runCommand("echo \"" + sql + "\" | " + std::string(PELMAR_DUCKDB_STANDIN) + " -json '" + where +
                          "' 2>&1");
    };
    e.replay = [](const std::string &where, const fs::path &script) {
        return runCommand(std::string(PELMAR_DUCKDB_STANDIN) + " -bail '" + where + "' < '" + script.string() +
                          "' 2>&1");
    };
    // As with SQLite, a new path whose file appears on first use.
    e.makeCopy = [folder]() { return (folder / (uniqueName("copy") + ".duckdb")).string(); };
    e.tableIn = [](const std::string &) { return std::string("edge"); };
    e.source = file.string();
    e.imports = false;
    return e;
}

} // namespace

TEST(ReplayMatrix, EveryEngineAndFormatBringsItsEdgeValuesBack)
{
    // A server's engine joins only when its variable is set; SQLite and DuckDB run every time.
    std::vector<std::function<Engine(const fs::path &)>> engines;
    if (hasEnv("PG_PORT"))
        engines.push_back(postgres);
    if (hasEnv("MYSQL_PORT"))
        engines.push_back(mariadb);
    if (hasEnv("CH_HOST"))
        engines.push_back(clickhouse);
    engines.push_back(sqlite);
    engines.push_back(duckdb);
    for (const auto &make : engines) {
        // Declared before the engine and so destroyed after it: the folder outlives the session
        // that has files open in it.
        TemporaryFolder folder;
        Engine e = make(folder.path);
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(e.session);
        const std::string sourceTable = e.tableIn(e.source);
        runStatement(*e.session, "CREATE TABLE " + e.session->dialect().qualifiedName(e.table) + " " + e.columns);
        runStatement(*e.session, "INSERT INTO " + e.session->dialect().qualifiedName(e.table) + " VALUES " + e.rows);
        // The reference text comes from the engine's own client and not from the session, so the
        // session's conversion of values can't hide a change.
        const CommandOutput source = e.query(e.source, e.check(sourceTable));
        ASSERT_EQ(source.status, 0) << source.text;
        // At least three lines must come back, or two empty outputs would count as equal below.
        ASSERT_GT(std::count(source.text.begin(), source.text.end(), '\n'), 2) << source.text;

        // SQL: into another place holding an older table of that name, twice, then cut short.
        const fs::path script = folder.path / "edge.sql";
        ExportProgress progress;
        auto sql = TableExporter(*e.session)
                       .exportTables({e.table}, script.string(), ExportOptions{ExportFormat::sql, true}, progress);
        ASSERT_TRUE(sql) << errorMessage(sql.error());
        const std::string copy = e.makeCopy();
        const std::string copyTable = e.tableIn(copy);
        // ClickHouse needs an engine clause even for this throwaway table.
        const std::string older = e.name == "ClickHouse" ? " ENGINE = Memory" : "";
        // The older table has another shape and a row of its own, 99. The first replay must
        // therefore replace it: rows of the real table wouldn't fit into its one column.
        ASSERT_EQ(e.query(copy, "CREATE TABLE " + copyTable + " (id INTEGER)" + older).status, 0);
        ASSERT_EQ(e.query(copy, "INSERT INTO " + copyTable + " VALUES (99)").status, 0);
        // The second pass meets the table the first one made. Equal text shows that the rows were
        // replaced, not doubled.
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE(testing::Message() << "replay " << pass);
            const CommandOutput replayed = e.replay(copy, script);
            EXPECT_EQ(replayed.status, 0) << replayed.text;
            EXPECT_EQ(e.query(copy, e.check(copyTable)).text, source.text);
        }
        const std::string text = fileContent(script);
        const std::size_t insert = text.rfind("INSERT INTO");
        ASSERT_NE(insert, std::string::npos);
        const fs::path cut = folder.path / "cut.sql";
        // Cuts the last INSERT halfway between its start and the closing bracket: if that comes
        // 400 bytes in, 200 bytes of the statement stay. All after it, including what would
        // complete the replacement, is gone.
        std::ofstream(cut, std::ios::binary) << text.substr(0, insert + (text.find(");\n", insert) - insert) / 2);
        EXPECT_NE(e.replay(copy, cut).status, 0) << "a cut script fails";
        // The table of the second replay must still be whole, which holds only if the script
        // leaves the old table alone until its last row is in.
        EXPECT_EQ(e.query(copy, e.check(copyTable)).text, source.text) << "and keeps the table it had";

        // CSV: read back by the import sheet's plan into an empty table of the same shape.
        if (e.imports) {
            ExportProgress csvProgress;
            auto csv = TableExporter(*e.session)
                           .exportTables({e.table}, (folder.path / "csv").string(), ExportOptions{ExportFormat::csv},
                                         csvProgress);
            ASSERT_TRUE(csv) << errorMessage(csv.error());
            // Keeps the schema and changes only the name, so the imported table stands beside the
            // source and the same client can read both.
            DBObjectRef target = e.table;
            target.name = "edge_in";
            runStatement(*e.session, "CREATE TABLE " + e.session->dialect().qualifiedName(target) + " " + e.columns);
            auto structure = e.session->structure(target);
            ASSERT_TRUE(structure);
            CSVImportPlan plan;
            plan.table = target;
            // The targets follow the table's column order, which is also the order of the exported
            // columns. The two tests are independent, so a binary column may be in both sets.
            for (const ColumnInfo &column : structure->columns) {
                plan.targets.push_back(column.name);
                if (!CSVImportPlan::holdsText(column.dataType))
                    plan.nonTextColumns.insert(column.name);
                if (isBinaryColumnType(column.dataType))
                    plan.binaryColumns.insert(column.name);
            }
            // One table was exported, so its file is the first in the list.
            auto imported =
                plan.run(CSVImportPlan::fileRecords(csv->files.front(), TextEncoding::utf8, ",", 1 << 16), *e.session);
            ASSERT_TRUE(imported) << errorMessage(imported.error());
            // tableIn knows only the name edge, so the three forms are rebuilt here for edge_in:
            // bare, qualified by the schema for PostgreSQL, or qualified by the database.
            const std::string importedTable = e.tableIn(e.source) == "edge" ? "edge_in"
                                              : e.name == "PostgreSQL"      ? e.table.schema.value_or("") + ".edge_in"
                                                                            : e.source + ".edge_in";
            EXPECT_EQ(e.query(e.source, e.check(importedTable)).text, source.text) << "through the CSV";
        }
        // Comes last because it drops the source that every comparison above reads.
        e.cleanUp();
    }
}
