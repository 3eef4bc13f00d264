// The SQL editor's own colouring as the screen shows it: on the lines in view, every token takes
// the colour a fresh cut of the whole text gives it (in the layout and in the pixels), after edits
// that open and close a comment, a string or a dollar quote far above the view, after a paste of
// 10,000 lines and its undo and redo, in both palettes. Colours leave the text, its undo steps and
// its modified flag as a plain editor has them, lay out no block off screen, and never widen the
// change the next edit reports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>

#include "app/editor/definition_view.h"
#include "app/editor/sql_editor_colouring.h"
#include "app/editor/sql_editor_view.h"
#include "app/grid/sql_text_pane.h"
#include "app/kit/theme.h"
#include "core/base/unicode.h"
#include "tests/support/shown_colour.h"

using namespace pelmar;
using namespace pelmar::app;

namespace {

// A line with a token of each kind.
const QString sampleLine =
    QStringLiteral("SELECT 42, \"Name\", 'text', $q$ body $q$ FROM orders; -- note");

QString script(int lines)
{
    QString text;
    for (int i = 0; i < lines; ++i)
        text += sampleLine + QLatin1Char('\n');
    return text;
}

struct EditorWindow {
    QWidget window;
    SQLEditorView *editor = new SQLEditorView(SQLFlavor::postgresql);

    EditorWindow()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(editor);
        window.resize(900, 500);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
};

std::u16string u16(const QString &text)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// The foreground the block's layout gives the unit at `position` (the text colour when no range
// sets one).
QColor layoutColourAt(const SQLEditorView &editor, int position)
{
    const QTextBlock block = editor.document()->findBlock(position);
    const int offset = position - block.position();
    QColor colour = editor.palette().color(QPalette::Text);
    for (const QTextLayout::FormatRange &range : block.layout()->formats())
        if (offset >= range.start && offset < range.start + range.length && range.format.hasProperty(QTextFormat::ForegroundBrush))
            colour = range.format.foreground().color();
    return colour;
}

// Whether a pixel of `colour` shows between the units [from, to) of one line on `shot`.
bool pixelsShow(const SQLEditorView &editor, const QImage &shot, int from, int to, const QColor &colour)
{
    QTextCursor start(editor.document());
    start.setPosition(from);
    QTextCursor end(editor.document());
    end.setPosition(to);
    const QRect left = editor.cursorRect(start), right = editor.cursorRect(end);
    return test::showsColourIn(shot, QRect(QPoint(left.left(), left.top()), QPoint(right.left(), left.bottom())), colour);
}

// Every token of the lines in view, compared with a fresh cut of the whole text: the layout's
// colour of each unit, and the screen's pixels for each token of two units or more. Answers how
// many units were read.
int expectViewAsAFreshCut(SQLEditorView &editor, const char *when)
{
    const QImage shot = editor.viewport()->grab().toImage();
    SQLHighlightSpans fresh(editor.flavor());
    fresh.reset(u16(editor.toPlainText()));
    const int top = editor.cursorForPosition(QPoint(4, 4)).block().position();
    const QTextBlock bottomBlock = editor.cursorForPosition(QPoint(4, editor.viewport()->height() - 24)).block();
    const int bottom = bottomBlock.position() + bottomBlock.length() - 1;
    int read = 0;
    for (std::size_t i = fresh.firstTokenEndingAfter(static_cast<std::size_t>(top)); i < fresh.tokenCount(); ++i) {
        const sqltext::RawToken token = fresh.token(i);
        if (token.location >= static_cast<std::size_t>(bottom))
            break;
        if (token.kind == SQLToken::Kind::whitespace)
            continue;
        const QColor expected = editor.colouring()->formatFor(fresh.styleOf(token)).foreground().color();
        const int from = std::max(static_cast<int>(token.location), top);
        const int to = std::min(static_cast<int>(token.end()), bottom);
        for (int p = from; p < to; ++p) {
            if (editor.document()->characterAt(p) == QChar::ParagraphSeparator)
                continue;
            EXPECT_EQ(layoutColourAt(editor, p).name(), expected.name()) << when << " at " << p;
            if (layoutColourAt(editor, p) != expected)
                return read;
            ++read;
        }
        // A token's pixels on its first line in view (a word wrapped or a line's end is left out).
        const QTextBlock block = editor.document()->findBlock(from);
        const int lineEnd = std::min(to, block.position() + block.length() - 1);
        QString visible = editor.document()->toPlainText().mid(from, lineEnd - from).trimmed();
        if (visible.size() >= 2 && visible.front().isLetterOrNumber()) {
            EXPECT_TRUE(pixelsShow(editor, shot, from, lineEnd, expected))
                << when << ": " << visible.toStdString() << " at " << from;
        }
    }
    return read;
}

void typeAt(SQLEditorView &editor, int position, const QString &text)
{
    QTextCursor cursor(editor.document());
    cursor.setPosition(position);
    cursor.insertText(text);
}

} // namespace

// Openings and closings far above the view recolour what it shows at once, before any idle slice
// runs, in both palettes.
TEST(EditorColouring, EditsFarAboveTheViewRecolourWhatItShows)
{
    const bool wasDark = darkAppearanceInUse();
    for (const bool dark : {false, true}) {
        applyAppearance(dark ? Appearance::dark : Appearance::light);
        EditorWindow w;
        w.editor->setSql(script(10'000));
        w.editor->moveCursor(QTextCursor::End);
        w.editor->ensureCursorVisible();
        ASSERT_GT(w.editor->verticalScrollBar()->value(), 9'000);
        ASSERT_GT(expectViewAsAFreshCut(*w.editor, "opened"), 500);
        EXPECT_FALSE(w.editor->colouring()->isUpToDate()) << "most lines wait for idle slices";

        const struct {
            const char *what;
            int at;
            const char16_t *typed;
        } edits[] = {
            {"a comment opened", 0, u"/*"},
            {"the comment closed", 2, u"*/"},
            {"a string opened", 7, u"'"},
            {"the string closed", 8, u"'"},
            {"a dollar quote opened", 0, u"$q$"},
            {"the dollar quote closed", 3, u"$q$"},
            {"a line comment", 0, u"-- "},
        };
        for (const auto &edit : edits) {
            typeAt(*w.editor, edit.at, QString::fromUtf16(edit.typed));
            EXPECT_GT(expectViewAsAFreshCut(*w.editor, edit.what), 500) << (dark ? "dark" : "light");
        }
        // The idle slices colour every other line, the first one included.
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.editor->colouring()->isUpToDate(); }, 20000));
        w.editor->moveCursor(QTextCursor::Start);
        w.editor->ensureCursorVisible();
        EXPECT_GT(expectViewAsAFreshCut(*w.editor, "back at the top"), 500);
    }
    applyAppearance(wasDark ? Appearance::dark : Appearance::light);
}

// A paste of 10,000 lines into a script, its undo and its redo: the view shows the fresh colours
// each time, and the text, the undo and redo steps and the modified flag are those of a plain
// editor given the same edits, also once every line is coloured.
TEST(EditorColouring, APasteOfTenThousandLinesItsUndoAndItsRedo)
{
    EditorWindow w;
    QPlainTextEdit plain;
    const QString opening = QStringLiteral("/* kept */ SELECT 1;\n") + script(30);
    w.editor->setSql(opening);
    plain.setPlainText(opening);
    const auto expectLikePlain = [&](const char *when) {
        EXPECT_EQ(w.editor->toPlainText(), plain.toPlainText()) << when;
        EXPECT_EQ(w.editor->document()->isModified(), plain.document()->isModified()) << when;
        EXPECT_EQ(w.editor->document()->availableUndoSteps(), plain.document()->availableUndoSteps()) << when;
        EXPECT_EQ(w.editor->document()->availableRedoSteps(), plain.document()->availableRedoSteps()) << when;
    };
    QApplication::clipboard()->setText(QStringLiteral("'pasted string\n") + script(10'000) + QStringLiteral("end'"));
    for (QPlainTextEdit *editor : {static_cast<QPlainTextEdit *>(w.editor), &plain}) {
        QTextCursor cursor(editor->document());
        cursor.setPosition(static_cast<int>(opening.indexOf(QStringLiteral("FROM"))));
        editor->setTextCursor(cursor);
        editor->paste();
    }
    QCoreApplication::processEvents();
    expectLikePlain("pasted");
    EXPECT_GT(expectViewAsAFreshCut(*w.editor, "pasted"), 500);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.editor->colouring()->isUpToDate(); }, 20000));
    expectLikePlain("pasted and coloured");

    w.editor->undo();
    plain.undo();
    expectLikePlain("undone");
    EXPECT_FALSE(w.editor->document()->isModified());
    EXPECT_GT(expectViewAsAFreshCut(*w.editor, "undone"), 500);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.editor->colouring()->isUpToDate(); }, 20000));
    expectLikePlain("undone and coloured");

    w.editor->redo();
    plain.redo();
    expectLikePlain("redone");
    EXPECT_GT(expectViewAsAFreshCut(*w.editor, "redone"), 500);
}

// Colours set outside an edit are told to the layout at once: the next keystroke reports its own
// one unit (so that the completion list sees typing), the blocks off screen stay unlaid, and a new
// palette recolours the view.
TEST(EditorColouring, ColoursNeverBecomePartOfTheNextEdit)
{
    EditorWindow w;
    w.editor->setSql(script(10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.editor->colouring()->isUpToDate(); }, 20000));
    EXPECT_EQ(w.editor->document()->findBlockByNumber(9'000).layout()->lineCount(), 0)
        << "a block off screen is coloured without being laid out";
    EXPECT_FALSE(w.editor->document()->findBlockByNumber(9'000).layout()->formats().isEmpty());
    w.editor->setFocus();
    QSignalSpy changes(w.editor->document(), &QTextDocument::contentsChange);
    const int position = w.editor->textCursor().position();
    QTest::keyClick(w.editor, Qt::Key_X);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.front(), (QList<QVariant>{position, 0, 1}));

    const bool wasDark = darkAppearanceInUse();
    applyAppearance(wasDark ? Appearance::light : Appearance::dark);
    EXPECT_GT(expectViewAsAFreshCut(*w.editor, "palette switched"), 500);
    changes.clear();
    QTest::keyClick(w.editor, Qt::Key_Y);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.front(), (QList<QVariant>{position + 1, 0, 1}));
    applyAppearance(wasDark ? Appearance::dark : Appearance::light);
}

// A new flavour recolours the view by its own quoting: backticks, brackets and double quotes name
// identifiers or hold strings as each engine reads them.
TEST(EditorColouring, AFlavourChangeRecoloursTheViewByItsQuoting)
{
    EditorWindow w;
    QString text;
    for (int i = 0; i < 2'000; ++i)
        text += QStringLiteral("SELECT `tick`, [bracket], \"double\", 'single', 7 FROM t # hash\n");
    w.editor->setSql(text);
    for (const SQLFlavor flavor : {SQLFlavor::mysql, SQLFlavor::sqlserver, SQLFlavor::sqlite, SQLFlavor::postgresql}) {
        w.editor->setFlavor(flavor);
        EXPECT_GT(expectViewAsAFreshCut(*w.editor, "flavour changed"), 500) << static_cast<int>(flavor);
    }
}

namespace {

// The colour ranges of every block's layout.
std::vector<QList<QTextLayout::FormatRange>> blockFormats(const QPlainTextEdit &view)
{
    std::vector<QList<QTextLayout::FormatRange>> out;
    for (QTextBlock block = view.document()->firstBlock(); block.isValid(); block = block.next())
        out.push_back(block.layout()->formats());
    return out;
}

} // namespace

// The read-only SQL views (a definition, a statement to review) colour each token as the editor
// does, in every flavour's quoting, and again after a text that grew at its end.
TEST(EditorColouring, ReadOnlyViewsColourEachTokenAsTheEditor)
{
    const struct {
        SQLFlavor flavor;
        QString text;
    } cases[] = {
        {SQLFlavor::postgresql, script(40)},
        {SQLFlavor::postgresql, QStringLiteral("CREATE FUNCTION f() RETURNS int AS $body$\nSELECT 1; -- x\n$body$;\n"
                                               "/* a\ncomment */ SELECT E'a\\'b', U&\"d\" FROM t;")},
        {SQLFlavor::mysql, QStringLiteral("CREATE TABLE `t` (\n  `id` int COMMENT 'the \\' key', # note\n  x text\n);")},
        {SQLFlavor::sqlserver, QStringLiteral("SELECT [a b], N'x' FROM dbo.t\nGO\n-- done")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.flavor)) + ": " + c.text.left(30).toStdString());
        SQLEditorView editor(c.flavor);
        editor.setSql(c.text);
        editor.colouring()->colourEverything();
        const auto expected = blockFormats(editor);
        ASSERT_FALSE(expected.front().isEmpty());
        ReadOnlySQLView view;
        view.show(c.text, c.flavor, 13);
        view.colouring()->colourEverything();
        EXPECT_EQ(blockFormats(view), expected);
        SQLTextPane pane;
        pane.setSql(c.text, c.flavor);
        pane.colouring()->colourEverything();
        EXPECT_EQ(blockFormats(pane), expected);
        // The same text streamed in two halves, as an answer arrives.
        ReadOnlySQLView streamed;
        streamed.show(c.text.left(c.text.size() / 2), c.flavor, 13);
        streamed.show(c.text, c.flavor, 13);
        streamed.colouring()->colourEverything();
        EXPECT_EQ(blockFormats(streamed), expected);
    }
}

// A definition of 10,000 lines opens with the lines on screen coloured and the rest left to idle
// slices; a jump to its end colours what it then shows at once, and the idle slices finish the
// rest as the editor would have it.
TEST(EditorColouring, ALongDefinitionOpensWithoutColouringItAll)
{
    const QString text = script(10'000);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *view = new ReadOnlySQLView;
    layout->addWidget(view);
    window.resize(900, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->show(text, SQLFlavor::postgresql, 13);
    const QTextDocument &document = *view->document();
    EXPECT_FALSE(document.firstBlock().layout()->formats().isEmpty());
    EXPECT_TRUE(document.findBlockByNumber(9'000).layout()->formats().isEmpty());
    EXPECT_FALSE(view->colouring()->isUpToDate());
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    EXPECT_FALSE(document.findBlockByNumber(9'999).layout()->formats().isEmpty());
    EXPECT_TRUE(document.findBlockByNumber(5'000).layout()->formats().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->colouring()->isUpToDate(); }, 20'000));
    SQLEditorView editor(SQLFlavor::postgresql);
    editor.setSql(text);
    editor.colouring()->colourEverything();
    EXPECT_EQ(blockFormats(*view), blockFormats(editor));
}
