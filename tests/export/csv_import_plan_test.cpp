// The CSV import plan: mapping and batches as values, and real imports into PostgreSQL and
// MariaDB: a table exported as CSV and imported back compares equal; a refused record is named
// and leaves the table unchanged; a file is read as its statements are sent, and bytes that stop
// being text half way roll back what was sent before them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "export/csv/csv_document.h"
#include "export/csv/csv_reader.h"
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

using Records = CSVImportPlan::Records;

// Exports `source` as CSV, reads the file and imports it into `target` with the header mapping.
void roundTrip(SQLSession &session, const DBObjectRef &source, const DBObjectRef &target,
               const std::vector<std::string> &targetColumns)
{
    fs::path folder = fs::temp_directory_path() / uniqueName("pelmar-import");
    ExportProgress progress;
    auto summary =
        TableExporter(session).exportTables({source}, folder.string(), ExportOptions{ExportFormat::csv}, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    auto document = CSVDocument::read(summary->files.front());
    ASSERT_TRUE(document);
    // The plan takes at most 7 records per statement, so a small table still needs several: the
    // 100 rows of the PostgreSQL test make 14 full statements and a last one of 2, the 60 rows of
    // the MariaDB test 8 full ones and a last one of 4.
    CSVImportPlan plan{target, CSVImportPlan::automaticTargets(document->rows.front(), targetColumns), true, true, 7};
    std::size_t statements = 0;
    // The callback runs after a statement has succeeded, and returning an empty SessionResult lets
    // the import go on. Counting the calls gives the number of statements really sent.
    auto imported = plan.run(document->rows, session, [&](const std::string &, const QueryResult &) {
        ++statements;
        return SessionResult<void>{};
    });
    ASSERT_TRUE(imported) << errorMessage(imported.error());
    // The count worked out from the records beforehand has to agree with what the run sent, with
    // the header left out of both.
    EXPECT_EQ(std::int64_t(statements), plan.statementCount(document->rows));
    fs::remove_all(folder);
}

} // namespace

TEST(CSVImportPlan, MapsAndBatches)
{
    // The result has one entry per header, in file order, spelled as the table spells the column;
    // nullopt marks a field that is not imported. Case is ignored beyond ASCII too ("età" finds
    // "ETÀ"), and so are separators ("E-mail" finds "email"). "Nome Utente" could fit two columns
    // here, and the earlier one, nome_utente, is expected.
    EXPECT_EQ(CSVImportPlan::automaticTargets({"E-mail", "Nome Utente", "età", "other"},
                                              {"email", "nome_utente", "ETÀ", "NomeUtente"}),
              (std::vector<std::optional<std::string>>{"email", "nome_utente", "ETÀ", std::nullopt}));

    Records rows = {{"id", "name"}};
    // Record i sits at index i because the header holds index 0. Record 5 has an empty name for
    // the NULL option, and the others carry a single quote that the statement must double.
    for (int i = 1; i <= 1001; ++i)
        rows.push_back({std::to_string(i), i == 5 ? "" : "n'" + std::to_string(i)});
    // The blank line goes in before record 10 and takes file row 11. Record 9 therefore stays at
    // file row 10, while record 10 moves to 12, which is what the checks on fileRows[8] and
    // fileRows[9] expect.
    rows.insert(rows.begin() + 10, std::vector<std::string>{""}); // a blank line
    CSVImportPlan plan{DBObjectRef{std::string("s"), "t"}, {"id", "name"}, true, true, 500};
    SQLDialect dialect(SQLFlavor::postgresql);
    EXPECT_EQ(plan.dataRowCount(rows), 1001);
    // The 1,001 records at 500 per statement make batches of 500, 500 and 1. Neither the header
    // nor the blank line counts as a record.
    EXPECT_EQ(plan.statementCount(rows), 3);
    auto batches = plan.batches(rows, dialect);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].fileRows.front(), 2);
    EXPECT_EQ(batches[0].fileRows[8], 10);
    EXPECT_EQ(batches[0].fileRows[9], 12) << "the blank line's number is skipped";
    EXPECT_TRUE(batches[0].statement.starts_with("INSERT INTO \"s\".\"t\" (\"id\", \"name\") VALUES ('1', 'n''1'), "));
    EXPECT_NE(batches[0].statement.find("('5', NULL)"), std::string::npos);
    EXPECT_TRUE(batches[2].statement.ends_with("('1001', 'n''1001')"));
    // Batches are built afresh from the plan's current fields, so changing the option is enough to
    // turn the same empty field of record 5 from NULL into ''.
    plan.emptyIsNull = false;
    EXPECT_NE(plan.batches(rows, dialect)[0].statement.find("('5', '')"), std::string::npos);
    // With no field mapped to a column there is nothing to insert: the plan gives no statements at
    // all, rather than an INSERT without columns.
    plan.targets = {std::nullopt, std::nullopt};
    EXPECT_EQ(plan.statementCount(rows), 0);
    EXPECT_TRUE(plan.batches(rows, dialect).empty());
}

// NULL and the empty text apart: a quoted empty field is the empty text, an unquoted one NULL
// with the option on, and an empty field of a column that holds no text NULL either way; read
// from a file by the parser and imported into PostgreSQL.
TEST(CSVImportPlan, QuotedEmptyFieldsAreTextAndUnquotedOnesNull)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    // The question is whether the type can hold an empty value, which is why bytea and an enum
    // count as well. Type names come as the server writes them, so case and a length in
    // parentheses must not matter.
    EXPECT_TRUE(CSVImportPlan::holdsText("character varying(20)"));
    EXPECT_TRUE(CSVImportPlan::holdsText("TEXT"));
    EXPECT_TRUE(CSVImportPlan::holdsText("bytea"));
    EXPECT_TRUE(CSVImportPlan::holdsText("enum('a','')"));
    EXPECT_FALSE(CSVImportPlan::holdsText("numeric(10,2)"));
    EXPECT_FALSE(CSVImportPlan::holdsText("timestamp with time zone"));
    EXPECT_FALSE(CSVImportPlan::holdsText("integer"));

    TemporaryFolder folder;
    const fs::path file = folder.path / "empties.csv";
    {
        std::ofstream out(file, std::ios::binary);
        // Record 1 has a quoted empty name and an unquoted empty amount, record 2 an unquoted
        // empty name, record 3 both quoted. In record 4 the doubled quote stands for one, giving
        // x", and the file ends without a line break, so the last record must be closed by the end
        // of the file.
        out << "id,name,amount\r\n1,\"\",\r\n2,,5\r\n3,\"\",\"\"\r\n4,\"x\"\"\",\"\"";
    }
    auto session = openSuperuser();
    ASSERT_TRUE(session);
    const std::string s = uniqueName("empties");
    runStatement(*session, "CREATE SCHEMA " + s);
    // The table is made anew on each pass, since both passes insert the same four keys.
    for (const bool emptyIsNull : {true, false}) {
        SCOPED_TRACE(emptyIsNull);
        runStatement(*session, "DROP TABLE IF EXISTS " + s + ".t");
        runStatement(*session, "CREATE TABLE " + s + ".t (id int PRIMARY KEY, name text, amount numeric)");
        // The last member names the columns that hold no text. It is what turns the quoted empty
        // amounts of records 3 and 4 into NULL: sent as '', they would be refused by a numeric
        // column.
        CSVImportPlan plan{DBObjectRef{s, "t"}, {"id", "name", "amount"}, true, emptyIsNull, 500, {"id", "amount"}};
        // Pieces of 7 bytes cut the file in awkward places: the CR LF after record 2 falls at
        // bytes 27 and 28, and the quoted empty amount of record 3 at bytes 34 and 35, both across
        // a boundary. The parser has to carry its state from one piece to the next.
        auto imported = plan.run(CSVImportPlan::fileRecords(file.string(), TextEncoding::utf8, ",", 7), *session);
        ASSERT_TRUE(imported) << errorMessage(imported.error());
        // The brackets tell the empty text from NULL: an empty name reads "[]", while joining a
        // NULL gives NULL and coalesce turns that into the word. The option changes just the name
        // of record 2, the one unquoted empty field in a text column.
        EXPECT_EQ(statementRows(*session, "SELECT id, coalesce('[' || name || ']', 'NULL'), coalesce(amount::text, "
                                          "'NULL') FROM " +
                                              s + ".t ORDER BY id"),
                  (std::vector<std::vector<std::string>>{{"1", "[]", "NULL"},
                                                         {"2", emptyIsNull ? "NULL" : "[]", "5"},
                                                         {"3", "[]", "NULL"},
                                                         {"4", "[x\"]", "NULL"}}));
    }
    (void)session->execute("DROP SCHEMA " + s + " CASCADE", std::nullopt);
}

TEST(CSVImportPlan, PostgresRoundTripAndARefusedRecord)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openSuperuser();
    ASSERT_TRUE(session);
    const std::string s = uniqueName("import");
    runStatement(*session, "CREATE SCHEMA " + s);
    runStatement(*session, "CREATE TABLE " + s +
                               ".src (id int PRIMARY KEY, name text, amount numeric, flag boolean, "
                               "at timestamptz, doc jsonb, note text)");
    // For g = 7 the name is città "7" followed by CR LF and x, so the exported field needs
    // quoting, doubled quotes and a line break inside it. The spaces around "pad" must survive,
    // and every fifth note is NULL.
    runStatement(*session,
                 "INSERT INTO " + s +
                     ".src SELECT g, 'città \"' || g || E'\"\\r\\nx', g / 8.0, g % 2 = 0, "
                     "timestamptz '2024-01-01 00:00+00' + g * interval '1 second', jsonb_build_object('g', g), "
                     "CASE WHEN g % 5 = 0 THEN NULL ELSE ' pad ' END FROM generate_series(1, 100) g");
    // The target has the same columns in another order, and "Note" with a capital, which needs
    // quoting in SQL. A mapping by position or an unquoted name would fail here.
    runStatement(*session, "CREATE TABLE " + s +
                               ".dst (\"Note\" text, id int PRIMARY KEY, name text, amount numeric, "
                               "flag boolean, at timestamptz, doc jsonb)");
    roundTrip(*session, DBObjectRef{s, "src"}, DBObjectRef{s, "dst"},
              {"Note", "id", "name", "amount", "flag", "at", "doc"});
    // The columns are listed in the order of the source table, so that the rows can be compared as
    // they come.
    EXPECT_EQ(
        statementRows(*session, "SELECT id, name, amount, flag, at, doc, \"Note\" FROM " + s + ".dst ORDER BY id"),
        statementRows(*session, "SELECT * FROM " + s + ".src ORDER BY id"));

    // 1,200 records, record 730 (the header is record 1) repeats a key.
    runStatement(*session, "CREATE TABLE " + s + ".u (id int PRIMARY KEY, v text)");
    runStatement(*session, "INSERT INTO " + s + ".u VALUES (-1, 'kept')");
    Records rows = {{"id", "v"}};
    // Item 729 repeats key 3, which the first statement has already inserted. It falls in the
    // second statement, items 501 to 1000, so the clash is between two statements of the same
    // import.
    for (int i = 1; i <= 1200; ++i)
        rows.push_back({std::to_string(i == 729 ? 3 : i), "v"});
    CSVImportPlan plan{DBObjectRef{s, "u"}, {"id", "v"}, true, true, 500};
    int progressCalls = 0;
    auto failed = plan.run(rows, *session, [&](const std::string &, const QueryResult &) {
        ++progressCalls;
        return SessionResult<void>{};
    });
    ASSERT_FALSE(failed);
    // The error carries a record when one can be blamed. The server refuses the statement of 500
    // as a whole, yet the plan has to name the one record in it.
    ASSERT_TRUE(failed.error().row);
    EXPECT_EQ(failed.error().row->fileRow, 730);
    EXPECT_TRUE(errorMessage(failed.error()).starts_with("Riga 730 del file: ")) << errorMessage(failed.error());
    // u_pkey is the name PostgreSQL gives the primary key of table u; finding it shows that the
    // server's own message is kept after the row number.
    EXPECT_NE(errorMessage(failed.error()).find("u_pkey"), std::string::npos) << errorMessage(failed.error());
    // The first statement succeeded and was reported; the refused second one was not.
    EXPECT_EQ(progressCalls, 1);
    // The 500 rows of the first statement must be gone again, while the row that was there before
    // the import stays.
    EXPECT_EQ(statementRows(*session, "SELECT id, v FROM " + s + ".u"),
              (std::vector<std::vector<std::string>>{{"-1", "kept"}}));
    (void)session->execute("DROP SCHEMA " + s + " CASCADE", std::nullopt);
}

TEST(CSVImportPlan, MariaDBRoundTrip)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto parameters = mysqlSocketParameters();
    parameters.database = env("MYSQL_DB");
    auto session = openMySQL(parameters);
    ASSERT_TRUE(session);
    const std::string database = env("MYSQL_DB");
    const std::string src = uniqueName("src"), dst = uniqueName("dst");
    runStatement(*session, "CREATE TABLE " + database + "." + src +
                               " (id int PRIMARY KEY, name text, amount decimal(10,3), "
                               "at datetime, note varchar(20))");
    // seq_1_to_60 is a virtual table of MariaDB's sequence engine. The names look like back\slash
    // 'q' 1: the backslash is an escape character in this server's string literals, so the import
    // has to escape it as well as the quotes. Eighths fit decimal(10,3) exactly, so no rounding
    // gets in the way of the comparison.
    runStatement(
        *session,
        "INSERT INTO " + database + "." + src +
            " SELECT seq, CONCAT('back\\\\slash \\'q\\' ', seq), "
            "seq / 8, '2024-01-01 00:00:00' + INTERVAL seq MINUTE, IF(seq % 3 = 0, NULL, 'n') FROM seq_1_to_60");
    // LIKE copies the column definitions and the primary key, so the target differs from the
    // source in its name alone.
    runStatement(*session, "CREATE TABLE " + database + "." + dst + " LIKE " + database + "." + src);
    roundTrip(*session, DBObjectRef{database, src}, DBObjectRef{database, dst}, {"id", "name", "amount", "at", "note"});
    EXPECT_EQ(statementRows(*session, "SELECT * FROM " + database + "." + dst + " ORDER BY id"),
              statementRows(*session, "SELECT * FROM " + database + "." + src + " ORDER BY id"));
    (void)session->execute("DROP TABLE " + database + "." + src + ", " + database + "." + dst, std::nullopt);
}

TEST(CSVImportPlan, PostgresReadsTheFileAsTheStatementsGo)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openSuperuser();
    ASSERT_TRUE(session);
    const std::string s = uniqueName("import_stream");
    runStatement(*session, "CREATE SCHEMA " + s);
    runStatement(*session, "CREATE TABLE " + s + ".t (id int PRIMARY KEY, v text)");
    runStatement(*session, "INSERT INTO " + s + ".t VALUES (-1, 'kept')");
    pelmar::test::TemporaryFolder folder;
    std::string good = "id,v\n";
    for (int i = 1; i <= 5000; ++i)
        good += std::to_string(i) + ",valore " + std::to_string(i) + "\n";
    // The same file with bytes that are not UTF-8 in record 3,001.
    std::string bad = good;
    // The offset 8 passes the six characters of the search text and then "va", so the bytes land
    // inside the word "valore". E9 opens a three-byte sequence that FF cannot continue, and FF
    // occurs nowhere in UTF-8.
    bad.insert(bad.find("\n3000,") + 8, "\xE9\xFF");
    const auto path = [&](const std::string &name, const std::string &bytes) {
        const std::string file = (folder.path / name).string();
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before its path is returned.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    };
    // The reader each import opens, kept to see how far it has read.
    std::shared_ptr<CSVReader> reader;
    const auto opener = [&](const std::string &file) -> CSVImportPlan::RecordOpener {
        // The file name is captured by value because the opener outlives the call that made it;
        // the outer reader is captured by reference so that the progress callback sees the one
        // just opened.
        return [&reader, file]() -> Result<CSVImportPlan::RecordReader> {
            auto opened = CSVReader::open(file, TextEncoding::utf8, std::string(","), 1024);
            if (!opened)
                return unexpected(std::move(opened).error());
            reader = std::make_shared<CSVReader>(std::move(opened).value());
            // The record reader holds its own shared pointer, so it stays valid even when a later
            // import puts another reader in the outer variable.
            return CSVImportPlan::RecordReader([current = reader] { return current->next(); });
        };
    };
    CSVImportPlan plan{DBObjectRef{s, "t"}, {"id", "v"}, true, true, 500};
    std::vector<std::uint64_t> readAtEachStatement;
    // This notes how far the file had been read when each statement was done, which is how the
    // test sees reading and sending interleave.
    const auto progress = [&](const std::string &, const QueryResult &) {
        readAtEachStatement.push_back(reader->bytesRead());
        return SessionResult<void>{};
    };

    auto imported = plan.run(opener(path("good.csv", good)), *session, progress);
    ASSERT_TRUE(imported) << errorMessage(imported.error());
    ASSERT_EQ(readAtEachStatement.size(), 10u);
    // The file has 82,791 bytes, an eighth of which is 10,348. The first 500 records end at byte
    // 7,289, so a few reads of 1,024 ahead are allowed, but reading the whole file first is not.
    EXPECT_LT(readAtEachStatement.front(), good.size() / 8) << "the first statement ran before the file was read";
    // max(v) compares text, not numbers, so "valore 999" comes after "valore 5000".
    EXPECT_EQ(firstText(*session, "SELECT count(*) || ' ' || max(v) FROM " + s + ".t WHERE id > 0"), "5000 valore 999");

    // The imported keys are removed so that the second file, which has the same ones, cannot fail
    // on a duplicate before it reaches the bad bytes.
    runStatement(*session, "DELETE FROM " + s + ".t WHERE id > 0");
    readAtEachStatement.clear();
    auto failed = plan.run(opener(path("bad.csv", bad)), *session, progress);
    ASSERT_FALSE(failed);
    // The failure comes from reading the text, not from a record the server refused, so no record
    // is named.
    EXPECT_FALSE(failed.error().row);
    EXPECT_EQ(errorMessage(failed.error()), "Il file non è un testo leggibile in una codifica nota.");
    // The bad bytes are in data record 3000, which belongs to the sixth statement (2501 to 3000).
    // That one is never completed, so five were sent.
    EXPECT_EQ(readAtEachStatement.size(), 5u) << "the statements before the bad bytes ran, and were rolled back";
    EXPECT_EQ(statementRows(*session, "SELECT id, v FROM " + s + ".t"),
              (std::vector<std::vector<std::string>>{{"-1", "kept"}}));
    (void)session->execute("DROP SCHEMA " + s + " CASCADE", std::nullopt);
}

// Binary columns through a CSV export and the import sheet's plan: bytes that are not text, NUL,
// CR LF, a quote, the empty value and the bytes of the text "0x41" come back as the same bytes,
// and NULL as NULL, on PostgreSQL (bytea) and MariaDB (longblob, varbinary). A 0x field of a
// binary column that is not hex is refused and names its record.
TEST(CSVImportPlan, BinaryColumnsComeBackAsTheirBytes)
{
    struct Engine {
        std::string name;
        std::shared_ptr<SQLSession> session;
        // The check ends in "FROM ", so the same query can be put to the source and to the target.
        // It shows bytes as hex, where an empty value is '' and NULL a word that cannot be hex.
        std::string schema, create, insert, check;
    };
    std::vector<Engine> engines;
    // The first value is the bytes 00 FF 0A 0D 22. The last, 30 78 34 31, is the text "0x41"
    // stored as bytes: it must come back as those four bytes and not be taken for the single byte
    // 41.
    const std::string values = "(1, '\\x00ff0a0d22', 't1'), (2, '', ''), (3, NULL, 'NULL'), (4, '\\x30783431', "
                               "'0x41')";
    if (hasEnv("PG_PORT")) {
        auto pg = openSuperuser();
        ASSERT_TRUE(pg);
        const std::string s = uniqueName("bin");
        runStatement(*pg, "CREATE SCHEMA " + s);
        engines.push_back({"postgresql", pg, s, "(id int PRIMARY KEY, b bytea, t text)",
                           "INSERT INTO " + s + ".src VALUES " + values,
                           "SELECT id, coalesce(encode(b, 'hex'), 'NULL'), coalesce(t, 'NULL') FROM "});
    }
    // An engine joins the list when its port is set, so the test covers whichever servers are
    // there.
    if (hasEnv("MYSQL_PORT")) {
        auto root = openMySQL(mysqlSocketParameters());
        ASSERT_TRUE(root);
        const std::string s = uniqueName("bin");
        runStatement(*root, "CREATE DATABASE " + s);
        // MariaDB has two binary columns to cover both types. In row 4 the varbinary holds the two
        // characters "0x", so a bare prefix is tested as data too.
        engines.push_back({"mariadb", root, s, "(id int PRIMARY KEY, b longblob, v varbinary(20), t text)",
                           "INSERT INTO " + s +
                               ".src VALUES (1, UNHEX('00FF0A0D22'), UNHEX('FF'), 't1'), (2, '', '', ''), "
                               "(3, NULL, NULL, 'NULL'), (4, '0x41', '0x', '0x41')",
                           "SELECT id, coalesce(HEX(b), 'NULL'), coalesce(HEX(v), 'NULL'), coalesce(t, 'NULL') FROM "});
    }
    for (const Engine &engine : engines) {
        SCOPED_TRACE(engine.name);
        SQLSession &session = *engine.session;
        const std::string &s = engine.schema;
        runStatement(session, "CREATE TABLE " + s + ".src " + engine.create);
        runStatement(session, "CREATE TABLE " + s + ".dst " + engine.create);
        runStatement(session, engine.insert);
        TemporaryFolder folder;
        ExportProgress progress;
        auto summary = TableExporter(session).exportTables({DBObjectRef{s, "src"}}, folder.path.string(),
                                                           ExportOptions{ExportFormat::csv}, progress);
        ASSERT_TRUE(summary) << errorMessage(summary.error());
        // The plan as the import sheet makes it from the target's columns.
        auto structure = session.structure(DBObjectRef{s, "dst"});
        ASSERT_TRUE(structure);
        std::vector<std::string> columns;
        CSVImportPlan plan;
        plan.table = DBObjectRef{s, "dst"};
        for (const ColumnInfo &column : structure->columns) {
            columns.push_back(column.name);
            // The two sets are independent: bytea is binary, yet holdsText accepts it because it
            // can hold an empty value, so it goes into the binary set alone.
            if (!CSVImportPlan::holdsText(column.dataType))
                plan.nonTextColumns.insert(column.name);
            if (isBinaryColumnType(column.dataType))
                plan.binaryColumns.insert(column.name);
        }
        // The fields are mapped by position, which works because both tables are created from the
        // same column list.
        plan.targets = std::vector<std::optional<std::string>>(columns.begin(), columns.end());
        auto imported =
            plan.run(CSVImportPlan::fileRecords(summary->files.front(), TextEncoding::utf8, ",", 64), session);
        ASSERT_TRUE(imported) << errorMessage(imported.error());
        EXPECT_EQ(statementRows(session, engine.check + s + ".dst ORDER BY id"),
                  statementRows(session, engine.check + s + ".src ORDER BY id"));

        const fs::path bad = folder.path / "bad.csv";
        std::ofstream(bad, std::ios::binary) << "5,0x00,0x,x\r\n6,0xZZ,0x,y\r\n";
        plan.firstRowIsHeader = false;
        auto refused = plan.run(CSVImportPlan::fileRecords(bad.string(), TextEncoding::utf8, ",", 64), session);
        ASSERT_FALSE(refused);
        EXPECT_NE(errorMessage(refused.error()).find("Riga 2 del file"), std::string::npos)
            << errorMessage(refused.error());
        // The well-formed key 5 must not remain either: a refused record leaves nothing of its
        // file behind.
        EXPECT_EQ(statementRows(session, "SELECT count(*) FROM " + s + ".dst WHERE id > 4"),
                  (std::vector<std::vector<std::string>>{{"0"}}));
        (void)session.execute(engine.name == "postgresql" ? "DROP SCHEMA " + s + " CASCADE" : "DROP DATABASE " + s,
                              std::nullopt);
    }
}

// Files an import must refuse whole: an open quote that swallows the rest, a short row, a long
// row, each anywhere in the file; on PostgreSQL and MariaDB, read in pieces as the statements go,
// the table stays as it was and the text names the line.
TEST(CSVImportPlan, IllFormedFilesImportNothingAndNameTheLine)
{
    std::string thousand = "id,v\n";
    for (int i = 1; i <= 1000; ++i)
        thousand += std::to_string(i) + ",v" + std::to_string(i) + "\n";
    const auto replaced = [&](int row, const std::string &with) {
        std::string text = thousand;
        // The line break in front keeps "20,v20" from being found inside "120,v120". The +1 and -2
        // then leave both line breaks in place: for row 20 the search text has 8 characters, and
        // the 6 between the breaks are replaced.
        const std::string from = "\n" + std::to_string(row) + ",v" + std::to_string(row) + "\n";
        text.replace(text.find(from) + 1, from.size() - 2, with);
        return text;
    };
    const struct {
        std::string name;
        std::string text;
        std::string message;
    } cases[] = {
        {"open quote in row 20", replaced(20, "20,\"abc,20"),
         "Riga 21 del file: le virgolette aperte qui non si chiudono prima della fine del file."},
        {"short row 700 after a full statement", replaced(700, "700"),
         "Riga 701 del file: 1 campo, mentre l'intestazione (riga 1) ne ha 2."},
        {"long last row", replaced(1000, "1000,v,extra"),
         "Riga 1001 del file: 3 campi, mentre l'intestazione (riga 1) ne ha 2."},
        {"open quote at the end", thousand + "\"",
         "Riga 1002 del file: le virgolette aperte qui non si chiudono prima della fine del file."},
    };
    TemporaryFolder folder;
    for (const bool mariadb : {false, true}) {
        SCOPED_TRACE(mariadb ? "MariaDB" : "PostgreSQL");
        // GTEST_SKIP returns from the whole test, not just from this pass of the loop.
        if (mariadb ? env("MYSQL_PORT").empty() : env("PG_PORT").empty())
            GTEST_SKIP() << "the test servers are not running";
        std::shared_ptr<SQLSession> session;
        if (mariadb) {
            auto parameters = mysqlSocketParameters();
            parameters.database = env("MYSQL_DB");
            session = openMySQL(parameters);
        } else {
            session = openSuperuser();
        }
        ASSERT_TRUE(session);
        const std::string table = uniqueName("shape");
        // Without a schema PostgreSQL finds the table through the search path, as it does for the
        // unqualified CREATE TABLE below; for MariaDB the database is named.
        const DBObjectRef ref{mariadb ? std::optional<std::string>(env("MYSQL_DB")) : std::nullopt, table};
        runStatement(*session, "CREATE TABLE " + table + " (id int PRIMARY KEY, v varchar(20))");
        runStatement(*session, "INSERT INTO " + table + " VALUES (-1, 'kept')");
        // All the cases share one table, so each relies on the one before having left nothing but
        // the kept row. The file is shared too, and opening it for writing empties it first.
        for (const auto &c : cases) {
            const fs::path file = folder.path / "shape.csv";
            std::ofstream(file, std::ios::binary) << c.text;
            CSVImportPlan plan{ref, {"id", "v"}, true, true, 500};
            auto imported =
                plan.run(CSVImportPlan::fileRecords(file.string(), TextEncoding::utf8, ",", 1000), *session);
            ASSERT_FALSE(imported) << c.name;
            EXPECT_EQ(errorMessage(imported.error()), c.message) << c.name;
            EXPECT_EQ(statementRows(*session, "SELECT id, v FROM " + table),
                      (std::vector<std::vector<std::string>>{{"-1", "kept"}}))
                << c.name;
        }
        (void)session->execute("DROP TABLE " + table, std::nullopt);
    }
}
