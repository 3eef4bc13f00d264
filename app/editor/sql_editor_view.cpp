// The SQL editor widget: text, keys, colouring, line numbers and the completion popup.
#include "app/editor/sql_editor_view.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <set>

#include "app/editor/completion_popup.h"
#include "app/editor/sql_editor_colouring.h"
#include "app/kit/long_words.h"
#include "app/kit/theme.h"
#include "core/settings/settings_store.h"
#include "core/sqltext/sql_formatter.h"

namespace pelmar::app {

namespace {

// QString and std::u16string both hold UTF-16 units, so offsets mean the same in the document, the
// span table and the completion code.
std::u16string toU16(const QString &text)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<std::size_t>(text.size()));
}

QString toQString(std::u16string_view text)
{
    return QString(reinterpret_cast<const QChar *>(text.data()), static_cast<qsizetype>(text.size()));
}

// Document text as QTextDocument::toPlainText gives it: frame marks and separators as line ends,
// no-break spaces as spaces (a pasted one would otherwise end no SQL word).
QString asPlainText(QString text)
{
    // Each replacement is one unit for one, so the text keeps its length and offsets into it stay
    // valid.
    for (QChar &c : text) {
        switch (c.unicode()) {
        case 0xfdd0:
        case 0xfdd1:
        case QChar::ParagraphSeparator:
        case QChar::LineSeparator: c = QLatin1Char('\n'); break;
        case QChar::Nbsp: c = QLatin1Char(' '); break;
        default: break;
        }
    }
    return text;
}

} // namespace

// The strip left of the text, a child widget lying in the viewport's left margin. It has no state
// but the editor, which gives its width and does its painting.
class LineNumberArea : public QWidget {
public:
    explicit LineNumberArea(SQLEditorView *editor) : QWidget(editor), m_editor(editor)
    {
        setObjectName(QStringLiteral("editor.lineNumbers"));
    }
    QSize sizeHint() const override { return {m_editor->lineNumberAreaWidth(), 0}; }

protected:
    void paintEvent(QPaintEvent *event) override { m_editor->paintLineNumbers(event); }

private:
    SQLEditorView *m_editor;
};

EditorSettings EditorSettings::from(const SettingsStore &settings)
{
    // A setting that is absent takes the default given here, so an empty store yields a complete
    // set.
    EditorSettings result;
    result.fontSize = settings.number("editorFontSize").value_or(13);
    result.highlightsCurrentLine = settings.boolean("editorHighlightsCurrentLine").value_or(false);
    result.uppercaseKeywords = settings.boolean("formatterUppercaseKeywords").value_or(true);
    return result;
}

// Sets up the widget and its connections. The line number strip and the popup must exist before
// setEditorSettings runs at the end, because that call fits the strip and updates the layout.
SQLEditorView::SQLEditorView(SQLFlavor flavor, QWidget *parent) : ColouredSQLView(flavor, parent), m_completion(*this)
{
    setObjectName(QStringLiteral("editor.text"));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    wrapLongWordsAnywhere(this);
    setTabChangesFocus(false);
    // The span table follows the document, then the colouring, within each change.
    connect(document(), &QTextDocument::contentsChange, this, &SQLEditorView::onContentsChange);
    m_lineNumbers = new LineNumberArea(this);
    m_popup = new CompletionPopup(m_completion, this);
    setViewportMargins(lineNumberAreaWidth(), 0, 0, 0);
    document()->setDocumentMargin(6);
    connect(this, &QPlainTextEdit::blockCountChanged, this, &SQLEditorView::fitLineNumbers);

    // A scroll moves the strip's pixels by the same distance as the text, while any other update
    // repaints the same rows in the strip.
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect &rect, int dy) {
        if (dy != 0)
            m_lineNumbers->scroll(0, dy);
        else
            m_lineNumbers->update(0, rect.y(), m_lineNumbers->width(), rect.height());
    });
    // Every change is announced, but text set through setSql opens no completion list.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        emit sqlChanged();
        if (m_settingText)
            return;
        m_completion.scheduleCompletion();
    });
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        updateCurrentLine();
        m_completion.selectionChanged();
    });
    // A selection can change while the caret stays where it is, so the caret's signal alone would
    // miss it.
    connect(this, &QPlainTextEdit::selectionChanged, this, [this] {
        updateCurrentLine();
        m_completion.selectionChanged();
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { m_completion.hideCompletion(); });
    setEditorSettings(m_settings);
    // Lets eventFilter see the application object's palette changes; the filter ignores the other
    // events it is given.
    QCoreApplication::instance()->installEventFilter(this);
    // The list never outlives the program's focus.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive)
            m_completion.hideCompletion();
    });
}

// The observer's callback holds this editor, so it leaves the store first. The document is
// disconnected because it outlives this class's own members during destruction, and a late signal
// would reach members already gone.
SQLEditorView::~SQLEditorView()
{
    if (m_settingsStore)
        m_settingsStore->removeObserver(m_settingsObserver);
    m_completion.hideCompletion();
    disconnect(document(), nullptr, this, nullptr);
}

QWidget *SQLEditorView::lineNumberArea() const
{
    return m_lineNumbers;
}

// Sets the palette before the token colours, both from the same light or dark choice. Giving the
// colouring its appearance queues every block again and colours those on screen.
void SQLEditorView::applyAppearance()
{
    const bool dark = darkAppearanceInUse();
    useEditorPalette(dark);
    m_colouring->setAppearance(dark);
}

// Applies all settings again, whichever one changed. The font comes first, as the tab stops are
// measured from it, and the line number strip is fitted last from the stored font size.
void SQLEditorView::setEditorSettings(EditorSettings settings)
{
    m_settings = settings;
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(settings.fontSize);
    setFont(font);
    // A tab character in the text shows four spaces wide, the same width the Tab key inserts.
    setTabStopDistance(QFontMetricsF(font).horizontalAdvance(QLatin1Char(' ')) * 4);
    applyAppearance();
    updateCurrentLine();
    fitLineNumbers();
}

QFont SQLEditorView::lineNumberFont() const
{
    QFont labelFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Two points smaller than the text but never under 9: a text size of 13 gives 11, and a size
    // of 10 gives 9.
    labelFont.setPointSizeF(std::max(9.0, m_settings.fontSize - 2));
    return labelFont;
}

// Sizes the strip by the number of digits in the block count, so its width changes at 10, 100,
// 1000 and so on, and not with each new line.
void SQLEditorView::fitLineNumbers()
{
    int digits = 1;
    // A count of 1000 passes through 1000, 100 and 10, which gives four digits.
    for (int count = std::max(1, blockCount()); count >= 10; count /= 10)
        ++digits;
    // The widest number of that many digits, 8 px from the text and 8 from the window's edge.
    const int width =
        std::max(40, QFontMetrics(lineNumberFont()).horizontalAdvance(QString(digits, QLatin1Char('9'))) + 16);
    // The usual case when a line is added or removed; returning here spares the text a new margin,
    // which would lay it out again.
    if (width == m_lineNumberWidth)
        return;
    m_lineNumberWidth = width;
    setViewportMargins(width, 0, 0, 0);
    const QRect contents = contentsRect();
    m_lineNumbers->setGeometry(QRect(contents.left(), contents.top(), width, contents.height()));
    m_lineNumbers->update();
}

// Reads the settings now and follows them from then on. The store is kept by pointer and must
// outlive this editor or the next call with another store, since both remove the observer from it.
void SQLEditorView::useSettings(SettingsStore &settings)
{
    if (m_settingsStore)
        m_settingsStore->removeObserver(m_settingsObserver);
    m_settingsStore = &settings;
    // Reads through the member and not the parameter, so the member must be set before the first
    // call.
    const auto apply = [this] {
        m_completion.setSettings(CompletionSettings::from(*m_settingsStore));
        setEditorSettings(EditorSettings::from(*m_settingsStore));
    };
    apply();
    static const std::set<std::string> keys = {
        "completionMode", "completionAcceptsReturn",     "completionAddsSpace",
        "editorFontSize", "editorHighlightsCurrentLine", "formatterUppercaseKeywords"};
    m_settingsObserver = settings.observe("", [this, apply](const std::string &key) {
        // An empty key names no single setting, so everything is read again.
        if (key.empty() || keys.contains(key))
            apply();
    });
}

// Replaces the whole text from the program's side. The flag is up while setPlainText sends its
// signals, so the textChanged handler schedules no completion, yet sqlChanged and the signals of
// onContentsChange still go out.
void SQLEditorView::setSql(const QString &text)
{
    m_settingText = true;
    m_completion.hideCompletion();
    setPlainText(text);
    m_settingText = false;
}

void SQLEditorView::setFlavor(SQLFlavor flavor)
{
    // The span table is cut again under the new flavour before the colouring starts, because the
    // colouring reads its tokens from that table.
    m_spans.reset(flavor, toU16(toPlainText()));
    m_colouring->recolourAll();
}

// Brings everything that follows the text up to date within a change, in a fixed order: the span
// table, then the completion, then the colouring, which reads the new spans, and last the signal
// to the outside. A report that does not fit the known text takes the whole text again and sends
// sqlReplaced instead of sqlEdited.
void SQLEditorView::onContentsChange(int position, int removed, int added)
{
    // The document counts a final block separator that is not part of the text.
    const int newSize = document()->characterCount() - 1;
    const auto oldSize = static_cast<int>(m_spans.text().size());
    // setPlainText and the first edit of a document count the final block separator too; such
    // reports, and any that do not add up, take the whole text again.
    if (position < 0 || position + removed > oldSize || oldSize - removed + added != newSize) {
        m_spans.reset(toU16(toPlainText()));
        m_completion.noteProposedChange({position, removed}, static_cast<std::size_t>(std::max(added, 0)));
        m_completion.noteTextReplaced();
        // The whole text was cut again, so the recut range covers all of it and the blocks outside
        // the edit are queued too.
        m_colouring->noteEdit(std::max(position, 0), removed, added, {0, newSize});
        emit sqlReplaced();
        return;
    }
    // A typed character is read alone: a cursor placed in the text would lay its line out now,
    // and again once the highlighter has coloured it.
    QString inserted;
    if (added <= 64) {
        inserted.reserve(added);
        for (int at = position; at < position + added; ++at)
            inserted += document()->characterAt(at);
    } else {
        QTextCursor cursor(document());
        cursor.setPosition(position);
        cursor.setPosition(position + added, QTextCursor::KeepAnchor);
        inserted = cursor.selectedText();
    }
    // The document keeps line ends as separator characters, while the span table holds them as
    // newlines. Each swap is one unit for one, so the count still equals what was added.
    inserted.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    inserted.replace(QChar::LineSeparator, QLatin1Char('\n'));
    // A layout told to redo its lines reports its range as removed and added again, its text unchanged.
    const bool textChanged =
        removed != added || std::u16string_view(m_spans.text()).substr(std::size_t(position), std::size_t(removed)) !=
                                std::u16string_view(reinterpret_cast<const char16_t *>(inserted.utf16()),
                                                    static_cast<std::size_t>(inserted.size()));
    // Returns the range whose tokens were cut again, which can reach well past the edit, as when a
    // comment is opened.
    const UTF16Range changed = m_spans.edit(static_cast<std::size_t>(position), static_cast<std::size_t>(removed),
                                            std::u16string_view(reinterpret_cast<const char16_t *>(inserted.utf16()),
                                                                static_cast<std::size_t>(inserted.size())));
    m_completion.noteProposedChange({position, removed}, static_cast<std::size_t>(added));
    m_colouring->noteEdit(position, removed, added, changed);
    // A report with unchanged text still passes through the spans and the colouring, but listeners
    // hear only of real edits.
    if (textChanged)
        emit sqlEdited(position, removed, asPlainText(std::move(inserted)));
}

UTF16Range SQLEditorView::selection() const
{
    const QTextCursor cursor = textCursor();
    return {cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
}

// Gives the caret's rectangle in screen coordinates. The offset is held within the text, so one
// left over from before a deletion gives the nearest end and not an invalid position.
QRect SQLEditorView::caretRect(std::int64_t offset) const
{
    QTextCursor cursor(document());
    cursor.setPosition(static_cast<int>(std::clamp<std::int64_t>(offset, 0, document()->characterCount() - 1)));
    const QRect local = cursorRect(cursor);
    return QRect(viewport()->mapToGlobal(local.topLeft()), local.size());
}

QRect SQLEditorView::screenArea() const
{
    // The list stays inside the editor's window (and the screen).
    const QRect screenRect = screen() ? screen()->availableGeometry() : QRect();
    const QWidget *top = window();
    if (!top)
        return screenRect;
    const QRect windowRect(top->mapToGlobal(QPoint(0, 0)), top->size());
    // Without a valid screen rectangle the window alone sets the bounds; intersecting with an
    // empty one would leave no room at all.
    return screenRect.isValid() ? windowRect.intersected(screenRect) : windowRect;
}

// Selects the range first, so that insertTyped replaces it. An accepted candidate thereby follows
// the same path as typed text.
void SQLEditorView::insert(UTF16Range range, const std::u16string &text)
{
    QTextCursor cursor(document());
    cursor.setPosition(static_cast<int>(range.location));
    cursor.setPosition(static_cast<int>(range.end()), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    insertTyped(toQString(text));
}

void SQLEditorView::setCaret(std::int64_t offset)
{
    QTextCursor cursor = textCursor();
    cursor.setPosition(static_cast<int>(offset));
    setTextCursor(cursor);
}

// The path of typed text, accepted candidates and the Tab key: a typed space or "," right after
// the space that an accepted candidate added takes that space's place.
void SQLEditorView::insertTyped(const QString &text)
{
    QTextCursor cursor = textCursor();
    const UTF16Range at = selection();
    const std::u16string typed = toU16(text);
    // If the added space is at 6 and the caret at 7, typing a comma selects [6, 7) and the comma
    // replaces the space. Without such a space the cursor keeps the user's own selection, which
    // the insertion then replaces.
    if (const auto space = m_completion.autoSpaceToReplace(typed, at)) {
        cursor.setPosition(static_cast<int>(*space));
        cursor.setPosition(static_cast<int>(*space + 1), QTextCursor::KeepAnchor);
    }
    cursor.insertText(text);
    setTextCursor(cursor);
}

// Starts the new line with the leading spaces and tabs of the line where the selection begins,
// copied as they are. After a line indented by four spaces, the new one starts with four.
void SQLEditorView::insertNewlineWithIndent()
{
    const QTextBlock block = document()->findBlock(textCursor().selectionStart());
    const QString line = block.text();
    qsizetype indent = 0;
    while (indent < line.size() && (line[indent] == QLatin1Char(' ') || line[indent] == QLatin1Char('\t')))
        ++indent;
    QTextCursor cursor = textCursor();
    // Replacing a selection and adding the indent become one undo step.
    cursor.beginEditBlock();
    cursor.insertText(QStringLiteral("\n") + line.left(indent));
    cursor.endEditBlock();
    setTextCursor(cursor);
}

// Tries the keys in order of precedence: the completion list, then run, open the list, indent, new
// line and printable text. What none of them takes, such as deletion and caret movement, goes to
// the base class.
void SQLEditorView::keyPressEvent(QKeyEvent *event)
{
    // Drops the keypad flag, so that Enter on the number pad passes the tests for no modifiers
    // below.
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // The list comes first, since Return and Tab may mean accepting a candidate rather than
    // inserting text.
    if (m_completion.handleKey(event->key(), event->modifiers())) {
        event->accept();
        return;
    }
    const int key = event->key();
    // This must stand before the plain Return case. Shift is excluded here, and the later case
    // allows no Ctrl, so Ctrl+Shift+Return falls through to the base class.
    if (key == Qt::Key_Return && (modifiers & Qt::ControlModifier) && !(modifiers & Qt::ShiftModifier)) {
        m_completion.hideCompletion();
        emit runRequested();
        return;
    }
    if (key == Qt::Key_Space && (modifiers & Qt::ControlModifier) &&
        !(modifiers & (Qt::AltModifier | Qt::MetaModifier))) {
        m_completion.updateCompletion(true, false);
        return;
    }
    // Shift+Tab and other combinations do not match and go on to the base class.
    if (key == Qt::Key_Tab && modifiers == Qt::NoModifier) {
        insertTyped(QStringLiteral("    "));
        return;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && (modifiers & ~Qt::ShiftModifier) == Qt::NoModifier) {
        insertNewlineWithIndent();
        return;
    }
    const QString typed = event->text();
    // Keys such as Backspace can carry a control character as their text; the printable test
    // leaves those to the base class.
    if (!typed.isEmpty() && typed.size() < 3 &&
        !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) && typed.at(0).isPrint()) {
        insertTyped(typed);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void SQLEditorView::inputMethodEvent(QInputMethodEvent *event)
{
    // Recorded before the base class handles the event, because its changes to the text and caret
    // send signals while it runs.
    m_hasPreedit = !event->preeditString().isEmpty();
    QPlainTextEdit::inputMethodEvent(event);
}

void SQLEditorView::focusOutEvent(QFocusEvent *event)
{
    m_completion.hideCompletion();
    QPlainTextEdit::focusOutEvent(event);
}

void SQLEditorView::hideEvent(QHideEvent *event)
{
    m_completion.hideCompletion();
    QPlainTextEdit::hideEvent(event);
}

// The strip is no part of the base class's layout, so it is placed again by hand over the full
// height of the contents.
void SQLEditorView::resizeEvent(QResizeEvent *event)
{
    ColouredSQLView::resizeEvent(event);
    const QRect contents = contentsRect();
    m_lineNumbers->setGeometry(QRect(contents.left(), contents.top(), lineNumberAreaWidth(), contents.height()));
}

bool SQLEditorView::event(QEvent *event)
{
    // A chord that a menu command takes (Ctrl+Return runs the statement) never reaches
    // keyPressEvent: the list, and a pending opening of it, end before the command runs.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool chord = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        // Space is left out because Ctrl+Space opens the list, and the bare modifier keys because
        // pressing one is only the start of a chord. Shift alone does not make a chord, so typing
        // capitals keeps the list open.
        if (chord && key->key() != Qt::Key_Space && key->key() != Qt::Key_Control && key->key() != Qt::Key_Alt &&
            key->key() != Qt::Key_Meta && key->key() != Qt::Key_Shift)
            m_completion.hideCompletion();
    }
    return QPlainTextEdit::event(event);
}

bool SQLEditorView::eventFilter(QObject *watched, QEvent *event)
{
    // The program switched between light and dark: the editor's own colours follow. A widget with
    // a palette of its own hears of it only through the application object.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        applyAppearance();
        updateCurrentLine();
        m_lineNumbers->update();
    }
    return QPlainTextEdit::eventFilter(watched, event);
}

// Marks the range and moves the caret to it. The same range given twice does nothing the second
// time, so a repeated call does not pull the caret back from where the user has gone since.
void SQLEditorView::setErrorRange(std::optional<UTF16Range> range)
{
    if (range == m_errorRange)
        return;
    m_errorRange = range;
    m_colouring->setErrorRange(range);
    // A range beyond the present text is stored, but the caret stays where it is.
    if (range && range->end() <= static_cast<std::int64_t>(m_spans.text().size())) {
        // A selection paints its text in one colour: the word the server pointed at is selected,
        // ready to be typed over, while a wider range (a whole statement, when the server named no
        // position) keeps its colours under the underline, with the caret at its start.
        QTextCursor cursor(document());
        cursor.setPosition(static_cast<int>(range->location));
        if (!spansSeveralTokens(*range))
            cursor.setPosition(static_cast<int>(range->end()), QTextCursor::KeepAnchor);
        setTextCursor(cursor);
        ensureCursorVisible();
    }
}

// Counts the tokens other than whitespace that meet the range and stops at the second. A range
// over "SELECT 1" holds two and gives true, while one over a single name gives false.
bool SQLEditorView::spansSeveralTokens(UTF16Range range) const
{
    const auto end = static_cast<std::size_t>(range.end());
    int seen = 0;
    // Starts at the token that contains the range's start, even if that token begins before it.
    for (std::size_t i = m_spans.firstTokenEndingAfter(static_cast<std::size_t>(range.location));
         i < m_spans.tokenCount(); ++i) {
        const sqltext::RawToken token = m_spans.token(i);
        if (token.location >= end)
            break;
        if (token.kind != SQLToken::Kind::whitespace && ++seen > 1)
            return true;
    }
    return false;
}

// Formats the selection, or the whole text when nothing is selected, and replaces it in one undo
// step.
void SQLEditorView::formatSQL()
{
    QTextCursor cursor = textCursor();
    const bool hasSelection = cursor.hasSelection();
    const int start = hasSelection ? cursor.selectionStart() : 0;
    const int end = hasSelection ? cursor.selectionEnd() : static_cast<int>(m_spans.text().size());
    // This is a view into the span table's text, which the insertion below changes through
    // onContentsChange. It must not be read after that point.
    const std::u16string_view source =
        std::u16string_view(m_spans.text())
            .substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    SQLFormatter formatter;
    formatter.flavor = m_spans.flavor();
    formatter.rules = m_textRules;
    formatter.uppercaseKeywords = m_settings.uppercaseKeywords;
    const std::u16string formatted = formatter.format(source);
    // Text already in shape is left alone, so it gains no undo step and no change is announced.
    if (formatted == source)
        return;
    // Must come before the insertion, because textChanged fires during it and would schedule a
    // completion.
    m_completion.suppressNextTrigger();
    QTextCursor edit(document());
    edit.setPosition(start);
    edit.setPosition(end, QTextCursor::KeepAnchor);
    edit.beginEditBlock();
    edit.insertText(toQString(formatted));
    edit.endEditBlock();
    // The formatted text is selected again with its new length, so the command can be repeated on
    // the same part.
    if (hasSelection) {
        edit.setPosition(start);
        edit.setPosition(start + static_cast<int>(formatted.size()), QTextCursor::KeepAnchor);
    }
    setTextCursor(edit);
}

// Formats when the number differs from the last one. The first number is only recorded: 3, 3, 4
// formats once, at the 4.
void SQLEditorView::setFormatRequest(int request)
{
    const bool first = !m_lastFormatRequest;
    if (m_lastFormatRequest == request)
        return;
    m_lastFormatRequest = request;
    if (!first)
        formatSQL();
}

void SQLEditorView::setCompletionRevision(int revision)
{
    // The number is compared only for being different, so any new value counts as new names.
    if (revision == m_lastCompletionRevision)
        return;
    m_lastCompletionRevision = revision;
    // Names that were still loading when the list was asked for may have arrived: the editor
    // being typed in asks again even when its list found nothing before.
    if (m_completion.isVisible() || hasFocus())
        m_completion.updateCompletion(false, false);
}

// Builds the band behind the caret's line, and none while text is selected. The list is set even
// when empty, as that is what removes an earlier band.
void SQLEditorView::updateCurrentLine()
{
    QList<QTextEdit::ExtraSelection> selections;
    if (m_settings.highlightsCurrentLine && !textCursor().hasSelection()) {
        QTextEdit::ExtraSelection band;
        band.format.setBackground(EditorColors::currentLine.resolve(darkAppearanceInUse()));
        // The property stretches the band across the whole viewport; its cursor must hold no
        // selection for that.
        band.format.setProperty(QTextFormat::FullWidthSelection, true);
        band.cursor = textCursor();
        band.cursor.clearSelection();
        selections.append(band);
    }
    setExtraSelections(selections);
}

// Paints the numbers of the blocks that meet the event's rectangle, walking down from the first
// visible block. It uses the editor's own block geometry, so numbers stay level with wrapped
// lines.
void SQLEditorView::paintLineNumbers(QPaintEvent *event)
{
    const bool dark = darkAppearanceInUse();
    QPainter painter(m_lineNumbers);
    painter.fillRect(event->rect(), EditorColors::background.resolve(dark));
    const QFont labelFont = lineNumberFont();
    painter.setFont(labelFont);
    painter.setPen(EditorColors::comment.resolve(dark));
    const QFontMetrics metrics(labelFont);
    QTextBlock block = firstVisibleBlock();
    int number = block.blockNumber() + 1;
    // Block geometry is in document coordinates; the content offset turns it into the viewport's,
    // which the strip shares vertically.
    qreal top = blockBoundingGeometry(block).translated(contentOffset()).top();
    while (block.isValid() && top <= event->rect().bottom()) {
        const qreal height = blockBoundingRect(block).height();
        if (block.isVisible() && top + height >= event->rect().top()) {
            // Centred on the block's first line, right-aligned 8 px from the text.
            const qreal lineHeight = block.layout() && block.layout()->lineCount() > 0
                                         ? block.layout()->lineAt(0).height()
                                         : QFontMetricsF(font()).height();
            const QString label = QString::number(number);
            const int width = metrics.horizontalAdvance(label);
            const qreal y = top + (lineHeight - metrics.height()) / 2;
            // The y given to drawText is the baseline, hence the added ascent. In a strip 40 wide,
            // a label of 14 starts at 18 and ends 8 before the edge.
            painter.drawText(QPointF(lineNumberAreaWidth() - width - 8, y + metrics.ascent()), label);
        }
        top += height;
        block = block.next();
        // Counts hidden blocks and those above the rectangle too, so a number stays true to its
        // block.
        ++number;
    }
}

} // namespace pelmar::app
