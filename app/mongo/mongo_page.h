// The rules of a MongoDB window that need no Qt: a page of documents made ready for the grid (the
// column union in order of first appearance, each cell typed from its display text, absent fields
// marked), the header's sort read from the sort text and written back from a header click, and
// the name and danger of a command as the server will read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/grid/grid_data_provider.h"
#include "core/document/document_row.h"
#include "core/query/db_value.h"

namespace pelmar::app {

struct MongoPage {
    std::vector<DocumentRow> documents;
    std::vector<std::string> columns;
    // Row-major, one per document and column.
    std::vector<DBValue> cells;
    std::vector<bool> missing;

    std::size_t index(std::size_t row, std::size_t column) const { return row * columns.size() + column; }
};

// Every field name of the documents, in order of first appearance.
std::vector<std::string> columnUnion(const std::vector<DocumentRow> &documents);
// A field's display text (one line, shell notation, cut at 300 characters) as a cell: json for a
// sub-document or array, a number, a string without its quotes, null, a boolean, else the text.
DBValue cellValue(const std::string &fieldText);
MongoPage makePage(std::vector<DocumentRow> documents);

// The header's sort: a strict JSON object of one member, descending only for an integral value
// below 0; none for anything else.
std::optional<GridSort> gridSortOf(std::string_view sortText);
// The sort text of a header click: { "name": 1 } or { "name": -1 }, the name escaped.
std::string sortTextFor(const GridSort &sort);

// The sort a page is fetched with: the typed one with "_id" added last as the tie-breaker, so
// that pages taken one after the other never repeat or skip a document; text the reader refuses
// goes on unchanged (the session reports it).
std::string pagedSort(std::string_view sortText);

// The danger text of a command that can drop or empty data; none for the others.
std::optional<std::string> commandDanger(std::string_view command);

} // namespace pelmar::app
