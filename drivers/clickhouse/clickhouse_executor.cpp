// The ClickHouse HTTP executor and its streaming JSONCompact reader.
#include "drivers/clickhouse/clickhouse_executor.h"

#include <atomic>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/uuid.h"
#include "drivers/remote/json_cells.h"

namespace pelmar {

namespace {

enum class CellKind { numeric, temporal, text };

CellKind cellKindOf(std::string_view type)
{
    if (isNumericTypeName(type))
        return CellKind::numeric;
    if (type.find("Date") != std::string_view::npos)
        return CellKind::temporal;
    return CellKind::text;
}

// Reads a JSONCompact reply as it is parsed: columns from "meta", rows from "data" straight into
// the result; a nested cell (Array, Tuple, Map) is gathered and written again as compact JSON.
class CompactReader : public nlohmann::json::json_sax_t {
public:
    CompactReader(QueryResult &result, std::optional<std::size_t> cap) : m_result(result), m_cap(cap) {}

    bool metaValid() const { return m_sawMeta && m_metaValid; }
    std::size_t rowsSeen() const { return m_rowsSeen; }

    bool null() override
    {
        if (m_nested.empty() && inCell())
            nextCell().appendNull();
        else
            nestedValue(nullptr);
        return true;
    }
    bool boolean(bool value) override
    {
        if (m_nested.empty() && inCell())
            nextCell().appendBoolean(value);
        else
            nestedValue(value);
        return true;
    }
    bool number_integer(number_integer_t value) override { return number(fmt::format("{}", value), value); }
    bool number_unsigned(number_unsigned_t value) override { return number(fmt::format("{}", value), value); }
    bool number_float(number_float_t value, const string_t &lexeme) override { return number(lexeme, value); }
    bool string(string_t &value) override
    {
        if (!m_nested.empty()) {
            nestedValue(value);
        } else if (inCell()) {
            ResultRows *rows = cellRows();
            const std::size_t column = m_cell++;
            if (!rows)
                return true;
            const CellKind kind = column < m_kinds.size() ? m_kinds[column] : CellKind::text;
            rows->append(kind == CellKind::numeric    ? DBValueKind::number
                         : kind == CellKind::temporal ? DBValueKind::temporal
                                                      : DBValueKind::text,
                         value);
        } else if (m_depth == 3 && m_section == Section::meta && m_inMetaObject) {
            if (m_key == "name")
                m_result.columns.back().name = value;
            else if (m_key == "type")
                m_result.columns.back().typeName = value;
        }
        return true;
    }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool key(string_t &value) override
    {
        if (!m_nested.empty())
            m_nestedKeys.back() = value;
        else if (m_depth == 1)
            m_rootKey = value;
        else
            m_key = value;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        m_failed = true;
        return false;
    }
    bool failed() const { return m_failed || !m_rootObject; }

private:
    enum class Section { other, meta, data };

    bool inCell() const { return m_section == Section::data && m_depth == 3 && m_inRow; }
    ResultRows *cellRows() { return m_keepRow ? &m_result.rows : nullptr; }
    ResultRows &nextCell()
    {
        ++m_cell;
        if (m_keepRow)
            return m_result.rows;
        return m_discard;
    }

    template <typename T> bool number(const std::string &text, T value)
    {
        if (!m_nested.empty()) {
            nestedValue(value);
        } else if (inCell()) {
            ++m_cell;
            if (m_keepRow)
                m_result.rows.append(DBValueKind::number, text);
        }
        return true;
    }

    void nestedValue(nlohmann::json value)
    {
        if (m_nested.empty())
            return;
        nlohmann::json &top = m_nested.back();
        if (top.is_array())
            top.push_back(std::move(value));
        else
            top[m_nestedKeys.back()] = std::move(value);
    }

    bool open(bool array)
    {
        ++m_depth;
        if (!m_nested.empty() || (m_depth == 4 && m_section == Section::data && m_inRow)) {
            m_nested.push_back(array ? nlohmann::json::array() : nlohmann::json::object());
            m_nestedKeys.emplace_back();
            return true;
        }
        if (m_depth == 1) {
            m_rootObject = !array;
            return !array;
        }
        if (m_depth == 2) {
            m_section = m_rootKey == "meta" ? Section::meta : m_rootKey == "data" ? Section::data : Section::other;
            if (m_section == Section::meta) {
                m_sawMeta = true;
                m_metaValid = array;
            }
            if (m_section == Section::data && !array)
                m_section = Section::other;
            if (m_section == Section::data) {
                m_kinds.clear();
                for (const auto &column : m_result.columns)
                    m_kinds.push_back(cellKindOf(column.typeName));
            }
            return true;
        }
        if (m_depth == 3 && m_section == Section::meta) {
            if (array)
                m_metaValid = false;
            else {
                m_inMetaObject = true;
                m_result.columns.emplace_back();
            }
        } else if (m_depth == 3 && m_section == Section::data && array) {
            m_inRow = true;
            m_cell = 0;
            m_keepRow = !m_cap || m_rowsSeen < *m_cap;
            ++m_rowsSeen;
            if (m_keepRow)
                m_result.rows.beginRow(m_kinds.size());
            else {
                m_discard.clear();
                m_discard.beginRow();
            }
        }
        return true;
    }

    bool close()
    {
        if (!m_nested.empty()) {
            nlohmann::json done = std::move(m_nested.back());
            m_nested.pop_back();
            m_nestedKeys.pop_back();
            --m_depth;
            if (m_nested.empty()) {
                ++m_cell;
                if (m_keepRow)
                    m_result.rows.append(DBValueKind::json,
                                         done.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            } else {
                nestedValue(std::move(done));
            }
            return true;
        }
        if (m_depth == 3) {
            m_inRow = false;
            m_inMetaObject = false;
        }
        if (m_depth == 2)
            m_section = Section::other;
        --m_depth;
        return true;
    }

    QueryResult &m_result;
    std::optional<std::size_t> m_cap;
    ResultRows m_discard;
    std::vector<CellKind> m_kinds;
    std::vector<nlohmann::json> m_nested;
    std::vector<std::string> m_nestedKeys;
    std::string m_rootKey;
    std::string m_key;
    Section m_section = Section::other;
    int m_depth = 0;
    std::size_t m_rowsSeen = 0;
    std::size_t m_cell = 0;
    bool m_inRow = false;
    bool m_keepRow = false;
    bool m_inMetaObject = false;
    bool m_sawMeta = false;
    bool m_metaValid = false;
    bool m_rootObject = false;
    bool m_failed = false;
};

std::string trimmed(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// Kills the query of that id from a thread of its own. The request may not have reached the
// server yet: the kill is asked again until the server has found the query or its request ended.
void killUntilGone(const ClickHouseExecutor::Endpoint &endpoint, const std::string &queryID,
                   std::shared_ptr<std::atomic<bool>> over)
{
    std::thread([endpoint, over = std::move(over),
                 kill = "KILL QUERY WHERE query_id = '" + queryID + "' ASYNC FORMAT JSONCompact"] {
        const auto until = std::chrono::steady_clock::now() + endpoint.transport.timeout;
        while (!over->load() && std::chrono::steady_clock::now() < until) {
            auto reply = sendRequest(endpoint.transport, endpoint.base, endpoint.headers, kill);
            if (reply && reply->status == 200 && !ClickHouseExecutor::readReply(kill, reply->body, 1).rows.empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
}

} // namespace

ClickHouseExecutor::ClickHouseExecutor(Endpoint endpoint, std::string database)
    : m_endpoint(std::move(endpoint)), m_database(std::move(database))
{
}

SessionResult<std::shared_ptr<ClickHouseExecutor>> ClickHouseExecutor::open(const ConnectParameters &parameters,
                                                                            std::chrono::milliseconds pingWithin)
{
    if (parameters.endpoint.isUnixSocket())
        return unexpected(SessionError(ConnectionError::unsupported("ClickHouse via socket Unix")));
    const std::string &host = parameters.endpoint.host;
    if (host.empty() || host.find_first_of("/?#@ \t\r\n[]") != std::string::npos || parameters.endpoint.port <= 0 ||
        parameters.endpoint.port > 65535)
        return unexpected(SessionError(ConnectionError::unsupported(host)));
    const bool plain = parameters.tls == TLSMode::disabled;
    // A password never crosses the network in the clear: plain HTTP only to this machine.
    if (plain && parameters.password && !isLoopbackHost(host))
        return unexpected(SessionError(ConnectionError::unsupported(
            "ClickHouse su HTTP senza TLS verso un server remoto con password: attiva TLS nella connessione")));
    Endpoint endpoint;
    const std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    endpoint.base = fmt::format("{}://{}:{}/", plain ? "http" : "https", hostText, parameters.endpoint.port);
    endpoint.transport.plainHTTP = plain;
    endpoint.transport.pingTimeout = pingWithin;
    endpoint.headers.push_back("X-ClickHouse-User: " + (parameters.username.empty() ? "default" : parameters.username));
    if (parameters.password)
        endpoint.headers.push_back("X-ClickHouse-Key: " + *parameters.password);
    if (!plain && parameters.tlsFiles && parameters.tlsFiles->ca && !parameters.tlsFiles->ca->empty())
        endpoint.transport.caFile = *parameters.tlsFiles->ca;
    return std::make_shared<ClickHouseExecutor>(std::move(endpoint), parameters.database);
}

QueryResult ClickHouseExecutor::readReply(std::string_view sql, std::string_view body,
                                          std::optional<std::size_t> maxRows)
{
    QueryResult result;
    result.statement = std::string(sql);
    CompactReader reader(result, maxRows);
    nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
    if (reader.failed() || !reader.metaValid()) {
        QueryResult ok;
        ok.id = result.id;
        ok.statement = std::move(result.statement);
        ok.commandTag = "OK";
        return ok;
    }
    for (auto &column : result.columns)
        column.isNumeric = isNumericTypeName(column.typeName);
    result.isTruncated = maxRows && reader.rowsSeen() > *maxRows;
    return result;
}

SessionError ClickHouseExecutor::replyError(long status, std::string_view body)
{
    const std::string text = trimmed(body);
    if (status == 401 || status == 403 || text.find("AUTHENTICATION_FAILED") != std::string::npos ||
        text.find("REQUIRED_PASSWORD") != std::string::npos)
        return ConnectionError::authentication(text);
    DatabaseError error;
    std::string message = text.substr(0, text.find(" (version "));
    for (std::size_t at; (at = message.find("DB::Exception: ")) != std::string::npos;)
        message.erase(at, 15);
    error.message = std::move(message);
    // The number after "Code: ": the digits alone, for the old "Code: 60, e.displayText() = ..."
    // form as for the newer "Code: 60. DB::Exception: ...".
    if (text.starts_with("Code: ")) {
        std::size_t end = 6;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end > 6)
            error.code = text.substr(6, end - 6);
    }
    return error;
}

SessionResult<QueryResult> ClickHouseExecutor::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return run(sql, maxRows, m_endpoint.transport);
}

SessionResult<QueryResult> ClickHouseExecutor::executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return run(sql, maxRows, m_endpoint.transport, true);
}

SessionResult<QueryResult> ClickHouseExecutor::executeStoppable(std::string_view sql,
                                                                std::optional<std::size_t> maxRows, StatementStop &stop)
{
    return run(sql, maxRows, m_endpoint.transport, false, &stop);
}

SessionResult<QueryResult> ClickHouseExecutor::executeReadOnlyStoppable(std::string_view sql,
                                                                        std::optional<std::size_t> maxRows,
                                                                        StatementStop &stop)
{
    return run(sql, maxRows, m_endpoint.transport, true, &stop);
}

SessionResult<void> ClickHouseExecutor::ping()
{
    return boundedPing(m_endpoint.transport,
                       [this](const HTTPTransport &bounded) { return run("SELECT 1", 1, bounded); });
}

SessionResult<QueryResult> ClickHouseExecutor::run(std::string_view sql, std::optional<std::size_t> maxRows,
                                                   const HTTPTransport &transport, bool readOnly, StatementStop *stop)
{
    const std::string queryID = Uuid::random().text();
    std::string url = m_base + "?default_format=JSONCompact&query_id=" + queryID +
                      "&output_format_json_quote_64bit_integers=0&output_format_json_quote_denormals=1";
    {
        std::lock_guard lock(m_databaseLock);
        if (!m_database.empty())
            url += "&database=" + percentEncoded(m_database);
    }
    if (maxRows)
        url += fmt::format("&max_result_rows={}&result_overflow_mode=break", *maxRows + 1);
    if (readOnly)
        url += "&readonly=2";
    // Set once the reply is in: a kill still looking for the statement gives up.
    const auto over = std::make_shared<std::atomic<bool>>(false);
    if (stop && !stop->arm([endpoint = m_endpoint, queryID, over] { killUntilGone(endpoint, queryID, over); }))
        return unexpected(SessionError(statementStoppedError()));
    {
        std::lock_guard lock(m_runningLock);
        m_runningQuery = queryID;
    }
    auto reply = sendRequest(transport, url, m_endpoint.headers, std::string(sql));
    over->store(true);
    if (stop)
        stop->disarm();
    {
        std::lock_guard lock(m_runningLock);
        if (m_runningQuery == queryID)
            m_runningQuery.reset();
    }
    if (!reply)
        return unexpected(reply.error());
    if (reply->status != 200)
        return unexpected(replyError(reply->status, reply->body));
    return readReply(sql, reply->body, maxRows);
}

SessionResult<void> ClickHouseExecutor::executeAtomically(const std::vector<std::string> &statements,
                                                          const StatementCheck &verify)
{
    for (const auto &statement : statements) {
        auto result = execute(statement, 0);
        if (!result)
            return unexpected(result.error());
        if (verify)
            if (auto checked = verify(statement, *result); !checked)
                return checked;
    }
    return {};
}

std::string ClickHouseExecutor::serverVersion()
{
    auto result = execute("SELECT version()", 1);
    if (!result || result->rows.empty() || result->rows.front().size() == 0)
        return "ClickHouse ";
    return "ClickHouse " + result->rows.front().at(0).stringValue().value_or(std::string());
}

SessionResult<void> ClickHouseExecutor::useDatabase(const std::string &name)
{
    std::lock_guard lock(m_databaseLock);
    m_database = name;
    return {};
}

void ClickHouseExecutor::cancel()
{
    std::optional<std::string> running;
    {
        std::lock_guard lock(m_runningLock);
        running = m_runningQuery;
    }
    if (!running)
        return;
    std::thread([endpoint = m_endpoint, kill = "KILL QUERY WHERE query_id = '" + *running + "' ASYNC"] {
        (void)sendRequest(endpoint.transport, endpoint.base, endpoint.headers, kill);
    }).detach();
}

} // namespace pelmar
