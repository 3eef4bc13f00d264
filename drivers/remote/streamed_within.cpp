// The default bounded read of the statement executors: a stream into a sink that keeps the rows
// within the bounds and ends the read once they are passed.
#include "drivers/remote/sql_executor.h"

#include "core/session/row_sink.h"

namespace pelmar {

namespace {

// Its failure ends the read at the first row past the bounds; `cut` tells that failure from the
// executor's own.
struct BoundedSink final : RowSink {
    explicit BoundedSink(const ReadBounds &bounds) : bounds(bounds) {}

    Result<void, Error> columns(const std::vector<ResultColumn> &names) override
    {
        if (!sawColumns)
            columnsSeen = names;
        sawColumns = true;
        return {};
    }
    Result<void, Error> rows(const ResultRows &batch) override
    {
        for (const ResultRow row : batch) {
            std::size_t size = 0;
            for (const DBValue &cell : row)
                size += cell.payload().size();
            if (kept.size() >= bounds.rows || size > bounds.bytes - std::min(bytes, bounds.bytes)) {
                cut = true;
                return unexpected(Error("cut"));
            }
            bytes += size;
            kept.push_back(std::span<const DBValue>(row.begin(), row.end()));
        }
        return {};
    }

    const ReadBounds bounds;
    std::vector<ResultColumn> columnsSeen;
    bool sawColumns = false;
    ResultRows kept;
    std::size_t bytes = 0;
    bool cut = false;
};

} // namespace

SessionResult<QueryResult> streamedWithin(SQLExecutor &executor, std::string_view sql, const ReadBounds &bounds)
{
    BoundedSink sink(bounds);
    auto result = executor.executeStreaming(sql, sink);
    if (!result && !sink.cut)
        return result;
    QueryResult read = result ? std::move(result).value() : QueryResult();
    read.statement = std::string(sql);
    if (sink.sawColumns)
        read.columns = std::move(sink.columnsSeen);
    read.rows = std::move(sink.kept);
    read.isTruncated = sink.cut;
    return read;
}

} // namespace pelmar
