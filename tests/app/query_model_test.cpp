// The query tab's run pipeline on real PostgreSQL, MariaDB and SQLite sessions: scripts with
// several results and messages, the error's place in the editor, parameters, the write gate with
// every dangerous statement of a script named, the read-only refusal, the row cap, refresh, and
// cancelling a sleeping statement.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/query/query_model.h"
#include "app/kit/app_model.h"
#include "app/workspace/write_guard.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Kind = QueryModel::Message::Kind;

// The parameter of the engine tests; each of them runs once per value.
enum class Engine { postgres, mariadb, sqlite };

// Names the engine in failure texts and in the generated test names, so each result must be unique
// and made of letters, digits or underscores, as GoogleTest demands.
std::string engineName(Engine engine)
{
    switch (engine) {
    case Engine::postgres: return "PostgreSQL";
    case Engine::mariadb: return "MariaDB";
    case Engine::sqlite: return "SQLite";
    }
    return {};
}

// Opens a new session on the engine. A failed SQLite open is recorded as a failure and gives null,
// so each test asserts the pointer before it goes on.
std::shared_ptr<SQLSession> openSession(Engine engine)
{
    switch (engine) {
    case Engine::postgres: return test::openPostgres(test::postgresParameters());
    case Engine::mariadb: return test::openMySQL(test::mysqlParameters());
    case Engine::sqlite: {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        // An in-memory database belongs to the one session that opened it, so a second session
        // would not see its tables.
        parameters.filePath = ":memory:";
        auto session = SQLiteSession::open(parameters);
        EXPECT_TRUE(session.hasValue()) << (session ? "" : errorMessage(session.error()));
        return session ? std::shared_ptr<SQLSession>(std::move(session).value()) : nullptr;
    }
    }
    return nullptr;
}

// Sets up what a query tab depends on: an AppModel on temporary files, a saved connection profile
// and the write guard. Members are destroyed in reverse order, so the guard, which looks up the
// library through a raw pointer, goes before the AppModel that owns it.
struct QueryFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;
    int reloads = 0;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        profile.id = Uuid::random();
        profile.name = "Prove";
        profile.engine = DatabaseEngine::postgresql;
        app->library().saveConnection(profile);
        const Uuid id = profile.id;
        LibraryStore *library = &app->library();
        // The guard gets a lookup by id besides the profile. Tests change the read-only flag or
        // the environment by saving the profile again, without building a new guard.
        guard =
            std::make_unique<WriteGuard>(profile, app->settings(), [library, id] { return library->connection(id); });
    }

    // Builds a tab on the given session. The model receives raw pointers to the guard and the
    // settings, so it must not outlive the fixture.
    std::unique_ptr<QueryModel> model(std::shared_ptr<SQLSession> session, const QString &text)
    {
        // The reload callback only counts its calls and reports completion at once. Without the
        // call to done the run would stay in its running state.
        QueryContext context{std::move(session), guard.get(), &app->settings(), [this](std::function<void()> done) {
                                 ++reloads;
                                 done();
                             }};
        // Safety copies made before a confirmed write land in the temporary folder and disappear
        // with it.
        context.safetyFolder = std::filesystem::path(home.path().toStdString()) / "Copie di sicurezza";
        return std::make_unique<QueryModel>(context, "Query 1", text);
    }
};

// Waits for the end of a run that has already started. A run held back by the guard's question or
// by missing parameters is not running, so this returns at once for it.
void waitIdle(QueryModel &model, int milliseconds = 15000)
{
    PELMAR_WAIT_UNTIL(!model.isRunning(), milliseconds);
}

// Reduces the messages to their kinds, so a test can check the number and order of them in one
// comparison.
std::vector<Kind> kinds(const QueryModel &model)
{
    std::vector<Kind> out;
    for (const auto &message : model.messages())
        out.push_back(message.kind);
    return out;
}

// Joins all message texts, to show in a failed check what the server answered.
std::string joined(const QueryModel &model)
{
    std::string out;
    for (const auto &message : model.messages())
        out += message.text.toStdString() + "\n";
    return out;
}

class QueryOnEngine : public QueryFixture, public ::testing::WithParamInterface<Engine> {};

TEST_P(QueryOnEngine, ScriptGivesEveryResultAndMessageInOrder)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    // Two statements without columns and two with them. The temporary table is private to the
    // session, so runs on a shared server do not collide.
    const QString script = QStringLiteral("CREATE TEMPORARY TABLE qm_items (id INT, name VARCHAR(20));\n"
                                          "INSERT INTO qm_items VALUES (1, 'uno'), (2, 'due');\n"
                                          "SELECT id, name FROM qm_items ORDER BY id;\n"
                                          "SELECT COUNT(*) AS n FROM qm_items;\n");
    auto m = model(session, script);
    m->runAll();
    // The running state is set within runAll itself, before the event loop turns, so it can be
    // checked right away.
    EXPECT_TRUE(m->isRunning());
    EXPECT_TRUE(m->startedAt().has_value());
    waitIdle(*m);

    // One summary line per statement without columns; the server's own notes (MariaDB's
    // "Records: …") come before the summary of their statement.
    std::vector<QueryModel::Message> infos;
    for (const auto &message : m->messages())
        if (message.kind == Kind::info)
            infos.push_back(message);
    ASSERT_EQ(infos.size(), 2u) << joined(*m);
    EXPECT_NE(infos[1].text.indexOf("2 righe interessate"), -1) << joined(*m);
    // The message carries its statement without the closing semicolon.
    EXPECT_EQ(infos[1].statement, "INSERT INTO qm_items VALUES (1, 'uno'), (2, 'due')");
    EXPECT_EQ(m->messages().back().kind, Kind::info);
    ASSERT_EQ(m->results().size(), 2u);
    EXPECT_EQ(m->results()[0]->rowCount(), 2);
    EXPECT_EQ(m->results()[0]->value(1, 1).stringValue(), "due");
    EXPECT_EQ(m->results()[1]->value(0, 0).stringValue().value_or(""), "2");
    // The index of the result on show: after a script it is the last of the two.
    EXPECT_EQ(m->selectedResult(), 1);
    ASSERT_TRUE(m->lastSummary());
    // The summary counts all four statements, not just those with a result.
    EXPECT_TRUE(m->lastSummary()->startsWith("4 istruzioni · ")) << m->lastSummary()->toStdString();
    EXPECT_EQ(reloads, 1) << "the CREATE reloads the catalogue once";
    EXPECT_FALSE(m->hasUnsavedChanges());
    EXPECT_FALSE(m->startedAt());
}

// The third of four statements fails. The error must be placed in the text of the whole script,
// the earlier result kept and the fourth statement skipped.
TEST_P(QueryOnEngine, FailureMarksTheNameInTheEditorAndStopsTheScript)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    const QString script = QStringLiteral("CREATE TEMPORARY TABLE qm_b (id INT);\n"
                                          "SELECT id FROM qm_b;\n\n"
                                          "  SELECT id,\n         nosuchcolumn FROM qm_b;\n"
                                          "SELECT 3 AS three;\n");
    auto m = model(session, script);
    m->runAll();
    waitIdle(*m);

    ASSERT_FALSE(m->messages().empty());
    EXPECT_EQ(m->messages().back().kind, Kind::error) << joined(*m);
    ASSERT_TRUE(m->errorRange()) << engineName(GetParam());
    const qsizetype at = script.indexOf("nosuchcolumn");
    // The length 12 is that of the whole name, not of a single character at the reported position.
    EXPECT_EQ(*m->errorRange(), (UTF16Range{at, 12})) << joined(*m);
    // Drawn on the fourth line, tenth column.
    const QString before = script.left(qsizetype(m->errorRange()->location));
    // Four line breaks, the blank line included, and nine blanks come before the name. An offset
    // counted only within the statement would miss the lines above it.
    EXPECT_EQ(before.count('\n'), 4);
    EXPECT_EQ(before.size() - before.lastIndexOf('\n') - 1, 9);
    ASSERT_EQ(m->results().size(), 1u) << "the later statement never runs";
    EXPECT_EQ(m->results()[0]->columns().front().name, "id");
    ASSERT_TRUE(m->lastSummary());
    // Only the CREATE and the first SELECT are counted; the failed statement is not.
    EXPECT_TRUE(m->lastSummary()->startsWith("2 istruzioni")) << m->lastSummary()->toStdString();
}

// A statement with parameters is parked until the values come. A wrong value leaves it parked, and
// good values start it.
TEST_P(QueryOnEngine, ParametersWaitForTheirValuesThenRunSubstituted)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    auto m = model(session, QStringLiteral("SELECT :n AS n, :nome AS nome, :n + 1 AS dopo"));
    m->runCurrent();
    ASSERT_TRUE(m->pendingParameterRun());
    EXPECT_FALSE(m->isRunning());
    // Each name is listed once, in order of first appearance, although :n is used twice.
    EXPECT_EQ(m->parameterNames(*m->pendingParameterRun()), (std::vector<std::u16string>{u"n", u"nome"}));

    using V = SQLParameters::Value;
    // The value "dieci" is declared a number but is not one. The call returns the text to show and
    // starts nothing, so it can be repeated with corrected values.
    const auto problem = m->runWithParameters({{u"n", V{u"dieci", SQLParameters::Kind::number}}, {u"nome", V{u"x"}}});
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "«:n» deve essere un numero.");
    EXPECT_FALSE(m->isRunning());

    // No returned text means the run has started. The apostrophe in "l'oste" checks that text is
    // quoted properly, and 41 must go in as a number for :n + 1 to give 42.
    EXPECT_FALSE(m->runWithParameters(
        {{u"n", V{u"41", SQLParameters::Kind::number}}, {u"nome", V{u"l'oste", SQLParameters::Kind::text}}}));
    waitIdle(*m);
    ASSERT_EQ(m->results().size(), 1u) << joined(*m);
    EXPECT_EQ(m->results()[0]->value(0, 0).stringValue().value_or(""), "41");
    EXPECT_EQ(m->results()[0]->value(0, 1).stringValue().value_or(""), "l'oste");
    EXPECT_EQ(m->results()[0]->value(0, 2).stringValue().value_or(""), "42");
    // The values stay with the model under their names after the run.
    EXPECT_EQ(m->parameterValues().at(u"nome").text, u"l'oste");
}

// Two deletes without a condition stand around a harmless SELECT. One question must name both, a
// refusal must change nothing and a yes must run them all.
TEST_P(QueryOnEngine, EveryDangerousStatementOfAScriptIsConfirmed)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    // The tables are made directly on the session, so the guard is not involved. They are
    // temporary, hence the row counts below must use this same session too.
    for (const char *setup : {"CREATE TEMPORARY TABLE qm_one (id INT)", "CREATE TEMPORARY TABLE qm_two (id INT)",
                              "INSERT INTO qm_one VALUES (1)", "INSERT INTO qm_two VALUES (2)"})
        ASSERT_TRUE(session->execute(setup, std::nullopt).hasValue()) << setup;
    auto m = model(session, QStringLiteral("DELETE FROM qm_one;\nSELECT 1 AS one;\nDELETE FROM qm_two;"));

    m->runAll();
    // The gate counts the target tables off the GUI thread before it asks.
    PELMAR_WAIT_UNTIL(guard->request(), 10000);
    const QString message = guard->request()->message;
    // Statements are numbered by their place in the script, so the second delete is number 3, not
    // 2.
    EXPECT_NE(message.indexOf("Istruzione 1"), -1) << message.toStdString();
    EXPECT_NE(message.indexOf("Istruzione 3"), -1) << message.toStdString();
    EXPECT_NE(message.indexOf("qm_two"), -1) << message.toStdString();
    EXPECT_NE(message.indexOf("(3 istruzioni)"), -1) << message.toStdString();
    // While the question is open the run has not begun.
    EXPECT_FALSE(m->isRunning());

    // Declining leaves no trace: no message, and the row still in the table.
    guard->answer(false);
    EXPECT_FALSE(m->isRunning());
    EXPECT_TRUE(m->messages().empty());
    EXPECT_EQ(session->execute("SELECT COUNT(*) FROM qm_two", std::nullopt)->rows.front().front().stringValue(), "1");

    // The refusal is not remembered; the next run asks again.
    m->runAll();
    PELMAR_WAIT_UNTIL(guard->request(), 10000);
    guard->answer(true);
    // The safety copies come first, then the run.
    PELMAR_WAIT_UNTIL(!m->messages().empty() && !m->isRunning(), 15000);
    EXPECT_EQ(session->execute("SELECT COUNT(*) FROM qm_one", std::nullopt)->rows.front().front().stringValue(), "0");
    EXPECT_EQ(session->execute("SELECT COUNT(*) FROM qm_two", std::nullopt)->rows.front().front().stringValue(), "0");
}

// On a read-only connection the write is refused outright with an error, without a question, while
// a read goes through.
TEST_P(QueryOnEngine, ReadOnlyConnectionRefusesAWriteWithoutRunning)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->execute("CREATE TEMPORARY TABLE qm_ro (id INT)", std::nullopt).hasValue());
    profile.isReadOnly = true;
    // Saving the profile is what makes the change visible to the guard's lookup.
    app->library().saveConnection(profile);
    auto m = model(session, QStringLiteral("INSERT INTO qm_ro VALUES (1)"));
    m->runCurrent();
    EXPECT_FALSE(m->isRunning());
    ASSERT_EQ(kinds(*m), std::vector<Kind>{Kind::error});
    // The refusal carries no statement, since none was executed.
    EXPECT_FALSE(m->messages().front().statement);
    EXPECT_FALSE(guard->request());
    EXPECT_EQ(session->execute("SELECT COUNT(*) FROM qm_ro", std::nullopt)->rows.front().front().stringValue(), "0");

    // Reads still run; refresh reruns reads only.
    m->setEditorText(QStringLiteral("SELECT 5 AS cinque"));
    m->refresh();
    waitIdle(*m);
    ASSERT_EQ(m->results().size(), 1u) << joined(*m);
    m->setEditorText(QStringLiteral("UPDATE qm_ro SET id = 2"));
    m->refresh();
    EXPECT_FALSE(m->isRunning());
    // The notice replaces the messages of the earlier read, whose grid stays.
    ASSERT_EQ(kinds(*m), std::vector<Kind>{Kind::notice});
    EXPECT_EQ(m->results().size(), 1u) << "refresh of a write leaves the results as they were";
}

// DDL typed in a query tab (a schema change, which MariaDB's read-only transaction alone would let
// through): on a read-only connection it is refused before anything is sent, on a locked
// production one it waits for the unlock question and runs nothing when that is declined; the
// server's table is as it was after each.
TEST_P(QueryOnEngine, DDLOnReadOnlyAndProductionIsRefusedBeforeItIsSent)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->execute("CREATE TEMPORARY TABLE qm_ddl (id INT)", std::nullopt).hasValue());
    ASSERT_TRUE(session->execute("INSERT INTO qm_ddl VALUES (1)", std::nullopt).hasValue());
    // Beside the plain forms, the list has a DROP in lower case behind a comment and one that
    // follows a harmless SELECT, so looking at the first word of the script would not be enough.
    const QString statements[] = {
        QStringLiteral("CREATE TABLE qm_made (id INT)"),
        QStringLiteral("DROP TABLE qm_ddl"),
        QStringLiteral("ALTER TABLE qm_ddl ADD COLUMN extra INT"),
        QStringLiteral("TRUNCATE TABLE qm_ddl"),
        QStringLiteral("CREATE INDEX qm_ddl_id ON qm_ddl (id)"),
        QStringLiteral("/* note */ drop table qm_ddl"),
        QStringLiteral("SELECT 1;\nDROP TABLE qm_ddl"),
    };
    // Reads the table back on the same session: one column excludes the ALTER, one row the
    // TRUNCATE, and a failing read of qm_made the CREATE. An ASSERT in a lambda leaves only the
    // lambda, so the loop goes on to the next statement.
    const auto unchanged = [&] {
        auto rows = session->execute("SELECT * FROM qm_ddl", std::nullopt);
        ASSERT_TRUE(rows) << "the table is still there";
        EXPECT_EQ(rows->columns.size(), 1u);
        ASSERT_EQ(rows->rows.size(), 1u);
        EXPECT_FALSE(session->execute("SELECT * FROM qm_made", std::nullopt)) << "no table made";
    };
    // Each round turns on one protection alone: read-only on a development connection, then
    // production without the read-only flag.
    for (const bool readOnly : {true, false}) {
        profile.isReadOnly = readOnly;
        profile.environment = readOnly ? ConnectionEnvironment::development : ConnectionEnvironment::production;
        app->library().saveConnection(profile);
        for (const QString &statement : statements) {
            SCOPED_TRACE((readOnly ? "read-only: " : "production: ") + statement.toStdString());
            auto m = model(session, statement);
            m->runAll();
            if (readOnly) {
                EXPECT_FALSE(m->isRunning());
                // A single error for the whole script, even for the one with two statements.
                EXPECT_EQ(kinds(*m), std::vector<Kind>{Kind::error}) << joined(*m);
                EXPECT_FALSE(guard->request());
            } else {
                // Production asks instead of refusing, and the question may come later, so it is
                // waited for before it is answered.
                PELMAR_WAIT_UNTIL(guard->request().has_value(), 5000);
                guard->answer(false);
                waitIdle(*m);
                // This covers the script that begins with SELECT 1: declining holds back its
                // harmless part as well.
                EXPECT_TRUE(m->results().empty());
            }
            unchanged();
        }
    }
    (void)session->execute("DROP TABLE IF EXISTS qm_made", std::nullopt);
}

// The cancel is sent only once the server is seen at work. Earlier, it could arrive before the
// statement and prove nothing.
TEST_P(QueryOnEngine, CancelStopsASleepingStatementAndTheRest)
{
    if (GetParam() == Engine::sqlite) {
        // SQLite has no sleep: a long recursive count stands in for it. It reads a table of a file
        // of its own, so while it runs it holds the file's read lock and a writer is refused.
        test::TemporaryFolder folder;
        const std::filesystem::path file = folder.path / "count.sqlite";
        // The single row is the upper bound of the count, high enough that the statement is still
        // at work when the cancel comes.
        ASSERT_TRUE(test::makeSQLiteFile(file, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (2000000000);"));
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = file.string();
        auto opened = SQLiteSession::open(parameters);
        ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
        std::shared_ptr<SQLSession> session(std::move(opened).value());
        // The lock on the file is the outside sign that the statement is being executed; the
        // model's running state alone would not show it.
        const auto counting = [&] { return test::fileIsLocked(file); };
        auto m = model(session, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                               "WHERE x < (SELECT n FROM t)) SELECT COUNT(*) FROM c;\n"
                                               "SELECT 2 AS two;"));
        m->runAll();
        PELMAR_WAIT_UNTIL(counting(), 20000);
        ASSERT_TRUE(m->isRunning());
        m->cancel();
        waitIdle(*m, 20000);
        // Neither the count nor the SELECT 2 after it has given a result.
        EXPECT_TRUE(m->results().empty()) << joined(*m);
        // Stopped by the user: said so, and no failure.
        EXPECT_EQ(m->messages().back().kind, Kind::notice);
        EXPECT_EQ(m->messages().back().text, QueryModel::stoppedText());
        return;
    }
    auto session = openSession(GetParam());
    ASSERT_TRUE(session);
    // The first session is busy while it sleeps, so a second one has to watch it.
    auto observer = openSession(GetParam());
    ASSERT_TRUE(observer);
    const bool postgres = GetParam() == Engine::postgres;
    // The server's id for the session is read before the run, while the session can still answer.
    auto id = session->execute(postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()", 1);
    ASSERT_TRUE(id && id->rows.size() == 1);
    // The id keeps out sleeps of other sessions. The pattern is tied to the start of the text, so
    // the observer's own query, which contains the same words further on, does not match.
    const std::string sleeping =
        (postgres
             ? "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
               "'SELECT pg_sleep(30)%' AND pid = "
             : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(30)%' AND ID = ") +
        std::string(id->rows.front()[0].payload());
    // A failed look gives an empty text, which is not "1", so the wait simply tries again.
    const auto sleepers = [&] {
        auto counted = observer->execute(sleeping, 1);
        return counted && counted->rows.size() == 1 ? std::string(counted->rows.front()[0].payload()) : "";
    };
    const QString sleep = postgres ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)";
    auto m = model(session, sleep + QStringLiteral(";\nSELECT 2 AS two;"));
    m->cancel(); // idle: nothing happens
    m->runAll();
    // The sleep runs on the server.
    PELMAR_WAIT_UNTIL(sleepers() == "1", 20000);
    ASSERT_TRUE(m->isRunning());
    m->cancel();
    waitIdle(*m, 20000);
    // The interrupted sleep may itself leave a grid, as MariaDB's SLEEP can return a row when it
    // is stopped, so only the column of the second statement is excluded.
    for (const auto &grid : m->results())
        EXPECT_NE(grid->columns().front().name, "two") << "the statement after the cancelled one never runs";
    EXPECT_EQ(m->messages().back().kind, Kind::notice) << joined(*m);
    EXPECT_EQ(m->messages().back().text, QueryModel::stoppedText());
    // A stop is not an error in the text, so nothing is marked in the editor.
    EXPECT_FALSE(m->errorRange());
    // The session serves the next run.
    m->setEditorText(QStringLiteral("SELECT 7 AS sette"));
    m->runCurrent();
    waitIdle(*m);
    ASSERT_EQ(m->results().size(), 1u) << joined(*m);
}

// Runs each engine test three times, with the engine's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, QueryOnEngine, ::testing::Values(Engine::postgres, Engine::mariadb, Engine::sqlite),
                         [](const auto &info) { return engineName(info.param); });

// The limit from the settings is raised to at least 100, applied to the rows fetched and named in
// a notice.
TEST_F(QueryFixture, RowCapAndTruncationLine)
{
    auto session = openSession(Engine::postgres);
    ASSERT_TRUE(session);
    struct Case {
        std::optional<int> stored;
        int cap;
    };
    // Stored 0 and 50 both become 100, and 101 is kept as it is. The case without a stored number
    // writes 10000 and expects the same.
    for (const Case &c : {Case{0, 100}, Case{50, 100}, Case{100, 100}, Case{101, 101}, Case{std::nullopt, 10000}}) {
        if (c.stored)
            ASSERT_TRUE(app->settings().set("editorRowLimit", *c.stored).hasValue());
        else
            ASSERT_TRUE(app->settings().set("editorRowLimit", 10000).hasValue());
        // The 20000 rows exceed the highest cap tested, so each case is truncated and must show
        // the notice.
        auto m = model(session, QStringLiteral("SELECT g FROM generate_series(1, 20000) AS g"));
        EXPECT_EQ(m->rowCap(), c.cap);
        m->runCurrent();
        waitIdle(*m);
        ASSERT_EQ(m->results().size(), 1u) << joined(*m);
        EXPECT_EQ(m->results()[0]->rowCount(), c.cap);
        ASSERT_EQ(kinds(*m), std::vector<Kind>{Kind::notice});
        // The number is written as the locale writes it, perhaps with a thousands separator, so
        // the check formats the cap in the same way.
        EXPECT_NE(m->messages().front().text.indexOf(QLocale().toString(qlonglong(c.cap))), -1);
    }
}

// The run holds its running state while the catalogue reloads, however the run ended; a stop
// then has nothing left to stop, and the end of the reload ends the run.
TEST_F(QueryFixture, TheRunEndsWhenTheCatalogueReloadEnds)
{
    auto session = openSession(Engine::postgres);
    ASSERT_TRUE(session);
    // Keeps the completion callback instead of calling it, which holds the reload open for as long
    // as the test needs. It is declared before the model because the context's lambda refers to
    // it.
    std::function<void()> reloaded;
    QueryContext context{session, guard.get(), &app->settings(),
                         [&reloaded](std::function<void()> done) { reloaded = std::move(done); }};
    // The CREATE makes a reload necessary and the unknown column ends the script with an error, so
    // the reload follows a failed run.
    QueryModel m(context, "Query 1",
                 QStringLiteral("CREATE TEMPORARY TABLE qm_reload (id INT);\nSELECT nessuna FROM qm_reload;"));
    m.runAll();
    // The function is empty until the model asks for the reload.
    PELMAR_WAIT_UNTIL(reloaded, 10000);
    EXPECT_TRUE(m.isRunning());
    EXPECT_TRUE(m.startedAt());
    ASSERT_FALSE(m.messages().empty());
    EXPECT_EQ(m.messages().back().kind, Kind::error) << "the failing statement has ended";
    m.cancel();
    EXPECT_TRUE(m.isRunning());
    // A second start is ignored while the first run is open; otherwise the messages of the first
    // would be replaced.
    m.runAll();
    EXPECT_EQ(m.messages().back().kind, Kind::error) << "no second run starts meanwhile";
    // Completing the reload ends the run within this call, with no wait.
    reloaded();
    EXPECT_FALSE(m.isRunning());
    EXPECT_FALSE(m.startedAt());
}

// A selection runs the statements it covers, and a bare caret runs the one it stands in. The
// second half checks how inserted text moves the caret.
TEST_F(QueryFixture, CaretAndSelectionChooseTheStatements)
{
    auto session = openSession(Engine::postgres);
    ASSERT_TRUE(session);
    const QString script = QStringLiteral("SELECT 1 AS a;\n\n\nSELECT 2 AS b;\nSELECT 3 AS c;\nSELECT 4 AS d;");
    auto m = model(session, script);

    // The selection reaches from the second statement to the start of the fourth, so b and c run
    // and d does not.
    m->setSelectedRange({script.indexOf("SELECT 2"), script.indexOf("SELECT 4") - script.indexOf("SELECT 2")});
    m->runCurrent();
    waitIdle(*m);
    ASSERT_EQ(m->results().size(), 2u);
    EXPECT_EQ(m->results()[0]->columns().front().name, "b");
    EXPECT_EQ(m->results()[1]->columns().front().name, "c");

    // Length 0 is a caret, placed three characters into the last statement. Its single result
    // replaces the two of the previous run.
    m->setSelectedRange({script.indexOf("SELECT 4") + 3, 0});
    m->runCurrent();
    waitIdle(*m);
    ASSERT_EQ(m->results().size(), 1u);
    EXPECT_EQ(m->results()[0]->columns().front().name, "d");

    m->setSelectedRange({3, 0});
    // "SELECT" split after three characters becomes "SELXECT", and the caret moves behind the new
    // letter, from 3 to 4.
    m->insertText(QStringLiteral("X"));
    EXPECT_EQ(m->text().left(5), "SELXE");
    EXPECT_EQ(m->selectedRange(), (UTF16Range{4, 0}));
    // A range beyond the end of the text is accepted and the insertion falls at the end, which
    // gives the second semicolon.
    m->setSelectedRange({1000, 4});
    m->insertText(QStringLiteral(";"));
    EXPECT_TRUE(m->text().endsWith("4 AS d;;"));
    EXPECT_TRUE(m->hasUnsavedChanges());
}

TEST(QueryErrorRange, FromPositionAndFromMessage)
{
    // Position: counted in the statement after its blanks; characters beyond the basic plane count twice.
    const QString text = QStringLiteral("SELECT 1;\n\n   SELECT '😀', nome FROM t;");
    // The statement's range begins right after the first semicolon, at 9, so it includes two line
    // breaks and three blanks. Its first word stands at 14.
    const UTF16Range statement{9, text.size() - 9};
    const qsizetype nome = text.indexOf("nome");
    // Character 13 from the S of SELECT is the n of nome. The emoji is one character but two
    // UTF-16 units, so the offset is 14 + 12 + 1 = 27 rather than 26.
    EXPECT_EQ(QueryModel::errorRange(statement, 13, text), (UTF16Range{nome, 4}));
    // Position 0 names no character, so the first word of the statement is marked.
    EXPECT_EQ(QueryModel::errorRange(statement, 0, text), (UTF16Range{text.indexOf("SELECT '"), 6}));
    // A position past the end still gives a visible mark, one unit long.
    EXPECT_EQ(QueryModel::errorRange(statement, 1000, text).length, 1);
    // A statement range outside the text comes back unchanged, without reading the text there.
    EXPECT_EQ(QueryModel::errorRange(UTF16Range{500, 3}, 2, text), (UTF16Range{500, 3}));

    struct Case {
        const char *message;
        const char *sql;
        std::optional<const char *> marked;
    };
    // Without a position, the place is sought through the text quoted in the message, ignoring
    // case. A quote over two lines is marked by its first line, and of "public.orders.total" only
    // the last part is sought. The one-letter name x stays unmarked although it occurs in the
    // statement, and so does a name the statement does not contain.
    for (const Case &c : {
             Case{"You have an error in your SQL syntax; check the manual near 'FROMM users WHERE x' at line 1",
                  "select * fromm users where x = 1", "fromm users where x"},
             Case{"near 'FROMM\nusers' at line 1", "SELECT * FROMM users", "FROMM"},
             Case{"column \"public.orders.total\" does not exist", "SELECT total FROM orders", "total"},
             Case{"no such column: prezzo", "SELECT prezzo FROM t", "prezzo"},
             Case{"relation \"x\" does not exist", "SELECT * FROM x", std::nullopt},
             Case{"table \"altrove\" does not exist", "SELECT * FROM qui", std::nullopt},
         }) {
        const QString sql = QString::fromUtf8(c.sql);
        const auto range = QueryModel::errorRange(QString::fromUtf8(c.message), UTF16Range{0, sql.size()}, sql);
        if (!c.marked) {
            EXPECT_FALSE(range) << c.message;
            continue;
        }
        ASSERT_TRUE(range) << c.message;
        // Compared in lower case because the message may write the text differently from the
        // statement, as FROMM and fromm in the first case.
        EXPECT_EQ(sql.mid(qsizetype(range->location), qsizetype(range->length)).toLower(),
                  QString::fromUtf8(*c.marked).toLower())
            << c.message;
    }
}

} // namespace
