// The table exporter over a real PostgreSQL session: keyset, composite-key and keyless paging,
// empty tables, file names, read-back of every file, progress, cancel and the foreign-key order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "export/csv/csv_document.h"
#include "export/table/table_exporter.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/export/export_test_support.h"

using namespace pelmar;
using namespace pelmar::test;
namespace fs = std::filesystem;

namespace {

using Rows = TextRows;

// Each test gets its own superuser session, a schema with a unique name and a unique folder path,
// so tests share neither tables nor files. SetUp only names the folder; it does not create it on
// disk.
class TableExporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp makes GoogleTest skip the test body but still run TearDown,
        // which is why TearDown checks m_session before using it.
        ASSERT_TRUE(hasEnv("PG_PORT")) << "PELMAR_TEST_PG_PORT is not set";
        m_session = openSuperuser();
        ASSERT_TRUE(m_session);
        m_schema = uniqueName("export");
        runStatement(*m_session, "CREATE SCHEMA " + m_schema);
        m_folder = fs::temp_directory_path() / uniqueName("pelmar-export");
    }
    void TearDown() override
    {
        // CASCADE drops the tables, views and foreign keys the test left in the schema, so no test
        // has to undo its own objects.
        if (m_session)
            (void)m_session->execute("DROP SCHEMA " + m_schema + " CASCADE", std::nullopt);
        std::error_code ignored;
        // The error_code overload reports failure without throwing, and a folder that no test
        // created counts as nothing to remove.
        fs::remove_all(m_folder, ignored);
    }
    // The kind is fixed to table, so tests that export a view build their DBObjectRef by hand.
    DBObjectRef ref(const std::string &name) const { return DBObjectRef{m_schema, name, DBObjectKind::table}; }

    std::shared_ptr<PostgresSession> m_session;
    std::string m_schema;
    fs::path m_folder;
};

} // namespace

// Exports five tables to CSV and then to JSON with a batch size of 10, and compares each file with
// what the server answers for the same table. The JSON half checks row count and uniqueness for
// each table, and exact values for "single" alone.
TEST_F(TableExporterTest, ExportsEveryRowOnceWhateverTheKey)
{
    const std::string s = m_schema;
    runStatement(*m_session, "CREATE TABLE " + s +
                                 ".single (id int PRIMARY KEY, name text, note text, amount numeric, "
                                 "flag boolean, data bytea, doc jsonb, at timestamptz)");
    // The note column cycles with g % 3: 0 gives NULL, 1 gives a line break, a comma and quotes
    // that CSV has to escape, 2 gives an accented letter between outer spaces that must survive.
    // The data column holds g as two bytes, so g = 1 is 00 01.
    runStatement(*m_session,
                 "INSERT INTO " + s +
                     ".single SELECT g, 'name ' || g, CASE WHEN g % 3 = 0 THEN NULL "
                     "WHEN g % 3 = 1 THEN E'line\\r\\nbreak, \"quoted\"' ELSE ' città ' END, g * 1.25, g % 2 = 0, "
                     "decode(lpad(to_hex(g), 4, '0'), 'hex'), jsonb_build_object('g', g, 'k', 'v/' || g), "
                     "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 hour' FROM generate_series(1, 53) g");
    runStatement(*m_session, "CREATE TABLE " + s + ".pair (a int, b text, v text, PRIMARY KEY (a, b))");
    // g % 5 repeats the first key column: a = 0 has 6 rows and a = 1 has 7. In key order a page of
    // 10 therefore ends after the fourth row of a = 1, and resuming on a alone would skip or
    // repeat rows; b has to take part.
    runStatement(*m_session,
                 "INSERT INTO " + s + ".pair SELECT g % 5, 'b' || g, 'v' || g FROM generate_series(1, 31) g");
    runStatement(*m_session, "CREATE TABLE " + s + ".keyless (v int, w text)");
    // Each row differs in v and in the length of w, which the duplicate check on the JSON objects
    // relies on.
    runStatement(*m_session, "INSERT INTO " + s + ".keyless SELECT g, repeat('x', g) FROM generate_series(1, 20) g");
    runStatement(*m_session, "CREATE TABLE " + s + ".\"empty\" (x int PRIMARY KEY, y text)");
    // The slash and colon are legal in a quoted identifier but not wanted in a file name; the file
    // is expected as a_b_c.
    runStatement(*m_session, "CREATE TABLE " + s + ".\"a/b:c\" (x int PRIMARY KEY)");
    runStatement(*m_session, "INSERT INTO " + s + ".\"a/b:c\" VALUES (1)");

    std::vector<DBObjectRef> tables = {ref("single"), ref("pair"), ref("keyless"), ref("empty"), ref("a/b:c")};
    for (auto format : {ExportFormat::csv, ExportFormat::json}) {
        SCOPED_TRACE(exportFormatRawValue(format));
        // Batches of 10: 53 rows take six pages, 20 keyless rows end on an empty third page.
        ExportOptions options{format, false, ";", true, 10};
        // Declared inside the loop so each format counts from zero; the snapshot below is compared
        // exactly.
        ExportProgress progress;
        fs::path folder = m_folder / exportFormatRawValue(format);
        auto summary = TableExporter(*m_session).exportTables(tables, folder.string(), options, progress);
        ASSERT_TRUE(summary) << errorMessage(summary.error());
        EXPECT_EQ(summary->tables, 5);
        EXPECT_EQ(summary->rows, 53 + 31 + 20 + 0 + 1);
        // Progress keeps the table's real name, "a/b:c", not the cleaned file name, and 105 is 53
        // + 31 + 20 + 0 + 1.
        EXPECT_EQ(progress.snapshot(), (ExportProgress::Snapshot{"a/b:c", 5, 5, 105}));
        std::string extension = "." + exportFormatRawValue(format);
        std::vector<std::string> expectedFiles;
        for (std::string name : {"single", "pair", "keyless", "empty", "a_b_c"})
            expectedFiles.push_back((folder / (name + extension)).string());
        EXPECT_EQ(summary->files, expectedFiles);

        const std::vector<std::pair<std::string, std::string>> checks = {
            {"single", "SELECT * FROM " + s + ".single ORDER BY id"},
            {"pair", "SELECT * FROM " + s + ".pair ORDER BY a, b"},
            {"keyless", "SELECT * FROM " + s + ".keyless ORDER BY v"},
            {"empty", "SELECT * FROM " + s + ".\"empty\""},
            {"a_b_c", "SELECT * FROM " + s + ".\"a/b:c\""},
        };
        for (const auto &[name, sql] : checks) {
            // The first record is the header, so the empty table still yields one record.
            Rows expected = serverRows(*m_session, sql);
            fs::path file = folder / (name + extension);
            if (format == ExportFormat::csv) {
                // One-column files give the guess nothing to go on (it answers the comma).
                auto document = CSVDocument::read(file.string(), std::nullopt,
                                                  name == "a_b_c" ? std::optional<std::string>(";") : std::nullopt);
                ASSERT_TRUE(document) << name;
                EXPECT_EQ(document->delimiter, ";") << name;
                Rows rows = document->rows;
                // The export of a table without a key promises no order, so the data rows are
                // sorted by v as a number; as text, "10" would come before "2". Sorting starts at
                // begin() + 1 to keep the header first, and the size check keeps that iterator
                // valid.
                if (name == "keyless" && rows.size() > 1)
                    std::sort(rows.begin() + 1, rows.end(),
                              [](const auto &l, const auto &r) { return std::stoi(l[0]) < std::stoi(r[0]); });
                EXPECT_EQ(rows, expected) << name;
            } else {
                std::ifstream in(file);
                // With exceptions turned off, malformed text gives a discarded value instead of
                // throwing, and is_array() below then fails the test with the table's name.
                auto json = nlohmann::json::parse(in, nullptr, false);
                ASSERT_TRUE(json.is_array()) << name;
                ASSERT_EQ(json.size() + 1, expected.size()) << name;
                // Equal objects collapse in the set, so a row written twice makes it smaller than
                // the array. Together with the row count above, this also exposes a page that was
                // repeated in place of another.
                std::set<std::string> keys;
                for (const auto &object : json)
                    keys.insert(object.dump());
                EXPECT_EQ(keys.size(), json.size()) << name << ": a row written twice";
                if (name == "single") {
                    // Rows come in id order, so index 0 is g = 1, index 2 is g = 3 with its NULL
                    // note, and index 52 is g = 53. Numbers, booleans and jsonb must arrive as
                    // JSON values, not as strings.
                    EXPECT_EQ(json[0]["id"], 1);
                    EXPECT_EQ(json[0]["amount"], 1.25);
                    EXPECT_EQ(json[0]["flag"], false);
                    // Base64 of the two bytes 00 01.
                    EXPECT_EQ(json[0]["data"], "AAE=");
                    EXPECT_EQ(json[0]["doc"], (nlohmann::json{{"g", 1}, {"k", "v/1"}}));
                    EXPECT_EQ(json[0]["note"], "line\r\nbreak, \"quoted\"");
                    EXPECT_TRUE(json[2]["note"].is_null());
                    EXPECT_EQ(json[52]["id"], 53);
                }
            }
        }
    }
}

namespace {

// What psql --csv prints for a statement, as records (header first).
Rows psqlRows(const std::string &sql)
{
    ::setenv("PGPASSWORD", env("PASSWORD").c_str(), 1);
    // The statement sits between double quotes in a shell command, so sql must hold no double
    // quotes, dollar signs or backticks. -X skips the user's psqlrc, which could change the
    // output.
    auto output = runCommand("psql -X -q --csv -h " + env("PG_HOST") + " -p " + env("PG_PORT") + " -U " +
                             env("PG_SUPERUSER") + " -d " + env("PG_DB") + " -c \"" + sql + "\"");
    ::unsetenv("PGPASSWORD");
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(output.status, 0) << sql;
    return CSVDocument::fromText(output.text, ",").rows;
}

} // namespace

// Relations that paging by display text or by offset got wrong: a keyless table larger than a
// quarter of shared buffers (where PostgreSQL starts each scan where the last one stopped), a
// view, and keys of bytea and real. Each comes out row for row as psql --csv reads it; a run
// that writes far more rows than there are is stopped rather than left to fill the disk.
TEST_F(TableExporterTest, EveryRelationMatchesPsql)
{
    const std::string s = m_schema;
    runStatement(*m_session, "CREATE TABLE " + s + ".keyless (id int, v text)");
    // Each v is 160 characters, so the table holds at least 48 MB of text, more than the 32 MB
    // that make a quarter of PostgreSQL's default 128 MB of shared buffers.
    runStatement(*m_session, "INSERT INTO " + s +
                                 ".keyless SELECT g, repeat(md5(g::text), 5) "
                                 "FROM generate_series(1, 300000) g");
    runStatement(*m_session,
                 "CREATE VIEW " + s + ".thirds AS SELECT id, left(v, 8) AS v FROM " + s + ".keyless WHERE id % 3 = 0");
    runStatement(*m_session, "CREATE TABLE " + s + ".bin (k bytea PRIMARY KEY, id int)");
    runStatement(*m_session,
                 "INSERT INTO " + s + ".bin SELECT decode(md5(g::text), 'hex'), g FROM generate_series(1, 5000) g");
    runStatement(*m_session, "CREATE TABLE " + s + ".reals (k real PRIMARY KEY, id int)");
    // Tenths such as 0.1 have no exact binary form, and 0.1 as real is not equal to 0.1 as double
    // precision. A key that goes through text and comes back as a wider type would miss or repeat
    // its row.
    runStatement(*m_session, "INSERT INTO " + s + ".reals SELECT g * 0.1, g FROM generate_series(1, 5000) g");
    runStatement(*m_session, "ANALYZE " + s + ".keyless");
    // A scan of the table before the export leaves the shared scan position mid-table.
    runStatement(*m_session, "SELECT * FROM " + s + ".keyless LIMIT 1000");

    // The sorted flag marks relations without a key, where both sides are sorted before comparing.
    // For the keyed ones it stays false, so the order of the file is checked as well as its rows.
    struct Case {
        std::string name;
        std::string psql;
        bool sorted;
    };
    const std::vector<Case> cases = {
        {"keyless", "SELECT * FROM " + s + ".keyless", true},
        {"thirds", "SELECT * FROM " + s + ".thirds", true},
        {"bin", "SELECT '0x' || encode(k, 'hex') AS k, id FROM " + s + ".bin ORDER BY k", false},
        {"reals", "SELECT * FROM " + s + ".reals ORDER BY k", false},
    };
    std::vector<DBObjectRef> tables;
    for (const auto &c : cases)
        tables.push_back({s, c.name, c.name == "thirds" ? DBObjectKind::view : DBObjectKind::table});
    // The limit is the exact total: the table, the third of it seen through the view, and the two
    // keyed tables, 410000 rows.
    auto summary = exportWatched(*m_session, tables, m_folder, 300000 + 100000 + 5000 + 5000);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    EXPECT_EQ(summary->rows, 410000);
    for (const auto &c : cases) {
        Rows expected = psqlRows(c.psql);
        if (c.sorted && expected.size() > 1)
            std::sort(expected.begin() + 1, expected.end());
        EXPECT_EQ(csvFileRows(m_folder / (c.name + ".csv"), c.sorted), expected) << c.name;
    }
    // Comparing with an optional that holds false also fails when the session can't tell its state
    // and answers nullopt.
    EXPECT_EQ(m_session->isInTransaction(), std::optional<bool>(false)) << "the read's snapshot is ended";

    // Inside the user's own transaction (a safety copy) the read stays in it and leaves it open.
    runStatement(*m_session, "BEGIN");
    // The change is uncommitted, so only a read on this session, within this transaction, can see
    // the ten negative ids.
    runStatement(*m_session, "UPDATE " + s + ".bin SET id = -id WHERE id <= 10");
    ExportProgress inside;
    auto copy =
        TableExporter(*m_session).exportTables({tables[2]}, (m_folder / "inside").string(), ExportOptions{}, inside);
    ASSERT_TRUE(copy) << errorMessage(copy.error());
    EXPECT_EQ(m_session->isInTransaction(), std::optional<bool>(true));
    const Rows rows = csvFileRows(m_folder / "inside" / "bin.csv", false);
    // Column 1 is id, and the header's "id" doesn't start with a minus, so it needs no skipping.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto &row) { return row[1].starts_with("-"); }), 10)
        << "the copy sees the transaction's own changes";
    runStatement(*m_session, "ROLLBACK");
}

// A second thread cancels the export while the large table is being written; the small table,
// listed first, is finished by then and its file must stay.
TEST_F(TableExporterTest, CancelStopsAfterAPageAndRemovesThePartialFile)
{
    runStatement(*m_session, "CREATE TABLE " + m_schema + ".big (id int PRIMARY KEY, v text)");
    runStatement(*m_session,
                 "INSERT INTO " + m_schema + ".big SELECT g, md5(g::text) FROM generate_series(1, 200000) g");
    runStatement(*m_session, "CREATE TABLE " + m_schema + ".small (id int PRIMARY KEY)");
    runStatement(*m_session, "INSERT INTO " + m_schema + ".small VALUES (1)");
    ExportProgress progress;
    // The counter includes the one row of "small", so with pages of 100 it moves 1, 101, 201, 301,
    // and 301 is the first value that ends the wait.
    std::thread canceller([&progress] {
        while (progress.snapshot().rows < 300)
            std::this_thread::yield();
        progress.cancel();
    });
    ExportOptions options{ExportFormat::csv, false, ",", false, 100};
    auto summary =
        TableExporter(*m_session).exportTables({ref("small"), ref("big")}, m_folder.string(), options, progress);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().cancelled);
    auto rows = progress.snapshot().rows;
    EXPECT_GE(rows, 300);
    // The full total is 200000 + 1, so anything less shows that the cancel took effect before the
    // end.
    EXPECT_LT(rows, 200001);
    // The row of "small" is taken off first; what is left must be a multiple of the page size.
    EXPECT_EQ((rows - 1) % 100, 0) << "a page is written and counted whole";
    EXPECT_TRUE(fs::exists(m_folder / "small.csv"));
    EXPECT_FALSE(fs::exists(m_folder / "big.csv")) << "a cancelled table leaves no file that looks complete";
}

TEST_F(TableExporterTest, FailuresAndTheForeignKeyOrder)
{
    ExportProgress progress;
    ExportOptions options{ExportFormat::json, false, ",", false, 2000};
    auto missing = TableExporter(*m_session).exportTables({ref("nothing_here")}, m_folder.string(), options, progress);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().cancelled);
    EXPECT_NE(errorMessage(missing.error()).find("nothing_here"), std::string::npos) << errorMessage(missing.error());
    // is_empty throws for a path that doesn't exist, so this also requires the failed export to
    // have created the folder while leaving no file in it.
    EXPECT_TRUE(fs::is_empty(m_folder));

    runStatement(*m_session, "CREATE TABLE " + m_schema + ".customers (id int PRIMARY KEY)");
    runStatement(*m_session, "CREATE TABLE " + m_schema + ".orders (id int PRIMARY KEY, c int REFERENCES " + m_schema +
                                 ".customers)");
    runStatement(*m_session, "CREATE TABLE " + m_schema + ".a (id int PRIMARY KEY, b int)");
    runStatement(*m_session,
                 "CREATE TABLE " + m_schema + ".b (id int PRIMARY KEY, a int REFERENCES " + m_schema + ".a)");
    // The key from a to b is added last because b doesn't exist when a is created. It closes a
    // cycle, a to b and b to a, for which no order puts every referenced table first.
    runStatement(*m_session, "ALTER TABLE " + m_schema + ".a ADD FOREIGN KEY (b) REFERENCES " + m_schema + ".b");
    std::vector<DBObjectRef> tables = {ref("orders"), ref("customers"), ref("a"), ref("b")};
    std::vector<TableStructure> structures;
    for (const auto &table : tables)
        structures.push_back(m_session->structure(table).value());
    std::vector<std::string> names;
    for (const auto &table : TableExporter::orderedByForeignKeys(tables, structures))
        names.push_back(table.name);
    // customers moves ahead of orders although it was passed after it. In the cycle, b comes
    // before a, the table that was passed first and refers to it.
    EXPECT_EQ(names, (std::vector<std::string>{"customers", "orders", "b", "a"}));

    EXPECT_EQ(exportFileName("a/b:c\\d", "csv"), "a_b_c_d.csv");
    EXPECT_EQ(exportFormatFromRawValue("xlsx"), ExportFormat::xlsx);
    // Raw values are matched with case, so the upper-case spelling names no format.
    EXPECT_EQ(exportFormatFromRawValue("XLSX"), std::nullopt);
    EXPECT_EQ(exportFormatTitle(ExportFormat::sql), "SQL (INSERT)");
}

// A read whose rows differ in number from the server's count() fails and leaves no file: a view
// that answers more rows to a statement about counting than to the cursor's read.
TEST_F(TableExporterTest, ARowCountThatDiffersFromTheServersFailsTheExport)
{
    // current_query() returns the text of the statement being run, so the same view gives 5 rows
    // when that text contains "count(" in any case, and 3 otherwise.
    runStatement(*m_session, "CREATE VIEW " + m_schema +
                                 ".shifty AS SELECT g FROM generate_series(1, CASE WHEN current_query() ILIKE "
                                 "'%count(%' THEN 5 ELSE 3 END) g");
    for (auto format : {ExportFormat::csv, ExportFormat::sql}) {
        SCOPED_TRACE(exportFormatRawValue(format));
        ExportProgress progress;
        // For SQL the target is the script file itself; for CSV it is a folder that receives one
        // file per table.
        const fs::path target = format == ExportFormat::sql ? m_folder / "shifty.sql" : m_folder / "csv";
        auto summary = TableExporter(*m_session)
                           .exportTables({{m_schema, "shifty", DBObjectKind::view}}, target.string(),
                                         ExportOptions{format}, progress);
        ASSERT_FALSE(summary);
        EXPECT_FALSE(summary.error().cancelled);
        const std::string message = errorMessage(summary.error());
        // The message must give both numbers, the 3 rows read and the 5 the server counted.
        EXPECT_NE(message.find("ha letto 3 righe, ma il server ne conta 5"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(m_folder / "csv" / "shifty.csv"));
        EXPECT_FALSE(fs::exists(m_folder / "shifty.sql"));
    }
}

// A script of two related tables, made with their structure, replays into a fresh database:
// the referenced table comes first, the rows and the serial's next value match.
TEST_F(TableExporterTest, SQLScriptReplaysWithItsStructure)
{
    const std::string s = m_schema;
    runStatement(*m_session, "CREATE TABLE " + s + ".customers (id serial PRIMARY KEY, name text)");
    runStatement(*m_session, "CREATE TABLE " + s + ".orders (id int PRIMARY KEY, customer int REFERENCES " + s +
                                 ".customers, note text)");
    runStatement(*m_session, "INSERT INTO " + s + ".customers (name) SELECT 'c' || g FROM generate_series(1, 25) g");
    // 1 + g % 25 stays between 1 and 25, so each order points to an existing customer. After the
    // C++ and SQL escapes the note holds one backslash, as in n\1, which the script must carry
    // through unchanged.
    runStatement(*m_session,
                 "INSERT INTO " + s + ".orders SELECT g, 1 + g % 25, E'n\\\\' || g FROM generate_series(1, 45) g");
    // The target is a file here, so the test makes its folder itself.
    fs::create_directories(m_folder);
    const std::string script = (m_folder / "dump.sql").string();
    ExportOptions options{ExportFormat::sql, true, ",", false, 10};
    ExportProgress progress;
    auto summary = TableExporter(*m_session).exportTables({ref("orders"), ref("customers")}, script, options, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    EXPECT_EQ(summary->files, std::vector<std::string>{script});
    EXPECT_EQ(summary->rows, 70);
    // orders was passed first, yet it is the last table reported, since the customers it refers to
    // had to be written before it. The 70 rows are 25 + 45.
    EXPECT_EQ(progress.snapshot(), (ExportProgress::Snapshot{"orders", 2, 2, 70}));

    const std::string target = uniqueName("exportreplay");
    runStatement(*m_session, "CREATE DATABASE " + target);
    auto parameters = postgresParameters("PG_SUPERUSER");
    parameters.database = target;
    auto replay = openPostgres(parameters);
    ASSERT_TRUE(replay);
    // The schema is made by hand before the replay, so that the script's tables have the same
    // schema to go into.
    runStatement(*replay, "CREATE SCHEMA " + s);
    ::setenv("PGPASSWORD", env("PASSWORD").c_str(), 1);
    // Without ON_ERROR_STOP psql carries on after a failed statement and still exits with 0, and
    // the status check below would prove nothing.
    std::string command = "psql -X -q -v ON_ERROR_STOP=1 -h " + env("PG_HOST") + " -p " + env("PG_PORT") + " -U " +
                          env("PG_SUPERUSER") + " -d " + target + " -f '" + script + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    ::unsetenv("PGPASSWORD");
    for (std::string table : {"customers", "orders"}) {
        std::string select = "SELECT * FROM " + s + "." + table + " ORDER BY id";
        EXPECT_EQ(serverRows(*replay, select), serverRows(*m_session, select)) << table;
    }
    runStatement(*replay, "INSERT INTO " + s + ".customers (name) VALUES ('new')");
    // The 25 copied customers hold ids 1 to 25. Had the script left the sequence at its start,
    // this insert would have taken 1 and hit the primary key.
    EXPECT_EQ(serverRows(*replay, "SELECT id FROM " + s + ".customers WHERE name = 'new'"), (Rows{{"id"}, {"26"}}));
    // PostgreSQL refuses to drop a database that still has connections, so the replay session is
    // closed first.
    replay->close();
    (void)m_session->execute("DROP DATABASE " + target, std::nullopt);
}
