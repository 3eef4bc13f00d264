// SQLite plans run on the real library: a fixture table with an index, a unique constraint, a
// foreign key, defaults, a trigger and a view over it is read, edited, altered in place or
// rebuilt, and read again. Refused and failed plans leave the table exactly as it was.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/ddl/ddl_generator.h"
#include "core/ddl/ddl_plan_runner.h"
#include "core/ddl/sqlite_rebuild.h"
#include "core/relations/relation_planner.h"
#include "tests/core/ddl_shape.h"
#include "tests/core/ddl_support.h"

namespace pelmar {
namespace {

using test::shapeOf;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

class SQLiteDDLTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An in-memory database belongs to its connection, so closing it in TearDown discards
        // everything a test changed.
        ASSERT_EQ(sqlite3_open(":memory:", &m_db), SQLITE_OK);
        // SQLite sets this per connection. The tests later expect to read 1 again, whether a plan
        // succeeded or failed.
        exec("PRAGMA foreign_keys = ON");
        exec("CREATE TABLE parent (id INTEGER PRIMARY KEY, label TEXT)");
        exec("INSERT INTO parent VALUES (1, 'uno'), (2, 'due')");
        // UNIQUE on email makes SQLite create an index of its own, sqlite_autoindex_items_1,
        // besides the three created below. That is why the design read from this table has four
        // indexes.
        exec("CREATE TABLE items (\n"
             "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
             "  name TEXT NOT NULL DEFAULT 'x',\n"
             "  email TEXT UNIQUE,\n"
             "  parent_id INTEGER REFERENCES parent (id) ON DELETE CASCADE,\n"
             "  note TEXT\n"
             ")");
        exec("CREATE INDEX ix_items_name ON items (name)");
        exec("CREATE INDEX pix_items_mail ON items (email) WHERE email LIKE '%@x'");
        exec("CREATE INDEX xix_items_mail ON items (lower(email))");
        exec("CREATE TABLE log (what TEXT)");
        // The trigger exists before the rows are inserted, so log starts with two entries. Any
        // further entry after a rebuild would mean that copying the rows had fired it.
        exec("CREATE TRIGGER items_logged AFTER INSERT ON items BEGIN INSERT INTO log VALUES (NEW.email); END");
        exec("CREATE VIEW items_view AS SELECT id, email FROM items");
        exec("INSERT INTO items (name, email, parent_id, note) VALUES ('a', 'a@x', 1, 'n1'), ('b', 'b@x', 2, NULL)");
    }
    // sqlite3_close refuses to close while a statement is still open, so run() has to finalize
    // what it prepared on its failure path too.
    void TearDown() override { sqlite3_close(m_db); }

    SessionResult<QueryResult> run(std::string_view sql)
    {
        sqlite3_stmt *statement = nullptr;
        // The copy supplies the terminating zero that a string_view need not have. SQLite compiles
        // only the first statement of the text, so each call must carry just one; a trigger with
        // its body counts as one. When preparation fails the statement stays null and there is
        // nothing to finalize.
        if (sqlite3_prepare_v2(m_db, std::string(sql).c_str(), -1, &statement, nullptr) != SQLITE_OK)
            return unexpected(SessionError(DatabaseError{sqlite3_errmsg(m_db)}));
        QueryResult result;
        result.statement = std::string(sql);
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<DBValue> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // Values are read as text whatever their storage class, so the integer 3 arrives
                // as "3". A null pointer stands for SQL NULL and stays distinct from an empty
                // string.
                const unsigned char *text = sqlite3_column_text(statement, i);
                row.push_back(text ? DBValue::text(reinterpret_cast<const char *>(text)) : DBValue::null());
            }
            result.rows.push_back(std::move(row));
        }
        // Finalizing after a failed step leaves that step's error on the connection, so the
        // message can still be read below.
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE)
            return unexpected(SessionError(DatabaseError{sqlite3_errmsg(m_db)}));
        return result;
    }
    // ASSERT_TRUE returns from exec() only. The calling test is marked as failed but goes on.
    void exec(const std::string &sql) { ASSERT_TRUE(run(sql).hasValue()) << sql << ": " << sqlite3_errmsg(m_db); }
    Rows rows(const std::string &sql)
    {
        Rows out;
        SessionResult<QueryResult> result = run(sql);
        // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal
        // form. After a failed query the caller gets an empty list.
        EXPECT_TRUE(result.hasValue()) << sql;
        if (result)
            for (const ResultRow &row : result->rows) {
                std::vector<std::optional<std::string>> cells;
                for (const DBValue &value : row)
                    cells.push_back(value.stringValue());
                out.push_back(std::move(cells));
            }
        return out;
    }
    // NULL becomes an empty string here. Code that must tell the two apart reads the row directly,
    // as the default value in structure() does.
    std::string cell(const std::vector<std::optional<std::string>> &row, std::size_t i) { return row[i].value_or(""); }

    // A small catalogue of the table from SQLite's own pragmas.
    TableStructure structure(const std::string &table)
    {
        TableStructure result;
        const Rows sql = rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
        const bool autoIncrement = !sql.empty() && cell(sql[0], 0).find("AUTOINCREMENT") != std::string::npos;
        for (const auto &row : rows("PRAGMA table_info(\"" + table + "\")")) {
            ColumnInfo column;
            column.ordinal = std::stoll(cell(row, 0)) + 1;
            column.name = cell(row, 1);
            column.dataType = cell(row, 2);
            column.isNullable = cell(row, 3) == "0";
            column.defaultValue = row[4];
            column.isPrimaryKey = cell(row, 5) != "0";
            column.isAutoIncrement = column.isPrimaryKey && autoIncrement;
            result.columns.push_back(column);
        }
        for (const auto &row : rows("PRAGMA index_list(\"" + table + "\")")) {
            IndexInfo index;
            index.name = cell(row, 1);
            index.isUnique = cell(row, 2) == "1";
            // The origin is "pk" for a primary key's index, "u" for a UNIQUE constraint and "c"
            // for CREATE INDEX.
            index.isPrimary = cell(row, 3) == "pk";
            // An expression has no column name, so xix_items_mail gets one column with an empty
            // name.
            for (const auto &part : rows("PRAGMA index_info(\"" + index.name + "\")"))
                index.columns.push_back(cell(part, 2));
            result.indexes.push_back(index);
        }
        // Sorting by name gives the fixed positions the tests rely on: ix_items_name,
        // pix_items_mail, sqlite_autoindex_items_1, xix_items_mail.
        std::sort(result.indexes.begin(), result.indexes.end(), [](auto &a, auto &b) { return a.name < b.name; });
        for (const auto &row : rows("PRAGMA foreign_key_list(\"" + table + "\")")) {
            if (cell(row, 1) == "0")
                result.foreignKeys.push_back(ForeignKeyInfo{
                    "fk_" + cell(row, 0), {}, std::nullopt, cell(row, 2), {}, cell(row, 5), cell(row, 6)});
            result.foreignKeys.back().columns.push_back(cell(row, 3));
            result.foreignKeys.back().referencedColumns.push_back(cell(row, 4));
        }
        return result;
    }
    TableDesign read(const std::string &table)
    {
        // The design does not keep SQLite's automatic index name: sqlite_autoindex_items_1 comes
        // out as uq_items_email.
        return TableDesign::fromStructure({std::nullopt, table, DBObjectKind::table}, structure(table), m_dialect,
                                          false);
    }
    SQLiteStoredTable stored(const std::string &table)
    {
        SQLiteStoredTable result;
        for (const auto &row :
             rows(SQLiteRebuild::storedTableQuery({std::nullopt, table, DBObjectKind::table}, m_dialect)))
            result.add(cell(row, 0), cell(row, 1), cell(row, 2));
        return result;
    }
    DDLPlanRunner runner()
    {
        return DDLPlanRunner{[this](std::string_view sql) { return run(sql); },
                             [this](const std::vector<std::string> &statements, const StatementCheck &each) {
                                 return runInTransaction([this](std::string_view sql) { return run(sql); }, statements,
                                                         each);
                             }};
    }
    // Generates, readies and runs the plan from the table as stored.
    SessionResult<void> apply(const TableDesign &from, const TableDesign &to)
    {
        // The stored table is looked up under from.name, because a renamed table still has its old
        // name at this point.
        Result<DDLPlan, DDLProblem> plan =
            SQLiteRebuild::prepare(DDLGenerator(m_dialect).plan(from, to), from, to, stored(from.name), m_dialect);
        // A refusal becomes a session error before anything has run, so tests read refusals and
        // engine errors in the same way.
        if (!plan)
            return unexpected(SessionError(Error(plan.error().reason)));
        return runner().apply(*plan);
    }
    // Everything that must survive a refused or failed plan.
    std::string snapshot()
    {
        std::string text;
        for (const auto &row : rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"))
            text += cell(row, 0) + " " + cell(row, 1) + ": " + cell(row, 2) + "\n";
        // Reads items by name, so a snapshot can be taken only while that table exists. SELECT *
        // also makes a change in the number or order of columns show up.
        for (const auto &row : rows("SELECT * FROM items ORDER BY id"))
            for (const auto &value : row)
                text += value.value_or("NULL") + "|";
        return text;
    }

    sqlite3 *m_db = nullptr;
    SQLDialect m_dialect{SQLFlavor::sqlite};
};

TEST_F(SQLiteDDLTest, RebuildKeepsRowsTriggersAndViews)
{
    const TableDesign start = read("items");
    ASSERT_EQ(start.columns.size(), 5u);
    ASSERT_EQ(start.indexes.size(), 4u);
    EXPECT_EQ(start.indexes[2].name, "uq_items_email");

    TableDesign edited = start;
    edited.columns.erase(edited.columns.begin() + 4); // note
    // Only the current name changes. The original name stays "name", which is how the plan can
    // tell a rename from a dropped and an added column.
    test::find(edited, "name")->name = "title";
    // Index columns go by current names. Left at "name", the index would use a column the design
    // no longer has, and such a design is refused.
    edited.indexes[0].columns = {"title"};
    // NOT NULL needs a value for the rows already there, so both are expected to hold the default
    // 3 afterwards.
    edited.columns.push_back(test::newColumn("rank", "INTEGER", false, "3"));
    edited.foreignKeys[0].onDelete = "SET NULL";

    // Makes sure the edit really takes the rebuild path, since an in-place plan would leave that
    // path untested.
    ASSERT_TRUE(SQLiteRebuild::isRebuild(DDLGenerator(m_dialect).plan(start, edited)));
    const SessionResult<void> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());

    TableDesign after = read("items");
    EXPECT_EQ(shapeOf(after), shapeOf(edited));
    EXPECT_EQ(rows("SELECT id, title, email, parent_id, rank FROM items ORDER BY id"),
              (Rows{{"1", "a", "a@x", "1", "3"}, {"2", "b", "b@x", "2", "3"}}));
    EXPECT_EQ(rows("SELECT email FROM items_view ORDER BY id"), (Rows{{"a@x"}, {"b@x"}}));
    exec("INSERT INTO items (title, email) VALUES ('c', 'c@x')");
    // Two entries from the fixture plus one from the insert above: the trigger survived, and
    // copying the rows did not fire it.
    EXPECT_EQ(rows("SELECT what FROM log"), (Rows{{"a@x"}, {"b@x"}, {"c@x"}}));
    EXPECT_EQ(rows("PRAGMA foreign_keys"), (Rows{{"1"}}));
    EXPECT_EQ(rows("PRAGMA legacy_alter_table"), (Rows{{"0"}}));
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name LIKE 'pelmar_new_%'").empty());
    // The partial and the expression index keep what a design index does not show.
    EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name IN ('pix_items_mail', 'xix_items_mail') ORDER BY name"),
              (Rows{{"CREATE INDEX pix_items_mail ON items (email) WHERE email LIKE '%@x'"},
                    {"CREATE INDEX xix_items_mail ON items (lower(email))"}}));
}

TEST_F(SQLiteDDLTest, RebuildUnderANewNameMovesTheTriggers)
{
    const TableDesign start = read("items");
    TableDesign edited = start;
    edited.name = "things";
    edited.columns.erase(edited.columns.begin() + 4);
    const SessionResult<void> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_EQ(shapeOf(read("things")), shapeOf(edited));
    // The trigger keeps its own name, but the table it belongs to must follow the rename.
    EXPECT_EQ(rows("SELECT tbl_name FROM sqlite_master WHERE name = 'items_logged'"), (Rows{{"things"}}));
    // Only the table name in the stored index text is replaced, in quoted form. The WHERE clause
    // stays as it was written.
    EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name = 'pix_items_mail'"),
              (Rows{{"CREATE INDEX pix_items_mail ON \"things\" (email) WHERE email LIKE '%@x'"}}));
    exec("INSERT INTO things (name, email) VALUES ('c', 'c@x')");
    EXPECT_EQ(rows("SELECT count(*) FROM log"), (Rows{{"3"}}));
}

TEST_F(SQLiteDDLTest, InPlaceChanges)
{
    const TableDesign start = read("items");
    TableDesign edited = start;
    edited.name = "goods";
    test::find(edited, "note")->name = "remark";
    // Nullable and without a default, so SQLite can add the column without rewriting the existing
    // rows.
    edited.columns.push_back(test::newColumn("extra", "TEXT"));
    edited.indexes.erase(edited.indexes.begin()); // ix_items_name
    edited.indexes.push_back(TableDesign::Index(std::nullopt, "ix_goods_extra", {"extra"}, false));
    const DDLPlan plan = DDLGenerator(m_dialect).plan(start, edited);
    // The counterpart of the check in the rebuild test: these edits together must not turn into a
    // rebuild.
    ASSERT_FALSE(SQLiteRebuild::isRebuild(plan));
    const SessionResult<void> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    TableDesign after = read("goods");
    // SQLite keeps the constraint's own index under its automatic name.
    EXPECT_EQ(shapeOf(after).columns, shapeOf(edited).columns);
    // The constraint's index takes its design name from the new table name, hence uq_goods_email.
    // The last entry ends in a space because its only part is an expression without a name.
    EXPECT_EQ(shapeOf(after).indexes, (std::vector<std::string>{"ix_goods_extra extra", "pix_items_mail email",
                                                                "uq_goods_email unique email", "xix_items_mail "}));
    EXPECT_EQ(rows("SELECT remark FROM goods ORDER BY id"), (Rows{{"n1"}, {std::nullopt}}));
}

TEST_F(SQLiteDDLTest, TablesWithWhatADesignCannotCarryAreRefused)
{
    // Each pair holds a table definition and the words its refusal must contain.
    const std::pair<const char *, const char *> cases[] = {
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER CHECK (n > 0))", "vincoli CHECK"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER, twice INTEGER GENERATED ALWAYS AS (n * 2) STORED)",
         "colonne generate"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER, twice AS (n * 2))", "colonne generate"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n TEXT COLLATE NOCASE)", "COLLATE"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER) WITHOUT ROWID", "WITHOUT ROWID"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER) STRICT", "STRICT"},
    };
    for (const auto &[create, feature] : cases) {
        exec("DROP TABLE IF EXISTS odd");
        exec(create);
        // Names its columns because a generated column cannot be given a value. The 5 also
        // satisfies the CHECK of the first case.
        exec("INSERT INTO odd (id, n) VALUES (1, 5)");
        // The design read here lacks the feature under test: table_info leaves out generated
        // columns, for example. A rebuild from the design alone would drop it silently, so the
        // refusal has to come from the stored SQL.
        const TableDesign start = read("odd");
        TableDesign edited = start;
        test::find(edited, "n")->isNullable = false; // forces a rebuild
        const std::string before = snapshot() + rows("SELECT sql FROM sqlite_master WHERE name = 'odd'")[0][0].value();
        const SessionResult<void> done = apply(start, edited);
        ASSERT_FALSE(done.hasValue()) << create;
        const std::string message = errorMessage(done.error().text());
        EXPECT_NE(message.find(feature), std::string::npos) << message;
        EXPECT_NE(message.find("Nessuna modifica applicata"), std::string::npos) << message;
        EXPECT_EQ(snapshot() + rows("SELECT sql FROM sqlite_master WHERE name = 'odd'")[0][0].value(), before);
    }
    // A quoted column named check is only a name.
    EXPECT_TRUE(
        SQLiteRebuild::unsupportedFeatures("CREATE TABLE q (\"check\" TEXT, 'as' TEXT DEFAULT 'CHECK')").empty());
}

TEST_F(SQLiteDDLTest, FailedRebuildLeavesTheTableAsItWas)
{
    // A third row, which fixes the count of 3 in the message expected below.
    exec("INSERT INTO items (name, email, parent_id) VALUES ('z', 'z@x', NULL)");
    exec("CREATE TABLE other (k INTEGER PRIMARY KEY)");
    // Index names are shared by the whole database, so a second ix_taken on items must fail
    // although it is on another table.
    exec("CREATE INDEX ix_taken ON other (k)");
    const std::string before = snapshot();
    // One read serves all the attempts below, because each of them must leave the table as it was.
    const TableDesign start = read("items");

    // A new foreign key that three rows cannot satisfy: the final check fails the body.
    TableDesign dangling = start;
    // The table other is empty and id is never NULL, so ids 1, 2 and 3 all lack a matching row.
    dangling.foreignKeys.push_back(
        TableDesign::ForeignKey(std::nullopt, "fk_other", {"id"}, std::nullopt, "other", {"k"}, {}, {}));
    SessionResult<void> done = apply(start, dangling);
    ASSERT_FALSE(done.hasValue());
    EXPECT_EQ(errorMessage(done.error().text()),
              "Con la nuova struttura 3 righe resterebbero senza la riga a cui puntano: nessuna modifica applicata.");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(rows("PRAGMA foreign_keys"), (Rows{{"1"}}));

    // A statement the engine refuses after the DROP TABLE: the whole body is rolled back.
    TableDesign clash = start;
    // Dropping a column makes this a rebuild, so the index clash comes up after the old table has
    // been replaced.
    clash.columns.erase(clash.columns.begin() + 4);
    clash.indexes.push_back(TableDesign::Index(std::nullopt, "ix_taken", {"email"}, false));
    done = apply(start, clash);
    ASSERT_FALSE(done.hasValue());
    EXPECT_NE(errorMessage(done.error().text()).find("ix_taken"), std::string::npos);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(rows("PRAGMA foreign_keys"), (Rows{{"1"}}));
    EXPECT_EQ(rows("PRAGMA legacy_alter_table"), (Rows{{"0"}}));

    // An index over a column the design does not have is refused, in place or rebuilt.
    for (bool rebuild : {false, true}) {
        TableDesign stray = start;
        // The first pass only adds the index, which can be done in place. The second also drops
        // note and so goes through a rebuild.
        if (rebuild)
            stray.columns.erase(stray.columns.begin() + 4);
        stray.indexes.push_back(TableDesign::Index(std::nullopt, "ix_stray", {"nope"}, false));
        done = apply(start, stray);
        ASSERT_FALSE(done.hasValue());
        EXPECT_EQ(errorMessage(done.error().text()),
                  "L'indice «ix_stray» usa la colonna «nope», che la tabella non ha. Nessuna modifica applicata.");
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(SQLiteDDLTest, RelationsCreateAndRebuildTables)
{
    const RelationPlanner planner{DDLGenerator(m_dialect)};
    RelationRequest manyToMany;
    manyToMany.kind = RelationRequest::Kind::manyToMany;
    manyToMany.child = read("items");
    manyToMany.parent = read("parent");
    manyToMany.column = "item_id";
    manyToMany.otherColumn = "parent_id";
    manyToMany.junction = "items_parents";
    const auto junction = planner.plan(manyToMany);
    ASSERT_TRUE(junction.hasValue());
    // This plan goes straight to the runner without SQLiteRebuild::prepare, since the junction is
    // a new table with no stored definition to carry over.
    SessionResult<void> done = runner().apply(junction->plan);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    // SQLite numbers foreign keys from the last one declared; the shapes agree on everything else.
    TableDesign created = junction->changes[0].after;
    std::reverse(created.foreignKeys.begin(), created.foreignKeys.end());
    // structure() makes up key names from their numbers, so the planned names are replaced in the
    // same way before comparing.
    for (std::size_t i = 0; i < created.foreignKeys.size(); ++i)
        created.foreignKeys[i].name = "fk_" + std::to_string(i);
    EXPECT_EQ(shapeOf(read("items_parents")), shapeOf(created));

    // A one-to-one relation adds a foreign key to items: a rebuild of a table with a trigger and a view.
    RelationRequest oneToOne;
    oneToOne.kind = RelationRequest::Kind::oneToOne;
    oneToOne.child = read("items");
    oneToOne.parent = read("parent");
    oneToOne.column = "main_parent_id";
    const auto link = planner.plan(oneToOne);
    ASSERT_TRUE(link.hasValue());
    // The state before the change is optional, and value() throws when there is none. Here it must
    // be present, because items already exists.
    done = apply(link->changes[0].before.value(), link->changes[0].after);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_EQ(shapeOf(read("items")).columns, shapeOf(link->changes[0].after).columns);
    std::vector<std::string> expectedIndexes = shapeOf(link->changes[0].after).indexes;
    std::sort(expectedIndexes.begin(), expectedIndexes.end()); // the catalogue above lists them by name
    EXPECT_EQ(shapeOf(read("items")).indexes, expectedIndexes);
    // Both original rows must still be reachable through the view after its table was rebuilt.
    EXPECT_EQ(rows("SELECT count(*) FROM items_view"), (Rows{{"2"}}));
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), (Rows{{"1"}}));
}

} // namespace
} // namespace pelmar
