// The ClickHouse HTTP executor: requests, error replies, cancel and the stop.
#include "drivers/clickhouse/clickhouse_executor.h"

#include <fmt/format.h>
#include <thread>

#include "core/base/uuid.h"
#include "drivers/clickhouse/compact_stream.h"
#include "drivers/clickhouse/tab_separated_stream.h"

namespace pelmar {

namespace {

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
            if (reply && reply->status == 200)
                if (auto killed = ClickHouseExecutor::readReply(kill, reply->body, 1); killed && !killed->rows.empty())
                    return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
}

// The reply in the format the server wrote: TabSeparatedWithNamesAndTypes, which the requests ask
// for, or JSONCompact where the statement names it (FORMAT JSONCompact), which starts with "{",
// spaces and "meta" in quotes. A TabSeparated header that starts so (a first column named so)
// reads as broken JSON: a failure, never other rows.
class ReplyStream {
public:
    ReplyStream(std::string_view statement, std::optional<std::size_t> maxRows)
        : m_statement(statement), m_cap(maxRows)
    {
    }

    bool feed(std::string_view piece)
    {
        if (m_tabs)
            return m_tabs->feed(piece);
        if (m_json)
            return m_json->feed(piece);
        m_start.append(piece);
        if (!decided())
            return true;
        choose();
        const std::string start = std::exchange(m_start, std::string());
        return m_tabs ? m_tabs->feed(start) : m_json->feed(start);
    }
    SessionResult<QueryResult> finish()
    {
        if (!m_tabs && !m_json) {
            choose();
            if (!m_start.empty())
                (void)(m_tabs ? m_tabs->feed(m_start) : m_json->feed(m_start));
        }
        return m_tabs ? m_tabs->finish() : m_json->finish();
    }
    const std::vector<ResultColumn> *columns() const
    {
        return m_tabs ? m_tabs->columns() : m_json ? m_json->columns() : nullptr;
    }
    ResultRows takeRows() { return m_tabs ? m_tabs->takeRows() : m_json ? m_json->takeRows() : ResultRows(); }

private:
    // Where the start of a JSONCompact reply would stop, or has stopped, matching.
    std::size_t jsonMatch(bool &mismatch) const
    {
        static constexpr std::string_view meta = "\"meta\"";
        mismatch = false;
        if (m_start.empty())
            return 0;
        if (m_start[0] != '{') {
            mismatch = true;
            return 0;
        }
        std::size_t at = 1;
        while (at < m_start.size() && (m_start[at] == ' ' || m_start[at] == '\n' || m_start[at] == '\t' ||
                                       m_start[at] == '\r'))
            ++at;
        const std::string_view rest = std::string_view(m_start).substr(at);
        const std::size_t compared = std::min(rest.size(), meta.size());
        mismatch = rest.substr(0, compared) != meta.substr(0, compared);
        return rest.size() >= meta.size() ? at + meta.size() : 0;
    }
    bool decided() const
    {
        bool mismatch = false;
        // A start of spaces without end is bounded like any other piece of the reply.
        return jsonMatch(mismatch) > 0 || mismatch || m_start.size() > 4096;
    }
    void choose()
    {
        bool mismatch = false;
        if (jsonMatch(mismatch) > 0)
            m_json.emplace(m_statement, m_cap);
        else
            m_tabs.emplace(m_statement, m_cap);
    }

    std::string m_statement;
    std::optional<std::size_t> m_cap;
    std::string m_start;
    std::optional<TabSeparatedStream> m_tabs;
    std::optional<CompactStream> m_json;
};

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
    // TLS "preferred" falls back to plain HTTP where the server does not speak TLS, which a plain
    // server shows by leaving the handshake unanswered: the attempt has five seconds for it.
    if (parameters.tls == TLSMode::preferred)
        endpoint.transport.connectTimeout = preferredTLSConnectTimeout;
    endpoint.transport.pingTimeout = pingWithin;
    endpoint.headers.push_back("X-ClickHouse-User: " + (parameters.username.empty() ? "default" : parameters.username));
    if (parameters.password) {
        endpoint.headers.push_back("X-ClickHouse-Key: " + *parameters.password);
        endpoint.password = *parameters.password;
    }
    if (!plain && parameters.tlsFiles && parameters.tlsFiles->ca && !parameters.tlsFiles->ca->empty())
        endpoint.transport.caFile = *parameters.tlsFiles->ca;
    return std::make_shared<ClickHouseExecutor>(std::move(endpoint), parameters.database);
}

SessionResult<QueryResult> ClickHouseExecutor::readReply(std::string_view sql, std::string_view body,
                                                         std::optional<std::size_t> maxRows)
{
    ReplyStream reader(sql, maxRows);
    reader.feed(body);
    return reader.finish();
}

SessionError ClickHouseExecutor::replyError(long status, std::string_view body)
{
    DatabaseError error = clickHouseError(body);
    const std::string &text = error.message;
    // REQUIRED_PASSWORD: the user has one and none was sent (18.16 names only the code).
    if (error.code == "194")
        return ConnectionError::missingPassword();
    if (status == 401 || status == 403 || text.find("AUTHENTICATION_FAILED") != std::string::npos ||
        text.find("REQUIRED_PASSWORD") != std::string::npos)
        return ConnectionError::authentication(
            text.empty() ? fmt::format("ClickHouse ha rifiutato l'accesso (HTTP {}).", status) : text);
    // The interface never redirects: a redirect comes from something else at that address.
    if (status >= 300 && status < 400)
        return ConnectionError::protocolViolation(fmt::format(
            "ClickHouse ha risposto con un rinvio (HTTP {}) invece che con il risultato: controlla indirizzo, porta "
            "e TLS della connessione.",
            status));
    if (text.empty())
        error.message = fmt::format("ClickHouse ha risposto con lo stato HTTP {} senza un testo d'errore.", status);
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

SessionResult<QueryResult> ClickHouseExecutor::executeBounded(std::string_view sql, const ReadBounds &bounds,
                                                              StatementStop &stop)
{
    return run(sql, bounds.rows, m_endpoint.transport, false, &stop, nullptr, bounds.bytes);
}

namespace {

// A streamed read (a whole table's export) may outlast a request's time limit while rows keep
// coming: it ends when the reply stalls instead.
HTTPTransport streamingTransport(const HTTPTransport &transport)
{
    HTTPTransport streaming = transport;
    streaming.stallLimit = std::chrono::ceil<std::chrono::seconds>(streaming.timeout);
    streaming.timeout = std::chrono::hours(24);
    return streaming;
}

} // namespace

SessionResult<QueryResult> ClickHouseExecutor::executeStreaming(std::string_view sql, RowSink &sink)
{
    RowSinkFeed feed(sink);
    return feed.finish(run(sql, std::nullopt, streamingTransport(m_endpoint.transport), false, nullptr, &feed));
}

SessionResult<QueryResult> ClickHouseExecutor::executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                                         std::optional<std::size_t> maxRows,
                                                                         StatementStop &stop, bool readOnly)
{
    // A capped read keeps the request's own time limit, as the capped reads that keep their rows.
    RowSinkFeed feed(sink);
    const HTTPTransport transport = maxRows ? m_endpoint.transport : streamingTransport(m_endpoint.transport);
    return feed.finish(run(sql, maxRows, transport, readOnly, &stop, &feed));
}

SessionResult<void> ClickHouseExecutor::ping()
{
    return boundedPing(m_endpoint.transport,
                       [this](const HTTPTransport &bounded) { return run("SELECT 1", 1, bounded); });
}

SessionResult<QueryResult> ClickHouseExecutor::run(std::string_view sql, std::optional<std::size_t> maxRows,
                                                   const HTTPTransport &transport, bool readOnly, StatementStop *stop,
                                                   RowSinkFeed *feed, std::optional<std::size_t> maxBytes)
{
    const std::string queryID = Uuid::random().text();
    // TabSeparated keeps the bytes of strings that are not UTF-8, which JSON replaces.
    std::string url = m_base + "?default_format=TabSeparatedWithNamesAndTypes&query_id=" + queryID +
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
    // Set by a cancel or the stop: the request ends here without waiting for the server.
    const auto abandon = std::make_shared<std::atomic<bool>>(false);
    if (stop && !stop->arm([endpoint = m_endpoint, queryID, over, abandon] {
            abandon->store(true);
            killUntilGone(endpoint, queryID, over);
        }))
        return unexpected(SessionError(statementStoppedError()));
    {
        std::lock_guard lock(m_runningLock);
        m_running = Running{queryID, abandon};
    }
    // Rows are read as the body arrives; the request ends once the cap is passed.
    ReplyStream rows(sql, maxRows);
    std::string errorBody;
    // With a feed, the rows of each piece go on at once; its failure ends the request (the
    // statement's end is then its own failure).
    const auto handOn = [&] {
        if (const auto *columns = rows.columns()) {
            feed->columns(*columns);
            feed->rows(rows.takeRows());
        }
        return !feed->failure();
    };
    // A reply past maxBytes ends here, with the rows complete so far.
    std::size_t received = 0;
    bool overBytes = false;
    auto status = streamRequest(transport, url, m_endpoint.headers, std::string(sql), okBodyReader([&](std::string_view piece) {
        received += piece.size();
        if (maxBytes && received > *maxBytes) {
            overBytes = true;
            return false;
        }
        const bool more = rows.feed(piece);
        return feed && !handOn() ? false : more;
    }, errorBody), abandon.get());
    over->store(true);
    if (stop)
        stop->disarm();
    {
        std::lock_guard lock(m_runningLock);
        if (m_running && m_running->queryID == queryID)
            m_running.reset();
    }
    if (feed && feed->failure()) {
        // The sink ended the request: its failure is the statement's (RowSinkFeed::finish).
        QueryResult stopped;
        stopped.statement = std::string(sql);
        return stopped;
    }
    if (!status)
        return unexpected(std::move(status).error());
    // What the server writes may echo the password; our own texts never hold it.
    const std::string &secret = m_endpoint.password;
    if (*status != 200)
        return unexpected(replyError(*status, withoutSecret(errorBody, secret)));
    if (overBytes) {
        QueryResult cut;
        cut.statement = std::string(sql);
        if (const auto *columns = rows.columns())
            cut.columns = *columns;
        cut.rows = rows.takeRows();
        cut.isTruncated = true;
        return cut;
    }
    auto result = rows.finish();
    if (!result && result.error().databaseError())
        return unexpected(withoutSecret(std::move(result).error(), secret));
    return result;
}

SessionResult<void> ClickHouseExecutor::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &verify)
{
    return runInOrder([this](std::string_view sql) { return execute(sql, 0); }, next, verify);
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
    std::optional<Running> running;
    {
        std::lock_guard lock(m_runningLock);
        running = m_running;
    }
    if (!running)
        return;
    running->abandon->store(true);
    std::thread([endpoint = m_endpoint, kill = "KILL QUERY WHERE query_id = '" + running->queryID + "' ASYNC"] {
        (void)sendRequest(endpoint.transport, endpoint.base, endpoint.headers, kill);
    }).detach();
}

} // namespace pelmar
