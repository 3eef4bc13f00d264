// RecordCodec: the record format of sync. Every item is one record of the zone "Pelmar" named
// after the item, of its kind's type, with exactly three fields: "payload" (the catalog's JSON
// with the schema member appended), "modifiedAt", "icon" (the custom icon as an asset) and "base"
// (the fingerprint of the version the edit started from, when there was one).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/timestamp.h"
#include "sync/catalog/remote_item.h"
#include "sync/store/cloud_record.h"

namespace pelmar::RecordCodec {

const CloudZoneID &zoneID();
CloudRecordID recordID(const std::string &recordName);

// None only for a name without a kind prefix. The record of `systemFields` is reused when it
// decodes to a record of the same name, so that the save carries the tag last seen.
std::optional<CloudRecord> record(const std::string &recordName, const std::string &payload, Timestamp modifiedAt,
                                  const std::optional<std::filesystem::path> &asset,
                                  const std::optional<std::string> &systemFields,
                                  const std::optional<std::string> &base = std::nullopt);

struct Read {
    RemoteItem item;
    Timestamp modifiedAt;
    // The fingerprint of the version it was made from: 64 lower-case hex digits, else none.
    std::optional<std::string> base;
};
// None for a name without a kind prefix or a record without bytes in "payload". The date is
// "modifiedAt", else the store's modification date, else the far past.
std::optional<Read> item(const CloudRecord &record);

std::string systemFields(const CloudRecord &record);

// What a record without any date is taken to be from: older than anything this program writes.
Timestamp distantPast();

} // namespace pelmar::RecordCodec
