// Builders of small table designs for the DDL tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/ddl/table_design.h"

namespace pelmar::test {

// An existing column (originalName = name), nullable unless said otherwise.
inline TableDesign::Column column(const std::string &name, const std::string &type, bool nullable = true,
                                  std::optional<std::string> defaultValue = std::nullopt, bool key = false,
                                  bool autoIncrement = false, std::optional<std::string> comment = std::nullopt)
{
    // The name is passed twice, first as the original and then as the current one. A test that
    // changes only the current name gets a rename.
    return TableDesign::Column(name, name, type, nullable, std::move(defaultValue), key, autoIncrement,
                               std::move(comment));
}

// A column the editor added (no originalName).
inline TableDesign::Column newColumn(const std::string &name, const std::string &type, bool nullable = true,
                                     std::optional<std::string> defaultValue = std::nullopt, bool key = false,
                                     bool autoIncrement = false)
{
    return TableDesign::Column(std::nullopt, name, type, nullable, std::move(defaultValue), key, autoIncrement,
                               std::nullopt);
}

// Builds a table whose original and current names agree, with no indexes, foreign keys or comment.
// Tests add what they need afterwards.
inline TableDesign existing(std::optional<std::string> schema, const std::string &name,
                            std::vector<TableDesign::Column> columns)
{
    return TableDesign(std::move(schema), name, name, std::move(columns), {}, {}, std::nullopt);
}

// Looks up by current name, so a renamed column is found only under its new name. The pointer
// refers into design.columns, and adding or erasing columns can invalidate it.
inline TableDesign::Column *find(TableDesign &design, const std::string &name)
{
    for (TableDesign::Column &c : design.columns)
        if (c.name == name)
            return &c;
    // Callers that dereference the result at once must name a column the design has.
    return nullptr;
}

} // namespace pelmar::test
