// The default bounded read of the statement executors: a stream into a sink that keeps the rows
// within the bounds and ends the read once they are passed.
#include "drivers/remote/sql_executor.h"

#include "core/session/bounded_rows.h"

namespace pelmar {

SessionResult<QueryResult> streamedWithin(SQLExecutor &executor, std::string_view sql, const ReadBounds &bounds)
{
    BoundedRows sink(bounds.rows, bounds.bytes);
    return sink.kept(executor.executeStreaming(sql, sink), sql);
}

} // namespace pelmar
