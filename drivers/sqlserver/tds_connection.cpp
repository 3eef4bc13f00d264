// TDSConnection: packets on the wire, pre-login, login and batches.
#include "drivers/sqlserver/tds_connection.h"

#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "drivers/common/secret_text.h"

namespace pelmar {

TDSConnection::TDSConnection(std::shared_ptr<WireConnection> wire) : m_wire(std::move(wire)) {}

TDSResult<std::shared_ptr<TDSConnection>> TDSConnection::open(const ConnectParameters &parameters)
{
    if (!parameters.endpoint.isTCP())
        return unexpected(TDSError(ConnectionError::unsupported("SQL Server via socket Unix")));
    auto opened = WireConnection::open(parameters.endpoint, connectTimeout);
    if (!opened)
        return unexpected(TDSError(opened.error()));
    auto connection = std::make_shared<TDSConnection>(std::shared_ptr<WireConnection>(std::move(opened).value()));
    WireConnection &wire = connection->wire();
    wire.setDeadline(WireConnection::Clock::now() + loginTimeout);
    TDSResult<void> done = connection->preLogin(parameters, parameters.endpoint.host);
    if (done)
        done = connection->login(parameters);
    if (!done) {
        wire.close();
        return unexpected(std::move(done).error());
    }
    wire.setDeadline(std::nullopt);
    return connection;
}

TDSResult<void> TDSConnection::sendMessage(std::span<const std::uint8_t> payload, tds::PacketType type)
{
    m_requestSent = false;
    const std::vector<std::uint8_t> bytes = tds::packets(payload, type, m_state.packetSize);
    if (auto sent = m_wire->send(bytes); !sent)
        return unexpected(TDSError(sent.error()));
    m_requestSent = true;
    return {};
}

TDSResult<tds::Packet> TDSConnection::nextPacket()
{
    ByteBuffer &buffer = m_wire->buffer();
    if (auto filled = m_wire->fillBuffer(tds::headerSize); !filled)
        return unexpected(TDSError(filled.error()));
    const std::uint8_t *header = buffer.readPointer();
    const bool isLast = (header[1] & 0x01) != 0;
    const std::size_t length = (std::size_t(header[2]) << 8) | header[3];
    if (length < tds::headerSize)
        return unexpected(tdsViolation());
    buffer.skip(tds::headerSize);
    if (buffer.readerIndex() > compactAfter)
        buffer.discardReadBytes();
    if (auto filled = m_wire->fillBuffer(length - tds::headerSize); !filled)
        return unexpected(TDSError(filled.error()));
    // The reader copies the payload before it asks for the next packet.
    tds::Packet packet{{buffer.readPointer(), length - tds::headerSize}, isLast};
    buffer.skip(length - tds::headerSize);
    return packet;
}

TDSResult<std::vector<std::uint8_t>> TDSConnection::readMessage()
{
    std::vector<std::uint8_t> message;
    message.reserve(4096);
    for (;;) {
        auto packet = nextPacket();
        if (!packet)
            return unexpected(std::move(packet).error());
        if (message.size() + packet->payload.size() > largestPreLoginReply)
            return unexpected(tdsViolation());
        message.insert(message.end(), packet->payload.begin(), packet->payload.end());
        if (packet->isLast)
            return message;
    }
}

TDSResult<void> TDSConnection::preLogin(const ConnectParameters &parameters,
                                        const std::optional<std::string> &serverName)
{
    if (auto sent = sendMessage(tds::preLoginPayload(parameters.tls), tds::PacketType::preLogin); !sent)
        return sent;
    auto reply = readMessage();
    if (!reply)
        return unexpected(std::move(reply).error());
    TLSOptions options;
    switch (tds::decideTLS(parameters.tls, tds::encryptionAnswer(*reply))) {
    case tds::TLSDecision::plaintext: return {};
    case tds::TLSDecision::refused: return unexpected(TDSError(ConnectionError::tlsRequiredButUnavailable()));
    case tds::TLSDecision::unverified:
        options = TLSOptions{TLSVerification::none, parameters.tlsFiles, parameters.tlsServerName};
        break;
    case tds::TLSDecision::asConfigured:
        // The checks of the other wire drivers: verifyFull the chain and the name, required the
        // chain when a CA file is given; through a tunnel the name is the real server's.
        options = parameters.tlsOptions();
        break;
    }
    if (!options.serverName && serverName)
        options.serverName = serverName;
    auto started = m_wire->startFramedTLS(options, [] { return std::make_unique<tds::HandshakeFraming>(); });
    if (!started)
        return unexpected(TDSError(started.error()));
    return {};
}

TDSResult<void> TDSConnection::login(const ConnectParameters &parameters)
{
    tds::LoginFields fields;
    fields.hostName = tds::clientHostName();
    fields.userName = parameters.username;
    fields.password = parameters.password.value_or(std::string());
    fields.appName = "Pelmar";
    fields.serverName = parameters.endpoint.isTCP() ? parameters.endpoint.host : std::string();
    fields.clientLibrary = "Pelmar";
    fields.database = parameters.database;
    fields.packetSize = static_cast<std::uint32_t>(m_state.packetSize);
    fields.processID = static_cast<std::uint32_t>(::getpid());
    auto message = tds::login7Message(fields);
    if (!message)
        return unexpected(TDSError(message.error()));
    if (auto sent = sendMessage(*message, tds::PacketType::login7); !sent)
        return sent;
    auto outcome = readReply("", 0);
    if (!outcome)
        return unexpected(std::move(outcome).error());
    const std::string &password = fields.password;
    if (outcome->error) {
        DatabaseError error = *outcome->error;
        error.message = withoutSecret(std::move(error.message), password);
        if (error.code == "18456")
            return unexpected(TDSError(ConnectionError::authentication(error.message)));
        return unexpected(TDSError(std::move(error)));
    }
    // Only a LOGINACK says the server took the login; a reply without one is not a session.
    if (!outcome->loginAcknowledged)
        return unexpected(TDSError(ConnectionError::protocolViolation("il server non ha confermato l'accesso (LOGINACK)")));
    return {};
}

TDSResult<tds::Outcome> TDSConnection::readReply(std::string_view statement, std::optional<std::size_t> rowLimit,
                                                 const std::function<void()> &limitReached, RowSinkFeed *feed)
{
    tds::TDSReader reader(*this);
    return tds::readOutcome(reader, m_state, statement, rowLimit, limitReached, feed);
}

TDSResult<tds::Outcome> TDSConnection::execute(std::string_view sql, std::optional<std::size_t> rowLimit,
                                               std::optional<std::chrono::milliseconds> within, RowSinkFeed *feed)
{
    return m_wire->request([&] {
        // Set inside the turn, so that it bounds this batch alone.
        std::optional<WireConnection::DeadlineScope> deadline;
        if (within)
            deadline.emplace(*m_wire, *within);
        return runBatch(sql, rowLimit, true, feed);
    });
}

TDSResult<tds::Outcome> TDSConnection::runBatch(std::string_view sql, std::optional<std::size_t> rowLimit,
                                                bool endAtLimit, RowSinkFeed *feed)
{
    const auto watch = std::make_shared<BatchWatch>();
    {
        std::lock_guard lock(m_attentionMutex);
        m_attentionSent = false;
        m_batchWatch = watch;
    }
    // However the batch ends, a watch on its ATTENTION stops watching.
    struct Over {
        std::atomic<bool> &flag;
        ~Over() { flag = true; }
    } markOver{watch->over};
    if (auto sent = sendMessage(tds::sqlBatchPayload(sql, m_state.transaction), tds::PacketType::sqlBatch); !sent)
        return unexpected(std::move(sent).error());
    // Only now may a cancel send ATTENTION: the server has the batch before it.
    {
        std::lock_guard lock(m_attentionMutex);
        m_batchInFlight = true;
    }
    // A row cap ends the request: past it the server is asked to stop, and what it still sends
    // until its acknowledgement is read and dropped.
    bool stoppedAtLimit = false;
    const std::function<void()> stopAtLimit = [&] {
        stoppedAtLimit = true;
        sendAttention();
    };
    auto outcome = readReply(sql, rowLimit, endAtLimit ? stopAtLimit : std::function<void()>(), feed);
    if (outcome && stoppedAtLimit) {
        outcome->stoppedAtLimit = true;
        outcome->messages.push_back(
            "Lettura fermata al limite di righe: il server ha interrotto il batch, le sue istruzioni non ancora "
            "terminate non hanno avuto effetto.");
    }
    bool attentionSent;
    {
        std::lock_guard lock(m_attentionMutex);
        m_batchInFlight = false;
        attentionSent = m_attentionSent;
    }
    if (!outcome && watch->abandoned)
        return unexpected(TDSError(ConnectionError::network(fmt::format(
            "Il server non ha confermato l'interruzione entro {} s: la connessione è stata chiusa e l'esito "
            "dell'istruzione sul server non è noto.",
            attentionGrace.count()))));
    if (!outcome)
        return outcome;
    if (!attentionSent)
        return outcome;
    if (outcome->attentionAcknowledged) {
        for (QueryResult &result : outcome->results)
            result.isTruncated = true;
        return outcome;
    }
    // The ATTENTION reached the server after the reply's last DONE: its acknowledgement follows
    // as a reply of its own, read away here instead of ending the next batch's reply.
    WireConnection::DeadlineScope bounded(*m_wire, std::chrono::seconds(30));
    for (;;) {
        auto late = readReply(sql, 0);
        if (!late)
            return unexpected(std::move(late).error());
        if (late->attentionAcknowledged)
            return outcome;
    }
}

void TDSConnection::sendAttention()
{
    std::lock_guard lock(m_attentionMutex);
    if (!m_batchInFlight || m_attentionSent)
        return;
    m_attentionSent = true;
    const auto packet = tds::attentionPacket();
    // A failed write shows up in the batch's own reading.
    (void)m_wire->send(std::span<const std::uint8_t>(packet));
    // A server that never acknowledges would hold the batch, and the user's Stop, for ever.
    std::thread([wire = m_wire, watch = m_batchWatch] {
        const auto until = std::chrono::steady_clock::now() + attentionGrace;
        while (watch && !watch->over && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (watch && !watch->over) {
            watch->abandoned = true;
            wire->close();
        }
    }).detach();
}

} // namespace pelmar
