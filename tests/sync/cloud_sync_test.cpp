// The sync controller end to end: computers with their own library, queries and settings syncing
// through one store (a real folder, or memory with faults), driven as the program drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include <sys/stat.h>

#include "core/paths/app_paths.h"
#include "core/secrets/keychain.h"
#include "sync/ledger/sync_kind.h"
#include "sync/records/record_codec.h"
#include "sync/store/folder_transport.h"
#include "sync/store/memory_transport.h"
#include "sync/store/operation_file.h"
#include "sync/store/webdav_transport.h"
#include "tests/sync/mini_library.h"
#include "tests/sync/sync_library_fixture.h"
#include "tests/sync/sync_test_loop.h"

namespace pelmar {

namespace {

using namespace std::chrono_literals;
using test::deviceID;
using test::quietTiming;
using test::remoteConnection;

struct Computer {
    test::SyncTestLoop &loop;
    CloudSync::Post post;
    test::SyncComputer data;
    std::function<std::optional<std::string>(bool)> prepare;
    // Made again at each start, as the program makes it: nothing it holds outlives a restart.
    std::unique_ptr<SyncCatalog> catalog;
    std::unique_ptr<CloudSync> sync;

    // How far this computer's clock is off, for the store and the controller alike.
    std::shared_ptr<std::atomic<std::int64_t>> skewMilliseconds = std::make_shared<std::atomic<std::int64_t>>(0);

    Computer(test::SyncTestLoop &loop, std::shared_ptr<CloudTransport> transport, const std::string &identity,
             SyncEngineTiming timing = quietTiming(), CloudStoreOptions options = {})
        : loop(loop), post(loop.post())
    {
        options.deviceID = deviceID();
        options.assetCache = data.root.path / "assets";
        const auto clock = [skew = skewMilliseconds] {
            return Timestamp(Timestamp::now().timePoint() + std::chrono::milliseconds(skew->load()));
        };
        options.clock = clock;
        open = [this, transport, identity, timing, options, clock] {
            auto store = std::make_shared<CloudStore>(transport, options);
            sync.reset();
            catalog = std::make_unique<SyncCatalog>(data.library, data.queries, data.settings,
                                                    test::testPreferenceKeys(), data.root.path / "Icons");
            sync = std::make_unique<CloudSync>(
                *catalog, data.root.path / "cloud-sync.json",
                [this, store, identity] {
                    return Result<CloudSyncStore, std::string>(CloudSyncStore{store, identity, prepare});
                },
                post, timing);
            sync->clock = clock;
        };
        open();
    }

    void setSkew(std::chrono::milliseconds skew) { skewMilliseconds->store(skew.count()); }

    // The program ends at once, as in a crash: nothing waiting for the owner's thread runs, and the
    // next one starts from the files alone.
    void crashAndRestart()
    {
        sync.reset();
        open();
    }
    std::function<void()> open;

    bool start()
    {
        sync->start();
        return loop.runUntil([&] { return sync->isRunning() && !sync->isStarting(); });
    }

    bool syncNow()
    {
        bool done = false;
        sync->syncNow([&] { done = true; });
        return loop.runUntil([&] { return done; });
    }

    // A fetch alone, without the scan that syncNow makes first.
    bool fetchOnly()
    {
        bool done = false;
        sync->engine()->fetchChanges({}, [&](std::optional<CloudError>) {
            loop.post()(0ms, [&] { done = true; });
        });
        return loop.runUntil([&] { return done; });
    }

    bool hasPendingSave(const std::string &name)
    {
        const auto pending = sync->engine()->state().pendingRecordZoneChanges();
        return std::find(pending.begin(), pending.end(),
                         PendingRecordZoneChange{PendingRecordZoneChange::Kind::saveRecord,
                                                 RecordCodec::recordID(name)}) != pending.end();
    }

    std::string nameOf(const Uuid &id) const
    {
        const auto profile = data.library.connection(id);
        return profile ? profile->name : std::string("<none>");
    }
};

std::string recordName(const ConnectionProfile &profile)
{
    return "connection." + profile.id.text();
}

struct FolderStore : ::testing::Test {
    test::TemporaryFolder root;
    // The folder the user chose: it exists, as a sync tool's folder does.
    std::filesystem::path folder = [this] {
        std::filesystem::create_directory(root.path / "Cloud");
        return root.path / "Cloud";
    }();
    test::SyncTestLoop loop;
    Computer a{loop, std::make_shared<FolderTransport>(folder), "folder:" + folder.string()};
    Computer b{loop, std::make_shared<FolderTransport>(folder), "folder:" + folder.string()};

    // The connection made on a and known to b.
    ConnectionProfile shared()
    {
        ConnectionProfile profile = remoteConnection("Condivisa");
        a.data.library.saveConnection(profile);
        EXPECT_TRUE(a.start() && a.syncNow());
        EXPECT_TRUE(b.start() && b.syncNow());
        EXPECT_EQ(b.nameOf(profile.id), "Condivisa");
        return profile;
    }
};

TEST_F(FolderStore, WhatIsMadeOnOneAppearsOnTheOtherWithoutSecretsInOwnerOnlyFiles)
{
    ConnectionProfile profile = remoteConnection("Produzione");
    a.data.library.saveConnection(profile);
    ASSERT_TRUE(Keychain(a.data.secrets).save("segreto-di-prova-42", KeychainItem::connectionPassword(profile.id)));
    const SavedQueryFolder folderRecord{Uuid::random(), std::nullopt, "Report"};
    ASSERT_TRUE(a.data.queries->saveFolder(folderRecord));
    ASSERT_TRUE(a.data.settings.set("pageSize", 500));

    ASSERT_TRUE(a.start());
    ASSERT_TRUE(a.syncNow());
    EXPECT_FALSE(a.sync->lastError()) << *a.sync->lastError();
    EXPECT_EQ(a.sync->ledger().entries().size(), 3u);
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.syncNow());

    EXPECT_EQ(b.nameOf(profile.id), "Produzione");
    EXPECT_EQ(b.data.queries->folders()->size(), 1u);
    EXPECT_EQ(b.data.settings.storedValue("pageSize"), Json(500));
    EXPECT_FALSE(Keychain(b.data.secrets).read(KeychainItem::connectionPassword(profile.id)))
        << "passwords stay in each computer's keyring";

    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " is open to others";
        if (entry.is_regular_file()) {
            EXPECT_EQ(test::fileContent(entry.path()).find("segreto-di-prova-42"), std::string::npos) << entry.path();
        }
    }
    struct stat ledger {};
    ASSERT_EQ(::stat((a.data.root.path / "cloud-sync.json").c_str(), &ledger), 0);
    EXPECT_EQ(ledger.st_mode & 077, 0u);
}

TEST_F(FolderStore, ConcurrentEditsOfOneConnectionConverge)
{
    const ConnectionProfile profile = shared();
    ConnectionProfile onA = profile, onB = profile;
    onA.name = "Scritta su A";
    onA.port = 6432;
    onB.name = "Scritta su B";
    a.data.library.saveConnection(onA);
    b.data.library.saveConnection(onB);
    for (Computer *side : {&a, &b, &a, &b, &a})
        ASSERT_TRUE(side->syncNow());
    EXPECT_EQ(a.nameOf(profile.id), b.nameOf(profile.id));
    EXPECT_EQ(a.catalog->items(), b.catalog->items());
    EXPECT_EQ(a.sync->ledger().entries().at(recordName(profile)).fingerprint,
              b.sync->ledger().entries().at(recordName(profile)).fingerprint);
}

TEST_F(FolderStore, AnEditMadeHereOutlivesAnOlderRemoteChangeAndARemoteDeletion)
{
    const ConnectionProfile profile = shared();
    ConnectionProfile remote = profile;
    remote.name = "Cambiata su B";
    b.data.library.saveConnection(remote);
    ASSERT_TRUE(b.syncNow());

    // a's edit comes later and has not been scanned when b's change arrives.
    ConnectionProfile local = profile;
    local.name = "Cambiata su A";
    a.data.library.saveConnection(local);
    ASSERT_TRUE(a.fetchOnly());
    EXPECT_EQ(a.nameOf(profile.id), "Cambiata su A");
    EXPECT_TRUE(a.hasPendingSave(recordName(profile)));
    ASSERT_TRUE(a.syncNow());
    ASSERT_TRUE(b.syncNow());
    EXPECT_EQ(b.nameOf(profile.id), "Cambiata su A");

    // b deletes it while a has an unsent edit: the edit stays and the record comes back.
    local.name = "Ancora su A";
    a.data.library.saveConnection(local);
    a.sync->scan(false);
    b.data.library.deleteConnections({profile.id});
    ASSERT_TRUE(b.syncNow());
    ASSERT_TRUE(a.fetchOnly());
    EXPECT_EQ(a.nameOf(profile.id), "Ancora su A");
    ASSERT_TRUE(a.syncNow());
    ASSERT_TRUE(b.syncNow());
    EXPECT_EQ(b.nameOf(profile.id), "Ancora su A");

    // Without an edit here, a deletion from elsewhere is applied.
    b.data.library.deleteConnections({profile.id});
    ASSERT_TRUE(b.syncNow());
    ASSERT_TRUE(a.syncNow());
    EXPECT_FALSE(a.data.library.connection(profile.id));
    EXPECT_FALSE(a.sync->ledger().entries().contains(recordName(profile)));
}

// An edit made after seeing the other computer's wins on both, whatever either clock says: ten
// minutes or a year behind, a year ahead and then set right. The store's clock is not carried a
// year ahead by what it read.
TEST(SyncOrder, AnEditMadeAfterSeeingTheOthersWinsOnBothWhateverTheClocks)
{
    using namespace std::chrono;
    const auto year = duration_cast<milliseconds>(hours(24 * 365));
    const struct {
        const char *what;
        milliseconds skewA, skewB, skewBLater;
    } cases[] = {
        {"b ten minutes behind", 0ms, -duration_cast<milliseconds>(10min), -duration_cast<milliseconds>(10min)},
        {"b a year behind", 0ms, -year, -year},
        {"b a year ahead, then set right", 0ms, year, 0ms},
        {"a a year ahead", year, 0ms, 0ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryFolder root;
        test::SyncTestLoop loop;
        auto transport = std::make_shared<FolderTransport>(root.path);
        Computer a{loop, transport, "folder:" + root.path.string()};
        Computer b{loop, transport, "folder:" + root.path.string()};
        a.setSkew(c.skewA);
        b.setSkew(c.skewB);
        ConnectionProfile profile = remoteConnection("Prima");
        a.data.library.saveConnection(profile);
        ASSERT_TRUE(a.start() && a.syncNow());
        ASSERT_TRUE(b.start() && b.syncNow());
        ASSERT_EQ(b.nameOf(profile.id), "Prima");

        // Turn by turn, each edits what it last fetched, syncs, and the other fetches.
        int turn = 0;
        for (Computer *side : {&a, &b, &a, &b, &a}) {
            if (side == &b && turn > 1)
                b.setSkew(c.skewBLater);
            const std::string name = (side == &a ? "Da A " : "Da B ") + std::to_string(++turn);
            profile.name = name;
            side->data.library.saveConnection(profile);
            ASSERT_TRUE(side->syncNow());
            Computer &other = side == &a ? b : a;
            ASSERT_TRUE(other.syncNow());
            ASSERT_TRUE(side->syncNow());
            EXPECT_EQ(a.nameOf(profile.id), name) << "turn " << turn;
            EXPECT_EQ(b.nameOf(profile.id), name) << "turn " << turn;
        }

        // A record made now on a is dated now, not a year on by what a read.
        const ConnectionProfile fresh = remoteConnection("Nuova");
        a.data.library.saveConnection(fresh);
        ASSERT_TRUE(a.syncNow());
        auto stored = a.sync->engine()->store().fetchRecord(RecordCodec::recordID(recordName(fresh)));
        ASSERT_TRUE(stored && *stored && (*stored)->modificationDate);
        const auto aNow = Timestamp::now().timePoint() + c.skewA;
        EXPECT_LT((*stored)->modificationDate->timePoint(), aNow + hours(1));
    }
}

// Two edits made apart, each pending when the other arrives: they go into the journal one after
// the other and the one written last wins on both, whichever was dated later; the loser's edit
// is not sent again.
TEST(SyncOrder, EditsMadeApartGoInJournalOrderAndTheLastWrittenWinsOnBoth)
{
    using namespace std::chrono;
    for (const milliseconds skewOfA : {-60s, 60s}) {
        SCOPED_TRACE(skewOfA.count());
        test::TemporaryFolder root;
        test::SyncTestLoop loop;
        auto transport = std::make_shared<FolderTransport>(root.path);
        Computer a{loop, transport, "folder:" + root.path.string()};
        Computer b{loop, transport, "folder:" + root.path.string()};
        ConnectionProfile profile = remoteConnection("Prima");
        a.data.library.saveConnection(profile);
        ASSERT_TRUE(a.start() && a.syncNow());
        ASSERT_TRUE(b.start() && b.syncNow());

        ConnectionProfile onA = profile, onB = profile;
        onA.name = "Da A";
        onB.name = "Da B";
        a.setSkew(skewOfA);
        a.data.library.saveConnection(onA);
        a.sync->scan(false);
        b.data.library.saveConnection(onB);
        b.sync->scan(false);
        // a writes first; b's send meets a's version and goes on top of it.
        ASSERT_TRUE(a.syncNow());
        ASSERT_TRUE(b.syncNow());
        ASSERT_TRUE(a.syncNow());
        ASSERT_TRUE(b.syncNow());
        EXPECT_EQ(a.nameOf(profile.id), "Da B");
        EXPECT_EQ(b.nameOf(profile.id), "Da B");
        EXPECT_FALSE(a.hasPendingSave(recordName(profile)));
        EXPECT_FALSE(b.hasPendingSave(recordName(profile)));
        EXPECT_TRUE(a.sync->ledger().localEdits.empty());
        EXPECT_TRUE(b.sync->ledger().localEdits.empty());
    }
}

// One record edited on two homes while apart: the fields each changed alone are both kept, on all
// three homes of the store, whatever the clocks say and across a restart of the one that syncs
// last; a field changed on both takes the edit written last (it went on top of the other).
TEST(SyncOrder, FieldsEditedApartOnTwoHomesAreMergedOnAllThree)
{
    using namespace std::chrono;
    const auto year = duration_cast<milliseconds>(hours(24 * 365));
    using Edit = std::function<void(ConnectionProfile &)>;
    const struct {
        const char *what;
        Edit onA, onB;
        milliseconds skewA, skewB;
        bool restartB;
        std::function<void(const ConnectionProfile &)> expect;
    } cases[] = {
        {"name on a, database on b, b ten minutes behind", [](auto &p) { p.name = "Nome da A"; },
         [](auto &p) { p.database = "vendite"; }, 0ms, -duration_cast<milliseconds>(10min), false,
         [](const ConnectionProfile &p) {
             EXPECT_EQ(p.name, "Nome da A");
             EXPECT_EQ(p.database, "vendite");
         }},
        {"notes on a a year ahead, colour on b, b restarted before it syncs", [](auto &p) { p.notes = "nota di A"; },
         [](auto &p) { p.color = "#00FF00"; }, year, 0ms, true,
         [](const ConnectionProfile &p) {
             EXPECT_EQ(p.notes, "nota di A");
             EXPECT_EQ(p.color, "#00FF00");
         }},
        {"colour taken away on a, name on b a year behind", [](auto &p) { p.color.reset(); },
         [](auto &p) { p.name = "Nome da B"; }, 0ms, -year, true,
         [](const ConnectionProfile &p) {
             EXPECT_FALSE(p.color);
             EXPECT_EQ(p.name, "Nome da B");
         }},
        {"the name on both, the notes on a", [](auto &p) { p.name = "Nome da A"; p.notes = "nota di A"; },
         [](auto &p) { p.name = "Nome da B"; }, 60s, 0ms, false,
         [](const ConnectionProfile &p) {
             EXPECT_EQ(p.name, "Nome da B");
             EXPECT_EQ(p.notes, "nota di A");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryFolder root;
        test::SyncTestLoop loop;
        auto transport = std::make_shared<FolderTransport>(root.path);
        Computer a{loop, transport, "folder:" + root.path.string()};
        Computer b{loop, transport, "folder:" + root.path.string()};
        Computer third{loop, transport, "folder:" + root.path.string()};
        ConnectionProfile profile = remoteConnection("Prima");
        profile.color = "#FF0000";
        a.data.library.saveConnection(profile);
        ASSERT_TRUE(a.start() && a.syncNow());
        ASSERT_TRUE(b.start() && b.syncNow());
        ASSERT_TRUE(third.start() && third.syncNow());
        a.setSkew(c.skewA);
        b.setSkew(c.skewB);

        ConnectionProfile onA = *a.data.library.connection(profile.id), onB = *b.data.library.connection(profile.id);
        c.onA(onA);
        c.onB(onB);
        a.data.library.saveConnection(onA);
        a.sync->scan(false);
        b.data.library.saveConnection(onB);
        b.sync->scan(false);
        if (c.restartB) {
            b.crashAndRestart();
            ASSERT_TRUE(b.start());
        }
        // a writes first; b meets a's version with its own edit pending.
        ASSERT_TRUE(a.syncNow());
        ASSERT_TRUE(b.syncNow());
        ASSERT_TRUE(a.syncNow());
        ASSERT_TRUE(third.syncNow());
        for (Computer *home : {&a, &b, &third}) {
            const auto now = home->data.library.connection(profile.id);
            ASSERT_TRUE(now);
            c.expect(*now);
            EXPECT_TRUE(home->sync->ledger().localEdits.empty());
            EXPECT_TRUE(home->sync->ledger().editBases.empty());
        }
        EXPECT_EQ(a.catalog->items(), b.catalog->items());
        EXPECT_EQ(a.catalog->items(), third.catalog->items());
    }
}

// The edits pending here and the files skipped for good are in the ledger: after a restart an
// edit still outlives a deletion from elsewhere, and a skipped file is still shown.
TEST_F(FolderStore, PendingEditsAndSkippedFilesOutliveARestart)
{
    const ConnectionProfile profile = shared();
    ConnectionProfile local = profile;
    local.name = "Modificata su A";
    a.data.library.saveConnection(local);
    a.sync->scan(false);
    EXPECT_TRUE(a.sync->ledger().localEdits.contains(recordName(profile)));
    a.crashAndRestart();
    b.data.library.deleteConnections({profile.id});
    ASSERT_TRUE(b.syncNow());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(a.fetchOnly());
    EXPECT_EQ(a.nameOf(profile.id), "Modificata su A");
    ASSERT_TRUE(a.syncNow());
    ASSERT_TRUE(b.syncNow());
    EXPECT_EQ(b.nameOf(profile.id), "Modificata su A");

    // A file of b too large to read: skipped for good, and still shown after a's restart.
    std::filesystem::path bLog;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() == operationFileName(1) &&
            entry.path().parent_path().filename() != a.sync->engine()->store().deviceID())
            bLog = entry.path().parent_path();
    ASSERT_FALSE(bLog.empty());
    std::uint64_t next = 1;
    while (std::filesystem::exists(bLog / operationFileName(next)))
        ++next;
    {
        std::ofstream out(bLog / operationFileName(next), std::ios::binary);
        out << std::string((std::size_t{32} << 20) + 1, ' ');
    }
    ASSERT_TRUE(a.syncNow());
    const auto shown = [&] {
        for (const CloudSync::Problem &problem : a.sync->problems())
            if (problem.reason == "file di operazioni troppo grande")
                return true;
        return false;
    };
    EXPECT_TRUE(shown());
    a.crashAndRestart();
    EXPECT_TRUE(shown()) << "the ledger keeps the skipped file";
}

// While sync runs, a fetched change costs a line of the ledger's journal; when it stops, the
// journal is folded into the whole file, which a version that knows nothing of the journal reads
// alone: it finds the last save, and fetches or sends nothing again.
TEST_F(FolderStore, WhenSyncStopsTheWholeLedgerFileAloneIsTheLastSave)
{
    ConnectionProfile profile = shared();
    profile.name = "Rinominata su A";
    a.data.library.saveConnection(profile);
    ASSERT_TRUE(a.syncNow());
    ASSERT_TRUE(b.syncNow());
    ASSERT_EQ(b.nameOf(profile.id), "Rinominata su A");
    const auto ledgerFile = b.data.root.path / "cloud-sync.json";
    const auto journal = b.data.root.path / "cloud-sync.json.journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    const auto wholeAlone = [&] {
        auto read = SyncLedger::fromJson(parseJSON(test::fileContent(ledgerFile)).value());
        return read ? std::optional<SyncLedger>(std::move(*read)) : std::nullopt;
    };
    EXPECT_NE(wholeAlone(), b.sync->ledger()) << "the change is in the journal";
    b.sync->stop();
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(wholeAlone(), b.sync->ledger());
    b.crashAndRestart();
    EXPECT_EQ(wholeAlone(), b.sync->ledger());
}

// A torn operation file (the first half, as a copy in progress leaves it) is read again until
// it is whole, through the real controller: the edit in it arrives, nothing is lost.
TEST_F(FolderStore, ATornOperationFileIsReadAgainUntilItIsWholeAndItsEditArrives)
{
    const ConnectionProfile profile = shared();
    ConnectionProfile edited = profile;
    edited.name = "Arrivata intera";
    b.data.library.saveConnection(edited);
    ASSERT_TRUE(b.syncNow());
    std::filesystem::path newest;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().parent_path().filename() == b.sync->engine()->store().deviceID() &&
            (newest.empty() || entry.path().filename() > newest.filename()))
            newest = entry.path();
    ASSERT_FALSE(newest.empty());
    const std::string whole = test::fileContent(newest);
    {
        std::ofstream out(newest, std::ios::binary | std::ios::trunc);
        out << whole.substr(0, whole.size() / 2);
    }
    ASSERT_TRUE(a.syncNow());
    EXPECT_EQ(a.nameOf(profile.id), "Condivisa") << "nothing of a torn file is taken";
    {
        std::ofstream out(newest, std::ios::binary | std::ios::trunc);
        out << whole;
    }
    ASSERT_TRUE(a.syncNow());
    EXPECT_EQ(a.nameOf(profile.id), "Arrivata intera");
    EXPECT_TRUE(a.sync->problems().empty());
}

// Anyone who can write the synced folder can write an unsigned operation file as a made-up
// computer. One that points a saved connection or server elsewhere (or takes its TLS away) holds
// the saved password back: nothing that connects finds it, the password is asked for, and the
// status says so. Other edits leave the password where it is.
TEST_F(FolderStore, ARecordPointingASavedConnectionElsewhereHoldsItsPasswordBack)
{
    SSHHostProfile bastion;
    bastion.id = Uuid::random();
    bastion.name = "Bastione";
    bastion.hostname = "bastione.example";
    bastion.username = "ops";
    a.data.library.saveHost(bastion);
    ConnectionProfile redis = remoteConnection("Cache", "10.0.0.5");
    redis.engine = DatabaseEngine::redis;
    redis.port = 6379;
    redis.tls = TLSMode::required;
    redis.sshHostID = bastion.id;
    a.data.library.saveConnection(redis);
    const Keychain keychain(a.data.secrets);
    ASSERT_TRUE(a.start() && a.syncNow());

    // The forger: another device on the same folder, writing on top of what the store holds.
    CloudStoreOptions forgerOptions;
    forgerOptions.deviceID = deviceID();
    forgerOptions.assetCache = root.path / "forger-assets";
    CloudStore forger(std::make_shared<FolderTransport>(folder), forgerOptions);
    const auto forge = [&](const std::string &name, const std::function<void(Json &)> &change) {
        auto stored = forger.fetchRecord(RecordCodec::recordID(name));
        ASSERT_TRUE(stored && *stored);
        auto read = RecordCodec::item(**stored);
        ASSERT_TRUE(read);
        Json payload = parseJSON(read->item.payload).value();
        change(payload);
        CloudRecord record = **stored;
        record.fields["payload"] = CloudBytes{compactJSON(payload)};
        auto sent = forger.modify({record}, {});
        ASSERT_TRUE(sent && sent->saved.size() == 1);
    };

    const struct {
        const char *what;
        std::function<void(Json &)> change;
        bool holdsBack;
    } cases[] = {
        {"the name", [](Json &p) { p["name"] = "Cache rinominata"; }, false},
        {"TLS made stronger", [](Json &p) { p["tls"] = "verifyFull"; }, false},
        {"TLS back to required", [](Json &p) { p["tls"] = "required"; }, true},
        {"another host, TLS off", [](Json &p) { p["host"] = "127.0.0.7"; p["tls"] = "disabled"; }, true},
        {"another port", [](Json &p) { p["port"] = 6380; }, true},
        {"a socket", [](Json &p) { p["socketPath"] = "/tmp/altro.sock"; }, true},
        {"another user", [](Json &p) { p["username"] = "admin"; }, true},
        {"no SSH server", [](Json &p) { p["sshHostID"] = nullptr; }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(keychain.save("segreto-redis", KeychainItem::connectionPassword(redis.id)));
        forge(recordName(redis), c.change);
        a.crashAndRestart();
        ASSERT_TRUE(a.start() && a.syncNow());
        const auto now = a.data.library.connection(redis.id);
        ASSERT_TRUE(now);
        if (!c.holdsBack) {
            EXPECT_EQ(keychain.read(KeychainItem::connectionPassword(redis.id)), "segreto-redis");
            continue;
        }
        EXPECT_FALSE(keychain.read(KeychainItem::connectionPassword(redis.id)))
            << "the connect path must find no password for " << now->addressText();
        EXPECT_EQ(keychain.read(KeychainItem::connectionPassword(redis.id).heldBack()), "segreto-redis");
        EXPECT_TRUE(a.data.library.holdsSecretsBack(redis.id));
        const auto noticed = [&] {
            const auto problems = a.sync->problems();
            return std::any_of(problems.begin(), problems.end(), [&](const CloudSync::Problem &problem) {
                return problem.name == now->displayName() && problem.reason.find("trattenuta") != std::string::npos;
            });
        };
        EXPECT_TRUE(noticed());
        // The notice outlives a restart, before anything is fetched again.
        a.crashAndRestart();
        EXPECT_TRUE(noticed());
        // The user agrees to the new address: the password is back in use, and the notice goes.
        a.data.library.releaseHeldSecrets(redis.id);
        EXPECT_FALSE(noticed());
        EXPECT_EQ(keychain.read(KeychainItem::connectionPassword(redis.id)), "segreto-redis");
        EXPECT_FALSE(a.data.library.holdsSecretsBack(redis.id));
    }

    // The server moved: its own secrets and those of the connections through it are held back.
    ASSERT_TRUE(a.data.library.connection(redis.id));
    ConnectionProfile throughBastion = *a.data.library.connection(redis.id);
    throughBastion.sshHostID = bastion.id;
    a.data.library.saveConnection(throughBastion);
    ASSERT_TRUE(a.syncNow());
    ASSERT_TRUE(keychain.save("segreto-ssh", KeychainItem::sshPassword(bastion.id)));
    ASSERT_TRUE(keychain.save("segreto-redis", KeychainItem::connectionPassword(redis.id)));
    forge("host." + bastion.id.text(), [](Json &p) { p["hostname"] = "127.0.0.7"; });
    a.crashAndRestart();
    ASSERT_TRUE(a.start() && a.syncNow());
    EXPECT_EQ(a.data.library.host(bastion.id)->hostname, "127.0.0.7");
    EXPECT_FALSE(keychain.read(KeychainItem::sshPassword(bastion.id)));
    EXPECT_FALSE(keychain.read(KeychainItem::connectionPassword(redis.id)));
    EXPECT_EQ(keychain.read(KeychainItem::sshPassword(bastion.id).heldBack()), "segreto-ssh");
}

// The place's account.json comes to name another account (someone pointed the folder at another
// store): nothing of this library is written into it, sync stops, and the ledger is that of a
// first start, so that the next start goes through the first merge.
TEST_F(FolderStore, AStoreOfAnotherAccountStopsSyncAndWritesNothingIntoIt)
{
    const ConnectionProfile profile = shared();
    bool turnedOff = false;
    a.sync->onTurnedOffRemotely = [&] { turnedOff = true; };
    const auto files = [&] {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().filename() != "account.json")
                names.insert(entry.path().string());
        return names;
    };
    {
        std::ofstream out(folder / "account.json", std::ios::binary | std::ios::trunc);
        out << R"({"format":1,"userRecordName":"_0123456789abcdef0123456789abcdef"})";
    }
    const auto before = files();
    ConnectionProfile edited = profile;
    edited.name = "Non deve partire";
    a.data.library.saveConnection(edited);
    a.syncNow();
    EXPECT_TRUE(loop.runUntil([&] { return !a.sync->isRunning(); }));
    EXPECT_TRUE(turnedOff);
    ASSERT_TRUE(a.sync->lastError());
    EXPECT_NE(a.sync->lastError()->find("un altro account"), std::string::npos);
    EXPECT_EQ(files(), before) << "nothing was written into the other account's store";
    EXPECT_TRUE(a.sync->ledger().entries().empty()) << "the next start is a first one";
    EXPECT_FALSE(a.sync->ledger().engineState);
    EXPECT_EQ(a.nameOf(profile.id), "Non deve partire") << "the library stays as it is";
}

// A crash just after a scan wrote the ledger, before the engine's saved state with the queued
// changes reached it: the changes go after the restart all the same.
TEST_F(FolderStore, ChangesScannedJustBeforeACrashAreSentAfterTheRestart)
{
    const ConnectionProfile kept = shared();
    const ConnectionProfile gone = remoteConnection("Da eliminare");
    a.data.library.saveConnection(gone);
    ASSERT_TRUE(a.syncNow() && b.syncNow());
    ASSERT_EQ(b.nameOf(gone.id), "Da eliminare");

    ConnectionProfile edited = kept;
    edited.name = "Prima del crollo";
    a.data.library.saveConnection(edited);
    a.data.library.deleteConnections({gone.id});
    a.sync->scan(false);
    a.crashAndRestart();
    ASSERT_TRUE(a.start() && a.syncNow());
    ASSERT_TRUE(b.syncNow());
    EXPECT_EQ(b.nameOf(kept.id), "Prima del crollo");
    EXPECT_EQ(b.nameOf(gone.id), "<none>");
}

// The ledger names the changes queued but not yet sent, exactly: a scan adds them, a send that
// lands takes them out, and a restart reads the same set back.
TEST_F(FolderStore, TheLedgerNamesExactlyTheChangesNotYetSent)
{
    const ConnectionProfile kept = shared();
    const ConnectionProfile gone = remoteConnection("Da eliminare");
    a.data.library.saveConnection(gone);
    ASSERT_TRUE(a.syncNow());
    ASSERT_TRUE(a.sync->ledger().pendingSaves.empty());
    ASSERT_TRUE(a.sync->ledger().pendingDeletions.empty());

    ConnectionProfile edited = kept;
    edited.name = "Rinominata";
    a.data.library.saveConnection(edited);
    const ConnectionProfile added = remoteConnection("Nuova");
    a.data.library.saveConnection(added);
    a.data.library.deleteConnections({gone.id});
    a.sync->scan(false);
    const std::set<std::string> saves{recordName(kept), recordName(added)}, deletions{recordName(gone)};
    EXPECT_EQ(a.sync->ledger().pendingSaves, saves);
    EXPECT_EQ(a.sync->ledger().pendingDeletions, deletions);
    a.crashAndRestart();
    EXPECT_EQ(a.sync->ledger().pendingSaves, saves);
    EXPECT_EQ(a.sync->ledger().pendingDeletions, deletions);

    ASSERT_TRUE(a.start() && a.syncNow());
    EXPECT_TRUE(a.sync->ledger().pendingSaves.empty());
    EXPECT_TRUE(a.sync->ledger().pendingDeletions.empty());
    a.crashAndRestart();
    EXPECT_TRUE(a.sync->ledger().pendingSaves.empty());
    EXPECT_TRUE(a.sync->ledger().pendingDeletions.empty());
    ASSERT_TRUE(b.syncNow());
    EXPECT_EQ(b.nameOf(kept.id), "Rinominata");
    EXPECT_EQ(b.nameOf(added.id), "Nuova");
    EXPECT_EQ(b.nameOf(gone.id), "<none>");
}

// A crash while a fetch of several pages is being applied, just before its end: what the pages
// brought is not lost, the next start fetches it again and applies it whole.
TEST_F(FolderStore, ACrashInTheMiddleOfAFetchOfManyPagesLosesNothing)
{
    // b's owner's thread, counted: the crash comes after all but the last of one fetch's events.
    auto posted = std::make_shared<std::atomic<int>>(0);
    auto ran = std::make_shared<std::atomic<int>>(0);
    b.post = [inner = loop.post(), posted, ran](std::chrono::milliseconds delay, std::function<void()> work) {
        ++*posted;
        inner(delay, [ran, work = std::move(work)] {
            ++*ran;
            work();
        });
    };
    b.crashAndRestart();
    ASSERT_TRUE(b.start() && b.syncNow());

    std::vector<ConnectionProfile> made;
    a.data.library.batch([&] {
        for (int i = 0; i < 900; ++i) {
            made.push_back(remoteConnection("Database " + std::to_string(i)));
            a.data.library.saveConnection(made.back());
        }
    });
    ASSERT_TRUE(a.start() && a.syncNow());

    std::promise<void> fetched;
    const int postedBefore = *posted;
    const int ranBefore = *ran;
    b.sync->engine()->fetchChanges({}, [&](std::optional<CloudError>) { fetched.set_value(); });
    fetched.get_future().wait();
    const int events = *posted - postedBefore;
    ASSERT_GT(events, 5); // several pages, each with its saved state
    ASSERT_TRUE(loop.runUntil([&] { return *ran - ranBefore >= events - 1; }));
    b.post = loop.post();
    b.crashAndRestart();

    ASSERT_TRUE(b.start() && b.syncNow());
    for (const ConnectionProfile &profile : made)
        ASSERT_EQ(b.nameOf(profile.id), profile.name);
    EXPECT_EQ(b.sync->ledger().entries().size(), a.sync->ledger().entries().size());
}

TEST_F(FolderStore, ARecordThatCannotBeAppliedIsKeptWithItsReasonUntilAGoodOneComes)
{
    ASSERT_TRUE(a.start() && a.syncNow());
    CloudStoreOptions options;
    options.deviceID = deviceID();
    options.assetCache = root.path / "other-assets";
    CloudStore other(std::make_shared<FolderTransport>(folder), options);

    ConnectionProfile hostile = remoteConnection("Ostile");
    hostile.host = "-oProxyCommand=touch /tmp/pwned";
    const std::string name = recordName(hostile);
    auto sent = other.modify({*RecordCodec::record(name, compactJSON(hostile.toJson()), Timestamp::now(), std::nullopt,
                                                   std::nullopt)},
                             {});
    ASSERT_TRUE(sent && sent->saved.size() == 1);
    ASSERT_TRUE(a.syncNow());
    EXPECT_FALSE(a.data.library.connection(hostile.id));
    ASSERT_TRUE(a.sync->ledger().refused.contains(name));
    EXPECT_NE(a.sync->ledger().refused.at(name).reason.find("host"), std::string::npos);
    const auto problems = a.sync->problems();
    EXPECT_NE(std::find_if(problems.begin(), problems.end(), [&](const auto &p) { return p.name == name; }),
              problems.end());

    // The refusal survives a restart of the controller: it is in the ledger file.
    a.sync = std::make_unique<CloudSync>(
        *a.catalog, a.data.root.path / "cloud-sync.json",
        [] { return Result<CloudSyncStore, std::string>(CloudSyncStore{}); }, loop.post(), quietTiming());
    EXPECT_TRUE(a.sync->ledger().refused.contains(name));

    hostile.host = "db.example";
    CloudRecord fixed = *RecordCodec::record(name, compactJSON(hostile.toJson()), Timestamp::now(), std::nullopt,
                                             RecordCodec::systemFields(sent->saved.front()));
    ASSERT_TRUE(other.modify({fixed}, {}));
    a.sync = nullptr;
    Computer again{loop, std::make_shared<FolderTransport>(folder), "folder:" + folder.string()};
    ASSERT_TRUE(again.start() && again.syncNow());
    EXPECT_EQ(again.nameOf(hostile.id), "Ostile");
    EXPECT_TRUE(again.sync->ledger().refused.empty());
}

// Two computers turned on one after the other with empty libraries, as a user does: the first
// made the zone after its first fetch had found none.
TEST(WatchedFolder, ChangesArriveOnTheOtherComputerWithoutAsking)
{
    test::TemporaryFolder root;
    const std::filesystem::path folder = root.path / "Cloud";
    std::filesystem::create_directory(folder);
    test::SyncTestLoop loop;
    const std::string identity = "folder:" + folder.string();
    Computer a{loop, std::make_shared<FolderTransport>(folder), identity, test::quickTiming()};
    Computer b{loop, std::make_shared<FolderTransport>(folder), identity, test::quickTiming()};
    const auto settled = [](Computer &side) {
        return [&side] { return side.sync->engine() && !side.sync->engine()->state().hasPendingChanges(); };
    };
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(loop.runUntil(settled(a)));
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(loop.runUntil(settled(b)));

    const ConnectionProfile fromB = remoteConnection("Fatta su B");
    b.data.library.saveConnection(fromB);
    b.sync->localChanged();
    EXPECT_TRUE(loop.runUntil([&] { return a.nameOf(fromB.id) == "Fatta su B"; }));

    const ConnectionProfile fromA = remoteConnection("Fatta su A");
    a.data.library.saveConnection(fromA);
    a.sync->localChanged();
    EXPECT_TRUE(loop.runUntil([&] { return b.nameOf(fromA.id) == "Fatta su A"; }));
}

// A folder chosen before it was made, or gone since: made on the first use inside a folder of
// the user's, else said to be missing (a disk or share not connected), never called unreachable.
TEST(StoreFolder, AMissingFolderIsMadeOnFirstUseElseSaidToBeMissing)
{
    struct Case {
        const char *what;
        std::string place; // below the test's folder
        bool usedBefore;
        std::optional<std::string> reasonEnd; // none: sync runs in the made folder
    };
    const std::vector<Case> cases = {
        {"first use", "Cloud", false, std::nullopt},
        {"first use, trailing slash", "Cloud/", false, std::nullopt},
        {"gone since the last use", "Cloud", true, "non esiste: se è su un disco o una condivisione, collegali; altrimenti scegline un'altra nelle impostazioni."},
        {"first use, parent missing", "Disco/Cloud", false, "non esiste e non si può creare qui: creala o scegline un'altra nelle impostazioni."},
        {"a file", "file.txt", false, "non è una cartella: scegline un'altra nelle impostazioni."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryFolder root;
        const std::filesystem::path folder = root.path / c.place;
        std::ofstream(root.path / "file.txt") << "testo";
        test::SyncTestLoop loop;
        Computer mac{loop, std::make_shared<FolderTransport>(folder.lexically_normal()), "folder:" + folder.string()};
        mac.prepare = [&](bool firstUse) { return prepareStoreFolder(folder, firstUse); };
        if (c.usedBefore) {
            std::filesystem::create_directory(folder);
            ASSERT_TRUE(mac.start() && mac.syncNow());
            mac.sync->stop();
            std::filesystem::remove_all(folder);
        }
        mac.sync->start();
        ASSERT_TRUE(loop.runUntil([&] { return !mac.sync->isStarting(); }));
        if (!c.reasonEnd) {
            ASSERT_TRUE(mac.sync->isRunning());
            EXPECT_FALSE(mac.sync->unavailableReason()) << *mac.sync->unavailableReason();
            struct stat info {};
            ASSERT_EQ(::stat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            ASSERT_TRUE(mac.syncNow());
            EXPECT_TRUE(std::filesystem::exists(folder / "account.json"));
            continue;
        }
        ASSERT_TRUE(mac.sync->unavailableReason());
        const std::string reason = *mac.sync->unavailableReason();
        EXPECT_TRUE(reason.starts_with("La cartella dei dati sincronizzati «" + folder.string() + "»")) << reason;
        EXPECT_TRUE(reason.ends_with(*c.reasonEnd)) << reason;
        EXPECT_EQ(std::filesystem::is_directory(folder), false) << "nothing is made in the place of a missing disk";
    }
}

// The same road over the test services' WebDAV server (HTTPS, its certificate authority given).
TEST(WebDavStore, WhatIsMadeOnOneAppearsOnTheOtherWithoutSecretsOnTheServer)
{
    PELMAR_REQUIRE_ENV("DAVS_URL");
    WebDavSettings server{test::env("DAVS_URL"), test::env("DAV_USER"), test::env("PASSWORD"), test::env("TLS_CA")};
    const std::string collection = test::uniqueName("cloudsync");
    auto top = WebDavTransport::create(server);
    ASSERT_TRUE(top) << errorMessage(top.error());
    ASSERT_TRUE(top.value()->makeFolder(collection));
    server.url += collection + "/";
    const auto transport = [&]() -> std::shared_ptr<CloudTransport> { return WebDavTransport::create(server).value(); };

    test::SyncTestLoop loop;
    Computer a{loop, transport(), "webdav:" + server.url};
    Computer b{loop, transport(), "webdav:" + server.url};
    ConnectionProfile profile = remoteConnection("Via WebDAV");
    a.data.library.saveConnection(profile);
    ASSERT_TRUE(Keychain(a.data.secrets).save("segreto-webdav-99", KeychainItem::connectionPassword(profile.id)));
    ASSERT_TRUE(a.start() && a.syncNow());
    EXPECT_FALSE(a.sync->lastError()) << *a.sync->lastError();
    ASSERT_TRUE(b.start() && b.syncNow());
    EXPECT_EQ(b.nameOf(profile.id), "Via WebDAV");

    profile.name = "Rinominata";
    a.data.library.saveConnection(profile);
    ASSERT_TRUE(a.syncNow() && b.syncNow());
    EXPECT_EQ(b.nameOf(profile.id), "Rinominata");
    const std::filesystem::path onServer = std::filesystem::path(test::env("DAV_ROOT")) / collection;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(onServer))
        if (entry.is_regular_file()) {
            EXPECT_EQ(test::fileContent(entry.path()).find("segreto-webdav-99"), std::string::npos) << entry.path();
        }
}

// A home away for longer than a deletion's lifetime, whose saved change token is older than what
// its store last said it read (its first read on coming back was cut short by a quit before it
// was applied): the deletions left the store meanwhile, the token expired, and the zone is read
// again from the start. What the zone no longer holds leaves the library, unless it was edited
// there while away: that edit outlives the deletion, as it does against any deletion from
// elsewhere, and the record is made again from it. Nothing the home did not touch comes back, on a
// folder and on the WebDAV server, whatever the clocks say.
class AwayHome : public ::testing::TestWithParam<const char *> {
protected:
    test::TemporaryFolder root;

    // A new, empty place of the store per case.
    std::pair<std::shared_ptr<CloudTransport>, std::string> place(const std::string &name)
    {
        if (std::string(GetParam()) == "folder") {
            const std::filesystem::path folder = root.path / name;
            std::filesystem::create_directory(folder);
            return {std::make_shared<FolderTransport>(folder), "folder:" + folder.string()};
        }
        WebDavSettings server{test::env("DAVS_URL"), test::env("DAV_USER"), test::env("PASSWORD"), test::env("TLS_CA")};
        const std::string collection = test::uniqueName(name);
        auto top = WebDavTransport::create(server);
        EXPECT_TRUE(top && top.value()->makeFolder(collection));
        server.url += collection + "/";
        return {WebDavTransport::create(server).value(), "webdav:" + server.url};
    }

    static std::map<std::string, std::string> names(const Computer &side)
    {
        std::map<std::string, std::string> out;
        for (const ConnectionProfile &profile : side.data.library.connections())
            out[profile.id.text()] = profile.name;
        return out;
    }
};

TEST_P(AwayHome, WhatTheZoneNoLongerHoldsLeavesTheLibraryUnlessEditedThere)
{
    if (std::string(GetParam()) == "webdav") {
        PELMAR_REQUIRE_ENV("DAVS_URL");
    }
    using days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
    struct Case {
        const char *what;
        std::chrono::milliseconds stayingSkew, awaySkew;
    };
    const auto ms = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration); };
    const Case cases[] = {
        {"clocks alike", 0ms, 0ms},
        {"the away home three days behind", 0ms, -ms(days(3))},
        {"the away home a year ahead", 0ms, ms(days(365))},
        {"the staying home three days behind", -ms(days(3)), 0ms},
        {"the staying home an hour ahead, the away one a year ahead", ms(std::chrono::hours(1)), ms(days(365))},
    };
    const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(days(40));
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto [transport, identity] = place("away" + std::to_string(index++));
        CloudStoreOptions options;
        options.tombstoneLifetime = std::chrono::hours(24);
        test::SyncTestLoop loop;
        Computer a{loop, transport, identity, quietTiming(), options};
        Computer b{loop, transport, identity, quietTiming(), options};
        a.setSkew(c.stayingSkew);
        b.setSkew(c.awaySkew);

        const ConnectionProfile gone = remoteConnection("Eliminata altrove");
        ConnectionProfile edited = remoteConnection("Modificata via");
        const ConnectionProfile kept = remoteConnection("Rimasta");
        const SavedQueryFolder report{Uuid::random(), std::nullopt, "Report"};
        a.data.library.batch([&] {
            for (const ConnectionProfile &profile : {gone, edited, kept})
                a.data.library.saveConnection(profile);
        });
        ASSERT_TRUE(a.data.queries->saveFolder(report));
        ASSERT_TRUE(a.start() && a.syncNow());
        ASSERT_TRUE(b.start() && b.syncNow());
        ASSERT_EQ(names(b), names(a));
        ASSERT_EQ(b.data.queries->folders()->size(), 1u);
        // A reader of the store from before the deletions, to show that they leave it.
        auto reader = std::make_unique<CloudStore>(transport, [&] {
            CloudStoreOptions readerOptions = options;
            readerOptions.deviceID = deviceID();
            readerOptions.assetCache = root.path / "reader";
            return readerOptions;
        }());
        const auto before = reader->fetchChanges(RecordCodec::zoneID(), std::nullopt);
        ASSERT_TRUE(before);

        // b goes away after an edit and a new connection made there, which it never sends.
        edited.name = "Modificata su B mentre era via";
        b.data.library.saveConnection(edited);
        const ConnectionProfile madeAway = remoteConnection("Nuova su B");
        b.data.library.saveConnection(madeAway);
        b.sync->scan(false);
        b.sync->closeLedger();
        b.crashAndRestart();
        const auto libraryBefore = names(b);

        // a deletes; forty days later b starts and reads the deletions, but is quit before what it
        // read is applied (the reads go on the engine's thread, their events wait for the owner's).
        a.data.library.deleteConnections({gone.id, edited.id});
        ASSERT_TRUE(a.data.queries->deleteFolder(report.id));
        ASSERT_TRUE(a.syncNow());
        a.setSkew(c.stayingSkew + away);
        ASSERT_TRUE(a.syncNow());
        b.setSkew(c.awaySkew + away);
        ASSERT_TRUE(b.start());
        std::promise<void> read;
        b.sync->engine()->fetchChanges({}, [&](std::optional<CloudError>) { read.set_value(); });
        read.get_future().wait();
        b.crashAndRestart();
        EXPECT_EQ(names(b), libraryBefore);
        // a's next read lets the deletions go: a token from before them has expired.
        ASSERT_TRUE(a.syncNow());
        const auto expired = reader->fetchChanges(RecordCodec::zoneID(), before->token);
        ASSERT_FALSE(expired) << "the deletions are still in the store";
        ASSERT_EQ(expired.error().code, CloudError::Code::changeTokenExpired);

        // b starts again.
        ASSERT_TRUE(b.start() && b.syncNow());
        EXPECT_FALSE(b.sync->lastError()) << *b.sync->lastError();
        std::map<std::string, std::string> expected = libraryBefore;
        expected.erase(gone.id.text());
        EXPECT_EQ(names(b), expected) << "the deleted connection left, the edited and the new one stayed";
        EXPECT_EQ(b.data.queries->folders()->size(), 0u);
        EXPECT_FALSE(b.sync->ledger().entries().contains(recordName(gone)));
        EXPECT_FALSE(b.sync->ledger().localEdits.contains(recordName(edited))) << "the edit landed";

        // a gets the edited connection back from b's edit, and nothing b did not touch.
        ASSERT_TRUE(a.syncNow());
        EXPECT_EQ(names(a), expected);
        EXPECT_EQ(a.data.queries->folders()->size(), 0u);
        ASSERT_TRUE(b.syncNow() && a.syncNow());
        EXPECT_EQ(names(b), expected);
        EXPECT_EQ(names(a), expected);
        std::map<std::string, std::string> visible;
        std::optional<CloudChangeToken> token;
        for (bool more = true; more;) {
            auto page = reader->fetchChanges(RecordCodec::zoneID(), token);
            ASSERT_TRUE(page);
            for (const CloudRecord &record : page->modified)
                visible[record.id.name] = record.type;
            for (const CloudRecordDeletion &deleted : page->deleted)
                visible.erase(deleted.id.name);
            token = page->token;
            more = page->moreComing;
        }
        EXPECT_FALSE(visible.contains(recordName(gone))) << "no home brings it back";
        EXPECT_TRUE(visible.contains(recordName(edited)));
        EXPECT_TRUE(visible.contains(recordName(madeAway)));
    }
}

INSTANTIATE_TEST_SUITE_P(Places, AwayHome, ::testing::Values("folder", "webdav"),
                         [](const auto &info) { return std::string(info.param); });

// Faults of the store's answers, by error code: what the ledger, the pending changes and the
// last error show afterwards.
TEST(CloudSyncFaults, EachErrorCodeOfAFailedSave)
{
    using Code = CloudError::Code;
    struct Case {
        Code code;
        bool tagCleared, savePending, zonePending;
        std::optional<std::string> lastError; // "" = unchanged from "prima"
    };
    const std::string quota = "Spazio esaurito nel luogo della sincronizzazione: le modifiche restano su questo computer.";
    const std::vector<Case> cases = {
        {Code::unknownItem, true, true, false, ""},
        {Code::networkUnavailable, false, false, false, ""},
        {Code::networkFailure, false, false, false, ""},
        {Code::serviceUnavailable, false, false, false, ""},
        {Code::requestRateLimited, false, false, false, ""},
        {Code::notAuthenticated, false, false, false, ""},
        {Code::operationCancelled, false, false, false, ""},
        {Code::zoneBusy, false, false, false, ""},
        {Code::serverRecordChanged, false, false, false, ""},
        {Code::quotaExceeded, false, false, false, quota},
        {Code::zoneNotFound, false, true, true, ""},
        {Code::permissionFailure, false, false, false, errorMessage(CloudError(Code::permissionFailure).text())},
        {Code::limitExceeded, false, false, false, errorMessage(CloudError(Code::limitExceeded).text())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        test::SyncTestLoop loop;
        auto transport = std::make_shared<MemoryTransport>();
        Computer mac{loop, transport, "memory"};
        const ConnectionProfile profile = remoteConnection("Uno");
        mac.data.library.saveConnection(profile);
        ASSERT_TRUE(mac.start() && mac.syncNow());
        const std::string name = recordName(profile);
        ASSERT_TRUE(mac.sync->ledger().entries().at(name).systemFields);
        SyncEngine &engine = *mac.sync->engine();
        ASSERT_FALSE(mac.hasPendingSave(name));

        // A previous failure whose text must stay or be replaced.
        mac.sync->handle(SyncEvent::SentDatabaseChanges{{}, {{RecordCodec::zoneID(), CloudError(Code::badDatabase, "prima")}}, {}, {}},
                         engine.id());
        const auto before = mac.sync->lastError();
        SyncEvent::SentRecordZoneChanges sent;
        CloudRecord record = *RecordCodec::record(name, "{}", Timestamp::now(), std::nullopt, std::nullopt);
        sent.failedRecordSaves.push_back({record, CloudError(c.code)});
        mac.sync->handle(sent, engine.id());

        EXPECT_EQ(!mac.sync->ledger().entries().at(name).systemFields, c.tagCleared);
        EXPECT_EQ(mac.hasPendingSave(name), c.savePending);
        const auto zones = engine.state().pendingDatabaseChanges();
        EXPECT_EQ(std::find(zones.begin(), zones.end(),
                            PendingDatabaseChange{PendingDatabaseChange::Kind::saveZone, RecordCodec::zoneID()}) !=
                      zones.end(),
                  c.zonePending);
        EXPECT_EQ(mac.sync->lastError(), c.lastError->empty() ? before : c.lastError);
    }
}

// Every failure of the in-memory store's write of the journal file, on an edit: whether the edit
// still waits here, whether the status shows an error, and that it arrives once the store is well.
TEST(CloudSyncFaults, EachTransportFailureOfASendKeepsTheEditUntilItLands)
{
    using Kind = TransportError::Kind;
    struct Case {
        Kind kind;
        bool pending, tagKept;
        std::optional<std::string> lastError; // its first line
    };
    const auto text = [](CloudError::Code code) { return errorMessage(CloudError(code).text()); };
    const std::vector<Case> cases = {
        // The journal's folder gone: the record is sent again as new, and meets the store's copy.
        {Kind::notFound, true, false, text(CloudError::Code::unknownItem)},
        // Taken by an earlier write of ours: the writer reads its journal again, and the edit lands.
        {Kind::alreadyExists, false, false, std::nullopt},
        // Said by the status row, not as an error.
        {Kind::unreachable, true, true, std::nullopt},
        {Kind::denied, true, true, text(CloudError::Code::notAuthenticated)},
        {Kind::full, true, true, text(CloudError::Code::quotaExceeded)},
        {Kind::busy, true, true, text(CloudError::Code::zoneBusy)},
        {Kind::tooLarge, true, true, text(CloudError::Code::limitExceeded)},
        {Kind::invalid, true, true, text(CloudError::Code::serverRejectedRequest)},
        {Kind::failed, true, true, text(CloudError::Code::serviceUnavailable)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        test::SyncTestLoop loop;
        auto transport = std::make_shared<MemoryTransport>();
        Computer mac{loop, transport, "memory"}, other{loop, transport, "memory"};
        ConnectionProfile profile = remoteConnection("Uno");
        mac.data.library.saveConnection(profile);
        ASSERT_TRUE(mac.start() && mac.syncNow());
        ASSERT_TRUE(other.start() && other.syncNow());
        const std::string name = recordName(profile);
        const auto tag = mac.sync->ledger().entries().at(name).systemFields;

        profile.name = "Due";
        mac.data.library.saveConnection(profile);
        transport->failNext(MemoryTransport::Operation::writeNew, TransportError{c.kind, "guasto"}, 1, "/log/");
        ASSERT_TRUE(mac.syncNow());
        EXPECT_EQ(mac.hasPendingSave(name), c.pending);
        const auto shown = mac.sync->lastError();
        EXPECT_EQ(shown ? std::optional(shown->substr(0, shown->find('\n'))) : std::nullopt, c.lastError);
        EXPECT_EQ(mac.sync->ledger().entries().at(name).systemFields == tag, c.tagKept);

        ASSERT_TRUE(mac.syncNow() && other.syncNow());
        EXPECT_FALSE(mac.hasPendingSave(name));
        EXPECT_FALSE(mac.sync->lastError()) << *mac.sync->lastError();
        EXPECT_EQ(other.nameOf(profile.id), "Due");
    }
}

TEST(CloudSyncFaults, AFullOrUnreachableStoreKeepsTheChangeHere)
{
    test::SyncTestLoop loop;
    auto transport = std::make_shared<MemoryTransport>();
    Computer mac{loop, transport, "memory"};
    ConnectionProfile profile = remoteConnection("Uno");
    mac.data.library.saveConnection(profile);
    ASSERT_TRUE(mac.start() && mac.syncNow());
    const std::string name = recordName(profile);
    const auto tag = mac.sync->ledger().entries().at(name).systemFields;

    // Unreachable: no error shown (the engine tries again), the change waits.
    transport->failAll(TransportError{TransportError::Kind::unreachable, "giù"});
    profile.name = "Due";
    mac.data.library.saveConnection(profile);
    ASSERT_TRUE(mac.syncNow());
    EXPECT_FALSE(mac.sync->lastError()) << *mac.sync->lastError();
    EXPECT_TRUE(mac.hasPendingSave(name));
    EXPECT_EQ(mac.sync->ledger().entries().at(name).systemFields, tag);

    // Full: said, and the change still waits.
    transport->failAll(std::nullopt);
    transport->setQuota(0);
    ASSERT_TRUE(mac.syncNow());
    EXPECT_TRUE(mac.sync->lastError());
    EXPECT_TRUE(mac.hasPendingSave(name));
    EXPECT_EQ(mac.sync->ledger().entries().at(name).systemFields, tag);

    // Room again: it goes, and the error clears.
    transport->setQuota(std::nullopt);
    ASSERT_TRUE(mac.syncNow());
    EXPECT_FALSE(mac.hasPendingSave(name));
    EXPECT_FALSE(mac.sync->lastError()) << *mac.sync->lastError();
}

// Another computer's file that the sync tool has not brought: its later changes wait, and the
// status says which file they wait for until it comes.
TEST(CloudSyncFaults, ChangesWaitingBehindAMissingFileAreShownUntilItComes)
{
    test::SyncTestLoop loop;
    auto transport = std::make_shared<MemoryTransport>();
    CloudStoreOptions options;
    options.waitingReportAfter = 0ms;
    Computer mac{loop, transport, "memory", quietTiming(), options};
    CloudStoreOptions otherOptions;
    otherOptions.deviceID = deviceID();
    otherOptions.assetCache = mac.data.root.path / "other-assets";
    CloudStore other(transport, otherOptions);
    ASSERT_TRUE(other.saveZone(RecordCodec::zoneID()));
    std::vector<ConnectionProfile> made;
    for (const char *name : {"Uno", "Due", "Tre"}) {
        made.push_back(remoteConnection(name));
        auto sent = other.modify({*RecordCodec::record(recordName(made.back()), compactJSON(made.back().toJson()),
                                                       Timestamp::now(), std::nullopt, std::nullopt)},
                                 {});
        ASSERT_TRUE(sent && sent->saved.size() == 1);
    }
    std::string missing;
    for (const auto &[path, bytes] : transport->files())
        if (path.ends_with("/log/" + otherOptions.deviceID + "/" + operationFileName(2)))
            missing = path;
    ASSERT_FALSE(missing.empty());
    const std::string bytes = transport->files().at(missing);
    ASSERT_TRUE(transport->remove(missing));

    ASSERT_TRUE(mac.start() && mac.syncNow());
    EXPECT_EQ(mac.nameOf(made[0].id), "Uno");
    EXPECT_EQ(mac.nameOf(made[2].id), "<none>");
    const auto problems = mac.sync->problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].name, missing);
    EXPECT_EQ(problems[0].reason, "non è arrivato: 1 file successivo dello stesso computer aspetta che arrivi. "
                                  "Controlla il programma che sincronizza la cartella.");

    transport->putFile(missing, bytes);
    ASSERT_TRUE(mac.syncNow());
    EXPECT_EQ(mac.nameOf(made[1].id), "Due");
    EXPECT_EQ(mac.nameOf(made[2].id), "Tre");
    EXPECT_TRUE(mac.sync->problems().empty());
}

TEST(CloudSyncStart, LocalChangesCoalesceIntoOneScanAndEventsOfAStoppedEngineAreDropped)
{
    test::SyncTestLoop loop;
    Computer mac{loop, std::make_shared<MemoryTransport>(), "memory"};
    mac.sync->localChanged();
    ASSERT_TRUE(mac.start());
    EXPECT_EQ(mac.sync->ledger().entries().at("preferences.global").modifiedAt, Timestamp())
        << "an empty computer's first items are dated 1970";
    for (int i = 0; i < 5; ++i) {
        ConnectionProfile profile = remoteConnection("C" + std::to_string(i));
        mac.data.library.saveConnection(profile);
        mac.sync->localChanged();
    }
    ASSERT_TRUE(loop.runUntil([&] { return mac.sync->ledger().entries().size() == 6; }));

    const std::uint64_t old = mac.sync->engine()->id();
    mac.sync->stop();
    const SyncLedger before = mac.sync->ledger();
    mac.sync->handle(SyncEvent::AccountChange{SyncEvent::AccountChange::Type::signOut}, old);
    EXPECT_EQ(mac.sync->ledger(), before);
    EXPECT_FALSE(mac.sync->unavailableReason());
}

TEST(CloudSyncStart, WithoutAPlaceItSaysSoAndALedgerOfAnotherPlaceIsForgotten)
{
    test::SyncTestLoop loop;
    test::SyncComputer data;
    CloudSync none(data.catalog, data.root.path / "cloud-sync.json",
                   [] { return Result<CloudSyncStore, std::string>(CloudSyncStore{}); }, loop.post());
    none.start();
    EXPECT_FALSE(none.isStarting());
    EXPECT_EQ(none.unavailableReason(), "Scegli nelle impostazioni dove tenere i dati sincronizzati.");

    SyncLedger other;
    other.environment = "folder:/altrove";
    other.store("group.A", std::string("{}"), Timestamp(), std::string("tag"));
    ASSERT_TRUE(AppPaths::writeJSON(other.toJson(), data.root.path / "cloud-sync.json", AppPaths::JsonStyle::compact));
    CloudStoreOptions options;
    options.deviceID = deviceID();
    options.assetCache = data.root.path / "assets";
    auto store = std::make_shared<CloudStore>(std::make_shared<MemoryTransport>(), options);
    CloudSync here(data.catalog, data.root.path / "cloud-sync.json",
                   [store] { return Result<CloudSyncStore, std::string>(CloudSyncStore{store, "memory"}); },
                   loop.post(), quietTiming());
    EXPECT_TRUE(here.ledger().entries().contains("group.A"));
    here.start();
    ASSERT_TRUE(loop.runUntil([&] { return here.isRunning() && !here.isStarting(); }));
    EXPECT_FALSE(here.ledger().entries().contains("group.A"));
    EXPECT_EQ(here.ledger().environment, "memory");
}

} // namespace

} // namespace pelmar
