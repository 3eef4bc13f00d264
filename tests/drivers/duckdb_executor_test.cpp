// The DuckDB executor and the session the connector opens on it, run through the duckdb program
// of the tests (the real DuckDB library behind DuckDB's command-line surface).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/process/process_runner.h"
#include "core/session/sql_session.h"
#include "core/session/statement_stop.h"
#include "drivers/connector/database_connector.h"
#include "drivers/duckdb/duckdb_executor.h"
#include "tests/support/collecting_sink.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Every test has its own folder and database path. open() goes through the connector to the
// program named by PELMAR_DUCKDB, run() executes a statement that must succeed, and script()
// writes a small shell program that takes DuckDB's place where a certain exit status or output is
// needed.
class DuckDB : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("PELMAR_DUCKDB", PELMAR_DUCKDB_STANDIN, 1);
        // This only names the file. The first session to use it finds nothing there and DuckDB
        // creates it.
        file = (folder.path / "shop.duckdb").string();
    }
    // The variable belongs to the whole process, and some tests point it at a program of their
    // own, so the usual one is put back.
    void TearDown() override { ::setenv("PELMAR_DUCKDB", PELMAR_DUCKDB_STANDIN, 1); }

    // Gives null when opening failed or when the connector's session is not an SQLSession, so
    // callers assert on the pointer before they use it.
    std::shared_ptr<SQLSession> open(bool readOnly = false)
    {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::duckdb;
        parameters.filePath = file;
        parameters.readOnly = readOnly;
        auto session = DatabaseConnector::open(parameters);
        EXPECT_TRUE(session.hasValue()) << (session ? std::string() : errorMessage(session.error()));
        return session ? std::dynamic_pointer_cast<SQLSession>(*session) : nullptr;
    }

    // A failure is recorded together with the statement and an empty QueryResult comes back, so
    // the calling test goes on. Without a cap the whole answer is read.
    QueryResult run(SQLSession &session, std::string_view sql, std::optional<std::size_t> cap = std::nullopt)
    {
        auto result = session.execute(sql, cap);
        EXPECT_TRUE(result.hasValue()) << sql << ": " << (result ? std::string() : errorMessage(result.error()));
        return result ? std::move(result).value() : QueryResult{};
    }

    // A program of the test's own, for exit statuses the real program does not produce on demand.
    std::string script(const std::string &name, const std::string &body)
    {
        const std::string path = (folder.path / name).string();
        // The temporary stream is destroyed at the end of this statement, which closes the file.
        // That has to happen before the script is run, since Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    test::TemporaryFolder folder;
    std::string file;
};

std::string text(const QueryResult &result, std::size_t row, std::size_t column)
{
    // NULL shows as "<null>" so that it differs from an empty string. The column is checked by
    // at(), while the row must exist.
    return result.rows[row].at(column).stringValue().value_or("<null>");
}

TEST_F(DuckDB, OpensThroughTheConnectorWithItsSettings)
{
    auto session = open();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->engine(), DatabaseEngine::duckdb);
    EXPECT_EQ(session->dialect().flavor, SQLFlavor::postgresql);
    EXPECT_TRUE(session->hasSchemas());
    EXPECT_EQ(session->transactionSupport(), TransactionSupport::atomic);
    // The name of the database is the file's name without its extension: shop.duckdb gives shop.
    EXPECT_EQ(session->currentDatabase(), "shop");
    // This is the version of the DuckDB library the tests are built with, so the line changes
    // along with that library.
    EXPECT_EQ(session->serverVersion(), "DuckDB 1.4.4");
    // No value means that the session does not say, which is different from false.
    EXPECT_EQ(session->isInTransaction(), std::nullopt);

    // filePath is left unset, which the connector must refuse with a message of its own.
    ConnectParameters noFile;
    noFile.engine = DatabaseEngine::duckdb;
    auto refused = DatabaseConnector::open(noFile);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_NE(errorMessage(refused.error()).find("nessun file DuckDB indicato"), std::string::npos);
}

// A read in the session's read-only form runs in a program that opened the file read-only: a
// write, also one hidden in a function call, is refused there, and the next statement writes.
TEST_F(DuckDB, ReadOnlyStatementsCannotWrite)
{
    auto session = open();
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (id INTEGER)");
    run(*session, "CREATE SEQUENCE s");
    run(*session, "INSERT INTO t VALUES (1), (2), (3)");
    // nextval moves its sequence on, so a SELECT that calls it writes too. The last statement
    // hides the call in a WHERE, where looking at the first word or at the selected columns would
    // miss it.
    for (const std::string write : {"INSERT INTO t VALUES (4)", "SELECT nextval('s')", "CREATE TABLE u (a INTEGER)",
                                    "SELECT * FROM t WHERE (nextval('s') > 0)"}) {
        SCOPED_TRACE(write);
        EXPECT_FALSE(session->executeReadOnly(write, 1));
    }
    auto empty = session->executeReadOnly("SELECT id FROM t WHERE id > 5", std::nullopt);
    ASSERT_TRUE(empty) << errorMessage(empty.error());
    EXPECT_TRUE(empty->rows.empty());
    // An answer without rows still has its column.
    EXPECT_EQ(empty->columns.size(), 1u);
    auto capped = session->executeReadOnly("SELECT id FROM t ORDER BY id", 2);
    ASSERT_TRUE(capped) << errorMessage(capped.error());
    EXPECT_EQ(capped->rows.size(), 2u);
    EXPECT_TRUE(capped->isTruncated);
    // These two checks show that nothing went through: the insert would make the count 4, and a
    // nextval that had run would make this one return 2 or more.
    EXPECT_EQ(text(run(*session, "SELECT count(*) FROM t"), 0, 0), "3");
    EXPECT_EQ(text(run(*session, "SELECT nextval('s')"), 0, 0), "1");
}

TEST_F(DuckDB, FindsTheProgramNamedBySettingOnlyWhenExecutable)
{
    EXPECT_EQ(DuckDBExecutor::locateProgram(), std::optional<std::string>(PELMAR_DUCKDB_STANDIN));
    const std::string plain = (folder.path / "duckdb").string();
    // A file made by ofstream has no execute permission, so the path exists but cannot be run.
    // locateProgram() must then give nothing rather than this path.
    std::ofstream(plain) << "not a program";
    ::setenv("PELMAR_DUCKDB", plain.c_str(), 1);
    // Nothing else is installed on the test machine.
    EXPECT_EQ(DuckDBExecutor::locateProgram(), std::nullopt);
    auto missing = DuckDBExecutor::open(file, false);
    ASSERT_FALSE(missing.hasValue());
    EXPECT_NE(errorMessage(missing.error()).find("DuckDB non si trova"), std::string::npos);
}

TEST_F(DuckDB, ReadsEveryValueKindWithExactNumbersAndColumnOrder)
{
    auto session = open();
    ASSERT_TRUE(session);
    // The first three numbers have 39, 38 and 20 digits. A double keeps about 17, so reading them
    // through one would change their last digits.
    const QueryResult result = run(*session, "SELECT 170141183460469231731687303715884105727::HUGEINT AS big, "
                                             "12345678901234567890123456789012345678::DECIMAL(38,0) AS wide, "
                                             "18446744073709551615::UBIGINT AS ubig, 2.5::DOUBLE AS d, true AS b, "
                                             "'a\"b''c\nè' AS t, DATE '2024-01-02' AS day, NULL AS nothing, "
                                             "to_json({'z': 1, 'a': [1, 2]}) AS doc");
    ASSERT_EQ(result.rows.size(), 1u);
    std::vector<std::string> names;
    for (const ResultColumn &column : result.columns)
        names.push_back(column.name);
    // The names are not in alphabetical order, so a JSON reader that sorts its keys would fail
    // here.
    EXPECT_EQ(names, (std::vector<std::string>{"big", "wide", "ubig", "d", "b", "t", "day", "nothing", "doc"}));
    struct Case {
        std::size_t column;
        DBValueKind kind;
        std::string text;
        bool numeric;
    };
    // A number carries its exact digits as text. The to_json column arrives as text with z still
    // before a, unlike structs and lists, which a later test expects as JSON values.
    for (const Case &c :
         {Case{0, DBValueKind::number, "170141183460469231731687303715884105727", true},
          Case{1, DBValueKind::number, "12345678901234567890123456789012345678", true},
          Case{2, DBValueKind::number, "18446744073709551615", true}, Case{3, DBValueKind::number, "2.5", true},
          Case{4, DBValueKind::boolean, "true", false}, Case{5, DBValueKind::text, "a\"b'c\nè", false},
          Case{6, DBValueKind::text, "2024-01-02", false}, Case{7, DBValueKind::null, "<null>", false},
          Case{8, DBValueKind::text, R"({"z":1,"a":[1,2]})", false}}) {
        SCOPED_TRACE(names[c.column]);
        EXPECT_EQ(result.rows[0].at(c.column).kind(), c.kind);
        EXPECT_EQ(text(result, 0, c.column), c.text);
        EXPECT_EQ(result.columns[c.column].isNumeric, c.numeric);
    }
}

TEST(DuckDBOutput, ReadsArraysOfObjectsInTheirKeyOrder)
{
    // The first object sets the columns n, m and z. n holds 1, null and 2.5 and counts as numeric,
    // while m mixes 1 with "x" and does not. The second row has no z and reads as null there.
    auto mixed = DuckDBExecutor::parseOutput(
        R"([{"n":1,"m":1,"z":null},{"n":null,"m":"x"},{"n":2.5,"m":null,"z":null}])", "q", std::nullopt);
    ASSERT_TRUE(mixed.hasValue());
    ASSERT_EQ(mixed->columns.size(), 3u);
    EXPECT_TRUE(mixed->columns[0].isNumeric);
    EXPECT_FALSE(mixed->columns[1].isNumeric);
    EXPECT_FALSE(mixed->columns[2].isNumeric);                 // only nulls
    EXPECT_EQ(mixed->rows[1].at(2).kind(), DBValueKind::null); // a missing member

    // The value of a is a lone brace inside a string, which must not be taken for the start of an
    // object. b comes first because the answer says so.
    auto ordered = DuckDBExecutor::parseOutput(R"([{"b":{"y":1,"x":[true]},"a":"{"}])", "q", std::nullopt);
    ASSERT_TRUE(ordered.hasValue());
    EXPECT_EQ(ordered->columns[0].name, "b");
    EXPECT_EQ(ordered->columns[1].name, "a");
    EXPECT_EQ(ordered->rows[0].at(0).kind(), DBValueKind::json);
    // A nested object keeps its keys' order: a map's entries and a struct's fields are ordered.
    EXPECT_EQ(ordered->rows[0].at(0).stringValue(), R"({"y":1,"x":[true]})");

    // Output that is not an array of objects is no error, it just has no columns and no rows. An
    // array that starts an object and breaks off, as in the check after the loop, is one.
    for (const char *empty : {"", "Count\n3", "[]", "[1, 2]", "{\"a\":1}"}) {
        SCOPED_TRACE(empty);
        auto result = DuckDBExecutor::parseOutput(empty, "q", std::nullopt);
        ASSERT_TRUE(result.hasValue());
        EXPECT_TRUE(result->columns.empty());
        EXPECT_TRUE(result->rows.empty());
    }
    EXPECT_FALSE(DuckDBExecutor::parseOutput("[{\"a\":", "q", std::nullopt).hasValue());

    // Three rows meet a cap of 2: the first two are kept, and isTruncated tells that there was
    // more.
    auto capped = DuckDBExecutor::parseOutput(R"([{"a":1},{"a":2},{"a":3}])", "q", 2);
    ASSERT_TRUE(capped.hasValue());
    EXPECT_EQ(capped->rows.size(), 2u);
    EXPECT_TRUE(capped->isTruncated);
}

TEST(DuckDBOutput, EveryCellReadsAsTheGeneralJSONParserReadsIt)
{
    // Answers at the edges of plain rows: numbers the parser writes otherwise than they came, text
    // that needs decoding or checking, rows that are not plain after plain ones, members out of
    // the columns' order, broken JSON.
    struct Case {
        const char *answer;
        // Of each column named "a", row by row; none: an error.
        std::vector<std::pair<DBValueKind, std::string>> cells;
    };
    using K = DBValueKind;
    // Numbers keep their spelling, as in 1.50e+3, except that -0 becomes 0. The cases with no
    // cells must fail: bytes that are not valid UTF-8, a raw control character, numbers such as 01
    // or 1., a cut literal, a comma before a closing bracket, and text after the array.
    const Case cases[] = {
        {R"([{"a":-0},{"a":-12},{"a":18446744073709551616},{"a":1.50e+3},{"a":0.5E-2}])",
         {{K::number, "0"},
          {K::number, "-12"},
          {K::number, "18446744073709551616"},
          {K::number, "1.50e+3"},
          {K::number, "0.5E-2"}}},
        {"[{\"a\":\"caff\xC3\xA8\"},{\"a\":\"t\\u00e9\\n\\\"\"},{\"a\":\"\x7F\"}]",
         {{K::text, "caff\xC3\xA8"}, {K::text, "t\xC3\xA9\n\""}, {K::text, "\x7F"}}},
        {R"( [ { "a" : true , "b" : 1 } , { "b" : 2 , "a" : false } , { "a" : null } ] )",
         {{K::boolean, "true"}, {K::boolean, "false"}, {K::null, "<null>"}}},
        {R"([{"a":"x"},{"a":{"n":[1]}},{"a":"y"}])", {{K::text, "x"}, {K::json, R"({"n":[1]})"}, {K::text, "y"}}},
        // Members in another order than the columns', twice, or missing: a column takes its
        // name's first member.
        {R"([{"a":1,"b":2},{"b":3,"a":4},{"a":5,"a":6},{"b":7},{"a":8,"b":9}])",
         {{K::number, "1"}, {K::number, "4"}, {K::number, "5"}, {K::null, "<null>"}, {K::number, "8"}}},
        {"[{\"a\":\"\xFF\"}]", {}},
        {"[{\"a\":\"\xED\xA0\x80\"}]", {}},
        {"[{\"a\":\"\x01\"}]", {}},
        {R"([{"a":01}])", {}},
        {R"([{"a":1x}])", {}},
        {R"([{"a":1.}])", {}},
        {R"([{"a":-}])", {}},
        {R"([{"a":tru}])", {}},
        {R"([{"a":1}] x)", {}},
        {R"([{"a":1},])", {}},
        {R"([{"a":1,}])", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        auto result = DuckDBExecutor::parseOutput(c.answer, "q", std::nullopt);
        // An empty list of cells stands for an expected error, so there is nothing further to
        // compare.
        if (c.cells.empty()) {
            EXPECT_FALSE(result.hasValue());
            continue;
        }
        ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
        ASSERT_FALSE(result->columns.empty());
        ASSERT_EQ(result->columns[0].name, "a");
        ASSERT_EQ(result->rows.size(), c.cells.size());
        for (std::size_t row = 0; row < c.cells.size(); ++row)
            for (std::size_t column = 0; column < result->columns.size(); ++column) {
                // The cells of a case describe column a. Other columns, such as b, are there to
                // disturb the order and are not compared.
                if (result->columns[column].name != "a")
                    continue;
                SCOPED_TRACE(std::to_string(row) + " " + std::to_string(column));
                EXPECT_EQ(result->rows[row].at(column).kind(), c.cells[row].first);
                EXPECT_EQ(text(*result, row, column), c.cells[row].second);
            }
    }
}

// A statement may name two columns alike: each shows its own value, in a whole answer, in every
// batch of a streamed one, and in rows whose members come in another order or are missing.
TEST_F(DuckDB, ColumnsOfOneNameEachShowTheirOwnValue)
{
    auto session = open();
    ASSERT_TRUE(session);
    // Two columns are called a, one a number and the other a text, so a lookup by name would show
    // one value in both. Row 4999 must read 4999, x4999 and 9998.
    const std::string sql = "SELECT i AS a, 'x' || i AS a, i * 2 AS b FROM range(0, 5000) t(i)";
    const QueryResult whole = run(*session, sql);
    ASSERT_EQ(whole.columns.size(), 3u);
    ASSERT_EQ(whole.rows.size(), 5000u);
    for (const std::size_t row : {std::size_t(1), std::size_t(4999)})
        EXPECT_EQ((std::vector<std::string>{text(whole, row, 0), text(whole, row, 1), text(whole, row, 2)}),
                  (std::vector<std::string>{std::to_string(row), "x" + std::to_string(row), std::to_string(row * 2)}));

    // Remembers the last row of the newest batch and passes the batch on. The base class does the
    // counting and keeps the first row, so leaving out that call would leave calls and first
    // unset.
    struct LastRowSink : test::CollectingSink {
        std::vector<std::string> last;
        Result<void, Error> rows(const ResultRows &batch) override
        {
            // An empty batch must not wipe the row kept so far, and size() - 1 would wrap round to
            // a huge index on it.
            if (!batch.empty()) {
                last.clear();
                for (const DBValue &cell : batch[batch.size() - 1])
                    last.push_back(cell.stringValue().value_or("<null>"));
            }
            return test::CollectingSink::rows(batch);
        }
    } streamed;
    auto read = session->executeStreaming(sql, streamed);
    ASSERT_TRUE(read.hasValue()) << errorMessage(read.error());
    // With more than one batch, the first row and the last one come from different calls, so the
    // columns must match up beyond the first batch as well.
    EXPECT_GT(streamed.calls, 1u);
    EXPECT_EQ(streamed.first, (std::vector<std::string>{"0", "x0", "0"}));
    EXPECT_EQ(streamed.last, (std::vector<std::string>{"4999", "x4999", "9998"}));

    // The first object gives the columns a, a, b. In {"b":4,"a":5} the one a goes to the first
    // column and the second stays null. In the third object the values of a are 6, 8 and 9: the
    // first two fill the columns and 9 has no place left.
    auto shuffled = DuckDBExecutor::parseOutput(
        R"([{"a":1,"a":2,"b":3},{"b":4,"a":5},{"a":6,"b":7,"a":8,"a":9},{"a":10,"a":11,"b":12}])", "q", std::nullopt);
    ASSERT_TRUE(shuffled.hasValue()) << errorMessage(shuffled.error());
    const std::vector<std::vector<std::string>> expected = {
        {"1", "2", "3"}, {"5", "<null>", "4"}, {"6", "8", "7"}, {"10", "11", "12"}};
    ASSERT_EQ(shuffled->rows.size(), expected.size());
    for (std::size_t row = 0; row < expected.size(); ++row)
        EXPECT_EQ((std::vector<std::string>{text(*shuffled, row, 0), text(*shuffled, row, 1), text(*shuffled, row, 2)}),
                  expected[row])
            << row;
}

TEST_F(DuckDB, RowCapWrapsQueriesOnlyAndRetriesPlainOnFailure)
{
    auto session = open();
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t AS SELECT range AS id FROM range(100)");
    // The statement ends in ";" and has a cap, so that semicolon may not end up inside the
    // wrapping query. The table has 100 rows, of which 50 are kept.
    const QueryResult capped = run(*session, "SELECT * FROM t ORDER BY id;", 50);
    EXPECT_EQ(capped.rows.size(), 50u);
    EXPECT_TRUE(capped.isTruncated);
    EXPECT_EQ(text(capped, 49, 0), "49");
    // Exactly 50 rows match and the cap is 50. Reaching the cap is not enough to call a result
    // truncated, there must be a row beyond it.
    const QueryResult exact = run(*session, "SELECT * FROM t WHERE id < 50", 50);
    EXPECT_EQ(exact.rows.size(), 50u);
    EXPECT_FALSE(exact.isTruncated);

    // Writes are never wrapped: the INSERT runs once and reports its count.
    const QueryResult inserted = run(*session, "INSERT INTO t SELECT range + 100 FROM range(3)", 1);
    EXPECT_EQ(inserted.affectedRows, 3);
    EXPECT_EQ(run(*session, "SELECT count(*) AS n FROM t").rows[0].at(0).stringValue(), "103");

    // A trailing comment keeps the ";" inside: the wrapped text fails, the statement as given runs.
    const QueryResult commented = run(*session, "SELECT 7 AS seven;\n-- the end", 5);
    ASSERT_EQ(commented.rows.size(), 1u);
    EXPECT_EQ(text(commented, 0, 0), "7");
    // A PRAGMA with a cap is not wrapped but still a row-returning statement.
    const QueryResult pragma = run(*session, "PRAGMA table_info('t')", 10);
    ASSERT_FALSE(pragma.columns.empty());
    EXPECT_EQ(pragma.columns[1].name, "name");
}

TEST_F(DuckDB, EmptyAnswersCountsAndStatementsWithoutRows)
{
    auto session = open();
    ASSERT_TRUE(session);
    const QueryResult created =
        run(*session, "CREATE TABLE items(id INTEGER PRIMARY KEY, label VARCHAR, price DECIMAL(10,2))");
    EXPECT_TRUE(created.columns.empty());
    EXPECT_EQ(created.commandTag, "OK");
    run(*session, "INSERT INTO items VALUES (1, 'a', 1.50), (2, 'b', 2.00), (3, 'c', 3.25)");

    // An empty array names no columns, as the parseOutput() test shows, yet execute() must still
    // give the names and types of the three columns here.
    const QueryResult none = run(*session, "SELECT id, label, price FROM items WHERE false");
    EXPECT_TRUE(none.rows.empty());
    ASSERT_EQ(none.columns.size(), 3u);
    EXPECT_EQ(none.columns[0].name, "id");
    EXPECT_EQ(none.columns[0].typeName, "integer");
    EXPECT_TRUE(none.columns[0].isNumeric);
    EXPECT_EQ(none.columns[1].typeName, "varchar");
    EXPECT_FALSE(none.columns[1].isNumeric);
    EXPECT_EQ(none.columns[2].typeName, "decimal(10,2)");

    // A write gives a row count and no columns, although its count comes from the program's answer
    // too.
    const QueryResult updated = run(*session, "UPDATE items SET label = upper(label)");
    EXPECT_EQ(updated.affectedRows, 3);
    EXPECT_TRUE(updated.columns.empty());
    EXPECT_EQ(updated.commandTag, "OK");
    // A query whose only column is named Count keeps it.
    const QueryResult counted = run(*session, "SELECT 3 AS \"Count\"");
    ASSERT_EQ(counted.columns.size(), 1u);
    EXPECT_EQ(counted.affectedRows, std::nullopt);
}

// A streamed answer is read as the program writes it: its rows reach the sink in batches, in the
// column order of the first object, before the program ends; an empty answer and a write read
// as execute() reads them; the sink's failure ends the program, and a failure after some rows is
// the statement's.
TEST_F(DuckDB, StreamedAnswersReachTheSinkWhileTheProgramWrites)
{
    auto session = open();
    ASSERT_TRUE(session);
    test::CollectingSink all;
    // The four columns cover a text, a number, a list and nothing but NULL, over enough rows for
    // several batches.
    auto read = session->executeStreaming(
        "SELECT 'r' || i AS label, i AS n, [i, i + 1] AS pair, NULL AS nothing FROM range(0, 50000) t(i)", all);
    ASSERT_TRUE(read.hasValue()) << errorMessage(read.error());
    // The rows went to the sink, so the returned result holds none of them.
    EXPECT_TRUE(read->rows.empty());
    EXPECT_EQ(all.count, 50000u);
    EXPECT_GT(all.calls, 1u);
    ASSERT_EQ(all.names.size(), 4u);
    EXPECT_EQ(all.names[0].name, "label");
    EXPECT_FALSE(all.names[0].isNumeric);
    EXPECT_EQ(all.names[1].name, "n");
    EXPECT_TRUE(all.names[1].isNumeric);
    EXPECT_EQ(all.first, (std::vector<std::string>{"r0", "0", "[0,1]", "<null>"}));

    test::CollectingSink none;
    // The sink learns the column names even when no row follows, so what it writes can still have
    // a header.
    auto empty = session->executeStreaming("SELECT 1 AS a, 'x' AS b WHERE false", none);
    ASSERT_TRUE(empty.hasValue()) << errorMessage(empty.error());
    ASSERT_EQ(none.names.size(), 2u);
    EXPECT_EQ(none.names[1].name, "b");
    EXPECT_EQ(none.count, 0u);
    run(*session, "CREATE TABLE items(id INTEGER)");
    test::CollectingSink written;
    // The count of a write is in the returned result and must not reach the sink as if it were a
    // column of data.
    auto insert = session->executeStreaming("INSERT INTO items VALUES (1), (2)", written);
    ASSERT_TRUE(insert.hasValue()) << errorMessage(insert.error());
    EXPECT_EQ(insert->affectedRows, 2);
    EXPECT_TRUE(insert->columns.empty());
    EXPECT_TRUE(written.names.empty());

    // Far more rows than any memory holds: the sink's failure ends the program early.
    test::CollectingSink failing;
    // The sink refuses after 30000 rows. Its count may go past that by at most one batch, which
    // shows that the reading stops at the failure and does not go on through the endless query.
    failing.failAfter = 30000;
    auto stopped = session->executeStreaming("SELECT i FROM range(0, 9000000000000) t(i)", failing);
    ASSERT_FALSE(stopped.hasValue());
    EXPECT_EQ(errorMessage(stopped.error()), "Scrittura non riuscita.");
    EXPECT_LT(failing.count, 30000u + RowSinkFeed::batchRows + 1);

    test::CollectingSink cut;
    // Row 40000 raises the error, when earlier rows may already be in the sink. The call must
    // still return the failure, so a caller cannot take the rows it received for a whole answer.
    auto failed = session->executeStreaming(
        "SELECT CASE WHEN i < 40000 THEN i ELSE error('rotto a metà') END AS v FROM range(0, 100000) t(i)", cut);
    ASSERT_FALSE(failed.hasValue());
    EXPECT_NE(errorMessage(failed.error()).find("rotto a metà"), std::string::npos) << errorMessage(failed.error());
    // The session still works after the two failed streams, and the table has the two rows
    // inserted above.
    EXPECT_EQ(text(run(*session, "SELECT count(*) AS c FROM items"), 0, 0), "2");
}

TEST_F(DuckDB, ErrorsComeFromTheProgram)
{
    auto session = open();
    ASSERT_TRUE(session);
    // The misspelt keyword is left to DuckDB to refuse. Its message must arrive as a database
    // error, so that callers can tell it from other failures.
    auto refused = session->execute("SELEC 1", std::nullopt);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_TRUE(refused.error().databaseError());
    EXPECT_NE(refused.error().databaseError()->message.find("syntax error"), std::string::npos);

    struct Case {
        const char *body;
        const char *message;
    };
    // Three ways to fail: an exit code with no message, a message on the error stream in spite of
    // exit code 0, and an answer that breaks off in the middle of its JSON.
    for (const Case &c : {Case{"exit 1", "DuckDB è uscito con il codice 1."},
                          Case{"echo 'Error: out of luck' >&2; exit 0", "Error: out of luck"},
                          Case{"echo '[{\"a\":' ; exit 0", "Risposta di DuckDB non leggibile"}}) {
        SCOPED_TRACE(c.body);
        DuckDBExecutor executor(script("fake", c.body), file, false);
        auto result = executor.execute("SELECT 1", std::nullopt);
        ASSERT_FALSE(result.hasValue());
        EXPECT_NE(errorMessage(result.error()).find(c.message), std::string::npos) << errorMessage(result.error());
    }
    // The leading v and whatever follows the number are cut off: "v1.2.3 abcdef" gives 1.2.3. A
    // program that fails leaves just the name with a space after it.
    DuckDBExecutor version(script("version", "echo 'v1.2.3 abcdef'"), file, false);
    EXPECT_EQ(version.serverVersion(), "DuckDB 1.2.3");
    DuckDBExecutor broken(script("broken", "exit 3"), file, false);
    EXPECT_EQ(broken.serverVersion(), "DuckDB ");
}

TEST_F(DuckDB, TimestampsWithTimeZoneAndNestedValuesAsTheProgramPrintsThem)
{
    auto session = open();
    ASSERT_TRUE(session);
    // Ten o'clock at +02 is eight o'clock in UTC, which is the zone the program prints in here.
    const QueryResult result = run(*session, "SELECT TIMESTAMPTZ '2024-01-31 10:00:00+02' AS t, [1, NULL, 3] AS l, "
                                             "{'a': 1, 'b': 'x'} AS s, MAP {'k': [1.5]} AS m, [[1], [2, 3]] AS ll");
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(text(result, 0, 0), "2024-01-31 08:00:00+00");
    // Lists, structs and maps become JSON values in compact form. A NULL inside a list turns into
    // null, and a map turns into an object with its keys.
    EXPECT_EQ(result.rows[0][1], DBValue::json("[1,null,3]"));
    EXPECT_EQ(result.rows[0][2], DBValue::json(R"({"a":1,"b":"x"})"));
    EXPECT_EQ(result.rows[0][3], DBValue::json(R"({"k":[1.5]})"));
    EXPECT_EQ(result.rows[0][4], DBValue::json("[[1],[2,3]]"));
}

TEST_F(DuckDB, OnlyAStopIsACancelAndAnyOtherEndIsSaid)
{
    struct Case {
        const char *body;
        const char *message;
    };
    // In these scripts $$ is the shell's own process id, so the program ends itself by a signal
    // nobody asked for. None of that may be told as a cancel. The last script uses exec so that
    // yes takes the shell's place and the runner's signal hits it directly.
    const Case cases[] = {
        {"kill -SEGV $$", "Il programma duckdb si è interrotto per un errore interno (segnale 11 (SIGSEGV))."},
        {"kill -KILL $$", "Il programma duckdb è stato terminato dal segnale 9 (SIGKILL): di solito il sistema lo "
                          "chiude così quando la memoria si esaurisce."},
        {"kill -TERM $$", "Il programma duckdb è stato terminato dal segnale 15 (SIGTERM)."},
        {"printf '[{\"a\":'; head -c 100000 /dev/zero | tr '\\0' '['",
         "DuckDB ha inviato un valore annidato oltre 128 livelli."},
        // Ended by the runner's own signal at the output limit: the limit is what is said.
        {"exec yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
         "La risposta di DuckDB supera il limite di memoria di una risposta"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        DuckDBExecutor executor(script("ended", c.body), file, false);
        // With a cap a failed statement may be tried again without the wrapping. The message must
        // be the same either way, so both ways are run.
        for (const std::optional<std::size_t> cap : {std::optional<std::size_t>(), std::optional<std::size_t>(10)}) {
            auto result = executor.execute("SELECT 1", cap);
            ASSERT_FALSE(result.hasValue());
            const std::string message = errorMessage(result.error());
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            // "annullata" belongs to a stop that was asked for, and here nobody asked.
            EXPECT_EQ(message.find("annullata"), std::string::npos) << message;
        }
    }
    // Streamed, one row in flight is bounded as an answer read at once is, and the reader's
    // refusal is what is said, not the signal that ended the program.
    const Case streamed[] = {
        {"printf '[{\"a\":\"'; head -c 300000000 /dev/zero | tr '\\0' x",
         "Risposta inattesa dal server: DuckDB ha inviato una risposta più grande di 256 MiB."},
        {"printf '[{\"a\":'; head -c 100000 /dev/zero | tr '\\0' '['; sleep 30",
         "Risposta inattesa dal server: DuckDB ha inviato un valore annidato oltre 128 livelli."},
    };
    for (const Case &c : streamed) {
        SCOPED_TRACE(c.body);
        DuckDBExecutor executor(script("streamed", c.body), file, false);
        test::CollectingSink sink;
        auto result = executor.executeStreaming("SELECT 1", sink);
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(errorMessage(result.error()), c.message);
        // The value that broke the limit belongs to the first row, so the sink has been given
        // nothing.
        EXPECT_EQ(sink.count, 0u);
    }
}

TEST(DuckDBInput, FindsDotCommandLinesOutsideLiteralsOnly)
{
    struct Case {
        const char *input;
        std::optional<std::size_t> line;
    };
    // Lines count from 1, and blanks before the dot do not matter. A line break inside quotes or
    // between dollar tags does not start a command line, and the doubled quote in 'it''s does not
    // end the text. Once 'a' is closed, a dot on the next line counts again. The dots in 1.5 and
    // t.a are not at the start of a line.
    for (const Case &c :
         {Case{".shell touch /tmp/x", 1}, Case{"SELECT 1;\n  .output /tmp/x", 2}, Case{"SELECT 1\n\t.tables", 2},
          Case{"-- note\n.read other.sql", 2}, Case{"SELECT 'a\n.shell rm'", std::nullopt},
          Case{"SELECT 'it''s\n.x'", std::nullopt}, Case{"SELECT \"odd\n.name\" FROM t", std::nullopt},
          Case{"SELECT $$x\n.y$$, $tag$\n.z$tag$", std::nullopt}, Case{"SELECT 'a'\n.x", 2},
          Case{"SELECT 1.5, t.a FROM t", std::nullopt}, Case{"SELECT $1", std::nullopt}}) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(DuckDBExecutor::dotCommandLine(c.input), c.line);
    }
}

TEST_F(DuckDB, RefusesDotCommandsBeforeStartingTheProgram)
{
    // The script's first act is to create this file, so its absence afterwards proves that no
    // program was started, not even one that failed later.
    const std::string marker = (folder.path / "ran").string();
    DuckDBExecutor executor(script("recording", "touch " + marker + "; cat >/dev/null"), file, false);
    // The dot command stands on the second line, which is the "riga 2" the message must name.
    auto refused = executor.execute("SELECT 1;\n.shell touch /tmp/pelmar-should-not-exist", std::nullopt);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_NE(errorMessage(refused.error()).find("riga 2"), std::string::npos) << errorMessage(refused.error());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(DuckDB, ArgumentsPutOptionsBeforeTheAbsoluteFile)
{
    const std::string record = (folder.path / "arguments").string();
    // This program writes its arguments one per line to the record and its input to a second file,
    // then answers with one row so that the run counts as successful.
    const std::string fake =
        script("args", "printf '%s\\n' \"$@\" > " + record + "; cat > " + record + ".in; echo '[{\"a\":1}]'");
    ::setenv("PELMAR_DUCKDB", fake.c_str(), 1);
    const auto before = std::filesystem::current_path();
    // The relative path is resolved while the folder is current, and the old directory is back
    // before anything runs. The program can thus get the right file only if open() itself made the
    // path absolute.
    std::filesystem::current_path(folder.path);
    auto executor = DuckDBExecutor::open("-relative.duckdb", true);
    std::filesystem::current_path(before);
    ASSERT_TRUE(executor.hasValue());
    ASSERT_TRUE((*executor)->execute("SELECT 1", std::nullopt).hasValue());
    // The file's name begins with a dash and would look like an option. As an absolute path it
    // begins with a slash.
    const std::string expected = "-readonly\n-json\n" + (folder.path / "-relative.duckdb").string() + "\n";
    EXPECT_EQ(test::fileContent(record), expected);
    // The statement gets a line end of its own when it is sent to the program.
    EXPECT_EQ(test::fileContent(record + ".in"), "SELECT 1\n");
    // An atomic run adds -bail, which makes the program stop at the first error and not go on to
    // COMMIT. The statement already ends in ";" and must not get a second one.
    ASSERT_TRUE((*executor)->executeAtomically({"INSERT INTO t VALUES (1);"}, {}).hasValue());
    EXPECT_EQ(test::fileContent(record),
              "-readonly\n-bail\n-json\n" + (folder.path / "-relative.duckdb").string() + "\n");
    EXPECT_EQ(test::fileContent(record + ".in"), "BEGIN TRANSACTION;\nINSERT INTO t VALUES (1);\nCOMMIT;\n");
}

TEST_F(DuckDB, AtomicRunsKeepNothingOfAFailedScript)
{
    auto session = open();
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t(id INTEGER PRIMARY KEY)");
    // The second insert repeats key 1 and fails after the first has worked. Without the
    // transaction around them the table would keep one row. The first statement has no ";", so the
    // separator has to be added when they are joined.
    auto failed = session->executeAtomically({"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1);"}, {});
    ASSERT_FALSE(failed.hasValue());
    EXPECT_NE(errorMessage(failed.error()).find("Constraint"), std::string::npos) << errorMessage(failed.error());
    EXPECT_EQ(run(*session, "SELECT count(*) FROM t").rows[0].at(0).stringValue(), "0");
    ASSERT_TRUE(session->executeAtomically({"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)"}, {}).hasValue());
    EXPECT_EQ(run(*session, "SELECT count(*) FROM t").rows[0].at(0).stringValue(), "2");
}

TEST_F(DuckDB, ReadOnlyRefusesWritesAndOtherProgramsLocksAreReported)
{
    {
        // The table is made in an inner scope so that the writing session is gone before the
        // read-only one opens. A read-only open also needs a file that is already there.
        auto writer = open();
        ASSERT_TRUE(writer);
        run(*writer, "CREATE TABLE t(id INTEGER)");
    }
    auto reader = open(true);
    ASSERT_TRUE(reader);
    auto refused = reader->execute("INSERT INTO t VALUES (1)", std::nullopt);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_NE(errorMessage(refused.error()).find("read-only"), std::string::npos) << errorMessage(refused.error());

    // A program of someone else holding the file: its lock error is what the statement reports.
    // The other program may meet this session's own short read and end at once: it is started
    // again until it holds the file.
    std::shared_ptr<ProcessCancel> cancel;
    std::future<Result<ProcessOutput, ProcessError>> holder;
    // Each start gets a new ProcessCancel and a copy of the options. holder is assigned when it is
    // empty or its run has ended, because assigning over a running std::async future would block
    // until that run is over.
    const auto startHolder = [&] {
        cancel = std::make_shared<ProcessCancel>();
        ProcessRunOptions options;
        // The sum goes over a million times a million pairs, so the program holds the file until
        // it is cancelled.
        options.input = "SELECT sum(a.range * b.range) FROM range(1000000) a, range(1000000) b;\n";
        options.cancel = cancel;
        holder = std::async(std::launch::async, [this, options] {
            return ProcessRunner::run(PELMAR_DUCKDB_STANDIN, {"-json", file}, options);
        });
    };
    startHolder();
    std::string lockError;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Tries until a statement fails or 20 seconds have passed. Without a failure lockError stays
    // empty and the check on it reports that.
    while (lockError.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        // The holder has ended already, which means it lost the race for the file. Reading now
        // would prove nothing, so it is started again first.
        if (holder.wait_for(0s) == std::future_status::ready) {
            startHolder();
            continue;
        }
        auto blocked = reader->execute("SELECT count(*) FROM t", std::nullopt);
        if (!blocked)
            lockError = errorMessage(blocked.error());
    }
    // The cancel has to come before the wait, since the query would not end by itself in any
    // useful time.
    cancel->cancel();
    holder.wait();
    EXPECT_NE(lockError.find("lock"), std::string::npos) << lockError;
    // Once the other program has ended the file opens again.
    EXPECT_EQ(run(*reader, "SELECT count(*) FROM t").rows.size(), 1u);
}

TEST_F(DuckDB, RunsOnOneFileAreSerialisedAndCancelStopsTheRunningOne)
{
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    run(*first, "CREATE TABLE t(id INTEGER)");
    // Two sessions writing the same file at once: one program at a time, so neither meets the
    // other's lock.
    auto a = std::async(std::launch::async,
                        [&] { return first->execute("INSERT INTO t SELECT range FROM range(2000000)", std::nullopt); });
    auto b = std::async(std::launch::async, [&] {
        return second->execute("INSERT INTO t SELECT range FROM range(2000000)", std::nullopt);
    });
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_TRUE(ra.hasValue()) << (ra ? "" : errorMessage(ra.error()));
    EXPECT_TRUE(rb.hasValue()) << (rb ? "" : errorMessage(rb.error()));
    EXPECT_EQ(run(*first, "SELECT count(*) FROM t").rows[0].at(0).stringValue(), "4000000");

    // Cancel before any statement of this session: nothing to stop.
    second->cancel();
    auto long_run = std::async(std::launch::async, [&] {
        return first->execute("SELECT sum(a.range * b.range) FROM range(1000000) a, range(1000000) b", std::nullopt);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A cancel that comes before the program has started finds nothing to stop, so it is sent
    // again every 50 ms until the run ends or the time is up.
    while (long_run.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        first->cancel();
    // get() would block on a run that has not ended, so this is checked first.
    ASSERT_EQ(long_run.wait_for(0s), std::future_status::ready);
    auto cancelled = long_run.get();
    ASSERT_FALSE(cancelled.hasValue());
    EXPECT_EQ(errorMessage(cancelled.error()), "Istruzione annullata.");
    // The executor stays usable.
    EXPECT_EQ(run(*first, "SELECT 1 AS one").rows.size(), 1u);
}

TEST_F(DuckDB, CatalogueListsSchemasObjectsStructureAndSource)
{
    auto session = open();
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE customers(id INTEGER PRIMARY KEY, name VARCHAR NOT NULL)");
    run(*session, "CREATE SCHEMA sales");
    run(*session, "CREATE TABLE sales.orders(id INTEGER, customer INTEGER)");
    run(*session, "CREATE VIEW names AS SELECT name FROM customers");

    // The catalogue shows the user's own database and schemas. DuckDB's internal ones must be left
    // out of both lists.
    auto databases = session->databases();
    ASSERT_TRUE(databases.hasValue()) << errorMessage(databases.error());
    EXPECT_EQ(*databases, std::vector<std::string>{"shop"});
    auto schemas = session->schemas();
    ASSERT_TRUE(schemas.hasValue()) << errorMessage(schemas.error());
    EXPECT_EQ(*schemas, (std::vector<std::string>{"main", "sales"}));
    EXPECT_EQ(session->defaultSchema(), "main");

    // Asking for main must leave out orders, which is in sales. The result is sorted before the
    // comparison, so the test does not depend on the order of the catalogue.
    auto objects = session->objects(std::string("main"));
    ASSERT_TRUE(objects.hasValue()) << errorMessage(objects.error());
    std::vector<std::string> names;
    for (const DBObject &object : *objects)
        names.push_back(object.ref.name + ":" + std::string(rawValue(object.ref.kind)));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"customers:table", "names:view"}));

    auto structure = session->structure(DBObjectRef{std::string("main"), "customers", DBObjectKind::table});
    ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
    ASSERT_EQ(structure->columns.size(), 2u);
    EXPECT_EQ(structure->columns[0].name, "id");
    EXPECT_EQ(structure->primaryKey(), std::vector<std::string>{"id"});

    // The table is outside the default schema, so its definition has to name the schema too.
    auto table = session->definition(DBObjectRef{std::string("sales"), "orders", DBObjectKind::table});
    ASSERT_TRUE(table.hasValue()) << errorMessage(table.error());
    EXPECT_NE(table->find("CREATE TABLE sales.orders"), std::string::npos) << *table;
    auto view = session->definition(DBObjectRef{std::string("main"), "names", DBObjectKind::view});
    ASSERT_TRUE(view.hasValue()) << errorMessage(view.error());
    EXPECT_NE(view->find("CREATE VIEW \"names\" AS SELECT"), std::string::npos) << *view;
}

// Whether a program other than this one holds a lock on the file.
bool lockedByAnotherProgram(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, for instance one that does not exist yet, counts as not
    // locked, and the waiting loops just ask again.
    if (fd < 0)
        return false;
    // The braces set start and length to zero, which with SEEK_SET means the whole file. A write
    // lock is asked about because it conflicts with read locks as well as write locks.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // F_GETLK places no lock: it fills in one that stands in the way, or sets the type to F_UNLCK
    // if there is none. Locks of the calling process do not count, which is why this sees other
    // programs alone. Closing the descriptor below would also drop this process's own POSIX locks
    // on the file.
    const bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// A statement's stop reaches its own program alone: asked before the statement, or while it waits
// behind another one for the file, no program starts for it; the stop of the running one leaves
// the waiting ones to run after it.
TEST_F(DuckDB, AStatementsStopReachesThatStatementAlone)
{
    auto session = open();
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t(id INTEGER)");
    const auto rowsOfT = [&] { return text(run(*session, "SELECT count(*) AS n FROM t"), 0, 0); };
    for (const bool readOnly : {false, true}) {
        // The stop is requested before the call, so the statement has to notice it at the start.
        // Both forms, writing and read-only, must give the same error.
        StatementStop early;
        early.request();
        auto refused = readOnly ? session->executeReadOnlyStoppable("SELECT 1 AS one", std::nullopt, early)
                                : session->executeStoppable("INSERT INTO t VALUES (1)", std::nullopt, early);
        ASSERT_FALSE(refused.hasValue()) << readOnly;
        EXPECT_EQ(errorMessage(refused.error()), statementStoppedError().message);
    }
    EXPECT_EQ(rowsOfT(), "0") << "the stopped insert never ran";

    // The stop is declared before the future because the other thread holds a reference to it, and
    // the future's destructor waits for that thread.
    StatementStop longStop;
    auto longRun = std::async(std::launch::async, [&] {
        return session->executeStoppable("SELECT sum(a.range * b.range) FROM range(1000000) a, range(1000000) b",
                                         std::nullopt, longStop);
    });
    // A failed check leaves no endless program behind for the future to wait on.
    const std::shared_ptr<void> endsTheLongRun(nullptr, [&](void *) { longStop.request(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Ends when the program has the file, when the statement is over or when the time is up. The
    // assertion that follows tells the first from the other two.
    while (!lockedByAnotherProgram(file) && longRun.wait_for(20ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        continue;
    ASSERT_TRUE(lockedByAnotherProgram(file)) << "the long statement's program holds the file";

    StatementStop insertStop;
    StatementStop readStop;
    // Counted up just before each call, so 2 means that both threads are about to ask for the
    // file, not that they already wait. The insert is refused with the same error whether its stop
    // comes before or during the wait.
    std::atomic<int> asked = 0;
    auto insert = std::async(std::launch::async, [&] {
        ++asked;
        return session->executeStoppable("INSERT INTO t VALUES (2)", std::nullopt, insertStop);
    });
    auto read = std::async(std::launch::async, [&] {
        ++asked;
        return session->executeReadOnlyStoppable("SELECT 42 AS answer", std::nullopt, readStop);
    });
    while (asked < 2)
        std::this_thread::yield();
    insertStop.request();
    // No time to wait and a timeout as the answer: the long statement is still running, so the
    // insert's stop did not touch it.
    EXPECT_EQ(longRun.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(lockedByAnotherProgram(file)) << "the waiting insert's stop ended the running program";
    // Ending the long statement frees the file. The insert has been stopped by then, while the
    // read has had no stop and must get its turn.
    longStop.request();
    ASSERT_EQ(longRun.wait_for(30s), std::future_status::ready);
    auto cancelled = longRun.get();
    ASSERT_FALSE(cancelled.hasValue());
    // A running statement reports the cancel, one that had not started reports the error of
    // statementStoppedError().
    EXPECT_EQ(errorMessage(cancelled.error()), "Istruzione annullata.");
    auto stopped = insert.get();
    ASSERT_FALSE(stopped.hasValue());
    EXPECT_EQ(errorMessage(stopped.error()), statementStoppedError().message);
    auto answered = read.get();
    ASSERT_TRUE(answered.hasValue()) << errorMessage(answered.error());
    ASSERT_EQ(answered->rows.size(), 1u);
    EXPECT_EQ(text(*answered, 0, 0), "42");
    EXPECT_EQ(rowsOfT(), "0") << "the insert stopped while it waited never ran";
}

TEST_F(DuckDB, DatabaseCopiesWaitForWritersCarryTheLogAndReplaceTheFileWithItsLog)
{
    auto session = open();
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR)");
    run(*session, "INSERT INTO t VALUES (1, 'uno'), (2, 'due')");
    const std::string copy = (folder.path / "copy.duckdb").string();
    const std::string early = (folder.path / "early.duckdb").string();
    // An early copy with two rows, made while the file is free, so that there is something to put
    // in the file's place when it is locked.
    ASSERT_TRUE(DuckDBExecutor::copyDatabase(file, early).hasValue());

    // Another program writing the file: the copy and the replacement wait for it, then give up.
    auto cancel = std::make_shared<ProcessCancel>();
    ProcessRunOptions options;
    options.input = "SELECT sum(a.range * b.range) FROM range(1000000) a, range(1000000) b;\n";
    options.cancel = cancel;
    auto holder = std::async(std::launch::async, [this, options] {
        return ProcessRunner::run(PELMAR_DUCKDB_STANDIN, {"-json", file}, options);
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!lockedByAnotherProgram(file) && holder.wait_for(20ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        continue;
    ASSERT_TRUE(lockedByAnotherProgram(file)) << "the other program holds the file";
    // 200 ms is far less than the other program's query takes, so both calls must run out of time.
    auto refused = DuckDBExecutor::copyDatabase(file, copy, 200ms);
    auto notReplaced = DuckDBExecutor::replaceDatabase(early, file, 200ms);
    // The other program is ended before the results are checked. An assertion that left the test
    // earlier would make the future's destructor wait for a query of a million times a million
    // pairs.
    cancel->cancel();
    holder.wait();
    ASSERT_FALSE(refused.hasValue());
    EXPECT_NE(errorMessage(refused.error()).find("Un altro programma sta scrivendo nel database"), std::string::npos)
        << errorMessage(refused.error());
    EXPECT_FALSE(std::filesystem::exists(copy + ".wal"));
    ASSERT_FALSE(notReplaced.hasValue()) << "the file was open in the other program";
    EXPECT_NE(errorMessage(notReplaced.error()).find("Un altro programma ha aperto il database"), std::string::npos)
        << errorMessage(notReplaced.error());

    // Rows that live only in the write-ahead log reach the copy through its companion.
    run(*session, "PRAGMA disable_checkpoint_on_shutdown; INSERT INTO t VALUES (3, 'tre')");
    ASSERT_TRUE(std::filesystem::exists(file + ".wal")) << "the last row lives in the log";
    auto copied = DuckDBExecutor::copyDatabase(file, copy);
    ASSERT_TRUE(copied.hasValue()) << errorMessage(copied.error());
    EXPECT_TRUE(std::filesystem::exists(copy + ".wal"));
    EXPECT_EQ(test::fileContent(copy + ".wal"), test::fileContent(file + ".wal"));
    // The log of the first copy is still there. A newly copied file beside it would be a database
    // with the log of another state.
    auto again = DuckDBExecutor::copyDatabase(file, copy);
    EXPECT_FALSE(again.hasValue()) << "a log already at the copy's place is never mixed with another copy";
    // A log that cannot be read (here a folder in its place) leaves no copy without it behind.
    {
        const std::string other = (folder.path / "other.duckdb").string();
        std::filesystem::copy_file(file, other);
        // A folder under the log's name makes copying the log fail after the database file itself
        // has been copied, which is the moment this case needs.
        std::filesystem::create_directory(other + ".wal");
        const std::string unfinished = (folder.path / "unfinished.duckdb").string();
        EXPECT_FALSE(DuckDBExecutor::copyDatabase(other, unfinished).hasValue());
        EXPECT_FALSE(std::filesystem::exists(unfinished)) << "the file copied before the log failed is gone";
        EXPECT_FALSE(std::filesystem::exists(unfinished + ".wal"));
    }
    {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::duckdb;
        parameters.filePath = (folder.path / "check.duckdb").string();
        // Opening a database can fold its log into the file. The check therefore works on a second
        // copy and leaves the first with its log for the replacement below.
        std::filesystem::copy_file(copy, *parameters.filePath);
        std::filesystem::copy_file(copy + ".wal", *parameters.filePath + ".wal");
        auto opened = DatabaseConnector::open(parameters);
        ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
        auto check = std::dynamic_pointer_cast<SQLSession>(*opened);
        // 'tre' was in the log alone, so finding it proves that the copied log fits the copied
        // file.
        EXPECT_EQ(run(*check, "SELECT string_agg(name, ',' ORDER BY id) FROM t").rows[0].at(0).stringValue(),
                  "uno,due,tre");
    }

    // Replacing: the file's own log, which here deletes every row, goes with the state it belongs to.
    run(*session, "PRAGMA disable_checkpoint_on_shutdown; DELETE FROM t");
    ASSERT_TRUE(std::filesystem::exists(file + ".wal"));
    // If the old log stayed beside the new file, its DELETE would belong to a state that is gone.
    // The copy brings its own log, so the row 'tre' must come back too.
    auto replaced = DuckDBExecutor::replaceDatabase(copy, file);
    ASSERT_TRUE(replaced.hasValue()) << errorMessage(replaced.error());
    EXPECT_EQ(run(*session, "SELECT string_agg(name, ',' ORDER BY id) FROM t").rows[0].at(0).stringValue(),
              "uno,due,tre");
    // The replaced database has to take writes as well: three rows and this one make four.
    run(*session, "INSERT INTO t VALUES (4, 'quattro')");
    EXPECT_EQ(run(*session, "SELECT count(*) FROM t").rows[0].at(0).stringValue(), "4");
}

} // namespace
} // namespace pelmar
