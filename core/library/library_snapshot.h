// LibrarySnapshot: the whole library as one value, the content of "library.json".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/json.h"
#include "core/library/connection_group.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar {

struct LibrarySnapshot {
    std::int64_t version = 1;
    std::vector<ConnectionProfile> connections;
    std::vector<SSHHostProfile> hosts;
    std::vector<ConnectionGroup> groups;

    // Missing or null keys give version 1 and empty lists; one record that fails fails the whole.
    static Result<LibrarySnapshot, JsonError> fromJson(const Json &object, JsonDateForm dates = JsonDateForm::iso8601);
    // The records of a document that does not decode whole, each decoded on its own: those that
    // decode, and how many did not (a record of an engine this version does not know, a group
    // without its sort index). Nothing when the document is no library at all.
    struct ReadablePart;
    static std::optional<ReadablePart> readablePart(const Json &object, JsonDateForm dates = JsonDateForm::iso8601);
    // Always all four keys.
    Json toJson(JsonDateForm dates = JsonDateForm::iso8601) const;

    bool operator==(const LibrarySnapshot &) const = default;
};

struct LibrarySnapshot::ReadablePart {
    LibrarySnapshot snapshot;
    std::size_t unread = 0;
};

} // namespace pelmar
