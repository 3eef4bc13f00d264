// StreamedRowSets: the row sets of a reply handed to a sink as the reply is read, for the HTTP
// executors whose one reply carries a statement's rows (streamedReply below reads such a JSON
// reply). Each set's columns go on with its first
// batch, so that what a column holds can be judged from the rows of that batch; then its rows in
// batches of RowSinkFeed's size. A cap counts the rows of each set alone, as execute() caps each
// entry and as a grid keeps only the set it shows (each set replaces the one before): the read
// ends at the first row past it in any set, marked cut, so that the rows shown are always those
// of the set the read ended in, the last one or the one the cap cut.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/query/query_result.h"
#include "core/session/row_sink.h"
#include "core/session/statement_stop.h"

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
    // The rows of the set begun.
    std::size_t m_setRows = 0;
    bool m_cut = false;
    std::optional<std::vector<ResultColumn>> m_lastColumns;
};

class JSONReplyStream;

// Where a JSON reply keeps a statement's rows (JSONReplyStream's rows path names the way down)
// and how its parts read: the depths of an entry, of the object holding the columns beside the
// rows, and of the rows array; the member that holds the columns, and the entry's member whose
// value (as its JSON text) says it succeeded.
struct ReplyShape {
    std::string engine;
    std::size_t entryLevel = 0;
    std::size_t columnsLevel = 0;
    std::size_t rowsLevel = 0;
    std::string columnsKey;
    std::string verdictKey;
    std::string verdictOK;
    // Only the reply's first entry is the statement's; else every entry is a row set of its own.
    bool firstEntryOnly = false;
    // Whether a columns value describes columns; the columns of it from a set's first batch.
    std::function<bool(const Json &columns)> usable;
    std::function<std::vector<ResultColumn>(const Json &columns, const ResultRows &firstBatch)> columns;
    std::function<DBValue(const Json &cell)> cell;
};

// The request of a streamed statement: `prepare` sets the reader up before the reply comes, and
// `abandon` ends the request where it is. It answers the statement's result as the reply's kept
// document (its rows taken out) gives it, or the reply's failure.
using StreamedRequest = std::function<SessionResult<QueryResult>(
    const std::function<void(JSONReplyStream &)> &prepare, const std::atomic<bool> *abandon)>;

// A statement whose reply's rows go to `sink` as the reply comes (StreamedRowSets, at most
// `maxRows`), `stop` abandoning the request. An entry whose verdict, after its rows, says it
// failed fails the statement, as the request's own failure does; rows before their columns, or a
// row that is no list, are a protocol violation. The result keeps the columns handed on.
SessionResult<QueryResult> streamedReply(RowSink &sink, std::optional<std::size_t> maxRows, StatementStop *stop,
                                         const ReplyShape &shape, const StreamedRequest &request);

} // namespace pelmar
