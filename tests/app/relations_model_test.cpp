// The relations designer's model on the real servers: the tables of a PostgreSQL schema of 30
// tables with a self-reference, a composite key and a key to a same-named table of another
// schema; the links, the stored layout and its restore; and the cap of 80 tables on SQLite.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/workspace/safety_copies.h"
#include "app/relations/relations_model.h"
#include "app/workspace/write_guard.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/relations/relations_layout_file.h"
#include "core/settings/settings_store.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/server_client.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

// The layout the designer stored under `key`, read from its file beside the settings.
std::optional<RelationsLayoutFile::Layout> layoutIn(const SettingsStore &settings, const std::string &key)
{
    // Opens the layouts file anew on each call, so the caller compares with what was written and
    // not with what a model holds in memory.
    return RelationsLayoutFile(RelationsLayoutFile::beside(settings.file())).read(key);
}


// PostgreSQL folds unquoted names to lower case, and the designer compares names exactly. The
// names this test puts unquoted into SQL must therefore be lowered first, or later lookups by the
// same string would miss.
std::string lowered(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and a plain char may be negative.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Turns the asynchronous load into a blocking step. The callback sets a local flag, and the wait
// gives it up to 30 seconds; once it has run, the model must no longer report itself as loading.
void loadAndWait(RelationsModel &model)
{
    bool done = false;
    model.load([&] { done = true; });
    PELMAR_WAIT_UNTIL(done, 30000);
    EXPECT_FALSE(model.isLoading());
}

// Renders a link as text, so a two-column key reads "t02(a,b)->t01". Columns keep the order of the
// key, while the links are sorted, so a comparison does not depend on the order in which the model
// lists them.
std::vector<std::string> linkTexts(const RelationsModel &model)
{
    std::vector<std::string> out;
    for (const auto &link : model.links()) {
        std::string columns;
        for (const auto &column : link.columns)
            columns += (columns.empty() ? "" : ",") + column;
        out.push_back(link.from + "(" + columns + ")->" + link.to);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// Runs one schema through successive models over the same workspace and settings. The first loads
// and stores its arrangement, the second restores an edited copy of it, and the last ones read
// entries written by hand. The steps depend on each other: what one leaves in the layouts file is
// the input of the next.
TEST(RelationsModel, PostgresSchemaLinksAndStoredLayout)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string schema = lowered(uniqueName("rel"));
    const std::string other = lowered(uniqueName("relx"));
    std::string sql = "CREATE SCHEMA " + schema + "; CREATE SCHEMA " + other + ";";
    // Shares its name with a table of the main schema. If links were matched by table name alone,
    // t06's key would wrongly appear as t06->t05.
    sql += "CREATE TABLE " + other + ".t05 (id integer PRIMARY KEY);";
    sql += "CREATE TABLE " + schema + ".t00 (id integer PRIMARY KEY, parent_id integer REFERENCES " + schema +
           ".t00(id));";
    // The two-column primary key lets t02 reference it with a composite key, which must come out
    // as one link with two columns and not as two links.
    sql += "CREATE TABLE " + schema + ".t01 (a integer, b integer, PRIMARY KEY (a, b));";
    sql += "CREATE TABLE " + schema + ".t02 (id integer PRIMARY KEY, a integer, b integer, FOREIGN KEY (a, b) "
           "REFERENCES " + schema + ".t01 (a, b));";
    // Builds t03 to t29. t03 has just its id, t06 points to the other schema, and the rest get a
    // plain prev column, which becomes a key for some of them below.
    for (int i = 3; i < 30; ++i) {
        const std::string name = (i < 10 ? "t0" : "t") + std::to_string(i);
        sql += "CREATE TABLE " + schema + "." + name + " (id integer PRIMARY KEY";
        if (i == 6)
            sql += ", far integer REFERENCES " + other + ".t05(id)";
        else if (i >= 4)
            sql += ", prev integer";
        sql += ");";
    }
    // Adds a key to t08, t11, t14 and so on up to t29, eight tables in all. The step skips t06,
    // which has no prev column for the key to use.
    for (int i = 8; i < 30; i += 3)
        sql += "ALTER TABLE " + schema + ".t" + (i < 10 ? "0" : "") + std::to_string(i) + " ADD FOREIGN KEY (prev) "
               "REFERENCES " + schema + ".t00(id);";
    serverClient(DatabaseEngine::postgresql, sql);
    struct Cleanup {
        std::string sql;
        // Drops both schemas when the test ends, also when an ASSERT returns early. It is declared
        // before the sessions and the workspace, so these are destroyed first and the drop does
        // not run while they still exist.
        ~Cleanup() { serverClient(DatabaseEngine::postgresql, sql, {}, false); }
    } cleanup{"DROP SCHEMA " + schema + " CASCADE; DROP SCHEMA " + other + " CASCADE"};

    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    auto session = openPostgres(postgresParameters());
    auto browser = openPostgres(postgresParameters());
    ASSERT_TRUE(session && browser);
    SQLWorkspaceModel workspace(session, browser, workspaceProfile(DatabaseEngine::postgresql), settings);
    loadCatalogAndWait(workspace);
    // The schema change is asynchronous. The model is built only after it has finished, since its
    // storage key contains the current schema.
    bool moved = false;
    workspace.selectSchema(schema, [&] { moved = true; });
    PELMAR_WAIT_UNTIL(moved, 20000);
    ASSERT_EQ(workspace.currentSchema(), std::optional<std::string>(schema));

    RelationsModel model(workspace);
    EXPECT_EQ(model.positionsKey(),
              "relations." + workspace.profile().id.text() + "." + workspace.currentDatabase() + "." + schema);
    loadAndWait(model);
    ASSERT_EQ(model.tables().size(), 30u);
    // The self-reference and the composite key, plus the eight prev keys added in the loop, make
    // ten links. Sorting matches the order linkTexts returns.
    std::vector<std::string> expected = {"t00(parent_id)->t00", "t02(a,b)->t01"};
    for (int i = 8; i < 30; i += 3)
        expected.push_back("t" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "(prev)->t00");
    std::sort(expected.begin(), expected.end());
    // t06's key reaches t05 of the other schema: no link to this schema's t05.
    EXPECT_EQ(linkTexts(model), expected);
    EXPECT_EQ(model.table("T00"), nullptr) << "names compare exactly";

    // The first load arranged every card and flagged the layout.
    EXPECT_EQ(model.positions().size(), 30u);
    const auto layout = layoutIn(settings, model.positionsKey());
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->grid);
    // Points into the layout held by the optional above, so that optional has to outlive it.
    const Json *stored = &layout->positions;
    ASSERT_TRUE(stored->is_object());
    EXPECT_EQ(stored->size(), 30u);
    // The layout lives in its own file: the settings carry none of it.
    EXPECT_FALSE(settings.isStored(model.positionsKey()));
    // The grid flag once had a settings key of its own, the layout's key with ".grid" appended;
    // neither key may be left in the settings.
    EXPECT_FALSE(settings.isStored(model.positionsKey() + ".grid"));
    // The linked tables lead: t00 has the most neighbours, so its first leaf starts the rows.
    const auto order = RelationsGeometry::arrangementOrder(
        [&] {
            // The expected order is computed from the loaded tables and links with the same
            // geometry function, so the test does not hard-code which table comes first, only that
            // it sits at the top left corner.
            std::vector<std::string> names;
            for (const auto &table : model.tables())
                names.push_back(table.name());
            return names;
        }(),
        [&] {
            std::vector<std::pair<std::string, std::string>> pairs;
            for (const auto &link : model.links())
                pairs.emplace_back(link.from, link.to);
            return pairs;
        }());
    EXPECT_EQ(model.positions().at(order[0]), QPointF(64, 64));

    // A drag off the grid and a table forgotten: the next model snaps the one and places the other
    // below the lowest card, and drops the entry of a table that is gone, from the stored layout
    // too.
    model.setPosition("t00", QPointF(5.9, 10));
    // Works on a copy and hands the whole map back: t29 loses its place and an entry without a
    // table is added. The file then disagrees with the schema in both directions.
    CardPositions positions = model.positions();
    positions.erase("t29");
    positions["gone"] = QPointF(-10, 6);
    model.setPositions(positions);
    // A new model reads the stored layout when it is constructed, before any load. That is why t00
    // still has its raw place at first; snapping, pruning and placing happen in the load.
    RelationsModel again(workspace);
    EXPECT_EQ(again.positions().at("t00"), QPointF(5.9, 10));
    loadAndWait(again);
    // Places snap to multiples of 4: 5.9 is nearer to 4 than to 8, and 10, halfway between 8 and
    // 12, goes up to 12.
    EXPECT_EQ(again.positions().at("t00"), QPointF(4, 12));
    EXPECT_EQ(again.positions().count("gone"), 0u);
    const auto keptLayout = layoutIn(settings, model.positionsKey());
    ASSERT_TRUE(keptLayout && keptLayout->positions.is_object());
    const Json *kept = &keptLayout->positions;
    EXPECT_FALSE(kept->contains("gone"));
    // Thirty again: "gone" was removed and t29 was added back, in the file as well as in memory.
    EXPECT_EQ(kept->size(), 30u);
    // Finds the lowest bottom edge among the other cards, top plus a height that depends on the
    // number of columns. t29 is left out because its own place is what this value predicts: 64
    // from the left and 64 below that edge.
    double lowest = 0;
    for (const auto &table : again.tables())
        if (table.name() != "t29")
            lowest = std::max(lowest, again.positions().at(table.name()).y() +
                                          RelationsGeometry::cardHeight(table.structure.columns.size()));
    EXPECT_EQ(again.positions().at("t29"), QPointF(64, lowest + 64));

    // A stored value of three numbers drops that entry; a text makes the whole layout unreadable
    // and an empty one is written back.
    const RelationsLayoutFile file(RelationsLayoutFile::beside(settings.file()));
    ASSERT_TRUE(file.write(model.positionsKey(), {Json{{"t00", {1, 2, 3}}, {"t01", {8, 16}}}, true}).hasValue());
    // No load is run here, so the result shows what the constructor alone accepts: t00 is dropped
    // for having three numbers and t01 survives.
    EXPECT_EQ(RelationsModel(workspace).positions(), (CardPositions{{"t01", QPointF(8, 16)}}));
    ASSERT_TRUE(file.write(model.positionsKey(), {Json{{"t00", "qui"}, {"t01", {8, 16}}}, true}).hasValue());
    // One value that is not an array discards the valid t01 too. The constructor has also written
    // the empty layout back by the time this temporary is gone, which the next check reads from
    // the file.
    EXPECT_TRUE(RelationsModel(workspace).positions().empty());
    EXPECT_EQ(layoutIn(settings, model.positionsKey())->positions, Json::object());
    // Both sessions are closed before the cleanup object drops the schemas: DROP SCHEMA needs
    // exclusive locks on the tables and would wait for any a session still held.
    session->close();
    browser->close();
}

// Creates 81 tables, a00 to a79 and z80, so that exactly one falls past the cap. z80 sorts last,
// which makes it the one left out.
TEST(RelationsModel, AtMostEightyTablesAndTheirLinks)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    const auto file = folder.path / "many.sqlite";
    auto pair = openEngineSessionPair(DatabaseEngine::sqlite, file);
    // SQLite accepts a reference to a table that does not exist yet, so a00 can name z80 before it
    // is created.
    std::string sql = "CREATE TABLE a00 (id INTEGER PRIMARY KEY, late INTEGER REFERENCES z80(id));";
    for (int i = 1; i < 80; ++i)
        sql += "CREATE TABLE a" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
               " (id INTEGER PRIMARY KEY, up INTEGER REFERENCES a00(id));";
    sql += "CREATE TABLE z80 (id INTEGER PRIMARY KEY); CREATE VIEW v AS SELECT * FROM a00;";
    serverClient(DatabaseEngine::sqlite, sql, file);
    SQLWorkspaceModel workspace(pair.session, pair.browser, workspaceProfile(DatabaseEngine::sqlite), settings);
    loadCatalogAndWait(workspace);
    RelationsModel model(workspace);
    EXPECT_EQ(model.schema(), std::optional<std::string>("main"));
    loadAndWait(model);
    ASSERT_EQ(model.tables().size(), 80u);
    EXPECT_EQ(model.tables().back().name(), "a79");
    // a01 to a79 each point to a00, which gives 79 links. The eightieth key, from a00 to z80, has
    // an end that was not loaded.
    EXPECT_EQ(model.links().size(), 79u) << "the key to the 81st table is not drawn";
}

// A stored layout with positions no canvas can hold (1e12, -1e308, a non-number), a table that
// is gone and a table it lacks, under the key of before its parts were escaped: the designer
// reads it, keeps its positions within reach, drops the gone table, places the missing one, and
// stores the layout under its escaped key once, with exactly the tables there are.
TEST(RelationsModel, HostileStoredLayoutsAreClampedPrunedAndCompleted)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    // The dots in the file name put dots into the database part of the key, where they would
    // otherwise be confused with the separators between the parts.
    const auto file = folder.path / "lay.out.sqlite";
    auto pair = openEngineSessionPair(DatabaseEngine::sqlite, file);
    serverClient(DatabaseEngine::sqlite,
                 "CREATE TABLE a (id INTEGER PRIMARY KEY); CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER "
                 "REFERENCES a(id)); CREATE TABLE c (id INTEGER PRIMARY KEY)",
                 file);
    SQLWorkspaceModel workspace(pair.session, pair.browser, workspaceProfile(DatabaseEngine::sqlite), settings);
    loadCatalogAndWait(workspace);
    // Serves only to check the key. It is built before the old entries are stored, so the
    // migration is left to the second model below.
    RelationsModel probe(workspace);
    const std::string database = workspace.currentDatabase();
    const std::string old = "relations." + workspace.profile().id.text() + "." + database + ".main";
    std::string escaped = database;
    // The search resumes at the place just replaced. This ends because "%2E" contains no dot:
    // "lay.out" becomes "lay%2Eout" and the next find moves on.
    for (std::size_t at = escaped.find('.'); at != std::string::npos; at = escaped.find('.', at))
        escaped.replace(at, 1, "%2E");
    EXPECT_EQ(probe.positionsKey(), "relations." + workspace.profile().id.text() + "." + escaped + ".main");
    // a lies far outside the canvas on both axes, b is ordinary, "gone" has no table, and c is
    // missing, so one load has to clamp, keep, drop and place.
    Json layout = {{"a", {1e12, -1e308}}, {"b", {40, 80}}, {"gone", {5, 5}}};
    // Written straight to the settings, the place of layouts before they had a file. This has to
    // happen before the model is constructed, because that is when a stored layout is read.
    ASSERT_TRUE(settings.set(old, layout).hasValue());
    ASSERT_TRUE(settings.set(old + ".grid", true).hasValue());

    RelationsModel model(workspace);
    loadAndWait(model);
    ASSERT_EQ(model.tables().size(), 3u);
    const auto &positions = model.positions();
    EXPECT_EQ(positions.size(), 3u);
    EXPECT_EQ(positions.count("gone"), 0u);
    ASSERT_EQ(positions.count("a"), 1u);
    ASSERT_EQ(positions.count("c"), 1u);
    for (const auto &[name, point] : positions) {
        // The bound leaves some room above one million, so the test asks for a reachable place
        // without fixing the exact limit.
        EXPECT_LE(std::abs(point.x()), 1.1e6) << name;
        EXPECT_LE(std::abs(point.y()), 1.1e6) << name;
    }
    const auto stored = layoutIn(settings, model.positionsKey());
    ASSERT_TRUE(stored && stored->positions.is_object());
    std::vector<std::string> names;
    for (const auto &[name, value] : stored->positions.items())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // Moved into the layouts file: the settings let go of the old keys.
    EXPECT_FALSE(settings.isStored(old));
    EXPECT_FALSE(settings.isStored(old + ".grid"));
}

// A schema without tables: nothing to draw, an empty layout stored and the flag set.
TEST(RelationsModel, EmptySchemaStoresAnEmptyLayout)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    auto pair = openEngineSessionPair(DatabaseEngine::sqlite, folder.path / "empty.sqlite");
    // A view alone gives the database a schema entry but no table, so the load succeeds with
    // nothing to arrange.
    serverClient(DatabaseEngine::sqlite, "CREATE VIEW v AS SELECT 1 AS one", folder.path / "empty.sqlite");
    SQLWorkspaceModel workspace(pair.session, pair.browser, workspaceProfile(DatabaseEngine::sqlite), settings);
    loadCatalogAndWait(workspace);
    // An old entry for a table that does not exist. The load must remove it and still store a
    // layout, as an empty object and not as a missing entry.
    ASSERT_TRUE(settings.set(std::string("relations.") + workspace.profile().id.text() + "." +
                                 workspace.currentDatabase() + ".main",
                             Json{{"old", {100, 100}}})
                    .hasValue());
    RelationsModel model(workspace);
    loadAndWait(model);
    EXPECT_TRUE(model.tables().empty());
    EXPECT_TRUE(model.positions().empty());
    const auto layout = layoutIn(settings, model.positionsKey());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->positions, Json::object());
    EXPECT_TRUE(layout->grid);
}

namespace {

// A designer over two sessions of one server, with the window's guard and its own settings.
struct RelationsServers : ::testing::TestWithParam<DatabaseEngine> {
    QTemporaryDir home;
    TemporaryFolder folder;
    // Uses folder, so it must stay declared after it; members are initialised in the order of
    // declaration.
    SettingsStore settings{folder.path / "settings.json"};
    std::filesystem::path file = folder.path / "rel.sqlite";
    // Makes the table names unique to one test, and also serves as the mark by which ownLinks
    // recognises them.
    std::string suffix = lowered(uniqueName("_r"));
    EngineSessionPair pair;
    // Declared before workspace, which is built on it, so that it is destroyed after it.
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::vector<std::string> made;

    // PostgreSQL tables go to a schema of their own; elsewhere the test database is shared, so
    // only this test's links are counted.
    std::string pgSchema = lowered(uniqueName("relsrv"));

    DatabaseEngine engine() const { return GetParam(); }
    std::string name(const std::string &base) const { return base + suffix; }
    // The name to use in SQL sent through the client, qualified with the schema on PostgreSQL. The
    // model works inside the current schema and takes the bare name() instead.
    std::string create(const std::string &base) const
    {
        return engine() == DatabaseEngine::postgresql ? pgSchema + "." + name(base) : name(base);
    }
    // Filters by the table that holds the key. Links of tables left by other tests in a shared
    // database do not have this suffix and are not counted.
    std::vector<RelationsLink> ownLinks(const RelationsModel &model) const
    {
        std::vector<RelationsLink> out;
        for (const auto &link : model.links())
            if (link.from.ends_with(suffix))
                out.push_back(link);
        return out;
    }
    // Runs SQL outside the workspace's sessions, so a check made with it shows what really reached
    // the database.
    std::string client(const std::string &sql) { return serverClient(engine(), sql, file); }

    void SetUp() override
    {
        // Gives every test a fresh home folder, so that nothing a previous test left there can
        // enter the count of safety copies.
        qputenv("PELMAR_HOME", home.path().toUtf8());
        ASSERT_TRUE(settings.set("safetyCopies", true).hasValue());
        // A missing server is a failure and not a skip. The fatal failure returns from SetUp, and
        // GoogleTest then leaves out the test body but still calls TearDown, which therefore has
        // to cope with tables that were never made.
        if (engine() != DatabaseEngine::sqlite && !hasEnv(engine() == DatabaseEngine::postgresql ? "PG_PORT" : "MYSQL_PORT"))
            GTEST_FAIL() << "the server is not running: run the tests through scripts/test-services";
        made = {name("customers"), name("orders"), name("products"), name("tags"), name("product_tags")};
        pair = openEngineSessionPair(engine(), file);
        // The server's client checks as the test user: the tables are that user's too.
        if (engine() == DatabaseEngine::postgresql) {
            pair.session = openPostgres(postgresParameters());
            pair.browser = openPostgres(postgresParameters());
        }
        ASSERT_TRUE(pair.session && pair.browser);
        if (engine() == DatabaseEngine::postgresql)
            client("CREATE SCHEMA " + pgSchema);
        client("CREATE TABLE " + create("customers") + " (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(20))");
        client("CREATE TABLE " + create("orders") + " (id INTEGER NOT NULL PRIMARY KEY, total INTEGER)");
        client("CREATE TABLE " + create("products") + " (id INTEGER NOT NULL PRIMARY KEY)");
        // The key is text while products has an integer key, so the junction table must take each
        // column's type from the table it points to.
        client("CREATE TABLE " + create("tags") + " (code VARCHAR(10) NOT NULL PRIMARY KEY)");
        // One existing row, there to prove that adding a key leaves the data in place.
        client("INSERT INTO " + create("orders") + " VALUES (1, 5)");
    }
    void TearDown() override
    {
        // The workspace goes first, so that it is not still using the tables while they are
        // dropped. SQLite needs no drop, since its database is a file in the test's own folder.
        workspace.reset();
        if (engine() == DatabaseEngine::postgresql)
            serverClient(engine(), "DROP SCHEMA IF EXISTS " + pgSchema + " CASCADE", file, false);
        else if (engine() == DatabaseEngine::mariadb)
            for (auto it = made.rbegin(); it != made.rend(); ++it)
                serverClient(engine(), "DROP TABLE IF EXISTS " + *it, file, false);
    }
    // Separate from SetUp because each test chooses whether the connection is read-only. The guard
    // has to exist before the workspace that is built on it.
    void open(bool readOnly = false)
    {
        ConnectionProfile profile = workspaceProfile(engine(), readOnly);
        profile.name = "Prove";
        if (engine() == DatabaseEngine::sqlite)
            profile.filePath = file.string();
        guard = std::make_unique<WriteGuard>(profile, settings);
        workspace = guardedWorkspace(pair.session, pair.browser, profile, settings, *guard,
                                     engine() == DatabaseEngine::postgresql ? std::optional(pgSchema) : std::nullopt);
    }
    // Plans the request in the dialect of the open session, applies the plan and waits for the
    // outcome. An empty result means success; a timeout is reported by the expectation on the
    // wait, not by the returned value.
    std::optional<RelationsModel::ApplyFailure> apply(RelationsModel &model, const RelationRequest &request)
    {
        const auto planned = RelationPlanner{DDLGenerator(workspace->session()->dialect())}.plan(request);
        EXPECT_TRUE(planned.hasValue());
        bool finished = false;
        std::optional<RelationsModel::ApplyFailure> failure;
        model.apply(*planned, [&](std::optional<RelationsModel::ApplyFailure> outcome) {
            failure = std::move(outcome);
            finished = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 30000));
        return failure;
    }
};

// A folder that does not exist counts as empty: with the error_code overload the iterator starts
// at its end instead of throwing. This matters where no copy is expected and the folder may never
// have been created.
std::vector<std::string> copiesIn(const std::filesystem::path &folder)
{
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored))
        out.push_back(entry.path().filename().string());
    return out;
}

} // namespace

// A one-to-many and a many-to-many relation made through the designer reach the server, and the
// designer shows them after its reload; an SQLite file is copied first.
TEST_P(RelationsServers, OneToManyAndManyToManyReachTheServer)
{
    open();
    RelationsModel model(*workspace);
    loadAndWait(model);
    ASSERT_TRUE(model.design(name("orders")) && model.design(name("customers")));
    // Changes only the first letter to a capital, so "orders_r…" is looked up as "Orders_r…" and
    // must not be found.
    EXPECT_FALSE(model.design("O" + name("orders").substr(1))) << "names compare exactly";

    // The child is the table that receives the new column and its key; the parent is the one it
    // refers to. The column does not exist yet, and the plan has to add it.
    RelationRequest manyToOne;
    manyToOne.kind = RelationRequest::Kind::manyToOne;
    manyToOne.child = *model.design(name("orders"));
    manyToOne.parent = *model.design(name("customers"));
    manyToOne.column = "customer_id";
    manyToOne.onDelete = "CASCADE";
    ASSERT_EQ(apply(model, manyToOne), std::nullopt);
    const auto links = ownLinks(model);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].from, name("orders"));
    EXPECT_EQ(links[0].to, name("customers"));
    EXPECT_EQ(links[0].columns, std::vector<std::string>{"customer_id"});
    EXPECT_FALSE(model.isOneToOne(links[0]));
    const std::string formula = model.formula(links[0]);
    // The constraint's name is read from the link, since the request gives none, and is quoted in
    // the session's dialect because the quoting differs between the engines.
    EXPECT_EQ(formula.substr(0, formula.find('\n')), "CONSTRAINT " + workspace->session()->dialect().quoteIdentifier(links[0].name));
    EXPECT_NE(formula.find("\nON DELETE CASCADE"), std::string::npos) << formula;
    EXPECT_EQ(client("SELECT id, total, customer_id FROM " + create("orders")), "1|5|NULL") << "the rows stay";

    RelationRequest manyToMany;
    manyToMany.kind = RelationRequest::Kind::manyToMany;
    manyToMany.child = *model.design(name("products"));
    manyToMany.parent = *model.design(name("tags"));
    manyToMany.column = "product_id";
    manyToMany.otherColumn = "tag_code";
    manyToMany.junction = name("product_tags");
    ASSERT_EQ(apply(model, manyToMany), std::nullopt);
    ASSERT_TRUE(model.table(name("product_tags")));
    // The link from orders plus the two keys of the junction table, one to products and one to
    // tags.
    EXPECT_EQ(ownLinks(model).size(), 3u);
    // Parent rows go in before the junction row, which would otherwise be refused by its foreign
    // keys where they are enforced.
    client("INSERT INTO " + create("products") + " VALUES (7)");
    client("INSERT INTO " + create("tags") + " VALUES ('x')");
    client("INSERT INTO " + create("product_tags") + " VALUES (7, 'x')");
    EXPECT_EQ(client("SELECT product_id, tag_code FROM " + create("product_tags")), "7|x");
    EXPECT_EQ(model.positions().count(name("product_tags")), 1u) << "the new table got a place";

    // One to one: the key's column is also unique.
    RelationRequest oneToOne;
    oneToOne.kind = RelationRequest::Kind::oneToOne;
    oneToOne.child = *model.design(name("customers"));
    oneToOne.parent = *model.design(name("products"));
    oneToOne.column = "product_id";
    ASSERT_EQ(apply(model, oneToOne), std::nullopt);
    // Of the four links now present, only the one from customers is one to one. The junction's
    // columns can each repeat, as does a customer in orders, so those links must report false.
    for (const auto &link : ownLinks(model))
        EXPECT_EQ(model.isOneToOne(link), link.from == name("customers")) << link.from;

    // Three relations were applied, and on SQLite each one made its own copy. The server engines
    // make none, although the setting is on for them too.
    const auto copies = copiesIn(SafetyCopies::defaultFolder());
    EXPECT_EQ(copies.size(), engine() == DatabaseEngine::sqlite ? 3u : 0u);
}

// A read-only connection refuses before anything runs or is copied.
TEST_P(RelationsServers, ReadOnlyRefusesBeforeAnything)
{
    // The tables were made by the separate client, so only the designer's connection is read-only
    // and the schema can still be loaded.
    open(true);
    RelationsModel model(*workspace);
    loadAndWait(model);
    RelationRequest request;
    request.child = *model.design(name("orders"));
    request.parent = *model.design(name("customers"));
    request.column = "customer_id";
    const auto failure = apply(model, request);
    ASSERT_TRUE(failure);
    // A refusal must be told apart from a user who cancels: it carries a message, and the flag
    // stays false.
    EXPECT_FALSE(failure->cancelled);
    EXPECT_TRUE(failure->message.contains("è in sola lettura")) << failure->message.toStdString();
    EXPECT_TRUE(ownLinks(model).empty());
    EXPECT_TRUE(copiesIn(SafetyCopies::defaultFolder()).empty());
    EXPECT_EQ(client("SELECT id, total FROM " + create("orders")), "1|5");
}

INSTANTIATE_TEST_SUITE_P(Engines, RelationsServers,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         [](const auto &info) {
                             // These names become part of the test names, where GoogleTest allows
                             // only letters, digits and underscores and needs each one to be
                             // unique.
                             return std::string(info.param == DatabaseEngine::postgresql ? "PostgreSQL"
                                                : info.param == DatabaseEngine::mariadb  ? "MariaDB"
                                                                                          : "SQLite");
                         });
