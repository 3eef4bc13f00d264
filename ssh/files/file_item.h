// FileItem: one entry of a file pane on either side (this computer or the server), and the
// contract FileSource that both sides fulfil. Every operation blocks its caller and fails with an
// SFTPError value (its local-file kind carries the system's text on this computer's side).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "ssh/sftp/sftp_wire.h"

namespace pelmar {

struct FileItem {
    std::string name;
    std::string path;
    // Entered and expanded by the pane: folders and links that lead to a folder.
    bool isDirectory = false;
    bool isSymlink = false;
    std::optional<std::int64_t> size;
    std::optional<SFTPTime> modified;
    std::optional<std::uint32_t> permissions;
    std::optional<std::string> owner;
    std::optional<std::string> group;

    const std::string &id() const { return path; }
    // "rwxr-xr-x": the nine access bits; set-user-id, set-group-id and sticky are not shown.
    std::string permissionString() const;

    bool operator==(const FileItem &) const = default;
};

class FileSource {
public:
    virtual ~FileSource() = default;

    virtual Result<std::string, SFTPError> home() = 0;
    // The folder's direct entries, hidden ones included, never "." or "..", in no set order.
    virtual Result<std::vector<FileItem>, SFTPError> list(const std::string &folder) = 0;
    virtual Result<void, SFTPError> makeFolder(const std::string &path) = 0;
    // Never replaces an existing target.
    virtual Result<void, SFTPError> move(const std::string &from, const std::string &to) = 0;
    virtual Result<void, SFTPError> remove(const std::string &path) = 0;
    // The item itself, not a link's target: a broken link is present, on both sides.
    virtual Result<bool, SFTPError> exists(const std::string &path) = 0;
    // Puts `replacement` (a sibling of `target`) in the target's place once it is complete: the
    // old target goes to the trash under its own name on this computer, and is removed on the
    // server.
    virtual Result<void, SFTPError> replaceWith(const std::string &replacement, const std::string &target) = 0;
    // The path with every link on the way resolved, for telling whether one folder lies inside
    // another.
    virtual Result<std::string, SFTPError> canonicalPath(const std::string &path) = 0;
};

// Whether `folder` is `item` or lies inside it once links are resolved on `source`: a copy or a
// move of the item there would go on without end.
Result<bool, SFTPError> liesInside(FileSource &source, const std::string &folder, const std::string &item);

// The base name when free, else "base 2", "base 3", ...: names compare exactly.
std::string uniqueName(const std::string &base, const std::set<std::string> &among);

// A name that may be joined under a folder: not empty, not "." or "..", no "/" and no NUL.
bool isAcceptableItemName(const std::string &name);

} // namespace pelmar
