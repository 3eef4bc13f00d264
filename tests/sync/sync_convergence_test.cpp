// Two computers syncing through folders that a sync tool keeps alike: a copier delivers each
// new file late and out of order while both sides edit the same records, and in the end both
// libraries hold the same items. And a sender killed with SIGKILL mid-send loses nothing.
#include <random>
#include <thread>

#include "core/paths/app_paths.h"
#include "sync/store/folder_transport.h"
#include "tests/support/kill_loop.h"
#include "tests/support/wait_until.h"
#include "tests/sync/mini_library.h"
#include "tests/sync/sync_library_fixture.h"
#include "tests/sync/sync_test_loop.h"

namespace pelmar::test {
namespace {

namespace fs = std::filesystem;

// Stands for Syncthing or a Nextcloud client: copies files that one folder has and the other
// lacks, a random share of them per pass, in random order, each through a hidden temporary name.
class LateCopier {
public:
    // The fixed seed repeats the order and choice of files for a given listing, but not the timing
    // between threads, so two runs can still differ.
    LateCopier(fs::path a, fs::path b, unsigned seed) : m_a(std::move(a)), m_b(std::move(b)), m_random(seed) {}

    // Both directions are listed before anything is copied, so a file written during the pass
    // waits for the next one. Only absence counts: a file overwritten in place is not copied
    // again, and one removed on one side while the other still holds it is brought back.
    void pass(double share)
    {
        std::vector<std::pair<fs::path, fs::path>> missing;
        collect(m_a, m_b, missing);
        collect(m_b, m_a, missing);
        std::shuffle(missing.begin(), missing.end(), m_random);
        // Each file is drawn on its own: a share of 0.3 leaves about seven in ten for later
        // passes, and 1.0 takes them all.
        std::bernoulli_distribution pick(share);
        for (const auto &[from, to] : missing)
            if (pick(m_random))
                copy(from, to);
    }

    void deliverEverything()
    {
        // The listing is made anew each time, so a later pass picks up what an earlier one missed
        // because its listing or a rename failed.
        for (int i = 0; i < 100; ++i)
            pass(1.0);
    }

private:
    static void collect(const fs::path &from, const fs::path &to, std::vector<std::pair<fs::path, fs::path>> &out)
    {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(from, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            // Skipping dot names keeps a half-written ".copying" from being delivered as if it
            // were a file of the store.
            if (it->path().filename().string().starts_with(".") || !it->is_regular_file(error))
                continue;
            // The place below the root is kept: a/x/1.json goes to b/x/1.json.
            const fs::path target = to / it->path().lexically_relative(from);
            if (!fs::exists(target, error))
                out.emplace_back(it->path(), target);
        }
    }

    static void copy(const fs::path &from, const fs::path &to)
    {
        // The read comes before the check on purpose: if the writer removed the file before or
        // during the read, it is gone at the check, and whatever the read gave is dropped instead
        // of being planted as a damaged file.
        const std::string bytes = fileContent(from);
        if (!fs::exists(from))
            return; // removed by its writer since the listing
        fs::create_directories(to.parent_path());
        const fs::path temporary = to.parent_path() / ".copying";
        {
            // The block closes the stream, and so flushes it, before the rename shows the file
            // under its real name.
            std::ofstream out(temporary, std::ios::binary);
            out << bytes;
        }
        std::error_code error;
        // A failed rename leaves the target missing, so the next pass lists the file again.
        fs::rename(temporary, to, error);
    }

    fs::path m_a, m_b;
    // Used without a lock, as is the shared name ".copying", so two passes must never run at the
    // same time.
    std::mt19937 m_random;
};

TEST(SyncConvergence, TwoComputersEditingTheSameRecordsThroughLateCopiesEndAlike)
{
    TemporaryFolder scratch;
    const fs::path rootA = scratch.path / "a", rootB = scratch.path / "b";
    fs::create_directories(rootA);
    fs::create_directories(rootB);
    CloudStoreOptions options;
    options.snapshotAfter = 6; // snapshots and removed files during the run
    // Each store has a folder of its own, so nothing passes between the two computers except
    // through the copier.
    std::shared_ptr<CloudStore> storeA = storeOn(std::make_shared<FolderTransport>(rootA), deviceA, scratch.path, options);
    std::shared_ptr<CloudStore> storeB = storeOn(std::make_shared<FolderTransport>(rootB), deviceB, scratch.path, options);
    // Only A sets up the account and the zone. The copier brings what that wrote to B before
    // either engine starts.
    ASSERT_TRUE(storeA->userRecordName());
    ASSERT_TRUE(storeA->saveZone(pelmarZone));
    LateCopier copier(rootA, rootB, 2024);
    copier.deliverEverything();

    auto libraryA = std::make_shared<MiniLibrary>(), libraryB = std::make_shared<MiniLibrary>();
    // Both engines run in automatic mode: nothing in this test asks for a send or a fetch.
    auto engineA = std::make_unique<SyncEngine>(SyncEngineConfiguration{storeA, {}, libraryA, true, quickTiming()});
    auto engineB = std::make_unique<SyncEngine>(SyncEngineConfiguration{storeB, {}, libraryB, true, quickTiming()});

    std::atomic<bool> editing{true};
    // No assertion that returns early may stand between here and the join, since destroying a
    // thread that is still joinable ends the process.
    std::thread copying([&] {
        while (editing)
            copier.pass(0.3);
    });
    std::mt19937 random(7);
    for (int step = 0; step < 300; ++step) {
        const bool onA = random() % 2 == 0;
        MiniLibrary &library = onA ? *libraryA : *libraryB;
        SyncEngine &engine = onA ? *engineA : *engineB;
        // Twenty names for 300 steps give about fifteen changes per name, so both sides keep
        // hitting the same records.
        const std::string name = "connection." + std::to_string(random() % 20);
        if (random() % 10 == 0)
            library.erase(engine, name);
        else
            library.edit(engine, name, (onA ? "a" : "b") + std::to_string(step));
        // Fifteen short pauses (steps 0, 20, up to 280) give the engines time to send and fetch in
        // the middle of the edits.
        if (step % 20 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    editing = false;
    // From here on this thread calls the copier itself, so the other one must have ended first.
    copying.join();

    const bool converged = waitUntil(
        [&] {
            // Each poll first delivers all that is missing. Equal payloads are not enough to stop:
            // a change still queued on either side could make them differ again.
            copier.pass(1.0);
            return libraryA->payloads() == libraryB->payloads() && !engineA->state().hasPendingChanges() &&
                   !engineB->state().hasPendingChanges();
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(converged) << "the two libraries still differ";
    // Two empty libraries would be equal too and prove nothing.
    EXPECT_FALSE(libraryA->payloads().empty());
    // With the engines gone nothing writes to the stores any more, so each folder can be compared
    // with what its library believes.
    engineA.reset();
    engineB.reset();
    copier.deliverEverything();
    EXPECT_EQ(visibleRecords(*storeA), libraryA->payloads());
    EXPECT_EQ(visibleRecords(*storeB), libraryB->payloads());
    EXPECT_TRUE(storeA->skippedFiles().empty());
    EXPECT_TRUE(storeB->skippedFiles().empty());
}

// The state is written whenever the engine reports it, as the controller's ledger does.
class DurableLibrary : public MiniLibrary {
public:
    DurableLibrary(fs::path stateFile, int reportFd) : m_stateFile(std::move(stateFile)), m_reportFd(reportFd) {}

    // The base class takes in the event before the state is written. A "saved" line goes out only
    // once the engine has reported the record as saved, so the check may demand it of the store.
    void handleEvent(const SyncEngineEvent &event, SyncEngine &engine) override
    {
        MiniLibrary::handleEvent(event, engine);
        if (const auto *update = std::get_if<SyncEvent::StateUpdate>(&event))
            (void)AppPaths::writeFileAtomically(m_stateFile, update->state.data, true);
        if (const auto *sent = std::get_if<SyncEvent::SentRecordZoneChanges>(&event))
            for (const auto &record : sent->savedRecords)
                report(m_reportFd, "saved " + record.id.name);
    }

private:
    fs::path m_stateFile;
    int m_reportFd;
};

std::optional<SyncEngineStateSerialization> stateIn(const fs::path &file)
{
    // A run killed before its first write leaves no file, and the next engine then starts from
    // nothing.
    if (!fs::exists(file))
        return std::nullopt;
    return SyncEngineStateSerialization{fileContent(file)};
}

TEST(SyncConvergence, AKillDuringASendLosesNothing)
{
    TemporaryFolder scratch;
    const fs::path root = scratch.path / "store", stateFile = scratch.path / "engine-state.json";
    fs::create_directories(root);
    {
        auto store = storeOn(std::make_shared<FolderTransport>(root), deviceA, scratch.path);
        ASSERT_TRUE(store->userRecordName());
        ASSERT_TRUE(store->saveZone(pelmarZone));
    }
    // The writer only reads this. The check moves it on from the reported lines, since a killed
    // process hands back nothing from its memory.
    int next = 0; // the first record the next writer queues
    auto nameOf = [](int k) { return "savedQuery." + std::to_string(k); };
    // A library that holds every record queued before `upTo`, as the real one keeps them on disk.
    auto libraryUpTo = [&](const std::shared_ptr<MiniLibrary> &library, SyncEngine &engine, int upTo) {
        // The values are the same in every run (savedQuery.3 always holds "v3"), so repeating an
        // edit does not change what is expected.
        for (int k = 0; k < upTo; ++k)
            library->edit(engine, nameOf(k), "v" + std::to_string(k));
    };

    killRepeatedly(
        8,
        [&](int fd) {
            auto store = storeOn(std::make_shared<FolderTransport>(root), deviceA, scratch.path);
            auto library = std::make_shared<DurableLibrary>(stateFile, fd);
            // Automatic mode is off, so the writer sends only where the loop below asks for it.
            SyncEngine engine({std::move(store), stateIn(stateFile), library, false, quickTiming()});
            libraryUpTo(library, engine, next);
            // The loop has no end of its own: the kill stops it, or the exit when the state cannot
            // be written.
            for (int k = next;; ++k) {
                library->edit(engine, nameOf(k), "v" + std::to_string(k));
                if (!AppPaths::writeFileAtomically(stateFile, engine.serialization().data, true))
                    ::_exit(5);
                // Reported only after the state is on disk, so a "queued" line is a promise.
                // Killed between the two at record 47, the run reports up to 46 and the next
                // writer simply queues 47 again.
                report(fd, "queued " + std::to_string(k));
                // This goes by record number, not by run: a writer that starts at 40 first sends
                // after 49.
                if (k % 25 == 24)
                    (void)engine.sendChangesAndWait();
            }
        },
        [&](const std::set<std::string> &reported, int) {
            int queued = next - 1;
            // The set is sorted as text, where "queued 10" comes before "queued 9", so the highest
            // number has to be searched for. With no line at all, `next` stays as it was.
            for (const auto &line : reported)
                if (line.starts_with("queued "))
                    queued = std::max(queued, std::stoi(line.substr(7)));
            next = queued + 1;
            // What the killed writer left is whole: every file reads, every saved record is there.
            auto reader = storeOn(std::make_shared<FolderTransport>(root), deviceB, scratch.path);
            const auto visible = visibleRecords(*reader);
            EXPECT_TRUE(reader->skippedFiles().empty());
            for (const auto &line : reported) {
                // Only "saved" lines are held against the store; a record merely queued may still
                // be waiting in the engine's state.
                if (line.starts_with("saved ")) {
                    EXPECT_EQ(visible.count(line.substr(6)), 1u) << line;
                }
            }
        },
        30);

    // Started again from its saved state, the engine sends whatever the kills interrupted.
    auto store = storeOn(std::make_shared<FolderTransport>(root), deviceA, scratch.path);
    auto library = std::make_shared<MiniLibrary>();
    SyncEngine engine({std::move(store), stateIn(stateFile), library, false, quickTiming()});
    // The engine asks its library for the content of pending records, so the library must be
    // filled before the send.
    libraryUpTo(library, engine, next);
    for (int attempt = 0; attempt < 5 && engine.state().hasPendingChanges(); ++attempt)
        EXPECT_EQ(engine.sendChangesAndWait(), std::nullopt);
    auto reader = storeOn(std::make_shared<FolderTransport>(root), deviceB, scratch.path);
    const auto visible = visibleRecords(*reader);
    // Without enough records queued, the loop below would pass while showing little.
    EXPECT_GE(next, 30);
    for (int k = 0; k < next; ++k)
        EXPECT_EQ(visible.count(nameOf(k)), 1u) << nameOf(k);
}

// One computer's files kept across runs of the program: its library, queries, settings and
// ledger in `home`, syncing through the folder `store`.
struct Home {
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    LibraryStore library;
    std::shared_ptr<QueryLibrary> queries;
    SettingsStore settings;
    SyncCatalog catalog;
    SyncTestLoop loop;
    // Declared last and so destroyed first, while the catalog and the loop it was built with still
    // stand.
    std::unique_ptr<CloudSync> sync;

    Home(const fs::path &home, const fs::path &store, const std::string &device)
        : library(home / "library.json", Keychain(secrets), home / "Icons"),
          queries(std::make_shared<QueryLibrary>(home / "queries.sqlite")), settings(home / "settings.json"),
          catalog(library, queries, settings, testPreferenceKeys(), home / "Icons")
    {
        CloudStoreOptions options;
        options.deviceID = device;
        options.assetCache = home / "assets";
        auto cloud = std::make_shared<CloudStore>(std::make_shared<FolderTransport>(store), options);
        sync = std::make_unique<CloudSync>(
            catalog, home / "cloud-sync.json",
            [cloud] { return Result<CloudSyncStore, std::string>(CloudSyncStore{cloud, "folder"}); }, loop.post(),
            quietTiming());
        sync->start();
        // Waits for the start to be over as well, so that no caller edits or syncs in the middle
        // of it.
        loop.runUntil([&] { return sync->isRunning() && !sync->isStarting(); });
    }

    // Turns the callback into a wait by running the loop. True means that the sync ended, not that
    // it went well; errors are read from `lastError`.
    bool syncNow()
    {
        bool done = false;
        sync->syncNow([&] { done = true; });
        return loop.runUntil([&] { return done; });
    }
};

// The whole program killed with SIGKILL while it edits, scans and sends, again and again: started
// again, every connection its library holds reaches the store, as it stands there.
TEST(SyncConvergence, AKilledProgramLosesNoEditOfItsLibrary)
{
    TemporaryFolder scratch;
    const fs::path home = scratch.path / "home", store = scratch.path / "store";
    fs::create_directories(home);
    fs::create_directories(store);
    int made = 0;
    killRepeatedly(
        8,
        [&](int fd) {
            Home program(home, store, deviceA);
            for (int k = made;; ++k) {
                ConnectionProfile profile = remoteConnection("C" + std::to_string(k));
                program.library.saveConnection(profile);
                report(fd, "made " + std::to_string(k));
                // Renames of older ones too, so that edits of known records are in flight as well.
                if (k > 0) {
                    // The connection saved just above ensures that the list is not empty. This is
                    // a copy with the same id, so saving it changes a known connection.
                    ConnectionProfile older = program.library.connections().front();
                    older.name = "Rinominata " + std::to_string(k);
                    program.library.saveConnection(older);
                }
                program.sync->scan(false);
                // Syncs after k = 2, 5, 8 and so on, so a kill can also fall on edits that were
                // scanned but not yet sent.
                if (k % 3 == 2 && !program.syncNow())
                    ::_exit(6);
            }
        },
        [&](const std::set<std::string> &reported, int) {
            for (const auto &line : reported)
                if (line.starts_with("made "))
                    made = std::max(made, std::stoi(line.substr(5)) + 1);
        },
        2);

    Home program(home, store, deviceA);
    ASSERT_TRUE(program.syncNow() && program.syncNow());
    // The reader has its own home and device, so a connection found in its library came through
    // the store.
    Home reader(scratch.path / "reader", store, deviceB);
    ASSERT_TRUE(reader.syncNow());
    ASSERT_GE(program.library.connections().size(), 8u);
    for (const ConnectionProfile &profile : program.library.connections()) {
        const auto arrived = reader.library.connection(profile.id);
        ASSERT_TRUE(arrived) << profile.name << " never reached the store";
        // The name shows the last rename: a connection that arrived with an older name fails here.
        EXPECT_EQ(arrived->name, profile.name);
    }
    // The message is evaluated only when the expectation fails, so an empty error is never
    // dereferenced.
    EXPECT_FALSE(program.sync->lastError()) << *program.sync->lastError();
}

} // namespace
} // namespace pelmar::test
