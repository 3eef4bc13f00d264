// StreamedRowSets: the row sets of a reply handed to a sink as the reply is read, for the HTTP
// executors whose one reply carries a statement's rows. Each set's columns go on with its first
// batch, so that what a column holds can be judged from the rows of that batch; then its rows in
// batches of RowSinkFeed's size. A cap counts the rows of every set together: the read ends at
// the first row past it, marked cut.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <optional>
#include <vector>

#include "core/query/query_result.h"
#include "core/session/row_sink.h"

namespace pelmar {

class StreamedRowSets {
public:
    // The columns of a set from the rows of its first batch (none when it has no rows).
    using Columns = std::function<std::vector<ResultColumn>(const ResultRows &firstBatch)>;

    StreamedRowSets(RowSinkFeed &feed, std::optional<std::size_t> maxRows) : m_feed(feed), m_cap(maxRows) {}

    // A new row set begins, ending the one before.
    void begin(Columns columns);
    // One more row of the set begun. False once the read must end: the cap is passed (the row is
    // dropped) or the sink has failed.
    bool add(const std::vector<DBValue> &cells);
    // The set begun ends: its rows still held, or its columns alone, go on. False when the sink
    // has failed.
    bool end();

    // The read ended at the cap with rows left.
    bool cut() const { return m_cut; }
    // Rows went on to the sink (those of a set that then failed are no result).
    bool handedRows() const { return m_handedRows; }
    // The columns of the last set that went on; none before any did.
    const std::optional<std::vector<ResultColumn>> &lastColumns() const { return m_lastColumns; }

private:
    bool handOn();

    RowSinkFeed &m_feed;
    const std::optional<std::size_t> m_cap;
    Columns m_columns;
    bool m_open = false;
    bool m_columnsSent = false;
    bool m_anySetSent = false;
    ResultRows m_batch;
    std::size_t m_batchBytes = 0;
    std::size_t m_total = 0;
    bool m_cut = false;
    bool m_handedRows = false;
    std::optional<std::vector<ResultColumn>> m_lastColumns;
};

} // namespace pelmar
