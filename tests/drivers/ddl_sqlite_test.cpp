// SQLite plans run through the SQLite session on a database file: a fixture table with an
// index, a unique constraint, a foreign key, defaults, a counter, triggers and views over it is
// read with the session's catalogue, edited, altered in place or rebuilt, and read again. Refused
// and failed plans leave the table exactly as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/ddl/ddl_generator.h"
#include "core/ddl/ddl_plan_runner.h"
#include "core/ddl/sqlite_rebuild.h"
#include "core/relations/relation_planner.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/core/ddl_shape.h"
#include "tests/core/ddl_support.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The shape with indexes and foreign keys in name order: the catalogue lists them in its own.
test::DesignShape shapeOf(const TableDesign &design)
{
    // The qualified name reaches the shared helper. An unqualified shapeOf would find this
    // function again and recurse without end.
    test::DesignShape shape = test::shapeOf(design);
    // Both sides of a comparison go through this sort, so two designs whose indexes or foreign
    // keys differ just in order compare equal. The columns are left as the helper gave them.
    std::sort(shape.indexes.begin(), shape.indexes.end());
    std::sort(shape.foreignKeys.begin(), shape.foreignKeys.end());
    return shape;
}

// Every test gets its own database file. The usual path is read() to get a TableDesign, an edit on
// a copy of it, apply() with both, and read() again. snapshot() and storedSQL() go to
// sqlite_master instead, because a design does not hold all that the stored text says, such as the
// WHERE of a partial index.
class SQLiteDDLTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps apart test programs that run at the same time, the counter the
        // tests of one program: process 812 uses pelmar-ddl-sqlite-812-0, then
        // pelmar-ddl-sqlite-812-1.
        static std::atomic<int> counter{0};
        m_folder = fs::temp_directory_path() /
                   ("pelmar-ddl-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(m_folder);
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = (m_folder / "ddl.db").string();
        std::ofstream(*parameters.filePath).close(); // an empty file is an empty database
        auto opened = SQLiteSession::open(parameters);
        // A failed assertion here ends SetUp, and GoogleTest then skips the test body but still
        // calls TearDown, which is why TearDown checks m_session.
        ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
        m_session = *opened;
        // Ids 1 and 2 are the parents the rows of items point to. Tests that need a broken
        // reference use 8 or 9, which are not here.
        exec("CREATE TABLE parent (id INTEGER PRIMARY KEY, label TEXT)");
        exec("INSERT INTO parent VALUES (1, 'uno'), (2, 'due')");
        // Column order matters to the tests: note is the fifth column and is dropped as begin() +
        // 4. AUTOINCREMENT makes SQLite keep the last id in sqlite_sequence, and the UNIQUE on
        // email brings an index of its own without a CREATE INDEX text.
        exec("CREATE TABLE items (\n"
             "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
             "  name TEXT NOT NULL DEFAULT 'x',\n"
             "  email TEXT UNIQUE,\n"
             "  parent_id INTEGER REFERENCES parent (id) ON DELETE CASCADE,\n"
             "  note TEXT\n"
             ")");
        // These three indexes and the one behind UNIQUE make the four that read() finds. The
        // second has a WHERE and the third an expression, neither of which fits in a list of
        // column names.
        exec("CREATE INDEX ix_items_name ON items (name)");
        exec("CREATE INDEX pix_items_mail ON items (email) WHERE email LIKE '%@x'");
        exec("CREATE INDEX xix_items_mail ON items (lower(email))");
        exec("CREATE TABLE log (what TEXT)");
        // The first trigger reads email and the second both watches and reads name, so renaming
        // either column has to reach inside a trigger's text.
        exec("CREATE TRIGGER items_logged AFTER INSERT ON items BEGIN INSERT INTO log VALUES (NEW.email); END");
        exec("CREATE TRIGGER items_renamed AFTER UPDATE OF name ON items BEGIN INSERT INTO log VALUES "
             "('renamed ' || NEW.name); END");
        exec("CREATE VIEW items_view AS SELECT id, email FROM items");
        exec("CREATE VIEW names_view AS SELECT id, name FROM items");
        // The triggers exist by now, so this insert already leaves 'a@x' and 'b@x' in log.
        // Expectations on log start from these two rows.
        exec("INSERT INTO items (name, email, parent_id, note) VALUES ('a', 'a@x', 1, 'n1'), ('b', 'b@x', 2, NULL)");
    }
    void TearDown() override
    {
        // The session is closed before its folder is deleted. It is null when opening failed in
        // SetUp.
        if (m_session)
            m_session->close();
        fs::remove_all(m_folder);
    }

    SessionResult<QueryResult> run(std::string_view sql) { return m_session->execute(sql, std::nullopt); }
    // The ASSERT ends exec alone, not its caller: a failed statement is recorded and the calling
    // test goes on with its next line.
    void exec(const std::string &sql)
    {
        SessionResult<QueryResult> done = run(sql);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error().text());
    }
    // A function that returns a value cannot use ASSERT, so a failed statement is recorded with
    // EXPECT and gives no rows. SQL NULL stays std::nullopt and can be told from an empty string.
    Rows rows(const std::string &sql)
    {
        Rows out;
        SessionResult<QueryResult> result = run(sql);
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
    // NULL and the empty string both come out as "", for instance the sql of an automatic index in
    // sqlite_master. The index i must lie within the row.
    std::string cell(const std::vector<std::optional<std::string>> &row, std::size_t i) { return row[i].value_or(""); }

    // When the structure cannot be read the failure is recorded and the design is made from an
    // empty TableStructure, so a test that indexes its columns should first know how many there
    // are.
    TableDesign read(const std::string &table)
    {
        const DBObjectRef ref{std::nullopt, table, DBObjectKind::table};
        SessionResult<TableStructure> structure = m_session->structure(ref);
        EXPECT_TRUE(structure.hasValue()) << table;
        return TableDesign::fromStructure(ref, structure.valueOr(TableStructure{}), m_dialect, false);
    }
    // Gathers what SQLiteRebuild needs to know of the table beyond its design, with the query
    // SQLiteRebuild itself supplies. The fourth column is a flag that arrives as text, and "1" is
    // its true value.
    SQLiteStoredTable stored(const std::string &table)
    {
        SQLiteStoredTable result;
        for (const auto &row :
             rows(SQLiteRebuild::storedTableQuery({std::nullopt, table, DBObjectKind::table}, m_dialect)))
            result.add(cell(row, 0), cell(row, 1), cell(row, 2), cell(row, 3) == "1");
        return result;
    }
    DDLPlanRunner runner() { return DDLPlanRunner::on(*m_session); }
    // Generates, readies and runs the plan from the table as stored.
    SessionResult<DDLApplied> apply(const TableDesign &from, const TableDesign &to)
    {
        // The stored definition is looked up under the old name, since a rename in the plan has
        // not run yet: for items becoming things, the query asks for items.
        Result<DDLPlan, DDLProblem> plan =
            SQLiteRebuild::prepare(DDLGenerator(m_dialect).plan(from, to), from, to, stored(from.name), m_dialect);
        // A refusal by prepare() becomes the same error type as a failed run, so tests read both
        // alike. The runner is not reached in this case.
        if (!plan)
            return unexpected(SessionError(Error(plan.error().reason)));
        return runner().apply(*plan);
    }
    // Everything that must survive a refused or failed plan.
    std::string snapshot()
    {
        // Joins the schema, the rows of items and the counters into one text, each part in a fixed
        // order, so that two snapshots compare as plain strings. It needs a table called items,
        // and sqlite_sequence, which SQLite makes with the first AUTOINCREMENT table.
        std::string text;
        for (const auto &row : rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"))
            text += cell(row, 0) + " " + cell(row, 1) + ": " + cell(row, 2) + "\n";
        for (const auto &row : rows("SELECT * FROM items ORDER BY id"))
            for (const auto &value : row)
                text += value.value_or("NULL") + "|";
        for (const auto &row : rows("SELECT name, seq FROM sqlite_sequence ORDER BY name"))
            text += cell(row, 0) + "=" + cell(row, 1) + ";";
        return text;
    }
    std::string storedSQL(const std::string &name)
    {
        // An unknown name gives an empty string, in which find() also returns npos. A check that a
        // word is absent therefore says something only when the object is known to exist.
        const Rows found = rows("SELECT sql FROM sqlite_master WHERE name = '" + name + "'");
        return found.empty() ? std::string() : cell(found[0], 0);
    }

    fs::path m_folder;
    std::shared_ptr<SQLiteSession> m_session;
    SQLDialect m_dialect{SQLFlavor::sqlite};
};

// One edit drops a column, renames another, adds a third with a default and changes a foreign
// key's action. The data, the objects that depend on the table, the counter and the connection's
// settings are then checked in turn.
TEST_F(SQLiteDDLTest, RebuildKeepsRowsTriggersViewsAndTheCounter)
{
    // The counter stands above the largest id: a rebuild must not hand out 3 again.
    exec("INSERT INTO items (name, email) VALUES ('gone', 'g@x')");
    // The deleted row had id 3, so the largest id left is 2 while sqlite_sequence still says 3.
    // The insert after the rebuild must get 4, whereas a counter taken from the copied rows would
    // give 3.
    exec("DELETE FROM items WHERE id = 3");
    const TableDesign start = read("items");
    // The edit below erases at begin() + 4, which is valid with five columns. ASSERT stops the
    // test before that if the count differs.
    ASSERT_EQ(start.columns.size(), 5u);
    ASSERT_EQ(start.indexes.size(), 4u);

    TableDesign edited = start;
    edited.columns.erase(edited.columns.begin() + 4); // note
    test::find(edited, "name")->name = "title";
    // A design's index names its columns as plain text, so the rename of name has to be repeated
    // here. Otherwise the index would use a column the design lacks and the plan would be refused.
    for (TableDesign::Index &index : edited.indexes)
        if (index.name == "ix_items_name")
            index.columns = {"title"};
    edited.columns.push_back(test::newColumn("rank", "INTEGER", false, "3"));
    edited.foreignKeys[0].onDelete = "SET NULL";

    // SQLite's ALTER TABLE cannot change a foreign key's action, so this edit must take the
    // rebuild path. Without this check the rest could pass without having tested a rebuild.
    ASSERT_TRUE(SQLiteRebuild::isRebuild(DDLGenerator(m_dialect).plan(start, edited)));
    const SessionResult<DDLApplied> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_TRUE(done->notes.empty());

    EXPECT_EQ(shapeOf(read("items")), shapeOf(edited));
    // The design cannot prove this, because a plain INTEGER PRIMARY KEY reads as auto-increment
    // too. The keyword has to be looked for in the stored text.
    EXPECT_NE(storedSQL("items").find("AUTOINCREMENT"), std::string::npos) << storedSQL("items");
    // The rows from before the edit get 3 in rank, the new column's default, and a name's value is
    // now found under title.
    EXPECT_EQ(rows("SELECT id, title, email, parent_id, rank FROM items ORDER BY id"),
              (Rows{{"1", "a", "a@x", "1", "3"}, {"2", "b", "b@x", "2", "3"}}));
    // Views and triggers over the renamed column follow it.
    EXPECT_EQ(rows("SELECT email FROM items_view ORDER BY id"), (Rows{{"a@x"}, {"b@x"}}));
    EXPECT_EQ(rows("SELECT title FROM names_view ORDER BY id"), (Rows{{"a"}, {"b"}}));
    exec("INSERT INTO items (title, email) VALUES ('c', 'c@x')");
    exec("UPDATE items SET title = 'aa' WHERE id = 1");
    // The first two lines come from SetUp, 'g@x' from the row deleted above, and the last two from
    // the insert and update after the rebuild. Had copying the rows fired items_logged, 'a@x' and
    // 'b@x' would stand here twice.
    EXPECT_EQ(rows("SELECT what FROM log"), (Rows{{"a@x"}, {"b@x"}, {"g@x"}, {"c@x"}, {"renamed aa"}}));
    EXPECT_EQ(rows("SELECT id FROM items WHERE title = 'c'"), (Rows{{"4"}}));
    // Both settings belong to the connection and outlive a plan, so whatever the rebuild does to
    // them, foreign keys must end up enforced and the legacy rename mode off.
    EXPECT_EQ(rows("PRAGMA foreign_keys"), (Rows{{"1"}}));
    EXPECT_EQ(rows("PRAGMA legacy_alter_table"), (Rows{{"0"}}));
    // No working table may stay behind, neither in the schema nor, by the next check, as a second
    // row in sqlite_sequence.
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name LIKE 'pelmar_%'").empty());
    EXPECT_EQ(rows("SELECT name FROM sqlite_sequence ORDER BY name"), (Rows{{"items"}}));
    // The partial and the expression index keep what a design index does not show.
    EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name IN ('pix_items_mail', 'xix_items_mail') ORDER BY name"),
              (Rows{{"CREATE INDEX pix_items_mail ON items (email) WHERE email LIKE '%@x'"},
                    {"CREATE INDEX xix_items_mail ON items (lower(email))"}}));
}

TEST_F(SQLiteDDLTest, RebuildUnderANewNameMovesTriggersAndViews)
{
    // A table that points at items from outside. With foreign keys enforced, SQLite's DROP TABLE
    // first deletes the table's rows, and this child row would make that fail, so the rebuild has
    // to deal with enforcement before it drops anything.
    exec("CREATE TABLE child (item_id INTEGER REFERENCES items (id))");
    exec("INSERT INTO child VALUES (1)");
    const TableDesign start = read("items");
    TableDesign edited = start;
    edited.name = "things";
    edited.columns.erase(edited.columns.begin() + 4);
    test::find(edited, "email")->name = "mail";
    for (TableDesign::Index &index : edited.indexes) // as the editor renames a column everywhere
        std::replace(index.columns.begin(), index.columns.end(), std::string("email"), std::string("mail"));
    const SessionResult<DDLApplied> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_EQ(shapeOf(read("things")), shapeOf(edited));
    // tbl_name tells which table a trigger or an index belongs to. Both names are left as they
    // were, though the table is now things.
    EXPECT_EQ(rows("SELECT tbl_name FROM sqlite_master WHERE name IN ('items_logged', 'pix_items_mail') ORDER BY name"),
              (Rows{{"things"}, {"things"}}));
    exec("INSERT INTO things (name, mail) VALUES ('c', 'c@x')");
    // The newest log line can be 'c@x' only if the trigger now reads mail from the new row, since
    // email is gone. The count of 3 below needs the view to select from things.
    EXPECT_EQ(rows("SELECT what FROM log ORDER BY rowid DESC LIMIT 1"), (Rows{{"c@x"}}));
    EXPECT_EQ(rows("SELECT count(*) FROM items_view"), (Rows{{"3"}}));
    // table is an SQL keyword and needs the quotes here. The child's own definition must now point
    // at things.
    EXPECT_EQ(rows("SELECT \"table\" FROM pragma_foreign_key_list('child')"), (Rows{{"things"}}));
    EXPECT_EQ(rows("SELECT name FROM sqlite_sequence ORDER BY name"), (Rows{{"things"}}));
}

TEST_F(SQLiteDDLTest, RebuildKeepsWhatTheStoredDefinitionSays)
{
    // A lone INTEGER PRIMARY KEY reads as auto-increment but has no AUTOINCREMENT to keep.
    exec("CREATE TABLE plain (id INTEGER PRIMARY KEY, v TEXT, w TEXT)");
    // The next edit drops w and renames v to id2, a name that begins with that of the key column.
    exec("INSERT INTO plain VALUES (1, 'a', 'b'), (2, 'c', 'd')");
    const TableDesign start = read("plain");
    ASSERT_TRUE(start.columns[0].isAutoIncrement);
    TableDesign edited = start;
    edited.columns.erase(edited.columns.begin() + 2);
    test::find(edited, "v")->name = "id2";
    ASSERT_TRUE(apply(start, edited).hasValue());
    const TableDesign middle = read("plain");
    EXPECT_EQ(shapeOf(middle), shapeOf(edited));
    // Adding the keyword on the strength of isAutoIncrement would change how the table gives out
    // ids. It would also put a row for plain in sqlite_sequence, which the check below rules out.
    EXPECT_EQ(storedSQL("plain").find("AUTOINCREMENT"), std::string::npos) << storedSQL("plain");
    EXPECT_EQ(rows("SELECT rowid, id, id2 FROM plain ORDER BY id"), (Rows{{"1", "1", "a"}, {"2", "2", "c"}}));
    EXPECT_TRUE(rows("SELECT name FROM sqlite_sequence WHERE name = 'plain'").empty());

    // A key declared against the parent's primary key names no parent column and keeps naming none.
    exec("CREATE TABLE shorthand (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent, w TEXT)");
    exec("INSERT INTO shorthand VALUES (1, 2, 'x')");
    const TableDesign shorthand = read("shorthand");
    TableDesign shortEdited = shorthand;
    shortEdited.columns.pop_back();
    const SessionResult<DDLApplied> shortDone = apply(shorthand, shortEdited);
    ASSERT_TRUE(shortDone.hasValue()) << errorMessage(shortDone.error().text());
    EXPECT_EQ(shapeOf(read("shorthand")), shapeOf(shortEdited));
    // parent holds ids 1 and 2, so 9 must be refused. That needs the rewritten key to find the
    // parent's primary key, and enforcement to be on again after the rebuild.
    EXPECT_FALSE(run("INSERT INTO shorthand VALUES (2, 9)").hasValue()) << "the key still holds";

    // Names passed on between columns, a new one under a name the edit frees.
    TableDesign swapped = middle;
    // The columns of middle are id and id2. Renamed one at a time, id to id2 would collide with
    // the id2 still there, so the values must move together: the row (1, 'a') becomes id2 = 1, v =
    // 'a' and the new id = 'z'.
    swapped.columns[0].name = "id2";
    swapped.columns[1].name = "v";
    swapped.columns[1].isNullable = false;
    swapped.columns.push_back(test::newColumn("id", "TEXT", true, "'z'"));
    const SessionResult<DDLApplied> done = apply(middle, swapped);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_EQ(shapeOf(read("plain")), shapeOf(swapped));
    EXPECT_EQ(rows("SELECT id2, v, id FROM plain ORDER BY id2"), (Rows{{"1", "a", "z"}, {"2", "c", "z"}}));
}

// A random SQLite expression: literals (long ones too), names, operators, calls and
// parentheses, some around the whole and some only at its two ends.
std::string randomExpression(std::mt19937 &random, int depth)
{
    // pick(n) gives a number from 0 to n - 1, so n must be above zero and the result fits as an
    // array index.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // A depth of zero forces a literal, which ends the recursion. Above zero one draw in three
    // ends it early, so the expressions vary in size.
    if (depth <= 0 || pick(3) == 0) {
        // Several literals hold a parenthesis or a doubled quote, so code that counts parentheses
        // without skipping strings would go wrong on them: ')' closes nothing.
        static const char *const terms[] = {"1",   "-2",      "3.5",     "0x1F", "'a''b'", "'(x)'",
                                            "')'", "X'00ff'", "'it''s'", "NULL", "1e3",    "''"};
        // One term in eight is a text of 20000 to 20099 characters, to meet limits that short
        // defaults would not reach.
        if (pick(8) == 0)
            return "'" + std::string(20000 + pick(100), 'x') + "'";
        return terms[pick(std::size(terms))];
    }
    switch (pick(5)) {
    case 0: return "(" + randomExpression(random, depth - 1) + ")";
    // The text starts with "(" and ends with ")", but the two are not a pair. Taking them off (1)
    // || (2) would leave 1) || (2, which is broken.
    case 1: return "(" + randomExpression(random, depth - 1) + ") || (" + randomExpression(random, depth - 1) + ")";
    case 2: return randomExpression(random, depth - 1) + " + " + randomExpression(random, depth - 1);
    case 3: return "coalesce(" + randomExpression(random, depth - 1) + ", " + randomExpression(random, depth - 1) + ")";
    default: return "abs(" + randomExpression(random, depth - 1) + ")";
    }
}

// Each default a rebuild writes back is the default the table had: the catalogue's text and the
// value a new row gets are compared before and after, on generated defaults of every shape.
TEST_F(SQLiteDDLTest, RebuildKeepsEveryGeneratedDefault)
{
    // The fixed seed makes a failing case number come up again with the same expression when the
    // same build is run once more.
    std::mt19937 random(122);
    for (int i = 0; i < 30; ++i) {
        const std::string expression = randomExpression(random, 4);
        exec("DROP TABLE IF EXISTS d");
        // SQLite takes an expression as a default only inside parentheses, hence the pair around
        // whatever was generated.
        exec("CREATE TABLE d (id INTEGER PRIMARY KEY, c DEFAULT (" + expression + "), w TEXT)");
        const TableDesign start = read("d");
        TableDesign edited = start;
        edited.columns.pop_back(); // dropping w rebuilds the table
        const SessionResult<DDLApplied> done = apply(start, edited);
        ASSERT_TRUE(done.hasValue()) << "case " << i << ": " << expression.substr(0, 200) << ": "
                                     << errorMessage(done.error().text());
        const TableDesign after = read("d");
        const std::string before = start.columns[1].defaultValue.value_or("-");
        const std::string now = after.columns[1].defaultValue.value_or("-");
        // EXPECT_EQ would print both texts whole, and a default can pass 20000 characters.
        // Comparing inside EXPECT_TRUE leaves the printing to the shortened message.
        EXPECT_TRUE(now == before) << "case " << i << ": " << before.substr(0, 200) << " became " << now.substr(0, 200);
        exec("INSERT INTO d DEFAULT VALUES");
        // quote() shows the type along with the value: the number 1 gives 1 and the text '1' gives
        // '1' with its quotes, so a default that turned into a string is noticed. The table has
        // one row, as the second query does.
        EXPECT_TRUE(rows("SELECT quote(c) FROM d") == rows("SELECT quote(" + expression + ")"))
            << "case " << i << ": " << expression.substr(0, 200);
    }
}

TEST_F(SQLiteDDLTest, InPlaceChanges)
{
    const TableDesign start = read("items");
    TableDesign edited = start;
    edited.name = "goods";
    test::find(edited, "note")->name = "remark";
    edited.columns.push_back(test::newColumn("extra", "TEXT"));
    std::erase_if(edited.indexes, [](const auto &index) { return index.name == "ix_items_name"; });
    edited.indexes.push_back(TableDesign::Index(std::nullopt, "ix_goods_extra", {"extra"}, false));
    const DDLPlan plan = DDLGenerator(m_dialect).plan(start, edited);
    // Renaming a table or a column, adding a nullable column and swapping indexes are things
    // SQLite does without copying the table. The new index needs the column extra, so that column
    // has to be added first.
    ASSERT_FALSE(SQLiteRebuild::isRebuild(plan));
    const SessionResult<DDLApplied> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    TableDesign after = read("goods");
    // SQLite keeps the constraint's own index under its automatic name.
    EXPECT_EQ(shapeOf(after).columns, shapeOf(edited).columns);
    // The list is written out because the constraint's index now reads as uq_goods_email, after
    // the table's new name. The expression index names no column, which leaves a space at its end.
    EXPECT_EQ(shapeOf(after).indexes, (std::vector<std::string>{"ix_goods_extra extra", "pix_items_mail email",
                                                                "uq_goods_email unique email", "xix_items_mail "}));
    EXPECT_EQ(rows("SELECT remark FROM goods ORDER BY id"), (Rows{{"n1"}, {std::nullopt}}));
}

TEST_F(SQLiteDDLTest, TablesWithWhatADesignCannotCarryAreRefused)
{
    // Each pair is a table and the words the refusal must contain. The tables share the name odd
    // and the columns id and n, on which the insert and the edit in the loop rely.
    const std::pair<const char *, const char *> cases[] = {
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER CHECK (n > 0))", "vincoli CHECK"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER, twice INTEGER GENERATED ALWAYS AS (n * 2) STORED)",
         "colonne generate"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER, twice AS (n * 2))", "colonne generate"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n TEXT COLLATE NOCASE)", "COLLATE"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER) WITHOUT ROWID", "WITHOUT ROWID"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER) STRICT", "STRICT"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)",
         "DEFERRABLE INITIALLY DEFERRED"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY, n INTEGER UNIQUE ON CONFLICT REPLACE)", "ON CONFLICT"},
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY ON CONFLICT IGNORE, n INTEGER)", "ON CONFLICT"},
        // DESC makes INTEGER PRIMARY KEY no rowid alias, and orders a key list's index.
        {"CREATE TABLE odd (id INTEGER PRIMARY KEY DESC, n INTEGER)", "PRIMARY KEY DESC"},
        {"CREATE TABLE odd (id INTEGER, n INTEGER, PRIMARY KEY (id DESC))", "PRIMARY KEY DESC"},
        {"CREATE TABLE odd (id INTEGER, n INTEGER, PRIMARY KEY (n, \"id\" DESC))", "PRIMARY KEY DESC"},
    };
    for (const auto &[create, feature] : cases) {
        exec("DROP TABLE IF EXISTS odd");
        exec(create);
        // The value 1 meets the cases' own rules: it passes n > 0, and parent has a row with id 1.
        exec("INSERT INTO odd (id, n) VALUES (1, 1)");
        const TableDesign start = read("odd");
        TableDesign edited = start;
        test::find(edited, "n")->isNullable = false; // forces a rebuild
        const std::string before = snapshot() + rows("SELECT sql FROM sqlite_master WHERE name = 'odd'")[0][0].value();
        const SessionResult<DDLApplied> done = apply(start, edited);
        ASSERT_FALSE(done.hasValue()) << create;
        const std::string message = errorMessage(done.error().text());
        EXPECT_NE(message.find(feature), std::string::npos) << message;
        EXPECT_NE(message.find("Nessuna modifica applicata"), std::string::npos) << message;
        EXPECT_EQ(snapshot() + rows("SELECT sql FROM sqlite_master WHERE name = 'odd'")[0][0].value(), before);
    }
    // A quoted column named check is only a name; an ascending key stays a rowid alias.
    EXPECT_TRUE(
        SQLiteRebuild::unsupportedFeatures("CREATE TABLE q (\"check\" TEXT, 'as' TEXT DEFAULT 'CHECK')").empty());
    EXPECT_TRUE(
        SQLiteRebuild::unsupportedFeatures("CREATE TABLE q (id INTEGER PRIMARY KEY ASC, \"desc\" TEXT)").empty());
}

TEST_F(SQLiteDDLTest, FailedRebuildLeavesTheTableAsItWas)
{
    // A NULL parent_id refers to nothing and so breaks no key. With this row items has three,
    // which is the number the first refusal must give.
    exec("INSERT INTO items (name, email, parent_id) VALUES ('z', 'z@x', NULL)");
    exec("CREATE TABLE other (k INTEGER PRIMARY KEY)");
    exec("CREATE INDEX ix_taken ON other (k)");
    const std::string before = snapshot();
    const TableDesign start = read("items");

    // A new foreign key that three rows cannot satisfy: the final check fails the body.
    TableDesign dangling = start;
    // Each id of items would have to exist in other, which is empty, so the three rows 1, 2 and 3
    // all fail.
    dangling.foreignKeys.push_back(
        TableDesign::ForeignKey(std::nullopt, "fk_other", {"id"}, std::nullopt, "other", {"k"}, {}, {}));
    SessionResult<DDLApplied> done = apply(start, dangling);
    ASSERT_FALSE(done.hasValue());
    EXPECT_EQ(errorMessage(done.error().text()),
              "Con la nuova struttura 3 righe resterebbero senza la riga a cui puntano: nessuna modifica applicata.");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(rows("PRAGMA foreign_keys"), (Rows{{"1"}}));

    // A statement the engine refuses after the DROP TABLE: the whole body is rolled back.
    TableDesign clash = start;
    clash.columns.erase(clash.columns.begin() + 4);
    // Index names are shared by the whole database and ix_taken already belongs to other, so
    // CREATE INDEX fails. The dropped note column is what makes the plan a rebuild.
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

TEST_F(SQLiteDDLTest, OnlyTheRebuiltTablesRowsBlockTheRebuild)
{
    // A row of another table that already points at nothing is reported, not held against the plan.
    exec("PRAGMA foreign_keys = OFF");
    // With enforcement off SQLite accepts the row 9, for which parent has no match. Turning it on
    // again does not recheck rows that are already there.
    exec("CREATE TABLE stray (parent_id INTEGER REFERENCES parent (id))");
    exec("INSERT INTO stray VALUES (9)");
    exec("PRAGMA foreign_keys = ON");
    {
        // One such row is told in the singular.
        const TableDesign start = read("items");
        TableDesign edited = start;
        // Changing whether name may be NULL needs a rebuild but keeps the five columns, so the
        // later erase at begin() + 4 still hits note.
        test::find(edited, "name")->isNullable = !test::find(edited, "name")->isNullable;
        const SessionResult<DDLApplied> done = apply(start, edited);
        ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
        ASSERT_EQ(done->notes.size(), 1u);
        EXPECT_EQ(done->notes[0], "Modifica applicata. Nel database resta 1 riga di un'altra tabella che punta a una "
                                  "riga che non c'è.");
    }
    exec("PRAGMA foreign_keys = OFF");
    exec("INSERT INTO stray VALUES (8)");
    exec("PRAGMA foreign_keys = ON");
    const TableDesign start = read("items");
    TableDesign edited = start;
    edited.columns.erase(edited.columns.begin() + 4);
    const SessionResult<DDLApplied> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    ASSERT_EQ(done->notes.size(), 1u);
    EXPECT_NE(done->notes[0].find(" 2 righe di altre tabelle"), std::string::npos) << done->notes[0];
    EXPECT_EQ(shapeOf(read("items")), shapeOf(edited));

    // The table's own rows that would point at nothing still block it, counted without the others.
    exec("CREATE TABLE other (k INTEGER PRIMARY KEY)");
    const std::string before = snapshot();
    TableDesign dangling = read("items");
    dangling.foreignKeys.push_back(
        TableDesign::ForeignKey(std::nullopt, "fk_other", {"id"}, std::nullopt, "other", {"k"}, {}, {}));
    // items has two rows and other has none, so the message must say 2. Counting the two rows of
    // stray as well would give 4.
    const SessionResult<DDLApplied> refused = apply(read("items"), dangling);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(errorMessage(refused.error().text()),
              "Con la nuova struttura 2 righe resterebbero senza la riga a cui puntano: nessuna modifica applicata.");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(SQLiteDDLTest, ViewsAndTriggersOverADroppedColumnRefuseTheRebuild)
{
    struct Case {
        const char *create;
        const char *drop;
        const char *message;
    };
    // The column is reached in three ways: by a view's SELECT, by a trigger's UPDATE OF list, and
    // from the body of a trigger on another table, there inside quotes.
    const Case cases[] = {
        {"CREATE VIEW notes_view AS SELECT id, note FROM items", "DROP VIEW notes_view",
         "La vista «notes_view» usa la colonna «note»"},
        {"CREATE TRIGGER noted AFTER UPDATE OF note ON items BEGIN SELECT 1; END", "DROP TRIGGER noted",
         "Il trigger «noted» usa la colonna «note»"},
        {"CREATE TRIGGER copied AFTER INSERT ON log BEGIN UPDATE items SET \"note\" = NEW.what; END",
         "DROP TRIGGER copied", "Il trigger «copied» usa la colonna «note»"},
    };
    for (const Case &c : cases) {
        exec(c.create);
        const std::string before = snapshot();
        const TableDesign start = read("items");
        TableDesign edited = start;
        edited.columns.erase(edited.columns.begin() + 4);
        const SessionResult<DDLApplied> done = apply(start, edited);
        ASSERT_FALSE(done.hasValue()) << c.create;
        EXPECT_TRUE(errorMessage(done.error().text()).starts_with(c.message)) << errorMessage(done.error().text());
        EXPECT_EQ(snapshot(), before);
        // Left in place, this object would go on refusing the rebuild and hide what the next case
        // is about.
        exec(c.drop);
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
    // The junction is a new table with no stored definition to carry over, so its plan goes
    // straight to the runner and not through apply().
    SessionResult<DDLApplied> done = runner().apply(junction->plan);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    // SQLite numbers foreign keys from the last one declared; the shapes agree on everything else.
    TableDesign created = junction->changes[0].after;
    // The expected design is brought into the order and naming SQLite reports. Its foreign key
    // list gives numbers and no constraint names, so two keys declared as A, B are expected as B
    // under fk_0 and A under fk_1.
    std::reverse(created.foreignKeys.begin(), created.foreignKeys.end());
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
    // before is optional, and value() throws if the planner gave no earlier design. Here items
    // exists already, so there is one to start from.
    done = apply(link->changes[0].before.value(), link->changes[0].after);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_EQ(shapeOf(read("items")).columns, shapeOf(link->changes[0].after).columns);
    std::vector<std::string> expectedIndexes = shapeOf(link->changes[0].after).indexes;
    std::sort(expectedIndexes.begin(), expectedIndexes.end()); // the catalogue above lists them by name
    EXPECT_EQ(shapeOf(read("items")).indexes, expectedIndexes);
    EXPECT_EQ(rows("SELECT count(*) FROM items_view"), (Rows{{"2"}}));
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), (Rows{{"2"}}));
}

} // namespace
} // namespace pelmar
