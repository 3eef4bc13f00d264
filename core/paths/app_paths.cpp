// AppPaths: locations, folder creation, atomic writes and the runtime folder checks.
#include "core/paths/app_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "core/base/uuid.h"
#include "core/paths/path_text.h"

namespace pelmar::AppPaths {

namespace {

// Works out where the program keeps its data, settings, cache and control folder, and reads and
// writes files there under strict rules. Paths are computed again at each call from the
// environment and one process-wide override, which this mutex guards. Writers create the parent
// folder, fill and flush a temporary file beside the destination, then rename it into place, so a
// reader finds the old bytes or the new ones, not a mixture. replaceFileChecked adds a comparison
// with the file the caller last read and sets aside anything else it finds. The temporary names
// follow one pattern, which removeStaleTemporaries relies on to clear leftovers.
std::mutex overrideMutex;
// Replaces the support folder while set; read and written under overrideMutex. The config and
// cache folders do not consult it.
std::optional<fs::path> overrideFolder;

std::string quoted(const fs::path &path)
{
    return "«" + path.string() + "»";
}

std::string systemMessage(int error)
{
    return systemErrorText(error);
}

Error folderError(const fs::path &folder, int error)
{
    return Error("Impossibile creare la cartella " + quoted(folder) + ".", systemMessage(error));
}

Error writeError(const fs::path &file, int error)
{
    return Error("Impossibile salvare il file " + quoted(file) + ".", systemMessage(error));
}

FileIdentity identityOf(const struct ::stat &info)
{
    // Seconds and nanoseconds joined in one number, so that two writes within the same second
    // still differ: 2 s and 5 ns give 2000000005.
    const auto nanoseconds = [](const struct timespec &time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// The same file with the same bytes as far as its identity tells, whatever moved its entry.
bool sameContent(const FileIdentity &a, const FileIdentity &b)
{
    // The change time is left out on purpose, because a rename can move it without touching the
    // bytes. Comparing whole identities would report a change after every exchange.
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedNanoseconds == b.modifiedNanoseconds;
}

// A flag of renameat2 the kernel or the file system does not know.
bool renameFlagsUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

std::optional<fs::path> absoluteEnvironment(const char *name)
{
    const char *value = std::getenv(name);
    // A relative value counts as unset, as the XDG rules ask, so the caller falls through to its
    // next choice.
    if (!value || !*value || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

// One XDG root: PELMAR_HOME/<sub> when set, else $<variable>, else ~/<fallback>.
fs::path xdgFolder(const char *variable, const char *fallback, const char *sub)
{
    // The sub folder keeps data, config and cache apart under one root: with PELMAR_HOME=/x the
    // data goes to /x/data. With only XDG_DATA_HOME=/d it goes to /d/Pelmar, and with neither to
    // .local/share/Pelmar in the home folder.
    if (auto root = absoluteEnvironment("PELMAR_HOME"))
        return *root / sub;
    if (auto folder = absoluteEnvironment(variable))
        return *folder / "Pelmar";
    return fs::path(homeFolder()) / fallback / "Pelmar";
}

bool writeAll(int fd, std::string_view bytes)
{
    // write may take fewer bytes than asked, so the rest is offered again: 10 bytes with 4 written
    // leaves 6 for the next turn. On false, errno still holds the cause for the caller.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

// Rewrites a relative PELMAR_HOME as an absolute path, since absoluteEnvironment would otherwise
// ignore it. Returns a message for the user when that cannot be done, and nothing when the
// variable is unset, empty, already absolute or now settled. It changes the process environment,
// so it has to run before other threads read variables and before the folders are asked for.
std::optional<std::string> settleHomeVariable()
{
    const char *value = std::getenv("PELMAR_HOME");
    if (!value || !*value || value[0] == '/')
        return std::nullopt;
    std::error_code error;
    // With /home/u as the current folder, "a/../b" becomes /home/u/b. Fixing it once also keeps
    // the folders in place if the current folder changes later.
    const fs::path absolute = fs::absolute(fs::path(value), error).lexically_normal();
    if (error || absolute.empty() || !absolute.is_absolute())
        return "PELMAR_HOME indica un percorso relativo («" + std::string(value) +
               "») e la cartella corrente non si legge: indica un percorso assoluto.";
    ::setenv("PELMAR_HOME", absolute.c_str(), 1);
    return std::nullopt;
}

std::optional<fs::path> supportFolderOverride()
{
    // The value is copied out under the lock, so the caller's path stays valid when another thread
    // sets a new one.
    std::lock_guard lock(overrideMutex);
    return overrideFolder;
}

void setSupportFolderOverride(std::optional<fs::path> folder)
{
    std::lock_guard lock(overrideMutex);
    overrideFolder = std::move(folder);
}

fs::path supportFolder()
{
    // The override wins over PELMAR_HOME and XDG_DATA_HOME, and the library, monitor, icons,
    // queries and sync ledger paths move with it. A path obtained before the override changed
    // still points to the old place.
    if (auto folder = supportFolderOverride())
        return *folder;
    return xdgFolder("XDG_DATA_HOME", ".local/share", "data");
}

fs::path configFolder()
{
    return xdgFolder("XDG_CONFIG_HOME", ".config", "config");
}
fs::path cacheFolder()
{
    return xdgFolder("XDG_CACHE_HOME", ".cache", "cache");
}
fs::path libraryFile()
{
    return supportFolder() / "library.json";
}
fs::path monitorDatabase()
{
    return supportFolder() / "monitor.sqlite";
}
fs::path iconsFolder()
{
    return supportFolder() / "Icons";
}
fs::path queryDatabase()
{
    return supportFolder() / "queries.sqlite";
}
fs::path cloudSyncLedger()
{
    return supportFolder() / "cloud-sync.json";
}
fs::path settingsFile()
{
    return configFolder() / "settings.json";
}

fs::path controlFolder()
{
    if (auto runtime = absoluteEnvironment("XDG_RUNTIME_DIR"))
        return *runtime / "pelmar";
    // /tmp is shared by all users, so the user number keeps two accounts from meeting on the same
    // name. The folder is only named here; prepareControlFolder creates and checks it.
    return fs::path("/tmp") / ("pelmar-" + std::to_string(::getuid()));
}

// Makes the folder and its missing parents, and returns the path unchanged. Folders that already
// exist keep their permissions; a file in the way gives an ENOTDIR error.
Result<fs::path, Error> createFolder(const fs::path &folder)
{
    if (folder.empty())
        return unexpected(folderError(folder, ENOENT));
    // Create from the outermost missing parent inwards, each with 0700.
    std::vector<fs::path> missing;
    // Climbs until something exists. For /a/b/c with only /a present, the list becomes /a/b/c,
    // /a/b, and the reverse walk below creates /a/b first. A relative path ends the climb when its
    // parent is empty.
    for (fs::path current = folder; !current.empty(); current = current.parent_path()) {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return unexpected(folderError(current, ENOTDIR));
            break;
        }
        if (errno != ENOENT)
            return unexpected(folderError(current, errno));
        missing.push_back(current);
        // The root is its own parent, so without this stop the climb would not end there.
        if (current == current.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is no failure: another process may have created the same folder since the look
        // above.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return unexpected(folderError(*it, errno));
        // mkdir applies the umask; the folder must end up exactly 0700.
        ::chmod(it->c_str(), 0700);
    }
    return folder;
}

Result<fs::path, Error> prepareControlFolder()
{
    return prepareRuntimeFolder(controlFolder());
}

// Returns the folder only once it is a real directory, owned by this user, with mode exactly 0700.
// Each repair goes back to the top of the loop, so what was just created is examined like anything
// else.
Result<fs::path, Error> prepareRuntimeFolder(const fs::path &folder)
{
    const auto refused = [&](const std::string &reason) -> Result<fs::path, Error> {
        return unexpected(Error("La cartella " + quoted(folder) + " non è sicura e non viene usata.", reason,
                                "Elimina la cartella oppure imposta XDG_RUNTIME_DIR su una cartella privata."));
    };
    bool recreated = false;
    // The longest ordinary course takes three turns: a folder with wide permissions is removed,
    // then created, then checked. The limit stops the loop when something keeps changing the
    // folder.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Owner and mode are read from this descriptor, so both describe the same directory even
        // if the name is moved meanwhile. O_NOFOLLOW refuses a symbolic link as the last
        // component.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                if (auto parent = createFolder(folder.parent_path()); !parent)
                    return unexpected(parent.error());
                if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                    return unexpected(folderError(folder, errno));
                continue; // check what is there now
            }
            if (errno == ELOOP || errno == ENOTDIR)
                return refused("Al suo posto c'è un collegamento o un file.");
            return unexpected(folderError(folder, errno));
        }
        struct stat info {};
        const bool stated = ::fstat(fd, &info) == 0;
        // Saved before close, which may overwrite errno.
        const int statError = errno;
        if (!stated) {
            ::close(fd);
            return unexpected(folderError(folder, statError));
        }
        if (info.st_uid != ::geteuid()) {
            ::close(fd);
            return refused("Appartiene a un altro utente.");
        }
        // The mask takes in the setuid, setgid and sticky bits, so 02700 does not pass either.
        if ((info.st_mode & 07777) == 0700) {
            ::close(fd);
            return folder;
        }
        ::close(fd);
        // One fresh start is allowed. If the new folder still lacks the right mode, the file
        // system is not honouring it, and deleting again would not help.
        if (recreated)
            return refused("I permessi non possono essere ristretti al solo proprietario.");
        recreated = true;
        // Ours but open to others: whatever is inside may have been planted; start afresh.
        std::error_code error;
        fs::remove_all(folder, error);
        if (error)
            return unexpected(folderError(folder, error.value()));
    }
    return refused("La cartella è cambiata durante il controllo.");
}

// Opens a file the user picked, following symbolic links. On success the descriptor belongs to the
// caller, who must close it.
Result<int, Error> openOutsideFile(const fs::path &file)
{
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is checked after opening, on the
    // descriptor, so it concerns the very file that will be read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return unexpected(Error("Impossibile leggere il file " + quoted(file) + ".", systemMessage(errno)));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return unexpected(Error("Impossibile leggere il file " + quoted(file) + ".",
                                "Non è un file normale (una pipe, un dispositivo o una cartella): Pelmar apre solo "
                                "file normali."));
    }
    return fd;
}

Result<std::string, Error> readOutsideFile(const fs::path &file, std::size_t limit)
{
    const auto tooLarge = [&] {
        // The shift turns bytes into whole MiB, rounding down: 5242880 gives 5.
        return Error("Il file " + quoted(file.filename()) + " supera i " + std::to_string(limit >> 20) +
                     " MiB e non viene aperto.");
    };
    auto opened = openOutsideFile(file);
    if (!opened)
        return unexpected(std::move(opened).error());
    const int fd = *opened;
    struct stat info {};
    // An early refusal that spares reading a large file. It does not replace the check in the
    // loop, because a file can grow while it is read and some, such as those in /proc, report size
    // 0.
    if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > limit) {
        ::close(fd);
        return unexpected(tooLarge());
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return unexpected(Error("Impossibile leggere il file " + quoted(file) + ".", systemMessage(error)));
        }
        if (count == 0)
            break;
        // Tested before appending, so the text never grows past the limit; a file of exactly limit
        // bytes is accepted.
        if (bytes.size() + static_cast<std::size_t>(count) > limit) {
            ::close(fd);
            return unexpected(tooLarge());
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
}

// Replaces the destination in one step or leaves it as it was, removing the temporary on failure.
// If the destination is a symbolic link, the link itself is replaced, not its target.
Status writeFileAtomically(const fs::path &destination, std::string_view bytes, bool ownerOnly)
{
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    if (auto created = createFolder(parent); !created)
        return unexpected(created.error());

    // It sits in the destination's folder because rename cannot cross file systems. The first 8
    // characters of a UUID come before its first hyphen, which gives the letters and digits
    // removeStaleTemporaries looks for.
    const fs::path temporary =
        parent / ("." + destination.filename().string() + ".tmp-" + Uuid::random().text().substr(0, 8));
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd < 0)
        return unexpected(writeError(destination, errno));
    // errno is passed as an argument so that it is read before close and unlink can change it.
    const auto fail = [&](int error) -> Status {
        ::close(fd);
        ::unlink(temporary.c_str());
        return unexpected(writeError(destination, error));
    };
    // The umask can take bits away from the mode given to open; fchmod sets exactly 0600. Without
    // ownerOnly the umask decides what is left of 0666.
    if (ownerOnly && ::fchmod(fd, 0600) != 0)
        return fail(errno);
    if (!writeAll(fd, bytes))
        return fail(errno);
    // The bytes must reach the disk before the rename. Otherwise a crash could leave the
    // destination name on an empty or partial file.
    if (::fsync(fd) != 0)
        return fail(errno);
    // This does not go through fail, which would close the descriptor a second time, when its
    // number may already belong to another file.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return unexpected(writeError(destination, error));
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return unexpected(writeError(destination, error));
    }
    // The rename itself reaches the disk with the folder's entry.
    if (const int folderFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return {};
}

std::optional<FileIdentity> fileIdentity(const fs::path &file)
{
    struct ::stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return identityOf(info);
}

// Writes the bytes under the destination and keeps a copy of what stood there unless it is the
// file described by expected; no expected value means the caller read no file, so whatever is
// found is kept. keepName is called only when something must be kept. The result carries the kept
// path, if any, and the identity to pass as expected next time.
Result<CheckedReplace, Error> replaceFileChecked(const fs::path &destination, std::string_view bytes,
                                                 const std::optional<FileIdentity> &expected,
                                                 const std::function<fs::path()> &keepName)
{
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    if (auto created = createFolder(parent); !created)
        return unexpected(created.error());
    const fs::path temporary =
        parent / ("." + destination.filename().string() + ".tmp-" + Uuid::random().text().substr(0, 8));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected(writeError(destination, errno));
    const auto fail = [&](int error) -> Result<CheckedReplace, Error> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return unexpected(writeError(destination, error));
    };
    // Taken after the flush and before the file gets its public name, so it describes these bytes
    // before other programs can find them under the destination.
    struct ::stat written {};
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0 || ::fstat(fd, &written) != 0)
        return fail(errno);
    CheckedReplace outcome;
    // What is there now, whole, just before the exchange; what the exchange replaced must be the
    // same inode, size and modification (the exchange itself moves the change time).
    const std::optional<FileIdentity> before = fileIdentity(destination);
    bool exchanged = false;
    // RENAME_NOREPLACE fails with EEXIST if a file appeared after the look. That case goes on to
    // the exchange, where the missing before value makes the newcomer be kept.
    if (!before && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        // Nothing was there: nothing to keep.
    } else if (!before && errno != EEXIST && !renameFlagsUnsupported(errno)) {
        return fail(errno);
    } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
        exchanged = true;
    } else if (errno == ENOENT) {
        // Gone between the look and the exchange: put in place without replacing anything.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
            return fail(errno);
    } else if (renameFlagsUnsupported(errno)) {
        // A file system without the exchange: what is there is looked at, then renamed over.
        const std::optional<FileIdentity> now = fileIdentity(destination);
        // The comparison is whole, change time included, because no exchange has moved it here. A
        // missing expected value differs from any file found.
        if (now && now != expected) {
            const fs::path kept = keepName();
            std::error_code error;
            // Without the overwrite option an existing file at the kept name makes the copy fail,
            // and the destination is left alone. EIO stands in when the failure carries no code.
            if (!fs::copy_file(destination, kept, fs::copy_options::none, error) || error)
                return fail(error.value() ? error.value() : EIO);
            outcome.kept = kept;
        }
        if (::rename(temporary.c_str(), destination.c_str()) != 0)
            return fail(errno);
    } else {
        return fail(errno);
    }
    if (exchanged) {
        // The temporary name now holds what was replaced.
        const std::optional<FileIdentity> replaced = fileIdentity(temporary);
        // Two comparisons are chained: before must equal expected in full, then the replaced file
        // must match before apart from the change time. A file edited since the caller read it
        // fails the first; one swapped in just before the exchange fails the second.
        const bool wasRead = replaced && before && before == expected && sameContent(*replaced, *before);
        if (wasRead) {
            ::unlink(temporary.c_str());
        } else {
            const fs::path kept = keepName();
            // Being a rename, this needs the kept name on the same file system as the destination.
            // RENAME_NOREPLACE protects a copy kept earlier under that name.
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
                // It cannot be kept: it goes back, and nothing is written.
                const int error = errno;
                (void)::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE);
                return fail(error);
            }
            outcome.kept = kept;
        }
    }
    // The rename itself reaches the disk with the folder's entry.
    if (const int folderFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    // The identity of the file written, as it stands now under its name: a write into it by
    // another program since it was flushed leaves the earlier one, which then no longer matches.
    struct ::stat placed {};
    // The descriptor stays open until here because it follows the file itself, whatever the name
    // now points to. When size and modification time are unchanged, the newer identity is
    // returned: it has the change time left by the rename, which the next call compares in full.
    const bool untouched = ::fstat(fd, &placed) == 0 && placed.st_size == written.st_size &&
                           placed.st_mtim.tv_sec == written.st_mtim.tv_sec &&
                           placed.st_mtim.tv_nsec == written.st_mtim.tv_nsec;
    outcome.written = identityOf(untouched ? placed : written);
    ::close(fd);
    return outcome;
}

// Takes group and other permissions off a database file and its side files, as far as this user
// owns them. It belongs before SQLite opens the file in this process, since closing any descriptor
// on a file drops the process's POSIX locks on it.
void keepOwnerOnly(const fs::path &file)
{
    const auto tighten = [](const fs::path &path, bool create) {
        // O_NOFOLLOW and the checks below keep the change away from link targets, special files
        // and other users' files. A file that cannot be opened is left as it is.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
        if (fd < 0)
            return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) != 0)
            (void)::fchmod(fd, info.st_mode & 0700);
        ::close(fd);
    };
    // SQLite reads names such as ":memory:" and "file:" addresses specially; they are not plain
    // paths, and opening them here would create stray files.
    if (file.empty() || file.string().starts_with(":") || file.string().starts_with("file:"))
        return;
    // The main file is created empty with 0600 when missing, so SQLite does not create it under
    // the umask. The side files are only tightened if they exist, as SQLite makes them itself.
    tighten(file, true);
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        tighten(fs::path(file.string() + suffix), false);
}

// Clears temporaries that an interrupted write left beside the destination. Failures are passed
// over, and a leftover that cannot be removed stays.
void removeStaleTemporaries(const fs::path &destination)
{
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const std::string prefix = "." + destination.filename().string() + ".tmp-";
    constexpr std::size_t suffixLength = 8;
    // The minute of grace protects a write still under way, perhaps in another process, whose
    // temporary looks just the same.
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    std::error_code error;
    fs::directory_iterator entries(parent, error);
    if (error)
        return;
    for (const fs::directory_entry &entry : entries) {
        const std::string name = entry.path().filename().string();
        // Length, prefix and suffix must all match: for library.json, ".library.json.tmp-1A2B3C4D"
        // qualifies, while a shorter ending or one with a dot does not.
        if (name.size() != prefix.size() + suffixLength || !name.starts_with(prefix) ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            continue;
        struct stat info {};
        // lstat looks at the entry itself, so a symbolic link with a matching name is skipped.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
            continue;
        std::error_code ignored;
        const fs::file_time_type changed = fs::last_write_time(entry.path(), ignored);
        if (ignored || changed > cutoff)
            continue;
        fs::remove(entry.path(), ignored);
    }
}

Status writeJSON(const Json &value, const fs::path &destination, JsonStyle style, bool ownerOnly)
{
    // The whole text is built in memory first, so a failure while formatting leaves the
    // destination untouched.
    const std::string bytes = style == JsonStyle::pretty ? prettyJSON(value) : compactJSON(value);
    return writeFileAtomically(destination, bytes, ownerOnly);
}

Status writeJSON(const OrderedJson &value, const fs::path &destination, bool ownerOnly)
{
    return writeFileAtomically(destination, compactJSON(value), ownerOnly);
}

} // namespace pelmar::AppPaths
