// The server editor sheet offscreen, opened as the File menu opens it: "Prova connessione" against
// the test sshd with a right and a wrong typed password and with a key, the typed password reaching
// ssh from memory and never the secret store; "Crea", "Salva" and "Annulla" against the real
// secret store of the test services (checked with secret-tool), with SFTP accesses added and
// removed through their editor; the import sheet on a fixture ssh configuration; the connection
// editor's "Nuovo server SSH".
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <future>
#include <sys/stat.h>

#include "app/connection_editor/connection_editor_sheet.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "app/kit/askpass_answers.h"
#include "app/library/library_window.h"
#include "app/monitor/monitor_center.h"
#include "app/remote_files/file_access_editor.h"
#include "app/remote_files/remote_folder_picker.h"
#include "app/server_editor/host_editor_sheet.h"
#include "app/server_editor/ssh_import_sheet.h"
#include "core/process/process_stream.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/secrets/libsecret_store.h"
#include "core/secrets/queued_secret_store.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

using test::ScopedEnv;

// What the secret store holds for an account, read with the desktop's own tool.
QString stored(const KeychainItem &item)
{
    QProcess lookup;
    lookup.start("secret-tool",
                 {"lookup", "service", "com.corvatinelo.pelmar", "account", QString::fromStdString(item.account())});
    lookup.waitForFinished(10000);
    return QString::fromUtf8(lookup.readAllStandardOutput());
}

// The library window of a program whose $HOME, ssh control folder and secret store are the test's.
struct ServerEditorFixture : ::testing::Test {
    QTemporaryDir home;
    std::optional<ScopedEnv> homeVariable, agent, bus;
    std::shared_ptr<QueuedSecretStore> secrets;
    std::unique_ptr<AppModel> app;
    AppEvents events;
    std::unique_ptr<LibraryWindow> window;
    std::vector<QString> asked;

    std::filesystem::path root() const { return home.path().toStdString(); }

    void SetUp() override
    {
        homeVariable.emplace("HOME", root().string());
        // No key of the account's agent takes part in the logins.
        agent.emplace("SSH_AUTH_SOCK", std::nullopt);
        std::filesystem::create_directories(root() / ".ssh");
        SSHEnvironment::setControlFolder((root() / "run").string());
        PELMAR_REQUIRE_ENV("DBUS_SESSION_BUS_ADDRESS");
        bus.emplace("DBUS_SESSION_BUS_ADDRESS", test::env("DBUS_SESSION_BUS_ADDRESS"));
        secrets = std::make_shared<QueuedSecretStore>(std::make_shared<LibsecretStore>());
        app = std::make_unique<AppModel>(
            AppModel::Files{root() / "data/library.json", root() / "config/settings.json", root() / "data/Icons"},
            Keychain(secrets));
        // A question put to the user is recorded and cancelled.
        app->askpassAnswers().setAsker([this](const QString &title, const QString &dbgmsg, bool, bool) {
            fprintf(stderr, "ASKED %s / %s\n", qPrintable(title), qPrintable(dbgmsg));
            asked.push_back(title);
            return std::optional<PasswordAnswer>();
        });
        app->start();
        ASSERT_TRUE(app->askpassListening());
        window = std::make_unique<LibraryWindow>(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
        window->resize(1100, 720);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        window.reset();
        if (app)
            app->shutDown().waitForFinished();
        app.reset();
        SSHEnvironment::setControlFolder(std::nullopt);
        SSHEnvironment::setAskpassExecutable(std::nullopt);
    }

    template <typename Sheet> Sheet *shown() const
    {
        for (auto *s : window->findChildren<Sheet *>())
            if (s->isVisible())
                return s;
        return nullptr;
    }
    HostEditorSheet *openNewServer()
    {
        events.post(QStringLiteral("pelmar.newHost"));
        HostEditorSheet *sheet = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (sheet = shown<HostEditorSheet>()) != nullptr; }, 5000));
        return sheet;
    }
    static void type(QWidget *sheet, const char *name, const QString &text)
    {
        auto *field = sheet->findChild<QLineEdit *>(QString::fromLatin1(name));
        ASSERT_NE(field, nullptr) << name;
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    static void click(QWidget *sheet, const char *name)
    {
        auto *button = sheet->findChild<QAbstractButton *>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        // A check box in a form row is wider than its box and text: it is clicked on its box.
        const QPoint at = qobject_cast<QCheckBox *>(button) ? QPoint(8, button->height() / 2) : button->rect().center();
        QTest::mouseClick(button, Qt::LeftButton, {}, at);
    }
    // The test sshd typed into the sheet by hand.
    void fillTestServer(HostEditorSheet *sheet)
    {
        type(sheet, "hostEditor.host", QString::fromStdString(test::env("SSH_HOST")));
        type(sheet, "hostEditor.port", QString::fromStdString(test::env("SSH_PORT")));
        type(sheet, "hostEditor.user", QString::fromStdString(test::env("SSH_USER")));
    }
    // Off the GUI thread, where the askpass answers run.
    template <typename Work> static auto offGui(Work work)
    {
        auto done = std::async(std::launch::async, std::move(work));
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                    60000));
        return done.get();
    }
    // A saved server of the test sshd with its password stored, open: its master logged in and a
    // command that runs on it until it is told to stop.
    struct LiveServer {
        SSHHostProfile saved;
        std::shared_ptr<SSHMaster> live;
        Result<std::unique_ptr<ProcessStream>, SSHError> session = unexpected(SSHError{});
        void expectAlive() const
        {
            EXPECT_EQ(SSHManager::shared().existingMaster(saved.id), live) << "the manager keeps the live master";
            EXPECT_EQ(live->state().kind, SSHMaster::State::Kind::connected);
            EXPECT_TRUE(live->check());
            EXPECT_TRUE(session && (*session)->isRunning()) << "the command on the live master still runs";
        }
    };
    void openLiveServer(LiveServer &open)
    {
        for (const char *name : {"SSH_HOST", "SSH_PORT", "SSH_USER", "PASSWORD"})
            ASSERT_TRUE(test::hasEnv(name)) << name;
        open.saved.id = Uuid::random();
        open.saved.name = "Aperto";
        open.saved.hostname = test::env("SSH_HOST");
        open.saved.port = test::envPort("SSH_PORT");
        open.saved.username = test::env("SSH_USER");
        open.saved.savesPassword = true;
        ASSERT_TRUE(app->keychain().save(test::env("PASSWORD"), KeychainItem::sshPassword(open.saved.id)));
        app->library().saveHost(open.saved);
        open.live = SSHManager::shared().master(open.saved);
        const auto connected = offGui([live = open.live] { return live->connect(true); });
        ASSERT_TRUE(connected) << "the stored password logs in: " << connected.error().message;
        open.session = open.live->stream("echo ready; exec sleep 300", ProcessInput{});
        ASSERT_TRUE(open.session) << open.session.error().message;
        auto first = (*open.session)->next();
        ASSERT_TRUE(first && *first) << "the session answers";
        EXPECT_EQ(**first, "ready\n");
        asked.clear();
    }
    // Presses "Prova connessione" and waits for its outcome.
    TestState runTest(HostEditorSheet *sheet)
    {
        click(sheet, "hostEditor.test");
        EXPECT_TRUE(sheet->model().test().isRunning());
        EXPECT_FALSE(sheet->findChild<QPushButton *>("hostEditor.test")->isEnabled());
        EXPECT_TRUE(sheet->findChild<QPushButton *>("hostEditor.cancel")->isEnabled());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->model().test().isRunning(); }, 60000));
        return sheet->model().test();
    }
};

TEST_F(ServerEditorFixture, ATestWithTheTypedPasswordLeavesNothingBehind)
{
    for (const char *name : {"SSH_HOST", "SSH_PORT", "SSH_USER", "PASSWORD"})
        ASSERT_TRUE(test::hasEnv(name)) << name;
    HostEditorSheet *sheet = openNewServer();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QPushButton *>("hostEditor.save")->text(), "Crea");
    EXPECT_FALSE(sheet->findChild<QPushButton *>("hostEditor.test")->isEnabled());
    EXPECT_FALSE(sheet->findChild<QPushButton *>("hostEditor.save")->isEnabled());
    fillTestServer(sheet);
    type(sheet, "hostEditor.password", QString::fromStdString(test::env("PASSWORD")));
    ASSERT_TRUE(sheet->findChild<QCheckBox *>("hostEditor.savesPassword")->isChecked());
    const Uuid id = sheet->model().host().id;

    const TestState result = runTest(sheet);
    ASSERT_EQ(result.kind, TestState::Kind::success) << result.text.toStdString();
    EXPECT_TRUE(result.text.contains(QString::fromUtf8(" · Linux "))) << result.text.toStdString();
    auto *outcome = sheet->findChild<QLabel *>("hostEditor.test.outcome");
    ASSERT_NE(outcome, nullptr);
    EXPECT_TRUE(outcome->isVisible());
    EXPECT_TRUE(outcome->text().contains(result.text));
    EXPECT_TRUE(asked.empty()) << "the typed password answered ssh";
    secrets->flush();
    EXPECT_EQ(stored(KeychainItem::sshPassword(id)), "") << "a test stores no password";

    // "Annulla": nothing saved, nothing stored, no ssh left running for the server.
    click(sheet, "hostEditor.cancel");
    PELMAR_WAIT_UNTIL(!shown<HostEditorSheet>(), 5000);
    PELMAR_WAIT_UNTIL(!SSHManager::shared().existingMaster(id), 10000);
    secrets->flush();
    EXPECT_EQ(stored(KeychainItem::sshPassword(id)), "");
    EXPECT_TRUE(app->library().hosts().empty());
}

TEST_F(ServerEditorFixture, AWrongPasswordFailsInPlaceAndAKeyLogsIn)
{
    for (const char *name : {"SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_KEY"})
        ASSERT_TRUE(test::hasEnv(name)) << name;
    HostEditorSheet *sheet = openNewServer();
    ASSERT_NE(sheet, nullptr);
    fillTestServer(sheet);
    type(sheet, "hostEditor.password", QStringLiteral("sbagliata"));
    const TestState refused = runTest(sheet);
    ASSERT_EQ(refused.kind, TestState::Kind::failure) << refused.text.toStdString();
    EXPECT_FALSE(refused.text.isEmpty());
    // The typed password refused, the test fails there: no prompt opens whose answer would pass it
    // (and reach the secret store before the save).
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(refused.text.contains("ha rifiutato la password scritta")) << refused.text.toStdString();
    auto *outcome = sheet->findChild<QLabel *>("hostEditor.test.outcome");
    EXPECT_TRUE(outcome->isVisible());
    EXPECT_EQ(outcome->toolTip(), refused.text);
    EXPECT_TRUE(sheet->findChild<QPushButton *>("hostEditor.test")->isEnabled());
    click(sheet, "hostEditor.cancel");

    // The key, chosen in the key menu's file dialog.
    sheet = openNewServer();
    ASSERT_NE(sheet, nullptr);
    fillTestServer(sheet);
    auto *menu = sheet->findChild<QMenu *>("hostEditor.key.choose.menu");
    ASSERT_NE(menu, nullptr);
    menu->popup(sheet->mapToGlobal(QPoint(10, 10)));
    QAction *file = nullptr;
    PELMAR_WAIT_UNTIL((file = sheet->findChild<QAction *>("hostEditor.key.choose.file")) != nullptr, 5000);
    QString opened;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        opened = dialog->directory().absolutePath();
        EXPECT_TRUE(dialog->filter().testFlag(QDir::Hidden));
        dialog->selectFile(QString::fromStdString(test::env("SSH_KEY")));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    menu->hide();
    file->trigger();
    EXPECT_EQ(opened.toStdString(), (root() / ".ssh").string());
    EXPECT_EQ(sheet->model().host().identityFile, test::env("SSH_KEY"));
    const TestState withKey = runTest(sheet);
    ASSERT_EQ(withKey.kind, TestState::Kind::success) << withKey.text.toStdString();
    EXPECT_TRUE(withKey.text.contains(QString::fromUtf8(" · Linux ")));
    click(sheet, "hostEditor.cancel");
}

// The test of a server whose sessions are open logs in on its own: the live master and the
// command running on it outlive a refused and an accepted test, and the master's earlier login
// never passes for the typed password.
TEST_F(ServerEditorFixture, ATestOfAnOpenServerLeavesItsSessionsAlone)
{
    for (const char *name : {"SSH_HOST", "SSH_PORT", "SSH_USER", "PASSWORD"})
        ASSERT_TRUE(test::hasEnv(name)) << name;
    LiveServer open;
    ASSERT_NO_FATAL_FAILURE(openLiveServer(open));
    const SSHHostProfile &saved = open.saved;
    const std::shared_ptr<SSHMaster> &live = open.live;
    auto &session = open.session;
    const auto sessionAlive = [&] { open.expectAlive(); };

    auto *sheet = new HostEditorSheet(std::make_unique<HostEditorModel>(*app, saved, false, nullptr), window.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // The same destination with a wrong password: the live login is no answer to it.
    type(sheet, "hostEditor.password", QStringLiteral("sbagliata"));
    const TestState refused = runTest(sheet);
    EXPECT_EQ(refused.kind, TestState::Kind::failure) << refused.text.toStdString();
    EXPECT_TRUE(asked.empty()) << "a refused typed password fails the test, with no prompt";
    EXPECT_TRUE(refused.text.contains("ha rifiutato la password scritta")) << refused.text.toStdString();
    sessionAlive();

    // Another destination (the user's own key, no stored password typed): the live master is not
    // replaced by the unsaved copy.
    type(sheet, "hostEditor.port", QStringLiteral("1"));
    const TestState elsewhere = runTest(sheet);
    EXPECT_EQ(elsewhere.kind, TestState::Kind::failure) << elsewhere.text.toStdString();
    sessionAlive();

    // The right password, typed: a login of the test's own that succeeds.
    type(sheet, "hostEditor.port", QString::fromStdString(test::env("SSH_PORT")));
    type(sheet, "hostEditor.password", QString::fromStdString(test::env("PASSWORD")));
    const TestState accepted = runTest(sheet);
    EXPECT_EQ(accepted.kind, TestState::Kind::success) << accepted.text.toStdString();
    sessionAlive();
    auto answered = offGui([live] { return live->run("echo vivo", std::nullopt, std::chrono::seconds(20)); });
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->text(), "vivo\n");

    click(sheet, "hostEditor.cancel");
    PELMAR_WAIT_UNTIL(!shown<HostEditorSheet>(), 5000);
    sessionAlive();
    (*session)->terminate();
    SSHManager::shared().disconnect(saved.id);
}

// The access editor of an open server's editor: "Prova SFTP" and "Sfoglia" on edited fields log
// in on masters of their own, so the live master and its session outlive them; the password typed
// for the access's own login answers ssh from memory and is stored nowhere before the save.
TEST_F(ServerEditorFixture, TheAccessEditorsTestsLeaveAnOpenServerAloneAndTakeTheTypedPassword)
{
    LiveServer open;
    ASSERT_NO_FATAL_FAILURE(openLiveServer(open));
    auto *sheet =
        new HostEditorSheet(std::make_unique<HostEditorModel>(*app, open.saved, false, nullptr), window.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    const auto openAccessEditor = [&]() -> FileAccessEditor * {
        click(sheet, "hostEditor.addAccess");
        FileAccessEditor *editor = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return (editor = sheet->findChild<FileAccessEditor *>()) && editor->isVisible(); }, 5000));
        return editor;
    };
    const auto runSFTPTest = [&](FileAccessEditor *editor) {
        QTest::mouseClick(editor->findChild<QPushButton *>("accessEditor.test.run"), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !editor->model().sftpTest().isRunning(); }, 60000));
        return editor->model().sftpTest();
    };

    // Another destination in the server's fields, an access without a login of its own.
    type(sheet, "hostEditor.port", QStringLiteral("1"));
    FileAccessEditor *elsewhere = openAccessEditor();
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(runSFTPTest(elsewhere).kind, TestState::Kind::failure);
    open.expectAlive();
    QTest::mouseClick(elsewhere->findChild<QPushButton *>("accessEditor.browse"), Qt::LeftButton);
    RemoteFolderPicker *picker = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (picker = elsewhere->findChild<RemoteFolderPicker *>()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker->model().isLoading(); }, 60000));
    EXPECT_TRUE(picker->model().error().has_value());
    open.expectAlive();
    picker->reject();
    elsewhere->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->findChild<FileAccessEditor *>(); }, 5000));

    // The server's own destination, an access logging in as a user of its own with a typed password.
    type(sheet, "hostEditor.port", QString::fromStdString(test::env("SSH_PORT")));
    FileAccessEditor *editor = openAccessEditor();
    ASSERT_TRUE(editor);
    type(editor, "accessEditor.user", QString::fromStdString(test::env("SSH_USER")));
    type(editor, "accessEditor.password", QString::fromStdString(test::env("PASSWORD")));
    const TestState accepted = runSFTPTest(editor);
    EXPECT_EQ(accepted.kind, TestState::Kind::success) << accepted.text.toStdString();
    EXPECT_TRUE(asked.empty()) << "the typed password answered ssh";
    open.expectAlive();
    type(editor, "accessEditor.password", QStringLiteral("sbagliata"));
    const TestState refused = runSFTPTest(editor);
    EXPECT_EQ(refused.kind, TestState::Kind::failure) << refused.text.toStdString();
    open.expectAlive();
    const Uuid accessID = editor->model().access().id;
    editor->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->findChild<FileAccessEditor *>(); }, 5000));
    secrets->flush();
    EXPECT_EQ(stored(KeychainItem::sshPassword(accessID)), "") << "a test stores no password";

    click(sheet, "hostEditor.cancel");
    PELMAR_WAIT_UNTIL(!shown<HostEditorSheet>(), 5000);
    open.expectAlive();
    (*open.session)->terminate();
    SSHManager::shared().disconnect(open.saved.id);
}

TEST_F(ServerEditorFixture, SaveAndCancelAgainstTheSecretStore)
{
    HostEditorSheet *sheet = openNewServer();
    ASSERT_NE(sheet, nullptr);
    type(sheet, "hostEditor.host", QStringLiteral("web01.example.com"));
    type(sheet, "hostEditor.user", QStringLiteral("deploy"));
    type(sheet, "hostEditor.password", QStringLiteral("pw-server"));

    // An SFTP access added in its editor; a second one without a user, whose password is not kept.
    const auto addAccess = [&](const QString &user, const QString &password) {
        click(sheet, "hostEditor.addAccess");
        FileAccessEditor *editor = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (editor = sheet->findChild<FileAccessEditor *>()) && editor->isVisible(); }, 5000));
        EXPECT_EQ(editor->findChild<QPushButton *>("accessEditor.confirm")->text(), "Aggiungi");
        type(editor, "accessEditor.user", user);
        if (!password.isEmpty())
            type(editor, "accessEditor.password", password);
        click(editor, "accessEditor.confirm");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->findChild<FileAccessEditor *>(); }, 5000));
    };
    addAccess(QStringLiteral("sito"), QStringLiteral("pw-sito"));
    addAccess(QString(), QString());
    ASSERT_EQ(sheet->model().host().fileAccesses.size(), 2u);
    const SSHFileAccess site = sheet->model().host().fileAccesses[0];
    const SSHFileAccess shared = sheet->model().host().fileAccesses[1];
    auto *subtitle = sheet->findChild<QLabel *>("hostEditor.access.1.subtitle");
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->text(), QString::fromUtf8("account SSH · cartella di login"));
    const Uuid id = sheet->model().host().id;
    secrets->flush();
    EXPECT_EQ(stored(KeychainItem::sshPassword(id)), "") << "nothing is stored before Crea";

    click(sheet, "hostEditor.save");
    PELMAR_WAIT_UNTIL(!shown<HostEditorSheet>(), 5000);
    secrets->flush();
    const auto saved = app->library().host(id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->name, "web01.example.com");
    EXPECT_EQ(saved->fileAccesses.size(), 2u);
    EXPECT_EQ(stored(KeychainItem::sshPassword(id)), "pw-server");
    EXPECT_EQ(stored(KeychainItem::sshPassword(site.id)), "pw-sito");
    EXPECT_EQ(stored(KeychainItem::sshPassword(shared.id)), "");

    // The access removed, then "Annulla": nothing changes.
    const auto edit = [&] {
        auto *s = new HostEditorSheet(std::make_unique<HostEditorModel>(*app, *app->library().host(id), false, nullptr),
                                      window.get());
        s->setAttribute(Qt::WA_DeleteOnClose);
        s->open();
        return s;
    };
    sheet = edit();
    EXPECT_EQ(sheet->findChild<QPushButton *>("hostEditor.save")->text(), "Salva");
    click(sheet, "hostEditor.access.0.remove");
    type(sheet, "hostEditor.password", QStringLiteral("non-salvata"));
    click(sheet, "hostEditor.cancel");
    secrets->flush();
    EXPECT_EQ(app->library().host(id)->fileAccesses.size(), 2u);
    EXPECT_EQ(stored(KeychainItem::sshPassword(site.id)), "pw-sito");
    EXPECT_EQ(stored(KeychainItem::sshPassword(id)), "pw-server");

    // Removed and saved: its secrets go, the server's password with an empty field stays.
    sheet = edit();
    click(sheet, "hostEditor.access.0.remove");
    click(sheet, "hostEditor.save");
    secrets->flush();
    EXPECT_EQ(app->library().host(id)->fileAccesses.size(), 1u);
    EXPECT_EQ(stored(KeychainItem::sshPassword(site.id)), "");
    EXPECT_EQ(stored(KeychainItem::sshPassword(id)), "pw-server");

    // Saving passwords turned off: the server's secrets go too.
    sheet = edit();
    click(sheet, "hostEditor.savesPassword");
    click(sheet, "hostEditor.save");
    secrets->flush();
    EXPECT_FALSE(app->library().host(id)->savesPassword);
    EXPECT_EQ(stored(KeychainItem::sshPassword(id)), "");
}

TEST_F(ServerEditorFixture, ImportFromTheSSHConfiguration)
{
    std::filesystem::create_directories(root() / ".ssh/conf.d");
    std::ofstream(root() / ".ssh/config") << "Host *\n  ServerAliveInterval 30\n"
                                             "Host db !nope\n  HostName 10.0.0.5\n  User admin\n  Port 2222\n"
                                             "Include conf.d/*.conf\n"
                                             "Host web?? -evil\n  HostName 10.0.0.9\n"
                                             "Host db\n  HostName 10.9.9.9\n";
    std::ofstream(root() / ".ssh/conf.d/work.conf") << "Host cache\n  ProxyJump bastion\nHost build\n  User ci\n";
    SSHHostProfile existing;
    existing.id = Uuid::random();
    existing.configAlias = "cache";
    existing.hostname = "cache";
    app->library().saveHost(existing);

    events.post(QStringLiteral("pelmar.importSSH"));
    SSHImportSheet *sheet = nullptr;
    PELMAR_WAIT_UNTIL((sheet = shown<SSHImportSheet>()) != nullptr, 5000);
    PELMAR_WAIT_UNTIL(sheet->model().isLoaded(), 5000);
    auto *list = sheet->findChild<QListView *>("sshImport.list");
    ASSERT_NE(list, nullptr);
    const auto item = [&](int row) { return list->model()->index(row, 0); };
    const auto selected = [&](int row) { return list->selectionModel()->isSelected(item(row)); };
    const auto clickRow = [&](int row) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item(row)).center());
    };
    // Patterns and negations are not offered; the repeated db keeps its first values.
    ASSERT_EQ(list->model()->rowCount(), 4);
    const QStringList aliases = {"db", "cache", "build", "-evil"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(item(i).data(Qt::UserRole).toString(), aliases[i]);
    const auto &rows = sheet->model().rows();
    EXPECT_EQ(rows[0].details, "admin@10.0.0.5:2222");
    EXPECT_EQ(rows[1].details, "cache");
    EXPECT_EQ(item(0).data(SSHImportRows::detailsRole).toString(), "admin@10.0.0.5:2222");
    EXPECT_EQ(item(1).data(SSHImportRows::noteRole).toString(), QString::fromUtf8("Già presente"));
    EXPECT_EQ(item(3).data(SSHImportRows::noteRole).toString(), "Nome non valido");
    EXPECT_FALSE(item(3).data(Qt::ToolTipRole).toString().isEmpty()) << "the tooltip says why";
    // Everything not saved yet starts chosen; the one ssh would read as an option cannot be.
    EXPECT_TRUE(selected(0));
    EXPECT_FALSE(selected(1));
    EXPECT_TRUE(selected(2));
    EXPECT_FALSE(selected(3));
    auto *import = sheet->findChild<QPushButton *>("sshImport.import");
    EXPECT_EQ(import->text(), "Importa 2");
    clickRow(3);
    EXPECT_FALSE(selected(3));
    clickRow(2);
    EXPECT_EQ(import->text(), "Importa 1");
    clickRow(0);
    EXPECT_EQ(import->text(), "Importa");
    EXPECT_FALSE(import->isEnabled());
    clickRow(0);
    clickRow(1);
    EXPECT_EQ(import->text(), "Importa 2");

    QTest::mouseClick(import, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!shown<SSHImportSheet>(), 5000);
    const auto &hosts = app->library().hosts();
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[1].name, "db");
    EXPECT_EQ(hosts[1].configAlias, "db");
    EXPECT_EQ(hosts[1].hostname, "10.0.0.5");
    EXPECT_EQ(hosts[1].username, "admin");
    EXPECT_EQ(hosts[1].port, 2222);
    EXPECT_FALSE(hosts[1].savesPassword) << "saving passwords is the user's choice";
    EXPECT_FALSE(hosts[1].isMonitored);
    // A repeated alias, chosen anyway, is a second server.
    EXPECT_EQ(hosts[2].configAlias, "cache");
    EXPECT_EQ(hosts[2].jumpHost, "bastion");
    EXPECT_EQ(hosts[2].username, "");
    EXPECT_FALSE(hosts[2].port);

    // A configuration with patterns only: the empty state and a disabled button.
    std::ofstream(root() / ".ssh/config") << "Host * !x\n  User u\n";
    SSHImportSheet empty(*app, {}, window.get());
    empty.show();
    PELMAR_WAIT_UNTIL(empty.model().isLoaded(), 5000);
    EXPECT_TRUE(empty.findChild<QWidget *>("sshImport.empty")->isVisible());
    EXPECT_FALSE(empty.findChild<QPushButton *>("sshImport.import")->isEnabled());
}

// The import sheet on hostile configurations: an Include of a FIFO and of /dev/zero, a bad byte
// in a comment, and 20,000 hosts, each listed (the last three as one model of rows, no widget per
// row) without the sheet waiting on any of them.
TEST_F(ServerEditorFixture, TheImportSheetListsHostileConfigurations)
{
    const std::filesystem::path ssh = root() / ".ssh";
    ASSERT_EQ(::mkfifo((ssh / "pipe").c_str(), 0600), 0);
    std::ofstream(ssh / "config", std::ios::binary) << "Host before\n"
                                                       "# caf\xe9 (Latin-1)\n"
                                                       "  HostName before.example\n"
                                                       "Include pipe\n"
                                                       "Include /dev/zero\n"
                                                       "Include hosts.conf\n"
                                                       "Host after\n";
    {
        std::ofstream many(ssh / "hosts.conf");
        for (int i = 0; i < 20000; ++i)
            many << "Host n" << i << "\n  HostName 10.1." << i / 256 << "." << i % 256 << "\n";
    }
    SSHImportSheet sheet(*app, {}, window.get());
    sheet.show();
    PELMAR_WAIT_UNTIL(sheet.model().isLoaded(), 20000);
    auto *list = sheet.findChild<QListView *>("sshImport.list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->model()->rowCount(), 20002);
    EXPECT_EQ(list->model()->index(0, 0).data(SSHImportRows::detailsRole).toString(), "before.example")
        << "a bad byte in a comment costs that line only";
    EXPECT_EQ(list->model()->index(20001, 0).data().toString(), "after");
    EXPECT_FALSE(sheet.findChild<QWidget *>("sshImport.empty")->isVisible());
    EXPECT_LT(sheet.findChildren<QWidget *>().size(), 60) << "no widget per row";
    EXPECT_EQ(list->selectionModel()->selectedIndexes().size(), 20002);
    EXPECT_EQ(sheet.findChild<QPushButton *>("sshImport.import")->text(), QString::fromUtf8("Importa 20.002"));
    // One row unchosen by a click: the rest stay chosen.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    EXPECT_EQ(sheet.model().chosen().size(), 20001u);
    EXPECT_FALSE(sheet.model().chosen().contains("before"));
}

TEST_F(ServerEditorFixture, TheAliasModeOffersTheConfigurationsHosts)
{
    std::ofstream(root() / ".ssh/config") << "Host db\n  HostName 10.0.0.5\nHost cache\n";
    HostEditorSheet *sheet = openNewServer();
    ASSERT_NE(sheet, nullptr);
    click(sheet, "hostEditor.mode.alias");
    auto *alias = sheet->findChild<QComboBox *>("hostEditor.alias");
    ASSERT_NE(alias, nullptr);
    PELMAR_WAIT_UNTIL(alias->count() == 3, 5000);
    EXPECT_TRUE(alias->isVisible());
    EXPECT_FALSE(sheet->findChild<QLineEdit *>("hostEditor.host")->isVisible());
    EXPECT_EQ(alias->itemText(1), QString::fromUtf8("db — 10.0.0.5"));
    EXPECT_FALSE(sheet->findChild<QPushButton *>("hostEditor.save")->isEnabled());
    alias->setCurrentIndex(2);
    emit alias->activated(2);
    EXPECT_TRUE(sheet->findChild<QPushButton *>("hostEditor.save")->isEnabled());
    // A monitored server reaches the monitor's engine with the save.
    click(sheet, "hostEditor.monitored");
    // Return presses the enabled default button.
    QTest::keyClick(sheet, Qt::Key_Return);
    PELMAR_WAIT_UNTIL(!shown<HostEditorSheet>(), 5000);
    ASSERT_EQ(app->library().hosts().size(), 1u);
    EXPECT_EQ(app->library().hosts()[0].configAlias, "cache");
    EXPECT_EQ(app->library().hosts()[0].name, "cache");
    EXPECT_TRUE(app->library().hosts()[0].isMonitored);
    ASSERT_NE(app->monitor().engine(), nullptr);
    const auto targets = app->monitor().engine()->targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), monitor::MonitorTarget::host(app->library().hosts()[0].id)),
              targets.end());
}

TEST_F(ServerEditorFixture, TheConnectionEditorCreatesAndEditsItsServer)
{
    events.post(QStringLiteral("pelmar.newConnection"));
    ConnectionEditorSheet *editor = nullptr;
    PELMAR_WAIT_UNTIL((editor = shown<ConnectionEditorSheet>()) != nullptr, 5000);
    auto *choice = editor->findChild<QComboBox *>("editor.server.ssh");
    ASSERT_NE(choice, nullptr);
    const int last = choice->count() - 1;
    ASSERT_EQ(choice->itemText(last), "Nuovo server SSH");
    choice->setCurrentIndex(last);
    emit choice->activated(last);
    const auto visibleServerEditor = [&]() -> HostEditorSheet * {
        for (auto *s : editor->findChildren<HostEditorSheet *>())
            if (s->isVisible())
                return s;
        return nullptr;
    };
    HostEditorSheet *server = nullptr;
    PELMAR_WAIT_UNTIL((server = visibleServerEditor()) != nullptr, 5000);
    type(server, "hostEditor.host", QStringLiteral("tunnel.example.com"));
    click(server, "hostEditor.save");
    ASSERT_EQ(app->library().hosts().size(), 1u);
    EXPECT_EQ(editor->model().profile().sshHostID, app->library().hosts()[0].id);
    auto *edit = qobject_cast<QPushButton *>(editor->rowWidget("server.hostSummary"));
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->isEnabled());
    // Laid out once the form has taken the new rows.
    PELMAR_WAIT_UNTIL(edit->isVisible() && edit->height() > 0, 5000);
    QTest::mouseClick(edit, Qt::LeftButton);
    PELMAR_WAIT_UNTIL((server = visibleServerEditor()) != nullptr, 5000);
    EXPECT_EQ(server->findChild<QLineEdit *>("hostEditor.host")->text(), "tunnel.example.com");
    click(server, "hostEditor.cancel");
}

} // namespace
