#include "app/library/server_collection.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>

#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"

namespace pelmar::app {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("ServerCollection", text);
}

int roundedUp(double width)
{
    return static_cast<int>(std::ceil(width));
}

} // namespace

Uuid serverItemID(const ServerItem &item)
{
    return item.host ? item.host->id : thisMacID();
}

QString serverItemSymbol(const ServerItem &item)
{
    return item.host ? QStringLiteral("server.rack") : QStringLiteral("laptopcomputer");
}

QString databaseCountText(int count)
{
    return count == 1 ? tr("1 database") : countText(count) + tr(" database");
}

QString serverItemTitle(const ServerItem &item)
{
    return item.host ? qText(item.host->displayName()) : tr("Questo computer");
}

QString serverItemAddress(const ServerItem &item, const QString &localHostName)
{
    return item.host ? qText(item.host->subtitle()) : localHostName;
}

ServerStatus serverStatus(const Uuid &id, const std::optional<monitor::HealthSample> &sample, bool connected,
                          const std::string &connectError)
{
    ServerStatus status;
    if (sample) {
        status.shown = true;
        switch (sample->state) {
        case monitor::HealthState::unknown: status.tone = StatusTone::unknown; break;
        case monitor::HealthState::up: status.tone = StatusTone::up; break;
        case monitor::HealthState::degraded: status.tone = StatusTone::degraded; break;
        case monitor::HealthState::down: status.tone = StatusTone::down; break;
        }
        status.text = qText(monitor::healthStateTitle(sample->state));
        if (sample->state == monitor::HealthState::down && sample->message)
            status.error = qText(*sample->message);
    } else if (id == thisMacID()) {
        status.shown = connected;
        status.tone = connected ? StatusTone::connected : StatusTone::offline;
        status.text = tr("Questo computer");
    } else if (connected) {
        status.shown = true;
        status.tone = StatusTone::connected;
        status.text = tr("Connesso");
    } else if (!connectError.empty()) {
        // A connect that failed is shown, in red, with its message: not a bare "Non connesso".
        status.shown = true;
        status.tone = StatusTone::failed;
        status.text = tr("Non connesso");
        status.error = qText(connectError);
    } else {
        status.tone = StatusTone::offline;
        status.text = tr("Non connesso");
    }
    status.tooltip = status.error.isEmpty() ? status.text : status.text + QStringLiteral(": ") + status.error;
    return status;
}

int serverCardRequiredWidth(const ServerItem &item, const TextMeasurer &measure)
{
    const int title = roundedUp(measure(serverItemTitle(item), CardFont::name));
    const int count = roundedUp(measure(databaseCountText(item.connectionCount), CardFont::detail));
    QString label;
    if (item.host) {
        const std::string_view text = pelmar::label(item.host->environment);
        label = QString::fromUtf8(text.data(), qsizetype(text.size())).toUpper();
    }
    const int a = title + 18;
    const int b = count + 29 + roundedUp(measure(label, CardFont::tag) + 0.4 * label.size() + 12);
    return a <= b ? b : a;
}

bool serverCardOverflows(double cardWidth, int requiredWidth)
{
    return cardWidth - 24 - 40 - 12 < requiredWidth;
}

const HostMenuEntry *HostMenu::entry(HostMenuEntry::Action action) const
{
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const HostMenuEntry &e) { return e.action == action; });
    return found == entries.end() ? nullptr : &*found;
}

namespace {

using A = HostMenuEntry::Action;

HostMenuEntry entryFor(A action, const QString &title, const std::set<LibrarySheet::Kind> &sheets,
                       std::optional<LibrarySheet::Kind> sheet = std::nullopt)
{
    HostMenuEntry entry;
    entry.action = action;
    entry.title = title;
    if (sheet && !sheets.contains(*sheet)) {
        entry.enabled = false;
        entry.reason = LibraryViewModel::unavailableReason();
    }
    return entry;
}

} // namespace

HostMenu buildHostMenu(const HostMenuInput &input)
{
    HostMenu menu;
    menu.server = input.server;
    const auto &sheets = input.availableSheets;
    const HostMenuEntry divider;
    if (!input.server) {
        menu.thisComputer = true;
        menu.entries = {entryFor(A::openServer, tr("Apri server"), sheets), divider,
                        entryFor(A::toggleMonitoring, input.monitorLocalHost ? tr("Smetti di monitorare") : tr("Monitora"), sheets)};
        return menu;
    }
    const SSHHostProfile &server = *input.server;
    menu.entries.push_back(entryFor(A::openServer, tr("Apri server"), sheets));
    menu.entries.push_back(entryFor(A::edit, tr("Modifica"), sheets, LibrarySheet::Kind::editHost));
    menu.entries.push_back(divider);
    menu.entries.push_back(entryFor(A::toggleMonitoring, server.isMonitored ? tr("Smetti di monitorare") : tr("Monitora"), sheets));
    if (input.connected) {
        HostMenuEntry disconnect = entryFor(A::disconnect, tr("Scollega"), sheets);
        disconnect.help = tr("Chiude la connessione SSH, i suoi tunnel e i terminali aperti");
        menu.entries.push_back(disconnect);
    } else {
        menu.entries.push_back(entryFor(A::connect, tr("Connetti"), sheets));
    }
    menu.entries.push_back(divider);
    for (const auto &item : SFTPAccessMenuItems(server).items) {
        using Kind = SFTPAccessMenuItems::Item::Kind;
        if (item.kind == Kind::divider) {
            menu.entries.push_back(divider);
            continue;
        }
        const bool open = item.kind == Kind::open;
        HostMenuEntry entry = open ? entryFor(A::openAccess, item.title, sheets)
                                   : entryFor(A::addAccess, item.title, sheets, LibrarySheet::Kind::editAccess);
        entry.access = item.access;
        menu.entries.push_back(entry);
    }
    menu.entries.push_back(divider);
    menu.entries.push_back(entryFor(A::newDatabase, tr("Nuovo database su questo server"), sheets, LibrarySheet::Kind::newConnection));
    menu.entries.push_back(divider);
    HostMenuEntry remove = entryFor(A::remove, tr("Elimina server"), sheets);
    remove.destructive = true;
    menu.entries.push_back(remove);
    return menu;
}

HostMenu buildServerTableMenu(const std::vector<ServerItem> &items, const std::optional<Uuid> &clicked,
                              const std::set<Uuid> &connectedHosts, bool monitorLocalHost,
                              const std::set<LibrarySheet::Kind> &availableSheets)
{
    if (clicked) {
        const auto found = std::find_if(items.begin(), items.end(), [&](const ServerItem &item) { return serverItemID(item) == *clicked; });
        if (found != items.end())
            return buildHostMenu({found->host, monitorLocalHost, connectedHosts.contains(*clicked), availableSheets});
    }
    HostMenu menu;
    menu.entries = {entryFor(A::newServer, tr("Nuovo server SSH"), availableSheets, LibrarySheet::Kind::newHost),
                    entryFor(A::importSSH, tr("Importa server da ~/.ssh/config"), availableSheets, LibrarySheet::Kind::importSSH)};
    return menu;
}

std::optional<SSHHostProfile> withServerMonitoringToggled(const std::vector<SSHHostProfile> &hosts, const Uuid &id)
{
    const auto found = std::find_if(hosts.begin(), hosts.end(), [&](const SSHHostProfile &host) { return host.id == id; });
    if (found == hosts.end())
        return std::nullopt;
    SSHHostProfile changed = *found;
    changed.isMonitored = !changed.isMonitored;
    return changed;
}

SSHHostProfile newServerProfile()
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.savesPassword = true;
    server.createdAt = Timestamp::now().wholeSeconds();
    return server;
}

ConnectionProfile newDatabaseProfile(const std::optional<Uuid> &server)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = DatabaseEngine::postgresql;
    profile.host = "127.0.0.1";
    profile.tls = TLSMode::preferred;
    profile.sshHostID = server;
    profile.savesPassword = true;
    profile.createdAt = Timestamp::now().wholeSeconds();
    return profile;
}

std::optional<ServerItem> firstSelectedServer(const std::vector<ServerItem> &items, const std::set<Uuid> &selection)
{
    for (const ServerItem &item : items)
        if (selection.contains(serverItemID(item)))
            return item;
    return std::nullopt;
}

} // namespace pelmar::app
