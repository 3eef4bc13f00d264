// FileIdentity: what an item was when an operation took it, compared before the operation
// removes or replaces it, so that a move never removes what it did not copy. On this computer the
// item itself (device and inode, date, size); on a server, which gives no identity of its files,
// its date, size, mode and owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "ssh/files/local_system.h"
#include "ssh/sftp/sftp_wire.h"

namespace pelmar {

struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::optional<SFTPTime> modified;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> mode, uid, gid;
    bool operator==(const FileIdentity &) const = default;

    // The item itself, a link as a link.
    static Result<FileIdentity, SFTPError> local(const std::string &path, LocalSystem &system = LocalSystem::real());
    static FileIdentity remote(const SFTPAttributes &attributes);
    // Whether two local paths are one item (the same device and inode).
    static bool sameLocalItem(const std::string &a, const std::string &b, LocalSystem &system = LocalSystem::real());
};

} // namespace pelmar
