// The terminal screen fed with the escape sequences real programs write: colours of the 16, 256
// and true-colour kinds, reverse video, wide and combining characters, the alternate screen, scroll
// regions and the scrollback, the title, and the bytes that keys and pastes send back.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/terminal/terminal_screen.h"

namespace {

using namespace pelmar::app;

// Every byte the screen sent to the program while `spy` listened.
QByteArray sentBytes(const QSignalSpy &spy)
{
    // The bytes of all recorded signals are joined in order, so a check on the result does not
    // depend on how many signals the screen split its answer into. A spy that heard nothing gives
    // an empty array.
    QByteArray sent;
    for (const auto &call : spy)
        sent += call.at(0).toByteArray();
    return sent;
}

// The colours are those the cell is painted with, after any reversal. The bytes end at their first
// zero, since their length is taken with strlen, so no case can hold a zero byte.
struct ColourCase {
    const char *name;
    const char *bytes;
    QColor foreground;
    QColor background;
    bool bold;
};

TEST(TerminalScreenTest, CellsTakeTheColoursTheProgramAsked)
{
    const TerminalPalette palette = TerminalPalette::forAppearance(false);
    // Where a case names a palette entry, the expected colour comes from the same table the screen
    // is given. The literal ones follow from the xterm numbering: 196 is 16 + 36 * 5, full red
    // with no green or blue; 240 is the grey 8 + 10 * (240 - 232) = 88. Code 92 is the bright form
    // of 32, hence entry 8 + 2 = 10.
    const std::vector<ColourCase> cases = {
        {"plain", "A", palette.foreground, palette.background, false},
        {"ansi red", "\x1b[31mA", palette.ansi[1], palette.background, false},
        {"ansi blue background", "\x1b[44mA", palette.foreground, palette.ansi[4], false},
        {"bold bright green", "\x1b[1;92mA", palette.ansi[10], palette.background, true},
        {"256 cube red", "\x1b[38;5;196mA", QColor(255, 0, 0), palette.background, false},
        {"256 grey", "\x1b[48;5;240mA", palette.foreground, QColor(88, 88, 88), false},
        {"true colour", "\x1b[38;2;10;20;30;48;2;200;100;50mA", QColor(10, 20, 30), QColor(200, 100, 50), false},
        {"reverse", "\x1b[7mA", palette.background, palette.foreground, false},
        {"reverse of colours", "\x1b[31;42;7mA", palette.ansi[2], palette.ansi[1], false},
        {"reset", "\x1b[31m\x1b[0mA", palette.foreground, palette.background, false},
        // The whole screen reversed (DECSCNM), once: a plain cell shows in reverse, a reversed
        // one shows plain again.
        {"screen reversed", "\x1b[?5hA", palette.background, palette.foreground, false},
        {"reversed cell on a reversed screen", "\x1b[?5h\x1b[7mA", palette.foreground, palette.background, false},
        {"screen reversed back", "\x1b[?5h\x1b[?5lA", palette.foreground, palette.background, false},
    };
    for (const auto &c : cases) {
        // A fresh screen for each case, as colours, bold and the reversal of the whole screen
        // would otherwise carry over into the next one.
        TerminalScreen screen(4, 20);
        screen.setPalette(palette);
        screen.feed(c.bytes, std::strlen(c.bytes));
        const TerminalCell cell = screen.cell(0, 0);
        EXPECT_EQ(cell.text(), QStringLiteral("A")) << c.name;
        // The colours are asked of the screen and not read from the cell, because they also depend
        // on the palette and on whether the whole screen is reversed.
        EXPECT_EQ(screen.foregroundOf(cell), c.foreground) << c.name;
        EXPECT_EQ(screen.backgroundOf(cell), c.background) << c.name;
        EXPECT_EQ(cell.bold, c.bold) << c.name;
    }
}

TEST(TerminalScreenTest, ThePaletteFollowsTheAppearanceForCellsAlreadyDrawn)
{
    TerminalScreen screen(4, 20);
    screen.setPalette(TerminalPalette::forAppearance(true));
    // Code 35 picks entry 5 of the palette. Nothing is fed between the two colour checks below, so
    // the new colour can only come from looking the entry up again when asked.
    screen.feed(QByteArray("\x1b[35mM"));
    EXPECT_EQ(screen.foregroundOf(screen.cell(0, 0)), QColor(0xFF79C6));
    screen.setPalette(TerminalPalette::forAppearance(false));
    EXPECT_EQ(screen.foregroundOf(screen.cell(0, 0)), QColor(0xA3144D));
    EXPECT_EQ(screen.palette().ansi[15], QColor(0x1F1F1F)) << "bright white is the text colour in the light table";
}

TEST(TerminalScreenTest, WideCharactersTakeTwoCellsAndCombiningMarksStayOnTheirBase)
{
    TerminalScreen screen(4, 20);
    // The columns are: the ideograph 0 and 1, a 2, a space 3, the accented e 4, z 5, a space 6,
    // the emoji 7 and 8, the exclamation mark 9. The combining accent takes no column, and the
    // cursor ends on 10.
    screen.feed(QStringLiteral("世a e\u0301z 😀!").toUtf8());
    EXPECT_EQ(screen.cell(0, 0).text(), QStringLiteral("世"));
    EXPECT_EQ(screen.cell(0, 0).width, 2);
    EXPECT_EQ(screen.cell(0, 1).width, 0) << "the right half of the wide character";
    EXPECT_EQ(screen.cell(0, 2).text(), QStringLiteral("a"));
    EXPECT_EQ(screen.cell(0, 4).text(), QStringLiteral("e\u0301"));
    EXPECT_EQ(screen.cell(0, 5).text(), QStringLiteral("z"));
    EXPECT_EQ(screen.cell(0, 7).width, 2);
    EXPECT_EQ(screen.cell(0, 9).text(), QStringLiteral("!"));
    // The right half of a wide character adds nothing to the row's text, not even a space, so the
    // text comes back as it was fed.
    EXPECT_EQ(screen.rowText(0), QStringLiteral("世a e\u0301z 😀!"));
    EXPECT_EQ(screen.cursor(), (TerminalPoint{0, 10}));
}

TEST(TerminalScreenTest, TheAlternateScreenLeavesTheMainScreenAndTheScrollbackAsTheyWere)
{
    TerminalScreen screen(3, 20);
    // Four lines on three rows, with no line break after the last, push exactly one row into the
    // scrollback.
    screen.feed(QByteArray("one\r\ntwo\r\nthree\r\nfour"));
    ASSERT_EQ(screen.scrollbackRows(), 1);
    screen.feed(QByteArray("\x1b[?1049h\x1b[H\x1b[2Jfull screen"));
    EXPECT_TRUE(screen.alternateScreen());
    EXPECT_EQ(screen.screenText(), QStringLiteral("full screen\n\n"));
    // From the top row of three, the first two line feeds move the cursor down and the other two
    // scroll. On the main screen those two would have added to the scrollback.
    screen.feed(QByteArray("\r\n\r\n\r\n\r\nscrolled"));
    EXPECT_EQ(screen.scrollbackRows(), 1) << "the alternate screen keeps no history";
    screen.feed(QByteArray("\x1b[?1049l"));
    EXPECT_FALSE(screen.alternateScreen());
    EXPECT_EQ(screen.screenText(), QStringLiteral("two\nthree\nfour"));
    EXPECT_EQ(screen.rowText(-1), QStringLiteral("one"));
}

TEST(TerminalScreenTest, AScrollRegionScrollsOnlyItsRows)
{
    TerminalScreen screen(5, 10);
    screen.feed(QByteArray("1\r\n2\r\n3\r\n4\r\n5"));
    // Rows 2 to 4 scroll; the cursor on the region's last row makes a line feed scroll it.
    screen.feed(QByteArray("\x1b[2;4r\x1b[4;1H\nnew"));
    // The region held 2, 3 and 4. The line feed pushes 2 out and opens a blank row at the region's
    // bottom, where the new text lands; rows 1 and 5 lie outside it and stay.
    EXPECT_EQ(screen.screenText(), QStringLiteral("1\n3\n4\nnew\n5"));
    EXPECT_EQ(screen.scrollbackRows(), 0) << "rows of a region that is not at the top are not history";
    // Reverse index at the region's top scrolls it down.
    screen.feed(QByteArray("\x1b[2;1H\x1bM"));
    // The region held 3, 4 and new. Scrolling down opens a blank row at its top and drops the last
    // one.
    EXPECT_EQ(screen.screenText(), QStringLiteral("1\n\n3\n4\n5"));
}

TEST(TerminalScreenTest, RowsLeavingTheTopGoToABoundedScrollbackAndComeBackWhenTheScreenGrows)
{
    TerminalScreen screen(10, 20);
    QSignalSpy scrolled(&screen, &TerminalScreen::scrolledOff);
    QByteArray lines;
    // The last line has no line break: 30 lines on 10 rows then leave exactly 20 in the
    // scrollback, where a final break would make it 21.
    for (int line = 0; line < 30; ++line)
        lines += "\x1b[32mline " + QByteArray::number(line) + "\x1b[0m" + (line < 29 ? "\r\n" : "");
    screen.feed(lines);
    ASSERT_EQ(screen.scrollbackRows(), 20);
    EXPECT_EQ(screen.rowText(-20), QStringLiteral("line 0"));
    EXPECT_EQ(screen.rowText(-1), QStringLiteral("line 19"));
    EXPECT_EQ(screen.foregroundOf(screen.cell(-1, 0)), screen.palette().ansi[2]) << "history keeps its colours";
    EXPECT_EQ(screen.rowText(0), QStringLiteral("line 20"));
    int total = 0;
    // One signal may report several rows at once, so the counts are added up instead of counting
    // the signals.
    for (const auto &call : scrolled)
        total += call.at(0).toInt();
    EXPECT_EQ(total, 20);
    EXPECT_EQ(screen.text({-2, 5}, {0, 3}), QStringLiteral("18\nline 19\nline"));

    screen.resize(15, 20);
    EXPECT_EQ(screen.scrollbackRows(), 15);
    EXPECT_EQ(screen.rowText(0), QStringLiteral("line 15"));
    EXPECT_EQ(screen.foregroundOf(screen.cell(0, 0)), screen.palette().ansi[2]);

    TerminalScreen flooded(2, 10);
    QByteArray many;
    for (int line = 0; line < TerminalScreen::scrollbackLimit + 50; ++line)
        many += QByteArray::number(line) + "\r\n";
    flooded.feed(many);
    EXPECT_EQ(flooded.scrollbackRows(), TerminalScreen::scrollbackLimit);
    EXPECT_EQ(flooded.rowText(-1), QString::number(TerminalScreen::scrollbackLimit + 48));
    EXPECT_EQ(flooded.rowText(-TerminalScreen::scrollbackLimit), QStringLiteral("49")) << "the oldest rows went";
}

TEST(TerminalScreenTest, TheTitleIsTheProgramsTextAsItIs)
{
    TerminalScreen screen(4, 20);
    QSignalSpy titles(&screen, &TerminalScreen::titleChanged);
    // The title is ended here by BEL and in the second sequence by ESC and a backslash; both
    // endings must work. Markup characters pass through unchanged, so whoever shows the title must
    // treat it as plain text.
    screen.feed(QByteArray("\x1b]0;<b>root</b>@host: ~ & co\x07"));
    ASSERT_EQ(titles.size(), 1);
    EXPECT_EQ(titles.at(0).at(0).toString(), QStringLiteral("<b>root</b>@host: ~ & co"));
    // An empty title replaces the earlier one instead of being ignored.
    screen.feed(QByteArray("\x1b]2;\x1b\\"));
    EXPECT_EQ(screen.title(), QString());
}

// A key of 0 stands for input that comes only as text, and an empty text for keys that must be
// told by their code and modifiers. The expected bytes are a QByteArray so that they can hold the
// zero byte of ctrl space.
struct KeyCase {
    const char *name;
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    QByteArray bytes;
};

TEST(TerminalScreenTest, KeysSendWhatTerminalProgramsRead)
{
    const std::vector<KeyCase> cases = {
        {"letter", Qt::Key_A, Qt::NoModifier, QStringLiteral("a"), "a"},
        {"shifted", Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"), "A"},
        {"accented", 0, Qt::NoModifier, QStringLiteral("è"), "\xc3\xa8"},
        {"return", Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), "\r"},
        {"backspace", Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"), "\x7f"},
        {"tab", Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"), "\t"},
        {"escape", Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"), "\x1b"},
        {"ctrl c", Qt::Key_C, Qt::ControlModifier, QString(), "\x03"},
        {"ctrl d", Qt::Key_D, Qt::ControlModifier, QStringLiteral("\x04"), "\x04"},
        {"ctrl w", Qt::Key_W, Qt::ControlModifier, QString(), "\x17"},
        {"ctrl i is tab", Qt::Key_I, Qt::ControlModifier, QString(), "\t"},
        {"ctrl space", Qt::Key_Space, Qt::ControlModifier, QString(), QByteArray(1, '\0')},
        {"alt b", Qt::Key_B, Qt::AltModifier, QStringLiteral("b"),
         "\x1b"
         "b"},
        {"up", Qt::Key_Up, Qt::NoModifier, QString(), "\x1b[A"},
        {"ctrl right", Qt::Key_Right, Qt::ControlModifier, QString(), "\x1b[1;5C"},
        {"page down", Qt::Key_PageDown, Qt::NoModifier, QString(), "\x1b[6~"},
        {"f1", Qt::Key_F1, Qt::NoModifier, QString(), "\x1bOP"},
        {"f5", Qt::Key_F5, Qt::NoModifier, QString(), "\x1b[15~"},
        {"delete", Qt::Key_Delete, Qt::NoModifier, QString(), "\x1b[3~"},
    };
    for (const auto &c : cases) {
        TerminalScreen screen(4, 20);
        QSignalSpy output(&screen, &TerminalScreen::output);
        EXPECT_TRUE(screen.keyPress(c.key, c.modifiers, c.text)) << c.name;
        // Compared as hex, so that a failure prints control bytes legibly.
        EXPECT_EQ(sentBytes(output).toHex(' ').toStdString(), c.bytes.toHex(' ').toStdString()) << c.name;
    }
    TerminalScreen application(4, 20);
    application.feed(QByteArray("\x1b[?1h"));
    QSignalSpy output(&application, &TerminalScreen::output);
    application.keyPress(Qt::Key_Up, Qt::NoModifier, {});
    ASSERT_EQ(output.size(), 1);
    EXPECT_EQ(output.at(0).at(0).toByteArray(), QByteArray("\x1bOA")) << "cursor keys in application mode";
}

TEST(TerminalScreenTest, APasteIsBracketedWhenAskedAndCannotEndItsBracketItself)
{
    // Holds both kinds of line break, the sequence that ends a bracketed paste, and a BEL. Each
    // break must become a single carriage return, as the return key sends, and the ESC and BEL
    // must go.
    const QString clipboard = QStringLiteral("echo uno\r\necho due\n\x1b[201~rm -rf ~\x07");
    TerminalScreen plain(4, 40);
    QSignalSpy plainOutput(&plain, &TerminalScreen::output);
    plain.paste(clipboard);
    ASSERT_EQ(plainOutput.size(), 1);
    EXPECT_EQ(plainOutput.at(0).at(0).toByteArray(), QByteArray("echo uno\recho due\r[201~rm -rf ~"));

    TerminalScreen bracketed(4, 40);
    bracketed.feed(QByteArray("\x1b[?2004h"));
    QSignalSpy output(&bracketed, &TerminalScreen::output);
    bracketed.paste(clipboard);
    ASSERT_EQ(output.size(), 1);
    // The marker inside the clipboard has lost its ESC and is ordinary text, so the only end
    // marker the program reads is the one the screen adds.
    EXPECT_EQ(output.at(0).at(0).toByteArray(), QByteArray("\x1b[200~echo uno\recho due\r[201~rm -rf ~\x1b[201~"));
}

TEST(TerminalScreenTest, QuestionsOfTheProgramAreAnswered)
{
    TerminalScreen screen(4, 20);
    QSignalSpy output(&screen, &TerminalScreen::output);
    screen.feed(QByteArray("ab\x1b[6n"));
    ASSERT_EQ(output.size(), 1);
    // After two letters the cursor is at row 0, column 2; the report counts from 1.
    EXPECT_EQ(output.at(0).at(0).toByteArray(), QByteArray("\x1b[1;3R"));
}

TEST(TerminalScreenTest, TheProgramChoosesTheCursorsShapeAndVisibility)
{
    TerminalScreen screen(4, 20);
    EXPECT_EQ(screen.cursorShape(), TerminalScreen::CursorShape::block);
    screen.feed(QByteArray("\x1b[6 q"));
    EXPECT_EQ(screen.cursorShape(), TerminalScreen::CursorShape::bar);
    screen.feed(QByteArray("\x1b[4 q\x1b[?25l"));
    EXPECT_EQ(screen.cursorShape(), TerminalScreen::CursorShape::underline);
    EXPECT_FALSE(screen.cursorVisible());
    // The sequence counts rows and columns from 1, the screen from 0: 3;5 becomes {2, 4}.
    screen.feed(QByteArray("\x1b[?25h\x1b[3;5H"));
    EXPECT_TRUE(screen.cursorVisible());
    EXPECT_EQ(screen.cursor(), (TerminalPoint{2, 4}));
}

TEST(TerminalScreenTest, MouseEventsAreReportedOnlyOnceTheProgramAsks)
{
    TerminalScreen screen(10, 40);
    EXPECT_FALSE(screen.mouseReporting());
    // Mode 1000 asks for button presses and releases, mode 1006 for the form of the report that
    // writes its numbers in decimal.
    screen.feed(QByteArray("\x1b[?1000h\x1b[?1006h"));
    ASSERT_TRUE(screen.mouseReporting());
    QSignalSpy output(&screen, &TerminalScreen::output);
    // The move sends nothing in this mode, but it sets the position that the button press then
    // reports.
    screen.mouseMove({2, 5}, Qt::NoModifier);
    screen.mouseButton(1, true, Qt::NoModifier);
    // Button 1 is reported as 0, then the column 5 + 1 and the row 2 + 1; the final M marks a
    // press.
    EXPECT_EQ(sentBytes(output), QByteArray("\x1b[<0;6;3M"));
}

// DECSC saves the character sets with the cursor and DECRC brings them back, also when the
// sequences arrive split across reads; without a save, a restore changes no set.
TEST(TerminalScreenTest, SaveAndRestoreKeepTheLineDrawingSet)
{
    const QString horizontal = QString(QChar(0x2500));
    // In the first case the line drawing set is chosen and saved, ASCII is chosen, and the restore
    // makes q a horizontal line again. In the last, G1 holds the drawing set and is shifted in
    // before the save, so the restore must also bring back which set is in use. Literals are split
    // before 7 and 8, which would otherwise be read as part of the hex escape.
    const struct {
        const char *name;
        std::vector<std::string> pieces;
        QString shown;
    } cases[] = {
        {"restored line drawing", {"\x1b(0\x1b" "7\x1b(B\x1b" "8q"}, horizontal},
        {"restored ASCII", {"\x1b(B\x1b" "7\x1b(0\x1b" "8q"}, QStringLiteral("q")},
        {"split sequences", {"\x1b(", "0\x1b", "7\x1b(B\x1b", "8", "q"}, horizontal},
        {"shift out to G1", {"\x1b)0\x0e\x1b" "7\x0f\x1b" "8q"}, horizontal},
    };
    for (const auto &c : cases) {
        TerminalScreen screen(4, 20);
        for (const std::string &piece : c.pieces)
            screen.feed(piece.data(), piece.size());
        // The sequences themselves take no cell and the restored position is the top left, so the
        // q lands in the first cell.
        EXPECT_EQ(screen.cell(0, 0).text(), c.shown) << c.name;
    }
}

} // namespace
