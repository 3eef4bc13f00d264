// ConnectionGroup and LibrarySnapshot: JSON forms.
#include "core/library/connection_group.h"

#include "core/base/hash.h"
#include "core/library/library_snapshot.h"
#include "core/library/record_edits.h"

namespace pelmar {

// Converts connection groups and whole library snapshots to and from JSON, and merges edits to a
// group through the shared record helper. A snapshot can be read in two ways: fromJson gives one
// error for the whole document, while readablePart keeps the elements that decode and counts the
// rest. Both use the same element decoders, so a change to ConnectionGroup::fromJson affects both.
ConnectionGroup ConnectionGroup::withEditsOnto(const ConnectionGroup &opened, const ConnectionGroup &edited,
                                               const ConnectionGroup &current, bool *overlapped)
{
    return recordWithEditsOnto(opened, edited, current, overlapped);
}

Result<ConnectionGroup, JsonError> ConnectionGroup::fromJson(const Json &object, JsonDateForm dates)
{
    JsonReader reader(object, dates);
    ConnectionGroup group;
    group.id = reader.required<Uuid>("id");
    group.name = reader.required<std::string>("name");
    group.sortIndex = reader.required<std::int64_t>("sortIndex");
    // The reader holds any error from the calls above, so this one check must come after the last
    // read and before the group is handed out.
    if (!reader.ok())
        return unexpected(*reader.error());
    return group;
}

Json ConnectionGroup::toJson() const
{
    JsonWriter writer;
    writer.set("id", id);
    writer.set("name", name);
    writer.set("sortIndex", sortIndex);
    return writer.take();
}

Result<LibrarySnapshot, JsonError> LibrarySnapshot::fromJson(const Json &object, JsonDateForm dates)
{
    JsonReader reader(object, dates);
    LibrarySnapshot snapshot;
    snapshot.version = reader.value<std::int64_t>("version", 1);
    snapshot.connections = reader.array<ConnectionProfile>("connections", ConnectionProfile::fromJson);
    snapshot.hosts = reader.array<SSHHostProfile>("hosts", SSHHostProfile::fromJson);
    snapshot.groups = reader.array<ConnectionGroup>("groups", ConnectionGroup::fromJson);
    if (!reader.ok())
        return unexpected(*reader.error());
    return snapshot;
}

namespace {

// The elements of `key` that decode on their own; the others are counted. False when the key
// holds something other than a list.
template <typename T, typename Decode>
bool readEach(const Json &object, const char *key, JsonDateForm dates, Decode decode, std::vector<T> &into,
              std::size_t &unread)
{
    // A missing or null key counts as an empty list, adding nothing to `unread`.
    const auto list = object.find(key);
    if (list == object.end() || list->is_null())
        return true;
    if (!list->is_array())
        return false;
    for (const Json &element : *list) {
        if (auto item = decode(element, dates))
            into.push_back(std::move(item).value());
        else
            ++unread;
    }
    return true;
}

} // namespace

// With three groups of which one fails to decode, the result holds two groups and `unread` is 1.
// If "hosts" is an object instead of a list, the whole result is absent, even when the connections
// were read.
std::optional<LibrarySnapshot::ReadablePart> LibrarySnapshot::readablePart(const Json &object, JsonDateForm dates)
{
    if (!object.is_object())
        return std::nullopt;
    ReadablePart part;
    // A version that is not an integer, such as "2" or 2.5, is passed over and the snapshot keeps
    // its initial value.
    if (const auto version = object.find("version"); version != object.end() && version->is_number_integer())
        part.snapshot.version = version->get<std::int64_t>();
    // All three calls add to the same `unread`, so it is a total that doesn't tell which list lost
    // elements.
    if (!readEach(object, "connections", dates, ConnectionProfile::fromJson, part.snapshot.connections, part.unread) ||
        !readEach(object, "hosts", dates, SSHHostProfile::fromJson, part.snapshot.hosts, part.unread) ||
        !readEach(object, "groups", dates, ConnectionGroup::fromJson, part.snapshot.groups, part.unread))
        return std::nullopt;
    return part;
}

Json LibrarySnapshot::toJson(JsonDateForm dates) const
{
    Json connectionList = Json::array();
    for (const ConnectionProfile &profile : connections)
        connectionList.push_back(profile.toJson(dates));
    Json hostList = Json::array();
    for (const SSHHostProfile &host : hosts)
        hostList.push_back(host.toJson(dates));
    Json groupList = Json::array();
    for (const ConnectionGroup &group : groups)
        groupList.push_back(group.toJson());
    // The braces make a JSON object only because every inner pair starts with a string; otherwise
    // they would make an array.
    return Json{{"version", version},
                {"connections", std::move(connectionList)},
                {"hosts", std::move(hostList)},
                {"groups", std::move(groupList)}};
}

} // namespace pelmar

// Equal groups must hash equally, so hash only fields that equality also compares.
std::size_t std::hash<pelmar::ConnectionGroup>::operator()(const pelmar::ConnectionGroup &group) const noexcept
{
    return pelmar::hashOf(group.id, group.name, group.sortIndex);
}
