// CompactStream: ClickHouse's JSONCompact reply read piece by piece as the body arrives. Rows go
// straight into the result as each one is complete, so memory holds the rows kept and one row in
// flight; the reader says when it has read enough (one row past the cap) so that the request can
// end there. A reply that is cut, breaks off into the server's "Code: ..." text (an error after
// the first block), nests deeper than its bound or has rows of the wrong width is an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/query/database_error.h"
#include "core/query/query_result.h"
#include "core/session/session_error.h"
#include "drivers/remote/json_scan.h"

namespace pelmar {

class CompactStream {
public:
    // One row, or one value outside "data", may not be larger.
    static constexpr std::size_t largestPiece = std::size_t(1) << 30;

    CompactStream(std::string_view statement, std::optional<std::size_t> maxRows);

    // The next piece of the body. False once the reader needs no more: one row past the cap has
    // arrived, or the reply has failed and the text after the failure is gathered.
    bool feed(std::string_view piece);
    // The result once the body has ended or feed() answered false. An empty body is "OK".
    SessionResult<QueryResult> finish();

    // For a reader that hands rows on as they arrive: the columns once "meta" is read, and the
    // rows complete so far, which leave the result.
    const std::vector<ResultColumn> *columns() const { return m_sawMeta ? &m_result.columns : nullptr; }
    ResultRows takeRows() { return std::exchange(m_result.rows, ResultRows()); }

private:
    enum class Phase { start, key, colon, value, afterValue, rowOrEnd, row, commaOrEnd, end };
    enum class Step { advanced, needMore, failed };
    enum class CellKind { numeric, temporal, text };

    void run();
    Step stepTopLevel();
    Step readRow();
    Step valueEnd(std::size_t from, std::size_t &end);
    bool readColumns(std::string_view meta);
    void fail(std::optional<SessionError> reason = std::nullopt);
    void compact();

    QueryResult m_result;
    std::optional<std::size_t> m_cap;
    std::vector<CellKind> m_kinds;
    std::string m_buffer;
    std::size_t m_at = 0;
    Phase m_phase = Phase::start;
    std::string m_key;
    bool m_sawMeta = false;
    bool m_sawText = false;
    std::size_t m_rowsSeen = 0;
    // A piece that did not complete at this buffer size is tried again once the buffer has grown
    // enough, so that one large row costs linear time.
    std::size_t m_retryAt = 0;
    bool m_ended = false;
    bool m_failed = false;
    std::size_t m_failedAt = 0;
    std::optional<SessionError> m_reason;
    // Cells of the row being read: kind, then the payload's place in m_buffer or in m_decoded.
    struct Cell {
        DBValueKind kind;
        bool decoded;
        std::size_t offset;
        std::size_t size;
    };
    std::vector<Cell> m_cells;
    std::string m_decoded;
};

// The error of a ClickHouse error text (an error reply's body, or what followed a broken-off
// reply): the "Code: N" number as its code, the message without the version suffix and without
// every "DB::Exception: ".
DatabaseError clickHouseError(std::string_view text);

} // namespace pelmar
