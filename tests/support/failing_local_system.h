// A LocalSystem that makes one call fail: the Nth call made through it (counted from 1, every
// kind of call alike) fails with a chosen errno and does nothing, except a close, which still
// releases its descriptor. It counts every call, so a run tells whether its Nth call came.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "ssh/files/local_system.h"

namespace pelmar::test {

class FailingLocalSystem : public LocalSystem {
public:
    FailingLocalSystem(int failAt, int error) : m_failAt(failAt), m_error(error) {}

    bool fired() const { return m_fired.load(); }
    int calls() const { return m_calls.load(); }

    int open(const char *path, int flags, mode_t mode) override
    {
        return fail() ? -1 : LocalSystem::open(path, flags, mode);
    }
    ssize_t read(int fd, void *buffer, std::size_t size) override
    {
        return fail() ? -1 : LocalSystem::read(fd, buffer, size);
    }
    ssize_t write(int fd, const void *data, std::size_t size) override
    {
        return fail() ? -1 : LocalSystem::write(fd, data, size);
    }
    ssize_t pwrite(int fd, const void *data, std::size_t size, off_t offset) override
    {
        return fail() ? -1 : LocalSystem::pwrite(fd, data, size, offset);
    }
    int fsync(int fd) override { return fail() ? -1 : LocalSystem::fsync(fd); }
    int close(int fd) override
    {
        const bool failing = fail();
        const int closed = LocalSystem::close(fd);
        if (failing)
            errno = m_error;
        return failing ? -1 : closed;
    }
    int fchmod(int fd, mode_t mode) override { return fail() ? -1 : LocalSystem::fchmod(fd, mode); }
    int futimens(int fd, const struct timespec times[2]) override
    {
        return fail() ? -1 : LocalSystem::futimens(fd, times);
    }
    int stat(const char *path, struct stat *into) override { return fail() ? -1 : LocalSystem::stat(path, into); }
    int lstat(const char *path, struct stat *into) override { return fail() ? -1 : LocalSystem::lstat(path, into); }
    int mkdir(const char *path, mode_t mode) override { return fail() ? -1 : LocalSystem::mkdir(path, mode); }
    int rmdir(const char *path) override { return fail() ? -1 : LocalSystem::rmdir(path); }
    int unlink(const char *path) override { return fail() ? -1 : LocalSystem::unlink(path); }
    int rename(const char *from, const char *to) override { return fail() ? -1 : LocalSystem::rename(from, to); }
    int renameat2(const char *from, const char *to, unsigned flags) override
    {
        return fail() ? -1 : LocalSystem::renameat2(from, to, flags);
    }
    int symlink(const char *target, const char *path) override
    {
        return fail() ? -1 : LocalSystem::symlink(target, path);
    }
    ssize_t readlink(const char *path, char *buffer, std::size_t size) override
    {
        return fail() ? -1 : LocalSystem::readlink(path, buffer, size);
    }
    int chmod(const char *path, mode_t mode) override { return fail() ? -1 : LocalSystem::chmod(path, mode); }
    int utimensat(const char *path, const struct timespec times[2], int flags) override
    {
        return fail() ? -1 : LocalSystem::utimensat(path, times, flags);
    }
    std::uintmax_t removeAll(const std::string &path, std::error_code &error) override
    {
        if (fail()) {
            error = std::error_code(m_error, std::generic_category());
            return static_cast<std::uintmax_t>(-1);
        }
        return LocalSystem::removeAll(path, error);
    }

private:
    bool fail()
    {
        if (m_calls.fetch_add(1) + 1 != m_failAt)
            return false;
        m_fired = true;
        errno = m_error;
        return true;
    }

    const int m_failAt;
    const int m_error;
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_fired{false};
};

} // namespace pelmar::test
