#include "ssh/files/local_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ssh/sftp/sftp_client.h"
#include "ssh/sftp/sftp_path.h"
#include "ssh/transfer/local_trash.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> userName(uid_t uid)
{
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return std::nullopt;
    return std::string(found->pw_name);
}

std::optional<std::string> groupName(gid_t gid)
{
    struct group entry {};
    struct group *found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return std::nullopt;
    return std::string(found->gr_name);
}

SFTPTime timeOf(const struct timespec &stamp)
{
    return SFTPTime(std::chrono::duration_cast<SFTPTime::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                   std::chrono::nanoseconds(stamp.tv_nsec)));
}

} // namespace

LocalFiles::LocalFiles(std::shared_ptr<LocalSystem> system)
    : m_ownSystem(std::move(system)), m_system(m_ownSystem ? *m_ownSystem : LocalSystem::real())
{
}

Result<std::string, SFTPError> LocalFiles::home()
{
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home);
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return std::string(found->pw_dir);
    return std::string("/");
}

FileItem LocalFiles::item(const std::string &folder, const std::string &name)
{
    FileItem item;
    item.name = name;
    item.path = SFTPPath::join(folder, name);
    struct stat own {};
    if (::lstat(item.path.c_str(), &own) != 0)
        return item;
    item.isSymlink = S_ISLNK(own.st_mode);
    bool folderFlag = S_ISDIR(own.st_mode);
    struct stat target {};
    const bool followed = item.isSymlink && ::stat(item.path.c_str(), &target) == 0;
    if (item.isSymlink)
        folderFlag = followed && S_ISDIR(target.st_mode);
    item.isDirectory = folderFlag;
    if (!folderFlag)
        item.size = std::int64_t(followed ? target.st_size : own.st_size);
    item.modified = timeOf(own.st_mtim);
    item.permissions = std::uint32_t(own.st_mode & 07777);
    item.owner = userName(own.st_uid);
    item.group = groupName(own.st_gid);
    return item;
}

Result<std::vector<FileItem>, SFTPError> LocalFiles::list(const std::string &folder)
{
    DIR *directory = ::opendir(folder.c_str());
    if (!directory)
        return unexpected(SFTPError::localFile(errno, folder));
    std::vector<FileItem> items;
    errno = 0;
    while (struct dirent *entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        items.push_back(item(folder, name));
    }
    const int failure = errno;
    ::closedir(directory);
    if (failure != 0)
        return unexpected(SFTPError::localFile(failure, folder));
    return items;
}

Result<void, SFTPError> LocalFiles::makeFolder(const std::string &path)
{
    if (m_system.mkdir(path.c_str(), 0777) != 0)
        return unexpected(SFTPError::localFile(errno, path));
    return {};
}

Result<LocalFiles::Placement, SFTPError> LocalFiles::place(const std::string &from, const std::string &to,
                                                           LocalSystem &system)
{
    // renameat2 without replacing: the check and the move are one step, so nothing that appears
    // at the target meanwhile is lost.
    if (system.renameat2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0)
        return Placement::renamed;
    if (errno != EXDEV)
        return unexpected(SFTPError::localFile(errno, errno == EEXIST ? to : from));
    // Another file system: a copy, which leaves nothing behind when it fails.
    if (auto copied = copy(from, to, system); !copied)
        return unexpected(copied.error());
    return Placement::copied;
}

Result<void, SFTPError> LocalFiles::removeMovedSource(const std::string &from, const FileIdentity &before,
                                                      const std::string &placed, LocalSystem &system)
{
    auto now = FileIdentity::local(from, system);
    if (!now)
        return unexpected(now.error());
    if (FileIdentity::sameLocalItem(from, placed, system))
        return unexpected(SFTPError::limit("l'origine è la destinazione stessa"));
    // A folder's date moves when something arrives in it or leaves: then it is no longer what
    // was copied, and it stays.
    if (!(now.value() == before))
        return unexpected(SFTPError::limit("è cambiato durante lo spostamento"));
    std::error_code error;
    system.removeAll(from, error);
    if (error)
        return unexpected(SFTPError::localFile(error.value(), from));
    return {};
}

std::string LocalFiles::sourceStayedText(const std::string &from, const std::string &placed, const SFTPError &error)
{
    return "«" + fs::path(placed).filename().string() + "» è arrivato, ma «" + fs::path(from).filename().string() +
           "» è rimasto dov'era (" + errorMessage(error) + ").";
}

Result<void, SFTPError> LocalFiles::move(const std::string &from, const std::string &to)
{
    auto before = FileIdentity::local(from, m_system);
    if (!before)
        return unexpected(before.error());
    auto placed = place(from, to, m_system);
    if (!placed)
        return unexpected(placed.error());
    if (placed.value() == Placement::copied)
        if (auto removed = removeMovedSource(from, before.value(), to, m_system); !removed)
            return unexpected(SFTPError::limit(sourceStayedText(from, to, removed.error())));
    return {};
}

Result<void, SFTPError> LocalFiles::remove(const std::string &path)
{
    return moveToTrash(path, {}, m_system);
}

Result<bool, SFTPError> LocalFiles::exists(const std::string &path)
{
    struct stat own {};
    if (m_system.lstat(path.c_str(), &own) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return unexpected(SFTPError::localFile(errno, path));
}

Result<std::string, SFTPError> LocalFiles::canonicalPath(const std::string &path)
{
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return unexpected(SFTPError::localFile(errno, path));
    std::string text(resolved);
    std::free(resolved);
    return text;
}

namespace {

// Moves `path` to the first free name "<name> <n>" in `target`'s folder, `name` being the target's;
// the path it took, none when it could not move.
std::optional<std::string> moveBeside(LocalSystem &system, const std::string &path, const std::string &target)
{
    const fs::path folder = fs::path(target).parent_path();
    const std::string name = fs::path(target).filename().string();
    for (int n = 2; n < 10000; ++n) {
        const std::string beside = (folder / SFTPPath::numberedName(name, n)).string();
        if (system.renameat2(path.c_str(), beside.c_str(), RENAME_NOREPLACE) == 0)
            return beside;
        if (errno == EEXIST)
            continue;
        // A file system that cannot refuse to replace: the name is checked first.
        struct stat st {};
        if ((errno == EINVAL || errno == ENOSYS) && system.lstat(beside.c_str(), &st) != 0 &&
            system.rename(path.c_str(), beside.c_str()) == 0)
            return beside;
        if (errno != EINVAL && errno != ENOSYS)
            return std::nullopt;
    }
    return std::nullopt;
}

// The failure of a replace whose old item the trash refused and that now stands at `beside`.
SFTPError keptBeside(const std::string &target, const std::string &beside, const SFTPError &trash)
{
    return SFTPError::limit("«" + fs::path(target).filename().string() +
                            "» è stato sostituito, ma il cestino non ha preso quello di prima (" + errorMessage(trash) +
                            "): è rimasto accanto come «" + fs::path(beside).filename().string() + "».");
}

} // namespace

Result<void, SFTPError> LocalFiles::replaceWith(const std::string &replacement, const std::string &target)
{
    // Exchanged in one step, so that the target's name always holds a whole item; the old one,
    // now under the replacement's hidden name, goes to the trash under its own.
    if (m_system.renameat2(replacement.c_str(), target.c_str(), RENAME_EXCHANGE) == 0) {
        auto trashed = moveToTrash(replacement, target, m_system);
        if (trashed)
            return {};
        // The trash refused it: the old one is kept in sight beside the new, never left hidden.
        if (auto beside = moveBeside(m_system, replacement, target))
            return unexpected(keptBeside(target, *beside, trashed.error()));
        return trashed;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return unexpected(SFTPError::localFile(errno, target));
    // A file system without exchange: the old one goes first.
    if (auto trashed = moveToTrash(target, {}, m_system); !trashed) {
        // The trash refused it: it steps beside under a visible name and the new one takes its
        // place; when it cannot step aside, the new one stands beside it instead.
        if (auto beside = moveBeside(m_system, target, target)) {
            if (m_system.renameat2(replacement.c_str(), target.c_str(), RENAME_NOREPLACE) == 0 ||
                ((errno == EINVAL || errno == ENOSYS) && m_system.rename(replacement.c_str(), target.c_str()) == 0))
                return unexpected(keptBeside(target, *beside, trashed.error()));
            (void)m_system.rename(beside->c_str(), target.c_str());
        }
        (void)moveBeside(m_system, replacement, target);
        return trashed;
    }
    if (m_system.renameat2(replacement.c_str(), target.c_str(), RENAME_NOREPLACE) != 0)
        return unexpected(SFTPError::localFile(errno, target));
    return {};
}

namespace {

constexpr int deepestCopy = 256;

// The bytes of one regular file into a new file `to`, made exclusively. A write or a close that
// fails fails the copy: a short file never stands as the copy.
Result<void, SFTPError> copyBytes(LocalSystem &system, const std::string &from, const std::string &to)
{
    const int in = system.open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return unexpected(SFTPError::localFile(errno, from));
    const int out = system.open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int error = errno;
        system.close(in);
        return unexpected(SFTPError::localFile(error, to));
    }
    std::vector<char> buffer(1 << 17);
    std::optional<SFTPError> failure;
    for (off_t offset = 0; !failure;) {
        const ssize_t n = system.read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = SFTPError::localFile(errno, from);
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = system.pwrite(out, buffer.data() + done, std::size_t(n - done), offset);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0) {
                failure = SFTPError::localFile(errno, to);
                break;
            }
            done += written;
            offset += written;
        }
    }
    system.close(in);
    if (system.close(out) != 0 && !failure)
        failure = SFTPError::localFile(errno, to);
    if (failure)
        return unexpected(*failure);
    return {};
}

Result<void, SFTPError> copyItem(LocalSystem &system, const std::string &from, const std::string &to, int depth)
{
    if (depth > deepestCopy)
        return unexpected(SFTPError::limit("La cartella «" + fs::path(from).filename().string() + "» ha più di " +
                                           std::to_string(deepestCopy) + " livelli."));
    struct stat st {};
    if (system.lstat(from.c_str(), &st) != 0)
        return unexpected(SFTPError::localFile(errno, from));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(std::size_t(PATH_MAX) + 1);
        const ssize_t length = system.readlink(from.c_str(), target.data(), target.size());
        if (length < 0)
            return unexpected(SFTPError::localFile(errno, from));
        if (std::size_t(length) >= target.size())
            return unexpected(SFTPError::localFile(ENAMETOOLONG, from));
        if (system.symlink(std::string(target.data(), std::size_t(length)).c_str(), to.c_str()) != 0)
            return unexpected(SFTPError::localFile(errno, to));
        (void)system.utimensat(to.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        if (auto copied = copyBytes(system, from, to); !copied)
            return copied;
        (void)system.chmod(to.c_str(), st.st_mode & 07777);
        (void)system.utimensat(to.c_str(), times, 0);
        return {};
    }
    if (!S_ISDIR(st.st_mode))
        return unexpected(specialFileError(from));
    // Filled while open to its owner; its own mode and date come once it holds everything.
    if (system.mkdir(to.c_str(), 0700) != 0)
        return unexpected(SFTPError::localFile(errno, to));
    DIR *directory = ::opendir(from.c_str());
    if (!directory)
        return unexpected(SFTPError::localFile(errno, from));
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int failure = errno;
    ::closedir(directory);
    if (failure != 0)
        return unexpected(SFTPError::localFile(failure, from));
    for (const auto &name : names)
        if (auto copied = copyItem(system, SFTPPath::join(from, name), SFTPPath::join(to, name), depth + 1); !copied)
            return copied;
    (void)system.chmod(to.c_str(), st.st_mode & 07777);
    (void)system.utimensat(to.c_str(), times, 0);
    return {};
}

// Makes what a failed copy left at `path` removable (its folders may be read-only by now).
void openUp(const std::string &path)
{
    (void)::chmod(path.c_str(), 0700);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error))
            (void)::chmod(it->path().c_str(), 0700);
}

} // namespace

Result<void, SFTPError> LocalFiles::copy(const std::string &from, const std::string &to, LocalSystem &system)
{
    struct stat target {};
    if (system.lstat(to.c_str(), &target) == 0)
        return unexpected(SFTPError::localFile(EEXIST, to));
    if (auto copied = copyItem(system, from, to, 0); !copied) {
        // Nothing was at the target before: what a copy that failed part way made goes.
        struct stat made {};
        if (system.lstat(to.c_str(), &made) == 0) {
            if (S_ISDIR(made.st_mode))
                openUp(to);
            std::error_code ignored;
            system.removeAll(to, ignored);
        }
        return copied;
    }
    return {};
}

} // namespace pelmar
