// The banner of a server's or this computer's section: its content per kind, the SFTP menu per
// case, and the tiles offscreen: a section tile records its request and opens the server window.
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/library/server_banner.h"
#include "app/library/server_banner_view.h"
#include "app/library/library_view_model.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using A = BannerMenuEntry::Action;

// Passing no server means this computer. The tile positions matter, because the view addresses its
// tiles by index.
TEST(ServerBanner, ContentForThisComputerAndForAServer)
{
    const auto mac = serverBanner(std::nullopt, "officina");
    EXPECT_EQ(mac.target, thisMacID());
    EXPECT_EQ(mac.symbol, "laptopcomputer");
    EXPECT_EQ(mac.place, "officina");
    EXPECT_FALSE(mac.environment);
    EXPECT_FALSE(mac.showsEdit);
    // Fatal on purpose: the lines below index into the list and must not run with fewer tiles.
    ASSERT_EQ(mac.tiles.size(), 3u);
    EXPECT_EQ(mac.tiles[0].title, "Panoramica");
    EXPECT_EQ(mac.tiles[1].title, "Servizi e log");
    EXPECT_EQ(mac.tiles[1].section, HostSection::services);
    EXPECT_EQ(mac.tiles[2].title, "Terminale");
    EXPECT_EQ(mac.tiles[2].detail, "Una shell su questo computer");
    EXPECT_EQ(mac.tiles[2].section, HostSection::terminal);

    // With only an alias and no host name, the place shows the alias and says that it comes from
    // the SSH configuration. "officina", this computer's name, is passed again but must not appear
    // for a server.
    SSHHostProfile server;
    server.id = Uuid::random();
    server.configAlias = "prod";
    server.environment = ConnectionEnvironment::production;
    const auto banner = serverBanner(server, "officina");
    EXPECT_EQ(banner.target, server.id);
    EXPECT_EQ(banner.symbol, "server.rack");
    EXPECT_EQ(banner.place, "prod (da ~/.ssh/config)");
    EXPECT_EQ(banner.environment, ConnectionEnvironment::production);
    EXPECT_TRUE(banner.showsEdit);
    // The second tile is where the two banners part: this computer opens its services there, a
    // server opens a menu.
    EXPECT_EQ(banner.tiles[1].title, "Client SFTP");
    EXPECT_EQ(banner.tiles[1].action, BannerTile::Action::sftpMenu);
    EXPECT_EQ(banner.tiles[2].detail, "Una shell sul server, già autenticata");
}

TEST(ServerBanner, SFTPMenuPerCase)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.hostname = "bastion";
    struct Case {
        const char *label;
        std::string user;
        std::vector<SSHFileAccess> accesses;
        std::vector<std::pair<A, QString>> entries;
    };
    // The label "Deploy" differs from the user "deploy" only in its capital, enough to show that
    // the menu prints the user and not the label.
    const SSHFileAccess deploy{Uuid::random(), "Deploy", "deploy", {}, {}};
    const SSHFileAccess web{Uuid::random(), "", "web", {}, {}};
    // A user made only of blanks means the server's own account. The first menu entry already
    // covers it, so it gets no line of its own.
    const SSHFileAccess own{Uuid::random(), "Mio", " ", {}, {}};
    // In the first case three logins go in and two come out, in their given order, with "Mio"
    // skipped. In the second nothing is left between the dividers, so one divider remains instead
    // of two.
    const std::vector<Case> cases = {
        {"user and two logins", "admin", {deploy, own, web},
         {{A::serverFiles, "Utente SSH (admin)"}, {A::divider, ""}, {A::openAccess, "SFTP: deploy"}, {A::openAccess, "SFTP: web"},
          {A::divider, ""}, {A::addAccess, "Aggiungi accesso SFTP"}}},
        {"no user, only the server's account", "", {own},
         {{A::serverFiles, "Utente SSH"}, {A::divider, ""}, {A::addAccess, "Aggiungi accesso SFTP"}}},
    };
    for (const Case &c : cases) {
        server.username = c.user;
        server.fileAccesses = c.accesses;
        std::vector<std::pair<A, QString>> shown;
        for (const auto &entry : bannerSFTPMenu(server, true))
            shown.emplace_back(entry.action, entry.title);
        EXPECT_EQ(shown, c.entries) << c.label;
    }
    // The server still holds the values of the last case. Passing false disables only the last
    // entry, the one that adds an access, and gives it a reason, while browsing files stays
    // possible.
    const auto off = bannerSFTPMenu(server, false);
    EXPECT_FALSE(off.back().enabled);
    EXPECT_FALSE(off.back().reason.isEmpty());
    EXPECT_TRUE(off.front().enabled);
}

TEST(ServerBannerView, TilesAndButtonsSignalAndKeepTheirPlace)
{
    ServerBannerView view;
    SSHHostProfile server;
    server.id = Uuid::random();
    // The 200 characters are there for the geometry check further down, where the place text is
    // far wider than the banner.
    server.hostname = std::string(200, 'h');
    view.setContent(serverBanner(server, "officina"));
    view.resize(520, 128);
    view.show();
    // The layout is settled only once the window is exposed, and both the clicks and the positions
    // below depend on it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.height(), 128);
    QSignalSpy tiles(&view, &ServerBannerView::tileClicked);
    QSignalSpy open(&view, &ServerBannerView::openServerClicked);
    // This spy listens from before the first click, so the final count of 1 also proves that
    // clicks on a tile or a button are not reported as clicks on the background.
    QSignalSpy background(&view, &ServerBannerView::backgroundClicked);
    QTest::mouseClick(view.tileButton(2), Qt::LeftButton);
    ASSERT_EQ(tiles.count(), 1);
    EXPECT_EQ(tiles.first().at(0).value<BannerTile>().section, HostSection::terminal);
    auto *openButton = view.findChild<QPushButton *>("library.bannerOpen");
    auto *edit = view.findChild<QPushButton *>("library.bannerEdit");
    QTest::mouseClick(openButton, Qt::LeftButton);
    EXPECT_EQ(open.count(), 1);
    // A long place text does not push the buttons out of the banner.
    EXPECT_GE(edit->x(), 0);
    EXPECT_LE(openButton->geometry().right(), view.width());
    view.setEditAvailable(false, "non ancora");
    EXPECT_FALSE(edit->isEnabled());
    // The point lies 8 pixels above the lower edge of the 128 pixel banner, clear of the tiles and
    // buttons.
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(200, 120));
    EXPECT_EQ(background.count(), 1);
}

TEST(ServerBanner, SectionRequestsThenTheWindow)
{
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    // The files live in a temporary folder and the secrets in memory, so the test leaves the
    // user's own library and keychain alone.
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    std::vector<std::pair<WindowKind, std::optional<Uuid>>> opened;
    // Stands in for opening a window: it only records what was asked for, which lets the test
    // check the order of request and window.
    LibraryViewModel model(app, [&](WindowKind kind, const std::optional<Uuid> &value) {
        // The request is there before the window opens.
        if (kind == WindowKind::host) {
            EXPECT_TRUE(value && app.hostSectionRequests().contains(*value));
        }
        opened.emplace_back(kind, value);
    });
    model.openHostSection(thisMacID(), HostSection::terminal);
    EXPECT_EQ(app.hostSectionRequests().at(thisMacID()), HostSection::terminal);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::make_pair(WindowKind::host, std::optional<Uuid>(thisMacID())));

    SSHHostProfile server;
    server.id = Uuid::random();
    server.username = "admin";
    const SSHFileAccess deploy{Uuid::random(), "Deploy", "deploy", {}, {}};
    server.fileAccesses = {deploy};
    // With one access the menu is: server files at 0, a divider at 1, the access at 2. The indexes
    // below rely on that.
    const auto menu = bannerSFTPMenu(server, true);
    model.runBannerMenu(server, menu[0]);
    // The server's own files are a section of its window and leave a request under the server's
    // id; an extra access opens a files window under the access's id instead.
    EXPECT_EQ(app.hostSectionRequests().at(server.id), HostSection::files);
    model.runBannerMenu(server, menu[2]);
    EXPECT_EQ(opened.back(), std::make_pair(WindowKind::files, std::optional<Uuid>(deploy.id)));
    // A second tile click for the same server replaces the request.
    model.openHostSection(server.id, HostSection::overview);
    // The files request from the menu was still waiting under this id, so getting the overview
    // back shows that there is one request per server and the last one wins.
    EXPECT_EQ(app.takeSectionRequest(server.id), HostSection::overview);
}

} // namespace
