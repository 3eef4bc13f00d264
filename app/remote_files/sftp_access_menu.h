// The SFTP access entries of a server's menus, written once for every menu that lists them: the
// server's logins with a user of their own as targets titled "SFTP: user", and the items of an
// access menu (those targets, a divider, "Aggiungi accesso SFTP") as data and in a QMenu.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/kit/window_kind.h"
#include "core/library/ssh_host_profile.h"

class QMenu;

namespace pelmar::app {

// One login that opens a window of its own, titled "SFTP: user", with the login's name in
// brackets when another listed login has the same user.
struct SFTPTarget {
    QString title;
    SSHFileAccess access;
    bool operator==(const SFTPTarget &) const = default;
};
// The server's logins with a user of their own, in their stored order; a blank user means the
// server's own account, which the server window's files section serves instead.
std::vector<SFTPTarget> sftpTargets(const SSHHostProfile &server);

struct SFTPAccessMenuItems {
    struct Item {
        enum class Kind { open, divider, add };
        Kind kind = Kind::divider;
        QString title;
        std::optional<SSHFileAccess> access; // open
        bool operator==(const Item &) const = default;
    };

    // One item per target, a divider when there is one, then "Aggiungi accesso SFTP".
    explicit SFTPAccessMenuItems(const SSHHostProfile &server);

    // Adds the items to `menu`: a target opens its access's window, the last item runs `add`.
    // The titles are the servers' text, never mnemonics.
    void addTo(QMenu &menu, const OpenWindow &openWindow, const std::function<void()> &add) const;

    std::vector<Item> items;
};

} // namespace pelmar::app
