// SQLAdminSupport helpers and the SQLite value.
#include "core/session/sql_admin_support.h"

namespace pelmar {

std::vector<std::string> SQLAdminSupport::processIDs(const QueryResult &processes,
                                                     const std::vector<std::size_t> &rows) const
{
    std::vector<std::string> ids;
    if (!processIDColumn)
        return ids;
    const auto column = processes.columnIndex(*processIDColumn);
    if (!column)
        return ids;
    for (std::size_t row : rows) {
        if (row >= processes.rows.size() || *column >= processes.rows[row].size())
            continue;
        if (auto text = processes.rows[row][*column].stringValue())
            ids.push_back(std::move(*text));
    }
    return ids;
}

std::optional<std::string> SQLAdminSupport::killStatement(std::string_view processID) const
{
    if (!killProcess)
        return std::nullopt;
    return killProcess(processID);
}

std::optional<std::string> SQLAdminSupport::cancelStatement(std::string_view processID) const
{
    if (!cancelProcess)
        return std::nullopt;
    return cancelProcess(processID);
}

std::optional<std::string> SQLAdminSupport::numericProcessID(std::string_view processID)
{
    if (processID.empty() || processID.size() > 19)
        return std::nullopt;
    for (char c : processID)
        if (c < '0' || c > '9')
            return std::nullopt;
    return std::string(processID);
}

SQLAdminSupport sqliteAdminSupport()
{
    SQLAdminSupport admin;
    admin.databaseSizes = "SELECT 'main' AS db, page_count * page_size AS byte, page_count AS pagine, page_size AS "
                          "dimensione_pagina,\n       freelist_count AS pagine_libere\nFROM pragma_page_count(), "
                          "pragma_page_size(), pragma_freelist_count()";
    admin.serverVariables = "SELECT * FROM pragma_compile_options()";
    return admin;
}

} // namespace pelmar
