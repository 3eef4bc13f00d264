// The Cloudflare D1 raw query executor.
#include "drivers/d1/d1_executor.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/unicode.h"
#include "core/session/transaction_runner.h"
#include "core/sql/sql_dialect.h"
#include "core/sqltext/sql_splitter.h"
#include "drivers/remote/json_cells.h"
#include "drivers/remote/json_reply_stream.h"
#include "drivers/remote/streamed_row_sets.h"

namespace pelmar {

namespace {

// Gives a pointer into `object`, valid only while that object lives, or null when `object` is no
// JSON object or lacks the key. Callers can therefore chain lookups through a malformed reply with
// one null test for each step and no exception. A key that is present with a JSON null still gives
// a non-null pointer.
const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Where a streamed reply's parts sit: {"result": [{"results": {"columns": [...], "rows": [...]},
// "success": true, ...}, ...], "errors": [...], "success": true}; each entry is a row set.
const ReplyShape &replyShape()
{
    // Built once, at the first call, and shared by all streamed reads; its functions capture
    // nothing, so they hold no state of a particular request.
    static const ReplyShape shape{
        "Cloudflare D1", 2, 3, 4, "columns", "success", "true", false,
        [](const Json &names) {
            // The same test as in makeResult(): a non-empty array of strings only. columnsOf()
            // relies on it, since it reads each name as a string and the JSON library throws on
            // another type.
            bool texts = names.is_array() && !names.empty();
            for (const auto &name : names)
                texts = texts && name.is_string();
            return texts;
        },
        [](const Json &names, const ResultRows &rows) { return D1Executor::columnsOf(names, rows); },
        [](const Json &cell) { return jsonCellValue(cell); }};
    return shape;
}

// Whether D1 would run more than `most` statements of `sql`, cut as the SQL tools cut SQLite's
// text. Statements are parted by semicolons, so a text with fewer than `most` of them holds at
// most `most` statements and need not be cut.
bool holdsMoreStatementsThan(std::string_view sql, std::size_t most)
{
    // Semicolons inside literals or comments are counted too, so this count can only be too high
    // and never lets a longer text through. With `most` at 3, "a;b;c" has two semicolons and
    // passes at once; "a;b;c;" has three and goes to the splitter, which alone decides.
    if (static_cast<std::size_t>(std::count(sql.begin(), sql.end(), ';')) < most)
        return false;
    const SQLSplitter splitter{SQLFlavor::sqlite, SQLDialect(SQLFlavor::sqlite).textRules()};
    return splitter.split(toUTF16(sql)).size() > most;
}

} // namespace

// Takes its arguments as they are: `endpoint` is the complete request address. The checks and the
// encoding of the identifiers are in create().
D1Executor::D1Executor(std::string endpoint, std::string token, HTTPTransport transport)
    : m_endpoint(std::move(endpoint)), m_token(std::move(token)), m_transport(std::move(transport))
{
}

SessionResult<std::shared_ptr<D1Executor>> D1Executor::create(const std::string &account, const std::string &database,
                                                              const std::optional<std::string> &token, Service service)
{
    // Trimmed before the test for emptiness, so an identifier made of spaces alone is refused like
    // a missing one.
    const std::string accountID = trimmedSpaces(account);
    const std::string databaseID = trimmedSpaces(database);
    if (accountID.empty() || databaseID.empty())
        return unexpected(SessionError(ConnectionError::unsupported("account e database di Cloudflare D1")));
    if (!token || token->empty())
        return unexpected(SessionError(ConnectionError::missingPassword()));
    // The identifiers are path components: encoded, they can never reach another path.
    std::string endpoint = service.origin + "/client/v4/accounts/" + percentEncoded(accountID) + "/d1/database/" +
                           percentEncoded(databaseID) + "/raw";
    return std::make_shared<D1Executor>(std::move(endpoint), *token, std::move(service.transport));
}

// Joins the "message" of each entry in "errors" with line breaks and skips entries without one:
// messages "a" and "b" give "a\nb". No value means that the reply has no "errors" array, and
// post() then falls back to the HTTP status.
std::optional<std::string> D1Executor::errorText(const Json &reply)
{
    const Json *errors = member(reply, "errors");
    if (!errors || !errors->is_array())
        return std::nullopt;
    std::string text;
    for (const auto &error : *errors) {
        const auto message = stringMember(error, "message");
        if (!message)
            continue;
        if (!text.empty())
            text += '\n';
        text += *message;
    }
    return text;
}

SessionResult<Json> D1Executor::post(std::string_view sql, const HTTPTransport &transport,
                                     std::optional<std::size_t> maxRows, bool stopAtCap,
                                     const std::function<void(JSONReplyStream &)> &prepare,
                                     const std::atomic<bool> *abandon) const
{
    // D1 runs and keeps every statement of the text before it answers, with an entry each: a text
    // whose entries the reply's reader would not take is refused before it is sent, rather than
    // run and then read as a broken reply.
    if (holdsMoreStatementsThan(sql, JSONReplyStream::mostEntries))
        return unexpected(tooManyStatementsForOneReply(JSONReplyStream::mostEntries));
    JSONReplyStream reply("Cloudflare D1", {"result", "", "results", "rows"}, maxRows, stopAtCap);
    if (prepare)
        prepare(reply);
    // Filled in place of `reply` when the status is not 200; the two are never both read below.
    std::string errorBody;
    auto status =
        streamRequest(transport, m_endpoint, {"Content-Type: application/json", "Authorization: Bearer " + m_token},
                      compactText(Json{{"sql", std::string(sql)}}),
                      okBodyReader([&](std::string_view piece) { return reply.feed(piece); }, errorBody), abandon);
    // A request that failed in transport has no HTTP status to judge, so its error leaves here,
    // apart from the errors D1 itself reports.
    if (!status)
        return unexpected(status.error());
    // Stays a JSON null unless an object was read. The lookups below then find nothing, and a body
    // that is no object ends as a plain "HTTP 502" or the like.
    Json object;
    if (*status == 200) {
        auto parsed = reply.finish();
        if (!parsed)
            return unexpected(parsed.error());
        if (parsed->is_object())
            object = std::move(*parsed);
        const Json *success = member(object, "success");
        // The flag follows the entries: a read that ended at the cap has not reached it, but rows
        // only come in a reply that succeeded.
        const bool succeeded = success ? success->is_boolean() && success->get<bool>() : reply.endedAtCap();
        // Status 200 alone is no success: a reply whose "success" is false or not a boolean falls
        // through to the error text below, as one with another status does.
        if (object.is_object() && succeeded) {
            const Json *result = member(object, "result");
            // A successful reply without a "result" array counts as one with no entries, which the
            // callers turn into a plain "OK".
            return result && result->is_array() ? *result : Json::array();
        }
    } else if (auto parsed = parsedBody(errorBody); parsed && parsed->is_object()) {
        object = std::move(*parsed);
    }
    // Both errors below use this text, so the token is taken out once, before either is built.
    const std::string text = withoutSecret(errorText(object).value_or(fmt::format("HTTP {}", *status)), m_token);
    // A refused token or permission gets its own kind of error, so that callers can tell it from a
    // statement that failed; everything else becomes a database error.
    if (*status == 401 || *status == 403)
        return unexpected(SessionError(ConnectionError::authentication(text)));
    DatabaseError error;
    error.message = text;
    return unexpected(SessionError(std::move(error)));
}

// Turns one reply entry into a result, keeping at most `maxRows` rows. post() leaves one row past
// the cap in the entry, and that row is how truncation shows: with a cap of 100 the entry holds up
// to 101 rows, 100 are kept and 101 > 100 sets isTruncated. A cap of 0 keeps the columns and no
// rows.
QueryResult D1Executor::makeResult(const Json &entry, std::string_view statement, std::optional<std::size_t> maxRows)
{
    QueryResult result;
    result.statement = std::string(statement);
    std::optional<std::int64_t> changes;
    if (const Json *meta = member(entry, "meta"))
        if (const Json *count = member(*meta, "changes"); count && count->is_number())
            changes = count->get<std::int64_t>();
    const Json *results = member(entry, "results");
    const Json *columns = results ? member(*results, "columns") : nullptr;
    bool texts = columns && columns->is_array() && !columns->empty();
    if (texts)
        for (const auto &name : *columns)
            texts = texts && name.is_string();
    // Without usable column names the entry is read as a statement that returns no rows; only such
    // a result carries the count of changes, which stays unset when "meta" gave none.
    if (!texts) {
        result.affectedRows = changes;
        result.commandTag = "OK";
        return result;
    }
    const Json *rows = member(*results, "rows");
    // One row that is not an array discards the whole set, leaving the columns with zero rows,
    // because the loop below takes each row's elements as its cells in column order.
    bool rowArrays = rows && rows->is_array();
    if (rowArrays)
        for (const auto &row : *rows)
            rowArrays = rowArrays && row.is_array();
    const std::size_t total = rowArrays ? rows->size() : 0;
    const std::size_t kept = maxRows ? std::min(total, *maxRows) : total;
    // One buffer for all rows: clear() empties it without giving up its memory.
    std::vector<DBValue> cells;
    for (std::size_t r = 0; r < kept; ++r) {
        cells.clear();
        for (const auto &cell : (*rows)[r])
            cells.push_back(jsonCellValue(cell));
        result.rows.push_back(std::span<const DBValue>(cells.data(), cells.size()));
    }
    // Comes after the rows are filled, since the numeric flags are judged from the rows kept; with
    // a cap of 0 no column is numeric.
    result.columns = columnsOf(*columns, result.rows);
    result.isTruncated = total > kept;
    return result;
}

std::vector<ResultColumn> D1Executor::columnsOf(const Json &names, const ResultRows &rows)
{
    // Every column starts as numeric if there are rows and loses the flag at its first value that
    // is neither number nor NULL. Rows (1, "a") and (NULL, 2) leave the first column numeric and
    // the second not; a column of NULLs alone stays numeric.
    std::vector<bool> numeric(names.size(), !rows.empty());
    for (const ResultRow row : rows)
        for (std::size_t c = 0; c < row.size() && c < numeric.size(); ++c)
            if (!row[c].isNull() && !row[c].isNumber())
                numeric[c] = false;
    std::vector<ResultColumn> columns;
    for (std::size_t c = 0; c < names.size(); ++c) {
        ResultColumn column;
        column.name = names[c].get<std::string>();
        column.isNumeric = numeric[c];
        columns.push_back(std::move(column));
    }
    return columns;
}

SessionResult<QueryResult> D1Executor::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return run(sql, maxRows, m_transport);
}

SessionResult<QueryResult> D1Executor::executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                         StatementStop &stop)
{
    // The flag travels through run() and post() to the HTTP request, which ends when it is set.
    return abandonedByStop(&stop, [&](const std::atomic<bool> *abandon) { return run(sql, maxRows, m_transport, abandon); });
}

SessionResult<QueryResult> D1Executor::executeStreaming(std::string_view sql, RowSink &sink)
{
    return streamed(sql, sink, std::nullopt, nullptr);
}

// The last parameter has no name because it changes nothing here: a read-only statement is sent by
// the same request.
SessionResult<QueryResult> D1Executor::executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                                 std::optional<std::size_t> maxRows,
                                                                 StatementStop &stop, bool)
{
    return streamed(sql, sink, maxRows, &stop);
}

SessionResult<QueryResult> D1Executor::streamed(std::string_view sql, RowSink &sink,
                                                std::optional<std::size_t> maxRows, StatementStop *stop) const
{
    return streamedReply(sink, maxRows, stop, replyShape(),
                         [&](const auto &prepare, const std::atomic<bool> *abandon) -> SessionResult<QueryResult> {
                             // No cap is given to post(): in a streamed read `maxRows` goes to
                             // streamedReply() together with the sink, and `prepare` connects the
                             // reader to them.
                             auto entries = post(sql, streamedTransport(m_transport), std::nullopt, false, prepare,
                                                 abandon);
                             if (!entries)
                                 return unexpected(entries.error());
                             // The rows have gone to the sink, so the cap of 0 makes a result that
                             // only describes the last entry: its columns, or its count of
                             // changes.
                             if (!entries->empty())
                                 return makeResult(entries->back(), sql, 0);
                             QueryResult result;
                             result.statement = std::string(sql);
                             result.commandTag = "OK";
                             return result;
                         });
}

SessionResult<void> D1Executor::ping()
{
    // run() takes the transport as a parameter for this call, which must use the bounded one in
    // place of the executor's own.
    return boundedPing(m_transport, [this](const HTTPTransport &bounded) { return run("SELECT 1", 1, bounded); });
}

SessionResult<QueryResult> D1Executor::run(std::string_view sql, std::optional<std::size_t> maxRows,
                                           const HTTPTransport &transport, const std::atomic<bool> *abandon) const
{
    // Reading stops at the cap, so the last entry here may belong to an earlier statement: with a
    // cap of 100 and a first SELECT of 500 rows, the request ends at row 101 and that SELECT makes
    // the result.
    auto entries = post(sql, transport, maxRows, true, {}, abandon);
    if (!entries)
        return unexpected(entries.error());
    // Must come before back(), which is undefined on an empty array.
    if (entries->empty()) {
        QueryResult result;
        result.statement = std::string(sql);
        result.commandTag = "OK";
        return result;
    }
    // Checked before makeResult() builds any cell; exactly resultColumnLimit columns still pass.
    const Json *results = member(entries->back(), "results");
    if (const Json *columns = results ? member(*results, "columns") : nullptr;
        columns && columns->is_array() && columns->size() > resultColumnLimit)
        return unexpected(SessionError(ConnectionError::protocolViolation(columnsRefusedMessage(columns->size()))));
    return makeResult(entries->back(), sql, maxRows);
}

SessionResult<void> D1Executor::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &verify)
{
    // The unit is one request: its statements are gathered first, and a unit of more items than
    // the reply may answer is refused as soon as the one past the bound is taken; post() counts
    // the statements of the text it sends, an item holding several among them.
    auto gathered = gatheredStatements(next, JSONReplyStream::mostEntries);
    if (!gathered)
        return unexpected(std::move(gathered).error());
    const std::vector<std::string> &statements = *gathered;
    std::string text;
    for (const auto &statement : statements) {
        // Each statement ends in exactly one added or existing semicolon: "UPDATE a" and "DELETE
        // b;" become "UPDATE a;\nDELETE b;".
        if (!text.empty())
            text += '\n';
        text += statement;
        if (!statement.ends_with(';'))
            text += ';';
    }
    auto entries = post(text);
    if (!entries)
        return unexpected(entries.error());
    // Without a check the success reported by post() is enough, and no result is built.
    if (!verify)
        return {};
    // The first refusal is returned and later statements are not checked. Each result has a cap of
    // 0, so the check sees columns and changes but no cells; a statement that returned rows shows
    // as truncated, since post() kept one row of it.
    for (std::size_t i = 0; i < statements.size() && i < entries->size(); ++i)
        if (auto checked = verify(statements[i], makeResult((*entries)[i], statements[i], 0)); !checked)
            return checked;
    return {};
}

} // namespace pelmar
