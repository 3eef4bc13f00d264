// The relations designer on a production PostgreSQL database through the real program: the
// journey's own schema chosen in the connection bar, the designer opened from the band, a column
// dragged onto another card's column, the relation's statements read in its sheet, "Applica"
// through the production unlock; psql finds the foreign key.
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/relations/relation_sheet.h"
#include "app/relations/relations_geometry.h"
#include "app/relations/relations_model.h"
#include "app/relations/relations_view.h"
#include "app/editor/definition_view.h"
#include "tests/app/journeys/journey.h"

namespace pelmar::journeys {
namespace {

namespace G = app::RelationsGeometry;
using namespace std::chrono;

class RelationsJourney : public PostgresJourney {
protected:
    // The row of `column` on the card of `table` as the designer draws it.
    static std::size_t rowOf(app::RelationsView *view, const std::string &table, const std::string &column)
    {
        const auto &columns = view->model().table(table)->structure.columns;
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i].name == column)
                return i;
        ADD_FAILURE() << column;
        return 0;
    }
    static QRectF card(app::RelationsView *view, const std::string &table)
    {
        return G::cardRect(view->model().tables(), view->model().positions(), table).value_or(QRectF());
    }
    std::string foreignKeys(const std::string &schema, const std::string &table)
    {
        return psql("SELECT string_agg(a.attname || '->' || c.confrelid::regclass::text || '.' || b.attname, ',') "
                    "FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
                    "JOIN pg_attribute b ON b.attrelid = c.confrelid AND b.attnum = c.confkey[1] "
                    "WHERE c.contype = 'f' AND c.conrelid = '" + schema + "." + table + "'::regclass");
    }
};

TEST_F(RelationsJourney, AColumnDraggedOntoAnotherBecomesAForeignKeyThroughTheProductionUnlock)
{
    const std::string schema = scratchSchema("journey_rel_");
    psql("CREATE TABLE " + schema + ".clienti (id int PRIMARY KEY, nome text); CREATE TABLE " + schema +
         ".ordini (id int PRIMARY KEY, cliente int, totale int); INSERT INTO " + schema +
         ".clienti VALUES (1, 'Anna'); INSERT INTO " + schema + ".ordini VALUES (1, 1, 30)");
    ASSERT_FALSE(HasFailure());
    const ConnectionProfile shop = savedPostgres(ConnectionEnvironment::production);
    ASSERT_FALSE(HasFailure());
    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);

    // The journey's schema from the connection bar's menu, the window widened for it as a user
    // drags its edge (the offscreen screen is narrower than the window's first size).
    workspace->resize(1280, 800);
    ASSERT_TRUE(waitFor([&] { return visibleChild<QToolButton>(workspace, QStringLiteral("workspace.bar.schema")); }, 20000))
        << "the bar's schema menu";
    bool chosen = false;
    ASSERT_TRUE(waitFor(
        [&] {
            // The button's menu runs its own loop: the click returns once it has closed.
            if (!chosen && !QApplication::activePopupWidget()) {
                chooseInNextMenu(QString::fromStdString(schema), &chosen);
                if (auto *button = visibleChild<QToolButton>(workspace, QStringLiteral("workspace.bar.schema")))
                    clickMenuButton(button);
            }
            return chosen;
        },
        20000))
        << "the schema in the bar's menu";
    QModelIndex row;
    ASSERT_NE(objectTreeWith(workspace, QStringLiteral("ordini"), row), nullptr) << "the schema's tables listed";

    // The designer from the band, both cards drawn.
    auto *band = visibleChild<QToolButton>(workspace, QStringLiteral("sqlWorkspace.band.relations"));
    ASSERT_TRUE(band && band->isEnabled());
    const auto opened = steady_clock::now();
    QTest::mouseClick(band, Qt::LeftButton);
    app::RelationsView *view = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            view = visibleChild<app::RelationsView>(workspace, {});
            return view && !view->model().isLoading() && view->model().table("ordini") && view->model().table("clienti");
        },
        20000))
        << "the designer's cards";
    reportTime("band click to the designer's cards", steady_clock::now() - opened);
    EXPECT_EQ(view->model().tables().size(), 2u);
    snapshot(workspace, "relations-01-designer");

    // ordini.cliente dragged onto clienti.id: hover, press on its handle, moves, release.
    app::RelationsCanvas *canvas = view->canvas();
    const QRectF from = card(view, "ordini");
    const QRectF to = card(view, "clienti");
    ASSERT_FALSE(from.isEmpty() || to.isEmpty());
    // The handle on the side facing the other card; it shows once the pointer is on the row near
    // that side.
    const G::Side side = to.center().x() < from.center().x() ? G::Side::leading : G::Side::trailing;
    const QPoint handle = G::fieldHandleCentre(from, rowOf(view, "ordini", "cliente"), side).toPoint();
    const QPoint inside = side == G::Side::leading ? QPoint(20, 0) : QPoint(-20, 0);
    const QPoint target(int(to.center().x()), int(G::fieldHandleCentre(to, rowOf(view, "clienti", "id"), side).y()));
    hover(canvas, handle + inside);
    ASSERT_TRUE(waitFor([&] { return canvas->hoveredField() && canvas->hoveredField()->column == "cliente"; }, 5000));
    EXPECT_EQ(canvas->hoveredSide(), side);
    hover(canvas, handle);
    QTest::mousePress(canvas, Qt::LeftButton, {}, handle);
    QTest::mouseMove(canvas, handle - inside);
    QTest::mouseMove(canvas, target);
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, target);
    ASSERT_TRUE(waitFor([&] { return view->relationSheet() && view->relationSheet()->isVisible(); }, 5000));
    app::RelationSheet *sheet = view->relationSheet();

    // The sheet names the pair and shows the statement that would run.
    auto *columns = visibleChild<QLabel>(sheet, QStringLiteral("relations.sheet.columns"));
    ASSERT_NE(columns, nullptr);
    EXPECT_EQ(columns->text(), "ordini.cliente  →  clienti.id");
    auto *plan = visibleChild<app::ReadOnlySQLView>(sheet, QStringLiteral("relations.sheet.sql"));
    ASSERT_NE(plan, nullptr);
    const QString sql = plan->toPlainText();
    for (const QString &part : {QStringLiteral("ALTER TABLE"), QStringLiteral("FOREIGN KEY"), QStringLiteral("cliente"),
                                QStringLiteral("REFERENCES")})
        EXPECT_TRUE(sql.contains(part)) << part.toStdString() << " in " << sql.toStdString();
    snapshot(sheet, "relations-02-sheet");
    EXPECT_EQ(foreignKeys(schema, "ordini"), "") << "nothing runs before Applica";

    // "Applica": the production unlock, confirmed; the sheet closes once the key is made.
    auto *apply = visibleChild<QPushButton>(sheet, QStringLiteral("relations.sheet.apply"));
    ASSERT_TRUE(apply && apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    QDialog *unlock = guardPrompt();
    ASSERT_NE(unlock, nullptr) << "the production question";
    EXPECT_TRUE(unlock->findChild<QLabel *>(QStringLiteral("writeGuard.message"))->text().contains("FOREIGN KEY"));
    snapshot(unlock, "relations-03-production-question");
    EXPECT_EQ(foreignKeys(schema, "ordini"), "") << "nothing runs before the unlock";
    const auto unlocked = steady_clock::now();
    QTest::mouseClick(unlock->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !view->relationSheet(); }, 30000))
        << [&] {
               auto *problem = view->relationSheet()
                                   ? view->relationSheet()->findChild<QLabel *>(QStringLiteral("relations.sheet.problem"))
                                   : nullptr;
               return problem ? problem->text().toStdString() : std::string();
           }();
    reportTime("unlock to the relation made", steady_clock::now() - unlocked);
    EXPECT_EQ(foreignKeys(schema, "ordini"), "cliente->" + schema + ".clienti.id");
    // The designer draws the new link.
    EXPECT_TRUE(waitFor([&] { return view->model().links().size() == 1u; }, 20000));
    snapshot(workspace, "relations-04-applied");
}

} // namespace
} // namespace pelmar::journeys
