// What the panel renderers draw from a result: the cells that read as numbers, the points of the
// charts (series, row and point limits), the pie's slices and their labels, number texts in the
// Italian locale, and the shape of the card grid.
#include <gtest/gtest.h>

#include <QLocale>

#include "app/dashboards/dashboard_view.h"
#include "app/dashboards/panel_points.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

using Cell = std::optional<std::string>; // absent: NULL

QueryResult result(std::vector<std::string> columns, const std::vector<std::vector<Cell>> &rows)
{
    QueryResult out;
    for (auto &name : columns)
        out.columns.push_back(ResultColumn{name});
    for (const auto &row : rows) {
        std::vector<DBValue> cells;
        for (const Cell &cell : row)
            cells.push_back(cell ? DBValue::text(*cell) : DBValue::null());
        out.rows.push_back(std::span<const DBValue>(cells));
    }
    return out;
}

TEST(DashboardPoints, CellsReadAsNumbersOnlyWhenWholeInTheCLocale)
{
    const std::pair<Cell, std::optional<double>> cases[] = {
        {"42", 42},      {"-3.5", -3.5},         {"1e6", 1e6},          {".5", 0.5},
        {"0x1F", 31},    {"3,5", std::nullopt},  {"42 ", std::nullopt}, {" 12", std::nullopt},
        {"12 €", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {"abc", std::nullopt}};
    for (const auto &[cell, number] : cases) {
        const DBValue value = cell ? DBValue::text(*cell) : DBValue::null();
        EXPECT_EQ(cellNumber(value), number) << cell.value_or("NULL");
    }
}

// NaN, the infinities and numbers too large for a double read as no number: no chart draws them.
TEST(DashboardPoints, NonFiniteNumbersAreNoChartValue)
{
    const char *const undrawable[] = {"NaN",      "nan",       "-nan",  "Inf",    "-Inf",     "inf",
                                      "Infinity", "-infinity", "1e999", "-1e400", "0x1p99999"};
    for (const char *text : undrawable) {
        EXPECT_EQ(cellNumber(DBValue::text(text)), std::nullopt) << text;
        const QueryResult only = result({"k", "v"}, {{"a", text}, {"b", text}});
        EXPECT_TRUE(chartPoints(only).empty()) << text;
        EXPECT_TRUE(pieSlices(only).slices.empty()) << text;
        EXPECT_TRUE(hasUndrawableNumbers(only)) << text;
        // Beside a finite number, only that one is drawn.
        const QueryResult mixed = result({"k", "v"}, {{"a", text}, {"b", "2"}});
        ASSERT_EQ(chartPoints(mixed).size(), 1u) << text;
        EXPECT_EQ(chartPoints(mixed)[0].value, 2);
        ASSERT_EQ(pieSlices(mixed).slices.size(), 1u) << text;
    }
    EXPECT_EQ(cellNumber(DBValue::text("1.7976931348623157e308")), 1.7976931348623157e308);
    EXPECT_FALSE(hasUndrawableNumbers(result({"k", "v"}, {{"NaN", "1"}, {"b", "x"}})));
}

TEST(DashboardPoints, ChartPointsTakeUpToFourNumericSeriesOverTwoHundredRows)
{
    // Two series; a text column and a row without a number give no point.
    const auto two = chartPoints(
        result({"mese", "vendite", "nome", "resi"}, {{"gen", "10", "x", "1"}, {"feb", "NULL", "y", "2"}, {std::nullopt, "7", "z", "abc"}}));
    const std::vector<ChartPoint> expected{{1, "gen", "vendite", 10}, {3, "gen", "resi", 1}, {13, "feb", "resi", 2},
                                           {21, "NULL", "vendite", 7}};
    EXPECT_EQ(two, expected);
    EXPECT_EQ(chartSeries(two), (std::vector<std::string>{"vendite", "resi"}));
    EXPECT_TRUE(chartPoints(result({"mese", "nome"}, {{"gen", "Rossi"}})).empty());
    EXPECT_TRUE(chartPoints(result({"n"}, {{"1"}})).empty());

    std::vector<std::vector<Cell>> wide;
    for (int row = 0; row < 250; ++row)
        wide.push_back({std::to_string(row), "1", "2", "3", "4", "5"});
    const auto capped = chartPoints(result({"l", "a", "b", "c", "d", "e"}, wide));
    EXPECT_EQ(capped.size(), 200u * 4u);
    EXPECT_EQ(chartSeries(capped).size(), 4u);

    // Numbers only after the 200th row: the column is a series but no point is drawn.
    std::vector<std::vector<Cell>> late;
    for (int row = 0; row < 210; ++row)
        late.push_back({"r", row >= 200 ? Cell("5") : Cell("x")});
    EXPECT_TRUE(chartPoints(result({"l", "v"}, late)).empty());
}

TEST(DashboardPoints, PieSlicesArePositiveFirstTwelveLargestFirst)
{
    std::vector<std::vector<Cell>> rows{{"Nord", "5"}, {"Sud", "0"}, {"Est", "-2"}, {"Nord", "9"}, {"Ovest", "5"}};
    for (int extra = 0; extra < 10; ++extra)
        rows.push_back({"Altro" + std::to_string(extra), "100"});
    const PieSlices pie = pieSlices(result({"zona", "nome", "valore"}, [&] {
        std::vector<std::vector<Cell>> three;
        for (const auto &row : rows)
            three.push_back({row[0], "testo", row[1]});
        return three;
    }()));
    EXPECT_EQ(pie.valueColumnName, "valore");
    // Rows 12 to 15 are left out: 7 of the 10 "Altro" rows are inside the first 12.
    ASSERT_EQ(pie.slices.size(), 10u);
    EXPECT_EQ(pie.slices.front().label, "Altro0");
    EXPECT_EQ(pie.slices[7], (PieSlice{3, "Nord", 9}));
    EXPECT_EQ(pie.slices[8], (PieSlice{0, "Nord", 5}));
    EXPECT_EQ(pie.slices[9], (PieSlice{4, "Ovest", 5}));
    EXPECT_EQ(sliceLabel(pie.slices, pie.slices[7]), "Nord (4)");
    EXPECT_EQ(sliceLabel(pie.slices, pie.slices[9]), "Ovest");
    EXPECT_TRUE(pieSlices(result({"zona", "v"}, {{"a", "0"}, {"b", "0"}})).slices.empty());
}

// The interface's one number format, whatever the process's default locale.
TEST(DashboardPoints, NumberTextsAreItalian)
{
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::pair<double, const char *> cases[] = {
        {12, "12"},         {1234.5, "1.234,5"},     {1850.5, "1.850,5"}, {2.5, "2,5"},  {1.005, "1"},
        {1234.567, "1.234,57"}, {1e6, "1.000.000"}, {-3.25, "-3,25"},     {-0.001, "0"}, {0.1, "0,1"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(panelNumberText(value), text) << value;
    QLocale::setDefault(before);
}

TEST(DashboardPoints, GridIsSquareIshAndScrollsBelowTwoHundredTwentyPoints)
{
    struct Case {
        int panels;
        double height;
        int columns, rows;
        double cellHeight;
        bool scrolls;
    };
    const Case cases[] = {{0, 700, 1, 1, 668, false},     {1, 700, 1, 1, 668, false},  {2, 700, 2, 1, 668, false},
                          {3, 700, 2, 2, 327, false},     {4, 700, 2, 2, 327, false},  {6, 700, 3, 2, 327, false},
                          {9, 700, 3, 3, 220, true},      {12, 700, 4, 3, 220, true},  {16, 1200, 4, 4, 281.5, false},
                          {17, 700, 5, 4, 220, true},     {20, 1200, 5, 4, 281.5, false}, {21, 700, 5, 5, 220, true},
                          {26, 700, 6, 5, 220, true}};
    for (const Case &c : cases) {
        const PanelGridShape shape = panelGridShape(c.panels, c.height);
        EXPECT_EQ(shape.columns, c.columns) << c.panels;
        EXPECT_EQ(shape.rows, c.rows) << c.panels;
        EXPECT_NEAR(shape.cellHeight, c.cellHeight, 0.01) << c.panels;
        EXPECT_EQ(shape.scrolls, c.scrolls) << c.panels;
    }
}

} // namespace
