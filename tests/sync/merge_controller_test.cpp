// The first merge end to end: two computers' homes (library, queries, settings, icons, keyring)
// meeting through one folder store; the plan waiting with the engine held, "Unisci", cancel,
// stop, and an apply cut short at each of its steps and finished at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/library/library_store.h"
#include "core/query_library/query_library.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/settings/settings_store.h"
#include "sync/catalog/sync_catalog.h"
#include "sync/merge/merge_apply.h"
#include "sync/store/folder_transport.h"
#include "tests/sync/merge_fixture.h"
#include "tests/sync/sync_library_fixture.h"
#include "tests/sync/sync_test_loop.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::deviceID;
using test::quietTiming;
namespace fs = std::filesystem;
using test::mergeConnection;
using test::mergeFolder;
using test::mergeGroup;
using test::mergeHost;
using test::mergeQuery;

// One computer's home as the program opens it: made again over the same folder, it reads what
// the last run left.
struct Home {
    // The fields below build themselves from root and secrets, and members are initialised in
    // declaration order, so these two have to stay first.
    fs::path root;
    std::shared_ptr<InMemorySecretStore> secrets;
    std::string device;
    LibraryStore library{root / "library.json", Keychain(secrets), root / "Icons"};
    std::shared_ptr<QueryLibrary> queries = std::make_shared<QueryLibrary>(root / "queries.sqlite");
    SettingsStore settings{root / "settings.json"};
    // The catalog is built over the three stores above it and has to be declared after them.
    SyncCatalog catalog{library, queries, settings, test::testPreferenceKeys(), root / "Icons"};
    // Declared after the catalog and the stores it works on, so it is destroyed before them.
    std::unique_ptr<CloudSync> sync;
    int cancelled = 0;
    // Each onIDsChanged call replaces the whole map. It leads from the id an item had to the id
    // that stayed, for example shopB.id to shopA.id.
    std::map<Uuid, Uuid> changedIDs;

    Home(fs::path home, std::shared_ptr<InMemorySecretStore> keyring, std::string deviceID, const fs::path &folder,
         test::SyncTestLoop &loop)
        : root(std::move(home)), secrets(std::move(keyring)), device(std::move(deviceID))
    {
        // The device id comes from the caller, so a home opened again over its folder can remain
        // the same device to the store.
        CloudStoreOptions options;
        options.deviceID = device;
        options.assetCache = root / "assets";
        auto store = std::make_shared<CloudStore>(std::make_shared<FolderTransport>(folder), options);
        // Derived from the folder's path alone, so both homes, and every reopening of one, see the
        // same store identity.
        const std::string identity = "folder:" + folder.string();
        sync = std::make_unique<CloudSync>(
            catalog, root / "cloud-sync.json",
            [store, identity] { return Result<CloudSyncStore, std::string>(CloudSyncStore{store, identity}); },
            loop.post(), quietTiming());
        // Set before any start. The journal lies in the home's own folder, which is how a new Home
        // finds what an interrupted apply left behind.
        sync->merging = std::make_shared<MergeApplier>(
            MergeStores{library, queries, Keychain(secrets), catalog, root / "Icons"}, root / "merge-journal.json");
        // Both callbacks keep this, so a Home has to stay at one address; the fixture holds it
        // through a unique_ptr.
        sync->onMergeCancelled = [this] { ++cancelled; };
        sync->onIDsChanged = [this](const std::map<Uuid, Uuid> &ids) { changedIDs = ids; };
    }
};

// The library and the queries as a list of readable lines, in a stable order.
std::vector<std::string> contents(Home &home)
{
    // Ids are part of each line, so two homes compare equal only if items, ids and references
    // agree, not just names. Settings and secrets are not listed and need checks of their own.
    std::vector<std::string> lines;
    for (const ConnectionProfile &connection : home.library.connections())
        lines.push_back("connection " + connection.id.text() + " " + connection.name + " " + connection.username +
                        " group " + (connection.groupID ? connection.groupID->text() : "-"));
    for (const SSHHostProfile &host : home.library.hosts())
        lines.push_back("host " + host.id.text() + " " + host.name);
    for (const ConnectionGroup &group : home.library.groups())
        lines.push_back("group " + group.id.text() + " " + group.name);
    const auto folders = home.queries->folders();
    const auto queries = home.queries->savedQueries();
    // One failed read replaces the whole list with a marker line, so it can't pass for a home that
    // has no queries.
    if (!folders || !queries)
        return {"unreadable queries"};
    for (const SavedQueryFolder &folder : *folders)
        lines.push_back("folder " + folder.id.text() + " " + folder.name + " in " +
                        (folder.parentID ? folder.parentID->text() : "-"));
    for (const SavedQuery &query : *queries)
        lines.push_back("query " + query.id.text() + " " + query.name + " " + query.statement + " in " +
                        (query.folderID ? query.folderID->text() : "-"));
    // Two homes may list the same items in different orders; sorting whole lines makes the
    // comparison independent of that.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Keys are paths relative to the folder and values are the full contents, so comparing two maps
// shows added, removed and altered files alike.
std::map<std::string, std::string> filesUnder(const fs::path &folder)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = test::fileContent(entry.path());
    return files;
}

// GoogleTest builds a new fixture for each test, so folders, keyrings and ids are never shared
// between tests. The member order matters: makeHome uses root, folder and loop, so they come
// before a and b and outlive them.
struct FirstMerge : ::testing::Test {
    test::TemporaryFolder root;
    // The initialiser creates the directory as well as naming it, so the store's folder exists
    // before either home opens a transport on it.
    fs::path folder = [this] {
        fs::create_directory(root.path / "Cloud");
        return root.path / "Cloud";
    }();
    test::SyncTestLoop loop;
    // The keyrings belong to the fixture and not to Home, so secrets outlast a home that is
    // destroyed and opened again.
    std::shared_ptr<InMemorySecretStore> keyringA = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<InMemorySecretStore> keyringB = std::make_shared<InMemorySecretStore>();
    // Kept because tests reopen b and need the same device id; a is opened only once.
    std::string deviceB = deviceID();
    std::unique_ptr<Home> a = makeHome("a", keyringA, deviceID());
    std::unique_ptr<Home> b = makeHome("b", keyringB, deviceB);

    ConnectionProfile shopA = mergeConnection("Shop");
    ConnectionProfile shopB = mergeConnection("Negozio"); // the same server, renamed on b
    // Same server as a's "Magazzino" but with user root instead of app, which makes it the pair
    // whose login has to be asked about.
    ConnectionProfile askedB = mergeConnection("Magazzino", "stock.example", "root");

    std::unique_ptr<Home> makeHome(const std::string &name, std::shared_ptr<InMemorySecretStore> keyring,
                                   std::string device)
    {
        // Leaves an existing folder as it is, so the same call opens a new home or reopens an old
        // one. Reset the old Home first: in an assignment such as b = makeHome(...), the new one
        // is built before the old one is destroyed.
        fs::create_directories(root.path / name);
        return std::make_unique<Home>(root.path / name, std::move(keyring), std::move(device), folder, loop);
    }

    bool running(Home &home)
    {
        // A home whose plan is waiting is neither running nor starting, so it doesn't satisfy this
        // condition; wait on pendingMerge() for that.
        return loop.runUntil([&] { return home.sync->isRunning() && !home.sync->isStarting(); });
    }

    bool syncNow(Home &home)
    {
        // True means only that the completion callback ran. Whether the sync went well has to be
        // read from lastError() or from the results.
        bool done = false;
        home.sync->syncNow([&] { done = true; });
        return loop.runUntil([&] { return done; });
    }

    // a fills the store; b, with a library of its own, starts and gets a plan.
    void meet()
    {
        // A void function, as the ASSERT_ macros require.
        const ConnectionGroup groupA = mergeGroup("Produzione");
        shopA.groupID = groupA.id;
        a->library.replaceSnapshot({1, {shopA, mergeConnection("Solo su A", "a.example"),
                                        mergeConnection("Magazzino", "stock.example", "app")},
                                    {}, {groupA}});
        const SavedQueryFolder reportA = mergeFolder("Report");
        ASSERT_TRUE(a->queries->saveFolder(reportA));
        ASSERT_TRUE(a->queries->save(mergeQuery("Ordini", "select * from orders", reportA.id)));
        ASSERT_TRUE(a->settings.set("pageSize", 500));
        a->sync->start();
        ASSERT_TRUE(running(*a)) << "an empty store needs no merge";
        // a's items have to be in the store before b starts; an empty store would let b start
        // without a plan.
        ASSERT_TRUE(syncNow(*a));

        // Differs from a's "Produzione" in case, outer blanks and id, yet the two are expected to
        // merge into one group.
        const ConnectionGroup groupB = mergeGroup(" produzione ");
        shopB.groupID = groupB.id;
        b->library.replaceSnapshot({1, {shopB, mergeConnection("Solo su B", "b.example"), askedB}, {}, {groupB}});
        // Stored under b's own ids, so the tests can see whether a secret moves to the kept id or
        // goes with its login.
        ASSERT_TRUE(Keychain(keyringB).save("pw-shop-b", KeychainItem::connectionPassword(shopB.id)));
        ASSERT_TRUE(Keychain(keyringB).save("pw-asked-b", KeychainItem::connectionPassword(askedB.id)));
        const SavedQueryFolder reportB = mergeFolder("report");
        ASSERT_TRUE(b->queries->saveFolder(reportB));
        // Only the trailing blank sets this statement apart from a's, and it has to count as the
        // same query. With "Clienti" that makes two queries after the merge, not three.
        ASSERT_TRUE(b->queries->save(mergeQuery("Ordini", "select * from orders ", reportB.id)));
        ASSERT_TRUE(b->queries->save(mergeQuery("Clienti", "select * from customers", reportB.id)));
        ASSERT_TRUE(b->settings.set("pageSize", 50));
        b->sync->start();
        // Waits for the plan and not for running(), since the engine is held until the plan is
        // answered.
        ASSERT_TRUE(loop.runUntil([&] { return b->sync->pendingMerge() != nullptr; }));
    }

    // Keep b's settings for the renamed server; take a's user for the question.
    SyncMerge::Choices answers()
    {
        // Call this only while a plan is pending, as pendingMerge() is dereferenced. After meet(),
        // "Magazzino" gets remote (user app) and "Negozio" gets local (b's name).
        SyncMerge::Choices choices;
        for (const SyncMerge::Pair &pair : b->sync->pendingMerge()->allPairs({}))
            choices[pair.id] = pair.loginDiffers() ? SyncMerge::Choice::remote : SyncMerge::Choice::local;
        return choices;
    }
};

TEST_F(FirstMerge, APlanWaitsWithTheEngineHeldAndUniteGivesBothComputersOneLibrary)
{
    meet();
    EXPECT_FALSE(b->sync->isRunning());
    EXPECT_FALSE(b->sync->isStarting());
    b->sync->start();
    EXPECT_FALSE(b->sync->isRunning()) << "a start while the plan waits does nothing";
    // A reference into the pending plan, so it is used only before commitMerge, after which
    // pendingMerge() is null.
    const SyncMerge &plan = *b->sync->pendingMerge();
    std::vector<std::string> asked;
    for (const SyncMerge::Pair &pair : plan.allPairs({}))
        asked.push_back(pair.name + (pair.loginDiffers() ? " ?" : ""));
    // "Solo su A" and "Solo su B" have no counterpart and so form no pair.
    EXPECT_EQ(asked, (std::vector<std::string>{"Negozio", "Magazzino ?"}));
    EXPECT_FALSE(plan.loginsAnswered({}));

    b->sync->commitMerge(answers());
    ASSERT_TRUE(running(*b));
    EXPECT_FALSE(b->sync->pendingMerge());
    // b goes first to send the merged library; a then fetches it. The other way round, a would
    // still hold its old items when the two are compared.
    ASSERT_TRUE(syncNow(*b));
    ASSERT_TRUE(syncNow(*a));
    EXPECT_FALSE(b->sync->lastError()) << *b->sync->lastError();

    // Item by item, the same on both computers.
    EXPECT_EQ(contents(*a), contents(*b));
    std::vector<std::string> names;
    for (const ConnectionProfile &connection : b->library.connections())
        names.push_back(connection.name + "/" + connection.username);
    std::sort(names.begin(), names.end());
    // Three connections on each side, two of them matched: 3 + 3 - 2 = 4. "Magazzino" has a's user
    // and "Negozio" b's name, as answered.
    EXPECT_EQ(names, (std::vector<std::string>{"Magazzino/app", "Negozio/app", "Solo su A/app", "Solo su B/app"}));
    EXPECT_EQ(b->library.connection(shopA.id)->name, "Negozio") << "b's settings under a's id";
    EXPECT_EQ(b->library.connection(shopA.id)->groupID, shopA.groupID) << "the groups merged by name";
    EXPECT_EQ(b->library.groups().size(), 1u);
    EXPECT_EQ(b->queries->folders()->size(), 1u);
    EXPECT_EQ(b->queries->savedQueries()->size(), 2u) << "the same query once, the other kept";
    EXPECT_EQ(b->settings.storedValue("pageSize"), Json(500)) << "the preferences come from the store";

    // The secret followed the kept id; the replaced login's secret went; none reached the store.
    const Keychain keychain(keyringB);
    EXPECT_EQ(keychain.read(KeychainItem::connectionPassword(shopA.id)), "pw-shop-b");
    EXPECT_FALSE(keychain.read(KeychainItem::connectionPassword(shopB.id)));
    EXPECT_FALSE(keychain.read(KeychainItem::connectionPassword(askedB.id)));
    EXPECT_EQ(b->changedIDs.at(shopB.id), shopA.id);
    // Searches the raw bytes of each file in the store, so a secret would be found whatever record
    // it had been written into.
    for (const auto &[path, bytes] : filesUnder(folder)) {
        EXPECT_EQ(bytes.find("pw-shop-b"), std::string::npos) << path;
        EXPECT_EQ(bytes.find("pw-asked-b"), std::string::npos) << path;
    }
    // The journal exists only while an apply is unfinished; one left here would be carried out
    // again at the next start.
    EXPECT_FALSE(fs::exists(b->root / "merge-journal.json"));
}

// A connection kept to this computer takes no part in the merge, but the server it goes through
// may: it follows the server to the id that stayed, and never names one that is gone.
TEST_F(FirstMerge, AConnectionKeptHereFollowsItsServerToTheIdThatStayed)
{
    const SSHHostProfile bastionA = mergeHost("Bastione");
    ConnectionProfile throughA = mergeConnection("Via bastione", "10.0.0.9");
    throughA.sshHostID = bastionA.id;
    a->library.replaceSnapshot({1, {throughA}, {bastionA}, {}});
    a->sync->start();
    ASSERT_TRUE(running(*a));
    ASSERT_TRUE(syncNow(*a));

    const SSHHostProfile bastionB = mergeHost("Bastione"); // the same server, its own id on b
    ConnectionProfile keptHere = mergeConnection("Solo qui", "10.0.0.10");
    keptHere.sshHostID = bastionB.id;
    // This flag keeps the connection out of the sync, while its server is still matched with a's.
    keptHere.syncsWithICloud = false;
    ConnectionProfile throughB = mergeConnection("Via bastione", "10.0.0.9");
    throughB.sshHostID = bastionB.id;
    b->library.replaceSnapshot({1, {throughB, keptHere}, {bastionB}, {}});
    b->sync->start();
    ASSERT_TRUE(loop.runUntil([&] { return b->sync->pendingMerge() != nullptr; }));
    b->sync->commitMerge(answers());
    ASSERT_TRUE(running(*b));

    const auto kept = b->library.connection(keptHere.id);
    // A fatal check, because the lines below dereference kept and its sshHostID.
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->sshHostID);
    EXPECT_TRUE(b->library.host(kept->sshHostID)) << "the server it names exists";
    EXPECT_EQ(b->library.hosts().size(), 1u);
    // Which of the two bastion ids stays is left open: it is enough that one server remains and
    // that the connection names it.
    EXPECT_EQ(*kept->sshHostID, b->library.hosts().front().id);
}

TEST_F(FirstMerge, CancelAndStopLeaveTheLibraryAndTheStoreAsTheyWere)
{
    meet();
    // The file's bytes are kept besides contents(), which lists only some of the fields.
    const auto libraryBefore = test::fileContent(b->root / "library.json");
    const auto contentsBefore = contents(*b);
    const auto storeBefore = filesUnder(folder);

    b->sync->cancelMerge();
    EXPECT_EQ(b->cancelled, 1);
    // With the plan already dropped, a second cancel and a late commit both have to be ignored, so
    // the counter stays at 1.
    b->sync->cancelMerge();
    b->sync->commitMerge({});
    EXPECT_EQ(b->cancelled, 1) << "nothing pending: nothing happens";
    EXPECT_FALSE(b->sync->isRunning());
    EXPECT_EQ(test::fileContent(b->root / "library.json"), libraryBefore);
    EXPECT_EQ(contents(*b), contentsBefore);
    EXPECT_EQ(filesUnder(folder), storeBefore);
    EXPECT_EQ(Keychain(keyringB).read(KeychainItem::connectionPassword(shopB.id)), "pw-shop-b");

    // A cancel settles nothing for good: the next start offers the plan again, which the stop
    // below then needs.
    b->sync->start();
    ASSERT_TRUE(loop.runUntil([&] { return b->sync->pendingMerge() != nullptr; }));
    b->sync->stop();
    EXPECT_FALSE(b->sync->pendingMerge());
    EXPECT_EQ(b->cancelled, 1) << "a stop drops the plan without the cancel's answer";
    EXPECT_EQ(filesUnder(folder), storeBefore);
    EXPECT_EQ(contents(*b), contentsBefore);
}

TEST_F(FirstMerge, AnApplyCutShortAtAnyStepIsFinishedAtTheNextStart)
{
    meet();
    // Taken from the first plan and used for each later one. This works only if pair ids come out
    // the same whenever the plan is made from the same two sides.
    const SyncMerge::Choices choices = answers();
    // What an uninterrupted apply leaves, on a copy of b's home.
    const fs::path copy = root.path / "b-copy";
    // Both resets come before the copy, so no store has b's files open while they are copied.
    b->sync.reset();
    b.reset();
    fs::copy(root.path / "b", copy, fs::copy_options::recursive);
    // The keyring lives in memory, outside b's folder, so the folder copy doesn't include it.
    const auto keyringCopy = keyringB->items();
    // Call only while no Home is open on b's folder. The keyring is emptied before it is refilled,
    // so that an item the previous round put under shopA.id doesn't carry over into the next.
    const auto restoreB = [&] {
        fs::remove_all(root.path / "b");
        fs::copy(copy, root.path / "b", fs::copy_options::recursive);
        for (const auto &[account, item] : keyringB->items())
            ASSERT_TRUE(keyringB->remove(account));
        for (const auto &[account, item] : keyringCopy)
            ASSERT_TRUE(keyringB->add(account, item.label, item.secret));
    };
    // The records an apply not cut short sends: only what differs from the store's copy.
    const auto pendingSaves = [&] {
        // Read this once the home is running and before any syncNow, which would send the waiting
        // saves. Deletions are left out; only record names are compared.
        std::set<std::string> names;
        for (const PendingRecordZoneChange &change : b->sync->engine()->state().pendingRecordZoneChanges())
            if (change.kind == PendingRecordZoneChange::Kind::saveRecord)
                names.insert(change.id.name);
        return names;
    };
    // The reference run: an apply with no cut, whose pending saves each interrupted run is
    // measured against.
    b = makeHome("b", keyringB, deviceB);
    b->sync->start();
    ASSERT_TRUE(loop.runUntil([&] { return b->sync->pendingMerge() != nullptr; }));
    b->sync->commitMerge(choices);
    ASSERT_TRUE(running(*b));
    const std::set<std::string> sentWhole = pendingSaves();
    // The ledger also covers items b took over unchanged, such as "Solo su A", so the saves have
    // to be strictly fewer.
    EXPECT_LT(sentWhole.size(), b->sync->ledger().entries().size()) << "records equal to the store's are not sent";
    b->sync.reset();
    b.reset();

    for (const char *cut : {"journal", "secrets", "icons", "library", "queries", "preferences"}) {
        SCOPED_TRACE(cut);
        restoreB();
        b = makeHome("b", keyringB, deviceB);
        b->sync->start();
        ASSERT_TRUE(loop.runUntil([&] { return b->sync->pendingMerge() != nullptr; }));
        const SyncMerge plan = *b->sync->pendingMerge();
        // Throws once the named step is done, so the exception leaves commitMerge with the rest of
        // the apply undone. The hook sits on this home's MergeApplier; the Home made afterwards
        // has a new one without it and can finish.
        b->sync->merging->afterStep = [cut](std::string_view step) {
            if (step == cut)
                throw std::runtime_error("cut");
        };
        // Also guards the list of step names: a name that afterStep never receives would throw
        // nothing and fail here.
        EXPECT_THROW(b->sync->commitMerge(choices), std::runtime_error);
        b->sync.reset(); // the program ends here
        b.reset();
        // Holds even for a cut after the last step listed, so the journal may be removed only when
        // all the steps are done.
        ASSERT_TRUE(fs::exists(root.path / "b" / "merge-journal.json"));

        b = makeHome("b", keyringB, deviceB);
        // No commitMerge follows: the answers have to come from the journal, not from the user a
        // second time.
        b->sync->start();
        ASSERT_TRUE(running(*b)) << "the journal is carried out and the start is an ordinary one";
        EXPECT_FALSE(b->sync->pendingMerge());
        EXPECT_FALSE(fs::exists(root.path / "b" / "merge-journal.json"));
        std::vector<std::string> names;
        for (const ConnectionProfile &connection : b->library.connections())
            names.push_back(connection.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Magazzino", "Negozio", "Solo su A", "Solo su B"}));
        EXPECT_EQ(b->queries->savedQueries()->size(), 2u);
        EXPECT_EQ(b->settings.storedValue("pageSize"), Json(500));
        // Checked for cuts before and after the secrets step, so finishing must neither skip the
        // move nor lose a secret that has already moved.
        EXPECT_EQ(Keychain(keyringB).read(KeychainItem::connectionPassword(shopA.id)), "pw-shop-b");
        EXPECT_FALSE(Keychain(keyringB).read(KeychainItem::connectionPassword(shopB.id)));
        EXPECT_FALSE(b->sync->ledger().entries().empty());
        EXPECT_EQ(pendingSaves(), sentWhole) << "a finished apply sends what one not cut short sends";
        // Shares and window frames follow the moved ids as after an apply not cut short.
        ASSERT_TRUE(b->changedIDs.contains(shopB.id)) << "the ids the finished apply moved are told";
        EXPECT_EQ(b->changedIDs.at(shopB.id), shopA.id);
    }
}

TEST_F(FirstMerge, AnUnreadableJournalCountsAsNeverBegun)
{
    meet();
    const auto contentsBefore = contents(*b);
    b->sync.reset();
    b.reset();
    // Well-formed JSON that still has to be refused as a journal. The temporary stream closes at
    // the end of this statement, so the content is on disk before b is opened again.
    std::ofstream(root.path / "b" / "merge-journal.json") << "{\"library\": 1}";
    b = makeHome("b", keyringB, deviceB);
    // Opening the home alone must change nothing; the journal is dealt with at start().
    EXPECT_EQ(contents(*b), contentsBefore);
    b->sync->start();
    ASSERT_TRUE(loop.runUntil([&] { return b->sync->pendingMerge() != nullptr; })) << "the merge is offered again";
    // The refused journal is gone by the time the plan is offered, so no later start meets it
    // again.
    EXPECT_FALSE(fs::exists(root.path / "b" / "merge-journal.json"));
    EXPECT_EQ(contents(*b), contentsBefore);
}

} // namespace
} // namespace pelmar
