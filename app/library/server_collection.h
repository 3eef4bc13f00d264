// The servers section as data: each entry's id, symbol and database count, its status (dot, tone,
// text and the error of a failed connect), the widths of its card's single-row form, the server
// context menu and the server table's menu as entries with their enabled flags, and the records
// that "Nuovo server SSH" and "Nuovo database su questo server" start from.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/library/connection_card_text.h"
#include "app/library/library_view_model.h"
#include "app/remote_files/sftp_access_menu.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "monitor/engine/health.h"

namespace pelmar::app {

Uuid serverItemID(const ServerItem &item);
// "laptopcomputer" for this computer, "server.rack" for a saved server.
QString serverItemSymbol(const ServerItem &item);
// "1 database", else the count followed by " database".
QString databaseCountText(int count);
QString serverItemTitle(const ServerItem &item);
// The server's subtitle, or this computer's host name.
QString serverItemAddress(const ServerItem &item, const QString &localHostName);

enum class StatusTone { unknown, up, degraded, down, connected, offline, failed };

struct ServerStatus {
    bool shown = false; // the cards and the sidebar draw the dot only then
    StatusTone tone = StatusTone::offline;
    QString text;
    QString error;   // the last failed connect, when the server is not up
    QString tooltip; // the text, and the error after it
    bool operator==(const ServerStatus &) const = default;
};

// A health sample decides when there is one; else whether the SSH master is up, and a failed
// connect shows its message instead of a bare "Non connesso".
ServerStatus serverStatus(const Uuid &id, const std::optional<monitor::HealthSample> &sample, bool connected,
                          const std::string &connectError);

// The width the text column of the card's single-row form needs; a card overflows when
// (width - 76) is less than it.
int serverCardRequiredWidth(const ServerItem &item, const TextMeasurer &measure);
bool serverCardOverflows(double cardWidth, int requiredWidth);

struct HostMenuEntry {
    enum class Action {
        divider, openServer, edit, toggleMonitoring, connect, disconnect, openAccess, addAccess, newDatabase, remove,
        newServer, importSSH,
    };
    Action action = Action::divider;
    QString title;
    QString help;
    bool enabled = true;
    QString reason; // why it is off
    bool destructive = false;
    std::optional<SSHFileAccess> access; // openAccess
    bool operator==(const HostMenuEntry &) const = default;
};

struct HostMenu {
    std::optional<SSHHostProfile> server; // none: this computer, or the table's empty area
    bool thisComputer = false;
    std::vector<HostMenuEntry> entries;

    const HostMenuEntry *entry(HostMenuEntry::Action action) const;
};

struct HostMenuInput {
    std::optional<SSHHostProfile> server; // none: this computer
    bool monitorLocalHost = false;
    bool connected = false;
    std::set<LibrarySheet::Kind> availableSheets;
};
HostMenu buildHostMenu(const HostMenuInput &input);

// The table's menu for the row clicked: that entry's server menu, or the two new-server entries
// when the click designates no entry (the empty area, or an id no longer listed).
HostMenu buildServerTableMenu(const std::vector<ServerItem> &items, const std::optional<Uuid> &clicked,
                              const std::set<Uuid> &connectedHosts, bool monitorLocalHost,
                              const std::set<LibrarySheet::Kind> &availableSheets);

// The server with only its monitoring flag flipped, as the library holds it now; none when gone.
std::optional<SSHHostProfile> withServerMonitoringToggled(const std::vector<SSHHostProfile> &hosts, const Uuid &id);

SSHHostProfile newServerProfile();
// A PostgreSQL connection to 127.0.0.1 through the server (or on this computer), preferred TLS.
ConnectionProfile newDatabaseProfile(const std::optional<Uuid> &server);

// The entries Return and Delete act on: the first selected entry in the order shown.
std::optional<ServerItem> firstSelectedServer(const std::vector<ServerItem> &items, const std::set<Uuid> &selection);

} // namespace pelmar::app
