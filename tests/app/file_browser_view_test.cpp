// The file browser's window offscreen, driven by object names, with its server side on the real
// sftp-server over pipes: rename in place with the keyboard, a copy by key, a drop between the
// panes, the context menu's entries, the conflict question's own box, and the transfer strip; and
// the server window's "File" section browsing its server through the test sshd.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/files/file_browser_view.h"
#include "app/files/file_pane_item_model.h"
#include "app/files/file_pane_view.h"
#include "app/server/host_window.h"
#include "app/shell/app_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/app/file_browser_fixture.h"
#include "core/settings/settings_store.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_manager.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;

using filetest::writeFile;

struct FileBrowserViewTest : ::testing::Test {
    test::TemporaryFolder temp;
    fs::path server = temp.path / "server";
    fs::path computer = temp.path / "computer";
    SettingsStore settings{temp.path / "settings.json"};
    SSHHostProfile host;
    std::unique_ptr<FileBrowserView> view;

    void open(bool ownQuestions = false)
    {
        fs::create_directories(server);
        fs::create_directories(computer);
        host.id = Uuid::random();
        host.name = "prova";
        (void)settings.set("files." + host.id.text() + ".remote", Json(server.string()));
        (void)settings.set("files." + host.id.text() + ".local", Json(computer.string()));
        FileBrowserModel::Services services = filetest::pipesServices(temp.path / "previews");
        if (!ownQuestions)
            services.askConflict = [](const ConflictQuestion &) { return ConflictAnswer{ConflictChoice::replace, true}; };
        view = std::make_unique<FileBrowserView>(settings, host, std::nullopt, services);
        view->resize(1000, 640);
        view->show();
        ASSERT_TRUE(settled());
    }
    bool settled() { return filetest::settled(view->model()); }
    QTreeView *outline(const char *side)
    {
        return view->findChild<QTreeView *>(QStringLiteral("files.%1.outline").arg(QLatin1String(side)));
    }
    void select(QTreeView *tree, const std::string &path)
    {
        auto *model = static_cast<FilePaneItemModel *>(tree->model());
        const QModelIndex index = model->indexOf(path);
        ASSERT_TRUE(index.isValid()) << path;
        tree->setFocus();
        tree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
};

TEST_F(FileBrowserViewTest, RenamesInPlaceWithTheKeyboard)
{
    writeFile(server / "old.txt", "x");
    open();
    QTreeView *tree = outline("remote");
    ASSERT_TRUE(tree);
    select(tree, (server / "old.txt").string());
    QTest::keyClick(tree, Qt::Key_Return);
    auto *editor = tree->findChild<QLineEdit *>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = tree->findChild<QLineEdit *>()) && editor->isVisible(); }));
    editor->selectAll();
    QTest::keyClicks(editor, "new.txt");
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(server / "new.txt"); }, 30000));
    ASSERT_TRUE(settled());
    EXPECT_FALSE(fs::exists(server / "old.txt"));
    // The renamed entry is selected again after the reload.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model().remote().selection().size() == 1; }, 30000));
    EXPECT_EQ(view->model().remote().selection()[0].name, "new.txt");
    auto *footer = view->findChild<QLabel *>(QStringLiteral("files.remote.footer"));
    EXPECT_EQ(footer->text(), QString("1 elemento"));
}

TEST_F(FileBrowserViewTest, CopiesByKeyAndByDropBetweenThePanes)
{
    writeFile(server / "down.txt", "down");
    writeFile(computer / "up.txt", "up");
    open();
    select(outline("remote"), (server / "down.txt").string());
    QTest::keyClick(outline("remote"), Qt::Key_Right, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(computer / "down.txt"); }, 30000));

    // A drag from this computer's pane dropped on the server pane: an upload into its folder.
    auto *localModel = static_cast<FilePaneItemModel *>(outline("local")->model());
    std::unique_ptr<QMimeData> dragged(localModel->mimeFor({view->model().local().raw()[0]}));
    auto *remoteModel = static_cast<FilePaneItemModel *>(outline("remote")->model());
    ASSERT_TRUE(remoteModel->canDropMimeData(dragged.get(), Qt::CopyAction, -1, -1, {}));
    remoteModel->dropMimeData(dragged.get(), Qt::CopyAction, -1, -1, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(server / "up.txt"); }, 30000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(view->model().queue()->items().size(), 2u);
    // The strip shows both transfers as done.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto states = view->findChildren<QLabel *>(QStringLiteral("files.transfer.state"));
            return states.size() == 2 && states[0]->text() == "Completato" && states[1]->text() == "Completato";
        },
        30000));

    // Items of another server and device files are refused.
    QMimeData foreign;
    foreign.setData(remotePathsMimeType, QByteArray::fromStdString(Uuid::random().text() + "\n/etc/passwd\n"));
    EXPECT_FALSE(localModel->canDropMimeData(&foreign, Qt::CopyAction, -1, -1, {}));
    QMimeData device;
    device.setUrls({QUrl::fromLocalFile("/dev/null")});
    EXPECT_FALSE(remoteModel->canDropMimeData(&device, Qt::CopyAction, -1, -1, {}));
}

TEST_F(FileBrowserViewTest, TheContextMenuAndTheConflictQuestion)
{
    writeFile(server / "a.txt", "server");
    writeFile(computer / "a.txt", "computer");
    open(true);
    auto &pane = view->pane(true);
    select(outline("remote"), (server / "a.txt").string());
    QMenu menu;
    pane.fillMenu(menu);
    QStringList titles;
    for (QAction *action : menu.actions())
        if (!action->isSeparator())
            titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Apri", "Anteprima", "Modifica", "Modifica con", "Mostra info e permessi", "Copia sul computer",
                                   "Sposta sul computer", "Copia", "Incolla qui", "Rinomina", "Nuova cartella",
                                   "Elimina", "Copia percorso", "Vai alla cartella", "Sincronizza le due cartelle",
                                   "Mostra file invisibili", "Aggiorna"}));
    for (QAction *action : menu.actions()) {
        if (action->text() == "Modifica" || action->text() == "Sincronizza le due cartelle") {
            EXPECT_TRUE(action->isEnabled());
        }
    }

    // The question names the file and its folder; "Salta" leaves this computer's copy alone.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->findChild<QMessageBox *>("files.conflictQuestion"); }));
        auto *box = view->findChild<QMessageBox *>("files.conflictQuestion");
        EXPECT_EQ(box->text(), QString("«a.txt» esiste già in «computer»."));
        for (QAbstractButton *button : box->buttons())
            if (button->text() == "Salta")
                button->click();
    });
    pane.perform(FileCommand::copy);
    ASSERT_TRUE(settled());
    EXPECT_EQ(view->model().queue()->items().size(), 1u);
    std::ifstream in(computer / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "computer");
}


// The window through the test sshd, as a user goes: a folder dropped on the server pane goes up,
// a file sent down with the key comes back, and the strip shows both transfers finished.
TEST(FileBrowserViewJourneyTest, UploadsByDropAndDownloadsByKeyThroughTheTestServer)
{
    test::SSHTestServer sshServer;
    ASSERT_TRUE(sshServer.load());
    const std::string control = test::freshFolder("FileBrowserViewJourney");
    auto master = SSHMaster::create(sshServer.keyDestination(sshServer.knownHostsCopy(control)));
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "prova";
    SSHManager::shared().pin(master, host.id);
    test::TemporaryFolder temp;
    const fs::path computer = temp.path / "computer";
    writeFile(computer / "site/index.html", "<h1>ciao</h1>");
    writeFile(computer / "site/css/style.css", "body{}");
    SettingsStore settings{temp.path / "settings.json"};
    (void)settings.set("files." + host.id.text() + ".local", Json(computer.string()));
    FileBrowserModel::Services services;
    services.previewRoot = (temp.path / "previews").string();
    services.confirmDelete = [](const DeleteQuestion &) { return true; };
    FileBrowserView view(settings, host, std::nullopt, services);
    view.resize(1000, 640);
    view.show();
    auto &model = view.model();
    auto settled = [&] { return filetest::settled(model, 60000); };
    ASSERT_TRUE(settled());
    ASSERT_FALSE(model.remote().error()) << model.remote().error()->toStdString();
    model.newFolder(FileSide::remote);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.remote().renameToken() == 1; }, 60000));
    const std::string work = *model.remote().renameTarget();
    model.remote().navigate(work, true);
    ASSERT_TRUE(settled());

    auto *remoteTree = view.findChild<QTreeView *>("files.remote.outline");
    auto *localTree = view.findChild<QTreeView *>("files.local.outline");
    auto *localModel = static_cast<FilePaneItemModel *>(localTree->model());
    std::unique_ptr<QMimeData> dragged(localModel->mimeFor({model.local().raw()[0]}));
    static_cast<FilePaneItemModel *>(remoteTree->model())->dropMimeData(dragged.get(), Qt::CopyAction, -1, -1, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.remote().raw().size() == 1u; }, 60000));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model.remote().raw()[0].isDirectory);

    model.remote().navigate(work + "/site", true);
    ASSERT_TRUE(settled());
    fs::remove_all(computer / "site");
    model.local().reload();
    ASSERT_TRUE(settled());
    auto *remoteModel = static_cast<FilePaneItemModel *>(remoteTree->model());
    remoteTree->setFocus();
    remoteTree->selectionModel()->setCurrentIndex(remoteModel->indexOf(work + "/site/index.html"),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QTest::keyClick(remoteTree, Qt::Key_Right, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(computer / "index.html"); }, 60000));
    ASSERT_TRUE(settled());
    std::ifstream in(computer / "index.html");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<h1>ciao</h1>");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto states = view.findChildren<QLabel *>(QStringLiteral("files.transfer.state"));
            return states.size() == 2 && states[0]->text() == "Completato" && states[1]->text() == "Completato";
        },
        60000));

    // The server copy goes, and the window closes its channels.
    model.remote().goUp();
    ASSERT_TRUE(settled());
    model.remote().goUp();
    ASSERT_TRUE(settled());
    for (const auto &item : model.remote().raw())
        if (item.path == work)
            model.remove({item}, FileSide::remote);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(view.confirmClose());
    master->disconnect();
}

TEST(FileBrowserViewJourneyTest, TheServerWindowsFileSectionBrowsesItsServer)
{
    test::SSHTestServer sshServer;
    ASSERT_TRUE(sshServer.load());
    const std::string control = test::freshFolder("FileBrowserHostWindow");
    auto master = SSHMaster::create(sshServer.keyDestination(sshServer.knownHostsCopy(control)));
    test::TemporaryFolder temp;
    const fs::path computer = temp.path / "computer";
    writeFile(computer / "site/index.html", "<h1>ciao</h1>");
    AppModel app(AppModel::Files{temp.path / "library.json", temp.path / "settings.json", temp.path / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    (void)app.settings().set("showMenuBarExtra", false);
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "prova";
    host.hostname = "localhost";
    host.username = "tester";
    app.library().saveHost(host);
    SSHManager::shared().pin(master, host.id);
    (void)app.settings().set("files." + host.id.text() + ".local", Json(computer.string()));

    HostModel::Services services;
    services.manager = &SSHManager::shared();
    HostWindow window(app, host.id, [](WindowKind, const std::optional<Uuid> &) {}, services);
    window.resize(1100, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto rows = window.sidebar()->findItems(QStringLiteral("File"), Qt::MatchExactly);
    ASSERT_EQ(rows.size(), 1);
    ASSERT_TRUE(rows[0]->flags() & Qt::ItemIsEnabled) << "the section is in this build";
    QTest::mouseClick(window.sidebar()->viewport(), Qt::LeftButton, {},
                      window.sidebar()->visualItemRect(rows[0]).center());
    auto *browser = qobject_cast<FileBrowserView *>(window.currentPane());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(filetest::settled(browser->model(), 60000));
    ASSERT_FALSE(browser->model().remote().error()) << browser->model().remote().error()->toStdString();
    EXPECT_FALSE(browser->model().remote().path().empty());
    ASSERT_EQ(browser->model().local().raw().size(), 1u);
    EXPECT_EQ(browser->model().local().raw()[0].name, "site");

    // Nothing pending: the window closes, and with it the browser's channels.
    window.close();
    EXPECT_FALSE(window.isVisible());
    master->disconnect();
}

} // namespace
} // namespace pelmar::app
