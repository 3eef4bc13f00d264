// The SFTP access menus from the user's side: the file browser's toolbar menu lists the server's
// logins with a user of their own as the library's menus do, opens the chosen login's window, and
// its last entry brings up the new access sheet, which refuses what ssh or SFTP would misread and
// saves an access that the library and the menu then show; on the test sshd, the whole road from
// the server window's files through "Prova SFTP" to the new login's own window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "app/files/file_browser_view.h"
#include "app/library/library_window.h"
#include "app/library/server_collection.h"
#include "app/library/server_grid_view.h"
#include "app/remote_files/file_access_editor.h"
#include "app/remote_files/sftp_access_menu.h"
#include "app/files/sftp_window.h"
#include "app/server/host_window.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "app/shell/application_shell.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/session/ssh_manager.h"
#include "tests/app/file_browser_fixture.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/support/popup_menus.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using test::readMenu;
using test::shownTitles;

SSHFileAccess login(const std::string &name, const std::string &user)
{
    SSHFileAccess access;
    access.id = Uuid::random();
    access.name = name;
    access.username = user;
    return access;
}

QStringList chooseInMenu(QToolButton *button, const QString &entry = {})
{
    return readMenu([button] { QTest::mouseClick(button, Qt::LeftButton); }, entry);
}

struct SFTPAccessMenuTest : ::testing::Test {
    test::TemporaryFolder temp;
    fs::path server = temp.path / "server";
    fs::path computer = temp.path / "computer";
    std::unique_ptr<AppModel> app;
    SSHHostProfile host;
    SSHFileAccess site = login("Sito", "brindolo");
    std::vector<std::pair<WindowKind, std::optional<Uuid>>> opened;
    std::unique_ptr<FileBrowserView> view;

    void SetUp() override
    {
        fs::create_directories(server);
        fs::create_directories(computer);
        app = std::make_unique<AppModel>(AppModel::Files{temp.path / "library.json", temp.path / "settings.json",
                                                         temp.path / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        (void)app->settings().set("showMenuBarExtra", false);
        host.id = Uuid::random();
        host.name = "web-01";
        host.hostname = "web-01.example.com";
        host.username = "deploy";
        // The server's own account is no login of its own: it is not listed.
        host.fileAccesses = {site, login("Come il server", "")};
        app->library().saveHost(host);
        (void)app->settings().set("files." + host.id.text() + ".remote", Json(server.string()));
        (void)app->settings().set("files." + host.id.text() + ".local", Json(computer.string()));
    }

    void TearDown() override
    {
        view.reset();
        app->shutDown().waitForFinished();
    }

    void open(const std::optional<SSHFileAccess> &access = std::nullopt)
    {
        view = std::make_unique<FileBrowserView>(app->settings(), host, access,
                                                 filetest::pipesServices(temp.path / "previews"));
        view->setLibrary(*app, [this](WindowKind kind, const std::optional<Uuid> &value) {
            opened.emplace_back(kind, value);
        });
        view->resize(1000, 640);
        view->show();
        ASSERT_TRUE(filetest::settled(view->model()));
    }

    QToolButton *accessButton() { return view->findChild<QToolButton *>(QStringLiteral("files.sftp")); }
    // The toolbar lays its items out on its next turn: waits for the button to be `shown` or not.
    bool accessMenuShown(bool shown = true)
    {
        auto *toolbar = view->findChild<QToolBar *>(QStringLiteral("files.toolbar"));
        return QTest::qWaitFor([&] { return accessButton() && accessButton()->isVisibleTo(toolbar) == shown; }, 5000);
    }
};

TEST_F(SFTPAccessMenuTest, TheLibrarysServerMenuAndTheBrowsersShareTheirItems)
{
    SSHFileAccess staging = login("Staging", "brindolo");
    SSHFileAccess logs = login("Log", "logreader");
    host.fileAccesses = {site, login("", "  "), staging, logs};
    using Kind = SFTPAccessMenuItems::Item::Kind;
    const std::vector<SFTPAccessMenuItems::Item> expected = {
        {Kind::open, "SFTP: brindolo (Sito)", site},
        {Kind::open, "SFTP: brindolo (Staging)", staging},
        {Kind::open, "SFTP: logreader", logs},
        {},
        {Kind::add, "Aggiungi accesso SFTP", std::nullopt},
    };
    EXPECT_EQ(SFTPAccessMenuItems(host).items, expected);

    // The library's server menu shows the same items between its own dividers.
    const HostMenu menu = buildHostMenu({host, false, false, {LibrarySheet::Kind::editAccess}});
    QStringList library;
    for (const HostMenuEntry &entry : menu.entries)
        if (entry.action == HostMenuEntry::Action::openAccess || entry.action == HostMenuEntry::Action::addAccess)
            library << entry.title;
    EXPECT_EQ(library, (QStringList{"SFTP: brindolo (Sito)", "SFTP: brindolo (Staging)", "SFTP: logreader",
                                    "Aggiungi accesso SFTP"}));

    // Without logins of their own: the one entry that adds one, no divider.
    host.fileAccesses = {login("Come il server", "")};
    EXPECT_EQ(SFTPAccessMenuItems(host).items, (std::vector<SFTPAccessMenuItems::Item>{expected.back()}));
}

TEST_F(SFTPAccessMenuTest, TheToolbarMenuOpensTheChosenLoginsWindow)
{
    open();
    ASSERT_TRUE(accessMenuShown());
    EXPECT_EQ(accessButton()->text(), "SFTP");
    EXPECT_EQ(accessButton()->toolTip(), "Accedi con un utente SFTP del server, o aggiungine uno");
    EXPECT_EQ(chooseInMenu(accessButton(), "SFTP: brindolo"),
              (QStringList{"SFTP: brindolo", "—", "Aggiungi accesso SFTP"}));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::files, std::optional<Uuid>(site.id)}));

    // Read from the library at each opening: a login added elsewhere is there at once.
    const SSHFileAccess logs = login("Log", "logreader");
    host.fileAccesses.push_back(logs);
    app->library().saveHost(host);
    EXPECT_EQ(chooseInMenu(accessButton()), (QStringList{"SFTP: brindolo", "SFTP: logreader", "—", "Aggiungi accesso SFTP"}));

    // A server gone from the library has no menu; the browser goes on with its copy.
    app->library().deleteHosts({host.id});
    EXPECT_TRUE(accessMenuShown(false));
    app->library().saveHost(host);
    EXPECT_TRUE(accessMenuShown());

    // A browser that is itself one login's has none.
    open(site);
    EXPECT_TRUE(accessMenuShown(false));
}

// Login names come from the library (synced, imported): an "&" in one is shown and never becomes
// a key, in the browser's menu and in the library window's server menu alike.
TEST_F(SFTPAccessMenuTest, AnAmpersandInALoginsNameIsShownAndNamesNoKey)
{
    host.fileAccesses = {site, login("Sito & Blog", "brindolo")};
    app->library().saveHost(host);
    open();
    EXPECT_EQ(shownTitles(chooseInMenu(accessButton())),
              (QStringList{"SFTP: brindolo (Sito)", "SFTP: brindolo (Sito & Blog)", "—", "Aggiungi accesso SFTP"}));

    AppEvents events;
    LibraryWindow library(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
    library.resize(1100, 700);
    library.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&library));
    auto *sidebar = library.findChild<QListView *>(QStringLiteral("library.sidebar"));
    ASSERT_TRUE(sidebar);
    // The servers' "Tutti" comes first.
    const auto rows = sidebar->model()->match(sidebar->model()->index(0, 0), Qt::DisplayRole, QStringLiteral("Tutti"));
    ASSERT_FALSE(rows.isEmpty());
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualRect(rows[0]).center());
    auto *servers = library.findChild<ServerGridView *>(QStringLiteral("library.servers"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return servers && servers->isVisible() && !servers->items().empty(); }));
    std::optional<std::size_t> card;
    for (std::size_t i = 0; i < servers->items().size(); ++i)
        if (servers->items()[i].host && servers->items()[i].host->id == host.id)
            card = i;
    ASSERT_TRUE(card);
    const QPoint at = servers->cardRect(*card).center();
    const QStringList menu = shownTitles(readMenu([&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, servers->viewport()->mapToGlobal(at));
        QApplication::sendEvent(servers->viewport(), &event);
    }));
    EXPECT_TRUE(menu.contains("SFTP: brindolo (Sito & Blog)")) << menu.join(", ").toStdString();
}

TEST_F(SFTPAccessMenuTest, TheNewAccessSheetRefusesMisreadValuesAndSavesWhatItShows)
{
    open();
    chooseInMenu(accessButton(), "Aggiungi accesso SFTP");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->newAccessSheet() && view->newAccessSheet()->isVisible(); }));
    FileAccessEditor *sheet = view->newAccessSheet();
    auto *confirm = sheet->findChild<QPushButton *>(QStringLiteral("accessEditor.confirm"));
    auto *user = sheet->findChild<QLineEdit *>(QStringLiteral("accessEditor.user"));
    auto *folder = sheet->findChild<QLineEdit *>(QStringLiteral("accessEditor.remoteFolder"));
    auto *userProblem = sheet->findChild<QLabel *>(QStringLiteral("accessEditor.userProblem"));
    auto *folderProblem = sheet->findChild<QLabel *>(QStringLiteral("accessEditor.remoteFolderProblem"));
    EXPECT_EQ(confirm->text(), "Aggiungi");
    EXPECT_TRUE(sheet->findChild<QLineEdit *>(QStringLiteral("accessEditor.name"))->text().isEmpty());
    EXPECT_EQ(user->placeholderText(), "Account SSH (deploy)");
    EXPECT_FALSE(userProblem->isVisibleTo(sheet));
    EXPECT_FALSE(folderProblem->isVisibleTo(sheet));

    QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("accessEditor.name")), "Log");
    // A user that ssh would read as an option, or a shell as a command, is refused with a reason.
    struct Case {
        const char *typed;
        const char *problem;
    };
    for (const Case &c : {Case{"-oProxyCommand=touch", "Il campo «Utente» inizia con «-»."},
                          Case{"log;reboot", "Il campo «Utente» contiene spazi o caratteri speciali della shell."}}) {
        user->selectAll();
        QTest::keyClicks(user, QString::fromUtf8(c.typed));
        EXPECT_TRUE(userProblem->isVisibleTo(sheet)) << c.typed;
        EXPECT_EQ(userProblem->text(), QString::fromUtf8(c.problem));
        EXPECT_FALSE(confirm->isEnabled()) << c.typed;
    }
    user->selectAll();
    QTest::keyClicks(user, "logreader");
    EXPECT_FALSE(userProblem->isVisibleTo(sheet));
    EXPECT_TRUE(confirm->isEnabled());

    // A folder pasted with a line break in it is not sent to the server.
    QApplication::clipboard()->setText(QStringLiteral("/var/log\nrm"));
    folder->setFocus();
    QTest::keyClick(folder, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(folder->text().contains(QLatin1Char('\n'))) << folder->text().toStdString();
    EXPECT_TRUE(folderProblem->isVisibleTo(sheet));
    EXPECT_EQ(folderProblem->text(), "Il percorso contiene caratteri di controllo o un a capo.");
    EXPECT_FALSE(confirm->isEnabled());
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(app->library().host(host.id)->fileAccesses.size(), 2u) << "nothing saved while refused";
    folder->selectAll();
    QTest::keyClicks(folder, "  /var/log ");
    EXPECT_FALSE(folderProblem->isVisibleTo(sheet));

    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->newAccessSheet(); }));
    const auto saved = app->library().host(host.id);
    ASSERT_EQ(saved->fileAccesses.size(), 3u);
    const SSHFileAccess &made = saved->fileAccesses.back();
    EXPECT_EQ(made.name, "Log");
    EXPECT_EQ(made.username, "logreader");
    EXPECT_EQ(made.remoteFolder, "/var/log");
    EXPECT_EQ(chooseInMenu(accessButton(), "SFTP: logreader"),
              (QStringList{"SFTP: brindolo", "SFTP: logreader", "—", "Aggiungi accesso SFTP"}));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::files, std::optional<Uuid>(made.id)}));

    // "Annulla" saves nothing.
    chooseInMenu(accessButton(), "Aggiungi accesso SFTP");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->newAccessSheet() && view->newAccessSheet()->isVisible(); }));
    QTest::keyClicks(view->newAccessSheet()->findChild<QLineEdit *>(QStringLiteral("accessEditor.user")), "altro");
    QTest::mouseClick(view->newAccessSheet()->findChild<QPushButton *>(QStringLiteral("accessEditor.cancel")),
                      Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->newAccessSheet(); }));
    EXPECT_EQ(app->library().host(host.id)->fileAccesses.size(), 3u);
}

// The road on the test sshd: the server window's files, "SFTP" → "Aggiungi accesso SFTP", a new
// login tested with "Prova SFTP" and added, then chosen in the menu: its own window browses the
// server as that login.
TEST(SFTPAccessMenuJourneyTest, ANewLoginIsTestedAddedAndOpenedFromTheServerWindow)
{
    test::SSHTestServer sshServer;
    ASSERT_TRUE(sshServer.load());
    const std::string control = test::freshFolder("SFTPAccessMenu");
    auto master = SSHMaster::create(sshServer.keyDestination(sshServer.knownHostsCopy(control)));
    test::TemporaryFolder temp;
    fs::create_directories(temp.path / "computer");
    AppModel app(AppModel::Files{temp.path / "library.json", temp.path / "settings.json", temp.path / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    (void)app.settings().set("showMenuBarExtra", false);
    const SSHHostProfile host = filetest::savePinnedServer(app, master, temp.path / "computer");
    {
        ApplicationShell shell(app);
        app.requestFilesSection(host.id);
        auto *window = qobject_cast<HostWindow *>(shell.windows().open(WindowKind::host, host.id));
        ASSERT_TRUE(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        FileBrowserView *browser = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (browser = qobject_cast<FileBrowserView *>(window->currentPane())); }));
        ASSERT_TRUE(filetest::settled(browser->model(), 60000));
        auto *button = browser->findChild<QToolButton *>(QStringLiteral("files.sftp"));
        ASSERT_TRUE(button && button->isVisible());
        EXPECT_EQ(chooseInMenu(button, "Aggiungi accesso SFTP"), (QStringList{"Aggiungi accesso SFTP"}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return browser->newAccessSheet() && browser->newAccessSheet()->isVisible(); }));
        FileAccessEditor *sheet = browser->newAccessSheet();
        // The new login reaches the test server through the test's known hosts and key.
        SSHManager::shared().pin(master, sheet->model().access().id);
        QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("accessEditor.name")), "Sito");
        QTest::keyClicks(sheet->findChild<QLineEdit *>(QStringLiteral("accessEditor.user")),
                         QString::fromStdString(sshServer.user));
        QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("accessEditor.test.run")), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model().sftpTest().isRunning(); }, 60000));
        ASSERT_EQ(sheet->model().sftpTest().kind, TestState::Kind::success) << sheet->model().sftpTest().text.toStdString();
        EXPECT_TRUE(sheet->model().sftpTest().text.startsWith(QString::fromStdString(sshServer.user + " · /")))
            << sheet->model().sftpTest().text.toStdString();
        const Uuid accessID = sheet->model().access().id;
        QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("accessEditor.confirm")), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !browser->newAccessSheet(); }));
        ASSERT_EQ(app.library().host(host.id)->fileAccesses.size(), 1u);

        const QString entry = QString::fromStdString("SFTP: " + sshServer.user);
        EXPECT_EQ(chooseInMenu(button, entry), (QStringList{entry, "—", "Aggiungi accesso SFTP"}));
        auto *sftp = qobject_cast<SFTPWindow *>(shell.windows().window(WindowKind::files, accessID));
        ASSERT_TRUE(sftp);
        EXPECT_EQ(sftp->windowTitle(), QString::fromStdString("Sito — SFTP · " + sshServer.user + "@localhost"));
        ASSERT_TRUE(sftp->browser());
        ASSERT_TRUE(filetest::settled(sftp->browser()->model(), 60000));
        ASSERT_FALSE(sftp->browser()->model().remote().error()) << sftp->browser()->model().remote().error()->toStdString();
        EXPECT_FALSE(sftp->browser()->model().remote().path().empty());
        sftp->close();
        window->close();
    }
    app.shutDown().waitForFinished();
    master->disconnect();
}

} // namespace
} // namespace pelmar::app
