// What the panel renderers draw from a result, as plain values: the number a cell reads as, the
// points of a bar or line chart (up to four series over the first 200 rows), the slices of a
// pie (the first 12 rows, largest first) and the texts of numbers.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "core/query/query_result.h"

namespace pelmar::app {

// The cell's plain text when it is a whole floating-point number in the C locale's syntax
// (no leading blank, nothing left over) and finite; NULL, NaN, the infinities and everything else
// is none.
std::optional<double> cellNumber(const DBValue &value);
// Whether a cell after the first column reads as NaN or an infinity, which cellNumber does not
// count as a number: what tells a panel without a number to draw why it has none.
bool hasUndrawableNumbers(const QueryResult &result);
// The cell's plain text, "NULL" for NULL.
std::string cellLabel(const DBValue &value);

struct ChartPoint {
    int id = 0; // row × 10 + series column
    std::string label;
    std::string series;
    double value = 0;
    bool operator==(const ChartPoint &) const = default;
};

inline constexpr std::size_t chartRowLimit = 200;
inline constexpr std::size_t chartSeriesLimit = 4;
inline constexpr std::size_t chartLabelLimit = 25; // from this many points on, no value labels
inline constexpr std::size_t pieRowLimit = 12;

std::vector<ChartPoint> chartPoints(const QueryResult &result);
// Distinct series names in the order they first appear.
std::vector<std::string> chartSeries(const std::vector<ChartPoint> &points);

struct PieSlice {
    int id = 0; // the row's index
    std::string label;
    double value = 0;
    bool operator==(const PieSlice &) const = default;
};

struct PieSlices {
    std::vector<PieSlice> slices; // largest first, ties in row order
    std::string valueColumnName;
};

PieSlices pieSlices(const QueryResult &result);
// The label, with the 1-based row number added when another slice has the same label.
std::string sliceLabel(const std::vector<PieSlice> &slices, const PieSlice &slice);

// A number of a chart, a pie or a value label: the interface's number format, 0 to 2 fraction digits.
QString panelNumberText(double value);

} // namespace pelmar::app
