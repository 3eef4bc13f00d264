// The folder back end on POSIX calls: owner-only modes, write-new as a hidden temporary file that
// is flushed and then renamed without replacing (RENAME_NOREPLACE, or link and unlink where the
// file system lacks it).
#include "sync/store/folder_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <ctime>
#include <map>
#include <thread>
#include <unistd.h>

#include "core/base/error.h"
#include "sync/store/store_encoding.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// The leading dot matters as much as the rest: it makes Watch::run pass over these files and keeps
// them out of list, which also uses the full prefix to find the ones left behind.
constexpr std::string_view temporaryPrefix = ".pelmar-tmp-";

// Sorts an errno value into the transport's kinds, with the system's text and the path as detail.
// ENOTDIR counts as not found because a path such as a/b cannot exist when a is a plain file.
// Codes without a case of their own, ELOOP among them, end as failed, so a caller that wants
// another meaning must translate the code before the call.
TransportError fromErrno(int error, const fs::path &path)
{
    TransportError out;
    out.detail = systemErrorText(error) + " (" + path.string() + ")";
    switch (error) {
    case ENOENT:
    case ENOTDIR: out.kind = TransportError::Kind::notFound; break;
    case EEXIST: out.kind = TransportError::Kind::alreadyExists; break;
    case EACCES:
    case EPERM:
    case EROFS: out.kind = TransportError::Kind::denied; break;
    case ENOSPC:
    case EDQUOT: out.kind = TransportError::Kind::full; break;
    case EBUSY:
    case EAGAIN: out.kind = TransportError::Kind::busy; break;
    case EIO:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case ENOTCONN:
    case ESTALE: out.kind = TransportError::Kind::unreachable; break;
    default: out.kind = TransportError::Kind::failed; break;
    }
    return out;
}

// Makes one folder level and succeeds when it is already there, so repeated calls are harmless. An
// existing folder keeps the mode it has; 0700 applies only to a new one.
Result<void, TransportError> makeOwnFolder(const fs::path &folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat info {};
        // EEXIST only says that the name is taken, so the type is checked. lstat looks at the name
        // itself: a link to a folder is refused as invalid.
        if (::lstat(folder.c_str(), &info) != 0)
            return unexpected(fromErrno(errno, folder));
        if (!S_ISDIR(info.st_mode))
            return unexpected(TransportError{TransportError::Kind::invalid, "non è una cartella: " + folder.string()});
        return {};
    }
    return unexpected(fromErrno(errno, folder));
}

// Loops because write may take only part of the bytes: of 10 bytes with 6 taken, the next turn
// sends the remaining 4. On false, errno still holds the reason, and writeNew relies on that.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

FolderTransport::FolderTransport(fs::path root) : m_root(std::move(root)) {}

// The watching thread: inotify over the root, zones, each zone and its journal folders, woken
// to stop by an eventfd.
struct FolderTransport::Watch {
    // Both descriptors stay -1 until opened; the destructor closes only those that were, which
    // covers a setup that failed halfway.
    int notify = -1;
    int stop = -1;
    // Called on the watching thread. It must not call setChangeListener or destroy the transport,
    // since either would make the thread join itself.
    std::function<void()> changed;
    std::map<int, std::pair<fs::path, int>> folders; // watch -> folder and its depth below the root
    std::thread thread;

    // Depth 0 is the root; the journal's device folders (zones/<zone>/log/<device>) are depth 4.
    void add(const fs::path &folder, int depth)
    {
        // The root the user chose may be a link; nothing below it is followed.
        const int watch = ::inotify_add_watch(notify, folder.c_str(),
                                              IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR |
                                                  IN_EXCL_UNLINK | (depth > 0 ? IN_DONT_FOLLOW : 0));
        // A folder that has vanished meanwhile, or below the root turns out to be a link, is left
        // unwatched without an error.
        if (watch < 0)
            return;
        // The watch is in place before the folder is listed, so a subfolder made in between is
        // found by the listing, by an event, or by both. Finding it twice does no harm: inotify
        // gives the same watch number for the same folder and the entry is just overwritten.
        folders[watch] = {folder, depth};
        if (depth >= 4)
            return;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            // is_directory follows links, so the separate link test is what keeps a linked folder
            // out.
            if (wanted(name, depth) && entry.is_directory(error) && !entry.is_symlink(error))
                add(entry.path(), depth + 1);
        }
    }

    // The folders that hold zones and journals: zones, every zone, its log, every device's.
    static bool wanted(const std::string &name, int parentDepth)
    {
        // parentDepth is the depth of the folder that contains the name. For zones/a/log/d the
        // calls are (zones, 0), (a, 1), (log, 2) and (d, 3), all true; at 0 and 2 only the fixed
        // name passes, at 1 and 3 any name without a leading dot.
        if (name.empty() || name.starts_with(".") || parentDepth >= 4)
            return false;
        return (parentDepth != 0 || name == "zones") && (parentDepth != 2 || name == "log");
    }

    // Sleeps in poll until inotify or the stop descriptor is ready, then handles one buffer of
    // events and calls the listener at most once for it. While the thread lives, only this method
    // touches the folder map, which is why there is no lock.
    void run()
    {
        // The buffer is read through inotify_event pointers and so needs that type's alignment.
        // The kernel pads each name, which keeps the following events aligned too.
        alignas(inotify_event) char buffer[16384];
        while (true) {
            pollfd ready[2] = {{notify, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Stop is looked at before the events, so shutting down does not wait for pending
            // changes to be reported.
            if (ready[1].revents)
                return;
            const ssize_t n = ::read(notify, buffer, sizeof buffer);
            // The descriptor is non-blocking: a read with nothing to deliver returns at once and
            // the loop goes back to poll, where a stop request is still noticed.
            if (n <= 0)
                continue;
            bool news = false;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // The kernel has dropped this watch, for instance because its folder was deleted.
                // The entry must go, as its number no longer stands for a folder.
                if (event->mask & IN_IGNORED) {
                    folders.erase(event->wd);
                    continue;
                }
                const std::string name = event->len ? event->name : "";
                // The writers' temporary files come and go before the file that counts.
                if (name.starts_with("."))
                    continue;
                // An event without a name counts as news too. A queue overflow arrives that way,
                // with watch -1: the listener is told although no folder matches.
                news = true;
                const auto folder = folders.find(event->wd);
                // A new folder may already have content by the time its watch exists, and no event
                // comes for that. The folder's own event has set news, so the listener is still
                // called, after the whole subtree has been added.
                if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && folder != folders.end() &&
                    wanted(name, folder->second.second))
                    add(folder->second.first / name, folder->second.second + 1);
            }
            if (news)
                changed();
        }
    }

    // The thread must have ended before the descriptors are closed, since run polls both of them.
    // An eventfd takes its value as exactly eight bytes, hence the 64-bit one.
    ~Watch()
    {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop, &one, sizeof one);
            thread.join();
        }
        if (notify >= 0)
            ::close(notify);
        if (stop >= 0)
            ::close(stop);
    }
};

// Defined here, where Watch is a complete type, so that destroying m_watch can run its destructor
// and end the thread.
FolderTransport::~FolderTransport() = default;

// Replaces the listener; an empty function just ends the watching. The reset waits for the old
// thread, so the old listener is no longer running when this goes on. If inotify or the eventfd
// cannot be had, no watch is kept and the listener is never called.
void FolderTransport::setChangeListener(std::function<void()> changed)
{
    m_watch.reset();
    if (!changed)
        return;
    auto watch = std::make_unique<Watch>();
    watch->notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch->stop = ::eventfd(0, EFD_CLOEXEC);
    if (watch->notify < 0 || watch->stop < 0)
        return;
    watch->changed = std::move(changed);
    // The first walk is done on the calling thread before the other one starts, so the two never
    // use the folder map at the same time.
    watch->add(m_root, 0);
    Watch *running = watch.get();
    watch->thread = std::thread([running] { running->run(); });
    m_watch = std::move(watch);
}

// Turns a store path into a path below the root. The methods that take a store path go through
// here, except list for the root itself, whose name is empty.
Result<fs::path, TransportError> FolderTransport::resolve(std::string_view path) const
{
    if (!isValidTransportPath(path) || !m_root.is_absolute())
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(path)});
    return m_root / fs::path(std::string(path));
}

// Lists one level in the order the system gives, unsorted. Entries are examined relative to the
// open descriptor, so they belong to the folder that was opened even if its name is moved
// meanwhile.
Result<std::vector<TransportEntry>, TransportError> FolderTransport::list(std::string_view folder)
{
    fs::path directory = m_root;
    if (!folder.empty()) {
        auto resolved = resolve(folder);
        if (!resolved)
            return unexpected(resolved.error());
        directory = resolved.value();
    }
    // The root the user chose may well be a link (~/Nextcloud to another disk); nothing inside it may.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return unexpected(fromErrno(errno, directory));
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first because close may overwrite errno. Once fdopendir has succeeded the
        // descriptor belongs to dir, and closedir closes it.
        const int error = errno;
        ::close(fd);
        return unexpected(fromErrno(error, directory));
    }
    std::vector<TransportEntry> entries;
    // One hour of grace: a temporary file changed 10 minutes ago may belong to a write in progress
    // and stays, one last changed 2 hours ago is removed.
    const time_t staleBefore = ::time(nullptr) - 3600;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.starts_with(temporaryPrefix)) {
            // Left by a writer that died mid-write; a folder-sync tool would spread it everywhere.
            struct stat info {};
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                info.st_mtime < staleBefore)
                ::unlinkat(fd, entry->d_name, 0);
            continue;
        }
        if (name.empty() || name.front() == '.')
            continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // removed while we listed
        // Links and special files are none of ours: a planted link must not lead the store out.
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
            continue;
        // Inode, modification time and change time make the version: inode 7, modified at 100 s 5
        // ns and changed at 101 s 9 ns, gives 7:100.5:101.9. A folder's version stays empty.
        std::string version;
        if (!S_ISDIR(info.st_mode))
            version = std::to_string(info.st_ino) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                      std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
                      std::to_string(info.st_ctim.tv_nsec);
        entries.push_back({name, S_ISDIR(info.st_mode), static_cast<std::uint64_t>(info.st_size), std::move(version)});
    }
    ::closedir(dir);
    return entries;
}

Result<std::string, TransportError> FolderTransport::read(std::string_view file, std::size_t limit)
{
    auto path = resolve(file);
    if (!path)
        return unexpected(path.error());
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the type check then refuses. A
    // link fails with ELOOP and is reported as not found, in line with list, which does not show
    // links.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return unexpected(fromErrno(errno == ELOOP ? ENOENT : errno, *path));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return unexpected(TransportError{TransportError::Kind::invalid, "non è un file: " + path->string()});
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly limit bytes is accepted.
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        ::close(fd);
        return unexpected(TransportError{TransportError::Kind::tooLarge, path->string()});
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    char extra;
    while (true) {
        // Once the expected size is filled, one more byte is asked for. With a size of 5, a read
        // of 5 followed by 0 is a complete file; if the extra read yields a byte, the file has
        // grown and the result is busy.
        char *target = done < bytes.size() ? bytes.data() + done : &extra;
        const std::size_t room = done < bytes.size() ? bytes.size() - done : 1;
        const ssize_t n = ::read(fd, target, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return unexpected(fromErrno(error, *path));
        }
        if (n == 0)
            break;
        if (done >= bytes.size()) {
            // The file grew while we read it: a writer of a folder-sync tool is not done.
            ::close(fd);
            return unexpected(TransportError{TransportError::Kind::busy, path->string()});
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank after fstat ends early; the unread zero bytes are cut off.
    bytes.resize(done);
    return bytes;
}

// Fails with alreadyExists when the name is taken and leaves that file as it was. The parent
// folder must exist: it is not made here, and its absence comes back as not found.
Result<void, TransportError> FolderTransport::writeNew(std::string_view file, std::string_view bytes)
{
    auto path = resolve(file);
    if (!path)
        return unexpected(path.error());
    const auto suffix = StoreEncoding::randomHex(8);
    if (!suffix)
        return unexpected(TransportError{TransportError::Kind::failed, suffix.error().message.description});
    // In the same folder as the target, because a rename cannot cross file systems.
    const fs::path temporary = path->parent_path() / (std::string(temporaryPrefix) + *suffix);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return unexpected(fromErrno(errno, temporary));
    // Flushed before the rename, so that the final name does not appear ahead of its content. The
    // error is kept before close can change it.
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return unexpected(fromErrno(writeError, *path));
    }
    // From here the temporary name is removed on every failure. In the link case it is removed on
    // success too: both names mean the same file, and the final one remains.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path->c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without no-replace rename: a hard link fails on an existing name too.
            error = ::link(temporary.c_str(), path->c_str()) == 0 ? 0 : errno;
        }
        ::unlink(temporary.c_str());
        if (error != 0)
            return unexpected(fromErrno(error, *path));
    }
    // The new name must survive a crash as well as the content.
    if (const int dirfd = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return {};
}

// Removes a file or a whole folder tree. A path that is already gone counts as success, so a
// removal can be repeated.
Result<void, TransportError> FolderTransport::remove(std::string_view path)
{
    auto resolved = resolve(path);
    if (!resolved)
        return unexpected(resolved.error());
    std::error_code error;
    fs::remove_all(*resolved, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return unexpected(fromErrno(error.value(), *resolved));
    return {};
}

// Makes only the last level; a missing parent is reported as not found.
Result<void, TransportError> FolderTransport::makeFolder(std::string_view folder)
{
    auto path = resolve(folder);
    if (!path)
        return unexpected(path.error());
    return makeOwnFolder(*path);
}

Result<std::optional<std::uint64_t>, TransportError> FolderTransport::freeSpace()
{
    struct statvfs info {};
    if (::statvfs(m_root.c_str(), &info) != 0)
        return unexpected(fromErrno(errno, m_root));
    // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000. The cast comes first so that the product is computed in
    // 64 bits.
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize);
}

std::string FolderTransport::describe() const
{
    return m_root.string();
}

// Returns a message to show the user, or nothing when the store may go ahead. Nothing does not
// prove that the folder is usable, as some failures are left for later calls to report.
std::optional<std::string> prepareStoreFolder(fs::path folder, bool mayCreate)
{
    // With a trailing slash the last component is empty and parent_path would give the folder
    // itself: /a/b/ becomes /a/b, so that the parent checked below is /a.
    if (folder.has_parent_path() && folder.filename().empty())
        folder = folder.parent_path();
    const std::string named = "La cartella dei dati sincronizzati «" + folder.string() + "»";
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode))
            return named + " non è una cartella: scegline un'altra nelle impostazioni.";
        return std::nullopt;
    }
    // Any other failure (no permission, a share that does not answer) is the store's to report.
    if (errno != ENOENT && errno != ENOTDIR)
        return std::nullopt;
    struct stat parent {};
    // The folder is made only directly inside an existing folder owned by this user. Below a mount
    // point that belongs to root nothing is created, and missing levels further up are not filled
    // in.
    const bool parentIsOurs = ::stat(folder.parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
                              parent.st_uid == ::geteuid();
    if (mayCreate && parentIsOurs) {
        if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
            return std::nullopt;
        return named + " non si può creare: " + systemErrorText(errno) + ".";
    }
    if (mayCreate)
        return named + " non esiste e non si può creare qui: creala o scegline un'altra nelle impostazioni.";
    return named + " non esiste: se è su un disco o una condivisione, collegali; altrimenti scegline un'altra nelle "
                   "impostazioni.";
}

} // namespace pelmar
