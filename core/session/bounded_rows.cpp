// The rows of a read kept within a count and a size.
#include "core/session/bounded_rows.h"

#include <algorithm>
#include <span>
#include <string>

namespace pelmar {

Result<void, Error> BoundedRows::columns(const std::vector<ResultColumn> &names)
{
    // Each row set replaces the one before, as a statement's result is its last row set: the rows
    // kept are always those of the columns kept.
    m_columns = names;
    m_sawColumns = true;
    m_kept = ResultRows();
    m_held = 0;
    return {};
}

Result<void, Error> BoundedRows::rows(const ResultRows &batch)
{
    for (const ResultRow row : batch) {
        std::size_t size = 0;
        for (const DBValue &cell : row)
            size += cell.payload().size();
        if (m_kept.size() >= m_rows || size > m_bytes - std::min(m_held, m_bytes)) {
            m_cut = true;
            return unexpected(Error("cut"));
        }
        m_held += size;
        m_kept.push_back(std::span<const DBValue>(row.begin(), row.end()));
    }
    return {};
}

SessionResult<QueryResult> BoundedRows::kept(SessionResult<QueryResult> outcome, std::string_view sql)
{
    if (!outcome && !m_cut)
        return outcome;
    QueryResult read = outcome ? std::move(outcome).value() : QueryResult();
    read.statement = std::string(sql);
    if (m_sawColumns)
        read.columns = std::move(m_columns);
    read.rows = std::move(m_kept);
    read.isTruncated = read.isTruncated || m_cut;
    return read;
}

} // namespace pelmar
