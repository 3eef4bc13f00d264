// The MongoDB window's model as tables: the first selection, cell typing and absent fields, the
// column union, the header sort read and written, the danger text of commands as the server
// reads them, the page label and paging, the database the command pane runs on, the read-only
// refusal of a writing command, and a reload overtaken by a newer one dropping its reply.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/mongo/mongo_page.h"
#include "app/mongo/mongo_panes.h"
#include "app/mongo/mongo_workspace_model.h"
#include "app/kit/app_model.h"
#include "app/workspace/write_guard.h"
#include "core/safety/mongo_command_safety.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/fake_document_session.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// A test fills in the session's fields, and the profile's if needed, then calls model() and
// load(), and waits with settle() before it reads any result. Members are destroyed in reverse
// order of declaration, so the guard built from the settings goes before the AppModel, and the
// temporary directory goes last.
struct MongoModelFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    ConnectionProfile profile;
    std::shared_ptr<test::FakeDocumentSession> session = std::make_shared<test::FakeDocumentSession>();
    std::unique_ptr<WriteGuard> guard;

    // The library, settings and icons live under the temporary directory and the secrets in
    // memory, so a run neither reads nor changes the user's own data.
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        profile.id = Uuid::random();
        profile.name = "Documenti";
        profile.engine = DatabaseEngine::mongodb;
    }
    // The guard is built from the profile as it stands here, so changes to the profile must come
    // before this call. The model holds a raw pointer to that guard, and a second call replaces
    // the guard: a model from an earlier call must be gone or unused by then.
    std::unique_ptr<MongoWorkspaceModel> model()
    {
        guard = std::make_unique<WriteGuard>(profile, app->settings());
        return std::make_unique<MongoWorkspaceModel>(session, profile, guard.get());
    }
    // A fatal assertion leaves just the function it stands in, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    static void settle() { ASSERT_TRUE(test::waitForPoolSettled(10000)); }
};

TEST_F(MongoModelFixture, TheFirstSelectionFollowsTheProfileThenSkipsTheServersOwnDatabases)
{
    using Names = std::vector<std::string>;
    // A selection reads "database/collection", and nullopt means that nothing is selected. A
    // database named by the profile is binding: with "shop" in the profile and only "analytics"
    // listed, the model selects nothing rather than falling back to analytics/a.
    const struct Case {
        const char *name;
        Names databases;
        std::map<std::string, Names> collections;
        std::string profileDatabase;
        std::optional<std::string> selection;
    } cases[] = {
        {"the first user database", {"admin", "config", "local", "shop"}, {{"shop", {"orders", "users"}}}, "",
         "shop/orders"},
        {"only the server's own", {"admin", "config", "local"}, {{"admin", {"system.users"}}}, "", "admin/system.users"},
        {"the profile's database", {"analytics", "shop"}, {{"analytics", {"a"}}, {"shop", {"x"}}}, "shop", "shop/x"},
        {"a profile database not listed", {"analytics"}, {{"analytics", {"a"}}}, "shop", std::nullopt},
        {"a profile database without collections", {"shop"}, {}, "shop", std::nullopt},
        {"no databases", {}, {}, "", std::nullopt},
    };
    for (const Case &c : cases) {
        // A new session for each case keeps the finds recorded by earlier cases out of the check
        // for no finds below.
        session = std::make_shared<test::FakeDocumentSession>();
        session->databaseNames = c.databases;
        session->collectionNames = c.collections;
        profile.database = c.profileDatabase;
        auto m = model();
        m->load();
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(m->selection(), c.selection) << c.name;
        EXPECT_FALSE(m->error()) << c.name;
        if (!c.selection) {
            EXPECT_TRUE(session->findsSoFar().empty()) << c.name << ": no collection, no find";
        }
    }
}

TEST_F(MongoModelFixture, AFailedListingLeavesThatDatabaseEmptyAndTheOthersListed)
{
    session->databaseNames = {"a", "b"};
    session->collectionNames = {{"a", {"one"}}, {"b", {"two"}}};
    // The failure hits the collection listing of "b" alone. The model must still hold an entry for
    // "b", with an empty list, and must not report an error for the whole load.
    session->failingListings = {"b"};
    auto m = model();
    m->load();
    ASSERT_NO_FATAL_FAILURE(settle());
    // Both entries are checked before they are dereferenced below.
    ASSERT_TRUE(m->collections("a") && m->collections("b"));
    EXPECT_EQ(*m->collections("a"), std::vector<std::string>{"one"});
    EXPECT_TRUE(m->collections("b")->empty());
    EXPECT_FALSE(m->error());
    // Now the listing of databases itself fails on a model that is already loaded. That does set
    // the error, while the selection made by the first load stays.
    session->failDatabases = true;
    m->load();
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_TRUE(m->error());
    EXPECT_EQ(m->selection(), "a/one") << "a failed listing changes nothing else";
}

TEST(MongoPage, CellsAreTypedFromTheirDisplayText)
{
    // A string cut short for display opens with a quote but ends in an ellipsis. Without the
    // closing quote it is not unwrapped, so the cell keeps the whole text, opening quote included.
    const std::string longString = "\"" + std::string(300, 'x') + "…";
    // Quotes decide between text and number: "42" in quotes is text, bare 42 is a number. Only the
    // outer quotes are removed; escapes inside stay as displayed. Text that is not exactly a
    // number, such as 1,5 or a 7 with a leading space, is kept unchanged as text.
    const struct Case {
        std::string text;
        DBValue value;
    } cases[] = {
        {"42", DBValue::number("42")},
        {"-1.5e3", DBValue::number("-1.5e3")},
        {"\"42\"", DBValue::text("42")},
        {"\"\"", DBValue::text("")},
        {"\"a \\\"b\\\"\"", DBValue::text("a \\\"b\\\"")},
        {"ObjectId('65a1b2c3d4e5f60718293a4b')", DBValue::text("ObjectId('65a1b2c3d4e5f60718293a4b')")},
        {"ISODate('2024-01-02T03:04:05.000Z')", DBValue::text("ISODate('2024-01-02T03:04:05.000Z')")},
        {"{ \"a\": 1 }", DBValue::json("{ \"a\": 1 }")},
        {"[1, 2]", DBValue::json("[1, 2]")},
        {"true", DBValue::boolean(true)},
        {"false", DBValue::boolean(false)},
        {"null", DBValue::null()},
        {longString, DBValue::text(longString)},
        {"1,5", DBValue::text("1,5")},
        {" 7", DBValue::text(" 7")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cellValue(c.text), c.value) << c.text;
}

TEST(MongoPage, ColumnsAreTheUnionInOrderOfFirstAppearanceAndAbsentFieldsAreNotNull)
{
    DocumentRow first;
    first.fieldOrder = {"_id", "name"};
    first.fields = {{"_id", "1"}, {"name", "\"a\""}};
    DocumentRow second;
    // "age" comes before "name" here, yet it lands in the last column, because the first document
    // has already placed _id and name.
    second.fieldOrder = {"_id", "age", "name"};
    second.fields = {{"_id", "2"}, {"age", "null"}, {"name", "\"b\""}};
    const MongoPage page = makePage({first, second});
    EXPECT_EQ(page.columns, (std::vector<std::string>{"_id", "name", "age"}));
    // Index takes the row, then the column. Row 0 has no age, so its cell is empty text flagged as
    // missing; row 1 holds an explicit null, which is a null value and not missing. The flag is
    // what tells an absent field from an empty string.
    EXPECT_TRUE(page.missing[page.index(0, 2)]);
    EXPECT_EQ(page.cells[page.index(0, 2)], DBValue::text(""));
    EXPECT_FALSE(page.missing[page.index(1, 2)]);
    EXPECT_EQ(page.cells[page.index(1, 2)], DBValue::null());
    EXPECT_TRUE(makePage({}).columns.empty());
}

TEST(MongoPage, TheHeaderSortReadsOneStrictMember)
{
    // Descending needs a number equal to -1, so -1.0 counts but -0.5, 0 and "desc" read as
    // ascending. Unquoted keys, an array, empty text, and objects with no member or more than one
    // give no header sort.
    const struct Case {
        const char *sort;
        std::optional<GridSort> expected;
    } cases[] = {
        {R"({ "age": -1 })", GridSort{"age", false}},
        {R"({ "age": 1 })", GridSort{"age", true}},
        {R"({ "age": 0 })", GridSort{"age", true}},
        {R"({ "age": -1.0 })", GridSort{"age", false}},
        {R"({ "age": -0.5 })", GridSort{"age", true}},
        {R"({ "age": "desc" })", GridSort{"age", true}},
        {R"({ age: -1 })", std::nullopt},
        {"{}", std::nullopt},
        {R"({ "a": 1, "b": -1 })", std::nullopt},
        {"[1]", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gridSortOf(c.sort), c.expected) << c.sort;
    EXPECT_EQ(sortTextFor({"age", false}), R"({ "age": -1 })");
    // The field name holds a quote and a backslash, which must be escaped when written and come
    // back unchanged when read.
    const GridSort odd{"a\"b\\c", true};
    EXPECT_EQ(sortTextFor(odd), R"({ "a\"b\\c": 1 })");
    EXPECT_EQ(gridSortOf(sortTextFor(odd)), odd);
}

// Documents with equal sort values have no fixed order between finds, so paging by skip could
// repeat or lose some; ending on the unique _id prevents that. A sort that already names _id is
// returned as typed. Unquoted keys are accepted here, unlike in the header sort.
TEST(MongoPage, PagesAreSortedWithTheIdAsTieBreaker)
{
    EXPECT_EQ(pagedSort("{}"), R"({"_id": 1})");
    EXPECT_EQ(pagedSort("{ age: -1 }"), R"({"age": -1, "_id": 1})");
    EXPECT_EQ(pagedSort("{ _id: -1 }"), "{ _id: -1 }");
    EXPECT_EQ(pagedSort("{ age: "), "{ age: ") << "the session reports the text it cannot read";
}

TEST(MongoPage, TheDangerTextNamesTheCommandTheServerReads)
{
    const struct Case {
        const char *command;
        std::optional<std::string> danger;
    } cases[] = {
        {R"({ drop: "c" })", "«drop» può eliminare una collezione, un database o tutti i documenti."},
        {R"({ /* prima */ "dr\u006fp": "c" })", "«drop» può eliminare una collezione, un database o tutti i documenti."},
        {"// commento\n{ 'dropDatabase': 1 }",
         "«dropDatabase» può eliminare una collezione, un database o tutti i documenti."},
        {R"({ "delete": "c", deletes: [ { q: { }, limit: 0 } ] })",
         "«delete» può eliminare una collezione, un database o tutti i documenti."},
        {R"({ "delete": "c", deletes: [ { q: { a: 1 }, limit: 0 } ] })", std::nullopt},
        {R"({ find: "drop" })", std::nullopt},
        {R"({ "ping": 1, "drop": "c" })", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(commandDanger(c.command), c.danger) << c.command;
    EXPECT_EQ(MongoCommandSafety::commandName(R"({ /* x */ "dr\u006fp": 1 })"), "drop");
}

TEST_F(MongoModelFixture, ThePageLabelAndPagingFollowTheFindAndTheCount)
{
    session->databaseNames = {"shop"};
    session->collectionNames = {{"shop", {"orders"}}};
    // Pages count from zero and hold 100 rows, so page 2 skips 200 and shows 201–300. A failed
    // count merely drops the total from the label. Forward follows a full page rather than the
    // total: with exactly 100 documents page 0 still offers a next page, and page 1 is then empty.
    const struct Case {
        std::int64_t documents;
        int page;
        bool countFails;
        const char *label;
        bool next;
    } cases[] = {
        {37, 0, false, "1–37 di 37", false},      {37, 0, true, "1–37", false},
        {1234, 2, false, "201–300 di 1.234", true}, {100, 0, false, "1–100 di 100", true},
        {100, 1, false, "Nessun documento", false},
    };
    for (const Case &c : cases) {
        session->documentCount = c.documents;
        session->failCount = c.countFails;
        auto m = model();
        m->load();
        ASSERT_NO_FATAL_FAILURE(settle());
        m->setPage(c.page);
        m->reload();
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(m->pageLabel().toStdString(), c.label);
        EXPECT_EQ(m->canGoForward(), c.next) << c.label;
        EXPECT_EQ(m->canGoBack(), c.page > 0) << c.label;
        // The cases share one session and load() has already run a find of its own, so the last
        // recorded find is the one to check.
        EXPECT_EQ(session->findsSoFar().back().skip, c.page * 100);
        EXPECT_EQ(session->findsSoFar().back().limit, 100);
    }
    auto m = model();
    m->load();
    ASSERT_NO_FATAL_FAILURE(settle());
    m->setPage(3);
    // Changing the sort reloads without a call to reload() and returns to page 0, since position
    // 300 in the old order means nothing in the new one.
    m->setGridSort({"age", false});
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m->page(), 0);
    // The model keeps the sort as the header wrote it; the _id tie-breaker appears only in the
    // find that is sent.
    EXPECT_EQ(m->sort(), R"({ "age": -1 })");
    EXPECT_EQ(session->findsSoFar().back().skip, 0);
    EXPECT_EQ(session->findsSoFar().back().sort, R"({"age": -1, "_id": 1})");
}

TEST_F(MongoModelFixture, AReloadOvertakenByANewerOneDropsItsReply)
{
    session->databaseNames = {"shop"};
    session->collectionNames = {{"shop", {"orders"}}};
    session->documentCount = 500;
    auto m = model();
    m->load();
    ASSERT_NO_FATAL_FAILURE(settle());
    const std::size_t before = session->findsSoFar().size();
    // Finds are numbered from zero, so the count so far is the number of the next one, the find
    // for page 1, whose reply is held back.
    session->hold(before);
    m->setPage(1);
    m->reload();
    // The held find must have reached the session before the second reload starts; otherwise the
    // find for page 2 could take its number and be held instead.
    PELMAR_WAIT_UNTIL(session->findsSoFar().size() == before + 1, 10000);
    m->setPage(2);
    m->reload();
    // Page 2 skips 200 documents, so its first id is 200, where page 1 would begin at 100.
    PELMAR_WAIT_UNTIL(m->documents().size() == 100 && m->documents().front().idJSON == "200", 10000);
    // The count may or may not have arrived by now, so either state is accepted.
    EXPECT_TRUE(m->isLoading() || m->total()) << "the newer reload runs on to its count";
    // The reply for page 1 arrives only now, after page 2 is shown. It must neither replace the
    // rows nor leave the model marked as loading.
    session->release(before);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m->documents().front().idJSON, "200") << "the older page must not replace the newer one";
    EXPECT_FALSE(m->isLoading());
}

TEST_F(MongoModelFixture, TheCommandRunsOnTheDatabaseItsHeaderNames)
{
    // Neither database has collections, so nothing is selected and commands go to the first one
    // listed. Selecting a bare database name, without a collection, is enough to redirect them.
    session->databaseNames = {"analytics", "shop"};
    auto m = model();
    m->load();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_FALSE(m->selection());
    EXPECT_EQ(m->commandDatabase(), "analytics");
    EXPECT_EQ(MongoCommandPane::headerText(*m).toStdString(), "Comando su analytics");
    m->setSelection("shop");
    EXPECT_EQ(MongoCommandPane::headerText(*m).toStdString(), "Comando su shop");
    EXPECT_EQ(m->commandText(), R"({ "dbStats": 1 })");
}

TEST_F(MongoModelFixture, AWritingCommandOnAReadOnlyConnectionIsRefusedUnsent)
{
    // This must be set before model() builds the guard from the profile.
    profile.isReadOnly = true;
    session->databaseNames = {"shop"};
    auto m = model();
    m->load();
    ASSERT_NO_FATAL_FAILURE(settle());
    m->setCommandText(R"({ insert: "c", documents: [ {} ] })");
    m->runCommand();
    // The refusal is readable without settle(), because it is written before runCommand() returns.
    // The ping below does need the wait, and its reply replaces the refusal text.
    EXPECT_EQ(m->commandOutput(), "Bloccato: «Documenti» è in sola lettura e questo comando può modificare i dati.");
    m->setCommandText(R"({ ping: 1 })");
    m->runCommand();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(m->commandOutput(), "{}") << "a reading command runs on a read-only connection";
}

} // namespace
