// A small disk for one test: a tmpfs of a given size mounted in a child process's own mount
// namespace, so that nothing stays mounted when the test ends or is killed (the child exits when
// its pipe closes). The test reaches the disk through /proc/<child>/root. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace pelmar::test {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-disk-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return;
        m_mountPoint = pattern;
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char status = 'x';
            if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", m_mountPoint.c_str(), "tmpfs", 0, options.c_str()) == 0)
                status = 'y';
            (void)!::write(ready[1], &status, 1);
            char byte;
            while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_hold = hold[1];
        char status = 'x';
        while (::read(ready[0], &status, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        if (m_child > 0 && status == 'y')
            m_path = std::filesystem::path("/proc") / std::to_string(m_child) / "root" / m_mountPoint.relative_path();
    }

    ~SmallDisk()
    {
        if (m_hold >= 0)
            ::close(m_hold);
        if (m_child > 0)
            ::waitpid(m_child, nullptr, 0);
        std::error_code error;
        if (!m_mountPoint.empty())
            std::filesystem::remove(m_mountPoint, error);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    // Empty when the disk could not be made.
    const std::filesystem::path &path() const { return m_path; }

    // Mounts the disk read-only from now on (a forked helper joins the disk's mount namespace):
    // nothing on it can be removed or written, even by root. False when that failed.
    bool makeReadOnly() const
    {
        if (m_path.empty())
            return false;
        const pid_t helper = ::fork();
        if (helper == 0) {
            const int ns = ::open(("/proc/" + std::to_string(m_child) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            const bool done = ns >= 0 && ::setns(ns, CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, m_mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        return helper > 0 && ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Fills the disk with a file of zeros until it is full (or `keepFree` bytes are left).
    void fill(const std::filesystem::path &file, std::size_t keepFree = 0) const
    {
        std::error_code error;
        const std::size_t available = std::filesystem::space(m_path, error).available;
        if (error || available <= keepFree)
            return;
        std::ofstream out(file, std::ios::binary);
        const std::string block(4096, '\0');
        for (std::size_t written = 0; written + block.size() <= available - keepFree && out; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

private:
    std::filesystem::path m_mountPoint;
    std::filesystem::path m_path;
    pid_t m_child = -1;
    int m_hold = -1;
};

} // namespace pelmar::test
