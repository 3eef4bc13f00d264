// SQLDialect's quoting of names and literals per flavour, the flavours' rules and the engine map.
#include <gtest/gtest.h>

#include "core/sql/engine_flavor.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {
namespace {

// Compares the SQL text that SQLDialect and its helper functions build with fixed expected
// strings, without a database connection. An engine maps to a flavour or to none, and a flavour
// with an optional backslash setting makes a dialect. The dialect's quoting of names, text,
// numbers and bytes is checked alone first, and then as part of whole conditions and a paged
// SELECT. Most checks are table rows run by one loop, and the tests share no state, so they can
// run in any order.
TEST(SQLFlavor, RawValuesAndDefaults)
{
    // The trip there and back holds only if no two flavours share a raw value, since the reverse
    // lookup could return just one of them.
    for (SQLFlavor flavor : allSQLFlavors)
        EXPECT_EQ(sqlFlavorFromRawValue(rawValue(flavor)), flavor);
    // A spelling that matches no raw value gives nullopt instead of falling back to some default
    // flavour.
    EXPECT_EQ(sqlFlavorFromRawValue("PostgreSQL"), std::nullopt);
    // `given` has three states: nullopt asks for the flavour's default, while true or false is an
    // explicit setting. `stored` is what the constructor must end up with.
    struct Case {
        SQLFlavor flavor;
        std::optional<bool> given;
        bool stored;
    };
    // MySQL shows both paths: without a setting it stores true, and an explicit false is kept.
    // PostgreSQL is the mirror image, false by default and true on request.
    const Case cases[] = {
        {SQLFlavor::postgresql, std::nullopt, false},
        {SQLFlavor::mysql, std::nullopt, true},
        {SQLFlavor::sqlite, std::nullopt, false},
        {SQLFlavor::sqlserver, std::nullopt, false},
        {SQLFlavor::clickhouse, std::nullopt, true},
        {SQLFlavor::cql, std::nullopt, false},
        {SQLFlavor::bigquery, std::nullopt, true},
        {SQLFlavor::mysql, false, false},
        {SQLFlavor::postgresql, true, true},
        // Their literals always read backslash escapes: a false setting would open them up.
        {SQLFlavor::clickhouse, false, true},
        {SQLFlavor::bigquery, false, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SQLDialect(c.flavor, c.given).backslashEscapes, c.stored) << rawValue(c.flavor);
}

TEST(SQLFlavor, EngineMap)
{
    // Several engines share one flavour because they are addressed with the same quoting rules.
    // Redis and MongoDB map to nullopt, so a caller must handle an engine that has no SQL at all.
    const std::pair<DatabaseEngine, std::optional<SQLFlavor>> cases[] = {
        {DatabaseEngine::postgresql, SQLFlavor::postgresql},
        {DatabaseEngine::cockroachdb, SQLFlavor::postgresql},
        {DatabaseEngine::redshift, SQLFlavor::postgresql},
        {DatabaseEngine::duckdb, SQLFlavor::postgresql},
        {DatabaseEngine::snowflake, SQLFlavor::postgresql},
        {DatabaseEngine::mysql, SQLFlavor::mysql},
        {DatabaseEngine::mariadb, SQLFlavor::mysql},
        {DatabaseEngine::sqlite, SQLFlavor::sqlite},
        {DatabaseEngine::libsql, SQLFlavor::sqlite},
        {DatabaseEngine::d1, SQLFlavor::sqlite},
        {DatabaseEngine::sqlserver, SQLFlavor::sqlserver},
        {DatabaseEngine::clickhouse, SQLFlavor::clickhouse},
        {DatabaseEngine::cassandra, SQLFlavor::cql},
        {DatabaseEngine::bigquery, SQLFlavor::bigquery},
        {DatabaseEngine::redis, std::nullopt},
        {DatabaseEngine::mongodb, std::nullopt},
    };
    // Ties the table to the list of engines: an engine added to allDatabaseEngines fails here
    // until it gets a row.
    EXPECT_EQ(std::size(cases), allDatabaseEngines.size());
    for (const auto &[engine, flavor] : cases)
        EXPECT_EQ(sqlFlavor(engine), flavor);
}

// Flavours without a server here: the quoted forms themselves.
TEST(SQLDialectQuoting, NamesPerFlavour)
{
    // `name` is the raw identifier and `quoted` is the complete result, delimiters included.
    struct Case {
        SQLFlavor flavor;
        const char *name;
        const char *quoted;
    };
    const Case cases[] = {
        {SQLFlavor::postgresql, "a\"b", "\"a\"\"b\""},
        {SQLFlavor::sqlite, "a\"b", "\"a\"\"b\""},
        {SQLFlavor::cql, "a\"b", "\"a\"\"b\""},
        {SQLFlavor::mysql, "a`b", "`a``b`"},
        {SQLFlavor::mysql, "a\\", "`a\\`"},
        {SQLFlavor::clickhouse, "a`b", "`a``b`"},
        {SQLFlavor::clickhouse, "a\\", "`a\\\\`"}, // a trailing backslash cannot escape the quote
        {SQLFlavor::bigquery, "a`b", "`a\\`b`"},
        {SQLFlavor::bigquery, "a\\`", "`a\\\\\\``"},
        {SQLFlavor::sqlserver, "a]b", "[a]]b]"},
        {SQLFlavor::sqlserver, "[x", "[[x]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quoteIdentifier(c.flavor, c.name), c.quoted) << rawValue(c.flavor) << " " << c.name;
}

// The schema prefix is left out when it is empty or absent, and for SQLite also when it is exactly
// "main". The same reference under PostgreSQL keeps its prefix, as "main"."t".
TEST(SQLDialectQuoting, QualifiedNames)
{
    const DBObjectRef main{"main", "t", DBObjectKind::table};
    const DBObjectRef empty{"", "t", DBObjectKind::table};
    const DBObjectRef dbo{"dbo", "users", DBObjectKind::table};
    EXPECT_EQ(SQLDialect(SQLFlavor::sqlite).qualifiedName(main), "\"t\"");
    // The SQLite exception compares case: "Main" is not "main", so the prefix stays.
    EXPECT_EQ(SQLDialect(SQLFlavor::sqlite).qualifiedName({"Main", "t", DBObjectKind::table}), "\"Main\".\"t\"");
    EXPECT_EQ(SQLDialect(SQLFlavor::postgresql).qualifiedName(main), "\"main\".\"t\"");
    EXPECT_EQ(SQLDialect(SQLFlavor::sqlserver).qualifiedName(dbo), "[dbo].[users]");
    // The expected text comes from quoteIdentifier, so one loop covers each flavour's own
    // delimiters. An empty schema and a missing one must give the same bare name, for a table as
    // for a view.
    for (SQLFlavor flavor : allSQLFlavors) {
        EXPECT_EQ(SQLDialect(flavor).qualifiedName(empty), quoteIdentifier(flavor, "t"));
        EXPECT_EQ(SQLDialect(flavor).qualifiedName({std::nullopt, "t", DBObjectKind::view}),
                  quoteIdentifier(flavor, "t"));
    }
}

TEST(SQLDialectQuoting, LiteralsPerFlavour)
{
    // An absent value is SQL NULL without quotes, while an empty string is still a quoted literal,
    // N'' on SQL Server.
    struct Case {
        SQLDialect dialect;
        std::optional<std::string_view> value;
        const char *literal;
    };
    // With backslash escapes on, a lone backslash must be doubled or it would swallow the closing
    // quote; with them off, doubling would change the value. So MySQL gives '\\' by default and
    // '\' when set to false. The ClickHouse row with a NUL passes its length, 11, because a plain
    // C string would end before that character.
    const Case cases[] = {
        {SQLDialect(SQLFlavor::postgresql), "O'Brien", "'O''Brien'"},
        {SQLDialect(SQLFlavor::cql), "O'Brien", "'O''Brien'"},
        {SQLDialect(SQLFlavor::mysql), "O'Brien", "'O''Brien'"},
        {SQLDialect(SQLFlavor::sqlserver), "O'Brien", "N'O''Brien'"},
        {SQLDialect(SQLFlavor::clickhouse), "O'Brien", "'O\\'Brien'"},
        {SQLDialect(SQLFlavor::bigquery), "O'Brien", "'O\\'Brien'"},
        {SQLDialect(SQLFlavor::postgresql), "\\", "'\\'"},
        {SQLDialect(SQLFlavor::mysql), "\\", "'\\\\'"},
        {SQLDialect(SQLFlavor::mysql, false), "\\", "'\\'"},
        {SQLDialect(SQLFlavor::clickhouse), "a\\'", "'a\\\\\\''"},
        {SQLDialect(SQLFlavor::bigquery), "a\\", "'a\\\\'"},
        {SQLDialect(SQLFlavor::bigquery), "two\nlines\r", "'two\\nlines\\r'"}, // no raw line break in '…'
        // clickhouse-client reads a statement's values up to the end of the line.
        {SQLDialect(SQLFlavor::clickhouse), std::string_view("two\nlines\r\0", 11), "'two\\nlines\\r\\0'"},
        {SQLDialect(SQLFlavor::sqlserver), "", "N''"},
        {SQLDialect(SQLFlavor::cql), std::nullopt, "NULL"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.dialect.quoteLiteral(c.value), c.literal) << rawValue(c.dialect.flavor);
}

// Covers comparedLiteral, and the conditions and key lookups where the choice between a bare and a
// quoted number shows.
TEST(SQLDialectQuoting, ComparedNumbersAreBareOnSQLiteOnly)
{
    // Bare only where SQLite turns the number back into the same text for a TEXT column.
    const std::pair<const char *, const char *> sqliteCases[] = {
        {"5", "5"},
        {"-5", "-5"},
        {"0", "0"},
        {"5.0", "5.0"},
        {"5.25", "5.25"},
        {"0.0001", "0.0001"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1234567890.12345", "1234567890.12345"},
        {"007", "'007'"},
        {"-0", "'-0'"},
        {"5.10", "'5.10'"},
        {"1e3", "'1e3'"},
        {"0.00001", "'0.00001'"},
        {"9223372036854775808", "'9223372036854775808'"},
        {"1234567890.123456", "'1234567890.123456'"},
        {" 5", "' 5'"},
        {"5.", "'5.'"},
        {".5", "'.5'"},
        {"", "''"},
        {"5; DROP TABLE t", "'5; DROP TABLE t'"},
    };
    // Quoted numbers are those whose text would change: 007 would come back as 7, 5.10 as 5.1, and
    // 9223372036854775808 is one past the 64-bit integer range. 1234567890.12345 has 15
    // significant digits and stays bare, while one more digit makes it quoted.
    for (const auto &[value, literal] : sqliteCases)
        EXPECT_EQ(SQLDialect(SQLFlavor::sqlite).comparedLiteral(value), literal) << value;
    EXPECT_EQ(SQLDialect(SQLFlavor::postgresql).comparedLiteral("5"), "'5'");
    EXPECT_EQ(SQLDialect(SQLFlavor::mysql).comparedLiteral("5"), "'5'");

    const SQLDialect sqlite(SQLFlavor::sqlite);
    // A number matches both the integer and the text a column without a declared type may hold.
    EXPECT_EQ(sqlite.condition(FilterRule("a", FilterOperator::equals, "5")), "\"a\" IN (5, '5')");
    // The negated form must exclude both spellings; with only one listed, a row holding the other
    // would still match.
    EXPECT_EQ(sqlite.condition(FilterRule("a", FilterOperator::notEquals, "5")), "\"a\" NOT IN (5, '5')");
    // The list is split at commas and trimmed, then each item follows its own rule: 5 yields two
    // entries, while x and 007 yield one quoted entry each.
    EXPECT_EQ(sqlite.condition(FilterRule("a", FilterOperator::inList, "5, x,007")),
              "\"a\" IN (5, '5', 'x', '007')");
    // The page bound is a single bare number, not the pair used for equality. Ascending order
    // turns it into >, and the zero after the limit adds no OFFSET.
    EXPECT_EQ(sqlite.selectPage({std::nullopt, "t", DBObjectKind::table}, {}, std::nullopt, {{"id", true}}, 10, 0,
                                KeysetBound{"id", "20"}),
              "SELECT * FROM \"t\" WHERE \"id\" > 20 ORDER BY \"id\" ASC LIMIT 10");
    // Key values keep their kind: a stored number bare (validated), a stored text quoted.
    EXPECT_EQ(sqlite.keyCondition({{"a", DBValue::number("1.0e+20")}, {"b", DBValue::text("5")}}),
              "\"a\" = 1.0e+20 AND \"b\" = '5'");
    // Inf is marked as a number but is no SQL number, so it falls back to a quoted literal.
    EXPECT_EQ(sqlite.keyCondition({{"a", DBValue::number("Inf")}}), "\"a\" = 'Inf'");
    EXPECT_EQ(SQLDialect(SQLFlavor::postgresql).keyCondition({{"a", DBValue::number("5")}}), "\"a\" = '5'");
}

TEST(SQLDialectQuoting, BinaryLiterals)
{
    // 0x0a checks that the leading zero is kept, and 0xff that a byte with its high bit set still
    // prints as two digits.
    const std::vector<std::uint8_t> bytes = {0x0a, 0xff};
    // PostgreSQL's \x prefix must reach the bytea conversion intact. Where the string literal
    // itself reads backslashes, the prefix is doubled so that one survives.
    const std::pair<SQLDialect, const char *> cases[] = {
        {SQLDialect(SQLFlavor::postgresql), "'\\x0aff'::bytea"},
        {SQLDialect(SQLFlavor::postgresql, true), "'\\\\x0aff'::bytea"},
        {SQLDialect(SQLFlavor::mysql), "X'0aff'"},
        {SQLDialect(SQLFlavor::sqlite), "X'0aff'"},
        {SQLDialect(SQLFlavor::sqlserver), "0x0aff"},
        {SQLDialect(SQLFlavor::cql), "0x0aff"},
        {SQLDialect(SQLFlavor::clickhouse), "'\\x0a\\xff'"},
        {SQLDialect(SQLFlavor::bigquery), "b'\\x0a\\xff'"},
    };
    for (const auto &[dialect, literal] : cases)
        EXPECT_EQ(dialect.bytesLiteral(bytes), literal) << rawValue(dialect.flavor);
    // No bytes still give a binary literal, not NULL or an empty text.
    EXPECT_EQ(SQLDialect(SQLFlavor::sqlserver).bytesLiteral({}), "0x");
}

TEST(FilterOperator, LabelsAndValues)
{
    // The rows follow the order of allFilterOperators, because the loop below pairs the two by
    // index.
    const std::vector<std::pair<std::string_view, std::string>> expected = {
        {"equals", "="},
        {"notEquals", "≠"},
        {"less", "<"},
        {"lessOrEqual", "≤"},
        {"greater", ">"},
        {"greaterOrEqual", "≥"},
        {"contains", "contiene"},
        {"notContains", "non contiene"},
        {"beginsWith", "inizia con"},
        {"endsWith", "finisce con"},
        {"isNull", "è NULL"},
        {"isNotNull", "non è NULL"},
        {"inList", "in elenco"},
    };
    // This must stop the test, since a shorter operator list would be read past its end in the
    // loop.
    ASSERT_EQ(allFilterOperators.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        FilterOperator op = allFilterOperators[i];
        EXPECT_EQ(rawValue(op), expected[i].first);
        EXPECT_EQ(label(op), expected[i].second);
        EXPECT_EQ(filterOperatorFromRawValue(expected[i].first), op);
        // Only the two NULL tests work without an operand.
        EXPECT_EQ(needsValue(op), op != FilterOperator::isNull && op != FilterOperator::isNotNull);
    }
    FilterRule a("c", FilterOperator::equals, "v");
    FilterRule b("c", FilterOperator::equals, "v");
    // Rules built from equal arguments get different ids, and the id counts in equality, so two
    // identical filters remain distinct.
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace pelmar
