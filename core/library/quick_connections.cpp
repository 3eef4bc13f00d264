// The recent quick connections: load, the endpoint rule, the cap and the file.
#include "core/library/quick_connections.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/paths/app_paths.h"

namespace pelmar {

// Keeps a list of recent connections, newest first, and rewrites the whole file each time the list
// changes. Passwords sit in a separate map keyed by record id, so they never reach the JSON, and a
// record that leaves the list takes its password with it. An endpoint seen again keeps its earlier
// id, which is what links it to the password already held. Loading is all or nothing: records
// gather in a local vector and one that does not decode leaves the list empty.
QuickConnections::QuickConnections(std::filesystem::path file) : m_file(std::move(file))
{
    auto bytes = AppPaths::readOutsideFile(m_file);
    if (!bytes)
        return;
    auto document = parseJSON(*bytes);
    if (!document || !document->is_array())
        return;
    std::vector<ConnectionProfile> items;
    for (const auto &record : *document) {
        auto profile = ConnectionProfile::fromJson(record, JsonDateForm::iso8601);
        if (!profile)
            return;
        items.push_back(std::move(*profile));
    }
    m_items = std::move(items);
}

// Compares exactly, and leaves out id and last connection date, so two records differing only in
// those are one endpoint. A socket path that is absent and one that is an empty string count as
// equal.
bool QuickConnections::sameEndpoint(const ConnectionProfile &a, const ConnectionProfile &b)
{
    return a.engine == b.engine && a.host == b.host && a.effectivePort() == b.effectivePort() &&
           a.username == b.username && a.database == b.database && a.filePath == b.filePath &&
           a.socketPath.value_or(std::string()) == b.socketPath.value_or(std::string());
}

ConnectionProfile QuickConnections::remember(const ConnectionProfile &profile,
                                             const std::optional<std::string> &password, bool keepsEarlierPassword)
{
    ConnectionProfile copy = profile;
    // Remembering is not connecting: the date of the last connection is the earlier record's (none
    // for a new one) until markConnected() says the window opened it.
    copy.lastConnectedAt.reset();
    const auto earlier = std::find_if(m_items.begin(), m_items.end(),
                                      [&](const ConnectionProfile &item) { return sameEndpoint(item, profile); });
    // The id and date are copied out before the erase, because erasing invalidates `earlier`.
    if (earlier != m_items.end()) {
        copy.id = earlier->id;
        copy.lastConnectedAt = earlier->lastConnectedAt;
        std::erase_if(m_items, [&](const ConnectionProfile &item) { return item.id == copy.id; });
    }
    copy.savesPassword = false;
    copy.isMonitored = false;
    copy.syncsWithICloud = false;
    m_items.insert(m_items.begin(), copy);
    // With 20 stored and a new endpoint inserted the size is 21, so the oldest goes, along with
    // its password.
    while (m_items.size() > limit) {
        m_passwords.erase(m_items.back().id);
        m_items.pop_back();
    }
    // A password that is present but empty still counts as given and replaces the earlier one.
    if (password)
        m_passwords[copy.id] = *password;
    else if (!keepsEarlierPassword)
        m_passwords.erase(copy.id);
    save();
    return copy;
}

void QuickConnections::remove(const Uuid &id)
{
    std::erase_if(m_items, [&](const ConnectionProfile &item) { return item.id == id; });
    m_passwords.erase(id);
    save();
}

std::optional<ConnectionProfile> QuickConnections::profile(const Uuid &id) const
{
    for (const auto &item : m_items)
        if (item.id == id)
            return item;
    return std::nullopt;
}

std::optional<std::string> QuickConnections::password(const Uuid &id) const
{
    if (const auto found = m_passwords.find(id); found != m_passwords.end())
        return found->second;
    return std::nullopt;
}

void QuickConnections::setPassword(const Uuid &id, std::string password)
{
    // An id that is not in the list is ignored, so no password is kept without a record whose
    // removal would clear it.
    if (profile(id))
        m_passwords[id] = std::move(password);
}

void QuickConnections::markConnected(const Uuid &id)
{
    const auto found =
        std::find_if(m_items.begin(), m_items.end(), [&](const ConnectionProfile &item) { return item.id == id; });
    if (found == m_items.end())
        return;
    // Copied before the erase, which invalidates `found`; the record then returns at the front.
    ConnectionProfile item = *found;
    m_items.erase(found);
    item.lastConnectedAt = Timestamp::now().wholeSeconds();
    m_items.insert(m_items.begin(), std::move(item));
    save();
}

void QuickConnections::save() const
{
    Json array = Json::array();
    for (const auto &item : m_items)
        array.push_back(item.toJson(JsonDateForm::iso8601));
    const Status written = AppPaths::writeJSON(array, m_file, AppPaths::JsonStyle::compact);
    if (written)
        m_saveProblem.reset();
    else
        m_saveProblem = "Le connessioni recenti non sono state salvate: " + errorMessage(written.error());
}

} // namespace pelmar
