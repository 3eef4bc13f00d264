// AppPaths: every folder and file the system keeps on disk, folder creation with owner-only
// permissions, the atomic JSON writer, and the per-user runtime folder of sockets.
//
// Roots follow the XDG base directories: data in $XDG_DATA_HOME/Pelmar, settings in
// $XDG_CONFIG_HOME/Pelmar, caches in $XDG_CACHE_HOME/Pelmar. PELMAR_HOME=<root> replaces all
// three with <root>/data, <root>/config and <root>/cache (tests, portable use).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace pelmar::AppPaths {

namespace fs = std::filesystem;

// Also the service of the secrets.
inline constexpr std::string_view bundleIdentifier = "com.corvatinelo.pelmar";

// When set, replaces the support folder for every location inside it (not the runtime folder).
std::optional<fs::path> supportFolderOverride();
void setSupportFolderOverride(std::optional<fs::path> folder);

// A relative PELMAR_HOME is made absolute against the current folder, in the environment itself
// (so that the programs started from here, which may run elsewhere, read the same folder); the
// Italian text of why it cannot be, when the current folder cannot be read. Called once at the
// start of each program, before any location is asked for and before any thread starts.
std::optional<std::string> settleHomeVariable();

// The getters compute their location anew on each call and create nothing.
fs::path supportFolder();
fs::path configFolder();
fs::path cacheFolder();
fs::path libraryFile();
fs::path monitorDatabase();
fs::path iconsFolder();
fs::path queryDatabase();
fs::path cloudSyncLedger();
fs::path settingsFile();

// $XDG_RUNTIME_DIR/pelmar when XDG_RUNTIME_DIR is an absolute path, else /tmp/pelmar-<uid>:
// where ssh control sockets and the program's own sockets live.
fs::path controlFolder();

// Creates the folder and every missing parent with permissions 0700; an existing folder is
// left as it is.
Result<fs::path, Error> createFolder(const fs::path &folder);

// The control folder made safe to put sockets in (see prepareRuntimeFolder).
Result<fs::path, Error> prepareControlFolder();

// Makes `folder` a real folder (not a link) owned by this user with mode 0700: a missing one is
// created; one of ours with other permissions is removed and created afresh (another user may
// have planted entries in it); a link, a non-folder or a folder of another user is refused.
Result<fs::path, Error> prepareRuntimeFolder(const fs::path &folder);

// Files from outside (share files, imported files) are read only up to this size.
inline constexpr std::size_t outsideFileLimit = std::size_t{16} << 20;

// A file from outside opened for reading without waiting (a FIFO or a device handed in as a file
// would block the reader for ever): only a regular file is kept; the descriptor is the caller's.
Result<int, Error> openOutsideFile(const fs::path &file);

// The whole content of a regular file from outside; a file larger than `limit` (or one that grows
// past it while being read) is refused with a text before it is read whole.
Result<std::string, Error> readOutsideFile(const fs::path &file, std::size_t limit = outsideFileLimit);

// Writes `bytes` to `destination` so that a reader sees the old content or the new one whole:
// a temporary file beside it, flushed to disk, then renamed over it. The parent folder is
// created as above. The one way the user's data reaches a file: it is created owner-only (0600)
// from the start whatever the umask; only a file the user makes for elsewhere (an export, a
// program installed for the shell) passes `ownerOnly` false and gets the umask's permissions.
Status writeFileAtomically(const fs::path &destination, std::string_view bytes, bool ownerOnly = true);

// What identifies a file's content without reading it: which file it is, its size, and when its
// bytes and its entry last changed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    bool operator==(const FileIdentity &) const = default;
};
// Of the file or what its link names; none when there is nothing.
std::optional<FileIdentity> fileIdentity(const fs::path &file);

struct CheckedReplace {
    std::optional<fs::path> kept; // where what was replaced went, when it was not the one expected
    FileIdentity written;         // the file as this write left it
};
// Writes `bytes` to `destination` as writeFileAtomically does (owner-only), for a writer that
// must never write over what it did not read: the new file takes the place of the one there in
// one exchange, and the one it replaced is removed only when it is `expected` (none: no file
// was there); otherwise it is moved to the name `keepName` gives. `written` is taken of the file
// written itself, so that a write by another program after it can never be taken for it.
Result<CheckedReplace, Error> replaceFileChecked(const fs::path &destination, std::string_view bytes,
                                                 const std::optional<FileIdentity> &expected,
                                                 const std::function<fs::path()> &keepName);

// For a file another library writes in place (an SQLite database): creates it owner-only when
// missing, and takes group and other permissions off it and off its "-wal", "-shm" and
// "-journal" companions when they are this user's (SQLite gives those the database's own).
void keepOwnerOnly(const fs::path &file);

// Removes what writeFileAtomically leaves beside `destination` when the process ends mid-write:
// regular files of this user named after it (".<name>.tmp-" and eight letters or digits) that
// were last changed more than a minute ago, so that a write still in progress is never touched.
// Failures are ignored.
void removeStaleTemporaries(const fs::path &destination);

enum class JsonStyle {
    pretty,  // two-space indentation, keys sorted (the library file, share files)
    compact, // one line (quick connections, the change log, the default coder form)
};

Status writeJSON(const Json &value, const fs::path &destination, JsonStyle style, bool ownerOnly = true);
Status writeJSON(const OrderedJson &value, const fs::path &destination, bool ownerOnly = true);

} // namespace pelmar::AppPaths
