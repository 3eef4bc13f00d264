// The SQL editor of a query tab: a plain-text editor with line numbers in a side widget, its own
// colouring from the lexer's span table, completion (controller + popup), Format SQL as one undo step, run
// on Ctrl+Return, four-space Tab, copied indentation on Return and the marking of an error.
#pragma once

#include <QPlainTextEdit>
#include <memory>
#include <optional>

#include "app/editor/coloured_sql_view.h"
#include "app/editor/completion_controller.h"

namespace pelmar::app {

class CompletionPopup;
class SQLEditorColouring;
class LineNumberArea;

struct EditorSettings {
    double fontSize = 13;
    bool highlightsCurrentLine = false;
    bool uppercaseKeywords = true;

    static EditorSettings from(const SettingsStore &settings);
};

class SQLEditorView : public ColouredSQLView, public CompletionBuffer {
    Q_OBJECT
public:
    explicit SQLEditorView(SQLFlavor flavor = SQLFlavor::postgresql, QWidget *parent = nullptr);
    ~SQLEditorView() override;

    // Replaces the text from outside: recoloured, and no completion list opens.
    void setSql(const QString &text);
    QString sql() const { return toPlainText(); }
    void setFlavor(SQLFlavor flavor);
    SQLFlavor flavor() const { return m_spans.flavor(); }
    // How the session's server reads SQL text now; formatting cuts the text by these rules.
    void setTextRules(const SQLTextRules &rules) { m_textRules = rules; }
    void setCompleter(SQLCompleter *completer) { m_completion.setCompleter(completer); }
    void setCompletionSettings(CompletionSettings settings) { m_completion.setSettings(settings); }
    void setEditorSettings(EditorSettings settings);
    // Reads the editor's and completion's settings from the store now and on every change of
    // them. The store outlives the editor (the program's one settings store).
    void useSettings(SettingsStore &settings);
    // Marks a server error; a range that ends within the text is scrolled to, and selected when it
    // holds one token.
    void setErrorRange(std::optional<UTF16Range> range);
    void formatSQL();
    // Edges of the query model's counters: each change formats once / refreshes an open list
    // once. The first value an editor sees only sets the mark, so a new editor never formats.
    void setFormatRequest(int request);
    void setCompletionRevision(int revision);

    CompletionController &completion() { return m_completion; }
    CompletionPopup *popup() const { return m_popup; }
    QWidget *lineNumberArea() const;
    // Wide enough for the number of the last line, 40 px at least.
    int lineNumberAreaWidth() const { return m_lineNumberWidth; }
    QFont lineNumberFont() const;
    void fitLineNumbers();
    void paintLineNumbers(QPaintEvent *event);

    // CompletionBuffer
    std::u16string_view text() const override { return m_spans.text(); }
    UTF16Range selection() const override;
    bool hasMarkedText() const override { return m_hasPreedit; }
    bool isShown() const override { return isVisible() && window() != nullptr; }
    QRect caretRect(std::int64_t offset) const override;
    QRect screenArea() const override;
    void insert(UTF16Range range, const std::u16string &text) override;
    void setCaret(std::int64_t offset) override;
    bool reportsEveryEdit() const override { return true; }

signals:
    void runRequested();
    void sqlChanged();
    // Within each change of the document, once the span table follows it: `removed` units at
    // `position` became `inserted`, as sql() reads them. Listeners keep their own copy of the text
    // by these, never by reading the whole text on every key.
    void sqlEdited(int position, int removed, const QString &inserted);
    // The change could not be told as one edit (setSql, the document's first edit): the whole
    // text is to be read again.
    void sqlReplaced();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;

private:
    void onContentsChange(int position, int removed, int added);
    void insertTyped(const QString &text);
    void insertNewlineWithIndent();
    void updateCurrentLine();
    void applyAppearance();
    bool spansSeveralTokens(UTF16Range range) const;

    LineNumberArea *m_lineNumbers = nullptr;
    int m_lineNumberWidth = 40;
    CompletionController m_completion;
    CompletionPopup *m_popup = nullptr;
    EditorSettings m_settings;
    SQLTextRules m_textRules;
    std::optional<UTF16Range> m_errorRange;
    bool m_settingText = false;
    bool m_hasPreedit = false;
    std::optional<int> m_lastFormatRequest;
    SettingsStore *m_settingsStore = nullptr;
    int m_settingsObserver = -1;
    int m_lastCompletionRevision = 0;
};

} // namespace pelmar::app
