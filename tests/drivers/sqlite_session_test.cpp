// SQLiteSession on temporary database files: opening rules, typing, the row cap, batches, cancel
// (also racing close), and the catalogue read through the session's own runner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sqlite3.h>

#include "core/session/statement_stop.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/collecting_sink.h"
#include "tests/support/sqlite_file.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The recursion has no end condition and count(*) gives its row only after the last input row, so
// this statement never finishes by itself: only an interrupt or a close ends it. It reads no
// table, so a test cannot see from the file's lock that it is running.
constexpr const char *endlessCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Each test gets a folder of its own, and the helpers build on one another: newDatabase makes the
// file, openDatabase turns its path into a session through parameters, and run executes set-up
// statements that have to succeed.
class SQLiteTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The counter separates tests within one process and the process id separates test
        // processes running at the same time, so no two tests share a folder.
        static std::atomic<int> counter{0};
        m_folder = fs::temp_directory_path() /
                   ("pelmar-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(m_folder);
    }
    // GoogleTest calls this after the test body has returned, also when an ASSERT ended it early,
    // so the body's local sessions are already released when the files go.
    void TearDown() override { fs::remove_all(m_folder); }

    // An empty file is an empty database.
    std::string newDatabase(const std::string &name = "test.db")
    {
        // The file has to be there before a session opens it, because open refuses a missing path.
        // The stream truncates, so asking for the same name twice in one test empties the first
        // database.
        const fs::path path = m_folder / name;
        std::ofstream(path).close();
        return path.string();
    }

    // The path is optional so that a test can also pass parameters with no file at all, which open
    // must refuse just as it refuses an empty path.
    static ConnectParameters parameters(std::optional<std::string> path, bool readOnly = false)
    {
        ConnectParameters p;
        p.engine = DatabaseEngine::sqlite;
        p.filePath = std::move(path);
        p.readOnly = readOnly;
        return p;
    }

    // A failed open is recorded without ending the test, since ASSERT macros cannot be used in a
    // function that returns a value. The caller gets nullptr and has to check it before using the
    // session.
    std::shared_ptr<SQLiteSession> openDatabase(const std::string &path, bool readOnly = false)
    {
        auto session = SQLiteSession::open(parameters(path, readOnly));
        EXPECT_TRUE(session.hasValue()) << (session ? "" : errorMessage(session.error()));
        return session ? *session : nullptr;
    }

    // The ASSERT leaves only this helper: the test is marked as failed but continues with the line
    // after the call. Use it for statements whose result does not matter, and call execute
    // directly to look at rows or errors.
    static void run(SQLiteSession &session, const std::string &sql)
    {
        auto result = session.execute(sql, std::nullopt);
        ASSERT_TRUE(result.hasValue()) << sql << ": " << errorMessage(result.error());
    }

    fs::path m_folder;
};

TEST_F(SQLiteTest, OpensExistingFilesOnlyAndInTheAskedMode)
{
    // An absent path and an empty one must give the same text. For a missing file the message
    // shows the bare name gone.db, not the folder it was looked for in.
    struct Refusal {
        std::optional<std::string> path;
        std::string text;
    };
    const std::string missing = (m_folder / "gone.db").string();
    for (const Refusal &c : std::vector<Refusal>{
             {std::nullopt, "Non supportato: nessun file SQLite indicato"},
             {"", "Non supportato: nessun file SQLite indicato"},
             {missing, "Non supportato: Il file gone.db non c'è più: forse è stato spostato o cancellato. Sceglilo "
                       "di nuovo nel modulo del database."},
         }) {
        auto session = SQLiteSession::open(parameters(c.path));
        ASSERT_FALSE(session.hasValue());
        EXPECT_EQ(errorMessage(session.error()), c.text);
    }
    EXPECT_FALSE(fs::exists(missing)) << "a missing file is never created";

    // The name :memory: is exempt from the rule that the file must exist. It is reported as it
    // stands, while a real file such as shop.db below is listed by its file name without the
    // folder.
    auto memory = SQLiteSession::open(parameters(":memory:"));
    ASSERT_TRUE(memory.hasValue());
    EXPECT_EQ((*memory)->databases().value(), std::vector<std::string>{":memory:"});
    EXPECT_EQ((*memory)->currentDatabase(), ":memory:");
    EXPECT_TRUE((*memory)->serverVersion().starts_with("SQLite 3."));
    EXPECT_TRUE((*memory)->ping().hasValue());
    (*memory)->close();

    const std::string path = newDatabase("shop.db");
    auto writer = openDatabase(path);
    ASSERT_TRUE(writer);
    run(*writer, "CREATE TABLE t (x)");
    EXPECT_EQ(writer->databases().value(), std::vector<std::string>{"shop.db"});
    writer->close();

    // The table made by the writer has to be found here, so this also shows that its change
    // reached the file before the session closed.
    auto reader = openDatabase(path, true);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->execute("SELECT * FROM t", std::nullopt).hasValue());
    auto refused = reader->execute("INSERT INTO t VALUES (1)", std::nullopt);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_TRUE(refused.error().databaseError());
    EXPECT_EQ(refused.error().databaseError()->message, "attempt to write a readonly database");
    // Codes are SQLite result codes written as decimal text; 8 is SQLITE_READONLY.
    EXPECT_EQ(refused.error().databaseError()->code, "8");
    reader->close();

    // Foreign keys are enforced.
    auto session = openDatabase(path);
    run(*session, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    run(*session, "CREATE TABLE child (p INTEGER REFERENCES parent(id))");
    // The parent table is empty, so 7 refers to nothing. SQLite normally leaves foreign keys
    // unchecked until a connection turns them on, so without that setting this insert would
    // succeed.
    auto orphan = session->execute("INSERT INTO child VALUES (7)", std::nullopt);
    ASSERT_FALSE(orphan.hasValue());
    // This is the extended result code: SQLITE_CONSTRAINT is 19, and the foreign key variant adds
    // 3 * 256, giving 787. A plain 19 would mean that extended codes are no longer reported.
    EXPECT_EQ(orphan.error().databaseError()->code, "787");
    session->close();
    auto afterClose = session->execute("SELECT 1", std::nullopt);
    ASSERT_FALSE(afterClose.hasValue());
    EXPECT_EQ(errorMessage(afterClose.error()), "La connessione al server è stata chiusa.");
    // There is nothing to compare here: a cancel on a closed session only has to return without
    // touching the connection that is gone.
    session->cancel();
}

TEST_F(SQLiteTest, TypesCellsAndColumns)
{
    auto session = openDatabase(newDatabase());
    ASSERT_TRUE(session);
    // The declared types mix case, spaces and a column without any type, because the session is
    // expected to report the declaration in lower case, and an empty name where there is none.
    run(*session, "CREATE TABLE kinds (i INTEGER, big BIGINT UNSIGNED, d double precision, b BOOLEAN, "
                  "t DATETIME, plain, blob BLOB)");
    // The empty blob x'' in this row and the NULL in the next one must stay distinct: one arrives
    // as zero bytes, the other as a null value.
    run(*session, "INSERT INTO kinds VALUES (1, 2, 1.5, 1, '2024-01-02', 'x', x'')");
    run(*session, "INSERT INTO kinds VALUES (NULL, NULL, NULL, NULL, NULL, 3, x'00ff')");

    auto result = session->execute("SELECT * FROM kinds", std::nullopt);
    ASSERT_TRUE(result.hasValue());
    std::vector<std::string> typeNames;
    std::vector<bool> numeric;
    for (const ResultColumn &column : result->columns) {
        typeNames.push_back(column.typeName);
        numeric.push_back(column.isNumeric);
    }
    EXPECT_EQ(typeNames, (std::vector<std::string>{"integer", "bigint unsigned", "double precision", "boolean",
                                                   "datetime", "", "blob"}));
    // "plain" has no type and showed a text and a number: not numeric.
    EXPECT_EQ(numeric, (std::vector<bool>{true, true, true, false, false, false, false}));
    // The origin names database, table and column as SQLite knows them; main is SQLite's name for
    // the opened file, whatever the file is called.
    ASSERT_TRUE(result->columns[0].origin);
    EXPECT_EQ(*result->columns[0].origin, (ColumnOrigin{"main", "kinds", "i"}));
    ASSERT_EQ(result->rows.size(), 2u);
    EXPECT_EQ(result->rows[0][2], DBValue::number("1.5"));
    EXPECT_EQ(result->rows[0][0], DBValue::number("1"));
    EXPECT_EQ(result->rows[0][5], DBValue::text("x"));
    EXPECT_EQ(result->rows[0][6], DBValue::bytes(std::string_view()));
    EXPECT_EQ(result->rows[1][0], DBValue::null());
    // The length is given explicitly because the value starts with a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(result->rows[1][6], DBValue::bytes(std::string_view("\x00\xff", 2)));
    // A statement that returns columns has neither an affected row count nor a command tag, even
    // when it yields no rows.
    EXPECT_FALSE(result->affectedRows);
    EXPECT_FALSE(result->commandTag);

    struct Case {
        std::string sql;
        std::size_t columns;
        std::size_t rows;
        std::optional<std::int64_t> affected;
        std::optional<std::string> tag;
    };
    // Stray semicolons and comments do not count as statements, so the first two texts still hold
    // just one. A comment alone runs nothing and has no affected count. WHERE 0 yields no rows but
    // still all 7 columns. The view must come after the UPDATE: SQLite's change counter still
    // stands at 2 then, and the expected 0 shows that the old count is not reported again.
    for (const Case &c : std::vector<Case>{
             {"SELECT 1 AS a; -- done\n;", 1, 1, std::nullopt, std::nullopt},
             {";; SELECT 2, 3", 2, 1, std::nullopt, std::nullopt},
             {"-- only a comment", 0, 0, std::nullopt, "OK"},
             {"SELECT * FROM kinds WHERE 0", 7, 0, std::nullopt, std::nullopt},
             {"UPDATE kinds SET plain = 'y'", 0, 0, 2, "OK"},
             {"CREATE TEMP VIEW v AS SELECT 1", 0, 0, 0, "OK"},
         }) {
        SCOPED_TRACE(c.sql);
        auto r = session->execute(c.sql, std::nullopt);
        ASSERT_TRUE(r.hasValue()) << errorMessage(r.error());
        EXPECT_EQ(r->columns.size(), c.columns);
        EXPECT_EQ(r->rows.size(), c.rows);
        EXPECT_EQ(r->affectedRows, c.affected);
        EXPECT_EQ(r->commandTag, c.tag);
        // The result carries the text exactly as it was passed in, with its comments and
        // semicolons.
        EXPECT_EQ(r->statement, c.sql);
    }
    // A text without a statement has nothing to time, so its duration is exactly zero and not
    // merely small.
    EXPECT_EQ(session->execute("-- nothing", std::nullopt)->duration, std::chrono::nanoseconds(0));

    // An expression has no declared type, so the values decide: 2 and 5 make the column numeric,
    // while 'a' and 5 in the next query do not.
    auto computed = session->execute("SELECT 1 + 1 AS n UNION ALL SELECT 5", std::nullopt);
    ASSERT_TRUE(computed.hasValue());
    EXPECT_EQ(computed->columns[0].typeName, "");
    EXPECT_TRUE(computed->columns[0].isNumeric);
    auto mixed = session->execute("SELECT 'a' AS m UNION ALL SELECT 5", std::nullopt);
    EXPECT_FALSE(mixed->columns[0].isNumeric);

    auto bad = session->execute("SELEC 1", std::nullopt);
    ASSERT_FALSE(bad.hasValue());
    ASSERT_TRUE(bad.error().databaseError());
    EXPECT_EQ(bad.error().databaseError()->code, "1");
    EXPECT_TRUE(session->ping().hasValue()) << "a failed statement leaves the connection usable";
    session->close();
}

TEST_F(SQLiteTest, TextsWithMoreThanOneStatementAreRefusedWhole)
{
    auto session = openDatabase(newDatabase());
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (x)");
    // Nothing of the text runs: neither the first statement nor the ones after it.
    for (const char *text : {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)", "SELECT 1; DELETE FROM t",
                             "INSERT INTO t VALUES (3); CREATE TABLE u (y); INSERT INTO u VALUES (1)",
                             "INSERT INTO t VALUES (4); not sql"}) {
        SCOPED_TRACE(text);
        // The last text shows that whatever follows the first statement need not be valid SQL: it
        // is refused for having a further statement, not for a syntax error.
        auto refused = session->execute(text, std::nullopt);
        ASSERT_FALSE(refused.hasValue());
        ASSERT_TRUE(refused.error().databaseError());
        EXPECT_NE(refused.error().databaseError()->message.find("più di un'istruzione"), std::string::npos);
    }
    // Each INSERT above would have been valid by itself, so a count of 0 proves that the refusal
    // comes before the first statement is run.
    auto count = session->execute("SELECT count(*) FROM t", std::nullopt);
    ASSERT_TRUE(count.hasValue());
    EXPECT_EQ(count->rows[0][0], DBValue::number("0"));
    // A trigger body's statements belong to its one statement.
    run(*session, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO t SELECT 0 WHERE new.x > 0; "
                  "DELETE FROM t WHERE x < 0; END; -- one statement");
    // Inserting 5 fires the trigger, which adds a 0 because 5 > 0, and its DELETE finds nothing
    // below 0. The 0 adds no further row, as 0 > 0 is false, so the table ends with 0 and 5. Both
    // statements of the trigger body must have been kept together for this.
    run(*session, "INSERT INTO t VALUES (5)");
    auto rows = session->execute("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)", std::nullopt);
    ASSERT_TRUE(rows.hasValue());
    EXPECT_EQ(rows->rows[0][0], DBValue::text("0,5"));

    // Text stored with invalid UTF-8 reaches the grid repaired.
    auto invalid = session->execute("SELECT CAST(x'41ff42c3' AS TEXT), CAST(x'c3a9' AS TEXT)", std::nullopt);
    ASSERT_TRUE(invalid.hasValue());
    // In 41 ff 42 c3 the byte ff is never valid UTF-8, and c3 opens a two-byte sequence that the
    // text ends before completing. Each becomes U+FFFD, which is ef bf bd. The literal is split
    // before B because B would otherwise be read as another hexadecimal digit of the escape.
    EXPECT_EQ(invalid->rows[0][0], DBValue::text("A\xEF\xBF\xBD"
                                                 "B\xEF\xBF\xBD"));
    // The bytes c3 a9 are a complete sequence, so valid text must pass through the repair
    // unchanged.
    EXPECT_EQ(invalid->rows[0][1], DBValue::text("\xC3\xA9"));
    session->close();
}

TEST_F(SQLiteTest, RowCapMarksTruncationOnlyWhenAFurtherRowExists)
{
    auto session = openDatabase(newDatabase());
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE two (x)");
    run(*session, "INSERT INTO two VALUES (1), (2)");
    run(*session, "CREATE TABLE three (x)");
    run(*session, "INSERT INTO three VALUES (1), (2), (3)");
    struct Case {
        std::string table;
        std::optional<std::size_t> cap;
        std::size_t rows;
        bool truncated;
    };
    // Two rows under a cap of 2 fill the cap exactly and are complete, whereas three rows under
    // the same cap leave one behind. Telling these apart takes one look past the last row kept. A
    // cap of 0 keeps nothing and still has to notice that a row exists; an empty optional means no
    // cap, which differs from 0.
    for (const Case &c : std::vector<Case>{{"two", 2, 2, false},
                                           {"three", 2, 2, true},
                                           {"three", 0, 0, true},
                                           {"three", std::nullopt, 3, false},
                                           {"three", 1000, 3, false}}) {
        SCOPED_TRACE(c.table + " " + (c.cap ? std::to_string(*c.cap) : "no cap"));
        auto result = session->execute("SELECT x FROM " + c.table, c.cap);
        ASSERT_TRUE(result.hasValue());
        EXPECT_EQ(result->rows.size(), c.rows);
        EXPECT_EQ(result->isTruncated, c.truncated);
    }
    session->close();
}

// Streamed rows reach the sink in batches while the statement steps: an untyped column is
// numeric from what the first batch showed, the texts keep their stored bytes, and the sink's
// failure stops an endless statement with that failure.
TEST_F(SQLiteTest, StreamedRowsArriveInBatchesAndTheSinksFailureStopsTheStatement)
{
    auto session = openDatabase(newDatabase());
    ASSERT_TRUE(session);
    test::CollectingSink all;
    all.watched = 1;
    // The recursion starts at 1 and stops adding once x reaches 10000, which makes exactly 10000
    // rows. Row 2 alone holds the invalid bytes ff 41, early enough to be among the texts compared
    // below.
    auto read = session->executeStreaming("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                                          "10000) SELECT x, CASE x WHEN 2 THEN CAST(x'ff41' AS TEXT) ELSE 'a' END "
                                          "AS t FROM c",
                                          all);
    ASSERT_TRUE(read.hasValue()) << errorMessage(read.error());
    // The rows went to the sink, so the returned result must not hold a second copy of them.
    EXPECT_TRUE(read->rows.empty());
    EXPECT_EQ(all.count, 10000u);
    EXPECT_GT(all.calls, 1u);
    ASSERT_EQ(all.names.size(), 2u);
    EXPECT_TRUE(all.names[0].isNumeric);
    EXPECT_FALSE(all.names[1].isNumeric);
    // Row 2 arrives with its byte ff untouched. That is the difference from execute, which
    // replaces such bytes for display.
    EXPECT_EQ(all.watchedTexts, (std::vector<std::string>{"a", "\xff"
                                                             "A",
                                                        "a"}));

    test::CollectingSink failing;
    failing.failAfter = 5000;
    // The recursion has no limit, so this call can return only because the sink's error ends the
    // stepping.
    auto stopped = session->executeStreaming(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, 'a' FROM c", failing);
    ASSERT_FALSE(stopped.hasValue());
    EXPECT_EQ(errorMessage(stopped.error()), "Scrittura non riuscita.");
    // The feed hands over whole batches, so the sink may pass 5000 by part of one. At most 5000 +
    // batchRows rows may have been counted; more would mean that stepping went on after the
    // failure.
    EXPECT_LT(failing.count, 5000u + RowSinkFeed::batchRows + 1);
    // The session goes on with the next statement.
    auto next = session->execute("SELECT 7", std::nullopt);
    ASSERT_TRUE(next.hasValue());
    EXPECT_EQ(next->rows.at(0).at(0), DBValue::number("7"));
    session->close();
}

TEST_F(SQLiteTest, BatchesCommitOrRollBackWhole)
{
    auto session = openDatabase(newDatabase());
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    // The count runs on the same connection, which would also see rows of a transaction left open.
    // It therefore shows that a failed batch was undone, not merely left uncommitted.
    auto count = [&] { return session->execute("SELECT count(*) FROM t", std::nullopt)->rows[0][0]; };
    // The batch calls this with each statement's result, and an error returned here fails the
    // whole batch. An empty affectedRows also differs from 1, so a SELECT would be rejected; the
    // batch that reads rows has a handler of its own for that reason.
    const auto oneRow = [](const std::string &, const QueryResult &result) -> SessionResult<void> {
        if (result.affectedRows != 1)
            return unexpected(DatabaseError{"nessuna riga", {}, {}, {}, {}});
        return {};
    };

    EXPECT_TRUE(session->executeAtomically({"INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (2, 'b')"}, oneRow)
                    .hasValue());
    EXPECT_EQ(count(), DBValue::number("2"));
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

    // Row 3 is inserted without error before the NULL in row 4 breaks the constraint. The count
    // staying at 2 shows that the earlier success was rolled back as well.
    auto violated =
        session->executeAtomically({"INSERT INTO t VALUES (3, 'c')", "INSERT INTO t VALUES (4, NULL)"}, oneRow);
    ASSERT_FALSE(violated.hasValue());
    EXPECT_EQ(violated.error().databaseError()->message, "NOT NULL constraint failed: t.v");
    EXPECT_EQ(count(), DBValue::number("2"));

    // For SQLite the UPDATE succeeds: no row has id 99, so it changes 0 rows. Only the handler
    // turns this into a failure, and row 5 must then be undone just as after a database error.
    auto checked =
        session->executeAtomically({"INSERT INTO t VALUES (5, 'e')", "UPDATE t SET v = 'z' WHERE id = 99"}, oneRow);
    ASSERT_FALSE(checked.hasValue());
    EXPECT_EQ(checked.error().databaseError()->message, "nessuna riga");
    EXPECT_EQ(count(), DBValue::number("2"));
    // A rollback that was skipped would leave the transaction open, and the next batch could not
    // begin its own.
    EXPECT_EQ(session->isInTransaction(), false);

    // The user's own transaction: the batch's BEGIN is refused and nothing of the user's is undone.
    run(*session, "BEGIN");
    run(*session, "INSERT INTO t VALUES (6, 'f')");
    EXPECT_EQ(session->isInTransaction(), true);
    auto nested = session->executeAtomically({"INSERT INTO t VALUES (7, 'g')"}, oneRow);
    ASSERT_FALSE(nested.hasValue());
    EXPECT_EQ(nested.error().databaseError()->message, "cannot start a transaction within a transaction");
    EXPECT_EQ(session->isInTransaction(), true);
    run(*session, "COMMIT");
    // The two rows of the first batch plus the user's row 6 make 3. Row 7 never went in, because
    // its batch failed before the first insert.
    EXPECT_EQ(count(), DBValue::number("3"));
    session->close();
}

TEST_F(SQLiteTest, CancelStopsTheRunningStatementOnly)
{
    const std::string path = newDatabase();
    auto session = openDatabase(path);
    ASSERT_TRUE(session);
    // A cancel with nothing running is dropped.
    session->cancel();
    EXPECT_TRUE(session->execute("SELECT 1", std::nullopt).hasValue());

    // The endless count reads a table, so while it runs it holds the file's read lock and a
    // writer of its own is refused.
    run(*session, "CREATE TABLE t (n INTEGER)");
    run(*session, "INSERT INTO t VALUES (1)");
    const auto counting = [&] { return test::fileIsLocked(path); };
    // The starting error is only a placeholder. The query thread overwrites it, and this thread
    // reads it only after the join, so no lock is needed.
    SessionResult<QueryResult> outcome = unexpected(SessionError(Error("not run")));
    std::thread query([&] {
        outcome = session->execute(
            "WITH RECURSIVE c(x) AS (SELECT n FROM t UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
            std::nullopt);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!counting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // This must not be an ASSERT: returning from the test while the std::thread is still joinable
    // would terminate the whole process.
    EXPECT_TRUE(counting()) << "the count runs";
    const auto asked = std::chrono::steady_clock::now();
    session->cancel();
    query.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    ASSERT_FALSE(outcome.hasValue());
    ASSERT_TRUE(outcome.error().databaseError());
    EXPECT_EQ(outcome.error().databaseError()->message, "Istruzione annullata.");
    // 9 is SQLITE_INTERRUPT. The message is the session's own wording, while the code stays the
    // one from SQLite.
    EXPECT_EQ(outcome.error().databaseError()->code, "9");

    // The interrupt must not outlast the statement it was meant for, so the next one has to run
    // normally.
    auto next = session->execute("SELECT 42", std::nullopt);
    ASSERT_TRUE(next.hasValue());
    EXPECT_EQ(next->rows[0][0], DBValue::number("42"));
    session->close();
}

// A statement's stop reaches that statement alone: asked before it runs, it is never run; asked
// while it waits behind another one, the running one goes on to its whole answer.
TEST_F(SQLiteTest, AStatementsStopReachesThatStatementAlone)
{
    const std::string path = newDatabase();
    auto session = openDatabase(path);
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (n INTEGER)");
    StatementStop early;
    // The request is made before the statement is handed over, so the stop has to remember it
    // until executeStoppable looks at it.
    early.request();
    EXPECT_FALSE(session->executeStoppable("INSERT INTO t VALUES (1)", std::nullopt, early).hasValue());
    auto none = session->execute("SELECT count(*) FROM t", std::nullopt);
    ASSERT_TRUE(none.hasValue());
    EXPECT_EQ(none->rows[0][0], DBValue::number("0")) << "the stopped insert never ran";

    // A long count that reads the table holds the file's read lock while it runs.
    run(*session, "INSERT INTO t VALUES (1)");
    const auto counting = [&] { return test::fileIsLocked(path); };
    // This count has an end, because its whole answer is checked: starting from n = 1 it makes
    // 5000000 rows. It has to run long enough for the second statement to be queued and stopped
    // meanwhile.
    auto count = std::async(std::launch::async, [&] {
        return session->execute("WITH RECURSIVE c(x) AS (SELECT n FROM t UNION ALL SELECT x + 1 FROM c WHERE x < "
                                "5000000) SELECT count(*) FROM c",
                                std::nullopt);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!counting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(counting()) << "the count runs";
    // The stop and the flag are declared before the future that uses them by reference. Locals are
    // destroyed in reverse order and a future from std::async waits in its destructor, so both
    // outlive the thread even if an assertion returns early.
    StatementStop stop;
    std::atomic<bool> asked = false;
    auto waiting = std::async(std::launch::async, [&] {
        asked = true;
        return session->executeStoppable("SELECT 2", std::nullopt, stop);
    });
    // The flag is set just before the call, so the stop may arrive before executeStoppable is
    // entered or while it waits for the count. Both orders must end in the same error.
    while (!asked)
        std::this_thread::yield();
    stop.request();
    const auto counted = count.get();
    ASSERT_TRUE(counted.hasValue()) << "another statement's stop interrupted the count: "
                                    << errorMessage(counted.error());
    // The full number, not just a success, shows that the count was neither cut short nor
    // restarted.
    EXPECT_EQ(counted->rows[0][0], DBValue::number("5000000"));
    const auto stopped = waiting.get();
    ASSERT_FALSE(stopped.hasValue());
    EXPECT_EQ(errorMessage(stopped.error()), statementStoppedError().message);
    EXPECT_TRUE(session->execute("SELECT 1", std::nullopt).hasValue());
    session->close();
}

TEST_F(SQLiteTest, CancelEndsTheWaitForALock)
{
    const std::string path = newDatabase("locked.db");
    auto session = openDatabase(path);
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE t (x INTEGER)");
    // Another connection holds the write lock for the whole test.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // An exclusive transaction takes the lock at once, without having to write anything first, so
    // the session's insert finds the file locked from its very start.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::atomic<bool> started = false;
    auto query = std::async(std::launch::async, [&] {
        started = true;
        return session->execute("INSERT INTO t VALUES (1)", std::nullopt);
    });
    while (!started)
        std::this_thread::yield();
    // A cancel that comes before the insert runs is dropped, so it is asked again until the insert
    // ends; the insert spends all but a moment of its run waiting for the lock.
    const auto asked = std::chrono::steady_clock::now();
    // The 2 ms wait doubles as the pause between cancels, and the 30 s limit keeps the loop from
    // running forever if cancelling has no effect.
    do
        session->cancel();
    while (query.wait_for(2ms) != std::future_status::ready && std::chrono::steady_clock::now() - asked < 30s);
    const SessionResult<QueryResult> outcome = query.get();
    // This bound tells a cancelled wait from one that simply expired only as long as it stays
    // below the session's busy time-out; keep that in mind when changing either.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the cancel waited out the busy time-out";
    ASSERT_FALSE(outcome.hasValue());
    ASSERT_TRUE(outcome.error().databaseError());
    EXPECT_EQ(outcome.error().databaseError()->message, "Istruzione annullata.");

    // Once the lock is released the session writes again.
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // This insert also shows that neither the repeated cancels nor the failed wait left anything
    // behind that would stop a later write.
    run(*session, "INSERT INTO t VALUES (2)");
    session->close();
}

TEST_F(SQLiteTest, DefensiveSettingsHoldForTypedSQL)
{
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "read-write");
        const std::string path = newDatabase(readOnly ? "ro.db" : "rw.db");
        // A read-only session cannot create a table, so a writing session prepares the file and
        // closes it first.
        if (readOnly) {
            auto writer = openDatabase(path);
            ASSERT_TRUE(writer);
            run(*writer, "CREATE TABLE t (x INTEGER)");
            writer->close();
        }
        auto session = openDatabase(path, readOnly);
        ASSERT_TRUE(session);
        // Registering a tokenizer from a pointer (which the library would call) is refused.
        auto tokenizer = session->execute("SELECT fts3_tokenizer('simple', x'4141414141414141')", std::nullopt);
        ASSERT_FALSE(tokenizer.hasValue());
        // Any error would satisfy the check above, for instance a missing function. The word ties
        // the refusal to the setting that turns the call off.
        EXPECT_NE(errorMessage(tokenizer.error()).find("disabled"), std::string::npos)
            << errorMessage(tokenizer.error());
        auto trusted = session->execute("PRAGMA trusted_schema", std::nullopt);
        ASSERT_TRUE(trusted.hasValue());
        // With trusted_schema at 0, SQLite restricts which functions and virtual tables the views,
        // triggers and other schema parts of a database file may use. SQLite itself normally
        // starts with this setting on, so the 0 has to come from the session.
        EXPECT_EQ(trusted->rows.at(0).at(0), DBValue::number("0"));
        if (!readOnly) {
            // Defensive mode: the schema table cannot be written even with writable_schema.
            run(*session, "CREATE TABLE t (x INTEGER)");
            run(*session, "PRAGMA writable_schema = ON");
            EXPECT_FALSE(session->execute("DELETE FROM sqlite_master", std::nullopt).hasValue());
            auto tables = session->execute("SELECT count(*) FROM sqlite_master WHERE name = 't'", std::nullopt);
            ASSERT_TRUE(tables.hasValue());
            EXPECT_EQ(tables->rows.at(0).at(0), DBValue::number("1"));
        }
        session->close();
    }
}

TEST_F(SQLiteTest, CancelRacingCloseIsSafe)
{
    // Repeated with changing timing; a use after free shows under AddressSanitizer or
    // ThreadSanitizer builds and as crashes here.
    for (int round = 0; round < 40; ++round) {
        // Closing ends a session for good, so each round needs a new one, and the round number in
        // the name gives it a fresh file.
        auto session = openDatabase(newDatabase("race" + std::to_string(round) + ".db"));
        ASSERT_TRUE(session);
        std::atomic<bool> stop{false};
        std::thread query([&] { (void)session->execute(endlessCount, std::nullopt); });
        // The cancels go on before, during and after the close, since the loop ends only once the
        // closer and the query have been joined.
        std::thread canceller([&] {
            while (!stop)
                session->cancel();
        });
        // The delay cycles through 0, 200 and so on up to 1200 microseconds; round 8, for example,
        // waits 200. The close thus meets the query at different stages, from not yet started to
        // well under way.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
        std::thread closer([&] { session->close(); });
        closer.join();
        // The query has no end of its own, so this join returns only if a cancel or the close
        // stopped it, or if the session was already closed when it came to run.
        query.join();
        stop = true;
        canceller.join();
        session->cancel();
        EXPECT_FALSE(session->execute("SELECT 1", std::nullopt).hasValue());
    }
}

TEST_F(SQLiteTest, CatalogueListsDescribesAndDefinesObjects)
{
    auto session = openDatabase(newDatabase("cat.db"));
    ASSERT_TRUE(session);
    // The names are chosen to catch mistakes. O'Brien needs quoting both as an identifier and
    // inside a string. sqliteX lacks the underscore of SQLite's reserved prefix sqlite_, so it is
    // a user's table; a LIKE pattern with an unescaped underscore would wrongly hide it.
    for (const char *sql : {
             "CREATE TABLE \"O'Brien\" (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT 'x', "
             "untyped, UNIQUE (name))",
             "CREATE INDEX obrien_lower ON \"O'Brien\" (lower(name))",
             "CREATE INDEX obrien_name ON \"O'Brien\" (name, untyped)",
             "CREATE TRIGGER obrien_touch AFTER INSERT ON \"O'Brien\" BEGIN SELECT 1; END",
             "CREATE TABLE pair (a INTEGER, b INTEGER, PRIMARY KEY (a, b))",
             "CREATE TABLE lone (k int PRIMARY KEY)",
             "CREATE TABLE child (x, y, p, FOREIGN KEY (x, y) REFERENCES pair (a, b) ON DELETE CASCADE, "
             "FOREIGN KEY (p) REFERENCES lone)",
             "CREATE VIEW names AS SELECT name FROM \"O'Brien\"",
             "CREATE TABLE _cf_KV (k)",
             "CREATE TABLE libsql_meta (k)",
             "CREATE TABLE sqliteX (k)",
         })
        run(*session, sql);
    run(*session, "INSERT INTO \"O'Brien\" (name) VALUES ('a')"); // makes sqlite_sequence

    auto objects = session->objects(std::nullopt);
    ASSERT_TRUE(objects.hasValue()) << errorMessage(objects.error());
    std::vector<std::string> ids;
    for (const DBObject &object : *objects)
        ids.push_back(object.id());
    // Tables, views and triggers come in one list ordered by name in byte order, hence capital O,
    // then the underscore, then lower case. Indexes are not listed, and neither is
    // sqlite_sequence, although the insert above made it.
    EXPECT_EQ(ids, (std::vector<std::string>{"table:main:O'Brien", "table:main:_cf_KV", "table:main:child",
                                             "table:main:libsql_meta", "table:main:lone", "view:main:names",
                                             "trigger:main:obrien_touch", "table:main:pair", "table:main:sqliteX"}));

    // The same catalogue over any runner, hiding the service tables of libSQL and D1.
    int statements = 0;
    // Any callable that turns SQL into rows will do as a runner. This one passes the text to the
    // session and counts the calls, which is used further down.
    CatalogQueryRunner<SessionError> runner = [&](const std::string &sql) {
        ++statements;
        return session->queryRows(sql);
    };
    auto hidden = SQLiteCatalog("remote", true).objects(runner);
    ASSERT_TRUE(hidden.hasValue());
    // Of the 9 objects only _cf_KV and libsql_meta drop out, leaving 7. The session's own listing
    // shows both, because in a local file they are ordinary tables.
    EXPECT_EQ(hidden->size(), ids.size() - 2);

    auto structure = session->structure({"main", "O'Brien", DBObjectKind::table});
    ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
    ASSERT_EQ(structure->columns.size(), 3u);
    EXPECT_EQ(structure->columns[0], (ColumnInfo{"id", "INTEGER", true, std::nullopt, true, true, std::nullopt, 1}));
    // The default is kept as SQL text, so the quotes around x belong to the value. The last number
    // is the column's position, counted from 1.
    EXPECT_EQ(structure->columns[1], (ColumnInfo{"name", "TEXT", false, "'x'", false, false, std::nullopt, 2}));
    EXPECT_EQ(structure->columns[2].dataType, "");
    std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
    for (const IndexInfo &index : structure->indexes)
        indexes.push_back({index.name, index.columns});
    // The indexes come newest first, so the automatic one for UNIQUE (name) is last. The index on
    // lower(name) covers an expression and not a column, so its list of columns is empty.
    EXPECT_EQ(
        indexes,
        (std::vector<std::pair<std::string, std::vector<std::string>>>{
            {"obrien_name", {"name", "untyped"}}, {"obrien_lower", {}}, {"sqlite_autoindex_O'Brien_1", {"name"}}}));
    // The only automatic index comes from the UNIQUE constraint. The INTEGER PRIMARY KEY is the
    // table's rowid and needs no index, so none may be marked as primary here.
    EXPECT_TRUE(structure->indexes[2].isUnique);
    EXPECT_FALSE(structure->indexes[2].isPrimary);

    auto pair = session->structure({"main", "pair", DBObjectKind::table});
    ASSERT_TRUE(pair.hasValue());
    EXPECT_EQ(pair->primaryKey(), (std::vector<std::string>{"a", "b"}));
    // Column a is declared INTEGER, but it is only part of the key. A rowid alias needs a key of
    // that single column, so nothing is numbered automatically here, and the key gets an index of
    // its own.
    EXPECT_FALSE(pair->columns[0].isAutoIncrement);
    ASSERT_EQ(pair->indexes.size(), 1u);
    EXPECT_TRUE(pair->indexes[0].isPrimary);
    auto lone = session->structure({"main", "lone", DBObjectKind::table});
    // SQLite makes a key column an alias of the rowid only when its declared type is exactly
    // INTEGER, in any case. A column declared int holds whole numbers but is never filled in
    // automatically.
    EXPECT_FALSE(lone->columns[0].isAutoIncrement) << "int is not INTEGER";

    auto child = session->structure({"main", "child", DBObjectKind::table});
    ASSERT_TRUE(child.hasValue());
    ASSERT_EQ(child->foreignKeys.size(), 2u);
    // SQLite numbers foreign keys from the last one declared, so the key on p comes first. Its
    // REFERENCES names no column, which means the primary key of lone; the empty name stands for
    // that omission.
    EXPECT_EQ(child->foreignKeys[0],
              (ForeignKeyInfo{"fk_0", {"p"}, std::nullopt, "lone", {""}, "NO ACTION", "NO ACTION"}));
    // The two column pairs belong to one constraint and must be gathered into a single entry with
    // their order kept. The last action is the one for deletes; the update action was not declared
    // and so is NO ACTION.
    EXPECT_EQ(child->foreignKeys[1],
              (ForeignKeyInfo{"fk_1", {"x", "y"}, std::nullopt, "pair", {"a", "b"}, "NO ACTION", "CASCADE"}));

    // The listing above already used the counter, so it starts again from 0. A trigger has no
    // columns to describe, and the catalogue must know this from the kind alone, without sending a
    // single statement.
    statements = 0;
    auto trigger = SQLiteCatalog("cat.db", false).structure(runner, "obrien_touch", DBObjectKind::trigger);
    ASSERT_TRUE(trigger.hasValue());
    EXPECT_TRUE(trigger->columns.empty());
    EXPECT_EQ(statements, 0);

    auto definition = session->definition({"main", "O'Brien", DBObjectKind::table});
    ASSERT_TRUE(definition.hasValue());
    // The table's stored SQL is followed by that of its indexes and triggers, each ended by a
    // semicolon and parted by a blank line. The automatic index for UNIQUE is left out, since
    // SQLite stores no SQL for it and the constraint already creates it.
    EXPECT_EQ(*definition,
              "CREATE TABLE \"O'Brien\" (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT 'x', "
              "untyped, UNIQUE (name));\n\n"
              "CREATE INDEX obrien_lower ON \"O'Brien\" (lower(name));\n\n"
              "CREATE INDEX obrien_name ON \"O'Brien\" (name, untyped);\n\n"
              "CREATE TRIGGER obrien_touch AFTER INSERT ON \"O'Brien\" BEGIN SELECT 1; END;");
    auto view = session->definition({"main", "names", DBObjectKind::view});
    EXPECT_EQ(*view, "CREATE VIEW names AS SELECT name FROM \"O'Brien\";");
    // An object that does not exist gives an empty text and not an error, so a caller has to check
    // for emptiness.
    EXPECT_EQ(*session->definition({"main", "nothing", DBObjectKind::table}), "");

    // The two administration pages run.
    ASSERT_TRUE(session->admin().databaseSizes);
    ASSERT_TRUE(session->admin().serverVariables);
    // The sizes only have to run without an error, while the variables must also give at least one
    // row.
    EXPECT_TRUE(session->execute(*session->admin().databaseSizes, 20000).hasValue());
    EXPECT_FALSE(session->execute(*session->admin().serverVariables, 20000)->rows.empty());
    session->close();
}

} // namespace
} // namespace pelmar
