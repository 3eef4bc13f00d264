// Deletions leave the store, and the deleted record never comes back: three homes with shifted
// clocks on a folder and on the real WebDAV server, one of them away for long and started again.
// A deletion stays while any home that wrote still holds an older save of the record; once each
// has said, in a snapshot of its own, that it read the deletion (and so dropped that save), the
// deletion goes and nothing of the record is left in any file.
#include <cstdio>
#include <functional>

#include "sync/store/folder_transport.h"
#include "sync/store/operation_file.h"
#include "sync/store/store_time.h"
#include "sync/store/webdav_transport.h"
#include "tests/support/test_env.h"
#include "tests/sync/store_fixture.h"

namespace pelmar::test {
namespace {

constexpr std::int64_t hour = 3'600'000;

struct Place {
    const char *name;
    std::function<std::shared_ptr<CloudTransport>(const std::filesystem::path &scratch)> make;
};

// Every file of the store, read whole: path -> bytes.
void readAll(CloudTransport &transport, const std::string &folder, std::map<std::string, std::string> &out)
{
    auto entries = transport.list(folder);
    ASSERT_TRUE(entries) << folder;
    for (const TransportEntry &entry : entries.value()) {
        const std::string path = folder.empty() ? entry.name : folder + "/" + entry.name;
        if (entry.isFolder) {
            readAll(transport, path, out);
            continue;
        }
        auto bytes = transport.read(path, std::size_t{64} << 20);
        ASSERT_TRUE(bytes) << path;
        out[path] = bytes.value();
    }
}

class TombstoneCompaction : public ::testing::TestWithParam<Place> {
protected:
    TemporaryFolder scratch;
    std::shared_ptr<CloudTransport> transport;
    // The one true time; each home's clock is off it by its own amount.
    std::int64_t now = StoreTime::toMilliseconds(Timestamp::now());

    void SetUp() override
    {
        transport = GetParam().make(scratch.path);
        ASSERT_TRUE(transport);
    }

    std::unique_ptr<CloudStore> home(const std::string &device, std::int64_t offset)
    {
        CloudStoreOptions options;
        options.clock = [this, offset] { return StoreTime::fromMilliseconds(now + offset); };
        options.tombstoneLifetime = std::chrono::hours(24);
        return storeOn(transport, device, scratch.path / "cache", options);
    }

    // Which files still name the record.
    std::vector<std::string> filesNaming(const std::string &name)
    {
        std::map<std::string, std::string> files;
        readAll(*transport, "", files);
        std::vector<std::string> naming;
        for (const auto &[path, bytes] : files)
            if (bytes.find(name) != std::string::npos)
                naming.push_back(path);
        return naming;
    }
};

TEST_P(TombstoneCompaction, ADeletionGoesOnlyOnceEveryHomeDroppedItsOlderSaves)
{
    const std::string device = "dddddddddddddddddddddddddddddddd";
    // A's clock is three hours ahead, B's two hours behind.
    auto a = home(deviceA, 3 * hour);
    auto b = home(deviceB, -2 * hour);
    auto c = home(deviceC, 0);
    ASSERT_TRUE(a->userRecordName());
    ASSERT_TRUE(a->saveZone(pelmarZone));
    saveOne(*a, payloadRecord("connection.gone", "first"));
    saveOne(*a, payloadRecord("connection.kept", "kept"));
    // A second save on A, so that its journal holds the record in more than one file.
    const CloudRecord onA = saveOne(*a, payloadRecord("connection.gone", "second", a->fetchRecord({"connection.gone", pelmarZone}).value()->changeTag));
    ASSERT_EQ(visibleRecords(*b).at("connection.gone"), "second");
    // B edits it (behind in time, after A's save in the fold), C deletes it.
    saveOne(*b, payloadRecord("connection.gone", "third", onA.changeTag));
    ASSERT_EQ(visibleRecords(*c).at("connection.gone"), "third");
    const auto beforeDeletion = c->fetchChanges(pelmarZone, std::nullopt);
    ASSERT_TRUE(beforeDeletion);
    ASSERT_TRUE(c->modify({}, {{"connection.gone", pelmarZone}}));
    const std::map<std::string, std::string> left{{"connection.kept", "kept"}};
    EXPECT_EQ(visibleRecords(*a), left);

    // A day and more later (A's clock, three hours ahead, dated the deletion that far ahead too:
    // it comes after A's save). B is away and reads nothing.
    now += 30 * hour;
    EXPECT_EQ(visibleRecords(*a), left) << "A's read says in a snapshot of its own that it read the deletion";
    ASSERT_TRUE(c->compact(pelmarZone, true));
    EXPECT_EQ(visibleRecords(*c), left);
    const auto fresh = [&] { return home(device, 0); };
    EXPECT_EQ(visibleRecords(*fresh()), left) << "B's save is still in its journal: the deletion must stay";
    auto stillTold = c->fetchChanges(pelmarZone, beforeDeletion->token);
    ASSERT_TRUE(stillTold) << "a token from before the deletion still reads it";
    ASSERT_EQ(stillTold->deleted.size(), 1u);
    EXPECT_FALSE(filesNaming("connection.gone").empty());

    // B comes back after long, started again: its first read writes its snapshot without its save.
    b.reset();
    now += 24 * 30 * hour;
    auto back = home(deviceB, -2 * hour);
    EXPECT_EQ(visibleRecords(*back), left);
    // C's next read lets its deletion go: nothing of the record is left in any file.
    EXPECT_EQ(visibleRecords(*c), left);
    EXPECT_EQ(filesNaming("connection.gone"), std::vector<std::string>{});
    EXPECT_EQ(filesNaming("connection.kept").size(), 1u) << "A's snapshot keeps the other record";
    for (CloudStore *reader : {a.get(), back.get(), c.get()}) {
        EXPECT_EQ(visibleRecords(*reader), left);
        auto record = reader->fetchRecord({"connection.gone", pelmarZone});
        ASSERT_TRUE(record);
        EXPECT_FALSE(record.value()) << "no home sees it again";
    }
    EXPECT_EQ(visibleRecords(*fresh()), left) << "nor does a home that reads the store for the first time";
    auto expired = c->fetchChanges(pelmarZone, beforeDeletion->token);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code, CloudError::Code::changeTokenExpired) << "a token that missed the deletion reads again";

    // A home started again after all of it reads the same, and its next writes bring nothing back.
    a.reset();
    auto againA = home(deviceA, 3 * hour);
    saveOne(*againA, payloadRecord("connection.new", "n"));
    EXPECT_EQ(visibleRecords(*againA), (std::map<std::string, std::string>{{"connection.kept", "kept"}, {"connection.new", "n"}}));
}

TEST_P(TombstoneCompaction, AHomeThatHasNotReadTheDeletionKeepsItInTheStore)
{
    auto a = home(deviceA, 0);
    auto b = home(deviceB, 0);
    auto c = home(deviceC, 5 * hour); // C's clock far ahead: its deletion outranks later saves
    ASSERT_TRUE(a->userRecordName());
    ASSERT_TRUE(a->saveZone(pelmarZone));
    const CloudRecord first = saveOne(*a, payloadRecord("connection.gone", "a"));
    ASSERT_EQ(visibleRecords(*b).count("connection.gone"), 1u);
    saveOne(*b, payloadRecord("connection.gone", "b", first.changeTag));
    ASSERT_EQ(visibleRecords(*c).at("connection.gone"), "b");
    ASSERT_TRUE(c->modify({}, {{"connection.gone", pelmarZone}}));
    now += 48 * hour;
    // A reads and says so; B never reads again. However often C compacts, B's save would come
    // back without the deletion: the deletion stays.
    EXPECT_EQ(visibleRecords(*a).count("connection.gone"), 0u);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(c->compact(pelmarZone, true));
        now += 24 * hour;
    }
    EXPECT_EQ(visibleRecords(*home("dddddddddddddddddddddddddddddddd", 0)).count("connection.gone"), 0u);
    EXPECT_FALSE(filesNaming("connection.gone").empty());
}

TEST(SnapshotReads, WhatASnapshotSaysItReadIsCheckedBeforeItCounts)
{
    SnapshotFile file{deviceA, 7, 1, 0, {}, {{deviceB, 5}, {deviceC, 9}}};
    const std::string bytes = encodeSnapshotFile(file);
    auto decoded = decodeSnapshotFile(bytes, deviceA, 7);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->read, file.read);
    // A snapshot of an earlier version names nothing it read: it holds every deletion back.
    std::string earlier = bytes;
    earlier.replace(earlier.find("\"read\""), std::string("\"read\":{").size(), "\"unread\":{");
    auto old = decodeSnapshotFile(earlier, deviceA, 7);
    ASSERT_TRUE(old) << old.error();
    EXPECT_TRUE(old->read.empty());
    std::string many = "{";
    for (std::size_t index = 0; index <= snapshotReadLimit; ++index) {
        char name[33];
        std::snprintf(name, sizeof name, "%032zx", index);
        many += std::string(index ? "," : "") + "\"" + name + "\":1";
    }
    many += "}";
    for (const std::string &hostile : {std::string("[]"), std::string("{\"B\":1}"), std::string("{\"") + deviceB + "\":-1}",
                                       std::string("{\"") + deviceB + "\":1.5}", std::string("{\"") + deviceB + "\":\"9\"}", many}) {
        std::string changed = bytes;
        const std::size_t at = changed.find("\"read\":") + 7;
        changed.replace(at, changed.find('}', at) + 1 - at, hostile);
        EXPECT_FALSE(decodeSnapshotFile(changed, deviceA, 7)) << hostile.substr(0, 60);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, TombstoneCompaction,
    ::testing::Values(Place{"folder",
                            [](const std::filesystem::path &scratch) -> std::shared_ptr<CloudTransport> {
                                std::filesystem::create_directories(scratch / "root");
                                return std::make_shared<FolderTransport>(scratch / "root");
                            }},
                      Place{"webdav",
                            [](const std::filesystem::path &) -> std::shared_ptr<CloudTransport> {
                                WebDavSettings root{env("DAV_URL"), env("DAV_USER"), env("PASSWORD"), env("TLS_CA")};
                                auto top = WebDavTransport::create(root);
                                if (!top)
                                    return nullptr;
                                const std::string name = uniqueName("tombstones");
                                if (!top.value()->makeFolder(name))
                                    return nullptr;
                                root.url += name + "/";
                                auto transport = WebDavTransport::create(root);
                                return transport ? std::shared_ptr<CloudTransport>(std::move(transport).value())
                                                 : nullptr;
                            }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace pelmar::test
