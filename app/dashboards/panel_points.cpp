/*
 * Turns a query result into the plain values that charts and pies draw. A cell's text goes through
 * cellNumber, and that test decides which columns count as numeric, which cells become points and
 * which become slices. Column 0 gives the labels and is never read as a value, so a result with
 * fewer than two columns yields no points or slices. Rows may be shorter than the column list: the
 * cells they lack are skipped.
 */
#include "app/dashboards/panel_points.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "app/kit/formatting.h"

namespace pelmar::app {

std::optional<double> cellNumber(const DBValue &value)
{
    const std::optional<std::string> text = value.stringValue();
    // Empty text has to stop here: strtod would consume nothing, end would equal the end of the
    // text, and the cell would read as 0.
    if (!text || text->empty())
        return std::nullopt;
    // strtod skips leading blanks, so " 12" would pass as 12 without this test; a trailing blank
    // fails below, because end stops before it.
    const char first = (*text)[0];
    if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r')
        return std::nullopt;
    // strtod in the C locale whatever the process's locale is.
    static const locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
    char *end = nullptr;
    // With "12abc" end stops after the 2, short of the text's size, so the cell is no number;
    // "1,5" stops at the comma, and "1e400" is read whole but gives infinity.
    const double number = ::strtod_l(text->c_str(), &end, cLocale);
    // NaN and the infinities (any float8 or numeric column can hold them, and a number too large
    // reads as one) are no value a chart can draw.
    if (end != text->c_str() + text->size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

bool hasUndrawableNumbers(const QueryResult &result)
{
    static const locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
    for (const ResultRow &row : result.rows)
        for (std::size_t column = 1; column < row.size(); ++column) {
            const std::optional<std::string> text = row[column].stringValue();
            if (!text || text->empty())
                continue;
            char *end = nullptr;
            const double number = ::strtod_l(text->c_str(), &end, cLocale);
            // The text must be consumed whole: "nan" counts, "nancy" does not.
            if (end == text->c_str() + text->size() && !std::isfinite(number))
                return true;
        }
    return false;
}

std::string cellLabel(const DBValue &value)
{
    return value.stringValue().value_or("NULL");
}

namespace {

std::string rowLabel(const ResultRow &row)
{
    return row.empty() ? std::string("NULL") : cellLabel(row[0]);
}

// Columns after the first in which some row reads as a number.
std::vector<std::size_t> numericColumns(const QueryResult &result, std::size_t rowLimit)
{
    std::vector<std::size_t> columns;
    const std::size_t rows = std::min(result.rows.size(), rowLimit);
    for (std::size_t column = 1; column < result.columns.size(); ++column)
        for (std::size_t row = 0; row < rows; ++row)
            if (column < result.rows[row].size() && cellNumber(result.rows[row][column])) {
                columns.push_back(column);
                break;
            }
    return columns;
}

} // namespace

std::vector<ChartPoint> chartPoints(const QueryResult &result)
{
    std::vector<ChartPoint> points;
    if (result.columns.size() < 2)
        return points;
    // The choice of columns looks at all rows, while the points come only from the first
    // chartRowLimit.
    std::vector<std::size_t> series = numericColumns(result, result.rows.size());
    if (series.size() > chartSeriesLimit)
        series.resize(chartSeriesLimit);
    const std::size_t rows = std::min(result.rows.size(), chartRowLimit);
    for (std::size_t row = 0; row < rows; ++row) {
        const ResultRow cells = result.rows[row];
        const std::string label = rowLabel(cells);
        for (std::size_t column : series) {
            if (column >= cells.size())
                continue;
            if (const auto number = cellNumber(cells[column]))
                points.push_back({int(row * 10 + column), label, result.columns[column].name, *number});
        }
    }
    return points;
}

std::vector<std::string> chartSeries(const std::vector<ChartPoint> &points)
{
    // Columns of the same name form one series. If row 0 has NULL in column 1 and 5 in column 2,
    // column 2's name comes first.
    std::vector<std::string> names;
    for (const auto &point : points)
        if (std::find(names.begin(), names.end(), point.series) == names.end())
            names.push_back(point.series);
    return names;
}

PieSlices pieSlices(const QueryResult &result)
{
    PieSlices pie;
    if (result.columns.size() < 2)
        return pie;
    const std::vector<std::size_t> numeric = numericColumns(result, result.rows.size());
    if (numeric.empty())
        return pie;
    const std::size_t column = numeric.front();
    pie.valueColumnName = result.columns[column].name;
    // The limit applies before the sort, so a large value in the 13th row gets no slice.
    const std::size_t rows = std::min(result.rows.size(), pieRowLimit);
    for (std::size_t row = 0; row < rows; ++row) {
        const ResultRow cells = result.rows[row];
        if (column >= cells.size())
            continue;
        // Zero and negative numbers have no share of a pie; a skipped row still counts in the ids
        // of those after it.
        if (const auto number = cellNumber(cells[column]); number && *number > 0)
            pie.slices.push_back({int(row), rowLabel(cells), *number});
    }
    std::stable_sort(pie.slices.begin(), pie.slices.end(),
                     [](const PieSlice &a, const PieSlice &b) { return a.value > b.value; });
    return pie;
}

std::string sliceLabel(const std::vector<PieSlice> &slices, const PieSlice &slice)
{
    const auto same = std::count_if(slices.begin(), slices.end(), [&](const auto &s) { return s.label == slice.label; });
    // Two slices labelled "Roma" from rows 0 and 4 read "Roma (1)" and "Roma (5)".
    return same > 1 ? slice.label + " (" + std::to_string(slice.id + 1) + ")" : slice.label;
}

QString panelNumberText(double value)
{
    return numberText(value, 2);
}

} // namespace pelmar::app
