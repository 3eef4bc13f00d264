// MySQLSession's catalogue reports the column attributes a redefinition must keep (character set,
// collation, ON UPDATE, generated expressions, INVISIBLE), and an ALTER plan built from what it
// reports keeps them on the MariaDB test server.
#include <gtest/gtest.h>

#include "core/ddl/ddl_generator.h"
#include "tests/drivers/mysql_test_env.h"

using namespace pelmar;
using namespace pelmar::test;

namespace {

// Builds what a text column reports: both names are given, since the server resolves them even for
// a column that was declared without either.
ColumnAttributes characters(const std::string &set, const std::string &collation)
{
    ColumnAttributes attributes;
    attributes.characterSet = set;
    attributes.collation = collation;
    return attributes;
}

// The expression is written as the server gives it back, not as the CREATE TABLE has it: `code *
// 2` comes back with the column name in backquotes. The flag tells STORED from VIRTUAL.
ColumnAttributes generated(const std::string &expression, bool isStored)
{
    ColumnAttributes attributes;
    attributes.generationExpression = expression;
    attributes.isStoredGenerated = isStored;
    return attributes;
}

// Covers the two columns with an ON UPDATE clause, visible and invisible, so that the test can
// show neither attribute hides the other when the server reports both in one text.
ColumnAttributes updated(bool isInvisible)
{
    ColumnAttributes attributes;
    attributes.onUpdate = "current_timestamp()";
    attributes.isInvisible = isInvisible;
    return attributes;
}

} // namespace

// Works in three steps: check what the catalogue reports for a new table, run a plan that
// redefines every column, then read the catalogue again. An attribute the plan forgot to repeat
// would be dropped by the server and show up as a difference in the last comparison.
TEST(MySQLCatalogAttributes, ReportedAndKeptThroughAnAlterPlan)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("attributes");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    const std::string table = uniqueName("kept");
    run(*session, "CREATE TABLE `" + table +
                      "` (\n"
                      "  id int NOT NULL PRIMARY KEY,\n"
                      "  code int NOT NULL,\n"
                      "  name varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT 'x',\n"
                      "  at timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp(),\n"
                      "  twice int AS (code * 2) VIRTUAL,\n"
                      "  plus int AS (code + 1) STORED,\n"
                      "  hidden datetime INVISIBLE DEFAULT current_timestamp() ON UPDATE current_timestamp(),\n"
                      "  secret int INVISIBLE,\n"
                      "  u char(36) DEFAULT uuid(),\n"
                      "  f bit(1) DEFAULT b'0',\n"
                      "  note varchar(10) NOT NULL DEFAULT ''\n"
                      ") ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci");
    // The two names differ only in case, and the codes give known sums, so the rows can later show
    // that collation and expressions still work and are not merely reported.
    run(*session, "INSERT INTO `" + table + "` (id, code, name) VALUES (1, 10, 'Ab'), (2, 20, 'ab')");
    const DBObjectRef ref{scratch.name, table, DBObjectKind::table};

    auto start = session->structure(ref);
    ASSERT_TRUE(start.hasValue()) << errorMessage(start.error());
    struct Expected {
        const char *name;
        ColumnAttributes attributes;
        std::optional<std::string> defaultValue;
    };
    ColumnAttributes secret;
    secret.isInvisible = true;
    // Listed in the order of the CREATE TABLE, because the loop below compares by position.
    // Number, date and bit columns have no character set; u and note name none and so report the
    // table's latin1 default.
    const Expected expected[] = {
        {"id", {}, std::nullopt},
        {"code", {}, std::nullopt},
        {"name", characters("utf8mb4", "utf8mb4_bin"), "'x'"},
        {"at", updated(false), "current_timestamp()"},
        {"twice", generated("`code` * 2", false), std::nullopt},
        {"plus", generated("`code` + 1", true), std::nullopt},
        {"hidden", updated(true), "current_timestamp()"}, // EXTRA "on update current_timestamp(), INVISIBLE"
        {"secret", secret, std::nullopt},
        // MariaDB writes an expression default as DDL does and reports no DEFAULT_GENERATED.
        {"u", characters("latin1", "latin1_swedish_ci"), "uuid()"},
        {"f", {}, "b'0'"},
        {"note", characters("latin1", "latin1_swedish_ci"), "''"},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists with the same counter.
    ASSERT_EQ(start->columns.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(start->columns[i].name, expected[i].name);
        EXPECT_EQ(start->columns[i].attributes, expected[i].attributes);
        EXPECT_EQ(start->columns[i].defaultValue, expected[i].defaultValue);
    }

    // Every column is redefined by its new comment; note also becomes nullable.
    const SQLDialect dialect = session->dialect();
    // The plan comes from comparing two designs, so edited starts as a copy and differs from
    // original only in what the loop changes.
    const TableDesign original = TableDesign::fromStructure(ref, *start, dialect, true);
    TableDesign edited = original;
    for (TableDesign::Column &column : edited.columns) {
        column.comment = "nota " + column.name;
        if (column.name == "note")
            column.isNullable = true;
    }
    const DDLPlan plan = DDLGenerator(dialect).plan(original, edited);
    ASSERT_FALSE(plan.statements.empty());
    // The three parts run in this order, as their names ask; a statement list may be empty, but
    // the main one was checked above.
    for (const auto *part : {&plan.before, &plan.statements, &plan.after})
        for (const std::string &statement : *part)
            run(*session, statement);

    auto after = session->structure(ref);
    ASSERT_TRUE(after.hasValue()) << errorMessage(after.error());
    // Built from the first reading rather than from the expected table, so the comparison covers
    // each field of ColumnInfo, with only the comments and the nullability of note allowed to
    // change.
    std::vector<ColumnInfo> wanted = start->columns;
    for (ColumnInfo &column : wanted) {
        column.comment = "nota " + column.name;
        if (column.name == "note")
            column.isNullable = true;
    }
    EXPECT_EQ(after->columns, wanted) << plan.statements.front();
    // The collation still tells Ab from ab; the generated values still follow code.
    EXPECT_EQ(firstText(*session, "SELECT count(*) FROM `" + table + "` WHERE name = 'ab'"), "1");
    // For codes 10 and 20, twice gives 20 + 40 = 60 and plus gives 11 + 21 = 32, together 92. A
    // generated column turned into a plain one could keep its type but not be counted on to follow
    // code.
    EXPECT_EQ(firstText(*session, "SELECT sum(twice) + sum(plus) FROM `" + table + "`"), "92");
    session->close();
}
