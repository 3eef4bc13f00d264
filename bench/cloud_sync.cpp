// Cloud sync over a folder store with a library of 5,000 connections and 20,000 saved queries:
// the first upload of everything, a fetch that brings one change to a second computer (goal: at
// most 20 ms), a second computer's first fetch of everything (goal: under 10 s), and a scan that
// finds nothing changed (goal: under 50 ms). Each runs in alternation with its anchor,
// the least the same store needs for the same work: for the upload, the library read and the
// files the store wrote (noted on one upload made beforehand) written again into a new folder as
// the folder transport writes them (hidden temporary file, fsync, rename, fsync of the folder);
// for the fetch, a listing of the folder the changed file went into, a read of that file and the
// connection saved into a library of the same size.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "bench/bench_env.h"
#include "sync/ledger/sync_kind.h"
#include "sync/store/folder_transport.h"
#include "tests/sync/sync_library_fixture.h"
#include "tests/sync/sync_test_loop.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const int connectionCount = int(std::max<std::int64_t>(1, std::getenv("PELMAR_BENCH_CONNECTIONS")
                                                                ? std::atoll(std::getenv("PELMAR_BENCH_CONNECTIONS"))
                                                                : 5000));
const int queryCount = int(std::getenv("PELMAR_BENCH_QUERIES") ? std::atoll(std::getenv("PELMAR_BENCH_QUERIES"))
                                                                 : 20000);

SyncEngineTiming quiet()
{
    SyncEngineTiming timing;
    timing.sendDelay = timing.sendDelayLimit = timing.fetchInterval = timing.watchInterval = 1h;
    timing.followFolderChanges = false;
    return timing;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A folder made (no bytes) or a file written in the store, its path relative to the root.
struct StoreWrite {
    std::string path;
    std::optional<std::string> bytes;
};

// The folder transport, noting in order every folder it makes (once each) and every file it
// writes: what a sync put in the store, for an anchor to write again.
class NotingTransport : public CloudTransport {
public:
    explicit NotingTransport(std::filesystem::path root) : m_folder(std::move(root)) {}

    Result<std::vector<TransportEntry>, TransportError> list(std::string_view folder) override
    {
        return m_folder.list(folder);
    }
    Result<std::string, TransportError> read(std::string_view file, std::size_t limit) override
    {
        return m_folder.read(file, limit);
    }
    Result<void, TransportError> writeNew(std::string_view file, std::string_view bytes) override
    {
        auto written = m_folder.writeNew(file, bytes);
        if (written) {
            std::lock_guard lock(m_mutex);
            m_writes.push_back({std::string(file), std::string(bytes)});
        }
        return written;
    }
    Result<void, TransportError> remove(std::string_view path) override { return m_folder.remove(path); }
    Result<void, TransportError> makeFolder(std::string_view folder) override
    {
        auto made = m_folder.makeFolder(folder);
        std::lock_guard lock(m_mutex);
        if (made && m_folders.insert(std::string(folder)).second)
            m_writes.push_back({std::string(folder), std::nullopt});
        return made;
    }
    Result<std::optional<std::uint64_t>, TransportError> freeSpace() override { return m_folder.freeSpace(); }
    bool isWatchable() const override { return m_folder.isWatchable(); }
    void setChangeListener(std::function<void()> changed) override { m_folder.setChangeListener(std::move(changed)); }
    std::string describe() const override { return m_folder.describe(); }

    std::vector<StoreWrite> takeWrites()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_writes, {});
    }

private:
    FolderTransport m_folder;
    std::mutex m_mutex;
    std::set<std::string> m_folders;
    std::vector<StoreWrite> m_writes;
};

// A new file written as the folder transport writes one: under a hidden temporary name, flushed,
// moved to its name without replacing anything, and the folder flushed so that the name stays.
bool writeAsTheFolderTransport(const std::filesystem::path &file, std::string_view bytes)
{
    const std::filesystem::path temporary = file.parent_path() / (".anchor-tmp-" + file.filename().string());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    for (std::string_view rest = bytes; ok && !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        ok = n > 0;
        if (ok)
            rest.remove_prefix(std::size_t(n));
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0;
    if (const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        ok = ::fsync(folder) == 0 && ok;
        ::close(folder);
    }
    return ok;
}

bool writeAgain(const std::filesystem::path &root, const std::vector<StoreWrite> &writes)
{
    for (const StoreWrite &write : writes) {
        const std::filesystem::path path = root / write.path;
        if (!write.bytes) {
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        } else if (!writeAsTheFolderTransport(path, *write.bytes)) {
            return false;
        }
    }
    return true;
}

// The names in a folder, each looked at as the folder transport's listing does (a file or a
// folder, and its size); false when it cannot be read.
bool listFolder(const std::filesystem::path &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    std::uint64_t bytes = 0;
    while (dirent *entry = ::readdir(dir)) {
        struct stat info {};
        if (entry->d_name[0] != '.' && ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            bytes += std::uint64_t(info.st_size);
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(bytes);
    return true;
}

std::optional<std::string> readFile(const std::filesystem::path &file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }
    std::string bytes(std::size_t(info.st_size), '\0');
    std::size_t done = 0;
    for (ssize_t n; done < bytes.size() && (n = ::read(fd, bytes.data() + done, bytes.size() - done)) > 0;)
        done += std::size_t(n);
    ::close(fd);
    if (done != bytes.size())
        return std::nullopt;
    return bytes;
}

struct Computer {
    test::SyncTestLoop loop;
    test::SyncComputer data;
    std::shared_ptr<NotingTransport> transport;
    std::unique_ptr<CloudSync> sync;

    explicit Computer(const std::filesystem::path &folder) : transport(std::make_shared<NotingTransport>(folder))
    {
        std::string device = Uuid::random().lowercaseText();
        std::erase(device, '-');
        CloudStoreOptions options;
        options.deviceID = device;
        options.assetCache = data.root.path / "assets";
        auto store = std::make_shared<CloudStore>(transport, options);
        sync = std::make_unique<CloudSync>(
            data.catalog, data.root.path / "cloud-sync.json",
            [store] { return Result<CloudSyncStore, std::string>(CloudSyncStore{store, "bench"}); }, loop.post(),
            quiet());
    }

    bool startAndSync()
    {
        sync->start();
        if (!loop.runUntil([&] { return sync->isRunning() && !sync->isStarting(); }, 120s))
            return false;
        return syncNow();
    }

    bool syncNow()
    {
        bool done = false;
        sync->syncNow([&] { done = true; });
        return loop.runUntil([&] { return done; }, 600s);
    }

    void fill()
    {
        data.library.batch([&] {
            for (int i = 0; i < connectionCount; ++i) {
                ConnectionProfile profile = test::remoteConnection("Database " + std::to_string(i),
                                                                   "db" + std::to_string(i) + ".example");
                data.library.saveConnection(profile);
            }
        });
        for (int i = 0; i < queryCount; ++i) {
            SavedQuery query{Uuid::random(), std::nullopt, "Query " + std::to_string(i),
                             "SELECT * FROM orders WHERE id = " + std::to_string(i), std::nullopt, std::nullopt,
                             std::nullopt, Timestamp::fromUnixSeconds(1700000000),
                             Timestamp::fromUnixSeconds(1700000000)};
            (void)data.queries->save(query);
        }
    }
};

struct Stores {
    test::TemporaryFolder root;
    std::filesystem::path folder = [this] {
        std::filesystem::create_directory(root.path / "Cloud");
        return root.path / "Cloud";
    }();
};

// A computer with its library filled and its folder store, its sync not started.
struct Prepared {
    Stores stores;
    Computer computer{stores.folder};

    Prepared() { computer.fill(); }
};

// Three alternations: each upload is long. Pelmar's computers are filled before the comparison
// (one per run) and the anchor's new folder is made before its clock starts, so that each side's
// time and peak are those of the upload alone.
void firstUpload(benchmark::State &state)
{
    Prepared reference;
    if (!reference.computer.startAndSync() || reference.computer.sync->lastError()) {
        state.SkipWithError("the upload failed");
        return;
    }
    const std::vector<StoreWrite> written = reference.computer.transport->takeWrites();
    std::deque<std::unique_ptr<Prepared>> computers;
    for (benchmark::IterationCount run = 0; run < std::max<benchmark::IterationCount>(state.max_iterations, bench::minimumPairs);
         ++run)
        computers.push_back(std::make_unique<Prepared>());
    bench::alternateAndCompare(
        state,
        [&]() -> double {
            if (computers.empty())
                return -1;
            const std::unique_ptr<Prepared> mac = std::move(computers.front());
            computers.pop_front();
            const auto start = Clock::now();
            const bool uploaded = mac->computer.startAndSync() && !mac->computer.sync->lastError();
            const double seconds = secondsSince(start);
            return uploaded ? seconds : -1;
        },
        [&]() -> double {
            Stores stores;
            const Computer &source = reference.computer;
            const auto start = Clock::now();
            const std::vector<ConnectionProfile> connections = source.data.library.connections();
            auto folders = source.data.queries->folders();
            auto queries = source.data.queries->savedQueries();
            const bool ok = connections.size() == std::size_t(connectionCount) && folders && queries &&
                            queries->size() == std::size_t(queryCount) && writeAgain(stores.folder, written);
            const double seconds = secondsSince(start);
            return ok ? seconds : -1;
        },
        "the upload failed");
    std::size_t files = 0, bytes = 0;
    for (const StoreWrite &write : written)
        if (write.bytes) {
            ++files;
            bytes += write.bytes->size();
        }
    state.counters["records"] = double(connectionCount + queryCount + 1);
    state.counters["files"] = double(files);
    state.counters["MiB_written"] = double(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(firstUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Pair {
    Stores stores;
    Computer first{stores.folder};
    Computer second{stores.folder};
    bool ready = false;

    Pair()
    {
        first.fill();
        ready = first.startAndSync() && second.startAndSync();
    }
};

// Each of Pelmar's runs first has the first computer send a new name of one connection
// (untimed); the second computer's sync that brings it is timed. The anchor takes the file that
// change went into. A side's CPU and peak cover its whole run, so Pelmar's include that send:
// pelmar_fetch_cpu_ms is the CPU of the timed fetch alone.
void fetchOneChange(benchmark::State &state)
{
    Pair pair;
    if (!pair.ready) {
        state.SkipWithError("the set-up failed");
        return;
    }
    (void)pair.first.transport->takeWrites();
    test::SyncComputer anchorData;
    anchorData.library.batch([&] {
        for (const ConnectionProfile &profile : pair.first.data.library.connections())
            anchorData.library.saveConnection(profile);
    });
    ConnectionProfile edited = pair.first.data.library.connections().front();
    ConnectionProfile anchorEdited = edited;
    std::optional<std::filesystem::path> changedFile;
    int round = 0, anchorRound = 0;
    std::vector<double> fetchCPU;
    bench::alternateAndCompare(
        state,
        [&]() -> double {
            edited.name = "Rinominato " + std::to_string(++round);
            pair.first.data.library.saveConnection(edited);
            if (!pair.first.syncNow())
                return -1;
            for (const StoreWrite &write : pair.first.transport->takeWrites())
                if (write.bytes && write.path.find("/log/") != std::string::npos)
                    changedFile = pair.stores.folder / write.path;
            const std::int64_t startCPU = bench::processCPUNanoseconds();
            const auto start = Clock::now();
            const bool fetched = pair.second.syncNow();
            const double seconds = secondsSince(start);
            fetchCPU.push_back(double(bench::processCPUNanoseconds() - startCPU) / 1e9);
            const std::optional<ConnectionProfile> arrived = pair.second.data.library.connection(edited.id);
            return fetched && arrived && arrived->name == edited.name ? seconds : -1;
        },
        [&]() -> double {
            if (!changedFile)
                return -1;
            anchorEdited.name = "Rinominato " + std::to_string(++anchorRound);
            const auto start = Clock::now();
            const bool listed = listFolder(changedFile->parent_path());
            const std::optional<std::string> bytes = readFile(*changedFile);
            if (listed && bytes && !bytes->empty())
                anchorData.library.saveConnection(anchorEdited);
            const double seconds = secondsSince(start);
            return listed && bytes && !bytes->empty() ? seconds : -1;
        },
        "the change did not arrive", bench::Goal{20, "at most 20 ms", true});
    state.counters["connections"] = connectionCount;
    state.counters["pelmar_fetch_cpu_ms"] = bench::median(fetchCPU) * 1e3;
}
BENCHMARK(fetchOneChange)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A second computer's first sync of the whole store (every connection and saved query), each run
// on a computer of its own made beforehand; goal: under 10 s. The anchor reads every file of the
// store and saves the connections into a library of the same size.
void firstFetch(benchmark::State &state)
{
    Stores stores;
    Computer source(stores.folder);
    source.fill();
    if (!source.startAndSync() || source.sync->lastError()) {
        state.SkipWithError("the upload failed");
        return;
    }
    const std::vector<ConnectionProfile> connections = source.data.library.connections();
    bench::alternateAndCompare(
        state,
        [&]() -> double {
            const auto mac = std::make_unique<Computer>(stores.folder);
            const auto start = Clock::now();
            const bool synced = mac->startAndSync() && !mac->sync->lastError();
            const double seconds = secondsSince(start);
            const auto queries = mac->data.queries->savedQueries();
            return synced && mac->data.library.connections().size() == connections.size() && queries &&
                           queries->size() == std::size_t(queryCount)
                       ? seconds
                       : -1;
        },
        [&]() -> double {
            test::SyncComputer anchorData;
            const auto start = Clock::now();
            std::size_t files = 0;
            for (const auto &entry : std::filesystem::recursive_directory_iterator(stores.folder))
                if (entry.is_regular_file()) {
                    if (!readFile(entry.path()))
                        return -1;
                    ++files;
                }
            anchorData.library.batch([&] {
                for (const ConnectionProfile &profile : connections)
                    anchorData.library.saveConnection(profile);
            });
            const double seconds = secondsSince(start);
            return files > 0 ? seconds : -1;
        },
        "the first fetch failed", bench::Goal{10000, "under 10 s", true});
    state.counters["records"] = double(connectionCount + queryCount + 1);
}
BENCHMARK(firstFetch)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alternated with its anchor, one read of the saved queries and their folders: what a scan that
// trusts nothing it read before must do at the least.
void scanWithNothingChanged(benchmark::State &state)
{
    Stores stores;
    Computer mac(stores.folder);
    mac.fill();
    if (!mac.startAndSync()) {
        state.SkipWithError("the set-up failed");
        return;
    }
    const std::size_t entries = mac.sync->ledger().entries().size();
    bench::alternateAndCompare(
        state,
        [&] {
            mac.sync->scan(false);
            return mac.sync->ledger().entries().size() == entries && !mac.sync->engine()->state().hasPendingChanges();
        },
        [&] {
            auto folders = mac.data.queries->folders();
            auto queries = mac.data.queries->savedQueries();
            benchmark::DoNotOptimize(queries);
            return folders && queries && queries->size() == std::size_t(queryCount);
        },
        "the scan found changes", bench::Goal{50, "under 50 ms", true});
}
BENCHMARK(scanWithNothingChanged)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
