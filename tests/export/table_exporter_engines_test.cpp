// The table exporter over real MariaDB and SQLite sessions: binary, float and composite keys,
// keyless tables and views each exported once per row, REAL values at full precision, and SQL
// scripts replayed by the engines' own clients (mariadb < file, sqlite3) with every byte kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/base/hex.h"
#include "core/base/unicode.h"
#include "core/sql/paging_order.h"
#include "drivers/connector/database_connector.h"
#include "drivers/sqlite/sqlite_session.h"
#include "export/csv/csv_writer.h"
#include "export/table/table_exporter.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/export/export_test_support.h"
#include "tests/support/sqlite_file.h"

using namespace pelmar;
using namespace pelmar::test;
namespace fs = std::filesystem;

namespace {

using Rows = TextRows;

// One relation to export and the query that gives its expected rows. The name is also the stem of
// its CSV file: "bin" is looked for in bin.csv.
struct Case {
    std::string name;
    DBObjectKind kind;
    std::string reference; // the same rows read whole, in the export's order
    // True where the reference query has no ORDER BY: both sides are then sorted before they are
    // compared. False keeps the order, so the order of the rows in the CSV is checked too.
    bool sorted;
};

// Exports the relations of all cases in one run, then compares each CSV with its reference query.
// rowsThere is the sum over all cases, not the count of one. A fatal failure here returns from
// this helper alone, not from the test that called it.
void expectEveryRowOnce(SQLSession &session, const std::vector<Case> &cases, const fs::path &folder,
                        std::int64_t rowsThere)
{
    std::vector<DBObjectRef> relations;
    for (const auto &c : cases)
        relations.push_back({std::nullopt, c.name, c.kind});
    // No database is named in the relations, so they are found in the session's current one, as
    // are the unqualified names in the reference queries.
    auto summary = exportWatched(session, relations, folder, rowsThere);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    EXPECT_EQ(summary->rows, rowsThere);
    // The total alone would not notice one row lost and another written twice; comparing whole
    // rows does.
    for (const auto &c : cases)
        EXPECT_EQ(csvFileRows(folder / (c.name + ".csv"), c.sorted), serverRows(session, c.reference, c.sorted))
            << c.name;
}

// The database is written into the query, so the rows are read from it whatever database the
// session has in use. The tests read the copy with the same columns, which makes the header rows
// match as well.
std::string itemsCheck(const std::string &database)
{
    return "SELECT id, v FROM " + database + ".items ORDER BY id";
}

// The script of table `items` with its structure, written to `script`; its rows before.
Rows itemsScript(SQLSession &session, const std::string &database, const fs::path &script)
{
    // Read before the export, so that a caller can read the source again after a replay and see
    // whether the script touched it.
    const Rows rows = serverRows(session, itemsCheck(database), false);
    ExportProgress progress;
    auto summary = TableExporter(session).exportTables({{database, "items", DBObjectKind::table}}, script.string(),
                                                       ExportOptions{ExportFormat::sql, true}, progress);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning Rows cannot do. After a failed export the caller still goes on with the rows.
    EXPECT_TRUE(summary) << errorMessage(summary.error());
    return rows;
}

// Gives each test a MariaDB database of its own and a session inside it. Databases that a test
// makes beside it, such as the "_copy" ones, are dropped by the test itself.
class MariaDBExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hasEnv("MYSQL_PORT")) << "PELMAR_TEST_MYSQL_PORT is not set";
        m_database = uniqueName("export");
        // A first session, with no database chosen, creates the database; the second can then
        // connect with it as its current one. That order is needed because a connection naming a
        // database that does not exist is refused.
        auto root = openMySQL(mysqlSocketParameters());
        ASSERT_TRUE(root);
        run(*root, "CREATE DATABASE " + m_database);
        auto parameters = mysqlSocketParameters();
        parameters.database = m_database;
        m_session = openMySQL(parameters);
        ASSERT_TRUE(m_session);
    }
    void TearDown() override
    {
        // gtest calls TearDown even after a fatal failure in SetUp, so the session may still be
        // null here. The result of the DROP is ignored: it decides nothing about the test.
        if (m_session)
            (void)m_session->execute("DROP DATABASE " + m_database, std::nullopt);
    }
    // Builds a shell command line for the mariadb client; callers append the database and the
    // redirection of the script. The password is not in it: callers put it in MYSQL_PWD around the
    // run, which the client reads from its environment.
    std::string mariadb(const std::string &arguments)
    {
        return "mariadb -u " + env("MYSQL_ROOT_USER") + " -S '" + env("MYSQL_SOCKET") + "' " + arguments;
    }

    std::string m_database;
    std::shared_ptr<MySQLSession> m_session;
    TemporaryFolder m_folder;
};

class SQLiteExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_file = m_folder.path / "source.db";
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = m_file.string();
        // An empty file is a valid SQLite database with no tables, so the session can be opened
        // before the test fills the same file through makeSQLiteFile.
        std::ofstream(m_file).close();
        auto session = SQLiteSession::open(parameters);
        ASSERT_TRUE(session) << errorMessage(session.error());
        m_session = std::move(session).value();
    }

    TemporaryFolder m_folder;
    fs::path m_file;
    // Declared after the folder, so it is destroyed before it: this reference to the session goes
    // before the folder that holds its file.
    std::shared_ptr<SQLiteSession> m_session;
};

// Gives each test a ClickHouse database of its own. The session talks to the HTTP port, while the
// scripts are replayed through clickhouse-client on the native TCP port, so both ports must be set
// in the environment.
class ClickHouseExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hasEnv("CH_HOST")) << "PELMAR_TEST_CH_HOST is not set";
        m_database = uniqueName("pelmar_export");
        // Connects to the "default" database first, since the test's own does not exist yet; it is
        // created and chosen below.
        ConnectParameters parameters(DatabaseEngine::clickhouse,
                                     WireEndpoint::tcp(env("CH_HOST"), envPort("CH_HTTP_PORT")), env("CH_USER"),
                                     env("PASSWORD"), "default", TLSMode::disabled, std::nullopt, {}, false);
        auto session = DatabaseConnector::open(parameters);
        ASSERT_TRUE(session) << errorMessage(session.error());
        // The connector's result is cast down to an SQL session; the cast gives null for another
        // kind of session, which the next line turns into a failure.
        m_session = std::dynamic_pointer_cast<SQLSession>(*session);
        ASSERT_TRUE(m_session);
        runStatement(*m_session, "CREATE DATABASE " + m_database);
        // From here on the tests can name their tables without the database.
        ASSERT_TRUE(m_session->useDatabase(m_database));
    }
    void TearDown() override
    {
        // Null when SetUp failed before the session was there, since TearDown runs then too.
        if (m_session)
            (void)m_session->execute("DROP DATABASE " + m_database, std::nullopt);
    }

    // The script replayed by clickhouse-client into a new database named `copy`: the client's
    // output when it fails.
    std::optional<std::string> replay(const fs::path &script, const std::string &copy)
    {
        // A plain CREATE DATABASE, which fails if the name is taken: replay() can serve a given
        // name once, and the caller must drop the database afterwards.
        runStatement(*m_session, "CREATE DATABASE " + copy);
        const std::string client = "clickhouse-client --host " + env("CH_HOST") + " --port " + env("CH_TCP_PORT") +
                                   " --user " + env("CH_USER") + " --password '" + env("PASSWORD") + "' --multiquery ";
        // The error stream is joined to the output, so the text returned on failure holds the
        // client's message. Callers compare the result with nullopt, and gtest then prints that
        // message.
        auto into = runCommand(client + "--database " + copy + " < '" + script.string() + "' 2>&1");
        if (into.status != 0)
            return into.text;
        return std::nullopt;
    }

    std::string m_database;
    std::shared_ptr<SQLSession> m_session;
    TemporaryFolder m_folder;
};

} // namespace

// A sorting key repeats: 3,000 rows a day, and 7 rows for each key, over several parts. The
// export and the table tab's pages hold every row once, as clickhouse's own count and rows say.
TEST_F(ClickHouseExportTest, ARepeatingSortKeyLosesNoRow)
{
    runStatement(*m_session, "CREATE TABLE days (day Date, n UInt64, v String) ENGINE = MergeTree ORDER BY day");
    // With 64 rows to a granule, the 1,000 rows of one insert span about 16 granules; at
    // ClickHouse's default of 8,192 they would all lie in one.
    runStatement(*m_session, "CREATE TABLE sevens (k UInt64, n UInt64) ENGINE = MergeTree ORDER BY k SETTINGS "
                             "index_granularity = 64");
    // Each INSERT makes new parts, so equal keys lie in different parts. Key 0 of sevens takes the
    // numbers 0 to 6 from each insert, 21 rows in all. Adding part * 1000 or part * 3000 keeps n
    // different in every row, so a lost or doubled row shows in the comparison.
    for (int part = 0; part < 3; ++part) {
        runStatement(*m_session, "INSERT INTO days SELECT toDate('2024-01-01') + (number % 3), number + " +
                                     std::to_string(part * 3000) + ", toString(number) FROM system.numbers LIMIT 3000");
        runStatement(*m_session, "INSERT INTO sevens SELECT intDiv(number, 7), number + " +
                                     std::to_string(part * 1000) + " FROM system.numbers LIMIT 1000");
    }
    auto structure = m_session->structure({m_database, "days", DBObjectKind::table});
    ASSERT_TRUE(structure) << errorMessage(structure.error());
    // MergeTree's ORDER BY does not make its columns unique. Were it reported as a primary key,
    // pages resumed after the last key read would skip the other rows with that same key.
    EXPECT_TRUE(structure->primaryKey().empty()) << "the sorting key taken for a unique key";

    const std::int64_t rows = 9000 + 3000;
    ExportProgress progress;
    ExportOptions options;
    // A day has 3,000 rows and a batch 500, so batch limits fall in the middle of rows with equal
    // keys, the place where rows could be lost or repeated.
    options.batchSize = 500;
    auto summary =
        TableExporter(*m_session)
            .exportTables({{m_database, "days", DBObjectKind::table}, {m_database, "sevens", DBObjectKind::table}},
                          (m_folder.path / "csv").string(), options, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    EXPECT_EQ(summary->rows, rows);
    EXPECT_EQ(csvFileRows(m_folder.path / "csv" / "days.csv", true),
              serverRows(*m_session, "SELECT * FROM days", true));
    EXPECT_EQ(csvFileRows(m_folder.path / "csv" / "sevens.csv", true),
              serverRows(*m_session, "SELECT * FROM sevens", true));

    // The table tab's statements, page after page of 300 in the order it makes total.
    const SQLDialect dialect = m_session->dialect();
    for (const char *table : {"days", "sevens"}) {
        SCOPED_TRACE(table);
        const DBObjectRef ref{m_database, table, DBObjectKind::table};
        auto tableStructure = m_session->structure(ref);
        ASSERT_TRUE(tableStructure);
        // The sort starts from the first column, which repeats in both tables. Pages cut by OFFSET
        // agree with each other only if the order has no ties, because the server may put tied
        // rows in a different order in each statement.
        const auto order = totalPagingOrder({{tableStructure->columns.front().name, true}}, &*tableStructure,
                                            m_session->engine(), ref.kind);
        Rows paged;
        for (std::int64_t offset = 0;; offset += 300) {
            auto page = m_session->execute(dialect.selectPage(ref, {}, std::nullopt, order, 300, offset), 301);
            ASSERT_TRUE(page) << errorMessage(page.error());
            for (auto &row : cellTexts(*page, ""))
                paged.push_back(std::move(row));
            // A page that is not full ends the walk. Both tables divide evenly by 300 (9,000 is 30
            // pages, 3,000 is 10), so here the last page read is an empty one.
            if (page->rows.size() < 300)
                break;
        }
        std::sort(paged.begin(), paged.end());
        Rows whole = serverRows(*m_session, std::string("SELECT * FROM ") + table, true);
        // serverRows gives the column names as its first row, also when sorted; the pages were
        // collected without them.
        whole.erase(whole.begin());
        EXPECT_EQ(paged, whole);
    }
}

// The same for ClickHouse's script, replayed by clickhouse-client.
TEST_F(ClickHouseExportTest, AScriptReplaysIntoAnotherDatabaseAndNeverDropsItsSource)
{
    runStatement(*m_session, "CREATE TABLE items (id UInt32, v String) ENGINE = MergeTree ORDER BY id");
    runStatement(*m_session, "INSERT INTO items SELECT number, concat('v', toString(number)) FROM system.numbers "
                             "LIMIT 50");
    const std::string check = itemsCheck(m_database);
    const fs::path script = m_folder.path / "items.sql";
    const Rows source = itemsScript(*m_session, m_database, script);
    const std::string copy = m_database + "_copy";
    EXPECT_EQ(replay(script, copy), std::nullopt);
    // The source is read again after the replay: a script that named its source's database in a
    // DROP or an INSERT would show here.
    EXPECT_EQ(serverRows(*m_session, check, false), source);
    Rows copied = serverRows(*m_session, "SELECT id, v FROM " + copy + ".items ORDER BY id", false);
    // Dropped before the comparison, since TearDown drops the test's first database and not this
    // one.
    runStatement(*m_session, "DROP DATABASE " + copy);
    EXPECT_EQ(copied, source);
}

// Non-finite floats replay as the floats they were; the script replays a second time over the
// rows it made, and a replay cut short in its rows fails and keeps the table as it was (ClickHouse
// has no transaction to undo a DROP with).
TEST_F(ClickHouseExportTest, NonFiniteFloatsReplayAndACutReplayKeepsTheOldTable)
{
    runStatement(*m_session, "CREATE TABLE floats (id UInt32, d Float64, f Float32, n Nullable(Float64)) "
                             "ENGINE = MergeTree ORDER BY id");
    // Covers the two infinities, nan, both signs of zero's neighbours: 1e-45 rounds to the
    // smallest Float32 above zero, and 1.7976931348623157e308 is the largest Float64. The NULL
    // must stay apart from all of them.
    runStatement(*m_session, "INSERT INTO floats VALUES (1, nan, inf, -inf), (2, -inf, -0., NULL), "
                             "(3, 1.5, nan, inf), (4, -0., 1e-45, 1.7976931348623157e308)");
    // Compared as text, because nan is not equal to itself and -0 is equal to 0; as numbers the
    // comparison would fail on the first and miss a lost sign on the second.
    const std::string check = "SELECT id, toString(d), toString(f), toString(n) FROM floats ORDER BY id";
    const Rows source = serverRows(*m_session, check, false);
    // Four rows and the header.
    ASSERT_EQ(source.size(), 5u);
    const DBObjectRef ref{m_database, "floats", DBObjectKind::table};
    ExportProgress progress;
    const fs::path script = m_folder.path / "floats.sql";
    auto sql = TableExporter(*m_session)
                   .exportTables({ref}, script.string(), ExportOptions{ExportFormat::sql, true}, progress);
    ASSERT_TRUE(sql) << errorMessage(sql.error());

    const std::string copy = m_database + "_copy";
    runStatement(*m_session, "CREATE DATABASE " + copy);
    // The copy starts with a table of the same name holding a foreign row 9, so the first replay
    // must already replace a table and not just create one.
    runStatement(*m_session, "CREATE TABLE " + copy +
                                 ".floats (id UInt32, d Float64, f Float32, n Nullable(Float64)) "
                                 "ENGINE = MergeTree ORDER BY id");
    runStatement(*m_session, "INSERT INTO " + copy + ".floats VALUES (9, 9, 9, 9)");
    const std::string copyCheck =
        "SELECT id, toString(d), toString(f), toString(n) FROM " + copy + ".floats ORDER BY id";
    // The command is built here and not through replay(), which creates its database on each call;
    // this test replays several times into one database that already has a table.
    const std::string client = "clickhouse-client --host " + env("CH_HOST") + " --port " + env("CH_TCP_PORT") +
                               " --user " + env("CH_USER") + " --password '" + env("PASSWORD") +
                               "' --multiquery --database " + copy + " < ";
    // The second pass runs over what the first left. A script that only added its rows would leave
    // eight here, and one that only created its table would fail.
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(testing::Message() << "replay " << pass);
        auto replayed = runCommand(client + "'" + script.string() + "' 2>&1");
        EXPECT_EQ(replayed.status, 0) << replayed.text;
        EXPECT_EQ(serverRows(*m_session, copyCheck, false), source);
    }

    // Cut in the middle of its INSERT: the client fails, the table holds what it held.
    runStatement(*m_session, "INSERT INTO " + copy + ".floats VALUES (9, 9, 9, 9)");
    // Row 9 has just been added again, so the table differs from what the script would make.
    // Without it the old table and a replaced one would look the same.
    const Rows before = serverRows(*m_session, copyCheck, false);
    const std::string text = fileContent(script);
    // The last INSERT is the one to cut: everything before it, the structure included, stays whole
    // and is run by the client.
    const std::size_t insert = text.rfind("INSERT INTO");
    ASSERT_NE(insert, std::string::npos);
    const fs::path cut = m_folder.path / "cut.sql";
    // Keeps the script up to halfway between the start of the INSERT and the end of its line: with
    // the INSERT at 1,000 and the line break at 1,200, the first 1,100 bytes. Binary mode writes
    // them unchanged.
    std::ofstream(cut, std::ios::binary) << text.substr(0, insert + (text.find('\n', insert) - insert) / 2);
    auto failed = runCommand(client + "'" + cut.string() + "' 2>&1");
    EXPECT_NE(failed.status, 0) << failed.text;
    EXPECT_EQ(serverRows(*m_session, copyCheck, false), before);
    runStatement(*m_session, "DROP DATABASE " + copy);
}

// String and FixedString values that are not UTF-8, and texts with NUL, tabs, line breaks and
// backslashes: the CSV holds each value's stored bytes, UTF-8 or not; the table tab's page shows
// the UTF-8 ones as themselves and the others as 0x and their hex; and the SQL script, replayed by clickhouse-client,
// stores the very same bytes again, as the server's hex() of both tables says.
TEST_F(ClickHouseExportTest, BinaryStringsKeepTheirBytesInEveryExport)
{
    runStatement(*m_session, "CREATE TABLE bin (id UInt32, f FixedString(4), s String, n Nullable(String)) "
                             "ENGINE = MergeTree ORDER BY id");
    // The backslashes are doubled for C++, so ClickHouse receives \x00, \0 or \t and decodes them
    // itself. FixedString(4) fills short values with NUL bytes: the empty one in row 4 becomes
    // four NULs, which is valid UTF-8. The F0 9F 98 of row 3 is a four-byte character cut short,
    // which is not.
    runStatement(*m_session, "INSERT INTO bin VALUES (1, '\\x00\\x01\\xff\\x00', '\\xff', NULL), "
                             "(2, 'ab\\0\\0', 'caf\\xc3\\xa9 \\xf0\\x9f\\x98\\x80', 'a\\tb\\nc\\\\d\\r'), "
                             "(3, '\\xf0\\x9f\\x98', 'x\\0y', ''), (4, '', '', '\\xc3'), "
                             "(5, 'back', '\\\\\\'\\\\', 'tail\\\\')");
    const std::string check = "SELECT id, hex(f), hex(s), hex(n) FROM bin ORDER BY id";
    const Rows stored = serverRows(*m_session, check, false);
    // Five rows and the header.
    ASSERT_EQ(stored.size(), 6u);
    // Each stored value as the CSV and the grid give it: UTF-8 as itself, other bytes as 0x+hex.
    Rows expected{{"id", "f", "s", "n"}};
    // Has no header row and no id column, unlike expected: kinds[0][0] belongs to expected[1][1].
    // The loops below add one to both indexes for this reason.
    std::vector<std::vector<DBValueKind>> kinds;
    for (std::size_t r = 1; r < stored.size(); ++r) {
        std::vector<std::string> row{stored[r][0]};
        std::vector<DBValueKind> rowKinds;
        for (std::size_t c = 1; c < 4; ++c) {
            // The only NULL inserted is n in row 1. It is picked out by its position, since the
            // hex text is no sure way to tell a NULL from the empty string in row 3.
            const bool isNull = c == 3 && r == 1;
            const auto bytes = bytesFromHex(stored[r][c]);
            ASSERT_TRUE(bytes);
            const std::string value(bytes->begin(), bytes->end());
            const bool text = isValidUTF8(value);
            // Row 4's n, the single byte C3, is expected as 0x and its hex with the kind bytes;
            // row 2's s, accented letter and emoji included, is expected as itself with the kind
            // text.
            row.push_back(isNull ? "" : text ? value : "0x" + hexString(value));
            rowKinds.push_back(isNull ? DBValueKind::null : text ? DBValueKind::text : DBValueKind::bytes);
        }
        expected.push_back(row);
        kinds.push_back(rowKinds);
    }
    // Checks the test's own data: if this value counted as text, the first FixedString would no
    // longer exercise the binary path.
    ASSERT_EQ(kinds[0][0], DBValueKind::bytes) << "00 01 FF 00 read as UTF-8";

    const DBObjectRef ref{m_database, "bin", DBObjectKind::table};
    ExportProgress progress;
    auto csv =
        TableExporter(*m_session).exportTables({ref}, (m_folder.path / "csv").string(), ExportOptions{}, progress);
    ASSERT_TRUE(csv) << errorMessage(csv.error());
    // The CSV holds every String and FixedString value as its stored bytes, as clickhouse-client
    // writes them: no reader could tell a "0x…" written for bytes from the text "0x…".
    std::string stored_csv = CSVWriter::line(std::vector<std::optional<std::string>>{"id", "f", "s", "n"});
    for (std::size_t r = 1; r < stored.size(); ++r) {
        std::vector<std::optional<std::string>> fields{stored[r][0]};
        for (std::size_t c = 1; c < 4; ++c) {
            const auto bytes = bytesFromHex(stored[r][c]);
            // NULL and the empty string are handed to the writer as different things, nullopt and
            // "", so the file must treat them just as CSVWriter does.
            fields.push_back(c == 3 && r == 1 ? std::nullopt
                                              : std::optional<std::string>(std::string(bytes->begin(), bytes->end())));
        }
        stored_csv += CSVWriter::line(fields);
    }
    // The file is compared byte for byte, header and line ends included, and not through a CSV
    // reader that might hide a difference.
    EXPECT_EQ(fileContent(m_folder.path / "csv" / "bin.csv"), stored_csv);

    // The table tab's statement: its answer holds the stored bytes as they are.
    auto structure = m_session->structure(ref);
    ASSERT_TRUE(structure);
    const SQLDialect dialect = m_session->dialect();
    const auto order = totalPagingOrder({{"id", true}}, &*structure, m_session->engine(), ref.kind);
    auto page = m_session->execute(dialect.selectPage(ref, {}, std::nullopt, order, 300, 0), 301);
    ASSERT_TRUE(page) << errorMessage(page.error());
    ASSERT_EQ(page->rows.size(), kinds.size());
    EXPECT_EQ(page->columns[1].typeName, "FixedString(4)");
    for (std::size_t r = 0; r < kinds.size(); ++r)
        for (std::size_t c = 0; c < 3; ++c) {
            SCOPED_TRACE(testing::Message() << "row " << r + 1 << " column " << c + 1);
            EXPECT_EQ(page->rows[r][c + 1].kind(), kinds[r][c]);
            // A NULL cell has no string value, and its expected text is empty, so value_or makes
            // the two meet; the kind checked above tells it from an empty string.
            EXPECT_EQ(page->rows[r][c + 1].stringValue().value_or(""), expected[r + 1][c + 1]);
        }
    // A filter on a string column compares the stored value.
    auto filtered = m_session->execute(dialect.selectPage(ref, {}, std::string("s = 'x\\0y'"), order, 300, 0), 301);
    ASSERT_TRUE(filtered) << errorMessage(filtered.error());
    // The filter reaches ClickHouse as s = 'x\0y', which it decodes to x, NUL, y. Row 3 alone
    // holds that value; a comparison that stopped at the NUL or used the displayed form would give
    // another answer.
    ASSERT_EQ(filtered->rows.size(), 1u);
    EXPECT_EQ(filtered->rows[0][0].stringValue(), "3");

    const fs::path script = m_folder.path / "bin.sql";
    auto sql = TableExporter(*m_session)
                   .exportTables({ref}, script.string(), ExportOptions{ExportFormat::sql, true}, progress);
    ASSERT_TRUE(sql) << errorMessage(sql.error());
    const std::string copy = m_database + "_copy";
    EXPECT_EQ(replay(script, copy), std::nullopt);
    Rows copied = serverRows(*m_session, "SELECT id, hex(f), hex(s), hex(n) FROM " + copy + ".bin ORDER BY id", false);
    // NULL is checked apart from the hex values: row 1 must still be NULL, and the empty string of
    // row 3 must not have become one.
    Rows nulls = serverRows(*m_session, "SELECT id FROM " + copy + ".bin WHERE n IS NULL", false);
    runStatement(*m_session, "DROP DATABASE " + copy);
    EXPECT_EQ(copied, stored);
    EXPECT_EQ(nulls, (Rows{{"id"}, {"1"}}));
}

// Six relations in one export, each with a different demand on the order of reading: a binary key,
// a float key, a key of two columns, no key, a key whose collation ignores case, and a view. The
// references with an ORDER BY check the order as well as the rows.
TEST_F(MariaDBExportTest, BinaryFloatCompositeKeylessAndViewsExportEveryRowOnce)
{
    run(*m_session, "CREATE TABLE bin (k BINARY(16) PRIMARY KEY, id INT)");
    run(*m_session, "CREATE TABLE floats (k FLOAT PRIMARY KEY, id INT)");
    run(*m_session, "CREATE TABLE pair (a INT, b VARBINARY(8), id INT, PRIMARY KEY (a, b))");
    run(*m_session, "CREATE TABLE keyless (id INT, v VARCHAR(40))");
    // The collation puts a, B, c in that order, while by their bytes B (42) comes before a (61).
    // The reference keeps the order, so reading by bytes would fail it.
    run(*m_session, "CREATE TABLE folded (name VARCHAR(10) COLLATE utf8mb4_general_ci PRIMARY KEY)");
    run(*m_session, "CREATE VIEW odd AS SELECT id, v FROM keyless WHERE id % 2 = 1 AND id <= 20000");
    // seq_1_to_300000 is a table of MariaDB's Sequence engine, which yields the numbers without
    // storing them. The other tables, folded aside, are filled from this one.
    run(*m_session, "INSERT INTO keyless SELECT seq, MD5(seq) FROM seq_1_to_300000");
    // MD5 gives 32 hex digits, which UNHEX turns into the 16 bytes that exactly fill the key.
    run(*m_session, "INSERT INTO bin SELECT UNHEX(MD5(id)), id FROM keyless WHERE id <= 5000");
    // Most multiples of 0.1 have no exact FLOAT form, so the stored key is a nearby value and not
    // the decimal that was written.
    run(*m_session, "INSERT INTO floats SELECT id * 0.1, id FROM keyless WHERE id <= 5000");
    // The first key column has just seven values, each in some 714 rows, so the second must break
    // the ties. LPAD gives every id four hex digits: 5 becomes 00 05 and 5000 becomes 13 88.
    run(*m_session, "INSERT INTO pair SELECT id % 7, UNHEX(LPAD(HEX(id), 4, '0')), id FROM keyless WHERE id <= 5000");
    run(*m_session, "INSERT INTO folded VALUES ('a'), ('B'), ('c')");
    // Binary keys are expected as 0x and lowercase hex, so the references build that text.
    // Ordering by it equals ordering by the bytes, because the values in a column have equal
    // length here. The view adds 10,000 rows, the odd ids up to 20,000, and the total is 325,003.
    expectEveryRowOnce(
        *m_session,
        {{"bin", DBObjectKind::table, "SELECT CONCAT('0x', LOWER(HEX(k))) AS k, id FROM bin ORDER BY k", false},
         {"floats", DBObjectKind::table, "SELECT * FROM floats ORDER BY k", false},
         {"pair", DBObjectKind::table, "SELECT a, CONCAT('0x', LOWER(HEX(b))) AS b, id FROM pair ORDER BY a, b", false},
         {"keyless", DBObjectKind::table, "SELECT * FROM keyless", true},
         {"odd", DBObjectKind::view, "SELECT * FROM odd", true},
         {"folded", DBObjectKind::table, "SELECT * FROM folded ORDER BY name", false}},
        m_folder.path / "csv", 5000 + 5000 + 5000 + 300000 + 10000 + 3);
}

// Texts holding NUL and Ctrl-Z, and a backslash, replay through the mariadb client exactly.
TEST_F(MariaDBExportTest, ScriptsWithNULReplayThroughTheClient)
{
    run(*m_session, "CREATE TABLE notes (id INT PRIMARY KEY, v TEXT, b BLOB)");
    // Row 1 mixes NUL, Ctrl-Z (26) and one backslash, which is written four times here because C++
    // and then SQL each halve the count. Row 3 holds empty values, which must not come back as the
    // NULL of row 2.
    run(*m_session, "INSERT INTO notes VALUES (1, CONCAT('a', CHAR(0), 'b', CHAR(26), 'c\\\\d'), CHAR(0)), "
                    "(2, REPEAT(CONCAT(CHAR(0), 'x'), 10), NULL), (3, '', '')");
    // HEX makes each byte visible in the comparison, NUL included.
    const std::string check = "SELECT id, HEX(v), HEX(b) FROM notes ORDER BY id";
    const Rows expected = serverRows(*m_session, check, false);
    ExportProgress progress;
    const fs::path script = m_folder.path / "notes.sql";
    auto summary = TableExporter(*m_session)
                       .exportTables({{std::nullopt, "notes", DBObjectKind::table}}, script.string(),
                                     ExportOptions{ExportFormat::sql, true}, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    // The script is replayed over its own source, so a row is removed first: without this, a
    // replay that did nothing would leave the expected rows in place and pass.
    run(*m_session, "DELETE FROM notes WHERE id = 3");
    ::setenv("MYSQL_PWD", env("PASSWORD").c_str(), 1);
    // MYSQL_PWD is set just before the client runs and unset just after, so the child process
    // inherits it and nothing later in the test program does.
    auto replay = runCommand(mariadb(m_database + " < '" + script.string() + "' 2>&1"));
    ::unsetenv("MYSQL_PWD");
    EXPECT_EQ(replay.status, 0) << replay.text;
    EXPECT_EQ(serverRows(*m_session, check, false), expected);
}

// A script with its structure replays into another database as a copy and leaves its source as
// it was; replayed with no database chosen it fails before it changes anything.
TEST_F(MariaDBExportTest, AScriptReplaysIntoAnotherDatabaseAndNeverDropsItsSource)
{
    run(*m_session, "CREATE TABLE items (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(20))");
    run(*m_session, "INSERT INTO items (v) SELECT CONCAT('v', seq) FROM seq_1_to_50");
    const std::string check = itemsCheck(m_database);
    const fs::path script = m_folder.path / "items.sql";
    const Rows source = itemsScript(*m_session, m_database, script);
    // The first line is read back because whoever opens the script must meet the warning before
    // any statement: run, it drops and makes again the tables it names in the database in use,
    // rows included.
    std::ifstream in(script);
    std::string firstLine;
    std::getline(in, firstLine);
    EXPECT_EQ(firstLine, "-- Attenzione: eseguito, questo script elimina e ricrea le tabelle che nomina nel database "
                         "in uso, con le loro righe.");

    const std::string copy = m_database + "_copy";
    run(*m_session, "CREATE DATABASE " + copy);
    ::setenv("MYSQL_PWD", env("PASSWORD").c_str(), 1);
    auto into = runCommand(mariadb(copy + " < '" + script.string() + "' 2>&1"));
    // The same script with no database on the command line, so its unqualified names have nowhere
    // to go.
    auto nowhere = runCommand(mariadb("< '" + script.string() + "' 2>&1"));
    ::unsetenv("MYSQL_PWD");
    EXPECT_EQ(into.status, 0) << into.text;
    EXPECT_NE(nowhere.status, 0) << nowhere.text;
    // The failure must be the missing database: a refused login or a file not found would also
    // give a non-zero status.
    EXPECT_NE(nowhere.text.find("No database selected"), std::string::npos) << nowhere.text;
    // Read after both replays, so it covers the good one and the failed one together.
    EXPECT_EQ(serverRows(*m_session, check, false), source);
    Rows copied = serverRows(*m_session, "SELECT id, v FROM " + copy + ".items ORDER BY id", false);
    run(*m_session, "DROP DATABASE " + copy);
    EXPECT_EQ(copied, source);
}

// TIMESTAMP values exported from a session at +05:00 replay as the same instants into a session
// at -03:00 (the script and its rows are in UTC), and the exporting session keeps its zone. The
// script replays a second time over the rows it made; cut short in its rows it fails and leaves the
// table as it was, although MySQL commits every DROP and CREATE at once.
TEST_F(MariaDBExportTest, TimestampsReplayAsTheSameInstantsAndACutReplayKeepsTheOldTable)
{
    // Puts the exporting session away from UTC, so that times written in its local zone would
    // differ from the right ones by five hours.
    run(*m_session, "SET time_zone = '+05:00'");
    run(*m_session, "CREATE TABLE moments (id INT PRIMARY KEY, ts TIMESTAMP(6) NULL, dt DATETIME(6), d DOUBLE)");
    // The first two instants are the ends of the 32-bit TIMESTAMP range. A DATETIME has no zone,
    // so dt must read back digit for digit where ts is converted. 5e-324 is the smallest double
    // above zero.
    run(*m_session, "INSERT INTO moments VALUES (1, FROM_UNIXTIME(1), '1970-01-01 00:00:01', -0.0), "
                    "(2, FROM_UNIXTIME(2147483647.999999), '9999-12-31 23:59:59.999999', 1.7976931348623157e308), "
                    "(3, FROM_UNIXTIME(1700000000.5), '2024-02-29 12:00:00', 5e-324), (4, NULL, NULL, NULL)");
    // UNIX_TIMESTAMP gives the instant itself, the same in any session zone, so the source and the
    // copy can be compared from one session.
    const std::string check = "SELECT id, UNIX_TIMESTAMP(ts), dt, d FROM moments ORDER BY id";
    const Rows source = serverRows(*m_session, check, false);
    ASSERT_EQ(source.size(), 5u);
    // Index 1 is the first row after the header. This confirms that the earliest instant was
    // stored before anything is exported.
    ASSERT_EQ(source[1][1], "1.000000");
    const fs::path script = m_folder.path / "moments.sql";
    ExportProgress progress;
    auto summary = TableExporter(*m_session)
                       .exportTables({{std::nullopt, "moments", DBObjectKind::table}}, script.string(),
                                     ExportOptions{ExportFormat::sql, true}, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    // The export must hand the session back with the zone it had, or the caller's later reads and
    // writes of TIMESTAMP values would shift.
    EXPECT_EQ(serverRows(*m_session, "SELECT @@SESSION.time_zone", false), (Rows{{"@@SESSION.time_zone"}, {"+05:00"}}));

    const std::string copy = m_database + "_copy";
    run(*m_session, "CREATE DATABASE " + copy);
    // The old table has other columns than the script's, so the replay succeeds only if it
    // replaces the structure as well as the rows.
    run(*m_session, "CREATE TABLE " + copy + ".moments (id INT PRIMARY KEY, v TEXT)");
    run(*m_session, "INSERT INTO " + copy + ".moments VALUES (9, 'old')");
    const std::string copyCheck = "SELECT id, UNIX_TIMESTAMP(ts), dt, d FROM " + copy + ".moments ORDER BY id";
    // The client sets its zone to -03:00 on connecting, before it reads the script. The instant 1,
    // written in UTC as 00:00:01, would be stored as 10801 if it were read in that zone, so the
    // script must set its own.
    const std::string client = mariadb("--init-command=\"SET time_zone = '-03:00'\" " + copy + " < ");
    ::setenv("MYSQL_PWD", env("PASSWORD").c_str(), 1);
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(testing::Message() << "replay " << pass);
        auto replayed = runCommand(client + "'" + script.string() + "' 2>&1");
        EXPECT_EQ(replayed.status, 0) << replayed.text;
        EXPECT_EQ(serverRows(*m_session, copyCheck, false), source);
    }
    // Just the id is given, so the other columns are NULL. The script has no row 9, which makes
    // the held table different from a replaced one.
    run(*m_session, "INSERT INTO " + copy + ".moments (id) VALUES (9)");
    const Rows before = serverRows(*m_session, copyCheck, false);
    const std::string text = fileContent(script);
    const std::size_t insert = text.rfind("INSERT INTO");
    ASSERT_NE(insert, std::string::npos);
    const fs::path cut = m_folder.path / "cut.sql";
    // The cut falls halfway between the start of the last INSERT and the ");" that closes it at a
    // line end, so the statements before it are whole and this one is not.
    std::ofstream(cut, std::ios::binary) << text.substr(0, insert + (text.find(");\n", insert) - insert) / 2);
    auto failed = runCommand(client + "'" + cut.string() + "' 2>&1");
    ::unsetenv("MYSQL_PWD");
    EXPECT_NE(failed.status, 0) << failed.text;
    // The row 9 added above must still be there, next to the rows of the second replay.
    EXPECT_EQ(serverRows(*m_session, copyCheck, false), before);
    run(*m_session, "DROP DATABASE " + copy);
}

// A view in a script with its structure is made again by its definition, after the tables it
// reads (whatever the order it was chosen in), and never given rows: replayed into another
// database the view there shows its table's rows once, and the source is untouched.
TEST_F(MariaDBExportTest, AViewInAScriptIsItsDefinitionAfterItsTablesAndNoRows)
{
    run(*m_session, "CREATE TABLE items (id INT PRIMARY KEY, v VARCHAR(20))");
    run(*m_session, "INSERT INTO items SELECT seq, CONCAT('v', seq) FROM seq_1_to_40");
    run(*m_session, "CREATE VIEW odd AS SELECT id, v FROM items WHERE id % 2 = 1");
    const Rows source = serverRows(*m_session, itemsCheck(m_database), false);
    const fs::path script = m_folder.path / "with-view.sql";
    ExportProgress progress;
    // The view is chosen before the table it reads, so a script that kept this order would make a
    // view over a table that is not there yet.
    auto summary =
        TableExporter(*m_session)
            .exportTables({{m_database, "odd", DBObjectKind::view}, {m_database, "items", DBObjectKind::table}},
                          script.string(), ExportOptions{ExportFormat::sql, true}, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    // The view counts as a relation but adds no rows: 40 and not 60, although it shows 20.
    EXPECT_EQ(summary->tables, 2);
    EXPECT_EQ(summary->rows, 40);
    std::ifstream in(script);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("INSERT INTO `odd`"), std::string::npos) << text;
    // The table is in place, by its rename after its rows, before the view is made.
    EXPECT_LT(text.find("RENAME TABLE `items__pelmar_carico` TO `items`"), text.find(" VIEW `odd`")) << text;

    const std::string copy = m_database + "_copy";
    run(*m_session, "CREATE DATABASE " + copy);
    ::setenv("MYSQL_PWD", env("PASSWORD").c_str(), 1);
    auto into = runCommand(mariadb(copy + " < '" + script.string() + "' 2>&1"));
    ::unsetenv("MYSQL_PWD");
    EXPECT_EQ(into.status, 0) << into.text;
    // Both are read before the copy is dropped and compared after, so the copy is gone whichever
    // check fails.
    const Rows copiedItems = serverRows(*m_session, "SELECT id, v FROM " + copy + ".items ORDER BY id", false);
    const Rows copiedView = serverRows(*m_session, "SELECT id, v FROM " + copy + ".odd ORDER BY id", false);
    run(*m_session, "DROP DATABASE " + copy);
    EXPECT_EQ(copiedItems, source);
    EXPECT_EQ(copiedView, serverRows(*m_session, "SELECT id, v FROM " + m_database + ".odd ORDER BY id", false));
    EXPECT_EQ(serverRows(*m_session, itemsCheck(m_database), false), source);
}

// Another session writes to a table while it is exported: rows deleted behind the read, rows
// added ahead of it. Each export holds the rows it met, every one once, and says the table
// changed, where the count after the read alone would have failed it.
TEST_F(MariaDBExportTest, ATableWrittenWhileItIsExportedIsSaidToHaveChanged)
{
    // Behind: ids 1 to 1000 were read before they are deleted, so 200,000 rows are still handed
    // over. Ahead: the new ids come after the last one, so the read reaches them and hands over
    // 201,000.
    const struct {
        const char *name;
        const char *write;
        std::int64_t rows; // handed over
    } cases[] = {
        {"behind", "DELETE FROM behind WHERE id <= 1000", 200000},
        {"ahead", "INSERT INTO ahead SELECT seq, 'new' FROM seq_200001_to_201000", 201000},
    };
    auto parameters = mysqlSocketParameters();
    parameters.database = m_database;
    // The writes need a session of their own: m_session is in use by the export on the main thread
    // while the other thread writes.
    auto writer = openMySQL(parameters);
    ASSERT_TRUE(writer);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run(*m_session, std::string("CREATE TABLE ") + c.name + " (id INT PRIMARY KEY, v VARCHAR(40))");
        run(*m_session, std::string("INSERT INTO ") + c.name + " SELECT seq, MD5(seq) FROM seq_1_to_200000");
        ExportProgress progress;
        std::thread other([&] {
            // Once the read is well past the first thousand rows and far from the end.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // At 10,000 rows the ids to delete are already read and the end is still 190,000 rows
            // away. The deadline of 60 seconds ends the wait if the export fails or stalls, so
            // that the join below returns.
            while (progress.snapshot().rows < 10000 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            run(*writer, c.write);
        });
        // Batches of 500 cut the read into about 400 statements, which leaves room for the write
        // to land between two of them.
        auto summary =
            TableExporter(*m_session)
                .exportTables({{std::nullopt, c.name, DBObjectKind::table}}, (m_folder.path / c.name).string(),
                              ExportOptions{ExportFormat::csv, false, ",", false, 500}, progress);
        // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a
        // thread that was not joined ends the whole program.
        other.join();
        ASSERT_TRUE(summary) << errorMessage(summary.error());
        EXPECT_EQ(summary->rows, c.rows);
        EXPECT_EQ(summary->changedWhileRead, std::vector<std::string>{c.name});
        // Sorted, because adjacent_find below compares neighbours only: a row written twice in
        // distant places must first be brought together.
        const Rows written = csvFileRows(m_folder.path / c.name / (std::string(c.name) + ".csv"), true);
        EXPECT_EQ(std::int64_t(written.size()), c.rows + 1) << "the rows and the header";
        EXPECT_TRUE(std::adjacent_find(written.begin(), written.end()) == written.end()) << "a row written twice";
    }
    // Nobody writes: nothing is said to have changed.
    ExportProgress quiet;
    // The table is the one that just grew, now read with no writer, so the report of a change must
    // come from a change during the read and not from the earlier one.
    auto summary = TableExporter(*m_session)
                       .exportTables({{std::nullopt, "ahead", DBObjectKind::table}}, (m_folder.path / "quiet").string(),
                                     ExportOptions{ExportFormat::csv}, quiet);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    EXPECT_TRUE(summary->changedWhileRead.empty());
}

// DuckDB reads its own way: keyset pages on a key, rowid pages without one, a total order for a
// view; every row once, and the table tab's page of a keyless table opens.
TEST(DuckDBExport, KeyedKeylessAndViewsExportEveryRowOnce)
{
    ::setenv("PELMAR_DUCKDB", PELMAR_DUCKDB_STANDIN, 1);
    TemporaryFolder folder;
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::duckdb;
    parameters.filePath = (folder.path / "shop.duckdb").string();
    auto opened = DatabaseConnector::open(parameters);
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto session = std::dynamic_pointer_cast<SQLSession>(*opened);
    ASSERT_TRUE(session);
    runStatement(*session, "CREATE TABLE keyed (id INTEGER PRIMARY KEY, v VARCHAR)");
    runStatement(*session, "INSERT INTO keyed SELECT i, 'v' || i FROM range(4500) t(i)");
    runStatement(*session, "CREATE TABLE keyless (day INTEGER, v VARCHAR)");
    // Every fifth row says 'same', so whole rows repeat: (0, 'same'), (1, 'same') and (2, 'same')
    // occur 300 times each. No column tells these rows apart, and each must still be written as
    // often as it is stored.
    runStatement(*session, "INSERT INTO keyless SELECT i % 3, CASE WHEN i % 5 = 0 THEN 'same' ELSE 'v' || i END "
                           "FROM range(4500) t(i)");
    // One day in three: 1,500 rows, 300 of them alike. A view has no rowid to page by.
    runStatement(*session, "CREATE VIEW odd AS SELECT * FROM keyless WHERE day = 1");
    const std::vector<DBObjectRef> relations = {{std::string("main"), "keyed", DBObjectKind::table},
                                                {std::string("main"), "keyless", DBObjectKind::table},
                                                {std::string("main"), "odd", DBObjectKind::view}};
    auto summary = exportWatched(*session, relations, folder.path / "csv", 4500 + 4500 + 1500);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    EXPECT_EQ(summary->rows, 4500 + 4500 + 1500);
    // Sorted on both sides, as the queries have no ORDER BY; repeated rows stay in the lists, so
    // their number is compared too.
    for (const char *name : {"keyed", "keyless", "odd"})
        EXPECT_EQ(csvFileRows(folder.path / "csv" / (std::string(name) + ".csv"), true),
                  serverRows(*session, std::string("SELECT * FROM ") + name, true))
            << name;

    const DBObjectRef keyless = relations[1];
    auto structure = session->structure(keyless);
    ASSERT_TRUE(structure) << errorMessage(structure.error());
    const auto order = totalPagingOrder({{"day", true}}, &*structure, session->engine(), keyless.kind);
    // Offset 600 lies inside the 1,500 rows of day 0, or of whichever day comes first, so the sort
    // column alone cannot place this page.
    auto page = session->execute(session->dialect().selectPage(keyless, {}, std::nullopt, order, 300, 600), 301);
    ASSERT_TRUE(page) << errorMessage(page.error());
    EXPECT_EQ(page->rows.size(), 300u);
}

// A DuckDB script with its structure loads into a fresh DuckDB file through the real library:
// its own opening lines, and maps, structs, lists and arrays in DuckDB's literals, blobs that are
// not UTF-8, non-finite floats and 128-bit extremes; every column reads back as it was.
TEST(DuckDBExport, AScriptLoadsIntoAFreshDuckDBFile)
{
    ::setenv("PELMAR_DUCKDB", PELMAR_DUCKDB_STANDIN, 1);
    TemporaryFolder folder;
    // Opens a DuckDB file in the test's folder, used for the source and later for the loaded copy.
    // A lambda with a result cannot use ASSERT, so a failure is recorded and null returned for the
    // caller to check.
    auto open = [&](const std::string &name) -> std::shared_ptr<SQLSession> {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::duckdb;
        parameters.filePath = (folder.path / name).string();
        auto opened = DatabaseConnector::open(parameters);
        EXPECT_TRUE(opened) << errorMessage(opened.error());
        return opened ? std::dynamic_pointer_cast<SQLSession>(*opened) : nullptr;
    };
    auto session = open("source.duckdb");
    ASSERT_TRUE(session);
    runStatement(*session, "CREATE TABLE nested (id INTEGER PRIMARY KEY, m MAP(VARCHAR, INTEGER), "
                           "k MAP(INTEGER, DATE), s STRUCT(a INTEGER, \"b c\" MAP(VARCHAR, VARCHAR[])), "
                           "l DOUBLE[], a INTEGER[2], b BLOB, d DOUBLE, h HUGEINT, n DECIMAL(38, 10), v VARCHAR)");
    // The blob's \\x00 reaches DuckDB as an escape, while the \n and \t in v are a real line break
    // and tab. Row 2 holds empty map, list and blob, row 3 NULLs in their places, and the text
    // 'NULL' must not turn into one. The HUGEINT values are 2^127 - 1 and its negative.
    runStatement(
        *session,
        "INSERT INTO nested VALUES "
        "(1, MAP {'x': 1, 'it''s': NULL}, MAP {7: DATE '2024-02-29'}, {'a': 1, 'b c': MAP {'k': ['p', NULL]}}, "
        "[1.5, 'inf'::DOUBLE, '-inf'::DOUBLE], [1, 2], '\\x00\\xFF\\x0A\\x22'::BLOB, 'nan'::DOUBLE, "
        "170141183460469231731687303715884105727, 9999999999999999999999999999.9999999999, "
        "'a''b\\c\nd\te'), "
        "(2, MAP {}, NULL, NULL, [], NULL, ''::BLOB, '-inf'::DOUBLE, -170141183460469231731687303715884105727, "
        "-0.0000000001, ''), "
        "(3, NULL, NULL, {'a': NULL, 'b c': NULL}, NULL, [NULL, 3], NULL, '-0.0'::DOUBLE, 0, 0, 'NULL')");
    // Nested values and floats are compared as the text DuckDB gives them, which also lets nan
    // match itself; the blob is compared in hex.
    const std::string check = "SELECT id, CAST(m AS VARCHAR), CAST(k AS VARCHAR), CAST(s AS VARCHAR), "
                              "CAST(l AS VARCHAR), CAST(a AS VARCHAR), hex(b), CAST(d AS VARCHAR), "
                              "CAST(h AS VARCHAR), CAST(n AS VARCHAR), v FROM nested ORDER BY id";
    const Rows source = serverRows(*session, check, false);
    ASSERT_EQ(source.size(), 4u);
    const fs::path script = folder.path / "nested.sql";
    ExportProgress progress;
    auto summary =
        TableExporter(*session).exportTables({{std::string("main"), "nested", DBObjectKind::table}}, script.string(),
                                             ExportOptions{ExportFormat::sql, true}, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    const std::string text = fileContent(script);
    // client_encoding is a PostgreSQL setting; a script for DuckDB must not open with it.
    EXPECT_EQ(text.find("client_encoding"), std::string::npos);
    // -bail stops at the first failing statement with a non-zero status; otherwise the later
    // statements would run on after an error. The program creates copy.duckdb, so nothing is there
    // before the script.
    auto loaded = runCommand(std::string(PELMAR_DUCKDB_STANDIN) + " -bail '" + (folder.path / "copy.duckdb").string() +
                             "' < '" + script.string() + "' 2>&1");
    ASSERT_EQ(loaded.status, 0) << loaded.text << "\n" << text;
    auto copy = open("copy.duckdb");
    ASSERT_TRUE(copy);
    EXPECT_EQ(serverRows(*copy, check, false), source) << text;
}

// SQLite's counterpart: a rowid table without a key, a BLOB key beside the rowid, a REAL key and a
// pair of columns in tables that have no rowid at all, and a view.
TEST_F(SQLiteExportTest, BlobKeysKeylessTablesAndViewsExportEveryRowOnce)
{
    // The file is filled while m_session already has it open; SQLite notices that the schema
    // changed and reads it again. WITHOUT ROWID tables can be read in pages by their declared key
    // only, as there is no hidden row number to use.
    ASSERT_TRUE(makeSQLiteFile(m_file, R"SQL(
        CREATE TABLE keyless (id INTEGER, v TEXT);
        WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 300000)
            INSERT INTO keyless SELECT n, hex(randomblob(8)) FROM g;
        CREATE TABLE bin (k BLOB PRIMARY KEY, id INTEGER);
        INSERT INTO bin SELECT randomblob(16), id FROM keyless WHERE id <= 5000;
        CREATE TABLE reals (k REAL PRIMARY KEY, id INTEGER) WITHOUT ROWID;
        INSERT INTO reals SELECT id * 0.1, id FROM keyless WHERE id <= 5000;
        CREATE TABLE pair (a INTEGER, b BLOB, PRIMARY KEY (a, b)) WITHOUT ROWID;
        INSERT INTO pair SELECT id % 7, randomblob(4) FROM keyless WHERE id <= 5000;
        CREATE VIEW odd AS SELECT * FROM keyless WHERE id % 2 = 1 AND id <= 20000;
    )SQL"));
    // 300,000 rows, three tables of 5,000 and a view of 10,000 make 325,000. Tables with a key are
    // compared in key order.
    expectEveryRowOnce(*m_session,
                       {{"keyless", DBObjectKind::table, "SELECT * FROM keyless", true},
                        {"bin", DBObjectKind::table, "SELECT * FROM bin ORDER BY k", false},
                        {"reals", DBObjectKind::table, "SELECT * FROM reals ORDER BY k", false},
                        {"pair", DBObjectKind::table, "SELECT * FROM pair ORDER BY a, b", false},
                        {"odd", DBObjectKind::view, "SELECT * FROM odd", true}},
                       m_folder.path / "csv", 300000 + 5000 + 5000 + 5000 + 10000);
}

// REAL values at full precision and infinity, and a text with NUL, in CSV and in a script that
// sqlite3 replays into a fresh file with the same values.
TEST_F(SQLiteExportTest, RealsAndNULTextsKeepTheirValues)
{
    // 9e999 is beyond the range of a double, so SQLite stores infinity. Text 2 is a, NUL, b, NUL,
    // c; text 9 is 21 bytes long, with 19 NULs between a and z. The casts from blob literals are
    // what put NULs into a TEXT value.
    ASSERT_TRUE(makeSQLiteFile(m_file, R"SQL(
        CREATE TABLE m (id INTEGER PRIMARY KEY, x REAL, t TEXT);
        INSERT INTO m VALUES (1, 3.141592653589793, 'plain'), (2, 0.1, CAST(X'6100620063' AS TEXT)),
            (3, 1e300, NULL), (4, 9e999, NULL), (5, -9e999, NULL), (6, 3.0, NULL), (7, 1e20, NULL),
            (8, 2.2250738585072014e-308, NULL);
        INSERT INTO m VALUES (9, NULL, CAST(X'61000000000000000000000000000000000000007a' AS TEXT));
    )SQL"));
    auto csv = exportWatched(*m_session, {{std::nullopt, "m", DBObjectKind::table}}, m_folder.path / "csv", 9);
    ASSERT_TRUE(csv) << errorMessage(csv.error());
    Rows rows = csvFileRows(m_folder.path / "csv" / "m.csv", false);
    std::vector<std::string> reals;
    // Starts at 1 to pass over the header; column 1 is x.
    for (std::size_t i = 1; i < rows.size(); ++i)
        reals.push_back(rows[i][1]);
    // Whole numbers keep a decimal point, so 3.0 does not read as an integer, large ones get a
    // signed exponent, and the NULL of row 9 is an empty field.
    EXPECT_EQ(reals, (std::vector<std::string>{"3.141592653589793", "0.1", "1.0e+300", "Infinity", "-Infinity", "3.0",
                                               "1.0e+20", "2.2250738585072014e-308", ""}));

    const fs::path script = m_folder.path / "m.sql";
    ExportProgress progress;
    auto summary = TableExporter(*m_session)
                       .exportTables({{std::nullopt, "m", DBObjectKind::table}}, script.string(),
                                     ExportOptions{ExportFormat::sql, true}, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    const fs::path copy = m_folder.path / "copy.db";
    auto replay = runCommand("sqlite3 -bail '" + copy.string() + "' < '" + script.string() + "' 2>&1");
    EXPECT_EQ(replay.status, 0) << replay.text;
    // 17 significant digits tell any two doubles apart, and typeof shows a text that came back as
    // a blob. The length is taken of a blob because length() on a text stops at the first NUL.
    const std::string check = "SELECT id, typeof(x), quote(x), printf('%.17g', x), typeof(t), hex(t), length(CAST(t "
                              "AS BLOB)) FROM m ORDER BY id";
    const fs::path checkFile = m_folder.path / "check.sql";
    std::ofstream(checkFile) << check << ";\n";
    // Both files are read by sqlite3 with the same statement from a file, so the comparison does
    // not pass through the program's own reading of values.
    auto values = [&](const fs::path &file) {
        return runCommand("sqlite3 '" + file.string() + "' < '" + checkFile.string() + "'").text;
    };
    EXPECT_EQ(values(copy), values(m_file));
    // The status is not looked at in values(), so two empty outputs would compare equal; finding
    // row 9's 21 bytes shows that the rows were really read.
    EXPECT_NE(values(copy).find("|text|61000000000000000000000000000000000000007A|21"), std::string::npos);
}

// REALs of up to 15 digits, seeded over every magnitude from 1e-9 to 1e21, read in the CSV as
// sqlite3 itself writes them (300000.0, 0.0001, 1.0e-05, 1.0e+15), the program's own output the oracle.
TEST_F(SQLiteExportTest, RealsReadAsSQLite3WritesThem)
{
    // A fixed seed gives the same numbers in each run. The values are taken with % and not from a
    // standard distribution, whose results may differ between libraries.
    std::mt19937_64 random(20261228);
    std::string inserts = "CREATE TABLE r (id INTEGER PRIMARY KEY, x REAL);\nINSERT INTO r (x) VALUES (300000.0), "
                          "(0.0001), (0.00001), (1e14), (1e15), (-0.5), (0.0), (123456.789)";
    const int generated = 300;
    for (int i = 0; i < generated; ++i) {
        // Between 1 and 999999999999999, so at most 15 digits, which a double can hold and give
        // back unchanged in decimal.
        const std::uint64_t digits = 1 + random() % 999999999999999ull;
        // The exponent runs from -24 to 6. Digits 123 with exponent -2 are written 123e-2, which
        // SQLite reads as 1.23.
        const int exponent = int(random() % 31) - 24;
        inserts += ", (" + std::string(random() % 2 ? "-" : "") + std::to_string(digits) + "e" +
                   std::to_string(exponent) + ")";
    }
    inserts += ";";
    ASSERT_TRUE(makeSQLiteFile(m_file, inserts.c_str()));
    // The eight fixed values in the first INSERT text above come first; adding one there means
    // changing this 8.
    const int count = 8 + generated;
    auto csv = exportWatched(*m_session, {{std::nullopt, "r", DBObjectKind::table}}, m_folder.path / "csv", count);
    ASSERT_TRUE(csv) << errorMessage(csv.error());
    Rows rows = csvFileRows(m_folder.path / "csv" / "r.csv", false);
    // sqlite3 prints one value to a line. The ids follow the order of insertion, so ordering by id
    // lines the output up with the CSV.
    const auto oracle = runCommand("sqlite3 '" + m_file.string() + "' 'SELECT x FROM r ORDER BY id'");
    ASSERT_EQ(oracle.status, 0) << oracle.text;
    std::vector<std::string> expected;
    std::stringstream lines(oracle.text);
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line);
    ASSERT_EQ(expected.size(), std::size_t(count));
    // Both sizes are asserted before the loop below indexes the two lists side by side; the CSV
    // has one line more, its header.
    ASSERT_EQ(rows.size(), std::size_t(count) + 1);
    EXPECT_EQ(rows[1][1], "300000.0");
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(rows[std::size_t(i) + 1][1], expected[std::size_t(i)]) << "row " << i + 1;
}
