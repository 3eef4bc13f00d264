#include "app/library/library_details.h"

#include <QCoreApplication>
#include <algorithm>

#include "app/library/connection_menu.h"
#include "app/kit/app_model.h"
#include "app/kit/qt_text.h"
#include "core/base/unicode.h"
#include "core/paths/path_text.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("LibraryInspector", text);
}

const QString dash = QStringLiteral("\u2014");

std::optional<SSHHostProfile> findHost(const LibrarySnapshot &library, const Uuid &id)
{
    for (const SSHHostProfile &host : library.hosts)
        if (host.id == id)
            return host;
    return std::nullopt;
}

} // namespace

DetailsChoice chooseDetails(const LibrarySnapshot &library, const std::optional<LibrarySection> &section,
                                const std::set<Uuid> &selection, const std::vector<Uuid> &shown)
{
    using K = DetailsChoice::Kind;
    DetailsChoice choice;
    if (section && section->kind == LibrarySection::Kind::servers) {
        std::optional<Uuid> first;
        for (const Uuid &id : shown)
            if (selection.contains(id)) {
                first = id;
                break;
            }
        if (!first && !selection.empty())
            first = *selection.begin();
        if (first && (*first == thisMacID() || findHost(library, *first))) {
            choice.kind = K::server;
            choice.server = *first == thisMacID() ? std::nullopt : findHost(library, *first);
            return choice;
        }
        choice.kind = K::serverPlaceholder;
        choice.title = tr("Nessuna selezione");
        choice.symbol = QStringLiteral("sidebar.trailing");
        choice.description = tr("Seleziona un server per vederne i dettagli.");
        return choice;
    }
    if (selection.size() == 1) {
        const Uuid &id = *selection.begin();
        // A login wins over a connection with the same id.
        for (const SSHHostProfile &host : library.hosts)
            if (const auto access = host.fileAccess(id)) {
                choice.kind = K::access;
                choice.server = host;
                choice.access = access;
                return choice;
            }
        for (const ConnectionProfile &connection : library.connections)
            if (connection.id == id) {
                choice.kind = K::connection;
                choice.connection = connection;
                return choice;
            }
    }
    if (selection.size() < 2) {
        choice.kind = K::databasePlaceholder;
        choice.title = tr("Nessuna selezione");
        choice.symbol = QStringLiteral("sidebar.trailing");
        choice.description = tr("Seleziona un database per vederne i dettagli.");
        return choice;
    }
    choice.kind = K::severalSelected;
    choice.title = countText(static_cast<long long>(selection.size())) + tr(" database selezionati");
    choice.symbol = QStringLiteral("square.stack.3d.up");
    choice.description = tr("Usa il menu contestuale per agire su tutti insieme.");
    return choice;
}

std::vector<ConnectionProfile> sortedConnections(const std::vector<ConnectionProfile> &connections,
                                                 const std::function<bool(const ConnectionProfile &)> &keep)
{
    std::vector<std::pair<std::string, const ConnectionProfile *>> kept;
    for (const ConnectionProfile &connection : connections)
        if (keep(connection))
            kept.emplace_back(standardSortKey(connection.displayName()), &connection);
    std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<ConnectionProfile> sorted;
    sorted.reserve(kept.size());
    for (const auto &[key, connection] : kept)
        sorted.push_back(*connection);
    return sorted;
}

std::vector<ConnectionProfile> databasesOn(const std::vector<ConnectionProfile> &connections, const std::optional<SSHHostProfile> &server)
{
    if (!server)
        return sortedConnections(connections, [](const ConnectionProfile &c) { return c.isOnThisMac(); });
    return sortedConnections(connections, [&](const ConnectionProfile &c) { return c.sshHostID == server->id; });
}

std::vector<ConnectionProfile> siteDatabases(const std::vector<ConnectionProfile> &connections, const SSHHostProfile &server,
                                             const SSHFileAccess &access)
{
    return sortedConnections(connections,
                             [&](const ConnectionProfile &c) { return c.sshHostID == server.id && c.fileAccessID == access.id; });
}

std::vector<DetailRow> serverDetailRows(const std::optional<SSHHostProfile> &server, const QString &localHostName)
{
    if (!server)
        return {{tr("Nome"), localHostName}};
    std::vector<DetailRow> rows;
    if (server->configAlias && !server->configAlias->empty())
        rows.push_back({tr("Alias"), qText(*server->configAlias)});
    if (!server->hostname.empty())
        rows.push_back({tr("Indirizzo"), qText(server->hostname)});
    rows.push_back({tr("Porta"), QString::number(server->port.value_or(22))});
    rows.push_back({tr("Utente"), server->username.empty() ? dash : qText(server->username)});
    if (server->jumpHost && !server->jumpHost->empty())
        rows.push_back({tr("Passa da"), qText(*server->jumpHost)});
    rows.push_back({tr("Monitoraggio"), server->isMonitored ? tr("Attivo") : tr("Spento")});
    return rows;
}

std::vector<DetailRow> accessDetailRows(const SSHHostProfile &server, const SSHFileAccess &access,
                                        const std::optional<std::string> &localFolder)
{
    std::vector<DetailRow> rows;
    // A blank user is the server's own account: said in words, not shown as blanks.
    rows.push_back({tr("Utente"), usesServerAccount(access)
                                      ? (server.username.empty() ? tr("account SSH del server")
                                                                 : tr("account SSH del server (") + qText(server.username) + QStringLiteral(")"))
                                      : qText(access.username)});
    rows.push_back({tr("Server"), qText(server.hostname.empty() ? server.displayName() : server.hostname)});
    rows.push_back({tr("Chiave"), access.identityFile ? qText(SSHKeyReference::displayName(*access.identityFile)) : tr("Password o agente")});
    rows.push_back({tr("Cartella sul server"), access.remoteFolder ? qText(*access.remoteFolder) : tr("cartella di login")});
    rows.push_back({tr("Cartella sul computer"), localFolder ? qText(abbreviatingWithTilde(*localFolder)) : tr("L'ultima aperta")});
    return rows;
}

QString accessSubtitle(const SSHHostProfile &server)
{
    return tr("SFTP · ") + qText(server.displayName());
}

SiteAccessBox siteAccessBox(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server)
{
    SiteAccessBox box;
    if (!profile.sshHostID || !server || server->id != *profile.sshHostID)
        return box;
    box.shown = true;
    box.serverID = server->id;
    box.access = server->fileAccess(profile.fileAccessID);
    if (box.access)
        box.login = usesServerAccount(*box.access) ? tr("account SSH") : qText(box.access->username);
    box.editTitle = box.access ? tr("Modifica utente SFTP") : tr("Aggiungi utente SFTP");
    box.openEnabled = box.access.has_value();
    return box;
}

} // namespace pelmar::app
