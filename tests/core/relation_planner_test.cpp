// The relation planner: which parent columns a relation may point at, the names and types of the
// new columns, constraints and junction tables, and the plans handed back.
#include <gtest/gtest.h>

#include "core/relations/relation_planner.h"
#include "tests/core/ddl_support.h"

namespace pelmar {
namespace {

using test::column;
using test::existing;
using Kind = RelationRequest::Kind;

// The parent covers three situations: id is the sole key, email is unique on its own, and a and b
// are unique as a pair, so neither may be referenced alone.
TableDesign customers()
{
    TableDesign design = existing(std::string("public"), "customers",
                                  {column("id", "serial", false, {}, true, true), column("email", "text"),
                                   column("a", "int"), column("b", "int")});
    design.indexes = {TableDesign::Index("uq_email", "uq_email", {"email"}, true),
                      TableDesign::Index("uq_ab", "uq_ab", {"a", "b"}, true)};
    return design;
}

TableDesign orders()
{
    return existing(std::string("public"), "orders", {column("id", "int", false, {}, true)});
}

RelationPlanner planner(SQLFlavor flavor = SQLFlavor::postgresql)
{
    return RelationPlanner{DDLGenerator(SQLDialect(flavor))};
}

// Builds the common part of a request. The junction name, second column and delete rule keep their
// defaults, and tests that need them set them afterwards.
RelationRequest request(Kind kind, TableDesign child, TableDesign parent, std::string column = "customer_id",
                        std::optional<std::string> referenced = std::nullopt)
{
    RelationRequest r;
    r.kind = kind;
    r.child = std::move(child);
    r.parent = std::move(parent);
    r.column = std::move(column);
    r.referencedColumn = std::move(referenced);
    return r;
}

TEST(RelationPlannerTest, ReferencedKeyAndNames)
{
    TableDesign keyless = customers();
    for (auto &c : keyless.columns)
        c.isPrimaryKey = false;
    // Column 2 is a, so the key becomes (id, a) and id no longer identifies a row by itself.
    TableDesign twoKeys = customers();
    twoKeys.columns[2].isPrimaryKey = true;

    struct Case {
        const char *what;
        RelationRequest request;
        std::optional<RelationProblem> problem;
    };
    // A named parent column must be unique alone, as the sole key column or through a
    // single-column unique index. Names match exactly, so "ID" is reported like a non-unique
    // column. The keyless many-to-many case also has no junction name, yet reports the key, so the
    // key is checked before names. With a key present, the non-unique "a" goes unreported and the
    // name problem surfaces.
    const Case cases[] = {
        {"no key", request(Kind::manyToOne, orders(), keyless), RelationProblem::noPrimaryKey("customers")},
        {"no key, many-to-many", request(Kind::manyToMany, orders(), keyless),
         RelationProblem::noPrimaryKey("customers")},
        {"unique index alone", request(Kind::manyToOne, orders(), customers(), "c", "email"), std::nullopt},
        {"unique index with another column", request(Kind::manyToOne, orders(), customers(), "c", "a"),
         RelationProblem::notUnique("customers", "a")},
        {"one column of two in the key", request(Kind::manyToOne, orders(), twoKeys, "c", "id"),
         RelationProblem::notUnique("customers", "id")},
        {"the only key column", request(Kind::manyToOne, orders(), customers(), "c", "id"), std::nullopt},
        {"missing column", request(Kind::manyToOne, orders(), customers(), "c", "ID"),
         RelationProblem::notUnique("customers", "ID")},
        {"ignored on many-to-many", request(Kind::manyToMany, orders(), customers(), "c", "a"),
         RelationProblem::emptyName()},
        {"blank column", request(Kind::manyToOne, orders(), customers(), " \t "), RelationProblem::emptyName()},
    };
    for (const Case &c : cases) {
        const auto result = planner().plan(c.request);
        // No expected problem means the plan must succeed. The ASSERT stops the test before
        // error() is read from a successful result, which also skips the remaining cases.
        if (c.problem) {
            ASSERT_FALSE(result.hasValue()) << c.what;
            EXPECT_EQ(result.error(), *c.problem) << c.what;
        } else {
            EXPECT_TRUE(result.hasValue()) << c.what;
        }
    }
    EXPECT_EQ(RelationProblem::notUnique("t", "c").errorDescription(),
              "«t.c» non è la chiave né un campo unico: una relazione deve puntare a valori che non si ripetono.");
    // The suggestion is the lowercased table name with an "_id" ending, and a table without a key
    // still gets one.
    EXPECT_EQ(RelationPlanner::suggestedColumnName(customers()), "customers_id");
    EXPECT_EQ(RelationPlanner::suggestedColumnName(keyless), "customers_id");
    TableDesign upper = customers();
    upper.name = "Customers";
    EXPECT_EQ(RelationPlanner::suggestedColumnName(upper), "customers_id");
    EXPECT_EQ(relationKindFromRawValue("oneToOne"), Kind::oneToOne);
    EXPECT_EQ(relationKindFromRawValue("OneToOne"), std::nullopt);
}

TEST(RelationPlannerTest, ManyToOneAndOneToOne)
{
    // The padding around the name checks that it is trimmed before use, in the column as well as
    // in the index name built from it.
    const RelationRequest asked = request(Kind::oneToOne, orders(), customers(), "  customer_id\t");
    const auto result = planner().plan(asked);
    ASSERT_TRUE(result.hasValue());
    ASSERT_EQ(result->changes.size(), 1u);
    const TableDesign &child = result->changes[0].after;
    EXPECT_EQ(result->changes[0].before, asked.child);
    ASSERT_EQ(child.columns.size(), 2u);
    EXPECT_EQ(child.columns[1].name, "customer_id");
    // The parent's serial becomes plain integer, since the child stores a copy of an existing id
    // and must not draw numbers from a sequence of its own.
    EXPECT_EQ(child.columns[1].dataType, "integer");
    EXPECT_TRUE(child.columns[1].isNullable);
    EXPECT_FALSE(child.columns[1].originalName);
    ASSERT_EQ(child.foreignKeys.size(), 1u);
    EXPECT_EQ(child.foreignKeys[0].name, "fk_orders_customers");
    EXPECT_EQ(child.foreignKeys[0].referencedSchema, "public");
    EXPECT_EQ(child.foreignKeys[0].referencedColumns, std::vector<std::string>{"id"});
    // One-to-one is the same foreign key plus a unique index on the child column, so two orders
    // cannot point at the same customer. The column is nullable, and PostgreSQL lets such an index
    // hold many nulls.
    ASSERT_EQ(child.indexes.size(), 1u);
    EXPECT_EQ(child.indexes[0].name, "uq_orders_customer_id");
    EXPECT_TRUE(child.indexes[0].isUnique);
    // Order matters: the column has to exist before the index and the constraint can name it.
    EXPECT_EQ(result->plan.statements,
              (std::vector<std::string>{
                  "ALTER TABLE \"public\".\"orders\" ADD COLUMN \"customer_id\" integer",
                  "CREATE UNIQUE INDEX \"uq_orders_customer_id\" ON \"public\".\"orders\" (\"customer_id\")",
                  "ALTER TABLE \"public\".\"orders\" ADD CONSTRAINT \"fk_orders_customers\" FOREIGN KEY "
                  "(\"customer_id\") REFERENCES \"public\".\"customers\" (\"id\")"}));

    // An existing column of that name is used; taken constraint names get a suffix.
    TableDesign busy = orders();
    // The match ignores case, so CUSTOMER_ID serves for customer_id and the table keeps its two
    // columns.
    busy.columns.push_back(column("CUSTOMER_ID", "int"));
    // Constraint names are also compared without case: the base name and suffix 2 are both taken,
    // so the new key gets _3 and is appended after these.
    busy.foreignKeys = {
        TableDesign::ForeignKey("fk_orders_customers", "fk_orders_customers", {"x"}, {}, "c", {"id"}, {}, {}),
        TableDesign::ForeignKey("FK_ORDERS_CUSTOMERS_2", "FK_ORDERS_CUSTOMERS_2", {"y"}, {}, "c", {"id"}, {}, {})};
    RelationRequest second = request(Kind::manyToOne, busy, customers());
    second.onDelete = "SET NULL";
    const auto again = planner().plan(second);
    ASSERT_TRUE(again.hasValue());
    EXPECT_EQ(again->changes[0].after.columns.size(), 2u);
    EXPECT_EQ(again->changes[0].after.foreignKeys.back().name, "fk_orders_customers_3");
    EXPECT_EQ(again->changes[0].after.foreignKeys.back().onDelete, "SET NULL");
}

TEST(RelationPlannerTest, CompositeKeysAndTypes)
{
    // The request gives one name for a two-column key. The first child column takes it as it is,
    // and the next adds the parent column's name: owner, then owner_b.
    TableDesign parent =
        existing(std::nullopt, "owners",
                 {column("a", "int(11) AUTO_INCREMENT", false, {}, true), column("b", "BIGSERIAL", false, {}, true)});
    const auto result = planner(SQLFlavor::mysql).plan(request(Kind::manyToOne, orders(), parent, "owner"));
    ASSERT_TRUE(result.hasValue());
    const TableDesign &child = result->changes[0].after;
    ASSERT_EQ(child.columns.size(), 3u);
    EXPECT_EQ(child.columns[1].name, "owner");
    // Auto-numbering is stripped from the type while the length stays, and BIGSERIAL is recognised
    // in capitals and becomes bigint.
    EXPECT_EQ(child.columns[1].dataType, "int(11)");
    EXPECT_EQ(child.columns[2].name, "owner_b");
    EXPECT_EQ(child.columns[2].dataType, "bigint");
    EXPECT_EQ(child.foreignKeys[0].columns, (std::vector<std::string>{"owner", "owner_b"}));
    // The two lists pair by position, so owner refers to a and owner_b to b; reordering one alone
    // would link the wrong columns.
    EXPECT_EQ(child.foreignKeys[0].referencedColumns, (std::vector<std::string>{"a", "b"}));
    // MySQL commits implicitly around DDL, so a failure halfway leaves the earlier statements
    // applied.
    EXPECT_FALSE(result->plan.isAtomic);
}

TEST(RelationPlannerTest, ManyToMany)
{
    // The two tables sit in different schemas to show that the junction goes in the child's,
    // school, while its second foreign key still names catalog.
    TableDesign students = existing(std::string("school"), "students", {column("id", "bigint", false, {}, true, true)});
    TableDesign courses = existing(std::string("catalog"), "courses", {column("id", "serial", false, {}, true, true)});
    RelationRequest r = request(Kind::manyToMany, students, courses, "student_id");
    r.otherColumn = "course_id";
    r.junction = " enrolments ";
    const auto result = planner().plan(r);
    ASSERT_TRUE(result.hasValue());
    // There is no earlier design because the junction is a new table; neither students nor courses
    // is altered.
    EXPECT_FALSE(result->changes[0].before.has_value());
    const TableDesign &junction = result->changes[0].after;
    EXPECT_EQ(junction.schema, "school");
    EXPECT_EQ(junction.name, "enrolments");
    EXPECT_TRUE(junction.isNew());
    ASSERT_EQ(junction.columns.size(), 2u);
    // Both columns form the primary key, so a student and course pair can occur once.
    // Auto-increment is dropped because the values come from the two parents.
    for (const auto &c : junction.columns)
        EXPECT_TRUE(c.isPrimaryKey && !c.isNullable && !c.isAutoIncrement) << c.name;
    EXPECT_EQ(junction.columns[1].dataType, "integer");
    ASSERT_EQ(junction.foreignKeys.size(), 2u);
    EXPECT_EQ(junction.foreignKeys[0].name, "fk_enrolments_students");
    EXPECT_EQ(junction.foreignKeys[1].name, "fk_enrolments_courses");
    EXPECT_EQ(junction.foreignKeys[1].referencedSchema, "catalog");
    // Deleting a student or a course removes its junction rows and leaves the row on the other
    // side alone.
    EXPECT_EQ(junction.foreignKeys[0].onDelete, "CASCADE");
    EXPECT_EQ(junction.foreignKeys[1].onDelete, "CASCADE");
    // The statements must be exactly what the generator makes for this design, so the planner adds
    // none of its own.
    EXPECT_EQ(result->plan, DDLGenerator(SQLDialect(SQLFlavor::postgresql)).createPlan(junction));

    // Many-to-many needs a key on both sides, and the problem names the table lacking it, here the
    // child.
    RelationRequest keylessChild = r;
    keylessChild.child.columns[0].isPrimaryKey = false;
    EXPECT_EQ(planner().plan(keylessChild).error(), RelationProblem::noPrimaryKey("students"));
    RelationRequest noJunction = r;
    // A junction name of spaces counts as empty, since names are trimmed first.
    noJunction.junction = "  ";
    EXPECT_EQ(planner().plan(noJunction).error(), RelationProblem::emptyName());
}

} // namespace
} // namespace pelmar
