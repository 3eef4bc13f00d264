// Speed of the SQL editor on a 10,000-line script: opening and colouring it whole, and one
// keystroke in the middle of it (span update, recolouring, completion context and candidates).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTextBlock>

#include "app/editor/sql_editor_view.h"
#include "app/editor/sql_highlight_spans.h"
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

void OpenAndHighlightScript(benchmark::State &state)
{
    bench::offscreenApplication();
    const QString text = script();
    SQLEditorView editor;
    editor.resize(900, 700);
    editor.show();
    for (auto _ : state) {
        editor.setSql(text);
        benchmark::DoNotOptimize(editor.document()->lastBlock().layout()->formats().size());
        state.PauseTiming();
        editor.setSql(QString());
        state.ResumeTiming();
    }
}
BENCHMARK(OpenAndHighlightScript)->Unit(benchmark::kMillisecond);

// One typed letter in the middle of the script, then its removal: each is a keystroke with the
// completion list open, so both recompute context and candidates.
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
    const int middle = editor.document()->findBlockByNumber(5000).position();
    QTextCursor cursor(editor.document());
    cursor.setPosition(middle);
    cursor.insertText(QStringLiteral("SELECT * FROM t"));
    editor.setTextCursor(cursor);
    editor.completion().updateCompletion(true, false);
    for (auto _ : state) {
        QTextCursor typing = editor.textCursor();
        typing.insertText(QStringLiteral("a"));
        editor.setTextCursor(typing);
        typing.deletePreviousChar();
        editor.setTextCursor(typing);
        benchmark::DoNotOptimize(editor.completion().list().rowCount());
    }
    state.counters["keystroke_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(KeystrokeInLargeScript)->Unit(benchmark::kMillisecond);

// The span table alone: an edit that opens a block comment re-cuts to the end of the text.
void SpanEditOpeningAComment(benchmark::State &state)
{
    const QString text = script();
    SQLHighlightSpans spans;
    spans.reset(
        std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<std::size_t>(text.size())));
    const std::size_t middle = spans.text().size() / 2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(spans.edit(middle, 0, u"/*"));
        benchmark::DoNotOptimize(spans.edit(middle, 2, u""));
    }
}
BENCHMARK(SpanEditOpeningAComment)->Unit(benchmark::kMillisecond);

} // namespace
