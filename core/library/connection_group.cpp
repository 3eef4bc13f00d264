// ConnectionGroup and LibrarySnapshot: JSON forms.
#include "core/library/connection_group.h"

#include "core/base/hash.h"
#include "core/library/library_snapshot.h"
#include "core/library/record_edits.h"

namespace pelmar {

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
    return Json{{"version", version},
                {"connections", std::move(connectionList)},
                {"hosts", std::move(hostList)},
                {"groups", std::move(groupList)}};
}

} // namespace pelmar

std::size_t std::hash<pelmar::ConnectionGroup>::operator()(const pelmar::ConnectionGroup &group) const noexcept
{
    return pelmar::hashOf(group.id, group.name, group.sortIndex);
}
