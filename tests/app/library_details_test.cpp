// The inspector as data: which pane a selection chooses, the detail rows of a connection per
// engine, of a server and of an SFTP login, the site-access box, the monitoring header with the
// error of a failed check, and the relative time of the last connection.
#include <gtest/gtest.h>

#include "app/kit/connection_details.h"
#include "app/library/library_details.h"
#include "app/kit/app_model.h"
#include "core/paths/path_text.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Builds profiles, servers and a health sample in memory, hands them to free functions and
// compares the returned rows, headers and choices by value, so no widget is involved. Rows are
// compared in order, so a moved or relabelled row fails just as a wrong value does. The current
// time is passed in as an argument, which keeps the relative times independent of the clock. The
// first three tests make their own small profiles; the last two each construct a fresh
// InspectorLibrary, whose servers, logins and connections refer to one another by random ids.
TEST(ConnectionInspector, DetailRowsPerEngine)
{
    const Timestamp now = Timestamp::fromUnixSeconds(1'800'000'000);
    SSHHostProfile server;
    server.id = Uuid::random();
    server.name = "bastion";
    ConnectionProfile file;
    file.engine = DatabaseEngine::sqlite;
    // Built from the real home folder, so the expected "~/dati/app.db" holds on whatever account
    // runs the test.
    file.filePath = homeFolder() + "/dati/app.db";
    ConnectionProfile duck;
    duck.engine = DatabaseEngine::duckdb;
    // Engine, port and database stay at their defaults, which the expected rows show as port 5432
    // and database "predefinito".
    ConnectionProfile pg;
    pg.host = "db.example";
    pg.username = "alice";
    pg.tls = TLSMode::verifyFull;
    // 86,460 seconds before now, one minute more than a full day, which the last row words as
    // "ieri".
    pg.lastConnectedAt = Timestamp::fromUnixSeconds(1'800'000'000 - 86400 - 60);
    ConnectionProfile socket;
    socket.engine = DatabaseEngine::mysql;
    socket.socketPath = "/run/mysqld/mysqld.sock";
    socket.database = "shop";
    // The id alone does not name a tunnel: this case passes no server and expects "Nessuno", while
    // the postgres case sets no id, passes the server and expects "bastion".
    socket.sshHostID = Uuid::random(); // a server no longer saved
    using R = std::vector<DetailRow>;
    const struct {
        const char *name;
        ConnectionProfile profile;
        std::optional<SSHHostProfile> server;
        R rows;
    } cases[] = {
        {"sqlite", file, {}, R{{"File", "~/dati/app.db"}, {"Ultimo accesso", "mai"}}},
        {"duckdb without file", duck, {}, R{{"File", "—"}, {"Ultimo accesso", "mai"}}},
        {"postgres through a server",
         pg,
         server,
         R{{"Server", "db.example"}, {"Porta", "5432"}, {"Utente", "alice"}, {"Database", "predefinito"},
           {"TLS", "Obbligatorio con verifica certificato"}, {"Tunnel SSH", "bastion"}, {"Ultimo accesso", "ieri"}}},
        {"mysql socket, server gone",
         socket,
         {},
         R{{"Socket", "/run/mysqld/mysqld.sock"}, {"Utente", "—"}, {"Database", "shop"}, {"TLS", "Se disponibile"},
           {"Tunnel SSH", "Nessuno"}, {"Ultimo accesso", "mai"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectionDetailRows(c.profile, c.server, now), c.rows);
    }
}

// Elapsed time is cut down to whole units, not rounded: 150 seconds are two and a half minutes and
// read "2 minuti fa", and 7,259 seconds still read "2 ore fa".
TEST(ConnectionInspector, RelativeTimes)
{
    const Timestamp now = Timestamp::fromUnixSeconds(1'800'000'000);
    // The pairs sit on or near the changes of unit: 59 seconds is still "adesso" and 60 is the
    // first minute. Exactly 86,400 seconds gives "ieri", 8 days one week, 60 days two months and
    // 800 days two years. One and many are worded differently, as in "1 ora" and "2 ore".
    const struct {
        long long ago;
        QString text;
    } cases[] = {{0, "adesso"},       {59, "adesso"},          {60, "1 minuto fa"},   {150, "2 minuti fa"},
                 {3600, "1 ora fa"},   {7200 + 59, "2 ore fa"}, {86400, "ieri"},       {3 * 86400, "3 giorni fa"},
                 {8 * 86400, "1 settimana fa"}, {60 * 86400, "2 mesi fa"}, {800 * 86400, "2 anni fa"}};
    for (const auto &c : cases)
        EXPECT_EQ(relativeTimeText(Timestamp::fromUnixSeconds(1'800'000'000 - c.ago), now), c.text) << c.ago;
}

TEST(ConnectionInspector, MonitoringHeaderShowsTheFailure)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    monitor::HealthSample down(monitor::MonitorTarget::connection(profile.id), {}, monitor::HealthState::down);
    down.message = "connessione rifiutata";
    // Monitoring is still off here, so even a failed sample must leave the header equal to a
    // default one.
    EXPECT_EQ(monitoringHeader(profile, down), MonitoringHeader{});
    profile.isMonitored = true;
    // Monitored but not yet checked: the header is shown without a state or texts, which is
    // distinct from being down.
    EXPECT_EQ(monitoringHeader(profile, std::nullopt), (MonitoringHeader{true, std::nullopt, {}, {}}));
    EXPECT_EQ(monitoringHeader(profile, down),
              (MonitoringHeader{true, monitor::HealthState::down, "Non raggiungibile", "connessione rifiutata"}));
}

// A library of two servers (the second with two logins, one on the server's own account) and a
// connection through the second server on its first login.
struct InspectorLibrary {
    LibrarySnapshot library;
    SSHHostProfile first, second;
    SSHFileAccess deploy, own;
    ConnectionProfile shop, local;

    InspectorLibrary()
    {
        first.id = Uuid::random();
        first.name = "alfa";
        second.id = Uuid::random();
        second.name = "beta";
        second.hostname = "beta.example";
        second.username = "root";
        deploy.id = Uuid::random();
        deploy.name = "Sito";
        deploy.username = "deploy";
        deploy.remoteFolder = "/var/www";
        own.id = Uuid::random();
        own.name = "Mio";
        // Spaces rather than an empty string, so that the tests cover trimming: this login has to
        // count as having no user of its own.
        own.username = "   ";
        own.identityFile = "/home/u/.ssh/id_ed25519";
        second.fileAccesses = {deploy, own};
        shop.id = Uuid::random();
        shop.name = "Negozio";
        shop.host = "db";
        shop.sshHostID = second.id;
        shop.fileAccessID = deploy.id;
        local.id = Uuid::random();
        local.name = "Locale";
        local.engine = DatabaseEngine::sqlite;
        library.hosts = {first, second};
        library.connections = {shop, local};
    }
};

// The section decides how the ids are read. Among servers a connection's id finds nothing and
// yields the server placeholder; elsewhere an unknown id yields the database one. Several ids
// outside the servers section give a count, and that count includes a login's id: one connection
// and one login read "2 database selezionati".
TEST(LibraryInspector, ChoiceOfPanePerSectionAndSelection)
{
    const InspectorLibrary f;
    using K = DetailsChoice::Kind;
    using S = LibrarySection;
    const Uuid gone = Uuid::random();
    const struct {
        const char *name;
        std::optional<LibrarySection> section;
        std::set<Uuid> selection;
        K kind;
        // Title and description are expected to be empty for the panes that show a real item; the
        // placeholders and the multiple selection fill them.
        QString title;
        QString description;
    } cases[] = {
        {"no section, one connection", std::nullopt, {f.shop.id}, K::connection, {}, {}},
        {"login of the second server", S::ofHost(f.second.id), {f.deploy.id}, K::access, {}, {}},
        {"deleted connection", S::of(S::Kind::all), {gone}, K::databasePlaceholder, "Nessuna selezione",
         "Seleziona un database per vederne i dettagli."},
        {"empty selection", S::of(S::Kind::all), {}, K::databasePlaceholder, "Nessuna selezione",
         "Seleziona un database per vederne i dettagli."},
        {"two ids, one a login", S::of(S::Kind::all), {f.shop.id, f.deploy.id}, K::severalSelected, "2 database selezionati",
         "Usa il menu contestuale per agire su tutti insieme."},
        {"this computer among servers", S::of(S::Kind::servers), {thisMacID()}, K::server, {}, {}},
        {"three servers", S::of(S::Kind::servers), {f.first.id, f.second.id, thisMacID()}, K::server, {}, {}},
        {"a connection among servers", S::of(S::Kind::servers), {f.shop.id}, K::serverPlaceholder, "Nessuna selezione",
         "Seleziona un server per vederne i dettagli."},
        {"a deleted server", S::of(S::Kind::servers), {gone}, K::serverPlaceholder, "Nessuna selezione",
         "Seleziona un server per vederne i dettagli."},
    };
    // The two servers stand in the opposite order to the library, so a choice made by library
    // order would pick the first server and fail below.
    const std::vector<Uuid> shown = {thisMacID(), f.second.id, f.first.id};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DetailsChoice choice = chooseDetails(f.library, c.section, c.selection, shown);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.title, c.title);
        EXPECT_EQ(choice.description, c.description);
    }
    // The login's own server, not the first in the library; the server first in shown order.
    EXPECT_EQ(chooseDetails(f.library, S::ofHost(f.second.id), {f.deploy.id}, shown).server->id, f.second.id);
    EXPECT_EQ(chooseDetails(f.library, S::ofHost(f.second.id), {f.deploy.id}, shown).access, f.deploy);
    EXPECT_EQ(chooseDetails(f.library, S::of(S::Kind::servers), {f.first.id, f.second.id}, shown).server->id, f.second.id);
    // This computer comes first in the shown order and has no saved profile, so the pane is a
    // server's but its server is empty.
    EXPECT_FALSE(chooseDetails(f.library, S::of(S::Kind::servers), {thisMacID(), f.first.id}, shown).server);
}

TEST(LibraryInspector, ServerLoginAndSiteRows)
{
    InspectorLibrary f;
    using R = std::vector<DetailRow>;
    EXPECT_EQ(serverDetailRows(std::nullopt, "banco"), (R{{"Nome", "banco"}}));
    // The port and jump host are set on the fixture's own server, which is the one passed to the
    // row functions below.
    f.second.port = 2222;
    f.second.jumpHost = "bastion";
    EXPECT_EQ(serverDetailRows(f.second, "banco"), (R{{"Indirizzo", "beta.example"},
                                                     {"Porta", "2222"},
                                                     {"Utente", "root"},
                                                     {"Passa da", "bastion"},
                                                     {"Monitoraggio", "Spento"}}));
    EXPECT_EQ(accessDetailRows(f.second, f.deploy, std::nullopt), (R{{"Utente", "deploy"},
                                                                     {"Server", "beta.example"},
                                                                     {"Chiave", "Password o agente"},
                                                                     {"Cartella sul server", "/var/www"},
                                                                     {"Cartella sul computer", "L'ultima aperta"}}));
    // A blank user is the server's own account.
    const R own = accessDetailRows(f.second, f.own, std::string("/srv/copia"));
    EXPECT_EQ(own[0], (DetailRow{"Utente", "account SSH del server (root)"}));
    EXPECT_EQ(own[2], (DetailRow{"Chiave", "/home/u/.ssh/id_ed25519"}));
    EXPECT_EQ(own[3], (DetailRow{"Cartella sul server", "cartella di login"}));
    EXPECT_EQ(own[4], (DetailRow{"Cartella sul computer", "/srv/copia"}));
    // The subtitle takes the server's name, "beta", where the detail rows show its address,
    // "beta.example".
    EXPECT_EQ(accessSubtitle(f.second), "SFTP · beta");

    // The site-access box: the login, the server's own account, no login, no saved server.
    EXPECT_EQ(siteAccessBox(f.shop, f.second), (SiteAccessBox{true, f.second.id, f.deploy, "deploy", "Modifica utente SFTP", true}));
    ConnectionProfile ownLogin = f.shop;
    ownLogin.fileAccessID = f.own.id;
    EXPECT_EQ(siteAccessBox(ownLogin, f.second).login, "account SSH");
    ConnectionProfile noLogin = f.shop;
    // An id that matches none of the server's logins. The box stays visible for that server but
    // offers to add a login instead of editing one.
    noLogin.fileAccessID = Uuid::random();
    EXPECT_EQ(siteAccessBox(noLogin, f.second), (SiteAccessBox{true, f.second.id, std::nullopt, {}, "Aggiungi utente SFTP", false}));
    // Two separate reasons to hide the box: no server given, and a connection without a site even
    // though a server is given.
    EXPECT_FALSE(siteAccessBox(f.shop, std::nullopt).shown);
    EXPECT_FALSE(siteAccessBox(f.local, f.second).shown);

    // Databases on a server or linked to a login, by name with db2 before db10.
    ConnectionProfile db10 = f.shop, db2 = f.shop, other = f.shop;
    db10.id = Uuid::random();
    db10.name = "db10";
    db2.id = Uuid::random();
    db2.name = "db2";
    other.id = Uuid::random();
    other.name = "altro";
    other.fileAccessID = f.own.id;
    const std::vector<ConnectionProfile> all = {db10, f.local, db2, other, f.shop};
    std::vector<std::string> names;
    for (const auto &c : siteDatabases(all, f.second, f.deploy))
        names.push_back(c.name);
    // The digits compare as numbers, so 2 precedes 10 although "db10" comes first as plain text.
    // "altro" is left out because its login differs.
    EXPECT_EQ(names, (std::vector<std::string>{"db2", "db10", "Negozio"}));
    names.clear();
    for (const auto &c : databasesOn(all, f.second))
        names.push_back(c.name);
    // The login no longer matters here, so "altro" joins. "Negozio" comes last despite its
    // capital, so the order ignores case.
    EXPECT_EQ(names, (std::vector<std::string>{"altro", "db2", "db10", "Negozio"}));
    // No server means the connections linked to none; the other four carry the second server's id.
    // The size is asserted first because the next line reads element 0.
    ASSERT_EQ(databasesOn(all, std::nullopt).size(), 1u);
    EXPECT_EQ(databasesOn(all, std::nullopt)[0].name, "Locale");
}

} // namespace
