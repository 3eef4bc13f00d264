// Speed of the cloud store on a local folder with 25,000 records (PELMAR_BENCH_RECORDS): the
// first upload in batches of 200, another device's fetch of one change, and a fetch when
// nothing changed. Each is alternated with its anchor, the bare file work the same step cannot
// avoid: writing the same bytes durably as new files, reading one new file, listing the folders.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench/bench_env.h"
#include "core/base/json.h"
#include "sync/store/cloud_store.h"
#include "sync/store/folder_transport.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The two device IDs. storeAt also builds each cache folder's name from them, so they must differ
// for the two stores to keep separate caches.
const std::string writer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string reader = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const CloudZoneID zone{"Pelmar"};

// The fetch benchmarks rewrite record 7, so they need a count of at least 8; with fewer, ReadStore
// never becomes ready.
std::size_t recordCount()
{
    return static_cast<std::size_t>(bench::countFromEnvironment("PELMAR_BENCH_RECORDS", 25'000));
}

// A saved query's payload of a typical size.
std::string payload(std::size_t i)
{
    // Adding i to a twelve-digit base keeps the UUID's last group at twelve digits: i = 7 gives
    // 100000000007.
    return "{\"connectionID\":\"8E0F5C1A-1D3B-4B8E-9B55-" + std::to_string(100000000000 + i) +
           "\",\"name\":\"Query " + std::to_string(i) + "\",\"sql\":\"SELECT * FROM orders WHERE customer_id = " +
           std::to_string(i) + " ORDER BY created_at DESC LIMIT 100\",\"updatedAt\":\"2026-03-01T12:30:05Z\"}";
}

// An empty tag goes with a record not stored before; a rewrite passes the tag its last save
// returned. The payload depends on i alone, so when record 7 is saved again only modifiedAt brings
// a new value.
CloudRecord record(std::size_t i, const std::string &tag = {})
{
    CloudRecord out;
    out.id = {"savedQuery." + std::to_string(i), zone};
    out.type = "SavedQuery";
    out.fields["payload"] = CloudBytes{payload(i)};
    out.fields["modifiedAt"] = Timestamp::now();
    out.changeTag = tag;
    return out;
}

struct Scratch {
    fs::path path;
    Scratch()
    {
        // mkdtemp writes the folder's final name over the six X's in place, so the pattern has to
        // be a string of its own that can be modified.
        std::string pattern = (fs::temp_directory_path() / "pelmar-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(path); }
};

std::unique_ptr<CloudStore> storeAt(const fs::path &root, const std::string &device)
{
    fs::create_directories(root);
    CloudStoreOptions options;
    options.deviceID = device;
    // The cache lies beside the store's root, not in it, so no cached file lands among those the
    // store keeps there.
    options.assetCache = root.parent_path() / ("cache-" + device);
    return std::make_unique<CloudStore>(std::make_shared<FolderTransport>(root), options);
}

bool upload(CloudStore &store, std::size_t count)
{
    // The zone is saved before any batch, since each record's id names it.
    if (!store.userRecordName() || !store.saveZone(zone))
        return false;
    // The last batch takes what is left: a count of 450 gives batches of 200, 200 and 50.
    for (std::size_t start = 0; start < count; start += 200) {
        std::vector<CloudRecord> batch;
        for (std::size_t i = start; i < std::min(count, start + 200); ++i)
            batch.push_back(record(i));
        auto result = store.modify(batch, {});
        // A call can succeed and still report fewer records saved than were sent; that fails the
        // upload too.
        if (!result || result->saved.size() != batch.size())
            return false;
    }
    return true;
}

// The bytes are flushed under a temporary name before the rename, so the final name never stands
// for a half-written file. The temporary name is the same for each file of a folder, so only one
// write per folder may run at a time.
bool writeDurably(const fs::path &file, const std::string &bytes)
{
    const fs::path temporary = file.parent_path() / ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::rename(temporary.c_str(), file.c_str()) == 0;
}

// Both sides start from an empty scratch folder and return seconds, or -1.0 on failure. The
// elapsed time is computed before the scratch folder is deleted, so the clean-up stays out of it.
void firstUpload(benchmark::State &state)
{
    const std::size_t count = recordCount();
    bench::alternateAndCompare(
        state,
        [&] {
            Scratch scratch;
            auto store = storeAt(scratch.path / "store", writer);
            const auto start = Clock::now();
            if (!upload(*store, count))
                return -1.0;
            return std::chrono::duration<double>(Clock::now() - start).count();
        },
        [&] {
            Scratch scratch;
            const auto start = Clock::now();
            // One file per batch, holding its payloads end to end: 25,000 records make 125 files.
            for (std::size_t first = 0; first < count; first += 200) {
                std::string bytes;
                for (std::size_t i = first; i < std::min(count, first + 200); ++i)
                    bytes += payload(i);
                if (!writeDurably(scratch.path / (std::to_string(first) + ".json"), bytes))
                    return -1.0;
            }
            return std::chrono::duration<double>(Clock::now() - start).count();
        },
        "the upload failed");
}
BENCHMARK(firstUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A store of `recordCount()` records, and a second device that has read all of it.
struct ReadStore {
    // Declared first because the stores' initializers use its path, and so destroyed last, once
    // both stores are gone.
    Scratch scratch;
    std::unique_ptr<CloudStore> writing = storeAt(scratch.path / "store", writer);
    std::unique_ptr<CloudStore> reading = storeAt(scratch.path / "store", reader);
    std::optional<CloudChangeToken> token;
    std::string changedTag;
    bool ready = false;

    ReadStore()
    {
        if (!upload(*writing, recordCount()))
            return;
        // Reads page after page until none is left; otherwise the first timed fetch would bring
        // leftovers of the upload instead of the one change.
        for (bool more = true; more;) {
            auto changes = reading->fetchChanges(zone, token);
            if (!changes)
                return;
            token = changes->token;
            more = changes->moreComing;
        }
        auto existing = writing->fetchRecord({"savedQuery.7", zone});
        // The outer test is for a failed request, the inner one for a record that does not exist.
        ready = existing && *existing;
        if (ready)
            changedTag = (*existing)->changeTag;
    }

    // The token moves on only when the count matches, so the next call starts after the changes
    // just read; after a mismatch it stays where it was.
    bool fetchExpecting(std::size_t changes)
    {
        auto fetched = reading->fetchChanges(zone, token);
        if (!fetched || fetched->modified.size() != changes)
            return false;
        token = fetched->token;
        return true;
    }
};

std::string fileContentOf(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Folders are walked but add nothing to the count; only regular files do.
std::size_t listAll(const fs::path &folder)
{
    std::size_t entries = 0;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        entries += entry.is_regular_file();
    return entries;
}

// The prepared store, or none with the benchmark marked failed.
std::unique_ptr<ReadStore> preparedStore(benchmark::State &state)
{
    auto store = std::make_unique<ReadStore>();
    if (store->ready)
        return store;
    state.SkipWithError("the store could not be prepared");
    return nullptr;
}

void fetchOfOneChange(benchmark::State &state)
{
    auto prepared = preparedStore(state);
    if (!prepared)
        return;
    ReadStore &store = *prepared;
    const fs::path logs = store.scratch.path / "store" / "zones";
    std::size_t round = 0;
    bench::alternateAndCompare(
        state,
        [&] {
            auto saved = store.writing->modify({record(7, store.changedTag)}, {});
            if (!saved || saved->saved.size() != 1)
                return -1.0;
            // The next round's save must carry the tag of this one, as the record has changed
            // since.
            store.changedTag = saved->saved[0].changeTag;
            const auto start = Clock::now();
            if (!store.fetchExpecting(1))
                return -1.0;
            return std::chrono::duration<double>(Clock::now() - start).count();
        },
        [&] {
            // The same discovery by listing, then one small file read and parsed.
            const fs::path file = store.scratch.path / ("anchor-" + std::to_string(round++) + ".json");
            // Written before the clock starts, and outside the listed folder, so the listing
            // covers the store's files alone.
            if (!writeDurably(file, compactJSON(Json{{"payload", payload(7)}})))
                return -1.0;
            const auto start = Clock::now();
            benchmark::DoNotOptimize(listAll(logs));
            auto parsed = parseJSON(fileContentOf(file));
            fs::remove(file);
            if (!parsed)
                return -1.0;
            return std::chrono::duration<double>(Clock::now() - start).count();
        },
        "the fetch failed");
}

// Nothing is written after the preparation, so each run must fetch exactly zero changes. Both
// sides return only success or failure here, not seconds of their own.
void fetchWithNothingChanged(benchmark::State &state)
{
    auto prepared = preparedStore(state);
    if (!prepared)
        return;
    ReadStore &store = *prepared;
    const fs::path logs = store.scratch.path / "store" / "zones";
    bench::alternateAndCompare(
        state, [&] { return store.fetchExpecting(0); }, [&] { return listAll(logs) > 0; }, "the fetch failed");
}

BENCHMARK(fetchOfOneChange)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(fetchWithNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace
