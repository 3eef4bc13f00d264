// The result grid model, the row copies and the lazy table model: tables of cases over built
// results, and results read from the real PostgreSQL and MariaDB test servers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include "app/grid/grid_table_model.h"
#include "app/grid/json_text.h"
#include "app/grid/resizable_split.h"
#include "app/grid/result_grid_model.h"
#include "app/grid/row_copies.h"
#include "app/query/query_tab_view.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/temporary_folder.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

namespace pelmar::app {
namespace {

// Builds a result in memory. Only the column names are filled in: the type text stays empty and
// the flag false, so what a test shows depends on the values' own kinds. Every row must list its
// values in the order of the names, and nothing here checks that the two lengths agree.
QueryResult resultOf(std::vector<std::string> names, std::initializer_list<std::vector<DBValue>> rows)
{
    QueryResult result;
    for (auto &name : names)
        result.columns.push_back(ResultColumn{name, "", false, {}, {}});
    result.rows = ResultRows(rows);
    return result;
}

// Reads one column through the model, so the list follows the current sort and filter and shows
// staged edits. A null comes out as the word NULL, just as a text of those four letters would, so
// a case must not rely on telling the two apart.
std::vector<std::string> column(const ResultGridModel &model, int c)
{
    std::vector<std::string> out;
    for (int r = 0; r < model.rowCount(); ++r)
        out.push_back(model.value(r, c).stringValue().value_or("NULL"));
    return out;
}

// Runs the event loop in slices of 5 ms so that timers such as the filter's pause can fire. The
// condition is tested first, so one that already holds returns at once. A timeout is not reported:
// after `ms` the function simply returns, and the caller's next expectation has to catch it.
void waitFor(const std::function<bool()> &done, int ms = 1000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A stand-in for the staged-edit store that the result editor will provide.
class SimpleEditor : public ResultGridEditor {
public:
    // Keyed by column index. Column 0 is absent, which is what makes it read-only in the tests
    // below.
    std::map<int, std::string> columns{{1, "name"}};
    ResultEditMap staged;
    const std::map<int, std::string> &editableColumns() const override { return columns; }
    const ResultEditMap &edits() const override { return staged; }
    // Staging the loaded value again drops the cell's edit instead of keeping one. A null is an
    // empty optional on both sides, so NULL over NULL counts as unchanged too. Because staged[row]
    // creates the row's entry even when it only erases, a row can be present with no cells in it.
    void stage(const std::optional<std::string> &text, std::size_t row, int c, const DBValue &original) override
    {
        if (original.stringValue() == text)
            staged[row].erase(c);
        else
            staged[row][c] = text;
    }
};

TEST(ResultGridModel, StartsInSourceOrderAndSortsStablyWithNullsAtTheEnds)
{
    // The numbers 10 and 9 would sort the other way round as text. The two rows holding 9 differ
    // only in their tag, which shows whether equal values keep their source order.
    ResultGridModel model(resultOf({"n", "tag"}, {{DBValue::number("10"), DBValue::text("a")},
                                                  {DBValue::number("9"), DBValue::text("b")},
                                                  {DBValue::null(), DBValue::text("c")},
                                                  {DBValue::number("9"), DBValue::text("d")}}));
    EXPECT_EQ(model.gridRevision(), 0);
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.rowLabel(0), "1");
    // Ascending gives null (c), 9 (b), 9 (d), 10 (a). Descending is not that list reversed: the
    // null goes last, but b still comes before d, since rows that compare equal keep source order
    // in both directions.
    const struct {
        bool ascending;
        std::vector<std::string> tags;
    } cases[] = {{true, {"c", "b", "d", "a"}}, {false, {"a", "b", "d", "c"}}};
    for (const auto &c : cases) {
        model.setGridSort({"n", c.ascending});
        EXPECT_EQ(column(model, 1), c.tags) << c.ascending;
    }
    // Two sorts, one step each from 0. The lazy table compares this number to decide whether to
    // reload, so a change of order that left it alone would not be shown.
    EXPECT_EQ(model.gridRevision(), 2);
    // A sort on a column the result does not have falls back to source order, yet the request
    // itself is kept and can still be read from gridSort().
    model.setGridSort({"missing", true});
    EXPECT_EQ(column(model, 1), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(model.gridSort()->column, "missing");
}

TEST(ResultGridModel, SortsMixedKindsAndDuplicateNamesByTheFirstColumn)
{
    // The second column numbers the rows. Ascending order puts the null first (4), then the number
    // (5), the texts (3, 1) and the boolean (2). Digits inside texts compare as numbers, so file2
    // precedes file10. Had the second column named v been the sort key, the list would read 1 to
    // 5.
    ResultGridModel model(resultOf({"v", "v"}, {{DBValue::text("file10"), DBValue::number("1")},
                                                {DBValue::boolean(true), DBValue::number("2")},
                                                {DBValue::text("file2"), DBValue::number("3")},
                                                {DBValue::null(), DBValue::number("4")},
                                                {DBValue::number("5"), DBValue::number("5")}}));
    model.setGridSort({"v", true});
    EXPECT_EQ(column(model, 1), (std::vector<std::string>{"4", "5", "3", "1", "2"}));
}

TEST(ResultGridModel, FiltersAfterAPauseAndClearsAtOnce)
{
    ResultGridModel model(resultOf({"a", "b"}, {{DBValue::text("xABy"), DBValue::null()},
                                                {DBValue::text("àb"), DBValue::null()},
                                                {DBValue::null(), DBValue::boolean(true)},
                                                {DBValue::bytes(std::string("\x01", 1)), DBValue::text("NULL?")}}));
    // The filter is trimmed and ignores case and accents, so "  ab " finds both xABy and àb. It
    // searches every column's shown text: "tru" matches the boolean in b, whose row has a null in
    // a, and "0x" matches the bytes. Blanks alone match everything, but still go through the
    // pause.
    const struct {
        const char *filter;
        std::vector<std::string> rows;
    } cases[] = {
        {"  ab ", {"xABy", "àb"}}, {"tru", {"NULL"}}, {"0x", {"0x01"}}, {"   ", {"xABy", "àb", "NULL", "0x01"}}};
    for (const auto &c : cases) {
        model.setFilterText(QString::fromUtf8(c.filter));
        EXPECT_TRUE(model.isFilterPending());
        // Read while the filter is still pending, so the difference of one counts just the
        // re-order that the end of the pause brings.
        const auto before = model.gridRevision();
        waitFor([&] { return !model.isFilterPending(); });
        EXPECT_EQ(model.gridRevision(), before + 1);
        EXPECT_EQ(column(model, 0), c.rows) << c.filter;
    }
    // Three quick keys re-order once; clearing re-orders at once.
    const auto before = model.gridRevision();
    for (const char *text : {"a", "ab", "abc"})
        model.setFilterText(QString::fromUtf8(text));
    waitFor([&] { return !model.isFilterPending(); });
    EXPECT_EQ(model.gridRevision(), before + 1);
    // Clearing drops the pending "x" before it is ever applied. The total is therefore two steps
    // past `before`: one for the three quick keys and one for the clearing.
    model.setFilterText("x");
    model.setFilterText("");
    EXPECT_FALSE(model.isFilterPending());
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.gridRevision(), before + 2);
}

// What a filtered result's summary says, one row and several, in Italian's number.
TEST(ResultGridModel, AFilteredSummaryCountsInTheRowsNumber)
{
    // The noun agrees with the total and not with the matches: one match out of three still says
    // righe, and no match out of one says riga.
    const struct {
        std::initializer_list<std::vector<DBValue>> rows;
        const char *filter;
        const char *summary;
    } cases[] = {
        {{{DBValue::text("pane")}}, "zzz", "0 di 1 riga"},
        {{{DBValue::text("pane")}, {DBValue::text("latte")}, {DBValue::text("uova")}}, "latte", "1 di 3 righe"},
        {{{DBValue::text("pane")}, {DBValue::text("panna")}, {DBValue::text("uova")}}, "pan", "2 di 3 righe"},
    };
    for (const auto &c : cases) {
        ResultGridModel model(resultOf({"item"}, c.rows));
        model.setFilterText(QString::fromUtf8(c.filter));
        waitFor([&] { return !model.isFilterPending(); });
        EXPECT_EQ(resultRowSummary(model), QString::fromUtf8(c.summary)) << c.filter;
    }
}

TEST(ResultGridModel, StagedEditsShowButNeitherFilterNorSortSeeThemUntilApplied)
{
    ResultGridModel model(resultOf(
        {"id", "name"}, {{DBValue::number("1"), DBValue::text("b")}, {DBValue::number("2"), DBValue::text("a")}}));
    auto editor = std::make_shared<SimpleEditor>();
    // Attaching an editor does not move the revision: it is still 0 two lines further down, after
    // the refused edit.
    model.setEditor(editor);
    model.setValue("z", 0, 0); // not a mapped column
    EXPECT_EQ(model.gridRevision(), 0);
    // The revision grows although SimpleEditor ends up with no edit for the cell. A cell set back
    // to its loaded value has to be redrawn as well.
    model.setValue("b", 0, 1); // same as loaded: still grows
    EXPECT_EQ(model.gridRevision(), 1);
    model.setValue("c", 1, 1);
    EXPECT_EQ(model.value(1, 1), DBValue::text("c"));
    EXPECT_EQ(model.cellState(1, 1), GridCellState::edited);
    // A row past the end reads as unchanged instead of being an error.
    EXPECT_EQ(model.cellState(7, 1), GridCellState::unchanged);
    // The loaded names are b for id 1 and a for id 2, so id 2 comes first. Had the sort seen the
    // staged c, the names would be b and c and id 1 would lead. The copy below does show the c,
    // since it reads shown values.
    model.setGridSort({"name", true});
    EXPECT_EQ(column(model, 0), (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(tabSeparatedText(model, {0}, false), "2\tc");
    // Applied edits are keyed by source row, not by grid row: key 1 is id 2, which the sort has
    // put at the top. Its name becomes c, and the order turns to 1, 2 with no further call. Row 99
    // does not exist and is ignored.
    model.applyEdits({{1, {{1, std::string("c")}}}, {99, {{1, std::nullopt}}}});
    // The staged map belongs to the editor, and here the test empties it by hand once the same
    // values are part of the result.
    editor->staged.clear();
    EXPECT_EQ(column(model, 0), (std::vector<std::string>{"1", "2"}));
}

TEST(RowCopies, TabSeparatedCSVAndJSONOfASelection)
{
    ResultGridModel model(resultOf({"a", "b"}, {{DBValue::text("a\tb"), DBValue::text("c\nd\re")},
                                                {DBValue::null(), DBValue::text("")},
                                                {DBValue::text(" x"), DBValue::text("q\"u,o")}}));
    // Rows are written in grid order, whatever order they were listed in. A tab or line feed
    // inside a cell becomes one space, because it would otherwise split the cell or the row. A
    // carriage return stays, quotes are left alone, and no line break follows the last row.
    EXPECT_EQ(tabSeparatedText(model, {2, 0}, false), "a b\tc d\re\n x\tq\"u,o");
    // The second argument lists the rows and the third asks for the header line. Null and empty
    // text both become nothing here, so this format cannot tell them apart; the JSON copy below
    // can.
    EXPECT_EQ(tabSeparatedText(model, {1}, true), "a\tb\n\t");
    EXPECT_EQ(tabSeparatedText(model, {}, false), "");
    EXPECT_EQ(tabSeparatedText(model, {}, true), "a\tb");
    EXPECT_EQ(csvText(model, {}), "a,b\r\n");
    // CSV lines end in CRLF, the last one included. A field is quoted for a leading space, a comma
    // or a quote, and an inner quote is doubled: q"u,o becomes "q""u,o".
    EXPECT_EQ(csvText(model, {1, 2}), "a,b\r\n,\r\n\" x\",\"q\"\"u,o\"\r\n");
    EXPECT_EQ(jsonText(model, {1}), "[\n  {\n    \"a\": null,\n    \"b\": \"\"\n  }\n]");
    EXPECT_EQ(jsonText(model, {}), "[]");
}

// The text case is split after \xff because the b that follows is a hex digit and would be read as
// part of the escape.
TEST(RowCopies, JSONValuesKeepNumbersExactAndTextWellFormed)
{
    // Numbers are tidied only where the value stays the same: 42.0 becomes 42, +7 loses its sign
    // and .5 gains a zero. Digits beyond a double's precision are kept, as 42.0000000000000001
    // would otherwise round to 42. Words such as NaN, and a lone point, have no JSON number and
    // become strings. Documents are printed again with sorted keys, while one that does not parse
    // becomes a string. A byte that is not valid UTF-8 turns into U+FFFD.
    const struct {
        DBValue value;
        std::string json;
    } cases[] = {
        {DBValue::number("42"), "42"},
        {DBValue::number("42.0"), "42"},
        {DBValue::number("-1.50e1"), "-15"},
        {DBValue::number("12.5"), "12.5"},
        {DBValue::number("1e15"), "1e15"},
        {DBValue::number("1234567890123456789"), "1234567890123456789"},
        {DBValue::number("12345678901234567890.1234567890"), "12345678901234567890.1234567890"},
        {DBValue::number("42.0000000000000001"), "42.0000000000000001"},
        {DBValue::number("+7"), "7"},
        {DBValue::number("+12345678901234567890"), "12345678901234567890"},
        {DBValue::number("-00012345678901234567.50"), "-12345678901234567.50"},
        {DBValue::number(".5"), "0.5"},
        {DBValue::number("5."), "5"},
        {DBValue::number("0x1A"), "26"},
        {DBValue::number("."), "\".\""},
        {DBValue::number("Infinity"), "\"Infinity\""},
        {DBValue::number("NaN"), "\"NaN\""},
        {DBValue::number("abc"), "\"abc\""},
        {DBValue::boolean(false), "false"},
        {DBValue::null(), "null"},
        {DBValue::json("\"word\""), "\"word\""},
        {DBValue::json("{\"b\":[1,2.50],\"a\":{\"z\":1,\"y\":\"/\"}}"),
         "{\n  \"a\": {\n    \"y\": \"/\",\n    \"z\": 1\n  },\n  \"b\": [\n    1,\n    2.50\n  ]\n}"},
        {DBValue::json("{bad"), "\"{bad\""},
        {DBValue::json("99999999999999999999999"), "99999999999999999999999"},
        {DBValue::bytes(std::string("\x00\xff", 2)), "\"0x00ff\""},
        {DBValue::text("a\xff"
                       "b\x01\xc3"),
         "\"a\xEF\xBF\xBD"
         "b\\u0001\xEF\xBF\xBD\""},
        {DBValue::temporal("2024-01-02"), "\"2024-01-02\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rowcopy::jsonValue(c.value), c.json) << c.value.cellText();
    // An object holds a name once, so of the two id columns the later value, 2, is the one left.
    // The null x still counts as a member, which makes the size 2.
    ResultGridModel model(resultOf({"id", "id", "x"}, {{DBValue::number("1"), DBValue::number("2"), DBValue::null()}}));
    const auto object = jsonObject(model, 0);
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(object.at("id"), "2");
}

TEST(GridTableModel, ReloadsOnlyWhenTheRevisionMovesAndRebuildsForANewProviderOrColumns)
{
    ResultGridModel first(resultOf({"a"}, {{DBValue::text("x")}, {DBValue::text("y")}}));
    ResultGridModel second(resultOf({"a"}, {{DBValue::text("z")}}));
    GridTableModel table;
    QSignalSpy resets(&table, &QAbstractItemModel::modelReset);
    QSignalSpy rebuilt(&table, &GridTableModel::columnsRebuilt);
    QSignalSpy reloaded(&table, &GridTableModel::rowsReloaded);
    // The first update resets the model and builds the columns. The second finds the same provider
    // at the same revision and does nothing.
    table.update(&first);
    table.update(&first);
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(rebuilt.count(), 1);
    // The sort moves the revision but not the columns, so this update reloads the rows and leaves
    // the rebuilt count at 1.
    first.setGridSort({"a", false});
    table.update(&first);
    EXPECT_EQ(reloaded.count(), 1);
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_EQ(table.data(table.index(0, 0)).toString(), "y");
    table.update(&second); // same names, another instance
    EXPECT_EQ(rebuilt.count(), 2);
    EXPECT_EQ(table.rowCount(), 1);
    // The provider is the same object this time, and the added column alone forces the rebuild.
    // The new result is put in order with applyOrder() before the table looks at it.
    QueryResult wider = resultOf({"a", "b"}, {{DBValue::text("1"), DBValue::text("2")}});
    second.setResult(wider);
    second.applyOrder();
    table.update(&second);
    EXPECT_EQ(rebuilt.count(), 3);
    EXPECT_EQ(table.columnCount(), 2);
    // One reset each for the first update, the sort, the second provider and the wider result; the
    // repeated update added none.
    EXPECT_EQ(resets.count(), 4);
}

TEST(GridTableModel, CellTextIsCutAndToolTipsShowLongValues)
{
    // The lengths sit on both sides of the tooltip's limit: 80 characters have no tooltip and 81
    // have one. The 5000 characters are cut separately for the two uses, to 401 in the cell and
    // 2000 in the tooltip. A null shows its word and has no tooltip.
    ResultGridModel model(resultOf({"t"}, {{DBValue::text(std::string(5000, 'x'))},
                                           {DBValue::text(std::string(81, 'y'))},
                                           {DBValue::text(std::string(80, 'z'))},
                                           {DBValue::null()}}));
    GridTableModel table;
    table.update(&model);
    EXPECT_EQ(table.data(table.index(0, 0)).toString().size(), 401);
    EXPECT_EQ(table.data(table.index(0, 0), Qt::ToolTipRole).toString().size(), 2000);
    EXPECT_EQ(table.data(table.index(1, 0), Qt::ToolTipRole).toString().size(), 81);
    EXPECT_TRUE(table.data(table.index(2, 0), Qt::ToolTipRole).toString().isEmpty());
    EXPECT_EQ(table.data(table.index(3, 0)).toString(), "NULL");
    EXPECT_TRUE(table.data(table.index(3, 0), Qt::ToolTipRole).toString().isEmpty());
}

// A SQLite REAL reads in the grid as the sqlite3 shell shows it (15 significant digits); the
// editor, the copies and the row's CSV keep the exact value.
TEST(GridTableModel, SQLiteRealsShowFifteenDigitsAndCopyExactly)
{
    test::TemporaryFolder folder;
    auto opened = SQLiteSession::open(test::newSQLiteFile(folder.path / "reali.db"));
    ASSERT_TRUE(opened.hasValue());
    const std::shared_ptr<SQLSession> session(*opened);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would change if integers
    // passed through one. The last column is a text that looks like the first real and must not be
    // shortened with it. 310.0 keeps its .0 in the grid.
    auto result = session->execute("SELECT 0.1 + 0.2 AS somma, 12.3 + 49.3 AS totale, 310.0 AS tondo, "
                                   "9007199254740993 AS intero, '0.30000000000000004' AS testo",
                                   std::nullopt);
    ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
    ResultGridModel model(std::move(*result));
    GridTableModel table;
    table.update(&model);
    const QStringList shown{"0.3", "61.6", "310.0", "9007199254740993", "0.30000000000000004"};
    for (int c = 0; c < shown.size(); ++c)
        EXPECT_EQ(table.data(table.index(0, c)).toString(), shown[c]) << c;
    // The edit role gives the exact value. An editor that started from the shown 0.3 would turn a
    // mere open and close into a change.
    EXPECT_EQ(table.data(table.index(0, 0), Qt::EditRole).toString(), "0.30000000000000004");
    EXPECT_EQ(table.data(table.index(0, 1), Qt::EditRole).toString(), "61.599999999999994");
    EXPECT_EQ(tabSeparatedText(model, {0}, false),
              "0.30000000000000004\t61.599999999999994\t310.0\t9007199254740993\t0.30000000000000004");
    EXPECT_EQ(csvText(model, {0}), "somma,totale,tondo,intero,testo\r\n"
                                   "0.30000000000000004,61.599999999999994,310.0,9007199254740993,0.30000000000000004\r\n");
}

TEST(GridTableModel, EndOfEditStagesOnlyRealChanges)
{
    ResultGridModel model(resultOf(
        {"id", "name"}, {{DBValue::number("1"), DBValue::null()}, {DBValue::number("2"), DBValue::text("abc")}}));
    auto editor = std::make_shared<SimpleEditor>();
    model.setEditor(editor);
    GridTableModel table;
    table.update(&model);
    // The cell holds a null. Its shown word and an empty editor both mean that nothing was typed,
    // so setData refuses them and the null stays.
    EXPECT_FALSE(table.setData(table.index(0, 1), "NULL"));
    EXPECT_FALSE(table.setData(table.index(0, 1), ""));
    EXPECT_FALSE(table.setData(table.index(1, 1), "abc"));
    // Over a loaded text, emptying the editor is a real change, and it stages an empty text rather
    // than a null.
    EXPECT_TRUE(table.setData(table.index(1, 1), ""));
    EXPECT_EQ(model.value(1, 1), DBValue::text(""));
    EXPECT_FALSE(table.flags(table.index(1, 0)) & Qt::ItemIsEditable);
    EXPECT_TRUE(table.flags(table.index(1, 1)) & Qt::ItemIsEditable);
}

TEST(JsonText, DetectsDocumentsAndPrettyPrintsWithSortedKeys)
{
    // A bare number or string is valid JSON but does not count as a document: what is accepted is
    // an object or array that also parses.
    EXPECT_FALSE(jsontext::isJSONDocument(" 42 "));
    EXPECT_FALSE(jsontext::isJSONDocument("\"x\""));
    EXPECT_FALSE(jsontext::isJSONDocument(""));
    EXPECT_FALSE(jsontext::isJSONDocument("{\"a\":}"));
    EXPECT_TRUE(jsontext::isJSONDocument("  [1, 2]"));
    EXPECT_FALSE(jsontext::prettyPrinted("42").has_value());
    EXPECT_FALSE(jsontext::prettyPrinted("{").has_value());
    // Keys are sorted at both levels. The long number keeps its digits, though a double could not
    // hold them, and the slashes are not escaped.
    EXPECT_EQ(*jsontext::prettyPrinted("{\"b\":{\"d\":1,\"c\":\"http://x\"},\"a\":12345678901234567890}"),
              "{\n  \"a\": 12345678901234567890,\n  \"b\": {\n    \"c\": \"http://x\",\n    \"d\": 1\n  }\n}");
}

TEST(ResizableSplit, ClampsToMinimumsAndDragsFromTheStart)
{
    // The arguments are the total, the two minimums and the wanted fraction. Of 100, a fraction of
    // 0.1 asks for 10 and is raised to 30, and 0.9 asks for 90 and is cut to 70, leaving the
    // second side its 30. With a total of 60 the minimums fill it and 30 is the one size left.
    EXPECT_DOUBLE_EQ(split::firstSize(100, 30, 30, 0.1), 30);
    EXPECT_DOUBLE_EQ(split::firstSize(100, 30, 30, 0.9), 70);
    EXPECT_DOUBLE_EQ(split::firstSize(100, 30, 30, 7), 70);
    EXPECT_DOUBLE_EQ(split::firstSize(60, 30, 30, 0.9), 30);
    // The drag distance is added to the size at the start, clamped like firstSize, then divided by
    // the total. 200 at 0.5 is 100, plus 20 is 120, so 0.6. In the last case the fraction of -2 is
    // raised to the minimum: 30 of 200 is 0.15.
    EXPECT_DOUBLE_EQ(split::dragFraction(60, 30, 30, 0.9, 10), 0.5);
    EXPECT_DOUBLE_EQ(split::dragFraction(200, 30, 30, 0.5, 20), 0.6);
    EXPECT_DOUBLE_EQ(split::dragFraction(200, 30, 30, -2, 0), 0.15);
}

// Results read from the real servers: every value kind of each engine, sorted and copied.
TEST(ResultGridModelServers, PostgresResultSortsAndCopiesExactly)
{
    auto session = test::openPostgres(test::postgresParameters());
    ASSERT_TRUE(session);
    auto result = session->execute(
        "SELECT * FROM (VALUES (3, 1234567890123456789::int8, 12345678901234567890.1234567890::numeric(30,10), "
        "'{\"b\":1,\"a\":[true]}'::jsonb, '\\x00ff'::bytea, NULL::text, true), "
        "(1, -5, 0.5, 'null'::jsonb, '\\x'::bytea, 'ciao\tmondo', false), "
        "(2, 7, NULL, NULL, NULL, 'àb', NULL)) AS t(id, big, dec, doc, raw, note, flag)",
        std::nullopt);
    ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
    ResultGridModel model(std::move(result).value());
    // Compared as numbers: -5, 7, then the long one, so ids 1, 2, 3. As text the long number would
    // come before 7.
    model.setGridSort({"big", true});
    EXPECT_EQ(column(model, 0), (std::vector<std::string>{"1", "2", "3"}));
    model.setGridSort({"dec", false});
    EXPECT_EQ(column(model, 0), (std::vector<std::string>{"3", "1", "2"}));
    // Row 0 is the grid's first row after the descending sort, which is id 3.
    const auto object = jsonObject(model, 0);
    EXPECT_EQ(object.at("big"), "1234567890123456789");
    EXPECT_EQ(object.at("dec"), "12345678901234567890.1234567890");
    EXPECT_EQ(object.at("doc"), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
    EXPECT_EQ(object.at("raw"), "\"0x00ff\"");
    EXPECT_EQ(object.at("flag"), "true");
    // The JSON null in doc is a value and is written as null, unlike an SQL NULL, which this
    // format leaves empty. Empty bytes still show their 0x, and the tab inside note becomes a
    // space.
    EXPECT_EQ(tabSeparatedText(model, {1}, false), "1\t-5\t0.5\tnull\t0x\tciao mondo\tfalse");
    // AB matches the note àb of id 2, ignoring case and accent, while the sort by dec stays in
    // force.
    model.setFilterText("AB");
    waitFor([&] { return !model.isFilterPending(); });
    EXPECT_EQ(column(model, 0), (std::vector<std::string>{"2"}));
}

TEST(ResultGridModelServers, MariaDBResultSortsAndCopiesExactly)
{
    auto session = test::openMySQL(test::mysqlParameters());
    ASSERT_TRUE(session);
    QueryResult result =
        test::run(*session, "SELECT 2 AS id, CAST(18446744073709551615 AS UNSIGNED) AS big, "
                            "CAST('1.1000000000' AS DECIMAL(30,10)) AS dec_, X'DEADBEEF' AS raw, NULL AS note "
                            "UNION ALL SELECT 1, 3, NULL, X'', 'x,y'");
    ResultGridModel model(std::move(result));
    // The big value of id 2 is 2^64 - 1. Read as a signed number it would be -1 and would sort
    // before 3, so the order also checks that the column stays unsigned.
    model.setGridSort({"big", true});
    EXPECT_EQ(column(model, 0), (std::vector<std::string>{"1", "2"}));
    const auto object = jsonObject(model, 1);
    EXPECT_EQ(object.at("big"), "18446744073709551615");
    EXPECT_EQ(object.at("dec_"), "1.1000000000");
    EXPECT_EQ(object.at("raw"), "\"0xdeadbeef\"");
    // Row 0 is id 1 after the sort. Its null decimal gives an empty field, its empty bytes give
    // 0x, and x,y is quoted for the comma.
    EXPECT_EQ(csvText(model, {0}), "id,big,dec_,raw,note\r\n1,3,,0x,\"x,y\"\r\n");
}

} // namespace
} // namespace pelmar::app
