// The grid widget on the offscreen platform, found by objectName: select, copy, sort by header
// click, resize, hide columns, keyboard, a cell editor kept open through changes that leave the rows
// in place, the context menu and the split container's drag.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <functional>

#include "app/grid/data_grid_view.h"
#include "app/grid/grid_fonts.h"
#include "app/grid/json_text_view.h"
#include "app/grid/resizable_split.h"
#include "app/grid/result_grid_model.h"
#include "app/shell/registered_defaults.h"
#include "app/kit/theme.h"
#include "core/settings/settings_store.h"
#include "tests/support/first_difference.h"
#include "tests/support/qt_wait.h"

namespace pelmar::app {
namespace {

// Three rows whose ids 3, 1, 2 are in neither order, so a sort by id in either direction moves
// rows. The first row has a null email, and the 500 letters in the last one drive the name column
// to its widest automatic width.
QueryResult sample()
{
    QueryResult result;
    result.columns = {{"id", "int4", true, {}, {}}, {"name", "text", false, {}, {}}, {"email", "text", false, {}, {}}};
    result.rows = ResultRows({{DBValue::number("3"), DBValue::text("c"), DBValue::null()},
                              {DBValue::number("1"), DBValue::text("a"), DBValue::text("a@x")},
                              {DBValue::number("2"), DBValue::text(std::string(500, 'b')), DBValue::text("b@x")}});
    return result;
}

// A shown grid over sample(). The model is declared before the view, so it is built first and
// destroyed last, and the view has its provider for its whole life. The constructor waits for the
// window to be exposed, because the clicks and keys of the tests need a grid that is laid out.
struct Grid {
    ResultGridModel model{sample()};
    DataGridView view;
    Grid()
    {
        view.setProvider(&model, &model);
        view.resize(600, 300);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    // What the last action posted has been handled.
    void settle() { PELMAR_WAIT_FOR_POSTED(5000); }
};

TEST(DataGridView, SelectsCopiesAndSortsByHeaderClick)
{
    Grid grid;
    EXPECT_EQ(grid.view.objectName(), "grid.table");
    // Rows are copied in grid order, so row 0 comes first although it is listed second. Only the
    // first line is compared, since the other row holds 500 letters; it ends in a tab because the
    // email is null.
    grid.view.setSelectedRows({2, 0});
    // A known text goes in first, so that a key press that copies nothing cannot pass on what an
    // earlier test left in the clipboard.
    QApplication::clipboard()->setText("before");
    QTest::keyClick(&grid.view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().section('\n', 0, 0), "3\tc\t");
    // With nothing selected, a copy leaves the clipboard as it was instead of emptying it.
    grid.view.setSelectedRows({});
    QApplication::clipboard()->setText("kept");
    grid.view.copySelection();
    EXPECT_EQ(QApplication::clipboard()->text(), "kept");

    auto *header = grid.view.findChild<QHeaderView *>("grid.header");
    ASSERT_TRUE(header);
    // Well inside the section, because a header takes a press close to a section's border as the
    // start of a resize.
    const QPoint idHeader(header->sectionViewportPosition(0) + 10, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, idHeader);
    // The click changes the model's sort, and the table catches up through posted events. The cell
    // is then read from the view's own model, which shows that the reload really came through.
    grid.settle();
    ASSERT_TRUE(grid.model.gridSort());
    EXPECT_TRUE(grid.model.gridSort()->ascending);
    EXPECT_EQ(grid.view.model()->data(grid.view.model()->index(0, 0)).toString(), "1");
    EXPECT_TRUE(header->isSortIndicatorShown());
    // A second click on the sorted column turns the direction round, from 1 at the top to 3.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, idHeader);
    grid.settle();
    EXPECT_FALSE(grid.model.gridSort()->ascending);
    EXPECT_EQ(grid.view.model()->data(grid.view.model()->index(0, 0)).toString(), "3");
}

TEST(DataGridView, WidthsHiddenColumnsAndRowLabels)
{
    Grid grid;
    auto *header = grid.view.horizontalHeader();
    // The short ids get the narrowest automatic width and the 500 letters the widest one.
    EXPECT_EQ(header->sectionSize(0), 64);
    EXPECT_EQ(header->sectionSize(1), 360);
    EXPECT_EQ(header->height(), gridHeaderHeight);
    // A resize by hand may go past the automatic 360, but stops at 2000.
    header->resizeSection(1, 5000);
    EXPECT_EQ(header->sectionSize(1), 2000);
    grid.model.setFilterText("");
    grid.settle();
    EXPECT_EQ(header->sectionSize(1), 2000); // a reload keeps widths
    // Hidden columns are given by name, and each call replaces the set before it, so an empty set
    // brings the email column back.
    grid.view.setHiddenColumns({"email"});
    EXPECT_TRUE(grid.view.isColumnHidden(2));
    grid.view.setHiddenColumns({});
    EXPECT_FALSE(grid.view.isColumnHidden(2));
    EXPECT_EQ(grid.view.verticalHeader()->width(), grid.view.rowNumberColumnWidth());
    // Half density is half way between rows of 22 and 34 px, the two ends that the settings test
    // below reaches.
    grid.view.setDensity(0.5);
    EXPECT_EQ(grid.view.verticalHeader()->defaultSectionSize(), 28);
}

TEST(DataGridView, KeysEditAndDeleteOnlyWhereAllowed)
{
    Grid grid;
    int deletes = 0;
    // Only the first callback, the delete one, is set. It is there on purpose: what stops the
    // Delete key must be the lack of editable columns, not the lack of a handler.
    grid.view.setActions({[&](const std::set<int> &) { ++deletes; }, {}, {}, {}});
    grid.view.setSelectedRows({1});
    grid.view.setFocus();
    QTest::keyClick(&grid.view, Qt::Key_Delete);
    EXPECT_EQ(deletes, 0); // not editable
    QTest::keyClick(&grid.view, Qt::Key_Return);
    EXPECT_FALSE(grid.view.findChild<QLineEdit *>()); // no editable column: no editor
    // Moving by keyboard still works in a grid that cannot be edited, and the selection follows
    // from row 1 to row 2.
    QTest::keyClick(&grid.view, Qt::Key_Down);
    EXPECT_EQ(grid.view.selectedRows(), std::set<int>{2});
}

TEST(DataGridView, ContextMenuOffersTheCopyEntries)
{
    Grid grid;
    // Nothing was selected before. Asking for the menu on an unselected row selects that row
    // first, so the row entries act on the row under the pointer.
    const GridMenu menu = grid.view.menuFor(1, 1);
    EXPECT_EQ(grid.view.selectedRows(), std::set<int>{1});
    std::unique_ptr<QMenu> qmenu(grid.view.buildMenu(menu, &grid.view));
    QStringList names;
    for (QAction *action : qmenu->actions())
        names << (action->isSeparator() ? QStringLiteral("-") : action->objectName());
    // Without an editor or callbacks the menu holds nothing but copy entries. The formats sit in a
    // submenu under copyAs, which is why copyJSON is looked up among the children and not in this
    // list.
    EXPECT_EQ(names, QStringList({"grid.menu.copyValue", "-", "grid.menu.copyRows", "grid.menu.copyAs"}));
    auto *copyJSON = qmenu->findChild<QAction *>("grid.menu.copyJSON");
    ASSERT_TRUE(copyJSON);
    copyJSON->trigger();
    EXPECT_TRUE(QApplication::clipboard()->text().contains("\"email\": \"a@x\""));
    // The row entry above copied the whole of row 1, while this one takes just the cell the menu
    // was asked for, (1, 1), whose text is a.
    qmenu->findChild<QAction *>("grid.menu.copyValue")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "a");
}

// Stages edits of the name column like the result editor will.
class NameEditor : public ResultGridEditor {
public:
    std::map<int, std::string> columns{{1, "name"}};
    ResultEditMap staged;
    const std::map<int, std::string> &editableColumns() const override { return columns; }
    const ResultEditMap &edits() const override { return staged; }
    // The value is stored without a look at the loaded one, so even an equal text stays staged.
    void stage(const std::optional<std::string> &text, std::size_t row, int c, const DBValue &) override
    {
        staged[row][c] = text;
    }
};

TEST(DataGridView, EditableProviderEditsOnReturnDeletesOnceAndOffersRowActions)
{
    Grid grid;
    grid.model.setEditor(std::make_shared<NameEditor>());
    // Attaching an editor does not move the model's revision. applyOrder() does, and that makes
    // the table reload and the view notice that name can now be edited.
    grid.model.applyOrder();
    grid.settle();
    std::vector<std::set<int>> deleted;
    int duplicated = -1;
    // The callbacks go by position: delete, duplicate, filter by a value, and the INSERT text.
    // With them and the editor in place, the menu gains the entries that the read-only grid above
    // does not have.
    grid.view.setActions({[&](const std::set<int> &rows) { deleted.push_back(rows); },
                          [&](int row) { duplicated = row; }, [](const std::string &, const DBValue &) {},
                          [](const std::set<int> &) { return std::string("INSERT"); }});
    grid.view.setSelectedRows({0, 1});
    grid.view.setFocus();
    QTest::keyClick(&grid.view, Qt::Key_Delete);
    // One key press makes one call with both rows, not a call for each row.
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0], (std::set<int>{0, 1}));

    QStringList names;
    // Row 1 is already part of the selection, so asking for its menu keeps both rows and the
    // labels count 2. Duplicating works on one row and is missing here; it is back in the menu of
    // a single row below.
    std::unique_ptr<QMenu> menu(grid.view.buildMenu(grid.view.menuFor(1, 1), &grid.view));
    for (QAction *action : menu->actions())
        names << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(names, QStringList({"Copia valore", "Imposta a NULL", "Filtra per questo valore", "-", "Copia 2 righe",
                                  "Copia come", "-", "Elimina 2 righe"}));
    ASSERT_TRUE(menu->findChild<QAction *>("grid.menu.copyInsert"));
    menu->findChild<QAction *>("grid.menu.setNull")->trigger();
    grid.settle();
    // Set to null is staged like typed text: the loaded a is hidden and the cell is marked as
    // edited.
    EXPECT_TRUE(grid.model.value(1, 1).isNull());
    EXPECT_EQ(grid.model.cellState(1, 1), GridCellState::edited);
    // The row labels: copy entries and row actions, no cell entries.
    const GridMenu labels = grid.view.menuFor(2, -1);
    // Entries carry a bare id here; buildMenu() puts grid.menu. in front of it to name the action.
    // The column of -1 stands for the row label.
    EXPECT_EQ(labels.entries.front().id, "copyRows");
    EXPECT_EQ(labels.entries.back().id, "deleteRows");
    std::unique_ptr<QMenu> one(grid.view.buildMenu(labels, &grid.view));
    one->findChild<QAction *>("grid.menu.duplicateRow")->trigger();
    EXPECT_EQ(duplicated, 2);

    // Return on a selected row opens the editor in its first editable column. Column 0 is not in
    // the editor's map, so that is column 1.
    grid.view.setSelectedRows({0});
    QTest::keyClick(&grid.view, Qt::Key_Return);
    auto *editor = grid.view.findChild<QLineEdit *>();
    ASSERT_TRUE(editor);
    EXPECT_EQ(grid.view.currentIndex().column(), 1);
    editor->setText("nuovo");
    QTest::keyClick(editor, Qt::Key_Return);
    grid.settle();
    EXPECT_EQ(grid.model.value(0, 1), DBValue::text("nuovo"));
}

// Stages edits of the name and email columns.
class NameAndEmailEditor : public NameEditor {
public:
    // Replaces the inherited map; stage() takes the column as an argument and serves both.
    NameAndEmailEditor() { columns = {{1, "name"}, {2, "email"}}; }
};

// The grid's open cell editor; one that was closed is deleted first.
QLineEdit *openEditor(DataGridView &view)
{
    // A view gets rid of a closed editor with a deferred delete, so for a while it is still a
    // child of the view. Handling those deletions now keeps the search below from finding an
    // editor that is already closed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (auto *editor : view.findChildren<QLineEdit *>())
        if (editor->isVisible())
            return editor;
    return nullptr;
}

// The cell editor open at (row, column) with `typed` keyed in, or null when none opened.
QLineEdit *typeInto(DataGridView &view, int row, int column, const QString &typed)
{
    const QModelIndex index = view.model()->index(row, column);
    view.setCurrentIndex(index);
    // The current cell is set first, as it would be for a user, since the keyboard steps of the
    // tests go on from it. The text is left uncommitted: the caller decides how the edit ends.
    view.edit(index);
    auto *editor = openEditor(view);
    if (!editor)
        return nullptr;
    // Selects the loaded text so that the typed one replaces it instead of being added to it.
    editor->selectAll();
    QTest::keyClicks(editor, typed);
    return editor;
}

// A change of the grid while a cell is being edited keeps the editor and what was typed, as long
// as every row stays where it was; when rows move, the editor goes and what was typed is staged on
// the row it was typed in, never on another one.
TEST(DataGridView, AnOpenCellEditorOutlivesChangesThatKeepTheRowsInPlace)
{
    // `change` acts on the model while the editor is open over (0, 1), and `kept` says whether the
    // editor should still be there. The third case swaps in an editor with nothing staged; the
    // typed text lives in the line edit until it is committed, so it is not lost. The sort turns
    // ids 3, 1, 2 into 1, 2, 3 and moves the edited row from 0 to 2.
    const struct {
        const char *name;
        std::function<void(ResultGridModel &)> change;
        bool kept;
    } cases[] = {
        {"another cell staged", [](ResultGridModel &m) { m.setValue(std::string("z@x"), 2, 2); }, true},
        {"the same order applied again", [](ResultGridModel &m) { m.applyOrder(); }, true},
        {"an editor attached",
         [](ResultGridModel &m) {
             m.setEditor(std::make_shared<NameAndEmailEditor>());
             m.applyOrder();
         },
         true},
        {"a sort that moves the rows",
         [](ResultGridModel &m) {
             m.setGridSort({"id", true});
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new grid for each case, so that no sort or staged edit is carried over into the next.
        Grid grid;
        grid.model.setEditor(std::make_shared<NameAndEmailEditor>());
        grid.model.applyOrder();
        grid.settle();
        QLineEdit *editor = typeInto(grid.view, 0, 1, "scritto");
        ASSERT_TRUE(editor);
        // The spies start after the editor is open, so they count just the update that `change`
        // causes.
        QSignalSpy reloaded(&grid.view.tableModel(), &GridTableModel::rowsReloaded);
        QSignalSpy rebuilt(&grid.view.tableModel(), &GridTableModel::columnsRebuilt);
        c.change(grid.model);
        // The table follows the model through the event loop. Looking for the editor before one of
        // these signals would find it open whatever the change was.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !reloaded.isEmpty() || !rebuilt.isEmpty(); }, 2000));
        auto *open = openEditor(grid.view);
        EXPECT_EQ(open != nullptr, c.kept);
        // The comparison runs over the whole grid and both ways: the row of id 3 must have the
        // text and the others must not. That catches an edit lost as well as one staged on the row
        // that took its place.
        if (!c.kept) {
            // Typed into the row of id 3, wherever the sort put it.
            for (int row = 0; row < grid.model.rowCount(); ++row)
                EXPECT_EQ(grid.model.value(row, 1) == DBValue::text("scritto"),
                          grid.model.value(row, 0) == DBValue::number("3"))
                    << row;
            continue;
        }
        ASSERT_TRUE(open);
        EXPECT_EQ(open->text(), "scritto");
        // The surviving editor must still be tied to its cell, so its commit has to land on the
        // row of id 3.
        QTest::keyClick(open, Qt::Key_Return);
        grid.settle();
        EXPECT_EQ(grid.model.value(0, 1), DBValue::text("scritto"));
        EXPECT_EQ(grid.model.value(0, 0), DBValue::number("3"));
    }
}

// Tab commits a cell and opens the next one; the grid's refresh after the commit leaves the new
// editor open.
TEST(DataGridView, TabCommitsAndTheNextCellEditorStaysOpen)
{
    Grid grid;
    grid.model.setEditor(std::make_shared<NameAndEmailEditor>());
    grid.model.applyOrder();
    grid.settle();
    // Row 1 holds the email a@x, the text that the next editor is expected to open with.
    QLineEdit *first = typeInto(grid.view, 1, 1, "primo");
    ASSERT_TRUE(first);
    QSignalSpy reloaded(&grid.view.tableModel(), &GridTableModel::rowsReloaded);
    QTest::keyClick(first, Qt::Key_Tab);
    // Waits for a reload that comes after the key press has been handled. That refresh is the
    // moment at which the newly opened editor could be closed by mistake.
    ASSERT_TRUE(reloaded.wait(2000));
    EXPECT_EQ(grid.model.value(1, 1), DBValue::text("primo"));
    auto *next = openEditor(grid.view);
    ASSERT_TRUE(next);
    EXPECT_EQ(grid.view.currentIndex().column(), 2);
    // End drops any selection and goes behind the last letter, so the 2 is added and gives a@x2.
    // Without it the key could replace the loaded text, and the test would not show that the
    // editor had opened with the cell's value.
    QTest::keyClick(next, Qt::Key_End);
    QTest::keyClicks(next, "2");
    QTest::keyClick(next, Qt::Key_Return);
    grid.settle();
    EXPECT_EQ(grid.model.value(1, 2), DBValue::text("a@x2"));
}

TEST(DataGridView, CopiesOfBinaryAndInvalidUTF8AreWellFormed)
{
    QueryResult result;
    result.columns = {{"raw", "bytea", false, {}, {}}, {"t", "text", false, {}, {}}};
    // The length of 3 is needed because the first byte is zero and would end the literal. In the
    // text, C3 announces a second byte that does not come, and F0 9F is the start of a longer
    // sequence cut short.
    result.rows = ResultRows({{DBValue::bytes(std::string("\x00\x80\xff", 3)), DBValue::text("a\xC3(b\xF0\x9F")}});
    ResultGridModel model(std::move(result));
    DataGridView view;
    view.setProvider(&model, &model);
    view.setSelectedRows({0});
    view.copySelection();
    // Each of the three stray bytes becomes one U+FFFD and the letters around them survive. The
    // bytes column is written as hex with two digits a byte, so the leading 00 is not dropped.
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8("0x0080ff\ta\uFFFD(b\uFFFD\uFFFD"));
    std::unique_ptr<QMenu> menu(view.buildMenu(view.menuFor(0, 1), &view));
    menu->findChild<QAction *>("grid.menu.copyJSON")->trigger();
    const QString json = QApplication::clipboard()->text();
    EXPECT_TRUE(json.contains(QString::fromUtf8("\"t\": \"a\uFFFD(b\uFFFD\uFFFD\""))) << json.toStdString();
    EXPECT_TRUE(json.contains("\"raw\": \"0x0080ff\""));
}

TEST(DataGridView, LetsGoOfAProviderThatIsDestroyed)
{
    auto model = std::make_unique<ResultGridModel>(sample());
    DataGridView view;
    view.setProvider(model.get(), model.get());
    // The selection is made before the model goes, so the copy at the end has an old selection to
    // cope with.
    view.setSelectedRows({1});
    view.resize(400, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The view is still shown and must forget the provider during its destruction. The calls that
    // follow read the row count, paint and copy, which are the ways it could still reach the dead
    // object.
    model.reset();
    EXPECT_EQ(view.model()->rowCount(), 0);
    view.repaint();
    view.copySelection();
}

TEST(DataGridView, FollowsTheDensityAndValueColourSettingsWithoutNewWidths)
{
    QTemporaryDir home;
    // The folder is declared before the store and the store before the grid. They are destroyed in
    // reverse, so the grid goes while its settings exist, and the store while its folder does.
    SettingsStore settings(std::filesystem::path(home.path().toStdString()) / "settings.json");
    // The density of 0.33 checked below comes from these defaults, as the settings file starts out
    // missing.
    registerDefaults(settings);
    Grid grid;
    grid.view.followSettings(settings);
    // The registered default: compact rows of 26 px, so that a screen shows many.
    EXPECT_EQ(grid.view.metrics(), GridMetrics::forDensity(0.33));
    EXPECT_EQ(grid.view.verticalHeader()->defaultSectionSize(), 26);
    // Kept for the end: density changes the font and the padding, yet the columns must not be
    // measured again, or widths set by hand would be lost.
    const int width = grid.view.horizontalHeader()->sectionSize(0);
    // The values run in a straight line from density 0 to 1: rows from 22 to 34 px, font from 12
    // to 13, padding from 6 to 14. So 0.25 gives 25, 12.25 and 8. Stored values outside the range
    // are held to its ends: 1.7 acts as 1 and -3 as 0.
    const struct {
        double stored;
        int rowHeight;
        double fontSize;
        int padding;
    } cases[] = {{0.5, 28, 12.5, 10}, {1.7, 34, 13, 14}, {-3, 22, 12, 6}, {0.25, 25, 12.25, 8}, {1.0, 34, 13, 14}};
    for (const auto &c : cases) {
        (void)settings.set("gridDensity", c.stored);
        // The setting reaches the view through the event loop. Neighbouring cases have different
        // row heights, starting from 26, so this wait cannot end on the height of the case before.
        PELMAR_WAIT_UNTIL(grid.view.verticalHeader()->defaultSectionSize() == c.rowHeight, 5000);
        EXPECT_DOUBLE_EQ(grid.view.metrics().fontSize, c.fontSize);
        EXPECT_EQ(int(grid.view.metrics().padding), c.padding);
    }
    EXPECT_EQ(grid.view.horizontalHeader()->sectionSize(0), width);
    EXPECT_EQ(grid.view.horizontalHeader()->height(), gridHeaderHeight);
    (void)settings.set("gridValueColors", true);
    PELMAR_WAIT_UNTIL(grid.view.valueColors(), 5000);
}

// A result whose provider asks the grid to start editing a cell, as a table tab does for a new row.
class RequestingModel : public ResultGridModel {
public:
    using ResultGridModel::ResultGridModel;
    std::optional<GridCellRef> request;
    int cleared = 0;
    std::optional<GridCellRef> gridEditRequest() const override { return request; }
    // Counts the calls as well as dropping the request, so a test can tell a request taken once
    // from one taken again at a later refresh.
    void clearGridEditRequest() override
    {
        ++cleared;
        request.reset();
    }
};

TEST(DataGridView, TakesTheProvidersEditRequestOnceEvenWhenItCannotStart)
{
    RequestingModel model(sample());
    model.setEditor(std::make_shared<NameEditor>());
    DataGridView view;
    view.setProvider(&model, &model);
    view.resize(500, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The sample has no row 7, so no editor can open. The request must be cleared all the same, or
    // it would come back at each refresh and could start an edit much later.
    model.request = GridCellRef{7, 1};
    view.refresh();
    PELMAR_WAIT_UNTIL(model.cleared > 0, 5000);
    // Gives anything still posted the chance to run, so that a second clearing would show up in
    // the count.
    PELMAR_WAIT_FOR_POSTED(5000);
    EXPECT_EQ(model.cleared, 1);
    EXPECT_FALSE(view.findChild<QLineEdit *>());
    // Row 1 exists and column 1 is in the editor's map, so this request both selects the row and
    // opens its editor.
    model.request = GridCellRef{1, 1};
    view.refresh();
    PELMAR_WAIT_UNTIL(model.cleared > 1, 5000);
    PELMAR_WAIT_FOR_POSTED(5000);
    EXPECT_EQ(model.cleared, 2);
    EXPECT_EQ(view.selectedRows(), std::set<int>{1});
    EXPECT_TRUE(view.findChild<QLineEdit *>());
}

TEST(DataGridView, SamplesSixtyRowsForWidthsAndSizesRowLabelsForOneMoreDigit)
{
    // Rows of a single x, with a text of 300 letters in the last one if asked. The last row's
    // position then tells whether it was among the rows measured.
    const auto resultOf = [](int rows, bool longLast) {
        QueryResult result;
        result.columns = {{"v", "", false, {}, {}}};
        for (int r = 0; r < rows; ++r)
            result.rows.push_back({DBValue::text(longLast && r == rows - 1 ? std::string(300, 'w') : "x")});
        return result;
    };
    // With 61 rows the long text is just past the sixty measured and the column stays at 64; with
    // 60 rows it is the last one measured and the column goes to 360. The labels leave room for
    // one digit more than the row count has: 99 rows need three digits, 100 need four.
    const struct {
        int rows;
        bool longLast;
        int width;
        const char *labelSample;
    } cases[] = {{61, true, 64, "999"}, {60, true, 360, "999"}, {99, false, 64, "999"}, {100, false, 64, "1009"}};
    for (const auto &c : cases) {
        ResultGridModel model(resultOf(c.rows, c.longLast));
        DataGridView view;
        view.setProvider(&model, &model);
        EXPECT_EQ(view.horizontalHeader()->sectionSize(0), c.width) << c.rows;
        // The expected width is measured in the font of the row labels, one point smaller than the
        // cells, with the padding on both sides and a floor of 36 px.
        QFont font = QApplication::font();
        font.setPointSizeF(view.metrics().fontSize - 1);
        EXPECT_EQ(view.rowNumberColumnWidth(),
                  std::max(36, QFontMetrics(font).horizontalAdvance(c.labelSample) + 2 * int(view.metrics().padding)))
            << c.rows;
    }
}

// Rows that arrive in a shown grid are laid out before their first paint: that paint already has
// the horizontal scroll bar of columns wider than the view, and no relayout after it draws the
// cells again. A new page of the same columns, which widens one of them, is painted once too.
TEST(DataGridView, ANewResultIsPaintedOnceAndComplete)
{
    // `width` is the number of letters in a cell. Eight columns are wider than the 600 px view
    // already at 12 letters, and 200 rows are far more than fit.
    const auto resultOf = [](int width) {
        QueryResult result;
        for (int c = 0; c < 8; ++c)
            result.columns.push_back({"column" + std::to_string(c), "text", false, {}, {}});
        for (int r = 0; r < 200; ++r) {
            std::vector<DBValue> row;
            for (int c = 0; c < 8; ++c)
                row.push_back(DBValue::text(std::string(std::size_t(width), char('a' + c))));
            result.rows.push_back(std::move(row));
        }
        return result;
    };
    // Sits on the viewport and notes, for each paint, whether the horizontal scroll bar is visible
    // with some way to go. It passes the event on, so the painting itself is not disturbed.
    struct PaintWatch : QObject {
        DataGridView *view = nullptr;
        std::vector<bool> scrollsAcross; // one per paint of the cells
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            // Cells are painted on the viewport, not on the view itself. Paints of the still empty
            // grid are left out by the row count.
            if (event->type() == QEvent::Paint && watched == view->viewport() && view->model()->rowCount() > 0)
                scrollsAcross.push_back(view->horizontalScrollBar()->isVisible() &&
                                        view->horizontalScrollBar()->maximum() > 0);
            return QObject::eventFilter(watched, event);
        }
    };
    // Starts empty, so the window's own first paints are over before any row arrives. The watch is
    // installed after them too.
    ResultGridModel model(QueryResult{});
    DataGridView view;
    view.setProvider(&model, &model);
    view.resize(600, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    PaintWatch watch;
    watch.view = &view;
    view.viewport()->installEventFilter(&watch);

    // The new result takes effect in three steps: the model gets the rows, puts them in order, and
    // the view is told to look again.
    model.setResult(resultOf(12));
    model.applyOrder();
    view.refresh();
    PELMAR_WAIT_UNTIL(!watch.scrollsAcross.empty(), 5000);
    // Leaves time for a late second paint. The list must then be exactly one true: {false} would
    // be a paint before the scroll bar was laid out, and two entries would be the cells drawn
    // again.
    QTest::qWait(100);
    EXPECT_EQ(watch.scrollsAcross, std::vector<bool>{true});

    watch.scrollsAcross.clear();
    const int before = view.horizontalHeader()->sectionSize(0);
    model.setResult(resultOf(30));
    model.applyOrder();
    view.refresh();
    PELMAR_WAIT_UNTIL(!watch.scrollsAcross.empty(), 5000);
    QTest::qWait(100);
    // Going from 12 to 30 letters has to widen the column, which shows that a new result is
    // measured again even under the same column names. Without the growth, the single paint
    // checked next would prove little.
    EXPECT_GT(view.horizontalHeader()->sectionSize(0), before);
    EXPECT_EQ(watch.scrollsAcross, std::vector<bool>{true});
}

// What the grid shows of raw cell values: line breaks and tabs written out as its cells write them.
std::vector<QString> shownTexts(const std::vector<std::string> &values)
{
    std::vector<QString> texts;
    for (const std::string &value : values)
        texts.push_back(QString::fromStdString(DBValue::text(value).cellText()));
    return texts;
}

// Cells drawn from kept lines of text are the picture Qt draws of the same text, to the pixel, the
// first time (laid out) and the next (kept): at a point and elided, left and right, cut by a low
// cell, right to left, overridden and odd characters, in every font of the grid and struck out,
// light, dark and selected, at two pixel ratios.
TEST(GridFont, KeptLinesAreQtsPictureOfTheText)
{
    // Covers kerning pairs and ligatures, a line far wider than any cell, right-to-left scripts
    // with and without direction marks, control characters, line breaks, an emoji, and combining
    // marks with no letter to sit on. These are the places where a kept line is most likely to
    // part from a fresh drawing.
    const std::vector<QString> texts = shownTexts({
        "riga 1234567",
        "AVAWAY To Wo fi ffi",
        "NULL",
        "2024-05-17 10:11:12",
        std::string(300, 'x'),
        "naïve café ŒUVRE ǅ",
        "مرحبا بالعالم",
        "שלום עולם 123",
        "id \u202Eabc\u202C fine \u200F!",
        "a\x01" "b\x7f" "c \x1b[0m",
        "a\rb",
        "two\nlines\tand tab",
        "  spaces around  ",
        "ok 😀 数据库 e\u0301te",
        "\u0300\u0301 marks alone",
    });
    // Two sets of the same fonts: `kept` is under test and `plain` is the reference.
    const GridFonts kept(QApplication::font(), 10);
    GridFonts plain(QApplication::font(), 10);
    // Keeping must be off in all four fonts of the reference. One left on would be compared with
    // itself in effect, and the test would pass without showing anything.
    for (GridFont *font : {&plain.regular, &plain.italic, &plain.monospace, &plain.small})
        font->setKeepsLaidOutText(false);
    const std::vector<std::pair<const GridFont *, const GridFont *>> fonts = {
        {&kept.regular, &plain.regular}, {&kept.italic, &plain.italic}, {&kept.monospace, &plain.monospace},
        {&kept.small, &plain.small}};
    struct Colours {
        QColor text, cell;
    };
    const std::vector<Colours> colours = {
        {EditorColors::foreground.resolve(false), EditorColors::background.resolve(false)},
        {EditorColors::foreground.resolve(true), EditorColors::background.resolve(true)},
        {EditorColors::foreground.resolve(false), EditorColors::selection.resolve(false)},
        {EditorColors::comment.resolve(true), EditorColors::selection.resolve(true)}};
    // Draws all the texts into one image, one below the other, with 3 px between the cells and 4
    // px free on either side. The free space is part of the comparison, so a line drawn past its
    // cell's edge shows up as a difference.
    const auto picture = [&](const GridFont &font, bool struck, const Colours &look, qreal ratio,
                             Qt::Alignment alignment, QSize cell) {
        // The image is larger by the ratio and then told of it, so the drawing code works in the
        // same logical coordinates at both ratios.
        QImage image(QSize(cell.width() + 8, int(texts.size()) * (cell.height() + 3)) * ratio,
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(look.cell);
        QPainter painter(&image);
        // As a widget's painter, which takes the widget's direction.
        painter.setLayoutDirection(Qt::LeftToRight);
        // The strike-out is put on the painter's font and not into the GridFont, so the same kept
        // lines have to serve struck and plain text.
        QFont shown = font.font();
        shown.setStrikeOut(struck);
        painter.setFont(shown);
        painter.setPen(look.text);
        for (std::size_t i = 0; i < texts.size(); ++i)
            font.draw(painter, QRect(QPoint(4, int(i) * (cell.height() + 3)), cell), alignment, texts[i]);
        return image;
    };
    int compared = 0;
    for (const auto &[keeping, drawing] : fonts)
        for (const Colours &look : colours)
            for (const qreal ratio : {1.0, 2.0})
                for (const Qt::Alignment alignment : {Qt::AlignLeft, Qt::AlignRight})
                    for (const QSize cell : {QSize(320, 22), QSize(90, 22), QSize(37, 22), QSize(9, 22), QSize(90, 9)})
                        for (const bool struck : {false, true}) {
                            SCOPED_TRACE(testing::Message()
                                         << keeping->font().family().toStdString() << " italic "
                                         << keeping->font().italic() << " " << look.cell.name().toStdString()
                                         << " ratio " << ratio << " right " << (alignment == Qt::AlignRight)
                                         << " cell " << cell.width() << "x" << cell.height() << " struck " << struck);
                            // The reference comes first, then two passes with the keeping font.
                            // The second is sure to follow a pass with the same cell, look and
                            // text, so it is the one that exercises the kept lines. ASSERT stops
                            // at the first difference instead of repeating it for the combinations
                            // that follow.
                            const QImage qts = picture(*drawing, struck, look, ratio, alignment, cell);
                            const QImage laidOut = picture(*keeping, struck, look, ratio, alignment, cell);
                            const QImage fromKept = picture(*keeping, struck, look, ratio, alignment, cell);
                            ASSERT_EQ(laidOut, qts) << test::firstDifference(laidOut, qts);
                            ASSERT_EQ(fromKept, qts) << test::firstDifference(fromKept, qts);
                            ++compared;
                        }
    // More entries than texts means that some texts were kept more than once, as an elided line
    // depends on the width it was cut for. The reference must have kept none.
    EXPECT_GT(kept.regular.laidOutTexts().count(), texts.size()) << "lines were kept";
    EXPECT_EQ(plain.regular.laidOutTexts().count(), 0u);
    // The loops make 4 x 4 x 2 x 2 x 5 x 2 = 640 comparisons; this line fails if a list is ever
    // emptied and nothing is compared.
    EXPECT_GT(compared, 0);
}

// The kept lines stay within their bounds however many texts are drawn, a line drawn all along
// outlives the texts drawn once, and a text far longer than a line shows is not kept.
TEST(GridFont, KeptLinesAreBoundedAndTheOnesInUseStay)
{
    const GridFonts fonts(QApplication::font(), 10);
    const GridFont &font = fonts.regular;
    QImage image(400, 30, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setLayoutDirection(Qt::LeftToRight);
    painter.setFont(font.font());
    const QRect cell(0, 0, 300, 22);
    const QString inUse = QStringLiteral("sempre sullo schermo");
    const QString huge(200'000, QLatin1Char('y'));
    // Each turn draws the text in use again and adds two new ones, one of them in a cell of 60 px,
    // so ten times maximumCount different texts go through in the end. The huge text comes along
    // every 1024 turns.
    for (int i = 0; i < 5 * int(LaidOutTexts::maximumCount); ++i) {
        font.draw(painter, cell, Qt::AlignLeft, inUse);
        font.draw(painter, cell, Qt::AlignLeft, QStringLiteral("riga %1").arg(i));
        font.draw(painter, QRect(0, 0, 60, 22), Qt::AlignLeft, QStringLiteral("una riga lunga %1").arg(i));
        if (i % 1024 == 0)
            font.draw(painter, cell, Qt::AlignLeft, huge);
        // The limits are checked on every turn and not just at the end. The bound is twice the
        // maximum, in count and in bytes, so going past the maximum itself is allowed.
        ASSERT_LE(font.laidOutTexts().count(), 2 * LaidOutTexts::maximumCount);
        ASSERT_LE(font.laidOutTexts().bytes(), 2 * LaidOutTexts::maximumBytes);
    }
    LaidOutTexts &texts = const_cast<LaidOutTexts &>(font.laidOutTexts());
    // Lines are looked up by text and width, with -1 for a line that was not cut to a width. The
    // text in use dates from the first turn and is still there, while riga 0, drawn once in that
    // same turn, is gone. The last check makes sure that room is not made by throwing nearly
    // everything away.
    EXPECT_NE(texts.find(inUse, -1), nullptr);
    EXPECT_EQ(texts.find(QStringLiteral("riga 0"), -1), nullptr);
    EXPECT_EQ(texts.find(huge, cell.width()), nullptr);
    EXPECT_GT(font.laidOutTexts().count(), LaidOutTexts::maximumCount / 2);
}

// A grid scrolled by a few rows and back, and one whose column was narrowed, shows what a grid
// that lays every text out afresh shows: no line is drawn from a text or a width it no longer has.
TEST(DataGridView, CellsDrawnFromKeptLinesFollowScrollsAndNarrowedColumns)
{
    // Every fifth name is null and every third note is right to left, while the other notes have a
    // line break and are long enough to be cut. Neighbouring rows therefore differ, and a line
    // drawn in the wrong row would be seen.
    QueryResult result;
    result.columns = {{"id", "int4", true, {}, {}}, {"name", "text", false, {}, {}}, {"note", "text", false, {}, {}}};
    for (int r = 0; r < 200; ++r)
        result.rows.push_back({DBValue::number(std::to_string(r * 37)),
                               r % 5 == 0 ? DBValue::null() : DBValue::text("nome " + std::to_string(r)),
                               DBValue::text(r % 3 == 0 ? "مرحبا بالعالم " + std::to_string(r)
                                                        : "una nota piuttosto lunga numero\n" + std::to_string(r))});
    ResultGridModel model(std::move(result));
    DataGridView view;
    view.setProvider(&model, &model);
    view.resize(520, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setSelectedRows({1, 4});
    const auto frame = [&view] { return view.grab().toImage(); };
    // The reference picture: it throws the kept lines away and draws the grid again. It has to be
    // taken after the frame it is compared with, since that frame must be drawn while the older
    // lines are still there.
    const auto afresh = [&view, &frame] {
        view.fonts().forgetLaidOutText();
        return frame();
    };
    const QImage first = afresh();
    QScrollBar *bar = view.verticalScrollBar();
    // Goes down, back up, further down and home, so that rows leave the view and return. The
    // scroll bar counts in pixels here, hence the product with the row height. Back at the top,
    // the picture must equal the very first one.
    for (const int rows : {3, 1, 7, 0}) {
        bar->setValue(rows * view.verticalHeader()->defaultSectionSize());
        const QImage scrolled = frame();
        EXPECT_EQ(scrolled, afresh()) << rows << " rows down";
        if (rows == 0) {
            EXPECT_EQ(scrolled, first);
        }
    }
    // Each width is smaller than the last, so a line elided for the previous width would be too
    // long for its cell. Both text columns are narrowed before the picture is taken.
    for (const int width : {140, 61, 30}) {
        view.horizontalHeader()->resizeSection(2, width);
        view.horizontalHeader()->resizeSection(1, width);
        const QImage narrowed = frame();
        EXPECT_EQ(narrowed, afresh()) << "columns " << width << " wide";
    }
}

// The kept lines are glyphs, whose colours come from the painter when they are drawn: another
// appearance keeps them and the grid shows its new colours, as a grid laid out afresh does. A new
// application font is other glyphs: the grid shows the text laid out in it.
TEST(DataGridView, KeptLinesOutliveAnotherAppearanceAndFollowTheFont)
{
    // Appearance and font belong to the whole application, so they are noted here and put back at
    // the end for the tests that follow.
    const bool wasDark = darkAppearanceInUse();
    const QFont applicationFont = QApplication::font();
    applyAppearance(Appearance::light);
    QueryResult result;
    result.columns = {{"id", "int4", true, {}, {}}, {"name", "text", false, {}, {}}};
    for (int r = 0; r < 30; ++r)
        result.rows.push_back({DBValue::number(std::to_string(r * 37)),
                               r % 4 == 0 ? DBValue::null() : DBValue::text("nome " + std::to_string(r))});
    ResultGridModel model(std::move(result));
    DataGridView view;
    view.setProvider(&model, &model);
    view.resize(420, 300);
    view.setSelectedRows({2});
    const auto frame = [&view] { return view.grab().toImage(); };
    const auto afresh = [&view, &frame] {
        view.fonts().forgetLaidOutText();
        return frame();
    };
    const QImage light = frame();
    const auto kept = [&view] { return view.fonts().regular.laidOutTexts().count(); };
    // The count must be above zero, or the two equalities below would hold for a grid that keeps
    // nothing.
    const std::size_t keptInLight = kept();
    ASSERT_GT(keptInLight, 0u);

    applyAppearance(Appearance::dark);
    // The view takes on the new palette through the event loop; a frame taken earlier could still
    // have the light colours.
    PELMAR_WAIT_UNTIL(view.palette().color(QPalette::Base) == EditorColors::background.resolve(true), 5000);
    EXPECT_EQ(kept(), keptInLight) << "the lines laid out in the light appearance are kept";
    const QImage dark = frame();
    EXPECT_EQ(kept(), keptInLight) << "the dark frame drew the kept lines";
    // Together with the unchanged count this shows that the same lines were drawn in other
    // colours. A pixel near the corner of the viewport is then checked to be dark, as the pictures
    // could differ in the text alone.
    EXPECT_NE(dark, light);
    EXPECT_LT(dark.pixelColor(view.viewport()->geometry().bottomRight() - QPoint(2, 2)).lightness(), 128);
    EXPECT_EQ(dark, afresh()) << test::firstDifference(dark, afresh());

    QFont serif = applicationFont;
    serif.setFamilies({QStringLiteral("DejaVu Serif")});
    // The font change reaches the widgets as events, so they are handled before the next frame.
    QApplication::setFont(serif);
    QApplication::processEvents();
    const QImage inSerif = frame();
    // The picture has to change with the font first; if it did not, the equality that follows
    // would also hold for lines kept from the old font.
    EXPECT_NE(inSerif, dark);
    EXPECT_EQ(inSerif, afresh()) << test::firstDifference(inSerif, afresh());

    QApplication::setFont(applicationFont);
    applyAppearance(wasDark ? Appearance::dark : Appearance::light);
}

TEST(ResizableSplitView, DragsTheDividerWithinTheMinimums)
{
    auto *left = new QWidget;
    auto *right = new QWidget;
    ResizableSplit split(Qt::Horizontal, left, right, 100, 100);
    // One pixel goes to the divider, which leaves 400 for the two sides, so a fraction of 0.5
    // gives exactly 200.
    split.resize(401, 200);
    split.setFraction(0.5);
    split.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split));
    EXPECT_EQ(left->width(), 200);
    QWidget *divider = split.findChild<QWidget *>("split.divider");
    ASSERT_TRUE(divider);
    const QPoint middle = divider->rect().center();
    QTest::mousePress(divider, Qt::LeftButton, {}, middle);
    QTest::mouseMove(divider, middle + QPoint(150, 0));
    // Built by hand so that it says the left button is held during the move, which is what marks a
    // drag, and carries both the local and the global position.
    QMouseEvent move(QEvent::MouseMove, QPointF(middle + QPoint(150, 0)),
                     divider->mapToGlobal(QPointF(middle + QPoint(150, 0))), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(divider, &move);
    // The drag asks for 200 + 150 = 350, but the right side keeps its minimum of 100, so the left
    // stops at 300. 300 of 400 is 0.75.
    EXPECT_DOUBLE_EQ(split.fraction(), 0.75);
    EXPECT_EQ(left->width(), 300);
}

TEST(JsonTextViewWidget, ColoursKeysOperatorsAndNumbers)
{
    JsonTextView view;
    view.setJsonText("{\"$gt\": 5, \"name\": \"x//y\"}");
    // The colours live in the formats of the block's layout and not in the document's text, so
    // they are read from there. The JSON is on one line, and the first block holds it all.
    const QTextBlock block = view.document()->firstBlock();
    const auto formats = block.layout()->formats();
    EXPECT_GE(formats.size(), 4);
    // Two slashes inside a string are part of it, not a comment.
    const QString text = view.toPlainText();
    // Gives the colour of the range that covers a position, or an invalid colour when none does,
    // which differs from any colour of the table.
    const auto colourAt = [&](qsizetype at) {
        for (const auto &range : formats)
            if (at >= range.start && at < range.start + range.length)
                return range.format.foreground().color();
        return QColor();
    };
    const bool dark = darkAppearanceInUse();
    // A key that starts with $ has a colour of its own, apart from ordinary keys. The search for
    // "x begins at the opening quote, so the quotes are part of the coloured string.
    EXPECT_EQ(colourAt(text.indexOf("$gt")), EditorColors::pink.resolve(dark));
    EXPECT_EQ(colourAt(text.indexOf("5")), EditorColors::purple.resolve(dark));
    EXPECT_EQ(colourAt(text.indexOf("name")), EditorColors::cyan.resolve(dark));
    EXPECT_EQ(colourAt(text.indexOf("\"x")), EditorColors::yellow.resolve(dark));
    EXPECT_EQ(colourAt(text.indexOf("//")), EditorColors::yellow.resolve(dark));
    // Switching the highlights off clears the formats already there; it does not wait for the next
    // text.
    view.setHighlights(false);
    EXPECT_TRUE(view.document()->firstBlock().layout()->formats().isEmpty());
}

TEST(JsonTextViewWidget, ColourTable)
{
    const bool dark = darkAppearanceInUse();
    // The same word is coloured by its surroundings: ObjectId is a call before a parenthesis, a
    // string within quotes, and plain otherwise. Likewise 12 is a key or part of a string, not a
    // number. A string that is not closed is still coloured as one. Two slashes start a comment
    // only outside quotes, single or double, and null shares the numbers' colour.
    const struct {
        const char *text;
        const char *at; // the first occurrence of this text is checked
        ColorPair colour;
        // False turns the check round: the text must then lie in no coloured range, and the colour
        // of the case is not used.
        bool coloured = true;
    } cases[] = {
        {"{name: 'x'}", "name", EditorColors::cyan},
        {"{name: 'x'}", "'x'", EditorColors::yellow},
        {"ObjectId(\"a\")", "ObjectId", EditorColors::green},
        {"{\"t\": \"ObjectId\"}", "ObjectId", EditorColors::yellow},
        {"ObjectId x", "ObjectId", {}, false},
        {"{\"a\": \"12\"}", "12", EditorColors::yellow},
        {"{\"12\": 1}", "12", EditorColors::cyan},
        {"{\"a\": \"open", "open", EditorColors::yellow},
        {"{$in: [1]}", "$in", EditorColors::pink},
        {"[-1.5e3, null]", "-1.5e3", EditorColors::purple},
        {"[-1.5e3, null]", "null", EditorColors::purple},
        {"{\"sito\": \"https://pelmar.app\"} // nota", "//pelmar", EditorColors::yellow},
        {"{\"sito\": \"https://pelmar.app\"} // nota", "// nota", EditorColors::comment},
        {"{'a': 'x//y', b: 1} // dopo", "// dopo", EditorColors::comment},
        {"{'a': 'x//y', b: 1} // dopo", "//y", EditorColors::yellow},
    };
    for (const auto &c : cases) {
        JsonTextView view;
        view.setJsonText(QString::fromUtf8(c.text));
        const auto formats = view.document()->firstBlock().layout()->formats();
        const qsizetype at = view.toPlainText().indexOf(QString::fromUtf8(c.at));
        QColor found;
        for (const auto &range : formats)
            if (at >= range.start && at < range.start + range.length)
                found = range.format.foreground().color();
        if (c.coloured)
            EXPECT_EQ(found, c.colour.resolve(dark)) << c.text;
        else
            EXPECT_FALSE(found.isValid()) << c.text;
    }
    // The [1] in front would be coloured in a short text. Followed by a million blanks it is left
    // plain, so a very large document is not highlighted at all.
    JsonTextView large;
    large.setJsonText(QStringLiteral("[1]") + QString(1'000'000, u' '));
    EXPECT_TRUE(large.document()->firstBlock().layout()->formats().isEmpty());
}

} // namespace
} // namespace pelmar::app
