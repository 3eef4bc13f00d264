// Speed of the SQL text tools that run on every keystroke: lexing, splitting and formatting a
// 1 MB script, completion at the end of a long editor text and of one long statement, and
// dollar-heavy input that must stay linear. Each runs in alternation with its anchor: the bare
// scanner's walk over the same text, the floor of any tool that reads it (the token array for
// the splitter and the formatter, which build on it).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_env.h"

#include "core/sqltext/sql_completion.h"
#include "core/sqltext/sql_formatter.h"
#include "core/sqltext/sql_lexer.h"
#include "core/sqltext/sql_splitter.h"

namespace {

using namespace pelmar;

using bench::compareAlternately;
using bench::Goal;
using bench::Side;

// 1 MB of text (ASCII, so as many characters) in statements of four mixed shapes.
const std::u16string &largeScript()
{
    static const std::u16string script = [] {
        constexpr std::size_t size = 1'000'000;
        std::u16string text;
        const std::u16string shapes[] = {
            u"SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
            u"WHERE o.created_at > '2024-01-01' AND o.status IN ('paid', 'sent') ORDER BY o.id;\n",
            u"INSERT INTO audit_log (actor, action, payload) VALUES ('system', 'sync', '{\"n\": 1}');\n",
            u"UPDATE accounts SET balance = balance - 10.5, updated = now() WHERE id = 42; -- adjust\n",
            u"/* report */ SELECT count(*) AS n, date_trunc('day', ts) FROM events GROUP BY 2 HAVING count(*) > 1;\n",
        };
        for (int i = 0; text.size() + shapes[i % 4].size() <= size; ++i)
            text += shapes[i % 4];
        text.resize(size, u'\n');
        return text;
    }();
    return script;
}

// The bare scanner's walk over the text: every token, none stored.
bool scanWhole(std::u16string_view text, SQLFlavor flavor = SQLFlavor::postgresql)
{
    sqltext::SQLScanner scanner(flavor, text);
    sqltext::RawToken token;
    std::size_t count = 0;
    while (scanner.next(token))
        ++count;
    benchmark::DoNotOptimize(count);
    return count > 0;
}

// Throughput in MB of text (one byte a character here) beside the comparison.
void countText(benchmark::State &state, std::size_t characters)
{
    state.counters["MB_text"] = double(characters) / 1e6;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(characters));
}

void lexScript(benchmark::State &state)
{
    const std::u16string &script = largeScript();
    compareAlternately(
        state, Side{"tokenize", [&] { return !SQLLexer{SQLFlavor::postgresql}.tokenize(script).empty(); }},
        Side{"scan", [&] { return scanWhole(script); }});
    countText(state, script.size());
}
BENCHMARK(lexScript)->Unit(benchmark::kMillisecond);

void splitScript(benchmark::State &state)
{
    const std::u16string &script = largeScript();
    compareAlternately(
        state, Side{"split", [&] { return !SQLSplitter{SQLFlavor::postgresql}.split(script).empty(); }},
        Side{"tokenize", [&] { return !SQLLexer{SQLFlavor::postgresql}.tokenize(script).empty(); }},
        Goal{1.3, "within 1.3x of the lexer"});
    countText(state, script.size());
}
BENCHMARK(splitScript)->Unit(benchmark::kMillisecond);

void formatScript(benchmark::State &state)
{
    const std::u16string script = largeScript().substr(0, 100'000);
    compareAlternately(
        state,
        Side{"format", [&] { return !SQLFormatter{SQLFlavor::postgresql, u"    ", true}.format(script).empty(); }},
        Side{"tokenize", [&] { return !SQLLexer{SQLFlavor::postgresql}.tokenize(script).empty(); }},
        Goal{double(script.size()) / 50e6 * 1e3, "at least 50 MB/s", true});
    countText(state, script.size());
}
BENCHMARK(formatScript)->Unit(benchmark::kMillisecond);

// Completion runs on every keystroke: its goal is a time, under 5 ms, at any length.
constexpr Goal completionGoal{5.0, "under 5 ms", true};

bool completes(SQLFlavor flavor, std::u16string_view text, CompletionContext::Expectation::Case expected)
{
    const SQLCompletionAnalyzer analyzer{flavor};
    return analyzer.context(text, static_cast<std::int64_t>(text.size())).expectation.kind == expected;
}

void completionAtEndOfLongText(benchmark::State &state)
{
    std::u16string text;
    for (int line = 0; line < 9'999; ++line)
        text += line % 3 == 2 ? u"  FROM orders o JOIN customers c ON c.id = o.customer_id;\n"
                              : u"SELECT o.id, o.total, c.name, 'a;b' AS label -- note\n";
    text += u"SELECT * FROM orders o WHERE o.";
    compareAlternately(state,
                       Side{"complete",
                            [&] {
                                return completes(SQLFlavor::postgresql, text,
                                                 CompletionContext::Expectation::Case::column);
                            }},
                       Side{"scan", [&] { return scanWhole(text); }}, completionGoal);
    countText(state, text.size());
}
BENCHMARK(completionAtEndOfLongText)->Unit(benchmark::kMillisecond);

// One statement of the given number of characters, as a one-line dump writes it, with the caret
// at its end, where the next row's values are typed.
std::u16string oneLongStatement(std::size_t size)
{
    std::u16string text = u"INSERT INTO `audit_log` VALUES ";
    for (std::int64_t row = 1; text.size() < size; ++row) {
        const std::string values = "(" + std::to_string(row) + ",'system','sync to the mirror, part " +
                                   std::to_string(row % 97) + "',12.50,'2024-01-01 10:00:00',NULL),";
        text.append(values.begin(), values.end());
    }
    text += u"(";
    return text;
}

// The first analysis of the text: nothing to resume from.
void completionAtEndOfOneLongStatement(benchmark::State &state)
{
    const std::u16string text = oneLongStatement(static_cast<std::size_t>(state.range(0)));
    compareAlternately(state,
                       Side{"complete",
                            [&] {
                                return completes(SQLFlavor::mysql, text,
                                                 CompletionContext::Expectation::Case::column);
                            }},
                       Side{"scan", [&] { return scanWhole(text, SQLFlavor::mysql); }});
    countText(state, text.size());
}
BENCHMARK(completionAtEndOfOneLongStatement)->Arg(300'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// A keystroke at the end of the statement, as the editor runs it: a digit typed (and taken back
// for the next run), analysed through the editor's scan cache, told of no edit so that it checks
// the text before its resume points by their fingerprint. With the second argument 1, a digit a
// few rows before the caret changes too, between the near resume point and the far one: the near
// one fails its check and the far one is taken.
void completionKeystrokeInOneLongStatement(benchmark::State &state)
{
    std::u16string text = oneLongStatement(static_cast<std::size_t>(state.range(0)));
    const bool editsBetweenPoints = state.range(1) != 0;
    const std::size_t changed = text.find_last_of(u"0123456789", text.size() - 300);
    CompletionScanCache cache;
    const SQLCompletionAnalyzer analyzer{SQLFlavor::mysql};
    analyzer.context(text, static_cast<std::int64_t>(text.size()), &cache);
    compareAlternately(state,
                       Side{"keystroke",
                            [&] {
                                if (editsBetweenPoints)
                                    text[changed] = text[changed] == u'1' ? u'2' : u'1';
                                text.push_back(u'7');
                                const bool ok =
                                    analyzer.context(text, static_cast<std::int64_t>(text.size()), &cache)
                                        .expectation.kind == CompletionContext::Expectation::Case::column;
                                text.pop_back();
                                return ok;
                            }},
                       Side{"scan", [&] { return scanWhole(text, SQLFlavor::mysql); }}, completionGoal);
    countText(state, text.size());
}
BENCHMARK(completionKeystrokeInOneLongStatement)
    ->ArgsProduct({{300'000, 600'000, 1'200'000, 10'000'000}, {0}})
    ->Args({10'000'000, 1})
    ->Unit(benchmark::kMillisecond);

// Dollar signs in every arrangement that could make the tag search quadratic; the time per unit
// must stay flat as the input grows.
void dollars(benchmark::State &state, std::u16string (*make)(std::size_t))
{
    const std::u16string text = make(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(SQLLexer{SQLFlavor::postgresql}.tokenize(text));
    state.SetComplexityN(state.range(0));
}
std::u16string onlyDollars(std::size_t n)
{
    return std::u16string(n, u'$');
}
std::u16string openTagThenDollars(std::size_t n)
{
    return u"$tag$" + std::u16string(n, u'$');
}
std::u16string unfinishedTags(std::size_t n)
{
    std::u16string text;
    while (text.size() < n)
        text += u"$abcdefgh ";
    return text;
}
std::u16string nearMisses(std::size_t n)
{
    std::u16string text = u"$abcdefgh$";
    while (text.size() < n)
        text += u"$abcdefgX";
    return text;
}
BENCHMARK_CAPTURE(dollars, only, onlyDollars)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();
BENCHMARK_CAPTURE(dollars, openTag, openTagThenDollars)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();
BENCHMARK_CAPTURE(dollars, unfinished, unfinishedTags)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();
BENCHMARK_CAPTURE(dollars, nearMiss, nearMisses)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

} // namespace
