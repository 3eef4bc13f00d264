// BoundedRows: a sink that keeps a statement's rows as they arrive within two bounds, a count of
// rows and the bytes of their values, so that what is held never grows with what the server
// sends. The first row past either bound fails the sink, which ends the read there; kept() then
// answers the rows before it, marked truncated, instead of that failure. A further row set
// replaces the one kept, as the result of a text is its last row set.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/session/row_sink.h"

namespace pelmar {

// The bytes of values a table tab's page keeps unless told otherwise.
inline constexpr std::size_t tablePageByteBound = std::size_t(256) << 20;

class BoundedRows final : public RowSink {
public:
    BoundedRows(std::size_t rows, std::size_t bytes) : m_rows(rows), m_bytes(bytes) {}

    Result<void, Error> columns(const std::vector<ResultColumn> &names) override;
    Result<void, Error> rows(const ResultRows &batch) override;

    // The read's outcome with the rows kept (`sql` its statement): its own failure, unless it is
    // the sink's at a bound; then what the read had, marked truncated.
    SessionResult<QueryResult> kept(SessionResult<QueryResult> outcome, std::string_view sql);

private:
    const std::size_t m_rows;
    const std::size_t m_bytes;
    std::vector<ResultColumn> m_columns;
    bool m_sawColumns = false;
    ResultRows m_kept;
    std::size_t m_held = 0;
    bool m_cut = false;
};

} // namespace pelmar
