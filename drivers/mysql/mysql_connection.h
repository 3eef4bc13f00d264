// MySQLConnection: the client end of the MySQL/MariaDB protocol (version 10, 4.1 packets) over
// one WireConnection: framing, the handshake with TLS and every authentication path, COM_QUERY
// text results typed as they are read, and the few other commands a session sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/query/query_result.h"
#include "drivers/connect/connect_parameters.h"
#include "drivers/mysql/mysql_auth.h"
#include "drivers/mysql/mysql_protocol.h"
#include "drivers/wire/wire_connection.h"

namespace pelmar {

class CancelGuard;

// How the password may travel when a SHA-2 plugin needs it in full on a link that is neither TLS
// nor a unix socket: encrypted under a public key that is configured here, or under one asked
// from the server, which only an explicit choice allows (a peer in the middle could hand out its
// own key).
struct MySQLAuthOptions {
    bool allowPublicKeyRetrieval = false;
    std::optional<std::string> serverPublicKeyFile; // PEM file of the server's RSA public key
    bool operator==(const MySQLAuthOptions &) const = default;
};

class MySQLConnection {
public:
    using Column = mysql::Column;

    // One result of a statement. Cells are typed by the column's type code and character set as
    // the rows are read, so a row goes from the packet into its final form in one pass.
    struct RawResult {
        std::vector<Column> columns;
        ResultRows rows;
        std::optional<std::uint64_t> affectedRows;
        std::optional<std::uint64_t> lastInsertID;
        std::uint16_t warnings = 0;
        std::optional<std::string> info;
        bool truncated = false;
    };

    struct Execution {
        std::vector<RawResult> results;
        std::optional<RawResult> warnings;
        std::optional<std::string> database;
    };

    // Takes the rows read so far of the row set numbered `index` among the statement's results
    // (and may clear them); called once its columns are in, then after every batch of rows.
    using RowBatches = std::function<void(RawResult &, std::size_t index)>;

    static constexpr std::chrono::seconds loginTimeout{15};
    static constexpr std::size_t compactAfter = 65'536;
    static constexpr std::size_t warningsCap = 50;

    explicit MySQLConnection(std::shared_ptr<WireConnection> wire);

    WireConnection &wire() { return *m_wire; }
    const std::shared_ptr<WireConnection> &sharedWire() const { return m_wire; }
    std::uint8_t sequence() const { return m_sequence; }
    std::uint32_t capabilities() const { return m_capabilities; }
    std::uint32_t connectionID() const { return m_connectionID; }
    const std::string &serverVersion() const { return m_serverVersion; }
    bool isMariaDB() const { return m_isMariaDB; }
    std::optional<std::int64_t> maxAllowedPacket() const { return m_maxAllowedPacket; }
    void setMaxAllowedPacket(std::optional<std::int64_t> limit) { m_maxAllowedPacket = limit; }
    // Status flags of the last OK or EOF packet; readable from any thread.
    std::uint16_t serverStatus() const { return m_serverStatus.load(); }
    // After a transport failure the server has rolled back whatever transaction was open.
    void forgetTransaction() { m_serverStatus.fetch_and(std::uint16_t(~mysql::statusInTransaction)); }
    // Whether an OK packet reported a character set of the connection (client, connection or
    // results) other than utf8mb4 since the last call; clears the report. Needs the server's
    // session tracking (MySQL 5.7, MariaDB 10.2 and later).
    bool takeCharsetChange() { return std::exchange(m_charsetChanged, false); }
    bool tracksSessionState() const { return m_capabilities & mysql::clientSessionTrack; }

    // Whether the last COM_QUERY was handed to the socket whole (the server may have run it even
    // when its reply never came).
    bool requestSent() const { return m_requestSent; }

    // One logical packet; the bytes stay valid until the next read or write.
    MySQLResult<std::span<const std::uint8_t>> readPacket();
    MySQLResult<void> writePacket(std::span<const std::uint8_t> payload);

    // Logs in (TLS per the parameters, then the plugin's exchange). Takes no turn.
    MySQLResult<void> handshake(const ConnectParameters &parameters, const std::string &database,
                                const MySQLAuthOptions &options = {});

    // Refuses SQL text larger than the server's max_allowed_packet (DatabaseError 1153).
    MySQLResult<void> checkPacketSize(std::string_view sql) const;
    // In a turn of its own.
    MySQLResult<std::vector<RawResult>> query(std::string_view sql, std::optional<std::size_t> maxRows);
    // Inside the caller's turn.
    MySQLResult<std::vector<RawResult>> runQuery(std::string_view sql, std::optional<std::size_t> maxRows,
                                                 const RowBatches *batches = nullptr);
    // Inside the caller's turn, with the cancel guard around the statement, then the SHOW
    // WARNINGS and SELECT DATABASE() follow-ups.
    MySQLResult<Execution> execute(std::string_view sql, std::optional<std::size_t> maxRows, CancelGuard &guard,
                                   const RowBatches *batches = nullptr);
    // One command packet and one reply, in a turn of its own.
    MySQLResult<void> command(std::uint8_t code, std::string_view argument);
    // COM_QUIT, inside the caller's turn; waits for no reply.
    MySQLResult<void> quit();

private:
    MySQLResult<void> authenticate(std::string plugin, const std::string &password, mysql::Bytes scramble, bool secure,
                                   const MySQLAuthOptions &options);
    MySQLResult<mysql::Bytes> firstResponse(const std::string &plugin, const std::string &password,
                                            const mysql::Bytes &scramble, bool secure, const MySQLAuthOptions &options);
    MySQLResult<void> sendEncrypted(const std::string &password, const mysql::Bytes &scramble,
                                    const MySQLAuthOptions &options);
    void readOK(std::span<const std::uint8_t> packet, RawResult &result, bool &moreResults);
    void readSessionState(std::span<const std::uint8_t> state);
    void compact();
    // Drops the packet the last read left in the buffer.
    void consumePending();

    std::shared_ptr<WireConnection> m_wire;
    std::uint8_t m_sequence = 0;
    std::uint32_t m_capabilities = 0;
    std::uint32_t m_connectionID = 0;
    std::string m_serverVersion;
    bool m_isMariaDB = false;
    std::optional<std::int64_t> m_maxAllowedPacket;
    std::atomic<std::uint16_t> m_serverStatus{0};
    // A packet spread over several chunks is joined here; a single chunk is read in place.
    std::vector<std::uint8_t> m_joined;
    std::size_t m_pendingSkip = 0;
    bool m_requestSent = false;
    bool m_charsetChanged = false;
};

} // namespace pelmar
