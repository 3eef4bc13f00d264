// Typing in the program's own query tab on a script of 10,000 and 50,000 lines: the tab's view, its
// model and the signals between them, each key sent as the window system sends it (press and
// release) with the events it posts handled before the next, a letter typed in the middle of the
// script and erased again. In alternation with its anchor, a plain QPlainTextEdit of the same size
// and font taking the same text and the same keys: what Qt itself costs per key.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>

#include <filesystem>

#include "app/editor/sql_editor_view.h"
#include "app/kit/app_model.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/workspace/write_guard.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

QString script(int lines)
{
    const char *const texts[] = {
        "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id",
        "WHERE o.created_at > '2024-01-01' AND o.status IN ('paid', 'sent') ORDER BY o.id;",
        "INSERT INTO audit_log (actor, action) VALUES ('system', 'sync'); -- note",
        "/* report */ SELECT count(*) AS n FROM events GROUP BY 2 HAVING count(*) > 1;",
        "UPDATE accounts SET balance = balance - 10.5 WHERE id = 42;",
    };
    QString text;
    for (int i = 0; i < lines; ++i)
        text += QString::fromLatin1(texts[i % 5]) + QLatin1Char('\n');
    return text;
}

// A query tab with no session, shown offscreen, as the workspace makes one.
struct TypingTab {
    explicit TypingTab(const QString &text)
        : app(AppModel::Files{root() / "library.json", root() / "settings.json", root() / "Icons"},
              Keychain(std::make_shared<InMemorySecretStore>())),
          guard(profile(), app.settings()), model(QueryContext{nullptr, &guard, &app.settings(), {}}, "Bench", text),
          view(&model)
    {
        view.resize(1200, 800);
        view.show();
    }
    std::filesystem::path root() const { return home.path().toStdString(); }
    static ConnectionProfile profile()
    {
        ConnectionProfile made;
        made.id = Uuid::random();
        return made;
    }

    QTemporaryDir home;
    AppModel app;
    WriteGuard guard;
    QueryModel model;
    QueryTabView view;
};

// Keys of one timed run: each is short beside the clock's reading otherwise.
constexpr int keyPairs = 20;

void sendKey(QWidget *target, int key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &release);
    QCoreApplication::processEvents();
}

// A letter typed at the caret, then Backspace, `keyPairs` times.
void typeAndErase(QPlainTextEdit &editor)
{
    for (int i = 0; i < keyPairs; ++i) {
        sendKey(&editor, Qt::Key_A, QStringLiteral("a"));
        sendKey(&editor, Qt::Key_Backspace, QString());
    }
}

void caretInTheMiddle(QPlainTextEdit &editor, int lines)
{
    QTextCursor cursor(editor.document()->findBlockByNumber(lines / 2));
    cursor.movePosition(QTextCursor::EndOfBlock);
    editor.setTextCursor(cursor);
    editor.setFocus();
}

// state.range(0): the script's lines.
void TypingInTheQueryTab(benchmark::State &state)
{
    bench::offscreenApplication();
    const int lines = static_cast<int>(state.range(0));
    const QString text = script(lines);
    TypingTab tab(text);
    SQLEditorView &editor = *tab.view.editor();
    caretInTheMiddle(editor, lines);
    QPlainTextEdit plain;
    plain.setFont(editor.font());
    plain.setTabStopDistance(editor.tabStopDistance());
    plain.resize(editor.size());
    plain.show();
    plain.setPlainText(text);
    caretInTheMiddle(plain, lines);
    QCoreApplication::processEvents();
    bench::alternateAndCompare(
        state,
        [&] {
            typeAndErase(editor);
            // The model followed every key: the text is the script again.
            return tab.model.text() == text;
        },
        [&] {
            typeAndErase(plain);
            return plain.document()->characterCount() == editor.document()->characterCount();
        },
        "the tab's model lost the editor's text", bench::Goal{2.0, "within 2x of a plain editor"});
    state.counters["key_ms"] = state.counters["pelmar_ms"] / (2 * keyPairs);
    state.counters["anchor_key_ms"] = state.counters["anchor_ms"] / (2 * keyPairs);
}
BENCHMARK(TypingInTheQueryTab)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

} // namespace
