// The libSQL pipeline executor.
#include "drivers/libsql/libsql_executor.h"

#include <fmt/format.h>

#include "drivers/common/number_text.h"
#include "drivers/postgres/pg_auth.h"
#include "drivers/remote/json_cells.h"
#include "drivers/remote/json_reply_stream.h"
#include "drivers/remote/streamed_row_sets.h"

namespace pelmar {

namespace {

Json executeRequest(std::string_view sql)
{
    return Json{{"type", "execute"}, {"stmt", {{"sql", std::string(sql)}, {"want_rows", true}}}};
}

const Json closeRequest = Json{{"type", "close"}};

const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string plainText(const Json *value)
{
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return value->get<std::string>();
    return compactText(*value);
}

// Where a streamed reply's parts sit: {"results": [{"type": "ok", "response": {"type":
// "execute", "result": {"cols": [...], "rows": [...], ...}}}, {"type": "ok", "response": {"type":
// "close"}}]}; the first entry is the statement's.
const ReplyShape &replyShape()
{
    static const ReplyShape shape{
        "libSQL", 2, 4, 5, "cols", "type", "\"ok\"", true,
        [](const Json &cols) { return cols.is_array() && !cols.empty(); },
        [](const Json &cols, const ResultRows &rows) { return LibSQLExecutor::columnsOf(cols, rows); },
        [](const Json &cell) { return LibSQLExecutor::cellValue(cell); }};
    return shape;
}

} // namespace

LibSQLExecutor::LibSQLExecutor(std::string pipelineURL, std::optional<std::string> token, HTTPTransport transport)
    : m_url(std::move(pipelineURL)), m_token(std::move(token)), m_transport(std::move(transport))
{
}

SessionResult<std::shared_ptr<LibSQLExecutor>> LibSQLExecutor::create(const std::string &urlText,
                                                                      std::optional<int> port,
                                                                      std::optional<std::string> token, bool tls,
                                                                      std::optional<std::string> caFile)
{
    const auto refused = [&] {
        return unexpected(SessionError(ConnectionError::unsupported(withoutSecret(urlText, token.value_or("")))));
    };
    std::string text = trimmedSpaces(urlText);
    if (text.starts_with("libsql://"))
        text = "https://" + text.substr(9);
    if (text.find("://") == std::string::npos) {
        text = (tls ? "https://" : "http://") + text;
        if (port && *port >= 1)
            text += fmt::format(":{}", *port);
    }
    const auto parts = urlParts(text);
    if (text.empty() || !parts || (parts->scheme != "http" && parts->scheme != "https"))
        return refused();
    const bool plain = parts->scheme == "http";
    // A token never crosses the network in the clear: plain HTTP only to this machine.
    if (plain && token && !isLoopbackHost(parts->host))
        return unexpected(SessionError(ConnectionError::unsupported(
            "libSQL su HTTP senza TLS verso un server remoto con token: usa https:// o attiva TLS nella connessione")));
    while (text.ends_with('/'))
        text.pop_back();
    HTTPTransport transport;
    transport.plainHTTP = plain;
    if (!plain)
        transport.caFile = std::move(caFile);
    return std::make_shared<LibSQLExecutor>(text + "/v2/pipeline", std::move(token), std::move(transport));
}

SessionResult<LibSQLExecutor::Reply> LibSQLExecutor::pipeline(const Json &requests,
                                                              const std::optional<std::string> &baton,
                                                              const HTTPTransport &transport,
                                                              std::optional<std::size_t> maxRows, bool stopAtCap,
                                                              const std::function<void(JSONReplyStream &)> &prepare,
                                                              const std::atomic<bool> *abandon) const
{
    Json body{{"requests", requests}};
    if (baton)
        body["baton"] = *baton;
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (m_token)
        headers.push_back("Authorization: Bearer " + *m_token);
    JSONReplyStream reply("libSQL", {"results", "", "response", "result", "rows"}, maxRows, stopAtCap);
    if (prepare)
        prepare(reply);
    std::string errorBody;
    auto status =
        streamRequest(transport, m_url, std::move(headers), compactText(body),
                      okBodyReader([&](std::string_view piece) { return reply.feed(piece); }, errorBody), abandon);
    if (!status)
        return unexpected(status.error());
    const std::string secret = m_token.value_or("");
    if (*status == 401 || *status == 403)
        return unexpected(SessionError(ConnectionError::authentication(withoutSecret(utf8Text(errorBody), secret))));
    if (*status != 200)
        return unexpected(SessionError(ConnectionError::protocolViolation(withoutSecret(
            fmt::format("HTTP {}: {}", *status, utf8Text(std::string_view(errorBody).substr(0, 300))), secret))));
    auto parsed = reply.finish();
    if (!parsed)
        return unexpected(parsed.error());
    if (!parsed->is_object())
        return unexpected(
            SessionError(ConnectionError::protocolViolation("la risposta di libSQL non è un oggetto JSON.")));
    Reply out;
    if (const Json *results = member(*parsed, "results"); results && results->is_array())
        out.results = *results;
    out.baton = stringMember(*parsed, "baton");
    return out;
}

DBValue LibSQLExecutor::cellValue(const Json &value)
{
    const auto type = stringMember(value, "type");
    const Json *payload = member(value, "value");
    if (type == "integer")
        return DBValue::number(plainText(payload));
    if (type == "float") {
        if (payload && payload->is_number())
            return DBValue::number(numberText(payload->get<double>()));
        return DBValue::number(plainText(payload));
    }
    if (type == "text")
        return DBValue::text(payload && payload->is_string() ? payload->get<std::string>() : std::string());
    if (type == "blob") {
        const auto encoded = stringMember(value, "base64");
        // The server may leave the padding out.
        std::string text = encoded.value_or("");
        while (text.size() % 4 != 0)
            text.push_back('=');
        return DBValue::bytes(std::string_view(pg::base64Decode(text).value_or(std::string())));
    }
    return DBValue::null();
}

SessionResult<QueryResult> LibSQLExecutor::makeResult(const Json &results, std::string_view statement,
                                                      std::optional<std::size_t> maxRows)
{
    if (!results.is_array() || results.empty())
        return unexpected(SessionError(ConnectionError::protocolViolation("libSQL")));
    const Json &first = results.front();
    QueryResult result;
    result.statement = std::string(statement);
    if (stringMember(first, "type") == "error") {
        const Json *error = member(first, "error");
        DatabaseError failure;
        failure.message = error ? stringMember(*error, "message").value_or("libSQL") : "libSQL";
        if (error)
            failure.code = stringMember(*error, "code");
        return unexpected(SessionError(std::move(failure)));
    }
    const Json *response = member(first, "response");
    const Json *body = response ? member(*response, "result") : nullptr;
    if (!body || !body->is_object()) {
        result.commandTag = "OK";
        return result;
    }
    const Json *cols = member(*body, "cols");
    const Json *count = member(*body, "affected_row_count");
    const std::optional<std::int64_t> affected =
        count && count->is_number() ? std::optional<std::int64_t>(count->get<std::int64_t>()) : std::nullopt;
    if (!cols || !cols->is_array() || cols->empty()) {
        result.affectedRows = affected;
        result.commandTag = "OK";
        return result;
    }
    if (cols->size() > resultColumnLimit)
        return unexpected(SessionError(ConnectionError::protocolViolation(columnsRefusedMessage(cols->size()))));
    const Json *rows = member(*body, "rows");
    std::size_t total = rows && rows->is_array() ? rows->size() : 0;
    const std::size_t kept = maxRows ? std::min(total, *maxRows) : total;
    std::vector<DBValue> cells;
    for (std::size_t r = 0; r < kept; ++r) {
        const Json &row = (*rows)[r];
        cells.clear();
        if (row.is_array())
            for (const auto &cell : row)
                cells.push_back(cellValue(cell));
        result.rows.push_back(std::span<const DBValue>(cells.data(), cells.size()));
    }
    result.columns = columnsOf(*cols, result.rows);
    result.isTruncated = total > kept;
    return result;
}

std::vector<ResultColumn> LibSQLExecutor::columnsOf(const Json &cols, const ResultRows &rows)
{
    // Per column: a number seen, a text seen (for columns without a declared type).
    std::vector<std::pair<bool, bool>> seen(cols.size(), {false, false});
    for (const ResultRow row : rows)
        for (std::size_t c = 0; c < row.size() && c < seen.size(); ++c) {
            seen[c].first |= row[c].kind() == DBValueKind::number;
            seen[c].second |= row[c].kind() == DBValueKind::text;
        }
    std::vector<ResultColumn> columns;
    for (std::size_t c = 0; c < cols.size(); ++c) {
        const Json &column = cols[c];
        ResultColumn info;
        info.name = stringMember(column, "name").value_or("");
        const auto declared = stringMember(column, "decltype");
        std::string type = declared.value_or("");
        for (char &ch : type)
            if (ch >= 'A' && ch <= 'Z')
                ch = char(ch - 'A' + 'a');
        info.typeName = type;
        info.isNumeric =
            declared && !declared->empty() ? isNumericTypeName(*declared) : seen[c].first && !seen[c].second;
        columns.push_back(std::move(info));
    }
    return columns;
}

SessionResult<QueryResult> LibSQLExecutor::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return run(sql, maxRows, m_transport);
}

SessionResult<QueryResult> LibSQLExecutor::executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                             StatementStop &stop)
{
    return abandonedByStop(&stop, [&](const std::atomic<bool> *abandon) { return run(sql, maxRows, m_transport, abandon); });
}

SessionResult<QueryResult> LibSQLExecutor::executeStreaming(std::string_view sql, RowSink &sink)
{
    return streamed(sql, sink, std::nullopt, nullptr);
}

SessionResult<QueryResult> LibSQLExecutor::executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                                     std::optional<std::size_t> maxRows,
                                                                     StatementStop &stop, bool)
{
    return streamed(sql, sink, maxRows, &stop);
}

SessionResult<QueryResult> LibSQLExecutor::streamed(std::string_view sql, RowSink &sink,
                                                    std::optional<std::size_t> maxRows, StatementStop *stop) const
{
    return streamedReply(sink, maxRows, stop, replyShape(),
                         [&](const auto &prepare, const std::atomic<bool> *abandon) -> SessionResult<QueryResult> {
                             auto reply = pipeline(Json::array({executeRequest(sql), closeRequest}), std::nullopt,
                                                   streamedTransport(m_transport), std::nullopt, false, prepare,
                                                   abandon);
                             if (!reply)
                                 return unexpected(reply.error());
                             return makeResult(reply->results, sql, 0);
                         });
}

SessionResult<void> LibSQLExecutor::ping()
{
    return boundedPing(m_transport, [this](const HTTPTransport &bounded) { return run("SELECT 1", 1, bounded); });
}

SessionResult<QueryResult> LibSQLExecutor::run(std::string_view sql, std::optional<std::size_t> maxRows,
                                               const HTTPTransport &transport, const std::atomic<bool> *abandon) const
{
    auto reply = pipeline(Json::array({executeRequest(sql), closeRequest}), std::nullopt, transport, maxRows, true, {},
                          abandon);
    if (!reply)
        return unexpected(reply.error());
    return makeResult(reply->results, sql, maxRows);
}

SessionResult<void> LibSQLExecutor::executeAtomicallyFrom(const StatementSource &next,
                                                          const StatementCheck &verify)
{
    auto begun = pipeline(Json::array({executeRequest("BEGIN")}), std::nullopt);
    if (!begun)
        return unexpected(begun.error());
    if (auto result = makeResult(begun->results, "BEGIN", 0); !result)
        return unexpected(result.error());
    if (!begun->baton)
        return unexpected(SessionError(
            ConnectionError::protocolViolation("libSQL non ha aperto la transazione: nessuna modifica applicata.")));
    std::string baton = *begun->baton;
    const auto rollback = [&](const std::string &stream, SessionError failure) -> SessionResult<void> {
        (void)pipeline(Json::array({executeRequest("ROLLBACK"), closeRequest}), stream);
        return unexpected(std::move(failure));
    };
    for (;;) {
        auto taken = next();
        if (!taken)
            return rollback(baton, taken.error());
        if (!*taken)
            break;
        const std::string &statement = **taken;
        auto reply = pipeline(Json::array({executeRequest(statement)}), baton);
        if (!reply)
            return rollback(baton, reply.error());
        if (!reply->baton)
            return rollback(baton, ConnectionError::protocolViolation("libSQL ha chiuso la transazione a metà."));
        baton = *reply->baton;
        auto result = makeResult(reply->results, statement, 0);
        if (!result)
            return rollback(baton, result.error());
        if (verify)
            if (auto checked = verify(statement, *result); !checked)
                return rollback(baton, checked.error());
    }
    auto committed = pipeline(Json::array({executeRequest("COMMIT"), closeRequest}), baton);
    if (!committed)
        return rollback(baton, committed.error());
    if (auto result = makeResult(committed->results, "COMMIT", 0); !result)
        return rollback(baton, result.error());
    return {};
}

} // namespace pelmar
