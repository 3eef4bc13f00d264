// The formatter's layout, and the invariant that formatting never changes the tokens of the text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqltext/sql_formatter.h"
#include "core/sqltext/sql_keywords.h"
#include "core/sqltext/sql_lexer.h"
#include "tests/core/sqltext_support.h"

namespace pelmar {
namespace {

using test::utf8;

// Runs one text through a formatter built for that call alone, so no rules or options carry over
// between cases. The defaults are a two-space indent, upper-cased keywords and PostgreSQL. The
// result is converted to UTF-8 so that expectations can be plain narrow strings.
std::string formatted(std::u16string_view text, std::u16string indent = u"  ", bool upper = true,
                      SQLFlavor flavor = SQLFlavor::postgresql)
{
    return utf8(SQLFormatter{flavor, std::move(indent), upper}.format(text));
}

// Pins exact output, spaces and line breaks included, so a deliberate change to the layout has to
// be matched here by new expected strings.
TEST(SQLFormatter, Layout)
{
    struct Case {
        std::u16string input;
        std::string expected;
        // Defaulted so that most cases give only input and output. The case that passes false also
        // shows that clauses are still recognised and broken onto lines when keywords keep their
        // case, and that the run of spaces in "group   by" shrinks to one.
        bool upper = true;
    };
    // Text that is empty or only whitespace gives an empty string, and a blank line separates
    // statements. The AND that belongs to a BETWEEN stays on its line while a joining AND starts a
    // new one: "x = 1 and y between 2 and 3" breaks before the first AND only. A closing
    // parenthesis with no opening one is kept in place.
    const Case cases[] = {
        {u"", ""},
        {u"  \n\t ", ""},
        {u"select a, b from t where x = 1 and y between 2 and 3 order by a limit 10;",
         "SELECT\n  a,\n  b\nFROM\n  t\nWHERE\n  x = 1\n  AND y BETWEEN 2 AND 3\nORDER BY\n  a\nLIMIT 10;"},
        {u"SELECT * FROM (SELECT a FROM t) x", "SELECT\n  *\nFROM\n  (\n    SELECT\n      a\n    FROM\n      t\n  ) x"},
        {u"select 1; select 2;", "SELECT\n  1;\n\nSELECT\n  2;"},
        {u"SELECT COUNT(*), lower(name), x IN (1, 2), CAST(x AS int), LEFT(name, 3) FROM t",
         "SELECT\n  COUNT(*),\n  lower(name),\n  x IN (1, 2),\n  CAST (x AS int),\n  LEFT (name, 3)\nFROM\n  t"},
        {u"insert into t(a, b) values (1, 2)", "INSERT INTO\n  t (a, b)\nVALUES\n  (1, 2)"},
        {u"update t set a = 1, b = 2 where id = 3", "UPDATE\n  t\nSET\n  a = 1,\n  b = 2\nWHERE\n  id = 3"},
        {u"SELECT a FROM t LIMIT 10, 20", "SELECT\n  a\nFROM\n  t\nLIMIT 10, 20"},
        {u"SELECT a::text, s.t.select FROM s.t", "SELECT\n  a::text,\n  s.t.select\nFROM\n  s.t"},
        {u"SELECT * FROM t WHERE a BETWEEN -1 AND 2 AND b BETWEEN t.x AND 3",
         "SELECT\n  *\nFROM\n  t\nWHERE\n  a BETWEEN - 1 AND 2\n  AND b BETWEEN t.x\n  AND 3"},
        {u"select * from a left outer join b on a.id = b.id and a.x = 1 where a.y in (select y from c) and z = 2",
         "SELECT\n  *\nFROM\n  a\n  LEFT OUTER JOIN b ON a.id = b.id\n  AND a.x = 1\nWHERE\n  a.y IN (\n"
         "    SELECT\n      y\n    FROM\n      c\n  ) AND z = 2"},
        {u"SELECT a -- first\n, b /* inline */ FROM t", "SELECT\n  a -- first\n  ,\n  b /* inline */\nFROM\n  t"},
        {u"select a from t group   by a", "select\n  a\nfrom\n  t\ngroup by\n  a", false},
        {u"SeLeCt Count(x) From Users", "SELECT\n  Count(x)\nFROM\n  Users"},
        {u"SELECT a FROM t) x", "SELECT\n  a\nFROM\n  t) x"},
        {u"SELECT\t1", "SELECT\n  1"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the input is
    // printed because the cases have no names.
    for (const Case &c : cases)
        EXPECT_EQ(formatted(c.input, u"  ", c.upper), c.expected) << utf8(c.input);
    // Tab indentation is not trimmed.
    EXPECT_EQ(formatted(u"SELECT a -- c\nFROM t", u"\t"), "SELECT\n\ta -- c\n\t\nFROM\n\tt");
}

// Clauses of several words are read as the longest phrase of words that stand together: at the
// end of the text, cut by a comment or a name, and beside words with letters outside ASCII, which
// are never keywords.
TEST(SQLFormatter, ClausePhrasesAndOddWords)
{
    struct Case {
        std::u16string input;
        std::string expected;
    };
    const Case cases[] = {
        {u"select a from t order", "SELECT\n  a\nFROM\n  t ORDER"},
        {u"select a from t group /* c */ by a", "SELECT\n  a\nFROM\n  t GROUP /* c */ BY a"},
        {u"select a from t union all select b from u", "SELECT\n  a\nFROM\n  t\nUNION ALL\nSELECT\n  b\nFROM\n  u"},
        {u"insert into t values (1) on conflict do nothing", "INSERT INTO\n  t\nVALUES\n  (1)\nON CONFLICT DO NOTHING"},
        {u"select a from t for update", "SELECT\n  a\nFROM\n  t\nFOR UPDATE"},
        {u"select ñame, seléct from tàble where ñ = 1", "SELECT\n  ñame,\n  seléct\nFROM\n  tàble\nWHERE\n  ñ = 1"},
        {u"select a from t left", "SELECT\n  a\nFROM\n  t LEFT"},
        {u"select a from t natural full outer join u group by a order by b limit 1 offset 2",
         "SELECT\n  a\nFROM\n  t\n  NATURAL FULL OUTER JOIN u\nGROUP BY\n  a\nORDER BY\n  b\nLIMIT 1\nOFFSET 2"},
        {u"SELECT\xD800 a FROM t", "SELECT\xEF\xBF\xBD a\nFROM\n  t"},
        {u"order by by group", "ORDER BY\n  BY GROUP"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatted(c.input), c.expected) << utf8(c.input);
    // Every keyword of the list is upper-cased, and only those.
    for (const std::string &keyword : SQLKeywords::keywords()) {
        // Lower-cases by hand, touching only A to Z, so any other character in a listed keyword is
        // carried over unchanged.
        std::u16string lower;
        for (const char c : keyword)
            lower += static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        EXPECT_TRUE(SQLKeywords::isKeyword(keyword)) << keyword;
        // Lookup must match the whole word. This also means the list cannot hold one entry that is
        // another entry plus X.
        EXPECT_FALSE(SQLKeywords::isKeyword(keyword + "X")) << keyword;
        // Cutting off the first letter can leave another real keyword, as FOR leaves OR, so the
        // answer is compared with the list itself instead of being expected to be false.
        EXPECT_EQ(SQLKeywords::isKeyword(keyword.substr(1)), SQLKeywords::keywords().contains(keyword.substr(1)))
            << keyword;
        // Searches for the keyword instead of comparing the whole output, because a keyword that
        // opens a clause moves to a new line and others stay beside the x.
        EXPECT_NE(formatted(u"x " + lower).find(keyword), std::string::npos) << keyword;
        // One extra letter makes an ordinary word, which must keep both its case and its place: "x
        // selectq" comes back unchanged.
        EXPECT_EQ(formatted(u"x " + lower + u"q"), "x " + utf8(lower) + "q") << keyword;
    }
    EXPECT_FALSE(SQLKeywords::isKeyword(""));
    // The lookup accepts the upper-case spelling only, so a caller has to upper-case a word before
    // asking.
    EXPECT_FALSE(SQLKeywords::isKeyword("select"));
}

// Each case names its flavour because the same characters are cut into different tokens, and names
// are treated differently: "first" keeps its case as a MySQL table and becomes FIRST in
// PostgreSQL.
TEST(SQLFormatter, KeepsTokensThatWouldReadDifferentlyApart)
{
    struct Case {
        SQLFlavor flavor;
        std::u16string input;
        std::string expected;
    };
    // Spaces and breaks that separate tokens have to survive. "1 . 5" joined up would be the
    // number 1.5, and "- --c" without its space would be a comment starting at the first dash,
    // losing the minus. A semicolon after a line comment goes on its own line, or the comment
    // would swallow it. The tab ending an unclosed string or a final comment belongs to that
    // token, so trimming must not remove it. In MySQL a space before a parenthesis can decide
    // whether a name is read as a function, so "LEFT (" and "IN(" stay as written.
    const Case cases[] = {
        {SQLFlavor::postgresql,
         u"SELECT d->>'k', d#>>'{a}', d@>'{}', 1e-5, 2.5E+3, :param, E'a\\'b', x'ff', U&'d\\0061t'",
         "SELECT\n  d ->> 'k',\n  d #>> '{a}',\n  d @> '{}',\n  1e-5,\n  2.5E+3,\n  :param,\n  E'a\\'b',\n  x'ff',\n"
         "  U&'d\\0061t'"},
        {SQLFlavor::mysql, u"SELECT @var, @@version, 0x1F, 0b101, _utf8mb4'x', N'y' FROM t WHERE a=:p",
         "SELECT\n  @var,\n  @@version,\n  0x1F,\n  0b101,\n  _utf8mb4'x',\n  N'y'\nFROM\n  t\nWHERE\n  a = :p"},
        {SQLFlavor::mysql, u"SELECT CAST(x AS signed), LEFT (a, 1), x IN(1)",
         "SELECT\n  CAST(x AS signed),\n  LEFT (a, 1),\n  x IN(1)"},
        {SQLFlavor::mysql,
         u"select first.x, next.y from first, t as next, view v where first.x in (select 1 from rows)",
         "SELECT\n  first.x,\n  next.y\nFROM\n  first,\n  t AS next,\n  view v\nWHERE\n  first.x IN (\n"
         "    SELECT\n      1\n    FROM\n      rows\n  )"},
        {SQLFlavor::mysql, u"create table if not exists first (a int); insert into next values (1); first",
         "CREATE TABLE IF NOT EXISTS first (a int);\n\nINSERT INTO\n  next\nVALUES\n  (1);\n\nfirst"},
        {SQLFlavor::postgresql, u"select first.x from first", "SELECT\n  FIRST.x\nFROM\n  FIRST"},
        {SQLFlavor::sqlserver, u"SELECT @@ROWCOUNT, N'x' FROM #temp", "SELECT\n  @@ROWCOUNT,\n  N'x'\nFROM\n  #temp"},
        {SQLFlavor::postgresql, u"SELECT 1 -- note\n;", "SELECT\n  1 -- note\n;"},
        {SQLFlavor::postgresql, u"SELECT 1 -- note   \n; SELECT 2", "SELECT\n  1 -- note   \n;\n\nSELECT\n  2"},
        {SQLFlavor::postgresql, u"SELECT 1 . 5, x - --c\n1", "SELECT\n  1 . 5,\n  x - --c\n  1"},
        {SQLFlavor::postgresql, u"SELECT 1 -- c;\t", "SELECT\n  1 -- c;\t"},
        {SQLFlavor::postgresql, u"SELECT 'open;\t", "SELECT\n  'open;\t"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatted(c.input, u"  ", true, c.flavor), c.expected) << utf8(c.input);
}

// The formatter cuts the text by the session's rules: a backslash that ends a string there (or
// escapes its quote) must not move literals or spaces.
TEST(SQLFormatter, TakesTheSessionsTextRules)
{
    struct Case {
        SQLFlavor flavor;
        SQLTextRules rules;
        std::u16string input;
        std::string expected;
    };
    const Case cases[] = {
        {SQLFlavor::mysql,
         {false},
         u"SELECT 'C:\\' AS path, 'x and y, or z' AS z",
         "SELECT\n  'C:\\' AS path,\n  'x and y, or z' AS z"},
        {SQLFlavor::postgresql,
         {true},
         u"SELECT 'it\\'s, a' AS a, 'b' AS b",
         "SELECT\n  'it\\'s, a' AS a,\n  'b' AS b"},
        {SQLFlavor::mysql,
         {true, false, 101106, true},
         u"SELECT 1 /*!, 'a*/' */ FROM t",
         "SELECT\n  1 /*!,\n  'a*/' */\nFROM\n  t"},
    };
    for (const Case &c : cases) {
        // The rules are a member set after construction and before format(), so the formatted()
        // helper, which never sets them, cannot serve here.
        SQLFormatter formatter{c.flavor, u"  ", true};
        formatter.rules = c.rules;
        EXPECT_EQ(utf8(formatter.format(c.input)), c.expected) << utf8(c.input);
    }
}

TEST(SQLFormatter, KeepsPlaceholdersNamesAndStringContinuations)
{
    struct Case {
        SQLFlavor flavor;
        std::u16string input;
        std::string expected;
    };
    // Case is kept for the name alone, not for the whole statement: "drop view if exists first,
    // next" upper-cases everything except the two names. Spacing around a placeholder may still
    // change, as "b=:to" becomes "b = :to".
    const Case cases[] = {
        // Placeholders and variables named like keywords are other parameters in upper case.
        {SQLFlavor::postgresql, u"select * from t where a = :first and b=:to or c = :end",
         "SELECT\n  *\nFROM\n  t\nWHERE\n  a = :first\n  AND b = :to\n  OR c = :end"},
        {SQLFlavor::mysql, u"select @first, @@session.time_zone", "SELECT\n  @first,\n  @@session.time_zone"},
        // PostgreSQL joins string constants only across a line break.
        {SQLFlavor::postgresql, u"select 'foo'\n'bar', 'a' 'b'", "SELECT\n  'foo'\n  'bar',\n  'a' 'b'"},
        {SQLFlavor::mysql, u"select 'foo'\n'bar'", "SELECT\n  'foo' 'bar'"},
        // Keyword-named tables keep their case where names are case-sensitive.
        {SQLFlavor::mysql, u"create index first_x on first (x)", "CREATE INDEX first_x ON first (x)"},
        {SQLFlavor::mysql, u"lock tables first read, next write", "lock tables first read, next write"},
        {SQLFlavor::mysql, u"rename table a to first", "RENAME TABLE a TO first"},
        {SQLFlavor::mysql, u"describe first", "describe first"},
        {SQLFlavor::mysql, u"explain select 1", "EXPLAIN\nSELECT\n  1"},
        {SQLFlavor::mysql, u"drop view if exists first, next", "DROP VIEW IF EXISTS first, next"},
        {SQLFlavor::mysql, u"create trigger t before insert on first for each row delete from next",
         "CREATE TRIGGER t before INSERT ON first FOR each ROW\nDELETE FROM\n  next"},
        {SQLFlavor::mysql, u"create table c (p int references first (id) on delete cascade)",
         "CREATE TABLE c(p int REFERENCES first (id) ON DELETE CASCADE)"},
        // Keyword-named columns too, where names are case-sensitive; keywords around them still
        // change case.
        {SQLFlavor::clickhouse,
         u"select key, first, value from kv where key = 'a' and first > 0 and x is not null and key not in (1) "
         u"order by key desc, end",
         "SELECT\n  key,\n  first,\n  value\nFROM\n  kv\nWHERE\n  key = 'a'\n  AND first > 0\n  AND x IS NOT NULL\n"
         "  AND key NOT IN (1)\nORDER BY\n  key DESC,\n  end"},
        {SQLFlavor::postgresql, u"select key from kv order by key desc",
         "SELECT\n  KEY\nFROM\n  kv\nORDER BY\n  KEY DESC"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatted(c.input, u"  ", true, c.flavor), c.expected) << utf8(c.input);
}

// The significant tokens and comments, words compared without letter case.
std::vector<std::string> meaningOf(SQLFlavor flavor, std::u16string_view text)
{
    // One string per token, in order, so that two texts can be compared as lists and a failure
    // prints readable entries.
    std::vector<std::string> out;
    for (const SQLToken &token : SQLLexer{flavor}.tokenize(text)) {
        // Whitespace is what the formatter is free to change, so it must not count as a
        // difference.
        if (token.kind == SQLToken::Kind::whitespace)
            continue;
        // The kind is part of the entry, so a token that keeps its spelling but is read as
        // something else still differs. Only words are upper-cased; strings, comments and the rest
        // must match letter for letter.
        std::string item =
            std::string(test::kindName(token.kind)) + ":" +
            (token.kind == SQLToken::Kind::word ? utf8(sqltext::upperAscii(token.text)) : utf8(token.text));
        // Marks a token that runs to the end of the text without its closing delimiter, a state
        // its text alone may not show.
        out.push_back(item + (token.isClosed ? "" : "…"));
    }
    return out;
}

// Every text is run under every flavour, including those where it is not valid SQL, and some are
// broken on purpose, with an unclosed string or unbalanced parentheses. The invariant has to hold
// for them all, so a new entry needs no expected output.
const std::u16string formatterCorpus[] = {
    u"select a, b from t where x = 1 and y between 2 and 3 order by a limit 10;",
    u"SELECT data->>'name' AS n, data->'a'->>'b', tags @> ARRAY['x'], tags <@ '{y}', j #> '{a,b}', j ? 'k', "
    u"j ?| array['a'], v::numeric(10,2), -1e-5 + 3.5E+2 - .5 FROM docs WHERE id = :id AND n ~* '^a' AND n !~ 'b';",
    u"SELECT E'it\\'s', U&'d\\0061t', B'101', X'1F', $$dollar ; quoted$$, $t$x$t$ FROM t WHERE a = $1",
    u"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r",
    u"INSERT INTO t (a, \"B c\") VALUES (1, 'x'), (2, 'y') ON CONFLICT (a) DO UPDATE SET \"B c\" = excluded.\"B c\" "
    u"RETURNING *;",
    u"SELECT @v := 1, @@session.sql_mode, 0xFF, 0b11, N'x', _latin1'y', `a``b` FROM t # mysql comment\nWHERE a<=>b",
    u"select [a]]b], N'x', @p, #tmp.c from #tmp where x=@@ROWCOUNT",
    u"SELECT a /* c1 */ , -- c2\n b FROM t -- end\n;  -- tail",
    u"SELECT count(*) FROM a JOIN (SELECT x FROM b WHERE y IN (SELECT z FROM c)) d ON a.x = d.x "
    u"GROUP BY 1 HAVING count(*) > 1 AND sum(x) < 2 ORDER BY 1 DESC LIMIT 5 OFFSET 2",
    u"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END $body$ LANGUAGE plpgsql;",
    u"SELECT 1 . 5, x - --c\n1, 'open",
    u"SELECT ((a)), f(g(h(1))), ) , ( FROM",
    u"select a.b.c, t.\"select\", x::int[], ARRAY[1,2][1:2], '{}'::jsonb || '{}'",
    u"select 'a'\n'b' from first where x = :end; lock tables first read; describe next",
};

TEST(SQLFormatter, NeverChangesTheTokensOfTheText)
{
    for (SQLFlavor flavor : allSQLFlavors) {
        for (const std::u16string &text : formatterCorpus) {
            for (bool upper : {true, false}) {
                const std::u16string out = SQLFormatter{flavor, u"    ", upper}.format(text);
                // The output is cut again under the same flavour, so two tokens that were fused,
                // or one that was split, show up as differing lists.
                EXPECT_EQ(meaningOf(flavor, out), meaningOf(flavor, text)) << rawValue(flavor) << "\n"
                                                                           << utf8(text) << "\n---\n"
                                                                           << utf8(out);
                // With upper-casing off, even letter case must survive. The comparison above
                // cannot see that, because it upper-cases words first, so the raw token texts are
                // compared here.
                if (!upper) {
                    SQLTokens before = SQLLexer{flavor}.tokenize(text), after = SQLLexer{flavor}.tokenize(out);
                    // Leaves only tokens that must correspond one to one, so the same index names
                    // the same token in both lists.
                    before.eraseIf([](const SQLToken &t) { return t.kind == SQLToken::Kind::whitespace; });
                    after.eraseIf([](const SQLToken &t) { return t.kind == SQLToken::Kind::whitespace; });
                    // ASSERT, because the loop below indexes both lists by the size of the first.
                    // A failure here ends the whole test, leaving later flavours and texts
                    // unchecked.
                    ASSERT_EQ(before.size(), after.size());
                    for (std::size_t i = 0; i < before.size(); ++i)
                        EXPECT_EQ(utf8(before[i].text), utf8(after[i].text));
                }
            }
        }
    }
}

// Pins the sizes and some positions of the lists, so adding, removing or reordering a function
// means updating these numbers.
TEST(SQLKeywords, FunctionsPerFlavour)
{
    const auto pg = SQLKeywords::functions(SQLFlavor::postgresql);
    // Has to stop the test on a mismatch, since the element accesses below rely on the list being
    // long enough.
    ASSERT_EQ(pg.size(), 43u);
    EXPECT_EQ(pg.front(), "COUNT");
    EXPECT_EQ(pg[23], "DATE_TRUNC");
    const auto cql = SQLKeywords::functions(SQLFlavor::cql);
    ASSERT_EQ(cql.size(), 17u);
    EXPECT_EQ(cql.front(), "COUNT");
    EXPECT_EQ(cql.back(), "CAST");
    for (SQLFlavor flavor : allSQLFlavors)
        for (std::string_view name : SQLKeywords::functions(flavor))
            EXPECT_FALSE(name.empty()) << rawValue(flavor);
    // The count catches an entry added or lost by accident; the loop over all keywords in the
    // earlier test follows the list and would pass either way.
    EXPECT_EQ(SQLKeywords::keywords().size(), 122u);
}

} // namespace
} // namespace pelmar
