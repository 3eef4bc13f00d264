// CloudTransport: the few file operations the cloud store needs from where it lives (a local
// folder, a WebDAV collection, memory in tests). Paths are relative to the store's root, made of
// "/"-separated components that the store builds itself; a back end refuses any other path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar {

// Promises: `kind` says what the caller may do about it; `detail` is the back end's own text
// (outside text, shown plain).
struct TransportError {
    enum class Kind {
        notFound,      // the path does not exist
        alreadyExists, // write-new met an existing file
        unreachable,   // no connection, name resolution, TLS or time-out
        denied,        // authentication or permission
        full,          // no space or quota left
        busy,          // locked or rate limited; try again later
        tooLarge,      // the file exceeds the read limit
        invalid,       // a path or reply the back end cannot accept
        failed,        // any other failure
    };

    Kind kind = Kind::failed;
    std::string detail;

    ErrorText text() const;
    bool operator==(const TransportError &) const = default;
};

struct TransportEntry {
    std::string name; // one component, never "." or ".."
    bool isFolder = false;
    std::uint64_t size = 0;
    // Of a file: what changes whenever its bytes may have (the back end's own word, compared only
    // for equality); empty when the back end tells nothing but the size.
    std::string version;

    bool operator==(const TransportEntry &) const = default;
};

// Promises of every back end: writeNew never replaces a file (a concurrent or earlier writer
// wins and the later one gets alreadyExists) and a reader sees a file whole or not at all; list
// leaves out hidden names (a leading "."), which is where back ends keep their temporary files;
// read never returns more than `limit` bytes (tooLarge instead); every call may be made from any
// thread.
class CloudTransport {
public:
    virtual ~CloudTransport() = default;

    // The entries of a folder; notFound when it does not exist.
    virtual Result<std::vector<TransportEntry>, TransportError> list(std::string_view folder) = 0;
    virtual Result<std::string, TransportError> read(std::string_view file, std::size_t limit) = 0;
    // Creates `file` with `bytes`; its folder must exist.
    virtual Result<void, TransportError> writeNew(std::string_view file, std::string_view bytes) = 0;
    // Removes a file, or a folder with everything in it; a missing path is not an error.
    virtual Result<void, TransportError> remove(std::string_view path) = 0;
    // Creates a folder whose parent exists; an existing folder is not an error.
    virtual Result<void, TransportError> makeFolder(std::string_view folder) = 0;
    // Bytes still free for the store, when the back end can tell.
    virtual Result<std::optional<std::uint64_t>, TransportError> freeSpace() = 0;
    // True when new files can appear at any moment without a request of ours (a folder kept in
    // sync by another program): the engine then watches it for new operation files.
    virtual bool isWatchable() const { return false; }
    // Where the back end can tell at once that files appeared or went (inotify on a local folder),
    // `changed` is called from a thread of its own after each such change, until it is set again
    // (none: no calls after this returns). A watcher that cannot be had leaves polling to the caller.
    virtual void setChangeListener(std::function<void()> changed) { (void)changed; }
    // Ends the requests running now as soon as the back end can (a stalled server must not hold
    // a quit); later requests run as usual. From any thread.
    virtual void cancelRunning() {}
    // A short text naming the location for the user ("/home/anna/Cloud", "https://…").
    virtual std::string describe() const = 0;
};

// Checks a store path: non-empty "/"-separated components of letters, digits, "-", "_", "."
// (no leading "." or "-", no "..", at most 128 bytes each).
bool isValidTransportPath(std::string_view path);

} // namespace pelmar
