// Connection card texts per engine and the card's width estimates with a fixed-pitch measurer,
// and the grid's uniform layout flipping to stacked on narrowing and back.
#include <gtest/gtest.h>

#include "app/library/connection_card_text.h"
#include "core/paths/path_text.h"

#include <cmath>

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Name, port and file path are left alone, so a test sees what the card falls back to unless it
// sets them itself.
ConnectionProfile profileOf(DatabaseEngine engine, std::string database = {})
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = engine;
    profile.database = std::move(database);
    profile.host = "db.example";
    return profile;
}

TEST(ConnectionCardText, DetailTextPerEngine)
{
    ConnectionProfile file = profileOf(DatabaseEngine::sqlite);
    ConnectionProfile duck = profileOf(DatabaseEngine::duckdb);
    duck.filePath = "/data/sets/cube.duckdb";
    const struct {
        ConnectionProfile profile;
        QString text;
        bool named;
    } cases[] = {
        {profileOf(DatabaseEngine::postgresql), "postgres", false},
        {profileOf(DatabaseEngine::postgresql, "app"), "app", true},
        {profileOf(DatabaseEngine::mongodb), "admin", false},
        {profileOf(DatabaseEngine::mysql), "Tutti i database", false},
        {profileOf(DatabaseEngine::mariadb, "shop"), "shop", true},
        {profileOf(DatabaseEngine::clickhouse), "Tutti i database", false},
        {profileOf(DatabaseEngine::redis, "3"), "db3", true},
        {profileOf(DatabaseEngine::redis), "db0", false},
        {profileOf(DatabaseEngine::redis, "x2"), "db0", true},
        {profileOf(DatabaseEngine::redis, "2x"), "db0", true},
        {file, "Nessun file", true},
        {duck, "cube.duckdb", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(connectionDetailText(c.profile), c.text);
        EXPECT_EQ(detailTextIsNamed(c.profile), c.named);
    }
}

TEST(ConnectionCardText, PlaceTextAndIcon)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.hostname = "bastion.example";
    server.port = 2222;
    // The profiles are copied into the table of cases below, so each has to be complete before it.
    // The user name given to `remote` afterwards does not reach the copies.
    ConnectionProfile sqlite = profileOf(DatabaseEngine::sqlite);
    ConnectionProfile sqliteInHome = sqlite;
    // The card shows the folder without the file name, with the home folder shortened:
    // "/work/app.sqlite" under it becomes "~/work".
    sqliteInHome.filePath = homeFolder() + "/work/app.sqlite";
    ConnectionProfile duck = profileOf(DatabaseEngine::duckdb);
    duck.filePath = "/srv/cube.duckdb";
    ConnectionProfile local = profileOf(DatabaseEngine::postgresql);
    local.host = "localhost";
    local.port = 5433;
    ConnectionProfile remote = profileOf(DatabaseEngine::mysql);
    // The last two cases share one profile: as soon as a server is given, its host, port and icon
    // replace those of the database.
    const struct {
        const char *name;
        ConnectionProfile profile;
        std::optional<SSHHostProfile> server;
        QString place;
        QString icon;
    } cases[] = {
        {"sqlite without file", sqlite, {}, "", "folder"},
        {"sqlite in home", sqliteInHome, {}, "~/work", "folder"},
        {"duckdb", duck, {}, "/srv", "laptopcomputer"},
        {"local", local, {}, "localhost:5433", "laptopcomputer"},
        {"remote", remote, {}, "db.example:3306", "network"},
        {"tunnelled", remote, server, "bastion.example:2222", "server.rack"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cardPlaceText(c.profile, c.server), c.place);
        EXPECT_EQ(cardPlaceIcon(c.profile, c.server), c.icon);
    }
    EXPECT_EQ(cardUserText(remote), "nessun utente");
    remote.username = "alice";
    EXPECT_EQ(cardUserText(remote), "alice");
}

// Every character is 7 points in the name font, 6 in the detail font and 5.5 in the tag font.
double fixedPitch(const QString &text, CardFont font)
{
    // A fixed width per character makes each expected width a sum that can be checked by hand,
    // whatever fonts the machine has.
    const double pitch = font == CardFont::name ? 7 : font == CardFont::detail ? 6 : 5.5;
    return pitch * text.size();
}

TEST(ConnectionCardText, WidthEstimates)
{
    ConnectionProfile profile = profileOf(DatabaseEngine::postgresql, "app");
    profile.name = "orders"; // 42 in the name font
    SSHHostProfile server;
    server.hostname = "h";
    // Room for the longest IPv4 address: 15 characters of 6 points make 90.
    const double ip = 6 * 15;             // "255.255.255.255"
    // Eight characters of tag text: 44 + 3.2 + 12 = 59.2, rounded up to 60 so that the text is
    // never cut.
    const int tagWidth = static_cast<int>(std::ceil(5.5 * 8 + 0.4 * 8 + 12));
    // The widths are name column, detail column and title row. The plain card gives 46, 90 + 39 =
    // 129 and 42 + 16 + 60 = 118. A sample mark adds 14 to the name and the title but not to the
    // detail. A tunnel adds 17 + 16 to the detail, making 162. Inside a server's section the
    // engine's name replaces the address: 60 + 20 + 19 = 99.
    const struct {
        const char *name;
        CardInput input;
        CardWidths widths;
    } cases[] = {
        {"plain", {profile, {}, false, false}, {42 + 4, int(ip) + 39, 42 + 16 + tagWidth}},
        {"with sample", {profile, {}, true, false}, {42 + 4 + 14, int(ip) + 39, 42 + 16 + tagWidth + 14}},
        {"tunnelled", {profile, server, false, false}, {46, int(std::ceil(5.5 * 3)) + 16 + int(ip) + 39, 42 + 16 + tagWidth}},
        {"in server", {profile, server, false, true}, {46, 6 * 10 + 20 + 19, 42 + 16 + tagWidth}}, // "PostgreSQL"
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cardWidths(c.input, fixedPitch), c.widths);
    }
    const CardWidths widths = cardWidths(cases[0].input, fixedPitch);
    // The detail column is the wider of the two here, so it sets the limit: 129 + 80 = 209 still
    // fits, 208.5 does not.
    const double exact = widths.detailColumn + 80;
    EXPECT_FALSE(widths.nameOverflows(exact)); // strict comparison
    EXPECT_TRUE(widths.nameOverflows(exact - 0.5));
    EXPECT_FALSE(widths.titleOverflows(widths.titleRow));
    EXPECT_TRUE(widths.titleOverflows(widths.titleRow - 1));
}

TEST(ConnectionCardText, GridFlipsToStackedOnNarrowingAndBack)
{
    std::vector<CardWidths> cards;
    // One long name among short ones, because the layout is shared: the widest card decides for
    // the whole grid. Its 29 characters take 203 points, and 207 with the margin of 4.
    for (const char *name : {"a", "bb", "a rather long connection name"}) {
        ConnectionProfile profile = profileOf(DatabaseEngine::mysql);
        profile.name = name;
        cards.push_back(cardWidths({profile, {}, false, false}, fixedPitch));
    }
    const int widest = std::max(cards[2].nameColumn, cards[2].detailColumn);
    const double threshold = widest + 80;
    std::vector<std::pair<double, bool>> steps;
    // The widths go down past the threshold and come back up through the same values. The answer
    // has to depend on the width alone, so each value gives the same result both ways, and the
    // threshold itself is not yet stacked.
    for (double width : {threshold + 40, threshold, threshold - 1, threshold - 60, threshold - 1, threshold, threshold + 40})
        steps.emplace_back(width, uniformCardLayout(cards, width).stacked);
    const std::vector<std::pair<double, bool>> expected = {{threshold + 40, false}, {threshold, false}, {threshold - 1, true},
                                                           {threshold - 60, true}, {threshold - 1, true}, {threshold, false},
                                                           {threshold + 40, false}};
    EXPECT_EQ(steps, expected);
    // Asked again at the same width, the layout does not change (no oscillation).
    for (double width = threshold - 100; width < threshold + 100; width += 0.5) {
        const CardLayout first = uniformCardLayout(cards, width);
        EXPECT_EQ(uniformCardLayout(cards, width), first);
        // Stacking gives the title row the whole column: a stacked card needs the tag below less.
        if (first.stacked) {
            // The longest title decides for all the cards here too, measured against the card's
            // width less 28.
            EXPECT_EQ(first.tagBelow, cards[2].titleOverflows(width - 28));
        }
    }
    // Without cards there is nothing to overflow, so even a width of 10 gives the default layout
    // and not a stacked one.
    EXPECT_EQ(uniformCardLayout({}, 10), CardLayout{});
    // Without a column count the grid takes three: 364 less 36 for the insets and two gaps of 14
    // leaves 300, or 100 a card.
    EXPECT_DOUBLE_EQ(gridCardWidth(36 + 28 + 300), 100);
    // Fewer cards a row share the same insets and spacing; a view narrower than them has none.
    const struct {
        double viewport;
        int columns;
        double width;
    } widths[] = {{36 + 14 + 200, 2, 100}, {36 + 100, 1, 100}, {36 + 28 + 300, 3, 100}, {20, 1, 0}, {40, 3, 0}, {0, 2, 0}};
    // The width is what remains after the insets and the gaps, shared by the columns: 250 with two
    // columns gives (250 - 36 - 14) / 2 = 100. At 40 with three columns the remainder is -24,
    // which has to come out as 0 and not as a negative width.
    for (const auto &c : widths)
        EXPECT_DOUBLE_EQ(gridCardWidth(c.viewport, c.columns), c.width) << c.viewport << " " << c.columns;
}

} // namespace
