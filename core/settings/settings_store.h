// SettingsStore: the typed user settings in "settings.json" (written atomically after each change):
// registered defaults, stored values told apart from defaults, text/number/bool/JSON values and
// change observers. Any thread may call it; observers run on the calling thread after the change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/paths/app_paths.h"

namespace pelmar {

class SettingsStore {
public:
    using Observer = std::function<void(const std::string &key)>;

    // Loads the file. A missing file is an empty store; one that cannot be read or decoded is
    // moved aside to "settings-unreadable-<stamp>.json" beside it (so that no write replaces it)
    // and the problem kept.
    explicit SettingsStore(std::filesystem::path file);

    // Defaults answer for keys that have no stored value; registering again merges.
    void registerDefaults(const std::map<std::string, Json> &defaults);

    // The values a numeric setting can take (what its page offers): number() and integer() give a
    // stored value outside them as the nearest bound, and a stored value that is no finite number
    // as the default.
    struct Range {
        double lowest = 0;
        double highest = 0;
    };
    void registerRanges(const std::map<std::string, Range> &ranges);

    // The stored value, else the registered default, else absent.
    std::optional<Json> value(const std::string &key) const;
    bool isStored(const std::string &key) const;
    std::optional<Json> storedValue(const std::string &key) const;
    std::optional<Json> defaultValue(const std::string &key) const;

    // Typed reads of value(): absent when there is none or it has another type. A numeric
    // setting with a range reads within it, and as its default when the stored value is not a
    // finite number.
    std::optional<std::string> text(const std::string &key) const;
    std::optional<std::int64_t> integer(const std::string &key) const;
    std::optional<double> number(const std::string &key) const;
    std::optional<bool> boolean(const std::string &key) const;

    // Stores the value (null removes it) and writes the file. A failed write keeps the value for
    // this run and returns the problem.
    Status set(const std::string &key, Json value);
    Status remove(const std::string &key);

    // `key` empty: every change. Returns a token for removeObserver().
    int observe(const std::string &key, Observer observer);
    void removeObserver(int token);

    // The last save problem as user text, else the load problem.
    std::optional<std::string> lastProblem() const;
    const std::filesystem::path &file() const { return m_file; }

    // Reads the file again when another program changed it since this store last read or wrote
    // it; true when it did. Every change calls it first, so that a change lands on the file as it
    // is now and never writes over what it did not read.
    bool reloadIfChangedOutside();

private:
    // Under the lock: the file read again when it changed; the keys whose value changed.
    std::vector<std::string> reloadLocked(bool &reloaded);
    Status write(std::unique_lock<std::mutex> &lock);
    // Writes the file after a change of `key`, then tells the observers outside the lock when its
    // effective value is not `before` any more.
    Status writeAndNotify(std::unique_lock<std::mutex> &lock, const std::string &key,
                          const std::optional<Json> &before, std::vector<std::string> outside);
    void notify(const std::vector<std::string> &keys);
    std::optional<Json> effective(const std::string &key) const;
    // The numeric value of `key` as every reader sees it (range and default applied), under the lock.
    std::optional<double> checkedNumber(const std::string &key) const;

    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    std::map<std::string, Json> m_stored;
    std::map<std::string, Json> m_defaults;
    std::map<std::string, Range> m_ranges;
    std::map<int, std::pair<std::string, Observer>> m_observers;
    int m_nextToken = 1;
    std::optional<std::string> m_loadProblem;
    std::optional<std::string> m_saveProblem;
    // The file as last read or written here; none when there was none.
    std::optional<AppPaths::FileIdentity> m_stamp;
};

} // namespace pelmar
