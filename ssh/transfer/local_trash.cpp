#include "ssh/transfer/local_trash.h"

#include "core/base/percent_encoding.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmar {

namespace fs = std::filesystem;

std::string localTrashFolder()
{
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return std::string(data) + "/Trash";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/Trash";
}

namespace {

Result<void, SFTPError> makePrivateFolder(const std::string &path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
        return unexpected(SFTPError::localFile(error.value(), path));
    ::chmod(path.c_str(), 0700);
    return {};
}

} // namespace

namespace {

// The top folder of the file system that holds `absolute`: the last ancestor on its device.
std::string topFolderOf(const std::string &absolute, dev_t device)
{
    fs::path top = fs::path(absolute).parent_path();
    while (top.has_parent_path() && top != top.parent_path()) {
        struct stat st {};
        if (::stat(top.parent_path().c_str(), &st) != 0 || st.st_dev != device)
            break;
        top = top.parent_path();
    }
    return top.string();
}

// A folder of this user's own (no link) at `path`, made private when missing.
Result<std::string, SFTPError> ownFolder(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return unexpected(SFTPError::localFile(errno, path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return unexpected(SFTPError::localFile(errno, path));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return unexpected(SFTPError::localFile(EPERM, path));
    return path;
}

} // namespace

Result<std::string, SFTPError> topFolderTrash(const std::string &top)
{
    const std::string base = top == "/" ? std::string() : top;
    const std::string uid = std::to_string(::getuid());
    // The administrator's shared trash: a real folder (no link) with the sticky bit, in which each
    // user keeps a folder of their own. Anything else about it, or a folder of this user's there
    // that cannot be made or is not theirs, leaves the user's own folder at the top.
    struct stat shared {};
    if (::lstat((base + "/.Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX))
        if (auto mine = ownFolder(base + "/.Trash/" + uid))
            return mine;
    return ownFolder(base + "/.Trash-" + uid);
}

Result<void, SFTPError> moveToTrash(const std::string &path, const std::optional<std::string> &recordedAs,
                                    LocalSystem &system)
{
    const std::string absolute = fs::absolute(path).lexically_normal().string();
    const std::string original = recordedAs ? fs::absolute(*recordedAs).lexically_normal().string() : absolute;
    struct stat item {};
    if (system.lstat(absolute.c_str(), &item) != 0)
        return unexpected(SFTPError::localFile(errno, absolute));
    std::string trash = localTrashFolder();
    // The path the record names: absolute in the home trash, relative to the top folder in the
    // trash of another file system, where the folder and the record travel with the disk.
    std::string recorded = original;
    if (auto made = makePrivateFolder(trash); !made)
        return made;
    struct stat home {};
    if (system.stat(trash.c_str(), &home) != 0)
        return unexpected(SFTPError::localFile(errno, trash));
    if (home.st_dev != item.st_dev) {
        const std::string top = topFolderOf(absolute, item.st_dev);
        auto other = topFolderTrash(top);
        if (!other)
            return unexpected(other.error());
        trash = other.value();
        const std::string prefix = top == "/" ? "/" : top + "/";
        if (original.compare(0, prefix.size(), prefix) == 0)
            recorded = original.substr(prefix.size());
    }
    const std::string files = trash + "/files";
    const std::string info = trash + "/info";
    if (auto made = makePrivateFolder(files); !made)
        return made;
    if (auto made = makePrivateFolder(info); !made)
        return made;
    const std::string name = fs::path(original).filename().string();

    char date[32];
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string record = "[Trash Info]\nPath=" + percentEncoded(recorded, "/") + "\nDeletionDate=" + date + "\n";

    for (int n = 1; n < 10000; ++n) {
        const std::string entry = n == 1 ? name : name + "." + std::to_string(n);
        const std::string infoPath = info + "/" + entry + ".trashinfo";
        // The info record is taken first and exclusively: it reserves the name.
        const int fd = system.open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return unexpected(SFTPError::localFile(errno, infoPath));
        }
        const bool written = system.write(fd, record.data(), record.size()) == ssize_t(record.size());
        const int writeError = errno;
        system.close(fd);
        if (!written) {
            system.unlink(infoPath.c_str());
            return unexpected(SFTPError::localFile(writeError, infoPath));
        }
        const std::string target = files + "/" + entry;
        struct stat st {};
        if (system.lstat(target.c_str(), &st) == 0) {
            system.unlink(infoPath.c_str());
            continue;
        }
        if (system.rename(absolute.c_str(), target.c_str()) != 0) {
            const int error = errno;
            system.unlink(infoPath.c_str());
            return unexpected(SFTPError::localFile(error, absolute));
        }
        return {};
    }
    return unexpected(SFTPError::limit("Nessun nome libero nel cestino per «" + absolute + "»."));
}

} // namespace pelmar
