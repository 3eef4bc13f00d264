// The terminal tabs: the rules of the tab list, and the pane over real shells offscreen — the
// ended screen and its new session, the question before closing a running program, Ctrl+Shift+T
// and Ctrl+Shift+W (while Ctrl+T stays the shell's), the hang-up and reaping of every shell whose
// tab or window closes, the program's title shown as plain text, a session ending in a hidden tab,
// this computer's login shell, and a tab through the test sshd.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

#include "app/kit/task.h"
#include "app/server/terminal_tabs.h"
#include "app/terminal/terminal_view.h"
#include "core/paths/path_text.h"
#include "tests/support/qt_wait.h"
#include "tests/support/terminal_shell.h"
#include "tests/support/test_sshd_server.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Exercises the tab list on its own, then the pane with real shells behind it. The list tests need
// no widget. The pane tests share a fixture that shows one pane in a window, and a chosen tab has
// no view until the pane gets a command. From there keys go to the chosen view, and the tests poll
// the shell's screen, the tab list or a process id until the expected state comes. Process ids are
// read while a view still exists, because views go with their sessions, and the pane itself goes
// with the window.
std::vector<int> numbers(const TerminalTabList &list)
{
    std::vector<int> result;
    for (const auto &tab : list.tabs())
        result.push_back(tab.number);
    return result;
}

// Both the chosen id and the tab found for it are dereferenced unchecked, so the list must have a
// chosen tab when this is called.
int currentNumber(const TerminalTabList &list)
{
    return list.tab(*list.currentID())->number;
}

TEST(TerminalTabListTest, ClosingPassesTheChoiceToTheFollowingTabOrTheNewLastOne)
{
    TerminalTabList list;
    EXPECT_EQ(currentNumber(list), 1) << "before any choice the first tab is the chosen one";
    EXPECT_FALSE(list.closeCurrent()) << "the only tab is never closed";
    // Closing by id obeys the same rule as closeCurrent: the only tab stays.
    list.close(list.tabs()[0].id);
    ASSERT_EQ(list.tabs().size(), 1u);

    list.newTab();
    list.newTab();
    list.newTab();
    ASSERT_EQ(numbers(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(currentNumber(list), 4);
    // Tab 2 is chosen and closed among 1, 2, 3, 4. That leaves 1, 3, 4, and the choice falls on 3,
    // which has moved into its place.
    list.select(list.tabs()[1].id);
    list.close(list.tabs()[1].id);
    EXPECT_EQ(currentNumber(list), 3) << "the middle tab passes the choice to the one after it";
    // Index 2 is now tab 4, the last one. Nothing follows it, so closing it hands the choice back
    // to 3.
    list.select(list.tabs()[2].id);
    list.close(list.tabs()[2].id);
    EXPECT_EQ(currentNumber(list), 3) << "the last tab passes it to the new last one";
    list.close(list.tabs()[0].id);
    EXPECT_EQ(currentNumber(list), 3) << "closing another tab leaves the choice";
    EXPECT_EQ(numbers(list), (std::vector<int>{3}));
    // Only tab 3 is left, yet the new one gets 5: the number comes neither from the count of tabs
    // (which would give 2) nor from the highest number still present (which would give 4).
    list.newTab();
    EXPECT_EQ(numbers(list), (std::vector<int>{3, 5})) << "numbers are never given twice";
}

TEST(TerminalTabListTest, TitlesRestartsAndEndedSessions)
{
    TerminalTabList list;
    const QUuid first = list.tabs()[0].id;
    EXPECT_EQ(TerminalTabList::displayTitle(list.tabs()[0]), QStringLiteral("Shell 1"));
    list.setTitle(first, QStringLiteral("vim notes.txt"));
    EXPECT_EQ(TerminalTabList::displayTitle(list.tabs()[0]), QStringLiteral("vim notes.txt"));
    // An empty title takes the program's title away, and the name made from the tab's number
    // returns.
    list.setTitle(first, QString());
    EXPECT_EQ(TerminalTabList::displayTitle(list.tabs()[0]), QStringLiteral("Shell 1"));

    const QUuid second = list.newTab();
    list.setTitle(second, QStringLiteral("top"));
    // The first tab is chosen on purpose, so that the checks after the restart can show that
    // restarting a tab also chooses it.
    list.select(first);
    // A restart gives the tab a new id but keeps its place and number. The title "top" belonged to
    // the old session and goes with it, so the name is "Shell 2" again.
    const auto restarted = list.restart(second);
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, second);
    EXPECT_EQ(list.tabs()[1].id, *restarted) << "in the same place";
    EXPECT_EQ(list.tabs()[1].number, 2);
    EXPECT_EQ(TerminalTabList::displayTitle(list.tabs()[1]), QStringLiteral("Shell 2"));
    EXPECT_EQ(list.currentID(), restarted);

    // The first tab is not the chosen one here, so its going must leave the choice on the
    // restarted tab.
    list.sessionEnded(first);
    EXPECT_EQ(list.tabs().size(), 1u) << "an ended session closes its tab while others exist";
    EXPECT_EQ(list.currentID(), restarted);
    list.sessionEnded(*restarted);
    ASSERT_EQ(list.tabs().size(), 1u);
    EXPECT_TRUE(list.tabs()[0].ended) << "the only tab stays, ended";
}

class TerminalPaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        auto *column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        // Adding the pane to the window's layout makes it a child of the window, which then
        // deletes it.
        pane = new TerminalPane;
        column->addWidget(pane);
        window->resize(760, 460);
        window->show();
        window->activateWindow();
        // A fatal failure here makes googletest skip the test body, so no test goes on with a
        // window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Null while the chosen tab has no running session: before a command comes and after the
    // session has ended. Waits therefore test the pointer before they use it, and a pointer kept
    // from an earlier call may be stale.
    TerminalView *current() const { return pane->view(*pane->tabList().currentID()); }

    // Waits until the chosen tab runs a shell that has shown its prompt and holds the focus.
    void waitForPrompt()
    {
        // The view is asked for anew within the condition, since it may still be null when the
        // wait begins.
        PELMAR_WAIT_UNTIL(current() && test::showsRow(current()->screen(), QStringLiteral("$")), 10000);
        PELMAR_WAIT_UNTIL(current()->hasFocus(), 5000);
    }

    // Sends the keys straight to the chosen view and returns without waiting for the shell, so
    // callers wait for the effect themselves.
    void type(const QString &line)
    {
        QTest::keyClicks(current(), line);
        QTest::keyClick(current(), Qt::Key_Return);
    }

    std::unique_ptr<QWidget> window;
    // Owned by the window: after window.reset() this pointer dangles and must not be used.
    TerminalPane *pane = nullptr;
};

TEST_F(TerminalPaneTest, UntilTheCommandComesTheAreaSaysItConnectsAndNoTabCanOpen)
{
    auto *connecting = pane->findChild<QLabel *>("terminal.connecting");
    ASSERT_TRUE(connecting);
    EXPECT_TRUE(connecting->isVisible());
    EXPECT_EQ(connecting->text(), QStringLiteral("Connessione…"));
    EXPECT_FALSE(pane->newTabButton()->isEnabled());
    EXPECT_EQ(pane->view(*pane->tabList().currentID()), nullptr);

    // The command comes from a function here instead of being set directly; the connecting label
    // has to give way once the result starts a shell.
    pane->loadCommand([] { return std::optional<TerminalCommand>(test::shellCommand()); });
    waitForPrompt();
    EXPECT_FALSE(connecting->isVisible());
    EXPECT_TRUE(pane->newTabButton()->isEnabled());
}

TEST_F(TerminalPaneTest, ExitShowsTheEndedScreenAndReturnStartsANewSessionUnderTheSameNumber)
{
    pane->setCommand(test::shellCommand());
    waitForPrompt();
    ASSERT_EQ(pane->tabButtons().size(), 1u);
    EXPECT_FALSE(pane->tabButtons()[0]->closeButton()->isVisible()) << "no close button on the only tab";
    // Read now, because the view is gone once the shell has ended.
    const pid_t shell = current()->session().process().pid();
    type(QStringLiteral("exit"));
    // The only tab keeps its id when its session ends, so this id is right whether or not the
    // shell has already gone.
    const QUuid ended = *pane->tabList().currentID();
    PELMAR_WAIT_UNTIL(pane->restartButton(ended) && pane->restartButton(ended)->isVisible(), 10000);
    EXPECT_TRUE(test::processGone(shell));
    EXPECT_EQ(pane->view(ended), nullptr);
    auto *label = pane->findChild<QLabel *>("terminal.ended");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), QStringLiteral("Sessione terminata"));
    QPushButton *restart = pane->restartButton(ended);
    EXPECT_EQ(restart->text(), QStringLiteral("Nuova sessione"));
    PELMAR_WAIT_UNTIL(restart->hasFocus(), 5000);

    QTest::keyClick(restart, Qt::Key_Return);
    // The new session shows itself by a new id; the number and the count of tabs stay the same and
    // could not tell it from the old one.
    PELMAR_WAIT_UNTIL(*pane->tabList().currentID() != ended, 5000);
    EXPECT_EQ(pane->tabList().tabs().size(), 1u);
    EXPECT_EQ(pane->tabList().tabs()[0].number, 1);
    EXPECT_EQ(pane->tabButtons()[0]->title(), QStringLiteral("Shell 1"));
    waitForPrompt();
    type(QStringLiteral("echo again"));
    PELMAR_WAIT_UNTIL(test::showsRow(current()->screen(), QStringLiteral("again")), 10000);
}

TEST_F(TerminalPaneTest, AProgramThatCannotRunEndsLikeAnyOtherSession)
{
    // No such file exists, so the session ends without a shell having run, and the tab must still
    // reach the ended page.
    pane->setCommand(TerminalCommand{"/nonexistent/shell", {"-l"}, {}});
    const QUuid id = *pane->tabList().currentID();
    PELMAR_WAIT_UNTIL(pane->restartButton(id) && pane->restartButton(id)->isVisible(), 10000);
    EXPECT_TRUE(pane->tabList().tabs()[0].ended);
}

// A session that ends with words of its own (ssh's reason when the connection fails) leaves them
// on the ended page, its controls and reordering characters dropped.
TEST_F(TerminalPaneTest, AnEndedSessionKeepsItsLastWordsOnScreen)
{
    // The doubled backslashes carry the escapes through C++ to printf, which makes the bytes. The
    // three octal ones form a reordering character that must be missing from the label, while the
    // line break between the two rows must survive. 255 is the status ssh itself gives when its
    // connection fails.
    pane->setCommand(TerminalCommand{
        "/bin/sh",
        {"-c", "printf 'prima riga\\n\\342\\200\\256Connection to db1 closed by remote host.\\n'; exit 255"},
        {}});
    const QUuid id = *pane->tabList().currentID();
    PELMAR_WAIT_UNTIL(pane->restartButton(id) && pane->restartButton(id)->isVisible(), 10000);
    auto *words = pane->findChild<QLabel *>("terminal.lastWords");
    ASSERT_TRUE(words);
    EXPECT_TRUE(words->isVisible());
    EXPECT_EQ(words->text(), QStringLiteral("prima riga\nConnection to db1 closed by remote host."));
    EXPECT_EQ(pane->tabList().tabs()[0].lastWords, words->text());
}

TEST_F(TerminalPaneTest, CtrlShiftTOpensATabAndCtrlShiftWClosesItAndHangsUpItsShell)
{
    pane->setCommand(test::shellCommand());
    waitForPrompt();
    TerminalView *first = current();

    // Ctrl+T is the shell's (it swaps two characters in the line editor's hands), not a new tab.
    QTest::keyClick(first, Qt::Key_T, Qt::ControlModifier);
    // Checked without a wait, as QTest delivers the key before keyClick returns.
    EXPECT_EQ(pane->tabList().tabs().size(), 1u);

    QTest::keyClick(first, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(pane->tabList().tabs().size(), 2u);
    waitForPrompt();
    TerminalView *second = current();
    EXPECT_NE(second, first);
    EXPECT_EQ(pane->tabButtons()[1]->title(), QStringLiteral("Shell 2"));
    EXPECT_TRUE(pane->tabButtons()[1]->isSelected());
    EXPECT_TRUE(pane->tabButtons()[0]->closeButton()->isVisibleTo(pane)) << "two tabs: each can close";
    // Both ids are taken before the close, after which the second view can no longer be asked.
    const pid_t secondShell = second->session().process().pid();
    const pid_t firstShell = first->session().process().pid();

    QTest::keyClick(second, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(pane->tabList().tabs().size(), 1u);
    PELMAR_WAIT_UNTIL(test::processGone(secondShell), 10000);
    EXPECT_FALSE(test::processGone(firstShell));
    // The same view object comes back, not a fresh one: the first session went on running while
    // its tab was hidden.
    PELMAR_WAIT_UNTIL(current() == first && first->hasFocus(), 5000);

    // With one tab left, Ctrl+Shift+W closes the window, and the window's shell goes with it.
    QTest::keyClick(first, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(window->isVisible());
    window.reset();
    PELMAR_WAIT_UNTIL(test::processGone(firstShell), 10000);
}

TEST_F(TerminalPaneTest, ClickingATabsCloseButtonHangsUpItsShellAndAWindowGoingAwayHangsUpAll)
{
    pane->setCommand(test::shellCommand());
    waitForPrompt();
    pane->newTab();
    waitForPrompt();
    pane->newTab();
    waitForPrompt();
    std::vector<pid_t> shells;
    // Hidden tabs keep their views, so each of the three shells can be asked for its process id.
    for (const auto &tab : pane->tabList().tabs())
        shells.push_back(pane->view(tab.id)->session().process().pid());
    // A shell that ignores SIGHUP is ended anyway once its grace period is over.
    type(QStringLiteral("trap '' HUP"));
    // Without this wait the window could go before the shell has taken the line, and the case of
    // the ignored hang-up would not be tried.
    PELMAR_WAIT_UNTIL(test::showsRow(current()->screen(), QStringLiteral("$ trap '' HUP")), 10000);

    // The first tab is closed by its own button while the third is chosen. The shell that ignores
    // the hang-up is the third, so it is left for the window's end.
    QTest::mouseClick(pane->tabButtons()[0]->closeButton(), Qt::LeftButton);
    ASSERT_EQ(pane->tabList().tabs().size(), 2u);
    PELMAR_WAIT_UNTIL(test::processGone(shells[0]), 10000);
    window.reset();
    // Two shells remain, the last of them with the trap set; the longer limit leaves room for its
    // grace period.
    for (std::size_t index = 1; index < shells.size(); ++index)
        PELMAR_WAIT_UNTIL(test::processGone(shells[index]), 15000);
}

// The question a close puts while a program runs, once it is on screen.
QMessageBox *closeQuestion(QWidget &pane)
{
    QMessageBox *box = nullptr;
    // Waiting runs the event loop, which lets the box appear. The search is repeated at each poll
    // because the box may not exist yet, and null comes back if none is visible within five
    // seconds.
    const bool shown = QTest::qWaitFor(
        [&] {
            box = pane.findChild<QMessageBox *>(QStringLiteral("terminal.closeQuestion"));
            return box && box->isVisible();
        },
        5000);
    return shown ? box : nullptr;
}

// Matches the whole label exactly and gives null when no button has it.
QAbstractButton *buttonNamed(QMessageBox &box, const QString &text)
{
    for (QAbstractButton *button : box.buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}

TEST_F(TerminalPaneTest, ClosingATabOrTheWindowWhileAProgramRunsAsksFirst)
{
    pane->setCommand(test::shellCommand());
    waitForPrompt();
    pane->newTab();
    waitForPrompt();
    const pid_t shell = current()->session().process().pid();
    type(QStringLiteral("sleep 300"));
    // The close must not come before sleep holds the foreground: with only an idle shell there, a
    // tab closes without a question.
    PELMAR_WAIT_UNTIL(current()->session().process().foregroundProgram() == std::optional<std::string>("sleep"), 10000);

    QTest::keyClick(current(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    QMessageBox *question = closeQuestion(*pane);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text(), QStringLiteral("Nel terminale è ancora in esecuzione «sleep»."));
    QAbstractButton *cancel = buttonNamed(*question, QStringLiteral("Annulla"));
    ASSERT_TRUE(cancel);
    cancel->click();
    EXPECT_EQ(pane->tabList().tabs().size(), 2u) << "kept";
    EXPECT_FALSE(test::processGone(shell));

    // The close is held back while the question is open, so the window is still visible below and
    // goes only after "Chiudi".
    window->close();
    question = closeQuestion(*pane);
    ASSERT_TRUE(question) << "the window asks too";
    EXPECT_TRUE(window->isVisible());
    QAbstractButton *confirm = buttonNamed(*question, QStringLiteral("Chiudi"));
    ASSERT_TRUE(confirm);
    confirm->click();
    PELMAR_WAIT_UNTIL(!window->isVisible(), 5000);
    PELMAR_WAIT_UNTIL(test::processGone(shell), 10000) << "a closed window leaves no shell behind, even hidden";
}

TEST_F(TerminalPaneTest, TheProgramsTitleIsShownAsPlainTextAndASessionEndingInAHiddenTabClosesIt)
{
    pane->setCommand(test::shellCommand());
    waitForPrompt();
    const QUuid first = *pane->tabList().currentID();
    // The terminal sequence that sets a window title, ended by the bell character. The title holds
    // markup and an ampersand so that a label reading it as rich text would show something else.
    type(QStringLiteral("printf '\\033]0;<b>db</b> & co\\007'"));
    PELMAR_WAIT_UNTIL(pane->tabButtons()[0]->title() == QStringLiteral("<b>db</b> & co"), 10000);
    auto *title = pane->tabButtons()[0]->findChild<QLabel *>();
    ASSERT_TRUE(title);
    // Left to itself, a QLabel guesses the format and could render the tags.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);

    pane->newTab();
    waitForPrompt();
    const QUuid second = *pane->tabList().currentID();
    // Written to the first shell's process directly, since type() would reach the chosen tab,
    // which is now the second. The carriage return is what the Return key sends.
    pane->view(first)->session().process().write("exit\r");
    PELMAR_WAIT_UNTIL(pane->tabList().tabs().size() == 1u, 10000);
    EXPECT_EQ(pane->tabList().tabs()[0].id, second);
    EXPECT_EQ(*pane->tabList().currentID(), second);
    EXPECT_TRUE(current()->isVisible());
}

TEST_F(TerminalPaneTest, WhileAnotherSectionIsShownTheKeysAndTheButtonDoNothing)
{
    pane->setCommand(test::shellCommand());
    waitForPrompt();
    pane->newTab();
    waitForPrompt();
    pane->setActive(false);
    EXPECT_FALSE(pane->newTabButton()->isEnabled());
    pane->closeCurrent();
    pane->newTab();
    EXPECT_EQ(pane->tabList().tabs().size(), 2u);
    // Becoming active again also gives the keyboard back to the chosen terminal.
    pane->setActive(true);
    PELMAR_WAIT_UNTIL(current()->hasFocus(), 5000);
}

TEST_F(TerminalPaneTest, ThisComputersTabRunsTheUsersLoginShell)
{
    const TerminalCommand command = localShellCommand();
    EXPECT_EQ(command.executable, accountLoginShell().value_or("/bin/sh"));
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"-l"}));
    pane->setCommand(command);
    // Waits for focus and not for a "$", because the prompt of the user's own shell can look
    // different.
    PELMAR_WAIT_UNTIL(current() && current()->hasFocus(), 5000);
    // The sum proves that the shell ran the line: the typed text holds local$((3*4)), and only its
    // output holds local12. The last expansion gives "none" only if the variable is unset, not if
    // it is merely empty.
    QTest::keyClicks(current(), QStringLiteral("echo local$((3*4)) $COLORTERM ${SSH_ASKPASS_REQUIRE-none}"));
    QTest::keyClick(current(), Qt::Key_Return);
    PELMAR_WAIT_UNTIL(test::showsRow(current()->screen(), QStringLiteral("local12 truecolor none")), 20000)
        << current()->screen().screenText().toStdString();
}

TEST_F(TerminalPaneTest, ATabRunsTheServersShellThroughItsControlMaster)
{
    test::TestSSHDServer server;
    ASSERT_TRUE(server.load());
    ASSERT_TRUE(server.master->connect(false)) << "the test sshd's master";
    // Built from the master once it is connected, so that the tab's ssh has a live one to go
    // through.
    const auto command = sshTerminalCommand(*server.master);
    ASSERT_TRUE(command);
    pane->setCommand(command);
    PELMAR_WAIT_UNTIL(current(), 5000);
    PELMAR_WAIT_UNTIL(current()->hasFocus(), 5000);
    // The remote shell's prompt is its own; a command's output tells that it runs.
    QTest::keyClicks(current(), QStringLiteral("echo remote$((6*7)) $TERM"));
    QTest::keyClick(current(), Qt::Key_Return);
    PELMAR_WAIT_UNTIL(test::showsRow(current()->screen(), QStringLiteral("remote42 xterm-256color")), 20000);
    // This is the process on this computer, not the remote shell: closing the window must end it
    // and leave the master running.
    const pid_t ssh = current()->session().process().pid();
    window.reset();
    PELMAR_WAIT_UNTIL(test::processGone(ssh), 10000);
    EXPECT_TRUE(server.master->check()) << "the master outlives the terminal";
    server.master->disconnect();
}

// A master that died under an ended session: "Nuova sessione" and a new tab first remake it
// through the pane's renewal, so that the new ssh runs through a live master and never logs in
// on its own.
TEST_F(TerminalPaneTest, ANewSessionRemakesADeadMasterFirst)
{
    test::TestSSHDServer server;
    ASSERT_TRUE(server.load());
    ASSERT_TRUE(server.master->connect(false));
    std::shared_ptr<SSHMaster> master = server.master;
    int renewals = 0;
    // The renewal keeps its own share of the master but holds the counter by reference, so the
    // pane must not call it after this test's body has ended.
    pane->setRenewal([master, &renewals](std::function<void(std::optional<TerminalCommand>)> done) {
        ++renewals;
        runTask(
            qApp,
            [master] {
                (void)master->connect(true);
                // The command is made after the connection attempt and whatever its result, so the
                // outcome reaches the pane through this optional.
                return sshTerminalCommand(*master);
            },
            std::move(done));
    });
    // The first session gets its command directly and does not go through the renewal, which is
    // why the count is 1 after the restart.
    pane->setCommand(sshTerminalCommand(*master));
    PELMAR_WAIT_UNTIL(current() && current()->hasFocus(), 10000);
    type(QStringLiteral("exit"));
    const QUuid ended = *pane->tabList().currentID();
    PELMAR_WAIT_UNTIL(pane->restartButton(ended) && pane->restartButton(ended)->isVisible(), 20000);

    // The master dies while the tab shows its end.
    master->disconnect();
    ASSERT_FALSE(master->check());
    QTest::mouseClick(pane->restartButton(ended), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(current() && current()->hasFocus(), 20000);
    EXPECT_EQ(renewals, 1);
    EXPECT_TRUE(master->check()) << "the master was made before the session started";
    type(QStringLiteral("echo again$((2*21))"));
    PELMAR_WAIT_UNTIL(test::showsRow(current()->screen(), QStringLiteral("again42")), 20000)
        << current()->screen().screenText().toStdString();

    // A new tab renews too.
    master->disconnect();
    pane->newTab();
    // The count of tabs is part of the condition because the first tab's view already has the
    // focus and would satisfy the rest at once.
    PELMAR_WAIT_UNTIL(pane->tabList().tabs().size() == 2 && current() && current()->hasFocus(), 20000);
    EXPECT_EQ(renewals, 2);
    EXPECT_TRUE(master->check());
    // The window belongs to the fixture and would outlive this test's locals. Destroying it here
    // ends the pane while the counter its renewal refers to still exists.
    window.reset();
    master->disconnect();
}

} // namespace
