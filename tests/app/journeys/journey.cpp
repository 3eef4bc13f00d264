// The journeys' harness.
#include "tests/app/journeys/journey.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <fstream>

#include "app/shell/instance_channel.h"
#include "app/shell/program_start.h"
#include "app/sync/cloud_sync_controller.h"
#include "app/kit/window_kind.h"
#include "app/kit/window_registry.h"
#include "core/secrets/keychain.h"
#include "core/secrets/libsecret_store.h"
#include "core/secrets/queued_secret_store.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {

namespace {

// The folder the journeys were given for their pictures and times (PELMAR_JOURNEY_OUTPUT);
// none: they keep nothing.
std::optional<std::filesystem::path> outputFolder()
{
    // A variable that is unset and one that is set but empty count the same: nothing is kept.
    const char *given = std::getenv("PELMAR_JOURNEY_OUTPUT");
    if (!given || !*given)
        return std::nullopt;
    std::error_code error;
    // The overload with an error code does not throw, so a folder that cannot be made does not end
    // the journey here.
    std::filesystem::create_directories(given, error);
    return std::filesystem::path(given);
}

std::string currentTestName()
{
    // Google Test gives null here when no test is running; the name then falls back to "journey".
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("journey");
}

} // namespace

// Searches depth first: a row is compared before its children, and its children before its next
// sibling, so the first match in the order of an expanded tree wins. Only the text of column 0
// counts. Rows the model has not loaded yet are not found, which is why callers repeat the search
// inside waitFor. No match gives an invalid index.
QModelIndex rowNamed(QAbstractItemModel *model, const QString &name, const QModelIndex &parent)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == name)
            return index;
        if (const QModelIndex inner = rowNamed(model, name, index); inner.isValid())
            return inner;
    }
    return {};
}

// Qt's event loop keeps running between the checks, so the program under test goes on working
// while a journey waits. Running out of time gives false and fails nothing by itself; the caller
// decides what that means.
bool waitFor(const std::function<bool()> &condition, int milliseconds)
{
    return QTest::qWaitFor(condition, milliseconds);
}

namespace {

// Runs a client program and gives what it printed, tabs read as "|", trimmed.
std::string clientOutput(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // This wait blocks the thread without running the application's event loop, so the program
    // under test stands still until the client ends. The checks are EXPECT, since ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(process.waitForFinished(20000)) << program.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": "
                                     << QString::fromUtf8(process.readAllStandardError()).toStdString();
    QString out = QString::fromUtf8(process.readAllStandardOutput());
    // mariadb's batch output parts columns with tabs while psql and sqlite3 are told to use bars,
    // so a row reads the same from each of them, for example "1|Anna".
    out.replace(u'\t', u'|');
    return out.trimmed().toStdString();
}

std::string runPsql(const QStringList &what)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password goes through the environment, so psql neither prompts for it nor shows it among
    // its arguments.
    environment.insert("PGPASSWORD", QString::fromStdString(test::env("PASSWORD")));
    // -X keeps a developer's own psqlrc out of the output, and -At leaves bare rows without
    // headers or padding. ON_ERROR_STOP makes a script stop at its first error with a non-zero
    // exit code, which clientOutput then reports.
    QStringList arguments = {"-X",
                             "-q",
                             "-At",
                             "-F",
                             "|",
                             "-v",
                             "ON_ERROR_STOP=1",
                             "-h",
                             QString::fromStdString(test::env("PG_HOST")),
                             "-p",
                             QString::fromStdString(test::env("PG_PORT")),
                             "-U",
                             QString::fromStdString(test::env("PG_SCRAM_USER")),
                             "-d",
                             QString::fromStdString(test::env("PG_DB"))};
    return clientOutput(QStringLiteral("psql"), arguments + what, environment);
}

} // namespace

std::string psql(const std::string &sql)
{
    return runPsql({"-c", QString::fromStdString(sql)});
}

// Unlike a string given with -c, the statements of a file commit one by one unless the script
// opens a transaction, so those before a failing one stay in force.
std::string psqlFile(const std::filesystem::path &script)
{
    return runPsql({"-f", QString::fromStdString(script.string())});
}

std::string mariadb(const std::string &database, const std::string &sql)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MYSQL_PWD", QString::fromStdString(test::env("PASSWORD")));
    // --no-defaults has to be the first option or the client rejects it. -N drops the column names
    // and -B gives the tab-separated rows that clientOutput turns into bars.
    return clientOutput(QStringLiteral("mariadb"),
                        {"--no-defaults", "--protocol=tcp", "-h", QString::fromStdString(test::env("MYSQL_HOST")), "-P",
                         QString::fromStdString(test::env("MYSQL_PORT")), "-u",
                         QString::fromStdString(test::env("MYSQL_NATIVE_USER")), "-N", "-B",
                         QString::fromStdString(database), "-e", QString::fromStdString(sql)},
                        environment);
}

// The commands go in on standard input, one to a line, so a single call can run several on the
// same connection. The output does not pass through clientOutput, so tabs inside values stay as
// they are.
std::string redisCli(int db, const std::string &commands)
{
    QProcess process;
    process.start(QStringLiteral("redis-cli"),
                  {"-h", QString::fromStdString(test::env("REDIS_HOST")), "-p", QString::fromStdString(test::env("REDIS_PORT")),
                   "-a", QString::fromStdString(test::env("PASSWORD")), "--no-auth-warning", "--raw", "-n",
                   QString::number(db)});
    process.write(QByteArray::fromStdString(commands));
    // Closing the channel is the end of input that makes redis-cli leave; without it the wait
    // below would run out.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(20000)) << "redis-cli";
    EXPECT_EQ(process.exitCode(), 0) << QString::fromUtf8(process.readAllStandardError()).toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed().toStdString();
}

// The script is appended to two lines that already make `client`, so it has to begin at the left
// margin and can use `client` at once. With -c, Python's sys.argv[0] is "-c" itself, which puts
// the server's address in sys.argv[1].
std::string pymongo(const std::string &script)
{
    // Debian's python3, where pymongo is installed (another python3 may come first on PATH).
    return clientOutput(QStringLiteral("/usr/bin/python3"),
                        {"-c", QString::fromStdString("import sys, pymongo\nclient = pymongo.MongoClient(sys.argv[1])\n" + script),
                         QString::fromStdString(test::env("MONGO_URI"))},
                        QProcessEnvironment::systemEnvironment());
}

namespace {

// The options of OpenSSH's clients for the test sshd: its key and known_hosts only, no agent.
QStringList testServerOptions()
{
    // /dev/null as the configuration keeps the user's own ssh settings out. BatchMode makes a
    // login that would need a prompt fail at once instead of waiting for an answer nobody gives.
    return {"-F", "/dev/null", "-o", QString::fromStdString("UserKnownHostsFile=" + test::env("SSH_KNOWN_HOSTS")),
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "IdentityAgent=none", "-o", "BatchMode=yes", "-o",
            "IdentitiesOnly=yes", "-i", QString::fromStdString(test::env("SSH_KEY"))};
}

} // namespace

// The options come before the host because ssh takes what follows the host as the remote command.
// ssh ends with the remote command's own exit code, so a command that fails there fails the
// expectation in clientOutput too.
std::string ssh(const std::string &command)
{
    return clientOutput(QStringLiteral("ssh"),
                        testServerOptions() + QStringList{"-p", QString::fromStdString(test::env("SSH_PORT")), "-l",
                                                          QString::fromStdString(test::env("SSH_USER")),
                                                          QString::fromStdString(test::env("SSH_HOST")),
                                                          QString::fromStdString(command)},
                        QProcessEnvironment::systemEnvironment());
}

std::string sftp(const std::string &batch)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("batch"));
    // The stream is a temporary: it is flushed and closed at the end of this statement, so sftp
    // finds the whole batch when it starts. The folder and the batch file go when the function
    // returns.
    std::ofstream(file.toStdString()) << batch << "\n";
    // With -b, sftp stops at the first command that fails and exits non-zero, unless that command
    // is written with a leading "-". Its port option is a capital -P, where ssh has -p.
    return clientOutput(QStringLiteral("sftp"),
                        testServerOptions() + QStringList{"-b", file, "-P", QString::fromStdString(test::env("SSH_PORT")),
                                                          QString::fromStdString(test::env("SSH_USER") + "@" +
                                                                                 test::env("SSH_HOST"))},
                        QProcessEnvironment::systemEnvironment());
}

// The program may have the same file open, so sqlite3 waits up to ten seconds for a lock before
// giving up. -bail stops at the first failing statement.
std::string sqlite(const std::filesystem::path &file, const std::string &sql)
{
    return clientOutput(QStringLiteral("sqlite3"),
                        {"-bail", "-cmd", ".timeout 10000", "-separator", "|", QString::fromStdString(file.string()),
                         QString::fromStdString(sql)},
                        QProcessEnvironment::systemEnvironment());
}

void Journey::SetUp()
{
    // A fatal failure here skips the test's body but not TearDown, so TearDown has to cope with a
    // program that was never made.
    ASSERT_TRUE(m_home.isValid());
    PELMAR_REQUIRE_ENV("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("PELMAR_HOME", m_home.path().toLocal8Bit().constData(), 1);
    // A runtime folder of this journey: its own instance socket and ssh control folder.
    const std::filesystem::path runtime = home() / "run";
    std::filesystem::create_directories(runtime);
    // The runtime folder is for its owner alone (mode 0700), as the XDG specification asks of
    // XDG_RUNTIME_DIR.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", test::env("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    // This comes last because the program has to start with the home, the runtime folder and the
    // bus address already in the environment.
    start();
}

// Needs an existing QApplication, and an m_program that is already empty. SetUp and endAndStart
// both come through here, so a restarted program takes the same path as the first.
void Journey::start()
{
    // The program's own start, step for step as its entry runs it (read-aheads, the application's
    // set-up, the system's secret store behind its queue, cloud sync, the tray, the instance socket
    // made ahead).
    m_program = std::make_unique<app::ProgramStart>(app::InstanceChannel::socketPath());
    m_program->setUpApplication(*qApp);
    m_program->launch({});
}

void Journey::restart()
{
    // The shell is read from m_program now and captured as a pointer, because the lambda runs only
    // later, inside the event loop of endAndStart.
    endAndStart([shell = m_program->shell()] { shell->quitNow(); });
}

bool Journey::quitAnswering(const QString &button)
{
    bool asked = false;
    // The answer is armed before the quit is asked for, since the question appears while
    // endAndStart is running the event loop and this function cannot act then. The result stays
    // false when no question came up or it had no button with that text.
    answerNextMessageBox(QStringLiteral("shell.quitQuestion"), button, &asked);
    endAndStart([shell = m_program->shell()] { shell->requestQuit(); });
    return asked;
}

void Journey::endAndStart(std::function<void()> quit)
{
    // A real quit: the shell ends the model's work and then the event loop, which runs here as in
    // the program; then the program's end and a new start on the same home.
    QTimer::singleShot(0, m_program->shell(), std::move(quit));
    // A quit that never ends the loop fails the journey instead of holding it.
    QTimer stuck;
    stuck.setSingleShot(true);
    // Exit code 1 is what tells this way out from a real quit: exec() then returns 1 and the
    // expectation below fails after 20 seconds.
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stuck.start(20000);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(QApplication::exec(), 0) << "the quit did not end the event loop";
    stuck.stop();
    (void)m_program->finish();
    // The time covers the quit and the program's end, but not the new start that follows.
    reportTime("quit", std::chrono::steady_clock::now() - began);
    // The old program is destroyed before start() makes the next one. Assigning over it in start()
    // would build the new program while the old one was still alive.
    m_program.reset();
    start();
}

// Opens a connection as a user does, by a double click on its row in the library's list, and
// returns its workspace only once that shows it is connected. Each step that does not come about
// in time gives null, so callers must check the result.
QWidget *Journey::openFromLibrary(const ConnectionProfile &profile)
{
    QWidget *library = libraryWindow();
    if (!library)
        return nullptr;
    // The rows are looked for in the table, which belongs to the list view, so the library is
    // switched to it first unless it shows it already.
    if (auto *list = library->findChild<QAction *>(QStringLiteral("library.viewList")); list && !list->isChecked())
        clickAction(library, list);
    QTableView *rows = nullptr;
    int row = -1;
    // The table and its rows may appear only after a while, so both are looked up afresh at each
    // check. The match is by the shown name; of several rows with the same name, the last one is
    // taken.
    waitFor([&] {
        rows = visibleChild<QTableView>(library, QStringLiteral("library.connectionTable"));
        if (!rows || !rows->model())
            return false;
        for (int i = 0; i < rows->model()->rowCount(); ++i)
            if (rows->model()->index(i, 0).data().toString() == QString::fromStdString(profile.name))
                row = i;
        return row >= 0;
    });
    if (row < 0)
        return nullptr;
    // visualRect is in the viewport's coordinates, so the clicks go to the viewport and not to the
    // table itself.
    const QPoint at = rows->visualRect(rows->model()->index(row, 0)).center();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(rows->viewport(), Qt::LeftButton, {}, at);
    // The window is known by its kind and the profile's id, so another connection's workspace is
    // not mistaken for this one. An open window is not enough: the connection gets 20 seconds more
    // to come up.
    QWidget *workspace = waitForWindow(app::WindowKind::workspace, profile.id);
    if (!workspace ||
        !waitFor([&] { return visibleChild<QWidget>(workspace, QStringLiteral("workspace.connected")) != nullptr; },
                 20000))
        return nullptr;
    return workspace;
}

// Call this before the menu is opened: an open menu can hold its caller in a nested event loop,
// and only a timer still runs there. `chosen` has to stay valid until the poll ends. It is set to
// true only if the entry was found and the menu closed on its click, and is not touched when no
// menu comes.
void Journey::chooseInNextMenu(const QString &entry, bool *chosen)
{
    auto *poll = new QTimer;
    poll->setInterval(20);
    // 500 checks 20 ms apart make about ten seconds; after that the poll gives up by itself.
    auto left = std::make_shared<int>(500);
    QObject::connect(poll, &QTimer::timeout, [poll, entry, chosen, left] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu && --*left > 0)
            return;
        // Stopped before anything is clicked, because the click can run another event loop in
        // which this timer would fire again.
        poll->stop();
        poll->deleteLater();
        if (!menu)
            return;
        for (QAction *action : menu->actions())
            if (action->text() == entry && action->isEnabled() && action->isVisible()) {
                // The pointer onto the entry, then its click.
                const QPoint at = menu->actionGeometry(action).center();
                // The click can delete the menu, so it is followed through a guarded pointer.
                // `chosen` is written before the click, as the entry's action may run to its end
                // within it, and is taken back if the menu is still open afterwards.
                QPointer<QMenu> shown = menu;
                *chosen = true;
                QTest::mouseMove(menu, at);
                QTest::mouseClick(menu, Qt::LeftButton, {}, at);
                if (shown && shown->isVisible()) {
                    *chosen = false;
                    shown->close();
                }
                return;
            }
        // An entry that is missing, disabled or hidden still closes the menu, so that whoever is
        // waiting on it gets control back.
        menu->close();
    });
    poll->start();
}

void Journey::clickMenuButton(QWidget *button)
{
    // The press itself can open the button's menu and return only when that menu has closed, and
    // the chosen entry may have removed the button. The release is sent only if the button still
    // exists. To choose an entry, arm chooseInNextMenu first.
    const QPointer<QWidget> pressed(button);
    QTest::mousePress(button, Qt::LeftButton);
    if (pressed)
        QTest::mouseRelease(pressed, Qt::LeftButton);
}

void Journey::rightClick(QWidget *widget, const QPoint &at)
{
    QTest::mouseClick(widget, Qt::RightButton, {}, at);
    // QTest's click delivers only the mouse events; the context menu event normally comes from the
    // window system, so it is sent by hand. It carries the global point too, which is where menus
    // are usually placed.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
}

void Journey::hover(QWidget *widget, const QPoint &at)
{
    // A move with no button held reaches a widget only if it has mouse tracking switched on. The
    // event is sent directly, and the real pointer stays where it is.
    QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

bool Journey::clickAction(QWidget *root, QAction *action)
{
    // Asked again after a tool bar has been unfolded, so it searches anew each time. Only a button
    // that is both visible and enabled counts, as a user could click no other.
    const auto shownButton = [&]() -> QToolButton * {
        for (QToolButton *button : root->findChildren<QToolButton *>())
            if (button->defaultAction() == action && button->isVisible() && button->isEnabled())
                return button;
        return nullptr;
    };
    QToolButton *button = shownButton();
    // A tool bar too narrow for it keeps it behind its "»": opened first, as a user does.
    if (!button)
        for (QToolBar *bar : root->findChildren<QToolBar *>())
            if (bar->actions().contains(action))
                if (auto *more = bar->findChild<QToolButton *>(QStringLiteral("qt_toolbar_ext_button"));
                    more && more->isVisible()) {
                    QTest::mouseClick(more, Qt::LeftButton);
                    waitFor([&] { return (button = shownButton()) != nullptr; }, 5000);
                }
    // No button to click gives false, and the action is not triggered some other way: a journey
    // should notice that a user could not reach it.
    if (!button)
        return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return true;
}

bool Journey::pickInCombo(QComboBox *combo, const QString &text)
{
    const int wanted = combo->findText(text);
    if (wanted < 0 || !combo->isVisible() || !combo->isEnabled())
        return false;
    combo->setFocus();
    // F4 is the key with which a combo box opens its list.
    QTest::keyClick(combo, Qt::Key_F4);
    QAbstractItemView *list = combo->view();
    if (!waitFor([&] { return list->isVisible(); }, 5000))
        return false;
    // Walks the list one row at a time towards the wanted one: from row 0 to row 2 it presses Down
    // twice and stops. The limit of count() steps ends the walk when the selection does not move.
    for (int step = 0; step < combo->count() && list->currentIndex().row() != wanted; ++step)
        QTest::keyClick(list, list->currentIndex().row() < wanted ? Qt::Key_Down : Qt::Key_Up);
    if (list->currentIndex().row() != wanted)
        return false;
    QTest::keyClick(list, Qt::Key_Return);
    // True needs both the list closed and the combo box on the wanted row, so a Return that was
    // not taken counts as a failure.
    return waitFor([&] { return !list->isVisible(); }, 5000) && combo->currentIndex() == wanted;
}

// Presses the first combination only: of "Ctrl+K, Ctrl+S" just Ctrl+K is sent. An empty sequence,
// such as that of an action without a shortcut, gives false. True says that the keys were sent,
// not that something answered them.
bool Journey::pressKeys(QWidget *window, const QKeySequence &keys)
{
    if (keys.isEmpty())
        return false;
    // Qt matches window shortcuts only in the active window, so the keys wait until this one is.
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window, 5000))
        return false;
    // Keys go where the user's typing would go, to the widget with the focus, or to the window if
    // none has it.
    QWidget *target = window->focusWidget() ? window->focusWidget() : window;
    const QKeyCombination combination = keys[0];
    QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
    return true;
}

std::filesystem::path Journey::openSafetyCopiesFolder(QWidget *workspace)
{
    auto *strip = visibleChild<QToolButton>(workspace, QStringLiteral("sqlWorkspace.changeLog"));
    if (!strip)
        return {};
    QTest::mouseClick(strip, Qt::LeftButton);
    QWidget *sheet = nullptr;
    QPushButton *copies = nullptr;
    // The sheet and its button are looked up together at each check, so the two pointers used
    // below belong to the sheet shown at that moment.
    if (!waitFor(
            [&] {
                sheet = visibleChild<QWidget>(workspace, QStringLiteral("changeLog.sheet"));
                copies = sheet ? visibleChild<QPushButton>(sheet, QStringLiteral("changeLog.safetyCopies")) : nullptr;
                return copies != nullptr;
            },
            5000))
        return {};
    FileManager fileManager;
    // For the length of the click, file links go to this local object instead of the desktop's
    // file manager. The handler is not owned by Qt and lives on this stack, so it is taken off
    // again before the function can return.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &fileManager, "open");
    QTest::mouseClick(copies, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    if (auto *close = visibleChild<QPushButton>(sheet, QStringLiteral("changeLog.close")))
        QTest::mouseClick(close, Qt::LeftButton);
    // Waits for the sheet to go, so that the journey's next click meets the workspace and not the
    // sheet over it.
    waitFor([&] { return visibleChild<QWidget>(workspace, QStringLiteral("changeLog.sheet")) == nullptr; }, 5000);
    // If the button opened nothing, the address is still empty and is no local file, so the result
    // is an empty path.
    if (!fileManager.shown.isLocalFile())
        return {};
    return fileManager.shown.toLocalFile().toStdString();
}

std::vector<std::filesystem::path> Journey::filesIn(const std::filesystem::path &folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. Subfolders are neither listed nor entered.
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    // The order of a directory iterator is unspecified; sorting lets journeys compare lists and
    // take files by position.
    std::sort(files.begin(), files.end());
    return files;
}

void Journey::answerNextMessageBox(const QString &name, const QString &button, bool *answered)
{
    auto *poll = new QTimer;
    poll->setInterval(20);
    auto left = std::make_shared<int>(500);
    QObject::connect(poll, &QTimer::timeout, [poll, name, button, answered, left] {
        QMessageBox *box = nullptr;
        // All widgets are searched, not just the active modal one, so a box that is not the
        // topmost dialog is found as well. The object name picks the right question when several
        // are open.
        for (QWidget *widget : QApplication::allWidgets())
            if (auto *candidate = qobject_cast<QMessageBox *>(widget);
                candidate && candidate->isVisible() && candidate->objectName() == name)
                box = candidate;
        if (!box && --*left > 0)
            return;
        poll->stop();
        poll->deleteLater();
        if (!box)
            return;
        // The text has to match exactly, including any "&" that marks a shortcut letter. Without
        // such a button the box stays open and `answered` is left as it was.
        for (QAbstractButton *candidate : box->buttons())
            if (candidate->text() == button) {
                *answered = true;
                candidate->click();
                // Returns at once, because the click may have deleted the box and with it the list
                // of buttons being walked.
                return;
            }
    });
    poll->start();
}

void Journey::TearDown()
{
    if (m_program && m_program->shell()) {
        // Closing a window can delete it and others with it.
        QList<QPointer<QWidget>> windows;
        // The list is copied into guarded pointers first; those of windows that go along with
        // another turn null and are skipped below.
        for (QWidget *window : QApplication::topLevelWidgets())
            windows << window;
        for (const QPointer<QWidget> &window : windows)
            if (window && window->isVisible())
                window->close();
        // Work a journey left behind is let go: the question a close asks is answered.
        for (const QPointer<QWidget> &window : windows)
            if (window)
                for (QMessageBox *box : window->findChildren<QMessageBox *>(QStringLiteral("workspace.closeQuestion")))
                    for (QAbstractButton *button : box->buttons())
                        if (box->buttonRole(button) == QMessageBox::DestructiveRole)
                            button->click();
        // Lets the events posted by the closings run before the model is shut down.
        QApplication::processEvents();
        // The work in progress is waited for here, while the program that owns it still exists.
        m_program->model()->shutDown().waitForFinished();
    }
    if (m_program)
        (void)m_program->finish();
    // The program is gone before its home and runtime folder are taken out of the environment.
    m_program.reset();
    ::unsetenv("PELMAR_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
}

void PostgresJourney::SetUp()
{
    // Checked before the base set-up, so a machine without the server does not start the program
    // for nothing.
    PELMAR_REQUIRE_ENV("PG_HOST");
    Journey::SetUp();
}

void PostgresJourney::TearDown()
{
    // The program ends first: a connection it still held could keep a lock on a table, and the
    // drops below would wait for it.
    Journey::TearDown();
    // The newest goes first, so something made on top of an earlier table or schema is dropped
    // before what it rests on.
    for (auto drop = m_drops.rbegin(); drop != m_drops.rend(); ++drop)
        psql(*drop);
}

std::string PostgresJourney::scratchTable(const std::string &prefix, const std::string &columns,
                                          const std::string &rows)
{
    // Eight characters of a random UUID keep journeys that share the database apart. The name goes
    // into the SQL unquoted and PostgreSQL folds such names to lower case, so the prefix should be
    // lower case and a plain identifier.
    const std::string table = prefix + Uuid::random().lowercaseText().substr(0, 8);
    // The drop is noted before the table is made, so a failure in between still leaves it to be
    // cleaned up; IF EXISTS covers a table that was never made.
    m_drops.push_back("DROP TABLE IF EXISTS " + table);
    psql("CREATE TABLE " + table + " (" + columns + ")");
    // `rows` is the text after VALUES, such as "(1, 'a'), (2, 'b')"; an empty one leaves the table
    // empty.
    if (!rows.empty())
        psql("INSERT INTO " + table + " VALUES " + rows);
    return table;
}

std::string PostgresJourney::scratchSchema(const std::string &prefix)
{
    const std::string schema = prefix + Uuid::random().lowercaseText().substr(0, 8);
    // CASCADE takes along whatever the journey or the program made inside the schema, so those
    // objects need no drops of their own.
    m_drops.push_back("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    psql("CREATE SCHEMA " + schema);
    return schema;
}

void PostgresJourney::scratchFunction(const std::string &name, const std::string &definition)
{
    // The name is used as given, without a random part, so the caller has to choose a unique one:
    // CREATE FUNCTION fails if a function of that name without arguments exists. `definition` is
    // everything after the empty parentheses, from RETURNS on.
    m_drops.push_back("DROP FUNCTION IF EXISTS " + name + "()");
    psql("CREATE FUNCTION " + name + "() " + definition);
}

void SSHHomeJourney::SetUp()
{
    ASSERT_TRUE(m_sshHome.isValid());
    // Copies the value into a string, as a later setenv can invalidate what getenv pointed to. An
    // unset variable stays distinct from an empty one, so TearDown can bring back either.
    const auto previous = [](const char *name) {
        const char *value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    m_previousHome = previous("HOME");
    m_previousAgent = previous("SSH_AUTH_SOCK");
    ::setenv("HOME", m_sshHome.path().toLocal8Bit().constData(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    // Runs after the changes, so that the program starts with the journey's own home folder and
    // without an ssh agent.
    Journey::SetUp();
}

void SSHHomeJourney::TearDown()
{
    // The program ends while the journey's home folder is still in force; the user's own values
    // return only after it.
    Journey::TearDown();
    const auto restore = [](const char *name, const std::optional<std::string> &value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    restore("HOME", m_previousHome);
    restore("SSH_AUTH_SOCK", m_previousAgent);
}

QWidget *Journey::libraryWindow()
{
    // The library is looked up without a value, unlike workspaces and servers, which are told
    // apart by an id.
    return waitForWindow(app::WindowKind::library, std::nullopt, 10000);
}

QWidget *Journey::openServerFromLibrary(const QString &name, const Uuid &id)
{
    QWidget *library = libraryWindow();
    auto *sidebar = library ? visibleChild<QListView>(library, QStringLiteral("library.sidebar")) : nullptr;
    QModelIndex row;
    // The index found by the last check is used straight away, as a later change of the model
    // could make it invalid.
    if (!sidebar || !waitFor([&] { return (row = rowNamed(sidebar->model(), name)).isValid(); }))
        return nullptr;
    const QPoint at = sidebar->visualRect(row).center();
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(sidebar->viewport(), Qt::LeftButton, {}, at);
    // Waits only for the server's window to show, not for a connection as openFromLibrary does.
    return waitForWindow(app::WindowKind::host, id);
}

void Journey::showServerSection(QWidget *window, const QString &title)
{
    auto *sidebar = visibleChild<QListWidget>(window, QStringLiteral("host.sidebar"));
    // A failed ASSERT leaves only this function; the calling journey goes on unless it checks for
    // the failure itself.
    ASSERT_NE(sidebar, nullptr);
    const auto found = sidebar->findItems(title, Qt::MatchExactly);
    ASSERT_FALSE(found.isEmpty()) << title.toStdString();
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualItemRect(found.front()).center());
}

ConnectionProfile Journey::savedPostgres(ConnectionEnvironment environment)
{
    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio";
    shop.engine = DatabaseEngine::postgresql;
    shop.environment = environment;
    shop.host = test::env("PG_HOST");
    shop.port = test::envPort("PG_PORT");
    shop.username = test::env("PG_SCRAM_USER");
    shop.database = test::env("PG_DB");
    shop.tls = TLSMode::disabled;
    // Written straight through the running program's model, not through its forms, so journeys
    // about other things have a connection ready to open.
    model().library().saveConnection(shop);
    // The password is not part of the profile: it lies in the keychain under the profile's id, so
    // both have to be saved with the same id.
    EXPECT_TRUE(model().keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(shop.id)).hasValue());
    return shop;
}

SSHHostProfile Journey::savedServer(const std::string &name)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.name = name;
    server.hostname = test::env("SSH_HOST");
    server.port = test::envPort("SSH_PORT");
    server.username = test::env("SSH_USER");
    model().library().saveHost(server);
    // Here the password is stored under the server's id, while the ssh and sftp helpers above log
    // in with the test key.
    EXPECT_TRUE(model().keychain().save(test::env("PASSWORD"), KeychainItem::sshPassword(server.id)).hasValue());
    return server;
}

QTreeView *Journey::objectTreeWith(QWidget *workspace, const QString &name, QModelIndex &row)
{
    QTreeView *tree = nullptr;
    // The tree fills as the server answers, so the tree and the row are looked up again at each
    // check. `row` can be relied on only when the result is not null.
    const bool listed = waitFor(
        [&] {
            tree = visibleChild<QTreeView>(workspace, QStringLiteral("objectTree.list"));
            return tree && (row = rowNamed(tree->model(), name)).isValid();
        },
        20000);
    return listed ? tree : nullptr;
}

// Looks once and does not wait, so it also serves to check that no prompt is up; guardPrompt is
// the one that waits.
QDialog *Journey::shownGuardPrompt()
{
    for (QWidget *widget : QApplication::allWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(widget);
            dialog && dialog->isVisible() && dialog->objectName() == QStringLiteral("writeGuard.prompt"))
            return dialog;
    return nullptr;
}

QDialog *Journey::guardPrompt()
{
    QDialog *found = nullptr;
    waitFor([&] { return (found = shownGuardPrompt()) != nullptr; }, 20000);
    return found;
}

QWidget *Journey::waitForWindow(app::WindowKind kind, const std::optional<Uuid> &value, int milliseconds)
{
    QWidget *window = nullptr;
    waitFor(
        [&] {
            // Looked up anew at each check, so a window made only during the wait is found.
            window = m_program->shell()->windows().window(kind, value);
            return window && window->isVisible();
        },
        milliseconds);
    // Visible to Qt is not yet on the screen, so the wait goes on until the window is exposed.
    // This second wait has the full time again: 10000 ms can add up to about 20 seconds. A window
    // that exists but never shows ends as null here.
    if (window && !QTest::qWaitForWindowExposed(window, milliseconds))
        return nullptr;
    return window;
}

void Journey::typeInto(QLineEdit *field, const QString &text)
{
    field->setFocus();
    // The old text is selected so that the first key typed replaces it. For an empty text no key
    // would be typed and the old one would stay, hence the Backspace.
    field->selectAll();
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Backspace);
    else
        QTest::keyClicks(field, text);
}

// Adds to what is there, at the cursor, and types each line break as Return: "a\n\nb" becomes a,
// Return, Return, b.
void Journey::typeText(QWidget *widget, const QString &text)
{
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(widget, Qt::Key_Return);
        if (!lines[i].isEmpty())
            QTest::keyClicks(widget, lines[i]);
    }
}

void Journey::handToRunningProgram(const QString &link)
{
    QProcess second;
    // The second program inherits this journey's home and runtime folder, which lead it to the
    // first one's instance socket.
    second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    second.start(QStringLiteral(PELMAR_DESKTOP_BINARY), {link});
    ASSERT_TRUE(second.waitForStarted(10000));
    // Not QProcess's own blocking wait: the running program lives in this very process and needs
    // its event loop to answer the second one.
    ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
}

// Like the menu helper, this is called before the dialog opens. It works with Qt's own dialog,
// whose widgets can be found and typed into, and gives up after about ten seconds.
void Journey::chooseInFileDialog(const QString &path)
{
    auto *poll = new QTimer;
    poll->setInterval(20);
    auto deadline = std::make_shared<int>(500);
    QObject::connect(poll, &QTimer::timeout, [poll, path, deadline] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        for (QWidget *widget : QApplication::allWidgets()) {
            auto *candidate = qobject_cast<QFileDialog *>(widget);
            if (!dialog && candidate && candidate->isVisible())
                dialog = candidate;
        }
        if (!dialog && --*deadline > 0)
            return;
        poll->stop();
        poll->deleteLater();
        if (!dialog)
            return;
        // The path typed into the dialog's name field, then Return.
        QMetaObject::invokeMethod(
            dialog,
            [dialog, path] {
                auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                if (!name) {
                    // Without a name field the dialog is dismissed, so that the code waiting on it
                    // does not wait forever.
                    dialog->reject();
                    return;
                }
                name->setFocus();
                name->selectAll();
                QTest::keyClicks(name, path);
                // The completer's list of names may be open over the field: Escape closes it.
                for (QWidget *popup = QApplication::activePopupWidget(); popup;
                     popup = QApplication::activePopupWidget()) {
                    QTest::keyClick(popup, Qt::Key_Escape);
                    // A popup that Escape did not close would be found again endlessly, so the
                    // loop ends there.
                    if (QApplication::activePopupWidget() == popup)
                        break;
                }
                QTest::keyClick(name, Qt::Key_Return);
            },
            Qt::QueuedConnection);
    });
    poll->start();
}

void Journey::snapshot(QWidget *window, const std::string &name)
{
    if (!window)
        return;
    const auto folder = outputFolder();
    if (!folder)
        return;
    // Handles pending events first, so the picture shows the latest state of the window.
    QApplication::processEvents();
    // The widget draws itself into the picture, so other windows lying over it do not appear. A
    // second picture of the same name replaces the first.
    window->grab().save(QString::fromStdString((*folder / (name + ".png")).string()));
}

void Journey::reportTime(const std::string &what, std::chrono::steady_clock::duration took)
{
    const auto folder = outputFolder();
    if (!folder)
        return;
    // Opened to append, so the times of all tests gather in one file, one line each, such as
    // "Suite.test: quit 412 ms". Parts of a millisecond are cut off, not rounded.
    std::ofstream out(*folder / "journey-times.txt", std::ios::app);
    out << currentTestName() << ": " << what << " "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

} // namespace pelmar::journeys
