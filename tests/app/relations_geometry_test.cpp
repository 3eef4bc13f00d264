// The relations designer's geometry without widgets: card sizes and anchors, the canvas, what
// lies under a point, link sides and the link hit test, grid and alignment snapping, and the
// order and rows of an arrangement.
#include <gtest/gtest.h>

#include "app/relations/relations_geometry.h"

using namespace pelmar;
using namespace pelmar::app;
namespace G = pelmar::app::RelationsGeometry;

namespace {

RelationsTable table(const std::string &name, std::size_t columns)
{
    RelationsTable out;
    out.ref = DBObjectRef{std::string("public"), name, DBObjectKind::table};
    for (std::size_t i = 0; i < columns; ++i)
        out.structure.columns.push_back(ColumnInfo{"c" + std::to_string(i), "integer", true, {}, false, false, {},
                                                   static_cast<int>(i + 1)});
    return out;
}

RelationsLink foreignLink(const std::string &from, const std::string &to, std::vector<std::string> columns = {"c0"},
                   std::vector<std::string> referenced = {"c0"})
{
    return RelationsLink{from, to, std::move(columns), std::move(referenced), "fk_" + from + "_" + to, {}, {}};
}

} // namespace

TEST(RelationsGeometry, CardsCanvasAndWhatLiesUnderAPoint)
{
    for (const auto &[columns, height] :
         std::vector<std::pair<std::size_t, double>>{{0, 44}, {3, 104}, {12, 284}, {13, 304}, {40, 304}})
        EXPECT_EQ(G::cardHeight(columns), height) << columns;

    const std::vector<RelationsTable> tables = {table("a", 5), table("b", 14), table("lost", 2)};
    CardPositions positions = {{"a", QPointF(2000, 100)}, {"b", QPointF(100, 100)}};
    EXPECT_EQ(G::cardRect(tables, positions, "lost"), std::nullopt) << "no position, no card";
    EXPECT_EQ(G::cardRect(tables, positions, "nobody"), std::nullopt);
    EXPECT_EQ(G::canvasSize({table("a", 5)}, {{"a", QPointF(2000, 100)}}), QSizeF(2520, 800));
    EXPECT_EQ(G::canvasSize({}, {}), QSizeF(1200, 800));

    const QRectF b = *G::cardRect(tables, positions, "b");
    EXPECT_EQ(G::anchorY(&tables[1], std::string("c0"), b), 150);
    EXPECT_EQ(G::anchorY(&tables[1], std::string("c11"), b), 370);
    EXPECT_EQ(G::anchorY(&tables[1], std::string("c13"), b), 118) << "beyond the twelfth: the header";
    EXPECT_EQ(G::anchorY(&tables[1], std::nullopt, b), 118);

    EXPECT_EQ(G::tableAt(tables, positions, QPointF(100, 100)), std::optional<std::string>("b"));
    EXPECT_EQ(G::tableAt(tables, positions, QPointF(320, 100)), std::nullopt) << "the right edge is out";
    EXPECT_EQ(G::fieldAt(tables, positions, QPointF(150, 141)), (std::optional<G::Field>(G::Field{"b", "c0"})));
    EXPECT_EQ(G::fieldAt(tables, positions, QPointF(150, 130)), std::nullopt) << "the header";
    EXPECT_EQ(G::fieldAt(tables, positions, QPointF(150, 140 + 20 * 12 + 1)), std::nullopt) << "the +N row";

    // Overlapping cards: the earlier table wins, though the later one is drawn on top.
    positions["a"] = QPointF(150, 120);
    EXPECT_EQ(G::tableAt(tables, positions, QPointF(200, 130)), std::optional<std::string>("a"));
    EXPECT_EQ(G::tableAt(tables, positions, QPointF(120, 130)), std::optional<std::string>("b"));
}

TEST(RelationsGeometry, LinkSidesCurvesAndHitTest)
{
    const std::vector<RelationsTable> tables = {table("child", 3), table("parent", 3)};
    struct Case {
        double parentX;
        double startX;
        double endX;
        double startDirection;
        double endDirection;
    };
    // Centres 219 apart: right side to right side; 220: the facing sides.
    for (const Case &c : {Case{219, 220, 439, 1, 1}, Case{220, 220, 220, 1, -1}, Case{-220, 0, 0, -1, 1}}) {
        const CardPositions positions = {{"child", QPointF(0, 0)}, {"parent", QPointF(c.parentX, 200)}};
        const auto curve = G::linkCurve(tables, positions, foreignLink("child", "parent", {"c1"}, {"c0"}));
        ASSERT_TRUE(curve);
        EXPECT_EQ(curve->start, QPointF(c.startX, 70)) << c.parentX;
        EXPECT_EQ(curve->end, QPointF(c.endX, 250)) << c.parentX;
        EXPECT_EQ(curve->startDirection, c.startDirection) << c.parentX;
        EXPECT_EQ(curve->endDirection, c.endDirection) << c.parentX;
    }
    // A link of a table to itself loops out of the right side with a pull of 70.
    const auto loop = G::linkCurve(tables, {{"child", QPointF(0, 0)}}, foreignLink("child", "child", {"c2"}, {"c0"}));
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->control1, QPointF(290, 90));
    EXPECT_EQ(loop->control2, QPointF(290, 50));
    EXPECT_EQ(G::linkCurve(tables, {{"child", QPointF(0, 0)}}, foreignLink("child", "parent")), std::nullopt);

    // A straight link along y = 50 from x = 220 to x = 520: 5.9 points away hits, 6 does not.
    const CardPositions side = {{"child", QPointF(0, 0)}, {"parent", QPointF(520, 0)}};
    const std::vector<RelationsLink> links = {foreignLink("child", "parent")};
    EXPECT_EQ(G::linkAt(tables, side, links, QPointF(370, 55.9)), std::optional<std::size_t>(0));
    EXPECT_EQ(G::linkAt(tables, side, links, QPointF(370, 56)), std::nullopt);
}

TEST(RelationsGeometry, GridAndAlignmentSnapping)
{
    for (const auto &[from, to] : std::vector<std::pair<double, double>>{
             {-10, 0}, {6, 8}, {2, 4}, {-1, 0}, {1, 0}, {5.9, 4}, {10, 12}, {102, 104}, {101, 100}})
        EXPECT_EQ(G::snappedToGrid(from), to) << from;
    EXPECT_EQ(G::snappedToGrid(std::nan("")), 0);

    // Ties: the earlier moving line, then the earlier fixed line; later ones only when nearer.
    EXPECT_EQ(G::bestAlignment({100, 210}, {105, 205}), (std::optional<std::pair<double, double>>({5, 105})));
    EXPECT_EQ(G::bestAlignment({100, 210}, {105, 207}), (std::optional<std::pair<double, double>>({-3, 207})));
    EXPECT_EQ(G::bestAlignment({100}, {92, 108}), (std::optional<std::pair<double, double>>({-8, 92})));
    EXPECT_EQ(G::bestAlignment({100}, {91.5}), std::nullopt);

    const std::vector<RelationsTable> tables = {table("moving", 3), table("other", 3)};
    const CardPositions positions = {{"moving", QPointF(0, 0)}, {"other", QPointF(400, 1000)}};
    const G::Snap near = G::snap(tables, positions, "moving", QPointF(391, 500));
    EXPECT_EQ(near.position, QPointF(400, 500));
    EXPECT_EQ(near.guideX, std::optional<double>(400));
    EXPECT_EQ(near.guideY, std::nullopt);
    const G::Snap far = G::snap(tables, positions, "moving", QPointF(388, 500));
    EXPECT_EQ(far.position, QPointF(388, 500));
    EXPECT_EQ(far.guideX, std::nullopt);
    const G::Snap both = G::snap(tables, positions, "moving", QPointF(402, 994));
    EXPECT_EQ(both.position, QPointF(400, 1000));
    EXPECT_TRUE(both.guideX && both.guideY);
    EXPECT_EQ(G::snap(tables, {{"moving", QPointF(0, 0)}}, "moving", QPointF(-30, -7)).position, QPointF(0, 0));
}

TEST(RelationsGeometry, ArrangementOrderAndRows)
{
    struct Case {
        std::vector<std::string> names;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases = {
        {{"D", "C", "B", "A"}, {{"A", "B"}, {"B", "C"}}, {"A", "B", "C", "D"}},
        {{"D", "F", "E", "C", "B", "A"}, {{"A", "B"}, {"C", "B"}, {"E", "F"}}, {"A", "B", "C", "E", "F", "D"}},
        {{"H", "L3", "L2", "L1"}, {{"H", "L1"}, {"L2", "H"}, {"H", "L3"}, {"H", "L3"}}, {"L1", "H", "L2", "L3"}},
        {{"b", "a", "self"}, {{"self", "self"}}, {"a", "b", "self"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(G::arrangementOrder(c.names, c.pairs), c.order);

    // Five unlinked tables: three per row in name order; the second row under the tallest card.
    const std::vector<RelationsTable> five = {table("e", 1), table("d", 1), table("c", 13), table("b", 1),
                                              table("a", 1)};
    const CardPositions rows = G::arranged(five, {});
    EXPECT_EQ(rows.at("a"), QPointF(64, 64));
    EXPECT_EQ(rows.at("b"), QPointF(348, 64));
    EXPECT_EQ(rows.at("c"), QPointF(632, 64));
    EXPECT_EQ(rows.at("d"), QPointF(64, 64 + 304 + 64));
    EXPECT_EQ(rows.at("e"), QPointF(348, 64 + 304 + 64));

    // Missing tables go in rows 64 below the lowest card (a: 300 + 64 high), three per row as for
    // all five tables; the second row under the tallest card of the first (c, 304 high).
    const CardPositions placed = {{"a", QPointF(500, 300)}, {"gone", QPointF(0, 5000)}};
    const auto missing = G::missingPlaces(five, placed);
    ASSERT_EQ(missing.size(), 4u);
    EXPECT_EQ(missing[0], (std::pair<std::string, QPointF>("e", QPointF(64, 300 + 64 + 64))));
    EXPECT_EQ(missing[2], (std::pair<std::string, QPointF>("c", QPointF(632, 428))));
    EXPECT_EQ(missing[3], (std::pair<std::string, QPointF>("b", QPointF(64, 428 + 304 + 64))));
    EXPECT_TRUE(G::missingPlaces(five, rows).empty());
}

// The handles links are drawn from, and the hovered half of a row.
TEST(RelationsGeometry, HandlesAndHoveredRows)
{
    const std::vector<RelationsTable> tables = {table("a", 14), table("b", 2)};
    const CardPositions positions = {{"a", QPointF(100, 100)}, {"b", QPointF(600, 100)}};
    using Hit = std::optional<G::FieldSide>;
    auto side = [](const char *t, const char *c, G::Side s) { return Hit(G::FieldSide{G::Field{t, c}, s}); };
    struct Case {
        QPointF point;
        std::optional<std::string> table;
        Hit handle;
        Hit row;
    };
    for (const Case &c : {
             // The ⊕ sits on the right edge level with the header's middle.
             Case{{320, 118}, std::string("a"), std::nullopt, std::nullopt},
             Case{{328, 118}, std::string("a"), std::nullopt, std::nullopt},
             Case{{330, 118}, std::nullopt, std::nullopt, std::nullopt},
             // Field handles: 22-point squares about discs 5 points inside the edges.
             Case{{105, 150}, std::nullopt, side("a", "c0", G::Side::leading), std::nullopt},
             Case{{95, 160}, std::nullopt, side("a", "c0", G::Side::leading), std::nullopt},
             Case{{315, 170}, std::nullopt, side("a", "c1", G::Side::trailing), std::nullopt},
             // Rows, padded 10 points: leading before x = 100 of the row, trailing from it.
             Case{{209, 150}, std::nullopt, std::nullopt, side("a", "c0", G::Side::leading)},
             Case{{210, 150}, std::nullopt, std::nullopt, side("a", "c0", G::Side::trailing)},
             Case{{300, 370}, std::nullopt, std::nullopt, side("a", "c11", G::Side::trailing)},
             Case{{200, 390}, std::nullopt, std::nullopt, std::nullopt}, // the "+2 colonne" row
             Case{{200, 130}, std::nullopt, std::nullopt, std::nullopt}, // the header
         }) {
        SCOPED_TRACE(std::to_string(c.point.x()) + "," + std::to_string(c.point.y()));
        EXPECT_EQ(G::tableHandleAt(tables, positions, c.point), c.table);
        EXPECT_EQ(G::fieldHandleAt(tables, positions, c.point), c.handle);
        if (!c.handle) {
            EXPECT_EQ(G::hoveredRow(tables, positions, c.point), c.row);
        }
    }
}

// The glide of "Allinea": from rest at 0, a slight overshoot of well under 1 % and then settled
// on the target by the glide's end; cards in both maps move part of the way, the others stay.
TEST(RelationsGeometry, SpringGlide)
{
    EXPECT_EQ(G::springProgress(0), 0);
    EXPECT_EQ(G::springProgress(-1), 0);
    double peak = 0;
    double previous = 0;
    bool rising = true;
    for (int step = 1; step <= 700; ++step) {
        const double progress = G::springProgress(step / 1000.0);
        peak = std::max(peak, progress);
        if (rising && progress < previous)
            rising = false;
        if (rising) {
            EXPECT_GT(progress, previous) << step << " ms: it only moves forwards until the overshoot";
        }
        previous = progress;
    }
    EXPECT_GT(peak, 1.0) << "a spring damped below critical overshoots";
    EXPECT_LT(peak, 1.01);
    EXPECT_NEAR(G::springProgress(G::springDuration), 1.0, 0.001);
    EXPECT_GT(G::springProgress(0.1), 0.2) << "it starts briskly";
    EXPECT_LT(G::springProgress(0.1), 0.5);

    const CardPositions from = {{"a", QPointF(0, 0)}, {"gone", QPointF(10, 10)}};
    const CardPositions to = {{"a", QPointF(100, 40)}, {"new", QPointF(64, 64)}};
    const CardPositions half = G::glided(from, to, 0.5);
    EXPECT_EQ(half, (CardPositions{{"a", QPointF(50, 20)}, {"new", QPointF(64, 64)}}));
    EXPECT_EQ(G::glided(from, to, 1.0), to);
}
