// Folder synchronisation between a local folder and a server folder: the items of both sides,
// the planner that turns them and the user's choices into ordered steps, the exclusion
// patterns and the two walks; the transfer queue carries the chosen steps out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "ssh/sftp/sftp_client.h"

namespace pelmar {

struct SyncFile {
    std::string path;
    std::int64_t size = 0;
    std::optional<SFTPTime> modified;
    bool isDirectory = false;
    bool isLink = false;

    bool operator==(const SyncFile &) const = default;
};

struct SyncAction {
    enum class Kind { upload, download, makeRemoteFolder, makeLocalFolder, deleteRemote, deleteLocal };
    enum class Reason { missing, newer, differs, extra };

    Kind kind = Kind::upload;
    std::string path;
    std::int64_t size = 0;
    Reason reason = Reason::missing;

    // The kind's name, "|" and the path: "upload|docs/a.txt".
    std::string id() const;
    bool operator==(const SyncAction &) const = default;
};

const char *syncKindName(SyncAction::Kind kind);
const char *syncReasonName(SyncAction::Reason reason);

enum class SyncDirection { toMac, toServer, both };
enum class SyncPriority { newest, mac, server };
enum class SyncComparison { dateAndSize, date, size };

std::string rawValue(SyncDirection value);
std::string rawValue(SyncPriority value);
std::string rawValue(SyncComparison value);
std::optional<SyncDirection> syncDirectionFromRaw(std::string_view raw);
std::optional<SyncPriority> syncPriorityFromRaw(std::string_view raw);
std::optional<SyncComparison> syncComparisonFromRaw(std::string_view raw);

// A failure of the local walk or of carrying out a step, with its user text.
struct SFTPSyncError {
    std::string message;

    // A local item the walk could not read: the sync stops rather than plan deletions from a
    // partial list.
    static SFTPSyncError unreadable(const std::string &path);
    ErrorText text() const { return {message, {}, {}}; }
    bool operator==(const SFTPSyncError &) const = default;
};

namespace SFTPSync {

// Two items of one side whose paths differ in bytes but are canonically equivalent (NFC against
// NFD): a Linux folder can hold both. They are reported and left out of the plan, not merged.
struct CanonicalTwin {
    std::string first;
    std::string second;
    bool onServer = false;
    bool operator==(const CanonicalTwin &) const = default;
};

std::vector<SyncAction> plan(const std::vector<SyncFile> &remote, const std::vector<SyncFile> &local,
                             SyncDirection direction, SyncPriority priority, bool skipNewer, bool deleteExtras,
                             SyncComparison comparison, std::optional<SFTPTime> since);
std::vector<CanonicalTwin> canonicalTwins(const std::vector<SyncFile> &remote, const std::vector<SyncFile> &local);

std::vector<std::string> excludedNames(std::string_view text);
bool isExcluded(std::string_view relativePath, const std::vector<std::string> &patterns);

// The local folder with every item below it (links not followed), or the first unreadable item.
Result<std::vector<SyncFile>, SFTPSyncError> localFiles(const std::string &root,
                                                        const std::vector<std::string> &excluded);
// The server folder; links are items of their own (isLink, never followed), and names that
// cannot become a local name are left out.
Result<std::vector<SyncFile>, SFTPError> remoteFiles(SFTPClient &client, const std::string &root,
                                                     const std::vector<std::string> &excluded,
                                                     SFTPCancellation *cancel = nullptr);

} // namespace SFTPSync

} // namespace pelmar
