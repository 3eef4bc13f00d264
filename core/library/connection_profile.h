// ConnectionProfile: one saved database connection (never its password), its JSON form and the
// values derived from it; TLSFiles: the client TLS file paths as the drivers receive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/timestamp.h"
#include "core/base/uuid.h"
#include "core/library/database_engine.h"

namespace pelmar {

struct TLSFiles {
    std::optional<std::string> certificate;
    std::optional<std::string> key;
    std::optional<std::string> ca;

    bool isEmpty() const { return !certificate && !key && !ca; }
    bool operator==(const TLSFiles &) const = default;
};

struct ConnectionProfile {
    Uuid id;
    std::string name;
    DatabaseEngine engine = DatabaseEngine::postgresql;
    std::string host = "127.0.0.1";
    std::optional<std::int64_t> port;
    std::optional<std::string> socketPath;
    std::string username;
    std::string database;
    std::optional<std::string> filePath;
    TLSMode tls = TLSMode::preferred;
    std::optional<Uuid> sshHostID;
    ConnectionEnvironment environment = ConnectionEnvironment::development;
    std::optional<std::string> color;
    std::optional<std::string> icon;
    std::optional<Uuid> groupID;
    bool isFavorite = false;
    bool isReadOnly = false;
    bool isMonitored = false;
    bool savesPassword = true;
    std::string authDatabase;
    std::string notes;
    Timestamp createdAt; // the epoch until set: a new record sets Timestamp::now().wholeSeconds()
    std::optional<Timestamp> lastConnectedAt;
    std::optional<bool> keepsHistory;
    std::optional<Uuid> fileAccessID;
    std::optional<bool> syncsWithICloud;
    std::optional<std::string> tlsCertificatePath;
    std::optional<std::string> tlsKeyPath;
    std::optional<std::string> tlsCAPath;

    // The JSON object of the record. Missing keys and nulls take the defaults of the record;
    // `id` and `engine` are required; a wrong JSON type fails with the key's error.
    static Result<ConnectionProfile, JsonError> fromJson(const Json &object,
                                                         JsonDateForm dates = JsonDateForm::iso8601);
    // Every non-optional field, and the optional ones only when present.
    Json toJson(JsonDateForm dates = JsonDateForm::iso8601) const;

    // The record as stored now (`current`) with the fields an editor changed between `opened` (the
    // record it opened) and `edited`: what another editor, a star or a connection changed meanwhile
    // stays. `overlapped` tells whether a field changed here was changed there too (this editor's
    // value is kept).
    static ConnectionProfile withEditsOnto(const ConnectionProfile &opened, const ConnectionProfile &edited,
                                           const ConnectionProfile &current, bool *overlapped = nullptr);

    // The name when not blank (spaces and tabs), else the file name (file engines), the host, or
    // the engine's name.
    std::string displayName() const;
    bool isOnThisMac() const;
    // Reached directly over the network: not on this computer and not through an SSH server.
    bool isExternal() const;
    std::optional<std::int64_t> effectivePort() const;
    // The one-line address under the name ("alice@dbhost:5432/app", "cache:6379 · db2").
    std::string addressText() const;
    // The three TLS paths, blank ones dropped and "~" expanded; absent when none is left.
    std::optional<TLSFiles> tlsFiles() const;
    bool effectiveSyncsWithICloud() const;
    bool effectiveKeepsHistory() const { return keepsHistory.value_or(true); }
    void setEffectiveKeepsHistory(bool keeps) { keepsHistory = keeps; }
    // The copy handed to other people: no icon, group, last connection or sync choice; not a
    // favourite, not monitored.
    ConnectionProfile forSharing() const;

    bool operator==(const ConnectionProfile &) const = default;
};

// Removes leading and trailing spaces and tabs (not line breaks): the blank test of the titles.
std::string trimmingSpacesAndTabs(std::string_view text);

} // namespace pelmar

template <> struct std::hash<pelmar::TLSFiles> {
    std::size_t operator()(const pelmar::TLSFiles &files) const noexcept;
};
template <> struct std::hash<pelmar::ConnectionProfile> {
    std::size_t operator()(const pelmar::ConnectionProfile &profile) const noexcept;
};
