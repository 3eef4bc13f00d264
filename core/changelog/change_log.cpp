// The change log's file reading, pruning and writing under one lock.
#include "core/changelog/change_log.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "core/paths/app_paths.h"

namespace pelmar {
namespace {

// A missing, unreadable or undecodable file reads as an empty list; the file stays untouched
// until the next write replaces it.
std::vector<ChangeLogEntry> readFile(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return {};
    auto json = parseJSON(bytes.str());
    if (!json || !json->is_array())
        return {};
    std::vector<ChangeLogEntry> entries;
    entries.reserve(json->size());
    for (const Json &item : *json) {
        auto entry = changeLogEntryFromJson(item);
        if (!entry)
            return {};
        entries.push_back(std::move(entry).value());
    }
    return entries;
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
    return m_cache.emplace(connectionID, readFile(fileURL(connectionID))).first->second;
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

    OrderedJson json = OrderedJson::array();
    for (const ChangeLogEntry &entry : kept)
        json.push_back(toJson(entry));
    const std::filesystem::path file = fileURL(connectionID);
    // A failure ends the write silently: the cache keeps the new list, and the file, replaced
    // atomically, holds either the previous or the new complete list.
    if (AppPaths::createFolder(file.parent_path()))
        (void)AppPaths::writeJSON(json, file, true); // 0600 from the start
    return kept;
}

} // namespace pelmar
