// ChangeLog: the store of applied data edits, one compact JSON file per saved connection
// (<support folder>/ChangeLog/<UUID>.json, newest entry first, 0600 in a 0700 folder). Each
// database of a connection keeps its 100 newest entries of the last 30 days. Usable from any
// thread: every operation holds one non-recursive lock from its first read of the cache to its
// last update, file access included, so concurrent records never lose each other's entries. A
// file that does not decode is moved aside ("<UUID>-unreadable-<time>.json") when first read.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/changelog/change_log_entry.h"

namespace pelmar {

class ChangeLog {
public:
    static constexpr std::int64_t maxAgeSeconds = 2'592'000; // 30 days
    static constexpr std::size_t maxEntriesPerDatabase = 100;

    // The one instance used everywhere.
    static ChangeLog &shared();

    // An empty cache; files are read at the first operation that needs them.
    ChangeLog() = default;
    ChangeLog(const ChangeLog &) = delete;
    ChangeLog &operator=(const ChangeLog &) = delete;

    // The connection's entries, newest first, as read or last written. No pruning happens here.
    std::vector<ChangeLogEntry> entries(const Uuid &connectionID);
    // Stores a new entry at the front of its connection's list, then prunes and writes the file.
    void record(const ChangeLogEntry &entry);
    // Sets undoneAt of the entry with the same id in its connection's list to now, then prunes
    // and writes; nothing is written when there is no such entry.
    void markUndone(const ChangeLogEntry &entry);

    // The entries of connections that took another id (the first merge keeps a connection under
    // the cloud's id) follow them: each `from`'s entries join `to`'s, newest first, and the file of
    // `from` goes only once `to`'s holds them. A file that could not be read is left as it is.
    void follow(const std::map<Uuid, Uuid> &moves);

    static std::filesystem::path fileURL(const Uuid &connectionID);

    // Drops entries older than 30 days and those beyond the 100 newest of each database, writes
    // the kept list and returns it, whether or not the write succeeded. Called with the lock held;
    // it takes no lock itself.
    std::vector<ChangeLogEntry> pruneAndWrite(const std::vector<ChangeLogEntry> &entries, const Uuid &connectionID);

private:
    // The cached list, read from the file first when there is none. Called with the lock held.
    std::vector<ChangeLogEntry> &listLocked(const Uuid &connectionID);
    // The connection's file replaced by `entries`; false when it is kept or was not written.
    bool writeLocked(const std::vector<ChangeLogEntry> &entries, const Uuid &connectionID);

    std::mutex m_lock;
    std::unordered_map<Uuid, std::vector<ChangeLogEntry>> m_cache;
    // Connections whose file could not be read or moved aside: it is kept, never written over.
    std::unordered_set<Uuid> m_keptFiles;
};

} // namespace pelmar
