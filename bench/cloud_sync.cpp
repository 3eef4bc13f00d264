// Cloud sync over a folder store with a library of 5,000 connections and 20,000 saved queries:
// the first upload of everything, a fetch that brings one change to a second computer, and a
// scan that finds nothing changed (goal: under 50 ms).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/bench_env.h"
#include "sync/ledger/sync_kind.h"
#include "sync/store/folder_transport.h"
#include "tests/sync/sync_library_fixture.h"
#include "tests/sync/sync_test_loop.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;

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

struct Computer {
    test::SyncTestLoop loop;
    test::SyncComputer data;
    std::unique_ptr<CloudSync> sync;

    explicit Computer(const std::filesystem::path &folder)
    {
        std::string device = Uuid::random().lowercaseText();
        std::erase(device, '-');
        CloudStoreOptions options;
        options.deviceID = device;
        options.assetCache = data.root.path / "assets";
        auto store = std::make_shared<CloudStore>(std::make_shared<FolderTransport>(folder), options);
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

void firstUpload(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Stores stores;
        Computer mac(stores.folder);
        mac.fill();
        state.ResumeTiming();
        if (!mac.startAndSync() || mac.sync->lastError())
            state.SkipWithError("the upload failed");
    }
    state.counters["records"] = double(connectionCount + queryCount + 1);
}
BENCHMARK(firstUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

void fetchOneChange(benchmark::State &state)
{
    Pair pair;
    if (!pair.ready)
        state.SkipWithError("the set-up failed");
    ConnectionProfile edited = pair.first.data.library.connections().front();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        edited.name = "Rinominato " + std::to_string(++round);
        pair.first.data.library.saveConnection(edited);
        if (!pair.first.syncNow())
            state.SkipWithError("the send failed");
        state.ResumeTiming();
        if (!pair.second.syncNow() || pair.second.data.library.connection(edited.id)->name != edited.name)
            state.SkipWithError("the change did not arrive");
    }
}
BENCHMARK(fetchOneChange)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    const std::size_t entries = mac.sync->ledger().entries.size();
    bench::alternateAndCompare(
        state,
        [&] {
            mac.sync->scan(false);
            return mac.sync->ledger().entries.size() == entries && !mac.sync->engine()->state().hasPendingChanges();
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
