// The CQL connection: login, frame exchange, QUERY with paging, keyspace and reopen.
#include "drivers/cassandra/cassandra_executor.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/sql/sql_dialect.h"
#include "drivers/cassandra/cql_values.h"
#include "drivers/cassandra/paging_loop_check.h"
#include "drivers/connect/network_errors.h"

namespace pelmar {

namespace {

constexpr std::size_t compactAfter = 65'536;

std::string quotedKeyspace(std::string_view name)
{
    return SQLDialect(SQLFlavor::cql).quoteIdentifier(name);
}

ConnectionError truncatedReply()
{
    return ConnectionError::protocolViolation("risposta CQL troncata: mancano byte annunciati dal server");
}

ConnectionError unexpectedOpcode(std::uint8_t opcode)
{
    return ConnectionError::protocolViolation(fmt::format("CQL opcode 0x{:02X}", opcode));
}

// A server's text shown inside one of ours stays short.
std::string shortened(std::string text)
{
    constexpr std::size_t longest = 200;
    if (text.size() > longest) {
        std::size_t cut = longest;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut) + "…";
    }
    return text;
}

} // namespace

bool CassandraExecutor::takesPlainCredentials(std::string_view authenticator)
{
    // Apache Cassandra's and ScyllaDB's password authenticators (any package), ScyllaDB's
    // transitional one that accepts passwords, and Amazon Keyspaces'.
    const std::size_t dot = authenticator.rfind('.');
    const std::string_view simpleName = dot == std::string_view::npos ? authenticator : authenticator.substr(dot + 1);
    return simpleName == "PasswordAuthenticator" || authenticator == "com.scylladb.auth.TransitionalAuthenticator" ||
           authenticator == "com.amazonaws.cassandra.DefaultAuthenticator";
}

Result<CassandraExecutor::Reply, WireError> CassandraExecutor::exchange(WireConnection &wire, std::int16_t stream,
                                                                        std::uint8_t opcode,
                                                                        std::span<const std::uint8_t> body)
{
    const CQLBytes frame = cql::encodeFrame(stream, opcode, body);
    if (auto sent = wire.send(std::span<const std::uint8_t>(frame)); !sent)
        return unexpected(std::move(sent).error());
    ByteBuffer &buffer = wire.buffer();
    for (;;) {
        if (auto filled = wire.fillBuffer(cql::headerSize); !filled)
            return unexpected(std::move(filled).error());
        const cql::FrameHeader header = *cql::parseHeader(buffer.readableView());
        if (header.length > cql::largestBody)
            return unexpected(WireError::protocolViolation(fmt::format("frame CQL di {} byte", header.length)));
        if (auto filled = wire.fillBuffer(cql::headerSize + header.length); !filled)
            return unexpected(std::move(filled).error());
        buffer.skip(cql::headerSize);
        // Events arrive on negative streams whether asked for or not; they are not replies.
        if (header.stream < 0) {
            buffer.skip(header.length);
            if (buffer.readerIndex() > compactAfter)
                buffer.discardReadBytes();
            continue;
        }
        // One request is in flight at a time: a reply on another stream answers something else.
        if (header.stream != stream)
            return unexpected(WireError::protocolViolation(
                fmt::format("risposta CQL sul flusso {} invece che sul flusso {}", header.stream, stream)));
        // The driver never asks for compression, so a compressed body cannot be read.
        if (header.flags & cql::compression)
            return unexpected(WireError::protocolViolation("frame CQL compresso"));
        Reply reply;
        reply.opcode = header.opcode;
        reply.frame.assign(buffer.readPointer(), buffer.readPointer() + header.length);
        buffer.skip(header.length);
        if (buffer.readerIndex() > compactAfter)
            buffer.discardReadBytes();
        reply.start = cql::bodyStart(header.flags, reply.frame);
        return reply;
    }
}

SessionResult<std::shared_ptr<WireConnection>> CassandraExecutor::connect(const ConnectParameters &parameters)
{
    auto opened = WireConnection::open(parameters.endpoint, connectTimeout);
    if (!opened)
        return unexpected(openFailure(opened.error()));
    std::shared_ptr<WireConnection> wire(std::move(opened).value());
    auto fail = [&](SessionError error) -> SessionResult<std::shared_ptr<WireConnection>> {
        wire->close();
        return unexpected(std::move(error));
    };
    WireConnection::DeadlineScope deadline(*wire, loginTimeout);

    // TLS before any CQL byte; preferred upgrades like required, with no fall-back to plain text.
    if (parameters.tls != TLSMode::disabled) {
        if (auto upgraded = wire->startTLS(parameters.tlsOptions()); !upgraded)
            return fail(openFailure(upgraded.error()));
    }
    auto step = [&](std::uint8_t opcode, const CQLBytes &body) {
        return wire->request([&] { return exchange(*wire, 0, opcode, body); });
    };

    auto started = step(cql::startup, startupBody());
    if (!started)
        return fail(openFailure(started.error()));
    switch (started->opcode) {
    case cql::ready: return wire;
    case cql::error: return fail(SessionError(decodeCQLError(started->body())));
    case cql::authenticate: break;
    default: return fail(SessionError(unexpectedOpcode(started->opcode)));
    }

    // The password goes only to an authenticator that takes it in this form.
    CQLReader reader(started->body());
    const std::string authenticator = reader.readString();
    if (!takesPlainCredentials(authenticator))
        return fail(SessionError(ConnectionError::unsupported(
            fmt::format("l'autenticatore {} del server (Pelmar invia nome utente e password solo a un autenticatore a "
                        "password)",
                        shortened(authenticator)))));
    if (!parameters.password)
        return fail(SessionError(ConnectionError::missingPassword()));

    auto answered = step(cql::authResponse, authResponseBody(parameters.username, parameters.password));
    if (!answered)
        return fail(openFailure(answered.error()));
    switch (answered->opcode) {
    case cql::authSuccess: return wire;
    case cql::error:
        return fail(SessionError(ConnectionError::authentication(decodeCQLError(answered->body()).message)));
    // A challenge is not a success: the server wants a further step of an exchange that the
    // plain password login does not have.
    case cql::authChallenge:
        return fail(SessionError(ConnectionError::authentication(
            "il server chiede un ulteriore passaggio di autenticazione che il login con password non prevede")));
    default: return fail(SessionError(unexpectedOpcode(answered->opcode)));
    }
}

CassandraExecutor::CassandraExecutor(ConnectParameters parameters, std::shared_ptr<WireConnection> wire,
                                     std::chrono::milliseconds pingWithin)
    : m_parameters(std::move(parameters)), m_pingWithin(pingWithin), m_wire(std::move(wire)),
      m_keyspace(m_parameters.database)
{
}

CassandraExecutor::~CassandraExecutor() = default;

SessionResult<std::shared_ptr<CassandraExecutor>> CassandraExecutor::open(const ConnectParameters &parameters,
                                                                          std::chrono::milliseconds pingWithin)
{
    auto wire = connect(parameters);
    if (!wire)
        return unexpected(std::move(wire).error());
    std::shared_ptr<CassandraExecutor> executor(new CassandraExecutor(parameters, *wire, pingWithin));
    // Opening ends with two statements; like the login, they may not wait without end.
    WireConnection::DeadlineScope deadline(**wire, loginTimeout);
    if (!parameters.database.empty()) {
        if (auto used = executor->run("USE " + quotedKeyspace(parameters.database), 0); !used) {
            executor->close();
            return unexpected(std::move(used).error());
        }
    }
    executor->loadReleaseVersion();
    return executor;
}

std::int32_t CassandraExecutor::pageSizeFor(std::optional<std::size_t> maxRows)
{
    if (!maxRows || *maxRows == std::numeric_limits<std::size_t>::max())
        return largestPage;
    return static_cast<std::int32_t>(std::min<std::size_t>(*maxRows, largestPage - 1) + 1);
}

SessionResult<CassandraExecutor::Page>
CassandraExecutor::query(std::string_view sql, std::optional<std::int32_t> pageSize,
                         const std::optional<CQLBytes> &pagingState, ResultRows &rows, std::size_t room,
                         std::optional<std::chrono::milliseconds> within, const std::shared_ptr<Running> &running)
{
    using Clock = WireConnection::Clock;
    // A stoppable statement waits for the turn in short steps, looking at its stop between them.
    constexpr auto step = std::chrono::milliseconds(100);
    const CQLBytes body = queryBody(sql, pageSize, pagingState);
    const std::optional<Clock::time_point> until =
        within ? std::optional<Clock::time_point>(Clock::now() + *within) : std::nullopt;
    const auto stopped = [&] {
        std::lock_guard lock(m_stateMutex);
        return running && running->stopped;
    };
    for (int reopened = 0;;) {
        {
            std::lock_guard lock(m_stateMutex);
            if (m_closed)
                return unexpected(ConnectionError::connectionClosed());
        }
        if (stopped())
            return unexpected(SessionError(statementStoppedError()));
        if (auto ready = reopenIfNeeded(); !ready)
            return unexpected(std::move(ready).error());
        std::shared_ptr<WireConnection> wire;
        std::int16_t stream = 0;
        {
            std::lock_guard lock(m_stateMutex);
            m_stream = cql::nextStream(m_stream);
            stream = m_stream;
            wire = m_wire;
        }
        bool ran = false;
        const auto exchangeInTurn = [&]() -> Result<std::optional<Reply>, WireError> {
            ran = true;
            if (running) {
                std::lock_guard lock(m_stateMutex);
                // Stopped while it waited: nothing was sent.
                if (running->stopped)
                    return std::optional<Reply>();
                running->exchanging = wire;
            }
            // Set inside the turn, so that it bounds this exchange alone.
            std::optional<WireConnection::DeadlineScope> deadline;
            if (within)
                deadline.emplace(*wire, *within);
            auto reply = exchange(*wire, stream, cql::query, body);
            if (running) {
                std::lock_guard lock(m_stateMutex);
                running->exchanging.reset();
            }
            if (!reply)
                return unexpected(std::move(reply).error());
            return std::optional<Reply>(std::move(reply).value());
        };
        // A bounded exchange waits for the turn within the same bound: a statement that holds the
        // connection (statements are not bounded) cannot hold it up without end.
        std::optional<Clock::time_point> turnBy = until;
        if (running)
            turnBy = std::min(turnBy.value_or(Clock::time_point::max()), Clock::now() + step);
        auto reply = turnBy ? wire->requestBefore(*turnBy, exchangeInTurn) : wire->request(exchangeInTurn);
        if (!ran) {
            if (stopped())
                return unexpected(SessionError(statementStoppedError()));
            // The turn is still another's: wait on while the bound allows.
            if (wire->isUsable() && (!until || Clock::now() < *until))
                continue;
            // The connection was closed under the wait by another statement's stop: this one was
            // not sent, and goes on a new connection, once.
            if (!wire->isUsable() && reopened++ == 0 && (!until || Clock::now() < *until))
                continue;
        }
        if (!reply)
            return unexpected(sessionFailure(reply.error()));
        if (!*reply)
            return unexpected(SessionError(statementStoppedError()));
        return interpret(sql, **reply, rows, room);
    }
}

SessionResult<CassandraExecutor::Page> CassandraExecutor::interpret(std::string_view sql, const Reply &reply,
                                                                    ResultRows &rows, std::size_t room)
{
    if (reply.opcode == cql::error)
        return unexpected(SessionError(decodeCQLError(reply.body())));
    if (reply.opcode != cql::result)
        return unexpected(SessionError(unexpectedOpcode(reply.opcode)));

    Page page;
    page.result.statement = std::string(sql);
    page.bytes = reply.frame.size();
    CQLReader reader(reply.body());
    switch (reader.readInt().value_or(0)) {
    case 0x0002: break;
    case 0x0003: {
        std::string keyspace = reader.readString();
        page.result.commandTag = "USE " + keyspace;
        std::lock_guard lock(m_stateMutex);
        m_keyspace = std::move(keyspace);
        return page;
    }
    case 0x0005: page.result.commandTag = reader.readString(); return page;
    default: page.result.commandTag = "OK"; return page;
    }

    const std::int32_t flags = reader.readInt().value_or(0);
    const std::int32_t columnCount = reader.readInt().value_or(0);
    if (flags & 0x0002) {
        if (auto state = reader.readBytes())
            page.pagingState = CQLBytes(state->begin(), state->end());
    }
    const bool globalSpec = (flags & 0x0001) != 0;
    if (globalSpec) {
        reader.readString();
        reader.readString();
    }
    std::vector<CQLType> types;
    // Columns the server described, kept or not.
    std::size_t announced = 0;
    if (!(flags & 0x0004)) {
        // Every column takes at least the two bytes of its type id.
        if (columnCount < 0 || std::size_t(columnCount) > reader.remaining() / 2)
            return unexpected(SessionError(ConnectionError::protocolViolation("metadati di colonna CQL non validi")));
        // Only the first resultColumnLimit columns are kept; the others' specs are read past.
        const std::size_t shown = std::min(std::size_t(columnCount), resultColumnLimit);
        types.reserve(shown);
        page.result.columns.reserve(shown);
        for (std::int32_t i = 0; i < columnCount && !reader.isShort(); ++i) {
            if (!globalSpec) {
                reader.readString();
                reader.readString();
            }
            std::string name = reader.readString();
            CQLType type = CQLType::read(reader);
            if (std::size_t(i) >= shown)
                continue;
            page.result.columns.push_back(ResultColumn{std::move(name), type.typeName(), type.isNumeric(), {}, {}});
            types.push_back(std::move(type));
        }
        announced = std::size_t(columnCount);
        if (announced > shown)
            page.result.messages.push_back(columnsCutMessage(announced));
    }
    if (reader.isShort())
        return unexpected(SessionError(truncatedReply()));
    // Without column types (No_metadata, which is never asked for) no cell can be read.
    const std::int32_t claimed = types.empty() ? 0 : std::max(0, reader.readInt().value_or(0));
    if (reader.isShort())
        return unexpected(SessionError(truncatedReply()));
    // Rows past the room are checked but not kept, so that truncation rests on rows that arrived
    // rather than on the count the server claims. A row cut short is never made up of NULLs.
    std::size_t row = 0;
    for (; row < std::size_t(claimed); ++row) {
        const bool keep = row < room;
        if (keep)
            rows.beginRow(types.size());
        for (const CQLType &type : types) {
            const auto cell = reader.readBytes();
            if (reader.isShort())
                return unexpected(SessionError(truncatedReply()));
            if (!cell) {
                if (keep)
                    rows.appendNull();
                continue;
            }
            std::optional<DBValue> value = type.decode(*cell);
            if (!value)
                return unexpected(SessionError(ConnectionError::protocolViolation(
                    fmt::format("valore CQL di {} byte non valido per il tipo {}", cell->size(), type.typeName()))));
            if (keep)
                rows.append(*value);
        }
        // The cells of the columns not kept are read past.
        for (std::size_t i = types.size(); i < announced; ++i) {
            reader.readBytes();
            if (reader.isShort())
                return unexpected(SessionError(truncatedReply()));
        }
    }
    page.rowCount = row;
    return page;
}

SessionResult<QueryResult> CassandraExecutor::run(std::string_view sql, std::optional<std::size_t> maxRows,
                                                  std::optional<std::size_t> maxBytes, RowSinkFeed *feed,
                                                  StatementStop *stop)
{
    const auto running = std::make_shared<Running>();
    {
        std::lock_guard lock(m_stateMutex);
        m_runs.push_back(running);
    }
    const auto forget = [&] {
        std::lock_guard lock(m_stateMutex);
        std::erase(m_runs, running);
    };
    if (stop && !stop->arm([this, running] { stopRunning(running); })) {
        forget();
        return unexpected(SessionError(statementStoppedError()));
    }
    auto result = readPages(sql, maxRows, maxBytes, feed, running);
    if (stop)
        stop->disarm();
    forget();
    bool closedByStop = false;
    {
        std::lock_guard lock(m_stateMutex);
        closedByStop = running->closedByStop;
    }
    if (!result && closedByStop)
        return unexpected(SessionError(DatabaseError{
            "Istruzione interrotta: CQL non permette di annullarla, quindi la connessione è stata chiusa e l'esito "
            "dell'istruzione sul server non è noto. La connessione si riapre con la prossima istruzione.",
            {},
            {},
            {},
            {}}));
    return result;
}

namespace {

// A paging state's 64-bit FNV-1a digest: one state has one digest, and two states share one by
// chance about once in 2^64.
std::uint64_t stateDigest(const CQLBytes &state)
{
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : state)
        digest = (digest ^ byte) * 0x100000001b3ull;
    return digest;
}

} // namespace

SessionResult<QueryResult> CassandraExecutor::readPages(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        std::optional<std::size_t> maxBytes, RowSinkFeed *feed,
                                                        const std::shared_ptr<Running> &running)
{
    const std::int32_t pageSize = pageSizeFor(maxRows);
    const bool capped = maxRows && *maxRows != std::numeric_limits<std::size_t>::max();
    ResultRows rows;
    // Rows go straight into the result; past the cap they are counted, not kept.
    auto room = [&] { return capped ? *maxRows - rows.size() : std::numeric_limits<std::size_t>::max(); };

    auto first = query(sql, pageSize, std::nullopt, rows, room(), std::nullopt, running);
    if (!first)
        return unexpected(std::move(first).error());
    QueryResult result = std::move(first->result);
    std::size_t seen = first->rowCount;
    std::size_t received = first->bytes;
    std::size_t pages = 1;
    std::optional<CQLBytes> state = std::move(first->pagingState);
    PagingLoopCheck loop;
    bool pagesLeft = false;
    // A fed read hands each page on and keeps none; the sink's failure ends the paging.
    const auto handOn = [&] {
        if (!feed)
            return true;
        if (result.hasColumns()) {
            feed->columns(result.columns);
            feed->rows(rows);
        }
        rows.clear();
        return !feed->failure();
    };
    while (handOn() && state && (!capped || seen <= *maxRows)) {
        // A server that hands back a state it gave before would page forever, however many others
        // came between.
        if (loop.comesBack(stateDigest(*state)))
            return unexpected(SessionError(ConnectionError::protocolViolation("stato di paginazione CQL ripetuto")));
        // Pages may come back empty, but not more of them than the cap has rows: the read ends
        // there, marked truncated.
        if ((capped && pages > *maxRows) || (maxBytes && received > *maxBytes)) {
            pagesLeft = true;
            break;
        }
        auto next = query(sql, pageSize, state, rows, room(), std::nullopt, running);
        if (!next)
            return unexpected(std::move(next).error());
        ++pages;
        seen += next->rowCount;
        received += next->bytes;
        state = std::move(next->pagingState);
    }
    result.rows = std::move(rows);
    result.isTruncated = (capped && seen > *maxRows) || pagesLeft;
    return result;
}

SessionResult<QueryResult> CassandraExecutor::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return run(sql, maxRows);
}

SessionResult<QueryResult> CassandraExecutor::executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                               StatementStop &stop)
{
    return run(sql, maxRows, std::nullopt, nullptr, &stop);
}

SessionResult<QueryResult> CassandraExecutor::executeReadOnlyStoppable(std::string_view sql,
                                                                       std::optional<std::size_t> maxRows,
                                                                       StatementStop &stop)
{
    return run(sql, maxRows, std::nullopt, nullptr, &stop);
}

SessionResult<QueryResult> CassandraExecutor::executeBounded(std::string_view sql, const ReadBounds &bounds,
                                                             StatementStop &stop)
{
    return run(sql, bounds.rows, bounds.bytes, nullptr, &stop);
}

SessionResult<QueryResult> CassandraExecutor::executeStreaming(std::string_view sql, RowSink &sink)
{
    RowSinkFeed feed(sink);
    return feed.finish(run(sql, std::nullopt, std::nullopt, &feed));
}

SessionResult<void> CassandraExecutor::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &verify)
{
    return runInOrder([this](std::string_view sql) { return run(sql, 0); }, next, verify);
}

void CassandraExecutor::loadReleaseVersion()
{
    auto result = run("SELECT release_version FROM system.local", 1);
    if (!result || result->rows.empty() || result->rows.front().empty())
        return;
    if (auto version = result->rows.front()[0].stringValue()) {
        std::lock_guard lock(m_stateMutex);
        m_releaseVersion = *version;
    }
}

SessionResult<void> CassandraExecutor::ping()
{
    ResultRows ignored;
    auto answered = query("SELECT release_version FROM system.local", 1, std::nullopt, ignored, 0, m_pingWithin);
    if (!answered)
        return unexpected(std::move(answered).error());
    return {};
}

std::string CassandraExecutor::serverVersion()
{
    std::lock_guard lock(m_stateMutex);
    return "Cassandra " + m_releaseVersion;
}

SessionResult<void> CassandraExecutor::useDatabase(const std::string &name)
{
    auto used = run("USE " + quotedKeyspace(name), 0);
    if (!used)
        return unexpected(std::move(used).error());
    return {};
}

void CassandraExecutor::stopRunning(const std::shared_ptr<Running> &running)
{
    std::shared_ptr<WireConnection> wire;
    {
        std::lock_guard lock(m_stateMutex);
        running->stopped = true;
        wire = running->exchanging;
        running->closedByStop = running->closedByStop || wire != nullptr;
    }
    // The protocol has no cancel: closing the connection is the only way to stop waiting for the
    // reply, and only this statement's reply is awaited on it now.
    if (wire)
        wire->close();
}

void CassandraExecutor::cancel()
{
    std::vector<std::shared_ptr<Running>> runs;
    {
        std::lock_guard lock(m_stateMutex);
        runs = m_runs;
    }
    for (const auto &running : runs)
        stopRunning(running);
}

void CassandraExecutor::close()
{
    std::shared_ptr<WireConnection> wire;
    {
        std::lock_guard lock(m_stateMutex);
        m_closed = true;
        wire = m_wire;
    }
    if (wire)
        wire->close();
}

std::string CassandraExecutor::keyspace() const
{
    std::lock_guard lock(m_stateMutex);
    return m_keyspace;
}

std::int16_t CassandraExecutor::lastStream() const
{
    std::lock_guard lock(m_stateMutex);
    return m_stream;
}

bool CassandraExecutor::isConnected() const
{
    std::shared_ptr<WireConnection> wire = currentWire();
    return wire && wire->isUsable();
}

std::shared_ptr<WireConnection> CassandraExecutor::currentWire() const
{
    std::lock_guard lock(m_stateMutex);
    return m_wire;
}

Result<void, SessionError> CassandraExecutor::reopen()
{
    {
        std::lock_guard lock(m_stateMutex);
        if (m_closed)
            return unexpected(ConnectionError::connectionClosed());
    }
    auto wire = connect(m_parameters);
    if (!wire)
        return unexpected(std::move(wire).error());
    std::string keyspace;
    {
        std::lock_guard lock(m_stateMutex);
        m_wire = *wire;
        keyspace = m_keyspace;
    }
    if (keyspace.empty())
        return {};
    WireConnection::DeadlineScope deadline(**wire, loginTimeout);
    ResultRows ignored;
    auto used = query("USE " + quotedKeyspace(keyspace), std::nullopt, std::nullopt, ignored, 0);
    if (!used)
        return unexpected(std::move(used).error());
    return {};
}

} // namespace pelmar
