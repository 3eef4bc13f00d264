// TDSConnection: the client end of TDS 7.4 over one WireConnection: pre-login with TLS carried
// inside PRELOGIN packets, LOGIN7, SQL batches read token by token, and the ATTENTION that
// cancels a running batch, sent only while one is in flight and acknowledged before the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/connect/connect_parameters.h"
#include "drivers/sqlserver/tds_packets.h"
#include "drivers/sqlserver/tds_tokens.h"
#include "drivers/wire/wire_connection.h"

namespace pelmar {

class TDSConnection final : public tds::PacketSource {
public:
    static constexpr std::chrono::seconds connectTimeout{15};
    // Pre-login, TLS and login together.
    static constexpr std::chrono::seconds loginTimeout{15};
    // The pre-login reply is small; a longer one is not a SQL Server's.
    static constexpr std::size_t largestPreLoginReply = 65'536;
    static constexpr std::size_t compactAfter = 65'536;

    explicit TDSConnection(std::shared_ptr<WireConnection> wire);

    // Connects, runs pre-login (and TLS) and login; the wire is closed when either fails. A unix
    // socket is refused before anything is opened.
    static TDSResult<std::shared_ptr<TDSConnection>> open(const ConnectParameters &parameters);

    WireConnection &wire() { return *m_wire; }
    const std::shared_ptr<WireConnection> &sharedWire() const { return m_wire; }
    tds::ConnectionState &state() { return m_state; }
    const tds::ConnectionState &state() const { return m_state; }

    TDSResult<void> sendMessage(std::span<const std::uint8_t> payload, tds::PacketType type);
    // One packet of the reply being read (the token reader's source).
    TDSResult<tds::Packet> nextPacket() override;
    TDSResult<std::vector<std::uint8_t>> readMessage();

    TDSResult<void> preLogin(const ConnectParameters &parameters, const std::optional<std::string> &serverName);
    TDSResult<void> login(const ConnectParameters &parameters);

    // One batch inside a request turn of its own; a failure that is not the server's poisons
    // the connection. With `within`, the batch fails with a timeout when its reply takes longer.
    // The row limit ends the batch: at the first row past it the server is sent ATTENTION.
    // With a feed, the rows go to its sink as they are read (tds::readOutcome).
    TDSResult<tds::Outcome> execute(std::string_view sql, std::optional<std::size_t> rowLimit,
                                    std::optional<std::chrono::milliseconds> within = std::nullopt,
                                    RowSinkFeed *feed = nullptr);
    // One batch inside the caller's turn. When an ATTENTION went out during it, the reply is
    // read to the server's acknowledgement, so that the next batch starts in step; a reply that
    // ended with the acknowledgement has its result sets marked truncated.
    // With `endAtLimit`, the first row past the limit sends ATTENTION (the batch stops there);
    // otherwise rows past it are read and dropped and the batch runs to its end.
    TDSResult<tds::Outcome> runBatch(std::string_view sql, std::optional<std::size_t> rowLimit,
                                     bool endAtLimit = false, RowSinkFeed *feed = nullptr);

    // Sends ATTENTION when a batch is in flight and none was sent for it yet. Any thread. A
    // server that has not ended the batch within attentionGrace after it loses the connection:
    // the batch's reading then fails, and what it did on the server is unknown.
    void sendAttention();
    static constexpr std::chrono::seconds attentionGrace{5};

    // For the atomic unit: the server rolled back when the connection broke.
    void forgetTransaction() { m_state.transaction = 0; }
    // Whether the last batch was written whole (the server may have run it).
    bool requestSent() const { return m_requestSent; }

private:
    TDSResult<tds::Outcome> readReply(std::string_view statement, std::optional<std::size_t> rowLimit,
                                      const std::function<void()> &limitReached = {}, RowSinkFeed *feed = nullptr);

    std::shared_ptr<WireConnection> m_wire;
    tds::ConnectionState m_state;
    bool m_requestSent = false;

    std::mutex m_attentionMutex;
    bool m_batchInFlight = false;
    // Of the batch in flight: read to its end (or failed), and its connection closed because its
    // ATTENTION went unanswered.
    struct BatchWatch {
        std::atomic<bool> over{false};
        std::atomic<bool> abandoned{false};
    };
    std::shared_ptr<BatchWatch> m_batchWatch;
    bool m_attentionSent = false;
};

} // namespace pelmar
