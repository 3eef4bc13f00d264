// Named placeholders: which colons are placeholders, and how each kind of value becomes SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqltext/sql_parameters.h"
#include "tests/core/sqltext_support.h"

namespace pelmar {
namespace {

using test::utf8;
using Kind = SQLParameters::Kind;

std::vector<std::string> useNames(std::u16string_view text, SQLFlavor flavor = SQLFlavor::postgresql)
{
    std::vector<std::string> out;
    for (const auto &use : SQLParameters{flavor}.uses(text))
        out.push_back(utf8(use.name));
    return out;
}

TEST(SQLParameters, WhichColonsArePlaceholders)
{
    struct Case {
        std::u16string text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {u"a=:x AND b IN (:y,:z) OR c = :w", {"x", "y", "z", "w"}},
        {u"'s':x, -:y", {"x", "y"}},
        {u"a:b, \"q\":c, 10:30, f(x):d, arr[1]:e", {}},
        {u": x, :1, :=, x::int, '::a', \":b\", -- :c\n /* :d */", {}},
        {u":Name, :name, :Name", {"Name", "name", "Name"}},
        {u":", {}},
        {u"SELECT :ünï", {"ünï"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(useNames(c.text), c.expected) << utf8(c.text);
    const auto uses = SQLParameters{SQLFlavor::postgresql}.uses(u"x = :id𝒯 OR :id");
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[0].range, (UTF16Range{4, 5}));
    EXPECT_EQ(uses[1].range, (UTF16Range{13, 3}));
    // On mysql a placeholder inside a double-quoted string is text.
    EXPECT_EQ(useNames(u"\":x\" :y", SQLFlavor::mysql), (std::vector<std::string>{"y"}));
    EXPECT_EQ(SQLParameters{SQLFlavor::postgresql}.names(u":b :a :b :B"),
              (std::vector<std::u16string>{u"b", u"a", u"B"}));
}

TEST(SQLParameters, Substitution)
{
    struct Case {
        Kind kind;
        std::u16string typed;
        std::string expected; // what stands in for :p in "x = :p"
    };
    const Case cases[] = {
        {Kind::automatic, u"42", "42"},
        {Kind::automatic, u"-3.5", "-3.5"},
        {Kind::automatic, u"1e10", "1e10"},
        {Kind::automatic, u"0", "0"},
        {Kind::automatic, u" \t7 ", "7"},
        {Kind::automatic, u"007", "'007'"},
        {Kind::automatic, u"+5", "'+5'"},
        {Kind::automatic, u".5", "'.5'"},
        {Kind::automatic, u"1.", "'1.'"},
        {Kind::automatic, u"1,5", "'1,5'"},
        {Kind::automatic, u"", "''"},
        {Kind::automatic, u" O'Brien ", "' O''Brien '"},
        {Kind::automatic, u"1; DROP TABLE t", "'1; DROP TABLE t'"},
        {Kind::text, u"42", "'42'"},
        {Kind::text, u"a\\b", "'a\\b'"},
        {Kind::number, u" 12 ", "12"},
        {Kind::null, u"anything", "NULL"},
        {Kind::raw, u"  lower(name)", "  lower(name)"},
    };
    const SQLDialect pg(SQLFlavor::postgresql);
    for (const Case &c : cases) {
        const auto result = SQLParameters{SQLFlavor::postgresql}.substitute(u"x = :p", {{u"p", {c.typed, c.kind}}}, pg);
        ASSERT_TRUE(result) << utf8(c.typed);
        EXPECT_EQ(utf8(*result), "x = " + c.expected) << utf8(c.typed);
    }
    for (std::u16string bad : {u"", u"  ", u"12abc", u"1e", u"0x10"}) {
        const auto result =
            SQLParameters{SQLFlavor::postgresql}.substitute(u"x = :p OR :q", {{u"p", {bad, Kind::number}}}, pg);
        ASSERT_FALSE(result) << utf8(bad);
        EXPECT_EQ(result.error(), (SQLParameters::Problem{SQLParameters::Problem::Case::notANumber, u"p"}));
    }
}

TEST(SQLParameters, SubstitutionInContext)
{
    const SQLParameters params{SQLFlavor::postgresql};
    const SQLDialect pg(SQLFlavor::postgresql);
    const std::map<std::u16string, SQLParameters::Value> values{{u"a", {u"1", Kind::automatic}},
                                                                {u"neg", {u"-1", Kind::automatic}}};
    struct Case {
        std::u16string text;
        std::string expected;
    };
    const Case cases[] = {
        {u"SELECT :a, :a, :missing, ':a', x::a", "SELECT 1, 1, :missing, ':a', x::a"},
        {u"SELECT 5-:neg, 5 - :neg, :neg", "SELECT 5- -1, 5 - -1, -1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf8(*params.substitute(c.text, values, pg)), c.expected);
    EXPECT_EQ(utf8(*params.substitute(u"x = :a", {}, pg)), "x = :a");

    const std::map<std::u16string, SQLParameters::Value> text{{u"p", {u"it's a\\b", Kind::text}}};
    EXPECT_EQ(utf8(*SQLParameters{SQLFlavor::mysql}.substitute(u"x = :p", text, SQLDialect(SQLFlavor::mysql))),
              "x = 'it''s a\\\\b'");
    EXPECT_EQ(utf8(*SQLParameters{SQLFlavor::sqlserver}.substitute(u"x = :p", text, SQLDialect(SQLFlavor::sqlserver))),
              "x = N'it''s a\\b'");
}

TEST(SQLParameters, ValueJSON)
{
    const SQLParameters::Value value{u"naïve 'x'", Kind::raw};
    const Json json = value.toJson();
    EXPECT_EQ(compactJSON(json), R"({"kind":"raw","text":"naïve 'x'"})");
    EXPECT_EQ(SQLParameters::Value::fromJson(json).value(), value);
    for (Kind kind : SQLParameters::allKinds) {
        const SQLParameters::Value each{u"v", kind};
        EXPECT_EQ(SQLParameters::Value::fromJson(each.toJson()).value(), each);
    }
    for (const char *bad : {R"({"text":"x"})", R"({"kind":"text"})", R"({"text":"x","kind":"Text"})",
                            R"({"text":null,"kind":"text"})", R"({"text":1,"kind":"text"})", "[]"}) {
        EXPECT_FALSE(SQLParameters::Value::fromJson(parseJSON(bad).value())) << bad;
    }
}

} // namespace
} // namespace pelmar
