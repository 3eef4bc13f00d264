// The banner above the databases of a server or of this computer as data: its icon, place text,
// environment tag and buttons, its three feature tiles and where they lead, and the menu of the
// "Client SFTP" tile (the server's own account, its logins, a new login).
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "app/kit/app_model.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::app {

struct BannerTile {
    enum class Action { section, sftpMenu };
    QString symbol;
    QString title;
    QString detail; // the tooltip
    Action action = Action::section;
    HostSection section = HostSection::overview;
    bool operator==(const BannerTile &) const = default;
};

struct ServerBannerContent {
    Uuid target;    // the server, or thisMacID
    QString symbol; // "server.rack" or "laptopcomputer"
    QString place;  // the server's subtitle, or this computer's host name
    std::optional<ConnectionEnvironment> environment;
    bool showsEdit = false;
    std::vector<BannerTile> tiles;
};

ServerBannerContent serverBanner(const std::optional<SSHHostProfile> &server, const QString &localHostName);

struct BannerMenuEntry {
    enum class Action { divider, serverFiles, openAccess, addAccess };
    Action action = Action::divider;
    QString title;
    std::optional<SSHFileAccess> access;
    bool enabled = true;
    QString reason;
    bool operator==(const BannerMenuEntry &) const = default;
};

// "Utente SSH (user)" (or "Utente SSH"), the logins with their own user, "Aggiungi accesso SFTP".
std::vector<BannerMenuEntry> bannerSFTPMenu(const SSHHostProfile &server, bool accessEditorAvailable);

} // namespace pelmar::app
