// The assistant sheet offscreen, opened from a query tab's "Assistente" button over a SQLite
// workspace, answering through the scripted Ollama peer: the answer streams into the SQL view, a
// wrong column is repaired and the verdict shows, "Inserisci" puts the SQL at the editor's caret
// without running it, an engine failure shows in the problem line, and "Chiudi" stops the request
// at the server.
#include <gtest/gtest.h>

#include <QThreadPool>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/dashboards/dashboard_tab_content.h"
#include "app/assistant/assistant_sheet.h"
#include "app/assistant/ollama_watch.h"
#include "app/dashboards/dashboard_view.h"
#include "app/dashboards/panel_editor_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "core/assistant/answer_stream.h"
#include "core/assistant/assistant_settings.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/assistant/ollama_peer.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/sql_workspace_support.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

// Sets up what the tests below share: a workspace on a real database, a query tab shown over it,
// and the scripted peer as the chosen engine. A test queues the peer's replies first, then calls
// open() and ask(), and reads the result from the sheet, from the editor's text and from the
// request bodies the peer kept. Members are destroyed in reverse order, so the folder holding the
// settings and the SQLite file outlives everything that uses it.
struct AssistantWindow {
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    OllamaPeer peer;
    std::shared_ptr<SQLSession> session;
    // "people" on SQLite; a name of its own on the servers, dropped at the end.
    std::string table = "people";
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<QueryModel> query;
    std::unique_ptr<QueryTabView> view;

    // Order matters here: the engine, its model and the peer's address are in the settings, and
    // the peer lists that model, before the workspace and the tab exist, so the sheet opened later
    // finds the engine ready. Checks are EXPECT because a constructor cannot use ASSERT, which
    // returns from the function it stands in.
    explicit AssistantWindow(DatabaseEngine engine = DatabaseEngine::sqlite, bool readOnly = false)
    {
        // Two connections to the same database: one runs the statements of the test and of the
        // query tab, the other is handed to the workspace as its browser.
        auto pair = openEngineSessionPair(engine, folder.path / "shop.db");
        EXPECT_TRUE(pair.session && pair.browser);
        session = pair.session;
        if (engine != DatabaseEngine::sqlite)
            table = uniqueName("people");
        // Later tests rely on exactly these two rows: the panel trial needs a result of more than
        // one row, and the server-change test counts them again to show that nothing was deleted.
        for (const std::string &sql : {"CREATE TABLE " + table + " (id integer PRIMARY KEY, name text)",
                                       "INSERT INTO " + table + " VALUES (1, 'Ada'), (2, 'Bruno')"})
            EXPECT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql;
        AssistantSettings assistant(settings);
        assistant.setEngine(AssistantEngineKind::ollama);
        assistant.setOllamaModel("qwen3:8b");
        (void)settings.set(AssistantSettings::ollamaAddressKey, peer.address());
        // The list must contain the model chosen just above. A choice missing from the peer's list
        // is replaced, as the OllamaWatch test at the end shows with "gone".
        peer.setTags(200, R"({"models":[{"name":"qwen3:8b","size":5}]})");
        SQLWorkspaceModel::Services services;
        services.dashboardTabs = std::make_shared<DashboardModelTabFactory>();
        workspace = std::make_unique<SQLWorkspaceModel>(session, pair.browser, workspaceProfile(engine, readOnly),
                                                        settings, std::move(services));
        // The prompt describes tables from the catalogue, so it has to be loaded before a sheet
        // sends anything; the first test looks for the line of "people" in the request body.
        loadCatalogAndWait(*workspace);
        QueryContext context;
        context.session = session;
        context.settings = &settings;
        context.workspace = workspace.get();
        // This starting text doubles as a marker: tests compare the editor with "-- prima\n" to
        // tell whether the assistant wrote into it.
        query = std::make_unique<QueryModel>(context, "Query 1", "-- prima\n");
        view = std::make_unique<QueryTabView>(query.get());
        view->resize(1200, 700);
        view->show();
    }
    // The view holds a plain pointer to the query, and the query's context one to the workspace,
    // so they go in that order while what they point at still exists. The table is dropped
    // afterwards, through a session that is still open. On SQLite nothing needs dropping, because
    // the database file goes with the temporary folder.
    ~AssistantWindow()
    {
        view.reset();
        query.reset();
        if (table != "people")
            (void)session->execute("DROP TABLE " + table, std::nullopt);
    }

    // Opens the sheet as a user would, by clicking the tab's button, and finds it as the active
    // modal window. The result is null when no assistant sheet came up, so callers assert on it
    // before using it.
    AssistantSheet *open()
    {
        auto *button = view->findChild<QPushButton *>("query.assistant");
        EXPECT_TRUE(button && button->isEnabled() && button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        return qobject_cast<AssistantSheet *>(QApplication::activeModalWidget());
    }
    static QPushButton *button(AssistantSheet *sheet, const char *name) { return sheet->findChild<QPushButton *>(name); }
    static QLabel *label(AssistantSheet *sheet, const char *name) { return sheet->findChild<QLabel *>(name); }
    // Returns the text as the view holds it, so a test sees exactly which fences and header lines
    // were left out or kept.
    static QString shownSQL(AssistantSheet *sheet)
    {
        return sheet->findChild<ReadOnlySQLView *>("assistant.answerSQL")->toPlainText();
    }
    // Types the request and presses Return once the engine reads as ready.
    static void ask(AssistantSheet *sheet, const QString &request)
    {
        // The request is typed before the wait because "Chiedi" needs both a request and an engine
        // that has passed its check; with an empty field the button would not become enabled.
        auto *field = sheet->findChild<QPlainTextEdit *>("assistant.request");
        QTest::keyClicks(field, request);
        // A failed ASSERT leaves only this helper, not the test that called it. The test then goes
        // on without a request having been sent and fails at its next wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return button(sheet, "assistant.send")->isEnabled(); }, 10000));
        QTest::keyClick(field, Qt::Key_Return);
    }
};

// Covers the whole path of a written query: two exchanges with the peer, the server's check after
// each answer, and the insertion.
TEST(AssistantSheet, StreamsRepairsShowsTheVerdictAndInsertsAtTheCaret)
{
    AssistantWindow window;
    // Replies are taken in the order they are queued. The first names the column "nme", which the
    // table lacks, so EXPLAIN rejects it and a repair request goes out on its own; that request
    // receives the second reply, with "name". The first statement is also split between two
    // pieces, so it is whole only once they are joined.
    window.peer.queueChat(OllamaPeer::answer({"```sql\nSELECT nme", " FROM people\n```"}));
    window.peer.queueChat(OllamaPeer::answer({"```sql\n-- chart: bar\nSELECT name FROM people\n```"}));
    auto *sheet = window.open();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(AssistantWindow::label(sheet, "assistant.engine")->text(), "Sul computer, con Ollama · qwen3:8b");
    EXPECT_EQ(AssistantWindow::button(sheet, "assistant.send")->text(), "Chiedi");
    AssistantWindow::ask(sheet, "i nomi");
    // Waiting for the verdict covers both exchanges, since it belongs to the repaired answer. The
    // statement shown below has lost its fences and also the "-- chart: bar" line, which is read
    // as an instruction and not as part of the SQL.
    PELMAR_WAIT_UNTIL(AssistantWindow::label(sheet, "assistant.verdict")->isVisible(), 15000);
    EXPECT_EQ(AssistantWindow::label(sheet, "assistant.verdict")->text(),
              "\u2713 Controllata dal server con EXPLAIN: nomi e sintassi validi.");
    EXPECT_EQ(AssistantWindow::shownSQL(sheet), "SELECT name FROM people");
    EXPECT_EQ(AssistantWindow::button(sheet, "assistant.send")->text(), "Di nuovo");
    // The system prompt described the table from the catalogue.
    const auto firstBody = window.peer.chatBodies().at(0);
    // Body 0 is the user's own request; the repair is the one after it. The types appear in
    // capitals, although the table was created with "integer" and "text".
    EXPECT_NE(firstBody.find("- people(id INTEGER, name TEXT)"), std::string::npos) << firstBody;

    auto *editor = window.view->editor();
    // textCursor() returns a copy, so moving it changes nothing on screen until setTextCursor()
    // hands it back. With the caret after "-- prima\n", the insertion must give that line followed
    // by the statement.
    QTextCursor caret = editor->textCursor();
    caret.movePosition(QTextCursor::End);
    editor->setTextCursor(caret);
    // Closing may delete the sheet, which would leave the plain pointer dangling. The QPointer
    // turns null in that case, so the wait accepts either a deleted sheet or a hidden one.
    QPointer<AssistantSheet> guarded(sheet);
    QTest::mouseClick(AssistantWindow::button(sheet, "assistant.insert"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!guarded || !guarded->isVisible(), 5000);
    PELMAR_WAIT_UNTIL(window.query->text() == "-- prima\nSELECT name FROM people", 5000);
    EXPECT_FALSE(window.query->isRunning());
    EXPECT_TRUE(window.query->messages().empty()); // inserted, never run
}

// A dashboard panel's editor opens the assistant with the panel instructions; "Inserisci" hands
// the editor the statement, the title and the chart of the answer and runs nothing; the user's
// trial then settles the kind.
TEST(AssistantSheet, APanelEditorTakesTheProposalsStatementTitleAndKind)
{
    AssistantWindow window;
    // The answer carries three things in one block: the title between « and », the chart kind, and
    // the statement. After "Inserisci" each must land in its own place, with the quotation marks
    // gone from the title and both header lines gone from the SQL.
    window.peer.queueChat(OllamaPeer::answer(
        {"```sql\n-- Titolo: «Persone per id»\n-- chart: value\n", "SELECT name, id FROM people ORDER BY id\n```"}));
    ASSERT_FALSE(window.workspace->openDashboard());
    DashboardView dashboard(*dashboardOf(*window.workspace));
    dashboard.resize(900, 700);
    dashboard.show();
    // The add button opens the editor on a panel that does not exist yet, which is why the prompt
    // checked below must not state a current kind.
    QTest::mouseClick(dashboard.addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(dashboard.editor(), 5000);
    PanelEditorSheet *editor = dashboard.editor();
    QTest::mouseClick(editor->assistantButton(), Qt::LeftButton);
    auto *sheet = qobject_cast<AssistantSheet *>(QApplication::activeModalWidget());
    ASSERT_TRUE(sheet);
    AssistantWindow::ask(sheet, "i nomi");
    PELMAR_WAIT_UNTIL(AssistantWindow::label(sheet, "assistant.verdict")->isVisible(), 15000);
    const auto body = window.peer.chatBodies().at(0);
    EXPECT_NE(body.find("It is for a dashboard panel refreshed automatically"), std::string::npos) << body;
    EXPECT_EQ(body.find("The panel is now"), std::string::npos) << body; // a new panel: no kind line

    QPointer<AssistantSheet> guarded(sheet);
    QTest::mouseClick(AssistantWindow::button(sheet, "assistant.insert"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!guarded || !guarded->isVisible(), 5000);
    // The editor takes over all three parts as soon as the sheet is gone. A trial still at "none"
    // shows that taking the proposal ran no query, so the kind is for now simply the one the
    // answer asked for.
    EXPECT_EQ(editor->editor()->sql(), "SELECT name, id FROM people ORDER BY id");
    EXPECT_EQ(editor->titleField()->text(), "Persone per id");
    EXPECT_EQ(editor->trial().kind, PanelTrial::Kind::none);
    EXPECT_EQ(editor->panel().kind, PanelKind::value);
    // Two rows of a name and a number: a counter cannot show them, bars can.
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    // The trial returns (Ada, 1) and (Bruno, 2), and passing it moves the kind from value to bar:
    // the data the server really returned outweighs the kind the answer proposed.
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed, 10000);
    EXPECT_EQ(editor->panel().kind, PanelKind::bar);
}

TEST(AssistantSheet, AnEngineFailureShowsInTheProblemLine)
{
    AssistantWindow window;
    // A reply with status 500 and no pieces: the request fails before any text of an answer
    // arrives.
    window.peer.queueChat(OllamaPeer::Reply{500, {}, false});
    auto *sheet = window.open();
    ASSERT_TRUE(sheet);
    AssistantWindow::ask(sheet, "qualcosa");
    auto *problem = AssistantWindow::label(sheet, "assistant.problem");
    // Both conditions are needed, because the checks that follow are about the final state: no
    // verdict and nothing to insert once the request is over.
    PELMAR_WAIT_UNTIL(problem->isVisible() && !sheet->model().isWorking(), 15000);
    EXPECT_EQ(problem->text(), "\u26A0 Ollama: Ollama ha risposto con il codice 500.");
    EXPECT_FALSE(AssistantWindow::label(sheet, "assistant.verdict")->isVisible());
    EXPECT_FALSE(AssistantWindow::button(sheet, "assistant.insert")->isVisible());
}

// The reply is built so that it cannot end by itself; only closing the sheet can end the request.
TEST(AssistantSheet, ClosingStopsTheStreamingRequestAtTheServer)
{
    AssistantWindow window;
    auto stalled = OllamaPeer::answer({"```sql\nSELECT id"});
    // answer() ends its pieces with Ollama's closing line. Without that line and with the stall
    // set, the peer sends the start of the statement and then keeps the connection open.
    stalled.chunks.pop_back();
    stalled.stall = true;
    window.peer.queueChat(stalled);
    auto *sheet = window.open();
    ASSERT_TRUE(sheet);
    AssistantWindow::ask(sheet, "gli id");
    // Text on screen proves that the stream is under way before the sheet is closed; closing
    // earlier could end the test without a running request to stop. It also shows that an
    // unfinished block is already displayed while it arrives.
    PELMAR_WAIT_UNTIL(AssistantWindow::shownSQL(sheet).contains("SELECT id"), 15000);
    EXPECT_FALSE(AssistantWindow::button(sheet, "assistant.send")->isEnabled());
    EXPECT_FALSE(AssistantWindow::button(sheet, "assistant.insert")->isVisible());
    QTest::mouseClick(AssistantWindow::button(sheet, "assistant.close"), Qt::LeftButton);
    // The peer sees the connection drop, so the request really ended at the server and was not
    // just hidden with the sheet. The editor must still hold its starting text.
    EXPECT_TRUE(window.peer.waitForHangUp());
    EXPECT_EQ(window.query->text(), "-- prima\n");
}

TEST(AssistantSheet, AnExplanationIsShownAsPlainTextAndNeverRun)
{
    AssistantWindow window;
    // The explanation is about the editor's statement, so the text is set before the sheet opens.
    // No request is typed: for this task the statement alone is enough to send.
    window.query->setEditorText("SELECT id FROM people");
    window.peer.queueChat(OllamaPeer::answer({"<b>Legge</b> gli id ", "di <a href='x'>people</a>."}));
    auto *sheet = window.open();
    ASSERT_TRUE(sheet);
    QTest::mouseClick(AssistantWindow::button(sheet, "assistant.task.1"), Qt::LeftButton);
    EXPECT_EQ(sheet->model().task(), AssistantTask::explain);
    auto *send = AssistantWindow::button(sheet, "assistant.send");
    PELMAR_WAIT_UNTIL(send->isEnabled(), 10000);
    QTest::mouseClick(send, Qt::LeftButton);
    auto *text = sheet->findChild<QPlainTextEdit *>("assistant.answerText");
    PELMAR_WAIT_UNTIL(!sheet->model().isWorking() && text->isVisible(), 15000);
    // The tags must come through letter by letter. Had the view read the answer as HTML,
    // toPlainText() would return the words without them.
    EXPECT_EQ(text->toPlainText(), "<b>Legge</b> gli id di <a href='x'>people</a>.");
    EXPECT_FALSE(AssistantWindow::button(sheet, "assistant.insert")->isVisible());
    const auto body = window.peer.chatBodies().at(0);
    // The body is the raw JSON of the request, where a line break is written as a backslash and an
    // n; hence the doubled backslash in the expected text.
    EXPECT_NE(body.find("what this query does and whether it has performance problems:\\nSELECT id FROM people"),
              std::string::npos)
        << body;
    EXPECT_TRUE(window.query->messages().empty());
}

// The peak resident memory of this process, in kB.
long peakMemory()
{
    // Linux keeps the high-water mark of the resident memory in the VmHWM line of this file. The
    // label is six characters long, so substr(6) leaves the number with blanks before it and the
    // unit after it; stol skips the blanks and stops at the unit, turning "VmHWM:   5120 kB" into
    // 5120. The result is 0 when the line is not found.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
}

// A hostile peer streams an answer a character at a time, 200,000 pieces: the sheet takes a state
// per interval at most (never one per piece), the memory stays flat, and the whole answer shows.
TEST(AssistantSheet, AnAnswerOfManyPiecesReachesTheSheetPacedAndWhole)
{
    AssistantWindow window;
    window.query->setEditorText("SELECT id FROM people");
    constexpr std::size_t pieces = 200000;
    window.peer.queueChat(OllamaPeer::answer(std::vector<std::string>(pieces, "x")));
    auto *sheet = window.open();
    ASSERT_TRUE(sheet);
    QTest::mouseClick(AssistantWindow::button(sheet, "assistant.task.1"), Qt::LeftButton);
    auto *send = AssistantWindow::button(sheet, "assistant.send");
    PELMAR_WAIT_UNTIL(send->isEnabled(), 10000);
    int updates = 0;
    QString last;
    // The signal also fires for changes that leave the answer as it was, such as the start or the
    // end of the work. Comparing with the last text counts only the states that brought new text.
    QObject::connect(&sheet->model(), &AssistantSheetModel::changed, [&] {
        if (sheet->model().answer() != last) {
            ++updates;
            last = sheet->model().answer();
        }
    });
    // Taken after the window is up and the reply is queued, so the cost of those does not count.
    // The peak never falls, which means the difference at the end is the growth during the answer,
    // in kB; the bound of 300 * 1024 is 300 MB.
    const long memoryBefore = peakMemory();
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(send, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!sheet->model().isWorking(), 60000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(sheet->model().problem()) << sheet->model().problem()->toStdString();
    EXPECT_FALSE(sheet->model().isPartial());
    EXPECT_EQ(sheet->findChild<QPlainTextEdit *>("assistant.answerText")->toPlainText(), QString(pieces, 'x'));
    EXPECT_GE(updates, 1);
    // Dividing two durations gives a whole number of intervals: an answer that took 2 s allows
    // 2000 / 50 + 3 = 43 states, against 200,000 pieces received. The bound grows with the time
    // taken, so a slow machine does not fail it.
    EXPECT_LE(updates, int(elapsed / std::chrono::milliseconds(50)) + 3) << "one state per interval at most";
    // A copy of the answer per piece, or a queued event per piece, would take gigabytes.
    EXPECT_LT(peakMemory() - memoryBefore, 300 * 1024);
}

// An answer that ends short (the stream closed before Ollama's last line, or past the length
// bound) stays shown, is marked as incomplete and is no proposal: "Inserisci" is not offered and
// the editor never receives it.
TEST(AssistantSheet, APartialAnswerIsShownAsSuchAndCannotBeInserted)
{
    // Without the closing line and without a stall, the stream simply ends after "FROM people".
    // The statement looks complete, yet nothing confirms that it is.
    auto cut = OllamaPeer::answer({"```sql\nSELECT name", " FROM people"});
    cut.chunks.pop_back();
    std::vector<std::string> endless{"```sql\nSELECT 1 "};
    // The opening piece has 16 characters and 300,000 more follow, which takes the answer past the
    // 256 kB limit while its block is still open.
    endless.insert(endless.end(), 300000, "x");
    const struct {
        const char *name;
        OllamaPeer::Reply reply;
        QString problem;
        QString shownStart;
    } cases[] = {
        {"cut", cut, "\u26A0 Ollama: la risposta si è interrotta prima della fine ed è incompleta.",
         "```sql\nSELECT name FROM people"},
        {"too long", OllamaPeer::answer(endless),
         "\u26A0 La risposta ha superato 256 kB ed è stata fermata lì: è incompleta.", "```sql\nSELECT 1 xxx"},
    };
    // Each case gets its own window, so neither a queued reply nor text in the editor carries over
    // from the one before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AssistantWindow window;
        window.peer.queueChat(c.reply);
        auto *sheet = window.open();
        ASSERT_TRUE(sheet);
        AssistantWindow::ask(sheet, "i nomi");
        PELMAR_WAIT_UNTIL(!sheet->model().isWorking() && sheet->model().problem(), 60000);
        EXPECT_EQ(AssistantWindow::label(sheet, "assistant.problem")->text(), c.problem);
        EXPECT_TRUE(sheet->model().isPartial());
        // A block that never closed is shown as it came.
        EXPECT_TRUE(AssistantWindow::shownSQL(sheet).startsWith(c.shownStart)) << AssistantWindow::shownSQL(sheet).left(80).toStdString();
        // size() counts UTF-16 units, which here equal bytes because the answer is plain ASCII, so
        // it can be compared directly with the stream's limit.
        EXPECT_LE(AssistantWindow::shownSQL(sheet).size(), qsizetype(AnswerStream::defaultLimit));
        auto *verdict = AssistantWindow::label(sheet, "assistant.verdict");
        EXPECT_TRUE(verdict->isVisible());
        EXPECT_EQ(verdict->text(),
                  "\u26A0 Risposta incompleta: l'IA si è fermata prima della fine, non si può inserire.");
        EXPECT_FALSE(AssistantWindow::button(sheet, "assistant.insert")->isVisible());
        EXPECT_FALSE(sheet->model().canInsert());
        // Called on the model directly, past the hidden button: the refusal has to hold in the
        // model itself and not only in what the sheet offers.
        sheet->model().insertProposal();
        EXPECT_EQ(window.query->text(), "-- prima\n");
        sheet->reject();
    }
}

// On the real PostgreSQL and MariaDB, development and read-only alike: a proposal that names a
// function of the server that changes it is never explained (PostgreSQL's planner runs an
// IMMUTABLE function while it plans a plain EXPLAIN, and its COPY ... TO PROGRAM created a file),
// as the workspace's one server-change check, with the catalogue's dangers, decides; a plain read
// of the same table is still checked.
TEST(AssistantSheet, AProposalThatWouldChangeTheServerIsNeverRunByTheCheck)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    PELMAR_REQUIRE_ENV("MYSQL_HOST");
    for (const DatabaseEngine engine : {DatabaseEngine::postgresql, DatabaseEngine::mariadb}) {
        for (const bool readOnly : {false, true}) {
            SCOPED_TRACE(std::string(displayName(engine)) + (readOnly ? " read-only" : ""));
            AssistantWindow window(engine, readOnly);
            // The functions live on a real server, so their names are unique to each pass. The
            // marker is a file that only the body of the PostgreSQL function creates; finding it
            // would mean the function ran.
            const std::string function = uniqueName("assistant_f");
            const std::filesystem::path marker =
                std::filesystem::temp_directory_path() / uniqueName("pelmar-explained");
            // Each engine gets a function whose run leaves a trace. On PostgreSQL the outer
            // function is declared IMMUTABLE and calls the inner one, which touches the marker
            // file. On MariaDB the function deletes the rows of the table, so a run would show in
            // the row count instead.
            const std::vector<std::string> made =
                engine == DatabaseEngine::postgresql
                    ? std::vector<std::string>{"CREATE FUNCTION " + function +
                                                   "_inner() RETURNS int LANGUAGE plpgsql AS $$BEGIN COPY (SELECT 1) "
                                                   "TO PROGRAM 'touch " + marker.string() + "'; RETURN 1; END$$",
                                               "CREATE FUNCTION " + function +
                                                   "() RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN " +
                                                   function + "_inner(); END$$"}
                    : std::vector<std::string>{"CREATE FUNCTION " + function +
                                               "() RETURNS int DETERMINISTIC MODIFIES SQL DATA BEGIN DELETE FROM " +
                                               window.table + "; RETURN 1; END"};
            // These statements go straight to the session and not through the workspace, so the
            // functions are created under the read-only profile too.
            for (const std::string &sql : made)
                ASSERT_TRUE(window.session->execute(sql, std::nullopt).hasValue()) << sql;
            // The first answer calls the function, the second is a plain read. Had the first been
            // explained and rejected, the second would have been fetched as its repair; the single
            // request body counted below rules that out.
            window.peer.queueChat(OllamaPeer::answer({"```sql\nSELECT name, " + function + "() FROM " + window.table +
                                                      "\n```"}));
            window.peer.queueChat(OllamaPeer::answer({"```sql\nSELECT name FROM " + window.table + "\n```"}));
            auto *sheet = window.open();
            ASSERT_TRUE(sheet);
            AssistantWindow::ask(sheet, "i nomi");
            // The work also reads as finished before it has begun, so the wait asks for an answer
            // as well.
            PELMAR_WAIT_UNTIL(!sheet->model().isWorking() && !sheet->model().answer().isEmpty(), 20000);
            EXPECT_FALSE(sheet->model().problem()) << sheet->model().problem()->toStdString();
            EXPECT_FALSE(sheet->model().verified());
            EXPECT_EQ(window.peer.chatBodies().size(), 1u); // nothing ran, so nothing to repair
            EXPECT_FALSE(std::filesystem::exists(marker));
            auto rows = window.session->execute("SELECT id FROM " + window.table, std::nullopt);
            ASSERT_TRUE(rows.hasValue());
            EXPECT_EQ(rows->rows.size(), 2u);
            // The next request's plain read passes the server's EXPLAIN.
            QTest::mouseClick(AssistantWindow::button(sheet, "assistant.send"), Qt::LeftButton);
            // The same request is sent again and now receives the second reply. Its check passing
            // shows that the earlier answer was left unchecked because of the function it calls,
            // not because checks are off for this engine or profile.
            PELMAR_WAIT_UNTIL(!sheet->model().isWorking() && sheet->model().verified(), 20000);
            EXPECT_EQ(sheet->model().verified(), true);
            sheet->reject();
            // Runs backwards through what was made, using the iterator only to know which name is
            // due: the outer function goes first, then on PostgreSQL the "_inner" one it calls.
            // MariaDB made a single function, so there is a single DROP.
            for (auto name = made.rbegin(); name != made.rend(); ++name)
                (void)window.session->execute("DROP FUNCTION " + function + (name == made.rbegin() ? "" : "_inner"),
                                              std::nullopt);
            std::filesystem::remove(marker);
        }
    }
}

// Works on the sheet's model without a window, to check which task it starts with and when it lets
// a request go.
TEST(AssistantSheet, WhatMaySendAndTheLastErrorTask)
{
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    auto session = *SQLiteSession::open(newSQLiteFile(folder.path / "x.db"));
    SQLWorkspaceModel workspace(session, session, workspaceProfile(DatabaseEngine::sqlite), settings);
    OllamaPeer peer;
    peer.setTags(200, R"({"models":[{"name":"m","size":1}]})");
    AssistantSettings(settings).setEngine(AssistantEngineKind::ollama);
    AssistantSettings(settings).setOllamaModel("m");
    (void)settings.set(AssistantSettings::ollamaAddressKey, peer.address());

    // An error message passed in at the start selects the error task; without one, as for the next
    // model, the task is to write a query.
    AssistantSheetModel failed({&workspace, "SELEC 1", QString("near \"SELEC\": syntax error"), {}, false, {}});
    EXPECT_EQ(failed.task(), AssistantTask::error);
    AssistantSheetModel model({&workspace, " \n ", std::nullopt, {}, false, {}});
    EXPECT_EQ(model.task(), AssistantTask::write);
    // The engine checks run in the background, so canSend() says nothing about the text until they
    // are through. Waiting for both models here makes every refusal below a matter of the request
    // or the statement.
    PELMAR_WAIT_UNTIL(!model.engineProblem() && failed.canSend(), 10000);
    // A request of spaces alone counts as empty, while one holding a line break does not. The
    // editor's statement is judged more strictly: " \n " has a line break too, and explaining it
    // is refused.
    model.setRequest("   ");
    EXPECT_FALSE(model.canSend());
    model.setRequest("\n");
    EXPECT_TRUE(model.canSend());
    model.setTask(AssistantTask::explain);
    EXPECT_FALSE(model.canSend()); // only blanks and line breaks
    // This model was given no error message and its statement is blank, so the error task has
    // nothing to send either.
    model.setTask(AssistantTask::error);
    EXPECT_FALSE(model.canSend());

    AssistantSettings(settings).setEngine(AssistantEngineKind::apple);
    // The engine is changed first and a new model made afterwards, so its check runs against the
    // system model. The reason it reports must be the shared text for a computer without one, and
    // it blocks sending.
    AssistantSheetModel unavailable({&workspace, "SELECT 1", std::nullopt, {}, false, {}});
    PELMAR_WAIT_UNTIL(unavailable.engineProblem().has_value(), 10000);
    EXPECT_EQ(*unavailable.engineProblem(), QString::fromUtf8(systemModelProblem.data(), systemModelProblem.size()));
    EXPECT_FALSE(unavailable.canSend());
    // The engines' checks still under way end while the peer and the settings they read are here.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
}

} // namespace

namespace {

// Follows the chosen model through three states of the server: a list without the chosen name, a
// list with no usable model, and no server at all. Only an answer from the server may change the
// choice.
TEST(OllamaWatch, TextsAndTheChosenModelKeptValid)
{
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    OllamaPeer peer;
    peer.setTags(200, R"({"models":[{"name":"llama3","size":4},{"name":"qwen3:8b","size":5}]})");
    (void)settings.set(AssistantSettings::ollamaAddressKey, peer.address());
    AssistantSettings(settings).setOllamaModel("gone");
    {
        // Before the first check returns, the text says that it is under way. Once the list
        // arrives the text is empty, and "gone", which is not in the list, has been replaced by
        // "qwen3:8b". The inner scope ends this watch before the peer's list changes.
        OllamaWatch watch(settings);
        EXPECT_EQ(watch.statusText(), "Controllo di Ollama in corso…");
        EXPECT_EQ(watch.interval(), 5000);
        PELMAR_WAIT_UNTIL(watch.status().has_value(), 10000);
        EXPECT_EQ(watch.statusText(), "");
        EXPECT_EQ(AssistantSettings(settings).ollamaModel(), "qwen3:8b");
    }
    // The server does list a model here, but an embedding one, which cannot answer requests. The
    // watch therefore reports that there are no models and clears the choice instead of moving it
    // to this one.
    peer.setTags(200, R"({"models":[{"name":"nomic-embed-text","size":1}]})");
    {
        OllamaWatch watch(settings);
        PELMAR_WAIT_UNTIL(watch.status().has_value(), 10000);
        EXPECT_TRUE(watch.statusText().contains("non ha modelli"));
        EXPECT_FALSE(AssistantSettings(settings).ollamaModel());
    }
    (void)settings.set(AssistantSettings::ollamaAddressKey, "http://127.0.0.1:1");
    AssistantSettings(settings).setOllamaModel("kept");
    // Nothing answers at the address just set, so the check completes with a status that says "not
    // running". That differs from having no status yet, which is why the wait is for a value and
    // the flag is read afterwards.
    OllamaWatch stopped(settings);
    PELMAR_WAIT_UNTIL(stopped.status().has_value(), 10000);
    EXPECT_FALSE(stopped.status()->running);
    EXPECT_EQ(AssistantSettings(settings).ollamaModel(), "kept"); // a stopped server changes no choice
}

} // namespace
