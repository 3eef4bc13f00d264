// The store's conflict rules and fold: a table of saves against what a device sees, concurrent
// writes of two devices that both land and converge, and deletions.
#include <functional>

#include "tests/sync/store_fixture.h"

namespace pelmar::test {
namespace {

using Code = CloudError::Code;

using FoldTest = TwoDeviceStore;

// One row of the table. `prepare` runs against a freshly made zone, may write to it through either
// device, and returns the record that the test then saves as device A.
struct SaveCase {
    const char *name;
    // Prepares the store and returns the record device A then saves.
    std::function<CloudRecord(FoldTest &)> prepare;
    // Empty means the save must land. Otherwise it is the code of the one entry expected in
    // `failedSaves`; the `modify` call as a whole still succeeds.
    std::optional<Code> expected;
    // Left empty, the test skips the look at the attached record, so such a row says nothing about
    // whether the error carries one.
    std::string serverPayload; // with serverRecordChanged: the payload the error must carry
};

// The table is built before any test fixture exists, so each lambda captures nothing and takes the
// fixture as its argument.
const SaveCase saveCases[] = {
    {"a new record lands", [](FoldTest &) { return payloadRecord("connection.1", "v1"); }, std::nullopt, {}},
    {"a save on the visible tag lands",
     [](FoldTest &t) {
         auto saved = saveOne(*t.a, payloadRecord("connection.1", "v1"));
         return payloadRecord("connection.1", "v2", saved.changeTag);
     },
     std::nullopt, {}},
    {"a save on a tag another device replaced fails with the visible record",
     [](FoldTest &t) {
         // Both devices build on `first.changeTag`. B's save replaces it, which leaves A's save of
         // "v2" standing on a tag that is no longer the visible one.
         auto first = saveOne(*t.a, payloadRecord("connection.1", "v1"));
         saveOne(*t.b, payloadRecord("connection.1", "from b", first.changeTag));
         return payloadRecord("connection.1", "v2", first.changeTag);
     },
     Code::serverRecordChanged, "from b"},
    {"a new record over an existing name fails with the visible record",
     [](FoldTest &t) {
         saveOne(*t.b, payloadRecord("connection.1", "from b"));
         return payloadRecord("connection.1", "mine");
     },
     Code::serverRecordChanged, "from b"},
    {"a save on the tag of a deleted record is an unknown item",
     [](FoldTest &t) {
         auto saved = saveOne(*t.a, payloadRecord("connection.1", "v1"));
         // `EXPECT_TRUE` and not `ASSERT_TRUE`: a fatal assertion returns void, which does not
         // compile in a lambda that returns a record.
         EXPECT_TRUE(t.b->modify({}, {saved.id}));
         return payloadRecord("connection.1", "v2", saved.changeTag);
     },
     Code::unknownItem, {}},
    {"a save on a tag the store never gave is an unknown item",
     [](FoldTest &) { return payloadRecord("connection.1", "v1", "aaaaaaaaaaaa.77.0"); }, Code::unknownItem, {}},
    {"a save into a zone that does not exist fails with zone not found",
     [](FoldTest &) { return payloadRecord("connection.1", "v1", {}, CloudZoneID{"Altro"}); }, Code::zoneNotFound, {}},
    {"a record with an empty name is refused",
     [](FoldTest &) { return payloadRecord("", "v1"); }, Code::invalidArguments, {}},
    {"a record name longer than the limit is refused",
     [](FoldTest &) { return payloadRecord(std::string(300, 'x'), "v1"); }, Code::invalidArguments, {}},
};

// Runs each row on an empty zone and follows one of two paths: a save that lands is read back
// through device B, a refused one is checked by its code and, where the row gives a payload, by
// the record in the error.
TEST_F(FoldTest, EverySaveCaseGivesItsOutcome)
{
    for (const auto &testCase : saveCases) {
        SCOPED_TRACE(testCase.name);
        // Rows reuse the name "connection.1". Without a new zone, the record left by the first row
        // would make the untagged save that prepares the second one a conflict.
        ASSERT_TRUE(a->deleteZone(pelmarZone));
        ASSERT_TRUE(a->saveZone(pelmarZone));
        const CloudRecord record = testCase.prepare(*this);
        auto result = a->modify({record}, {});
        // A refused record is not a failed call: even rows that expect an error must get a result
        // here, with the refusal inside it.
        ASSERT_TRUE(result) << errorMessage(result.error());
        if (!testCase.expected) {
            ASSERT_EQ(result->saved.size(), 1u);
            EXPECT_FALSE(result->saved[0].changeTag.empty());
            // For a row that saves on an existing tag this shows that the store gave a new one; a
            // tag that stayed the same could not reveal a later conflict.
            EXPECT_NE(result->saved[0].changeTag, record.changeTag);
            // Read through B, so the write must have reached the other device. A missing name
            // yields an empty string from the map and fails the comparison.
            EXPECT_EQ(visibleRecords(*b)[record.id.name], payloadOf(record));
            continue;
        }
        ASSERT_EQ(result->failedSaves.size(), 1u);
        const CloudError &error = result->failedSaves[0].second;
        EXPECT_EQ(error.code, *testCase.expected);
        if (!testCase.serverPayload.empty()) {
            ASSERT_TRUE(error.serverRecord);
            EXPECT_EQ(payloadOf(*error.serverRecord), testCase.serverPayload);
            // Saving again on the tag the error carries lands.
            auto retried = a->modify({payloadRecord(record.id.name, "v3", error.serverRecord->changeTag)}, {});
            ASSERT_TRUE(retried);
            EXPECT_EQ(retried->saved.size(), 1u);
        }
    }
}

TEST_F(FoldTest, ConcurrentSavesOfTwoDevicesBothLandAndEveryReaderPicksTheSameOne)
{
    auto base = saveOne(*a, payloadRecord("connection.1", "base"));
    // B reads the base before visibility is delayed, so both devices start from the same known
    // record.
    ASSERT_EQ(visibleRecords(*b)["connection.1"], "base");
    // Neither device sees the other's write until both have written.
    transport->setDelayedVisibility(true);
    auto fromA = a->modify({payloadRecord("connection.1", "from a", base.changeTag)}, {});
    auto fromB = b->modify({payloadRecord("connection.1", "from b", base.changeTag)}, {});
    // Both saves carry the base tag. With immediate visibility the second would fail with
    // `serverRecordChanged`, as in the table.
    ASSERT_TRUE(fromA && fromB);
    EXPECT_EQ(fromA->saved.size(), 1u);
    EXPECT_EQ(fromB->saved.size(), 1u);
    transport->release();
    transport->setDelayedVisibility(false);

    // A third store that wrote nothing: its agreement shows that the choice does not depend on
    // being one of the writers.
    auto c = storeOn(transport, deviceC, cache.path);
    const auto seenByA = visibleRecords(*a), seenByB = visibleRecords(*b), seenByC = visibleRecords(*c);
    EXPECT_EQ(seenByA, seenByB);
    EXPECT_EQ(seenByA, seenByC);
    // Either winner is accepted; what matters is that all three readers hold the same one.
    EXPECT_TRUE(seenByA.at("connection.1") == "from a" || seenByA.at("connection.1") == "from b");
    // The loser's next save on its own tag is told of the winner.
    const bool aLost = seenByA.at("connection.1") == "from b";
    CloudStore &loser = aLost ? *a : *b;
    const CloudRecord &losing = aLost ? fromA->saved[0] : fromB->saved[0];
    auto again = loser.modify({payloadRecord("connection.1", "retry", losing.changeTag)}, {});
    ASSERT_TRUE(again);
    ASSERT_EQ(again->failedSaves.size(), 1u);
    EXPECT_EQ(again->failedSaves[0].second.code, Code::serverRecordChanged);
}

TEST_F(FoldTest, ADeletionRemovesTheRecordForEveryReaderAndADeleteOfNothingWritesNothing)
{
    auto saved = saveOne(*a, payloadRecord("savedQuery.1", "q"));
    // Taken after the save, so the next fetch from this token has only the deletion to report.
    auto token = b->fetchChanges(pelmarZone, std::nullopt);
    ASSERT_TRUE(token);
    ASSERT_TRUE(a->modify({}, {saved.id}));
    auto changes = b->fetchChanges(pelmarZone, token->token);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->deleted.size(), 1u);
    EXPECT_EQ(changes->deleted[0].id.name, "savedQuery.1");
    EXPECT_TRUE(changes->modified.empty());

    // The repeated deletion is still reported as done, so the number of files is what shows that
    // nothing was written.
    const auto filesBefore = transport->files().size();
    auto again = a->modify({}, {saved.id});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->deleted.size(), 1u);
    EXPECT_EQ(transport->files().size(), filesBefore);
}

TEST_F(FoldTest, RecordNamesNeverBecomeFileNames)
{
    saveOne(*a, payloadRecord("../../etc/passwd", "x"));
    saveOne(*a, payloadRecord("connection.-rf /", "y"));
    // Only the first name is searched for by text; the second is covered by the path check and by
    // reading it back unchanged below.
    for (const auto &[path, bytes] : transport->files()) {
        EXPECT_EQ(path.find("passwd"), std::string::npos) << path;
        EXPECT_TRUE(isValidTransportPath(path)) << path;
    }
    auto seen = visibleRecords(*b);
    EXPECT_EQ(seen["../../etc/passwd"], "x");
    EXPECT_EQ(seen["connection.-rf /"], "y");
}

TEST_F(FoldTest, ABatchLandsAsOneOperationFileWithEveryChange)
{
    std::vector<CloudRecord> records;
    for (int i = 0; i < 200; ++i)
        records.push_back(payloadRecord("connection." + std::to_string(i), "p" + std::to_string(i)));
    auto result = a->modify(records, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->saved.size(), 200u);
    ASSERT_EQ(result->written.size(), 1u);
    // Counted in the transport as well, so the test does not rest on `written` alone.
    std::size_t operationFiles = 0;
    for (const auto &[path, bytes] : transport->files())
        operationFiles += path.find("/log/") != std::string::npos;
    EXPECT_EQ(operationFiles, 1u);
    EXPECT_EQ(visibleRecords(*b).size(), 200u);
}

TEST_F(FoldTest, AssetsTravelByDigestAndArriveAsCheckedLocalFiles)
{
    const auto icon = cache.path / "icon.png";
    {
        // The inner scope closes the stream, so the bytes are on disk before the save needs the
        // file.
        std::ofstream out(icon, std::ios::binary);
        out << "PNG bytes";
    }
    CloudRecord record = payloadRecord("connection.1", "p");
    record.fields["icon"] = CloudAsset{icon};
    saveOne(*a, record);
    auto fetched = b->fetchRecord(record.id);
    ASSERT_TRUE(fetched && *fetched);
    // A missing field and a field of another type both give null here, and the next assertion
    // stops on either.
    const auto *asset = std::get_if<CloudAsset>((*fetched)->field("icon"));
    ASSERT_TRUE(asset);
    // Matching content alone could come from the original file; a different path shows that B was
    // given a file of its own.
    EXPECT_NE(asset->file, icon);
    EXPECT_EQ(fileContent(asset->file), "PNG bytes");

    // A tampered asset in the store is not handed out.
    for (const auto &[path, bytes] : transport->files())
        if (path.find("/assets/") != std::string::npos)
            transport->putFile(path, "other bytes");
    auto c = storeOn(transport, deviceC, cache.path);
    auto tampered = c->fetchRecord(record.id);
    ASSERT_TRUE(tampered && *tampered);
    // The record itself still arrives; just the asset field is absent.
    EXPECT_EQ((*tampered)->field("icon"), nullptr);
}

} // namespace
} // namespace pelmar::test
