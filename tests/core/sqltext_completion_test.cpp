// Completion: what the caret expects in each situation, the scope lists, ranking and scores, and
// whole scenarios from a small catalogue to the ranked list the editor shows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/sqltext/sql_completion.h"
#include "core/sqltext/sql_keywords.h"
#include "tests/core/sqltext_support.h"

namespace pelmar {
namespace {

using test::utf8;
using CKind = CompletionCandidate::Kind;

std::string describe(const TableReference &r)
{
    std::string out = r.schema ? utf8(*r.schema) + "." : "";
    out += r.name ? utf8(*r.name) : "()";
    if (r.alias)
        out += "@" + utf8(*r.alias);
    return out + (r.isCTE ? "*" : "");
}

std::string describe(const std::vector<TableReference> &refs)
{
    std::string out;
    for (const TableReference &r : refs)
        out += (out.empty() ? "" : ",") + describe(r);
    return out;
}

std::string describe(const CompletionContext::Expectation &e)
{
    switch (e.kind) {
    case CompletionContext::Expectation::Case::table: return e.schema ? "table(" + utf8(*e.schema) + ")" : "table";
    case CompletionContext::Expectation::Case::column:
        return "column(" + describe(e.tables) + (e.qualified ? ";q)" : ")");
    case CompletionContext::Expectation::Case::nothing: return "nothing";
    case CompletionContext::Expectation::Case::keyword: return "keyword";
    }
    return "?";
}

// The text with "|" marking the caret.
CompletionContext contextAt(std::u16string marked, SQLFlavor flavor = SQLFlavor::postgresql)
{
    const std::size_t caret = marked.find(u'|');
    marked.erase(caret, 1);
    return SQLCompletionAnalyzer{flavor}.context(marked, static_cast<std::int64_t>(caret));
}

TEST(SQLCompletion, Expectations)
{
    struct Case {
        std::u16string text;
        std::string expectation;
        std::string scope = "";
    };
    const Case cases[] = {
        {u"|", "keyword"},
        {u"|SELECT 1", "keyword"},
        {u"SELECT * FROM |", "table"},
        {u"SELECT * FROM t |", "keyword", "t"},
        {u"SELECT * FROM a, |", "table", "a"},
        {u"SELECT * FROM orders o WHERE o.|", "column(orders@o;q)", "orders@o"},
        {u"SELECT * FROM orders o WHERE O.|", "column(orders@o;q)", "orders@o"},
        {u"SELECT * FROM orders WHERE orders.|", "column(orders;q)", "orders"},
        {u"SELECT * FROM s.t WHERE s.t.|", "column(s.t;q)", "s.t"},
        {u"SELECT * FROM t WHERE x.y.|", "column(x.y;q)", "t"},
        {u"SELECT * FROM public.|", "table(public)"},
        {u"SELECT x.| FROM t", "column(x;q)", "t"},
        {u"SELECT 'a'.|", "nothing"},
        {u"SELECT ).|", "nothing"},
        {u"SELECT * FROM t WHERE a = 'x|'", "nothing", "t"},
        {u"SELECT * FROM t WHERE a = 'x' |", "column(t)", "t"},
        {u"SELECT /* c| */ * FROM t", "nothing", "t"},
        {u"SELECT /* c */ | FROM t", "column(t)", "t"},
        {u"SELECT 1 -- c|", "nothing"},
        {u"SELECT 1 -- c\n|", "column()"},
        {u"INSERT INTO t (a, |", "column(t)", "t"},
        {u"INSERT INTO s.t (|", "column(s.t)", "s.t"},
        {u"SELECT count(|", "column()"},
        {u"SELECT * FROM t WHERE EXISTS (|", "keyword", "t"},
        {u"INSERT INTO t VALUES (|", "nothing", "t"},
        {u"SELECT * FROM (|", "keyword"},
        {u"CREATE TABLE |", "nothing"},
        {u"DROP TABLE |", "table"},
        {u"CREATE INDEX i ON |", "table"},
        {u"SELECT * FROM a JOIN b ON |", "column(a,b)", "a,b"},
        {u"SELECT 1 AS |", "nothing"},
        {u"SELECT * FROM t ORDER |", "keyword", "t"},
        {u"SELECT * FROM t LIMIT |", "nothing", "t"},
        {u"SELECT * FROM t WHERE a = |", "column(t)", "t"},
        {u"SELECT * FROM t WHERE f(a) |", "column(t)", "t"},
        {u"SELECT * FROM t GROUP BY a, f(a) |", "column(t)", "t"},
        {u"SELECT * FROM t ORDER BY a |", "column(t)", "t"},
        {u"SELECT * FROM t WHERE f(a) = |", "column(t)", "t"},
        {u"DESC |", "table"},
        {u"EXPLAIN SELECT |", "column()"},
        {u"UPDATE |", "table"},
        {u"UPDATE t SET |", "column(t)", "t"},
        {u"SELECT * FROM a; SELECT * FROM b WHERE |", "column(b)", "b"},
        {u"SELECT * FROM a;|", "keyword"},
        {u"SELECT * FROM a |; SELECT * FROM b", "keyword", "a"},
        {u"WITH c AS (SELECT * FROM t) SELECT * FROM c WHERE |", "column(t,c@c*)", "t,c@c*"},
        {u"WITH RECURSIVE c(n) AS MATERIALIZED (SELECT 1), d AS NOT MATERIALIZED (SELECT 2) "
         u"SELECT * FROM c x, d WHERE |",
         "column(c@x*,d@d*)", "c@x*,d@d*"},
        {u"SELECT * FROM (SELECT * FROM t) s WHERE |", "column(()@s)", "()@s"},
        {u"SELECT * FROM (SELECT * FROM t) AS s, u WHERE |", "column(()@s,u)", "()@s,u"},
        {u"SELECT * FROM t WHERE a IN (SELECT b FROM u) AND |", "column(t,u)", "t,u"},
        {u"SELECT * FROM ONLY t AS x LEFT JOIN LATERAL f(1) y ON |", "column(t@x,f@y)", "t@x,f@y"},
        {u"SELECT * FROM \"My\"\"T\" \"q\" WHERE \"q\".|", "column(My\"T@q;q)", "My\"T@q"},
        {
            u"SELECT * FROM `a b` WHERE |",
            "column(a b)",
            "a b",
        },
        {u"SELECT * FROM t WHERE |", "column(t)", "t"},
        // Closed groups that name no table, alone or in a list of them, on either side of the caret.
        {u"SELECT * FROM (VALUES (1), (2)) v WHERE |", "column(()@v)", "()@v"},
        {u"WITH c(n) AS (SELECT 1) SELECT * FROM c |", "keyword", "c@c*"},
        {u"INSERT INTO t VALUES (1, 'a'), (2, 'b'), (|", "column(t)", "t"},
        {u"INSERT INTO t VALUES (1, 'a'), (2, 'b') |", "nothing", "t"},
        {u"INSERT INTO t VALUES (1, 'a'), (|), (3, 'c')", "column(t)", "t"},
        {u"SELECT * FROM t WHERE a IN (1, (2), |)", "column(t)", "t"},
        {u"SELECT x.| FROM (VALUES (1), (2)) x", "column(()@x;q)", "()@x"},
        {u"SELECT * FROM a WHERE b IN ((SELECT c FROM d), (2)) AND |", "column(a,d)", "a,d"},
    };
    for (const Case &c : cases) {
        SQLFlavor flavor = c.text.find(u'`') != std::u16string::npos ? SQLFlavor::mysql : SQLFlavor::postgresql;
        const CompletionContext context = contextAt(c.text, flavor);
        EXPECT_EQ(describe(context.expectation), c.expectation) << utf8(c.text);
        EXPECT_EQ(describe(context.tablesInScope), c.scope) << utf8(c.text);
    }
}

TEST(SQLCompletion, PrefixRangeAndQuoting)
{
    struct Case {
        std::u16string text;
        std::string prefix;
        UTF16Range range;
        bool quoted;
    };
    const Case cases[] = {
        {u"SELECT na|me FROM t", "na", {7, 4}, false},     {u"SELECT name| FROM t", "name", {7, 4}, false},
        {u"SELECT name |FROM t", "", {12, 0}, false},      {u"SELECT \"Na|me\" FROM t", "Na", {7, 6}, true},
        {u"SELECT \"Name\"| FROM t", "", {13, 0}, false},  {u"SELECT * FROM \"Op|", "Op", {14, 3}, true},
        {u"SELECT * FROM \"Open|", "Open", {14, 5}, true}, {u"SELECT 𝒯a|", "𝒯a", {7, 3}, false},
    };
    for (const Case &c : cases) {
        const CompletionContext context = contextAt(c.text);
        EXPECT_EQ(utf8(context.prefix), c.prefix) << utf8(c.text);
        EXPECT_EQ(context.replaceRange, c.range) << utf8(c.text);
        EXPECT_EQ(context.isQuoted, c.quoted) << utf8(c.text);
    }
    const CompletionContext quotedTable = contextAt(u"SELECT * FROM \"Op|");
    EXPECT_EQ(describe(quotedTable.expectation), "table");
    // Offsets out of the text are taken to its ends.
    EXPECT_EQ(SQLCompletionAnalyzer{}.context(u"SELECT * FROM ", 99).expectation,
              CompletionContext::Expectation::table(std::nullopt));
    EXPECT_EQ(SQLCompletionAnalyzer{}.context(u"SELECT", -5).replaceRange, (UTF16Range{0, 0}));
}

// An editor keeps a scan cache between keystrokes: every analysis through it answers what a
// fresh one does, whatever the edit (typing at the caret, an edit before the resume point that
// changes how the text reads, the caret moved back, another flavour).
TEST(SQLCompletion, ScanCacheAnswersAsAFreshAnalysis)
{
    std::u16string text = u"SELECT 1; INSERT INTO `log` (a, b) VALUES ";
    for (int row = 0; row < 300; ++row)
        text += u"(" + std::u16string(row % 2 ? u"1" : u"22") + u", 'x y'),";
    text += u" (";
    struct Step {
        std::size_t position; // where the edit goes (npos: at the end)
        std::size_t removed;
        std::u16string inserted;
        std::int64_t caretFromEnd;
        SQLFlavor flavor;
    };
    const std::size_t end = std::u16string::npos;
    const Step steps[] = {
        {end, 0, u"", 0, SQLFlavor::mysql},
        {end, 0, u"3", 0, SQLFlavor::mysql},
        {end, 0, u", 'abc", 0, SQLFlavor::mysql},
        {end, 0, u"'), (4, ", 0, SQLFlavor::mysql},
        {end, 0, std::u16string(1500, u'z'), 0, SQLFlavor::mysql},
        {end, 0, u" ", 0, SQLFlavor::mysql},
        {end, 0, u"FROM q WHERE q.", 0, SQLFlavor::mysql},
        {10, 0, u"'", 0, SQLFlavor::mysql},       // a quote far before the caret: all reads as a string
        {10, 1, u"", 0, SQLFlavor::mysql},        // and gone again
        {end, 0, u"", 1600, SQLFlavor::mysql},    // the caret moved back past the resume point
        {end, 0, u"", 0, SQLFlavor::postgresql},  // the backticks read otherwise
        {5, 0, u"/* ", 0, SQLFlavor::postgresql}, // an unclosed comment swallows the rest
        {end, 0, u" */ SELECT * FROM t WHERE ", 0, SQLFlavor::postgresql},
        {end, 0, u"; SELECT * FROM u, ", 0, SQLFlavor::postgresql},
        // Edits a few units before the caret, where the resume point lies, and right at it.
        {end - 1, 0, u"", 0, SQLFlavor::postgresql},
        {std::u16string::npos - 3, 0, u"$a$ ", 0, SQLFlavor::postgresql},
        {std::u16string::npos - 2, 0, u"(", 0, SQLFlavor::postgresql},
        {end, 0, u" $a$ x, ", 0, SQLFlavor::postgresql},
        {std::u16string::npos - 6, 1, u"", 0, SQLFlavor::postgresql},
        {end, 0, u"\xD800 BEGIN CASE WHEN 1 THEN (SELECT \"q\"\"\" FROM v ", 0, SQLFlavor::postgresql},
        {std::u16string::npos - 40, 0, u"-- ", 0, SQLFlavor::postgresql},
        {std::u16string::npos - 1, 0, u"\n", 0, SQLFlavor::postgresql},
        // Typed on, then erased back past where the last keystrokes resumed.
        {end, 0, u" AND x = 1 AND y = 2 AND z = 3 AND w = 4 AND v = 5 AND u = 6 AND t = 7 AND s = 8 AND r", 0,
         SQLFlavor::postgresql},
        {end, 0, u"q", 0, SQLFlavor::postgresql},
        {std::u16string::npos - 75, 75, u"", 0, SQLFlavor::postgresql},
        {std::u16string::npos - 2, 2, u"", 0, SQLFlavor::postgresql},
        {0, 0, u"", 0, SQLFlavor::postgresql},
    };
    // One cache that checks the text's start by its fingerprint, one told of every edit.
    CompletionScanCache cache, told;
    told.followEdits(true);
    for (const Step &step : steps) {
        const std::size_t at = step.position == end                          ? text.size()
                               : step.position > std::u16string::npos - 1000 ? text.size() - (end - step.position)
                                                                             : step.position;
        told.noteEdit(at);
        text.replace(at, step.removed, step.inserted);
        const auto caret = static_cast<std::int64_t>(text.size()) - step.caretFromEnd;
        const CompletionContext fresh = SQLCompletionAnalyzer{step.flavor}.context(text, caret);
        for (CompletionScanCache *held : {&cache, &told}) {
            const CompletionContext cached = SQLCompletionAnalyzer{step.flavor}.context(text, caret, held);
            EXPECT_EQ(cached, fresh) << (held == &told ? "told: " : "") << "after inserting \""
                                     << utf8(step.inserted.substr(0, 20)) << "\" at " << at << ": "
                                     << describe(cached.expectation) << " / " << describe(fresh.expectation);
            // The same text again, now through the cache's own resume point.
            EXPECT_EQ(SQLCompletionAnalyzer{step.flavor}.context(text, caret, held), fresh);
        }
    }
    // A whole new text, shorter than where the cache resumed.
    told.noteTextReplaced();
    const std::u16string other = u"SELECT * FROM t WHERE t.";
    EXPECT_EQ(SQLCompletionAnalyzer{SQLFlavor::postgresql}.context(other, 24, &told),
              SQLCompletionAnalyzer{SQLFlavor::postgresql}.context(other, 24));
}

// A keystroke after an edit between the two resume points before the caret: the later point's
// text changed, the earlier one's did not, so the analysis resumes from the earlier one, whether
// the cache checks the text by its fingerprint or was told of the edit; a fingerprint of the
// earlier point taken wrong would read the whole text again, with the same answer.
TEST(SQLCompletion, ScanCacheResumesFromTheEarlierPointAfterAnEditBetweenTheTwo)
{
    std::u16string text = u"SELECT * FROM t WHERE ";
    for (int term = 0; term < 400; ++term)
        text += u"x = 1 AND ";
    const std::size_t caret = text.size();
    const std::size_t edit = text.find(u'1', caret - 500); // between the far point and the near one
    const SQLCompletionAnalyzer analyzer{SQLFlavor::postgresql};
    CompletionScanCache cache, told;
    told.followEdits(true);
    for (CompletionScanCache *held : {&cache, &told}) {
        std::u16string edited = text;
        analyzer.context(edited, std::int64_t(caret), held);
        EXPECT_EQ(held->lastResumedAt(), std::nullopt);
        // The same text again resumes from the near point, after the edit's place.
        analyzer.context(edited, std::int64_t(caret), held);
        ASSERT_TRUE(held->lastResumedAt());
        EXPECT_GT(*held->lastResumedAt(), edit);
        if (held == &told)
            told.noteEdit(edit);
        edited[edit] = u'2';
        const CompletionContext cached = analyzer.context(edited, std::int64_t(caret), held);
        EXPECT_EQ(cached, analyzer.context(edited, std::int64_t(caret)));
        ASSERT_TRUE(held->lastResumedAt()) << (held == &told ? "told" : "by fingerprint");
        EXPECT_LT(*held->lastResumedAt(), edit);
        EXPECT_GT(*held->lastResumedAt() + 1024, caret);
    }
}

TEST(SQLCompletion, CTENamesAndScopeLists)
{
    const CompletionContext context = contextAt(u"WITH a AS (SELECT 1), B AS (SELECT 2) SELECT * FROM b |");
    EXPECT_EQ(context.cteNames, (std::vector<std::u16string>{u"a", u"B"}));
    EXPECT_EQ(describe(context.tablesInScope), "b@b*");
}

TEST(CompletionRanker, MatchScores)
{
    struct Case {
        std::u16string label;
        std::u16string query;
        std::optional<int> score;
    };
    const Case cases[] = {
        {u"users", u"", 500},           {u"users", u"users", 2000},
        {u"users", u"us", 1500},        {u"user_id", u"id", 1000},
        {u"users", u"sers", 1000},      {u"a.b", u"b", 1000},
        {u"a$b", u"b", 1000},           {u"a b", u"b", 1000},
        {u"user_id", u"uid", 360},      {u"a" + std::u16string(40, u'x') + u"b", u"ab", 100},
        {u"users", u"x", std::nullopt}, {u"users", u"su", std::nullopt},
        {u"ünï_x", u"x", 1000},         {u"ab", u"abc", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CompletionRanker::matchScore(c.label, c.query), c.score) << utf8(c.label) << " / " << utf8(c.query);
}

std::vector<std::string> labels(const std::vector<CompletionCandidate> &ranked)
{
    std::vector<std::string> out;
    for (const CompletionCandidate &c : ranked)
        out.push_back(utf8(c.label));
    return out;
}

TEST(CompletionRanker, OrderDuplicatesAndLimit)
{
    const std::vector<CompletionCandidate> candidates{
        {CKind::keyword, u"SELECT"},
        {CKind::table, u"file10"},
        {CKind::table, u"file2"},
        {CKind::column, u"File3"},
        {CKind::column, u"id", std::nullopt, u"users"},
        {CKind::table, u"id", std::nullopt, u"users"}, // same label and detail: dropped
        {CKind::keyword, u"ID"},                       // a keyword with the same label stays
        {CKind::column, u"id", std::nullopt, u"orders"},
    };
    EXPECT_EQ(labels(CompletionRanker::rank(candidates, u"", {CKind::column}, 100)),
              (std::vector<std::string>{"id", "id", "File3", "file2", "file10", "ID", "SELECT"}));
    // Equal scores: numbers by value, letters before case.
    const std::vector<CompletionCandidate> ties{
        {CKind::table, u"Bbbb"}, {CKind::table, u"a10b"}, {CKind::table, u"aaaa"}, {CKind::table, u"a9bb"}};
    EXPECT_EQ(labels(CompletionRanker::rank(ties, u"", {}, 100)),
              (std::vector<std::string>{"a9bb", "a10b", "aaaa", "Bbbb"}));
    EXPECT_EQ(labels(CompletionRanker::rank(candidates, u"FI", {}, 100)),
              (std::vector<std::string>{"file2", "File3", "file10"}));
    EXPECT_EQ(labels(CompletionRanker::rank(candidates, u"", {CKind::column}, 2)),
              (std::vector<std::string>{"id", "id"}));
    EXPECT_TRUE(CompletionRanker::rank(candidates, u"zz", {}, 100).empty());
    // Labels beyond ASCII (folded by Unicode case, ordered by collation) and odd units rank the
    // same through a kept table of sort keys, and through one pool kept for every keystroke, as
    // from scratch.
    const std::vector<CompletionCandidate> odd{
        {CKind::table, u"Ärger"},
        {CKind::table, u"arm"},
        {CKind::table, u"ÄRGER"},
        {CKind::table, u"straße"},
        {CKind::table, u"STRASSE"},
        {CKind::table, u"x\xD800y"},
        {CKind::table, u"x\xDC00y"},
        {CKind::table, u"𝒯able"},
        {CKind::table, u"table"},
        {CKind::column, u"Ärger", std::nullopt, u"t"},
        {CKind::column, u"ärger", std::nullopt, u"t"},
        {CKind::keyword, u"ÄRGER"},
        {CKind::table, u"émile"},
        {CKind::table, u"Emile"},
    };
    CompletionRanker::SortKeys keys;
    const CompletionRanker::Pool kept(odd, {CKind::table});
    for (const std::u16string prefix : {u"", u"ä", u"Ä", u"a", u"x", u"\xD800", u"𝒯", u"e", u"str", u""}) {
        EXPECT_EQ(labels(CompletionRanker::rank(odd, prefix, {CKind::table}, 100, &keys)),
                  labels(CompletionRanker::rank(odd, prefix, {CKind::table}, 100)))
            << utf8(prefix);
        EXPECT_EQ(kept.rank(prefix, 100), CompletionRanker::rank(odd, prefix, {CKind::table}, 100)) << utf8(prefix);
        EXPECT_EQ(kept.rank(prefix, 2), CompletionRanker::rank(odd, prefix, {CKind::table}, 2)) << utf8(prefix);
        EXPECT_EQ(labels(CompletionRanker::rank(odd, prefix, {}, 3, &keys)),
                  labels(CompletionRanker::rank(odd, prefix, {}, 3)))
            << utf8(prefix);
    }
    EXPECT_EQ(labels(CompletionRanker::rank(odd, u"är", {}, 100)),
              (std::vector<std::string>{"Ärger", "Ärger", "ÄRGER"})); // a table, a column, the keyword
}

// More labels than the kept table of sort keys holds, all tied: the table starts again in the
// middle of one ranking and again in the next, and the order stays the one ranked from scratch.
TEST(CompletionRanker, SortKeysBeyondTheirBoundKeepTheOrder)
{
    constexpr int count = 20'500;
    std::vector<CompletionCandidate> many;
    many.reserve(count);
    for (int i = 0; i < count; ++i) {
        std::u16string label(1, i % 3 == 0 ? u'T' : u't');
        const int number = static_cast<int>((static_cast<long long>(i) * 7919) % count);
        for (int scale = 10'000; scale > 0; scale /= 10)
            label += static_cast<char16_t>(u'0' + number / scale % 10);
        many.push_back({CKind::table, label});
    }
    const std::vector<std::string> fresh = labels(CompletionRanker::rank(many, u"", {}, count));
    ASSERT_EQ(fresh.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(fresh.front(), "T00000");
    CompletionRanker::SortKeys keys;
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(labels(CompletionRanker::rank(many, u"", {}, count, &keys)), fresh) << "round " << round;
}

TEST(CompletionCandidate, RecordAndIdentity)
{
    const CompletionCandidate plain(CKind::table, u"users");
    EXPECT_EQ(plain.insertion, u"users");
    EXPECT_EQ(plain.identity(), u"1:users:");
    const CompletionCandidate call(CKind::function, u"COUNT", u"COUNT()", u"aggregato", 1);
    EXPECT_EQ(call.identity(), u"5:COUNT:aggregato");
    EXPECT_EQ(call.caretFromEnd, 1);
    EXPECT_EQ(CompletionCandidate::kindFromRawValue(7), CKind::snippet);
    EXPECT_EQ(CompletionCandidate::kindFromRawValue(8), std::nullopt);
    EXPECT_EQ(CompletionCandidate::kindFromRawValue(-1), std::nullopt);
}

// Whole scenarios: the editor's way of turning a context and a catalogue into the list shown.
struct Catalogue {
    std::map<std::u16string, std::vector<std::u16string>> tables; // "schema.table" -> columns
};

std::vector<std::string> suggestions(std::u16string marked, const Catalogue &catalogue, std::size_t limit = 5)
{
    const CompletionContext context = contextAt(std::move(marked));
    std::vector<CompletionCandidate> candidates;
    std::unordered_set<CKind> preferred;
    using Case = CompletionContext::Expectation::Case;
    switch (context.expectation.kind) {
    case Case::nothing: return {};
    case Case::table:
        preferred = {CKind::table};
        for (const auto &[qualified, columns] : catalogue.tables) {
            const std::size_t dot = qualified.find(u'.');
            const std::u16string schema = qualified.substr(0, dot), table = qualified.substr(dot + 1);
            if (!context.expectation.schema || *context.expectation.schema == schema)
                candidates.emplace_back(CKind::table, table, std::nullopt, schema);
        }
        for (const std::u16string &cte : context.cteNames)
            candidates.emplace_back(CKind::table, cte);
        break;
    case Case::column:
        preferred = {CKind::column};
        for (const TableReference &reference : context.expectation.tables) {
            for (const auto &[qualified, columns] : catalogue.tables) {
                const std::u16string table = qualified.substr(qualified.find(u'.') + 1);
                if (reference.name && *reference.name == table)
                    for (const std::u16string &column : columns)
                        candidates.emplace_back(CKind::column, column, std::nullopt, table);
            }
            if (!context.expectation.qualified && reference.alias)
                candidates.emplace_back(CKind::alias, *reference.alias);
        }
        break;
    case Case::keyword: preferred = {CKind::keyword}; break;
    }
    if (!context.expectation.qualified && !context.expectation.schema) {
        for (const std::string &keyword : SQLKeywords::keywords())
            candidates.emplace_back(CKind::keyword, std::u16string(keyword.begin(), keyword.end()));
        for (std::string_view function : SQLKeywords::functions(SQLFlavor::postgresql)) {
            const std::u16string name(function.begin(), function.end());
            candidates.emplace_back(CKind::function, name, name + u"()", std::nullopt, 1);
        }
    }
    std::vector<std::string> out;
    for (const CompletionCandidate &c : CompletionRanker::rank(candidates, context.prefix, preferred, limit))
        out.push_back(std::to_string(static_cast<int>(c.kind)) + ":" + utf8(c.label));
    return out;
}

TEST(SQLCompletion, Scenarios)
{
    const Catalogue catalogue{{
        {u"public.users", {u"id", u"name", u"email", u"user_id_legacy"}},
        {u"public.orders", {u"id", u"user_id", u"total"}},
        {u"sales.invoices", {u"id", u"order_id"}},
    }};
    struct Case {
        std::u16string text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {u"SELECT * FROM us|", {"1:users", "6:USE", "6:USING", "5:SUBSTRING", "5:UNNEST"}},
        {u"SELECT * FROM sales.|", {"1:invoices"}},
        {u"SELECT o.| FROM orders o", {"0:id", "0:total", "0:user_id"}},
        {u"SELECT o.uid| FROM orders o", {"0:user_id"}},
        {u"SELECT * FROM users u JOIN orders o ON o.user_id = u.i|", {"0:id", "0:user_id_legacy", "0:email"}},
        {u"SELECT * FROM users WHERE na|", {"0:name", "6:NATURAL", "6:ANALYZE", "5:CONCAT_WS", "5:JSON_AGG"}},
        {u"SELECT * FROM users WHERE name = 'na|'", {}},
        {u"WITH recent AS (SELECT * FROM orders) SELECT * FROM re|",
         {"1:recent", "5:REPLACE", "5:REGEXP_REPLACE", "6:RENAME", "6:REVOKE"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(suggestions(c.text, catalogue), c.expected) << utf8(c.text);
}

} // namespace
} // namespace pelmar
