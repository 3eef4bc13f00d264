#include "app/library/connection_menu.h"

#include <algorithm>

#include "core/library/connection_url.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

namespace {

const ConnectionProfile *findConnection(const LibrarySnapshot &library, const Uuid &id)
{
    for (const ConnectionProfile &profile : library.connections)
        if (profile.id == id)
            return &profile;
    return nullptr;
}

const SSHHostProfile *findHost(const LibrarySnapshot &library, const std::optional<Uuid> &id)
{
    if (!id)
        return nullptr;
    for (const SSHHostProfile &host : library.hosts)
        if (host.id == *id)
            return &host;
    return nullptr;
}

QString counted(const char *word, std::size_t count)
{
    if (count < 2)
        return QString::fromUtf8(word);
    return QStringLiteral("%1 %2 database").arg(QString::fromUtf8(word), countText(count));
}

} // namespace

ConnectionMenu ConnectionMenu::build(const LibrarySnapshot &library, const std::vector<Uuid> &ids)
{
    using A = ConnectionMenuAction;
    ConnectionMenu menu;
    for (const Uuid &id : ids)
        if (std::find(menu.ids.begin(), menu.ids.end(), id) == menu.ids.end())
            menu.ids.push_back(id);

    bool allFavorites = true;
    for (const Uuid &id : menu.ids)
        if (const ConnectionProfile *profile = findConnection(library, id); profile && !profile->isFavorite) {
            allFavorites = false;
            break;
        }
    menu.favoriteValue = !allFavorites;

    const SSHHostProfile *server = nullptr;
    if (menu.ids.size() == 1)
        if (const ConnectionProfile *profile = findConnection(library, menu.ids.front())) {
            menu.profile = *profile;
            server = findHost(library, profile->sshHostID);
            if (server) {
                menu.serverID = server->id;
                menu.access = server->fileAccess(profile->fileAccessID);
            }
        }

    auto add = [&](A action, QString title = {}, bool enabled = true, bool destructive = false) {
        menu.entries.push_back({action, std::move(title), enabled, destructive});
    };
    add(A::open, counted("Apri", menu.ids.size()));
    if (menu.profile) {
        add(A::edit, QStringLiteral("Modifica"));
        add(A::duplicate, QStringLiteral("Duplica"));
        add(A::share, QStringLiteral("Condividi"));
        add(A::copyURL, QStringLiteral("Copia URL"));
    }
    add(A::separator);
    add(A::toggleFavorite, menu.favoriteValue ? QStringLiteral("Aggiungi ai preferiti") : QStringLiteral("Rimuovi dai preferiti"));
    if (server) {
        add(A::separator);
        add(A::siteAccess, menu.access ? QStringLiteral("Modifica utente SFTP") : QStringLiteral("Aggiungi utente SFTP"));
        add(A::openSite, QStringLiteral("Accedi via SFTP"), menu.access.has_value());
    }
    if (menu.profile)
        add(A::toggleMonitoring, menu.profile->isMonitored ? QStringLiteral("Smetti di monitorare") : QStringLiteral("Monitora"));
    add(A::separator);
    add(A::remove, counted("Elimina", menu.ids.size()), true, true);
    return menu;
}

const ConnectionMenuEntry *ConnectionMenu::entry(ConnectionMenuAction action) const
{
    for (const ConnectionMenuEntry &item : entries)
        if (item.action == action)
            return &item;
    return nullptr;
}

std::optional<SiteTarget> ConnectionMenu::siteTarget() const
{
    if (!serverID)
        return std::nullopt;
    return app::siteTarget(*serverID, access);
}

bool usesServerAccount(const SSHFileAccess &access)
{
    return trimmingSpacesAndTabs(access.username).empty();
}

SiteTarget siteTarget(const Uuid &serverID, const std::optional<SSHFileAccess> &access)
{
    if (access && !usesServerAccount(*access))
        return {SiteTarget::Kind::accessWindow, access->id};
    return {SiteTarget::Kind::serverFiles, serverID};
}

QString copiedURL(const ConnectionProfile &profile)
{
    return QString::fromStdString(ConnectionURL::string(profile, std::nullopt));
}

std::optional<ConnectionProfile> withMonitoringToggled(const LibrarySnapshot &library, const Uuid &id)
{
    const ConnectionProfile *current = findConnection(library, id);
    if (!current)
        return std::nullopt;
    ConnectionProfile changed = *current;
    changed.isMonitored = !changed.isMonitored;
    return changed;
}

} // namespace pelmar::app
