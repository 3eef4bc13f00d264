// CloudRecord and its identities: what the cloud store keeps for every synced item (a name in a
// zone, a type, typed fields and the store-kept change tag), and the archive of a record's
// system fields that a caller keeps so that its next save carries the tag it last saw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/timestamp.h"

namespace pelmar {

// The owner name of a zone of the store's own user.
inline constexpr std::string_view cloudDefaultOwner = "__defaultOwner__";

// A zone: a named set of records. Equal names and owners are the same zone.
struct CloudZoneID {
    std::string name;
    std::string owner = std::string(cloudDefaultOwner);

    auto operator<=>(const CloudZoneID &) const = default;
};

// A record's identity: its name inside a zone. The name is any non-empty UTF-8 text of at most
// `cloudRecordNameLimit` bytes; the store never uses it as a file name.
struct CloudRecordID {
    std::string name;
    CloudZoneID zone;

    auto operator<=>(const CloudRecordID &) const = default;
};

inline constexpr std::size_t cloudRecordNameLimit = 255;

// Field values. Bytes are opaque; an asset is a local file: given to a save, the store copies
// its content; on a fetched record it names the downloaded copy, checked against its digest.
struct CloudBytes {
    std::string data;
    bool operator==(const CloudBytes &) const = default;
};
struct CloudAsset {
    std::filesystem::path file;
    bool operator==(const CloudAsset &) const = default;
};
using CloudFieldValue = std::variant<CloudBytes, std::string, std::int64_t, double, Timestamp, CloudAsset>;

// Promises: `changeTag` is empty only on a record never saved (a new one); a record that came
// from the store carries the tag of the operation that made it visible, its `modificationDate`
// (that operation's clock) and `modifiedByDevice`. Field names are non-empty ASCII identifiers.
struct CloudRecord {
    CloudRecordID id;
    std::string type;
    std::map<std::string, CloudFieldValue> fields;
    std::string changeTag;
    std::optional<Timestamp> modificationDate;
    std::string modifiedByDevice;

    const CloudFieldValue *field(std::string_view name) const;
    bool operator==(const CloudRecord &) const = default;
};

// The system fields (identity, type, change tag, modification date and device) as bytes, without
// field values; decoding fails (no value) on bytes that are not such an archive.
std::string encodeSystemFields(const CloudRecord &record);
std::optional<CloudRecord> decodeSystemFields(std::string_view archive);

} // namespace pelmar
