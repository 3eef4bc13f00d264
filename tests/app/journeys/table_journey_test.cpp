// A table opened from the object tree on PostgreSQL, MariaDB and an SQLite file: filtered through
// the filter bar, a cell edited, a row added and one deleted, reviewed and applied, the table read
// back with the server's own client; then the change undone from the change-log sheet and read again.
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>

#include <map>

#include "app/grid/change_log_sheet.h"
#include "app/grid/data_grid_view.h"
#include "app/grid/review_changes_sheet.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_view.h"
#include "tests/app/journeys/journey.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

namespace pelmar::journeys {
namespace {

// What differs between the engines on the same road.
struct TableRoad {
    std::string name; // for the screenshots' names
    ConnectionProfile profile;
    // The name also goes unquoted into the SELECT that reads the table back, so it has to be a
    // plain identifier the engine accepts without quotes.
    QString table; // as the object tree names it
    // The server's own client: one line per row, cells joined by "|".
    std::function<std::string(const std::string &sql)> client;
};

// What the client prints for the seeded rows, read as id, item, qty in id order with no newline at
// the end. The undo step compares the whole text, so the INSERT in each of the three tests has to
// match it.
const std::string original = "1|pane|2\n2|latte|1\n3|uova|12\n4|burro|1";

// Each test seeds the same four rows on its engine, fills a TableRoad and hands it to travel(),
// which holds the steps common to all three. The small helpers either return -1 or null for "not
// found", or raise a fatal failure that ends only the helper itself, so travel() has to check
// after calling them.
class TableJourney : public Journey {
protected:
    // The grid's column whose header reads `name`, or -1.
    static int columnNamed(app::DataGridView *grid, const QString &name)
    {
        // A header may hold more than one line and only its first is compared, so a header reading
        // "id", a line break and a type still matches "id".
        for (int column = 0; column < grid->model()->columnCount(); ++column)
            if (grid->model()->headerData(column, Qt::Horizontal).toString().section(u'\n', 0, 0) == name)
                return column;
        return -1;
    }

    // Types into a cell as a user does: a double click, the text, Return.
    static void editCell(app::DataGridView *grid, int row, int column, const QString &text)
    {
        const QModelIndex cell = grid->model()->index(row, column);
        // visualRect() answers in viewport coordinates, so the cell is scrolled into view before
        // its centre is taken as the point to click.
        grid->scrollTo(cell);
        const QPoint at = grid->visualRect(cell).center();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, at);
        typeIntoOpenEditor(grid, text);
    }

    static void typeIntoOpenEditor(app::DataGridView *grid, const QString &text)
    {
        QLineEdit *field = nullptr;
        // The editor appears some time after the double click, so each poll searches again and
        // keeps what it found in `field`. An empty object name accepts any visible line edit in
        // the viewport, which works because one cell is open at a time.
        ASSERT_TRUE(waitFor([&] { return (field = visibleChild<QLineEdit>(grid->viewport(), {})) != nullptr; }, 5000))
            << "the cell's editor";
        // The typed text has to replace the old one: without the selection the result would mix
        // "pane" with "pane integrale".
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        // Waiting for the editor to go keeps the next call from finding this one and typing into
        // it.
        ASSERT_TRUE(waitFor([&] { return visibleChild<QLineEdit>(grid->viewport(), {}) == nullptr; }, 5000));
    }

    // The grid row whose `column` shows `text`, or -1.
    static int rowShowing(app::DataGridView *grid, int column, const QString &text)
    {
        // The whole text has to match and the first such row wins, so "pane" does not find a row
        // that shows "pane integrale".
        for (int row = 0; row < grid->model()->rowCount(); ++row)
            if (grid->model()->index(row, column).data().toString() == text)
                return row;
        return -1;
    }

    // Serves for any widget type, combo boxes and line edits included. The wait's own result is
    // dropped: a null pointer after five seconds is how the caller learns that nothing was found.
    template <typename T> static T *button(QWidget *root, const char *name)
    {
        T *found = nullptr;
        waitFor([&] { return (found = visibleChild<T>(root, QString::fromLatin1(name))) != nullptr; }, 5000);
        return found;
    }

    // The steps build on each other: the filter set early stays on to the end, so the grid shows
    // only part of the table while `road.client` reads all of it. A failed ASSERT leaves the
    // function at once, since no later step makes sense without the earlier one.
    void travel(const TableRoad &road)
    {
        model().library().saveConnection(road.profile);
        // An SQLite file has no login. For the servers the password is stored under the profile's
        // id, so the test must have set the id before it calls travel().
        if (road.profile.engine != DatabaseEngine::sqlite) {
            ASSERT_TRUE(model()
                            .keychain()
                            .save(test::env("PASSWORD"), KeychainItem::connectionPassword(road.profile.id))
                            .hasValue());
        }
        QWidget *workspace = openFromLibrary(road.profile);
        ASSERT_NE(workspace, nullptr);

        // A double click on the table in the object tree opens its tab with its rows.
        QModelIndex item;
        // The call answers twice: the tree is returned, and `item` receives the index of the
        // table's entry in it.
        QTreeView *tree = objectTreeWith(workspace, road.table, item);
        ASSERT_NE(tree, nullptr) << "the table in the object tree";
        tree->scrollTo(item);
        const QPoint at = tree->visualRect(item).center();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
        app::TableBrowserView *tab = nullptr;
        app::TableBrowserModel *table = nullptr;
        // Rows, structure and the right to edit may not arrive together, so the wait asks for all
        // of them before any cell is touched. The view and its model are looked up afresh on each
        // poll, and a provider of another type counts as not there yet.
        ASSERT_TRUE(waitFor(
            [&] {
                tab = visibleChild<app::TableBrowserView>(workspace, QStringLiteral("tableBrowser"));
                table = tab ? dynamic_cast<app::TableBrowserModel *>(tab->grid()->provider()) : nullptr;
                return table && !table->isLoading() && table->rowCount() == 4 && table->structure() &&
                       table->isEditable();
            },
            20000))
            << "the table's tab with its four rows";
        EXPECT_EQ(QString::fromStdString(table->ref().name), road.table);
        app::DataGridView *grid = tab->grid();
        // Columns are found by header rather than by a fixed position. The three numbers are then
        // used to the end of the journey, so the grid has to keep its column order through
        // filtering, applying and undoing.
        const int id = columnNamed(grid, QStringLiteral("id"));
        const int itemColumn = columnNamed(grid, QStringLiteral("item"));
        const int qty = columnNamed(grid, QStringLiteral("qty"));
        ASSERT_GE(id, 0);
        ASSERT_GE(itemColumn, 0);
        ASSERT_GE(qty, 0);
        snapshot(workspace, "table-" + road.name + "-01-opened");

        // The filter bar: "item" contains "e" leaves pane and latte.
        QTest::mouseClick(button<QToolButton>(tab, "tableBrowser.filters"), Qt::LeftButton);
        QComboBox *column = button<QComboBox>(tab, "tableBrowser.filterColumn");
        ASSERT_NE(column, nullptr);
        ASSERT_TRUE(pickInCombo(column, QStringLiteral("item")));
        QLineEdit *value = button<QLineEdit>(tab, "tableBrowser.filterValue");
        ASSERT_NE(value, nullptr);
        typeInto(value, QStringLiteral("e"));
        QTest::mouseClick(button<QPushButton>(tab, "tableBrowser.applyFilters"), Qt::LeftButton);
        // The count was 4 before the filter, so the old rows cannot satisfy this wait by accident.
        // "uova" and "burro" have no "e" and drop out, which leaves 2.
        ASSERT_TRUE(waitFor([&] { return !table->isLoading() && table->rowCount() == 2; }, 20000))
            << table->error().value_or(QString()).toStdString();
        // The wait watched the table's model, while the next checks read through the grid; pending
        // events are handled first so that both agree.
        QApplication::processEvents();
        EXPECT_GE(rowShowing(grid, itemColumn, QStringLiteral("pane")), 0);
        EXPECT_GE(rowShowing(grid, itemColumn, QStringLiteral("latte")), 0);
        snapshot(workspace, "table-" + road.name + "-02-filtered");

        // A cell edited, a row deleted, a row added.
        editCell(grid, rowShowing(grid, itemColumn, QStringLiteral("pane")), itemColumn,
                 QStringLiteral("pane integrale"));
        // A fatal failure inside editCell() returns only from the helper, so the journey has to be
        // stopped here by hand.
        if (HasFatalFailure())
            return;
        const int latte = rowShowing(grid, itemColumn, QStringLiteral("latte"));
        ASSERT_GE(latte, 0);
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                          grid->visualRect(grid->model()->index(latte, id)).center());
        // Deleting works on the selection, so it has to be exactly this row: were the row edited
        // before still selected, it would be deleted too.
        ASSERT_TRUE(waitFor([&] { return table->selection() == std::set<int>{latte}; }, 5000));
        QTest::mouseClick(button<QToolButton>(tab, "tableBrowser.deleteRows"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return table->deletions().size() == 1; }, 5000));
        QTest::mouseClick(button<QToolButton>(tab, "tableBrowser.addRow"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return table->insertions().size() == 1; }, 5000));
        // The new row opens its first cell for typing; the other cells take a double click.
        const std::map<int, QString> typed = {
            {id, QStringLiteral("5")}, {itemColumn, QStringLiteral("miele")}, {qty, QStringLiteral("3")}};
        ASSERT_TRUE(waitFor([&] { return visibleChild<QLineEdit>(grid->viewport(), {}) != nullptr; }, 5000))
            << "the new row's first cell open";
        // Row and column are read while the editor is still open, because Return may move the
        // current cell. The grid decides where the new row goes and which cell opens first; the
        // test only follows it.
        const int added = grid->currentIndex().row();
        const int first = grid->currentIndex().column();
        // Guards the at() below, which would throw if the grid opened a column that has no text
        // prepared.
        ASSERT_TRUE(typed.contains(first));
        typeIntoOpenEditor(grid, typed.at(first));
        for (const auto &[cellColumn, text] : typed)
            if (cellColumn != first && !HasFatalFailure())
                editCell(grid, added, cellColumn, text);
        if (HasFatalFailure())
            return;
        // Finding the typed id in `added` shows that the texts went into the new row and that it
        // did not move while being filled.
        EXPECT_EQ(rowShowing(grid, id, QStringLiteral("5")), added);
        // One edited cell, one deleted row and one added row make 3: the three cells typed into
        // the new row count as a single change.
        ASSERT_TRUE(waitFor([&] { return table->pendingChangeCount() == 3; }, 5000)) << table->pendingChangeCount();
        auto *pending = visibleChild<QLabel>(tab, QStringLiteral("tableBrowser.pendingCount"));
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(pending->text(), "3 modifiche");
        snapshot(workspace, "table-" + road.name + "-03-staged");

        // Reviewed and applied: the server's client reads the new rows.
        QTest::mouseClick(button<QPushButton>(tab, "tableBrowser.review"), Qt::LeftButton);
        app::ReviewChangesSheet *review = nullptr;
        ASSERT_TRUE(waitFor([&] { return (review = tab->reviewSheet()) != nullptr && review->isVisible(); }, 5000));
        snapshot(review, "table-" + road.name + "-04-review");
        auto *apply = review->findChild<QPushButton *>(QStringLiteral("review.apply"));
        ASSERT_NE(apply, nullptr);
        // A click on a disabled button does nothing, and would only show up as a timeout twenty
        // seconds later.
        ASSERT_TRUE(apply->isEnabled());
        QTest::mouseClick(apply, Qt::LeftButton);
        // Applying is over when the sheet is gone and nothing is staged any more. The text after
        // it is built only on failure and quotes the error label of the sheet.
        ASSERT_TRUE(waitFor([&] { return tab->reviewSheet() == nullptr && !table->hasPendingChanges(); }, 20000))
            << [&] {
                   auto *error = review ? review->findChild<QLabel *>(QStringLiteral("review.error")) : nullptr;
                   return error ? error->text().toStdString() : std::string();
               }();
        // The columns and the order are spelled out because the answer is compared as one string.
        const std::string read = "SELECT id, item, qty FROM " + road.table.toStdString() + " ORDER BY id";
        EXPECT_EQ(road.client(read), "1|pane integrale|2\n3|uova|12\n4|burro|1\n5|miele|3");
        // The filter is still on: of the four rows now stored, only "pane integrale" and "miele"
        // contain an "e", so the grid shows 2.
        ASSERT_TRUE(waitFor([&] { return !table->isLoading() && table->rowCount() == 2; }, 20000));
        snapshot(workspace, "table-" + road.name + "-05-applied");

        // The change log's newest entry undone: the table is as it was.
        QTest::mouseClick(button<QToolButton>(workspace, "sqlWorkspace.changeLog"), Qt::LeftButton);
        app::ChangeLogSheet *log = nullptr;
        ASSERT_TRUE(waitFor(
            [&] {
                return (log = visibleChild<app::ChangeLogSheet>(workspace, QStringLiteral("changeLog.sheet"))) !=
                       nullptr;
            },
            5000));
        auto *entries = log->findChild<QListWidget *>(QStringLiteral("changeLog.list"));
        ASSERT_NE(entries, nullptr);
        // All three changes were applied together and make one entry, so a single undo has to
        // bring back the edited text and the deleted row and remove the added one.
        ASSERT_TRUE(waitFor([&] { return entries->isVisible() && entries->count() == 1; }, 5000));
        QTest::mouseClick(entries->viewport(), Qt::LeftButton, {}, entries->visualItemRect(entries->item(0)).center());
        auto *undo = log->findChild<QPushButton *>(QStringLiteral("changeLog.undoButton"));
        ASSERT_NE(undo, nullptr);
        // The button is waited for after the entry is clicked, since it has to be both visible and
        // enabled for the click to count.
        ASSERT_TRUE(waitFor([&] { return undo->isVisible() && undo->isEnabled(); }, 5000));
        snapshot(log, "table-" + road.name + "-06-change-log");
        QTest::mouseClick(undo, Qt::LeftButton);
        // The client runs again on each poll until the stored rows equal the seeded ones, so the
        // check does not depend on what the window shows.
        ASSERT_TRUE(waitFor([&] { return road.client(read) == original; }, 20000)) << road.client(read);
        // The sheet lists the undo and marks the entry undone; the tab shows the rows again.
        ASSERT_TRUE(waitFor([&] { return entries->count() == 2; }, 10000));
        // "pane" must match exactly, so a grid still showing "pane integrale" keeps the wait going
        // until the rows are read again.
        ASSERT_TRUE(waitFor(
            [&] { return !table->isLoading() && rowShowing(grid, itemColumn, QStringLiteral("pane")) >= 0; }, 20000));
        snapshot(log, "table-" + road.name + "-07-undone");
    }
};

TEST_F(TableJourney, PostgreSQL)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    // The random suffix keeps runs that share one database apart. It is lower case because
    // PostgreSQL folds unquoted names to lower case, and the object tree has to show the same
    // name.
    const std::string name = "journey_pantry_" + Uuid::random().lowercaseText().substr(0, 8);
    psql("CREATE TABLE " + name + " (id int PRIMARY KEY, item text, qty int)");
    psql("INSERT INTO " + name + " VALUES (1, 'pane', 2), (2, 'latte', 1), (3, 'uova', 12), (4, 'burro', 1)");
    // The destructor drops the table however the test ends, also when a failed ASSERT inside
    // travel() returns early.
    struct Drop {
        std::string name;
        ~Drop() { psql("DROP TABLE IF EXISTS " + name); }
    } drop{name};
    TableRoad road;
    road.name = "postgres";
    road.profile.id = Uuid::random();
    road.profile.name = "Dispensa";
    road.profile.engine = DatabaseEngine::postgresql;
    road.profile.host = test::env("PG_HOST");
    road.profile.port = test::envPort("PG_PORT");
    road.profile.username = test::env("PG_SCRAM_USER");
    road.profile.database = test::env("PG_DB");
    road.profile.tls = TLSMode::disabled;
    road.table = QString::fromStdString(name);
    road.client = psql;
    travel(road);
}

TEST_F(TableJourney, MariaDB)
{
    PELMAR_REQUIRE_ENV("MYSQL_HOST");
    // The test works in a database of its own, so the table can have a fixed name here. The object
    // has to live until travel() returns.
    test::ScratchDatabase scratch("pantry");
    ASSERT_TRUE(scratch.root);
    const std::string database = scratch.name;
    mariadb(database, "CREATE TABLE journey_pantry (id int PRIMARY KEY, item text, qty int)");
    mariadb(database,
            "INSERT INTO journey_pantry VALUES (1, 'pane', 2), (2, 'latte', 1), (3, 'uova', 12), (4, 'burro', 1)");
    TableRoad road;
    road.name = "mariadb";
    road.profile.id = Uuid::random();
    road.profile.name = "Dispensa";
    road.profile.engine = DatabaseEngine::mariadb;
    road.profile.host = test::env("MYSQL_HOST");
    road.profile.port = test::envPort("MYSQL_PORT");
    road.profile.username = test::env("MYSQL_NATIVE_USER");
    road.profile.database = database;
    road.profile.tls = TLSMode::disabled;
    road.table = QStringLiteral("journey_pantry");
    road.client = [database](const std::string &sql) { return mariadb(database, sql); };
    travel(road);
}

TEST_F(TableJourney, SQLite)
{
    const std::filesystem::path file = home() / "dispensa.db";
    // Table and rows are written before the application opens the file, in one call with two
    // statements.
    sqlite(file,
           "CREATE TABLE journey_pantry (id INTEGER PRIMARY KEY, item TEXT, qty INTEGER);"
           "INSERT INTO journey_pantry VALUES (1, 'pane', 2), (2, 'latte', 1), (3, 'uova', 12), (4, 'burro', 1);");
    TableRoad road;
    road.name = "sqlite";
    road.profile.id = Uuid::random();
    road.profile.name = "Dispensa";
    road.profile.engine = DatabaseEngine::sqlite;
    // The path takes the place of host, port and user, and travel() stores no password for this
    // engine.
    road.profile.filePath = file.string();
    road.table = QStringLiteral("journey_pantry");
    road.client = [file](const std::string &sql) { return sqlite(file, sql); };
    travel(road);
}

} // namespace
} // namespace pelmar::journeys
