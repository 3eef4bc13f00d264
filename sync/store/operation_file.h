// The files of a zone's journal: operation files (one save or delete per operation, a file per
// request of one device) and a device's snapshot of its own operations. Encoding is ours;
// decoding treats the bytes as hostile and fails with an Italian reason instead of guessing.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "sync/store/cloud_record.h"

namespace pelmar {

// The fold order of operations: hybrid logical clock, then device, then number in the device's
// journal, then place in its file.
struct OperationKey {
    std::int64_t clock = 0; // milliseconds since the Unix epoch, never behind the clocks seen
    std::uint32_t counter = 0;
    std::string device;
    std::uint64_t number = 0;
    std::uint32_t index = 0;

    auto operator<=>(const OperationKey &) const = default;
};

// A field value as the journal keeps it: an asset is its digest and size.
struct StoredAsset {
    std::string sha256;
    std::uint64_t size = 0;
    bool operator==(const StoredAsset &) const = default;
};
using StoredFieldValue = std::variant<CloudBytes, std::string, std::int64_t, double, Timestamp, StoredAsset>;

struct StoredOperation {
    OperationKey key;
    bool isDelete = false;
    std::string name;
    std::string type;
    std::map<std::string, StoredFieldValue> fields;

    // Tags are made from the key, so no file can claim another operation's tag.
    std::string changeTag() const;
};

struct OperationFile {
    std::string device;
    std::uint64_t number = 0;
    std::uint64_t generation = 0;
    std::vector<StoredOperation> operations;
};

struct SnapshotFile {
    std::string device;
    std::uint64_t upTo = 0; // covers the device's operations 1..upTo
    std::uint64_t generation = 0;
    // Tokens that had read less than this of the device missed deletions the snapshot dropped.
    std::uint64_t expiredBelow = 0;
    std::vector<StoredOperation> operations; // the device's last operation per record
    // How far the device had read every other device's journal when it wrote the snapshot, and
    // so had dropped its own operations that those outrank: another device's deletion it had
    // read can leave that device's snapshot without a save of this one bringing the record back.
    // Absent in snapshots of earlier versions: they read as having read nothing.
    std::map<std::string, std::uint64_t> read;
};

// The most devices a snapshot names as read.
inline constexpr std::size_t snapshotReadLimit = 4096;

inline constexpr std::size_t operationsPerFileLimit = 1000;
// The last millisecond of the year 9999: a clock beyond it is no date and refused.
inline constexpr std::int64_t operationClockLimit = 253'402'300'799'999;
inline constexpr std::size_t fieldsPerRecordLimit = 64;

// The end of the reason a journal file of a later format than this version reads gives: it
// waits for a newer version of the program, not for the rest of a copy.
inline constexpr std::string_view laterFormatReason = "di una versione più recente di Pelmar";

std::string encodeOperationFile(const OperationFile &file);
std::string encodeSnapshotFile(const SnapshotFile &file);
// `expectedDevice` and `expectedNumber` come from the file's path and must match its content.
Result<OperationFile, std::string> decodeOperationFile(std::string_view bytes, std::string_view expectedDevice,
                                                       std::uint64_t expectedNumber);
Result<SnapshotFile, std::string> decodeSnapshotFile(std::string_view bytes, std::string_view expectedDevice,
                                                     std::uint64_t expectedUpTo);

// A share zone's files are wrapped: {"signed": <the file's text>, "signature": <Base64>}.
std::string wrapSigned(std::string_view body, std::string_view signature);
// The body and signature of a wrapped file; an error for anything else.
Result<std::pair<std::string, std::string>, std::string> unwrapSigned(std::string_view bytes);

// Journal file names: "000000000042.json" and "snapshot-000000000042.json".
std::string operationFileName(std::uint64_t number);
std::string snapshotFileName(std::uint64_t upTo);
std::optional<std::uint64_t> operationNumberOf(std::string_view fileName);
std::optional<std::uint64_t> snapshotNumberOf(std::string_view fileName);

} // namespace pelmar
