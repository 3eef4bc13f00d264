// Statement texts for the flavours with no server here (sqlserver, cql, clickhouse, bigquery),
// the worked examples, and RowCheck.
#include <gtest/gtest.h>

#include "core/sql/row_check.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {
namespace {

// Pins the exact SQL text that SQLDialect builds for paging, filters, row edits and the single-row
// guard, then the verdict RowCheck gives on a statement and its affected-row count. Each dialect
// object is built from a flavour alone and returns strings, so no connection is needed. The same
// rules and keys are passed to several flavours to show where quoting, escaping and clauses
// differ. The two halves meet in the guard: it is a SELECT that raises an error itself, and
// RowCheck accepts it without looking at a count.
const DBObjectRef users{"dbo", "users", DBObjectKind::table};

TEST(StatementBuilder, WorkedPageExamples)
{
    const std::vector<FilterRule> filters = {FilterRule("name", FilterOperator::contains, "ab")};
    // The last two arguments are the page size and the offset, and false in the sort pair means
    // descending.
    EXPECT_EQ(SQLDialect(SQLFlavor::sqlserver).selectPage(users, filters, std::nullopt, {{"id", false}}, 100, 200),
              "SELECT * FROM [dbo].[users] WHERE CAST([name] AS NVARCHAR(MAX)) LIKE N'%ab%' ESCAPE '\\' "
              "ORDER BY [id] DESC OFFSET 200 ROWS FETCH NEXT 100 ROWS ONLY");
    EXPECT_EQ(
        SQLDialect(SQLFlavor::postgresql).selectPage(users, filters, std::nullopt, {{"id", false}}, 100, 200),
        "SELECT * FROM \"dbo\".\"users\" WHERE \"name\"::text ILIKE '%ab%' ORDER BY \"id\" DESC LIMIT 100 OFFSET 200");
    // A keyset bound replaces the offset: the 500 passed below vanishes, because the page starts
    // after key 1041 instead of skipping rows. SQL Server still prints OFFSET 0 ROWS, since its
    // FETCH NEXT is not allowed without OFFSET.
    const KeysetBound bound{"id", "1041"};
    EXPECT_EQ(
        SQLDialect(SQLFlavor::sqlserver).selectPage(users, {}, std::nullopt, {{"id", true}}, 100, 500, bound),
        "SELECT * FROM [dbo].[users] WHERE [id] > N'1041' ORDER BY [id] ASC OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY");
    EXPECT_EQ(SQLDialect(SQLFlavor::postgresql).selectPage(users, {}, std::nullopt, {}, 100, 500, bound),
              "SELECT * FROM \"dbo\".\"users\" WHERE \"id\" > '1041' LIMIT 100");
    // SQL Server accepts OFFSET only after ORDER BY, so an unsorted page gets a constant ordering
    // that prefers no column.
    EXPECT_EQ(SQLDialect(SQLFlavor::sqlserver).selectPage(users, {}, std::nullopt, {}, 10, 30),
              "SELECT * FROM [dbo].[users] ORDER BY (SELECT NULL) OFFSET 30 ROWS FETCH NEXT 10 ROWS ONLY");
}

TEST(StatementBuilder, CqlPagesAndCounts)
{
    const SQLDialect cql(SQLFlavor::cql);
    const DBObjectRef table{"ks", "t", DBObjectKind::table};
    // On cql both the sort and the offset of 100 are left out of the statement.
    EXPECT_EQ(cql.selectPage(table, {}, std::nullopt, {{"id", true}}, 50, 100), "SELECT * FROM \"ks\".\"t\" LIMIT 50");
    // A pattern rule gives no condition on cql, so no ALLOW FILTERING either.
    EXPECT_EQ(cql.selectPage(table, {FilterRule("a", FilterOperator::contains, "x")}, std::nullopt, {}, 50, 0),
              "SELECT * FROM \"ks\".\"t\" LIMIT 50");
    EXPECT_EQ(cql.selectPage(table, {FilterRule("a", FilterOperator::equals, "x")}, std::nullopt, {}, 50, 0),
              "SELECT * FROM \"ks\".\"t\" WHERE \"a\" = 'x' LIMIT 50 ALLOW FILTERING");
    // Raw text of nothing but whitespace counts as no condition. The bound alone is enough to
    // bring in ALLOW FILTERING.
    EXPECT_EQ(cql.selectPage(table, {}, " \n", {}, 50, 0, KeysetBound{"id", "9"}),
              "SELECT * FROM \"ks\".\"t\" WHERE \"id\" > '9' LIMIT 50 ALLOW FILTERING");
    EXPECT_EQ(cql.countStatement(table, {}, "a > 1"),
              "SELECT COUNT(*) FROM \"ks\".\"t\" WHERE (a > 1) ALLOW FILTERING");
    EXPECT_EQ(cql.countStatement(table, {}, std::nullopt), "SELECT COUNT(*) FROM \"ks\".\"t\"");
}

TEST(StatementBuilder, PatternConditionsPerFlavour)
{
    struct Case {
        SQLDialect dialect;
        FilterOperator op;
        const char *value;
        // Empty when the rule yields no condition at all, as for a pattern on cql or a comparison
        // with an empty value.
        std::optional<std::string> condition;
    };
    const Case cases[] = {
        {SQLDialect(SQLFlavor::postgresql), FilterOperator::contains, "50%_off", "\"c\"::text ILIKE '%50\\%\\_off%'"},
        {SQLDialect(SQLFlavor::mysql), FilterOperator::contains, "50%_off", "`c` LIKE '%50\\\\%\\\\_off%'"},
        {SQLDialect(SQLFlavor::sqlite), FilterOperator::contains, "50%_off", "\"c\" LIKE '%50\\%\\_off%' ESCAPE '\\'"},
        {SQLDialect(SQLFlavor::sqlserver), FilterOperator::contains, "50%_off",
         "CAST([c] AS NVARCHAR(MAX)) LIKE N'%50\\%\\_off%' ESCAPE '\\'"},
        // SQL Server's LIKE reads [ as the start of a character class.
        {SQLDialect(SQLFlavor::sqlserver), FilterOperator::beginsWith, "[a]",
         "CAST([c] AS NVARCHAR(MAX)) LIKE N'\\[a]%' ESCAPE '\\'"},
        {SQLDialect(SQLFlavor::clickhouse), FilterOperator::notContains, "A'\\",
         "lowerUTF8(toString(`c`)) NOT LIKE '%a\\'\\\\\\\\%'"},
        {SQLDialect(SQLFlavor::bigquery), FilterOperator::endsWith, "ÀB_",
         "LOWER(CAST(`c` AS STRING)) LIKE '%àb\\\\_'"},
        {SQLDialect(SQLFlavor::cql), FilterOperator::contains, "x", std::nullopt},
        {SQLDialect(SQLFlavor::cql), FilterOperator::inList, "a, ,b", "\"c\" IN ('a', '', 'b')"},
        {SQLDialect(SQLFlavor::sqlserver), FilterOperator::inList, ",,", std::nullopt},
        {SQLDialect(SQLFlavor::sqlserver), FilterOperator::less, "", std::nullopt},
        {SQLDialect(SQLFlavor::sqlserver), FilterOperator::equals, "", "[c] = N''"},
        {SQLDialect(SQLFlavor::sqlserver), FilterOperator::greaterOrEqual, " 5", "[c] >= N' 5'"},
        {SQLDialect(SQLFlavor::bigquery), FilterOperator::isNotNull, "x", "`c` IS NOT NULL"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.dialect.condition(FilterRule("c", c.op, c.value)), c.condition)
            << rawValue(c.dialect.flavor) << " " << rawValue(c.op) << " " << c.value;
}

TEST(StatementBuilder, WhereClauseJoinsEnabledRulesAndRawText)
{
    const SQLDialect d(SQLFlavor::sqlserver);
    // Only the first rule gives a condition: the second is disabled and the third compares with an
    // empty value.
    const std::vector<FilterRule> rules = {FilterRule("a", FilterOperator::equals, "1"),
                                           FilterRule("b", FilterOperator::equals, "2", false),
                                           FilterRule("c", FilterOperator::less, "")};
    // The parentheses keep the OR inside the raw text. Without them AND would bind tighter, and y
    // = 2 would match rows that fail the rule on a.
    EXPECT_EQ(d.whereClause(rules, "  x = 1 OR y = 2 "), "[a] = N'1' AND (  x = 1 OR y = 2 )");
    EXPECT_EQ(d.whereClause(rules, " \t\r\n"), "[a] = N'1'");
    // A closing line comment keeps the parenthesis out of it; a block comment or a comment
    // marker inside a string needs nothing.
    EXPECT_EQ(d.whereClause({}, "x = 1 -- the big ones"), "(x = 1 -- the big ones\n)");
    EXPECT_EQ(d.whereClause({}, "x = 1 /* c */"), "(x = 1 /* c */)");
    EXPECT_EQ(d.whereClause({}, "x = '--'"), "(x = '--')");
    // MySQL also starts a line comment with #, so the line break before the closing parenthesis is
    // needed here too.
    EXPECT_EQ(SQLDialect(SQLFlavor::mysql).whereClause({}, "x = 1 # c"), "(x = 1 # c\n)");
    // With no usable rule and no raw text the result is nullopt, not an empty string.
    EXPECT_EQ(d.whereClause({rules[1], rules[2]}, std::nullopt), std::nullopt);
}

TEST(StatementBuilder, RowEditsPerFlavour)
{
    // The null entry must become IS NULL, because a comparison with = NULL matches no row.
    const RowKey key = {{"id", DBValue::number("42")}, {"flag", DBValue::boolean(true)}, {"gone", DBValue::null()}};
    const ColumnValues values = {{"name", "O'Brien"}, {"note", std::nullopt}};
    const SQLDialect ms(SQLFlavor::sqlserver);
    EXPECT_EQ(ms.keyCondition(key), "[id] = N'42' AND [flag] = N'true' AND [gone] IS NULL");
    // An empty key gives a condition that is false for every row, so an edit without a key changes
    // nothing instead of the whole table.
    EXPECT_EQ(ms.keyCondition({}), "1 = 0");
    // Integer booleans: 'true' would match the false rows on MySQL.
    EXPECT_EQ(
        SQLDialect(SQLFlavor::mysql).keyCondition({{"f", DBValue::boolean(true)}, {"g", DBValue::boolean(false)}}),
        "`f` = '1' AND `g` = '0'");
    EXPECT_EQ(SQLDialect(SQLFlavor::postgresql).keyCondition({{"f", DBValue::boolean(false)}}), "\"f\" = 'false'");
    EXPECT_EQ(ms.keyCondition({{"k", DBValue::bytes(std::vector<std::uint8_t>{0x0a, 0xff})}}), "[k] = 0x0aff");
    // MySQL FLOAT keys compare as FLOAT; a value that is no plain number stays a quoted literal,
    // and other flavours and other columns are left as they were.
    const std::vector<std::string> floats{"k"};
    const SQLDialect my(SQLFlavor::mysql);
    // Only k is listed in floats; j shows that a number outside the list keeps its quoted form.
    const RowKey floatKey{{"k", DBValue::number("0.1")}, {"j", DBValue::number("0.2")}};
    EXPECT_EQ(my.deleteStatement(users, floatKey, floats),
              "DELETE FROM `dbo`.`users` WHERE `k` = CAST(0.1 AS FLOAT) AND `j` = '0.2'");
    EXPECT_EQ(my.keyCondition({{"k", DBValue::text("0.1) OR (1")}}, {}, floats), "`k` = '0.1) OR (1'");
    EXPECT_EQ(my.singleRowGuard(users, floatKey, floats).find("`k` = CAST(0.1 AS FLOAT)") != std::string::npos, true);
    EXPECT_EQ(my.updateStatement(users, {{"name", "x"}}, floatKey, {}, floats),
              "UPDATE `dbo`.`users` SET `name` = 'x' WHERE `k` = CAST(0.1 AS FLOAT) AND `j` = '0.2'");
    EXPECT_EQ(SQLDialect(SQLFlavor::postgresql).keyCondition(floatKey, {}, floats), "\"k\" = '0.1' AND \"j\" = '0.2'");
    // The same missing value is written two ways: = NULL when assigned in SET, IS NULL when
    // compared in WHERE.
    EXPECT_EQ(
        ms.updateStatement(users, values, key),
        "UPDATE [dbo].[users] SET [name] = N'O''Brien', [note] = NULL WHERE [id] = N'42' AND [flag] = N'true' AND "
        "[gone] IS NULL");
    EXPECT_EQ(ms.insertStatement(users, values),
              "INSERT INTO [dbo].[users] ([name], [note]) VALUES (N'O''Brien', NULL)");
    // An insert without values still has to be valid SQL, and the flavours differ: DEFAULT VALUES
    // here, empty column and value lists on MySQL.
    EXPECT_EQ(ms.insertStatement(users, {}), "INSERT INTO [dbo].[users] DEFAULT VALUES");
    EXPECT_EQ(SQLDialect(SQLFlavor::mysql).insertStatement(users, {}), "INSERT INTO `dbo`.`users` () VALUES ()");
    EXPECT_EQ(ms.deleteStatement(users, {{"id", DBValue::text("7")}}), "DELETE FROM [dbo].[users] WHERE [id] = N'7'");

    const SQLDialect ch(SQLFlavor::clickhouse);
    const DBObjectRef events{"db", "events", DBObjectKind::table};
    // ClickHouse edits rows through ALTER TABLE. The value holds one backslash, which its literal
    // doubles.
    EXPECT_EQ(ch.updateStatement(events, {{"v", "a\\b"}}, {{"id", DBValue::number("1")}}),
              "ALTER TABLE `db`.`events` UPDATE `v` = 'a\\\\b' WHERE `id` = '1'");
    EXPECT_EQ(ch.deleteStatement(events, {{"id", DBValue::number("1")}}),
              "ALTER TABLE `db`.`events` DELETE WHERE `id` = '1'");

    const SQLDialect bq(SQLFlavor::bigquery);
    const DBObjectRef sales{"ds", "sales", DBObjectKind::table};
    // BigQuery escapes a quote with a backslash where the flavours above double it, and key bytes
    // become a b'' literal with hex escapes.
    EXPECT_EQ(bq.updateStatement(sales, {{"v", "it's"}}, {{"b", DBValue::bytes(std::string_view("\x01", 1))}}),
              "UPDATE `ds`.`sales` SET `v` = 'it\\'s' WHERE `b` = b'\\x01'");
    EXPECT_EQ(SQLDialect(SQLFlavor::cql).deleteStatement({"ks", "t", DBObjectKind::table}, {{"k", DBValue::text("x")}}),
              "DELETE FROM \"ks\".\"t\" WHERE \"k\" = 'x'");
}

TEST(StatementBuilder, SingleRowGuard)
{
    // The query yields 0 when exactly one row matches the key and calls error() for none or
    // several. The apostrophe in the message is doubled because it sits inside a SQL literal.
    EXPECT_EQ(SQLDialect(SQLFlavor::postgresql)
                  .singleRowGuard({"public", "t", DBObjectKind::table}, {{"id", DBValue::number("5")}}),
              "SELECT CASE WHEN COUNT(*) = 1 THEN 0 ELSE error('La riga da modificare non c''è più o non è unica: "
              "nessuna modifica applicata.') END FROM \"public\".\"t\" WHERE \"id\" = '5'");
}

TEST(RowCheck, AcceptsExactlyOneChangedRow)
{
    struct Case {
        const char *statement;
        std::optional<std::int64_t> count;
        std::optional<std::string> failure;
    };
    const std::string unknown = "Il server non ha detto quante righe sono cambiate: nessuna modifica applicata.";
    // The start of the statement decides first. SELECT passes whatever the count, even 5, and
    // INSERT passes with a missing or negative one. UPDATE, DELETE and anything unrecognised need
    // a count of exactly 1, and a missing or negative count gets the unknown message instead of a
    // row number.
    const Case cases[] = {
        {"SELECT CASE WHEN COUNT(*) = 1 THEN 0 ELSE error('x') END FROM t", std::nullopt, std::nullopt},
        {"SELECT 1", 5, std::nullopt},
        {"INSERT INTO t DEFAULT VALUES", std::nullopt, std::nullopt},
        {"INSERT INTO t DEFAULT VALUES", 1, std::nullopt},
        {"UPDATE t SET a = '1' WHERE id = '1'", 1, std::nullopt},
        {"UPDATE t SET a = '1' WHERE id = '1'", std::nullopt, unknown},
        {"select 1", std::nullopt, unknown}, // only an upper-case SELECT at the first character
        {" SELECT 1", std::nullopt, unknown},
        {"DELETE FROM t WHERE id = '1'", 0,
         "Nessuna riga corrisponde: forse è stata modificata o eliminata da qualcun altro. Nessuna modifica "
         "applicata."},
        {"DELETE FROM t WHERE id = '1'", 3,
         "L'istruzione avrebbe cambiato 3 righe invece di una: nessuna modifica applicata."},
        // A negative count says nothing about how many rows changed.
        {"UPDATE t SET a = '1' WHERE id = '1'", -1, unknown},
        {"INSERT INTO t DEFAULT VALUES", -1, std::nullopt},
    };
    for (const Case &c : cases) {
        QueryResult result;
        result.affectedRows = c.count;
        Result<void, DatabaseError> checked = RowCheck::verify(c.statement, result);
        SCOPED_TRACE(c.statement);
        // Fatal on purpose: error() is read below only when the check is known to have failed.
        ASSERT_EQ(checked.hasValue(), !c.failure.has_value());
        // check must reach the same verdict as verify and carry the same DatabaseError inside the
        // session error.
        SessionResult<void> asSessionCheck = RowCheck::check(c.statement, result);
        ASSERT_EQ(asSessionCheck.hasValue(), checked.hasValue());
        if (c.failure) {
            EXPECT_EQ(checked.error(), (DatabaseError{.message = *c.failure, .detail = std::string(c.statement)}));
            // databaseError() returns a pointer, so it is tested before the comparison below
            // dereferences it.
            ASSERT_NE(asSessionCheck.error().databaseError(), nullptr);
            EXPECT_EQ(*asSessionCheck.error().databaseError(), checked.error());
        }
    }
}

} // namespace
} // namespace pelmar
