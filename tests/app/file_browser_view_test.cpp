// The file browser's window offscreen, driven by object names, with its server side on the real
// sftp-server over pipes: rename in place with the keyboard, a copy by key, a drop between the
// panes, the context menu's entries, the conflict question's own box, and the transfer strip; and
// the server window's "File" section browsing its server through the test sshd.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QDrag>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/files/drag_paths.h"
#include "app/files/file_browser_view.h"
#include "app/files/file_pane_item_model.h"
#include "app/files/file_pane_view.h"
#include "app/files/go_to_folder_sheet.h"
#include "app/files/server_drag_data.h"
#include "app/server/host_window.h"
#include "app/kit/app_model.h"
#include "core/process/process_runner.h"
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
    // Return on the selected server file: its name field, once it shows.
    QLineEdit *startRename(const std::string &path)
    {
        QTreeView *tree = outline("remote");
        select(tree, path);
        QTest::keyClick(tree, Qt::Key_Return);
        QLineEdit *editor = nullptr;
        const bool shown = QTest::qWaitFor([&] { return (editor = tree->findChild<QLineEdit *>()) && editor->isVisible(); });
        return shown ? editor : nullptr;
    }
};

TEST_F(FileBrowserViewTest, RenamesInPlaceWithTheKeyboard)
{
    writeFile(server / "old.txt", "x");
    open();
    QLineEdit *editor = startRename((server / "old.txt").string());
    ASSERT_TRUE(editor);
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

// Keys typed into the name field of a rename stay there: the pane's own keys (here a new
// folder's) do not act on the files meanwhile.
TEST_F(FileBrowserViewTest, KeysTypedWhileRenamingStayInTheNameField)
{
    writeFile(server / "old.txt", "x");
    open();
    QLineEdit *editor = startRename((server / "old.txt").string());
    ASSERT_TRUE(editor);
    QTest::keyClick(editor, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(settled());
    EXPECT_EQ(view->model().remote().raw().size(), 1u) << "no folder made while renaming";
    EXPECT_TRUE(editor->isVisible() && editor->hasFocus()) << "the name field stays open";
    editor->selectAll();
    QTest::keyClicks(editor, "new.txt");
    QTest::keyClick(editor, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(server / "new.txt"); }, 30000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(view->model().remote().raw().size(), 1u);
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
    foreign.setData(remotePathsMimeType, encodeRemotePaths({Uuid::random().text(), {"/etc/passwd"}}));
    EXPECT_FALSE(localModel->canDropMimeData(&foreign, Qt::CopyAction, -1, -1, {}));
    QMimeData device;
    device.setUrls({QUrl::fromLocalFile("/dev/null")});
    EXPECT_FALSE(remoteModel->canDropMimeData(&device, Qt::CopyAction, -1, -1, {}));
}

// The remote-paths text keeps every byte of a path: a line feed, a space, a percent sign or a
// byte that is not UTF-8 comes back as it went, and a text of any other shape names nothing.
TEST(DragPathsTest, RemotePathsKeepEveryByteAndRefuseOtherTexts)
{
    const std::vector<std::string> hostile{"/srv/a\nb", "/srv/caf\xe9.txt", "/srv/50% off", "/srv/ tab\there\r",
                                           "/srv/\xff\xfe", "/srv/x\n/etc/passwd\n"};
    const RemotePaths carried{"server id\n2", hostile};
    const auto back = decodeRemotePaths(encodeRemotePaths(carried));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, carried);
    EXPECT_EQ(encodeRemotePaths(carried).count('\n'), qsizetype(hostile.size()));

    const char *refused[] = {
        "server\n/etc/passwd\n", // the line-per-field text of old: no field separator
        "srv /a%zz\n",           // a broken escape
        "srv /a%4\n",            // a cut escape
        "srv a b\n",             // a bare separator inside a field
        "srv \n",                // no path
        "one %2Fa\ntwo %2Fb\n",  // two servers at once
        "",
    };
    for (const char *text : refused)
        EXPECT_FALSE(decodeRemotePaths(QByteArray(text))) << text;

    // File URLs of this computer: the path's bytes, not a repaired text.
    for (const std::string path : {"/tmp/caf\xe9", "/tmp/a\nb", "/tmp/50%", "/tmp/é #?"}) {
        const QUrl url = localFileURL(path);
        EXPECT_EQ(localPathOfURL(url), path) << path;
        EXPECT_EQ(localPathOfURL(QUrl::fromEncoded(url.toEncoded())), path) << path;
    }
    EXPECT_FALSE(localPathOfURL(QUrl("https://example.com/a")));
    EXPECT_FALSE(localPathOfURL(QUrl("file://elsewhere/a")));
    EXPECT_FALSE(localPathOfURL(QUrl("file:///a%00b")));
}

// Dragging server items whose names hold a line feed or bytes that are not UTF-8 moves exactly
// those items: the file whose name is the part before the line feed stays where it was.
TEST_F(FileBrowserViewTest, ADragMovesOddNamesAndNothingElse)
{
    const std::string feed = "a\nb";
    const std::string latin = "caf\xe9.txt";
    writeFile(server / "a", "keep");
    writeFile(server / feed, "feed");
    writeFile(server / latin, "latin");
    fs::create_directories(server / "dest");
    writeFile(computer / ("loc\xff" + std::string(".txt")), "local");
    open();
    std::vector<FileItem> dragged;
    for (const auto &entry : view->model().remote().raw())
        if (entry.name == feed || entry.name == latin)
            dragged.push_back(entry);
    ASSERT_EQ(dragged.size(), 2u);
    auto *remoteModel = static_cast<FilePaneItemModel *>(outline("remote")->model());
    std::unique_ptr<QMimeData> data(remoteModel->mimeFor(dragged));
    const QModelIndex dest = remoteModel->indexOf((server / "dest").string());
    ASSERT_TRUE(dest.isValid());
    ASSERT_TRUE(remoteModel->canDropMimeData(data.get(), Qt::MoveAction, -1, -1, dest));
    remoteModel->dropMimeData(data.get(), Qt::MoveAction, -1, -1, dest);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(server / "dest" / latin); }, 30000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(test::fileContent(server / "a"), "keep");
    EXPECT_EQ(test::fileContent(server / "dest" / feed), "feed");
    EXPECT_EQ(test::fileContent(server / "dest" / latin), "latin");
    EXPECT_FALSE(fs::exists(server / feed));
    EXPECT_FALSE(fs::exists(server / latin));

    // The same text dropped on this computer's pane: a download of those two, byte for byte.
    auto *localModel = static_cast<FilePaneItemModel *>(outline("local")->model());
    std::vector<FileItem> moved;
    for (const auto &name : {feed, latin}) {
        FileItem item;
        item.path = (server / "dest" / name).string();
        item.name = name;
        moved.push_back(item);
    }
    std::unique_ptr<QMimeData> again(remoteModel->mimeFor(moved));
    localModel->dropMimeData(again.get(), Qt::CopyAction, -1, -1, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(computer / latin) && fs::exists(computer / feed); }, 30000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(test::fileContent(computer / feed), "feed");
    EXPECT_EQ(test::fileContent(computer / latin), "latin");
    EXPECT_FALSE(fs::exists(computer / "a"));

    // A local file whose name is not UTF-8, dragged to the server by its URL.
    std::vector<FileItem> local;
    for (const auto &entry : view->model().local().raw())
        if (entry.name == "loc\xff.txt")
            local.push_back(entry);
    ASSERT_EQ(local.size(), 1u);
    std::unique_ptr<QMimeData> up(localModel->mimeFor(local));
    remoteModel->dropMimeData(up.get(), Qt::CopyAction, -1, -1, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(server / "loc\xff.txt"); }, 30000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(test::fileContent(server / "loc\xff.txt"), "local");
}

// What "Vai" opens for a typed text: blanks around it left out, a leading "~" expanded on this
// computer only, and a path the validation refuses kept with its reason.
TEST(GoToFolderTest, TheTypedTextBecomesAFolderOrAReason)
{
    struct Case {
        const char *typed;
        FileSide side;
        std::optional<std::string> folder;
        std::optional<const char *> problem;
    };
    const std::string longPath = "/" + std::string(5000, 'a');
    const Case cases[] = {
        {"  /srv/www\t", FileSide::local, "/srv/www", std::nullopt},
        {"\t/var/log ", FileSide::remote, "/var/log", std::nullopt},
        {"~", FileSide::local, "/home/anna", std::nullopt},
        {"~/docs/", FileSide::local, "/home/anna/docs/", std::nullopt},
        {"~root/x", FileSide::local, "/root/x", std::nullopt},
        {"~nessun-utente-cosi/x", FileSide::local, std::nullopt, "L'utente «nessun-utente-cosi» non esiste su questo computer."},
        {"~/docs", FileSide::remote, "~/docs", std::nullopt},
        {"logs", FileSide::remote, "logs", std::nullopt},
        {"logs", FileSide::local, std::nullopt, "Il percorso deve cominciare con «/» o con «~»."},
        {"   ", FileSide::local, std::nullopt, std::nullopt},
        {"", FileSide::remote, std::nullopt, std::nullopt},
        {"/tmp/a\nb", FileSide::remote, std::nullopt, "Il percorso contiene caratteri di controllo o un a capo."},
        {longPath.c_str(), FileSide::remote, std::nullopt, "Il percorso è più lungo di 4096 byte."},
    };
    for (const Case &c : cases) {
        const GoToTarget target = goToTarget(QString::fromUtf8(c.typed), c.side, "/home/anna");
        EXPECT_EQ(target.folder, c.folder) << c.typed;
        EXPECT_EQ(target.problem.has_value(), c.problem.has_value()) << c.typed;
        if (target.problem && c.problem) {
            EXPECT_EQ(target.problem->toStdString(), *c.problem) << c.typed;
        }
    }
}

TEST_F(FileBrowserViewTest, GoToFolderOpensTheTypedFolderInThePaneThatAsked)
{
    writeFile(computer / "docs/a.txt", "a");
    writeFile(server / "www/index.html", "x");
    open();
    QTreeView *local = outline("local");
    local->setFocus();
    QTest::keyClick(local, Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier);
    GoToFolderSheet *sheet = view->goToSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->pathField()->text().toStdString(), computer.string());

    // A path the validation refuses keeps the sheet, with the reason.
    sheet->pathField()->selectAll();
    QTest::keyClicks(sheet->pathField(), "docs");
    QTest::mouseClick(sheet->goButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->problemLabel()->isVisible());
    EXPECT_EQ(sheet->problemLabel()->text(), "Il percorso deve cominciare con «/» o con «~».");

    // Blanks around the path are left out; Return goes.
    sheet->pathField()->selectAll();
    QTest::keyClicks(sheet->pathField(), QString::fromStdString("  " + (computer / "docs").string() + "  "));
    EXPECT_FALSE(sheet->problemLabel()->isVisible());
    QTest::keyClick(sheet->pathField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->goToSheet() || !view->goToSheet()->isVisible(); }, 5000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(view->model().local().path(), (computer / "docs").string());
    EXPECT_EQ(view->model().active(), FileSide::local);
    EXPECT_FALSE(view->model().goToSide());
    EXPECT_EQ(view->model().local().back().size(), 1u);

    // The server pane asks with its own folder; Escape closes without moving.
    QTreeView *remote = outline("remote");
    remote->setFocus();
    QTest::keyClick(remote, Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->goToSheet() && view->goToSheet()->isVisible(); }, 5000));
    sheet = view->goToSheet();
    EXPECT_EQ(sheet->pathField()->text().toStdString(), server.string());
    QTest::keyClick(sheet->pathField(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->goToSheet() || !view->goToSheet()->isVisible(); }, 5000));
    EXPECT_FALSE(view->model().goToSide());
    EXPECT_EQ(view->model().remote().path(), server.string());
}

// The toolbar follows the active pane: the copy item names its direction, edit wants a file,
// delete names what it does on each side, history follows the pane's folders; "Altro" opens the
// go-to sheet of the active pane and "Info" shows the info panel.
TEST_F(FileBrowserViewTest, TheToolbarFollowsTheActivePane)
{
    writeFile(computer / "docs/a.txt", "a");
    fs::create_directories(server / "www");
    open();
    auto *toolbar = view->findChild<QToolBar *>(QStringLiteral("files.toolbar"));
    ASSERT_TRUE(toolbar);
    const auto item = [&](const char *name) { return toolbar->findChild<QAction *>(QLatin1String(name)); };
    const auto click = [&](const char *name) {
        QTest::mouseClick(toolbar->widgetForAction(item(name)), Qt::LeftButton);
    };
    for (const char *name : {"files.back", "files.forward", "files.copy", "files.edit", "files.info", "files.delete"})
        ASSERT_TRUE(item(name)) << name;

    select(outline("remote"), (server / "www").string());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model().remote().selection().size() == 1; }, 5000));
    EXPECT_EQ(view->model().active(), FileSide::remote);
    EXPECT_EQ(item("files.copy")->text(), "Scarica sul computer");
    EXPECT_TRUE(item("files.copy")->isEnabled());
    EXPECT_FALSE(item("files.edit")->isEnabled()) << "a folder is not edited";
    EXPECT_EQ(item("files.delete")->toolTip(), "Elimina dal server (Ctrl+Backspace)");
    EXPECT_FALSE(item("files.back")->isEnabled());

    select(outline("local"), (computer / "docs").string());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model().active() == FileSide::local; }, 5000));
    EXPECT_EQ(item("files.copy")->text(), "Carica sul server");
    EXPECT_EQ(item("files.delete")->toolTip(), "Sposta nel Cestino (Ctrl+Backspace)");

    // "Altro" → "Vai alla cartella" asks for the active pane's folder.
    auto *more = toolbar->findChild<QToolButton *>(QStringLiteral("files.more"));
    ASSERT_TRUE(more && more->menu());
    QAction *goTo = more->menu()->findChild<QAction *>(QStringLiteral("files.goTo"));
    ASSERT_TRUE(goTo);
    goTo->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->goToSheet() && view->goToSheet()->isVisible(); }, 5000));
    GoToFolderSheet *sheet = view->goToSheet();
    EXPECT_EQ(sheet->pathField()->text().toStdString(), computer.string());
    sheet->pathField()->selectAll();
    QTest::keyClicks(sheet->pathField(), QString::fromStdString((computer / "docs").string()));
    QTest::keyClick(sheet->pathField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->goToSheet() || !view->goToSheet()->isVisible(); }, 5000));
    ASSERT_TRUE(settled());

    // In the folder: a file selected can be edited; back returns to where the pane was.
    select(outline("local"), (computer / "docs/a.txt").string());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model().local().selection().size() == 1; }, 5000));
    EXPECT_TRUE(item("files.edit")->isEnabled());
    ASSERT_TRUE(item("files.back")->isEnabled());
    click("files.back");
    ASSERT_TRUE(settled());
    EXPECT_EQ(view->model().local().path(), computer.string());
    EXPECT_TRUE(item("files.forward")->isEnabled());

    EXPECT_FALSE(view->model().infoShown());
    click("files.info");
    EXPECT_TRUE(view->model().infoShown());
    EXPECT_TRUE(item("files.info")->isChecked());
}

// "Interrompi" on the progress of a drag's download stops it: the drop target gets no files.
TEST_F(FileBrowserViewTest, StoppingADragsDownloadHandsNoFiles)
{
    fs::create_directories(server);
    {
        // Sparse: a large file that takes no disk on the server side.
        std::ofstream big(server / "big.bin", std::ios::binary);
        big.seekp((1ll << 30) - 1);
        big.put('\0');
    }
    open();
    auto *remoteModel = static_cast<FilePaneItemModel *>(outline("remote")->model());
    const QModelIndex row = remoteModel->indexOf((server / "big.bin").string());
    ASSERT_TRUE(row.isValid());
    std::unique_ptr<QMimeData> data(remoteModel->mimeData({row}));
    ASSERT_TRUE(qobject_cast<ServerDragData *>(data.get()));
    bool stopped = false;
    QTimer stop;
    QObject::connect(&stop, &QTimer::timeout, [&] {
        auto *progress = view->findChild<QProgressDialog *>("files.dragDownload");
        if (!progress || !progress->isVisible() || stopped)
            return;
        for (QPushButton *button : progress->findChildren<QPushButton *>())
            if (button->text() == "Interrompi") {
                QTest::mouseClick(button, Qt::LeftButton);
                stopped = true;
            }
    });
    stop.start(1);
    EXPECT_TRUE(data->urls().isEmpty());
    stop.stop();
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(settled());
    ASSERT_EQ(view->model().queue()->items().size(), 1u);
    EXPECT_EQ(view->model().queue()->items()[0].state.kind, SFTPTransferQueue::State::Kind::cancelled);
    EXPECT_FALSE(view->findChild<QProgressDialog *>("files.dragDownload"));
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
    // The new folder is made inside a folder of this run's own: the home is shared.
    const std::string own = filetest::ownRemoteFolder(model, "pelmar-journey");
    ASSERT_FALSE(own.empty());
    model.remote().navigate(own, true);
    ASSERT_TRUE(settled());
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
    for (int up = 0; up < 3; ++up) {
        model.remote().goUp();
        ASSERT_TRUE(settled());
    }
    for (const auto &item : model.remote().raw())
        if (item.path == own)
            model.remove({item}, FileSide::remote);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(view.confirmClose());
    master->disconnect();
}

// Keeps the drags this process starts (the offscreen platform ends each at once and deletes it
// later) together with their data.
struct DragKeeper : QObject {
    std::vector<QDrag *> drags;
    DragKeeper() { qApp->installEventFilter(this); }
    ~DragKeeper() override
    {
        qApp->removeEventFilter(this);
        for (QDrag *drag : drags)
            delete drag;
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::DeferredDelete)
            if (auto *drag = qobject_cast<QDrag *>(watched)) {
                if (std::find(drags.begin(), drags.end(), drag) == drags.end())
                    drags.push_back(drag);
                return true;
            }
        return false;
    }
};

// OpenSSH's own sftp on the test sshd with a batch of commands; false when one fails.
bool runSFTP(const test::SSHTestServer &server, const std::string &knownHosts, const fs::path &batch,
             const std::string &commands)
{
    std::ofstream(batch) << commands;
    auto output = ProcessRunner::run(
        "/usr/bin/sftp", {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o",
                          "GlobalKnownHostsFile=/dev/null", "-o", "IdentityAgent=none", "-o",
                          "PasswordAuthentication=no", "-i", server.key, "-P", server.port, "-b", batch.string(),
                          server.user + "@" + server.host});
    EXPECT_TRUE(output && output->succeeded()) << (output ? output->stderrBytes : std::string("launch"));
    return output && output->succeeded();
}

std::string fileText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server file dragged by the mouse out of the server pane: the drag carries the remote-paths
// text for the panes and, for another program, file URLs that a drop target's first request
// downloads into a private folder of the cache, with progress; the copy holds what sftp reads.
TEST(FileBrowserViewJourneyTest, ADragOutOfTheServerPaneHandsLocalCopiesToOtherPrograms)
{
    test::SSHTestServer sshServer;
    ASSERT_TRUE(sshServer.load());
    const std::string control = test::freshFolder("FileBrowserDragOut");
    auto master = SSHMaster::create(sshServer.keyDestination(sshServer.knownHostsCopy(control)));
    // OpenSSH's own sftp reads a known-hosts file of its own: the master may update its file
    // (the server's other host keys) while sftp runs.
    const std::string knownHosts = sshServer.knownHostsCopy(test::freshFolder("FileBrowserDragOutTool"));
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "prova";
    SSHManager::shared().pin(master, host.id);
    test::TemporaryFolder temp;
    const std::string folder = "pelmar-drag-" + Uuid::random().text().substr(0, 8);
    std::string report;
    for (int i = 0; i < 20000; ++i)
        report += "riga " + std::to_string(i) + "\n";
    writeFile(temp.path / "up/report.txt", report);
    ASSERT_TRUE(runSFTP(sshServer, knownHosts, temp.path / "put.batch",
                        "mkdir " + folder + "\nput " + (temp.path / "up/report.txt").string() + " " + folder +
                            "/report.txt\n"));
    SettingsStore settings{temp.path / "settings.json"};
    (void)settings.set("files." + host.id.text() + ".local", Json((temp.path / "computer").string()));
    fs::create_directories(temp.path / "computer");
    FileBrowserModel::Services services;
    services.previewRoot = (temp.path / "cache").string();
    services.confirmDelete = [](const DeleteQuestion &) { return true; };
    FileBrowserView view(settings, host, std::nullopt, services);
    view.resize(1000, 640);
    view.show();
    auto &model = view.model();
    ASSERT_TRUE(filetest::settled(model, 60000));
    ASSERT_FALSE(model.remote().error()) << model.remote().error()->toStdString();
    const std::string home = model.remote().path();
    model.remote().navigate(home + "/" + folder, true);
    ASSERT_TRUE(filetest::settled(model, 60000));

    auto *remoteTree = view.findChild<QTreeView *>("files.remote.outline");
    auto *remoteModel = static_cast<FilePaneItemModel *>(remoteTree->model());
    const QModelIndex row = remoteModel->indexOf(home + "/" + folder + "/report.txt");
    ASSERT_TRUE(row.isValid());
    const QPoint at = remoteTree->visualRect(row).center();
    DragKeeper keeper;
    QTest::mousePress(remoteTree->viewport(), Qt::LeftButton, {}, at);
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(remoteTree->viewport(), at + QPoint(step * 15, step * 4));
    QTest::mouseRelease(remoteTree->viewport(), Qt::LeftButton, {}, at + QPoint(60, 16));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !keeper.drags.empty(); }, 5000));
    auto *data = qobject_cast<ServerDragData *>(keeper.drags.front()->mimeData());
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->hasFormat(QString::fromLatin1(remotePathsMimeType)));
    EXPECT_TRUE(data->hasUrls());
    // Nothing is downloaded until a target asks.
    EXPECT_FALSE(data->fetched());
    EXPECT_FALSE(fs::exists(temp.path / "cache") && !fs::is_empty(temp.path / "cache"));

    // The drop target's request: the progress shows while the download runs.
    bool progressShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto *progress = view.findChild<QProgressDialog *>("files.dragDownload"); progress && progress->isVisible())
            progressShown = true;
    });
    watch.start(1);
    const QList<QUrl> urls = data->urls();
    watch.stop();
    ASSERT_EQ(urls.size(), 1);
    ASSERT_TRUE(urls[0].isLocalFile());
    const fs::path copy = urls[0].toLocalFile().toStdString();
    EXPECT_EQ(copy.filename(), "report.txt");
    EXPECT_EQ(copy.parent_path().parent_path(), temp.path / "cache");
    EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(progressShown || model.queue()->items().size() == 1u);
    // The same bytes as OpenSSH's sftp fetches from the server.
    ASSERT_TRUE(runSFTP(sshServer, knownHosts, temp.path / "get.batch",
                        "get " + folder + "/report.txt " + (temp.path / "fetched.txt").string() + "\n"));
    EXPECT_EQ(fileText(copy), fileText(temp.path / "fetched.txt"));
    EXPECT_EQ(fileText(copy), report);
    // A second request answers the same copies without downloading again.
    EXPECT_EQ(data->urls(), urls);
    EXPECT_EQ(model.queue()->items().size(), 1u);
    EXPECT_FALSE(view.findChild<QProgressDialog *>("files.dragDownload"));

    EXPECT_TRUE(runSFTP(sshServer, knownHosts, temp.path / "clean.batch",
                        "rm " + folder + "/report.txt\nrmdir " + folder + "\n"));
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
    const SSHHostProfile host = filetest::savePinnedServer(app, master, computer);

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
