// Browsing a database in the SQL window's real widgets: clicks and double clicks in the object
// tree, a page turn in a live table tab, the strip's titles, and the colours and font size that
// follow the settings while the window is open. Faults these guard against: a replaced preview
// tab whose grid still read a freed model, a tree that rebuilt every row on each click (losing
// the double click), rows repeated across pages of a sort with ties, widths never refitted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <fstream>
#include <set>

#include "app/grid/data_grid_view.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/database_window/top_band.h"
#include "app/database_window/workspace_tab_bar.h"
#include "app/editor/definition_view.h"
#include "app/table_browser/filter_bar.h"
#include "app/table_browser/object_tree_model.h"
#include "app/table_browser/object_tree_view.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_toolbar.h"
#include "app/table_browser/table_browser_view.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/workspace/write_guard.h"
#include "core/paths/app_paths.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/memory_sqlite.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

// A window of a workspace on `session`: the object tree beside the tabs, table tabs with their
// real views.
struct Window {
    SettingsStore &settings;
    ConnectionProfile profile;
    WriteGuard guard;
    SQLWorkspaceModel workspace;
    ObjectTreeModel treeModel;
    SQLWorkspaceView view;
    ObjectTreeView *tree = nullptr;

    static SQLWorkspaceModel::Services services(SettingsStore &settings, WriteGuard *guard)
    {
        SQLWorkspaceModel::Services made;
        made.tableTabs = std::make_shared<TableModelTabFactory>([guard] { return guard; }, settings);
        return made;
    }

    Window(std::shared_ptr<SQLSession> session, ConnectionProfile connection, SettingsStore &store)
        : settings(store), profile(connection), guard(profile, settings),
          workspace(session, session, profile, settings, services(settings, &guard)), treeModel(workspace, &guard),
          view(workspace, std::make_shared<TableTabViewFactory>(nullptr, &settings),
               [](const CloseQuestion &) { return true; })
    {
        workspace.setWriteGuard(&guard);
        tree = new ObjectTreeView(treeModel);
        view.setSidebar(tree, ObjectTreeView::idealWidth);
        view.resize(1200, 700);
        view.show();
        loadCatalogAndWait(workspace);
        // The load opens an empty query tab; the tests start from a strip of table tabs only.
        while (!workspace.tabs().empty())
            workspace.closeTab(workspace.tabs().front()->id);
    }

    QModelIndex row(const QString &name) const
    {
        const QStandardItemModel &items = *tree->items();
        for (int section = 0; section < items.rowCount(); ++section)
            for (int child = 0; child < items.item(section)->rowCount(); ++child)
                if (items.item(section)->child(child)->text() == name)
                    return items.item(section)->child(child)->index();
        return {};
    }
    QPoint at(const QModelIndex &index) const
    {
        tree->tree()->scrollTo(index);
        return tree->tree()->visualRect(index).center();
    }
    void click(const QString &name)
    {
        const QModelIndex index = row(name);
        ASSERT_TRUE(index.isValid()) << name.toStdString();
        QTest::mouseClick(tree->tree()->viewport(), Qt::LeftButton, {}, at(index));
    }
    TableBrowserView *selectedView() const
    {
        WorkspaceTab *tab = workspace.selectedTab();
        return tab ? dynamic_cast<TableBrowserView *>(view.contentOf(tab->id)) : nullptr;
    }
    TableBrowserModel *selectedModel() const
    {
        WorkspaceTab *tab = workspace.selectedTab();
        auto *content = tab ? dynamic_cast<TableBrowserContent *>(tab->content.get()) : nullptr;
        return content ? &content->model() : nullptr;
    }
};

struct SQLiteWindow : ::testing::Test {
    TemporaryFolder folder;
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<SQLSession> session;
    std::unique_ptr<Window> window;

    void SetUp() override
    {
        AppPaths::setSupportFolderOverride(folder.path / "support");
        settings = std::make_unique<SettingsStore>(folder.path / "settings.json");
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = (folder.path / "b.db").string();
        std::ofstream(*parameters.filePath).close();
        session = *SQLiteSession::open(parameters);
        exec("CREATE TABLE big (id integer primary key, name text)");
        // The second page holds longer names than the first: its widths must follow.
        exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 700) INSERT INTO big "
             "SELECT i, CASE WHEN i > 300 THEN 'name that is much longer than any on the first page ' || i "
             "ELSE 'n' || i END FROM s");
        exec("CREATE TABLE other (id integer primary key)");
        exec("CREATE TABLE \"P&L\" (id integer primary key)");
        exec("CREATE VIEW w AS SELECT id FROM big WHERE id < 5");
        ConnectionProfile profile = workspaceProfile(DatabaseEngine::sqlite);
        window = std::make_unique<Window>(session, profile, *settings);
    }
    void TearDown() override
    {
        window.reset();
        applyAppearance(Appearance::dark);
        AppPaths::setSupportFolderOverride(std::nullopt);
    }
    void exec(const std::string &sql) { ASSERT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql; }
};

} // namespace

// A preview tab paged forward and then replaced by a click on another table: its view goes only
// after everything it reads, in every tab kind the window shows.
TEST_F(SQLiteWindow, AReplacedPreviewTabKeepsWhatItsViewReadsUntilTheViewIsGone)
{
    Window &w = *window;
    w.click("big");
    TableBrowserModel *big = w.selectedModel();
    ASSERT_TRUE(big);
    PELMAR_WAIT_UNTIL(big->result().has_value() && !big->isLoading(), 10000);
    EXPECT_TRUE(w.workspace.selectedTab()->isPreview);
    TableBrowserView *bigView = w.selectedView();
    ASSERT_TRUE(bigView);
    const int before = bigView->grid()->horizontalHeader()->sectionSize(1);
    QTest::mouseClick(bigView->findChild<QToolButton *>(QStringLiteral("tableBrowser.nextPage")), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(big->page() == 1 && !big->isLoading(), 10000);
    ASSERT_TRUE(waitForPostedEvents(5000));
    // The second page's longer names widen their column.
    EXPECT_GT(bigView->grid()->horizontalHeader()->sectionSize(1), before);

    QPointer<TableBrowserModel> oldModel(big);
    QPointer<TableBrowserView> oldView(bigView);
    QPointer<QWidget> oldGrid(bigView->grid());
    w.click("other");
    ASSERT_EQ(w.workspace.tabs().size(), 1u) << "the preview tab is replaced";
    EXPECT_EQ(w.workspace.selectedTab()->title(), QStringLiteral("other"));
    // However the grid is asked while it hides and goes, its model is still there.
    for (int round = 0; round < 5 && oldView; ++round) {
        EXPECT_TRUE(oldModel) << "the replaced tab's model went before its view";
        if (oldGrid)
            (void)static_cast<DataGridView *>(oldGrid.data())->model()->headerData(0, Qt::Horizontal);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(oldView);
    EXPECT_FALSE(oldModel) << "once the view is gone the content goes too";
}

// A click selects without laying the rows out again, so the second click of a double click lands
// on the same row and keeps the preview tab; "Mostra definizione" from the row's real menu opens
// the definition.
TEST_F(SQLiteWindow, ClicksKeepTheTreeRowsAndADoubleClickKeepsThePreview)
{
    Window &w = *window;
    const QModelIndex bigRow = w.row("big");
    ASSERT_TRUE(bigRow.isValid());
    QStandardItem *before = w.tree->items()->itemFromIndex(bigRow);
    const QPoint at = w.at(bigRow);
    QTest::mouseClick(w.tree->tree()->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(w.workspace.selectedTab());
    EXPECT_TRUE(w.workspace.selectedTab()->isPreview);
    EXPECT_EQ(w.tree->items()->itemFromIndex(w.row("big")), before) << "a click rebuilt the rows";
    QTest::mouseDClick(w.tree->tree()->viewport(), Qt::LeftButton, {}, at);
    ASSERT_EQ(w.workspace.tabs().size(), 1u);
    EXPECT_FALSE(w.workspace.selectedTab()->isPreview) << "the double click did not keep the preview";
    EXPECT_FALSE(w.view.tabBar()->look(0).preview);
    EXPECT_FALSE(w.view.tabBar()->titleFont(0).italic());

    w.click("other");
    EXPECT_EQ(w.workspace.tabs().size(), 2u);
    EXPECT_TRUE(w.view.tabBar()->titleFont(1).italic()) << "a preview's title is in italics";
    // A pinned tab is its symbol alone, at the front, without a close button.
    w.workspace.setPinned(w.workspace.tabs()[0]->id, true);
    EXPECT_EQ(w.view.tabBar()->tabRect(0).width(), 38);
    EXPECT_FALSE(w.view.tabBar()->closeButton(0));

    std::unique_ptr<QMenu> menu(
        w.tree->buildMenu(w.row("w").data(ObjectTreeView::nodeRole).toString().toStdString(), &w.view));
    ASSERT_TRUE(menu);
    QAction *definition = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == QStringLiteral("Mostra definizione"))
            definition = action;
    ASSERT_TRUE(definition);
    definition->trigger();
    TableBrowserView *shown = w.selectedView();
    ASSERT_TRUE(shown);
    PELMAR_WAIT_UNTIL(w.selectedModel()->definition().has_value(), 10000);
    ASSERT_TRUE(waitForPostedEvents(5000));
    EXPECT_TRUE(shown->definitionView()->isVisible());
    EXPECT_TRUE(shown->definitionView()->textView()->toPlainText().contains(QStringLiteral("CREATE VIEW w")));
}

// Names are shown as they are spelt: "&" in a tab title is a character, not a mnemonic.
TEST_F(SQLiteWindow, ATabTitleShowsItsAmpersand)
{
    Window &w = *window;
    w.click("P&L");
    ASSERT_TRUE(w.workspace.selectedTab());
    EXPECT_EQ(w.workspace.selectedTab()->title(), QStringLiteral("P&L"));
    EXPECT_EQ(w.view.tabBar()->tabText(0), QStringLiteral("P&&L"));
}

// Switching the appearance while the window is open recolours the tree's filter bar, the grid's
// own colours and the table tab's strips; a new editor font size reaches an open definition.
TEST_F(SQLiteWindow, AppearanceAndFontSizeFollowTheSettingsLive)
{
    Window &w = *window;
    w.click("big");
    PELMAR_WAIT_UNTIL(w.selectedModel()->result().has_value(), 10000);
    TableBrowserView *table = w.selectedView();
    ASSERT_TRUE(table);
    QWidget *filterBar = w.tree->findChild<QWidget *>(QStringLiteral("objectTree.filterBar"));
    ASSERT_TRUE(filterBar);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        applyAppearance(dark ? Appearance::dark : Appearance::light);
        ASSERT_TRUE(waitForPostedEvents(5000));
        EXPECT_EQ(filterBar->palette().color(QPalette::Window), QColor(dark ? 0x21222C : 0xF5F5F7));
        EXPECT_EQ(table->grid()->palette().color(QPalette::Base), EditorColors::background.resolve(dark));
        EXPECT_EQ(table->toolbar()->palette().color(QPalette::Window).lightness() > 128, !dark);
        EXPECT_EQ(table->filterBar()->palette().color(QPalette::Window).lightness() > 128, !dark);
    }

    w.click("w");
    TableBrowserModel *view = w.selectedModel();
    ASSERT_TRUE(view);
    view->setMode(TableBrowserModel::Mode::definition);
    PELMAR_WAIT_UNTIL(view->definition().has_value(), 10000);
    TableBrowserView *definition = w.selectedView();
    ASSERT_TRUE(waitForPostedEvents(5000));
    ASSERT_TRUE(settings->set("editorFontSize", Json(21.0)));
    PELMAR_WAIT_UNTIL(definition->definitionView()->textView()->font().pointSizeF() == 21.0, 5000);
}

// With a column beside the screen (the open inspector) the top band stays within the screen:
// nothing of it lies under the column, where it was cut off.
TEST(SQLWindowBand, TheBandStaysWithinTheScreenBesideAnOpenColumn)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    SQLWorkspaceModel workspace(memorySQLite(), memorySQLite(), workspaceProfile(DatabaseEngine::sqlite), settings);
    QWidget window;
    auto *row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *screen = new SQLWorkspaceView(workspace);
    row->addWidget(screen, 1);
    auto *column = new QWidget;
    column->setFixedWidth(320);
    row->addWidget(column);
    for (const int width : {1500, 1240, 1000}) {
        SCOPED_TRACE(width);
        window.resize(width, 700);
        window.show();
        ASSERT_TRUE(waitForPostedEvents(5000));
        const QRect actions = screen->toolbarBand()->geometry();
        EXPECT_GT(actions.width(), 0);
        EXPECT_LE(actions.right(), screen->topBand()->width()) << "the band reaches under the column";
        EXPECT_GE(actions.width(), screen->toolbarBand()->sizeHint().width()) << "the band's buttons are cut";
    }
}

// Sorted by a column with many ties, two pages of a live table tab on PostgreSQL share no row:
// the key breaks the ties of the user's sort.
TEST(PostgresWindow, PagesOfASortWithTiesShareNoRow)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    std::shared_ptr<SQLSession> session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    const std::string table =
        "ties_" + QString::fromStdString(Uuid::random().text().substr(0, 8)).toLower().toStdString();
    auto exec = [&](const std::string &sql) { ASSERT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql; };
    exec("CREATE TABLE " + table + " (id int PRIMARY KEY, flag boolean NOT NULL)");
    exec("INSERT INTO " + table + " SELECT i, i % 3 = 0 FROM generate_series(1, 1000) i");
    exec("ANALYZE " + table);
    {
        Window w(session, workspaceProfile(DatabaseEngine::postgresql), settings);
        w.click(QString::fromStdString(table));
        TableBrowserModel *model = w.selectedModel();
        ASSERT_TRUE(model);
        PELMAR_WAIT_UNTIL(model->result().has_value() && !model->isLoading(), 10000);
        TableBrowserView *view = w.selectedView();
        ASSERT_TRUE(view);
        QHeaderView *header = view->grid()->horizontalHeader();
        const int flag = 1;
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, {},
            QPoint(header->sectionViewportPosition(flag) + header->sectionSize(flag) / 2, header->height() / 2));
        PELMAR_WAIT_UNTIL(model->gridSort() && model->gridSort()->column == "flag" && !model->isLoading(), 10000);
        const auto ids = [&] {
            std::set<std::string> out;
            for (std::size_t row = 0; row < model->result()->rows.size(); ++row)
                out.insert(model->result()->rows[row][0].stringValue().value_or(""));
            return out;
        };
        const std::set<std::string> first = ids();
        ASSERT_EQ(first.size(), 300u);
        QTest::mouseClick(view->findChild<QToolButton *>(QStringLiteral("tableBrowser.nextPage")), Qt::LeftButton);
        PELMAR_WAIT_UNTIL(model->page() == 1 && !model->isLoading(), 10000);
        const std::set<std::string> second = ids();
        ASSERT_EQ(second.size(), 300u);
        std::vector<std::string> shared;
        std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(shared));
        EXPECT_TRUE(shared.empty()) << shared.size() << " rows on both pages";
        EXPECT_NE(model->executedStatement().value_or("").find("\"id\" ASC"), std::string::npos)
            << model->executedStatement().value_or("");
    }
    exec("DROP TABLE " + table);
}
