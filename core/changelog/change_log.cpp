// The change log's file reading, pruning and writing under one lock.
#include "core/changelog/change_log.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "core/paths/app_paths.h"

namespace pelmar {
namespace {

enum class FileState { read, missing, unreadable, undecodable };

struct ReadLog {
    FileState state = FileState::missing;
    std::vector<ChangeLogEntry> entries{};
};

// A missing file reads as an empty list; so do an unreadable and an undecodable one, told apart
// so that neither is ever written over.
ReadLog readFile(const std::filesystem::path &file)
{
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)))
        return {FileState::missing, {}};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {FileState::unreadable, {}};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return {FileState::unreadable, {}};
    auto json = parseJSON(bytes.str());
    if (!json || !json->is_array())
        return {FileState::undecodable, {}};
    std::vector<ChangeLogEntry> entries;
    entries.reserve(json->size());
    for (const Json &item : *json) {
        auto entry = changeLogEntryFromJson(item);
        if (!entry)
            return {FileState::undecodable, {}};
        entries.push_back(std::move(entry).value());
    }
    return {FileState::read, std::move(entries)};
}

// Moves an undecodable file aside as "<UUID>-unreadable-<time>.json" (copies it when the move
// fails); true once its content is safe or the file is gone.
bool moveAside(const std::filesystem::path &file)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error)))
        return true;
    std::string stamp = Timestamp::now().iso8601();
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    const std::string base = file.stem().string() + "-unreadable-" + stamp;
    fs::path aside = file.parent_path() / (base + ".json");
    for (int n = 2; fs::exists(fs::symlink_status(aside, error)); ++n)
        aside = file.parent_path() / (base + "-" + std::to_string(n) + ".json");
    fs::rename(file, aside, error);
    if (!error)
        return true;
    return fs::copy_file(file, aside, fs::copy_options::none, error) && !error;
}

} // namespace

ChangeLog &ChangeLog::shared()
{
    static ChangeLog log;
    return log;
}

std::filesystem::path ChangeLog::fileURL(const Uuid &connectionID)
{
    return AppPaths::supportFolder() / "ChangeLog" / (connectionID.text() + ".json");
}

std::vector<ChangeLogEntry> &ChangeLog::listLocked(const Uuid &connectionID)
{
    auto found = m_cache.find(connectionID);
    if (found != m_cache.end())
        return found->second;
    const std::filesystem::path file = fileURL(connectionID);
    AppPaths::removeStaleTemporaries(file);
    ReadLog read = readFile(file);
    // An undecodable file goes aside before anything is written in its place; one that cannot
    // be moved or read is kept and never written over.
    if (read.state == FileState::unreadable || (read.state == FileState::undecodable && !moveAside(file)))
        m_keptFiles.insert(connectionID);
    return m_cache.emplace(connectionID, std::move(read.entries)).first->second;
}

std::vector<ChangeLogEntry> ChangeLog::entries(const Uuid &connectionID)
{
    std::lock_guard guard(m_lock);
    return listLocked(connectionID);
}

void ChangeLog::record(const ChangeLogEntry &entry)
{
    std::lock_guard guard(m_lock);
    std::vector<ChangeLogEntry> &list = listLocked(entry.connectionID);
    std::vector<ChangeLogEntry> updated;
    updated.reserve(list.size() + 1);
    updated.push_back(entry);
    // Whole seconds, as the file keeps it, so that the cache and a fresh read agree.
    updated.front().date = entry.date.wholeSeconds();
    updated.insert(updated.end(), list.begin(), list.end());
    list = pruneAndWrite(updated, entry.connectionID);
}

void ChangeLog::markUndone(const ChangeLogEntry &entry)
{
    std::lock_guard guard(m_lock);
    std::vector<ChangeLogEntry> &list = listLocked(entry.connectionID);
    for (ChangeLogEntry &candidate : list) {
        if (candidate.id != entry.id)
            continue;
        // Whole seconds, as the file keeps it, so that the cache and a fresh read agree.
        candidate.undoneAt = Timestamp::now().wholeSeconds();
        list = pruneAndWrite(list, entry.connectionID);
        return;
    }
}

std::vector<ChangeLogEntry> ChangeLog::pruneAndWrite(const std::vector<ChangeLogEntry> &entries,
                                                     const Uuid &connectionID)
{
    const Timestamp cutoff(Timestamp::now().timePoint() - std::chrono::seconds(maxAgeSeconds));
    std::vector<ChangeLogEntry> kept;
    kept.reserve(entries.size());
    std::unordered_map<std::string, std::size_t> perDatabase;
    for (const ChangeLogEntry &entry : entries) {
        if (entry.date < cutoff)
            continue;
        std::size_t &count = perDatabase[entry.database];
        if (count >= maxEntriesPerDatabase)
            continue;
        ++count;
        kept.push_back(entry);
    }

    // A failure ends the write silently: the cache keeps the new list, and the file, replaced
    // atomically, holds either the previous or the new complete list.
    (void)writeLocked(kept, connectionID);
    return kept;
}

bool ChangeLog::writeLocked(const std::vector<ChangeLogEntry> &entries, const Uuid &connectionID)
{
    if (m_keptFiles.contains(connectionID))
        return false;
    OrderedJson json = OrderedJson::array();
    for (const ChangeLogEntry &entry : entries)
        json.push_back(toJson(entry));
    const std::filesystem::path file = fileURL(connectionID);
    return AppPaths::createFolder(file.parent_path()) && AppPaths::writeJSON(json, file, true); // 0600 from the start
}

void ChangeLog::follow(const std::map<Uuid, Uuid> &moves)
{
    std::lock_guard guard(m_lock);
    for (const auto &[from, to] : moves) {
        if (from == to)
            continue;
        // References into the cache stay valid while it grows.
        std::vector<ChangeLogEntry> &moving = listLocked(from);
        if (moving.empty() || m_keptFiles.contains(from))
            continue;
        std::vector<ChangeLogEntry> &staying = listLocked(to);
        std::vector<ChangeLogEntry> joined = staying;
        for (ChangeLogEntry entry : moving) {
            entry.connectionID = to;
            joined.push_back(std::move(entry));
        }
        std::stable_sort(joined.begin(), joined.end(),
                         [](const ChangeLogEntry &a, const ChangeLogEntry &b) { return b.date < a.date; });
        const std::vector<ChangeLogEntry> kept = pruneAndWrite(joined, to);
        // Written back from the file, so that only entries it holds leave the old one.
        m_cache.erase(to);
        if (listLocked(to).size() != kept.size())
            continue;
        std::error_code ignored;
        std::filesystem::remove(fileURL(from), ignored);
        moving.clear();
    }
}

} // namespace pelmar
