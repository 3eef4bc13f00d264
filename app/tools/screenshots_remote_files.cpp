// The remote files' scenes: the editing strip with a file in conflict and the conflict question,
// the SFTP access window and its editor, the server browser's access menu and its new access
// sheet, and the folder synchronisation sheet with a plan; the server side is the real
// sftp-server over pipes.
#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QToolButton>
#include <QTemporaryDir>

#include <fstream>

#include "app/files/file_browser_view.h"
#include "app/remote_files/editing_strip.h"
#include "app/remote_files/file_access_editor.h"
#include "app/files/sftp_window.h"
#include "app/files/sync_sheet.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/settings/settings_store.h"
#include "ssh/files/remote_files.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Photographs the remote file windows against a temporary home in which one folder plays the
// server and another plays this computer. The helpers lay out files and build browser services
// whose connections are local sftp-server processes, so the browsers need no network host. The
// main function fills the folders and the library first, then goes through the window, the edit
// conflict, the access editor, the access menu and the synchronisation plan, sharing one
// application model, host and home. The home is declared before the windows that read from it, so
// it is removed after they are gone.
void write(const QString &path, const std::string &text)
{
    QDir().mkpath(QFileInfo(path).path());
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // when the function returns. An existing file is truncated, which is how the conflict scene
    // changes config.yml.
    std::ofstream(path.toStdString()) << text;
}

FileBrowserModel::Services pipes(const QTemporaryDir &home)
{
    FileBrowserModel::Services services;
    // The starter captures nothing, so its copies stay valid after this function returns; the file
    // service and the transfer queue both connect through it.
    auto start = [](SFTPCancellation *cancel) {
        return SFTPClient::start("/usr/lib/openssh/sftp-server", {}, std::nullopt, cancel);
    };
    services.remoteFiles = std::make_shared<RemoteFiles>(start);
    services.queueConnect = start;
    services.previewRoot = home.filePath(QStringLiteral("previews")).toStdString();
    services.editor.cacheRoot = home.filePath(QStringLiteral("Modifiche")).toStdString();
    // The question is answered by code, so no modal box stops the scene, and the undecided answer
    // leaves the conflict standing for the strip to show.
    services.editor.askConflict = [](const QString &, const QString &) { return EditConflictChoice::decideLater; };
    return services;
}

// The server's own browser with its "SFTP" menu open, then the new access sheet that the menu's
// last entry brings up: empty, and refusing a user that ssh would read as an option.
bool renderAccessMenu(AppModel &app, const SSHHostProfile &host, const QTemporaryDir &home, const QDir &folder, bool dark)
{
    (void)app.settings().set("files." + host.id.text() + ".remote",
                             Json(home.filePath(QStringLiteral("srv/www")).toStdString()));
    (void)app.settings().set("files." + host.id.text() + ".local",
                             Json(home.filePath(QStringLiteral("Documenti")).toStdString()));
    // The remote and local folders are stored in the settings under the host's id before the
    // browser is built on those settings.
    FileBrowserView browser(app.settings(), host, std::nullopt, pipes(home));
    browser.setLibrary(app, {});
    browser.resize(1180, 720);
    browser.show();
    // Both panes must hold something: srv/www contains sito and Documenti contains sito-locale. If
    // either folder were empty, this would wait in vain.
    bool ok = waitFor([&] { return !browser.model().remote().raw().empty() && !browser.model().local().raw().empty(); });
    // The button and the menu are found by object name, so renaming either one in the view makes
    // this scene return false.
    auto *button = browser.findChild<QToolButton *>(QStringLiteral("files.sftp"));
    auto *menu = browser.findChild<QMenu *>(QStringLiteral("files.sftp.menu"));
    if (!button || !menu)
        return false;
    // An open menu is a window of its own and does not appear in a grab of the browser. The
    // browser is grabbed first, and the menu's own grab is then painted at the button's bottom
    // left corner.
    QPixmap picture = browser.grab();
    const QPoint at = button->mapTo(&browser, button->rect().bottomLeft());
    menu->popup(browser.mapToGlobal(at));
    QApplication::processEvents();
    {
        // The inner block ends the painter before the finished pixmap is saved.
        QPainter painter(&picture);
        painter.drawPixmap(at, menu->grab());
    }
    ok &= savePicture(picture, folder, QStringLiteral("files-access-menu"), dark);
    QAction *add = menu->findChild<QAction *>(QStringLiteral("sftpAccessMenu.add"));
    menu->close();
    if (!add)
        return false;
    // Triggering the action takes the same path as a click on the entry and works with the menu
    // already closed.
    add->trigger();
    ok &= waitFor([&] { return browser.newAccessSheet() && browser.newAccessSheet()->isVisible(); });
    if (FileAccessEditor *sheet = browser.newAccessSheet()) {
        ok &= save(sheet, folder, QStringLiteral("sftp-new-access"), dark);
        sheet->model().setName(QStringLiteral("Log"));
        sheet->model().setUsername(QStringLiteral("-oProxyCommand=sh"));
        ok &= save(sheet, folder, QStringLiteral("sftp-new-access-refused"), dark);
        sheet->reject();
    }
    browser.model().closeConnection();
    return ok;
}

bool renderRemoteFiles(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    QTemporaryDir home;
    const QString server = home.filePath(QStringLiteral("srv/www/sito"));
    const QString computer = home.filePath(QStringLiteral("Documenti/sito-locale"));
    write(server + QStringLiteral("/index.php"), "<?php echo 'ciao';");
    write(server + QStringLiteral("/css/site.css"), "body { margin: 0 }");
    write(server + QStringLiteral("/config.yml"), "debug: false\n");
    // index.php differs between the two sides, and each side also has entries that the other
    // lacks, so the synchronisation has both kinds of difference to plan for.
    write(computer + QStringLiteral("/index.php"), "<?php echo 'ciao, mondo';");
    write(computer + QStringLiteral("/img/logo.svg"), "<svg/>");
    // The library, settings and icons lie in the temporary home and the secrets in memory, so the
    // scene works apart from the user's own data.
    AppModel app(AppModel::Files{home.filePath(QStringLiteral("library.json")).toStdString(),
                                 home.filePath(QStringLiteral("settings.json")).toStdString(),
                                 home.filePath(QStringLiteral("Icons")).toStdString()},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    (void)app.settings().set("showMenuBarExtra", false);
    (void)app.settings().set("files.editorApp", Json(std::string("/bin/true")));
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "web-01";
    host.hostname = "web-01.example.com";
    host.username = "deploy";
    SSHFileAccess access;
    access.id = Uuid::random();
    access.name = "Sito Brindolo";
    access.username = "brindolo";
    // The sftp-server runs on this machine, so the remote folder is an ordinary absolute path
    // inside the temporary home.
    access.remoteFolder = server.toStdString();
    host.fileAccesses.push_back(access);
    SSHFileAccess logs;
    logs.id = Uuid::random();
    logs.name = "Log";
    logs.username = "logreader";
    host.fileAccesses.push_back(logs);
    // The window receives only the access id, so the host that carries the access has to be in the
    // library first.
    app.library().saveHost(host);
    (void)app.settings().set("files." + access.id.text() + ".localDefault", Json(computer.toStdString()));
    // From here on the result is only ever lowered, so one failed wait or picture does not keep
    // the later ones from being taken.
    bool ok = true;

    SFTPWindow window(app, access.id, [&] { return pipes(home); });
    window.resize(1180, 720);
    window.show();
    FileBrowserView *view = window.browser();
    auto &model = view->model();
    // These are the top-level entries: index.php, css and config.yml on the server, index.php and
    // img here. Adding a file at the top of either folder changes the number to wait for.
    ok &= waitFor([&] { return model.remote().raw().size() == 3u && model.local().raw().size() == 2u; });
    ok &= save(&window, folder, QStringLiteral("sftp-window"), dark);

    // A file open for editing, changed on the server and then here: the strip shows the conflict.
    FileItem config;
    config.name = "config.yml";
    config.path = (server + QStringLiteral("/config.yml")).toStdString();
    // The editor application was set to /bin/true, which exits at once, so opening the file brings
    // up no editor.
    model.editor().open(config, std::nullopt);
    // The session must exist with no operation still running before either copy is changed below.
    ok &= waitFor([&] { return model.editor().session(config.path) && model.editor().operationsRunning() == 0; });
    // The server's copy changes before the local one. In the other order the local save could be
    // uploaded first, and there would be no conflict to show.
    write(server + QStringLiteral("/config.yml"), "debug: true\ncache: redis\n");
    if (const EditSession *session = model.editor().session(config.path))
        write(QString::fromStdString(session->localPath), "debug: false\nlog: verbose\n");
    // The session is looked up again on every poll instead of keeping a pointer across the waits.
    ok &= waitFor([&] {
        const EditSession *session = model.editor().session(config.path);
        return session && session->state == EditState::conflict;
    });
    ok &= save(&window, folder, QStringLiteral("remote-editing-conflict"), dark);
    std::unique_ptr<QMessageBox> box(editConflictBox(&window, RemoteEditor::conflictMessage(config.path),
                                                     RemoteEditor::conflictInformativeText()));
    ok &= save(box.get(), folder, QStringLiteral("remote-editing-question"), dark);
    // The box is deleted here, while the window it was given still exists.
    box.reset();
    model.editor().stop();

    FileAccessEditor editor(std::make_unique<FileAccessEditorModel>(host, access, computer.toStdString(), false,
                                                                    FileAccessEditorModel::OnSave{}),
                            &window);
    ok &= save(&editor, folder, QStringLiteral("sftp-access-editor"), dark);

    ok &= renderAccessMenu(app, host, home, folder, dark);

    // The sheet works on the window's own browser model, so the window is closed only after this
    // last picture.
    SyncSheet sheet(model, app.settings(), &window);
    sheet.show();
    sheet.model().analyse(false);
    // The plan has no value until the comparison has finished, so the picture waits for it.
    ok &= waitFor([&] { return sheet.model().actions().has_value(); });
    ok &= save(&sheet, folder, QStringLiteral("sync-sheet-plan"), dark);
    window.close();
    return ok;
}

SceneRegistration registration(renderRemoteFiles);

} // namespace
