// Building records from items and reading items from records.
#include "sync/records/record_codec.h"

#include <algorithm>

#include "sync/ledger/sync_kind.h"
#include "sync/ledger/sync_ledger.h"
#include "sync/records/record_schema.h"

namespace pelmar::RecordCodec {

// The zone is built at the first call and shared from then on, so the reference stays valid for
// callers to keep.
const CloudZoneID &zoneID()
{
    static const CloudZoneID zone{"Pelmar"};
    return zone;
}

CloudRecordID recordID(const std::string &recordName)
{
    return CloudRecordID{recordName, zoneID()};
}

Timestamp distantPast()
{
    // 0001-01-01T00:00:00Z.
    return Timestamp::fromUnixSeconds(-62135596800);
}

std::optional<CloudRecord> record(const std::string &recordName, const std::string &payload, Timestamp modifiedAt,
                                  const std::optional<std::filesystem::path> &asset,
                                  const std::optional<std::string> &systemFields,
                                  const std::optional<std::string> &base)
{
    const auto parsed = SyncKinds::parse(recordName);
    if (!parsed)
        return std::nullopt;
    std::optional<CloudRecord> reused;
    // System fields that do not decode, or that belong to another name or zone, are ignored, and
    // the record is built as new.
    if (systemFields)
        if (auto decoded = decodeSystemFields(*systemFields); decoded && decoded->id == recordID(recordName))
            reused = std::move(decoded);
    CloudRecord built = reused ? std::move(*reused) : CloudRecord{};
    // Moving out of the optional's value does not empty the optional, so this still tells a reused
    // record from a new one.
    if (!reused) {
        built.id = recordID(recordName);
        built.type = std::string(SyncKinds::recordType(parsed->first));
    }
    // A reused record may bring fields from before. Without the clear, an old icon or base would
    // survive a save that has none.
    built.fields.clear();
    built.fields["payload"] = CloudBytes{RecordSchema::appending(payload)};
    built.fields["modifiedAt"] = modifiedAt;
    if (asset)
        built.fields["icon"] = CloudAsset{*asset};
    if (base)
        built.fields["base"] = *base;
    return built;
}

// Only the name and the payload are required. An optional field of the wrong type counts as absent
// and does not lose the record.
std::optional<Read> item(const CloudRecord &record)
{
    if (!SyncKinds::parse(record.id.name))
        return std::nullopt;
    const auto *payload = record.field("payload");
    const auto *bytes = payload ? std::get_if<CloudBytes>(payload) : nullptr;
    if (!bytes)
        return std::nullopt;
    Timestamp modifiedAt = distantPast();
    const auto *date = record.field("modifiedAt");
    // A "modifiedAt" that is not a timestamp falls through to the store's own date.
    if (const auto *stamp = date ? std::get_if<Timestamp>(date) : nullptr)
        modifiedAt = *stamp;
    else if (record.modificationDate)
        modifiedAt = *record.modificationDate;
    std::optional<std::filesystem::path> asset;
    const auto *icon = record.field("icon");
    // An asset with an empty path is read as no icon.
    if (const auto *file = icon ? std::get_if<CloudAsset>(icon) : nullptr; file && !file->file.empty())
        asset = file->file;
    // Outside text: taken only in the one form a fingerprint has.
    std::optional<std::string> base;
    const auto *from = record.field("base");
    if (const auto *text = from ? std::get_if<std::string>(from) : nullptr;
        text && text->size() == 64 && std::all_of(text->begin(), text->end(), [](char c) {
            // Explicit ranges keep the test independent of the locale and refuse upper-case
            // digits; a text that fails leaves `base` absent while the record is still read.
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        base = *text;
    // The schema member comes off here, and its number travels beside the payload in the item.
    auto stripped = RecordSchema::stripping(bytes->data);
    return Read{RemoteItem{record.id.name, std::move(stripped.payload), std::move(asset), stripped.schema},
                syncTime(modifiedAt), std::move(base)};
}

// The text is what record() takes back as `systemFields` at a later save of the same item.
std::string systemFields(const CloudRecord &record)
{
    return encodeSystemFields(record);
}

} // namespace pelmar::RecordCodec
