// Rows leaving the grid as text: tab-separated (with or without a header line), CSV, and JSON.
// Every form reads the cells through the provider's value(), so a copy is what the grid shows,
// staged edits included. Number texts go into JSON verbatim when they are JSON numbers, so big
// integers and long decimals stay exact; bytes go out as hex and text is always valid UTF-8.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/grid/grid_data_provider.h"

namespace pelmar::app {

std::string tabSeparatedText(const GridDataProvider &provider, const std::set<int> &rows, bool includeHeaders);
std::string csvText(const GridDataProvider &provider, const std::set<int> &rows);

// One row as a JSON object: column name -> the value's JSON text (a later column of the same
// name replaces an earlier one); the map keeps the keys sorted.
std::map<std::string, std::string> jsonObject(const GridDataProvider &provider, int row);
// An array of the rows' objects, pretty-printed with two spaces, keys sorted, "/" unescaped.
std::string jsonText(const GridDataProvider &provider, const std::set<int> &rows);

namespace rowcopy {
// One CSV record with "," and a closing CR LF; absent values give empty fields.
std::string csvLine(const std::vector<std::optional<std::string>> &fields);
// The JSON text of one cell value.
std::string jsonValue(const DBValue &value);
// `text` re-indented at `indent` levels with sorted keys, numbers kept verbatim; absent when it
// is not one JSON value.
std::optional<std::string> normalizedJSON(std::string_view text, int indent);
} // namespace rowcopy

} // namespace pelmar::app
