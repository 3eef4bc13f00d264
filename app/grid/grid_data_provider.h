// The contract every tabular screen hands to the one grid of the program: columns, rows, cell
// values and their edit states, the sort, typed edits and row labels. Query results, table
// pages, administration pages and documents all answer it; the grid never reads a result itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/query/query_result.h"

namespace pelmar::app {

enum class GridCellState : std::uint8_t { unchanged = 0, edited = 1, inserted = 2, deleted = 3 };

struct GridCellRef {
    int row = 0;
    int column = 0;
    bool operator==(const GridCellRef &) const = default;
};

struct GridSort {
    std::string column;
    bool ascending = true;
    bool operator==(const GridSort &) const = default;
};

// Rows and columns are grid positions (display order after filter and sort); every operation
// answers safely for positions outside the table.
class GridDataProvider {
public:
    virtual ~GridDataProvider() = default;

    virtual const std::vector<ResultColumn> &columns() const = 0;
    virtual int rowCount() const = 0;
    // Grows whenever anything rowCount, value, cellState, rowLabel or isMissing answer changes.
    virtual std::int64_t gridRevision() const = 0;
    // Grows whenever a grid position may come to show another row (a new order, filter or page);
    // a change of values alone (a staged edit, an editor attached) leaves it, so that the grid
    // updates in place and an open cell editor stays. By default every change may move rows.
    virtual std::int64_t rowLayoutRevision() const { return gridRevision(); }
    virtual bool isEditable() const { return false; }
    // The value shown in a cell; a staged edit wins over the loaded value. NULL outside the table.
    virtual DBValue value(int row, int column) const = 0;
    // The shown value in place when the provider holds it (no staged edit over it), else null;
    // lets copies of many rows skip a copy of every cell.
    virtual const DBValue *shownValue(int, int) const { return nullptr; }
    virtual GridCellState cellState(int row, int column) const;
    // Stages typed text; absent text means NULL.
    virtual void setValue(const std::optional<std::string> &text, int row, int column);
    virtual std::optional<GridSort> gridSort() const = 0;
    virtual void setGridSort(const GridSort &sort) = 0;
    virtual std::optional<GridCellRef> gridEditRequest() const { return std::nullopt; }
    virtual void clearGridEditRequest() {}
    // The display position plus one, grouped by the locale.
    virtual std::string rowLabel(int row) const;
    virtual bool isColumnEditable(int column) const;
    // The cell has no value at all, not even NULL (a document lacking a field).
    virtual bool isMissing(int row, int column) const;
    // What a cell of `column` shows of `value`: its cell text, floating-point numbers with the
    // digits the column's engine shows (shownCellText); copies take the value itself.
    std::string shownText(const DBValue &value, int column) const;
};

} // namespace pelmar::app
