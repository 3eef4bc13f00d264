// The SFTP access sheets opened from elsewhere: the site access of a database connection (edited
// or created, and the connection linked to it), a new access of a server, and the one save of an
// access that every opener uses (the access into its server, its password, its computer folder).
#pragma once

#include <optional>
#include <string>

#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

class QWidget;

namespace pelmar::app {

class AppModel;
class FileAccessEditor;

// Stores the access in its server's list: a new one (`opened` none) goes last; an edited one takes
// only the fields changed since `opened` (its editor opened it so) over the login as stored now,
// and a field changed elsewhere too is told in the library's issue. Saves the server; stores the
// password when the server keeps passwords and the access has a user of its own (an empty one
// keeps what is stored); stores or removes the computer folder. A server no longer in the library
// gets nothing.
void saveFileAccess(AppModel &app, const std::optional<SSHFileAccess> &opened, const SSHFileAccess &access,
                    const std::string &password, const std::optional<std::string> &localFolder, const Uuid &serverID);

// The editor of the connection's site access (a new one named after the connection when it has
// none, or its access is gone); confirming saves it and links the connection, in one library
// write. Nothing when the connection has no server in the library, or when an editor of its
// login is already open (it is brought forward instead). Deleted when closed.
FileAccessEditor *siteAccessSheet(AppModel &app, const ConnectionProfile &connection, QWidget *parent);

// The editor of a new access of the server (fresh id, every field empty); confirming saves it into
// the server. Nothing when the server is not in the library. Deleted when closed.
FileAccessEditor *newSFTPAccessSheet(AppModel &app, const Uuid &serverID, QWidget *parent);

} // namespace pelmar::app
