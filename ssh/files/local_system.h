// LocalSystem: the calls on this computer's files that transfers and file operations make, as one
// object handed to them, so that a test can hand in one that fails a chosen call. Each call
// behaves as the system call of its name: -1 (or null) and errno on failure.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <sys/types.h>

struct stat;
struct timespec;

namespace pelmar {

class LocalSystem {
public:
    virtual ~LocalSystem() = default;

    virtual int open(const char *path, int flags, mode_t mode = 0);
    virtual ssize_t read(int fd, void *buffer, std::size_t size);
    virtual ssize_t write(int fd, const void *data, std::size_t size);
    virtual ssize_t pwrite(int fd, const void *data, std::size_t size, off_t offset);
    virtual int fsync(int fd);
    // The descriptor is released whatever the outcome, as close(2) does on Linux.
    virtual int close(int fd);
    virtual int fchmod(int fd, mode_t mode);
    virtual int futimens(int fd, const struct timespec times[2]);
    virtual int stat(const char *path, struct stat *into);
    virtual int lstat(const char *path, struct stat *into);
    virtual int mkdir(const char *path, mode_t mode);
    virtual int rmdir(const char *path);
    virtual int unlink(const char *path);
    virtual int rename(const char *from, const char *to);
    virtual int renameat2(const char *from, const char *to, unsigned flags);
    virtual int symlink(const char *target, const char *path);
    virtual ssize_t readlink(const char *path, char *buffer, std::size_t size);
    virtual int chmod(const char *path, mode_t mode);
    virtual int utimensat(const char *path, const struct timespec times[2], int flags);
    // Removes a whole tree (std::filesystem::remove_all); the error is set on failure.
    virtual std::uintmax_t removeAll(const std::string &path, std::error_code &error);

    // The system's own calls; it keeps no state, so one serves every caller.
    static LocalSystem &real();
};

} // namespace pelmar
