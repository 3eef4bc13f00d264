// The library window's model without widgets: the section codec and its restore, the sheet
// identities, sidebar rows, lists, orders, search and texts per section and library, the narrow
// rule, and the deletions against a real library file and the real secret store.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/kit/app_model.h"
#include "app/library/library_view_model.h"
#include "core/base/unicode.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/secrets/libsecret_store.h"
#include "core/secrets/queued_secret_store.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Kind = LibrarySection::Kind;

TEST(LibrarySection, StoredTextsReadBackOrNot)
{
    const Uuid id = *Uuid::parse("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
    const struct {
        std::string text;
        std::optional<LibrarySection> section;
    } cases[] = {
        {"thisMac", LibrarySection::of(Kind::thisMac)},
        {"servers", LibrarySection::of(Kind::servers)},
        {"favorites", LibrarySection::of(Kind::favorites)},
        {"recent", LibrarySection::of(Kind::recent)},
        {"all:whatever:else", LibrarySection::of(Kind::all)},
        {"thismac", std::nullopt},
        {"favorite", std::nullopt},
        {"Servers", std::nullopt},
        {"engine:redis", LibrarySection::ofEngine(DatabaseEngine::redis)},
        {"engine:Redis", std::nullopt},
        {"engine:", std::nullopt},
        {"engine", std::nullopt},
        {"kind:mysql", LibrarySection::ofKind(DatabaseEngine::mysql)},
        {"kind:mysql:x", std::nullopt},
        {"host:6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", LibrarySection::ofHost(id)},
        {"host:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", LibrarySection::ofHost(id)},
        {"host:non-un-uuid", std::nullopt},
        {"host", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LibrarySection::fromRawText(c.text), c.section) << c.text;
    for (const auto &section :
         {LibrarySection::of(Kind::all), LibrarySection::ofHost(id), LibrarySection::ofEngine(DatabaseEngine::d1),
          LibrarySection::ofKind(DatabaseEngine::sqlserver), LibrarySection::of(Kind::thisMac)})
        EXPECT_EQ(LibrarySection::fromRawText(section.rawText()), section) << section.rawText();
    EXPECT_EQ(LibrarySection::ofHost(id).rawText(), "host:6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
    EXPECT_NE(LibrarySection::ofEngine(DatabaseEngine::redis), LibrarySection::ofKind(DatabaseEngine::redis));
}

TEST(LibrarySheet, IdentitiesTellWhenASheetIsReplaced)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    SSHHostProfile server;
    server.id = Uuid::random();
    SSHFileAccess access;
    access.id = Uuid::random();
    const Uuid a = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    const Uuid b = *Uuid::parse("F0000000-0000-4000-8000-000000000002");

    EXPECT_EQ(LibrarySheet::forConnection(LibrarySheet::Kind::newConnection, profile).id(), "c" + profile.id.text());
    EXPECT_EQ(LibrarySheet::forConnection(LibrarySheet::Kind::editConnection, profile).id(), "c" + profile.id.text());
    EXPECT_EQ(LibrarySheet::forConnection(LibrarySheet::Kind::newExternal, profile).id(), "x" + profile.id.text());
    EXPECT_EQ(LibrarySheet::forConnection(LibrarySheet::Kind::siteAccess, profile).id(), "a" + profile.id.text());
    EXPECT_EQ(LibrarySheet::savingQuick(profile, "segreto").id(),
              LibrarySheet::savingQuick(profile, std::nullopt).id());
    EXPECT_EQ(LibrarySheet::forHost(LibrarySheet::Kind::editHost, server).id(), "h" + server.id.text());
    EXPECT_EQ(LibrarySheet::editingAccess(a, access).id(), LibrarySheet::editingAccess(b, access).id());
    EXPECT_EQ(LibrarySheet::sharing({}).id(), "s");
    EXPECT_EQ(LibrarySheet::sharing({b, a}).id(), "s" + a.text() + b.text());
    EXPECT_EQ(LibrarySheet::sharing({a, b}).id().size(), 73u);
    EXPECT_EQ(LibrarySheet::importingShare(ShareFile{}, "Negozio").id(), "iNegozio");
    EXPECT_EQ(LibrarySheet::plain(LibrarySheet::Kind::importSSH).id(), "import");
    EXPECT_EQ(LibrarySheet::plain(LibrarySheet::Kind::importTablePlus).id(), "tableplus");
    EXPECT_EQ(LibrarySheet::plain(LibrarySheet::Kind::quickConnect).id(), "quick");
}

// A library in a temporary folder, an application model on it, and the window's model.
struct LibraryFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    std::unique_ptr<LibraryViewModel> model;
    std::vector<std::pair<WindowKind, std::optional<Uuid>>> opened;

    void SetUp() override { makeModel(Keychain(std::make_shared<InMemorySecretStore>())); }
    void makeModel(Keychain keychain)
    {
        model.reset();
        app.reset();
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         std::move(keychain));
        model = std::make_unique<LibraryViewModel>(
            *app, [this](WindowKind kind, const std::optional<Uuid> &value) { opened.emplace_back(kind, value); });
    }
    ConnectionProfile connection(const std::string &name, DatabaseEngine engine = DatabaseEngine::postgresql,
                                 const std::string &host = "127.0.0.1", std::optional<Uuid> server = std::nullopt)
    {
        ConnectionProfile c;
        c.id = Uuid::random();
        c.name = name;
        c.engine = engine;
        c.host = host;
        c.sshHostID = server;
        if (engine == DatabaseEngine::sqlite)
            c.filePath = "/tmp/" + name + ".db";
        app->library().saveConnection(c);
        return c;
    }
    SSHHostProfile server(const std::string &name)
    {
        SSHHostProfile s;
        s.id = Uuid::random();
        s.name = name;
        s.hostname = name + ".example";
        s.username = "deploy";
        app->library().saveHost(s);
        return s;
    }
    std::vector<std::string> names(const std::vector<ConnectionProfile> &list)
    {
        std::vector<std::string> out;
        for (const auto &c : list)
            out.push_back(c.name);
        return out;
    }
};

TEST_F(LibraryFixture, SidebarOfAnEmptyAndAFilledLibrary)
{
    const auto titles = [this] {
        std::vector<std::string> out;
        for (const auto &row : model->sidebarRows())
            out.push_back((row.kind == SidebarRow::Kind::heading ? "# " : "") + row.title.toStdString() +
                          (row.count ? " " + std::to_string(*row.count) : ""));
        return out;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"# Server", "Tutti 1", "Questo computer", "# Database", "Tutti",
                                                  "Preferiti", "Recenti"}));

    server("srv10");
    const auto srv2 = server("Srv2");
    server("srv9");
    connection("locale");
    auto cache = connection("cache", DatabaseEngine::redis, "cache.example");
    cache.isFavorite = true;
    app->library().saveConnection(cache);
    connection("dietro", DatabaseEngine::postgresql, "127.0.0.1", srv2.id);
    EXPECT_EQ(titles(), (std::vector<std::string>{"# Server", "Tutti 4", "Questo computer 1", "Srv2", "srv9", "srv10",
                                                  "# Esterni", "Redis 1", "# Database", "Tutti 3", "Preferiti 1",
                                                  "Recenti", "PostgreSQL 2", "Redis 1"}));
    const auto rows = model->sidebarRows();
    EXPECT_EQ(rows[7].tooltip, "Database Redis raggiunti direttamente, senza SSH");
    EXPECT_EQ(rows[7].section, LibrarySection::ofEngine(DatabaseEngine::redis));
    EXPECT_EQ(rows[13].section, LibrarySection::ofKind(DatabaseEngine::redis));
    EXPECT_EQ(rows[3].host, srv2.id);
    EXPECT_EQ(rows[2].host, thisMacID());
}

TEST_F(LibraryFixture, ListsTitlesAndEmptyStatesPerSection)
{
    const auto web = server("web");
    auto access = SSHFileAccess{};
    access.id = Uuid::random();
    access.username = "www-data";
    auto webWithAccess = web;
    webWithAccess.fileAccesses = {access, SSHFileAccess{Uuid::random(), "senza utente", "", {}, {}}};
    app->library().saveHost(webWithAccess);
    connection("Zeta", DatabaseEngine::postgresql);
    connection("alfa", DatabaseEngine::sqlite);
    connection("Remoto", DatabaseEngine::mysql, "db.example");
    connection("Via web", DatabaseEngine::postgresql, "127.0.0.1", web.id);

    const struct {
        std::optional<LibrarySection> section;
        std::vector<std::string> names;
        std::string title;
        std::string subtitle;
    } cases[] = {
        {LibrarySection::of(Kind::thisMac), {"alfa", "Zeta"}, "Questo computer", "2 database"},
        {LibrarySection::of(Kind::all), {"alfa", "Remoto", "Via web", "Zeta"}, "Tutti i database", "4 database"},
        {std::nullopt, {"alfa", "Remoto", "Via web", "Zeta"}, "Tutti i database", "4 database"},
        {LibrarySection::ofHost(web.id), {"Via web"}, "web", "1 database · 1 accesso SFTP"},
        {LibrarySection::ofEngine(DatabaseEngine::mysql), {"Remoto"}, "MySQL esterni", "1 database"},
        {LibrarySection::ofKind(DatabaseEngine::postgresql), {"Via web", "Zeta"}, "Database PostgreSQL", "2 database"},
        {LibrarySection::of(Kind::favorites), {}, "Preferiti", "0 database"},
        {LibrarySection::of(Kind::servers), {"alfa", "Remoto", "Via web", "Zeta"}, "Tutti i server", "2 server"},
    };
    for (const auto &c : cases) {
        model->setSection(c.section);
        const std::string label = c.section ? c.section->rawText() : "none";
        EXPECT_EQ(names(model->visibleConnections()), c.names) << label;
        EXPECT_EQ(model->title().toStdString(), c.title) << label;
        EXPECT_EQ(model->subtitle().toStdString(), c.subtitle) << label;
    }

    model->setSection(LibrarySection::of(Kind::favorites));
    EXPECT_TRUE(model->showsEmptyState());
    EXPECT_EQ(model->emptyTitle(), "Nessun preferito");
    EXPECT_EQ(model->emptyDescription(), "Usa il menu contestuale di un database per aggiungerlo ai preferiti.");
    EXPECT_TRUE(model->startActions().empty());

    // A host section whose server is gone: no banner, no menu, the start button.
    const Uuid gone = Uuid::random();
    model->setSection(LibrarySection::ofHost(gone));
    EXPECT_EQ(model->title(), "Pelmar");
    EXPECT_TRUE(model->bannerTitle().isEmpty());
    EXPECT_TRUE(model->emptySpaceMenu().empty());
    EXPECT_EQ(model->emptyTitle(), "Nessun database su questo server");
    ASSERT_EQ(model->startActions().size(), 1u);
    EXPECT_EQ(model->startActions()[0].title, "Nuovo database");
    // Its screen has not landed: the start button says why it is off.
    EXPECT_FALSE(model->startActions()[0].enabled);
    EXPECT_EQ(model->startActions()[0].reason, LibraryViewModel::unavailableReason());

    // A search without hits, its text quoted as typed.
    model->setSection(LibrarySection::of(Kind::all));
    model->setSearch("nessuno ");
    EXPECT_TRUE(model->showsEmptyState());
    EXPECT_EQ(model->emptyTitle(), "Nessun risultato");
    EXPECT_EQ(model->emptySymbol(), "edit-find");
    EXPECT_EQ(model->emptyDescription(), "Nessun database corrisponde a «nessuno ».");
    EXPECT_TRUE(model->startActions().empty());
    model->setSection(LibrarySection::of(Kind::servers));
    EXPECT_EQ(model->emptyDescription(), "Nessun server corrisponde a «nessuno ».");
}

// The empty area's menu per section: titles in order ("—" a divider), which are on, and what the
// SFTP and server entries run.
TEST_F(LibraryFixture, EmptySpaceMenuPerSection)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.name = "beta";
    SSHFileAccess deploy, own, second;
    deploy.id = Uuid::random();
    deploy.username = "deploy";
    own.id = Uuid::random();
    own.name = "Mio";
    own.username = " "; // the server's own account: not a target of its own
    second.id = Uuid::random();
    second.name = "Copia";
    second.username = "deploy";
    server.fileAccesses = {deploy, own, second};
    app->library().saveHost(server);
    model->setSheetAvailable(LibrarySheet::Kind::newConnection, true);
    model->setSheetAvailable(LibrarySheet::Kind::newHost, true);
    const auto texts = [&] {
        QStringList out;
        for (const LibraryCommand &entry : model->emptySpaceMenu())
            out << (entry.action == LibraryCommand::Action::divider ? QStringLiteral("—")
                                                                    : entry.title + (entry.enabled ? "" : " (off)"));
        return out;
    };
    const struct {
        std::optional<LibrarySection> section;
        QStringList entries;
    } cases[] = {
        {std::nullopt, {"Nuovo database", "Nuovo server SSH"}},
        {LibrarySection::of(Kind::favorites), {"Nuovo database", "Nuovo server SSH"}},
        {LibrarySection::of(Kind::recent), {"Nuovo database", "Nuovo server SSH"}},
        {LibrarySection::ofKind(DatabaseEngine::mysql), {"Nuovo database", "Nuovo server SSH"}},
        {LibrarySection::ofEngine(DatabaseEngine::redis), {"Nuovo database Redis esterno"}},
        {LibrarySection::of(Kind::all),
         {"Nuovo database", "Nuovo server SSH", "—", "Importa database da TablePlus (off)"}},
        {LibrarySection::of(Kind::thisMac), {"Nuovo database locale", "—", "Apri Questo computer"}},
        {LibrarySection::of(Kind::servers), {"Nuovo server SSH", "Importa server da ~/.ssh/config (off)"}},
        {LibrarySection::ofHost(server.id),
         {"Nuovo database su beta", "—", "SFTP: deploy (deploy)", "SFTP: deploy (Copia)", "Aggiungi accesso SFTP (off)",
          "—", "Modifica server (off)", "Apri server"}},
        {LibrarySection::ofHost(Uuid::random()), {}},
    };
    for (const auto &c : cases) {
        model->setSection(c.section);
        EXPECT_EQ(texts(), c.entries) << (c.section ? c.section->rawText() : "none");
    }

    // In the server's section: an SFTP entry opens that login's files, "Apri server" its window.
    model->setSection(LibrarySection::ofHost(server.id));
    const auto entries = model->emptySpaceMenu();
    model->run(entries[3]);
    model->run(entries[7]);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::files, std::optional<Uuid>(second.id)}));
    EXPECT_EQ(opened[1], (std::pair{WindowKind::host, std::optional<Uuid>(server.id)}));
    // An entry that is off runs nothing.
    model->run(entries[4]);
    EXPECT_FALSE(model->presentedSheet());
}

TEST_F(LibraryFixture, SearchIsLocalizedAndTrimmed)
{
    connection("Prod DB", DatabaseEngine::mysql, "db.example");
    connection("Caffè Éclair", DatabaseEngine::sqlite);
    auto withUser = connection("vendite", DatabaseEngine::redis, "cache.interna");
    withUser.username = "analista";
    app->library().saveConnection(withUser);
    model->setSection(LibrarySection::of(Kind::all));
    const struct {
        QString query;
        std::vector<std::string> found;
    } cases[] = {
        {"  prod\t", {"Prod DB"}},
        {"caffe eclair", {"Caffè Éclair"}},
        {"CAFFÈ", {"Caffè Éclair"}},
        {"mysql", {"Prod DB"}},   // the engine's name
        {"interna", {"vendite"}}, // the address text
        {"   ", {"Caffè Éclair", "Prod DB", "vendite"}},
        {"zzz", {}},
    };
    for (const auto &c : cases) {
        model->setSearch(c.query);
        EXPECT_EQ(names(model->visibleConnections()), c.found) << c.query.toStdString();
    }
    model->setSection(LibrarySection::of(Kind::servers));
    server("app-server");
    model->setSearch("questo");
    ASSERT_EQ(model->serverItems().size(), 1u);
    EXPECT_FALSE(model->serverItems()[0].host.has_value());
    model->setSearch("deploy@app");
    ASSERT_EQ(model->serverItems().size(), 1u);
    EXPECT_EQ(model->serverItems()[0].host->name, "app-server");
}

// The list a search shows is the plain scan's: every connection in name order whose name,
// address or engine holds the folded query, over a seeded library of mixed scripts, letter cases
// and accents (precomposed and combining), for seeded queries cut from the stored fields and from
// the same pieces, also after connections are renamed, added and deleted between keys.
TEST_F(LibraryFixture, SearchShowsWhatAPlainScanFinds)
{
    const std::string pieces[] = {
        "Prod", "db", "Caffè", "CAFFE", "e\xCC\x81", "Éclair", "straße", "İstanbul", "中文", "\xF0\x9F\x98\x80",
        " ",    "-",  "7",     "ñ",     "Ωmega",     "x"};
    std::mt19937 random(124);
    const auto text = [&](int most) {
        std::string made;
        for (int n = int(random() % unsigned(most)) + 1; n > 0; --n)
            made += pieces[random() % std::size(pieces)];
        return made;
    };
    const DatabaseEngine engines[] = {DatabaseEngine::postgresql, DatabaseEngine::mysql, DatabaseEngine::redis,
                                      DatabaseEngine::sqlite};
    std::vector<ConnectionProfile> made;
    app->library().batch([&] {
        for (int i = 0; i < 300; ++i)
            made.push_back(connection(text(4), engines[random() % std::size(engines)], text(3) + ".example"));
    });
    model->setSection(LibrarySection::of(Kind::all));
    const auto plainScan = [&](const QString &query) {
        model->setSearch(QString());
        std::vector<std::string> found;
        const std::string folded = searchFolded(query.trimmed().toStdString());
        for (const ConnectionProfile &c : model->visibleConnections())
            if (LibraryViewModel::connectionMatches(c, folded))
                found.push_back(c.name);
        return found;
    };
    for (int round = 0; round < 120; ++round) {
        QString query;
        if (random() % 2) {
            const ConnectionProfile &c = made[random() % made.size()];
            const std::string field = random() % 3 ? c.name : c.addressText();
            const QString whole = QString::fromStdString(field);
            const auto from = qsizetype(random() % unsigned(whole.size()));
            query = whole.mid(from, qsizetype(random() % 6) + 1);
            if (random() % 2)
                query = query.toUpper();
        } else {
            query = QString::fromStdString(text(2));
        }
        const std::vector<std::string> expected = plainScan(query);
        model->setSearch(query);
        ASSERT_EQ(names(model->visibleConnections()), expected)
            << "round " << round << ", query «" << query.toStdString() << "»";
        if (round % 10 == 9) {
            ConnectionProfile &renamed = made[random() % made.size()];
            renamed.name = text(4);
            app->library().saveConnection(renamed);
            made.push_back(connection(text(4)));
            app->library().deleteConnections({made[random() % (made.size() - 1)].id});
            std::erase_if(made, [&](const ConnectionProfile &c) {
                return std::none_of(app->library().connections().begin(), app->library().connections().end(),
                                    [&](const ConnectionProfile &kept) { return kept.id == c.id; });
            });
        }
    }
}

TEST_F(LibraryFixture, OrdersAreStableNumericAndNewestFirst)
{
    const auto first = connection("Uguale", DatabaseEngine::postgresql);
    const auto second = connection("Uguale", DatabaseEngine::postgresql);
    connection("db10");
    connection("db2");
    model->setSection(LibrarySection::of(Kind::thisMac));
    const auto list = model->visibleConnections();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "db2");
    EXPECT_EQ(list[1].name, "db10");
    EXPECT_EQ(list[2].id, first.id);
    EXPECT_EQ(list[3].id, second.id);

    // 25 opened connections: the 20 newest, newest first; the search only among them.
    for (int i = 0; i < 25; ++i) {
        auto c = connection("aperta " + std::to_string(i));
        c.lastConnectedAt = Timestamp::fromUnixSeconds(1'800'000'000 + i);
        app->library().saveConnection(c);
    }
    model->setSection(LibrarySection::of(Kind::recent));
    const auto recent = model->visibleConnections();
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front().name, "aperta 24");
    EXPECT_EQ(recent.back().name, "aperta 5");
    model->setSearch("aperta 3");
    EXPECT_TRUE(model->visibleConnections().empty());
}

TEST_F(LibraryFixture, SectionRestoreAndItsStoredText)
{
    SettingsStore &settings = app->settings();
    const auto web = server("web");
    connection("locale");
    const struct {
        std::string stored;
        LibrarySection restored;
        std::string storedAfter;
    } cases[] = {
        {"host:" + Uuid::random().text(), LibrarySection::of(Kind::thisMac), "keep"},
        {"engine:redis", LibrarySection::of(Kind::thisMac), "keep"},
        {"kind:redis", LibrarySection::of(Kind::thisMac), "keep"},
        {"kind:postgresql", LibrarySection::ofKind(DatabaseEngine::postgresql), "kind:postgresql"},
        {"engine:postgresql", LibrarySection::of(Kind::thisMac), "keep"}, // the only one is local
        {"favorites", LibrarySection::of(Kind::favorites), "favorites"},
        {"all:x", LibrarySection::of(Kind::all), "all"},
        {"host:" + web.id.text(), LibrarySection::ofHost(web.id), "host:" + web.id.text()},
        {"rubbish", LibrarySection::of(Kind::thisMac), "keep"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(settings.set("librarySection", c.stored).hasValue());
        LibraryViewModel window(*app, [](WindowKind, const std::optional<Uuid> &) {});
        window.setSelection({Uuid::random()});
        window.shown();
        EXPECT_EQ(window.section(), c.restored) << c.stored;
        EXPECT_EQ(settings.text("librarySection"), c.storedAfter == "keep" ? c.stored : c.storedAfter) << c.stored;
        // Choosing another section empties the selection and stores it.
        window.setSelection({Uuid::random()});
        window.setSection(LibrarySection::of(Kind::recent));
        EXPECT_TRUE(window.selection().empty());
        EXPECT_EQ(settings.text("librarySection"), "recent");
    }
}

TEST_F(LibraryFixture, NarrowWindowHidesTheInspectorOnce)
{
    model->shown();
    const struct {
        bool sidebar;
        double width;
        bool narrow;
    } cases[] = {{true, 0, false}, {true, 999, true}, {true, 1000, false}, {false, 779, true}, {false, 780, false}};
    for (const auto &c : cases) {
        model->setSidebarVisible(c.sidebar);
        model->setWindowWidth(c.width);
        EXPECT_EQ(model->isNarrow(), c.narrow) << c.width;
    }
    model->setSidebarVisible(true);
    model->setWindowWidth(1400);
    model->setShowsInspector(true);
    model->setWindowWidth(999);
    EXPECT_FALSE(model->showsInspector());
    EXPECT_EQ(app->settings().boolean("libraryShowsInspector"), false);
    model->setWindowWidth(1400);
    EXPECT_FALSE(model->showsInspector()); // widening never brings it back
    model->setWindowWidth(1119);
    EXPECT_FALSE(model->inspectorToggleEnabled());
    EXPECT_EQ(model->inspectorToggleHelp(), "Allarga la finestra per mostrare i dettagli");
    model->setWindowWidth(1120);
    EXPECT_TRUE(model->inspectorToggleEnabled());
    model->setSidebarVisible(false);
    EXPECT_EQ(app->settings().boolean("libraryShowsSidebar"), false);
}

TEST_F(LibraryFixture, NewItemsFollowTheSectionAndOpenFollowsTheRecord)
{
    const auto web = server("web");
    model->setSection(LibrarySection::ofEngine(DatabaseEngine::redis));
    model->newDatabase();
    ASSERT_TRUE(model->presentedSheet());
    EXPECT_EQ(model->presentedSheet()->kind, LibrarySheet::Kind::newExternal);
    EXPECT_EQ(model->presentedSheet()->connection->engine, DatabaseEngine::redis);
    model->setSection(LibrarySection::ofHost(web.id));
    model->newDatabase();
    EXPECT_EQ(model->presentedSheet()->kind, LibrarySheet::Kind::newConnection);
    EXPECT_EQ(model->presentedSheet()->connection->sshHostID, web.id);
    EXPECT_EQ(model->presentedSheet()->connection->host, "127.0.0.1");
    model->setSection(LibrarySection::of(Kind::favorites));
    model->newDatabase();
    EXPECT_TRUE(model->presentedSheet()->connection->isFavorite);
    model->present(std::nullopt);
    EXPECT_FALSE(model->presentedSheet());

    // A connection opens its database window; a login with a user its SFTP window; a login
    // without one the server window on its files.
    SSHFileAccess own{Uuid::random(), "sito", "www-data", {}, {}};
    SSHFileAccess shared{Uuid::random(), "condiviso", "", {}, {}};
    auto withAccesses = web;
    withAccesses.fileAccesses = {own, shared};
    app->library().saveHost(withAccesses);
    const auto db = connection("db");
    model->open({db.id, own.id, shared.id});
    std::set<std::pair<WindowKind, std::optional<Uuid>>> got(opened.begin(), opened.end());
    EXPECT_EQ(got, (std::set<std::pair<WindowKind, std::optional<Uuid>>>{
                       {WindowKind::workspace, db.id}, {WindowKind::files, own.id}, {WindowKind::host, web.id}}));
    EXPECT_EQ(app->hostSectionRequests().at(web.id), HostSection::files);

    // Saving a new server from another section shows its own section.
    model->setSection(LibrarySection::of(Kind::all));
    model->serverSaved(web);
    EXPECT_EQ(model->section(), LibrarySection::ofHost(web.id));
}

TEST_F(LibraryFixture, DeletionsRemoveRecordsAndSecretsFromTheRealStore)
{
    PELMAR_REQUIRE_ENV("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", test::env("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    auto queued = std::make_shared<QueuedSecretStore>(std::make_shared<LibsecretStore>());
    makeModel(Keychain(queued));
    const Keychain &keychain = app->keychain();

    const auto web = server("web");
    SSHFileAccess login{Uuid::random(), "sito", "www-data", {}, {}};
    auto withLogin = web;
    withLogin.fileAccesses = {login};
    app->library().saveHost(withLogin);
    const auto prod = connection("Prod");
    const auto other = connection("Altro");
    const auto tunnelled = connection("Dietro il server", DatabaseEngine::postgresql, "127.0.0.1", web.id);
    const auto remote = connection("Remoto dietro", DatabaseEngine::mysql, "db.interno", web.id);
    ASSERT_TRUE(keychain.save("p1", KeychainItem::connectionPassword(prod.id)).hasValue());
    ASSERT_TRUE(keychain.save("p2", KeychainItem::connectionPassword(other.id)).hasValue());
    ASSERT_TRUE(keychain.save("p3", KeychainItem::connectionPassword(tunnelled.id)).hasValue());
    ASSERT_TRUE(keychain.save("p4", KeychainItem::connectionPassword(remote.id)).hasValue());
    ASSERT_TRUE(keychain.save("s1", KeychainItem::sshPassword(web.id)).hasValue());
    ASSERT_TRUE(keychain.save("s2", KeychainItem::sshPassword(login.id)).hasValue());
    queued->flush();
    const auto stored = [](const KeychainItem &item) {
        QProcess lookup;
        lookup.start("secret-tool", {"lookup", "service", "com.corvatinelo.pelmar", "account",
                                     QString::fromStdString(item.account())});
        lookup.waitForFinished(10000);
        return QString::fromUtf8(lookup.readAllStandardOutput());
    };
    ASSERT_EQ(stored(KeychainItem::connectionPassword(prod.id)), "p1");

    // Nothing that is not a saved connection is asked about.
    model->requestDeletion({login.id});
    EXPECT_FALSE(model->pendingDeletion());
    model->setSelection({prod.id, login.id});
    model->requestDeletion({prod.id, login.id});
    ASSERT_TRUE(model->pendingDeletion());
    EXPECT_EQ(model->deletionTitle(), "Eliminare «Prod»?");
    model->deletePendingConnections();
    EXPECT_FALSE(app->library().connection(prod.id));
    EXPECT_EQ(model->selection(), std::set<Uuid>{login.id});
    model->requestDeletion({other.id, tunnelled.id});
    EXPECT_EQ(model->deletionTitle(), "Eliminare 2 database?");
    model->cancelDeletion();
    EXPECT_TRUE(app->library().connection(other.id));

    // The server: its logins' secrets go too, and a database that reached this computer's port
    // through it keeps no password that would now go to a local service.
    model->setSection(LibrarySection::ofHost(web.id));
    model->requestServerDeletion(withLogin);
    EXPECT_EQ(model->serverDeletionTitle(), "Eliminare il server «web»?");
    EXPECT_TRUE(model->serverDeletionMessage().contains("1 database"));
    model->deletePendingServer();
    EXPECT_EQ(model->section(), LibrarySection::of(Kind::thisMac));
    EXPECT_FALSE(app->library().host(web.id));
    EXPECT_FALSE(app->library().connection(tunnelled.id)->sshHostID);
    queued->flush();
    EXPECT_EQ(stored(KeychainItem::connectionPassword(prod.id)), "");
    EXPECT_EQ(stored(KeychainItem::connectionPassword(other.id)), "p2");
    EXPECT_EQ(stored(KeychainItem::connectionPassword(tunnelled.id)), "");
    EXPECT_EQ(stored(KeychainItem::connectionPassword(remote.id)), "p4");
    EXPECT_EQ(stored(KeychainItem::sshPassword(web.id)), "");
    EXPECT_EQ(stored(KeychainItem::sshPassword(login.id)), "");
    (void)keychain.remove(KeychainItem::connectionPassword(other.id));
    (void)keychain.remove(KeychainItem::connectionPassword(remote.id));
    queued->flush();
}

TEST_F(LibraryFixture, AFailedLibraryWriteIsShown)
{
    const auto victim = connection("uno");
    EXPECT_TRUE(model->problem().isEmpty());
    // A folder where the library file goes: the atomic rename fails, even for root.
    const auto file = std::filesystem::path(home.path().toStdString()) / "library.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "occupato");
    model->requestDeletion({victim.id});
    model->deletePendingConnections();
    EXPECT_FALSE(model->problem().isEmpty());
    std::filesystem::remove_all(file);
}

} // namespace

namespace {

TEST(LibraryRescue, AnUnreadableLibraryIsMovedAsideOnlyWithConsent)
{
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    // A folder where the library file goes: it exists and cannot be read.
    std::filesystem::create_directories(root / "library.json" / "dentro");
    pelmar::app::AppModel app({root / "library.json", root / "settings.json", root / "Icons"},
                              pelmar::Keychain(std::make_shared<pelmar::InMemorySecretStore>()));
    pelmar::app::LibraryViewModel model(app, [](pelmar::app::WindowKind, const std::optional<pelmar::Uuid> &) {});
    ASSERT_TRUE(model.needsRescueConsent());
    EXPECT_FALSE(model.problem().isEmpty());
    pelmar::ConnectionProfile profile;
    profile.id = pelmar::Uuid::random();
    profile.name = "nuova";
    app.library().saveConnection(profile);
    EXPECT_TRUE(std::filesystem::is_directory(root / "library.json")); // nothing written yet
    model.rescueLibrary();
    EXPECT_FALSE(model.needsRescueConsent());
    ASSERT_TRUE(std::filesystem::is_regular_file(root / "library.json"));
    bool keptAside = false;
    for (const auto &entry : std::filesystem::directory_iterator(root))
        keptAside |= entry.path().filename().string().starts_with("library-unreadable-") && entry.is_directory();
    EXPECT_TRUE(keptAside);
}

} // namespace

namespace {

TEST_F(LibraryFixture, ConnectionMenuActsOnTheStoredRecords)
{
    using A = ConnectionMenuAction;
    const auto web = server("web");
    auto withAccess = web;
    const SSHFileAccess blank{Uuid::random(), "sito", " ", {}, {}};
    withAccess.fileAccesses = {blank};
    app->library().saveHost(withAccess);
    const auto a = connection("a"), b = connection("b");
    auto tunnelled = connection("t", DatabaseEngine::postgresql, "127.0.0.1", web.id);
    tunnelled.fileAccessID = blank.id;
    app->library().saveConnection(tunnelled);

    // Sheets not in this build leave their entries disabled; the others stay enabled.
    model->setSheetAvailable(LibrarySheet::Kind::editConnection, true);
    model->setSheetAvailable(LibrarySheet::Kind::share, false);
    model->setSheetAvailable(LibrarySheet::Kind::siteAccess, false);
    ConnectionMenu menu = model->connectionMenu({tunnelled.id});
    EXPECT_TRUE(menu.entry(A::edit)->enabled);
    EXPECT_FALSE(menu.entry(A::share)->enabled);
    EXPECT_FALSE(menu.entry(A::siteAccess)->enabled);
    EXPECT_TRUE(menu.entry(A::openSite)->enabled);
    // A blank login user is the server's own account: the server window on its files.
    model->runConnectionMenu(menu, A::openSite);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), (std::pair<WindowKind, std::optional<Uuid>>{WindowKind::host, web.id}));
    EXPECT_EQ(app->hostSectionRequests().at(web.id), HostSection::files);
    // The blank login is not counted as an SFTP access of its own.
    model->setSection(LibrarySection::ofHost(web.id));
    EXPECT_FALSE(model->subtitle().contains("SFTP")) << model->subtitle().toStdString();
    // A disabled entry does nothing.
    model->runConnectionMenu(menu, A::share);
    EXPECT_FALSE(model->presentedSheet());

    // Monitoring reads the record again: a rename made after the menu was built survives.
    auto renamed = *app->library().connection(tunnelled.id);
    renamed.name = "rinominata";
    app->library().saveConnection(renamed);
    model->runConnectionMenu(menu, A::toggleMonitoring);
    EXPECT_EQ(app->library().connection(tunnelled.id)->name, "rinominata");
    EXPECT_TRUE(app->library().connection(tunnelled.id)->isMonitored);

    // Mixed favourites: all become favourites; then all are cleared.
    app->library().setFavorite(true, {a.id});
    menu = model->connectionMenu({a.id, b.id});
    EXPECT_EQ(menu.entry(A::toggleFavorite)->title, "Aggiungi ai preferiti");
    model->runConnectionMenu(menu, A::toggleFavorite);
    EXPECT_TRUE(app->library().connection(a.id)->isFavorite);
    EXPECT_TRUE(app->library().connection(b.id)->isFavorite);
    menu = model->connectionMenu({b.id, a.id});
    EXPECT_EQ(menu.entry(A::toggleFavorite)->title, "Rimuovi dai preferiti");
    model->runConnectionMenu(menu, A::toggleFavorite);
    EXPECT_FALSE(app->library().connection(a.id)->isFavorite);
    EXPECT_FALSE(app->library().connection(b.id)->isFavorite);

    // Duplicate adds a copy; delete asks for confirmation of exactly the menu's ids.
    const std::size_t before = app->library().connections().size();
    model->runConnectionMenu(model->connectionMenu({a.id}), A::duplicate);
    EXPECT_EQ(app->library().connections().size(), before + 1);
    model->runConnectionMenu(model->connectionMenu({a.id, b.id}), A::remove);
    EXPECT_EQ(model->pendingDeletion(), (std::optional<std::set<Uuid>>{{a.id, b.id}}));
}

} // namespace
