// The SQL workspace's completion caches against PostgreSQL (loads on the browsing session, one
// per key, the revision, the resets, the editor of a query tab reading them) and its structure
// changes against SQLite and PostgreSQL (a rebuild readied from the stored table, a refused one,
// an orphan-rows failure that leaves foreign keys on, the table tabs afterwards).
#include <gtest/gtest.h>

#include <QListView>
#include <QTest>
#include <QVBoxLayout>

#include "app/editor/sql_editor_view.h"
#include "app/query/query_tab_factories.h"
#include "app/query/query_tab_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_tab_factories.h"
#include "core/base/unicode.h"
#include "core/ddl/ddl_generator.h"
#include "core/ddl/sqlite_rebuild.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/sql_workspace_support.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

std::vector<std::string> names(const std::optional<std::vector<ColumnInfo>> &columns)
{
    std::vector<std::string> out;
    for (const auto &column : columns.value_or(std::vector<ColumnInfo>{}))
        out.push_back(column.name);
    return out;
}

TableReference reference(std::optional<std::string> schema, std::string name, bool cte = false)
{
    TableReference out;
    if (schema)
        out.schema = toUTF16(*schema);
    out.name = toUTF16(name);
    out.isCTE = cte;
    return out;
}

struct PostgresSchemas {
    std::shared_ptr<PostgresSession> admin = openSuperuser();
    std::string schema = uniqueName("Csch");
    std::string table = uniqueName("ctab");

    PostgresSchemas()
    {
        run("CREATE SCHEMA \"" + schema + "\"");
        run("CREATE TABLE \"" + schema + "\".\"Orders\" (total int)");
        run("CREATE TABLE public.\"" + table + "\" (id int, label text)");
    }
    std::vector<std::string> madeTables; // in public, dropped at the end

    ~PostgresSchemas()
    {
        for (const std::string &made : madeTables)
            (void)admin->execute("DROP TABLE IF EXISTS public.\"" + made + "\"", std::nullopt);
        (void)admin->execute("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE", std::nullopt);
        (void)admin->execute("DROP TABLE IF EXISTS public.\"" + table + "\"", std::nullopt);
    }
    void run(const std::string &sql)
    {
        auto done = admin->execute(sql, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
    }
};

std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

TEST(SQLWorkspaceCompletion, AnswersAtOnceLoadsOncePerKeyAndResets)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresSchemas fixture;
    ASSERT_TRUE(fixture.admin);
    PostgresWorkspace workspace({}, PostgresWorkspace::Browsing::superuser);
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    loadCatalogAndWait(model);
    ASSERT_EQ(model.currentSchema(), std::optional<std::string>("public"));

    // The current schema and no schema answer the current objects; an unknown one nothing.
    EXPECT_EQ(model.completionObjects(std::nullopt), model.objects());
    EXPECT_EQ(model.completionObjects(std::string("public")), model.objects());
    EXPECT_EQ(model.completionObjects(std::string("no_such_schema")), std::vector<DBObject>{});
    EXPECT_TRUE(model.completionLoads().empty());

    // Another schema: nothing yet, one load however often it is asked.
    EXPECT_FALSE(model.completionObjects(fixture.schema));
    EXPECT_FALSE(model.completionObjects(fixture.schema));
    EXPECT_EQ(model.completionLoads(), std::set<std::string>{"schema:" + fixture.schema});
    PELMAR_WAIT_UNTIL(model.completionRevision() == 1, 20000);
    EXPECT_TRUE(model.completionLoads().empty());
    const auto other = model.completionObjects(fixture.schema);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ(other->front().ref.name, "Orders");

    // Columns: one load per table, keys ignore case.
    const DBObjectRef table{std::string("public"), fixture.table, DBObjectKind::table};
    EXPECT_FALSE(model.completionColumns(table));
    EXPECT_FALSE(
        model.completionColumns(DBObjectRef{std::string("PUBLIC"), upper(fixture.table), DBObjectKind::table}));
    EXPECT_EQ(model.completionLoads().size(), 1u);
    PELMAR_WAIT_UNTIL(model.completionRevision() == 2, 20000);
    EXPECT_EQ(names(model.completionColumns(table)), (std::vector<std::string>{"id", "label"}));
    EXPECT_EQ(
        names(model.completionColumns(DBObjectRef{std::string("PUBLIC"), upper(fixture.table), DBObjectKind::table})),
        (std::vector<std::string>{"id", "label"}));
    EXPECT_EQ(model.completionRevision(), 2);

    // A table whose structure cannot be read answers an empty list until the next reset.
    const DBObjectRef missing{std::string("public"), uniqueName("missing"), DBObjectKind::table};
    EXPECT_FALSE(model.completionColumns(missing));
    PELMAR_WAIT_UNTIL(model.completionRevision() == 3, 20000);
    EXPECT_EQ(model.completionColumns(missing), std::vector<ColumnInfo>{});

    // Table references of a statement.
    struct Case {
        TableReference reference;
        std::optional<DBObjectRef> expected;
    };
    const std::vector<Case> cases = {
        {reference(std::nullopt, upper(fixture.table)), table},
        {reference(fixture.schema, "orders"), DBObjectRef{fixture.schema, "Orders", DBObjectKind::table}},
        {reference(std::string("elsewhere"), "things"),
         DBObjectRef{std::string("elsewhere"), "things", DBObjectKind::table}},
        {reference(std::nullopt, "recent", true), std::nullopt},
        {reference(std::nullopt, "unknown_table"), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(model.resolveTable(c.reference), c.expected) << toUTF8(*c.reference.name);

    // A reload empties both caches.
    bool finished = false;
    model.reloadObjects([&] { finished = true; });
    PELMAR_WAIT_UNTIL(finished, 20000);
    EXPECT_FALSE(model.completionColumns(table));
    EXPECT_EQ(model.resolveTable(reference(fixture.schema, "orders")),
              (DBObjectRef{fixture.schema, "orders", DBObjectKind::table}));
    PELMAR_WAIT_UNTIL(model.completionLoads().empty(), 20000);
    workspace.session->close();
    workspace.browser->close();
}

namespace {

// A query tab of a PostgreSQL workspace, shown, with the labels its editor's list shows.
struct CompletingQueryTab {
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    std::shared_ptr<PostgresSession> session = openSuperuser();
    SQLWorkspaceModel model{session, session, workspaceProfile(DatabaseEngine::postgresql), settings,
                            {std::make_shared<QueryModelTabs>(), nullptr}};
    QWidget window;
    SQLEditorView *editor = nullptr;

    CompletingQueryTab()
    {
        loadCatalogAndWait(model);
        auto *layout = new QVBoxLayout(&window);
        QWidget *view = QueryTabViewFactory().make(model, *model.selectedTab(), &window);
        if (!view)
            return;
        layout->addWidget(view);
        window.resize(900, 600);
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowExposed(&window))
            return;
        editor = static_cast<QueryTabView *>(view)->editor();
        editor->setFocus();
    }
    ~CompletingQueryTab() { session->close(); }
    std::vector<std::string> shown() const
    {
        std::vector<std::string> labels;
        for (const auto &item : editor->completion().list().items())
            labels.push_back(toUTF8(item.label));
        return labels;
    }
    bool shows(const std::string &label) const
    {
        const std::vector<std::string> labels = shown();
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    }
    // The text replaced by `text` typed key by key, and the list asked for.
    void type(const std::string &text)
    {
        editor->setSql(QString());
        QTest::keyClicks(editor, QString::fromStdString(text));
        editor->completion().updateCompletion(true, false);
    }
};

} // namespace

// The editor of a query tab completes from the workspace: the current objects at once, a table's
// columns as soon as their load ends.
TEST(SQLWorkspaceCompletion, QueryTabEditorReadsTheWorkspace)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresSchemas fixture;
    CompletingQueryTab tab;
    ASSERT_TRUE(tab.editor);
    const std::string prefix = fixture.table.substr(0, fixture.table.size() - 2);
    tab.type("SELECT * FROM " + prefix);
    EXPECT_TRUE(tab.shows(fixture.table));

    tab.type("SELECT * FROM " + fixture.table + " t WHERE t.");
    PELMAR_WAIT_UNTIL(tab.shows("label"), 20000);
    EXPECT_TRUE(tab.shows("id"));
}

// The list of an open editor is made again from the workspace whenever what it read there
// changed, and never shows what the workspace no longer holds: objects read again after a table
// was made and another dropped, another schema chosen, a column load that ends.
TEST(SQLWorkspaceCompletion, AnOpenListFollowsEveryChangeOfTheWorkspace)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresSchemas fixture;
    CompletingQueryTab tab;
    ASSERT_TRUE(tab.editor);
    const std::string prefix = fixture.table.substr(0, fixture.table.size() - 2);
    const std::string made = prefix + "_made";
    tab.type("SELECT * FROM " + prefix);
    ASSERT_TRUE(tab.shows(fixture.table));
    EXPECT_FALSE(tab.shows(made));

    fixture.madeTables.push_back(made);
    fixture.run("CREATE TABLE public.\"" + made + "\" (made_at date)");
    fixture.run("DROP TABLE public.\"" + fixture.table + "\"");
    bool reloaded = false;
    tab.model.reloadObjects([&] { reloaded = true; });
    PELMAR_WAIT_UNTIL(reloaded, 20000);
    QTest::keyClick(tab.editor, Qt::Key_Backspace);
    QTest::keyClicks(tab.editor, QString::fromStdString(prefix.substr(prefix.size() - 1)));
    tab.editor->completion().updateCompletion(true, false);
    EXPECT_TRUE(tab.shows(made));
    EXPECT_FALSE(tab.shows(fixture.table));

    // Columns still loading give the keywords alone, then the columns once read.
    tab.type("SELECT * FROM " + made + " WHERE made");
    EXPECT_FALSE(tab.shows("made_at"));
    PELMAR_WAIT_UNTIL(tab.shows("made_at"), 20000);

    bool chosen = false;
    tab.model.selectSchema(fixture.schema, [&] { chosen = true; });
    PELMAR_WAIT_UNTIL(chosen, 20000);
    tab.type("SELECT * FROM Ord");
    EXPECT_TRUE(tab.shows("Orders"));
    tab.type("SELECT * FROM " + prefix);
    EXPECT_FALSE(tab.shows(made));
}

namespace {

struct SQLiteShop {
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    std::shared_ptr<SQLSession> session;

    SQLiteShop()
    {
        auto opened = SQLiteSession::open(newSQLiteFile(folder.path / "shop.db"));
        EXPECT_TRUE(opened.hasValue());
        if (opened)
            session = *opened;
    }
    void exec(const std::string &sql)
    {
        auto done = session->execute(sql, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
    }
    std::vector<std::string> column(const std::string &sql)
    {
        std::vector<std::string> out;
        auto result = session->execute(sql, std::nullopt);
        EXPECT_TRUE(result.hasValue()) << sql;
        if (result)
            for (const auto &row : result->rows)
                out.push_back(row.empty() ? std::string() : row[0].stringValue().value_or("NULL"));
        return out;
    }
    TableDesign design(const std::string &table)
    {
        const DBObjectRef ref{std::nullopt, table, DBObjectKind::table};
        auto structure = session->structure(ref);
        EXPECT_TRUE(structure.hasValue());
        return TableDesign::fromStructure(ref, structure.valueOr(TableStructure{}), session->dialect(), false);
    }
};

SessionResult<DDLPlan> prepare(SQLWorkspaceModel &model, const DDLPlan &plan, const TableDesign &from,
                               const TableDesign &to)
{
    std::optional<SessionResult<DDLPlan>> out;
    model.prepareStructureChange(plan, from, to, [&](SessionResult<DDLPlan> prepared) { out = std::move(prepared); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return out.has_value(); }, 20000));
    return out ? std::move(*out) : SessionResult<DDLPlan>(unexpected(SessionError(Error("timeout"))));
}

SessionResult<DDLApplied> apply(SQLWorkspaceModel &model, const DDLPlan &plan)
{
    std::optional<SessionResult<DDLApplied>> out;
    model.applyStructureChange(plan, [&](SessionResult<DDLApplied> applied) { out = std::move(applied); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return out.has_value(); }, 20000));
    return out ? std::move(*out) : SessionResult<DDLApplied>(unexpected(SessionError(Error("timeout"))));
}

// Table tabs holding the table browser's models, as the window makes them.
SQLWorkspaceModel::Services tableTabs(const SettingsStore &settings)
{
    SQLWorkspaceModel::Services services;
    services.tableTabs = std::make_shared<TableModelTabFactory>(TableModelTabFactory::GuardSource{}, settings);
    return services;
}

// The browser of the open table tab of `ref`; null when none is open.
TableBrowserModel *tableTab(const SQLWorkspaceModel &model, const DBObjectRef &ref)
{
    for (const auto &tab : model.tabs())
        if (auto *content = dynamic_cast<TableBrowserContent *>(tab->content.get()); content && content->ref() == ref)
            return &content->model();
    return nullptr;
}

std::vector<std::string> columnNames(const TableBrowserModel &table)
{
    std::vector<std::string> out;
    for (const auto &column : table.columns())
        out.push_back(column.name);
    return out;
}

std::vector<std::string> structureNames(const TableBrowserModel &table)
{
    std::vector<std::string> out;
    if (table.structure())
        for (const auto &column : table.structure()->columns)
            out.push_back(column.name);
    return out;
}

// Waits for the tab's load (rows or a failure) to end.
void waitLoaded(const TableBrowserModel &table)
{
    PELMAR_WAIT_UNTIL(!table.isLoading() && !table.isCounting() && (table.result() || table.error()), 20000);
}

} // namespace

TEST(SQLWorkspaceStructure, SQLiteRebuildKeepsTriggersAndRefreshesItsTabs)
{
    SQLiteShop shop;
    ASSERT_TRUE(shop.session);
    shop.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, note TEXT)");
    shop.exec("CREATE TABLE log (what TEXT)");
    shop.exec("CREATE TRIGGER items_one AFTER INSERT ON items BEGIN INSERT INTO log VALUES ('one ' || NEW.name); END");
    shop.exec("CREATE TRIGGER items_two AFTER INSERT ON items BEGIN INSERT INTO log VALUES ('two ' || NEW.name); END");
    shop.exec("CREATE INDEX items_partial ON items (name) WHERE name <> ''");
    shop.exec("INSERT INTO items (name, note) VALUES ('a', 'n')");
    SQLWorkspaceModel model(shop.session, shop.session, workspaceProfile(DatabaseEngine::sqlite), shop.settings,
                            tableTabs(shop.settings));
    loadCatalogAndWait(model);

    const TableDesign from = shop.design("items");
    const DBObjectRef items = from.ref();
    // Open and loaded before the change: a tab of the table, and one of a view of the same name.
    model.openTable(items, false);
    model.openTable(DBObjectRef{items.schema, items.name, DBObjectKind::view}, false);
    TableBrowserModel *table = tableTab(model, items);
    TableBrowserModel *view = tableTab(model, DBObjectRef{items.schema, items.name, DBObjectKind::view});
    ASSERT_TRUE(table && view);
    waitLoaded(*table);
    waitLoaded(*view);
    EXPECT_EQ(structureNames(*table), (std::vector<std::string>{"id", "name", "note"}));
    EXPECT_EQ(columnNames(*table), (std::vector<std::string>{"id", "name", "note"}));

    TableDesign to = from;
    to.columns.pop_back(); // note: a rebuild
    const DDLPlan plan = DDLGenerator(shop.session->dialect()).plan(from, to);
    ASSERT_TRUE(SQLiteRebuild::isRebuild(plan));
    auto prepared = prepare(model, plan, from, to);
    ASSERT_TRUE(prepared.hasValue()) << errorMessage(prepared.error());
    auto applied = apply(model, *prepared);
    ASSERT_TRUE(applied.hasValue()) << errorMessage(applied.error());
    shop.exec("INSERT INTO items (name) VALUES ('b')");
    // Both triggers came back, firing in the order they did before.
    EXPECT_EQ(shop.column("SELECT what FROM log ORDER BY rowid"),
              (std::vector<std::string>{"two a", "one a", "two b", "one b"}));
    EXPECT_EQ(shop.column("SELECT sql FROM sqlite_master WHERE name = 'items_partial'"),
              std::vector<std::string>{"CREATE INDEX items_partial ON items (name) WHERE name <> ''"});
    EXPECT_EQ(shop.column("PRAGMA foreign_keys"), std::vector<std::string>{"1"});

    // The tab of the table: kept under the same name, it forgets its structure at once and reads
    // the new one and its rows; the view of the same name is another object and is left as it was.
    EXPECT_EQ(columnNames(*table), (std::vector<std::string>{"id", "name", "note"})) << "nothing reloads by itself";
    const bool viewLoaded = view->structure().has_value() || view->error().has_value();
    ASSERT_TRUE(viewLoaded);
    const std::size_t open = model.tabs().size();
    model.refreshAfterStructureChange(items, "items");
    EXPECT_EQ(model.tabs().size(), open);
    EXPECT_FALSE(table->structure().has_value());
    EXPECT_TRUE(view->structure().has_value() || view->error().has_value()) << "the view's tab does not reload";
    PELMAR_WAIT_UNTIL(structureNames(*table) == (std::vector<std::string>{"id", "name"}) &&
                          columnNames(*table) == (std::vector<std::string>{"id", "name"}),
                      20000);
    waitLoaded(*table);
    EXPECT_EQ(table->totalRows(), std::optional<std::int64_t>(2));
    model.refreshAfterStructureChange(std::nullopt, "fresh");
    EXPECT_EQ(model.tabs().size(), open);
    EXPECT_TRUE(table->structure().has_value()) << "a new table touches no tab";
    // After a rename the tab of the old name closes.
    model.refreshAfterStructureChange(items, "things");
    EXPECT_EQ(model.tabs().size(), open - 1);
    EXPECT_FALSE(tableTab(model, items));
    EXPECT_TRUE(tableTab(model, DBObjectRef{items.schema, items.name, DBObjectKind::view}));
    shop.session->close();
}

TEST(SQLWorkspaceStructure, SQLiteRefusalsAndOrphanRowsLeaveTheTableAsItWas)
{
    SQLiteShop shop;
    ASSERT_TRUE(shop.session);
    shop.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    shop.exec("CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER, tag TEXT)");
    shop.exec("INSERT INTO parent VALUES (1)");
    shop.exec("INSERT INTO child VALUES (1, 1, 'a'), (2, 7, 'b'), (3, 8, 'c'), (4, 9, 'd')");
    shop.exec("CREATE TABLE checked (id INTEGER PRIMARY KEY, qty INTEGER CHECK (qty > 0), memo TEXT)");
    SQLWorkspaceModel model(shop.session, shop.session, workspaceProfile(DatabaseEngine::sqlite), shop.settings);
    loadCatalogAndWait(model);
    const SQLDialect dialect = shop.session->dialect();

    // What a design cannot carry refuses the rebuild before anything runs.
    {
        const TableDesign from = shop.design("checked");
        TableDesign to = from;
        to.columns.pop_back();
        auto prepared = prepare(model, DDLGenerator(dialect).plan(from, to), from, to);
        ASSERT_FALSE(prepared.hasValue());
        EXPECT_NE(errorMessage(prepared.error()).find("CHECK"), std::string::npos) << errorMessage(prepared.error());
    }

    // A new foreign key that three rows would break: rolled back, foreign keys back on.
    const TableDesign from = shop.design("child");
    TableDesign to = from;
    TableDesign::ForeignKey key;
    key.name = "child_parent";
    key.columns = {"parent_id"};
    key.referencedTable = "parent";
    key.referencedColumns = {"id"};
    to.foreignKeys.push_back(key);
    auto prepared = prepare(model, DDLGenerator(dialect).plan(from, to), from, to);
    ASSERT_TRUE(prepared.hasValue()) << errorMessage(prepared.error());
    auto applied = apply(model, *prepared);
    ASSERT_FALSE(applied.hasValue());
    EXPECT_NE(errorMessage(applied.error()).find("Con la nuova struttura 3 righe"), std::string::npos)
        << errorMessage(applied.error());
    EXPECT_EQ(shop.column("SELECT count(*) FROM child"), std::vector<std::string>{"4"});
    EXPECT_EQ(shop.column("SELECT count(*) FROM pragma_foreign_key_list('child')"), std::vector<std::string>{"0"});
    EXPECT_EQ(shop.column("PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    shop.session->close();
}

// What counts as a partial index or one on an expression is read from the tokens of the stored
// text: a WHERE that is a column's name or sits in a quoted name or a string is neither.
TEST(SQLWorkspaceStructure, PartialAndExpressionIndexesAreReadByTokens)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"CREATE INDEX a ON t (name)", false},
        {"CREATE UNIQUE INDEX a ON t (name COLLATE NOCASE DESC, \"other one\" ASC)", false},
        {"CREATE INDEX a ON t (\"where\")", false},
        {"CREATE INDEX \"a WHERE b\" ON \"t WHERE\" (name) -- WHERE x", false},
        {"CREATE INDEX a ON t (name) WHERE name <> ''", true},
        {"CREATE INDEX a ON t(name)WHERE(name>0)", true},
        {"create index a on t (name) where name is not null", true},
        {"CREATE INDEX a ON t (lower(name))", true},
        {"CREATE INDEX a ON t (a + b)", true},
        {"CREATE INDEX a ON t (json_extract(doc, '$.x'))", true},
        {"CREATE INDEX a ON t", true},
    };
    for (const auto &[sql, expected] : cases)
        EXPECT_EQ(SQLiteRebuild::isPartialOrExpressionIndex(sql), expected) << sql;
}

// Changing a partial index in the editor, in place or in a rebuild, is refused before anything
// runs: made anew from its design it would lose its condition. Left alone it comes back as
// stored (see the rebuild above).
TEST(SQLWorkspaceStructure, SQLiteChangeOfAPartialIndexIsRefused)
{
    SQLiteShop shop;
    ASSERT_TRUE(shop.session);
    shop.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, note TEXT, \"where\" TEXT)");
    shop.exec("CREATE INDEX items_partial ON items (name) WHERE name <> ''");
    shop.exec("CREATE INDEX items_plain ON items (\"where\")");
    SQLWorkspaceModel model(shop.session, shop.session, workspaceProfile(DatabaseEngine::sqlite), shop.settings);
    loadCatalogAndWait(model);
    const SQLDialect dialect = shop.session->dialect();
    const std::string refusal = "Un indice della tabella è parziale o su un'espressione";
    const TableDesign from = shop.design("items");
    auto indexNamed = [](TableDesign &design, const std::string &name) -> TableDesign::Index & {
        return *std::find_if(design.indexes.begin(), design.indexes.end(),
                             [&](const auto &index) { return index.name == name; });
    };
    {
        // In place: the partial index over two columns now.
        TableDesign to = from;
        indexNamed(to, "items_partial").columns.push_back("note");
        auto prepared = prepare(model, DDLGenerator(dialect).plan(from, to), from, to);
        ASSERT_FALSE(prepared.hasValue());
        EXPECT_NE(errorMessage(prepared.error()).find(refusal), std::string::npos) << errorMessage(prepared.error());
    }
    {
        // In a rebuild (a column dropped) that also changes it.
        TableDesign to = from;
        to.columns.erase(to.columns.begin() + 2);
        indexNamed(to, "items_partial").isUnique = true;
        auto prepared = prepare(model, DDLGenerator(dialect).plan(from, to), from, to);
        ASSERT_FALSE(prepared.hasValue());
        EXPECT_NE(errorMessage(prepared.error()).find(refusal), std::string::npos) << errorMessage(prepared.error());
    }
    EXPECT_EQ(shop.column("SELECT sql FROM sqlite_master WHERE name = 'items_partial'"),
              std::vector<std::string>{"CREATE INDEX items_partial ON items (name) WHERE name <> ''"});
    {
        // The index over the column named where is an ordinary one: changed, it is made anew.
        TableDesign to = from;
        indexNamed(to, "items_plain").columns.push_back("note");
        auto prepared = prepare(model, DDLGenerator(dialect).plan(from, to), from, to);
        ASSERT_TRUE(prepared.hasValue()) << errorMessage(prepared.error());
        ASSERT_TRUE(apply(model, *prepared).hasValue());
        EXPECT_EQ(shop.column("SELECT name FROM pragma_index_info('items_plain') ORDER BY seqno"),
                  (std::vector<std::string>{"where", "note"}));
    }
    shop.session->close();
}

TEST(SQLWorkspaceStructure, PostgreSQLPlansRunAsGiven)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    auto session = openSuperuser();
    ASSERT_TRUE(session);
    const std::string table = uniqueName("sct");
    const std::string other = uniqueName("scs");
    ASSERT_TRUE(session->execute("CREATE TABLE public.\"" + table + "\" (id int, note text)", std::nullopt).hasValue());
    // A table of the same name in another schema.
    ASSERT_TRUE(session->execute("CREATE SCHEMA \"" + other + "\"", std::nullopt).hasValue());
    ASSERT_TRUE(session->execute("CREATE TABLE \"" + other + "\".\"" + table + "\" (id int, note text)", std::nullopt)
                    .hasValue());
    SQLWorkspaceModel model(session, session, workspaceProfile(DatabaseEngine::postgresql), settings,
                            tableTabs(settings));
    loadCatalogAndWait(model);
    const DBObjectRef ref{std::string("public"), table, DBObjectKind::table};
    const DBObjectRef elsewhere{other, table, DBObjectKind::table};
    model.openTable(ref, false);
    model.openTable(elsewhere, false);
    TableBrowserModel *tab = tableTab(model, ref);
    TableBrowserModel *otherTab = tableTab(model, elsewhere);
    ASSERT_TRUE(tab && otherTab);
    waitLoaded(*tab);
    waitLoaded(*otherTab);
    EXPECT_EQ(columnNames(*tab), (std::vector<std::string>{"id", "note"}));
    auto structure = session->structure(ref);
    ASSERT_TRUE(structure.hasValue());
    const TableDesign from = TableDesign::fromStructure(ref, *structure, session->dialect(), false);
    TableDesign to = from;
    to.columns.pop_back();
    const DDLPlan plan = DDLGenerator(session->dialect()).plan(from, to);
    auto prepared = prepare(model, plan, from, to);
    ASSERT_TRUE(prepared.hasValue());
    EXPECT_EQ(*prepared, plan);
    auto applied = apply(model, *prepared);
    ASSERT_TRUE(applied.hasValue()) << errorMessage(applied.error());
    auto after = session->structure(ref);
    ASSERT_TRUE(after.hasValue());
    ASSERT_EQ(after->columns.size(), 1u);
    EXPECT_EQ(after->columns[0].name, "id");
    // The open tab of the table reads its new structure and rows; the one of the other schema
    // keeps what it has.
    model.refreshAfterStructureChange(ref, table);
    EXPECT_TRUE(otherTab->structure().has_value());
    PELMAR_WAIT_UNTIL(structureNames(*tab) == std::vector<std::string>{"id"} &&
                          columnNames(*tab) == std::vector<std::string>{"id"},
                      20000);
    waitLoaded(*tab);
    EXPECT_EQ(columnNames(*otherTab), (std::vector<std::string>{"id", "note"}));
    // Rows changed elsewhere (an import, an undo): the tabs of that very object read them again;
    // a table of the same name in another schema, and a view of that name, are other objects.
    ASSERT_TRUE(session->execute("INSERT INTO public.\"" + table + "\" VALUES (7)", std::nullopt).hasValue());
    model.reloadTables(DBObjectRef{std::string("public"), table, DBObjectKind::view});
    model.reloadTables(DBObjectRef{std::nullopt, table, DBObjectKind::table});
    EXPECT_FALSE(tab->isLoading());
    model.reloadTables(ref);
    EXPECT_TRUE(tab->isLoading());
    EXPECT_FALSE(otherTab->isLoading());
    PELMAR_WAIT_UNTIL(tab->rowCount() == 1, 20000);
    waitLoaded(*tab);
    // A failing plan reports the server's error.
    DDLPlan failing;
    failing.statements = {"ALTER TABLE public.\"" + table + "\" ADD COLUMN id int"};
    EXPECT_FALSE(apply(model, failing).hasValue());
    waitLoaded(*otherTab);
    (void)session->execute("DROP TABLE public.\"" + table + "\"", std::nullopt);
    (void)session->execute("DROP SCHEMA \"" + other + "\" CASCADE", std::nullopt);
    session->close();
}

// A pinned query tab is stored with the history's password masking; the reconnect snapshot
// carries the text as typed.
TEST(SQLWorkspaceModel, PinnedQueryTextIsMaskedTheSnapshotIsNot)
{
    SQLiteShop shop;
    ASSERT_TRUE(shop.session);
    const auto profile = workspaceProfile(DatabaseEngine::sqlite);
    const QString typed = QStringLiteral("ALTER USER bob WITH PASSWORD 'secret'");
    std::any carried;
    {
        SQLWorkspaceModel model(shop.session, shop.session, profile, shop.settings,
                                {std::make_shared<QueryModelTabs>(), nullptr});
        loadCatalogAndWait(model);
        model.openQuery(typed, QStringLiteral("Utente"));
        model.setPinned(*model.selectedTabID(), true);
        carried = *model.snapshot();
    }
    const auto &snapshot = std::any_cast<const SQLWorkspaceSnapshot &>(carried);
    ASSERT_FALSE(snapshot.tabs.empty());
    EXPECT_EQ(snapshot.tabs.front().text, typed);
    SQLWorkspaceModel again(shop.session, shop.session, profile, shop.settings,
                            {std::make_shared<QueryModelTabs>(), nullptr});
    loadCatalogAndWait(again);
    ASSERT_FALSE(again.tabs().empty());
    ASSERT_TRUE(again.tabs().front()->query());
    EXPECT_EQ(again.tabs().front()->query()->editorText(), QStringLiteral("ALTER USER bob WITH PASSWORD '•••'"));
    shop.session->close();
}
