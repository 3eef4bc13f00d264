// The painted connection grid: its layout over widths (all cards flip together, and back, with no
// back and forth), a server's section with heading, notice and SFTP tiles, and the clicks, keys
// and menus of the widget offscreen, each acting on the card clicked or the selection as shown.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "app/library/card_grid_area.h"
#include "app/library/connection_grid_layout.h"
#include "app/library/connection_grid_view.h"
#include "app/library/library_symbols.h"
#include "app/library/sftp_access_tiles.h"
#include "app/kit/theme.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

ConnectionProfile connection(const std::string &name, DatabaseEngine engine = DatabaseEngine::postgresql)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = name;
    profile.engine = engine;
    profile.host = "db.example.internal";
    return profile;
}

// Eight points per character in every font: widths that a test can reason about.
double fixedWidth(const QString &text, CardFont)
{
    return 8.0 * text.size();
}

ConnectionGridInput input(const std::vector<ConnectionProfile> &items, bool inServer = false)
{
    ConnectionGridInput grid;
    grid.inServer = inServer;
    for (const ConnectionProfile &profile : items)
        grid.cards.push_back({profile, std::nullopt, false, inServer});
    measureGrid(grid, fixedWidth);
    return grid;
}

TEST(ConnectionGridLayout, AllCardsFlipTogetherAndBackWithoutOscillation)
{
    auto items = std::vector{connection("a"), connection("b"), connection("a much longer name of a database")};
    const ConnectionGridInput grid = input(items);
    std::map<int, CardLayout> narrowing;
    bool wasStacked = false;
    double wasWidth = 1e9;
    for (int width = 1600; width >= 300; width -= 10) {
        const auto layout = layOutConnectionGrid(grid, width, 600);
        narrowing[width] = layout.cards;
        // Once stacked on the way down, narrower cards stay stacked (a row of fewer, wider cards
        // may lay them out side by side again).
        EXPECT_TRUE(!wasStacked || layout.cards.stacked || layout.cardWidth > wasWidth) << width;
        wasStacked = layout.cards.stacked;
        wasWidth = layout.cardWidth;
        // The address line is never cut while a row can hold fewer cards.
        for (const CardWidths &card : grid.widths)
            EXPECT_TRUE(layout.cardWidth - 28 >= card.detailColumn || layout.cardWidth > (width - 36) / 2.0) << width;
        // Laying the same width out again (after the flip) gives the same answer.
        EXPECT_EQ(layOutConnectionGrid(grid, width, 600).cards, layout.cards) << width;
    }
    EXPECT_FALSE(narrowing[1600].stacked);
    EXPECT_TRUE(narrowing[300].stacked);
    for (int width = 300; width <= 1600; width += 10)
        EXPECT_EQ(layOutConnectionGrid(grid, width, 600).cards, narrowing[width]) << width;
    // Without the long card nothing flips at a width where it did.
    items.pop_back();
    int flip = 1600;
    while (flip > 300 && !narrowing[flip].stacked)
        flip -= 10;
    EXPECT_FALSE(layOutConnectionGrid(input(items), flip, 600).cards.stacked);
}

TEST(ConnectionGridLayout, RowsCellsAndServerSection)
{
    const auto four = input({connection("a"), connection("b"), connection("c"), connection("d")});
    const auto layout = layOutConnectionGrid(four, 900, 300);
    ASSERT_EQ(layout.cardRects.size(), 4u);
    // Two rows; the fourth card alone in the first column, a third of the width.
    EXPECT_EQ(layout.cardRects[3].left(), layout.cardRects[0].left());
    EXPECT_GT(layout.cardRects[3].top(), layout.cardRects[0].bottom());
    EXPECT_DOUBLE_EQ(layout.cardRects[3].width(), (900.0 - 36 - 28) / 3);
    EXPECT_TRUE(layout.heading.isEmpty());
    EXPECT_GE(layout.height, 300);
    EXPECT_EQ(layout.cardAt(layout.cardRects[2].center()), 2u);
    EXPECT_FALSE(layout.cardAt(QPointF(5, 5)));

    // A server's section: heading, always stacked, the notice only without databases, the tiles.
    auto server = input({connection("a")}, true);
    EXPECT_TRUE(layOutConnectionGrid(server, 1600, 300).cards.stacked);
    EXPECT_FALSE(layOutConnectionGrid(server, 1600, 300).heading.isEmpty());
    EXPECT_TRUE(layOutConnectionGrid(server, 1600, 300).notice.isEmpty());
    auto empty = input({}, true);
    empty.tiles = {accessTileText({Uuid::random(), "Deploy", "web", {}, {}})};
    measureGrid(empty, fixedWidth);
    const auto emptyLayout = layOutConnectionGrid(empty, 900, 300);
    EXPECT_FALSE(emptyLayout.notice.isEmpty());
    ASSERT_EQ(emptyLayout.tileRects.size(), 1u);
    EXPECT_GT(emptyLayout.tilesTitle.top(), emptyLayout.notice.bottom());
    EXPECT_EQ(emptyLayout.tileRects[0].height(), 52);
}

TEST(SFTPAccessTiles, VisibleTextsTooltipsTargetsAndStacking)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    const SSHFileAccess named{Uuid::random(), "Deploy", "web", {}, std::string("/srv/www")};
    const SSHFileAccess sameAsUser{Uuid::random(), "web", "web", {}, std::string("/srv/www")};
    const SSHFileAccess unnamed{Uuid::random(), "", "ops", {}, std::string("")};
    const SSHFileAccess blank{Uuid::random(), "Server", " \t", {}, {}};
    server.fileAccesses = {named, blank, sameAsUser, unnamed};

    // The server's own account (a blank user) has no tile of its own: its files are the server's.
    const auto shown = visibleAccesses(server);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].id, named.id);
    EXPECT_EQ(shown[1].id, sameAsUser.id);

    struct Case {
        SSHFileAccess access;
        AccessTileText text;
    };
    const std::vector<Case> cases = {
        {named, {"Deploy", "web", "Doppio clic: apri i file di Deploy come web"}},
        {sameAsUser, {"web", "/srv/www", "Doppio clic: apri i file di web come web"}},
        {unnamed, {"ops", "", "Doppio clic: apri i file di ops come ops"}},
        {blank, {"Server", "account SSH del server", "Doppio clic: apri i file di Server con l'account SSH del server"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(accessTileText(c.access), c.text) << c.access.name;

    EXPECT_EQ(accessTileTarget(server, named), (SiteTarget{SiteTarget::Kind::accessWindow, named.id}));
    EXPECT_EQ(accessTileTarget(server, blank), (SiteTarget{SiteTarget::Kind::serverFiles, server.id}));

    // Row budget: width - 78. Both forms compare against it.
    EXPECT_FALSE(accessTileOverflows(178, 100));
    EXPECT_TRUE(accessTileOverflows(177, 100));
    EXPECT_TRUE(accessTilesStacked({10, 100}, 150));
    EXPECT_FALSE(accessTilesStacked({}, 10));

    const auto menu = accessTileMenu(false);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].title, "Apri");
    EXPECT_TRUE(menu[0].enabled);
    EXPECT_EQ(menu[1].title, "Modifica utente SFTP");
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_FALSE(menu[1].reason.isEmpty());
    EXPECT_TRUE(accessTileMenu(true)[1].enabled);
}

struct GridViewFixture : ::testing::Test {
    ConnectionGridView view;
    std::vector<ConnectionProfile> items{connection("alfa"), connection("beta"), connection("gamma"), connection("delta")};

    void SetUp() override
    {
        view.resize(1100, 600);
        view.setContent({items, {}, std::nullopt, {}});
        // The view shows the selection it is told, as the window does after each change.
        QObject::connect(&view, &ConnectionGridView::selectionChanged, &view,
                         [this](const std::set<Uuid> &ids) { view.setSelection(ids); });
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    QPoint centre(std::size_t i) const { return view.cardRect(i).center(); }
};

TEST_F(GridViewFixture, ClicksSelectToggleAndClear)
{
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(1));
    EXPECT_EQ(view.selection(), std::set<Uuid>{items[1].id});
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, centre(3));
    EXPECT_EQ(view.selection(), (std::set<Uuid>{items[1].id, items[3].id}));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, centre(1));
    EXPECT_EQ(view.selection(), std::set<Uuid>{items[3].id});
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, centre(3));
    EXPECT_TRUE(view.selection().empty());
    // Shift is no range: a plain click.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(0));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, centre(2));
    EXPECT_EQ(view.selection(), std::set<Uuid>{items[2].id});
    // Below the last row: cleared.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(500, 580));
    EXPECT_TRUE(view.selection().empty());
}

TEST_F(GridViewFixture, DoubleClickReturnDeleteAndStarActOnWhatTheyShould)
{
    QSignalSpy opened(&view, &ConnectionGridView::openRequested);
    QSignalSpy deleted(&view, &ConnectionGridView::deleteRequested);
    QSignalSpy starred(&view, &ConnectionGridView::favoriteToggled);
    // Three selected, shown order differs from the order they were picked in.
    view.setSelection({items[3].id, items[0].id, items[2].id});
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, centre(2));
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.takeFirst().at(0).value<std::vector<Uuid>>(), std::vector<Uuid>{items[2].id});

    view.setSelection({items[3].id, items[0].id, items[2].id});
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_Return);
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.takeFirst().at(0).value<std::vector<Uuid>>(), (std::vector<Uuid>{items[0].id, items[2].id, items[3].id}));
    QTest::keyClick(&view, Qt::Key_Delete);
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.takeFirst().at(0).value<std::vector<Uuid>>(), (std::vector<Uuid>{items[0].id, items[2].id, items[3].id}));

    // Nothing selected: Return goes on to the parent, Delete does nothing.
    view.setSelection({});
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, {});
    QApplication::sendEvent(&view, &enter);
    EXPECT_FALSE(enter.isAccepted());
    QTest::keyClick(&view, Qt::Key_Delete);
    EXPECT_EQ(opened.count(), 0);
    EXPECT_EQ(deleted.count(), 0);

    // The star of one card, whatever is selected, flips that card alone.
    view.setSelection({items[0].id, items[1].id});
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.starRect(1).center());
    ASSERT_EQ(starred.count(), 1);
    EXPECT_EQ(starred.first().at(0).value<Uuid>(), items[1].id);
    EXPECT_TRUE(starred.first().at(1).toBool());
    EXPECT_EQ(view.selection(), (std::set<Uuid>{items[0].id, items[1].id}));
}

TEST_F(GridViewFixture, MenusActOnTheClickedCardOrTheSelection)
{
    QSignalSpy cardMenus(&view, &ConnectionGridView::cardMenuRequested);
    QSignalSpy emptyMenus(&view, &ConnectionGridView::emptyMenuRequested);
    const std::set<Uuid> two{items[0].id, items[2].id};
    view.setSelection(two);
    auto rightClick = [&](const QPoint &at) {
        QTest::mousePress(view.viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
        QApplication::sendEvent(view.viewport(), &menu);
        QTest::mouseRelease(view.viewport(), Qt::RightButton, {}, at);
    };
    rightClick(centre(1));
    ASSERT_EQ(cardMenus.count(), 1);
    EXPECT_EQ(cardMenus.takeFirst().at(0).value<std::vector<Uuid>>(), std::vector<Uuid>{items[1].id});
    EXPECT_EQ(view.selection(), two);
    rightClick(centre(2));
    ASSERT_EQ(cardMenus.count(), 1);
    EXPECT_EQ(cardMenus.takeFirst().at(0).value<std::vector<Uuid>>(), (std::vector<Uuid>{items[0].id, items[2].id}));
    rightClick(QPoint(500, 580));
    EXPECT_EQ(emptyMenus.count(), 1);
    EXPECT_EQ(view.selection(), two);
}

TEST(ConnectionGridView, ResizingFlipsEveryCardAndBack)
{
    ConnectionGridView view;
    view.resize(1400, 500);
    view.setContent({{connection("a"), connection("analisi delle vendite del magazzino centrale"), connection("c")}, {}, {}, {}});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_FALSE(view.currentLayout().cards.stacked);
    view.resize(520, 500);
    QApplication::processEvents();
    EXPECT_TRUE(view.currentLayout().cards.stacked);
    view.resize(1400, 500);
    QApplication::processEvents();
    EXPECT_FALSE(view.currentLayout().cards.stacked);
}

// The grid's scroll bar shows only where its cards do not fit: not over no cards or a few, over
// many, gone when the grid grows to hold them all (the cards then take the whole width), and back
// when it shrinks; the wheel scrolls the grid the bar shows. Over every width the bar stands
// still once laid out, the cards beside it, never coming and going between two layouts.
TEST(ConnectionGridView, TheScrollBarShowsOnlyWhereTheCardsDoNotFit)
{
    const auto cards = [](int count) {
        std::vector<ConnectionProfile> items;
        for (int i = 0; i < count; ++i)
            items.push_back(connection("connessione " + std::to_string(i)));
        return items;
    };
    ConnectionGridView view;
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QScrollBar *bar = view.verticalScrollBar();
    const auto besideTheBar = [&] {
        return view.viewport()->width() == (bar->isVisible() ? view.width() - bar->width() : view.width());
    };
    struct Case {
        int cards;
        QSize size;
        bool bar;
    };
    const std::vector<Case> cases = {
        {0, {1100, 600}, false}, {3, {1100, 600}, false}, {60, {1100, 600}, true}, {60, {1100, 9000}, false},
        {60, {1100, 600}, true}, {2, {320, 600}, false},  {2, {320, 150}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cards << " cards in " << c.size.width() << "x" << c.size.height());
        view.setContent({cards(c.cards), {}, std::nullopt, {}});
        view.resize(c.size);
        QApplication::processEvents();
        EXPECT_EQ(bar->isVisible(), c.bar);
        EXPECT_TRUE(besideTheBar());
        if (c.bar) {
            bar->setValue(0);
            QWheelEvent wheel(QPointF(200, 200), view.viewport()->mapToGlobal(QPointF(200, 200)), {}, {0, -120},
                              Qt::NoButton, {}, Qt::NoScrollPhase, false);
            QApplication::sendEvent(view.viewport(), &wheel);
            EXPECT_GT(bar->value(), 0);
        }
    }
    view.setContent({cards(9), {}, std::nullopt, {}});
    for (int width = 260; width <= 1500; width += 9) {
        SCOPED_TRACE(width);
        view.resize(width, 420);
        QApplication::processEvents();
        const bool shown = bar->isVisible();
        QApplication::processEvents();
        EXPECT_EQ(bar->isVisible(), shown);
        EXPECT_TRUE(besideTheBar());
        EXPECT_EQ(shown, view.currentLayout().height > view.viewport()->height());
    }
}

TEST(ConnectionGridView, ServerSectionTilesSelectAloneAndOpen)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.hostname = "bastion";
    const SSHFileAccess deploy{Uuid::random(), "Deploy", "web", {}, {}};
    server.fileAccesses = {deploy, {Uuid::random(), "", "  ", {}, {}}};
    ConnectionProfile db = connection("vendite");
    db.sshHostID = server.id;
    ConnectionGridView view;
    view.resize(1000, 600);
    view.setContent({{db}, {server}, server, {}});
    QObject::connect(&view, &ConnectionGridView::selectionChanged, &view, [&](const std::set<Uuid> &ids) { view.setSelection(ids); });
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_EQ(view.currentLayout().tileRects.size(), 1u);
    EXPECT_TRUE(view.currentLayout().cards.stacked);
    QSignalSpy opened(&view, &ConnectionGridView::accessOpenRequested);
    view.setSelection({db.id});
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier, view.tileRect(0).center());
    EXPECT_EQ(view.selection(), std::set<Uuid>{deploy.id});
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, view.tileRect(0).center());
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.first().at(0).value<SSHFileAccess>().id, deploy.id);
}

// The largest difference of a colour channel between two pictures of one size.
int largestDifference(const QImage &a, const QImage &b)
{
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

// Copied tiles land on the pixels the drawing would cover, in every look, at fractional
// positions, on a scrolled painter and at twice the density; a changed appearance or look is
// drawn anew rather than copied from before.
TEST(CardBackgrounds, CopiesLookAsTheDrawingAndFollowTheAppearance)
{
    struct Case {
        QRectF rect;
        double ratio;
        bool hovering, selected;
        double scroll;
    };
    const Case cases[] = {{{10, 10, 200, 90}, 1, false, false, 0},  {{10.5, 20.25, 200, 90}, 1, true, false, 0},
                          {{30, 15.5, 180.5, 88}, 2, false, true, 0}, {{12, 140, 200, 90}, 1, true, true, -120},
                          {{12, 140, 200, 90}, 2, false, false, -37}};
    CardBackgrounds backgrounds;
    for (const Appearance appearance : {Appearance::dark, Appearance::light, Appearance::dark}) {
        applyAppearance(appearance);
        for (const Case &c : cases)
            for (int round = 0; round < 2; ++round) {
                const auto paint = [&](bool copied) {
                    QImage image(QSize(260, 260) * c.ratio, QImage::Format_ARGB32_Premultiplied);
                    image.setDevicePixelRatio(c.ratio);
                    image.fill(QApplication::palette().color(QPalette::Window));
                    QPainter painter(&image);
                    painter.setRenderHint(QPainter::Antialiasing);
                    painter.translate(0, c.scroll);
                    if (copied)
                        backgrounds.paint(painter, c.rect, c.hovering, c.selected);
                    else
                        paintCardBackground(painter, c.rect, c.hovering, c.selected);
                    painter.end();
                    return image.convertToFormat(QImage::Format_ARGB32);
                };
                // A copy blends once what the drawing blends shape by shape: a few levels of rounding.
                EXPECT_LE(largestDifference(paint(true), paint(false)), 4)
                    << "ratio " << c.ratio << " hovering " << c.hovering << " selected " << c.selected << " round "
                    << round;
            }
    }
}

} // namespace
