// The library window's rules: sections, lists and their orders, search, texts, commands, the
// sheet slot and the deletion flows.
#include "app/library/library_view_model.h"
#include "app/files/site_access_sheet.h"

#include "app/kit/formatting.h"

#include "app/library/server_banner.h"
#include "app/library/server_collection.h"

#include <QCoreApplication>
#include <algorithm>
#include <unistd.h>

#include "app/kit/app_model.h"
#include "app/kit/qt_text.h"
#include "app/monitor/monitor_center.h"
#include "app/sharing/shares_model.h"
#include "core/base/unicode.h"

namespace pelmar::app {

namespace {

using Kind = LibrarySection::Kind;

bool isLoopbackHost(const std::string &host)
{
    return host == "localhost" || host == "::1" || host == "[::1]" || host == "0.0.0.0" || host.starts_with("127.");
}

// The engines of the connections that `keep` admits, each once, in the engines' own order.
template <typename Keep>
std::vector<DatabaseEngine> enginesOf(const std::vector<ConnectionProfile> &connections, Keep keep)
{
    std::set<DatabaseEngine> found;
    for (const auto &c : connections)
        if (keep(c))
            found.insert(c.engine);
    std::vector<DatabaseEngine> engines;
    for (const DatabaseEngine e : allDatabaseEngines)
        if (found.count(e))
            engines.push_back(e);
    return engines;
}

std::optional<LibrarySheet::Kind> sheetOf(LibraryCommand::Action action)
{
    switch (action) {
    case LibraryCommand::Action::newDatabase: return LibrarySheet::Kind::newConnection;
    case LibraryCommand::Action::newServer: return LibrarySheet::Kind::newHost;
    case LibraryCommand::Action::quickConnect: return LibrarySheet::Kind::quickConnect;
    case LibraryCommand::Action::importSSH: return LibrarySheet::Kind::importSSH;
    case LibraryCommand::Action::importTablePlus: return LibrarySheet::Kind::importTablePlus;
    case LibraryCommand::Action::editServer: return LibrarySheet::Kind::editHost;
    case LibraryCommand::Action::addSFTPAccess: return LibrarySheet::Kind::editAccess;
    case LibraryCommand::Action::acceptShare: return LibrarySheet::Kind::acceptShare;
    default: return std::nullopt;
    }
}

} // namespace

LibraryViewModel::LibraryViewModel(AppModel &app, OpenWindow openWindow, QObject *parent)
    : QObject(parent), m_app(app), m_openWindow(std::move(openWindow))
{
    connect(&m_app, &AppModel::libraryChanged, this, [this] {
        ++m_revision;
        emit changed();
    });
    connect(&m_app, &AppModel::connectedHostsChanged, this, &LibraryViewModel::changed);
    // "Recenti" counts and shows the recent quick connections too.
    connect(&m_app, &AppModel::quickConnectionsChanged, this, [this] {
        // A recent connection that could not be written is told, once per failure.
        const auto &problem = m_app.quickConnections().saveProblem();
        if (problem && problem != m_toldQuickProblem)
            setProblem(qText(*problem));
        m_toldQuickProblem = problem;
        emit changed();
    });
    connect(&m_app, &AppModel::secretStoreFailed, this, &LibraryViewModel::setProblem);
}

QString LibraryViewModel::unavailableReason()
{
    return tr("Non ancora disponibile in questa versione di Pelmar.");
}

// MARK: state

void LibraryViewModel::setSection(const std::optional<LibrarySection> &section)
{
    if (applySection(section))
        emit changed();
}

bool LibraryViewModel::applySection(const std::optional<LibrarySection> &section)
{
    if (section == m_section)
        return false;
    m_section = section;
    m_selection.clear();
    if (m_section && m_isShown)
        (void)m_app.settings().set("librarySection", m_section->rawText());
    return true;
}

void LibraryViewModel::setSelection(std::set<Uuid> selection)
{
    if (selection == m_selection)
        return;
    m_selection = std::move(selection);
    emit changed();
}

void LibraryViewModel::setSearch(const QString &search)
{
    if (search == m_search)
        return;
    m_search = search;
    emit changed();
}

QString LibraryViewModel::viewMode() const
{
    return qText(m_app.settings().text("libraryViewMode").value_or("grid"));
}

void LibraryViewModel::setViewMode(const QString &mode)
{
    if (mode == viewMode())
        return;
    (void)m_app.settings().set("libraryViewMode", mode.toStdString());
    emit changed();
}

bool LibraryViewModel::showsInspector() const
{
    return m_app.settings().boolean("libraryShowsInspector").value_or(true);
}

void LibraryViewModel::setShowsInspector(bool shown)
{
    if (shown == showsInspector())
        return;
    (void)m_app.settings().set("libraryShowsInspector", shown);
    emit changed();
}

void LibraryViewModel::setSidebarVisible(bool visible)
{
    if (visible == m_sidebarVisible)
        return;
    m_sidebarVisible = visible;
    (void)m_app.settings().set("libraryShowsSidebar", visible);
    setWindowWidth(m_windowWidth); // the narrow rule sees the new allowance
    emit changed();
}

bool LibraryViewModel::isNarrow() const
{
    const double allowance = m_sidebarVisible ? 220 : 0;
    return m_windowWidth > 0 && m_windowWidth - allowance < 780;
}

void LibraryViewModel::setWindowWidth(double width)
{
    if (applyWindowWidth(width))
        emit changed();
}

bool LibraryViewModel::applyWindowWidth(double width)
{
    const bool changedWidth = width != m_windowWidth;
    m_windowWidth = width;
    const bool narrow = isNarrow();
    if (narrow != m_wasNarrow) {
        m_wasNarrow = narrow;
        if (narrow && showsInspector())
            setShowsInspector(false);
    }
    return changedWidth;
}

void LibraryViewModel::shown(std::optional<double> windowWidth)
{
    m_sidebarVisible = m_app.settings().boolean("libraryShowsSidebar").value_or(true);
    const auto stored = LibrarySection::fromRawText(m_app.settings().text("librarySection").value_or("thisMac"));
    LibrarySection restored = LibrarySection::of(Kind::thisMac);
    if (stored) {
        const auto &connections = m_app.library().connections();
        switch (stored->kind) {
        case Kind::host:
            if (m_app.library().host(stored->host))
                restored = *stored;
            break;
        case Kind::engine:
            if (std::any_of(connections.begin(), connections.end(),
                            [&](const ConnectionProfile &c) { return c.engine == stored->engine && c.isExternal(); }))
                restored = *stored;
            break;
        case Kind::kind:
            if (std::any_of(connections.begin(), connections.end(),
                            [&](const ConnectionProfile &c) { return c.engine == stored->engine; }))
                restored = *stored;
            break;
        default: restored = *stored;
        }
    }
    m_isShown = true;
    // A fall-back to this computer is no change and leaves the stored text for a later start.
    (void)applySection(restored);
    if (windowWidth)
        (void)applyWindowWidth(*windowWidth);
    emit changed();
}

// MARK: lists

void LibraryViewModel::refreshNameOrder() const
{
    if (m_orderedRevision == m_revision && m_connectionOrder.size() == m_app.library().connections().size() &&
        m_serverOrder.size() == m_app.library().hosts().size())
        return;
    const auto order = [](const auto &records) {
        std::vector<std::string> keys;
        keys.reserve(records.size());
        for (const auto &record : records)
            keys.push_back(standardSortKey(record.displayName()));
        std::vector<std::size_t> indexes(records.size());
        for (std::size_t i = 0; i < indexes.size(); ++i)
            indexes[i] = i;
        std::stable_sort(indexes.begin(), indexes.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        return indexes;
    };
    m_connectionOrder = order(m_app.library().connections());
    m_serverOrder = order(m_app.library().hosts());
    m_foldedConnections.clear();
    m_foldedConnections.reserve(m_app.library().connections().size());
    for (const ConnectionProfile &connection : m_app.library().connections())
        m_foldedConnections.push_back({searchFolded(connection.displayName()), searchFolded(connection.addressText()),
                                       searchFolded(displayName(connection.engine))});
    m_orderedRevision = m_revision;
}

std::string LibraryViewModel::foldedQuery() const
{
    return searchFolded(m_search.trimmed().toStdString());
}

bool LibraryViewModel::connectionMatches(const ConnectionProfile &connection, const std::string &foldedQuery)
{
    return searchContains(connection.displayName(), foldedQuery) ||
           searchContains(connection.addressText(), foldedQuery) ||
           searchContains(displayName(connection.engine), foldedQuery);
}

std::vector<const ConnectionProfile *>
LibraryViewModel::searchFiltered(std::vector<const ConnectionProfile *> connections) const
{
    // Spaces and tabs only, not line breaks, are trimmed.
    std::string query = m_search.toStdString();
    const auto first = query.find_first_not_of(" \t");
    query = first == std::string::npos ? std::string() : query.substr(first, query.find_last_not_of(" \t") - first + 1);
    if (query.empty())
        return connections;
    const std::string folded = searchFolded(query);
    refreshNameOrder();
    const ConnectionProfile *const stored = m_app.library().connections().data();
    std::erase_if(connections, [&](const ConnectionProfile *connection) {
        const auto index = static_cast<std::size_t>(connection - stored);
        if (index >= m_foldedConnections.size())
            return !connectionMatches(*connection, folded);
        const FoldedFields &fields = m_foldedConnections[index];
        return fields.name.find(folded) == std::string::npos && fields.address.find(folded) == std::string::npos &&
               fields.engine.find(folded) == std::string::npos;
    });
    return connections;
}

std::vector<const ConnectionProfile *> LibraryViewModel::visibleRecords() const
{
    const auto &connections = m_app.library().connections();
    std::vector<const ConnectionProfile *> kept;
    if (m_section && m_section->kind == Kind::recent) {
        for (const auto &c : connections)
            if (c.lastConnectedAt)
                kept.push_back(&c);
        std::stable_sort(kept.begin(), kept.end(), [](const ConnectionProfile *a, const ConnectionProfile *b) {
            return *a->lastConnectedAt > *b->lastConnectedAt;
        });
        if (kept.size() > 20)
            kept.resize(20);
        return searchFiltered(std::move(kept));
    }
    refreshNameOrder();
    const auto keep = [this](const ConnectionProfile &c) {
        if (!m_section)
            return true;
        switch (m_section->kind) {
        case Kind::host: return c.sshHostID == m_section->host;
        case Kind::engine: return c.engine == m_section->engine && c.isExternal();
        case Kind::kind: return c.engine == m_section->engine;
        case Kind::favorites: return c.isFavorite;
        case Kind::thisMac: return c.isOnThisMac();
        default: return true;
        }
    };
    kept.reserve(m_connectionOrder.size());
    for (const std::size_t index : m_connectionOrder)
        if (keep(connections[index]))
            kept.push_back(&connections[index]);
    return searchFiltered(std::move(kept));
}

std::vector<ConnectionProfile> LibraryViewModel::visibleConnections() const
{
    const auto records = visibleRecords();
    std::vector<ConnectionProfile> copies;
    copies.reserve(records.size());
    for (const ConnectionProfile *record : records)
        copies.push_back(*record);
    return copies;
}

std::size_t LibraryViewModel::visibleConnectionCount() const
{
    return visibleRecords().size();
}

std::vector<SSHHostProfile> LibraryViewModel::serversInNameOrder() const
{
    refreshNameOrder();
    std::vector<SSHHostProfile> servers;
    for (const std::size_t index : m_serverOrder)
        servers.push_back(m_app.library().hosts()[index]);
    return servers;
}

std::vector<ServerItem> LibraryViewModel::serverItems() const
{
    const auto &connections = m_app.library().connections();
    std::vector<ServerItem> items;
    items.push_back({std::nullopt, static_cast<int>(std::count_if(connections.begin(), connections.end(),
                                                                  [](const auto &c) { return c.isOnThisMac(); }))});
    for (const auto &server : serversInNameOrder())
        items.push_back(
            {server, static_cast<int>(std::count_if(connections.begin(), connections.end(),
                                                    [&](const auto &c) { return c.sshHostID == server.id; }))});
    const std::string query = foldedQuery();
    if (query.empty())
        return items;
    static const std::string computerName = [] {
        char name[256] = {};
        return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
    }();
    std::vector<ServerItem> kept;
    for (auto &item : items) {
        const std::string name = item.host ? item.host->displayName() : tr("Questo computer").toStdString();
        const std::string second = item.host ? item.host->subtitle() : computerName;
        if (searchContains(name, query) || searchContains(second, query))
            kept.push_back(std::move(item));
    }
    return kept;
}

std::vector<DatabaseEngine> LibraryViewModel::externalEngines() const
{
    return enginesOf(m_app.library().connections(), [](const ConnectionProfile &c) { return c.isExternal(); });
}

std::vector<DatabaseEngine> LibraryViewModel::libraryEngines() const
{
    return enginesOf(m_app.library().connections(), [](const ConnectionProfile &) { return true; });
}

std::vector<SidebarRow> LibraryViewModel::sidebarRows() const
{
    const auto &connections = m_app.library().connections();
    const auto count = [&](auto predicate) {
        const int n = static_cast<int>(std::count_if(connections.begin(), connections.end(), predicate));
        return n > 0 ? std::optional<int>(n) : std::nullopt;
    };
    std::vector<SidebarRow> rows;
    const auto heading = [&](const QString &title, bool add, const QString &help) {
        SidebarRow row;
        row.kind = SidebarRow::Kind::heading;
        row.title = title;
        row.hasAddButton = add;
        row.addHelp = help;
        rows.push_back(row);
    };
    const auto row = [&](const QString &title, const char *symbol, LibrarySection section, std::optional<int> n,
                         const QString &tooltip = {}) -> SidebarRow & {
        SidebarRow r;
        r.title = title;
        r.symbol = QString::fromLatin1(symbol);
        r.section = section;
        r.count = n;
        r.tooltip = tooltip;
        rows.push_back(r);
        return rows.back();
    };
    heading(tr("Server"), true, tr("Nuovo server SSH"));
    row(tr("Tutti"), "view-grid", LibrarySection::of(Kind::servers),
        static_cast<int>(m_app.library().hosts().size()) + 1);
    row(tr("Questo computer"), "computer", LibrarySection::of(Kind::thisMac),
        count([](const ConnectionProfile &c) { return c.isOnThisMac(); }),
        tr("Clic: i database locali · Doppio clic: apri questo computer (panoramica, servizi, terminale)"))
        .host = thisMacID();
    for (const auto &server : serversInNameOrder()) {
        auto &r =
            row(qText(server.displayName()), "network-server", LibrarySection::ofHost(server.id), std::nullopt,
                tr("Clic: i database di questo server · Doppio clic: apri il server (panoramica, servizi, terminale)"));
        r.host = server.id;
        // The monitor's verdict when there is one, the live SSH master otherwise.
        const ServerStatus status = serverStatus(server.id);
        r.statusDot = status.shown;
        r.statusTone = static_cast<int>(status.tone);
    }
    const auto external = externalEngines();
    if (!external.empty()) {
        heading(tr("Esterni"), false, {});
        for (const DatabaseEngine e : external)
            row(qText(displayName(e)), "network-wired", LibrarySection::ofEngine(e),
                count([e](const ConnectionProfile &c) { return c.engine == e && c.isExternal(); }),
                tr("Database ") + qText(displayName(e)) + tr(" raggiunti direttamente, senza SSH"));
    }
    heading(tr("Database"), true, tr("Nuovo database"));
    row(tr("Tutti"), "view-grid", LibrarySection::of(Kind::all), count([](const ConnectionProfile &) { return true; }));
    row(tr("Preferiti"), "starred", LibrarySection::of(Kind::favorites),
        count([](const ConnectionProfile &c) { return c.isFavorite; }));
    row(tr("Recenti"), "document-open-recent", LibrarySection::of(Kind::recent), std::nullopt);
    for (const DatabaseEngine e : libraryEngines())
        row(qText(displayName(e)), "drive-harddisk", LibrarySection::ofKind(e),
            count([e](const ConnectionProfile &c) { return c.engine == e; }));
    return rows;
}

std::vector<SectionChoiceGroup> LibraryViewModel::sectionChoices() const
{
    std::vector<SectionChoiceGroup> groups;
    SectionChoiceGroup servers{tr("Server"), {}};
    servers.choices.push_back({tr("Tutti"), "view-grid", LibrarySection::of(Kind::servers)});
    servers.choices.push_back({tr("Questo computer"), "computer", LibrarySection::of(Kind::thisMac)});
    for (const auto &server : serversInNameOrder())
        servers.choices.push_back({qText(server.displayName()), "network-server", LibrarySection::ofHost(server.id)});
    groups.push_back(servers);
    const auto external = externalEngines();
    if (!external.empty()) {
        SectionChoiceGroup group{tr("Esterni"), {}};
        for (const DatabaseEngine e : external)
            group.choices.push_back({qText(displayName(e)), "network-wired", LibrarySection::ofEngine(e)});
        groups.push_back(group);
    }
    SectionChoiceGroup databases{tr("Database"), {}};
    databases.choices.push_back({tr("Tutti"), "view-grid", LibrarySection::of(Kind::all)});
    databases.choices.push_back({tr("Preferiti"), "starred", LibrarySection::of(Kind::favorites)});
    databases.choices.push_back({tr("Recenti"), "document-open-recent", LibrarySection::of(Kind::recent)});
    for (const DatabaseEngine e : libraryEngines())
        databases.choices.push_back({qText(displayName(e)), "drive-harddisk", LibrarySection::ofKind(e)});
    groups.push_back(databases);
    return groups;
}

std::optional<SSHHostProfile> LibraryViewModel::sectionServer() const
{
    if (!m_section || m_section->kind != Kind::host)
        return std::nullopt;
    return m_app.library().host(m_section->host);
}

bool LibraryViewModel::gridShowsSFTPAccesses() const
{
    if (viewMode() == QLatin1String("list"))
        return false;
    const auto server = sectionServer();
    return server && std::any_of(server->fileAccesses.begin(), server->fileAccesses.end(),
                                 [](const SSHFileAccess &a) { return !usesServerAccount(a); });
}

// MARK: texts

QString LibraryViewModel::title() const
{
    if (!m_section)
        return tr("Tutti i database");
    switch (m_section->kind) {
    case Kind::host: {
        const auto server = m_app.library().host(m_section->host);
        return server ? qText(server->displayName()) : QStringLiteral("Pelmar");
    }
    case Kind::engine: return qText(displayName(m_section->engine)) + tr(" esterni");
    case Kind::kind: return tr("Database ") + qText(displayName(m_section->engine));
    case Kind::all: return tr("Tutti i database");
    case Kind::favorites: return tr("Preferiti");
    case Kind::recent: return tr("Recenti");
    case Kind::thisMac: return tr("Questo computer");
    case Kind::servers: return tr("Tutti i server");
    }
    return {};
}

QString LibraryViewModel::subtitle() const
{
    if (m_section && m_section->kind == Kind::servers) {
        const auto n = serverItems().size();
        return n == 1 ? tr("1 server") : countText(n) + tr(" server");
    }
    std::size_t n = visibleConnectionCount();
    if (showsQuickConnections())
        n += m_app.quickConnections().items().size();
    // The databases others shared are listed above the library's in this section.
    if (m_section && m_section->kind == Kind::all)
        n += m_app.shares().received().size();
    QString text = n == 1 ? tr("1 database") : countText(qint64(n)) + tr(" database");
    if (const auto server = sectionServer()) {
        const auto m = std::count_if(server->fileAccesses.begin(), server->fileAccesses.end(),
                                     [](const SSHFileAccess &a) { return !usesServerAccount(a); });
        if (m > 0)
            text += QStringLiteral(" · ") + (m == 1 ? tr("1 accesso SFTP") : countText(m) + tr(" accessi SFTP"));
    }
    return text;
}

QString LibraryViewModel::searchPrompt() const
{
    return m_section && m_section->kind == Kind::servers ? tr("Cerca server") : tr("Cerca database");
}

QString LibraryViewModel::emptyTitle() const
{
    if (!m_search.isEmpty())
        return tr("Nessun risultato");
    if (!m_section)
        return tr("Nessun database");
    switch (m_section->kind) {
    case Kind::host:
    case Kind::thisMac: return tr("Nessun database su questo server");
    case Kind::engine: return tr("Nessun database ") + qText(displayName(m_section->engine)) + tr(" esterno");
    case Kind::favorites: return tr("Nessun preferito");
    case Kind::recent: return tr("Nessun database recente");
    case Kind::servers: return tr("Nessun server");
    default: return tr("Nessun database");
    }
}

QString LibraryViewModel::emptySymbol() const
{
    if (!m_search.isEmpty())
        return QStringLiteral("edit-find");
    if (m_section && m_section->kind == Kind::favorites)
        return QStringLiteral("starred");
    if (m_section && m_section->kind == Kind::recent)
        return QStringLiteral("document-open-recent");
    return QStringLiteral("drive-harddisk");
}

QString LibraryViewModel::emptyDescription() const
{
    if (!m_search.isEmpty()) {
        const bool servers = m_section && m_section->kind == Kind::servers;
        return (servers ? tr("Nessun server corrisponde a «") : tr("Nessun database corrisponde a «")) + m_search +
               tr("».");
    }
    if (!m_section)
        return tr("Aggiungi un database locale o remoto per iniziare.");
    switch (m_section->kind) {
    case Kind::host:
    case Kind::thisMac: return tr("Aggiungi un database che usa questo server.");
    case Kind::engine:
        return tr("Qui compaiono i database raggiunti direttamente, senza SSH (servizi gestiti, porte aperte).");
    case Kind::favorites: return tr("Usa il menu contestuale di un database per aggiungerlo ai preferiti.");
    case Kind::recent: return tr("I database aperti di recente compariranno qui.");
    default: return tr("Aggiungi un database locale o remoto per iniziare.");
    }
}

QString LibraryViewModel::bannerTitle() const
{
    if (!m_section)
        return {};
    if (m_section->kind == Kind::thisMac)
        return tr("Questo computer");
    if (const auto server = sectionServer())
        return qText(server->displayName());
    return {};
}

bool LibraryViewModel::showsEmptyState() const
{
    if (m_section && m_section->kind == Kind::servers)
        return serverItems().empty();
    if (showsQuickConnections() && !m_app.quickConnections().items().empty())
        return false;
    return visibleConnectionCount() == 0 && !gridShowsSFTPAccesses();
}

bool LibraryViewModel::showsQuickConnections() const
{
    return m_section && m_section->kind == Kind::recent && m_search.isEmpty();
}

// MARK: commands

void LibraryViewModel::markUnavailable(std::vector<LibraryCommand> &commands) const
{
    // A command that opens a sheet whose screen has not landed says why it is off.
    for (auto &command : commands)
        if (const auto sheet = sheetOf(command.action); sheet && !sheetAvailable(*sheet)) {
            command.enabled = false;
            command.reason = unavailableReason();
        }
}

std::vector<LibraryCommand> LibraryViewModel::newItemButtons() const
{
    using A = LibraryCommand::Action;
    std::vector<LibraryCommand> buttons;
    if (m_section && m_section->kind == Kind::servers) {
        buttons.push_back({A::newServer, tr("Nuovo server SSH"), "list-add", tr("Nuovo server SSH (Ctrl+Maiusc+N)")});
        buttons.push_back({A::importSSH, tr("Importa server da ~/.ssh/config"), "document-import",
                           tr("Importa server da ~/.ssh/config")});
    } else {
        buttons.push_back({A::newDatabase, tr("Nuovo database"), "list-add", tr("Nuovo database (Ctrl+N)")});
        buttons.push_back({A::quickConnect, tr("Connessione rapida"), "network-connect",
                           tr("Connessione rapida: apri un database da un indirizzo senza salvarlo (Ctrl+Alt+N)")});
        buttons.push_back({A::importTablePlus, tr("Importa database da TablePlus"), "document-import",
                           tr("Importa database da TablePlus")});
        buttons.push_back({A::acceptShare, tr("Accetta invito"), "emblem-shared",
                           tr("Accetta l'invito a un database che qualcuno ti condivide")});
    }
    markUnavailable(buttons);
    return buttons;
}

std::vector<LibraryCommand> LibraryViewModel::startActions() const
{
    using A = LibraryCommand::Action;
    if (!m_search.isEmpty() || (m_section && (m_section->kind == Kind::favorites || m_section->kind == Kind::recent ||
                                              m_section->kind == Kind::servers)))
        return {};
    if (visibleConnectionCount() != 0 || gridShowsSFTPAccesses())
        return {};
    std::vector<LibraryCommand> actions = {{A::newDatabase, tr("Nuovo database"), "list-add", {}}};
    if (m_section && m_section->kind == Kind::all)
        actions.push_back({A::importTablePlus, tr("Importa da TablePlus"), "document-import", {}});
    markUnavailable(actions);
    return actions;
}

std::vector<LibraryCommand> LibraryViewModel::emptySpaceMenu() const
{
    using A = LibraryCommand::Action;
    std::vector<LibraryCommand> entries;
    const LibraryCommand divider{A::divider};
    const Kind kind = m_section ? m_section->kind : Kind::kind;
    switch (kind) {
    case Kind::kind:
    case Kind::favorites:
    case Kind::recent:
        entries = {{A::newDatabase, tr("Nuovo database")}, {A::newServer, tr("Nuovo server SSH")}};
        break;
    case Kind::engine:
        entries = {{A::newDatabase, tr("Nuovo database ") + qText(displayName(m_section->engine)) + tr(" esterno")}};
        break;
    case Kind::host:
        if (const auto server = sectionServer()) {
            entries.push_back({A::newDatabase, tr("Nuovo database su ") + qText(server->displayName())});
            entries.push_back(divider);
            // The logins with a user of their own, titled as the server's other SFTP menus.
            for (const SFTPTarget &sftp : sftpTargets(*server)) {
                LibraryCommand target{A::openSFTPTarget, sftp.title};
                target.target = sftp.access.id;
                entries.push_back(target);
            }
            LibraryCommand add{A::addSFTPAccess, tr("Aggiungi accesso SFTP")};
            add.target = server->id;
            entries.push_back(add);
            entries.push_back(divider);
            LibraryCommand edit{A::editServer, tr("Modifica server")};
            edit.target = server->id;
            LibraryCommand open{A::openServer, tr("Apri server")};
            open.target = server->id;
            entries.push_back(edit);
            entries.push_back(open);
        }
        break;
    case Kind::all:
        entries = {{A::newDatabase, tr("Nuovo database")},
                   {A::newServer, tr("Nuovo server SSH")},
                   divider,
                   {A::importTablePlus, tr("Importa database da TablePlus")}};
        break;
    case Kind::thisMac:
        entries = {
            {A::newDatabase, tr("Nuovo database locale")}, divider, {A::openThisMac, tr("Apri Questo computer")}};
        break;
    case Kind::servers:
        entries = {{A::newServer, tr("Nuovo server SSH")}, {A::importSSH, tr("Importa server da ~/.ssh/config")}};
        break;
    }
    markUnavailable(entries);
    return entries;
}

bool LibraryViewModel::inspectorToggleEnabled() const
{
    if (showsInspector())
        return true;
    const double room = m_sidebarVisible ? m_windowWidth - 220 : m_windowWidth;
    return room >= 900;
}

QString LibraryViewModel::inspectorToggleHelp() const
{
    return inspectorToggleEnabled() ? tr("Mostra o nascondi i dettagli")
                                    : tr("Allarga la finestra per mostrare i dettagli");
}

void LibraryViewModel::run(const LibraryCommand &command)
{
    using A = LibraryCommand::Action;
    if (!command.enabled)
        return;
    const auto server = command.target ? m_app.library().host(command.target) : std::nullopt;
    switch (command.action) {
    case A::newDatabase: newDatabase(); break;
    case A::newServer: newServer(); break;
    case A::quickConnect: presentPlain(LibrarySheet::Kind::quickConnect); break;
    case A::importSSH: presentPlain(LibrarySheet::Kind::importSSH); break;
    case A::importTablePlus: presentPlain(LibrarySheet::Kind::importTablePlus); break;
    case A::acceptShare: present(LibrarySheet::acceptingShare({})); break;
    case A::openThisMac: openThisMac(); break;
    case A::openServer:
        if (command.target)
            openServer(*command.target);
        break;
    case A::editServer:
        if (server)
            editServer(*server);
        break;
    case A::addSFTPAccess:
        if (server)
            addSFTPAccess(*server);
        break;
    case A::openSFTPTarget:
        if (const auto current = sectionServer())
            if (const auto access = current->fileAccess(command.target))
                openSFTPTarget(*current, *access);
        break;
    case A::divider: break;
    }
}

// MARK: sheets

void LibraryViewModel::setSheetAvailable(LibrarySheet::Kind kind, bool available)
{
    if (available)
        m_availableSheets.insert(kind);
    else
        m_availableSheets.erase(kind);
    emit changed();
}

void LibraryViewModel::present(const std::optional<LibrarySheet> &sheet)
{
    if (!sheet && !m_sheet)
        return;
    m_sheet = sheet;
    emit sheetChanged();
}

void LibraryViewModel::presentPlain(LibrarySheet::Kind kind)
{
    present(LibrarySheet::plain(kind));
}

void LibraryViewModel::newDatabase()
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.createdAt = Timestamp::now().wholeSeconds();
    if (m_section) {
        switch (m_section->kind) {
        case Kind::host: profile.sshHostID = m_section->host; break;
        case Kind::engine:
            profile.engine = m_section->engine;
            present(LibrarySheet::forConnection(LibrarySheet::Kind::newExternal, profile));
            return;
        case Kind::kind: profile.engine = m_section->engine; break;
        case Kind::favorites: profile.isFavorite = true; break;
        default: break;
        }
    }
    present(LibrarySheet::forConnection(LibrarySheet::Kind::newConnection, profile));
}

void LibraryViewModel::newServer()
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.createdAt = Timestamp::now().wholeSeconds();
    present(LibrarySheet::forHost(LibrarySheet::Kind::newHost, server));
}

void LibraryViewModel::addSFTPAccess(const SSHHostProfile &server)
{
    SSHFileAccess access;
    access.id = Uuid::random();
    present(LibrarySheet::editingAccess(server.id, access));
}

void LibraryViewModel::editServer(const SSHHostProfile &server)
{
    present(LibrarySheet::forHost(LibrarySheet::Kind::editHost, server));
}

void LibraryViewModel::openServer(const Uuid &id)
{
    m_openWindow(WindowKind::host, id);
}

void LibraryViewModel::openThisMac()
{
    m_openWindow(WindowKind::host, thisMacID());
}

void LibraryViewModel::openSFTPTarget(const SSHHostProfile &server, const SSHFileAccess &access)
{
    const SiteTarget target = siteTarget(server.id, access);
    if (target.kind == SiteTarget::Kind::accessWindow) {
        m_openWindow(WindowKind::files, target.id);
        return;
    }
    m_app.requestFilesSection(server.id);
    m_openWindow(WindowKind::host, server.id);
}

void LibraryViewModel::openSFTPTargetWindow(const SiteTarget &target)
{
    if (target.kind == SiteTarget::Kind::accessWindow) {
        m_openWindow(WindowKind::files, target.id);
        return;
    }
    m_app.requestFilesSection(target.id);
    m_openWindow(WindowKind::host, target.id);
}

ConnectionMenu LibraryViewModel::connectionMenu(const std::vector<Uuid> &ids) const
{
    ConnectionMenu menu = ConnectionMenu::build(m_app.library().snapshot(), ids);
    using A = ConnectionMenuAction;
    for (ConnectionMenuEntry &entry : menu.entries) {
        const std::optional<LibrarySheet::Kind> sheet = entry.action == A::edit    ? LibrarySheet::Kind::editConnection
                                                        : entry.action == A::share ? LibrarySheet::Kind::share
                                                        : entry.action == A::siteAccess
                                                            ? LibrarySheet::Kind::siteAccess
                                                            : std::optional<LibrarySheet::Kind>();
        if (sheet && !sheetAvailable(*sheet))
            entry.enabled = false;
    }
    return menu;
}

void LibraryViewModel::runConnectionMenu(const ConnectionMenu &menu, ConnectionMenuAction action)
{
    const ConnectionMenuEntry *entry = menu.entry(action);
    if (!entry || !entry->enabled)
        return;
    const std::set<Uuid> ids(menu.ids.begin(), menu.ids.end());
    using A = ConnectionMenuAction;
    switch (action) {
    case A::open: open(ids); break;
    case A::edit:
        if (menu.profile)
            present(LibrarySheet::forConnection(LibrarySheet::Kind::editConnection, *menu.profile));
        break;
    case A::duplicate:
        if (menu.profile)
            writeLibrary([&] { m_app.library().duplicateConnection(menu.profile->id); });
        break;
    case A::share:
        if (menu.profile)
            present(LibrarySheet::sharing({menu.profile->id}));
        break;
    case A::toggleFavorite: writeLibrary([&] { m_app.library().setFavorite(menu.favoriteValue, ids); }); break;
    case A::siteAccess:
        if (menu.profile)
            present(LibrarySheet::forConnection(LibrarySheet::Kind::siteAccess, *menu.profile));
        break;
    case A::openSite:
        if (const auto target = menu.siteTarget()) {
            if (target->kind == SiteTarget::Kind::accessWindow) {
                m_openWindow(WindowKind::files, target->id);
            } else {
                m_app.requestFilesSection(target->id);
                m_openWindow(WindowKind::host, target->id);
            }
        }
        break;
    case A::toggleMonitoring:
        if (menu.profile)
            toggleMonitoring(menu.profile->id);
        break;
    case A::remove: requestDeletion(ids); break;
    case A::copyURL:
    case A::separator: break;
    }
}

void LibraryViewModel::toggleMonitoring(const Uuid &id)
{
    const auto changed = withMonitoringToggled(m_app.library().snapshot(), id);
    if (!changed)
        return;
    writeLibrary([&] { m_app.library().saveConnection(*changed); });
    m_app.monitor().configure();
}

void LibraryViewModel::open(const std::set<Uuid> &ids)
{
    openInOrder(std::vector<Uuid>(ids.begin(), ids.end()));
}

void LibraryViewModel::setFavorite(const Uuid &id, bool favorite)
{
    writeLibrary([&] { m_app.library().setFavorite(favorite, {id}); });
}

void LibraryViewModel::openInOrder(const std::vector<Uuid> &ids)
{
    for (const Uuid &id : ids) {
        const auto &servers = m_app.library().hosts();
        const auto owner = std::find_if(servers.begin(), servers.end(),
                                        [&](const SSHHostProfile &s) { return s.fileAccess(id).has_value(); });
        if (owner == servers.end())
            m_openWindow(WindowKind::workspace, id);
        else
            openSFTPTarget(*owner, *owner->fileAccess(id));
    }
}

// MARK: completions

void LibraryViewModel::selectConnection(const ConnectionProfile &saved)
{
    setSelection({saved.id});
}

void LibraryViewModel::revealImported(const std::vector<Uuid> &ids)
{
    setSection(LibrarySection::of(Kind::all));
    setSelection(std::set<Uuid>(ids.begin(), ids.end()));
}

void LibraryViewModel::serverSaved(const SSHHostProfile &saved)
{
    if (m_section && m_section->kind == Kind::servers)
        setSelection({saved.id});
    else
        setSection(LibrarySection::ofHost(saved.id));
}

void LibraryViewModel::saveFileAccess(const std::optional<SSHFileAccess> &opened, const SSHFileAccess &access,
                                      const std::string &password, const std::optional<std::string> &localFolder,
                                      const Uuid &serverID)
{
    writeLibrary([&] { app::saveFileAccess(m_app, opened, access, password, localFolder, serverID); });
}

// MARK: deletions

void LibraryViewModel::writeLibrary(const std::function<void()> &write)
{
    // The store keeps its last problem: only a new one is this write's.
    const auto before = m_app.library().loadIssue();
    write();
    if (const auto &after = m_app.library().loadIssue(); after && after != before)
        setProblem(qText(*after));
}

bool LibraryViewModel::isSavedConnection(const Uuid &id) const
{
    return m_app.library().connection(id).has_value();
}

void LibraryViewModel::requestDeletion(const std::set<Uuid> &ids)
{
    std::set<Uuid> saved;
    for (const Uuid &id : ids)
        if (isSavedConnection(id))
            saved.insert(id);
    if (saved.empty())
        return;
    m_pendingDeletion = saved;
    emit deletionRequested();
}

void LibraryViewModel::requestServerDeletion(const SSHHostProfile &server)
{
    m_pendingServer = server;
    emit deletionRequested();
}

QString LibraryViewModel::deletionTitle() const
{
    const std::size_t n = m_pendingDeletion ? m_pendingDeletion->size() : 0;
    if (n == 1)
        if (const auto connection = m_app.library().connection(*m_pendingDeletion->begin()))
            return tr("Eliminare «") + shownName(connection->displayName(), 80) + tr("»?");
    return tr("Eliminare ") + countText(n) + tr(" database?");
}

QString LibraryViewModel::deletionMessage() const
{
    // Only a password that is there is promised away: the records that keep one are looked up in
    // the secret store (the first 20; beyond them the text speaks of those that have one).
    int withPassword = 0, looked = 0;
    bool beyondLooked = false;
    if (m_pendingDeletion)
        for (const Uuid &id : *m_pendingDeletion) {
            const auto connection = m_app.library().connection(id);
            if (!connection || !connection->savesPassword)
                continue;
            if (looked++ >= 20) {
                beyondLooked = true;
                break;
            }
            if (m_app.keychain().read(KeychainItem::connectionPassword(id)))
                ++withPassword;
        }
    const QString cannotUndo = tr("L'operazione non si può annullare.");
    if (beyondLooked)
        return tr("Le password salvate nel portachiavi di sistema verranno rimosse. ") + cannotUndo;
    if (withPassword == 0)
        return cannotUndo;
    if (withPassword == 1 && m_pendingDeletion->size() == 1)
        return tr("La password salvata nel portachiavi di sistema verrà rimossa. ") + cannotUndo;
    if (withPassword == 1)
        return tr("La password salvata di 1 database verrà rimossa dal portachiavi di sistema. ") + cannotUndo;
    return tr("Le password salvate di ") + countText(withPassword) +
           tr(" database verranno rimosse dal portachiavi di sistema. ") + cannotUndo;
}

QString LibraryViewModel::serverDeletionTitle() const
{
    return tr("Eliminare il server «") + (m_pendingServer ? shownName(m_pendingServer->displayName(), 80) : QString()) +
           tr("»?");
}

std::vector<ConnectionProfile> LibraryViewModel::loopbackPasswordsBehindPendingServer() const
{
    std::vector<ConnectionProfile> found;
    if (!m_pendingServer)
        return found;
    for (const auto &c : m_app.library().connections())
        if (c.sshHostID == m_pendingServer->id && c.savesPassword && !c.socketPath && isLoopbackHost(c.host) &&
            style(c.engine) == ConnectionStyle::server)
            found.push_back(c);
    return found;
}

QString LibraryViewModel::serverDeletionMessage() const
{
    QString text = tr("I database che passavano da questo server restano salvati ma senza tunnel SSH.");
    const auto loopback = loopbackPasswordsBehindPendingServer();
    if (!loopback.empty())
        text += QStringLiteral(" ") +
                (loopback.size() == 1
                     ? tr("La password salvata di 1 database che puntava a questo computer attraverso il server viene "
                          "rimossa: senza tunnel andrebbe a un servizio di questo computer.")
                     : countText(static_cast<long long>(loopback.size())) +
                           tr(" database puntavano a questo computer attraverso il server: le loro password salvate "
                              "vengono rimosse, perché senza tunnel andrebbero a un servizio di questo computer."));
    return text;
}

void LibraryViewModel::deletePendingConnections()
{
    const auto pending = std::exchange(m_pendingDeletion, std::nullopt);
    if (!pending)
        return;
    writeLibrary([&] { m_app.library().deleteConnections(*pending); });
    std::set<Uuid> kept;
    for (const Uuid &id : m_selection)
        if (!pending->count(id))
            kept.insert(id);
    setSelection(kept);
    emit changed();
}

void LibraryViewModel::deletePendingServer()
{
    const auto pending = std::exchange(m_pendingServer, std::nullopt);
    if (!pending)
        return;
    m_pendingServer = pending;
    const auto loopback = loopbackPasswordsBehindPendingServer();
    m_pendingServer.reset();
    if (m_section && m_section->kind == Kind::host && m_section->host == pending->id)
        setSection(LibrarySection::of(Kind::thisMac));
    auto selection = m_selection;
    selection.erase(pending->id);
    setSelection(selection);
    for (const auto &c : loopback)
        (void)m_app.keychain().remove(KeychainItem::connectionPassword(c.id));
    writeLibrary([&] { m_app.library().deleteHosts({pending->id}); });
    emit changed();
}

void LibraryViewModel::cancelDeletion()
{
    m_pendingDeletion.reset();
    m_pendingServer.reset();
}

bool LibraryViewModel::needsRescueConsent() const
{
    return m_app.library().waitsForRescueConsent();
}

QString LibraryViewModel::rescueQuestion() const
{
    return tr("Il file della libreria non si può leggere, e finché resta al suo posto le modifiche non vengono "
              "salvate. Spostarlo da parte (resta accanto, con la data nel nome) e salvare la libreria com'è ora?");
}

void LibraryViewModel::rescueLibrary()
{
    if (auto moved = m_app.library().moveUnreadableFileAside(); !moved)
        setProblem(QString::fromStdString(errorMessage(moved.error())));
    else
        setProblem({});
    emit changed();
}

QString LibraryViewModel::problem() const
{
    if (!m_problem.isEmpty())
        return m_problem;
    if (const auto &issue = m_app.library().loadIssue())
        return qText(*issue);
    return {};
}

void LibraryViewModel::setProblem(const QString &text)
{
    m_problem = text;
    emit changed();
}

// MARK: servers

QString LibraryViewModel::localHostName()
{
    static const QString name = [] {
        char text[256] = {};
        return ::gethostname(text, sizeof text - 1) == 0 ? QString::fromLocal8Bit(text) : QString();
    }();
    return name;
}

HostMenu LibraryViewModel::hostMenu(const std::optional<Uuid> &clicked) const
{
    return buildServerTableMenu(serverItems(), clicked, m_app.connectedHosts(),
                                m_app.settings().boolean("monitorLocalHost").value_or(false), m_availableSheets);
}

void LibraryViewModel::runHostMenu(const HostMenu &menu, const HostMenuEntry &entry)
{
    using A = HostMenuEntry::Action;
    if (!entry.enabled)
        return;
    // The server as the library holds it now; a server deleted meanwhile takes no action.
    const auto server = menu.server ? m_app.library().host(menu.server->id) : std::nullopt;
    if (menu.server && !server)
        return;
    switch (entry.action) {
    case A::openServer:
        if (server)
            openServer(server->id);
        else
            openThisMac();
        break;
    case A::edit:
        if (server)
            editServer(*server);
        break;
    case A::toggleMonitoring:
        if (server) {
            if (const auto changed = withServerMonitoringToggled(m_app.library().hosts(), server->id))
                writeLibrary([&] { m_app.library().saveHost(*changed); });
        } else {
            const bool on = m_app.settings().boolean("monitorLocalHost").value_or(false);
            (void)m_app.settings().set("monitorLocalHost", Json(!on));
        }
        m_app.monitor().configure();
        break;
    case A::connect:
        if (server)
            m_app.refreshConnectedHosts(*server);
        break;
    case A::disconnect:
        if (server)
            m_app.disconnect(server->id);
        break;
    case A::openAccess:
        if (server && entry.access)
            openSFTPTarget(*server, *entry.access);
        break;
    case A::addAccess:
        if (server)
            addSFTPAccess(*server);
        break;
    case A::newDatabase:
        present(
            LibrarySheet::forConnection(LibrarySheet::Kind::newConnection,
                                        newDatabaseProfile(server ? std::optional<Uuid>(server->id) : std::nullopt)));
        break;
    case A::remove:
        if (server)
            requestServerDeletion(*server);
        break;
    case A::newServer: newServer(); break;
    case A::importSSH: presentPlain(LibrarySheet::Kind::importSSH); break;
    case A::divider: break;
    }
}

ServerStatus LibraryViewModel::serverStatus(const Uuid &id) const
{
    const auto &health = m_app.monitor().health();
    const auto found = health.find(monitor::MonitorTarget::host(id));
    return app::serverStatus(id,
                             found == health.end() ? std::nullopt : std::optional<monitor::HealthSample>(found->second),
                             m_app.connectedHosts().contains(id), m_app.connectError(id));
}

void LibraryViewModel::openHostSection(const Uuid &target, HostSection section)
{
    m_app.requestSection(target, section);
    m_openWindow(WindowKind::host, target);
}

void LibraryViewModel::runBannerMenu(const SSHHostProfile &server, const BannerMenuEntry &entry)
{
    using A = BannerMenuEntry::Action;
    if (!entry.enabled)
        return;
    switch (entry.action) {
    case A::serverFiles: openHostSection(server.id, HostSection::files); break;
    case A::openAccess:
        if (entry.access)
            m_openWindow(WindowKind::files, entry.access->id);
        break;
    case A::addAccess: addSFTPAccess(server); break;
    case A::divider: break;
    }
}

} // namespace pelmar::app
