// Sheet constructors and identities.
#include "app/library/library_sheet.h"

namespace pelmar::app {

LibrarySheet LibrarySheet::forConnection(Kind kind, ConnectionProfile profile)
{
    LibrarySheet sheet = plain(kind);
    sheet.connection = std::move(profile);
    return sheet;
}

LibrarySheet LibrarySheet::forHost(Kind kind, SSHHostProfile server)
{
    LibrarySheet sheet = plain(kind);
    sheet.host = std::move(server);
    return sheet;
}

LibrarySheet LibrarySheet::editingAccess(const Uuid &server, SSHFileAccess access)
{
    LibrarySheet sheet = plain(Kind::editAccess);
    sheet.serverID = server;
    sheet.access = std::move(access);
    return sheet;
}

LibrarySheet LibrarySheet::sharing(std::set<Uuid> ids)
{
    LibrarySheet sheet = plain(Kind::share);
    sheet.ids = std::move(ids);
    return sheet;
}

LibrarySheet LibrarySheet::importingShare(ShareFile file, std::string name)
{
    LibrarySheet sheet = plain(Kind::importShare);
    sheet.shareFile = std::move(file);
    sheet.fileName = std::move(name);
    return sheet;
}

LibrarySheet LibrarySheet::importingSealedShare(std::string sealed, std::string name)
{
    LibrarySheet sheet = plain(Kind::importShare);
    sheet.sealedShare = std::move(sealed);
    sheet.fileName = std::move(name);
    return sheet;
}

LibrarySheet LibrarySheet::acceptingShare(std::string link)
{
    LibrarySheet sheet = plain(Kind::acceptShare);
    sheet.invitationLink = std::move(link);
    return sheet;
}

LibrarySheet LibrarySheet::savingQuick(ConnectionProfile profile, std::optional<std::string> password)
{
    LibrarySheet sheet = forConnection(Kind::saveQuick, std::move(profile));
    sheet.password = std::move(password);
    return sheet;
}

std::string LibrarySheet::id() const
{
    const auto connectionID = [this] { return connection ? connection->id.text() : std::string(); };
    switch (kind) {
    case Kind::newConnection:
    case Kind::editConnection: return "c" + connectionID();
    case Kind::newExternal: return "x" + connectionID();
    case Kind::siteAccess: return "a" + connectionID();
    case Kind::saveQuick: return "q" + connectionID();
    case Kind::newHost:
    case Kind::editHost: return "h" + (host ? host->id.text() : std::string());
    case Kind::editAccess: return "f" + (access ? access->id.text() : std::string());
    case Kind::share: {
        // std::set<Uuid> orders by bytes, which is the order of the upper-case texts.
        std::string text = "s";
        for (const Uuid &id : ids)
            text += id.text();
        return text;
    }
    case Kind::importShare: return "i" + fileName;
    case Kind::importSSH: return "import";
    case Kind::importTablePlus: return "tableplus";
    case Kind::quickConnect: return "quick";
    case Kind::acceptShare: return "accept";
    }
    return {};
}

} // namespace pelmar::app
