// The SQL editor widget on the offscreen platform, driven by objectName: typing opens the list
// with the expected candidates, accepting writes the name, and the editor's own keys, Format SQL
// (one undo step) and the line numbers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/editor/completion_popup.h"
#include "app/editor/sql_editor_view.h"
#include "app/editor/sql_editor_colouring.h"
#include "app/shell/registered_defaults.h"
#include "app/kit/theme.h"
#include "core/base/unicode.h"
#include "core/settings/settings_store.h"
#include "tests/support/shown_colour.h"

using namespace pelmar;
using namespace pelmar::app;

namespace {

// The catalogue shared by these tests: two tables that both start with "us", and columns for users
// only. The tests expect users in the first row and user_roles in the second, and accept rows by
// that order, so adding or renaming a table here changes what they must expect.
CompletionCatalogue shop()
{
    CompletionCatalogue catalogue;
    catalogue.flavor = SQLFlavor::postgresql;
    catalogue.hasSchemas = true;
    catalogue.schemas = {"public"};
    catalogue.currentSchema = "public";
    catalogue.objects["public"] = {DBObject{DBObjectRef{"public", "users", DBObjectKind::table}, std::nullopt},
                                   DBObject{DBObjectRef{"public", "user_roles", DBObjectKind::table}, std::nullopt}};
    ColumnInfo id;
    id.name = "id";
    id.dataType = "integer";
    ColumnInfo email;
    email.name = "email";
    email.dataType = "text";
    catalogue.columns["public.users"] = {id, email};
    return catalogue;
}

// A shown window with one editor and a completer over the shop catalogue. Members are initialised
// in the order they are declared, so catalog has to stay ahead of completer, which is built from
// it.
struct Window {
    Window() : catalog(shop()), completer(catalog)
    {
        // The layout hands the new editor to the window, which owns and deletes it; that is why
        // the struct keeps only a plain pointer.
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new SQLEditorView(SQLFlavor::postgresql));
        window.resize(700, 400);
        window.show();
        window.activateWindow();
        // Key events and focus need a window that is really on screen, so the constructor waits
        // for it before it gives the editor the focus.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The name is set by the editor itself, so finding it this way also checks that it can be
        // reached by objectName.
        editor = window.findChild<SQLEditorView *>(QStringLiteral("editor.text"));
        editor->setCompleter(&completer);
        editor->setFocus();
    }
    QWidget *popup() const { return window.findChild<QWidget *>(QStringLiteral("editor.completion")); }
    // Reads the rows from the list's model, whether or not the popup is visible, so a test that
    // cares about visibility has to check popup() as well.
    QStringList shown() const
    {
        QStringList labels;
        auto *list = window.findChild<QListView *>(QStringLiteral("editor.completion.list"));
        for (int row = 0; row < list->model()->rowCount(); ++row)
            labels << list->model()->index(row, 0).data().toString();
        return labels;
    }

    QWidget window;
    MemoryCompletionCatalog catalog;
    SQLCompleter completer;
    SQLEditorView *editor = nullptr;
};

TEST(EditorView, TypingShowsTheCandidatesAndTabAcceptsOne)
{
    Window w;
    QTest::keyClicks(w.editor, QStringLiteral("SELECT * FROM us"));
    // After ordinary typing the list opens with a delay, so the test polls for up to two seconds
    // instead of checking at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.popup()->isVisible(); }, 2000));
    EXPECT_EQ(w.shown(), (QStringList{QStringLiteral("users"), QStringLiteral("user_roles")}));
    // The first row is already current when the list opens, so one step down reaches user_roles.
    // Accepting it replaces the typed "us" and adds a space.
    QTest::keyClick(w.editor, Qt::Key_Down);
    QTest::keyClick(w.editor, Qt::Key_Tab);
    EXPECT_EQ(w.editor->sql(), QStringLiteral("SELECT * FROM user_roles "));
    EXPECT_FALSE(w.popup()->isVisible());
    EXPECT_TRUE(w.editor->hasFocus()) << "the list never takes the focus";

    // An alias and a dot list that table's columns at once; Return accepts.
    w.editor->setSql(QString());
    QTest::keyClicks(w.editor, QStringLiteral("SELECT * FROM users u WHERE u."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.popup()->isVisible(); }, 2000));
    EXPECT_EQ(w.shown(), (QStringList{QStringLiteral("id"), QStringLiteral("email")}));
    QTest::keyClicks(w.editor, QStringLiteral("em"));
    // No wait is needed here: an open list narrows with each key as it is typed.
    EXPECT_EQ(w.shown(), QStringList{QStringLiteral("email")});
    QTest::keyClick(w.editor, Qt::Key_Return);
    EXPECT_EQ(w.editor->sql(), QStringLiteral("SELECT * FROM users u WHERE u.email "));
    // The space added on accepting gives way to the comma: "u.email " becomes "u.email," and not
    // "u.email ,".
    QTest::keyClick(w.editor, Qt::Key_Comma);
    EXPECT_EQ(w.editor->sql(), QStringLiteral("SELECT * FROM users u WHERE u.email,"));

    // A double click on a row accepts it.
    w.editor->setSql(QString());
    QTest::keyClicks(w.editor, QStringLiteral("SELECT * FROM us"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.popup()->isVisible(); }, 2000));
    // Being visible is not enough for mouse input; the popup has to be on screen before its rows
    // are clicked.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.popup()));
    auto *list = w.window.findChild<QListView *>(QStringLiteral("editor.completion.list"));
    // visualRect answers in the coordinates of the list's viewport, so the clicks below go to
    // viewport() and not to the list. Row 1 is user_roles.
    const QRect second = list->visualRect(list->model()->index(1, 0));
    // The first click of the pair selects the row, the second one accepts it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, second.center());
    EXPECT_TRUE(w.popup()->isVisible());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, second.center());
    EXPECT_EQ(w.editor->sql(), QStringLiteral("SELECT * FROM user_roles "));
    EXPECT_FALSE(w.popup()->isVisible());

    // Ctrl+Space asks; Escape closes.
    w.editor->setSql(QStringLiteral("SELECT "));
    w.editor->moveCursor(QTextCursor::End);
    EXPECT_FALSE(w.popup()->isVisible()) << "text set from outside opens no list";
    QTest::keyClick(w.editor, Qt::Key_Space, Qt::ControlModifier);
    // Asked for by key, the list opens at once, without the delay that typing has.
    EXPECT_TRUE(w.popup()->isVisible());
    QTest::keyClick(w.editor, Qt::Key_Escape);
    EXPECT_FALSE(w.popup()->isVisible());
}

TEST(EditorView, KeysOfTheEditor)
{
    Window w;
    QSignalSpy run(w.editor, &SQLEditorView::runRequested);
    w.editor->setSql(QStringLiteral("\t  SELECT 1"));
    w.editor->moveCursor(QTextCursor::End);
    QTest::keyClick(w.editor, Qt::Key_Return);
    // Return repeats the leading whitespace of the line above exactly, here a tab and two spaces,
    // without turning one into the other.
    EXPECT_EQ(w.editor->sql(), QStringLiteral("\t  SELECT 1\n\t  "));
    QTest::keyClick(w.editor, Qt::Key_Tab);
    // With no list open, Tab adds four spaces wherever the caret stands: two spaces after the tab
    // become six. It does not align to a tab stop.
    EXPECT_EQ(w.editor->sql(), QStringLiteral("\t  SELECT 1\n\t      "));
    QTest::keyClick(w.editor, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(run.count(), 1);
    QTest::keyClick(w.editor, Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(run.count(), 1) << "Ctrl+Shift+Return does not run";

    // With the list open Ctrl+Return closes it and runs.
    w.editor->setSql(QStringLiteral("SELECT * FROM "));
    w.editor->moveCursor(QTextCursor::End);
    QTest::keyClick(w.editor, Qt::Key_Space, Qt::ControlModifier);
    ASSERT_TRUE(w.popup()->isVisible());
    QTest::keyClick(w.editor, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(w.popup()->isVisible());
    // The spy counts over the whole test, so 2 means the first Ctrl+Return and this one. The
    // unchanged text below shows that closing the list this way accepts no candidate.
    EXPECT_EQ(run.count(), 2);
    EXPECT_EQ(w.editor->sql(), QStringLiteral("SELECT * FROM "));

    // Tab over a selection replaces it with four spaces.
    w.editor->setSql(QStringLiteral("abc"));
    w.editor->selectAll();
    QTest::keyClick(w.editor, Qt::Key_Tab);
    EXPECT_EQ(w.editor->sql(), QStringLiteral("    "));
}

TEST(EditorView, FormatIsOneUndoStepAndLeavesFormattedTextAlone)
{
    Window w;
    const QString original = QStringLiteral("select a,b from t where a=1");
    w.editor->setSql(original);
    w.editor->formatSQL();
    const QString formatted = w.editor->sql();
    EXPECT_NE(formatted, original);
    EXPECT_TRUE(formatted.startsWith(QStringLiteral("SELECT"))) << formatted.toStdString();
    // Formatting changes the text without typing, so it must not open the list.
    EXPECT_FALSE(w.popup()->isVisible());
    // A single undo has to bring back the whole original; if the formatter wrote its changes in
    // separate steps, some of them would remain.
    w.editor->undo();
    EXPECT_EQ(w.editor->sql(), original);
    w.editor->redo();
    EXPECT_EQ(w.editor->sql(), formatted);
    const bool undoBefore = w.editor->document()->isUndoAvailable();
    const int stepsBefore = w.editor->document()->availableUndoSteps();
    // Formatting text that is already formatted must leave the undo history as it was, or the user
    // would have to undo a step that changed nothing.
    w.editor->formatSQL();
    EXPECT_EQ(w.editor->document()->availableUndoSteps(), stepsBefore);
    EXPECT_EQ(w.editor->document()->isUndoAvailable(), undoBefore);

    // A formatted selection stays selected.
    w.editor->setSql(QStringLiteral("-- keep\nselect a from t"));
    QTextCursor cursor(w.editor->document());
    // "-- keep\n" is eight characters long, so position 8 is the start of the select and the
    // comment line stays outside the selection.
    cursor.setPosition(8);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    w.editor->setTextCursor(cursor);
    w.editor->formatSQL();
    EXPECT_TRUE(w.editor->sql().startsWith(QStringLiteral("-- keep\nSELECT")));
    EXPECT_EQ(w.editor->textCursor().selectionStart(), 8);
    // The formatted text may differ in length from the old, so the end is compared with the new
    // size and not with a fixed number.
    EXPECT_EQ(w.editor->textCursor().selectionEnd(), w.editor->sql().size());
}

TEST(EditorView, FormatRequestsAndCompletionRevisionsActOncePerChange)
{
    Window w;
    w.editor->setSql(QStringLiteral("select a from t"));
    // The first value an editor receives only sets its starting point. After that a changed value
    // formats once: 3 does nothing, 4 formats, and 4 again does nothing.
    w.editor->setFormatRequest(3); // a counter already raised before the editor existed
    EXPECT_EQ(w.editor->sql(), QStringLiteral("select a from t"));
    w.editor->setFormatRequest(4);
    const QString formatted = w.editor->sql();
    EXPECT_TRUE(formatted.startsWith(QStringLiteral("SELECT")));
    w.editor->setFormatRequest(4);
    EXPECT_EQ(w.editor->sql(), formatted);

    // Columns that arrive later appear in the open list without another keystroke.
    CompletionCatalogue late = shop();
    // The tables are known but their columns are not yet, as while a schema is still loading.
    late.columns.clear();
    MemoryCompletionCatalog loading(late);
    SQLCompleter completer(loading);
    w.editor->setCompleter(&completer);
    w.editor->setSql(QStringLiteral("SELECT  FROM users"));
    // Position 7 lies between the two spaces, where the select list would be written, with FROM
    // users already behind it.
    w.editor->setCaret(7);
    w.editor->completion().updateCompletion(true, false);
    ASSERT_TRUE(w.popup()->isVisible());
    EXPECT_FALSE(w.shown().contains(QStringLiteral("email")));
    // The local completer and its catalogue are destroyed before w, so the editor also has to be
    // back on w.completer before the test ends.
    w.editor->setCompleter(&w.completer); // the catalogue now answers with the columns
    w.editor->setCompletionRevision(1);
    EXPECT_TRUE(w.shown().contains(QStringLiteral("email")));
}

TEST(EditorView, TheCurrentLineBandFollowsTheSetting)
{
    Window w;
    w.editor->setSql(QStringLiteral("SELECT 1\n"));
    EXPECT_TRUE(w.editor->extraSelections().isEmpty()) << "off by default";
    w.editor->setEditorSettings(EditorSettings{13, true, true});
    w.editor->moveCursor(QTextCursor::End);
    // The text ends in a line break, so the caret is on a last line without characters.
    ASSERT_EQ(w.editor->extraSelections().size(), 1) << "the empty last line has its band";
    w.editor->selectAll();
    EXPECT_TRUE(w.editor->extraSelections().isEmpty()) << "no band while text is selected";
}

TEST(EditorView, SettingsApplyAtOnceAndOnEveryChange)
{
    QTemporaryDir home;
    // The store writes into a temporary directory, so the test leaves the user's own settings
    // alone.
    SettingsStore settings(std::filesystem::path(home.path().toStdString()) / "settings.json");
    // The defaults have to be registered before the editor reads the store; the size of 13
    // expected below is set nowhere else in this test.
    registerDefaults(settings);
    // Declared after the store so that it is destroyed first: the editor goes on following the
    // store after useSettings and must not outlive it.
    Window w;
    w.editor->useSettings(settings);
    EXPECT_EQ(w.editor->font().pointSizeF(), 13.0);
    ASSERT_TRUE(settings.set("editorFontSize", 16.0).hasValue());
    // The new size is there as soon as set returns; no event loop runs in between.
    EXPECT_EQ(w.editor->font().pointSizeF(), 16.0);

    ASSERT_TRUE(settings.set("completionMode", "off").hasValue());
    QTest::keyClicks(w.editor, QStringLiteral("SELECT * FROM us"));
    EXPECT_FALSE(w.editor->completion().hasPendingTrigger()) << "typing arms no completion";
    // Firing by hand spares waiting out the delay to prove that nothing opens: with no trigger
    // armed, the call must leave the list closed.
    w.editor->completion().firePendingTrigger();
    EXPECT_FALSE(w.popup()->isVisible());

    ASSERT_TRUE(settings.set("completionMode", "automatic").hasValue());
    ASSERT_TRUE(settings.set("completionAddsSpace", false).hasValue());
    // One more letter makes the word "use", which still matches both tables, so Tab takes the
    // first row, users. With the setting off no space follows it.
    QTest::keyClicks(w.editor, QStringLiteral("e"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.popup()->isVisible(); }, 2000));
    QTest::keyClick(w.editor, Qt::Key_Tab);
    EXPECT_EQ(w.editor->sql(), QStringLiteral("SELECT * FROM users"));

    ASSERT_TRUE(settings.set("formatterUppercaseKeywords", false).hasValue());
    w.editor->setSql(QStringLiteral("select a from t where a=1"));
    w.editor->formatSQL();
    EXPECT_TRUE(w.editor->sql().startsWith(QStringLiteral("select"))) << w.editor->sql().toStdString();
}

TEST(EditorView, ColoursFollowTheAppearance)
{
    // The appearance belongs to the whole application, so the one in use is remembered here and
    // put back at the end for the tests that follow.
    const bool wasDark = darkAppearanceInUse();
    applyAppearance(Appearance::light);
    SQLEditorView editor;
    EXPECT_EQ(editor.palette().color(QPalette::Base), EditorColors::background.resolve(false));
    applyAppearance(Appearance::dark);
    // The editor already exists when the appearance changes, so this checks that it repaints its
    // palette and its highlight colours without being built anew.
    EXPECT_EQ(editor.palette().color(QPalette::Base), EditorColors::background.resolve(true));
    EXPECT_EQ(editor.colouring()->formatFor(HighlightStyle::keyword).foreground().color(),
              EditorColors::pink.resolve(true));
    applyAppearance(wasDark ? Appearance::dark : Appearance::light);
}

TEST(EditorView, LineNumbersAndTheErrorMark)
{
    Window w;
    auto *numbers = w.window.findChild<QWidget *>(QStringLiteral("editor.lineNumbers"));
    ASSERT_NE(numbers, nullptr);
    // 40 is the least width of the column; the loop at the end of this test checks when it grows.
    EXPECT_EQ(numbers->width(), 40);
    w.editor->setSql(QStringLiteral("SELECT 1;\nSELECT x FROM nowhere;\n"));
    EXPECT_EQ(w.editor->document()->blockCount(), 3) << "the empty last line has its number";
    // The second line starts at 10, which puts FROM at 19 to 22.
    w.editor->setErrorRange(UTF16Range{19, 4});
    EXPECT_EQ(w.editor->textCursor().selectedText(), QStringLiteral("FROM"));
    w.editor->setErrorRange(UTF16Range{19, 400});
    EXPECT_EQ(w.editor->textCursor().selectedText(), QStringLiteral("FROM"))
        << "a range beyond the text is not selected";
    // Grabbing the widget makes it paint, so the code that draws the numbers and the error mark
    // really runs.
    const QImage image = numbers->grab().toImage();
    EXPECT_FALSE(image.isNull());

    // The column grows with the number of the last line, so that 49,997 never shows as "9997",
    // and the text moves over with it; it shrinks back with the lines.
    const QFontMetrics digits(w.editor->lineNumberFont());
    // The counts step over a change of digits, from 9 to 10 and from 999 to 1000, and end with 3
    // right after 50000 to show the column shrinking.
    for (const int lines : {9, 10, 999, 1000, 50000, 3}) {
        SCOPED_TRACE(lines);
        QString text;
        // One line break fewer than the lines wanted, since the empty text after the last break is
        // a line too.
        for (int line = 1; line < lines; ++line)
            text += QStringLiteral("SELECT 1;\n");
        w.editor->setSql(text);
        ASSERT_EQ(w.editor->document()->blockCount(), lines);
        const int last = digits.horizontalAdvance(QString::number(lines));
        EXPECT_GE(numbers->width(), last + 16);
        EXPECT_EQ(numbers->width(), w.editor->lineNumberAreaWidth());
        EXPECT_EQ(w.editor->viewport()->geometry().left(), w.editor->contentsRect().left() + numbers->width());
        // The width is 40 exactly when the last number and its 16 pixels of margin fit into that.
        // A number 20 pixels wide needs 36 and leaves it at 40; one 30 pixels wide needs 46 and
        // widens it.
        EXPECT_EQ(numbers->width() == 40, last + 16 <= 40);
    }
}

// Whether the editor's viewport shows a pixel close to `colour` on the line at `offset`.
bool showsColour(SQLEditorView &editor, const QColor &colour, std::int64_t offset)
{
    const QImage shot = editor.viewport()->grab().toImage();
    // A separate cursor finds the line, so the editor's own caret and selection stay as the test
    // left them.
    QTextCursor at(editor.document());
    at.setPosition(static_cast<int>(offset));
    // cursorRect answers in viewport coordinates, the same as those of the grabbed picture. Only
    // its top and height are used, and the search covers the full width of that one line, which
    // has to be scrolled into view.
    const QRect line = editor.cursorRect(at);
    return test::showsColourIn(shot, QRect(0, line.top(), shot.width(), line.height()), colour);
}

// An error the server gave no position for marks its whole statement: the statement keeps its
// colours (a selection would paint it in one colour) and the caret goes to its start; a word the
// server pointed at is selected, as on Return after a typing mistake in the editor.
TEST(EditorView, AnErrorOverAWholeStatementKeepsItsColours)
{
    for (const bool dark : {false, true}) {
        const bool wasDark = darkAppearanceInUse();
        applyAppearance(dark ? Appearance::dark : Appearance::light);
        // The window is built after the appearance is applied and anew for each pass, so no error
        // mark carries over from light to dark.
        Window w;
        const QString text = QStringLiteral("SELECT 1;\nSELECT name, 'x' FROM people WHERE id = 42;\n");
        w.editor->setSql(text);
        const QColor keyword = EditorColors::pink.resolve(dark);
        const QColor string = EditorColors::yellow.resolve(dark);
        const auto statement = static_cast<std::int64_t>(text.indexOf(QStringLiteral("SELECT name")));
        // Checked before any error is set, so that a failure after it can be put down to the error
        // mark and not to missing colours.
        ASSERT_TRUE(showsColour(*w.editor, keyword, statement));
        // The search for the semicolon starts at the statement, at 10, and so passes over the one
        // that ends the first line. It finds 52, which gives a length of 42 without the semicolon.
        const std::int64_t length = static_cast<std::int64_t>(text.indexOf(QLatin1Char(';'), statement)) - statement;
        w.editor->setErrorRange(UTF16Range{statement, length});
        EXPECT_FALSE(w.editor->textCursor().hasSelection()) << (dark ? "dark" : "light");
        // The caret stands at the statement's start with nothing selected, so the colours checked
        // next are not covered by a selection.
        EXPECT_EQ(w.editor->textCursor().position(), statement);
        EXPECT_TRUE(showsColour(*w.editor, keyword, statement)) << (dark ? "dark" : "light");
        EXPECT_TRUE(showsColour(*w.editor, string, statement)) << (dark ? "dark" : "light");
        const QTextBlock block = w.editor->document()->findBlock(static_cast<int>(statement));
        bool underlined = false;
        for (const QTextLayout::FormatRange &range : block.layout()->formats())
            underlined = underlined || range.format.underlineStyle() == QTextCharFormat::DotLine;
        EXPECT_TRUE(underlined) << "the statement carries the error's underline";

        const auto word = static_cast<std::int64_t>(text.indexOf(QStringLiteral("people")));
        // The same call with a range of one word behaves differently: it selects the word instead
        // of only moving the caret.
        w.editor->setErrorRange(UTF16Range{word, 6});
        EXPECT_EQ(w.editor->textCursor().selectedText(), QStringLiteral("people"));
        applyAppearance(wasDark ? Appearance::dark : Appearance::light);
    }
}

} // namespace
