// The row sets of a reply handed on in batches as they are read.
#include "drivers/remote/streamed_row_sets.h"

namespace pelmar {

void StreamedRowSets::begin(Columns columns)
{
    if (m_open)
        end();
    m_columns = std::move(columns);
    m_open = true;
    m_columnsSent = false;
}

bool StreamedRowSets::add(const std::vector<DBValue> &cells)
{
    if (!m_open || m_feed.failure())
        return false;
    if (m_cap && m_total >= *m_cap) {
        m_cut = true;
        handOn();
        return false;
    }
    ++m_total;
    m_batch.push_back(std::span<const DBValue>(cells.data(), cells.size()));
    for (const DBValue &cell : cells)
        m_batchBytes += cell.payload().size();
    if (m_batch.size() < RowSinkFeed::batchRows && m_batchBytes < RowSinkFeed::batchBytes)
        return true;
    return handOn();
}

bool StreamedRowSets::end()
{
    if (!m_open)
        return !m_feed.failure();
    const bool sent = handOn();
    m_open = false;
    return sent;
}

bool StreamedRowSets::handOn()
{
    if (!m_columnsSent) {
        m_columnsSent = true;
        m_lastColumns = m_columns(m_batch);
        // The first set's columns open the statement's rows; each further set is a row set of
        // its own, as a procedure's further results are.
        if (std::exchange(m_anySetSent, true))
            m_feed.nextRowSet(*m_lastColumns);
        else
            m_feed.columns(*m_lastColumns);
    }
    m_handedRows = m_handedRows || !m_batch.empty();
    m_feed.rows(m_batch);
    m_batch.clear();
    m_batchBytes = 0;
    return !m_feed.failure();
}

} // namespace pelmar
