/*
 * Passes each system call straight on, with no retry, buffering or error translation. Short reads
 * and writes, EINTR and errno are therefore the caller's to handle. The leading :: picks the
 * global function; without it the name would find the member itself and recurse.
 */
#include "ssh/files/local_system.h"

#include <filesystem>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmar {

int LocalSystem::open(const char *path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}
ssize_t LocalSystem::read(int fd, void *buffer, std::size_t size)
{
    return ::read(fd, buffer, size);
}
ssize_t LocalSystem::write(int fd, const void *data, std::size_t size)
{
    return ::write(fd, data, size);
}
ssize_t LocalSystem::pwrite(int fd, const void *data, std::size_t size, off_t offset)
{
    return ::pwrite(fd, data, size, offset);
}
int LocalSystem::fsync(int fd)
{
    return ::fsync(fd);
}
int LocalSystem::close(int fd)
{
    return ::close(fd);
}
int LocalSystem::fchmod(int fd, mode_t mode)
{
    return ::fchmod(fd, mode);
}
int LocalSystem::futimens(int fd, const struct timespec times[2])
{
    return ::futimens(fd, times);
}
int LocalSystem::stat(const char *path, struct stat *into)
{
    return ::stat(path, into);
}
int LocalSystem::lstat(const char *path, struct stat *into)
{
    return ::lstat(path, into);
}
int LocalSystem::mkdir(const char *path, mode_t mode)
{
    return ::mkdir(path, mode);
}
int LocalSystem::rmdir(const char *path)
{
    return ::rmdir(path);
}
int LocalSystem::unlink(const char *path)
{
    return ::unlink(path);
}
int LocalSystem::rename(const char *from, const char *to)
{
    return ::rename(from, to);
}
int LocalSystem::renameat2(const char *from, const char *to, unsigned flags)
{
    // AT_FDCWD resolves relative paths against the working directory, as rename does; a flag such
    // as RENAME_NOREPLACE makes an existing target fail with EEXIST.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int LocalSystem::symlink(const char *target, const char *path)
{
    return ::symlink(target, path);
}
ssize_t LocalSystem::readlink(const char *path, char *buffer, std::size_t size)
{
    // The text is not null-terminated, and a longer target is cut to size without an error, so
    // callers must go by the returned length.
    return ::readlink(path, buffer, size);
}
int LocalSystem::chmod(const char *path, mode_t mode)
{
    return ::chmod(path, mode);
}
int LocalSystem::utimensat(const char *path, const struct timespec times[2], int flags)
{
    return ::utimensat(AT_FDCWD, path, times, flags);
}
std::uintmax_t LocalSystem::removeAll(const std::string &path, std::error_code &error)
{
    // On failure this returns the largest uintmax_t with the error set; a missing path gives 0 and
    // no error.
    return std::filesystem::remove_all(path, error);
}

LocalSystem &LocalSystem::real()
{
    static LocalSystem system;
    return system;
}

} // namespace pelmar
