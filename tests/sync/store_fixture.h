// Shared pieces of the cloud store tests: devices on one store, records with a payload, and
// short readers of a store's state.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sync/store/cloud_store.h"
#include "sync/store/memory_transport.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::test {

inline const std::string deviceA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string deviceB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline const std::string deviceC = "cccccccccccccccccccccccccccccccc";
inline const CloudZoneID pelmarZone{"Pelmar"};

inline CloudRecord payloadRecord(const std::string &name, const std::string &payload, const std::string &tag = {},
                                 const CloudZoneID &zone = pelmarZone)
{
    CloudRecord record;
    record.id = {name, zone};
    record.type = "Connection";
    record.fields["payload"] = CloudBytes{payload};
    record.changeTag = tag;
    return record;
}

inline std::string payloadOf(const CloudRecord &record)
{
    const auto *bytes = record.field("payload") ? std::get_if<CloudBytes>(record.field("payload")) : nullptr;
    return bytes ? bytes->data : std::string("<no payload>");
}

inline std::unique_ptr<CloudStore> storeOn(std::shared_ptr<CloudTransport> transport, const std::string &device,
                                           const std::filesystem::path &cache, CloudStoreOptions options = {})
{
    options.deviceID = device;
    options.assetCache = cache / device;
    return std::make_unique<CloudStore>(std::move(transport), std::move(options));
}

// Two devices on one in-memory store whose account and sync zone exist.
struct TwoDeviceStore : ::testing::Test {
    std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
    TemporaryFolder cache;
    std::unique_ptr<CloudStore> a = storeOn(transport, deviceA, cache.path);
    std::unique_ptr<CloudStore> b = storeOn(transport, deviceB, cache.path);

    void SetUp() override
    {
        ASSERT_TRUE(a->userRecordName());
        ASSERT_TRUE(a->saveZone(pelmarZone));
    }
};

// The saved record of a one-record modify, failing the test on any error.
inline CloudRecord saveOne(CloudStore &store, const CloudRecord &record)
{
    auto result = store.modify({record}, {});
    EXPECT_TRUE(result.hasValue()) << (result ? "" : errorMessage(result.error()));
    if (!result || result->saved.size() != 1) {
        ADD_FAILURE() << "the save of " << record.id.name << " did not land";
        return record;
    }
    return result->saved.front();
}

// Saves "connection.0", "connection.1"... in `files` operation files of `perFile` records each
// (a page of a read ends only between two files); their ids.
inline std::vector<CloudRecordID> saveInFiles(CloudStore &store, int files, int perFile)
{
    std::vector<CloudRecordID> made;
    for (int file = 0; file < files; ++file) {
        std::vector<CloudRecord> records;
        for (int i = 0; i < perFile; ++i) {
            records.push_back(payloadRecord("connection." + std::to_string(file * perFile + i), "k"));
            made.push_back(records.back().id);
        }
        EXPECT_TRUE(store.modify(records, {}).hasValue());
    }
    return made;
}

// Every visible record of a zone read from the beginning: name -> payload.
inline std::map<std::string, std::string> visibleRecords(CloudStore &store, const CloudZoneID &zone = pelmarZone)
{
    std::map<std::string, std::string> out;
    std::optional<CloudChangeToken> token;
    for (int page = 0; page < 1000; ++page) {
        auto changes = store.fetchChanges(zone, token);
        if (!changes) {
            ADD_FAILURE() << errorMessage(changes.error());
            return out;
        }
        for (const auto &record : changes->modified)
            out[record.id.name] = payloadOf(record);
        for (const auto &deletion : changes->deleted)
            out.erase(deletion.id.name);
        token = changes->token;
        if (!changes->moreComing)
            break;
    }
    return out;
}

} // namespace pelmar::test
