// The file browser: arranging a 100,000-entry listing once it has arrived (collation keys and
// sort, goal under 300 ms) next to a plain byte sort of the same names; a whole pane load of a
// 100,000-entry folder over the real sftp-server with its peak memory, next to the bare SFTP
// listing; and a 10,000-file folder copied from the server pane to this computer's pane through
// the transfer queue and the test sshd, alternated with OpenSSH's `sftp -b` on the same tree.
#include <benchmark/benchmark.h>

#include <QObject>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/files/file_browser_model.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "core/settings/settings_store.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/sftp/sftp_open.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

const int bigCount = int(bench::countFromEnvironment("PELMAR_BENCH_FILES_ENTRIES", 100000));
const int copyCount = int(bench::countFromEnvironment("PELMAR_BENCH_FILES_COPY", 10000));
constexpr const char *sftpServer = "/usr/lib/openssh/sftp-server";

// Names as folders hold them: mixed case, digit runs, some folders and hidden entries.
std::vector<FileItem> syntheticListing()
{
    std::mt19937 random(11);
    const char *stems[] = {"report", "IMG_", "Backup-", "log.", "a", "Zeta", "données", "file"};
    std::vector<FileItem> items(static_cast<std::size_t>(bigCount));
    for (int i = 0; i < bigCount; ++i) {
        FileItem &item = items[std::size_t(i)];
        item.name = (random() % 50 == 0 ? "." : "") + std::string(stems[random() % 8]) + std::to_string(random() % 1000) + "-" + std::to_string(i) +
                    (random() % 3 ? ".txt" : "");
        item.path = "/srv/data/" + item.name;
        item.isDirectory = random() % 10 == 0;
        item.size = std::int64_t(random() % 1000000);
        item.permissions = 0644;
    }
    return items;
}

void arrangeLargeListing(benchmark::State &state)
{
    const auto listed = syntheticListing();
    bench::alternateAndCompare(
        state,
        [&] {
            const auto arrived = listed;
            const auto start = std::chrono::steady_clock::now();
            const auto listing = FileListing::from(arrived);
            const auto shown = FileOrder{}.arranged(listing);
            benchmark::DoNotOptimize(shown.data());
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        [&] {
            const auto arrived = listed;
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::string> names;
            names.reserve(arrived.size());
            for (const auto &item : arrived)
                names.push_back(item.name);
            std::sort(names.begin(), names.end());
            benchmark::DoNotOptimize(names.data());
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        "arrange failed", bench::Goal{300, "under 300 ms", true});
    state.SetItemsProcessed(state.iterations() * bigCount);
}

fs::path largeFolder()
{
    static const fs::path folder = [] {
        const fs::path made = fs::temp_directory_path() / ("pelmar-bench-files-" + std::to_string(::getpid()));
        fs::create_directories(made);
        const auto names = syntheticListing();
        for (const auto &item : names)
            std::ofstream(made / item.name);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fs::temp_directory_path() / ("pelmar-bench-files-" + std::to_string(::getpid())), ignored);
        });
        return made;
    }();
    return folder;
}

// One pane, new each run, shows the folder: the listing, the items, the keys and the order.
void loadLargePane(benchmark::State &state)
{
    bench::headlessApplication();
    const std::string folder = largeFolder().string();
    auto files = std::make_shared<RemoteFiles>(
        [](SFTPCancellation *cancel) { return SFTPClient::start(sftpServer, {}, std::nullopt, cancel); });
    auto bare = SFTPClient::start(sftpServer, {}, std::nullopt).value();
    (void)files->client();
    bench::alternateAndCompare(
        state,
        [&] {
            FilePaneModel pane(FileSide::remote, files, true);
            bench::awaitDone([&](auto done) {
                QObject::connect(&pane, &FilePaneModel::changed, [&pane, folder, done] {
                    if (!pane.isLoading() && pane.path() == folder)
                        done();
                });
                pane.navigate(folder, true);
            });
            return pane.items().size() == std::size_t(bigCount);
        },
        [&] { return bool(bare->list(folder)); }, "listing failed");
    state.SetItemsProcessed(state.iterations() * bigCount);
}

// The test sshd, a master pinned for the browser's server and 10,000 files in a server folder.
struct CopySetup {
    std::string port, user, key, knownHosts, host;
    fs::path local;
    std::string remoteTree;
    SSHHostProfile profile;
    std::shared_ptr<SSHMaster> master;
    std::unique_ptr<SettingsStore> settings;

    std::vector<std::string> sshOptions() const
    {
        return {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "IdentityAgent=none", "-o", "PasswordAuthentication=no", "-i", key};
    }
};

CopySetup &copySetup()
{
    static CopySetup *shared = [] {
        auto *s = new CopySetup;
        s->host = bench::testVariable("SSH_HOST");
        s->port = bench::testVariable("SSH_PORT");
        s->user = bench::testVariable("SSH_USER");
        s->key = bench::testVariable("SSH_KEY");
        s->knownHosts = bench::testVariable("SSH_KNOWN_HOSTS");
        s->local = fs::temp_directory_path() / ("pelmar-bench-copy-" + std::to_string(::getpid()));
        fs::create_directories(s->local / "tree");
        SSHEnvironment::setControlFolder((s->local / "control").string());
        (void)SSHEnvironment::prepareControlFolder();
        auto options = s->sshOptions();
        options.insert(options.end(), {"-p", s->port, "-l", s->user});
        s->profile.id = Uuid::random();
        s->profile.hostname = s->host;
        s->master = SSHMaster::create(SSHDestination{s->profile.id, s->host, options});
        SSHManager::shared().pin(s->master, s->profile.id);
        auto client = openSFTP(*s->master);
        if (!client) {
            std::fprintf(stderr, "%s\n", errorMessage(client.error()).c_str());
            std::exit(2);
        }
        const std::string home = client.value()->realPath(".").value();
        s->remoteTree = home + "/bench-files/tree";
        (void)client.value()->removeItem(home + "/bench-files");
        (void)client.value()->makeDirectories(s->remoteTree);
        const std::string data(4096, 'x');
        for (int i = 0; i < copyCount; ++i) {
            const fs::path file = s->local / "tree" / ("f" + std::to_string(i));
            std::ofstream(file, std::ios::binary) << data;
            (void)client.value()->upload(file.string(), s->remoteTree + "/f" + std::to_string(i), {});
        }
        client.value()->close();
        s->settings = std::make_unique<SettingsStore>(s->local / "settings.json");
        std::atexit([] {
            CopySetup &done = copySetup();
            if (auto c = openSFTP(*done.master); c) {
                (void)c.value()->removeItem(SFTPPath::parent(done.remoteTree));
                c.value()->close();
            }
            done.master->disconnect();
            std::error_code ignored;
            fs::remove_all(done.local, ignored);
        });
        return s;
    }();
    return *shared;
}

void copyBetweenPanes(benchmark::State &state)
{
    bench::headlessApplication();
    CopySetup &s = copySetup();
    const fs::path down = s.local / "down";
    const fs::path downSFTP = s.local / "down-sftp";
    const std::string batch = (s.local / "batch").string();
    std::ofstream(batch) << "get -r " + s.remoteTree + " " + downSFTP.string() + "\n";
    std::vector<std::string> sftp{"/usr/bin/sftp"};
    for (const auto &option : s.sshOptions())
        sftp.push_back(option);
    sftp.insert(sftp.end(), {"-P", s.port, "-b", batch, s.user + "@" + s.host});
    FileBrowserModel::Services services;
    services.previewRoot = (s.local / "previews").string();
    FileBrowserModel browser(*s.settings, s.profile, std::nullopt, services);
    std::error_code ignored;
    bench::compareAlternately(
        state,
        bench::Side{"pelmar",
                    [&] {
                        fs::remove_all(down, ignored);
                        fs::create_directories(down);
                        FileItem tree;
                        tree.name = "tree";
                        tree.path = s.remoteTree;
                        tree.isDirectory = true;
                        const auto before = browser.queue()->items().size();
                        browser.transfer({tree}, FileSide::remote, FileSide::local, down.string(), false);
                        // The destination's names are listed first, off the GUI thread.
                        while (browser.operationsRunning() > 0)
                            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                        if (browser.queue()->items().size() != before + 1)
                            return false;
                        return browser.queue()->waitUntilIdle(std::chrono::minutes(10)) &&
                               fs::exists(down / "tree" / ("f" + std::to_string(copyCount - 1)));
                    }},
        bench::Side{"sftp",
                    [&] {
                        fs::remove_all(downSFTP, ignored);
                        return bench::runProgram(sftp);
                    }},
        bench::Goal{1.0, "at or under sftp -b"}, "copy failed");
    state.SetItemsProcessed(state.iterations() * copyCount * 2);
}

BENCHMARK(arrangeLargeListing)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(loadLargePane)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(copyBetweenPanes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
