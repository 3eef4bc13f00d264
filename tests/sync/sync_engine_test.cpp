// The sync engine over the in-memory store: when it sends and fetches, batches, its saved state,
// account and zone events, and what each failure of the store leads to.
#include <functional>
#include <thread>

#include <unistd.h>

#include "sync/engine/sync_engine.h"
#include "sync/store/folder_transport.h"
#include "sync/store/operation_file.h"
#include "sync/store/webdav_transport.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/wait_until.h"
#include "tests/sync/mini_library.h"

namespace pelmar::test {
namespace {

using Code = CloudError::Code;
using TKind = TransportError::Kind;
using Op = MemoryTransport::Operation;

struct EngineTest : ::testing::Test {
    std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
    TemporaryFolder cache;
    std::shared_ptr<CloudStore> storeA{storeOn(transport, deviceA, cache.path)};
    std::shared_ptr<CloudStore> storeB{storeOn(transport, deviceB, cache.path)};

    void SetUp() override
    {
        ASSERT_TRUE(storeA->userRecordName());
        ASSERT_TRUE(storeA->saveZone(pelmarZone));
    }

    std::unique_ptr<SyncEngine> engineFor(std::shared_ptr<CloudStore> store, std::shared_ptr<MiniLibrary> library,
                                          bool automatic = false, std::optional<SyncEngineStateSerialization> state = {})
    {
        return std::make_unique<SyncEngine>(
            SyncEngineConfiguration{std::move(store), std::move(state), std::move(library), automatic, quickTiming()});
    }

    std::size_t pendingCount(SyncEngine &engine) { return engine.state().pendingRecordZoneChanges().size(); }
};

TEST_F(EngineTest, ChangesAreSentAfterTheQuietTimeAndTheOtherDeviceFetchesThem)
{
    auto libraryA = std::make_shared<MiniLibrary>();
    auto libraryB = std::make_shared<MiniLibrary>();
    auto a = engineFor(storeA, libraryA, true);
    auto b = engineFor(storeB, libraryB, false);
    const auto added = std::chrono::steady_clock::now();
    libraryA->edit(*a, "connection.1", "from a");
    ASSERT_TRUE(waitUntil([&] { return libraryA->eventsOf<SyncEvent::DidSendChanges>().size() == 1; }));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_GE(sent - added, quickTiming().sendDelay);
    EXPECT_EQ(pendingCount(*a), 0u);

    EXPECT_EQ(b->fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(libraryB->payloads(), (std::map<std::string, std::string>{{"connection.1", "from a"}}));
    // A fetch with nothing new reports nothing.
    const auto before = libraryB->eventsOf<SyncEvent::FetchedRecordZoneChanges>().size();
    EXPECT_EQ(b->fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(libraryB->eventsOf<SyncEvent::FetchedRecordZoneChanges>().size(), before);
    // Its own changes do not come back to the sender.
    EXPECT_EQ(a->fetchChangesAndWait(), std::nullopt);
    EXPECT_TRUE(libraryA->eventsOf<SyncEvent::FetchedRecordZoneChanges>().empty());
}

TEST_F(EngineTest, ManyChangesGoInBatchesOfAtMostTwoHundred)
{
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    for (int i = 0; i < 450; ++i)
        library->edit(*engine, "savedQuery." + std::to_string(i), "q" + std::to_string(i));
    EXPECT_EQ(engine->sendChangesAndWait(), std::nullopt);
    EXPECT_EQ(pendingCount(*engine), 0u);
    EXPECT_EQ(library->largestBatch(), maxBatchSize);
    EXPECT_EQ(library->eventsOf<SyncEvent::SentRecordZoneChanges>().size(), 3u);
    EXPECT_EQ(visibleRecords(*storeB).size(), 450u);
}

TEST_F(EngineTest, TheSavedStateKeepsPendingChangesAndTokens)
{
    auto library = std::make_shared<MiniLibrary>();
    {
        auto writer = engineFor(storeB, std::make_shared<MiniLibrary>());
        saveOne(*storeB, payloadRecord("connection.1", "one"));
    }
    std::optional<SyncEngineStateSerialization> state;
    {
        auto engine = engineFor(storeA, library);
        EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
        library->edit(*engine, "connection.2", "two");
        state = engine->serialization();
    }
    auto again = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, again, false, state);
    EXPECT_EQ(engine->state().pendingRecordZoneChanges(),
              (std::vector{PendingRecordZoneChange{PendingRecordZoneChange::Kind::saveRecord, {"connection.2", pelmarZone}}}));
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    EXPECT_TRUE(again->eventsOf<SyncEvent::FetchedRecordZoneChanges>().empty()) << "the token was lost";

    auto fresh = engineFor(storeA, std::make_shared<MiniLibrary>(), false, SyncEngineStateSerialization{"{\"format\":1"});
    EXPECT_TRUE(fresh->state().pendingRecordZoneChanges().empty());
}

TEST_F(EngineTest, AChangeMadeWhileItsOlderFormIsBeingSentStaysPending)
{
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    library->edit(*engine, "connection.1", "first");
    library->holdReplies(true);
    engine->sendChanges();
    std::optional<BatchReply> reply;
    ASSERT_TRUE(waitUntil([&] { return (reply = library->heldReply()).has_value(); }));
    library->holdReplies(false);
    library->edit(*engine, "connection.1", "second");
    (*reply)(RecordZoneChangeBatch{{payloadRecord("connection.1", "first")}, {}, false});
    ASSERT_TRUE(waitUntil([&] { return library->eventsOf<SyncEvent::DidSendChanges>().size() == 1; }));
    EXPECT_EQ(visibleRecords(*storeB)["connection.1"], "second");
}

TEST_F(EngineTest, StoppingWhileTheDelegateHoldsABatchEndsAtOnce)
{
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    library->edit(*engine, "connection.1", "x");
    library->holdReplies(true);
    std::optional<CloudError> outcome;
    engine->sendChanges({}, [&](std::optional<CloudError> error) { outcome = error; });
    std::optional<BatchReply> reply;
    ASSERT_TRUE(waitUntil([&] { return (reply = library->heldReply()).has_value(); }));
    engine.reset();
    (*reply)(std::nullopt);
}

TEST_F(EngineTest, AnotherUserInTheRootIsAnAccountSwitch)
{
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    ASSERT_TRUE(transport->remove("account.json"));
    transport->putFile("account.json", "{\"format\":1,\"userRecordName\":\"_0123456789abcdef0123456789abcdef\"}");
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    auto changes = library->eventsOf<SyncEvent::AccountChange>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, SyncEvent::AccountChange::Type::switchAccounts);
}

TEST_F(EngineTest, AZoneDeletedOnAnotherDeviceIsReportedOnce)
{
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    ASSERT_TRUE(storeB->deleteZone(pelmarZone));
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    std::vector<SyncEvent::ZoneDeletion> deletions;
    for (const auto &event : library->eventsOf<SyncEvent::FetchedDatabaseChanges>())
        deletions.insert(deletions.end(), event.deletions.begin(), event.deletions.end());
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].zone, pelmarZone);
    EXPECT_EQ(deletions[0].reason, SyncEvent::ZoneDeletion::Reason::deleted);
}

TEST_F(EngineTest, AMissingZoneIsMadeAgainAndTheSaveRepeated)
{
    ASSERT_TRUE(storeA->deleteZone(pelmarZone));
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    library->edit(*engine, "connection.1", "x");
    EXPECT_EQ(engine->sendChangesAndWait(), std::nullopt);
    auto sent = library->eventsOf<SyncEvent::SentRecordZoneChanges>();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent[0].failedRecordSaves.size(), 1u);
    EXPECT_EQ(sent[0].failedRecordSaves[0].second.code, Code::zoneNotFound);
    EXPECT_EQ(visibleRecords(*storeB)["connection.1"], "x");
}

// Each store failure during a send: the error the event carries, whether the change stays
// pending, and that it lands once the store is well again.
struct SendFault {
    const char *name;
    TransportError fault;
    Code expected;
};

const SendFault sendFaults[] = {
    {"no network", {TKind::unreachable, "down"}, Code::networkFailure},
    {"busy", {TKind::busy, "423"}, Code::zoneBusy},
    {"wrong password", {TKind::denied, "401"}, Code::notAuthenticated},
    {"storage full", {TKind::full, "507"}, Code::quotaExceeded},
    {"server error", {TKind::failed, "500"}, Code::serviceUnavailable},
};

TEST_F(EngineTest, EverySendFaultKeepsTheChangeAndRetriesIt)
{
    for (const auto &testCase : sendFaults) {
        SCOPED_TRACE(testCase.name);
        auto library = std::make_shared<MiniLibrary>();
        auto engine = engineFor(storeA, library, true);
        const std::string name = std::string("connection.") + testCase.name;
        transport->failNext(Op::writeNew, testCase.fault, 2, "/log/");
        library->edit(*engine, name, "payload");
        ASSERT_TRUE(waitUntil([&] { return !library->eventsOf<SyncEvent::SentRecordZoneChanges>().empty(); }));
        const auto first = library->eventsOf<SyncEvent::SentRecordZoneChanges>().front();
        ASSERT_EQ(first.failedRecordSaves.size(), 1u);
        EXPECT_EQ(first.failedRecordSaves[0].second.code, testCase.expected);
        EXPECT_TRUE(first.savedRecords.empty());
        // The retries with back-off get through once the fault is gone.
        ASSERT_TRUE(waitUntil([&] { return visibleRecords(*storeB).count(name) == 1; }));
        ASSERT_TRUE(waitUntil([&] { return pendingCount(*engine) == 0; }));
    }
}

TEST_F(EngineTest, AnAskedForSendThatFailsIsRetriedWithoutWaitingForTheNextChange)
{
    auto library = std::make_shared<MiniLibrary>();
    SyncEngineTiming slowSends = quickTiming();
    slowSends.sendDelay = slowSends.sendDelayLimit = std::chrono::hours(1);
    auto engine = std::make_unique<SyncEngine>(SyncEngineConfiguration{storeA, {}, library, true, slowSends});
    transport->failNext(Op::writeNew, {TKind::unreachable, "down"}, 1, "/log/");
    library->edit(*engine, "connection.1", "x");
    auto error = engine->sendChangesAndWait();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, Code::networkFailure);
    ASSERT_TRUE(waitUntil([&] { return visibleRecords(*storeB).count("connection.1") == 1; }));
}

TEST_F(EngineTest, AFetchThatCannotReachTheStoreFailsAndIsRetried)
{
    auto library = std::make_shared<MiniLibrary>();
    saveOne(*storeB, payloadRecord("connection.1", "x"));
    transport->failNext(Op::list, {TKind::unreachable, "down"}, 3);
    auto engine = engineFor(storeA, library, true);
    ASSERT_TRUE(waitUntil([&] { return library->payloads().count("connection.1") == 1; }));
    // The first attempts met the fault; a later one with back-off got through.
    EXPECT_GE(library->eventsOf<SyncEvent::DidFetchChanges>().size(), 2u);
    EXPECT_EQ(transport->callCount(Op::list) >= 3, true);
}

TEST_F(EngineTest, AConflictHandsTheStoreCopyToTheDelegate)
{
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    library->edit(*engine, "connection.1", "mine");
    // Another device saved the same record first, more recently.
    CloudRecord theirs = payloadRecord("connection.1", "theirs");
    theirs.fields["modifiedAt"] = std::int64_t{INT64_MAX};
    saveOne(*storeB, theirs);
    EXPECT_EQ(engine->sendChangesAndWait(), std::nullopt);
    auto sent = library->eventsOf<SyncEvent::SentRecordZoneChanges>();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent[0].failedRecordSaves.size(), 1u);
    EXPECT_EQ(sent[0].failedRecordSaves[0].second.code, Code::serverRecordChanged);
    EXPECT_EQ(library->payloads()["connection.1"], "theirs");
    EXPECT_EQ(pendingCount(*engine), 0u);
}

// The first part of a file, as a copy in progress leaves it, holds the device's later files
// back (nothing is skipped for good) until the file is whole.
TEST_F(EngineTest, ATornOperationFileHoldsTheRestBackUntilItIsWhole)
{
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    saveOne(*storeB, payloadRecord("connection.1", "one"));
    std::string second;
    for (const auto &[path, bytes] : transport->files())
        if (path.find("/log/" + deviceB + "/") != std::string::npos)
            second = path.substr(0, path.size() - std::string("000000000001.json").size()) + "000000000002.json";
    StoredOperation operation{{4'000'000'000'000, 0, deviceB, 2, 0}, false, "connection.2", "Connection", {}};
    operation.fields["payload"] = CloudBytes{"two"};
    const std::string whole = encodeOperationFile({deviceB, 2, 1, {operation}});
    transport->putFile(second, whole.substr(0, whole.size() / 2));
    saveOne(*storeB, payloadRecord("connection.3", "three"));
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(library->payloads(), (std::map<std::string, std::string>{{"connection.1", "one"}}));
    EXPECT_TRUE(library->eventsOf<SyncEvent::SkippedFiles>().empty());

    transport->putFile(second, whole);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(library->payloads(), (std::map<std::string, std::string>{
                                       {"connection.1", "one"}, {"connection.2", "two"}, {"connection.3", "three"}}));
    EXPECT_TRUE(library->eventsOf<SyncEvent::SkippedFiles>().empty());
}

TEST_F(EngineTest, AnExpiredTokenMakesTheEngineReadTheZoneAgain)
{
    CloudStoreOptions forgetful;
    forgetful.tombstoneLifetime = std::chrono::hours(0);
    std::shared_ptr<CloudStore> writer = storeOn(transport, deviceB, cache.path, forgetful);
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library);
    auto kept = saveOne(*writer, payloadRecord("connection.kept", "k"));
    auto gone = saveOne(*writer, payloadRecord("connection.gone", "g"));
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    ASSERT_TRUE(writer->modify({}, {gone.id}));
    ASSERT_TRUE(writer->compact(pelmarZone, true));
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    // The deletion was dropped with the snapshot: the engine read the zone whole instead.
    const auto fetched = library->eventsOf<SyncEvent::FetchedRecordZoneChanges>();
    ASSERT_EQ(fetched.size(), 2u);
    ASSERT_EQ(fetched[1].modifications.size(), 1u);
    EXPECT_EQ(fetched[1].modifications[0].id.name, "connection.kept");
    const auto whole = library->eventsOf<SyncEvent::ZoneReadWhole>();
    ASSERT_EQ(whole.size(), 1u) << "the read from the start says what the zone holds";
    EXPECT_EQ(whole[0].zone, pelmarZone);
    EXPECT_EQ(whole[0].present, std::vector<CloudRecordID>{kept.id});
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(library->eventsOf<SyncEvent::ZoneReadWhole>().size(), 1u) << "the next fetch goes on from the new token";
}

// The delegate of a program quit in the middle of a fetch: from the first page of a read from the
// start on, the store cannot be reached.
class CutAfterFirstPage : public MiniLibrary {
public:
    explicit CutAfterFirstPage(std::shared_ptr<MemoryTransport> transport) : m_transport(std::move(transport)) {}
    std::atomic<bool> armed{false};

    void handleEvent(const SyncEngineEvent &event, SyncEngine &engine) override
    {
        MiniLibrary::handleEvent(event, engine);
        if (armed && std::holds_alternative<SyncEvent::FetchedRecordZoneChanges>(event))
            m_transport->failAll(TransportError{TKind::unreachable, "down"});
    }

private:
    std::shared_ptr<MemoryTransport> m_transport;
};

TEST_F(EngineTest, AReadFromTheStartCutShortIsBegunAgainWholeAfterARestart)
{
    CloudStoreOptions forgetful;
    forgetful.tombstoneLifetime = std::chrono::hours(0);
    std::shared_ptr<CloudStore> writer = storeOn(transport, deviceB, cache.path, forgetful);
    // Three operation files of 200 records: a read from the start takes two pages of at most 400.
    const std::vector<CloudRecordID> made = saveInFiles(*writer, 3, 200);
    const std::set<CloudRecordID> kept(made.begin(), made.end());
    const CloudRecord gone = saveOne(*writer, payloadRecord("connection.gone", "g"));
    auto library = std::make_shared<CutAfterFirstPage>(transport);
    auto engine = engineFor(storeA, library);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    ASSERT_TRUE(writer->modify({}, {gone.id}));
    ASSERT_TRUE(writer->compact(pelmarZone, true));

    library->armed = true;
    const auto cut = engine->fetchChangesAndWait();
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->isRetryable()) << errorMessage(cut->text());
    EXPECT_TRUE(library->eventsOf<SyncEvent::ZoneReadWhole>().empty()) << "half a read says nothing of what is gone";
    const auto saved = engine->serialization();
    engine.reset();
    transport->failAll(std::nullopt);

    // A new engine from the saved state: the read begins again from the start, whole.
    auto again = std::make_shared<MiniLibrary>();
    engine = engineFor(storeA, again, false, saved);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    const auto whole = again->eventsOf<SyncEvent::ZoneReadWhole>();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(std::set<CloudRecordID>(whole[0].present.begin(), whole[0].present.end()), kept);
    std::size_t brought = 0;
    for (const auto &page : again->eventsOf<SyncEvent::FetchedRecordZoneChanges>())
        brought += page.modifications.size();
    EXPECT_EQ(brought, kept.size());
}

// The token expired while another device's files are not in the store for now (a sync tool has
// not brought them yet): the read from the start sees less of that device than the token had
// read, so it is no whole picture and says nothing of what is gone; the files, once there, are
// read as news.
TEST_F(EngineTest, AReadFromTheStartThatSeesLessOfADeviceThanItsTokenSaysNothingIsGone)
{
    CloudStoreOptions forgetful;
    forgetful.tombstoneLifetime = std::chrono::hours(0);
    std::shared_ptr<CloudStore> writer = storeOn(transport, deviceB, cache.path, forgetful);
    std::shared_ptr<CloudStore> other = storeOn(transport, deviceC, cache.path, forgetful);
    saveOne(*writer, payloadRecord("connection.kept", "k"));
    const CloudRecord gone = saveOne(*writer, payloadRecord("connection.gone", "g"));
    saveOne(*other, payloadRecord("connection.fromC", "c"));
    auto first = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, first);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    const auto saved = engine->serialization();
    engine.reset();
    ASSERT_TRUE(writer->modify({}, {gone.id}));
    ASSERT_TRUE(other->fetchChanges(pelmarZone, std::nullopt)) << "C says in a snapshot that it read the deletion";
    ASSERT_TRUE(writer->compact(pelmarZone, true));

    std::map<std::string, std::string> filesOfC;
    for (const auto &[path, bytes] : transport->files())
        if (path.find("/log/" + deviceC + "/") != std::string::npos)
            filesOfC[path] = bytes;
    ASSERT_FALSE(filesOfC.empty());
    for (const auto &[path, bytes] : filesOfC)
        ASSERT_TRUE(transport->remove(path));
    auto library = std::make_shared<MiniLibrary>();
    engine = engineFor(storeOn(transport, deviceA, cache.path / "again"), library, false, saved);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    const auto fetched = library->eventsOf<SyncEvent::FetchedRecordZoneChanges>();
    ASSERT_EQ(fetched.size(), 1u) << "the zone was read from its start";
    EXPECT_TRUE(library->eventsOf<SyncEvent::ZoneReadWhole>().empty());

    for (const auto &[path, bytes] : filesOfC)
        transport->putFile(path, bytes);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(library->payloads().count("connection.fromC"), 1u) << "C's record, read as news";
    EXPECT_EQ(library->payloads().count("connection.gone"), 0u);
}

// The delegate of a test that acts between two pages of a fetch: what `afterPage` does runs on
// the engine's thread after each page is handed over, before the next is asked for.
class BetweenPages : public MiniLibrary {
public:
    std::function<void()> afterPage;

    void handleEvent(const SyncEngineEvent &event, SyncEngine &engine) override
    {
        MiniLibrary::handleEvent(event, engine);
        if (afterPage && std::holds_alternative<SyncEvent::FetchedRecordZoneChanges>(event))
            afterPage();
    }
};

// A read from the start cut short and taken up again after a restart, whose own pages' token
// expires in turn while another device's files are away for now: the read begun once more is
// still measured against what the first expired token had read of that device, not against the
// token of its own first page (which had not reached the device), so it says nothing of what is
// gone, and the device's record, once its files are back, is read as news.
TEST_F(EngineTest, AReadFromTheStartWhoseOwnTokenExpiresAfterARestartKeepsWhatTheFirstTokenHadRead)
{
    CloudStoreOptions forgetful;
    forgetful.tombstoneLifetime = std::chrono::hours(0);
    std::shared_ptr<CloudStore> writer = storeOn(transport, deviceB, cache.path, forgetful);
    std::shared_ptr<CloudStore> other = storeOn(transport, deviceC, cache.path, forgetful);
    // Three operation files of 200 records: a read from the start takes two pages of at most 400.
    saveInFiles(*writer, 3, 200);
    const CloudRecord gone = saveOne(*writer, payloadRecord("connection.gone", "g"));
    const CloudRecord later = saveOne(*writer, payloadRecord("connection.later", "l"));
    saveOne(*other, payloadRecord("connection.fromC", "c"));
    auto first = std::make_shared<BetweenPages>();
    auto engine = engineFor(storeA, first);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    ASSERT_EQ(first->payloads().count("connection.fromC"), 1u);

    // The token expires; the read from the start is cut after its first page.
    ASSERT_TRUE(writer->modify({}, {gone.id}));
    visibleRecords(*other); // C says in a snapshot that it read the deletion
    ASSERT_TRUE(writer->compact(pelmarZone, true));
    first->afterPage = [&] { transport->failAll(TransportError{TKind::unreachable, "down"}); };
    ASSERT_TRUE(engine->fetchChangesAndWait());
    const auto saved = engine->serialization();
    engine.reset();
    transport->failAll(std::nullopt);
    // Another deletion, which C reads; B sees that C did (a first page: no compaction yet). Then
    // C's files go away for now.
    ASSERT_TRUE(writer->modify({}, {later.id}));
    visibleRecords(*other);
    ASSERT_TRUE(writer->fetchChanges(pelmarZone, std::nullopt));
    std::map<std::string, std::string> filesOfC;
    for (const auto &[path, bytes] : transport->files())
        if (path.find("/log/" + deviceC + "/") != std::string::npos)
            filesOfC[path] = bytes;
    ASSERT_FALSE(filesOfC.empty());
    for (const auto &[path, bytes] : filesOfC)
        ASSERT_TRUE(transport->remove(path));

    // After the restart the read begins again. After its first page (B's first files) that
    // deletion leaves the store, so that the read's own token expires too and it begins once more.
    auto library = std::make_shared<BetweenPages>();
    int pages = 0;
    library->afterPage = [&] {
        if (pages++ == 0) {
            ASSERT_TRUE(writer->compact(pelmarZone, true));
        }
    };
    engine = engineFor(storeOn(transport, deviceA, cache.path / "again"), library, false, saved);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    EXPECT_GE(library->eventsOf<SyncEvent::FetchedRecordZoneChanges>().size(), 3u) << "the read began once more";
    EXPECT_TRUE(library->eventsOf<SyncEvent::ZoneReadWhole>().empty())
        << "a read that saw less of C than the first token says nothing of what is gone";

    for (const auto &[path, bytes] : filesOfC)
        transport->putFile(path, bytes);
    EXPECT_EQ(engine->fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(library->payloads().count("connection.fromC"), 1u) << "C's record, read as news";
}

TEST_F(EngineTest, AWatchedFolderThatGetsNewOperationsIsFetchedWithoutAsking)
{
    transport->setWatchable(true);
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library, true);
    ASSERT_TRUE(waitUntil([&] { return !library->eventsOf<SyncEvent::DidFetchChanges>().empty(); }));
    saveOne(*storeB, payloadRecord("connection.1", "arrived"));
    ASSERT_TRUE(waitUntil([&] { return library->payloads().count("connection.1") == 1; }));
}

// The first fetch found no zone; another device makes it and writes into it.
TEST_F(EngineTest, AZoneThatAppearsInAWatchedFolderIsFetchedWithoutAsking)
{
    ASSERT_TRUE(storeA->deleteZone(pelmarZone));
    transport->setWatchable(true);
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library, true);
    ASSERT_TRUE(waitUntil([&] { return !library->eventsOf<SyncEvent::DidFetchChanges>().empty(); }));
    ASSERT_TRUE(storeB->saveZone(pelmarZone));
    saveOne(*storeB, payloadRecord("connection.1", "arrived"));
    ASSERT_TRUE(waitUntil([&] { return library->payloads().count("connection.1") == 1; }));
}

// Where nothing is watched (a WebDAV server): the zone this engine makes, which another device
// made first and wrote into, is read at once rather than at the periodic fetch.
TEST_F(EngineTest, AZoneThisEngineSavesIsReadAtOnceWithWhatOthersPutInIt)
{
    ASSERT_TRUE(storeA->deleteZone(pelmarZone));
    auto library = std::make_shared<MiniLibrary>();
    auto engine = engineFor(storeA, library, true);
    ASSERT_TRUE(waitUntil([&] { return !library->eventsOf<SyncEvent::DidFetchChanges>().empty(); }));
    ASSERT_TRUE(storeB->saveZone(pelmarZone));
    saveOne(*storeB, payloadRecord("connection.1", "arrived"));
    engine->state().add(std::vector{PendingDatabaseChange{PendingDatabaseChange::Kind::saveZone, pelmarZone}});
    ASSERT_TRUE(waitUntil([&] { return library->payloads().count("connection.1") == 1; }));
}

// A local folder tells of new files at once: the engine looks without waiting for its polling
// (which here never comes), for a zone made since and for new files of a zone it knows; the
// folder chosen is a link, as ~/Nextcloud often is.
TEST(EngineOnAFolder, NewFilesInTheFolderAreFetchedWithoutWaitingForThePolling)
{
    TemporaryFolder scratch;
    const std::filesystem::path root = scratch.path / "store", link = scratch.path / "link";
    std::filesystem::create_directories(root);
    std::filesystem::create_directory_symlink(root, link);
    auto storeA = std::shared_ptr<CloudStore>(storeOn(std::make_shared<FolderTransport>(link), deviceA, scratch.path));
    auto storeB = storeOn(std::make_shared<FolderTransport>(root), deviceB, scratch.path);
    ASSERT_TRUE(storeB->userRecordName());
    SyncEngineTiming timing = quickTiming();
    timing.watchInterval = std::chrono::hours(1);
    timing.fetchInterval = std::chrono::hours(1);
    auto library = std::make_shared<MiniLibrary>();
    SyncEngine engine({storeA, {}, library, true, timing});
    ASSERT_TRUE(waitUntil([&] { return !library->eventsOf<SyncEvent::DidFetchChanges>().empty(); }));

    ASSERT_TRUE(storeB->saveZone(pelmarZone));
    saveOne(*storeB, payloadRecord("connection.1", "first"));
    ASSERT_TRUE(waitUntil([&] { return library->payloads().count("connection.1") == 1; }));
    saveOne(*storeB, payloadRecord("connection.2", "second"));
    ASSERT_TRUE(waitUntil([&] { return library->payloads().count("connection.2") == 1; }));
}

} // namespace
} // namespace pelmar::test

namespace pelmar {
namespace {

// A store that accepts the connection and never answers: ending the engine (a quit) ends the
// request in flight at once, not at the request deadline of two minutes.
TEST(EngineStop, AStoreThatNeverAnswersDoesNotHoldTheEnd)
{
    const test::LoopbackListener silent = test::listenOnLoopback(16);
    WebDavSettings settings;
    settings.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/store/";
    auto transport = WebDavTransport::create(settings);
    ASSERT_TRUE(transport);
    test::TemporaryFolder cache;
    CloudStoreOptions options;
    options.deviceID = test::deviceA;
    options.assetCache = cache.path;
    auto store = std::make_shared<CloudStore>(std::shared_ptr<CloudTransport>(std::move(transport).value()), options);
    auto library = std::make_shared<test::MiniLibrary>();
    SyncEngineTiming timing;
    timing.fetchInterval = std::chrono::hours(1);
    timing.watchInterval = std::chrono::hours(1);
    auto engine = std::make_unique<SyncEngine>(SyncEngineConfiguration{store, std::nullopt, library, true, timing});
    // The first fetch is on its way and waits on the silent server.
    ASSERT_TRUE(test::waitUntil([&] { return !library->eventsOf<SyncEvent::WillFetchChanges>().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    engine.reset();
    // Generous for a loaded machine; the deadline it replaces is 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    ::close(silent.fd);
}

} // namespace
} // namespace pelmar
