// The SQL script writer: literals, batching, layout, sequences, and scripts of real PostgreSQL
// tables replayed by psql into a fresh database and compared row by row.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/query/non_finite.h"
#include "export/sql/sql_script_writer.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/export/export_test_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::test;
namespace fs = std::filesystem;

namespace {

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string &text, const std::string &needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(SQLScriptWriter, LiteralsAndNumbers)
{
    const SQLDialect pg(SQLFlavor::postgresql), my(SQLFlavor::mysql), lite(SQLFlavor::sqlite);
    struct Case {
        DBValue value;
        std::string postgres, mysql;
    };
    // A number goes bare only with digits on both sides of its point and no leading plus; "1.",
    // ".5", "+1" and "1,5" are quoted instead. PostgreSQL has real booleans and its own \x form
    // for bytes, where the other column has 1, 0 and X''.
    const std::vector<Case> cases = {
        {DBValue::boolean(true), "TRUE", "1"},
        {DBValue::boolean(false), "FALSE", "0"},
        {DBValue::bytes(std::string_view("\x0a\xff")), "'\\x0aff'", "X'0aff'"},
        {DBValue::number("-12.5e+3"), "-12.5e+3", "-12.5e+3"},
        {DBValue::number("0"), "0", "0"},
        {DBValue::number("1."), "'1.'", "'1.'"},
        {DBValue::number(".5"), "'.5'", "'.5'"},
        {DBValue::number("+1"), "'+1'", "'+1'"},
        {DBValue::number("1,5"), "'1,5'", "'1,5'"},
        {DBValue::text("O'Brien"), "'O''Brien'", "'O\\'Brien'"},
        {DBValue::null(), "NULL", "NULL"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SQLScriptWriter::literal(c.value, pg), c.postgres);
        // SQLite shares the second column's spellings except for the quote: a backslash escapes
        // nothing in SQLite, so the quote has to be doubled.
        EXPECT_EQ(SQLScriptWriter::literal(c.value, lite), c.mysql == "'O\\'Brien'" ? "'O''Brien'" : c.mysql);
    }
    std::vector<std::string> columns = {"id", "name"};
    std::vector<DBValue> row = {DBValue::number("1"), DBValue::text("O'Brien")};
    // A table without a schema is named by its bare quoted name, and the statement carries its own
    // semicolon.
    EXPECT_EQ(SQLScriptWriter::insertStatement(DBObjectRef{std::nullopt, "t"}, columns, row, pg),
              "INSERT INTO \"t\" (\"id\", \"name\") VALUES (1, 'O''Brien');");
    // Each nextval default gives a pair of sequence and column. The sequence is the content of an
    // SQL string, so its doubled quote is undone and it''s becomes it's. The column is copied as
    // it stands in the definition, quotes and doubling included.
    EXPECT_EQ(
        SQLScriptWriter::identitySequences("CREATE TABLE t (\n    id integer DEFAULT "
                                           "nextval('public.t_id_seq'::regclass) NOT NULL,\n    \"we\"\"ird\" "
                                           "bigint DEFAULT nextval('\"it''s\"'::regclass)\n)"),
        (std::vector<std::pair<std::string, std::string>>{{"public.t_id_seq", "id"}, {"\"it's\"", "\"we\"\"ird\""}}));
}

// Each server's spelling of a non-finite number reads as the value model's one spelling, and a
// script writes it in the replaying engine's own: bare on ClickHouse and CQL, which refuse a
// string for a float, the quoted word the others cast, SQLite's overflowing literal.
TEST(SQLScriptWriter, NonFiniteNumbersInEachEnginesSpelling)
{
    struct Spelling {
        std::string_view server;
        std::optional<std::string_view> model;
    };
    // The whole text must match, in any of these letter cases and with at most one sign: "in",
    // "info" and "Infinityy" are no spellings. The sign of a NaN is dropped. 1e400 overflows a
    // double but is still written as a number, so it isn't one of them either.
    const Spelling spellings[] = {
        {"inf", positiveInfinityText},
        {"+inf", positiveInfinityText},
        {"-inf", negativeInfinityText},
        {"Inf", positiveInfinityText},
        {"-Inf", negativeInfinityText},
        {"INF", positiveInfinityText},
        {"Infinity", positiveInfinityText},
        {"-Infinity", negativeInfinityText},
        {"+Infinity", positiveInfinityText},
        {"nan", notANumberText},
        {"-nan", notANumberText},
        {"NaN", notANumberText},
        {"NAN", notANumberText},
        {"1e400", std::nullopt},
        {"info", std::nullopt},
        {"in", std::nullopt},
        {"nano", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"Infinityy", std::nullopt},
        {"--inf", std::nullopt},
        {"0", std::nullopt},
    };
    for (const Spelling &s : spellings)
        EXPECT_EQ(nonFiniteSpelling(s.server), s.model) << s.server;

    struct Case {
        SQLFlavor flavor;
        std::string infinity, negative, nan;
    };
    // SQLite has no NaN to store and turns it into NULL, so the script writes NULL. Its 9e999 is
    // too large for a double and reads as infinity.
    const Case cases[] = {
        {SQLFlavor::clickhouse, "inf", "-inf", "nan"},
        {SQLFlavor::cql, "Infinity", "-Infinity", "NaN"},
        {SQLFlavor::sqlite, "9e999", "-9e999", "NULL"},
        {SQLFlavor::postgresql, "'Infinity'", "'-Infinity'", "'NaN'"},
    };
    for (const Case &c : cases) {
        const SQLDialect dialect(c.flavor);
        SCOPED_TRACE(int(c.flavor));
        // The literal depends on the engine that will run the script, not on the server that
        // spelled the value, so every spelling must end in the same text.
        for (std::string_view server : {"inf", "Infinity", "Inf"})
            EXPECT_EQ(SQLScriptWriter::literal(DBValue::number(server), dialect), c.infinity);
        for (std::string_view server : {"-inf", "-Infinity", "-Inf"})
            EXPECT_EQ(SQLScriptWriter::literal(DBValue::number(server), dialect), c.negative);
        for (std::string_view server : {"nan", "NaN", "-nan"})
            EXPECT_EQ(SQLScriptWriter::literal(DBValue::number(server), dialect), c.nan);
        // A text that reads so stays a text.
        EXPECT_EQ(SQLScriptWriter::literal(DBValue::text("inf"), dialect).find('\''), 0u);
    }
}

// ClickHouse casts no string to an array: an array value (and a tuple, printed as one) goes as
// ClickHouse's own literal; anything else stays the quoted text.
TEST(SQLScriptWriter, ClickHouseArraysAsItsLiterals)
{
    const SQLDialect clickhouse(SQLFlavor::clickhouse);
    // An array is parsed and written anew: a space follows each comma, null becomes NULL, and
    // strings change to single quotes with backslash escapes. An object isn't an array, and "[1,"
    // doesn't parse, so both stay quoted text.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[1,-2147483648]", "[1, -2147483648]"},
        {"[]", "[]"},
        {"[[1,2],[null]]", "[[1, 2], [NULL]]"},
        {R"(["it's","back\\slash",null])", R"(['it\'s', 'back\\slash', NULL])"},
        {R"({"a":1})", R"('{"a":1}')"},
        {"[1,", "'[1,'"},
    };
    for (const auto &[json, literal] : cases)
        EXPECT_EQ(SQLScriptWriter::literal(DBValue::json(json), clickhouse), literal) << json;
}

// The definition a DROP may precede: a CREATE TABLE of that very table, renamed to the script's
// own naming of it; any other text gets no DROP.
TEST(SQLScriptWriter, RenamesOnlyTheCreateOfTheTableItself)
{
    // The names are chosen to go wrong: odd holds a double quote, a backquote and a dot that
    // doesn't separate anything, and lite has a capital letter for the case-folding cases.
    const DBObjectRef shop{std::string("shop"), "t"};
    const DBObjectRef odd{std::string("public"), "we\"ird`.x"};
    const DBObjectRef lite{std::string("main"), "Items"};
    // An expected nullopt means the text isn't a plain CREATE TABLE of this very table, so no DROP
    // may be put before it.
    struct Case {
        const char *what;
        SQLFlavor flavor;
        DBObjectRef table;
        std::string definition;
        std::optional<std::string> expected;
    };
    // Only the name is rewritten: "create table `shop`.t (id int)" becomes "create table `t` (id
    // int)", with the keywords and the column list untouched. MySQL, ClickHouse and SQLite lose
    // the qualifier, while PostgreSQL keeps its schema. A qualifier naming another database or
    // schema, or a name of three parts, gives nothing even where the last part matches.
    const Case cases[] = {
        {"MySQL's own unqualified text", SQLFlavor::mysql, shop, "CREATE TABLE `t` (\n  `id` int\n)",
         "CREATE TABLE `t` (\n  `id` int\n)"},
        {"qualified by its database", SQLFlavor::mysql, shop, "create table `shop`.t (id int)",
         "create table `t` (id int)"},
        {"another database's table", SQLFlavor::mysql, shop, "CREATE TABLE `other`.`t` (id int)", std::nullopt},
        {"another table", SQLFlavor::mysql, shop, "CREATE TABLE `t2` (id int)", std::nullopt},
        {"a view", SQLFlavor::mysql, shop, "CREATE ALGORITHM=UNDEFINED VIEW `t` AS select 1", std::nullopt},
        {"a temporary table", SQLFlavor::mysql, shop, "CREATE TEMPORARY TABLE `t` (id int)", std::nullopt},
        {"ClickHouse's qualified text", SQLFlavor::clickhouse, shop,
         "CREATE TABLE shop.t (`id` UInt8) ENGINE = MergeTree ORDER BY id",
         "CREATE TABLE `t` (`id` UInt8) ENGINE = MergeTree ORDER BY id"},
        {"ClickHouse escapes in backquotes", SQLFlavor::clickhouse, DBObjectRef{std::string("d"), "a`b"},
         "CREATE TABLE d.`a\\`b` (x UInt8) ENGINE = Log", "CREATE TABLE `a``b` (x UInt8) ENGINE = Log"},
        {"PostgreSQL keeps the schema", SQLFlavor::postgresql, odd,
         "CREATE TABLE \"public\".\"we\"\"ird`.x\" (\n    id integer\n)",
         "CREATE TABLE \"public\".\"we\"\"ird`.x\" (\n    id integer\n)"},
        {"PostgreSQL IF NOT EXISTS", SQLFlavor::postgresql, DBObjectRef{std::string("s"), "t"},
         "CREATE TABLE IF NOT EXISTS s.t (id int)", "CREATE TABLE IF NOT EXISTS \"s\".\"t\" (id int)"},
        {"SQLite folds ASCII case", SQLFlavor::sqlite, lite, "create table ITEMS(id)", "create table \"Items\"(id)"},
        {"SQLite main and brackets", SQLFlavor::sqlite, lite, "CREATE TABLE main.[items] (id)",
         "CREATE TABLE \"Items\" (id)"},
        {"SQLite of another schema", SQLFlavor::sqlite, lite, "CREATE TABLE aux.items (id)", std::nullopt},
        {"a quote never closed", SQLFlavor::mysql, shop, "CREATE TABLE `t (id int)", std::nullopt},
        {"three parts", SQLFlavor::sqlserver, DBObjectRef{std::string("dbo"), "t"}, "CREATE TABLE x.dbo.t (id int)",
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SQLScriptWriter::renamedCreate(c.definition, c.table, SQLDialect(c.flavor)), c.expected);
    }
}

TEST(SQLScriptWriter, BatchesAndLaysOutTheScript)
{
    auto path = scratchFile("batches.sql");
    // At most 500 rows go into a statement, and the budget of 1,048,576 bytes is far too large to
    // matter for these short rows.
    auto writer = SQLScriptWriter::create(path.string(), SQLDialect(SQLFlavor::mysql), 500, 1048576);
    ASSERT_TRUE(writer);
    writer->begin("shop", true);
    DBObjectRef table{std::string("shop"), "t"};
    // The definition ends in a semicolon of its own on purpose; the check below sees to it that
    // the script has only one.
    ASSERT_TRUE(writer->beginTable(table, {"id"}, std::string("CREATE TABLE t (id int);"), true));
    // 1,001 rows make statements of 500, 500 and 1, so the last one holds a single row.
    for (int i = 0; i < 1001; ++i) {
        std::vector<DBValue> row = {DBValue::number(std::to_string(i))};
        ASSERT_TRUE(writer->writeRow(row));
    }
    std::vector<std::string> serial = {"id"};
    // Must leave no trace in a MySQL script, which the count of setval below confirms.
    writer->resetSequences(table, serial);
    ASSERT_TRUE(writer->finish());
    std::string text = fileContent(path);
    // The header ends in the time of the export, so only the century here and the closing Z below
    // can be compared.
    EXPECT_TRUE(text.starts_with("-- Attenzione: eseguito, questo script elimina e ricrea le tabelle che nomina nel "
                                 "database in uso, con le loro righe.\n-- Pelmar: esportazione di shop\n-- 20"))
        << text.substr(0, 200);
    EXPECT_NE(text.find("Z\n\nSET NAMES utf8mb4;\n"), std::string::npos);
    // DROP, CREATE and INSERT all name the table of the database the script runs in; the rows
    // go into a table of another name that replaces the old one by rename after the last row.
    EXPECT_EQ(count(text, "INSERT INTO `t__pelmar_carico` (`id`) VALUES\n"), 3u);
    EXPECT_EQ(count(text, "`shop`"), 0u);
    EXPECT_EQ(count(text, "DROP TABLE IF EXISTS `t__pelmar_carico`;\nCREATE TABLE `t__pelmar_carico` (id int);\n"), 1u)
        << "no second semicolon";
    EXPECT_EQ(count(text, "DROP TABLE IF EXISTS `t`;\n"), 1u);
    EXPECT_EQ(count(text, "OVERRIDING"), 0u);
    EXPECT_EQ(count(text, "setval"), 0u);
    EXPECT_EQ(count(text, "CREATE TABLE"), 1u);
    // Row 499 is the 500th, so it closes the first statement and the next INSERT begins on the
    // following line.
    EXPECT_NE(text.find("(498),\n(499);\nINSERT"), std::string::npos);
    // The order is what protects the old table: it is dropped only after the last row has gone
    // into the loading table, and the rename follows at once. A script that stops earlier never
    // reaches the DROP.
    EXPECT_NE(
        text.find("VALUES\n(1000);\nDROP TABLE IF EXISTS `t`;\nRENAME TABLE `t__pelmar_carico` TO `t`;\n\nCOMMIT;\n"),
        std::string::npos);
    // The session's SQL mode and time zone are put back at the very end, so a session that runs
    // the script keeps its own settings.
    EXPECT_TRUE(text.ends_with("SET SQL_MODE = @PELMAR_SQL_MODE;\nSET TIME_ZONE = @PELMAR_TIME_ZONE;\n"));

    // A budget of 100 bytes: three tuples of 40 bytes give statements of two and one.
    auto small = scratchFile("budget.sql");
    auto budget = SQLScriptWriter::create(small.string(), SQLDialect(SQLFlavor::clickhouse), 500, 100);
    ASSERT_TRUE(budget);
    budget->begin("x");
    // Without a definition the table's part is a comment with its name and the rows, with no DROP
    // or CREATE.
    ASSERT_TRUE(budget->beginTable(DBObjectRef{std::nullopt, "t"}, {"v"}, std::nullopt, false));
    for (int i = 0; i < 3; ++i) {
        // 36 letters, two quotes and two brackets make the 40 bytes. Two tuples take 80 of the
        // 100, and a third would bring 120, so it opens a new statement.
        std::vector<DBValue> row = {DBValue::text(std::string(36, char('a' + i)))};
        ASSERT_TRUE(budget->writeRow(row));
    }
    ASSERT_TRUE(budget->finish());
    text = fileContent(small);
    EXPECT_EQ(count(text, "INSERT INTO"), 2u);
    EXPECT_NE(text.find("Z\n\n-- t\nINSERT"), std::string::npos) << "no preamble on clickhouse";
    EXPECT_TRUE(text.ends_with("'cccccccccccccccccccccccccccccccccccc');\n\n"));
}

// A script of a real table (serial, every kind of value, backslashes, 1,001 rows) run
// by psql into a fresh database gives the same rows and working sequences.
TEST(SQLScriptWriter, ReplaysIntoAFreshPostgresDatabase)
{
    // Needs a running PostgreSQL server, which this variable announces.
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto source = openSuperuser();
    ASSERT_TRUE(source);
    // Schema and database get names of their own, so the test can share a server with other data.
    const std::string schema = uniqueName("script");
    const std::string target = uniqueName("replay");
    runStatement(*source, "CREATE SCHEMA " + schema);
    runStatement(*source,
                 "CREATE TABLE " + schema +
                     ".items (id serial PRIMARY KEY, name text, amount numeric(12,3), flag boolean, data bytea, doc "
                     "jsonb, at timestamptz, "
                     "d date, f double precision)");
    // The rows take turns by g % 4: row 4 has a NULL name, row 1 a backslash, quotes and a line
    // break, rows 2 and 3 an accented letter. Ids aren't given, so the serial column draws 1 to
    // 1001 from its sequence.
    runStatement(
        *source,
        "INSERT INTO " + schema +
            ".items (name, amount, flag, data, doc, at, d, f) SELECT "
            "CASE WHEN g % 4 = 0 THEN NULL WHEN g % 4 = 1 THEN E'back\\\\slash ''q'' \\n nl' ELSE 'città ' || g "
            "END, g / 7.0, g % 2 = 0, decode(md5(g::text), 'hex'), jsonb_build_object('g', g), "
            "timestamptz '2024-01-01 00:00+00' + g * interval '1 minute', date '2020-02-29' + g, g / 3.0 "
            "FROM generate_series(1, 1001) g");
    DBObjectRef table{schema, "items"};
    auto structure = source->structure(table);
    ASSERT_TRUE(structure);
    auto definition = source->definition(table);
    ASSERT_TRUE(definition) << errorMessage(definition.error());
    auto page = source->execute("SELECT * FROM " + schema + ".items ORDER BY id", std::nullopt);
    ASSERT_TRUE(page);

    auto path = scratchFile("items.sql");
    auto writer = SQLScriptWriter::create(path.string(), source->dialect());
    ASSERT_TRUE(writer);
    writer->begin(env("PG_DB"));
    // The column names come from the query's result, so they stand in the same order as the values
    // of each row. Only the structure knows which of them are auto-increment.
    std::vector<std::string> columns, autoIncrement;
    for (const auto &column : page->columns)
        columns.push_back(column.name);
    for (const auto &column : structure->columns)
        if (column.isAutoIncrement)
            autoIncrement.push_back(column.name);
    // With no such column the sequence reset would have nothing to do and the last check would
    // prove nothing.
    ASSERT_FALSE(autoIncrement.empty());
    ASSERT_TRUE(writer->beginTable(table, columns, *definition, true));
    for (const auto &row : page->rows)
        ASSERT_TRUE(writer->writeRow(row));
    // Comes after the last row, since the sequences are to continue from the ids just written.
    writer->resetSequences(table, autoIncrement);
    ASSERT_TRUE(writer->finish());

    runStatement(*source, "CREATE DATABASE " + target);
    auto parameters = postgresParameters("PG_SUPERUSER");
    parameters.database = target;
    {
        // The script names its table by the schema, so the schema has to exist in the new database
        // before psql runs.
        auto replay = openPostgres(parameters);
        ASSERT_TRUE(replay);
        runStatement(*replay, "CREATE SCHEMA " + schema);
        replay->close();
    }
    ::setenv("PGPASSWORD", env("PASSWORD").c_str(), 1);
    // ON_ERROR_STOP makes psql exit with an error at the first failed statement; otherwise the
    // status checked below would be 0 regardless.
    std::string command = "psql -X -q -v ON_ERROR_STOP=1 -h " + env("PG_HOST") + " -p " + env("PG_PORT") + " -U " +
                          env("PG_SUPERUSER") + " -d " + target + " -f '" + path.string() + "' 2>&1";
    const CommandOutput output = runCommand(command);
    EXPECT_EQ(output.status, 0) << output.text;
    ::unsetenv("PGPASSWORD");
    {
        auto replay = openPostgres(parameters);
        ASSERT_TRUE(replay);
        const std::string select = "SELECT * FROM " + schema + ".items ORDER BY id";
        // Both sides are read by the same function over the same kind of session, so a difference
        // can only come from the stored rows.
        EXPECT_EQ(statementRows(*replay, select), statementRows(*source, select));
        // The sequences go on after the copied rows.
        runStatement(*replay, "INSERT INTO " + schema + ".items (name) VALUES ('next')");
        // The copied rows end at 1001, so the next id is 1002. Had the sequence stayed at its
        // start, the insert would have tried id 1 and broken the primary key.
        EXPECT_EQ(statementRows(*replay, "SELECT id FROM " + schema + ".items WHERE name = 'next'"),
                  (std::vector<std::vector<std::string>>{{"1002"}}));
        // PostgreSQL refuses to drop a database that still has connections, so this session must
        // be closed before the cleanup.
        replay->close();
    }
    (void)source->execute("DROP DATABASE " + target, std::nullopt);
    (void)source->execute("DROP SCHEMA " + schema + " CASCADE", std::nullopt);
}
