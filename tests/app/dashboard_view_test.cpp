// The dashboard tab offscreen on a real SQLite file, driven through its widgets: the cards of the
// stored panels fill with their results, the bar counts them, a card enlarges and Esc brings the
// grid back, a card's menu deletes its panel, and the editor opened from "Aggiungi pannello"
// refuses a writing statement, tries a reading one and adds the panel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBarSeries>
#include <QBarSet>
#include <QChartView>
#include <QComboBox>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <set>

#include "app/dashboards/dashboard_tab_content.h"
#include "app/dashboards/dashboard_view.h"
#include "app/dashboards/panel_editor_sheet.h"
#include "app/dashboards/panel_renderers.h"
#include "app/editor/definition_view.h"
#include "app/editor/sql_editor_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/paths/app_paths.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

// Only the menu's own entries are compared, by their exact visible text, and submenus are not
// searched. The first match wins. A null result means the entry is missing, so callers check it
// before triggering.
QAction *menuEntry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Each test gets its own temporary folder, a real SQLite file inside it and, once `open` or
// `openAsStored` has run, a workspace with a visible dashboard view. The view works on the
// dashboard model the workspace holds, so `workspace` must outlive `view`.
class DashboardViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The support folder is redirected before anything else, so that whatever resolves its
        // path through it lands in the temporary folder.
        AppPaths::setSupportFolderOverride(folder.path / "support");
        file = folder.path / "shop.sqlite";
        // The tests' expected numbers come from these rows: three orders give the counter "3" and
        // the table "3 righe", and 10 + 20 + 5 gives the pie total "35". A change here has to be
        // followed there.
        ASSERT_TRUE(makeSQLiteFile(file, "CREATE TABLE orders (id INTEGER PRIMARY KEY, zone TEXT, amount INTEGER);"
                                         "INSERT INTO orders VALUES (1,'Nord',10),(2,'Sud',20),(3,'Est',5);"));
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = file.string();
        session = *SQLiteSession::open(parameters);
        profile = workspaceProfile(DatabaseEngine::sqlite);
    }
    // The view goes before the model it shows. The support folder override is cleared last, so
    // that anything written while the two are taken down still goes to the temporary folder.
    void TearDown() override
    {
        view.reset();
        workspace.reset();
        AppPaths::setSupportFolderOverride(std::nullopt);
    }

    // The panels go through the stored file instead of being handed to the model, so each test
    // that starts here also covers reading them back. They are filed under `profile.id`, the same
    // profile the workspace is then opened with.
    void open(const std::vector<DashboardPanel> &panels)
    {
        DashboardFile().save(panels, profile.id);
        openAsStored();
    }

    // The dashboard of whatever the file holds now.
    void openAsStored()
    {
        SQLWorkspaceModel::Services services;
        services.dashboardTabs = std::make_shared<DashboardModelTabFactory>();
        workspace = std::make_unique<SQLWorkspaceModel>(session, session, profile, settings, std::move(services));
        // A set result counts as a refusal here; the dashboard is open only when nothing comes
        // back.
        ASSERT_FALSE(workspace->openDashboard());
        view = std::make_unique<DashboardView>(*dashboardOf(*workspace));
        view->resize(900, 700);
        // Being offscreen does not replace showing: `isVisible()` is true only inside a shown
        // window, and several tests ask for it about the notice, the empty state and the chart's
        // surroundings.
        view->show();
    }

    // True once each panel of the model has a state and none is loading. A panel without a state
    // counts as not run yet, while an empty dashboard is true at once. It speaks of the model
    // only: the cards may still be waiting for events, so tests wait again or process events
    // before they look at widgets.
    bool allShown()
    {
        for (const auto &panel : dashboardOf(*workspace)->panels())
            if (const auto *state = dashboardOf(*workspace)->state(panel.id); !state || state->isLoading)
                return false;
        return true;
    }

    // Members are destroyed in reverse order, so the folder, declared first, is removed only after
    // the view, the workspace and the session on the file inside it are gone.
    TemporaryFolder folder;
    std::filesystem::path file;
    std::shared_ptr<SQLSession> session;
    ConnectionProfile profile;
    SettingsStore settings{folder.path / "settings.json"};
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<DashboardView> view;
};

// No id is set here, so it is the one a new `DashboardPanel` starts with; `allShown` looks states
// up by it. The editor test shows that 0 is also what the first entry of the refresh choice
// stores.
DashboardPanel panel(std::string title, PanelKind kind, std::string sql)
{
    DashboardPanel p;
    p.title = std::move(title);
    p.kind = kind;
    p.sql = std::move(sql);
    p.refresh = 0;
    return p;
}

TEST_F(DashboardViewTest, CardsShowResultsEnlargeAndDelete)
{
    open({panel("Ordini", PanelKind::value, "SELECT count(*) AS ordini FROM orders"),
          panel("Per zona", PanelKind::table, "SELECT zone, amount FROM orders ORDER BY id"),
          panel("Torta", PanelKind::pie, "SELECT zone, amount FROM orders ORDER BY id")});
    PELMAR_WAIT_UNTIL(allShown(), 10000);
    EXPECT_EQ(view->countLabel()->text(), "3 pannelli");
    ASSERT_EQ(view->cards().size(), 3u);
    EXPECT_EQ(view->gridShape().columns, 2);
    // The model having its result does not mean that the card has built its body, hence a second
    // wait on the widget itself.
    PELMAR_WAIT_UNTIL(view->cards()[0]->findChild<QLabel *>("panelValue"), 5000);
    EXPECT_EQ(view->cards()[0]->findChild<QLabel *>("panelValue")->text(), "3");
    ASSERT_TRUE(view->cards()[1]->findChild<QLabel *>("panelRowCount"));
    EXPECT_EQ(view->cards()[1]->findChild<QLabel *>("panelRowCount")->text(), "3 righe");
    EXPECT_EQ(view->cards()[2]->findChild<QLabel *>("pieTotal")->text(), "35");

    QTest::mouseClick(view->cards()[1]->enlargeButton(), Qt::LeftButton);
    // While a card is enlarged `cards()` holds that card alone, so "Per zona" moves from index 1
    // to index 0. This is why the tests ask for `cards()` again after each change instead of
    // keeping a pointer.
    ASSERT_EQ(view->cards().size(), 1u);
    EXPECT_EQ(view->cards()[0]->panel().title, "Per zona");
    view->cards()[0]->setFocus();
    QTest::keyClick(view->cards()[0], Qt::Key_Escape);
    EXPECT_EQ(view->cards().size(), 3u);

    QAction *remove = menuEntry(view->cards()[0]->menu(), "Elimina");
    ASSERT_TRUE(remove);
    remove->trigger();
    PELMAR_WAIT_UNTIL(view->cards().size() == 2, 5000);
    EXPECT_EQ(view->countLabel()->text(), "2 pannelli");
    // A new `DashboardFile` reads from disk, so this proves that the deletion was saved and not
    // only shown.
    EXPECT_EQ(DashboardFile().load(profile.id).size(), 2u);
}

// The value labels the bars and line points carry, as the chart draws them.
std::vector<QGraphicsSimpleTextItem *> valueLabels(QChart *chart)
{
    std::vector<QGraphicsSimpleTextItem *> labels;
    // Labels are direct children of the chart, marked with "valueLabel" under data key 0. The mark
    // is all that vouches for the cast, so no other item type may carry it.
    for (QGraphicsItem *item : chart->childItems())
        if (item->data(0).toString() == "valueLabel")
            labels.push_back(static_cast<QGraphicsSimpleTextItem *>(item));
    return labels;
}

TEST_F(DashboardViewTest, ChartValueLabelsReadInTheItalianNumberFormatAboveTheirMarks)
{
    ASSERT_TRUE(session->execute("CREATE TABLE months (name TEXT, sold REAL, kept REAL)", std::nullopt));
    ASSERT_TRUE(session->execute("INSERT INTO months VALUES ('gen', 1850.5, 12), ('feb', 2400.25, 7.5)", std::nullopt));
    ASSERT_TRUE(session->execute("CREATE TABLE days (n INTEGER)", std::nullopt));
    // The recursion starts at 1 and adds a row while i < 25, so it yields exactly 25 rows: the
    // smallest count at which the labels must be gone.
    ASSERT_TRUE(session->execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 25) "
                                 "INSERT INTO days SELECT i FROM k",
                                 std::nullopt));
    open({panel("Barre", PanelKind::bar, "SELECT name, sold, kept FROM months ORDER BY rowid"),
          panel("Linee", PanelKind::line, "SELECT name, sold FROM months ORDER BY rowid"),
          panel("Molti", PanelKind::bar, "SELECT 'g' || n, n * 1000.5 FROM days ORDER BY n")});
    PELMAR_WAIT_UNTIL(allShown(), 10000);
    struct Case {
        std::size_t card;
        std::set<QString> texts;
    };
    // Each case pairs a card's index with the full set of texts it must show. 1850.5 reads
    // "1.850,5" with a point for thousands and a comma for decimals, and 12 stays "12" with no
    // decimals added. The 25-bar card expects an empty set, so a single label there fails.
    const Case cases[] = {{0, {"1.850,5", "2.400,25", "12", "7,5"}}, {1, {"1.850,5", "2.400,25"}}, {2, {}}};
    for (const Case &c : cases) {
        QChartView *chartView = nullptr;
        // The assignment sits inside the waited condition, so the pointer that ends the wait is
        // the one used afterwards.
        PELMAR_WAIT_UNTIL((chartView = view->cards()[c.card]->findChild<QChartView *>("panelChart")), 5000);
        QChart *chart = chartView->chart();
        // Until the chart has been laid out its plot area has no width, and label positions would
        // mean nothing. The events processed next let the labels be placed on that layout.
        PELMAR_WAIT_UNTIL(chart->plotArea().width() > 0, 5000);
        QCoreApplication::processEvents();
        std::set<QString> shown;
        for (QGraphicsSimpleTextItem *label : valueLabels(chart)) {
            shown.insert(label->text());
            // Above the plot's bottom and within its width: on top of a mark, not at the origin.
            const QRectF box = label->mapRectToParent(label->boundingRect());
            // The label's parent is the chart, so the mapped box and the plot area share one
            // coordinate system. Y grows downwards, so a smaller bottom means higher up. A label
            // left at the origin would fail the check on the left edge.
            EXPECT_LT(box.bottom(), chart->plotArea().bottom()) << label->text().toStdString();
            EXPECT_GT(box.center().x(), chart->plotArea().left()) << label->text().toStdString();
            EXPECT_LT(box.center().x(), chart->plotArea().right()) << label->text().toStdString();
        }
        // From 25 points on, no mark is labelled.
        EXPECT_EQ(shown, c.texts) << c.card;
    }
}

// A narrow card of two series, small returns beside tall sales: every series has its own colour,
// and no number shown covers another bar or another number; the tallest bars keep theirs. The
// enlarged card has room for every number.
TEST_F(DashboardViewTest, BarNumbersNeverCoverANeighbourAndEachSeriesHasItsColour)
{
    // The returns, 60 to 120, make bars a few pixels high beside sales of 1200 to 2480, so their
    // numbers have to compete for room with the tall neighbours. All twelve values differ, which
    // the count of distinct texts further down relies on.
    ASSERT_TRUE(session->execute("CREATE TABLE sales (month TEXT, sold REAL, returned REAL)", std::nullopt));
    ASSERT_TRUE(session->execute("INSERT INTO sales VALUES ('gen',1200,80),('feb',1850.5,95),('mar',1420,60),"
                                 "('apr',2210,120),('mag',2480,90),('giu',1990,70)",
                                 std::nullopt));
    DashboardPanel bars = panel("Vendite e resi", PanelKind::bar, "SELECT month, sold, returned FROM sales");
    // The panel has a chosen colour on purpose: even then the two series must not end up alike.
    bars.color = PanelColor::purple;
    // The other three panels are there to share the grid, which leaves the bar card narrow. It
    // stays first, so the check can always take index 0.
    open({bars, panel("Ordini", PanelKind::value, "SELECT count(*) FROM orders"),
          panel("Zone", PanelKind::table, "SELECT zone FROM orders"),
          panel("Torta", PanelKind::pie, "SELECT zone, amount FROM orders")});
    view->resize(760, 600);
    PELMAR_WAIT_UNTIL(allShown(), 10000);

    // Runs once in the grid and once enlarged, looking the chart up anew each time. How many
    // numbers fit in the narrow card is left open with `nullopt`; enlarged, the exact count is
    // given. The ASSERTs need a lambda returning void and leave only the lambda, not the test.
    const auto check = [&](std::optional<std::size_t> expectedShown) {
        QChartView *chartView = nullptr;
        PELMAR_WAIT_UNTIL((chartView = view->cards()[0]->findChild<QChartView *>("panelChart")), 5000);
        QChart *chart = chartView->chart();
        PELMAR_WAIT_UNTIL(chart->plotArea().width() > 0, 5000);
        QCoreApplication::processEvents();
        // `value(0)` gives null for a chart without series, so an empty chart fails the next
        // assertion instead of indexing past the end.
        auto *series = qobject_cast<QBarSeries *>(chart->series().value(0));
        ASSERT_TRUE(series);
        ASSERT_EQ(series->count(), 2);
        const QColor sold = series->barSets()[0]->color(), returned = series->barSets()[1]->color();
        EXPECT_NE(sold, returned);
        // The bars as drawn, by the colour of their series.
        std::vector<QRectF> drawn;
        std::set<QRgb> colours;
        // The list gets a name because `begin()` and `end()` must come from the same one; each
        // call of `childItems()` returns a new list.
        const QList<QGraphicsItem *> top = chart->childItems();
        std::vector<QGraphicsItem *> pending(top.begin(), top.end());
        // A depth-first walk with its own stack. Children are pushed before the item is judged, so
        // the bars are found however deep they lie, even below items that the filters skip.
        while (!pending.empty()) {
            QGraphicsItem *item = pending.back();
            pending.pop_back();
            for (QGraphicsItem *child : item->childItems())
                pending.push_back(child);
            // Graphics items are not QObjects, so `qobject_cast` cannot be used here and the type
            // is asked for through `dynamic_cast`.
            auto *rect = dynamic_cast<QGraphicsRectItem *>(item);
            // The legend's squares wear the series' colours too.
            if (!rect || !rect->isVisible() || rect->rect().isEmpty() || chart->legend()->isAncestorOf(rect))
                continue;
            const QColor colour = rect->brush().color();
            if (colour != sold && colour != returned)
                continue;
            colours.insert(colour.rgb());
            // Bars may lie several levels down, so each is mapped into the chart's coordinates,
            // the ones the label boxes are in.
            drawn.push_back(rect->mapRectToItem(chart, rect->rect()));
        }
        // Six months times two series. A bar missed by the walk would make the overlap checks pass
        // without testing it.
        EXPECT_EQ(drawn.size(), 12u);
        EXPECT_EQ(colours.size(), 2u) << "each series in its own colour";
        std::vector<QRectF> numbers;
        std::set<QString> shown;
        // A number without room may exist as a hidden label, so only the visible ones are measured
        // and counted.
        for (QGraphicsSimpleTextItem *label : valueLabels(chart)) {
            if (!label->isVisible())
                continue;
            const QRectF box = label->mapRectToParent(label->boundingRect());
            // The label's own bar is among these too, so a number may not sit inside its bar
            // either. Boxes that only touch at an edge do not intersect.
            for (const QRectF &bar : drawn)
                EXPECT_FALSE(box.intersects(bar)) << label->text().toStdString() << " covers a bar";
            // Each box is compared with those accepted before it and added afterwards, so every
            // pair is tested once and no box is compared with itself.
            for (const QRectF &other : numbers)
                EXPECT_FALSE(box.intersects(other)) << label->text().toStdString() << " covers a number";
            numbers.push_back(box);
            shown.insert(label->text());
        }
        // The six sales figures must survive in both sizes; a chart that avoided overlaps by
        // hiding everything would fail here.
        for (const char *tall : {"1.200", "1.850,5", "1.420", "2.210", "2.480", "1.990"})
            EXPECT_TRUE(shown.count(tall)) << tall;
        // `shown` is a set, so 12 means twelve different texts: six sales and six returns. Equal
        // values in the data would lower the count without any label missing.
        if (expectedShown) {
            EXPECT_EQ(shown.size(), *expectedShown);
        }
    };
    {
        SCOPED_TRACE("in the grid");
        check(std::nullopt);
    }
    QTest::mouseClick(view->cards()[0]->enlargeButton(), Qt::LeftButton);
    ASSERT_EQ(view->cards().size(), 1u);
    {
        SCOPED_TRACE("enlarged");
        check(12);
    }
}

// A refresh that brings the same rows leaves the card's body in place; other rows rebuild it.
TEST_F(DashboardViewTest, ACardKeepsItsBodyWhileItsRowsStayTheSame)
{
    open({panel("Zone", PanelKind::bar, "SELECT zone, amount FROM orders ORDER BY id")});
    PELMAR_WAIT_UNTIL(allShown() && view->cards()[0]->findChild<QChartView *>("panelChart"), 10000);
    // A QPointer turns null when its widget is deleted, so the test can tell a body left in place
    // from a new one, and from one that was destroyed.
    const QPointer<QWidget> before = view->cards()[0]->body();
    QAction *refresh = menuEntry(view->cards()[0]->menu(), "Aggiorna");
    ASSERT_TRUE(refresh);
    const auto id = view->cards()[0]->panel().id;
    int ended = 0;
    // The signal can also come while the panel is loading, so only changes that leave it not
    // loading are counted as an ended run. The view is the context object, so the connection ends
    // with it.
    QObject::connect(dashboardOf(*workspace), &DashboardModel::stateChanged, view.get(), [&](const Uuid &changed) {
        if (changed == id && !dashboardOf(*workspace)->state(id)->isLoading)
            ++ended;
    });
    refresh->trigger();
    PELMAR_WAIT_UNTIL(ended == 1, 10000);
    // Gives the view its chance to rebuild the card; without it the comparison could pass merely
    // because a rebuild was still pending.
    QCoreApplication::processEvents();
    EXPECT_EQ(view->cards()[0]->body(), before.data());
    EXPECT_TRUE(before);

    // Only the amounts change, 10, 20, 5 to 11, 21, 6. The number of rows and the labels stay the
    // same, so the rebuild has to come from comparing the values.
    ASSERT_TRUE(session->execute("UPDATE orders SET amount = amount + 1", std::nullopt));
    refresh->trigger();
    PELMAR_WAIT_UNTIL(ended == 2, 10000);
    EXPECT_NE(view->cards()[0]->body(), before.data());
}

// Above sixteen panels the grid has five columns, all as wide, whatever each card draws.
TEST_F(DashboardViewTest, SeventeenPanelsMakeFiveEvenColumns)
{
    // Seventeen is the first count above sixteen. At five columns it fills three rows and puts two
    // cards in a fourth, hence the four rows expected below. The kinds alternate so that contents
    // of different natural widths share each column.
    std::vector<DashboardPanel> panels;
    const PanelKind kinds[] = {PanelKind::value, PanelKind::table, PanelKind::pie, PanelKind::bar};
    for (int i = 0; i < 17; ++i)
        panels.push_back(panel("P" + std::to_string(i), kinds[i % 4], "SELECT zone, amount FROM orders ORDER BY id"));
    open(panels);
    view->resize(1400, 900);
    PELMAR_WAIT_UNTIL(allShown(), 20000);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->gridShape().columns, 5);
    EXPECT_EQ(view->gridShape().rows, 4);
    // Distinct left and top edges count the real columns and rows as laid out, independently of
    // what `gridShape()` reports.
    std::set<int> lefts, tops;
    int narrowest = 1 << 20, widest = 0;
    for (DashboardPanelCard *card : view->cards()) {
        lefts.insert(card->x());
        tops.insert(card->y());
        narrowest = std::min(narrowest, card->width());
        widest = std::max(widest, card->width());
    }
    EXPECT_EQ(lefts.size(), 5u);
    EXPECT_EQ(tops.size(), 4u);
    // One pixel of difference is allowed because the available width need not divide evenly by
    // five.
    EXPECT_LE(widest - narrowest, 1) << narrowest << " to " << widest;
    EXPECT_GT(narrowest, 200);
}

// Compares the whole text of each label below the card, at any depth and whether visible or not.
bool cardSays(DashboardPanelCard *card, const QString &text)
{
    for (QLabel *label : card->findChildren<QLabel *>())
        if (label->text() == text)
            return true;
    return false;
}

// NaN and the infinities (a text column or a float overflow brings them) are no chart value:
// every chart kind leaves them out, and a panel with no value left says so instead of drawing.
TEST_F(DashboardViewTest, NonFiniteValuesAreLeftOutAndAPanelWithNoneLeftSaysSo)
{
    // Five rows and no finite number: the texts 'NaN', 'nan' and 'Infinity', and 1e999 and -1e999,
    // which SQLite reads as plus and minus infinity because they exceed the range of a double.
    const std::string none = "SELECT 'a' AS zona, 'NaN' AS v UNION ALL SELECT 'b', 1e999 UNION ALL SELECT 'c', -1e999 "
                             "UNION ALL SELECT 'd', 'nan' UNION ALL SELECT 'e', 'Infinity'";
    // The same kinds of bad value around two good ones, 5 and 3, which leave a pie total of 8.
    const std::string some = "SELECT 'a' AS zona, 'NaN' AS v UNION ALL SELECT 'b', 5 UNION ALL SELECT 'c', 1e999 "
                             "UNION ALL SELECT 'd', 3";
    std::vector<DashboardPanel> panels;
    // Panels come in pairs for each kind, first the one with no usable value, then the mixed one.
    // Card 1 is therefore the pie with two slices that is checked at the end.
    for (PanelKind kind : {PanelKind::pie, PanelKind::bar, PanelKind::line}) {
        panels.push_back(panel("nessuno", kind, none));
        panels.push_back(panel("alcuni", kind, some));
    }
    open(panels);
    PELMAR_WAIT_UNTIL(allShown(), 20000);
    QCoreApplication::processEvents();
    ASSERT_EQ(view->cards().size(), panels.size());
    for (std::size_t i = 0; i < panels.size(); ++i) {
        DashboardPanelCard *card = view->cards()[i];
        SCOPED_TRACE(std::string(panelKindText(panels[i].kind)) + " " + panels[i].title);
        const bool empty = panels[i].title == "nessuno";
        // The message and the chart exclude each other: a card shows the text exactly when it has
        // no chart view.
        EXPECT_EQ(cardSays(card, undrawableNumbersText()), empty);
        EXPECT_EQ(card->findChild<QChartView *>() != nullptr, !empty);
    }
    // The pie of the finite values: their sum, two slices.
    EXPECT_EQ(view->cards()[1]->findChild<QLabel *>("pieTotal")->text(), "8");
}

// A dashboards file of 10,000 panels (synced files can bring one) shows the first ones with a
// notice, runs only those, and keeps every other panel in the file through an edit.
TEST_F(DashboardViewTest, TenThousandPanelsShowTheFirstOnesAndKeepTheRest)
{
    std::vector<DashboardPanel> panels;
    for (int i = 0; i < 10000; ++i)
        panels.push_back(panel("P" + std::to_string(i), PanelKind::value, "SELECT " + std::to_string(i)));
    open(panels);
    DashboardModel &model = *dashboardOf(*workspace);
    ASSERT_EQ(model.panels().size(), DashboardModel::shownPanelLimit);
    // The panels past the limit are counted, not dropped: those shown and those beyond it add up
    // to the 10,000 in the file.
    EXPECT_EQ(model.panelsBeyondLimit(), 10000 - DashboardModel::shownPanelLimit);
    EXPECT_EQ(view->cards().size(), DashboardModel::shownPanelLimit);
    ASSERT_TRUE(model.notice());
    EXPECT_TRUE(model.notice()->contains(QStringLiteral("10.000 pannelli"))) << model.notice()->toStdString();
    EXPECT_TRUE(view->notice()->isVisibleTo(view.get()));
    EXPECT_FALSE(model.isScheduled(panels.back().id));
    // `allShown` goes through the model's panels, which stop at the limit, so the wait can end
    // although the panels beyond it never run.
    PELMAR_WAIT_UNTIL(allShown(), 30000);
    // Deleting a shown panel writes the file with all the others.
    model.remove(model.panels().front().id);
    const auto stored = DashboardFile().load(profile.id);
    ASSERT_EQ(stored.size(), 9999u);
    EXPECT_EQ(stored.back().title, "P9999");
    // No panel is added past the limit: a notice says why.
    model.remove(model.panels().front().id);
    // The two deletions left 9,998 panels in the file and two free places among the shown ones,
    // since none of those beyond the limit moves up. These two commits fill the places and bring
    // the file back to 10,000; the third one is refused and leaves both counts as they are.
    model.commit(panel("nuovo", PanelKind::value, "SELECT 1"));
    model.commit(panel("ancora", PanelKind::value, "SELECT 2"));
    ASSERT_EQ(model.panels().size(), DashboardModel::shownPanelLimit);
    model.commit(panel("troppo", PanelKind::value, "SELECT 3"));
    EXPECT_EQ(model.panels().size(), DashboardModel::shownPanelLimit);
    EXPECT_EQ(DashboardFile().load(profile.id).size(), 10000u);
    EXPECT_TRUE(model.notice()->contains(QStringLiteral("al massimo"))) << model.notice()->toStdString();
}

// The outline is checked by reading pixels, because the chosen colour in `panel()` does not tell
// whether the swatch was repainted. Red is chosen first, then teal, to see the outline both appear
// and leave.
TEST_F(DashboardViewTest, TheChosenSwatchAloneCarriesItsOutline)
{
    open({});
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    PanelEditorSheet *editor = view->editor();
    QTest::mouseClick(editor->swatch(PanelColor::red), Qt::LeftButton);
    EXPECT_EQ(editor->panel().color, PanelColor::red);
    // The outline lies on the outer edge, in the 3-point margin around the capsule: there the
    // outlined swatch shows the text colour, the others their background (that of a corner,
    // which the rounded outline leaves out).
    auto outlined = [&](PanelColor color) {
        const QImage image = editor->swatch(color)->grab().toImage();
        const QColor edge = image.pixelColor(1, image.height() / 2), corner = image.pixelColor(0, 0);
        const QColor text = editor->swatch(color)->palette().color(QPalette::WindowText);
        // Sum of the differences of the three channels. The edge counts as outlined when it is
        // nearer to the text colour than to the corner: with text at 255, corner at 30 and edge at
        // 200 in each channel, 165 is less than 510. An exact match is not needed, so a blended
        // edge pixel still counts.
        const auto distance = [](const QColor &a, const QColor &b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        return distance(edge, text) < distance(edge, corner);
    };
    EXPECT_TRUE(outlined(PanelColor::red));
    EXPECT_FALSE(outlined(PanelColor::teal));
    EXPECT_EQ(editor->swatch(PanelColor::red)->size(), QSize(36, 22));
    QTest::mouseClick(editor->swatch(PanelColor::teal), Qt::LeftButton);
    // Teal is kept as no colour at all, so choosing it empties the field, and its swatch is the
    // outlined one when nothing is set.
    EXPECT_FALSE(editor->panel().color);
    EXPECT_TRUE(outlined(PanelColor::teal));
    EXPECT_FALSE(outlined(PanelColor::red));
}

// A file that is no JSON object is copied aside by the first save, and the tab says so once.
TEST_F(DashboardViewTest, AFileMovedAsideIsNoticedOnTheTabOnce)
{
    // Nothing has been saved yet in this test, so the folder may not exist, and the stream below
    // would not create it.
    std::filesystem::create_directories(DashboardFile::defaultLocation().parent_path());
    std::ofstream(DashboardFile::defaultLocation()) << "[rotto";
    // Not `open`, which saves first: the broken file would be moved aside before there is a tab to
    // say so.
    openAsStored();
    // Reading the broken file brings no notice by itself; only the save that follows does.
    EXPECT_FALSE(view->notice()->isVisible());
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    PanelEditorSheet *editor = view->editor();
    editor->editor()->setFocus();
    QTest::keyClicks(editor->editor(), "SELECT count(*) AS ordini FROM orders");
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    // The trial ends later, on the event loop, so the test waits for it to pass before pressing
    // save.
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed, 10000);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    // Saving closes the sheet, so the local `editor` pointer must not be used after this wait.
    PELMAR_WAIT_UNTIL(!view->editor(), 5000);

    EXPECT_TRUE(view->notice()->isVisible());
    EXPECT_EQ(view->notice()->message(),
              "«dashboards.json» non si poteva leggere: una copia di com'era è in «dashboards.illeggibile.json».");
    // The copy must hold the broken text unchanged, while the file itself now loads as a list of
    // one panel.
    std::ifstream aside(DashboardFile::asideLocation(DashboardFile::defaultLocation()));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "[rotto");
    EXPECT_EQ(DashboardFile().load(profile.id).size(), 1u);

    QTest::mouseClick(view->notice()->findChild<QToolButton *>("tableBrowser.errorDismiss"), Qt::LeftButton);
    EXPECT_FALSE(view->notice()->isVisible());
    // The file is readable now: later saves bring no notice back.
    PELMAR_WAIT_UNTIL(view->cards().size() == 1, 5000);
    menuEntry(view->cards()[0]->menu(), "Elimina")->trigger();
    PELMAR_WAIT_UNTIL(view->cards().empty(), 5000);
    EXPECT_FALSE(view->notice()->isVisible());
}

// A save that cannot copy an unreadable file aside (every copy's name taken) says on the tab that
// the panels were not saved, and leaves the file and the copies as they were.
TEST_F(DashboardViewTest, ASaveThatCannotCopyTheUnreadableFileAsideSaysItWasNotSaved)
{
    const auto location = DashboardFile::defaultLocation();
    std::filesystem::create_directories(location.parent_path());
    std::ofstream(location) << "[rotto";
    // Takes each copy name from 1 up to the limit, so the save finds none free. The content
    // "copia" makes an overwritten copy recognisable.
    for (int number = 1; number <= DashboardFile::asideCopyLimit; ++number)
        std::ofstream(DashboardFile::asideLocation(location, number)) << "copia";
    openAsStored();
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    PanelEditorSheet *editor = view->editor();
    editor->editor()->setFocus();
    QTest::keyClicks(editor->editor(), "SELECT count(*) AS ordini FROM orders");
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed, 10000);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    // The sheet closes even though nothing could be saved; the notice on the tab is what tells the
    // user.
    PELMAR_WAIT_UNTIL(!view->editor(), 5000);

    EXPECT_TRUE(view->notice()->isVisible());
    // The text spells out the number 20 while the loop above follows `asideCopyLimit`, so the two
    // have to be changed together.
    EXPECT_EQ(view->notice()->message().toStdString(),
              "I pannelli non sono stati salvati: «dashboards.json» non si può leggere e non se ne può mettere da "
              "parte una copia (al massimo 20 accanto al file). Il file resta com'è.");
    EXPECT_EQ(fileContent(location), "[rotto");
    EXPECT_EQ(fileContent(DashboardFile::asideLocation(location, 1)), "copia");
}

// Goes through the editor in the order a user would: empty, with a refused statement, with an
// accepted one, then tried and saved. The buttons' state is checked at each stage, and the result
// is read back from the file.
TEST_F(DashboardViewTest, EditorRefusesWritesTriesAndAddsThePanel)
{
    open({});
    EXPECT_TRUE(view->emptyState()->isVisible());
    EXPECT_FALSE(view->refreshAllButton()->isEnabled());
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    PanelEditorSheet *editor = view->editor();
    EXPECT_EQ(editor->saveButton()->text(), "Aggiungi");
    EXPECT_FALSE(editor->tryButton()->isEnabled());
    EXPECT_TRUE(editor->statusLine()->text().isEmpty());
    EXPECT_TRUE(editor->assistantButton()->isEnabled());

    editor->editor()->setFocus();
    // Typed key by key, so the statement is judged as it grows, with no button pressed. The status
    // line names the offending word.
    QTest::keyClicks(editor->editor(), "INSERT INTO orders VALUES (9, 'x', 1)");
    EXPECT_TRUE(editor->statusLine()->text().contains("«INSERT»")) << editor->statusLine()->text().toStdString();
    EXPECT_FALSE(editor->tryButton()->isEnabled());
    EXPECT_FALSE(editor->saveButton()->isEnabled());

    // With everything selected, the first key replaces the refused statement instead of adding to
    // it.
    editor->editor()->selectAll();
    QTest::keyClicks(editor->editor(), "SELECT zone, amount FROM orders ORDER BY id");
    QTest::keyClicks(editor->titleField(), "Zone");
    QTest::mouseClick(editor->kindButton(PanelKind::bar), Qt::LeftButton);
    QTest::mouseClick(editor->swatch(PanelColor::red), Qt::LeftButton);
    editor->refreshChoice()->setCurrentIndex(0);
    // A combo box emits `activated` only for a user's choice, not for `setCurrentIndex`, so the
    // signal is sent by hand to make the editor take the new interval.
    emit editor->refreshChoice()->activated(0);
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed, 10000);
    EXPECT_EQ(editor->statusLine()->text(), "✓ Il database la accetta · 3 righe, 2 colonne");
    // Three rows of a label and a number: a counter cannot show them.
    EXPECT_FALSE(editor->kindButton(PanelKind::value)->isEnabled());
    EXPECT_TRUE(editor->infoButton()->isVisible());

    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!view->editor(), 5000);
    const auto stored = DashboardFile().load(profile.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].title, "Zone");
    EXPECT_EQ(stored[0].kind, PanelKind::bar);
    EXPECT_EQ(stored[0].color, PanelColor::red);
    EXPECT_EQ(stored[0].refresh, 0);
    EXPECT_EQ(stored[0].sql, "SELECT zone, amount FROM orders ORDER BY id");
    // The new card appears and then runs its query, so both the card and its chart are waited for.
    PELMAR_WAIT_UNTIL(view->cards().size() == 1 && view->cards()[0]->findChild<QWidget *>("panelChart"), 10000);
    EXPECT_EQ(view->countLabel()->text(), "1 pannello");
}

// Tests and users' scripts find every control of the editor by its own name.
TEST_F(DashboardViewTest, EveryControlOfTheEditorHasItsOwnName)
{
    open({});
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    QStringList names;
    // The search covers all depths, so a control nested inside another widget needs a name of its
    // own too.
    for (QWidget *control : view->editor()->findChildren<QWidget *>())
        if (qobject_cast<QAbstractButton *>(control) || qobject_cast<QLineEdit *>(control) ||
            qobject_cast<QComboBox *>(control) || qobject_cast<SQLEditorView *>(control)) {
            EXPECT_FALSE(control->objectName().isEmpty()) << control->metaObject()->className();
            names << control->objectName();
        }
    // A set drops repeated names, so it is as large as the list only when no two controls share
    // one.
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size()) << names.join(", ").toStdString();
    EXPECT_TRUE(names.contains("panelKind.bar") && names.contains("panelColor.red") && names.contains("panelCancel"))
        << names.join(", ").toStdString();
}

} // namespace

// What the assistant's "Inserisci" hands the editor: the statement, a title and a chart name.
// Nothing runs until the user tries it; then a chart that cannot show the trial's result gives
// way to the first kind that can.
TEST_F(DashboardViewTest, AnAssistantProposalFillsTheEditorAndSettlesItsKind)
{
    open({});
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    PanelEditorSheet *editor = view->editor();

    // The proposal asks for a counter on purpose: three rows of two columns do not fit one, but
    // that can be known only after a trial.
    editor->insertProposal("SELECT zone, amount FROM orders ORDER BY id", std::string("Importi per zona"),
                           std::string("value"));
    EXPECT_EQ(editor->editor()->sql(), "SELECT zone, amount FROM orders ORDER BY id");
    EXPECT_EQ(editor->titleField()->text(), "Importi per zona");
    EXPECT_EQ(editor->trial().kind, PanelTrial::Kind::none);
    // The proposed kind is kept as given until there is a result to judge it by.
    EXPECT_EQ(editor->panel().kind, PanelKind::value);
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed, 10000);
    // The trial brought a label and a number per row, so the counter gives way to bars, and the
    // button of that kind is checked along with the panel.
    EXPECT_EQ(editor->panel().kind, PanelKind::bar);
    EXPECT_TRUE(editor->kindButton(PanelKind::bar)->isChecked());

    // No title and a chart that names no kind keep both; a writing statement cannot be tried.
    editor->insertProposal("SELECT zone FROM orders ORDER BY id", std::string(), std::string("torta"));
    // An empty title leaves the old one alone. The word "torta" is no kind name such as "value" or
    // "table", so the kind settled by the trial stays as well.
    EXPECT_EQ(editor->titleField()->text(), "Importi per zona");
    EXPECT_EQ(editor->panel().kind, PanelKind::bar);
    // The earlier trial belongs to the statement that was replaced, so it no longer speaks for
    // this one.
    EXPECT_FALSE(editor->trialIsCurrent());
    editor->insertProposal("DELETE FROM orders", std::nullopt, std::string("table"));
    EXPECT_EQ(editor->panel().kind, PanelKind::table);
    EXPECT_FALSE(editor->trialIsCurrent());
    EXPECT_FALSE(editor->tryButton()->isEnabled());
    EXPECT_TRUE(editor->statusLine()->text().contains("«DELETE»")) << editor->statusLine()->text().toStdString();
    // Called directly, past the disabled button: the refusal has to hold in the method itself, not
    // only in the state of the button.
    editor->runTrial();
    // The kind may still be that of the earlier trial, so the test asks only that no new one has
    // started and that the old one does not count as current.
    EXPECT_NE(editor->trial().kind, PanelTrial::Kind::running);
    EXPECT_FALSE(editor->trialIsCurrent());
}
