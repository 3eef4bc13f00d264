// A live dashboard on PostgreSQL through the real program: opened from the window's band, a bar
// chart refreshed by hand and a value panel that refreshes by itself, both made in the panel
// editor and followed while psql adds rows; a statement that writes refused by the editor, and
// one that writes behind a SELECT refused by the server on its trial and on "Aggiungi", the table
// unchanged.
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/dashboards/dashboard_view.h"
#include "app/dashboards/panel_editor_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

using namespace std::chrono;

class DashboardJourney : public PostgresJourney {
protected:

    template <typename T> static T *control(QWidget *editor, const QString &name)
    {
        return visibleChild<T>(editor, name);
    }
    // The editor opened by "Aggiungi pannello", with the statement typed into it.
    static app::PanelEditorSheet *newPanel(app::DashboardView *view, const QString &sql)
    {
        QTest::mouseClick(view->addButton(), Qt::LeftButton);
        if (!waitFor([&] { return view->editor() && view->editor()->isVisible(); }, 5000))
            return nullptr;
        app::PanelEditorSheet *editor = view->editor();
        auto *statement = control<app::SQLEditorView>(editor, QStringLiteral("panelSQL"));
        if (!statement)
            return nullptr;
        statement->setFocus();
        QTest::keyClick(statement, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(statement, sql);
        return editor;
    }
    // A new panel filled by a user, tried, then added.
    static void addPanel(app::DashboardView *view, const QString &sql, const QString &title, const QString &kind,
                         const QString &refresh)
    {
        app::PanelEditorSheet *editor = newPanel(view, sql);
        ASSERT_NE(editor, nullptr);
        typeInto(control<QLineEdit>(editor, QStringLiteral("panelTitle")), title);
        ASSERT_TRUE(pickInCombo(control<QComboBox>(editor, QStringLiteral("panelRefresh")), refresh));
        // "Prova" waits, disabled, until the server's catalogue tells what its functions do.
        auto *tryButton = control<QPushButton>(editor, QStringLiteral("panelTry"));
        ASSERT_TRUE(waitFor([&] { return tryButton->isEnabled(); }, 20000));
        QTest::mouseClick(tryButton, Qt::LeftButton);
        auto *status = control<QLabel>(editor, QStringLiteral("trialStatus"));
        ASSERT_TRUE(waitFor([&] { return status->text().startsWith(QStringLiteral("✓")); }, 20000))
            << status->text().toStdString();
        auto *shown = control<QToolButton>(editor, QStringLiteral("panelKind.") + kind);
        ASSERT_NE(shown, nullptr) << kind.toStdString();
        QTest::mouseClick(shown, Qt::LeftButton);
        ASSERT_TRUE(shown->isChecked());
        QTest::mouseClick(control<QPushButton>(editor, QStringLiteral("panelSave")), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !view->editor(); }, 5000));
    }
    static app::DashboardPanelCard *card(app::DashboardView *view, const std::string &title)
    {
        for (app::DashboardPanelCard *card : view->cards())
            if (card->panel().title == title)
                return card;
        return nullptr;
    }
    // What the card's bar chart draws: "label=value" for each bar, in order.
    static QStringList bars(app::DashboardPanelCard *card)
    {
        QStringList drawn;
        auto *chart = card ? card->findChild<QChartView *>(QStringLiteral("panelChart")) : nullptr;
        if (!chart)
            return drawn;
        for (QAbstractSeries *series : chart->chart()->series())
            if (auto *barSeries = qobject_cast<QBarSeries *>(series))
                for (QAbstractAxis *axis : barSeries->attachedAxes())
                    if (auto *categories = qobject_cast<QBarCategoryAxis *>(axis))
                        for (QBarSet *set : barSeries->barSets())
                            for (int i = 0; i < set->count(); ++i)
                                drawn << categories->at(i) + "=" + QString::number(set->at(i));
        return drawn;
    }
    static QString value(app::DashboardPanelCard *card)
    {
        auto *label = card ? card->findChild<QLabel *>(QStringLiteral("panelValue")) : nullptr;
        return label ? label->text() : QString();
    }
};

TEST_F(DashboardJourney, ABarChartAndAValuePanelRefreshAndWritingPanelsAreRefused)
{
    const std::string sales = scratchTable("journey_sales_", "zona text, importo int", "('Nord', 10), ('Sud', 20)");
    scratchFunction(sales + "_wipe", "RETURNS int LANGUAGE sql AS 'DELETE FROM " + sales + "; SELECT 0'");
    ASSERT_FALSE(HasFailure());
    const ConnectionProfile shop = savedPostgres();
    ASSERT_FALSE(HasFailure());

    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    QWidget *band = nullptr;
    ASSERT_TRUE(waitFor([&] { return (band = visibleChild<QWidget>(workspace, QStringLiteral("sqlWorkspace.band.dashboard"))) != nullptr; }, 10000));
    ASSERT_TRUE(band->isEnabled()) << band->toolTip().toStdString();
    QTest::mouseClick(band, Qt::LeftButton);
    app::DashboardView *view = nullptr;
    ASSERT_TRUE(waitFor([&] { return (view = visibleChild<app::DashboardView>(workspace, {})) != nullptr; }, 10000));
    ASSERT_TRUE(view->emptyState()->isVisible());

    const QString table = QString::fromStdString(sales);
    ASSERT_NO_FATAL_FAILURE(addPanel(view,
                                     "SELECT zona, sum(importo) AS totale FROM " + table + " GROUP BY zona ORDER BY zona",
                                     QStringLiteral("Per zona"), QStringLiteral("bar"), QStringLiteral("Solo a mano")));
    ASSERT_NO_FATAL_FAILURE(addPanel(view, "SELECT count(*) AS vendite FROM " + table, QStringLiteral("Vendite"),
                                     QStringLiteral("value"), QStringLiteral("Ogni 10 secondi")));
    ASSERT_TRUE(waitFor([&] { return view->cards().size() == 2; }, 5000));
    EXPECT_EQ(view->countLabel()->text(), "2 pannelli");
    ASSERT_TRUE(waitFor([&] { return bars(card(view, "Per zona")) == QStringList{"Nord=10", "Sud=20"}; }, 20000))
        << bars(card(view, "Per zona")).join(", ").toStdString();
    ASSERT_TRUE(waitFor([&] { return value(card(view, "Vendite")) == "2"; }, 20000))
        << value(card(view, "Vendite")).toStdString();
    snapshot(workspace, "dashboard-01-panels");

    // New rows: the value panel follows by itself; the chart waits for "Aggiorna tutti".
    psql("INSERT INTO " + sales + " VALUES ('Nord', 5), ('Est', 7)");
    const auto inserted = steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return value(card(view, "Vendite")) == "4"; }, 40000))
        << value(card(view, "Vendite")).toStdString();
    reportTime("rows added to the value panel's own refresh", steady_clock::now() - inserted);
    EXPECT_EQ(bars(card(view, "Per zona")), (QStringList{"Nord=10", "Sud=20"})) << "refreshed by hand only";
    QTest::mouseClick(view->refreshAllButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor(
        [&] { return bars(card(view, "Per zona")) == QStringList{"Est=7", "Nord=15", "Sud=20"}; }, 20000))
        << bars(card(view, "Per zona")).join(", ").toStdString();
    snapshot(workspace, "dashboard-02-refreshed");

    // A statement that writes: the editor says why and offers neither a trial nor "Aggiungi".
    app::PanelEditorSheet *editor = newPanel(view, "DELETE FROM " + table);
    ASSERT_NE(editor, nullptr);
    auto *status = control<QLabel>(editor, QStringLiteral("trialStatus"));
    auto *trial = control<QPushButton>(editor, QStringLiteral("panelTry"));
    auto *add = control<QPushButton>(editor, QStringLiteral("panelSave"));
    EXPECT_TRUE(status->text().contains("«DELETE»")) << status->text().toStdString();
    EXPECT_FALSE(trial->isEnabled());
    EXPECT_FALSE(add->isEnabled());
    snapshot(editor, "dashboard-03-writing-statement-refused");

    // A write behind a SELECT: the catalogue tells that the function changes the server, so the
    // editor says so and offers neither a trial nor "Aggiungi"; nothing reaches the server.
    auto *statement = control<app::SQLEditorView>(editor, QStringLiteral("panelSQL"));
    QTest::keyClick(statement, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(statement, "SELECT " + table + "_wipe() AS svuota");
    typeInto(control<QLineEdit>(editor, QStringLiteral("panelTitle")), QStringLiteral("Svuota"));
    ASSERT_TRUE(waitFor([&] { return status->text().contains("modifica il server"); }, 20000))
        << status->text().toStdString();
    EXPECT_TRUE(status->text().contains(QStringLiteral("«") + table + QStringLiteral("_wipe»"))) << status->text().toStdString();
    EXPECT_FALSE(trial->isEnabled());
    EXPECT_FALSE(add->isEnabled());
    QTest::mouseClick(add, Qt::LeftButton);
    EXPECT_EQ(psql("SELECT count(*) FROM " + sales), "4");
    ASSERT_TRUE(view->editor()) << "refused: the editor stays";
    snapshot(editor, "dashboard-04-write-behind-select-refused");
    QTest::mouseClick(control<QPushButton>(editor, QStringLiteral("panelCancel")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !view->editor(); }, 5000));
    EXPECT_EQ(view->cards().size(), 2u);
    EXPECT_EQ(psql("SELECT count(*) FROM " + sales), "4");
}

} // namespace
} // namespace pelmar::journeys
