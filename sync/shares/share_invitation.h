// ShareLocation and ShareInvitation: where share zones live (a folder the people reach, or a
// WebDAV collection) and the pelmar://share/accept link that invites someone to one zone. A link
// comes from outside: parsing checks every field and trusts none of them; the owner's public key
// it carries is what the receiver later pins the zone to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/base/uuid.h"

namespace pelmar {

struct ShareLocation {
    enum class Kind { folder, webdav };
    Kind kind = Kind::folder;
    std::string address; // an absolute folder path, or the collection's http(s) URL
    std::string user;    // WebDAV only; empty: no authentication

    // The problem of an address or user taken from outside, or absent.
    std::optional<std::string> problem() const;
    bool operator==(const ShareLocation &) const = default;
    // The same place however it was written: a folder's path without "." or ".." steps or a
    // trailing "/", a collection's URL with one.
    bool isSamePlace(const ShareLocation &other) const;
};

struct ShareInvitation {
    ShareLocation location;
    std::string zoneName;       // "share-" and the shared connection's upper-case id
    std::string ownerPublicKey; // raw 32-byte Ed25519 key
    std::string title;

    std::string link() const;
    // The invitation of a pelmar://share/accept link; any unknown, repeated, missing or malformed
    // field refuses the whole link with its Italian text.
    static Result<ShareInvitation, Error> parse(std::string_view link);

    bool operator==(const ShareInvitation &) const = default;
};

inline constexpr std::string_view shareLinkPrefix = "pelmar://share/accept?";
inline constexpr std::size_t shareTitleLimit = 256;

// "share-" followed by the id as upper-case canonical text.
std::string shareZoneName(const Uuid &id);
// The id of a share zone's name, or absent for any other name.
std::optional<Uuid> sharedIDOfZone(std::string_view zoneName);

} // namespace pelmar
