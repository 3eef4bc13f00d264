// The SFTP access entries of the menus.
#include "app/remote_files/sftp_access_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <map>

#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "core/library/connection_profile.h"

namespace pelmar::app {

namespace {

// Turns a server's stored file accesses into menu entries in two steps: sftpTargets filters and
// titles the accesses, and the SFTPAccessMenuItems constructor wraps them as plain items followed
// by the add entry. addTo then creates the menu's entries from those items without reading the
// server again, so a menu reflects the server as it was when the items were constructed.
QString tr(const char *text)
{
    return QCoreApplication::translate("SFTPAccessMenu", text);
}

bool hasOwnUser(const SSHFileAccess &access)
{
    return !trimmingSpacesAndTabs(access.username).empty();
}

} // namespace

std::vector<SFTPTarget> sftpTargets(const SSHHostProfile &server)
{
    // Counted in a pass of its own, since the first title already has to know whether a later
    // access repeats its user. With users anna, bob, anna the map holds anna 2 and bob 1, so both
    // anna titles get their display name in brackets and bob stays plain.
    std::map<std::string, int> users;
    for (const SSHFileAccess &access : server.fileAccesses)
        if (hasOwnUser(access))
            ++users[access.username];
    std::vector<SFTPTarget> targets;
    for (const SSHFileAccess &access : server.fileAccesses) {
        if (!hasOwnUser(access))
            continue;
        QString title = tr("SFTP: ") + qText(access.username);
        if (users[access.username] > 1)
            title += QStringLiteral(" (") + qText(access.displayName()) + QStringLiteral(")");
        targets.push_back({title, access});
    }
    return targets;
}

SFTPAccessMenuItems::SFTPAccessMenuItems(const SSHHostProfile &server)
{
    using Kind = Item::Kind;
    for (SFTPTarget &target : sftpTargets(server))
        items.push_back({Kind::open, std::move(target.title), std::move(target.access)});
    // A default Item is a divider. With no targets the add entry stands alone, without a line
    // above it.
    if (!items.empty())
        items.push_back({});
    items.push_back({Kind::add, tr("Aggiungi accesso SFTP"), std::nullopt});
}

void SFTPAccessMenuItems::addTo(QMenu &menu, const OpenWindow &openWindow, const std::function<void()> &add) const
{
    for (const Item &item : items) {
        switch (item.kind) {
        case Item::Kind::divider: menu.addSeparator(); break;
        case Item::Kind::open: {
            QAction *action = menu.addAction(mnemonicSafe(item.title));
            action->setObjectName(QStringLiteral("sftpAccessMenu.open"));
            action->setData(QString::fromStdString(item.access->id.text()));
            // The lambda keeps copies of the callback and the id, because it runs at the click,
            // possibly after this object is gone. With the menu as context, the connection ends
            // when the menu does.
            QObject::connect(action, &QAction::triggered, &menu, [openWindow, id = item.access->id] {
                if (openWindow)
                    openWindow(WindowKind::files, id);
            });
            break;
        }
        case Item::Kind::add: {
            QAction *action = menu.addAction(item.title);
            action->setObjectName(QStringLiteral("sftpAccessMenu.add"));
            QObject::connect(action, &QAction::triggered, &menu, [add] {
                if (add)
                    add();
            });
            break;
        }
        }
    }
}

} // namespace pelmar::app
