// The relations designer's screen over an SQLite file: the cards and counts after the first
// load, the empty state, a card dragged by its header onto another card's edge with a guide, a
// double click on a link opening its constraint, and "Allinea".
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVariantAnimation>

#include "app/relations/relation_sheet.h"
#include "app/relations/relations_model.h"
#include "app/relations/relations_view.h"
#include "app/kit/rounded_frame.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "app/relations/relations_layout_file.h"
#include "core/settings/settings_store.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/server_client.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

// When the designer's layouts file beside the settings was last written (the settings hold no
// layout): a write replaces the file, so an unchanged time is no write.
std::filesystem::file_time_type layoutWritten(const SettingsStore &settings)
{
    std::error_code ignored;
    return std::filesystem::last_write_time(RelationsLayoutFile::beside(settings.file()), ignored);
}

std::optional<Json> storedPositions(const SettingsStore &settings, const std::string &key)
{
    const auto layout = RelationsLayoutFile(RelationsLayoutFile::beside(settings.file())).read(key);
    return layout ? std::optional<Json>(layout->positions) : std::nullopt;
}


struct ViewOnFile {
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    std::filesystem::path file = folder.path / "shop.sqlite";
    EngineSessionPair pair = openEngineSessionPair(DatabaseEngine::sqlite, file);
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<RelationsModel> model;
    std::unique_ptr<RelationsView> view;

    void open(const std::string &sql)
    {
        if (!sql.empty())
            serverClient(DatabaseEngine::sqlite, sql, file);
        workspace = std::make_unique<SQLWorkspaceModel>(pair.session, pair.browser,
                                                        workspaceProfile(DatabaseEngine::sqlite), settings);
        loadCatalogAndWait(*workspace);
        model = std::make_unique<RelationsModel>(*workspace);
        view = std::make_unique<RelationsView>(*model);
        view->resize(1000, 640);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        PELMAR_WAIT_UNTIL(!model->isLoading() && view->findChild<QLabel *>("relations.counts"), 20000);
    }
    QString counts() const { return view->findChild<QLabel *>("relations.counts")->text(); }
};

// How near the pixel of `area` nearest to `colour` comes to it: the sum of the channels' distances.
int nearestTo(const QImage &image, const QRect &area, const QColor &colour)
{
    int best = 3 * 255;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor at = image.pixelColor(x, y);
            best = std::min(best, std::abs(at.red() - colour.red()) + std::abs(at.green() - colour.green()) +
                                      std::abs(at.blue() - colour.blue()));
        }
    return best;
}

} // namespace

TEST(RelationsView, CardsDragsLinksAndArrange)
{
    ViewOnFile screen;
    screen.open("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
                "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id) ON DELETE "
                "cascade, total REAL);"
                "CREATE TABLE notes (id INTEGER PRIMARY KEY);");
    PELMAR_WAIT_UNTIL(screen.model->tables().size() == 3, 20000);
    EXPECT_EQ(screen.counts(), "3 tabelle · 1 relazione");
    EXPECT_FALSE(screen.view->findChild<QLabel *>("relations.cap")->isVisible());
    RelationsCanvas *canvas = screen.view->canvas();
    EXPECT_EQ(canvas->size(), QSize(1200, 800));
    // The linked pair leads, customers (fewer neighbours tie, by name) first.
    const auto &positions = screen.model->positions();
    EXPECT_EQ(positions.at("customers"), QPointF(64, 64));
    EXPECT_EQ(positions.at("orders"), QPointF(348, 64));
    EXPECT_EQ(positions.at("notes"), QPointF(632, 64));
    // The marks of the rows: a key in orange on customers.id, a link in the accent on
    // orders.customer_id, a dot on the others; the table symbol in the header.
    const QImage cards = canvas->grab().toImage();
    const auto markBox = [](QPointF corner, int row) {
        return QRect(int(corner.x()) + 10, int(corner.y()) + 40 + 20 * row + 4, 12, 12);
    };
    EXPECT_LT(nearestTo(cards, markBox(QPointF(64, 64), 0), EditorColors::orange.current()), 40);
    EXPECT_LT(nearestTo(cards, markBox(QPointF(348, 64), 1), brandAccent.current()), 40);
    EXPECT_GT(nearestTo(cards, markBox(QPointF(348, 64), 2), brandAccent.current()), 100);
    EXPECT_LT(nearestTo(cards, QRect(64 + 10, 64 + 11, 14, 14), pinkAccent.current()), 40);

    // notes dragged by its header down and left, to 6 points off customers' left edge: it snaps
    // onto it and shows the guide while the button is held. The layout is written once, where
    // the drag ends, however many steps it took.
    const auto start = layoutWritten(screen.settings);
    const QPoint grab(632 + 100, 64 + 18);
    QTest::mousePress(canvas, Qt::LeftButton, {}, grab);
    QTest::mouseMove(canvas, grab + QPoint(5, 0));
    EXPECT_EQ(screen.model->positions().at("notes"), QPointF(632, 64)) << "under 10 points: no move";
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(canvas, grab + QPoint((64 + 6 - 632) * step / 10, 300 * step / 10));
    EXPECT_EQ(screen.model->positions().at("notes"), QPointF(64, 364));
    EXPECT_EQ(canvas->guides().guideX, std::optional<double>(64));
    EXPECT_EQ(layoutWritten(screen.settings), start) << "nothing is written while the card moves";
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, grab + QPoint(64 + 6 - 632, 300));
    EXPECT_FALSE(canvas->guides().guideX);
    EXPECT_NE(layoutWritten(screen.settings), start);
    const auto stored = storedPositions(screen.settings, screen.model->positionsKey());
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["notes"], Json::array({64.0, 364.0})) << "the place where the drag ended is stored";

    // A double click on the link between customers (right edge 284) and orders (left edge 348).
    const auto links = screen.model->links();
    ASSERT_EQ(links.size(), 1u);
    QTest::mouseDClick(canvas, Qt::LeftButton, {}, QPoint(316, 64 + 50 + 20 * 0 + 35));
    EXPECT_FALSE(screen.view->formulaSheet()) << "far from the curve";
    const QPointF middle = RelationsGeometry::pointOnCurve(
        *RelationsGeometry::linkCurve(screen.model->tables(), screen.model->positions(), links[0]), 0.5);
    QTest::mouseDClick(canvas, Qt::LeftButton, {}, middle.toPoint());
    PELMAR_WAIT_UNTIL(screen.view->formulaSheet() && screen.view->formulaSheet()->isVisible(), 5000);
    LinkFormulaSheet *sheet = screen.view->formulaSheet();
    EXPECT_EQ(sheet->findChild<QLabel *>("relations.formula.columns")->text(), "orders.customer_id  →  customers.id");
    EXPECT_EQ(sheet->findChild<QLabel *>("relations.formula.fact0")->text(), "Molti «orders» → un «customers»");
    EXPECT_EQ(sheet->findChild<QLabel *>("relations.formula.fact1")->text(), "si eliminano anche le righe collegate");
    EXPECT_EQ(sheet->findChild<QLabel *>("relations.formula.fact2")->text(), "impedito se la riga è usata");
    const QString formula = sheet->findChild<ReadOnlySQLView *>("relations.formula.sql")->toPlainText();
    EXPECT_TRUE(formula.startsWith("CONSTRAINT ")) << formula.toStdString();
    EXPECT_TRUE(formula.contains("\nFOREIGN KEY (\"customer_id\")\nREFERENCES \"customers\" (\"id\")"))
        << formula.toStdString();
    EXPECT_TRUE(screen.model->shownLink());
    // While its sheet is open the link is drawn wider in the highlight colour, and plain again
    // once it has closed.
    const QRect onCurve(middle.toPoint() - QPoint(1, 1), QSize(3, 3));
    EXPECT_LT(nearestTo(canvas->grab().toImage(), onCurve, pinkAccent.current()), 30);
    // The constraint's box: rounded, outlined inside its edge in the separator colour.
    auto *box = sheet->findChild<RoundedFrame *>("relations.formula.sqlBox");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->height(), 130);
    const QImage shot = sheet->grab().toImage();
    const QPoint corner = box->mapTo(sheet, QPoint(0, 0));
    const QColor window = sheet->palette().color(QPalette::Window);
    EXPECT_EQ(shot.pixelColor(corner + QPoint(1, 1)), window) << "the corner is cut round";
    EXPECT_EQ(shot.pixelColor(corner + QPoint(box->width() / 2, 0)), EditorColors::gridLine.current());
    EXPECT_EQ(shot.pixelColor(corner + QPoint(0, box->height() / 2)), EditorColors::gridLine.current());
    EXPECT_EQ(shot.pixelColor(corner + QPoint(box->width() / 2, 2)), EditorColors::background.current());
    QTest::mouseClick(sheet->findChild<QPushButton *>("relations.formula.close"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!screen.model->shownLink(), 5000);
    EXPECT_GT(nearestTo(canvas->grab().toImage(), onCurve, pinkAccent.current()), 100);
    EXPECT_LT(nearestTo(canvas->grab().toImage(), onCurve, brandAccent.current()), 100) << "85 % of the accent";
}

// "Allinea" puts the cards back in their rows: the model's places are the arrangement's and are
// stored once, at once; the cards glide there on the spring, through places between, and are
// drawn at the arrangement's places when the glide ends.
TEST(RelationsView, ArrangeGlidesTheCardsToTheirRows)
{
    ViewOnFile screen;
    screen.open("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
                "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));"
                "CREATE TABLE notes (id INTEGER PRIMARY KEY);");
    PELMAR_WAIT_UNTIL(screen.model->tables().size() == 3, 20000);
    RelationsCanvas *canvas = screen.view->canvas();
    const CardPositions arranged = screen.model->positions();
    const QPointF moved(400, 500);
    const QPoint grab(632 + 100, 64 + 18);
    QTest::mousePress(canvas, Qt::LeftButton, {}, grab);
    QTest::mouseMove(canvas, grab + QPoint(20, 20));
    QTest::mouseMove(canvas, grab + (moved - QPointF(632, 64)).toPoint());
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, grab + (moved - QPointF(632, 64)).toPoint());
    ASSERT_EQ(screen.model->positions().at("notes"), moved);

    const auto start = layoutWritten(screen.settings);
    auto *button = screen.view->findChild<QPushButton *>("relations.arrange");
    EXPECT_FALSE(button->icon().isNull());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(screen.model->positions(), arranged);
    const auto arrangedAt = layoutWritten(screen.settings);
    EXPECT_NE(arrangedAt, start);
    const auto stored = storedPositions(screen.settings, screen.model->positionsKey());
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["notes"], Json::array({632.0, 64.0}));

    // Driven through the glide rather than timed: a quarter of the way in, the card is between
    // where it was and its row, beyond halfway already (the spring starts briskly).
    ASSERT_TRUE(canvas->isGliding());
    QVariantAnimation *glide = canvas->glide();
    glide->pause();
    glide->setCurrentTime(glide->duration() / 4);
    const QPointF between = canvas->shownPositions().at("notes");
    EXPECT_GT(between.x(), 632 + (400 - 632) * 0.5);
    EXPECT_LT(between.x(), 632);
    EXPECT_LT(between.y(), 64 + (500 - 64) * 0.5);
    EXPECT_GT(between.y(), 64);
    EXPECT_EQ(screen.model->positions().at("notes"), QPointF(632, 64)) << "the model holds the end";
    glide->resume();
    PELMAR_WAIT_UNTIL(!canvas->isGliding(), 10000);
    EXPECT_EQ(canvas->shownPositions(), arranged);
    EXPECT_EQ(layoutWritten(screen.settings), arrangedAt) << "the glide writes nothing more";
    // The card is drawn in its row again: its header bar where the arrangement put it.
    const QImage frame = canvas->grab().toImage();
    EXPECT_EQ(frame.pixelColor(632 + 200, 64 + 6), barColor.current());
    EXPECT_NE(frame.pixelColor(400 + 200, 500 + 6), barColor.current());
}

TEST(RelationsView, EmptySchemaShowsTheEmptyState)
{
    ViewOnFile screen;
    screen.open("CREATE VIEW v AS SELECT 1 AS one");
    auto *empty = screen.view->findChild<UnavailableNotice *>("relations.empty");
    EXPECT_TRUE(empty->isVisible());
    const auto labels = empty->findChildren<QLabel *>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                            [](QLabel *label) { return label->isVisible() && !label->pixmap().isNull(); }))
        << "the table symbol over the title";
    EXPECT_EQ(screen.counts(), "0 tabelle · 0 relazioni");
    EXPECT_FALSE(screen.view->findChild<QPushButton *>("relations.arrange")->isEnabled());
}

// Another appearance reaches the open designer: its footer bar and the cards it draws.
TEST(RelationsView, AnotherAppearanceRecoloursTheOpenDesigner)
{
    const bool wasDark = darkAppearanceInUse();
    applyAppearance(Appearance::light);
    ViewOnFile screen;
    screen.open("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);");
    PELMAR_WAIT_UNTIL(screen.model->tables().size() == 1, 20000);
    auto *footer = screen.view->findChild<QWidget *>("relations.footer");
    RelationsCanvas *canvas = screen.view->canvas();
    EXPECT_EQ(footer->palette().color(QPalette::Window), barColor.resolve(false));
    EXPECT_EQ(canvas->grab().toImage().pixelColor(64 + 150, 64 + 6), barColor.resolve(false));
    applyAppearance(Appearance::dark);
    // The new palette reaches the window's widgets through its event queue.
    PELMAR_WAIT_UNTIL(footer->palette().color(QPalette::Window) == barColor.resolve(true), 5000);
    EXPECT_EQ(canvas->grab().toImage().pixelColor(64 + 150, 64 + 6), barColor.resolve(true));
    applyAppearance(wasDark ? Appearance::dark : Appearance::light);
}

TEST(RelationsView, RuleMeanings)
{
    struct Case {
        std::optional<std::string> rule;
        bool onDelete;
        const char *meaning;
    };
    for (const Case &c : {Case{std::nullopt, true, "impedito se la riga è usata (predefinito)"},
                          Case{std::string("cascade"), true, "si eliminano anche le righe collegate"},
                          Case{std::string("CASCADE"), false, "si aggiornano anche le righe collegate"},
                          Case{std::string("SET NULL"), true, "il collegamento si svuota"},
                          Case{std::string("set default"), false, "il collegamento torna al valore predefinito"},
                          Case{std::string("RESTRICT"), true, "impedito se la riga è usata"},
                          Case{std::string("NO ACTION"), false, "impedito se la riga è usata"},
                          Case{std::string(""), true, "impedito se la riga è usata (predefinito)"}})
        EXPECT_EQ(LinkFormulaSheet::meaning(c.rule, c.onDelete), c.meaning) << c.rule.value_or("none");
    EXPECT_EQ(RelationsView::countsText(1200, 1), "1.200 tabelle · 1 relazione");
    EXPECT_EQ(RelationsView::countsText(1, 0), "1 tabella · 0 relazioni");
}

// The hovered row shows one field handle, on the half the pointer is in; a drag from it draws the
// dashed line and lights the row under the pointer; dropped on empty canvas or on its own card it
// proposes nothing, on another card's header it proposes the column alone.
TEST(RelationsView, HoverHandlesAndLinkDrops)
{
    ViewOnFile screen;
    screen.open("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
                "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total REAL);");
    PELMAR_WAIT_UNTIL(screen.model->tables().size() == 2, 20000);
    RelationsCanvas *canvas = screen.view->canvas();
    namespace G = RelationsGeometry;
    const QRectF orders = *G::cardRect(screen.model->tables(), screen.model->positions(), "orders");
    const QRectF customers = *G::cardRect(screen.model->tables(), screen.model->positions(), "customers");
    const double rowY = G::fieldHandleCentre(orders, 1, G::Side::leading).y();
    const QColor brand = brandAccent.current();
    auto pixel = [&](QPointF at) { return canvas->grab().toImage().pixelColor(at.toPoint()); };
    const QPointF leading = G::fieldHandleCentre(orders, 1, G::Side::leading);
    const QPointF trailing = G::fieldHandleCentre(orders, 1, G::Side::trailing);

    QTest::mouseMove(canvas, QPoint(int(orders.left() + 10 + 99), int(rowY)));
    PELMAR_WAIT_UNTIL(canvas->hoveredField() == std::optional<G::Field>(G::Field{"orders", "customer_id"}), 5000);
    EXPECT_EQ(canvas->hoveredSide(), G::Side::leading);
    EXPECT_EQ(pixel(leading), brand);
    EXPECT_NE(pixel(trailing), brand);
    QTest::mouseMove(canvas, QPoint(int(orders.left() + 10 + 100), int(rowY)));
    PELMAR_WAIT_UNTIL(canvas->hoveredSide() == G::Side::trailing, 5000);
    EXPECT_EQ(pixel(trailing), brand);
    EXPECT_NE(pixel(leading), brand);

    // Onto empty canvas: no proposal, and the line goes.
    const QPoint handle = trailing.toPoint();
    QTest::mouseMove(canvas, handle);
    QTest::mousePress(canvas, Qt::LeftButton, {}, handle);
    QTest::mouseMove(canvas, handle + QPoint(5, 0));
    EXPECT_FALSE(canvas->linkDrag()) << "under 10 points nothing is drawn";
    QTest::mouseMove(canvas, QPoint(900, 500));
    ASSERT_TRUE(canvas->linkDrag());
    EXPECT_EQ(canvas->linkDrag()->column, std::optional<std::string>("customer_id"));
    // Over the other card's second row: it lights up.
    const QPoint overRow(int(customers.left() + 60), int(G::fieldHandleCentre(customers, 1, G::Side::leading).y()));
    const QPointF blank(customers.left() + 150, overRow.y());
    EXPECT_EQ(pixel(blank), tileColor.current());
    QTest::mouseMove(canvas, overRow);
    EXPECT_NE(pixel(blank), tileColor.current()) << "the target row is lit";
    QTest::mouseMove(canvas, QPoint(900, 500));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(900, 500));
    EXPECT_FALSE(canvas->linkDrag());
    EXPECT_FALSE(screen.model->proposal());
    EXPECT_FALSE(canvas->hoveredField());

    // Onto its own card: nothing either. (Each hover goes to a new point: a move to where the
    // pointer already was sends no event.)
    QTest::mouseMove(canvas, handle - QPoint(22, 0));
    QTest::mousePress(canvas, Qt::LeftButton, {}, handle);
    QTest::mouseMove(canvas, handle + QPoint(0, 30));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(int(orders.left() + 40), int(orders.top() + 100)));
    EXPECT_FALSE(screen.model->proposal());

    // Onto the other card's header: the column alone.
    QTest::mouseMove(canvas, handle - QPoint(24, 0));
    QTest::mousePress(canvas, Qt::LeftButton, {}, handle);
    QTest::mouseMove(canvas, handle + QPoint(0, 30));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(int(customers.left() + 60), int(customers.top() + 18)));
    EXPECT_EQ(screen.model->proposal(),
              (RelationsModel::Proposal{"orders", "customers", std::string("customer_id"), std::nullopt}));
    PELMAR_WAIT_UNTIL(screen.view->relationSheet() && screen.view->relationSheet()->isVisible(), 5000);
    screen.view->relationSheet()->reject();
    PELMAR_WAIT_UNTIL(!screen.model->proposal(), 5000);
}
