// TypeChange: which column type changes of a design may lose data. A kept column whose type
// changes is converted by the server (PostgreSQL's TYPE … USING, MySQL's MODIFY and CHANGE), and a
// conversion to a narrower type rounds, truncates or refuses values. Only changes known to widen
// (a larger integer, more digits, a longer text, any text on PostgreSQL) count as safe; every other
// change counts as one that may lose data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/ddl/table_design.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

struct LossyTypeChange {
    std::string column; // its name in the design
    std::string from;
    std::string to;

    bool operator==(const LossyTypeChange &) const = default;
};

struct TypeChange {
    // Every value of `from` survives the conversion to `to` unchanged on the flavour.
    static bool widens(std::string_view from, std::string_view to, SQLFlavor flavor);
    // The kept columns (matched by originalName) whose type changes in a way that may lose data;
    // none on SQLite, whose columns keep any value whatever their declared type.
    static std::vector<LossyTypeChange> lossyChanges(const TableDesign &original, const TableDesign &design,
                                                     SQLFlavor flavor);
};

} // namespace pelmar
