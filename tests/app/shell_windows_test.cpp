// The shell's windows: the registry's one window per identifier and value, the About command,
// the offscreen library window with its menu bar, and the real program: a second start handing a
// link or a file to the first, and the askpass mode without a display.
#include <QApplication>
#include <QHelpEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/kit/app_model.h"
#include "app/kit/window_registry.h"
#include "app/server/host_window.h"
#include "app/shell/application_shell.h"
#include "app/shell/instance_channel.h"
#include "app/shell/settings_window.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/askpass/askpass_request.h"
#include "ssh/askpass/askpass_server.h"

#ifndef PELMAR_DESKTOP_BINARY
#error "PELMAR_DESKTOP_BINARY names the built desktop program"
#endif

namespace {

using namespace pelmar;
using namespace pelmar::app;

TEST(WindowRegistry, OneWindowPerValueAndRaisingTheOpenOne)
{
    WindowRegistry registry;
    int built = 0;
    registry.setFactory(WindowKind::workspace, [&built](const std::optional<Uuid> &) -> QWidget * {
        ++built;
        return new QMainWindow;
    });
    registry.setFactory(WindowKind::library, [](const std::optional<Uuid> &) -> QWidget * { return new QMainWindow; });
    const Uuid first = Uuid::random(), second = Uuid::random();

    QWidget *a = registry.open(WindowKind::workspace, first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->windowTitle(), "Database");
    EXPECT_EQ(a->size(), QSize(1280, 800));
    EXPECT_EQ(registry.open(WindowKind::workspace, first), a);
    QWidget *b = registry.open(WindowKind::workspace, second);
    EXPECT_NE(b, a);
    EXPECT_EQ(built, 2);
    // A group without a value opens nothing; a kind without a factory neither.
    EXPECT_EQ(registry.open(WindowKind::workspace), nullptr);
    EXPECT_EQ(registry.open(WindowKind::host, first), nullptr);
    // A single window ignores a value.
    QWidget *library = registry.open(WindowKind::library, first);
    EXPECT_EQ(registry.open(WindowKind::library), library);
    EXPECT_EQ(library->windowTitle(), "Pelmar");
    EXPECT_EQ(registry.openCount(), 3);

    a->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(registry.window(WindowKind::workspace, first), nullptr);
    EXPECT_EQ(registry.openCount(), 2);
    QWidget *again = registry.open(WindowKind::workspace, first);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(built, 3);
}

TEST(WindowRegistry, TitlesAndSizesOfEveryKind)
{
    EXPECT_EQ(windowSpec(WindowKind::library).defaultSize, QSize(1080, 680));
    EXPECT_EQ(windowSpec(WindowKind::files).title, "SFTP");
    EXPECT_EQ(windowSpec(WindowKind::files).defaultSize, QSize(1040, 680));
    EXPECT_EQ(windowSpec(WindowKind::host).title, "Server");
    EXPECT_EQ(windowSpec(WindowKind::host).defaultSize, QSize(1040, 720));
    EXPECT_TRUE(windowSpec(WindowKind::host).group);
    EXPECT_FALSE(windowSpec(WindowKind::syncMerge).group);
}

struct ShellFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<ApplicationShell> shell;
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        model =
            std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                       Keychain(std::make_shared<InMemorySecretStore>()));
        (void)model->settings().set("showMenuBarExtra", false);
        shell = std::make_unique<ApplicationShell>(*model);
    }
    void TearDown() override
    {
        shell.reset();
        model->shutDown().waitForFinished();
    }
};

TEST_F(ShellFixture, LibraryWindowOpensOffscreenWithItsMenus)
{
    shell->openLibrary();
    auto *library = qobject_cast<QMainWindow *>(shell->windows().window(WindowKind::library));
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(library));
    EXPECT_EQ(library->objectName(), "library.window");
    const auto actions = library->menuBar()->findChildren<QAction *>();
    const auto action = [&](const QString &id) -> QAction * {
        for (QAction *a : actions)
            if (a->objectName() == id)
                return a;
        return nullptr;
    };
    ASSERT_NE(action("window.library"), nullptr);
    EXPECT_TRUE(action("window.library")->isEnabled());
    EXPECT_EQ(action("window.library")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
    ASSERT_NE(action("file.newConnection"), nullptr);
    EXPECT_TRUE(action("file.newConnection")->isEnabled());
    // The server editor and the import from the ssh configuration are in.
    ASSERT_NE(action("file.newHost"), nullptr);
    EXPECT_TRUE(action("file.newHost")->isEnabled());
    ASSERT_NE(action("file.importSSH"), nullptr);
    EXPECT_TRUE(action("file.importSSH")->isEnabled());
    // No update checker, no update entry.
    EXPECT_EQ(action("app.updates"), nullptr);

    // "Questo computer" opens the one server window of this computer.
    shell->menus().trigger("window.thisComputer");
    shell->menus().trigger("window.thisComputer");
    QWidget *host = shell->windows().window(WindowKind::host, thisMacID());
    ASSERT_TRUE(qobject_cast<HostWindow *>(host));
    EXPECT_TRUE(host->windowTitle().startsWith("Questo computer")) << host->windowTitle().toStdString();
    EXPECT_EQ(shell->windows().openCount(), 2);

    // Ctrl+0 reopens the library after it was closed.
    library->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(shell->windows().window(WindowKind::library), nullptr);
    EXPECT_TRUE(shell->menus().trigger("window.library"));
    EXPECT_NE(shell->windows().window(WindowKind::library), nullptr);
}

TEST_F(ShellFixture, AboutCommandShowsTheAboutTab)
{
    shell->openSettings(QStringLiteral("mail"));
    auto *settings = qobject_cast<SettingsWindow *>(shell->windows().window(WindowKind::settings));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->tabs()->currentWidget()->property("settingsTab").toString(), "mail");
    EXPECT_TRUE(shell->menus().trigger("app.about"));
    EXPECT_EQ(shell->windows().window(WindowKind::settings), settings);
    EXPECT_EQ(settings->tabs()->currentWidget()->property("settingsTab").toString(), "about");
    EXPECT_NE(settings->findChild<QWidget *>("about.pane"), nullptr);
    // Choosing a tab by hand is remembered by the router.
    settings->tabs()->setCurrentIndex(0);
    EXPECT_EQ(shell->router().tab(), "general");
}

TEST_F(ShellFixture, LinksReachTheHandlerOrANotice)
{
    shell->openLibrary();
    QStringList delivered;
    QObject::connect(&shell->events(), &AppEvents::incomingLink, [&](const QString &url) { delivered << url; });
    shell->deliverLink("pelmar://library");
    EXPECT_TRUE(delivered.isEmpty());
    // The library window handles links while it is open.
    EXPECT_TRUE(shell->events().hasLinkHandler());
    shell->deliverLink("postgres://server/db");
    EXPECT_EQ(delivered, QStringList{"postgres://server/db"});
    EXPECT_NE(shell->windows().window(WindowKind::library)->findChild<QWidget *>("library.linkConfirm"), nullptr);
    shell->windows().window(WindowKind::library)->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(shell->events().hasLinkHandler());
}

// The real program in its own home and runtime folder, on the offscreen platform.
struct DesktopProcess : ::testing::Test {
    QTemporaryDir home;
    QTemporaryDir runtime;
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PELMAR_HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("PELMAR_ASKPASS");
        return env;
    }
    QString socket(const QString &data = {}) const
    {
        const std::filesystem::path folder = (data.isEmpty() ? home.path() : data).toStdString();
        return QString::fromStdString(
            InstanceChannel::socketPathFor(runtime.path().toStdString() + "/pelmar", folder / "data"));
    }
    int runSecond(const QStringList &arguments, QString *errors = nullptr) const
    {
        QProcess second;
        second.setProcessEnvironment(environment());
        second.start(PELMAR_DESKTOP_BINARY, arguments);
        if (!second.waitForFinished(10000)) {
            second.kill();
            second.waitForFinished();
            return -1;
        }
        if (errors)
            *errors = QString::fromUtf8(second.readAllStandardError());
        return second.exitCode();
    }
};

TEST_F(DesktopProcess, ASecondStartHandsItsLinkOrFileToTheFirst)
{
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess first;
    first.setProcessEnvironment(environment());
    first.start(PELMAR_DESKTOP_BINARY, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(socket()); }, 15000))
        << first.readAllStandardError().toStdString();
    // Owner only: the socket's folder is this user's 0700 runtime folder.
    EXPECT_EQ(std::filesystem::status(runtime.path().toStdString() + "/pelmar").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    const QString share = home.path() + "/ricevuto.pelmar";
    std::ofstream(share.toStdString()) << "{}";
    EXPECT_EQ(runSecond({"pelmar://library"}), 0);
    EXPECT_EQ(runSecond({}), 0);
    EXPECT_EQ(runSecond({"postgres://utente@server/db"}), 0);
    EXPECT_EQ(runSecond({share}), 0);
    QString errors;
    EXPECT_EQ(runSecond({"http://altrove.example"}, &errors), 1);
    EXPECT_TRUE(errors.contains("non ha accettato")) << errors.toStdString();
    // A refused link is not echoed: it may carry a password.
    EXPECT_EQ(runSecond({"ftp://utente:segreto%2Fx@altrove.example/x"}, &errors), 1);
    EXPECT_TRUE(errors.contains("non ha accettato")) << errors.toStdString();
    EXPECT_FALSE(errors.contains("segreto")) << errors.toStdString();
    EXPECT_EQ(runSecond({home.path()}), 1); // a folder is no file
    EXPECT_EQ(runSecond({home.path() + "/manca.db"}), 1);

    // A peer that sends a frame larger than any link is dropped without an answer it can use.
    QLocalSocket hostile;
    hostile.connectToServer(socket());
    ASSERT_TRUE(hostile.waitForConnected(3000));
    hostile.write("99999999\n");
    hostile.waitForBytesWritten(1000);
    ASSERT_TRUE(hostile.waitForReadyRead(3000));
    EXPECT_EQ(hostile.readAll(), QByteArray("0"));

    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    if (!first.waitForFinished(10000))
        first.kill();
}

// A start on another data folder is a program of its own: it answers on a socket of its own and
// keeps running, and a start on the first one's folder still reaches the first.
// Started on a database link that carries a password (as a browser or xdg-open starts it), the
// program takes the link out of its arguments before it acts at all: /proc/PID/cmdline, which
// every local user reads, no longer holds it once the program hands the link on, whole, to the
// program already running (here a socket of the test's that reads /proc while the start waits).
TEST_F(DesktopProcess, APasswordInTheLinkLeavesTheProgramsArguments)
{
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_EQ(::mkdir((runtime.path() + "/pelmar").toUtf8().constData(), 0700), 0);
    const std::string path = socket().toStdString();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    const std::string secret = "sekret-Pw-4711";
    const QStringList starts[] = {
        {QString::fromStdString("postgresql://ada:" + secret + "@127.0.0.1:1/shop")},
        {"-platform", "offscreen", "--", QString::fromStdString("mysql://ada:" + secret + "@db.example/x?y=1")},
    };
    for (const QStringList &arguments : starts) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        QProcess program;
        program.setProcessEnvironment(environment());
        program.start(PELMAR_DESKTOP_BINARY, arguments);
        ASSERT_TRUE(program.waitForStarted(10000));
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << "the program never handed its link on";
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);

        std::ifstream cmdlineFile("/proc/" + std::to_string(program.processId()) + "/cmdline", std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(cmdlineFile), {}};
        EXPECT_FALSE(cmdline.empty());
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("ada"), std::string::npos) << cmdline;

        // The link it hands on is whole.
        std::string frame;
        char buffer[4096];
        for (pollfd readable{peer, POLLIN, 0};
             frame.find(secret) == std::string::npos && ::poll(&readable, 1, 10000) == 1;) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            frame.append(buffer, std::size_t(n));
        }
        EXPECT_NE(frame.find(arguments.back().toStdString()), std::string::npos) << frame;
        ASSERT_EQ(::send(peer, "1", 1, MSG_NOSIGNAL), 1);
        ::close(peer);
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitCode(), 0);
    }
    ::close(listener);
}

TEST_F(DesktopProcess, AStartOnAnotherDataFolderRunsOnItsOwn)
{
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess first;
    first.setProcessEnvironment(environment());
    first.start(PELMAR_DESKTOP_BINARY, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(socket()); }, 15000));

    QTemporaryDir otherHome;
    QProcessEnvironment other = environment();
    other.insert("PELMAR_HOME", otherHome.path());
    QProcess second;
    second.setProcessEnvironment(other);
    second.start(PELMAR_DESKTOP_BINARY, {});
    ASSERT_TRUE(second.waitForStarted(10000));
    EXPECT_NE(socket(otherHome.path()), socket());
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(socket(otherHome.path())); }, 15000))
        << second.readAllStandardError().toStdString();
    EXPECT_EQ(second.state(), QProcess::Running) << "not handed off to the program of other data";
    EXPECT_EQ(runSecond({"pelmar://library"}), 0);
    for (QProcess *process : {&second, &first}) {
        process->terminate();
        if (!process->waitForFinished(10000))
            process->kill();
    }
}

TEST_F(DesktopProcess, AStaleSocketIsReplacedByTheNextStart)
{
    std::filesystem::create_directories(runtime.path().toStdString() + "/pelmar");
    std::filesystem::permissions(runtime.path().toStdString() + "/pelmar", std::filesystem::perms::owner_all);
    {
        // A socket file that nobody listens on any more.
        QLocalServer dead;
        ASSERT_TRUE(dead.listen(socket()));
        dead.close();
        std::ofstream(socket().toStdString()); // leaves a file where the socket was
    }
    QProcess first;
    first.setProcessEnvironment(environment());
    first.start(PELMAR_DESKTOP_BINARY, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // The stale file gives way to the first start's own socket.
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::is_socket(socket().toStdString()); }, 20000));
    EXPECT_EQ(runSecond({"pelmar://library"}), 0);
    first.terminate();
    if (!first.waitForFinished(10000))
        first.kill();
}

// The first start's socket is made while Qt sets up, then taken by the channel, which answers
// on it; one never taken goes with its maker, and one made where another program already
// answers is none, and leaves that program's socket in place.
TEST(InstanceChannelAhead, TakenByTheChannelOrRemovedWithItsMaker)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string path = folder.path().toStdString() + "/desktop.sock";
    {
        const InstanceChannel::ListeningAhead notTaken(path);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));

    InstanceChannel::ListeningAhead ahead(path);
    InstanceChannel channel;
    QStringList received;
    QObject::connect(&channel, &InstanceChannel::received, [&](const QString &url) { received << url; });
    ASSERT_TRUE(channel.listen(QString::fromStdString(path), &ahead));
    EXPECT_TRUE(std::filesystem::is_socket(path));
    auto handOff = std::async(std::launch::async, [&] { return InstanceChannel::handOff(path, "pelmar://library"); });
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return handOff.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    EXPECT_EQ(handOff.get(), InstanceChannel::HandOff::delivered);
    EXPECT_EQ(received, QStringList{"pelmar://library"});

    {
        InstanceChannel::ListeningAhead refused(path);
        InstanceChannel second;
        EXPECT_FALSE(second.listen(QString::fromStdString(path), &refused));
    }
    EXPECT_TRUE(std::filesystem::is_socket(path));
    auto stillHere = std::async(std::launch::async, [&] { return InstanceChannel::handOff(path, ""); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return stillHere.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    EXPECT_EQ(stillHere.get(), InstanceChannel::HandOff::delivered);
    EXPECT_EQ(received, (QStringList{"pelmar://library", ""}));

    // A program that begins to quit lets go of its socket at once: the next start finds no
    // program to hand off to and listens there itself, while the first still winds down.
    channel.stopListening();
    EXPECT_FALSE(channel.isListening());
    EXPECT_EQ(InstanceChannel::handOff(path, "pelmar://library"), InstanceChannel::HandOff::noInstance);
    InstanceChannel next;
    EXPECT_TRUE(next.listen(QString::fromStdString(path)));
    EXPECT_TRUE(next.isListening());
}

TEST_F(DesktopProcess, AskpassModeNeedsNoDisplay)
{
    const std::string path = runtime.path().toStdString() + "/askpass.sock";
    const std::string token = "token-di-prova";
    AskpassServer server(
        path,
        [](const AskpassRequest &request) -> std::optional<std::string> {
            if (request.prompt.find("password") != std::string::npos)
                return "segreto";
            return std::nullopt;
        },
        token);
    ASSERT_TRUE(server.start().hasValue());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("PELMAR_ASKPASS", "1");
    env.insert("PELMAR_ASKPASS_SOCKET", QString::fromStdString(path));
    env.insert("PELMAR_ASKPASS_HOST", QString::fromStdString(Uuid::random().text()));
    env.insert("PELMAR_ASKPASS_TOKEN", QString::fromStdString(token));
    const auto run = [&](const QString &prompt, QByteArray *out) {
        QProcess helper;
        helper.setProcessEnvironment(env);
        helper.start(PELMAR_DESKTOP_BINARY, {prompt});
        EXPECT_TRUE(helper.waitForFinished(10000));
        *out = helper.readAllStandardOutput();
        return helper.exitCode();
    };
    QByteArray out;
    EXPECT_EQ(run("deploy@web's password:", &out), 0);
    EXPECT_EQ(out.trimmed(), QByteArray("segreto"));
    EXPECT_EQ(run("Enter passphrase for key:", &out), 1);
    EXPECT_TRUE(out.isEmpty());
    server.stop();
}

// Tooltips carry names from servers and files: while the shell lives, one that looks like markup
// is shown as spelt wherever it hangs (a button, a tree's row, a menu entry, a tab); a plain one
// is left to Qt. What the tip shows is read back as the text a person sees.
TEST_F(ShellFixture, TooltipsShowOutsideTextAsSpelt)
{
    const QString hostile = QStringLiteral("<b>prod</b> & <i>x</i>\n<span style=\"font-size:1px\">y</span>");
    QWidget window;
    window.resize(400, 300);
    auto *button = new QToolButton(&window);
    button->setGeometry(0, 0, 40, 20);
    auto *tree = new QTreeView(&window);
    tree->setGeometry(0, 30, 200, 100);
    QStandardItemModel rows;
    auto *row = new QStandardItem(QStringLiteral("t"));
    rows.appendRow(row);
    tree->setModel(&rows);
    auto *tabs = new QTabBar(&window);
    tabs->setGeometry(0, 140, 200, 30);
    tabs->addTab(QStringLiteral("a"));
    QMenu menu;
    menu.setToolTipsVisible(true);
    QAction *entry = menu.addAction(QStringLiteral("Apri"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    menu.popup(window.mapToGlobal(QPoint(250, 10)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));

    const auto shown = [](QWidget *target, QPoint at) {
        QToolTip::hideText();
        QHelpEvent help(QEvent::ToolTip, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &help);
        if (!QToolTip::isVisible())
            return QString();
        // The tip's label reads its text as Qt's automatic format does.
        const QString text = QToolTip::text();
        if (!Qt::mightBeRichText(text))
            return text;
        QTextDocument seen;
        seen.setHtml(text);
        return seen.toPlainText();
    };
    const QPoint rowAt = tree->visualRect(rows.index(0, 0)).center();
    const QPoint tabAt = tabs->tabRect(0).center();
    const QPoint entryAt = menu.actionGeometry(entry).center();
    for (const QString &tip : {hostile, QStringLiteral("P&L <fine>")}) {
        SCOPED_TRACE(tip.toStdString());
        button->setToolTip(tip);
        row->setToolTip(tip);
        tabs->setTabToolTip(0, tip);
        entry->setToolTip(tip);
        EXPECT_EQ(shown(button, QPoint(5, 5)), tip);
        EXPECT_EQ(shown(tree->viewport(), rowAt), tip);
        EXPECT_EQ(shown(tabs, tabAt), tip);
        EXPECT_EQ(shown(&menu, entryAt), tip);
    }

    // Qt's own handling stays for a plain tip.
    button->setToolTip(QStringLiteral("Apri il server"));
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), button->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(button, &help);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Apri il server"));
    QToolTip::hideText();
}

} // namespace
