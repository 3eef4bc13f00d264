// SettingsStore: load with rescue, typed reads, atomic writes, observers.
#include "core/settings/settings_store.h"

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/base/timestamp.h"
#include "core/paths/app_paths.h"

namespace pelmar {

namespace {

std::string stampForFileName()
{
    std::string stamp = Timestamp::now().iso8601(); // 2026-03-01T12:30:05Z
    std::string compact;
    for (char c : stamp)
        if (c != ':' && c != 'Z')
            compact.push_back(c == 'T' ? '-' : c);
    return compact;
}

} // namespace

SettingsStore::SettingsStore(std::filesystem::path file) : m_file(std::move(file))
{
    AppPaths::removeStaleTemporaries(m_file);
    std::string bytes;
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR))
        return;
    bool read = fd >= 0;
    if (read) {
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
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
        for (auto it = parsed->begin(); it != parsed->end(); ++it)
            if (!it->is_null())
                m_stored[it.key()] = *it;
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

void SettingsStore::registerRanges(const std::map<std::string, Range> &ranges)
{
    std::lock_guard lock(m_mutex);
    for (const auto &[key, range] : ranges)
        m_ranges[key] = range;
}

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

std::optional<std::string> SettingsStore::text(const std::string &key) const
{
    auto found = value(key);
    if (!found || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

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
        return static_cast<std::int64_t>(std::llround(*number));
    }
    auto found = effective(key);
    if (!found)
        return std::nullopt;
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
    const auto before = effective(key);
    const auto stored = m_stored.find(key);
    if (stored != m_stored.end() && stored->second == value)
        return {};
    m_stored[key] = std::move(value);
    return writeAndNotify(lock, key, before);
}

Status SettingsStore::remove(const std::string &key)
{
    std::unique_lock lock(m_mutex);
    if (m_stored.count(key) == 0)
        return {};
    const auto before = effective(key);
    m_stored.erase(key);
    return writeAndNotify(lock, key, before);
}

Status SettingsStore::writeAndNotify(std::unique_lock<std::mutex> &lock, const std::string &key,
                                     const std::optional<Json> &before)
{
    const bool changed = effective(key) != before;
    Status written = write(lock);
    lock.unlock();
    if (changed)
        notify({key});
    return written;
}

Status SettingsStore::write(std::unique_lock<std::mutex> &)
{
    Json document = Json::object();
    for (const auto &[key, value] : m_stored)
        document[key] = value;
    Status written = AppPaths::writeJSON(document, m_file, AppPaths::JsonStyle::pretty);
    if (!written)
        m_saveProblem = errorMessage(written.error());
    else
        m_saveProblem.reset();
    return written;
}

int SettingsStore::observe(const std::string &key, Observer observer)
{
    std::lock_guard lock(m_mutex);
    const int token = m_nextToken++;
    m_observers[token] = {key, std::move(observer)};
    return token;
}

void SettingsStore::removeObserver(int token)
{
    std::lock_guard lock(m_mutex);
    m_observers.erase(token);
}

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
    for (const std::string &key : keys)
        for (const auto &[watched, observer] : observers)
            if (watched.empty() || watched == key)
                observer(key);
}

std::optional<std::string> SettingsStore::lastProblem() const
{
    std::lock_guard lock(m_mutex);
    return m_saveProblem ? m_saveProblem : m_loadProblem;
}

} // namespace pelmar
