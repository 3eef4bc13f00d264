// LibrarySheet: which sheet the library window shows and the copy of the records it works on.
// Its text identity tells the window whether a new value replaces the open sheet or updates it.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/base/uuid.h"
#include "core/import/share_file.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::app {

struct LibrarySheet {
    enum class Kind {
        newConnection, newExternal, editConnection, newHost, editHost, siteAccess, editAccess, share,
        importShare, saveQuick, importSSH, importTablePlus, quickConnect, acceptShare,
    };

    Kind kind = Kind::quickConnect;
    std::optional<ConnectionProfile> connection; // newConnection, newExternal, editConnection, siteAccess, saveQuick
    std::optional<SSHHostProfile> host;          // newHost, editHost
    std::optional<Uuid> serverID;                // editAccess
    std::optional<SSHFileAccess> access;         // editAccess
    std::set<Uuid> ids;                          // share
    std::optional<ShareFile> shareFile;          // importShare, unless sealed
    std::string sealedShare;                     // importShare: the sealed file's bytes
    std::string fileName;                        // importShare
    std::string invitationLink;                  // acceptShare: the link handed to the program
    std::optional<std::string> password;         // saveQuick

    static LibrarySheet plain(Kind kind)
    {
        LibrarySheet sheet;
        sheet.kind = kind;
        return sheet;
    }
    static LibrarySheet forConnection(Kind kind, ConnectionProfile profile);
    static LibrarySheet forHost(Kind kind, SSHHostProfile server);
    static LibrarySheet editingAccess(const Uuid &server, SSHFileAccess access);
    static LibrarySheet sharing(std::set<Uuid> ids);
    static LibrarySheet importingShare(ShareFile file, std::string name);
    static LibrarySheet importingSealedShare(std::string sealed, std::string name);
    static LibrarySheet acceptingShare(std::string link);
    static LibrarySheet savingQuick(ConnectionProfile profile, std::optional<std::string> password);

    // "c"/"x"/"a"/"q" + a connection's id, "h" + a server's, "f" + an access's, "s" + the sorted
    // ids, "i" + the file name, "import", "tableplus", "quick". Never a password or file content.
    std::string id() const;
};

} // namespace pelmar::app
