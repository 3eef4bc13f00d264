// The MongoDB window against the test peer, driven through its widgets: documents of every BSON
// type in the grid, a 5,000-document collection paged 100 at a time, an edit past character 300
// saved and found again, a document inserted once however often the button is pressed, a drop
// refused at the guard's question and then confirmed, and a hostile server whose broken replies
// end as error banners while the program and its other windows stay open.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/database_window/workspace_window.h"
#include "app/editor/definition_view.h"
#include "app/grid/data_grid_view.h"
#include "app/grid/json_text_view.h"
#include "app/kit/app_model.h"
#include "app/kit/elided_label.h"
#include "app/mongo/document_editor_sheet.h"
#include "app/mongo/mongo_panes.h"
#include "app/mongo/mongo_workspace_view.h"
#include "app/workspace/write_guard_prompt.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/mongo/document_update.h"
#include "drivers/mongo/mongo_session.h"
#include "tests/support/hostile_peers.h"
#include "tests/support/mongo_hostile_session.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Drives the MongoDB window by mouse and keyboard and checks the result both in its widgets and on
// the server, through a session the window does not share. A test seeds a collection with run(),
// stores a profile with saved(), opens the window on it, and waits in connected() until databases
// are listed; pick() and clickRow() then make the selection that the buttons act on. The window
// answers later than the click, so each step waits for a state before the next one reads it.
// Helpers with fatal assertions leave only themselves, which is why tests call them inside
// ASSERT_NO_FATAL_FAILURE.
struct MongoWindowFixture : ::testing::Test {
    // Declared before `app`: members go in reverse order, so the model is destroyed while its
    // directory still exists.
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    // googletest builds a new fixture for each test, so this name is made anew every time. Two
    // tests both fill a collection called "people" and rely on not sharing a database.
    std::string database = test::uniqueName("pm_window");
    // Null until server() is first called, then kept for the rest of the test.
    std::shared_ptr<MongoSession> direct;

    // The library, the settings and the icons lie in the temporary directory and secrets stay in
    // memory, so a run starts from an empty library.
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    // The profile has to be in the library before open(), which hands the window only its id. Each
    // call draws a new id, so two calls with the same port and database give two separate
    // connections.
    ConnectionProfile saved(int port, std::string profileDatabase)
    {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Documenti";
        profile.engine = DatabaseEngine::mongodb;
        profile.host = "127.0.0.1";
        profile.port = port;
        profile.database = std::move(profileDatabase);
        profile.tls = TLSMode::disabled;
        app->library().saveConnection(profile);
        return profile;
    }
    // Opens the direct session on first use and reuses it. The check is an EXPECT because a fatal
    // assertion returns without a value, which a function returning a reference cannot do.
    MongoSession &server()
    {
        if (!direct) {
            auto opened = MongoSession::open(ConnectParameters(
                DatabaseEngine::mongodb, WireEndpoint::tcp("127.0.0.1", test::envPort("MONGO_PORT")), "", std::nullopt,
                "", TLSMode::disabled, std::nullopt, {}, false));
            EXPECT_TRUE(opened.hasValue());
            direct = *opened;
        }
        return *direct;
    }
    // Runs one command in the test's own database, over the direct session. The server's error
    // text goes into the failure, so a bad seed document is told apart from a window that shows
    // the wrong thing.
    void run(const std::string &command)
    {
        auto done = server().runCommand(database, command);
        ASSERT_TRUE(done.hasValue()) << errorMessage(done.error());
    }
    // The caller owns the window and, as a local of the test, it goes before the fixture's model
    // that it refers to. The callback is empty: asking for another window does nothing here.
    std::unique_ptr<WorkspaceWindow> open(const ConnectionProfile &profile)
    {
        auto window = std::make_unique<WorkspaceWindow>(*app, profile.id, [](WindowKind, const std::optional<Uuid> &) {});
        window->resize(1100, 700);
        window->show();
        return window;
    }
    // Null as long as the window holds no such view, which is why connected() asks again and
    // again.
    static MongoWorkspaceView *view(WorkspaceWindow &window) { return window.findChild<MongoWorkspaceView *>(); }
    // Checks visibility and state first, since Qt ignores a click on a disabled widget and the
    // test would only fail later, at some wait. The null check comes before the second assertion,
    // which dereferences the pointer.
    static void click(QWidget *widget)
    {
        ASSERT_TRUE(widget);
        ASSERT_TRUE(widget->isVisible() && widget->isEnabled()) << widget->objectName().toStdString();
        QTest::mouseClick(widget, Qt::LeftButton);
    }
    // Selects a collection by clicking its item in the sidebar, then waits until the model has
    // followed.
    static void pick(MongoWorkspaceView &view, const std::string &database, const std::string &collection)
    {
        QTreeWidget *tree = view.sidebar();
        QTreeWidgetItem *found = nullptr;
        // Items are matched by the path they carry as data, for example "store/docs", not by their
        // visible label. The collections are the children of the top-level items, so exactly two
        // levels are searched.
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j)
                if (tree->topLevelItem(i)->child(j)->data(0, Qt::UserRole + 1).toString().toStdString() ==
                    database + "/" + collection)
                    found = tree->topLevelItem(i)->child(j);
        ASSERT_TRUE(found) << database << "/" << collection;
        // visualItemRect() is in viewport coordinates: for an item scrolled out of sight it lies
        // outside the viewport and the click below would miss.
        tree->scrollToItem(found);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(found).center());
        // Both halves are needed: just after the click isLoading() may still be false for the old
        // selection, and a changed selection alone does not mean its documents have come.
        PELMAR_WAIT_UNTIL(view.model().selection() == database + "/" + collection && !view.model().isLoading(), 20000);
        // Every reload the new selection started has answered.
        ASSERT_TRUE(test::waitForPoolSettled(20000));
    }
    // Clicks the first column of a row of the current page. The wait asks only that some document
    // is selected, not which one, so it proves something only when nothing was selected before;
    // the tests call it once after a pick().
    static void clickRow(MongoWorkspaceView &view, int row)
    {
        DataGridView *grid = view.grid();
        const QRect cell = grid->visualRect(grid->model()->index(row, 0));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
        PELMAR_WAIT_UNTIL(view.model().selectedDocument(), 5000);
    }
    // Finds the column by name, so a test need not know the order the model gave the columns. An
    // absent column yields a marker text instead of a failure: comparisons print it, and the test
    // of the BSON types uses it to ask whether a column exists at all.
    static QString shown(MongoWorkspaceView &view, int row, const std::string &column)
    {
        const auto &columns = view.model().columnNames();
        const auto at = std::find(columns.begin(), columns.end(), column);
        if (at == columns.end())
            return QStringLiteral("<no column>");
        return view.grid()->model()->index(row, int(at - columns.begin())).data().toString();
    }
    // The window once its collection `collection` shows.
    MongoWorkspaceView *connected(WorkspaceWindow &window)
    {
        MongoWorkspaceView *found = nullptr;
        // The assignment sits inside the condition so that the view is looked up again each time
        // it is evaluated. The lambda returns void, which lets an assertion macro leave with a
        // bare return although connected() itself returns a pointer.
        [&] { PELMAR_WAIT_UNTIL((found = view(window)) && !found->model().databases().empty(), 20000); }();
        return found;
    }
};

// One document with a field per type covers the cells; 5,000 small ones cover paging, filter, sort
// and refresh. The refresh part builds on the filter and sort left in place by the part before it.
TEST_F(MongoWindowFixture, EveryBsonTypeShowsAndFiveThousandDocumentsPageByHundreds)
{
    ASSERT_NO_FATAL_FAILURE(run(
        R"({ insert: "all", documents: [ { _id: ObjectId("65a1b2c3d4e5f60718293a4b"), text: "testo", int32: NumberInt(7),
             int64: NumberLong("9007199254740993"), double: 1.5, decimal: NumberDecimal("1.10"), yes: true,
             nothing: null, when: ISODate("2024-01-02T03:04:05Z"), bytes: BinData(0, "AQID"), pattern: /ab+/i,
             list: [1, 2], sub: { a: 1 }, stamp: Timestamp(1, 2) } ] })"));
    // The documents go in one insert command rather than 5,000. With n twice the _id, the values
    // run from 0 to 9998 and the content of any page can be worked out by hand.
    std::string big = R"({ insert: "big", documents: [)";
    for (int i = 0; i < 5000; ++i)
        big += (i ? "," : "") + std::string("{ _id: ") + std::to_string(i) + ", n: " + std::to_string(i * 2) + " }";
    ASSERT_NO_FATAL_FAILURE(run(big + "] }"));

    auto window = open(saved(test::envPort("MONGO_PORT"), database));
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(pick(*v, database, "all"));
    EXPECT_EQ(v->selectionLabel()->text().toStdString(), database + ".all");
    // The int64 is 2^53 + 1, the first whole number a double cannot hold: a detour through a
    // double would show 9007199254740992. The int32 and the double are written without any type
    // wrapper.
    const struct {
        const char *column;
        const char *text;
    } cells[] = {
        {"_id", "ObjectId('65a1b2c3d4e5f60718293a4b')"}, {"text", "testo"}, {"int32", "7"},
        {"int64", "9007199254740993"}, {"double", "1.5"}, {"yes", "true"}, {"sub", "{\"a\": 1}"},
    };
    for (const auto &cell : cells)
        EXPECT_EQ(shown(*v, 0, cell.column).toStdString(), cell.text) << cell.column;
    // For these types only the column's presence is asked, not its text. "nothing" holds null, and
    // a null field still has to make a column.
    for (const char *column : {"decimal", "when", "bytes", "pattern", "list", "stamp", "nothing"})
        EXPECT_NE(shown(*v, 0, column), QStringLiteral("<no column>")) << column;
    EXPECT_EQ(v->pageLabel()->text().toStdString(), "1–1 di 1");

    ASSERT_NO_FATAL_FAILURE(pick(*v, database, "big"));
    // The label counts from 1 and uses the Italian dot for thousands. On the first page there is
    // nothing to go back to, so the previous button is off.
    EXPECT_EQ(v->pageLabel()->text().toStdString(), "1–100 di 5.000");
    EXPECT_FALSE(v->previousButton()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(click(v->nextButton()));
    PELMAR_WAIT_UNTIL(v->pageLabel()->text() == QStringLiteral("101–200 di 5.000") && !v->model().isLoading(), 20000);
    // The grid's rows count within the page. Row 0 of the second page is _id 100 and row 99 is _id
    // 199, whose n is 398.
    EXPECT_EQ(shown(*v, 0, "_id").toStdString(), "100");
    EXPECT_EQ(shown(*v, 99, "n").toStdString(), "398");
    // The filter bar: a filter and a sort typed and run with Return go back to the first page.
    v->filterField()->setFocus();
    // Selecting everything first makes the typed text replace what the field already holds.
    v->filterField()->selectAll();
    QTest::keyClicks(v->filterField(), "{ n: { $gte: 9000 } }");
    v->sortField()->selectAll();
    QTest::keyClicks(v->sortField(), "{ n: -1 }");
    QTest::keyClick(v->sortField(), Qt::Key_Return);
    // n is at least 9000 from _id 4500 to 4999, which makes 500 documents, and descending order
    // puts 9998 first. The second page was showing before, so page 0 proves that running a filter
    // resets the position.
    PELMAR_WAIT_UNTIL(v->pageLabel()->text() == QStringLiteral("1–100 di 500") && !v->model().isLoading(), 20000);
    EXPECT_EQ(shown(*v, 0, "n").toStdString(), "9998");
    EXPECT_EQ(v->model().page(), 0);
    // The menu's "Aggiorna" is the one workspace action the window offers: the page again.
    const WorkspaceActions actions = window->workspaceActions();
    ASSERT_TRUE(actions.refresh);
    // An action that the window does not offer is left empty and tests false.
    EXPECT_FALSE(actions.runCurrent || actions.newQuery || actions.apply || actions.closeTab);
    // Written over the direct session, so the window learns of it only by reading again. 99999
    // passes the filter and sorts first: 501 documents with the new one on top shows that
    // refreshing keeps both filter and sort.
    ASSERT_NO_FATAL_FAILURE(run(R"({ insert: "big", documents: [ { _id: 9999, n: 99999 } ] })"));
    actions.refresh();
    PELMAR_WAIT_UNTIL(v->pageLabel()->text() == QStringLiteral("1–100 di 501") && !v->model().isLoading(), 20000);
    EXPECT_EQ(shown(*v, 0, "n").toStdString(), "99999");
}

TEST_F(MongoWindowFixture, ANarrowWindowShortensTheSelectionsNameNotTheModes)
{
    // Long enough that, together with the database's name, it cannot fit beside the mode buttons
    // at 800 pixels.
    const std::string collection = "una_raccolta_dal_nome_molto_lungo_per_una_finestra_stretta";
    ASSERT_NO_FATAL_FAILURE(run(R"({ insert: ")" + collection + R"(", documents: [ { _id: 1 } ] })"));
    auto window = open(saved(test::envPort("MONGO_PORT"), database));
    window->resize(800, 600);
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(pick(*v, database, collection));
    // A button at least as wide as its size hint shows its whole text, so the space has to come
    // from the name beside it.
    for (auto mode : {MongoWorkspaceModel::Mode::documents, MongoWorkspaceModel::Mode::indexes,
                      MongoWorkspaceModel::Mode::command})
        EXPECT_GE(v->modeButton(mode)->width(), v->modeButton(mode)->sizeHint().width())
            << v->modeButton(mode)->text().toStdString();
    // The label keeps the full name in text() and exposes what is drawn through shownText(); only
    // the second may end in an ellipsis.
    auto *name = qobject_cast<ElidedLabel *>(v->selectionLabel());
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text().toStdString(), database + "." + collection);
    EXPECT_TRUE(name->shownText().endsWith(QStringLiteral("…"))) << name->shownText().toStdString();
}

TEST_F(MongoWindowFixture, AnEditPastCharacter300IsSavedAndFoundAgain)
{
    // 400 characters against a grid that cuts at 300: saving the cut text instead of the whole
    // would lose the last hundred.
    const std::string longText(400, 'x');
    ASSERT_NO_FATAL_FAILURE(run(R"({ insert: "notes", documents: [ { _id: 1, body: ")" + longText + R"(", n: 1 } ] })"));
    auto window = open(saved(test::envPort("MONGO_PORT"), database));
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(pick(*v, database, "notes"));
    // Row 0, column 1: _id takes column 0 and body follows it.
    const std::string cut = *v->model().value(0, 1).stringValue();
    // The size is in bytes. The kept characters are ASCII, one byte each, and the ellipsis adds
    // its own UTF-8 length, so the cell holds 303 bytes.
    EXPECT_EQ(cut.size(), 300 + std::string("…").size()) << "the grid shows the cut text: " << cut;
    ASSERT_NO_FATAL_FAILURE(clickRow(*v, 0));
    ASSERT_NO_FATAL_FAILURE(click(v->editButton()));
    // editorSheet() is null while no sheet is open, so the pointer is tested before its
    // visibility.
    PELMAR_WAIT_UNTIL(v->editorSheet() && v->editorSheet()->isVisible(), 5000);
    DocumentEditorSheet *sheet = v->editorSheet();
    QString text = sheet->editor()->toPlainText();
    ASSERT_TRUE(text.contains(QString::fromStdString(longText))) << "the editor holds the whole value";
    std::string edited = longText;
    // Index 350 lies in the part the grid does not show, so only an editor that works on the whole
    // value can change it.
    edited[350] = 'Y';
    text.replace(QString::fromStdString(longText), QString::fromStdString(edited));
    sheet->editor()->setPlainText(text);
    ASSERT_NO_FATAL_FAILURE(click(sheet->confirmButton()));
    // The sheet goes away once the write has been accepted; a refused one stays open with its
    // error, as other tests here check.
    PELMAR_WAIT_UNTIL(!v->editorSheet(), 20000);
    // An exact match on all 400 characters: a value cut on its way, or left unchanged, would be
    // found zero times.
    auto found = server().find(database, "notes", R"({ body: ")" + edited + R"(" })", "{}", 0, 10);
    ASSERT_TRUE(found.hasValue());
    EXPECT_EQ(found->size(), 1u) << "the change after character 300 reached the server";
}

// Through the editor's own text: changing one field leaves a text of a no-break space and a line
// separator, and a double, as stored; changing the _id is refused in the sheet, which stays open.
TEST_F(MongoWindowFixture, AnEditChangesOnlyTheEditedFieldAndRefusesAnIdChange)
{
    ASSERT_NO_FATAL_FAILURE(
        run(R"({ insert: "odd", documents: [ { _id: 1, s: "x\u00a0y\u2028z\u2029w", d: 2.0, n: 0 } ] })"));
    // Reads the document back over the direct session. On failure it returns an empty row, so the
    // comparisons that follow fail without touching an element that is not there.
    const auto stored = [&] {
        auto found = server().find(database, "odd", "{_id: 1}", "{}", 0, 1);
        EXPECT_TRUE(found.hasValue() && found->size() == 1u);
        return found.hasValue() && !found->empty() ? (*found)[0] : DocumentRow{};
    };
    const DocumentRow before = stored();
    auto window = open(saved(test::envPort("MONGO_PORT"), database));
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(pick(*v, database, "odd"));
    ASSERT_NO_FATAL_FAILURE(clickRow(*v, 0));
    ASSERT_NO_FATAL_FAILURE(click(v->editButton()));
    PELMAR_WAIT_UNTIL(v->editorSheet() && v->editorSheet()->isVisible(), 5000);
    DocumentEditorSheet *sheet = v->editorSheet();
    QString text = sheet->editor()->toPlainText();

    // Works on a copy, so that the second save below can start from the editor's original text
    // with the _id intact.
    QString moved = text;
    moved.replace(QStringLiteral("\"_id\": 1"), QStringLiteral("\"_id\": 2"));
    sheet->editor()->setPlainText(moved);
    ASSERT_NO_FATAL_FAILURE(click(sheet->confirmButton()));
    // The refusal must show its reason in the sheet and leave the stored bytes exactly as they
    // were. Comparing BSON rather than text also catches a changed type.
    PELMAR_WAIT_UNTIL(sheet->errorLabel()->isVisible(), 10000);
    EXPECT_EQ(sheet->errorLabel()->text().toStdString(), mongo_update::idChangeMessage);
    EXPECT_EQ(stored().bson, before.bson);

    text.replace(QStringLiteral("\"n\": 0"), QStringLiteral("\"n\": 1"));
    // Typed without a decimal point on purpose. The field was a double, and the text expected at
    // the end has 3.0: the edit keeps the number's type instead of turning it into an integer.
    text.replace(QStringLiteral("\"d\": 2.0"), QStringLiteral("\"d\": 3"));
    sheet->editor()->setPlainText(text);
    ASSERT_NO_FATAL_FAILURE(click(sheet->confirmButton()));
    PELMAR_WAIT_UNTIL(!v->editorSheet(), 20000);
    // Only n and d differ from what was inserted. The special characters appear as escapes, so one
    // lost or replaced in the editor would show here.
    EXPECT_EQ(stored().json,
              "{\n  \"_id\": 1,\n  \"s\": \"x\\u00a0y\\u2028z\\u2029w\",\n  \"d\": 3.0,\n  \"n\": 1\n}");
}

// A document too large to edit opens its first part read-only, with its size, and cannot be saved.
TEST_F(MongoWindowFixture, ADocumentTooLargeToEditShowsItsStartReadOnly)
{
    const std::string big(3'000'000, 'b');
    ASSERT_NO_FATAL_FAILURE(run(R"({ insert: "large", documents: [ { _id: 1, body: ")" + big + R"(" } ] })"));
    auto window = open(saved(test::envPort("MONGO_PORT"), database));
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(pick(*v, database, "large"));
    ASSERT_NO_FATAL_FAILURE(clickRow(*v, 0));
    ASSERT_NO_FATAL_FAILURE(click(v->editButton()));
    PELMAR_WAIT_UNTIL(v->editorSheet() && v->editorSheet()->isVisible(), 5000);
    DocumentEditorSheet *sheet = v->editorSheet();
    EXPECT_TRUE(sheet->editor()->isReadOnly());
    // The body is ASCII, so characters and bytes count the same and the text can be held against
    // the byte limit, with two characters of allowance.
    EXPECT_LE(std::size_t(sheet->editor()->toPlainText().size()), DocumentEditorSheet::shownPrefixBytes + 2);
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    // Found by its object name, as the sheet has no accessor in use here for this note.
    auto *note = sheet->findChild<QLabel *>("mongo.editor.tooLarge");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->text().startsWith(QStringLiteral("Documento di 3 MB:"))) << note->text().toStdString();
    // Confirming is disabled, so the sheet is closed by rejecting it, and it must then disappear
    // from the view as well.
    sheet->reject();
    PELMAR_WAIT_UNTIL(!v->editorSheet(), 5000);
}

// A second press while the first write is under way must not insert again. The text has no _id, so
// a repeated insert would not be stopped by a duplicate key: the server's count is the real proof.
TEST_F(MongoWindowFixture, InsertWritesOnceHoweverOftenItIsPressed)
{
    ASSERT_NO_FATAL_FAILURE(run(R"({ insert: "people", documents: [ { _id: 1, name: "Ada" } ] })"));
    auto window = open(saved(test::envPort("MONGO_PORT"), database));
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(pick(*v, database, "people"));
    ASSERT_NO_FATAL_FAILURE(click(v->newDocumentButton()));
    PELMAR_WAIT_UNTIL(v->editorSheet() && v->editorSheet()->isVisible(), 5000);
    DocumentEditorSheet *sheet = v->editorSheet();
    EXPECT_EQ(sheet->confirmButton()->text().toStdString(), "Inserisci");
    EXPECT_EQ(sheet->editor()->toPlainText().toStdString(), "{\n  \n}");
    // Unquoted keys and single quotes are accepted, so the text need not be strict JSON.
    sheet->editor()->setPlainText(QStringLiteral("{ name: 'Grace' }"));
    // Pressed directly rather than through click(), which would fail the test at the second press,
    // when the button is disabled. The first press is handled before mouseClick() returns, so the
    // button's state can be checked at once.
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet->confirmButton()->isEnabled()) << "the button waits for the write";
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    QTest::keyClick(sheet, Qt::Key_S, Qt::ControlModifier);
    PELMAR_WAIT_UNTIL(!v->editorSheet(), 20000);
    // Ada and Grace make two; waiting for the load to end keeps the count from being read halfway
    // through a reload.
    PELMAR_WAIT_UNTIL(v->model().documents().size() == 2 && !v->model().isLoading(), 20000);
    auto counted = server().count(database, "people", R"({ name: "Grace" })");
    ASSERT_TRUE(counted.hasValue());
    EXPECT_EQ(*counted, 1);

    // Text that is no document stays in the sheet with the reader's reason.
    ASSERT_NO_FATAL_FAILURE(click(v->newDocumentButton()));
    PELMAR_WAIT_UNTIL(v->editorSheet() && v->editorSheet()->isVisible(), 5000);
    // Well-formed JSON, but an array: the refusal is about the kind of value, and it points at
    // character 1, the opening bracket.
    v->editorSheet()->editor()->setPlainText(QStringLiteral("[1, 2]"));
    ASSERT_NO_FATAL_FAILURE(click(v->editorSheet()->confirmButton()));
    PELMAR_WAIT_UNTIL(v->editorSheet()->errorLabel()->isVisible(), 10000);
    EXPECT_EQ(v->editorSheet()->errorLabel()->text().toStdString(),
              "JSON non valido (carattere 1): serve un oggetto { … }");
    // The unsaved text is the window's pending work: closing or quitting asks first.
    EXPECT_EQ(window->pendingWork().unsavedDocuments, 1);
    const auto question = window->model().pendingWorkQuestion(PendingWorkOccasion::quit);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->message.toStdString(), "Un documento in modifica non è stato salvato.");
    // Rejecting the sheet gives the text up, and with it the pending work: nothing is left to ask
    // about.
    v->editorSheet()->reject();
    PELMAR_WAIT_UNTIL(!v->editorSheet(), 5000);
    EXPECT_TRUE(window->pendingWork().isEmpty());
}

TEST_F(MongoWindowFixture, DeleteAsksFirstAndAReadOnlyConnectionOffersNoWrite)
{
    ASSERT_NO_FATAL_FAILURE(run(R"({ insert: "people", documents: [ { _id: 1, name: "Ada" }, { _id: 2 } ] })"));
    auto window = open(saved(test::envPort("MONGO_PORT"), database));
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(pick(*v, database, "people"));
    // Row 1, column 1: the name column exists because of the first document, and the second has no
    // value to put in it.
    EXPECT_TRUE(v->model().isMissing(1, 1)) << "the second document has no name";
    ASSERT_NO_FATAL_FAILURE(clickRow(*v, 0));
    ASSERT_NO_FATAL_FAILURE(click(v->deleteButton()));
    PELMAR_WAIT_UNTIL(v->deleteQuestion() && v->deleteQuestion()->isVisible(), 5000);
    EXPECT_NE(v->deleteQuestion()->informativeText().indexOf(QStringLiteral("1")), -1);
    // The button is looked up by object name, not by its label. If it were absent, click() would
    // report the null pointer.
    ASSERT_NO_FATAL_FAILURE(click(v->deleteQuestion()->findChild<QPushButton *>("mongo.deleteQuestion.delete")));
    PELMAR_WAIT_UNTIL(v->model().documents().size() == 1 && !v->model().isLoading(), 20000);
    auto counted = server().count(database, "people", "{}");
    ASSERT_TRUE(counted.hasValue());
    EXPECT_EQ(*counted, 1);

    // Saved first as a writable profile under a new id, then again under the same id with the flag
    // set, before a window opens on it. The first window stays open on its own connection.
    ConnectionProfile readOnly = saved(test::envPort("MONGO_PORT"), database);
    readOnly.isReadOnly = true;
    app->library().saveConnection(readOnly);
    auto second = open(readOnly);
    MongoWorkspaceView *r = connected(*second);
    ASSERT_TRUE(r);
    ASSERT_NO_FATAL_FAILURE(pick(*r, database, "people"));
    // A row is selected first, so that the disabled edit and delete buttons are due to the
    // read-only connection and not to a missing selection.
    ASSERT_NO_FATAL_FAILURE(clickRow(*r, 0));
    EXPECT_FALSE(r->newDocumentButton()->isEnabled());
    EXPECT_FALSE(r->editButton()->isEnabled());
    EXPECT_FALSE(r->deleteButton()->isEnabled());
    // Copying and finding only read, so they stay available.
    EXPECT_TRUE(r->copyButton()->isEnabled());
    EXPECT_TRUE(r->findButton()->isEnabled());
}

TEST_F(MongoWindowFixture, AGuardedDropIsRefusedAndThenConfirmed)
{
    ASSERT_NO_FATAL_FAILURE(run(R"({ insert: "victim", documents: [ { _id: 1 } ] })"));
    auto window = open(saved(test::envPort("MONGO_PORT"), database));
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(click(v->modeButton(MongoWorkspaceModel::Mode::command)));
    MongoCommandPane *pane = v->commandPane();
    ASSERT_TRUE(pane->isVisible());
    EXPECT_EQ(pane->header()->text().toStdString(), "Comando su " + database);
    // The name hidden behind an escape and a comment: the guard still sees a drop.
    pane->editor()->setPlainText(QStringLiteral(R"({ /* pulizia */ "dr\u006fp": "victim" })"));
    // First round: the question is answered with cancel, and the collection has to survive.
    ASSERT_NO_FATAL_FAILURE(click(pane->runButton()));
    PELMAR_WAIT_UNTIL(window->guardPrompt()->dialog() && window->guardPrompt()->dialog()->isVisible(), 5000);
    QDialog *question = window->guardPrompt()->dialog();
    // The message names the command as it reads after the escape is resolved, although "drop" is
    // nowhere in the typed text.
    EXPECT_NE(question->findChild<QLabel *>("writeGuard.message")->text().indexOf(QStringLiteral("«drop» può eliminare")),
              -1);
    ASSERT_NO_FATAL_FAILURE(click(question->findChild<QPushButton *>("writeGuard.cancel")));
    // Waits for background work to end, so that a drop started in spite of the refusal would
    // already have taken effect when the collections are listed.
    ASSERT_TRUE(test::waitForPoolSettled(10000));
    EXPECT_TRUE(pane->output()->toPlainText().isEmpty()) << "refused: nothing ran";
    auto listed = server().listCollections(database);
    ASSERT_TRUE(listed.hasValue());
    EXPECT_NE(std::find(listed->begin(), listed->end(), "victim"), listed->end());

    // Same text, run again: an earlier refusal is not remembered, and the guard asks anew.
    ASSERT_NO_FATAL_FAILURE(click(pane->runButton()));
    PELMAR_WAIT_UNTIL(window->guardPrompt()->dialog() && window->guardPrompt()->dialog()->isVisible(), 5000);
    ASSERT_NO_FATAL_FAILURE(click(window->guardPrompt()->dialog()->findChild<QPushButton *>("writeGuard.confirm")));
    // A MongoDB reply carries an "ok" field, so its appearance means the command came back from
    // the server.
    PELMAR_WAIT_UNTIL(pane->output()->toPlainText().contains(QStringLiteral("\"ok\"")), 20000);
    listed = server().listCollections(database);
    ASSERT_TRUE(listed.hasValue());
    EXPECT_EQ(std::find(listed->begin(), listed->end(), "victim"), listed->end());
}

// A stored document with values its text cannot carry (code, a symbol, undefined, a text that is
// not UTF-8), on a peer that keeps the bytes: the editor names them as read-only, and a field
// edited beside them is saved with every other element as it was.
TEST_F(MongoWindowFixture, TheEditorKeepsWhatItsTextCannotCarry)
{
    test::MongoHostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    // Built element by element with libbson, because the command text used in the other tests goes
    // through a reader of UTF-8 text.
    BsonDocument stored;
    BSON_APPEND_INT32(stored.get(), "_id", 1);
    bson_append_code(stored.get(), "c", -1, "return 1;");
    bson_append_symbol(stored.get(), "sym", -1, "simbolo", -1);
    bson_append_undefined(stored.get(), "u", -1);
    // The length is given as 3 because the bytes are not a valid text; the -1 used for the others
    // means "up to the terminating zero".
    bson_append_utf8(stored.get(), "s", -1, "a\xff\xfe", 3);
    // n must stay the last element: the expected bytes below are worked out from the end of the
    // document.
    BSON_APPEND_INT32(stored.get(), "n", 0);
    auto direct = test::openHostileMongo(peer.port());
    ASSERT_TRUE(direct);
    // Puts the document into the test peer with a command of its own, storePut, rather than an
    // insert.
    BsonDocument put;
    BSON_APPEND_INT32(put.get(), "storePut", 1);
    BSON_APPEND_DOCUMENT(put.get(), "document", stored.get());
    ASSERT_TRUE(direct->run(*put.get(), "store"));

    auto window = open(saved(peer.port(), "store"));
    MongoWorkspaceView *v = connected(*window);
    ASSERT_TRUE(v);
    ASSERT_NO_FATAL_FAILURE(pick(*v, "store", "docs"));
    ASSERT_NO_FATAL_FAILURE(clickRow(*v, 0));
    ASSERT_NO_FATAL_FAILURE(click(v->editButton()));
    PELMAR_WAIT_UNTIL(v->editorSheet() && v->editorSheet()->isVisible(), 5000);
    DocumentEditorSheet *sheet = v->editorSheet();
    auto *kept = sheet->findChild<QLabel *>("mongo.editor.kept");
    ASSERT_TRUE(kept);
    // Each field the text cannot carry must be named in the note; n, which the text does carry,
    // must not be.
    for (const char *name : {"«c»", "«sym»", "«u»", "«s»"})
        EXPECT_TRUE(kept->text().contains(QString::fromUtf8(name))) << name << " in " << kept->text().toStdString();
    EXPECT_FALSE(kept->text().contains(QStringLiteral("«n»")));
    QString text = sheet->editor()->toPlainText();
    text.replace(QStringLiteral("\"n\": 0"), QStringLiteral("\"n\": 1"));
    sheet->editor()->setPlainText(text);
    ASSERT_NO_FATAL_FAILURE(click(sheet->confirmButton()));
    PELMAR_WAIT_UNTIL(!v->editorSheet(), 20000);
    auto after = direct->find("store", "docs", "{}", "{}", 0, 1);
    ASSERT_TRUE(after && after->size() == 1u);
    std::string expected(reinterpret_cast<const char *>(bson_get_data(stored.get())), stored.get()->len);
    // BSON stores an int32 in four bytes, lowest first, so the fifth byte from the end takes the
    // new 1. The width does not change, so the length at the front of the document stays right
    // too.
    expected[expected.size() - 5] = '\x01'; // the last element's int32, before the closing zero
    EXPECT_EQ((*after)[0].bson, expected);
}

TEST_F(MongoWindowFixture, AHostileServerEndsInBannersAndTheOtherWindowsStayOpen)
{
    ASSERT_NO_FATAL_FAILURE(run(R"({ insert: "calm", documents: [ { _id: 1 } ] })"));
    // Opened before the hostile one and left alone meanwhile, so that its state at the end shows
    // whether the broken replies disturbed it.
    auto good = open(saved(test::envPort("MONGO_PORT"), database));
    MongoWorkspaceView *goodView = connected(*good);
    ASSERT_TRUE(goodView);
    test::MongoHostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    auto hostile = open(saved(peer.port(), "calm"));
    MongoWorkspaceView *v = connected(*hostile);
    ASSERT_TRUE(v);
    // Waits for an answer about this database, then checks that the answer is an empty list: a
    // finished listing is not the same as one still pending.
    PELMAR_WAIT_UNTIL(v->model().collections("endless"), 20000);
    EXPECT_TRUE(v->model().collections("endless")->empty()) << "the endless listing ended";
    // Both names are databases of the peer, each with its own kind of broken reply, and both must
    // end in the same message.
    for (const char *database : {"checksum", "overrun"}) {
        ASSERT_NO_FATAL_FAILURE(pick(*v, database, "docs"));
        PELMAR_WAIT_UNTIL(v->errorBanner()->isVisible(), 20000);
        EXPECT_NE(v->errorBanner()->message().indexOf(QStringLiteral("messaggio non valido")), -1)
            << v->errorBanner()->message().toStdString();
    }
    // A document nested 20,000 levels deep is refused in a banner; the program stays up.
    ASSERT_NO_FATAL_FAILURE(pick(*v, "deep", "docs"));
    // Visibility alone would not do, as the banner of the previous database may still be up; its
    // text has to be the one about nesting.
    PELMAR_WAIT_UNTIL(v->errorBanner()->isVisible() &&
                          v->errorBanner()->message().contains(QStringLiteral("annidato oltre 200 livelli")),
                      20000);
    EXPECT_TRUE(v->model().documents().empty());
    // A sound database on the same connection: the banner clears and both documents arrive, so one
    // broken reply does not spoil the window for good.
    ASSERT_NO_FATAL_FAILURE(pick(*v, "calm", "docs"));
    EXPECT_FALSE(v->errorBanner()->isVisible());
    EXPECT_EQ(v->model().documents().size(), 2u);
    EXPECT_TRUE(good->isVisible());
    // Being visible is not enough: the other window must still get an answer from its own server.
    goodView->model().reload();
    PELMAR_WAIT_UNTIL(!goodView->model().isLoading() && goodView->model().documents().size() == 1, 20000);
}

} // namespace
