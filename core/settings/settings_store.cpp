// SettingsStore: load with rescue, typed reads, atomic writes, observers.
#include "core/settings/settings_store.h"

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "core/base/timestamp.h"
#include "core/paths/app_paths.h"

namespace pelmar {

namespace {

// Keeps settings as stored values laid over registered defaults, and mirrors the stored ones to a
// JSON file that other programs may also change. A change first takes in what changed in the file,
// then alters the values in memory, writes the whole file and tells the observers. One mutex
// guards the state; methods that rely on the caller's lock do not take it again, and observers are
// called only after it is released. The file identity last read or written tells an outside change
// from the store's own.
std::string stampForFileName()
{
    std::string stamp = Timestamp::now().iso8601(); // 2026-03-01T12:30:05Z
    std::string compact;
    // Leaves only characters that suit a file name: the stamp above becomes 2026-03-01-123005.
    for (char c : stamp)
        if (c != ':' && c != 'Z')
            compact.push_back(c == 'T' ? '-' : c);
    return compact;
}

// A name beside `file` starting with `stem` that no file has yet.
std::filesystem::path freeName(const std::filesystem::path &file, const std::string &stem)
{
    std::filesystem::path candidate = file.parent_path() / (stem + ".json");
    std::error_code error;
    // The plain name is tried first and the numbering starts at 2: stem.json, stem-2.json,
    // stem-3.json.
    for (int n = 2; std::filesystem::exists(candidate, error) && n < 1000; ++n)
        candidate = file.parent_path() / (stem + "-" + std::to_string(n) + ".json");
    return candidate;
}

// The settings of the file: absent when there is no file; an error when it cannot be read or
// does not decode as an object.
struct FileSettings {
    // With both flags false, something is there but could not be read or decoded; callers must
    // treat that differently from a missing file, because there is content to keep.
    bool missing = false;
    bool readable = false;
    std::map<std::string, Json> values;
    std::optional<AppPaths::FileIdentity> stamp;
};

FileSettings readSettings(const std::filesystem::path &file)
{
    FileSettings out;
    std::string bytes;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // ENOTDIR means that a part of the path above the file is not a folder, so the file cannot
    // exist either. Other open errors fall through as unreadable.
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        out.missing = true;
        return out;
    }
    bool read = fd >= 0;
    if (read) {
        // The identity of what is read, taken before the read: a change during it shows at the next check.
        out.stamp = AppPaths::fileIdentity(file);
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                // Zero is the end of the file and a negative count is an error; after an error the
                // bytes read so far are not parsed.
                read = count == 0;
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fd);
    }
    // A file that cannot be read (no permission, a folder in its place) is kept like one that
    // does not decode.
    auto parsed = read ? parseJSON(bytes) : Result<Json, JsonError>(unexpected(JsonError{}));
    if (parsed && parsed->is_object()) {
        out.readable = true;
        // A null in the file counts as not stored, so the default shows through, just as set()
        // with null removes the key.
        for (auto it = parsed->begin(); it != parsed->end(); ++it)
            if (!it->is_null())
                out.values[it.key()] = *it;
    }
    return out;
}

} // namespace

// Loads the file once. A missing file leaves the store empty without a problem to report; an
// unreadable one is renamed aside, and m_stamp stays unset because nothing was taken from it.
SettingsStore::SettingsStore(std::filesystem::path file) : m_file(std::move(file))
{
    AppPaths::removeStaleTemporaries(m_file);
    FileSettings read = readSettings(m_file);
    if (read.missing)
        return;
    if (read.readable) {
        m_stored = std::move(read.values);
        m_stamp = read.stamp;
        return;
    }
    // Keep the unreadable file: the next write would otherwise replace it.
    const auto aside = m_file.parent_path() / ("settings-unreadable-" + stampForFileName() + ".json");
    std::error_code error;
    std::filesystem::rename(m_file, aside, error);
    m_loadProblem = error ? "Le impostazioni non sono leggibili e non è stato possibile metterle da parte: " +
                                systemErrorText(error.value())
                          : "Le impostazioni non erano leggibili: il file è stato conservato come «" +
                                aside.filename().string() + "».";
}

// The caller holds m_mutex. Returns the keys whose effective value changed, for the caller to pass
// to notify() once unlocked; `reloaded` is true whenever the identity differed, even if no value
// did.
std::vector<std::string> SettingsStore::reloadLocked(bool &reloaded)
{
    reloaded = false;
    const auto now = AppPaths::fileIdentity(m_file);
    if (now == m_stamp)
        return {};
    reloaded = true;
    FileSettings read = readSettings(m_file);
    if (read.missing) {
        // Removed by hand: what is here is written again at this change.
        m_stamp.reset();
        return {};
    }
    if (!read.readable) {
        // Unreadable as it is now: it is kept aside by the checked write, never replaced.
        return {};
    }
    std::vector<std::string> changed;
    // Keys from both sides are needed: one that was dropped outside falls back to its default, and
    // one that is new there may hide a default.
    std::set<std::string> keys;
    for (const auto &[key, value] : m_stored)
        keys.insert(key);
    for (const auto &[key, value] : read.values)
        keys.insert(key);
    // Must be filled before m_stored is replaced. Effective values are compared rather than stored
    // ones: if a stored 5 disappears and the default is also 5, nothing is reported.
    std::map<std::string, std::optional<Json>> before;
    for (const std::string &key : keys)
        before[key] = effective(key);
    m_stored = std::move(read.values);
    m_stamp = read.stamp;
    for (const std::string &key : keys)
        if (effective(key) != before[key])
            changed.push_back(key);
    return changed;
}

bool SettingsStore::reloadIfChangedOutside()
{
    bool reloaded = false;
    std::vector<std::string> changed;
    {
        std::lock_guard lock(m_mutex);
        changed = reloadLocked(reloaded);
    }
    // Outside the locked block, since notify() takes the same mutex.
    notify(changed);
    return reloaded;
}

// Ranges act when a number is read; the stored values and the file stay as they are.
void SettingsStore::registerRanges(const std::map<std::string, Range> &ranges)
{
    std::lock_guard lock(m_mutex);
    for (const auto &[key, range] : ranges)
        m_ranges[key] = range;
}

// Observers hear only of keys whose effective value moved: a new default under a stored value
// changes nothing they can see.
void SettingsStore::registerDefaults(const std::map<std::string, Json> &defaults)
{
    std::vector<std::string> changed;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &[key, value] : defaults) {
            const auto before = effective(key);
            m_defaults[key] = value;
            if (effective(key) != before)
                changed.push_back(key);
        }
    }
    notify(changed);
}

// The caller holds m_mutex. A stored value wins over the default whatever its type; the typed
// reads decide what to do with a wrong one.
std::optional<Json> SettingsStore::effective(const std::string &key) const
{
    if (auto it = m_stored.find(key); it != m_stored.end())
        return it->second;
    if (auto it = m_defaults.find(key); it != m_defaults.end())
        return it->second;
    return std::nullopt;
}

std::optional<Json> SettingsStore::value(const std::string &key) const
{
    std::lock_guard lock(m_mutex);
    return effective(key);
}

bool SettingsStore::isStored(const std::string &key) const
{
    std::lock_guard lock(m_mutex);
    return m_stored.count(key) > 0;
}

std::optional<Json> SettingsStore::storedValue(const std::string &key) const
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_stored.find(key); it != m_stored.end())
        return it->second;
    return std::nullopt;
}

std::optional<Json> SettingsStore::defaultValue(const std::string &key) const
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_defaults.find(key); it != m_defaults.end())
        return it->second;
    return std::nullopt;
}

// A stored value of another type gives absent and does not fall back to the default: a stored 5
// over a default "x" reads as nothing.
std::optional<std::string> SettingsStore::text(const std::string &key) const
{
    auto found = value(key);
    if (!found || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The caller holds m_mutex. Without a range, the effective value must itself be a finite number.
// With one, an unusable stored value gives way to the default and the result is clamped: for a
// range of 8 to 72 and a default of 13, a stored 100 reads as 72 and a stored "big" as 13. The
// lowest bound must not exceed the highest, as std::clamp requires.
std::optional<double> SettingsStore::checkedNumber(const std::string &key) const
{
    const auto finite = [](const std::optional<Json> &value) -> std::optional<double> {
        if (!value || !value->is_number())
            return std::nullopt;
        const double number = value->get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    };
    const auto range = m_ranges.find(key);
    if (range == m_ranges.end())
        return finite(effective(key));
    std::optional<double> number;
    if (auto stored = m_stored.find(key); stored != m_stored.end())
        number = finite(stored->second);
    if (!number)
        if (auto fallback = m_defaults.find(key); fallback != m_defaults.end())
            number = finite(fallback->second);
    if (!number)
        return std::nullopt;
    return std::clamp(*number, range->second.lowest, range->second.highest);
}

std::optional<std::int64_t> SettingsStore::integer(const std::string &key) const
{
    std::lock_guard lock(m_mutex);
    if (m_ranges.count(key)) {
        const auto number = checkedNumber(key);
        if (!number)
            return std::nullopt;
        // Rounds to the nearest integer, halves away from zero: 12.5 becomes 13.
        return static_cast<std::int64_t>(std::llround(*number));
    }
    auto found = effective(key);
    if (!found)
        return std::nullopt;
    // JsonReader reads members of an object, so the bare value is wrapped under a key; a failed
    // conversion gives absent instead of an error.
    Json holder = Json::object();
    holder["v"] = *found;
    JsonReader reader(holder);
    auto number = reader.optional<std::int64_t>("v");
    return reader.ok() ? number : std::nullopt;
}

std::optional<double> SettingsStore::number(const std::string &key) const
{
    std::lock_guard lock(m_mutex);
    return checkedNumber(key);
}

std::optional<bool> SettingsStore::boolean(const std::string &key) const
{
    auto found = value(key);
    if (!found || !found->is_boolean())
        return std::nullopt;
    return found->get<bool>();
}

Status SettingsStore::set(const std::string &key, Json value)
{
    if (value.is_null())
        return remove(key);
    std::unique_lock lock(m_mutex);
    // Another program's change of the file is read first, so that this change lands on it.
    bool reloaded = false;
    std::vector<std::string> outside = reloadLocked(reloaded);
    // Taken after the reload, so it already holds the outside value and the comparison later sees
    // this change alone.
    const auto before = effective(key);
    const auto stored = m_stored.find(key);
    // Nothing to write, but outside changes picked up by the reload must still be announced. Only
    // the stored value counts here: a value equal to the default is stored and written.
    if (stored != m_stored.end() && stored->second == value) {
        lock.unlock();
        notify(outside);
        return {};
    }
    m_stored[key] = std::move(value);
    return writeAndNotify(lock, key, before, std::move(outside));
}

Status SettingsStore::remove(const std::string &key)
{
    std::unique_lock lock(m_mutex);
    bool reloaded = false;
    std::vector<std::string> outside = reloadLocked(reloaded);
    if (m_stored.count(key) == 0) {
        lock.unlock();
        notify(outside);
        return {};
    }
    // Read before the erase; afterwards the default, if there is one, becomes the effective value.
    const auto before = effective(key);
    m_stored.erase(key);
    return writeAndNotify(lock, key, before, std::move(outside));
}

// Takes over the caller's lock and releases it between the write and the notification. The value
// in memory stays changed when the write fails, so observers are told either way and the returned
// status carries the failure.
Status SettingsStore::writeAndNotify(std::unique_lock<std::mutex> &lock, const std::string &key,
                                     const std::optional<Json> &before, std::vector<std::string> outside)
{
    // Keeps the key from being listed twice: if another program made it 5 and this change makes it
    // 7, observers are called once and read 7.
    if (effective(key) != before && std::find(outside.begin(), outside.end(), key) == outside.end())
        outside.push_back(key);
    Status written = write(lock);
    lock.unlock();
    notify(outside);
    return written;
}

// The unnamed parameter makes the caller show that it holds the lock.
Status SettingsStore::write(std::unique_lock<std::mutex> &)
{
    // Only stored values go to the file; defaults stay in memory, so a later change of a default
    // still reaches users who never set the key.
    Json document = Json::object();
    for (const auto &[key, value] : m_stored)
        document[key] = value;
    // A folder in the file's place is never moved: the plain write fails on it and says so.
    std::error_code folderError;
    if (std::filesystem::is_directory(m_file, folderError)) {
        Status failed = AppPaths::writeJSON(document, m_file, AppPaths::JsonStyle::pretty);
        if (!failed) {
            m_saveProblem = errorMessage(failed.error());
            return failed;
        }
    }
    // What is replaced must be what this store last read or wrote: a file changed or made by
    // another program in the instant since (or one that no longer reads) is kept beside it.
    const auto written = AppPaths::replaceFileChecked(m_file, prettyJSON(document), m_stamp, [&] {
        return freeName(m_file, "settings-outside-" + stampForFileName());
    });
    if (!written) {
        m_saveProblem = errorMessage(written.error());
        return unexpected(written.error());
    }
    // Records the store's own write, so that the next reload does not take it for an outside
    // change.
    m_stamp = written->written;
    // The save itself succeeded here, so the kept copy is reported through lastProblem() and not
    // as a failure. A later write that keeps nothing clears the message.
    if (written->kept)
        m_saveProblem = "«" + m_file.filename().string() +
                        "» era stato cambiato fuori da Pelmar durante la modifica: quella versione è stata conservata "
                        "in " +
                        written->kept->filename().string() + ".";
    else
        m_saveProblem.reset();
    return {};
}

int SettingsStore::observe(const std::string &key, Observer observer)
{
    std::lock_guard lock(m_mutex);
    // Tokens count up and are not handed out again after a removal, so an old token cannot remove
    // a newer observer.
    const int token = m_nextToken++;
    m_observers[token] = {key, std::move(observer)};
    return token;
}

void SettingsStore::removeObserver(int token)
{
    std::lock_guard lock(m_mutex);
    m_observers.erase(token);
}

// Must be called without m_mutex held. The observers are copied under the lock and called outside
// it, so they may read or change settings and add or remove observers; one removed meanwhile can
// still get its call from the copy.
void SettingsStore::notify(const std::vector<std::string> &keys)
{
    if (keys.empty())
        return;
    std::vector<std::pair<std::string, Observer>> observers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &[token, entry] : m_observers)
            observers.push_back(entry);
    }
    // An observer registered with an empty key hears of every changed key, with one call for each.
    for (const std::string &key : keys)
        for (const auto &[watched, observer] : observers)
            if (watched.empty() || watched == key)
                observer(key);
}

std::optional<std::string> SettingsStore::lastProblem() const
{
    std::lock_guard lock(m_mutex);
    // A save problem hides the load problem, which shows again once a write has cleared the
    // former.
    return m_saveProblem ? m_saveProblem : m_loadProblem;
}

} // namespace pelmar
