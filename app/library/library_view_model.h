// LibraryViewModel: the library window's state and rules without widgets. It holds the section
// and its stored form, the selection, the search, the sheet slot and the pending deletions, and
// computes every list, count, title, empty state, menu and enabled rule the window shows, from
// the application model's library each time it is asked (the name order is kept per library
// revision, so a keystroke of the search only filters).
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/kit/window_kind.h"
#include "app/library/connection_menu.h"
#include "app/library/library_section.h"
#include "app/library/library_sheet.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::app {

class AppModel;
struct HostMenu;
struct HostMenuEntry;
struct ServerStatus;
struct BannerMenuEntry;
enum class HostSection;

struct SidebarRow {
    enum class Kind { heading, row };
    SidebarRow() = default;
    Kind kind = Kind::row;
    QString title;
    QString symbol;                        // freedesktop icon name
    std::optional<LibrarySection> section; // rows only
    std::optional<int> count;              // shown when at least 1
    bool statusDot = false;                // a server with a state to show: its health, else a live SSH master
    int statusTone = 0;                    // the dot's StatusTone
    QString tooltip;
    bool hasAddButton = false; // headings: the plus button
    QString addHelp;
    std::optional<Uuid> host; // this computer (thisMacID) or a server: double click opens it
};

struct ServerItem {
    std::optional<SSHHostProfile> host; // none: this computer
    int connectionCount = 0;
};

// A button or menu entry: its text, whether it acts, and why not.
struct LibraryCommand {
    enum class Action {
        newDatabase,
        newServer,
        quickConnect,
        importSSH,
        importTablePlus,
        openThisMac,
        openServer,
        editServer,
        addSFTPAccess,
        openSFTPTarget,
        acceptShare,
        divider,
    };
    LibraryCommand(Action action = Action::divider, QString title = {}, QString symbol = {}, QString help = {})
        : action(action), title(std::move(title)), symbol(std::move(symbol)), help(std::move(help))
    {
    }
    Action action;
    QString title;
    QString symbol;
    QString help;
    bool enabled = true;
    QString reason;
    std::optional<Uuid> target; // server or SFTP access

    bool operator==(const LibraryCommand &) const = default;
};

struct SectionChoice {
    QString title;
    QString symbol;
    LibrarySection section;
};
struct SectionChoiceGroup {
    QString title;
    std::vector<SectionChoice> choices;
};

class LibraryViewModel : public QObject {
    Q_OBJECT
public:
    LibraryViewModel(AppModel &app, OpenWindow openWindow, QObject *parent = nullptr);

    // State.
    const std::optional<LibrarySection> &section() const { return m_section; }
    void setSection(const std::optional<LibrarySection> &section);
    const std::set<Uuid> &selection() const { return m_selection; }
    void setSelection(std::set<Uuid> selection);
    void clearSelection() { setSelection({}); }
    const QString &search() const { return m_search; }
    void setSearch(const QString &search);
    QString viewMode() const;
    void setViewMode(const QString &mode);
    bool showsInspector() const;
    void setShowsInspector(bool shown);
    void toggleInspector() { setShowsInspector(!showsInspector()); }
    bool sidebarVisible() const { return m_sidebarVisible; }
    // The user hides or shows the sidebar: remembered in "libraryShowsSidebar".
    void setSidebarVisible(bool visible);
    double windowWidth() const { return m_windowWidth; }
    void setWindowWidth(double width);
    bool isNarrow() const;

    // The window's content comes on screen (at `windowWidth` when given): sidebar from its
    // setting, the section restored; one change for all of it.
    void shown(std::optional<double> windowWidth = std::nullopt);

    // Lists.
    std::vector<SidebarRow> sidebarRows() const;
    std::vector<ConnectionProfile> visibleConnections() const;
    // How many connections the grid shows, counted without copying them.
    std::size_t visibleConnectionCount() const;
    std::vector<ServerItem> serverItems() const;
    std::vector<SSHHostProfile> serversInNameOrder() const;
    std::vector<DatabaseEngine> externalEngines() const;
    std::vector<DatabaseEngine> libraryEngines() const;
    std::vector<SectionChoiceGroup> sectionChoices() const;
    std::optional<SSHHostProfile> sectionServer() const;

    // Texts.
    QString title() const;
    QString subtitle() const;
    QString searchPrompt() const;
    QString emptyTitle() const;
    QString emptySymbol() const;
    QString emptyDescription() const;
    QString bannerTitle() const; // empty: no banner
    bool showsEmptyState() const;
    // The section shows the recent quick connections above its cards ("Recenti", no search).
    bool showsQuickConnections() const;
    bool gridShowsSFTPAccesses() const;

    // Commands.
    std::vector<LibraryCommand> newItemButtons() const;
    std::vector<LibraryCommand> startActions() const;
    std::vector<LibraryCommand> emptySpaceMenu() const;
    bool inspectorToggleEnabled() const;
    QString inspectorToggleHelp() const;
    void run(const LibraryCommand &command);

    // Sheets: one slot. A sheet kind whose screen has not landed is not offered.
    const std::optional<LibrarySheet> &presentedSheet() const { return m_sheet; }
    void present(const std::optional<LibrarySheet> &sheet);
    // Closed from inside the sheet.
    void sheetClosed()
    {
        m_sheet.reset();
        emit sheetChanged();
    }
    bool sheetAvailable(LibrarySheet::Kind kind) const { return m_availableSheets.count(kind) > 0; }
    void setSheetAvailable(LibrarySheet::Kind kind, bool available);
    static QString unavailableReason();

    // Actions.
    void newDatabase();
    void newServer();
    void presentPlain(LibrarySheet::Kind kind);
    void open(const std::set<Uuid> &ids);
    // Opens in the order given (the order the rows are shown).
    void openInOrder(const std::vector<Uuid> &ids);
    // The star of one card: only that connection changes.
    void setFavorite(const Uuid &id, bool favorite);
    void openServer(const Uuid &id);
    void openThisMac();
    void addSFTPAccess(const SSHHostProfile &server);
    void editServer(const SSHHostProfile &server);
    void openSFTPTarget(const SSHHostProfile &server, const SSHFileAccess &access);
    // The window of a site target: the login's files window, or the server's files section.
    void openSFTPTargetWindow(const SiteTarget &target);

    // The context menu of the connections `ids` (in shown order), built from the library now; the
    // entries whose sheet is not in this build are disabled.
    ConnectionMenu connectionMenu(const std::vector<Uuid> &ids) const;
    // Runs one entry of a menu built by connectionMenu(). "Copia URL" is the window's (clipboard).
    void runConnectionMenu(const ConnectionMenu &menu, ConnectionMenuAction action);
    // Flips the monitoring of the connection as the library holds it now and reconfigures the monitor.
    void toggleMonitoring(const Uuid &id);

    // The server menu of a sidebar row, card or table row (`clicked` none or not listed: the
    // table's new-server entries), built from the library and the connected servers now.
    HostMenu hostMenu(const std::optional<Uuid> &clicked) const;
    // Runs one entry of a menu built by hostMenu(); the monitoring flag is read again first.
    void runHostMenu(const HostMenu &menu, const HostMenuEntry &entry);
    // The status of a server (or thisMacID): its health sample, its SSH master, its last error.
    ServerStatus serverStatus(const Uuid &id) const;
    static QString localHostName();
    // A banner tile: the section asked of the server window (or this computer's), then the window.
    void openHostSection(const Uuid &target, HostSection section);
    void runBannerMenu(const SSHHostProfile &server, const BannerMenuEntry &entry);

    // Completions of the sheets.
    void selectConnection(const ConnectionProfile &saved);
    void revealImported(const std::vector<Uuid> &ids);
    void serverSaved(const SSHHostProfile &saved);
    // `opened` is the login as its editor opened it (none for a new one).
    void saveFileAccess(const std::optional<SSHFileAccess> &opened, const SSHFileAccess &access,
                        const std::string &password, const std::optional<std::string> &localFolder,
                        const Uuid &serverID);

    // Deletions, each after a confirmation.
    bool isSavedConnection(const Uuid &id) const;
    void requestDeletion(const std::set<Uuid> &ids);
    void requestServerDeletion(const SSHHostProfile &server);
    const std::optional<std::set<Uuid>> &pendingDeletion() const { return m_pendingDeletion; }
    const std::optional<SSHHostProfile> &pendingServerDeletion() const { return m_pendingServer; }
    QString deletionTitle() const;
    QString deletionMessage() const;
    QString serverDeletionTitle() const;
    QString serverDeletionMessage() const;
    // The connections behind the pending server whose saved password would, without the tunnel,
    // go to a service of this computer: their passwords go with the server.
    std::vector<ConnectionProfile> loopbackPasswordsBehindPendingServer() const;
    void deletePendingConnections();
    void deletePendingServer();
    void cancelDeletion();

    // The library file could not be read: nothing is written until the user agrees to move it
    // aside (asked at the first edit, or from the banner).
    bool needsRescueConsent() const;
    QString rescueQuestion() const;
    // Moves the unreadable file aside and saves the library as it is now.
    void rescueLibrary();

    // The last library write or secret problem, for the banner; empty when none.
    QString problem() const;
    void setProblem(const QString &text);

    // Localized search folding and the name order, shared with the benchmarks.
    static bool connectionMatches(const ConnectionProfile &connection, const std::string &foldedQuery);

signals:
    void changed();
    void sheetChanged();
    void deletionRequested();

private:
    // The section's and the width's changes without telling them: true when something changed.
    bool applySection(const std::optional<LibrarySection> &section);
    bool applyWindowWidth(double width);
    void markUnavailable(std::vector<LibraryCommand> &commands) const;
    // Runs a change of the library and shows the save problem it left, if any.
    void writeLibrary(const std::function<void()> &write);
    void refreshNameOrder() const;
    // The connections shown, in their order, as the library holds them (valid until it changes).
    std::vector<const ConnectionProfile *> visibleRecords() const;
    std::vector<const ConnectionProfile *> searchFiltered(std::vector<const ConnectionProfile *> connections) const;
    std::string foldedQuery() const;

    AppModel &m_app;
    OpenWindow m_openWindow;
    std::optional<LibrarySection> m_section = LibrarySection::of(LibrarySection::Kind::thisMac);
    std::set<Uuid> m_selection;
    QString m_search;
    std::optional<LibrarySheet> m_sheet;
    std::set<LibrarySheet::Kind> m_availableSheets;
    std::optional<std::set<Uuid>> m_pendingDeletion;
    std::optional<SSHHostProfile> m_pendingServer;
    bool m_sidebarVisible = true;
    double m_windowWidth = 0;
    bool m_wasNarrow = false;
    bool m_isShown = false;
    QString m_problem;
    // The recent connections' write problem last told.
    std::optional<std::string> m_toldQuickProblem;

    // Indexes of the library's connections and servers in name order, per library revision.
    mutable int m_revision = 0;
    mutable int m_orderedRevision = -1;
    mutable std::vector<std::size_t> m_connectionOrder;
    mutable std::vector<std::size_t> m_serverOrder;
    // The searched fields of each connection (name, address, engine), folded once per library
    // revision: a key of the search then only looks for the folded query in them.
    struct FoldedFields {
        std::string name, address, engine;
    };
    mutable std::vector<FoldedFields> m_foldedConnections;
};

} // namespace pelmar::app
