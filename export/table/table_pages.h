// forEachTablePage: reads every row of one table or view once, a page at a time, in the one
// way its engine and key allow without overlap: a server-side cursor on PostgreSQL, keyset
// pages on the whole primary key elsewhere, for tables without a key a HANDLER scan on MySQL
// and the rowid on SQLite, one streaming statement for MySQL views, and a total order on every
// column where nothing better exists.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "export/table/table_exporter.h"

namespace pelmar {

struct TablePage {
    const std::vector<std::string> &columns;
    // Each row's values in `columns` order.
    std::vector<std::span<const DBValue>> rows;
};

using PageHandler = std::function<Result<void, ExportError>(const TablePage &page)>;

struct PagesRead {
    // Others wrote to the relation while it was read: its rows are those met along the way.
    bool changedWhileRead = false;
};

// Calls `handler` for every page with rows, and once with no rows for an empty relation; the
// cancel flag is read before the first read and after every page. The rows handed over are then
// checked against the server's count.
Result<PagesRead, ExportError> forEachTablePage(SQLSession &session, const DBObjectRef &table,
                                                const TableStructure &structure, std::int64_t batchSize,
                                                ExportProgress &progress, const PageHandler &handler);

} // namespace pelmar
