// The row sets of a reply handed on in batches as they are read.
#include "drivers/remote/streamed_row_sets.h"

#include <fmt/format.h>

#include "drivers/remote/cloud_http.h"
#include "drivers/remote/json_reply_stream.h"
#include "drivers/remote/json_scan.h"

namespace pelmar {

void StreamedRowSets::begin(Columns columns)
{
    if (m_open)
        end();
    m_columns = std::move(columns);
    m_open = true;
    m_columnsSent = false;
    m_setRows = 0;
}

bool StreamedRowSets::add(const std::vector<DBValue> &cells)
{
    if (!m_open || m_feed.failure())
        return false;
    if (m_cap && m_setRows >= *m_cap) {
        m_cut = true;
        handOn();
        return false;
    }
    ++m_setRows;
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
    m_feed.rows(m_batch);
    m_batch.clear();
    m_batchBytes = 0;
    return !m_feed.failure();
}

namespace {

// A streamed reply as it comes: each entry's rows go on as a row set once its columns are known;
// an entry whose verdict is not the one of success marks the statement failed, and no row after
// it goes on.
class ReplyRows final : public JSONReplyStream::Watcher {
public:
    ReplyRows(StreamedRowSets &sets, const ReplyShape &shape) : m_sets(sets), m_shape(shape) {}

    bool opened(std::size_t level) override
    {
        if (level == m_shape.entryLevel) {
            ++m_entries;
            m_columns.reset();
            m_begun = false;
        }
        return true;
    }
    bool member(std::size_t level, std::string_view key, std::string_view value) override
    {
        if (!counts())
            return true;
        if (level == m_shape.columnsLevel && key == m_shape.columnsKey) {
            if (const std::size_t count = json_scan::arrayLength(value); count > resultColumnLimit)
                return refuse(columnsRefusedMessage(count));
            if (auto columns = parsedBody(utf8Text(value)); columns && m_shape.usable(*columns))
                m_columns = std::move(*columns);
        }
        if (level == m_shape.entryLevel && key == m_shape.verdictKey && value != m_shape.verdictOK)
            m_failed = true;
        return true;
    }
    bool row(std::string_view text)
    {
        if (!counts() || m_failed)
            return true;
        if (!m_columns)
            return refuse(fmt::format("la risposta di {} porta righe prima delle loro colonne.", m_shape.engine));
        auto row = parsedBody(utf8Text(text));
        if (!row || !row->is_array())
            return refuse(fmt::format("la risposta di {} porta una riga che non è una lista.", m_shape.engine));
        beginSet();
        m_cells.clear();
        for (const auto &cell : *row)
            m_cells.push_back(m_shape.cell(cell));
        return m_sets.add(m_cells);
    }
    bool closed(std::size_t level) override
    {
        // An entry with columns is a row set, also without rows.
        if (counts() && (level == m_shape.rowsLevel || level == m_shape.entryLevel) && m_columns && !m_failed) {
            beginSet();
            return m_sets.end();
        }
        return true;
    }

    bool failed() const { return m_failed; }
    const std::optional<SessionError> &problem() const { return m_problem; }

private:
    bool counts() const { return !m_shape.firstEntryOnly || m_entries == 1; }
    bool refuse(std::string text)
    {
        m_problem = ConnectionError::protocolViolation(std::move(text));
        return false;
    }
    void beginSet()
    {
        if (std::exchange(m_begun, true))
            return;
        m_sets.begin([columns = *m_columns, make = m_shape.columns](const ResultRows &rows) {
            return make(columns, rows);
        });
    }

    StreamedRowSets &m_sets;
    const ReplyShape &m_shape;
    std::size_t m_entries = 0;
    std::optional<Json> m_columns;
    bool m_begun = false;
    bool m_failed = false;
    std::vector<DBValue> m_cells;
    std::optional<SessionError> m_problem;
};

} // namespace

SessionResult<QueryResult> streamedReply(RowSink &sink, std::optional<std::size_t> maxRows, StatementStop *stop,
                                         const ReplyShape &shape, const StreamedRequest &request)
{
    RowSinkFeed feed(sink);
    StreamedRowSets sets(feed, maxRows);
    ReplyRows watcher(sets, shape);
    auto result = abandonedByStop(stop, [&](const std::atomic<bool> *abandon) {
        return request(
            [&](JSONReplyStream &reader) {
                reader.setWatcher(&watcher);
                reader.setRowHandler([&](std::string_view row) { return watcher.row(row); });
            },
            abandon);
    });
    if (feed.failure())
        return unexpected(SessionError(*feed.failure()));
    if (watcher.problem())
        return unexpected(*watcher.problem());
    if (!result)
        return result;
    if (watcher.failed()) {
        DatabaseError error;
        error.message = fmt::format("{} ha risposto che l'istruzione non è riuscita.", shape.engine);
        return unexpected(SessionError(std::move(error)));
    }
    if (result->hasColumns() && sets.lastColumns())
        result->columns = *sets.lastColumns();
    result->isTruncated = sets.cut();
    return feed.finish(std::move(result));
}

} // namespace pelmar
