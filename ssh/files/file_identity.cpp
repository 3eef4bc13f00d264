/*
 * Takes a snapshot of an item from lstat or from server attributes, for later comparison with the
 * defaulted equality. Nothing is kept between calls, and a failed lstat in the local snapshot
 * becomes an error carrying errno and the path.
 */
#include "ssh/files/file_identity.h"

#include <cerrno>

#include <sys/stat.h>

namespace pelmar {

Result<FileIdentity, SFTPError> FileIdentity::local(const std::string &path, LocalSystem &system)
{
    struct stat st {};
    if (system.lstat(path.c_str(), &st) != 0)
        return unexpected(SFTPError::localFile(errno, path));
    FileIdentity identity;
    identity.device = std::uint64_t(st.st_dev);
    identity.inode = std::uint64_t(st.st_ino);
    // Seconds and nanoseconds are joined, then cut to the tick of SFTPTime.
    identity.modified = SFTPTime(std::chrono::duration_cast<SFTPTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    identity.size = std::uint64_t(st.st_size);
    identity.mode = std::uint32_t(st.st_mode);
    identity.uid = std::uint32_t(st.st_uid);
    identity.gid = std::uint32_t(st.st_gid);
    return identity;
}

FileIdentity FileIdentity::remote(const SFTPAttributes &attributes)
{
    // Device and inode stay 0 here, so two remote snapshots differ only through the fields below.
    FileIdentity identity;
    identity.modified = attributes.modificationTime;
    identity.size = attributes.size;
    identity.mode = attributes.mode;
    identity.uid = attributes.uid;
    identity.gid = attributes.gid;
    return identity;
}

bool FileIdentity::sameLocalItem(const std::string &a, const std::string &b, LocalSystem &system)
{
    struct stat first {
    }, second{};
    // False also when either lstat fails, so it does not prove two different items.
    return system.lstat(a.c_str(), &first) == 0 && system.lstat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace pelmar
