// Safety copies on real PostgreSQL, MariaDB, SQLite and DuckDB: the decision lines, the bounded exact
// count, SQLite copies through the backup API while the database is open in WAL mode, names that never
// collide, the purge by the time in the name, and a query script with two dangerous statements
// whose dangers are both confirmed and both copied, the copies then restored.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QDateTime>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/query/query_model.h"
#include "app/workspace/safety_copies.h"
#include "app/kit/app_model.h"
#include "app/workspace/write_guard.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/connector/database_connector.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

// Opens a database file through the SQLite driver itself. A failed open is recorded as a test
// failure and gives back null, so callers check the pointer before using it. Callers that start a
// new database create an empty file first, which SQLite reads as a database without tables.
std::shared_ptr<SQLSession> openSQLite(const fs::path &file)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file.string();
    auto session = SQLiteSession::open(parameters);
    EXPECT_TRUE(session.hasValue()) << (session ? "" : errorMessage(session.error()));
    return session ? std::shared_ptr<SQLSession>(std::move(session).value()) : nullptr;
}

// Goes through the connector, whose result is a more general session type, hence the cast to
// SQLSession. Both a failed open and a failed cast give null. The environment variable is set
// before the connector runs, overwrites an earlier value and stays set for the rest of the
// process.
std::shared_ptr<SQLSession> openDuckDB(const fs::path &file)
{
    ::setenv("PELMAR_DUCKDB", PELMAR_DUCKDB_STANDIN, 1);
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::duckdb;
    parameters.filePath = file.string();
    auto session = DatabaseConnector::open(parameters);
    EXPECT_TRUE(session.hasValue()) << (session ? "" : errorMessage(session.error()));
    return session ? std::dynamic_pointer_cast<SQLSession>(*session) : nullptr;
}

// Runs a statement whose rows do not matter, for setup and cleanup. ASSERT_TRUE returns from this
// helper alone: after a failed statement the test is marked failed but its body goes on with the
// next line. The error text is read just in the failing case, where the result holds an error.
void exec(SQLSession &session, const std::string &sql)
{
    auto result = session.execute(sql, std::nullopt);
    ASSERT_TRUE(result.hasValue()) << sql << ": " << errorMessage(result.error());
}

std::string single(SQLSession &session, const std::string &sql)
{
    auto result = session.execute(sql, std::nullopt);
    if (!result || result->rows.empty())
        return "<none>";
    return result->rows.front().front().stringValue().value_or("NULL");
}

// Sorted because directory iteration has no fixed order. A name sorts before the same name with a
// suffix, so "shop.duckdb" comes before "shop.duckdb.wal", which the DuckDB test relies on when it
// compares the whole list.
std::vector<fs::path> entries(const fs::path &folder)
{
    std::vector<fs::path> out;
    // With an error code the iterator does not throw: a folder that cannot be opened reads as an
    // empty list, and the size checks of the tests then report it.
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(folder, ignored))
        out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The decision depends on its four arguments alone, so no session is needed. It gives the line
// shown to the user before a dangerous change, or no value when there is nothing to say: copies
// switched off, or a server connection with no single table to copy.
TEST(SafetyCopyDecision, LinesForEveryCase)
{
    ConnectionProfile server;
    server.engine = DatabaseEngine::postgresql;
    ConnectionProfile file;
    file.engine = DatabaseEngine::sqlite;
    file.filePath = "/tmp/shop.sqlite";
    ConnectionProfile emptyPath = file;
    emptyPath.filePath = "";
    const DBObjectRef table{"public", "orders", DBObjectKind::table};
    using Count = SafetyCopies::RowCount;
    // One call of decision and the line it must return; an expected value of nullopt means that no
    // line is shown at all.
    struct Case {
        bool enabled;
        ConnectionProfile profile;
        std::optional<DBObjectRef> table;
        Count count;
        std::optional<QString> expected;
    };
    // The limit is inclusive: 200000 rows are still copied and 200001 are not. A database file
    // needs no row count, since the file is copied whole, while a server table with an unknown
    // count is not copied and the user is told so. A failure prints the position in this list,
    // counted from 0.
    const std::vector<Case> cases = {
        {false, file, table, {150, std::nullopt}, std::nullopt},
        {true, file, std::nullopt, {}, "Prima Pelmar salva una copia del file del database su questo computer."},
        {true, server, std::nullopt, {150, {}}, std::nullopt},
        {true, server, table, {}, "Pelmar non sa quante righe ha la tabella, quindi non ne salva una copia."},
        {true,
         server,
         table,
         {200000, {}},
         "Prima Pelmar salva una copia della tabella su questo computer (script SQL)."},
        {true,
         emptyPath,
         table,
         {3, {}},
         "Prima Pelmar salva una copia della tabella su questo computer (script SQL)."},
        {true,
         server,
         table,
         {200001, {}},
         QStringLiteral("La tabella ha più di %1 righe: Pelmar non ne salva una copia.")
             .arg(QLocale().toString(200000))},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        EXPECT_EQ(SafetyCopies::decision(c.enabled, c.profile, c.table, c.count), c.expected) << "case " << i;
    }
    // When the count failed with a reason, that reason is put in front of the sentence for an
    // unknown count, so the user reads why before reading what follows from it.
    Count slow;
    slow.problem = QStringLiteral("Troppo lento.");
    EXPECT_EQ(SafetyCopies::decision(true, server, table, slow),
              "Troppo lento. Pelmar non sa quante righe ha la tabella, quindi non ne salva una copia.");
    // The inner LIMIT is the copy limit plus one, which bounds the work on a huge table: with five
    // million rows the server stops at 200001, and that is enough for decision to say "more than
    // 200000". The count function is named with its schema, so a function of the same name
    // elsewhere on the search path is not picked.
    EXPECT_EQ(SafetyCopies::countingStatement(table, SQLDialect(SQLFlavor::postgresql)),
              "SELECT pg_catalog.count(*) FROM (SELECT 1 AS x FROM \"public\".\"orders\" LIMIT 200001) AS pelmar_count");
    // There is no such statement for CQL, so the result is empty and no SQL is made up for it.
    EXPECT_FALSE(SafetyCopies::countingStatement(table, SQLDialect(SQLFlavor::cql)));
}

TEST(SafetyCopyFiles, SQLiteCopyOfALiveWALDatabaseNamesNeverCollideAndPurgeReadsTheName)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const fs::path database = root / "shop.sqlite";
    std::ofstream(database).close();
    auto session = openSQLite(database);
    ASSERT_TRUE(session);
    // In WAL mode committed rows can still sit in the "-wal" file beside the database. A plain
    // copy of the main file could miss them, so this is the state in which the copy has to prove
    // itself.
    exec(*session, "PRAGMA journal_mode=WAL");
    exec(*session, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    exec(*session, "INSERT INTO items (name) VALUES ('uno'), ('due'), ('tre')");
    ASSERT_TRUE(fs::exists(database.string() + "-wal")) << "the rows live in the write-ahead log";

    ConnectionProfile profile;
    profile.engine = DatabaseEngine::sqlite;
    profile.filePath = database.string();
    const fs::path folder = root / "Copie di sicurezza";
    // One instant is shared by both copies and by the purge below. With the clock read again for
    // each copy, the second could change in between and the name collision would not be tested.
    const QDateTime now = QDateTime::currentDateTime();
    // The result has two levels: an error when the copy failed, and a success that may hold no
    // copy when none was due. That is why the checks below look at both the result and the
    // optional inside it.
    auto first = SafetyCopies::makeCopy(true, profile, std::nullopt, {}, *session, folder, now);
    auto second = SafetyCopies::makeCopy(true, profile, std::nullopt, {}, *session, folder, now);
    ASSERT_TRUE(first.hasValue() && *first) << (first ? "no copy" : errorMessage(first.error()));
    ASSERT_TRUE(second.hasValue() && *second) << (second ? "no copy" : errorMessage(second.error()));
    EXPECT_NE((*first)->file, (*second)->file) << "two copies within one second keep their own names";
    EXPECT_EQ(entries(folder).size(), 2u) << "one whole file per copy, no companions";
    // Copies hold the user's data, so the folder gives read, write and search rights to its owner
    // and nothing to the group or to others.
    EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);
    {
        // The copy is opened as a database of its own, apart from the live one. Finding all three
        // rows there shows that it needs neither the original nor its log.
        auto copy = openSQLite((*first)->file);
        ASSERT_TRUE(copy);
        EXPECT_EQ(single(*copy, "SELECT group_concat(name, ',') FROM items"), "uno,due,tre");
        copy->close();
    }

    // Restoring puts the copied rows back over a database that lost them.
    exec(*session, "DELETE FROM items");
    // The session stays open on the database while its content is replaced, and the next query
    // runs on that same session without a reopen.
    ASSERT_TRUE(SafetyCopies::restore((*first)->file, profile, *session).hasValue());
    EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM items"), "3");

    // The purge judges by the time in the name (15 days ago goes, yesterday stays); an entry
    // without a time in its name falls back to the file's birth time (new here, so it stays).
    const fs::path old = folder / (now.addDays(-15).toString("yyyy-MM-dd HH.mm.ss").toStdString() + " old.sqlite");
    const fs::path recent = folder / (now.addDays(-1).toString("yyyy-MM-dd HH.mm.ss").toStdString() + " new.sql");
    const fs::path unnamed = folder / "notes.txt";
    // All three files are written at this moment, so their file times are alike. Only the name
    // tells the 15-day-old entry apart, and a purge that went by file time would leave it in
    // place.
    for (const auto &path : {old, recent, unnamed})
        std::ofstream(path) << "x";
    SafetyCopies::purgeOldCopies(folder, now);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(unnamed));
    // The time is the first 19 characters, "2026-03-05 14.07.09". The "-2" that keeps apart copies
    // made within one second is not part of it and must not stop the name from being read.
    EXPECT_EQ(SafetyCopies::timeInName("2026-03-05 14.07.09-2 shop.sqlite"),
              QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9)));
    // A name without a leading time gives no value, which is what sends the purge to the file's
    // own time.
    EXPECT_FALSE(SafetyCopies::timeInName("shop.sqlite"));

    // Off: nothing is copied and nothing is purged.
    auto off = SafetyCopies::makeCopy(false, profile, std::nullopt, {}, *session, folder, now.addDays(30));
    // At 30 days from now the entry "new.sql" would be 31 days old, well past the age at which the
    // purge above removed a file. Its survival shows that a switched-off call does no purge. Being
    // switched off counts as success without a copy, not as an error.
    ASSERT_TRUE(off.hasValue());
    EXPECT_FALSE(*off);
    EXPECT_TRUE(fs::exists(recent));
    session->close();
}

// Unlike the SQLite copy, which is one complete file, a DuckDB copy is a pair: the database file
// and its log under the same new name. Both have to be saved and both put back, or the rows that
// were still in the log are lost.
TEST(SafetyCopyFiles, DuckDBCopyKeepsItsLogAsCompanionAndRestoresOverTheFile)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const fs::path database = root / "shop.duckdb";
    auto session = openDuckDB(database);
    ASSERT_TRUE(session);
    exec(*session, "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR)");
    exec(*session, "INSERT INTO items VALUES (1, 'uno'), (2, 'due')");
    // The first two rows were inserted before this setting, the third together with it. The third
    // row is therefore the one that tells whether the log was carried along through copy and
    // restore.
    exec(*session, "PRAGMA disable_checkpoint_on_shutdown; INSERT INTO items VALUES (3, 'tre')");
    ASSERT_TRUE(fs::exists(database.string() + ".wal")) << "the last row lives in the write-ahead log";

    ConnectionProfile profile;
    profile.engine = DatabaseEngine::duckdb;
    profile.filePath = database.string();
    const fs::path folder = root / "Copie di sicurezza";
    auto copy = SafetyCopies::makeCopy(true, profile, std::nullopt, {}, *session, folder);
    ASSERT_TRUE(copy.hasValue() && *copy) << (copy ? "no copy" : errorMessage(copy.error()));
    const fs::path file = (*copy)->file;
    // The time takes 19 characters: 10 for the date, one space and 8 for the hour. The rest begins
    // with the space and the original name; no "-2" stands between them because this is the first
    // copy in a new folder.
    EXPECT_EQ(file.filename().string().substr(19), " shop.duckdb");
    EXPECT_EQ(entries(folder), (std::vector<fs::path>{file, file.string() + ".wal"}));

    // The rows are deleted through the same session that the restore receives. The final query
    // runs on it as well, so the restore must leave the session working on the file it put back.
    // "tre" in the answer shows that the log came back too.
    exec(*session, "DELETE FROM items");
    auto restored = SafetyCopies::restore(file, profile, *session);
    ASSERT_TRUE(restored.hasValue()) << errorMessage(restored.error());
    EXPECT_EQ(single(*session, "SELECT string_agg(name, ',' ORDER BY id) FROM items"), "uno,due,tre");
}

TEST(SafetyCopyCount, ExactCountWithoutEstimateAndSlowCountIsGivenUp)
{
    auto session = test::openPostgres(test::postgresParameters());
    ASSERT_TRUE(session);
    // The table is made and counted at once, without an ANALYZE, so the count cannot lean on the
    // planner's statistics and has to come from the rows.
    exec(*session, "DROP TABLE IF EXISTS sc_count");
    exec(*session, "CREATE TABLE sc_count AS SELECT g AS id FROM generate_series(1, 150) AS g");
    // Counting this view takes at least ten seconds, because its one row comes from pg_sleep(10).
    // It is passed as a table below so that it goes through the same count as a real one.
    exec(*session, "CREATE OR REPLACE VIEW sc_slow AS SELECT 1 AS x FROM pg_sleep(10)");
    EXPECT_EQ(SafetyCopies::tableRowCount({"public", "sc_count", DBObjectKind::table}, *session),
              (SafetyCopies::RowCount{150, std::nullopt}));

    const auto started = std::chrono::steady_clock::now();
    const auto slow = SafetyCopies::tableRowCount({"public", "sc_slow", DBObjectKind::table}, *session,
                                                  std::chrono::milliseconds(300));
    // The count had 300 milliseconds. The bound of five seconds leaves room for a slow machine and
    // is still half of what the view needs, so passing it means that the count was stopped, not
    // that it finished.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A count that was given up has no number, not a zero or a partial one, and carries the
    // problem text that the decision line begins with.
    EXPECT_FALSE(slow.rows);
    ASSERT_TRUE(slow.problem);
    EXPECT_EQ(single(*session, "SELECT 7"), "7") << "the session is usable after the given-up count";
    exec(*session, "DROP VIEW sc_slow");
    exec(*session, "DROP TABLE sc_count");
}

// The engines the script tests run on. A new value needs a branch in SetUp for its profile and
// sessions, a place in isFile, and a name in the instantiation at the end.
enum class Engine { postgres, mariadb, sqlite, duckdb };

// True for engines whose safety copy is the whole database file. One copy then covers every table
// of a script, whereas on a server each table gets its own SQL script; the expected message and
// the number of copies follow from this.
bool isFile(Engine engine)
{
    return engine == Engine::sqlite || engine == Engine::duckdb;
}

// A connection with two sessions on the same database: the model runs its statements on one, and
// the other is handed over as the browser session. The order of the members matters, since they
// are destroyed from the last to the first: the sessions go before the guard, the guard before the
// app model whose settings it was given, and the temporary folder goes last.
class DangerousScript : public ::testing::TestWithParam<Engine> {
protected:
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;
    std::shared_ptr<SQLSession> session;
    std::shared_ptr<SQLSession> browser;
    fs::path folder;

    void SetUp() override
    {
        const fs::path root = home.path().toStdString();
        // Only the path is set here and the folder is not created. The copy makes it when needed,
        // and one test puts a plain file in its place to make the copy fail.
        folder = root / "Copie di sicurezza";
        // The library, the settings and the icons live in the temporary folder and secrets stay in
        // memory, so a run touches neither the user's own files nor the system's secret store.
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        profile.id = Uuid::random();
        profile.name = "Prove";
        switch (GetParam()) {
        case Engine::postgres:
            profile.engine = DatabaseEngine::postgresql;
            session = test::openPostgres(test::postgresParameters());
            browser = test::openPostgres(test::postgresParameters());
            break;
        case Engine::mariadb:
            profile.engine = DatabaseEngine::mariadb;
            session = test::openMySQL(test::mysqlParameters());
            browser = test::openMySQL(test::mysqlParameters());
            break;
        case Engine::sqlite: {
            profile.engine = DatabaseEngine::sqlite;
            // The file has to exist before the two sessions open it. The DuckDB branch does not
            // create one, because the engine makes its own file on the first open.
            const fs::path file = root / "shop.sqlite";
            std::ofstream(file).close();
            profile.filePath = file.string();
            session = openSQLite(file);
            browser = openSQLite(file);
            break;
        }
        case Engine::duckdb: {
            // A DuckDB file is not a SQLite one: its copy is its own file with its log.
            profile.engine = DatabaseEngine::duckdb;
            const fs::path file = root / "shop.duckdb";
            profile.filePath = file.string();
            session = openDuckDB(file);
            browser = openDuckDB(file);
            break;
        }
        }
        app->library().saveConnection(profile);
        guard = std::make_unique<WriteGuard>(profile, app->settings());
    }

    // A query tab's context on the sessions, its schema "public" on PostgreSQL, its copies made
    // in the test's folder.
    QueryContext copyingContext() const
    {
        QueryContext context{session, guard.get(), &app->settings(), {}};
        context.browser = browser;
        // The engine is captured by value, so the function does not point back into the fixture,
        // whatever copies of the context the models keep.
        context.currentSchema = [engine = GetParam()]() -> std::optional<std::string> {
            return engine == Engine::postgres ? std::optional<std::string>("public") : std::nullopt;
        };
        context.safetyFolder = folder;
        return context;
    }
};

TEST_P(DangerousScript, BothDangersAreConfirmedCopiedAndRestorable)
{
    ASSERT_TRUE(session && browser);
    // The tables are dropped first because on a server they outlive a run that stopped halfway.
    // The row counts differ, 3 and 2, so that the message can be checked for the right number
    // beside each table.
    for (const char *sql :
         {"DROP TABLE IF EXISTS sc_one", "DROP TABLE IF EXISTS sc_two",
          "CREATE TABLE sc_one (id INT PRIMARY KEY, name VARCHAR(20))",
          "CREATE TABLE sc_two (id INT PRIMARY KEY, name VARCHAR(20))",
          "INSERT INTO sc_one VALUES (1, 'a'), (2, 'b'), (3, 'c')", "INSERT INTO sc_two VALUES (10, 'x'), (20, 'y')"})
        exec(*session, sql);
    const QueryContext context = copyingContext();
    // The harmless SELECT in the middle checks the numbering: statements are counted by their
    // place in the script, from 1, so the dangers are 1 and 3, not 1 and 2.
    QueryModel model(context, "Query 1", "DELETE FROM sc_one;\nSELECT 1 AS one;\nDELETE FROM sc_two;");

    model.runAll();
    // The question comes up some time after runAll has returned, so the test waits for it. There
    // is one question for the whole script, listing both dangers, and the single answer below
    // covers both.
    PELMAR_WAIT_UNTIL(guard->request(), 10000);
    const std::string message = guard->request()->message.toStdString();
    EXPECT_NE(message.find("Istruzione 1"), std::string::npos) << message;
    EXPECT_NE(message.find("Istruzione 3"), std::string::npos) << message;
    if (isFile(GetParam())) {
        EXPECT_NE(message.find("copia del file del database"), std::string::npos) << message;
    } else {
        EXPECT_NE(message.find("«sc_one»: circa 3 righe."), std::string::npos) << message;
        EXPECT_NE(message.find("«sc_two»: circa 2 righe."), std::string::npos) << message;
        EXPECT_NE(message.find("(script SQL)"), std::string::npos) << message;
    }
    guard->answer(true);
    PELMAR_WAIT_UNTIL(!model.messages().empty() && !model.isRunning(), 20000);
    EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_one"), "0");
    EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_two"), "0");

    const auto &copies = model.lastSafetyCopies();
    // A file engine makes one copy of the database for both statements; a server makes one script
    // for each table.
    ASSERT_EQ(copies.size(), isFile(GetParam()) ? 1u : 2u);
    // The prefix "Copia di sicurezza salvata: " is 28 characters long with its last space, so
    // mid(28) leaves the bare path. The messages come in the order of the copies, which lets the
    // loop below compare them one by one.
    std::vector<std::string> saved;
    for (const auto &line : model.messages())
        if (line.text.startsWith("Copia di sicurezza salvata: "))
            saved.push_back(line.text.mid(28).toStdString());
    ASSERT_EQ(saved.size(), copies.size());
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(saved[i], copies[i].file.string());
        EXPECT_TRUE(fs::exists(copies[i].file));
    }

    // The restore runs on the other session, while the rows are read back on the one that deleted
    // them. The restored data must therefore be in the database itself and not just visible to the
    // session that wrote it.
    for (const auto &copy : copies) {
        auto restored = SafetyCopies::restore(copy.file, profile, *browser);
        ASSERT_TRUE(restored.hasValue()) << errorMessage(restored.error());
    }
    EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_one"), "3");
    EXPECT_EQ(single(*session, "SELECT name FROM sc_two WHERE id = 20"), "y");
    exec(*session, "DROP TABLE sc_one");
    exec(*session, "DROP TABLE sc_two");
}

// A whole-table change the statement does not show in its first words: PostgreSQL's
// data-modifying common table expression, and a WHERE that holds for every row. Both are named,
// confirmed and copied on a development connection as a plain DELETE without WHERE is.
TEST_P(DangerousScript, HiddenWholeTableChangesAreConfirmedAndCopied)
{
    ASSERT_TRUE(session && browser);
    const QueryContext context = copyingContext();
    // These two forms run on all four engines. The DELETE inside a WITH is added for PostgreSQL
    // alone, as the others do not accept it.
    std::vector<std::string> statements = {"DELETE FROM sc_nopk WHERE true",
                                           "UPDATE sc_nopk SET name = 'z' WHERE 1 = 1"};
    if (GetParam() == Engine::postgres)
        statements.insert(statements.begin(),
                          "WITH d AS (DELETE FROM public.sc_nopk RETURNING *) SELECT count(*) FROM d");
    // The table is made anew for each statement, since the one before has emptied or changed it.
    // It has no primary key, so the copy has to work without one too.
    for (const std::string &statement : statements) {
        SCOPED_TRACE(statement);
        exec(*session, "DROP TABLE IF EXISTS sc_nopk");
        exec(*session, "CREATE TABLE sc_nopk (id INT, name VARCHAR(20))");
        exec(*session, "INSERT INTO sc_nopk VALUES (1, 'a'), (2, 'b')");
        QueryModel model(context, "Query 1", QString::fromStdString(statement));
        model.runAll();
        PELMAR_WAIT_UNTIL(guard->request(), 10000);
        const std::string message = guard->request()->message.toStdString();
        EXPECT_NE(message.find("tutte le righe della tabella"), std::string::npos) << message;
        guard->answer(true);
        PELMAR_WAIT_UNTIL(!model.isRunning() && !model.messages().empty(), 20000);
        // One statement on one table gives one copy on every engine, whether it is a file or a
        // script.
        EXPECT_EQ(model.lastSafetyCopies().size(), 1u);
    }
    exec(*session, "DROP TABLE sc_nopk");
}

// A whole-table write that only the server's own plan shows (its planner folds the condition
// away): the EXPLAIN, which runs nothing, makes it a danger like a WHERE true, asked and copied;
// declined, the table stays as it was. On MariaDB the words already read a condition on another
// table's columns alone. A write on the target's own columns runs unasked as before.
TEST_P(DangerousScript, WholeTableWritesOnlyTheServersPlanShowsAreConfirmedAndCopied)
{
    if (GetParam() != Engine::postgres && GetParam() != Engine::mariadb)
        GTEST_SKIP() << "the server's plan is asked on PostgreSQL and MySQL/MariaDB";
    ASSERT_TRUE(session && browser);
    const QueryContext context = copyingContext();
    const bool postgres = GetParam() == Engine::postgres;
    // On PostgreSQL the conditions mention id but come out true for every row: the CASE takes its
    // first branch, and coalesce returns its first argument. On MariaDB they test x, a column of
    // sc_other; the single row there has x = 1, so each row of sc_plan joins it and is hit.
    const std::vector<std::string> wholeTable =
        postgres ? std::vector<std::string>{"UPDATE sc_plan SET name = 'z' WHERE CASE WHEN 1 = 1 THEN true ELSE id = 2 END",
                                            "DELETE FROM sc_plan WHERE coalesce(true, id = 1)"}
                 : std::vector<std::string>{"DELETE sc_plan FROM sc_plan JOIN sc_other WHERE x = 1",
                                            "UPDATE sc_plan, sc_other SET name = 'z' WHERE sc_other.x = 1"};
    // Both tables are rebuilt before each statement. The one row of sc_other serves two tests: its
    // x = 1 makes the joins above hit the whole table, and its id = 1 makes the joins further down
    // hit a single row.
    const auto fresh = [&] {
        exec(*session, "DROP TABLE IF EXISTS sc_plan");
        exec(*session, "DROP TABLE IF EXISTS sc_other");
        exec(*session, "CREATE TABLE sc_plan (id INT, name VARCHAR(20))");
        exec(*session, "INSERT INTO sc_plan VALUES (1, 'a'), (2, 'b')");
        exec(*session, "CREATE TABLE sc_other (id INT, x INT)");
        exec(*session, "INSERT INTO sc_other VALUES (1, 1)");
    };
    for (std::size_t i = 0; i < wholeTable.size(); ++i) {
        const std::string &statement = wholeTable[i];
        SCOPED_TRACE(statement);
        fresh();
        QueryModel model(context, "Query 1", QString::fromStdString(statement));
        model.runAll();
        PELMAR_WAIT_UNTIL(guard->request(), 10000);
        const std::string message = guard->request()->message.toStdString();
        // On MariaDB the words already read a condition on another table's columns alone, named
        // or not, before any plan is asked.
        if (postgres)
            EXPECT_NE(message.find("secondo il piano del server"), std::string::npos) << message;
        else
            EXPECT_NE(message.find("tutte le righe della tabella"), std::string::npos) << message;
        EXPECT_NE(message.find("sc_plan"), std::string::npos) << message;
        // The last one is confirmed and copied; the others are declined and change nothing.
        const bool confirmed = i + 1 == wholeTable.size();
        guard->answer(confirmed);
        if (confirmed) {
            PELMAR_WAIT_UNTIL(!model.isRunning() && !model.messages().empty(), 20000);
            EXPECT_EQ(model.lastSafetyCopies().size(), 1u);
        } else {
            // After a refusal nothing is expected to happen, so there is no condition to wait for.
            // The pause gives a write that was started in spite of the answer the time to show in
            // the checks below.
            QTest::qWait(200);
            EXPECT_FALSE(model.isRunning());
            // The two counts cover both kinds of write. The statement declined on PostgreSQL is an
            // UPDATE, which would leave names of 'z'; the one on MariaDB is a DELETE, which would
            // leave fewer than two rows.
            EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_plan WHERE name = 'z' OR id IS NULL"), "0");
            EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_plan"), "2");
        }
    }
    // Conditions on the target's own columns: no question, the write runs.
    for (const std::string &statement :
         {std::string("DELETE FROM sc_plan WHERE id = 1"),
          std::string(postgres ? "DELETE FROM sc_plan USING sc_other WHERE sc_plan.id = sc_other.id"
                               : "DELETE sc_plan FROM sc_plan JOIN sc_other WHERE sc_plan.id = sc_other.id")}) {
        SCOPED_TRACE(statement);
        fresh();
        QueryModel model(context, "Query 1", QString::fromStdString(statement));
        model.runAll();
        PELMAR_WAIT_UNTIL(!model.isRunning() && !model.messages().empty(), 20000);
        // Earlier questions have been answered by now, so a pending one could only come from this
        // write.
        EXPECT_FALSE(guard->request());
        // Both statements remove just the row with id 1, the first directly and the second through
        // the matching id in sc_other, so one of the two rows is left.
        EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_plan"), "1");
    }
    exec(*session, "DROP TABLE sc_plan");
    exec(*session, "DROP TABLE sc_other");
}

// A plan the server makes behind a lock held by another session (a DDL in progress): the tab
// counts from its own ask, and Stop ends the plan on the server too, not only in the tab; nothing
// is asked and nothing written.
TEST_P(DangerousScript, APlanWaitingBehindALockStopsOnTheServerAndCountsFromItsOwnAsk)
{
    if (GetParam() != Engine::postgres && GetParam() != Engine::mariadb)
        GTEST_SKIP() << "the server's plan is asked on PostgreSQL and MySQL/MariaDB";
    ASSERT_TRUE(session && browser);
    const bool postgres = GetParam() == Engine::postgres;
    exec(*session, "DROP TABLE IF EXISTS sc_wait");
    exec(*session, "DROP TABLE IF EXISTS sc_wait_other");
    exec(*session, "CREATE TABLE sc_wait (id INT PRIMARY KEY, name VARCHAR(10))");
    exec(*session, "CREATE TABLE sc_wait_other (x INT)");
    exec(*session, "INSERT INTO sc_wait VALUES (1, 'a'), (2, 'b')");
    exec(*session, "INSERT INTO sc_wait_other VALUES (1)");
    // The lock must belong to a connection that the model does not use, or it would not block the
    // model's plan. Both branches are turned into the same pointer type because a conditional
    // expression needs one type.
    auto holder = postgres ? std::shared_ptr<SQLSession>(test::openPostgres(test::postgresParameters()))
                           : std::shared_ptr<SQLSession>(test::openMySQL(test::mysqlParameters()));
    ASSERT_TRUE(holder);
    // PostgreSQL keeps a table lock until the transaction ends, so it has to be taken inside one.
    // ACCESS EXCLUSIVE conflicts with every other lock mode, so even an EXPLAIN, which changes
    // nothing, has to wait. MariaDB's LOCK TABLES holds without a transaction until it is released
    // or its session ends.
    if (postgres) {
        exec(*holder, "BEGIN");
        exec(*holder, "LOCK TABLE sc_wait IN ACCESS EXCLUSIVE MODE");
    } else {
        exec(*holder, "LOCK TABLES sc_wait WRITE");
    }
    // Counts the EXPLAIN statements on sc_wait that the server reports as waiting. The watcher's
    // own query also contains that text but begins with SELECT, so it does not count itself.
    const std::string waiting =
        postgres ? "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'EXPLAIN%sc_wait%'"
                 : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%' AND "
                   "INFO LIKE 'EXPLAIN%sc_wait%'";
    // A connection of its own for looking at the server, so that the polling neither queues behind
    // the waiting plan nor goes through the session that holds the lock.
    auto watcher = postgres ? std::shared_ptr<SQLSession>(test::openPostgres(test::postgresParameters()))
                            : std::shared_ptr<SQLSession>(test::openMySQL(test::mysqlParameters()));
    ASSERT_TRUE(watcher);

    // Both conditions need the server's plan to be seen through. In the MariaDB one, id exists in
    // sc_wait alone, so the column is compared with itself: NOT (1 <> 1) is true, and likewise for
    // 2. As it names the target's own column, the words alone do not give it away.
    QueryModel model(copyingContext(), "Query 1",
                     postgres ? "UPDATE sc_wait SET name = 'z' WHERE CASE WHEN 1 = 1 THEN true ELSE id = 2 END"
                              : "DELETE sc_wait FROM sc_wait JOIN sc_wait_other WHERE NOT (sc_wait.id <> id)");
    // Taken just before runAll, so that a start time at or after it shows that the tab counts from
    // this request, with the plan still waiting and no statement running yet.
    const QDateTime asked = QDateTime::currentDateTime();
    model.runAll();
    ASSERT_TRUE(model.isRunning());
    ASSERT_TRUE(model.startedAt());
    EXPECT_GE(*model.startedAt(), asked);
    PELMAR_WAIT_UNTIL(single(*watcher, waiting) != "0", 20000);
    ASSERT_NE(single(*watcher, waiting), "0") << "the plan never waited for the lock";
    model.cancel();
    EXPECT_FALSE(model.isRunning());
    // The holder still has its lock at this point, so the plan cannot have gone on by itself. That
    // it is gone from the server's list is the effect of cancel.
    PELMAR_WAIT_UNTIL(single(*watcher, waiting) == "0", 20000);
    EXPECT_EQ(single(*watcher, waiting), "0") << "the plan still waits on the server";
    QTest::qWait(200);
    EXPECT_FALSE(guard->request());
    // The lock has to be released before the table is read, or the counts below would wait behind
    // it as well. Closing the session ends its transaction or its table lock.
    holder->close();
    EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_wait WHERE name = 'z'"), "0");
    EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_wait"), "2");
    exec(*session, "DROP TABLE sc_wait");
    exec(*session, "DROP TABLE sc_wait_other");
}

TEST_P(DangerousScript, AFailedCopyStopsTheRun)
{
    ASSERT_TRUE(session && browser);
    exec(*session, "DROP TABLE IF EXISTS sc_fail");
    exec(*session, "CREATE TABLE sc_fail (id INT PRIMARY KEY)");
    exec(*session, "INSERT INTO sc_fail VALUES (1)");
    // A file where the folder should be: the copy cannot be made.
    std::ofstream(folder) << "x";
    // The context is built by hand here, without a current schema; otherwise it has the same
    // sessions, guard and copy folder as the other tests.
    QueryContext context{session, guard.get(), &app->settings(), {}};
    context.browser = browser;
    context.safetyFolder = folder;
    QueryModel model(context, "Query 1", "DELETE FROM sc_fail");
    model.runAll();
    // The question still comes first: the copy is made after the user agrees, so its failure shows
    // up only after the answer.
    PELMAR_WAIT_UNTIL(guard->request(), 10000);
    guard->answer(true);
    PELMAR_WAIT_UNTIL(!model.messages().empty(), 10000);
    // Exactly one message, the error about the copy. A DELETE that had run would have left a
    // message of its own, and the row counted below would be gone.
    ASSERT_EQ(model.messages().size(), 1u);
    EXPECT_EQ(model.messages().front().kind, QueryModel::Message::Kind::error);
    EXPECT_TRUE(model.messages().front().text.startsWith("La copia di sicurezza non è riuscita"));
    EXPECT_EQ(single(*session, "SELECT COUNT(*) FROM sc_fail"), "1");
    exec(*session, "DROP TABLE sc_fail");
}

// The server's own dump of some tables, schema and rows, to compare a table before a change with
// the same table restored from its copy. Sequence positions are left to the caller: a restore
// sets them to the next free value, which a dump writes otherwise than the original's.
QString serverDump(Engine engine, const QStringList &tables)
{
    QProcess dump;
    // The passwords go to the dump tools through the environment, which keeps them off the command
    // line. Starting from the system's environment keeps PATH, by which the tools are found. Both
    // variables are set for either engine, and each tool reads its own.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PGPASSWORD", QString::fromStdString(test::env("PASSWORD")));
    environment.insert("MYSQL_PWD", QString::fromStdString(test::env("PASSWORD")));
    dump.setProcessEnvironment(environment);
    QStringList arguments;
    if (engine == Engine::postgres) {
        arguments << "-h" << QString::fromStdString(test::env("PG_HOST")) << "-p"
                  << QString::number(test::envPort("PG_PORT")) << "-U"
                  << QString::fromStdString(test::env("PG_SUPERUSER")) << "--no-owner";
        // pg_dump takes one -t option for each table and the database as its last argument, while
        // mariadb-dump takes the database first and then the bare table names.
        for (const QString &table : tables)
            arguments << "-t" << table;
        arguments << QString::fromStdString(test::env("PG_DB"));
        dump.start("pg_dump", arguments);
    } else {
        // One INSERT for each row makes a difference between two dumps easy to place, and leaving
        // out the dump date keeps two dumps of the same state equal.
        arguments << "-h" << QString::fromStdString(test::env("MYSQL_HOST")) << "-P"
                  << QString::number(test::envPort("MYSQL_PORT")) << "-u"
                  << QString::fromStdString(test::env("MYSQL_NATIVE_USER")) << "--no-tablespaces" << "--skip-dump-date"
                  << "--skip-extended-insert" << QString::fromStdString(test::env("MYSQL_DB")) << tables;
        dump.start("mariadb-dump", arguments);
    }
    EXPECT_TRUE(dump.waitForFinished(60000));
    EXPECT_EQ(dump.exitCode(), 0) << dump.readAllStandardError().toStdString();
    // Some lines differ between two dumps of equal tables and are dropped whole: sequence
    // positions, the closing line, the restrict marks that carry a new token on each run, and the
    // SQL mode a trigger was made under. All the rest is compared as text, order included.
    QStringList kept;
    for (const QString &line : QString::fromUtf8(dump.readAllStandardOutput()).split('\n'))
        if (!line.contains("setval(") && !line.startsWith("-- Dump completed") && !line.startsWith("\\restrict") &&
            !line.startsWith("\\unrestrict") && !line.startsWith("/*!50003 SET sql_mode"))
            kept << line;
    return kept.join('\n');
}

// A table with every kind of column and object that a DROP takes with it (an identity ALWAYS, a
// serial, a generated column, an expression default, a check, a partial expression index, a
// trigger on and one off, a grant, comments), which another table references: its safety copy,
// restored after a change of every row, gives back both tables as the server dumps them, the
// next identity and serial values after the restored rows, and triggers that did not fire on the
// restored rows. A restore that cannot finish (a view now depends on the table) rolls back whole
// and leaves its session usable.
TEST(SafetyCopyRestore, PostgreSQLTableComesBackWithEverythingADropTakes)
{
    auto session = test::openPostgres(test::postgresParameters());
    ASSERT_TRUE(session);
    const std::string reader = test::env("PG_MD5_USER");
    // The order matters. The insert trigger turns the NULL note of row 2 into 'touched', so a NULL
    // has to be put into row 3 by an UPDATE afterwards. The update trigger must be off by then, or
    // it would fill that NULL in again. The child goes before its parent in the drops because it
    // references it.
    for (const std::string &sql : std::vector<std::string>{
             "DROP VIEW IF EXISTS sc_full_view", "DROP TABLE IF EXISTS sc_full_child", "DROP TABLE IF EXISTS sc_full",
             "CREATE OR REPLACE FUNCTION sc_full_touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.note := "
             "coalesce(NEW.note, 'touched'); RETURN NEW; END $$",
             "CREATE TABLE sc_full (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, serial_no serial UNIQUE, "
             "v integer NOT NULL CHECK (v >= 0), twice integer GENERATED ALWAYS AS (v * 2) STORED, made text DEFAULT "
             "('x' || 'y'), note text)",
             "CREATE INDEX sc_full_partial ON sc_full (lower(note)) WHERE v > 1",
             "CREATE TRIGGER sc_full_on BEFORE INSERT ON sc_full FOR EACH ROW EXECUTE FUNCTION sc_full_touch()",
             "CREATE TRIGGER sc_full_off BEFORE UPDATE ON sc_full FOR EACH ROW EXECUTE FUNCTION sc_full_touch()",
             "ALTER TABLE sc_full DISABLE TRIGGER sc_full_off", "GRANT SELECT, UPDATE ON sc_full TO " + reader,
             "COMMENT ON TABLE sc_full IS 'la tabella ''completa''\n\nCREATE TRIGGER x'",
             "COMMENT ON COLUMN sc_full.v IS 'valore'",
             "INSERT INTO sc_full (v, note) VALUES (1, 'a'), (2, NULL), (3, 'c')",
             "UPDATE sc_full SET note = NULL WHERE v = 3",
             "CREATE TABLE sc_full_child (id integer PRIMARY KEY, owner integer REFERENCES sc_full (id))",
             "INSERT INTO sc_full_child VALUES (1, 1), (2, 3)"})
        exec(*session, sql);
    const QStringList tables{"sc_full", "sc_full_child"};
    const QString before = serverDump(Engine::postgres, tables);
    // Makes sure that the dump really holds the table, so that two empty outputs cannot pass as
    // equal further down.
    ASSERT_TRUE(before.contains("GENERATED ALWAYS AS IDENTITY")) << before.toStdString();

    QTemporaryDir home;
    ConnectionProfile profile;
    profile.engine = DatabaseEngine::postgresql;
    profile.name = "Prove";
    const DBObjectRef table{"public", "sc_full", DBObjectKind::table};
    // The count of 3 is handed over as already known. It is far below the limit, so the decision
    // is to copy the table as an SQL script.
    auto copy = SafetyCopies::makeCopy(true, profile, table, {3, std::nullopt}, *session,
                                       fs::path(home.path().toStdString()) / "copie");
    ASSERT_TRUE(copy.hasValue() && *copy) << (copy ? "" : errorMessage(copy.error()));

    exec(*session, "UPDATE sc_full SET v = v + 10, note = 'changed'");
    auto restored = SafetyCopies::restore((*copy)->file, profile, *session);
    ASSERT_TRUE(restored.hasValue()) << errorMessage(restored.error());
    EXPECT_EQ(serverDump(Engine::postgres, tables), before);
    // The single NULL is the one in row 3. Had the insert trigger fired while the rows were put
    // back, it would read 'touched' and the count would be 0.
    EXPECT_EQ(single(*session, "SELECT count(*) FROM sc_full WHERE note IS NULL"), "1");
    exec(*session, "INSERT INTO sc_full (v) VALUES (4)");
    // The restored rows hold 1 to 3, so both the identity and the serial go on with 4. The
    // generated column gives 4 * 2 = 8, and the note comes from the insert trigger, which
    // therefore is active again after the restore.
    EXPECT_EQ(single(*session, "SELECT id || ',' || serial_no || ',' || twice || ',' || note FROM sc_full WHERE v = 4"),
              "4,4,8,touched");

    // A view now depends on the table: its DROP is refused, and nothing of the restore stays.
    exec(*session, "CREATE VIEW sc_full_view AS SELECT id FROM sc_full");
    exec(*session, "DELETE FROM sc_full WHERE v = 4");
    // Taken after the row was deleted and the view added, as the state that the refused restore
    // has to leave untouched.
    const QString changed = serverDump(Engine::postgres, tables);
    auto refused = SafetyCopies::restore((*copy)->file, profile, *session);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_NE(errorMessage(refused.error()).find("rimasta com'era"), std::string::npos) << errorMessage(refused.error());
    // PostgreSQL refuses every statement in a failed transaction until it is rolled back. An
    // answer here, and no open transaction below, show that the restore ended its own.
    EXPECT_EQ(single(*session, "SELECT 7"), "7");
    EXPECT_EQ(session->isInTransaction(), std::optional<bool>(false));
    EXPECT_EQ(serverDump(Engine::postgres, tables), changed);
    // The view goes first because it depends on the table, the child before the parent it
    // references, and the function last because the table's triggers use it.
    for (const char *sql : {"DROP VIEW sc_full_view", "DROP TABLE sc_full_child", "DROP TABLE sc_full",
                            "DROP FUNCTION sc_full_touch()"})
        exec(*session, sql);
}

// The same on MariaDB: an auto-increment key, a generated column, a trigger, comments, a table
// that references it; the copy restored gives back both tables as mariadb-dump writes them (but
// the session mode the trigger was made under), and the restore's key checks are on again
// afterwards.
TEST(SafetyCopyRestore, MariaDBTableComesBackWithItsTriggers)
{
    auto session = test::openMySQL(test::mysqlParameters());
    ASSERT_TRUE(session);
    for (const char *sql :
         {"DROP TABLE IF EXISTS sc_mfull_child", "DROP TABLE IF EXISTS sc_mfull",
          "CREATE TABLE sc_mfull (id integer AUTO_INCREMENT PRIMARY KEY, v integer NOT NULL COMMENT 'valore', twice "
          "integer GENERATED ALWAYS AS (v * 2) STORED, note varchar(20)) COMMENT 'la tabella' ENGINE = InnoDB",
          "CREATE TRIGGER sc_mfull_on BEFORE INSERT ON sc_mfull FOR EACH ROW SET NEW.note = coalesce(NEW.note, "
          "'touched')",
          "INSERT INTO sc_mfull (v, note) VALUES (1, 'a'), (2, NULL), (3, 'c')",
          "UPDATE sc_mfull SET note = NULL WHERE v = 3",
          "CREATE TABLE sc_mfull_child (id integer PRIMARY KEY, owner integer, FOREIGN KEY (owner) REFERENCES "
          "sc_mfull (id)) ENGINE = InnoDB",
          "INSERT INTO sc_mfull_child VALUES (1, 1), (2, 3)"})
        exec(*session, sql);
    const QStringList tables{"sc_mfull", "sc_mfull_child"};
    const QString before = serverDump(Engine::mariadb, tables);
    // The trigger is part of the dump, so the comparison after the restore covers it along with
    // the columns and the rows.
    ASSERT_TRUE(before.contains("sc_mfull_on")) << before.toStdString();

    QTemporaryDir home;
    ConnectionProfile profile;
    profile.engine = DatabaseEngine::mariadb;
    profile.name = "Prove";
    // No schema is named here, unlike the PostgreSQL test: the table is looked up in the database
    // the session is connected to.
    const DBObjectRef table{std::nullopt, "sc_mfull", DBObjectKind::table};
    auto copy = SafetyCopies::makeCopy(true, profile, table, {3, std::nullopt}, *session,
                                       fs::path(home.path().toStdString()) / "copie");
    ASSERT_TRUE(copy.hasValue() && *copy) << (copy ? "" : errorMessage(copy.error()));
    exec(*session, "UPDATE sc_mfull SET v = v + 10, note = 'changed'");
    auto restored = SafetyCopies::restore((*copy)->file, profile, *session);
    ASSERT_TRUE(restored.hasValue()) << errorMessage(restored.error());
    EXPECT_EQ(serverDump(Engine::mariadb, tables), before);
    // The child table references the one being replaced, so the restore works with key checks off.
    // That setting belongs to the session and would last beyond the restore, letting later writes
    // break references unnoticed.
    EXPECT_EQ(single(*session, "SELECT @@FOREIGN_KEY_CHECKS"), "1");
    exec(*session, "INSERT INTO sc_mfull (v) VALUES (4)");
    // The restored keys end at 3, so the new row gets 4; 8 is the generated column, and 'touched'
    // shows that the insert trigger is back.
    EXPECT_EQ(single(*session, "SELECT concat(id, ',', twice, ',', note) FROM sc_mfull WHERE v = 4"), "4,8,touched");
    exec(*session, "DROP TABLE sc_mfull_child");
    exec(*session, "DROP TABLE sc_mfull");
}

// Runs each DangerousScript test once for each engine. The function turns the engine into the last
// part of the test's name, which must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, DangerousScript,
                         ::testing::Values(Engine::postgres, Engine::mariadb, Engine::sqlite, Engine::duckdb),
                         [](const auto &info) {
                             switch (info.param) {
                             case Engine::postgres: return std::string("PostgreSQL");
                             case Engine::mariadb: return std::string("MariaDB");
                             case Engine::sqlite: return std::string("SQLite");
                             case Engine::duckdb: return std::string("DuckDB");
                             }
                             // The cases above cover each value of the enum; this return gives the
                             // function a result on the path after the switch as well.
                             return std::string();
                         });

} // namespace
