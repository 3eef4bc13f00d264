// Small library items for the merge tests: connections, servers, groups, folders and queries with
// readable defaults, each with a fresh id unless one is given.
#pragma once

#include <string>

#include "sync/merge/sync_merge.h"

namespace pelmar::test {

// Calls that differ only in name give the same server, user and database under different ids,
// which is how the tests make a renamed duplicate. Pass another host for an unrelated connection,
// or another user for a login that differs.
inline ConnectionProfile mergeConnection(const std::string &name, const std::string &host = "db.example",
                                         const std::string &user = "app")
{
    ConnectionProfile connection;
    connection.id = Uuid::random();
    connection.name = name;
    connection.engine = DatabaseEngine::postgresql;
    connection.host = host;
    connection.username = user;
    connection.database = "shop";
    // A fixed time, so two items made separately never differ by their creation date.
    connection.createdAt = Timestamp::fromUnixSeconds(1700000000);
    return connection;
}

inline SSHHostProfile mergeHost(const std::string &name, const std::string &hostname = "bastion.example",
                                const std::string &user = "deploy")
{
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = name;
    host.hostname = hostname;
    host.username = user;
    host.createdAt = Timestamp::fromUnixSeconds(1700000000);
    return host;
}

inline ConnectionGroup mergeGroup(const std::string &name, std::int64_t sortIndex = 0)
{
    // Aggregate initialisation: the values follow the field order of ConnectionGroup.
    return {Uuid::random(), name, sortIndex};
}

inline SavedQueryFolder mergeFolder(const std::string &name, std::optional<Uuid> parent = std::nullopt)
{
    // The parent comes before the name here, the reverse of the parameters.
    return {Uuid::random(), parent, name};
}

inline SavedQuery mergeQuery(const std::string &name, const std::string &statement,
                             std::optional<Uuid> folder = std::nullopt, std::optional<Uuid> connection = std::nullopt)
{
    SavedQuery query;
    query.id = Uuid::random();
    query.folderID = folder;
    query.name = name;
    query.statement = statement;
    query.connectionID = connection;
    query.createdAt = Timestamp::fromUnixSeconds(1700000000);
    // Equal to the creation time, so neither computer's copy of a query counts as the newer one.
    query.updatedAt = query.createdAt;
    return query;
}

} // namespace pelmar::test
