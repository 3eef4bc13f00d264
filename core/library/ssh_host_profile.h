// SSHHostProfile: one saved SSH server with its extra SFTP logins (SSHFileAccess); their JSON forms
// and titles. Neither holds a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/timestamp.h"
#include "core/base/uuid.h"
#include "core/library/database_engine.h"

namespace pelmar {

struct SSHFileAccess {
    Uuid id;
    std::string name;
    std::string username;
    std::optional<std::string> identityFile;
    std::optional<std::string> remoteFolder;

    // Strict: id, name and username are required.
    static Result<SSHFileAccess, JsonError> fromJson(const Json &object, JsonDateForm dates = JsonDateForm::iso8601);
    Json toJson() const;

    // The name when not blank, else the user name, the last folder component, "Account SSH".
    std::string displayName() const;
    // As it is stored: name and user trimmed of spaces and tabs, a key only with a user of its
    // own, no blank remote folder.
    SSHFileAccess trimmed() const;

    // The login as stored now (`current`) with the fields an editor changed between `opened` and
    // `edited` (the one rule of RecordEdits); `overlapped` tells a field changed on both sides.
    static SSHFileAccess withEditsOnto(const SSHFileAccess &opened, const SSHFileAccess &edited,
                                       const SSHFileAccess &current, bool *overlapped = nullptr);

    bool operator==(const SSHFileAccess &) const = default;
};

struct SSHHostProfile {
    Uuid id;
    std::string name;
    std::optional<std::string> configAlias;
    std::string hostname;
    std::optional<std::int64_t> port;
    std::string username;
    std::optional<std::string> identityFile;
    std::optional<std::string> jumpHost;
    ConnectionEnvironment environment = ConnectionEnvironment::development;
    std::optional<Uuid> groupID;
    bool isFavorite = false;
    bool isMonitored = false;
    bool savesPassword = true;
    std::string notes;
    Timestamp createdAt; // the epoch until set: a new record sets Timestamp::now().wholeSeconds()
    std::vector<SSHFileAccess> fileAccesses;
    // Never stored: set only on the copy made by forFileAccess() to name the login it stands for.
    std::optional<SSHFileAccess> fileLogin;

    static Result<SSHHostProfile, JsonError> fromJson(const Json &object, JsonDateForm dates = JsonDateForm::iso8601);
    Json toJson(JsonDateForm dates = JsonDateForm::iso8601) const;

    // The name when not blank, else the config alias when not empty, else the host name.
    std::string displayName() const;
    // "alias (da ~/.ssh/config)" or "user@host:port" (port only when set and not 22).
    std::string subtitle() const;
    std::optional<SSHFileAccess> fileAccess(const std::optional<Uuid> &accessID) const;
    // The server as seen through one of its logins: the login's id, the joined name, fileLogin set.
    SSHHostProfile forFileAccess(const std::optional<SSHFileAccess> &access) const;
    // The copy handed to other people: no group, not a favourite, not monitored.
    SSHHostProfile forSharing() const;

    // The server as stored now (`current`) with the fields an editor changed between `opened` and
    // `edited`; its SFTP logins merged one by one by id: a login added or removed in the editor is
    // added or removed, one added elsewhere stays, and each login kept takes only its changed
    // fields. `overlapped` tells a field (of the server or a login) changed on both sides.
    static SSHHostProfile withEditsOnto(const SSHHostProfile &opened, const SSHHostProfile &edited,
                                        const SSHHostProfile &current, bool *overlapped = nullptr);

    bool operator==(const SSHHostProfile &) const = default;
};

// Tells a key held by the SSH agent (stored as its public-key line) from a key file path.
namespace SSHKeyReference {

// True when the text has a space and its first word starts with "ssh-", "ecdsa-" or "sk-".
bool isPublicKeyLine(std::string_view text);
// "comment · agente" (or "type · agente") for an agent key; the path with "~" for a file.
std::string displayName(std::string_view text);

} // namespace SSHKeyReference

} // namespace pelmar

template <> struct std::hash<pelmar::SSHFileAccess> {
    std::size_t operator()(const pelmar::SSHFileAccess &access) const noexcept;
};
template <> struct std::hash<pelmar::SSHHostProfile> {
    std::size_t operator()(const pelmar::SSHHostProfile &host) const noexcept;
};
