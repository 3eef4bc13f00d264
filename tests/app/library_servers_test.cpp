// The servers section as data: status per case, the database count, the card's width rule, the
// SFTP targets, the server menu and the table's menu for each edge case (entries and enabled
// flags), the first selected entry in shown order, and the menu's monitoring toggle that reads the
// server again; then the server grid offscreen.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/library/server_collection.h"
#include "app/library/server_grid_view.h"
#include "app/monitor/monitor_center.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using A = HostMenuEntry::Action;
using Sheets = std::set<LibrarySheet::Kind>;

monitor::HealthSample sample(const Uuid &id, monitor::HealthState state, std::optional<std::string> message = {})
{
    monitor::HealthSample s(monitor::MonitorTarget::host(id), {}, state);
    s.message = std::move(message);
    return s;
}

TEST(ServerStatus, SampleFirstThenMasterThenTheLastError)
{
    const Uuid server = Uuid::random();
    struct Case {
        const char *label;
        Uuid id;
        std::optional<monitor::HealthSample> sample;
        bool connected;
        std::string error;
        ServerStatus expected;
    };
    const std::vector<Case> cases = {
        {"this computer, idle", thisMacID(), {}, false, "", {false, StatusTone::offline, "Questo computer", "", "Questo computer"}},
        {"this computer, up", thisMacID(), sample(thisMacID(), monitor::HealthState::up), false, "",
         {true, StatusTone::up, "Raggiungibile", "", "Raggiungibile"}},
        {"connected", server, {}, true, "", {true, StatusTone::connected, "Connesso", "", "Connesso"}},
        {"connected, old error", server, {}, true, "Permesso negato", {true, StatusTone::connected, "Connesso", "", "Connesso"}},
        {"idle", server, {}, false, "", {false, StatusTone::offline, "Non connesso", "", "Non connesso"}},
        {"failed connect", server, {}, false, "Permesso negato (publickey)",
         {true, StatusTone::failed, "Non connesso", "Permesso negato (publickey)", "Non connesso: Permesso negato (publickey)"}},
        {"unknown sample", server, sample(server, monitor::HealthState::unknown), true, "",
         {true, StatusTone::unknown, "Non verificato", "", "Non verificato"}},
        {"down while the master is up", server, sample(server, monitor::HealthState::down, "Connessione rifiutata"), true, "",
         {true, StatusTone::down, "Non raggiungibile", "Connessione rifiutata", "Non raggiungibile: Connessione rifiutata"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(serverStatus(c.id, c.sample, c.connected, c.error), c.expected) << c.label;
}

TEST(ServerItems, IdsSymbolsCountsAndCardWidth)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.hostname = "db1";
    const ServerItem mac{std::nullopt, 0}, host{server, 1};
    EXPECT_EQ(serverItemID(mac), thisMacID());
    EXPECT_EQ(serverItemID(host), server.id);
    EXPECT_EQ(serverItemSymbol(mac), "laptopcomputer");
    EXPECT_EQ(serverItemSymbol(host), "server.rack");
    EXPECT_EQ(databaseCountText(0), "0 database");
    EXPECT_EQ(databaseCountText(1), "1 database");
    EXPECT_EQ(databaseCountText(2), "2 database");

    const TextMeasurer measure = [](const QString &text, CardFont) { return 8.0 * text.size(); };
    // This computer: the title "Questo computer" (120 + 18) is wider than "0 database" with the
    // empty tag, which still counts 12 (80 + 29 + 12).
    EXPECT_EQ(serverCardRequiredWidth(mac, measure), 138);
    // "SVILUPPO": 64 + 3.2 + 12 = 80 (rounded up); the title "db1" gives only 24 + 18.
    EXPECT_EQ(serverCardRequiredWidth(host, measure), 80 + 29 + 80);
    server.name = std::string(40, 'x');
    EXPECT_EQ(serverCardRequiredWidth({server, 1}, measure), 320 + 18);
    EXPECT_FALSE(serverCardOverflows(76 + 189, 189));
    EXPECT_TRUE(serverCardOverflows(76 + 188, 189));
}

struct MenuFixture {
    SSHHostProfile server;
    SSHFileAccess web{Uuid::random(), "Sito", "web", {}, {}};
    SSHFileAccess web2{Uuid::random(), "Staging", "web", {}, {}};
    SSHFileAccess blank{Uuid::random(), "Server", "  ", {}, {}};
    MenuFixture()
    {
        server.id = Uuid::random();
        server.hostname = "bastion";
    }
};

std::vector<std::pair<A, QString>> shown(const HostMenu &menu)
{
    std::vector<std::pair<A, QString>> result;
    for (const HostMenuEntry &entry : menu.entries)
        result.emplace_back(entry.action, entry.title);
    return result;
}

TEST(HostMenu, EntriesAndEnabledFlagsPerCase)
{
    MenuFixture f;
    const Sheets all{LibrarySheet::Kind::editHost, LibrarySheet::Kind::editAccess, LibrarySheet::Kind::newConnection,
                     LibrarySheet::Kind::newHost, LibrarySheet::Kind::importSSH};
    using E = std::vector<std::pair<A, QString>>;
    const E tail = {{A::divider, ""}, {A::addAccess, "Aggiungi accesso SFTP"}, {A::divider, ""},
                    {A::newDatabase, "Nuovo database su questo server"}, {A::divider, ""}, {A::remove, "Elimina server"}};
    auto withTail = [&](E head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const E serverHead = {{A::openServer, "Apri server"}, {A::edit, "Modifica"}, {A::divider, ""}};

    SSHHostProfile withAccesses = f.server;
    withAccesses.fileAccesses = {f.web, f.blank, f.web2};
    withAccesses.isMonitored = true;
    struct Case {
        const char *label;
        HostMenuInput input;
        E entries;
    };
    E noAccess = serverHead;
    noAccess.push_back({A::toggleMonitoring, "Monitora"});
    noAccess.push_back({A::connect, "Connetti"});
    E twoAccesses = serverHead;
    twoAccesses.insert(twoAccesses.end(), {{A::toggleMonitoring, "Smetti di monitorare"}, {A::disconnect, "Scollega"}, {A::divider, ""},
                                           {A::openAccess, "SFTP: web (Sito)"}, {A::openAccess, "SFTP: web (Staging)"}});
    const std::vector<Case> cases = {
        {"this computer", {std::nullopt, false, false, all}, {{A::openServer, "Apri server"}, {A::divider, ""}, {A::toggleMonitoring, "Monitora"}}},
        {"this computer, monitored", {std::nullopt, true, true, all},
         {{A::openServer, "Apri server"}, {A::divider, ""}, {A::toggleMonitoring, "Smetti di monitorare"}}},
        // A server without a login of its own still offers "Aggiungi accesso SFTP" between dividers.
        {"server without accesses", {f.server, false, false, all}, withTail(noAccess)},
        // The blank login is the server's account: no entry of its own; two of "web" say which.
        {"server with accesses, connected", {withAccesses, false, true, all}, withTail(twoAccesses)},
    };
    for (const Case &c : cases) {
        const HostMenu menu = buildHostMenu(c.input);
        EXPECT_EQ(shown(menu), c.entries) << c.label;
        for (const HostMenuEntry &entry : menu.entries)
            EXPECT_TRUE(entry.enabled) << c.label << " " << entry.title.toStdString();
    }
    const HostMenu connected = buildHostMenu({withAccesses, false, true, all});
    EXPECT_EQ(connected.entry(A::disconnect)->help, "Chiude la connessione SSH, i suoi tunnel e i terminali aperti");
    EXPECT_EQ(connected.entry(A::openAccess)->access, f.web);
    EXPECT_TRUE(connected.entry(A::remove)->destructive);

    // Sheets that have not landed: present, off, and saying why.
    const HostMenu bare = buildHostMenu({f.server, false, false, {}});
    for (A action : {A::edit, A::addAccess, A::newDatabase}) {
        EXPECT_FALSE(bare.entry(action)->enabled);
        EXPECT_FALSE(bare.entry(action)->reason.isEmpty());
    }
    for (A action : {A::openServer, A::toggleMonitoring, A::connect, A::remove})
        EXPECT_TRUE(bare.entry(action)->enabled);
}

TEST(ServerTableMenu, TheClickedRowOrTheNewServerEntries)
{
    MenuFixture f;
    const std::vector<ServerItem> items = {{std::nullopt, 2}, {f.server, 0}};
    using E = std::vector<std::pair<A, QString>>;
    const E newEntries = {{A::newServer, "Nuovo server SSH"}, {A::importSSH, "Importa server da ~/.ssh/config"}};
    struct Case {
        const char *label;
        std::optional<Uuid> clicked;
        bool computer;
        std::optional<Uuid> server;
    };
    const std::vector<Case> cases = {
        {"empty area", std::nullopt, false, std::nullopt},
        {"id gone", Uuid::random(), false, std::nullopt},
        {"this computer", thisMacID(), true, std::nullopt},
        {"server", f.server.id, false, f.server.id},
    };
    for (const Case &c : cases) {
        const HostMenu menu = buildServerTableMenu(items, c.clicked, {}, false, {LibrarySheet::Kind::newHost});
        EXPECT_EQ(menu.thisComputer, c.computer) << c.label;
        EXPECT_EQ(menu.server ? std::optional<Uuid>(menu.server->id) : std::nullopt, c.server) << c.label;
        if (!c.computer && !c.server) {
            EXPECT_EQ(shown(menu), newEntries) << c.label;
            EXPECT_TRUE(menu.entries[0].enabled);
            EXPECT_FALSE(menu.entries[1].enabled) << "the import sheet has not landed";
        }
    }
    // Return and Delete take the first selected entry in the order shown.
    EXPECT_EQ(serverItemID(*firstSelectedServer(items, {f.server.id, thisMacID()})), thisMacID());
    EXPECT_FALSE(firstSelectedServer(items, {Uuid::random()}));
}

TEST(SFTPTargets, OwnUsersInStoredOrderWithNamesForSharedUsers)
{
    MenuFixture f;
    SSHFileAccess ops{Uuid::random(), "", "ops", {}, {}};
    f.server.fileAccesses = {f.web, f.blank, ops, f.web2};
    const auto targets = sftpTargets(f.server);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].title, "SFTP: web (Sito)");
    EXPECT_EQ(targets[1].title, "SFTP: ops");
    EXPECT_EQ(targets[2].title, "SFTP: web (Staging)");
    EXPECT_TRUE(sftpTargets(MenuFixture().server).empty());
}

TEST(NewRecords, ServerAndDatabaseOnIt)
{
    const SSHHostProfile server = newServerProfile();
    EXPECT_TRUE(server.savesPassword);
    EXPECT_TRUE(server.name.empty() && server.hostname.empty() && server.fileAccesses.empty());
    const Uuid host = Uuid::random();
    const ConnectionProfile db = newDatabaseProfile(host);
    EXPECT_EQ(db.engine, DatabaseEngine::postgresql);
    EXPECT_EQ(db.host, "127.0.0.1");
    EXPECT_FALSE(db.port);
    EXPECT_EQ(db.tls, TLSMode::preferred);
    EXPECT_EQ(db.sshHostID, host);
    EXPECT_FALSE(newDatabaseProfile(std::nullopt).sshHostID);
}

struct ServerModelFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    std::unique_ptr<LibraryViewModel> model;
    std::vector<std::pair<WindowKind, std::optional<Uuid>>> opened;
    SSHHostProfile server;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        model = std::make_unique<LibraryViewModel>(*app, [this](WindowKind kind, const std::optional<Uuid> &value) {
            opened.emplace_back(kind, value);
        });
        server = newServerProfile();
        server.name = "bastion";
        server.hostname = "bastion.example";
        app->library().saveHost(server);
    }
};

TEST_F(ServerModelFixture, MenuActionsReadTheServerAgain)
{
    const HostMenu menu = model->hostMenu(server.id);
    // Renamed after the menu was built: the toggle keeps the new name.
    SSHHostProfile renamed = server;
    renamed.name = "bastione";
    app->library().saveHost(renamed);
    model->runHostMenu(menu, *menu.entry(A::toggleMonitoring));
    EXPECT_TRUE(app->library().host(server.id)->isMonitored);
    EXPECT_EQ(app->library().host(server.id)->name, "bastione");

    model->runHostMenu(menu, *menu.entry(A::openServer));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.back(), std::make_pair(WindowKind::host, std::optional<Uuid>(server.id)));

    // This computer's monitoring is the setting alone.
    const HostMenu mac = model->hostMenu(thisMacID());
    model->runHostMenu(mac, *mac.entry(A::toggleMonitoring));
    EXPECT_EQ(app->settings().boolean("monitorLocalHost"), true);
    EXPECT_EQ(model->hostMenu(thisMacID()).entry(A::toggleMonitoring)->title, "Smetti di monitorare");

    // Deleted since: the menu does nothing.
    app->library().deleteHosts({server.id});
    model->runHostMenu(menu, *menu.entry(A::remove));
    EXPECT_FALSE(model->pendingServerDeletion());
}

TEST_F(ServerModelFixture, GridClicksReturnAndDeleteActOnOneEntry)
{
    ServerGridView view;
    view.resize(1000, 500);
    const std::vector<ServerItem> items = {{std::nullopt, 0}, {server, 0}};
    view.setItems(items, [this](const Uuid &id) { return model->serverStatus(id); }, "host");
    QObject::connect(&view, &ServerGridView::selectionChanged, &view, [&](const std::set<Uuid> &ids) { view.setSelection(ids); });
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QSignalSpy opened(&view, &ServerGridView::openRequested);
    QSignalSpy deleted(&view, &ServerGridView::deleteRequested);
    QSignalSpy menus(&view, &ServerGridView::menuRequested);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, view.cardRect(1).center());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, view.cardRect(0).center());
    EXPECT_EQ(view.selection(), std::set<Uuid>{thisMacID()});
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_Delete);
    EXPECT_EQ(deleted.count(), 0) << "this computer is not deleted";
    // Two selected: Return opens the first as shown; Delete finds this computer first and stops.
    view.setSelection({server.id, thisMacID()});
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.takeFirst().at(0).value<Uuid>(), thisMacID());
    QTest::keyClick(&view, Qt::Key_Delete);
    EXPECT_EQ(deleted.count(), 0);
    view.setSelection({server.id});
    QTest::keyClick(&view, Qt::Key_Delete);
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.first().at(0).value<SSHHostProfile>().id, server.id);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, view.cardRect(1).center());
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.first().at(0).value<Uuid>(), server.id);
    // A right click on a card: its menu; the selection stays.
    view.setSelection({thisMacID()});
    const QPoint at = view.cardRect(1).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &event);
    ASSERT_EQ(menus.count(), 1);
    EXPECT_EQ(menus.first().at(0).value<std::optional<Uuid>>(), server.id);
    EXPECT_EQ(view.selection(), std::set<Uuid>{thisMacID()});
    // On the empty area below the cards: the section's menu, for no server.
    const QPoint below(view.viewport()->width() / 2, view.viewport()->height() - 10);
    QContextMenuEvent empty(QContextMenuEvent::Mouse, below, view.viewport()->mapToGlobal(below));
    QApplication::sendEvent(view.viewport(), &empty);
    ASSERT_EQ(menus.count(), 2);
    EXPECT_EQ(menus.at(1).at(0).value<std::optional<Uuid>>(), std::nullopt);
    // Narrow: every card stacked; wide again: back.
    EXPECT_FALSE(view.stacked());
    view.resize(300, 500);
    QApplication::processEvents();
    EXPECT_TRUE(view.stacked());
    view.resize(1000, 500);
    QApplication::processEvents();
    EXPECT_FALSE(view.stacked());
}

} // namespace
