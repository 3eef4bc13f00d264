// The library window's details column as data: which pane the selection shows (a server or this
// computer, an SFTP login, a connection, or a placeholder with its texts), the detail rows of a server and of
// a login, the databases on a server or linked to a login in name order, the site-access box of a
// connection, and the records its buttons start from.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/kit/connection_details.h"
#include "app/library/library_section.h"
#include "core/library/connection_profile.h"
#include "core/library/library_snapshot.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::app {

struct DetailsChoice {
    enum class Kind { server, serverPlaceholder, access, connection, databasePlaceholder, severalSelected };
    Kind kind = Kind::databasePlaceholder;
    std::optional<SSHHostProfile> server; // server (none: this computer), access
    std::optional<SSHFileAccess> access;
    std::optional<ConnectionProfile> connection;
    QString title; // placeholders
    QString symbol;
    QString description;
};

// `shown` is the order of the section's items: with several servers selected the first of them as
// shown is the one described (never an arbitrary member of the set).
DetailsChoice chooseDetails(const LibrarySnapshot &library, const std::optional<LibrarySection> &section,
                                const std::set<Uuid> &selection, const std::vector<Uuid> &shown);

// The library's connections that pass, by display name in the file manager's order; equal names
// keep the library's order.
std::vector<ConnectionProfile> sortedConnections(const std::vector<ConnectionProfile> &connections,
                                                 const std::function<bool(const ConnectionProfile &)> &keep);
// The databases on a server (its sshHostID), or on this computer (isOnThisMac) for none.
std::vector<ConnectionProfile> databasesOn(const std::vector<ConnectionProfile> &connections, const std::optional<SSHHostProfile> &server);
// The databases of the server linked to this login.
std::vector<ConnectionProfile> siteDatabases(const std::vector<ConnectionProfile> &connections, const SSHHostProfile &server,
                                             const SSHFileAccess &access);

// "Nome" alone for this computer; alias, address, port, user, jump host and monitoring for a server.
std::vector<DetailRow> serverDetailRows(const std::optional<SSHHostProfile> &server, const QString &localHostName);
// User, server, key, remote folder and the local folder last used for the login.
std::vector<DetailRow> accessDetailRows(const SSHHostProfile &server, const SSHFileAccess &access,
                                        const std::optional<std::string> &localFolder);
// "SFTP · server"
QString accessSubtitle(const SSHHostProfile &server);

// The SFTP box of a connection through a saved server.
struct SiteAccessBox {
    bool shown = false;
    Uuid serverID;
    std::optional<SSHFileAccess> access;
    QString login;        // the login's user, "account SSH" for the server's own, empty without a login
    QString editTitle;    // "Modifica utente SFTP" or "Aggiungi utente SFTP"
    bool openEnabled = false;
    bool operator==(const SiteAccessBox &) const = default;
};
SiteAccessBox siteAccessBox(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server);

} // namespace pelmar::app
