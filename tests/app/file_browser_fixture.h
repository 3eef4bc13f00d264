// What the file browser's tests share: files written into fixture folders, a browser whose server
// side is the real sftp-server over pipes (its own channel and the queue's), and the wait until
// every listing, operation and transfer has ended; a folder of a test's own in a shared server home.
#pragma once

#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/files/file_browser_model.h"
#include "app/kit/app_model.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/sftp/sftp_path.h"
#include "tests/support/test_env.h"

namespace pelmar::app::filetest {

inline constexpr const char *sftpServer = "/usr/lib/openssh/sftp-server";

inline void writeFile(const std::filesystem::path &path, const std::string &data)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// `openings` counts the channels the browser's file source opens.
inline FileBrowserModel::Services pipesServices(const std::filesystem::path &previews,
                                                std::shared_ptr<std::atomic<int>> openings = {})
{
    FileBrowserModel::Services services;
    services.remoteFiles = std::make_shared<RemoteFiles>([openings](SFTPCancellation *cancel) {
        if (openings)
            ++*openings;
        return SFTPClient::start(sftpServer, {}, std::nullopt, cancel);
    });
    services.queueConnect = [](SFTPCancellation *cancel) { return SFTPClient::start(sftpServer, {}, std::nullopt, cancel); };
    services.previewRoot = previews.string();
    return services;
}

// A server saved in the library that reaches the test sshd through `master`, its computer pane
// opening on `computer`.
inline SSHHostProfile savePinnedServer(AppModel &app, std::shared_ptr<SSHMaster> master,
                                       const std::filesystem::path &computer)
{
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "prova";
    host.hostname = "localhost";
    host.username = "tester";
    app.library().saveHost(host);
    SSHManager::shared().pin(std::move(master), host.id);
    (void)app.settings().set("files." + host.id.text() + ".local", Json(computer.string()));
    return host;
}

inline bool settled(FileBrowserModel &model, int milliseconds = 30000)
{
    return QTest::qWaitFor(
        [&] {
            return model.operationsRunning() == 0 && !model.remote().isLoading() && !model.local().isLoading() &&
                   !model.remote().path().empty() && !model.local().path().empty() && !model.queue()->isBusy();
        },
        milliseconds);
}

// A new folder of this run's own under the server pane's folder (the test sshd's home, which
// tests running side by side share), for the pane's fixed names ("nuova cartella") to land in;
// its path, or empty when it could not be made.
inline std::string ownRemoteFolder(FileBrowserModel &model, const std::string &prefix)
{
    const std::string folder = SFTPPath::join(model.remote().path(), test::uniqueName(prefix));
    return model.remote().source().makeFolder(folder) ? folder : std::string();
}

} // namespace pelmar::app::filetest
