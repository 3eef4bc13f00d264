// The SFTP access sheets and window from the user's side: a database connection's site access is
// created, linked and edited in place through the editor's fields and buttons; the SFTP access
// window follows the library (a changed access starts a new browser, a removed one leaves a note).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "app/files/file_browser_view.h"
#include "app/library/library_window.h"
#include "app/remote_files/file_access_editor.h"
#include "app/files/site_access_sheet.h"
#include "app/files/sftp_window.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/app/file_browser_fixture.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::app {
namespace {

// Each test gets a real AppModel over temporary files and an in-memory keychain, holding one
// server and one connection that points at it, with no file access yet. `host` and `connection`
// are the test's own copies: a change to them reaches the library only through saveHost or
// saveConnection. `temp` and `secrets` are declared before `app`, so they are destroyed after it.
struct SFTPAccessSheetsTest : ::testing::Test {
    test::TemporaryFolder temp;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<AppModel> app;
    SSHHostProfile host;
    ConnectionProfile connection;

    void SetUp() override
    {
        // All three paths lie under the temporary folder, so a run neither reads nor changes the
        // library and settings of whoever starts it.
        app = std::make_unique<AppModel>(AppModel::Files{temp.path / "library.json", temp.path / "settings.json",
                                                         temp.path / "Icons"},
                                         Keychain(secrets));
        (void)app->settings().set("showMenuBarExtra", false);
        host.id = Uuid::random();
        host.name = "web-01";
        host.hostname = "web-01.example.com";
        host.username = "deploy";
        host.savesPassword = true;
        app->library().saveHost(host);
        connection.id = Uuid::random();
        connection.name = "Negozio";
        // This link is what lets siteAccessSheet return an editor: the access is stored on the
        // linked server, and a connection without one gets nullptr.
        connection.sshHostID = host.id;
        app->library().saveConnection(connection);
    }

    // Fills the editor and presses its confirm button. The user name is selected first so that
    // typing replaces what the field already holds; the password field is not, and an empty
    // `password` sends no keys and leaves it as it opened. It does not wait for the editor to
    // close, so callers do that before they read the library.
    void confirm(FileAccessEditor *editor, const QString &user, const QString &password)
    {
        editor->show();
        auto *userField = editor->findChild<QLineEdit *>("accessEditor.user");
        userField->selectAll();
        QTest::keyClicks(userField, user);
        QTest::keyClicks(editor->findChild<QLineEdit *>("accessEditor.password"), password);
        QTest::mouseClick(editor->findChild<QPushButton *>("accessEditor.confirm"), Qt::LeftButton);
    }
};

TEST_F(SFTPAccessSheetsTest, TheSiteAccessIsCreatedLinkedAndThenEditedInPlace)
{
    // The editor destroys itself once confirmed. QPointer turns null at that moment, which is how
    // the waits below notice it; a plain pointer would dangle.
    QPointer<FileAccessEditor> editor = siteAccessSheet(*app, connection, nullptr);
    ASSERT_TRUE(editor);
    // The button's text tells the two modes apart: "Aggiungi" for an access still to be made,
    // "Fatto" for a stored one. The new access takes its name from the connection.
    EXPECT_EQ(editor->model().confirmTitle(), "Aggiungi");
    EXPECT_EQ(editor->model().access().name, "Negozio");
    confirm(editor, "brindolo", "segreta");
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.isNull(); }));
    auto server = app->library().host(host.id);
    ASSERT_EQ(server->fileAccesses.size(), 1u);
    // A copy, because `server` is assigned again after the second edit while made.id is still
    // needed for comparison.
    const SSHFileAccess made = server->fileAccesses[0];
    EXPECT_EQ(made.username, "brindolo");
    EXPECT_EQ(app->library().connection(connection.id)->fileAccessID, made.id);
    // The password is filed under the id of the access, not of the server, so each access of one
    // server can have its own.
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(made.id)), "segreta");

    // Opened again: the stored access, "Fatto"; an empty password keeps the stored one.
    editor = siteAccessSheet(*app, *app->library().connection(connection.id), nullptr);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->model().confirmTitle(), "Fatto");
    EXPECT_EQ(editor->model().access().id, made.id);
    confirm(editor, "www-brindolo", "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.isNull(); }));
    server = app->library().host(host.id);
    // Still one access: confirming a stored one replaces it under the same id instead of adding a
    // second.
    ASSERT_EQ(server->fileAccesses.size(), 1u);
    EXPECT_EQ(server->fileAccesses[0].username, "www-brindolo");
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(made.id)), "segreta");

    // A link to an access the server no longer has opens a new one.
    ConnectionProfile stale = *app->library().connection(connection.id);
    // A fresh random id matches no access on the server, which leaves the connection with a
    // dangling link.
    stale.fileAccessID = Uuid::random();
    app->library().saveConnection(stale);
    editor = siteAccessSheet(*app, stale, nullptr);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->model().confirmTitle(), "Aggiungi");
    EXPECT_NE(editor->model().access().id, *stale.fileAccessID);
    // This editor is never confirmed and has no parent, so the test has to destroy it.
    delete editor;

    ConnectionProfile local;
    local.id = Uuid::random();
    // `local` has no sshHostID, hence no server that could hold an access.
    EXPECT_EQ(siteAccessSheet(*app, local, nullptr), nullptr);
}

TEST_F(SFTPAccessSheetsTest, TheAccessWindowFollowsTheLibrary)
{
    // A local folder plays the remote one: its path is the access's remoteFolder, and the browser
    // must report that same path once it has settled.
    const auto server = temp.path / "server";
    filetest::writeFile(server / "index.php", "<?php");
    SSHFileAccess access;
    access.id = Uuid::random();
    access.name = "Sito";
    access.username = "brindolo";
    access.remoteFolder = server.string();
    host.fileAccesses = {access};
    app->library().saveHost(host);
    // The window receives only the id of the access, so the title and folder it shows have to come
    // from the library.
    SFTPWindow window(*app, access.id, [&] { return filetest::pipesServices(temp.path / "previews"); });
    window.show();
    EXPECT_EQ(window.windowTitle(), "Sito — SFTP · brindolo@web-01.example.com");
    ASSERT_TRUE(window.browser());
    ASSERT_TRUE(filetest::settled(window.browser()->model()));
    EXPECT_EQ(window.browser()->model().remote().path(), server.string());

    // The server alone changes: the title follows, the browser stays.
    FileBrowserView *first = window.browser();
    // The alias takes the place of the hostname in the title: brindolo@web-01.example.com becomes
    // brindolo@web.
    host.configAlias = "web";
    app->library().saveHost(host);
    EXPECT_EQ(window.windowTitle(), "Sito — SFTP · brindolo@web");
    EXPECT_EQ(window.browser(), first);

    // The access changes: a new browser.
    host.fileAccesses[0].remoteFolder = temp.path.string();
    app->library().saveHost(host);
    EXPECT_NE(window.browser(), first);
    ASSERT_TRUE(filetest::settled(window.browser()->model()));
    EXPECT_EQ(window.browser()->model().remote().path(), temp.path.string());

    // The server stays in the library and only its access goes, which is enough for the window to
    // switch to its "sftp.gone" page.
    host.fileAccesses.clear();
    app->library().saveHost(host);
    EXPECT_EQ(window.windowTitle(), "SFTP");
    EXPECT_EQ(window.findChild<QStackedWidget *>()->currentWidget()->objectName(), "sftp.gone");
}

} // namespace
} // namespace pelmar::app

namespace pelmar::app {
namespace {

// The library window's sheets: "Aggiungi accesso SFTP" of a server and a connection's site access
// open the editor, and its confirm button stores what it shows.
TEST_F(SFTPAccessSheetsTest, TheLibraryWindowOpensTheAccessEditorsItsEntriesAskFor)
{
    AppEvents events;
    LibraryWindow window(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
    window.show();
    window.model().addSFTPAccess(*app->library().host(host.id));
    FileAccessEditor *editor = nullptr;
    // The lambda assigns `editor` as it polls, so after the wait it points at the editor that was
    // found visible.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = window.findChild<FileAccessEditor *>()) && editor->isVisible(); }));
    EXPECT_EQ(editor->findChild<QPushButton *>("accessEditor.confirm")->text(), "Aggiungi");
    QTest::keyClicks(editor->findChild<QLineEdit *>("accessEditor.name"), "Log");
    confirm(editor, "logreader", "");
    // Looked up again from the window instead of through `editor`, which may point at a destroyed
    // widget by now.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.findChild<FileAccessEditor *>(); }));
    ASSERT_EQ(app->library().host(host.id)->fileAccesses.size(), 1u);
    EXPECT_EQ(app->library().host(host.id)->fileAccesses[0].name, "Log");
    // The model has to forget the sheet as well, not just the widget close, before the next one is
    // presented.
    EXPECT_FALSE(window.model().presentedSheet());

    window.model().present(LibrarySheet::forConnection(LibrarySheet::Kind::siteAccess, connection));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = window.findChild<FileAccessEditor *>()) && editor->isVisible(); }));
    confirm(editor, "brindolo", "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.findChild<FileAccessEditor *>(); }));
    EXPECT_EQ(app->library().host(host.id)->fileAccesses.size(), 2u);
    // The new access is appended after "Log", so it is at index 1, and the connection must link to
    // that one and not to the first.
    EXPECT_EQ(app->library().connection(connection.id)->fileAccessID, app->library().host(host.id)->fileAccesses[1].id);
}

} // namespace
} // namespace pelmar::app
