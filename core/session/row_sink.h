// RowSink: where a statement's rows go as they arrive, for a caller that writes them out instead
// of keeping them (the command-line tool's CSV and JSON), so that memory stays flat whatever the
// size of the result.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/query/query_result.h"
#include "core/session/session_error.h"

namespace pelmar {

class RowSink {
public:
    virtual ~RowSink() = default;

    // The columns of the row set, once, before any of its rows (also when it has none). A
    // statement that brings several row sets (a stored procedure's) calls it again before each
    // further one.
    virtual Result<void, Error> columns(const std::vector<ResultColumn> &columns) = 0;
    // The next rows, in order; they are freed once the call returns.
    virtual Result<void, Error> rows(const ResultRows &rows) = 0;
};

// What a session keeps while it feeds a sink: the sink's first failure ends the feeding (the
// session stops the statement where it can, else reads the rest of the reply and drops it, so the
// connection stays in step) and becomes the statement's failure.
class RowSinkFeed {
public:
    // How many rows, or bytes of them, a session gathers before it hands them on: enough that
    // the sink's work per call is small beside its rows', few enough that memory stays flat.
    static constexpr std::size_t batchRows = 2048;
    static constexpr std::size_t batchBytes = std::size_t(1) << 20;

    explicit RowSinkFeed(RowSink &sink) : m_sink(sink) {}

    void columns(const std::vector<ResultColumn> &columns)
    {
        if (!m_failure && !m_columnsSent) {
            m_columnsSent = true;
            if (auto sent = m_sink.columns(columns); !sent)
                m_failure = std::move(sent).error();
        }
    }
    // The start of a further row set of the same statement, after the first one's rows.
    void nextRowSet(const std::vector<ResultColumn> &columns)
    {
        if (!m_columnsSent) {
            this->columns(columns);
            return;
        }
        if (!m_failure)
            if (auto sent = m_sink.columns(columns); !sent)
                m_failure = std::move(sent).error();
    }
    void rows(const ResultRows &rows)
    {
        if (!m_failure && !rows.empty())
            if (auto sent = m_sink.rows(rows); !sent)
                m_failure = std::move(sent).error();
    }
    bool columnsSent() const { return m_columnsSent; }
    const std::optional<Error> &failure() const { return m_failure; }

    // The end of a fed statement: what its result still holds (all of it, from a session that
    // kept the rows) goes to the sink, the rows leave the result, and the sink's failure becomes
    // the statement's.
    SessionResult<QueryResult> finish(SessionResult<QueryResult> result)
    {
        if (!result)
            return result;
        if (result->hasColumns()) {
            columns(result->columns);
            rows(result->rows);
        }
        result->rows.clear();
        if (m_failure)
            return unexpected(SessionError(*m_failure));
        return result;
    }

private:
    RowSink &m_sink;
    bool m_columnsSent = false;
    std::optional<Error> m_failure;
};

} // namespace pelmar
