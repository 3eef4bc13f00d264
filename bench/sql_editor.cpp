// Speed of the SQL editor on a 10,000-line script: opening it (the text taken, cut into tokens and
// the lines on screen coloured; the rest colours in idle slices, whose time is told beside), one
// keystroke in the middle of it (span update, recolouring, completion context and candidates), and
// the span table's re-cut after an edit that opens a block comment. Each runs in alternation with the least
// the same work can cost: a plain QPlainTextEdit of the same size and font taking the same text
// (no highlighter, no completion) and typing the same keystrokes, and the lexer cutting the text
// from the edit to its end once per edit, its tokens stored, which is the most a re-cut must scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>

#include "app/editor/sql_editor_colouring.h"
#include "app/editor/sql_editor_view.h"
#include "app/editor/sql_highlight_spans.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

QString script()
{
    const char *const lines[] = {
        "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id",
        "WHERE o.created_at > '2024-01-01' AND o.status IN ('paid', 'sent') ORDER BY o.id;",
        "INSERT INTO audit_log (actor, action) VALUES ('system', 'sync'); -- note",
        "/* report */ SELECT count(*) AS n FROM events GROUP BY 2 HAVING count(*) > 1;",
        "UPDATE accounts SET balance = balance - 10.5 WHERE id = 42;",
    };
    QString text;
    for (int i = 0; i < 10'000; ++i)
        text += QString::fromLatin1(lines[i % 5]) + QLatin1Char('\n');
    return text;
}

CompletionCatalogue catalogue()
{
    CompletionCatalogue result;
    result.flavor = SQLFlavor::postgresql;
    result.hasSchemas = true;
    result.schemas = {"public"};
    result.currentSchema = "public";
    for (int i = 0; i < 500; ++i) {
        const std::string name = "table_" + std::to_string(i);
        result.objects["public"].push_back(DBObject{DBObjectRef{std::string("public"), name, DBObjectKind::table}, {}});
        std::vector<ColumnInfo> columns;
        for (int c = 0; c < 20; ++c) {
            ColumnInfo column;
            column.name = "column_" + std::to_string(c);
            column.dataType = "integer";
            columns.push_back(column);
        }
        result.columns["public." + name] = columns;
    }
    return result;
}

// The plain editor beside the SQL editor: same size and font, shown, no highlighter.
void matchEditor(QPlainTextEdit &plain, const SQLEditorView &editor)
{
    plain.setFont(editor.font());
    plain.setTabStopDistance(editor.tabStopDistance());
    plain.resize(editor.size());
    plain.show();
}

// One opening of the text, timed, then the editor emptied again untimed; answers its seconds.
template <typename Open, typename Clear> double timedOpening(QPlainTextEdit &view, Open open, Clear clear)
{
    QElapsedTimer clock;
    clock.start();
    open();
    benchmark::DoNotOptimize(view.document()->lastBlock().layout()->formats().size());
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    clear();
    QCoreApplication::processEvents();
    return seconds;
}

void OpenAndHighlightScript(benchmark::State &state)
{
    bench::offscreenApplication();
    const QString text = script();
    SQLEditorView editor;
    editor.resize(900, 700);
    editor.show();
    QPlainTextEdit plain;
    matchEditor(plain, editor);
    // The idle slices' work of each opening: every line coloured, the last one checked.
    std::vector<double> restSeconds;
    const auto colourTheRest = [&] {
        QElapsedTimer clock;
        clock.start();
        editor.colouring()->colourEverything();
        restSeconds.push_back(double(clock.nsecsElapsed()) / 1e9);
        return !editor.document()->findBlockByNumber(9'998).layout()->formats().isEmpty();
    };
    bool everyLineColoured = true;
    bench::alternateAndCompare(
        state,
        [&] {
            return timedOpening(
                editor, [&] { editor.setSql(text); },
                [&] {
                    everyLineColoured = colourTheRest() && everyLineColoured;
                    editor.setSql(QString());
                });
        },
        [&] {
            return timedOpening(
                plain, [&] { plain.setPlainText(text); }, [&] { plain.setPlainText(QString()); });
        },
        "the script was not opened", bench::Goal{1.5, "within 1.5x of a plain editor"});
    if (!everyLineColoured)
        state.SkipWithError("a line stayed without colours");
    std::sort(restSeconds.begin(), restSeconds.end());
    if (!restSeconds.empty())
        state.counters["idle_colouring_ms"] = restSeconds[restSeconds.size() / 2] * 1e3;
}
BENCHMARK(OpenAndHighlightScript)->Unit(benchmark::kMillisecond);

// Keystrokes of one timed run: each is short beside the clock's reading otherwise.
constexpr int keystrokePairs = 20;

// A typed letter at the cursor, then its removal, `keystrokePairs` times.
void typeAndErase(QPlainTextEdit &view)
{
    for (int i = 0; i < keystrokePairs; ++i) {
        QTextCursor typing = view.textCursor();
        typing.insertText(QStringLiteral("a"));
        view.setTextCursor(typing);
        typing.deletePreviousChar();
        view.setTextCursor(typing);
    }
}

// The text with "SELECT * FROM t" typed at the start of line `line`, the cursor after it.
void typeQueryAt(QPlainTextEdit &view, int line)
{
    const int at = view.document()->findBlockByNumber(line).position();
    QTextCursor cursor(view.document());
    cursor.setPosition(at);
    cursor.insertText(QStringLiteral("SELECT * FROM t"));
    view.setTextCursor(cursor);
}

// One typed letter at the top, in the middle or at the end of the script (the line is the
// argument), then its removal: each is a keystroke with the completion list open, so both
// recompute context and candidates. The anchor types the same letters in the plain editor: what
// Qt itself costs per keystroke.
void KeystrokeInLargeScript(benchmark::State &state)
{
    bench::offscreenApplication();
    MemoryCompletionCatalog catalog(catalogue());
    SQLCompleter completer(catalog);
    SQLEditorView editor;
    editor.setCompleter(&completer);
    editor.resize(900, 700);
    editor.show();
    editor.setSql(script());
    typeQueryAt(editor, static_cast<int>(state.range(0)));
    editor.completion().updateCompletion(true, false);
    QPlainTextEdit plain;
    matchEditor(plain, editor);
    plain.setPlainText(script());
    typeQueryAt(plain, static_cast<int>(state.range(0)));
    bench::alternateAndCompare(
        state,
        [&] {
            typeAndErase(editor);
            return editor.completion().isVisible() && editor.completion().list().rowCount() > 0;
        },
        [&] {
            typeAndErase(plain);
            return plain.document()->characterCount() == editor.document()->characterCount();
        },
        "the completion list closed", bench::Goal{2.0, "within 2x of a plain editor"});
    state.counters["keystroke_ms"] = state.counters["pelmar_ms"] / (2 * keystrokePairs);
    state.counters["anchor_keystroke_ms"] = state.counters["anchor_ms"] / (2 * keystrokePairs);
}
BENCHMARK(KeystrokeInLargeScript)->Arg(0)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The span table alone: an edit that opens a block comment re-cuts to the end of the text, and
// its removal re-cuts the tokens that follow again. The anchor lexes both texts from the edit to
// the end, each into a new token vector as a re-cut must store what it cuts (a vector kept between
// runs would keep its pages, while the alternation gives back the freed heap before each run).
void SpanEditOpeningAComment(benchmark::State &state)
{
    const QString text = script();
    SQLHighlightSpans spans;
    spans.reset(
        std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<std::size_t>(text.size())));
    const std::size_t middle = spans.text().size() / 2;
    const std::u16string original = spans.text();
    std::u16string commented = original;
    commented.insert(middle, u"/*");
    const auto tokensFromMiddle = [&](const std::u16string &whole) {
        std::vector<sqltext::RawToken> tokens;
        sqltext::SQLScanner scanner(spans.flavor(), std::u16string_view(whole).substr(middle));
        for (sqltext::RawToken token; scanner.next(token);)
            tokens.push_back(token);
        benchmark::DoNotOptimize(tokens.data());
        return tokens.size();
    };
    bench::alternateAndCompare(
        state,
        [&] {
            benchmark::DoNotOptimize(spans.edit(middle, 0, u"/*"));
            benchmark::DoNotOptimize(spans.edit(middle, 2, u""));
            return spans.text().size() == original.size();
        },
        [&] { return tokensFromMiddle(commented) == 1 && tokensFromMiddle(original) > 1; }, "the edit lost text");
    state.counters["tokens_after_edit"] = double(tokensFromMiddle(original));
}
BENCHMARK(SpanEditOpeningAComment)->Unit(benchmark::kMillisecond);

} // namespace
