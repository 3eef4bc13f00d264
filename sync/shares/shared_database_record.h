// The "SharedDatabase" record of a share zone, written once here and read once here: the
// connection and its SSH server in their sharing form as JSON bytes. Reading treats the record
// as outside input: sizes, JSON, the identity against the zone's name, and every value that
// would reach a path or a command line pass the validation layer before anything is offered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "sync/store/cloud_record.h"

namespace pelmar {

inline constexpr std::string_view sharedDatabaseRecordType = "SharedDatabase";
// The zone-wide share: one record per zone holding the share's title.
inline constexpr std::string_view zoneShareRecordName = "cloudkit.zoneshare";
inline constexpr std::string_view zoneShareRecordType = "ZoneShare";
inline constexpr std::size_t sharedFieldLimit = std::size_t{64} << 10;

// One database that somebody shares with this user.
struct ReceivedShare {
    ConnectionProfile profile;
    std::optional<SSHHostProfile> host;
    std::string owner;     // the device that wrote the record
    std::string zoneName;  // "share-" and the profile's id
    std::string zoneOwner; // the owner's public key in Base64, as the invitation pinned it

    const Uuid &id() const { return profile.id; }
    // What the user must see before the first connection, since a received record never runs
    // anything by itself: the SSH server it goes through and every local path it would use.
    std::vector<std::string> reviewItems() const;

    bool operator==(const ReceivedShare &) const = default;
};

// The record of a shared connection: the sharing forms of both, "host" only with a server.
CloudRecord sharedDatabaseRecord(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host,
                                 const CloudZoneID &zone);

// The received share of a record of a zone, or the Italian reason to refuse it. A "host" that
// does not decode leaves the entry without a server; one that fails the validation layer
// refuses the whole record, since the connection would otherwise reach its database directly.
Result<ReceivedShare, std::string> readSharedDatabaseRecord(const CloudRecord &record, const std::string &zoneOwner);

} // namespace pelmar
