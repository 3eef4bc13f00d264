// PGConnection: start-up, authentication and the reply loop of the PostgreSQL protocol.
#include "drivers/postgres/pg_connection.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "core/base/unicode.h"
#include "core/session/server_warnings.h"
#include "drivers/connect/cancel_guard.h"
#include "drivers/postgres/pg_auth.h"
#include "drivers/postgres/pg_protocol.h"

namespace pelmar {

using namespace pg;

namespace {

const char *const cleartextOverPlainText =
    "il server chiede la password in chiaro su una connessione non cifrata, dove chiunque sul percorso potrebbe "
    "leggerla. Imposta TLS su richiesto per questa connessione o collegati tramite socket unix; se vuoi davvero "
    "inviarla senza cifratura, imposta TLS su disattivato.";

} // namespace

const ConnectionError *PGError::connectionError() const
{
    const WireError *wire = wireError();
    return wire ? wire->connectionError() : nullptr;
}

ErrorText PGError::text() const
{
    if (const DatabaseError *error = databaseError())
        return error->text();
    return std::get<WireError>(m_value).text();
}

PGConnection::PGConnection(std::shared_ptr<WireConnection> wire) : m_wire(std::move(wire)) {}

PGConnection::~PGConnection() = default;

std::optional<std::string> PGConnection::parameter(std::string_view name) const
{
    auto it = m_parameters.find(name);
    if (it == m_parameters.end())
        return std::nullopt;
    return it->second;
}

bool PGConnection::parameterIs(std::string_view name, std::string_view value) const
{
    auto it = m_parameters.find(name);
    return it != m_parameters.end() && it->second == value;
}

PGResult<void> PGConnection::send(const std::vector<std::uint8_t> &bytes)
{
    auto sent = m_wire->send(std::span<const std::uint8_t>(bytes));
    if (!sent)
        return unexpected(PGError(sent.error()));
    return {};
}

PGResult<PGConnection::Message> PGConnection::readMessage()
{
    ByteBuffer &buffer = m_wire->buffer();
    // The previous message's body lives in the buffer until this call, so the consumed bytes are
    // dropped here rather than after the read.
    if (buffer.readerIndex() > compactAfter)
        buffer.discardReadBytes();
    if (auto filled = m_wire->fillBuffer(5); !filled)
        return unexpected(PGError(filled.error()));
    const std::uint8_t *header = buffer.readPointer();
    auto length = static_cast<std::int32_t>((std::uint32_t(header[1]) << 24) | (std::uint32_t(header[2]) << 16) |
                                            (std::uint32_t(header[3]) << 8) | std::uint32_t(header[4]));
    if (length < 4)
        return unexpected(PGError(ConnectionError::protocolViolation("length " + std::to_string(length))));
    if (auto filled = m_wire->fillBuffer(1 + static_cast<std::size_t>(length)); !filled)
        return unexpected(PGError(filled.error()));
    const std::uint8_t *start = buffer.readPointer();
    Message message{static_cast<char>(start[0]),
                    std::string_view(reinterpret_cast<const char *>(start + 5), static_cast<std::size_t>(length) - 4)};
    buffer.skip(1 + static_cast<std::size_t>(length));
    return message;
}

PGResult<void> PGConnection::negotiateTLS(TLSMode mode, const TLSOptions &options)
{
    m_plaintextChosen = mode == TLSMode::disabled;
    if (mode == TLSMode::disabled || m_wire->endpoint().isUnixSocket())
        return {};
    if (auto sent = send(sslRequestMessage()); !sent)
        return sent;
    if (auto filled = m_wire->fillBuffer(1); !filled)
        return unexpected(PGError(filled.error()));
    auto answer = m_wire->buffer().readU8();
    if (answer == std::uint8_t('S')) {
        if (auto started = m_wire->startTLS(options); !started)
            return unexpected(PGError(started.error()));
        m_tlsOptions = options;
        return {};
    }
    if (mode == TLSMode::required || mode == TLSMode::verifyFull)
        return unexpected(PGError(ConnectionError::tlsRequiredButUnavailable()));
    return {};
}

void PGConnection::storeParameter(std::string_view body)
{
    auto status = parameterStatus(body);
    if (!status)
        return;
    if (status->first == "client_encoding")
        m_clientEncodingForeign = status->second != "UTF8";
    else if (status->first == "standard_conforming_strings")
        m_standardStringsOff = status->second == "off";
    m_parameters.insert_or_assign(std::move(status->first), std::move(status->second));
}

void PGConnection::keepNotice(std::string text)
{
    if (m_notices.size() < noticesKept)
        m_notices.push_back(std::move(text));
    else
        ++m_droppedNotices;
}

std::vector<std::string> PGConnection::takeNotices()
{
    std::vector<std::string> notices = std::move(m_notices);
    m_notices.clear();
    if (m_droppedNotices > 0)
        notices.push_back(ServerWarnings::droppedLine(m_droppedNotices));
    m_droppedNotices = 0;
    return notices;
}

PGResult<void> PGConnection::startup(const std::string &user, const std::string &database,
                                     const std::optional<std::string> &password, bool readOnly)
{
    // A 0 byte would end a StartupMessage String early and let the rest of the name be read as
    // further start-up parameters.
    if (user.find('\0') != std::string::npos || database.find('\0') != std::string::npos)
        return unexpected(PGError(ConnectionError::unsupported("carattere NUL nel nome utente o del database")));
    if (auto sent = send(startupMessage({user, database, readOnly})); !sent)
        return sent;

    std::unique_ptr<SCRAM> scram;
    bool scramVerified = false;
    for (;;) {
        auto message = readMessage();
        if (!message)
            return unexpected(std::move(message).error());
        switch (message->type) {
        case 'R':
            if (auto answered = authenticate(message->body, user, password, scram, scramVerified); !answered)
                return answered;
            break;
        case 'S': storeParameter(message->body); break;
        case 'K': {
            MessageReader reader(message->body);
            if (reader.remaining() >= 8) {
                BackendKey key;
                key.processID = *reader.readInt32();
                key.secret = *reader.readInt32();
                m_backendKey = key;
            }
            break;
        }
        case 'N': break;
        case 'E': return unexpected(PGError(databaseError(errorFields(message->body))));
        case 'Z': return {};
        default:
            return unexpected(
                PGError(ConnectionError::protocolViolation(std::string("startup '") + message->type + "'")));
        }
    }
}

PGResult<void> PGConnection::authenticate(std::string_view body, const std::string &user,
                                          const std::optional<std::string> &password, std::unique_ptr<SCRAM> &scram,
                                          bool &scramVerified)
{
    MessageReader reader(body);
    std::int32_t code = reader.readInt32().value_or(-1);
    auto needsPassword = [&]() { return code == 3 || code == 5 || code == 10; };
    if (needsPassword() && !password)
        return unexpected(PGError(ConnectionError::missingPassword()));

    switch (code) {
    case 0:
        // A SCRAM exchange that started proves the server only through its final signature; an
        // AuthenticationOk without it could come from anyone who merely relays the exchange.
        if (scram && !scramVerified)
            return unexpected(PGError(ConnectionError::authentication("firma del server non valida")));
        return {};
    case 3:
        // The password itself would cross the link: a server that asks for it on a plain TCP
        // connection (a refused "preferred" TLS may be a peer in the middle) gets nothing, unless
        // the profile chose plain text. MD5 and SCRAM never send the password.
        if (!m_wire->isTLS() && !m_wire->endpoint().isUnixSocket() && !m_plaintextChosen)
            return unexpected(PGError(ConnectionError::authentication(cleartextOverPlainText)));
        return send(passwordMessage(*password));
    case 5: {
        std::string_view salt = reader.readBytes(4).value_or(std::string_view());
        auto answer = md5PasswordAnswer(*password, user, salt);
        if (!answer)
            return unexpected(PGError(ConnectionError::authentication(answer.error())));
        return send(passwordMessage(*answer));
    }
    case 10: {
        if (scram)
            return unexpected(PGError(ConnectionError::protocolViolation("SASL")));
        auto mechanisms = saslMechanisms(reader);
        if (std::find(mechanisms.begin(), mechanisms.end(), "SCRAM-SHA-256") == mechanisms.end()) {
            std::string offered;
            for (const auto &name : mechanisms)
                offered += (offered.empty() ? "" : ", ") + name;
            return unexpected(PGError(ConnectionError::unsupported("SASL " + offered)));
        }
        auto nonce = SCRAM::randomNonce();
        if (!nonce)
            return unexpected(PGError(ConnectionError::authentication(nonce.error())));
        scram = std::make_unique<SCRAM>(*password, *nonce);
        return send(saslInitialResponse("SCRAM-SHA-256", scram->clientFirstMessage()));
    }
    case 11: {
        if (!scram || m_scramContinued)
            return unexpected(PGError(ConnectionError::protocolViolation("SASLContinue")));
        m_scramContinued = true;
        auto final = scram->clientFinal(decodeUTF8Lossy(reader.readRest()));
        if (!final)
            return unexpected(PGError(ConnectionError::authentication("SCRAM server-first")));
        return send(saslResponse(*final));
    }
    case 12:
        if (!scram || !scram->verify(decodeUTF8Lossy(reader.readRest())))
            return unexpected(PGError(ConnectionError::authentication("firma del server non valida")));
        scramVerified = true;
        return {};
    default:
        return unexpected(
            PGError(ConnectionError::unsupported("metodo di autenticazione PostgreSQL " + std::to_string(code))));
    }
}

PGResult<std::vector<PGConnection::RawResult>>
PGConnection::simpleQuery(std::string_view sql, std::optional<std::int64_t> maxRows, Cells cells)
{
    return m_wire->request([&]() { return query(sql, maxRows, cells); });
}

PGResult<std::vector<PGConnection::RawResult>> PGConnection::query(std::string_view sql,
                                                                   std::optional<std::int64_t> maxRows, Cells cells,
                                                                   const RowBatches *batches)
{
    m_requestSent = false;
    m_outgoing.clear();
    if (!appendQueryMessage(m_outgoing, sql))
        return unexpected(PGError(messageTooLongError()));
    auto sent = send(m_outgoing);
    // A long script's text is not held on to.
    if (m_outgoing.capacity() > keptOutgoingBytes)
        m_outgoing = {};
    if (!sent)
        return unexpected(std::move(sent).error());
    m_requestSent = true;
    return readResults(maxRows, cells, false, batches);
}

template <typename Body> std::invoke_result_t<Body> PGConnection::runGuarded(CancelGuard &guard, Body body)
{
    m_wire->acquireTurn();
    if (!m_wire->isUsable()) {
        m_wire->releaseTurn();
        return unexpected(PGError(WireError::connectionClosed()));
    }
    if (!guard.begin()) {
        m_wire->releaseTurn();
        return unexpected(PGError(statementStoppedError()));
    }
    std::invoke_result_t<Body> results = body();
    guard.endAndSettle();
    if (!results && !isServerError(results.error()))
        m_wire->poison();
    m_wire->releaseTurn();
    return results;
}

namespace {

// The server stops after one row past the cap: that row, dropped unread, tells a result cut at
// the cap from one that has exactly as many rows.
std::int32_t wireLimit(std::optional<std::int64_t> maxRows)
{
    if (maxRows && *maxRows >= 0 && *maxRows < std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(*maxRows + 1);
    return 0;
}

} // namespace

PGResult<std::vector<PGConnection::RawResult>> PGConnection::extendedQuery(std::string_view sql,
                                                                           std::optional<std::int64_t> maxRows,
                                                                           CancelGuard &guard,
                                                                           const RowBatches *batches)
{
    return runGuarded(guard, [&]() -> PGResult<std::vector<RawResult>> {
        m_requestSent = false;
        const std::vector<std::uint8_t> messages = extendedQueryMessages(sql, wireLimit(maxRows));
        if (messages.empty())
            return unexpected(PGError(messageTooLongError()));
        if (auto sent = send(messages); !sent)
            return unexpected(std::move(sent).error());
        m_requestSent = true;
        return readResults(maxRows, Cells::typed, true, batches);
    });
}

PGResult<PGConnection::StatementOutcomes>
PGConnection::pipelinedQueries(const std::vector<std::string> &sqls, Cells cells, CancelGuard &guard)
{
    std::vector<PipelinedStatement> statements;
    statements.reserve(sqls.size());
    for (const std::string &sql : sqls)
        statements.push_back({sql, cells, std::nullopt});
    return pipelinedQueries(std::move(statements), {}, guard);
}

PGResult<PGConnection::StatementOutcomes>
PGConnection::pipelinedQueries(std::vector<PipelinedStatement> statements, const PipelineFollowUp &followUp,
                               CancelGuard &guard)
{
    return runGuarded(guard, [&]() -> PGResult<StatementOutcomes> {
        m_requestSent = false;
        // Whether a Sync followed each statement sent (the last of its transaction), and whether
        // it went with its Parse (a named one prepared now) or bound one prepared before.
        std::vector<bool> synced, bound;
        // The statements from `first` on, in one write; none of them when one is too long for the
        // server. Those sent before still have their replies to come: refused then, the connection
        // is given up.
        const auto sendFrom = [&](std::size_t first) -> PGResult<void> {
            std::vector<std::uint8_t> messages;
            for (std::size_t i = first; i < statements.size(); ++i) {
                const PipelinedStatement &statement = statements[i];
                const bool sync = !statement.sharesTransaction;
                const std::string_view name = m_namedStatementsRefused ? std::string_view() : statement.preparedName;
                // A name sent twice in one pipeline is parsed once, with the first.
                const bool prepared =
                    !name.empty() &&
                    (m_preparedStatements.count(name) ||
                     std::any_of(statements.begin(), statements.begin() + std::ptrdiff_t(i),
                                 [&](const PipelinedStatement &before) { return before.preparedName == name; }));
                const std::vector<std::uint8_t> one = statementMessages(
                    {name, statement.sql, prepared, statement.parameters, wireLimit(statement.maxRows), sync});
                if (one.empty()) {
                    if (first == 0)
                        return unexpected(PGError(messageTooLongError()));
                    return unexpected(PGError(ConnectionError::protocolViolation(messageTooLongError().message)));
                }
                messages.insert(messages.end(), one.begin(), one.end());
                synced.push_back(sync);
                bound.push_back(prepared);
            }
            return send(messages);
        };
        if (auto sent = sendFrom(0); !sent)
            return unexpected(std::move(sent).error());
        m_requestSent = true;
        StatementOutcomes outcomes;
        outcomes.reserve(statements.size());
        // The error of a statement whose transaction the server skips to its end, already read.
        std::optional<PGError> skipping;
        // Each transaction's reply ends at its ReadyForQuery; a server error ends its own
        // transaction only.
        for (std::size_t i = 0; i < statements.size(); ++i) {
            // The server answers a transaction only at its Sync: one still open is ended here.
            if (!skipping &&
                std::find(synced.begin() + static_cast<std::ptrdiff_t>(i), synced.end(), true) == synced.end()) {
                if (auto sent = send(syncMessage()); !sent)
                    return unexpected(std::move(sent).error());
                synced.back() = true;
            }
            const ReplyEnd end = synced[i]                              ? ReplyEnd::readyForQuery
                                 : wireLimit(statements[i].maxRows) > 0 ? ReplyEnd::portalClosed
                                                                        : ReplyEnd::commandEnd;
            const bool skipped = skipping.has_value();
            m_replyParsed = false;
            PGResult<std::vector<RawResult>> outcome = skipped
                                                           ? PGResult<std::vector<RawResult>>(unexpected(*skipping))
                                                           : readResults(statements[i].maxRows, statements[i].cells,
                                                                         true, statements[i].batches, end, bound[i]);
            if (!outcome && !isServerError(outcome.error()))
                return unexpected(std::move(outcome).error());
            // A name is prepared from its own ParseComplete on (whatever its Bind or Execute met),
            // and no longer once the server says it lost it. One the server holds already (42P05)
            // is not taken for this one.
            const std::string &name = statements[i].preparedName;
            if (!skipped && !name.empty() && !m_namedStatementsRefused) {
                const DatabaseError *refusal = outcome ? nullptr : outcome.error().databaseError();
                if (m_replyParsed)
                    m_preparedStatements.insert(name);
                else if (refusal && refusal->code == "26000")
                    m_preparedStatements.erase(name);
            }
            if (synced[i])
                skipping.reset();
            else if (!outcome)
                skipping = outcome.error();
            outcomes.push_back(std::move(outcome));
            if (!followUp)
                continue;
            std::vector<PipelinedStatement> more = followUp(i, outcomes);
            if (more.empty())
                continue;
            const std::size_t first = statements.size();
            std::move(more.begin(), more.end(), std::back_inserter(statements));
            if (auto sent = sendFrom(first); !sent)
                return unexpected(std::move(sent).error());
        }
        return outcomes;
    });
}

bool PGConnection::isNamedStatementMixUp(const PGError &error)
{
    const DatabaseError *database = error.databaseError();
    return database && (database->code == "26000" || database->code == "42P05");
}

PGResult<std::vector<PGConnection::RawResult>>
PGConnection::guardedQuery(std::string_view sql, std::optional<std::int64_t> maxRows, Cells cells, CancelGuard &guard,
                           const RowBatches *batches)
{
    return runGuarded(guard, [&] { return query(sql, maxRows, cells, batches); });
}

namespace {

std::string_view trimLineBreaks(std::string_view text)
{
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool readRowDescription(std::string_view body, std::vector<PGConnection::Column> &columns)
{
    columns.clear();
    MessageReader reader(body);
    auto count = reader.readInt16();
    if (!count)
        return true;
    // Every field takes at least 19 bytes (an empty name, then 18 bytes of numbers): a count
    // beyond what the body can hold is refused before anything is sized by it.
    if (*count < 0 || static_cast<std::size_t>(*count) > reader.remaining() / 19)
        return false;
    columns.reserve(static_cast<std::size_t>(*count));
    for (std::int16_t i = 0; i < *count; ++i) {
        PGConnection::Column &column = columns.emplace_back();
        if (auto name = reader.readCString()) {
            column.name = decodeUTF8Lossy(*name);
        } else {
            column.name = "?";
            reader.readRest();
        }
        auto table = reader.readInt32();
        auto attribute = reader.readInt16();
        auto type = reader.readInt32();
        if (!table || !attribute || !type || !reader.skip(2 + 4 + 2))
            return false;
        column.table = static_cast<std::uint32_t>(*table);
        column.attribute = *attribute;
        column.typeOID = static_cast<std::uint32_t>(*type);
    }
    return true;
}

} // namespace

PGResult<std::vector<PGConnection::RawResult>> PGConnection::readResults(std::optional<std::int64_t> maxRows,
                                                                         Cells cells, bool extended,
                                                                         const RowBatches *batches, ReplyEnd end,
                                                                         bool bound)
{
    std::vector<RawResult> results;
    RawResult current;
    std::vector<CellKind> &kinds = m_cellKinds;
    kinds.clear();
    std::optional<DatabaseError> pending;
    const std::size_t cap = maxRows ? static_cast<std::size_t>(std::max<std::int64_t>(*maxRows, 0)) : SIZE_MAX;
    // Rows are expected only after a row description or the start of a COPY TO, and the reply
    // ends only after something ended a statement (or its error): anything else would put this
    // reply out of step with the request, and every later one with it.
    m_replyLost = false;
    bool inRowSet = false;
    bool answered = false;
    // An extended query's reply starts with ParseComplete (or the error of its Parse), or with
    // BindComplete when it bound a statement prepared before.
    bool parsed = !extended || bound;
    std::size_t batchedBytes = 0;
    std::size_t keptRows = 0;
    auto violation = [](std::string what) -> PGResult<std::vector<RawResult>> {
        return unexpected(PGError(ConnectionError::protocolViolation(std::move(what))));
    };

    auto feedBatch = [&] {
        if (batches)
            (*batches)(current);
        batchedBytes = 0;
    };
    // `tag`: the command tag as sent, when there was one.
    auto finishStatement = [&](std::optional<std::string_view> tag) {
        if (inRowSet)
            feedBatch();
        if (tag)
            current.commandTag.emplace(decodeUTF8Lossy(*tag));
        results.push_back(std::move(current));
        // The moves left the columns and rows empty: only the small fields start afresh.
        current.columns.clear();
        current.commandTag.reset();
        current.truncated = false;
        current.hasRowDescription = false;
        kinds.clear();
        inRowSet = false;
        answered = true;
    };

    for (;;) {
        auto message = readMessage();
        if (!message) {
            // A server that reports a fatal error and closes at once: its own words say why.
            if (pending)
                return unexpected(PGError(ConnectionError::network(
                    "Il server ha chiuso la connessione con questo errore: " + errorMessage(*pending))));
            const ConnectionError *link = message.error().connectionError();
            m_replyLost = m_requestSent && !(link && link->kind() == ConnectionError::Kind::protocolViolation);
            return unexpected(std::move(message).error());
        }
        std::string_view body = message->body;
        const char type = message->type;
        if (!parsed && type != '1' && type != 'E' && type != 'N' && type != 'A' && type != 'S' && type != 'Z')
            return violation(std::string("messaggio '") + type + "' prima di ParseComplete");
        switch (type) {
        case '1':
            parsed = true;
            m_replyParsed = true;
            break;
        case '2':
        case 'n':
        case 't':
        case 'c': break;
        case '3':
            if (end == ReplyEnd::portalClosed && answered && !pending)
                return results;
            break;
        case 'T':
            if (!readRowDescription(body, current.columns))
                return violation("RowDescription");
            kinds.clear();
            for (const Column &column : current.columns)
                kinds.push_back(cells == Cells::typed ? cellKind(column.typeOID) : CellKind::text);
            if (!current.rows.empty())
                current.rows.clear();
            keptRows = 0;
            current.truncated = false;
            current.hasRowDescription = true;
            inRowSet = true;
            feedBatch();
            break;
        case 'D': {
            if (!inRowSet || kinds.size() != current.columns.size())
                return violation("DataRow senza RowDescription");
            // Rows past the cap are dropped unread; the stream stays in step.
            // Counted over the row set, also the rows already handed on in batches.
            if (keptRows >= cap) {
                current.truncated = true;
                break;
            }
            ++keptRows;
            MessageReader reader(body);
            auto count = reader.readInt16();
            // A row holds exactly one value per described column, each with its 4-byte length.
            if (!count || *count < 0 || static_cast<std::size_t>(*count) != current.columns.size() ||
                static_cast<std::size_t>(*count) > reader.remaining() / 4)
                return violation("DataRow con un numero di valori (" + std::to_string(count.value_or(0)) +
                                 ") diverso da quello delle colonne (" + std::to_string(current.columns.size()) + ")");
            const std::size_t kept = static_cast<std::size_t>(*count);
            // A row of ASCII bytes only (the common case) needs no check per cell.
            const bool ascii = isAscii(body);
            current.rows.beginRow(kept);
            for (std::size_t i = 0; i < kept; ++i) {
                auto length = reader.readInt32();
                if (!length || *length < -1 || (*length >= 0 && static_cast<std::size_t>(*length) > reader.remaining()))
                    return violation("DataRow: un valore va oltre la fine del messaggio");
                if (*length < 0) {
                    current.rows.appendNull();
                    continue;
                }
                const std::size_t readable = reader.remaining();
                std::string_view bytes = *reader.readBytes(static_cast<std::size_t>(*length));
                appendCell(current.rows, bytes, kinds[i], readable, ascii);
            }
            if (reader.remaining() != 0)
                return violation("DataRow: byte oltre l'ultimo valore");
            batchedBytes += body.size();
            if (batches && (current.rows.size() >= batchRows || batchedBytes >= batchBytes))
                feedBatch();
            break;
        }
        case 'C': {
            MessageReader reader(body);
            finishStatement(reader.readCString());
            if (end == ReplyEnd::commandEnd)
                return results;
            break;
        }
        case 'I':
            finishStatement(std::nullopt);
            if (end == ReplyEnd::commandEnd)
                return results;
            break;
        // PortalSuspended: the Execute's row limit was reached; the cut is marked by the dropped
        // row past the cap.
        case 's': finishStatement(std::nullopt); break;
        case 'E':
            pending = databaseError(errorFields(body));
            answered = true;
            inRowSet = false;
            break;
        case 'N': keepNotice(noticeText(errorFields(body))); break;
        case 'A': {
            MessageReader reader(body);
            reader.skip(4);
            std::string_view channel = reader.readCString().value_or(std::string_view());
            std::string_view payload = reader.readCString().value_or(std::string_view());
            keepNotice("NOTIFY " + decodeUTF8Lossy(channel) + ": " + decodeUTF8Lossy(payload));
            break;
        }
        case 'S': storeParameter(body); break;
        case 'G': {
            std::vector<std::uint8_t> refusal = copyFailMessage("COPY FROM STDIN non è supportato da Pelmar");
            if (extended) {
                auto sync = syncMessage();
                refusal.insert(refusal.end(), sync.begin(), sync.end());
            }
            if (auto sent = send(refusal); !sent)
                return unexpected(std::move(sent).error());
            break;
        }
        case 'H':
            current.columns = {Column{"COPY", textOID, 0, 0}};
            kinds = {CellKind::text};
            current.rows.clear();
            current.truncated = false;
            current.hasRowDescription = true;
            inRowSet = true;
            feedBatch();
            break;
        case 'd':
            if (!inRowSet)
                return violation("CopyData fuori da un COPY");
            // COPY TO output is a result like any other: the row cap bounds it.
            if (current.rows.size() >= cap) {
                current.truncated = true;
                break;
            }
            current.rows.beginRow(1);
            current.rows.append(DBValueKind::text, decodeUTF8Lossy(trimLineBreaks(body)));
            batchedBytes += body.size();
            if (batches && (current.rows.size() >= batchRows || batchedBytes >= batchBytes))
                feedBatch();
            break;
        case 'Z':
            if (!answered)
                return violation("ReadyForQuery prima della fine dell'istruzione");
            if (!body.empty())
                m_transactionStatus = body.front();
            if (pending)
                return unexpected(PGError(std::move(*pending)));
            return results;
        default: return violation(std::string("messaggio di tipo sconosciuto '") + type + "'");
        }
    }
}

void PGConnection::close()
{
    m_wire->acquireTurn();
    if (m_wire->isUsable()) {
        m_wire->setDeadline(WireConnection::Clock::now() + cancelConnectTimeout);
        (void)send(terminateMessage());
    }
    m_wire->close();
    m_wire->releaseTurn();
}

void PGConnection::cancel(const WireEndpoint &endpoint, const BackendKey &key, const std::optional<TLSOptions> &tls,
                          const std::function<bool()> &stillWanted)
{
    auto opened = WireConnection::open(endpoint, cancelConnectTimeout);
    if (!opened)
        return;
    std::unique_ptr<WireConnection> wire = std::move(opened).value();
    wire->setDeadline(WireConnection::Clock::now() + cancelConnectTimeout);
    auto sendBytes = [&](const std::vector<std::uint8_t> &bytes) {
        return wire->send(std::span<const std::uint8_t>(bytes)).hasValue();
    };
    if (tls) {
        // The backend key is as good as a password for the running statement: when the main
        // connection was encrypted, the key never travels in plaintext.
        if (!sendBytes(sslRequestMessage()) || !wire->fillBuffer(1) || wire->buffer().readU8() != std::uint8_t('S') ||
            !wire->startTLS(*tls)) {
            wire->close();
            return;
        }
    }
    if (!stillWanted || stillWanted())
        (void)sendBytes(cancelRequestMessage(key.processID, key.secret));
    wire->close();
}

} // namespace pelmar
