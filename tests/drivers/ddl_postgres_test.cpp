// PostgreSQL plans run through the PostgreSQL session: a fixture table with a serial key,
// indexes, a foreign key, defaults and comments is read with the session's catalogue, edited,
// altered in one transaction and read again. A failing plan leaves the table as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ddl/ddl_generator.h"
#include "core/ddl/ddl_plan_runner.h"
#include "core/relations/relation_planner.h"
#include "tests/core/ddl_shape.h"
#include "tests/core/ddl_support.h"
#include "tests/drivers/postgres_test_env.h"

namespace pelmar {
namespace {

using test::shapeOf;

class PostgresDDLTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("PG_PORT");
        m_session = test::openSuperuser();
        ASSERT_TRUE(m_session);
        m_schema = test::uniqueName("ddl");
        const std::string s = "\"" + m_schema + "\"";
        for (const std::string &sql : {
                 "CREATE SCHEMA " + s,
                 "CREATE TABLE " + s + ".parent (id serial PRIMARY KEY)",
                 "INSERT INTO " + s + ".parent VALUES (1), (2)",
                 "CREATE TABLE " + s +
                     ".items (id serial PRIMARY KEY, code integer NOT NULL, name text DEFAULT 'x', qty integer "
                     "DEFAULT 0, parent_id integer REFERENCES " +
                     s + ".parent (id) ON DELETE CASCADE, note text)",
                 "COMMENT ON COLUMN " + s + ".items.name IS 'Nome'",
                 "CREATE INDEX ix_name ON " + s + ".items (name)",
                 "CREATE UNIQUE INDEX uq_code ON " + s + ".items (code)",
                 "INSERT INTO " + s +
                     ".items (code, name, qty, parent_id, note) VALUES (10, 'a', 1, 1, 'n1'), "
                     "(20, 'b', NULL, 2, NULL)",
             })
            ASSERT_TRUE(m_session->execute(sql, std::nullopt).hasValue()) << sql;
    }
    void TearDown() override
    {
        if (m_session) {
            (void)m_session->execute("DROP SCHEMA IF EXISTS \"" + m_schema + "\" CASCADE", std::nullopt);
            m_session->close();
        }
    }

    TableDesign read(const std::string &table)
    {
        const DBObjectRef ref{m_schema, table, DBObjectKind::table};
        SessionResult<TableStructure> structure = m_session->structure(ref);
        EXPECT_TRUE(structure.hasValue());
        return TableDesign::fromStructure(ref, structure.valueOr(TableStructure{}), m_session->dialect(), false);
    }
    SessionResult<DDLApplied> apply(const TableDesign &from, const TableDesign &to)
    {
        return DDLPlanRunner::on(*m_session).apply(DDLGenerator(m_session->dialect()).plan(from, to));
    }
    std::vector<std::string> rows(const std::string &sql)
    {
        std::vector<std::string> out;
        auto result = m_session->execute(sql, std::nullopt);
        EXPECT_TRUE(result.hasValue()) << sql;
        if (result)
            for (const ResultRow &row : result->rows) {
                std::string line;
                for (const DBValue &value : row)
                    line += value.stringValue().value_or("NULL") + "|";
                out.push_back(line);
            }
        return out;
    }

    std::shared_ptr<PostgresSession> m_session;
    std::string m_schema;
};

TEST_F(PostgresDDLTest, AlterRoundTrip)
{
    const TableDesign start = read("items");
    ASSERT_EQ(start.columns.size(), 6u);
    EXPECT_EQ(start.primaryKeyName, "items_pkey");
    // A serial is no identity: Auto stays off and its default is shown as the default it is.
    EXPECT_FALSE(start.columns[0].isAutoIncrement);
    ASSERT_TRUE(start.columns[0].defaultValue.has_value());
    EXPECT_EQ(start.columns[0].defaultValue->rfind("nextval(", 0), 0u) << *start.columns[0].defaultValue;

    TableDesign edited = start;
    edited.name = "goods";
    test::find(edited, "id")->defaultValue.reset(); // the serial's default, removed by the user
    test::find(edited, "code")->isNullable = true;
    test::find(edited, "code")->comment = "Codice";
    TableDesign::Column *name = test::find(edited, "name");
    name->name = "title";
    name->comment = "Titolo";
    TableDesign::Column *qty = test::find(edited, "qty");
    qty->dataType = "bigint";
    qty->defaultValue = "5";
    edited.columns.erase(edited.columns.begin() + 5); // note
    edited.columns.push_back(test::newColumn("added", "text", false, "'z'::text"));
    for (TableDesign::Index &index : edited.indexes)
        if (index.name == "ix_name") {
            index.name = "ix_title";
            index.columns = {"title"};
        }
    edited.foreignKeys[0].onDelete = "SET NULL";

    const SessionResult<DDLApplied> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    const TableDesign after = read("goods");
    EXPECT_EQ(shapeOf(after), shapeOf(edited));
    EXPECT_EQ(rows("SELECT id, code, title, qty, parent_id, added FROM \"" + m_schema + "\".goods ORDER BY id"),
              (std::vector<std::string>{"1|10|a|1|1|z|", "2|20|b|NULL|2|z|"}));
    // Without its default the former serial column takes no value by itself.
    EXPECT_FALSE(
        m_session->execute("INSERT INTO \"" + m_schema + "\".goods (code) VALUES (30)", std::nullopt).hasValue());
}

TEST_F(PostgresDDLTest, KeyMovesToANewIdentityColumn)
{
    const TableDesign start = read("items");
    TableDesign edited = start;
    test::find(edited, "id")->isPrimaryKey = false;
    test::find(edited, "code")->isPrimaryKey = true;
    test::find(edited, "code")->isAutoIncrement = true;
    // qty gains an identity where it had a default.
    ASSERT_TRUE(
        m_session->execute("UPDATE \"" + m_schema + "\".items SET qty = 0 WHERE qty IS NULL", std::nullopt).hasValue());
    TableDesign::Column *qty = test::find(edited, "qty");
    qty->isNullable = false;
    qty->isAutoIncrement = true;
    qty->defaultValue.reset();

    const SessionResult<DDLApplied> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    const TableDesign identities = read("items");
    EXPECT_EQ(shapeOf(identities), shapeOf(edited));

    // And off again: an identity column loses it.
    TableDesign plain = identities;
    test::find(plain, "qty")->isAutoIncrement = false;
    const SessionResult<DDLApplied> off = apply(identities, plain);
    ASSERT_TRUE(off.hasValue()) << errorMessage(off.error().text());
    EXPECT_EQ(shapeOf(read("items")), shapeOf(plain));
}

// Auto ticked on a serial whose last rows were deleted: the identity goes on after what the
// serial handed out, never giving a deleted row's value again; a table whose serial never ran
// starts after its largest value.
TEST_F(PostgresDDLTest, AutoOnASerialGoesOnAfterWhatItHandedOut)
{
    const std::string t = "\"" + m_schema + "\".gaps";
    for (const bool used : {true, false}) {
        SCOPED_TRACE(used ? "serial used" : "serial never used");
        ASSERT_TRUE(m_session->execute("DROP TABLE IF EXISTS " + t, std::nullopt).hasValue());
        ASSERT_TRUE(
            m_session->execute("CREATE TABLE " + t + " (id serial PRIMARY KEY, v text)", std::nullopt).hasValue());
        const std::string fill = used ? "INSERT INTO " + t + " (v) SELECT 'r' FROM generate_series(1, 10)"
                                      : "INSERT INTO " + t + " (id, v) VALUES (3, 'a'), (5, 'b')";
        ASSERT_TRUE(m_session->execute(fill, std::nullopt).hasValue());
        if (used) {
            ASSERT_TRUE(m_session->execute("DELETE FROM " + t + " WHERE id >= 7", std::nullopt).hasValue());
        }
        const TableDesign start = read("gaps");
        TableDesign edited = start;
        test::find(edited, "id")->defaultValue.reset();
        test::find(edited, "id")->isAutoIncrement = true;
        const SessionResult<DDLApplied> done = apply(start, edited);
        ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
        auto inserted = m_session->execute("INSERT INTO " + t + " (v) VALUES ('new') RETURNING id", std::nullopt);
        ASSERT_TRUE(inserted.hasValue()) << errorMessage(inserted.error());
        EXPECT_EQ(inserted->rows[0][0].stringValue(), std::optional<std::string>(used ? "11" : "6"));
    }
}

TEST_F(PostgresDDLTest, UniqueConstraintsAreEditedAsConstraints)
{
    const std::string s = "\"" + m_schema + "\"";
    ASSERT_TRUE(
        m_session->execute("ALTER TABLE " + s + ".items ADD CONSTRAINT uq_code_qty UNIQUE (code, qty)", std::nullopt)
            .hasValue());
    auto constraints = [&] {
        return rows("SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = '" + s +
                    ".items'::regclass AND contype = 'u' ORDER BY conname");
    };
    const TableDesign start = read("items");
    auto found = std::find_if(start.indexes.begin(), start.indexes.end(),
                              [](const auto &index) { return index.name == "uq_code_qty"; });
    ASSERT_NE(found, start.indexes.end());
    EXPECT_TRUE(found->isConstraint);

    // Other columns, then another name: the constraint is dropped and added again, never its index.
    TableDesign edited = start;
    for (TableDesign::Index &index : edited.indexes)
        if (index.name == "uq_code_qty")
            index.columns = {"code", "name"};
    SessionResult<DDLApplied> done = apply(start, edited);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_EQ(shapeOf(read("items")), shapeOf(edited));
    EXPECT_EQ(constraints(), std::vector<std::string>{"uq_code_qty|UNIQUE (code, name)|"});

    const TableDesign middle = read("items");
    TableDesign renamed = middle;
    for (TableDesign::Index &index : renamed.indexes)
        if (index.name == "uq_code_qty")
            index.name = "uq_code_name";
    done = apply(middle, renamed);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_EQ(constraints(), std::vector<std::string>{"uq_code_name|UNIQUE (code, name)|"});

    const TableDesign last = read("items");
    TableDesign dropped = last;
    std::erase_if(dropped.indexes, [](const auto &index) { return index.name == "uq_code_name"; });
    done = apply(last, dropped);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_TRUE(constraints().empty());
    EXPECT_EQ(shapeOf(read("items")), shapeOf(dropped));
}

TEST_F(PostgresDDLTest, FailingPlanLeavesTheTableAsItWas)
{
    const TableDesign start = read("items");
    const auto rowsBefore = rows("SELECT * FROM \"" + m_schema + "\".items ORDER BY id");
    TableDesign edited = start;
    edited.name = "goods";
    test::find(edited, "name")->name = "title";
    test::find(edited, "note")->comment = "Nota";
    test::find(edited, "qty")->isNullable = false; // a row holds NULL: refused after the rename
    const SessionResult<DDLApplied> done = apply(start, edited);
    ASSERT_FALSE(done.hasValue());
    ASSERT_NE(done.error().databaseError(), nullptr);
    EXPECT_EQ(shapeOf(read("items")), shapeOf(start));
    EXPECT_EQ(rows("SELECT * FROM \"" + m_schema + "\".items ORDER BY id"), rowsBefore);
}

TEST_F(PostgresDDLTest, RelationsCreateAndAlterTables)
{
    const RelationPlanner planner{DDLGenerator(m_session->dialect())};
    RelationRequest manyToMany;
    manyToMany.kind = RelationRequest::Kind::manyToMany;
    manyToMany.child = read("items");
    manyToMany.parent = read("parent");
    manyToMany.column = "item_id";
    manyToMany.otherColumn = "parent_id";
    manyToMany.junction = "items_parents";
    const auto junction = planner.plan(manyToMany);
    ASSERT_TRUE(junction.hasValue());
    SessionResult<DDLApplied> done = DDLPlanRunner::on(*m_session).apply(junction->plan);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    TableDesign created = junction->changes[0].after;
    EXPECT_EQ(shapeOf(read("items_parents")), shapeOf(created));
    // Deleting an item takes its links along.
    const std::string s = "\"" + m_schema + "\"";
    EXPECT_TRUE(m_session->execute("INSERT INTO " + s + ".items_parents VALUES (1, 2)", std::nullopt).hasValue());
    EXPECT_TRUE(m_session->execute("DELETE FROM " + s + ".items WHERE id = 1", std::nullopt).hasValue());
    EXPECT_EQ(rows("SELECT count(*) FROM " + s + ".items_parents"), std::vector<std::string>{"0|"});

    RelationRequest oneToOne;
    oneToOne.kind = RelationRequest::Kind::oneToOne;
    oneToOne.child = read("parent");
    oneToOne.parent = read("items");
    oneToOne.column = "item_id";
    const auto link = planner.plan(oneToOne);
    ASSERT_TRUE(link.hasValue());
    done = DDLPlanRunner::on(*m_session).apply(link->plan);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    EXPECT_EQ(shapeOf(read("parent")), shapeOf(link->changes[0].after));

    // A column the child has under the name in another letter case carries the key.
    ASSERT_TRUE(m_session->execute("ALTER TABLE " + s + ".items ADD \"Owner_Id\" integer", std::nullopt).hasValue());
    RelationRequest manyToOne;
    manyToOne.kind = RelationRequest::Kind::manyToOne;
    manyToOne.child = read("items");
    manyToOne.parent = read("parent");
    manyToOne.column = "owner_id";
    const auto owner = planner.plan(manyToOne);
    ASSERT_TRUE(owner.hasValue());
    done = DDLPlanRunner::on(*m_session).apply(owner->plan);
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error().text());
    const TableDesign owned = read("items");
    // The catalogue lists the foreign keys by name.
    test::DesignShape expected = shapeOf(owner->changes[0].after);
    std::sort(expected.foreignKeys.begin(), expected.foreignKeys.end());
    EXPECT_EQ(shapeOf(owned), expected);
    EXPECT_EQ(owned.columns.size(), manyToOne.child.columns.size());
    auto key = std::find_if(owned.foreignKeys.begin(), owned.foreignKeys.end(),
                            [](const auto &k) { return k.referencedTable == "parent"; });
    ASSERT_NE(key, owned.foreignKeys.end());
    EXPECT_EQ(key->columns, std::vector<std::string>{"Owner_Id"});
}

} // namespace
} // namespace pelmar
