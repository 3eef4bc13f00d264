// The file browser's scenes: the window with both panes filled (server side on the real
// sftp-server over pipes), a transfer under way in the strip, the inspector of a selected file,
// and the conflict question.
#include <QApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTreeView>

#include <fstream>
#include <thread>


#include "app/files/file_browser_view.h"
#include "app/files/file_pane_item_model.h"
#include "app/files/file_pane_view.h"
#include "app/files/go_to_folder_sheet.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "core/settings/settings_store.h"
#include "ssh/files/remote_files.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Builds two small folder trees, one playing the server and one the computer, and takes a file
// browser over them through its states. Listings come from a real sftp-server process, while the
// transfer queue gets a connection that never completes, so a transfer can be photographed at
// leisure. The file selected for the transfer stays selected for the inspector. Closing the
// connection comes last because it ends that waiting connection.
void fill(const QString &root, std::initializer_list<const char *> folders, std::initializer_list<const char *> files)
{
    // Folders come first because mkpath also creates the root, which opening a file for writing
    // would not do.
    for (const char *folder : folders)
        QDir(root).mkpath(QLatin1String(folder));
    // Sizes grow with the position in the list: the first file gets 1 × 1537 = 1537 bytes, the
    // second 2 × 1537 = 3074, so the panes show different values.
    int n = 1;
    for (const char *file : files)
        std::ofstream((root + QLatin1Char('/') + QLatin1String(file)).toStdString()) << std::string(std::size_t(n++ * 1537), 'x');
}

bool renderFiles(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    QTemporaryDir home;
    const QString server = home.filePath(QStringLiteral("srv/www"));
    const QString computer = home.filePath(QStringLiteral("Documenti"));
    fill(server, {"assets", "logs", "releases"}, {"index.php", "config.yml", "robots.txt", "deploy.sh", ".env"});
    fill(computer, {"Progetti", "Backup"}, {"dump-2026-03-01.sql", "note.txt", "logo.png"});
    // The starting folders are written under the host's id before the view is built, so that it
    // opens on the two trees.
    SettingsStore settings(home.filePath(QStringLiteral("settings.json")).toStdString());
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "web-01";
    host.hostname = "web-01.example.com";
    (void)settings.set("files." + host.id.text() + ".remote", Json(server.toStdString()));
    (void)settings.set("files." + host.id.text() + ".local", Json(computer.toStdString()));
    FileBrowserModel::Services services;
    // Starts the server program as a local process instead of going through SSH, and passes the
    // cancellation on to the client.
    services.remoteFiles = std::make_shared<RemoteFiles>([](SFTPCancellation *cancel) {
        return SFTPClient::start("/usr/lib/openssh/sftp-server", {}, std::nullopt, cancel);
    });
    // The queue's connection waits until it is closed: its transfer stays under way.
    services.queueConnect = [](SFTPCancellation *cancel) -> Result<std::shared_ptr<SFTPClient>, SFTPError> {
        // Polls every 20 ms and leaves only on cancellation, always with the cancelled error. It
        // blocks its thread meanwhile, so it must not run on the interface's thread.
        while (!cancel->isCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return unexpected(SFTPError::cancelled());
    };
    services.previewRoot = home.filePath(QStringLiteral("previews")).toStdString();
    bool ok = true;
    FileBrowserView view(settings, host, std::nullopt, services);
    view.resize(1180, 720);
    view.show();
    auto &model = view.model();
    // The counts come from the fill calls: 3 folders + 5 files on the server, 2 + 3 on the
    // computer. The hidden .env is part of the 8, so adding a file above means changing these
    // numbers.
    ok &= waitFor([&] { return model.remote().raw().size() == 8u && model.local().raw().size() == 5u; });
    ok &= save(&view, folder, QStringLiteral("files-browser"), dark);

    auto *tree = view.findChild<QTreeView *>(QStringLiteral("files.remote.outline"));
    // The cast is unchecked and holds only while the tree uses this model directly, without a
    // proxy in between.
    auto *items = static_cast<FilePaneItemModel *>(tree->model());
    // The transfer below takes its paths from the pane's selection, so the row has to be selected
    // first.
    tree->selectionModel()->setCurrentIndex(items->indexOf((server + QStringLiteral("/config.yml")).toStdString()),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    model.transfer(model.remote().selection(), FileSide::remote, std::nullopt, std::nullopt, false);
    // Waits for the strip to have a height as well as for the running transfer, because a visible
    // widget may still not be laid out.
    ok &= waitFor([&] {
        auto *strip = view.findChild<QWidget *>(QStringLiteral("files.transfers"));
        return model.queue()->running() == 1 && strip && strip->isVisible() && strip->height() > 0;
    });
    // The strip's rows are laid out once the panes have given it room.
    ok &= waitFor([&] {
        auto *bar = view.findChild<QWidget *>(QStringLiteral("files.transfer.progress"));
        return bar && bar->isVisible() && bar->width() > 20 && bar->mapTo(&view, QPoint(0, 0)).y() > 0;
    });
    ok &= save(&view, folder, QStringLiteral("files-transfer"), dark);

    model.setGoToSide(FileSide::remote);
    ok &= waitFor([&] { return view.goToSheet() && view.goToSheet()->isVisible(); });
    if (GoToFolderSheet *sheet = view.goToSheet()) {
        sheet->pathField()->setText(server + QStringLiteral("/logs"));
        ok &= save(sheet, folder, QStringLiteral("files-go-to"), dark);
        // Closes the sheet so that it does not cover the inspector in the next picture.
        sheet->reject();
    }

    // Shows config.yml, the selection made before the transfer.
    model.setInfoShown(true);
    ok &= save(&view, folder, QStringLiteral("files-inspector"), dark);
    model.setInfoShown(false);

    // The box has the view as parent and a unique_ptr as owner. This works because it is declared
    // after the view and so is destroyed first, which also removes it from its parent's children.
    std::unique_ptr<QMessageBox> box(FileBrowserView::conflictBox(
        {FileBrowserModel::conflictMessage({"config.yml", "index.php"}, computer.toStdString()),
         QObject::tr("Nelle cartelle vale per ogni file al loro interno."), true},
        &view));
    ok &= save(box.get(), folder, QStringLiteral("files-conflict"), dark);
    model.closeConnection();
    return ok;
}

SceneRegistration registration(renderFiles);

} // namespace
