// AppLinks: what a link or file handed to the program does. pelmar://open, query, connect and
// library, database URLs, SQLite and DuckDB files and share files. Nothing that connects runs at
// once: a connection, a quick connection from a URL or SQL for a window waits as a LinkRequest
// until the user confirms it in the library window, which shows where it will connect. Files of
// this computer open directly (the SQLite driver opens every file with its defensive settings).
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/window_kind.h"
#include "core/import/share_file.h"
#include "core/library/connection_profile.h"
#include "core/library/connection_url.h"

namespace pelmar::app {

class AppModel;

// A link's action waiting for the user's yes.
struct LinkRequest {
    ConnectionProfile profile;
    // True for a new quick connection built from the link's URL; false for a saved or recent one.
    bool isQuick = false;
    std::optional<std::string> password; // carried by the link's URL (quick only)
    std::optional<std::string> sql;      // to open in a new tab, never run by itself
    // Every saved connection the link's name matches when there are several, `profile` first:
    // the user chooses which one opens.
    std::vector<ConnectionProfile> candidates;
    bool operator==(const LinkRequest &) const = default;
};

class AppLinks : public QObject {
    Q_OBJECT
public:
    AppLinks(AppModel &app, OpenWindow openWindow, QObject *parent = nullptr);

    // True when the URL was recognised (also when it ended in a problem), false when ignored.
    bool handle(const QString &url);
    // A connection URL as a quick connection, after confirmation; always true.
    bool connect(const std::string &urlText);
    // A share file or a database file of this computer; always true.
    bool openFile(const std::filesystem::path &file);
    // Remembers the profile among the recents (its default name when blank) and opens its window.
    // `fromOutside`: a password kept for an earlier equal record is not reused.
    void openQuickConnection(ConnectionProfile profile, const std::optional<std::string> &password,
                             bool fromOutside = false);

    static std::string defaultName(const ConnectionProfile &profile);
    // The 16-byte sniff: sqlite, duckdb or none.
    static std::optional<DatabaseEngine> databaseEngine(const std::filesystem::path &file);
    // A quick profile from a parsed URL: fresh id, the URL's fields; a network host off this
    // computer gets TLS "required" when the URL names no TLS mode.
    static ConnectionProfile quickProfile(const ConnectionURL &url);
    // The profile a key names: a UUID (library, then recents), else the first library connection
    // and then the first recent one whose display name equals it ignoring case and accents.
    std::optional<ConnectionProfile> resolveConnection(const std::string &key) const;
    // Every library connection whose display name equals the key that way, in the store's order.
    std::vector<ConnectionProfile> connectionsNamed(const std::string &key) const;

    // The waiting request, its confirmation and its refusal.
    const std::optional<LinkRequest> &pendingRequest() const { return m_request; }
    // `choice`: the index among the request's candidates (ignored when it has none).
    void confirm(std::size_t choice = 0);
    void decline();
    // "Apri" on the confirmation: where it connects, in one line each.
    static QString confirmationText(const LinkRequest &request);
    static QString confirmationDetails(const LinkRequest &request);
    // One candidate of a name shared by several connections: engine and address.
    static QString choiceText(const ConnectionProfile &profile);

    // The last problem, until the alert clears it.
    const QString &problem() const { return m_problem; }
    void clearProblem();

    // A received share file waiting for the import sheet; taking it clears it.
    struct ShareImport {
        std::optional<ShareFile> file; // absent: still sealed
        std::string sealed;
        std::string name;
    };
    std::optional<ShareImport> takeShareImport();
    bool hasShareImport() const { return m_share.has_value(); }
    // A pelmar://share/accept link waiting for the acceptance sheet, where the user sees where it
    // leads before anything is read from there; taking it clears it.
    std::optional<std::string> takeInvitation();

signals:
    void requestChanged();
    void problemChanged();
    void shareImportWaiting();
    void invitationWaiting();

private:
    void setProblem(const QString &text);
    void request(LinkRequest request);
    void openOrQuery(const std::string &key, const std::optional<std::string> &sql);

    AppModel &m_app;
    OpenWindow m_openWindow;
    std::optional<LinkRequest> m_request;
    QString m_problem;
    std::optional<ShareImport> m_share;
    std::optional<std::string> m_invitation;
};

} // namespace pelmar::app
