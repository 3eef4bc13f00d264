// A real /bin/sh in the terminal widget, typed into with keys offscreen: it leads its own session
// on the terminal, what it prints is on the screen, a paste and a resize reach it, its control keys
// stay its own while the window has the same keys and while it floods the terminal, the mouse
// selects and copies, and the wheel scrolls back.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include "app/kit/theme.h"
#include "app/terminal/terminal_view.h"
#include "tests/support/qt_wait.h"
#include "tests/support/terminal_shell.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

class TerminalViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        auto *column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        view = new TerminalView;
        column->addWidget(view);
        window->resize(720, 420);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        view->setFocus();
        view->start(test::shellCommand());
        ASSERT_TRUE(QTest::qWaitFor([&] { return test::showsRow(view->screen(), QStringLiteral("$")); }, 10000))
            << "the prompt";
    }

    // "alpha beta" on a cleared screen, its first word dragged over with the mouse; where the
    // drag ended.
    QPoint selectAlpha()
    {
        type(QStringLiteral("clear; echo alpha beta"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->screen().rowText(0) == QStringLiteral("alpha beta"); }, 10000));
        const QSize cell = view->cellSize();
        const QPoint start(cell.width() / 2, cell.height() / 2);
        const QPoint end(cell.width() * 4 + cell.width() / 2, start.y());
        QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, start);
        QTest::mouseMove(view, end);
        QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, end);
        return end;
    }

    void type(const QString &line)
    {
        QTest::keyClicks(view, line);
        QTest::keyClick(view, Qt::Key_Return);
    }

    std::unique_ptr<QWidget> window;
    TerminalView *view = nullptr;
};

TEST_F(TerminalViewTest, WhatTheShellPrintsIsOnTheScreen)
{
    type(QStringLiteral("echo hi"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), QStringLiteral("hi")), 10000);
    EXPECT_TRUE(test::showsRow(view->screen(), QStringLiteral("$ echo hi")));
}

TEST_F(TerminalViewTest, TheShellLeadsASessionOfItsOwnWithTheTerminalAsItsControllingTerminal)
{
    const pid_t shell = view->session().process().pid();
    type(QStringLiteral("echo sid=$(ps -o sid= -p $$ | tr -d ' ') pgid=$(ps -o pgid= -p $$ | tr -d ' ') $(tty)"));
    const QString expected = QStringLiteral("sid=%1 pgid=%1 /dev/pts/").arg(shell);
    PELMAR_WAIT_UNTIL(view->screen().screenText().contains(expected), 10000)
        << view->screen().screenText().toStdString();
    EXPECT_NE(::getsid(shell), ::getsid(0)) << "not in this program's session";
}

TEST_F(TerminalViewTest, APasteReachesTheShellAsTypedTextAndTheColoursFollowTheAppearance)
{
    QApplication::clipboard()->setText(QStringLiteral("echo pasted$((2+3))\n"));
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), QStringLiteral("pasted5")), 10000);

    const bool dark = darkAppearanceInUse();
    applyAppearance(dark ? Appearance::light : Appearance::dark);
    PELMAR_WAIT_UNTIL(view->screen().palette() == TerminalPalette::forAppearance(!dark), 5000);
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    PELMAR_WAIT_UNTIL(view->screen().palette() == TerminalPalette::forAppearance(dark), 5000);
}

TEST_F(TerminalViewTest, AResizeReachesTheProgram)
{
    const auto sizeText = [&] {
        return QStringLiteral("%1 %2").arg(view->screen().rows()).arg(view->screen().columns());
    };
    type(QStringLiteral("stty size"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), sizeText()), 10000);
    const QString before = sizeText();
    window->resize(520, 300);
    PELMAR_WAIT_UNTIL(sizeText() != before, 5000);
    type(QStringLiteral("clear; stty size"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), sizeText()), 10000);
    EXPECT_FALSE(test::showsRow(view->screen(), before));
}

TEST_F(TerminalViewTest, ControlKeysAreTheShellsEvenWhenTheWindowHasThemAndWhileItFloods)
{
    int closes = 0;
    auto *close = new QAction(window.get());
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(close, &QAction::triggered, [&] { ++closes; });
    window->addAction(close);

    // Ctrl+W erases the word before the cursor in the shell's line editing.
    QTest::keyClicks(view, QStringLiteral("echo abc def"));
    QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);
    type(QStringLiteral("xyz"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), QStringLiteral("abc xyz")), 10000);
    EXPECT_EQ(closes, 0);

    // An endless flood: Ctrl+C still gets through and the shell answers again.
    type(QStringLiteral("yes flood"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), QStringLiteral("flood")), 10000);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    // Typed once the prompt is back: the interrupt flushes what the terminal had read so far.
    PELMAR_WAIT_UNTIL(view->screen().rowText(view->screen().cursor().row) == QStringLiteral("$"), 20000)
        << view->screen().screenText().toStdString();
    type(QStringLiteral("echo done$((40+2))"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), QStringLiteral("done42")), 20000)
        << view->screen().screenText().toStdString();
}

TEST_F(TerminalViewTest, TheMouseSelectsAndCopiesAndTheWheelScrollsBack)
{
    const QPoint end = selectAlpha();
    const QSize cell = view->cellSize();
    const QPoint start(cell.width() / 2, cell.height() / 2);
    EXPECT_EQ(view->selectedText(), QStringLiteral("alpha"));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("alpha"));

    QTest::mouseDClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(cell.width() * 7, start.y()));
    EXPECT_EQ(view->selectedText(), QStringLiteral("beta"));

    // The menu of the right button copies the selection and pastes it into the shell.
    const auto menuAction = [&](const QString &text) -> QAction * {
        QContextMenuEvent event(QContextMenuEvent::Mouse, end, view->mapToGlobal(end));
        QApplication::sendEvent(view, &event);
        auto *menu = view->findChild<QMenu *>(QStringLiteral("terminal.menu"));
        if (!menu)
            return nullptr;
        for (QAction *action : menu->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    };
    QAction *copy = menuAction(QStringLiteral("Copia"));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->isEnabled());
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("beta"));
    delete view->findChild<QMenu *>(QStringLiteral("terminal.menu"));
    type(QStringLiteral("clear"));
    PELMAR_WAIT_UNTIL(view->screen().rowText(0) == QStringLiteral("$"), 10000);
    QTest::keyClicks(view, QStringLiteral("echo "));
    QAction *paste = menuAction(QStringLiteral("Incolla"));
    ASSERT_TRUE(paste);
    paste->trigger();
    delete view->findChild<QMenu *>(QStringLiteral("terminal.menu"));
    QTest::keyClick(view, Qt::Key_Return);
    PELMAR_WAIT_UNTIL(view->screen().rowText(1) == QStringLiteral("beta"), 10000);

    type(QStringLiteral("i=0; while [ $i -lt 80 ]; do echo row$i; i=$((i+1)); done"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), QStringLiteral("row79")), 10000);
    ASSERT_GT(view->screen().scrollbackRows(), 3);
    QWheelEvent wheel(QPointF(20, 20), view->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    EXPECT_EQ(view->scrollOffset(), 3);
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_EQ(view->scrollOffset(), 0) << "typing shows the live screen again";

    // A touchpad's quarter notches add up: four of them scroll as one notch does.
    for (int step = 0; step < 4; ++step) {
        QWheelEvent small(QPointF(20, 20), view->mapToGlobal(QPointF(20, 20)), QPoint(0, 8), QPoint(0, 30),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &small);
        EXPECT_EQ(view->scrollOffset(), step == 3 ? 3 : 0) << step;
    }
}

// A selection whose rows are written over is gone: copying it gives nothing that was never
// selected; output elsewhere leaves it alone.
TEST_F(TerminalViewTest, ASelectionGoesWhenTheContentUnderItChanges)
{
    selectAlpha();
    ASSERT_EQ(view->selectedText(), QStringLiteral("alpha"));

    // Output on other rows: the selection stays.
    type(QStringLiteral("echo gamma"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), QStringLiteral("gamma")), 10000);
    view->repaint();
    EXPECT_EQ(view->selectedText(), QStringLiteral("alpha"));

    // The selected row written over: nothing is selected any more, before and after a paint.
    type(QStringLiteral("printf '\\033[1;1Homega'"));
    PELMAR_WAIT_UNTIL(view->screen().rowText(0).startsWith(QStringLiteral("omega")), 10000);
    EXPECT_EQ(view->selectedText(), QString());
    QApplication::clipboard()->setText(QStringLiteral("prima"));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("prima"));
    view->repaint();
    EXPECT_EQ(view->selectedText(), QString());
}

// A burst of resizes reaches the screen at once and the program once, with the last size.
TEST_F(TerminalViewTest, ABurstOfResizesTellsTheProgramOnce)
{
    PtyProcess &pty = view->session().process();
    const std::pair<int, int> before = pty.windowSize();
    ASSERT_EQ(before, std::make_pair(view->screen().rows(), view->screen().columns()));
    int columns = view->screen().columns();
    const QSize start = view->size();
    for (int step = 1; step <= 50; ++step) {
        view->resize(start.width() + view->cellSize().width() * 2 * step, start.height() + step % 7);
        EXPECT_GT(view->screen().columns(), columns) << "the screen follows at once";
        columns = view->screen().columns();
        EXPECT_EQ(pty.windowSize(), before) << "the program is not told within the burst";
    }
    const auto told = [&] { return std::make_pair(view->screen().rows(), view->screen().columns()); };
    PELMAR_WAIT_UNTIL(pty.windowSize() != before && pty.windowSize() == told(), 5000);
    const std::pair<int, int> last = told();
    type(QStringLiteral("clear; stty size"));
    PELMAR_WAIT_UNTIL(test::showsRow(view->screen(), QStringLiteral("%1 %2").arg(last.first).arg(last.second)), 10000);
}

} // namespace
