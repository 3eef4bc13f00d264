// The record's field lookup and the archive of its system fields (compact JSON).
#include "sync/store/cloud_record.h"

#include "core/base/json.h"
#include "sync/store/store_time.h"

namespace pelmar {

// Finds a record's field by name, and turns its system fields into a JSON archive and back. The
// decoder demands every text key the encoder writes, plus format 1, and only the date may be
// absent, so the two must change together.
const CloudFieldValue *CloudRecord::field(std::string_view name) const
{
    // The map's default ordering compares only std::string keys, hence the copy of the view.
    auto found = fields.find(std::string(name));
    return found == fields.end() ? nullptr : &found->second;
}

std::string encodeSystemFields(const CloudRecord &record)
{
    Json archive = {{"format", 1},
                    {"name", record.id.name},
                    {"zone", record.id.zone.name},
                    {"owner", record.id.zone.owner},
                    {"type", record.type},
                    {"tag", record.changeTag},
                    {"device", record.modifiedByDevice}};
    // Without a date the key is left out, which the decoder accepts.
    if (record.modificationDate)
        archive["modified"] = StoreTime::toMilliseconds(*record.modificationDate);
    return compactJSON(archive);
}

std::optional<CloudRecord> decodeSystemFields(std::string_view archive)
{
    if (archive.size() > 4096)
        return std::nullopt;
    auto parsed = parseOutsideJSON(archive, 4);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json &object = *parsed;
    // Null for a missing key and for a non-string alike; the pointer reaches into `parsed`.
    auto text = [&](const char *key) -> const std::string * {
        auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get_ptr<const std::string *>() : nullptr;
    };
    auto format = object.find("format");
    // The integer test comes first because get<int>() would turn 1.5 into 1 and throw on text.
    if (format == object.end() || !format->is_number_integer() || format->get<int>() != 1)
        return std::nullopt;
    const std::string *name = text("name"), *zone = text("zone"), *owner = text("owner"), *type = text("type"),
                      *tag = text("tag"), *device = text("device");
    // A name of 255 bytes passes, 256 fails; an empty tag is accepted, as on a record never saved.
    if (!name || !zone || !owner || !type || !tag || !device || name->empty() || name->size() > cloudRecordNameLimit)
        return std::nullopt;
    CloudRecord record;
    record.id = {*name, {*zone, *owner}};
    record.type = *type;
    record.changeTag = *tag;
    record.modifiedByDevice = *device;
    if (auto modified = object.find("modified"); modified != object.end()) {
        // A date of the wrong type rejects the whole archive.
        if (!modified->is_number_integer())
            return std::nullopt;
        record.modificationDate = StoreTime::fromMilliseconds(modified->get<std::int64_t>());
    }
    return record;
}

} // namespace pelmar
