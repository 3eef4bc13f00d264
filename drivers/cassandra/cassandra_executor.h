// CassandraExecutor: CQL over one native-protocol v4 connection. It logs in (TLS first when
// asked, SASL PLAIN for a password authenticator), runs every statement as one QUERY at
// consistency ONE, follows paging states up to the caller's row cap with the rows decoded
// straight into the result, keeps the current keyspace, and reopens a dropped connection before
// the next statement. There are no transactions; the protocol has no cancel, so a stop closes
// the connection while its own statement's exchange is on it (the statement's outcome on the
// server is then unknown) and the next statement reopens it; a statement still waiting for its
// turn, or between pages, just ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/cassandra/cql_frame.h"
#include "drivers/connect/connect_parameters.h"
#include "drivers/connect/reopening_session.h"
#include "drivers/remote/sql_executor.h"
#include "drivers/wire/wire_connection.h"

namespace pelmar {

class CassandraExecutor final : public SQLExecutor, public ReopeningSession<SessionError> {
public:
    static constexpr std::chrono::seconds connectTimeout{15};
    // Bounds the TLS handshake and every login step.
    static constexpr std::chrono::seconds loginTimeout{15};
    // Bounds a ping's reply; a ping that waits longer fails and the connection is replaced. Its
    // wait for the connection's turn has the same bound; past it the ping fails as a time-out and
    // the statement holding the turn keeps the connection.
    static constexpr std::chrono::seconds pingTimeout{15};
    static constexpr std::int32_t largestPage = 5000;

    // Connects, logs in, makes the profile's keyspace current and asks the release version.
    static SessionResult<std::shared_ptr<CassandraExecutor>> open(const ConnectParameters &parameters,
                                                                  std::chrono::milliseconds pingWithin = pingTimeout);
    // A logged-in connection. Transport failures come with the connector's advice text.
    static SessionResult<std::shared_ptr<WireConnection>> connect(const ConnectParameters &parameters);

    // Whether the SASL PLAIN token may go to the authenticator a server names: only to the
    // password authenticators that expect it.
    static bool takesPlainCredentials(std::string_view authenticator);

    // One reply frame: its opcode and its body past the tracing id, warnings and custom payload.
    struct Reply {
        std::uint8_t opcode = 0;
        CQLBytes frame; // the whole body as received
        std::size_t start = 0;
        std::span<const std::uint8_t> body() const { return std::span(frame).subspan(start); }
    };
    // Writes one frame and reads the reply, skipping server events; the caller holds the turn.
    static Result<Reply, WireError> exchange(WireConnection &wire, std::int16_t stream, std::uint8_t opcode,
                                             std::span<const std::uint8_t> body);

    // The page size a row cap asks for.
    static std::int32_t pageSizeFor(std::optional<std::size_t> maxRows);

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The stop reaches this statement alone: it closes the connection only while this statement's
    // own exchange is on it, never under another's.
    SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop &stop) override;
    SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop) override;
    // The row cap, and the reply frames' bytes summed over the pages: past them no page more is
    // asked for. The stop is the statement's own, as above.
    SessionResult<QueryResult> executeBounded(std::string_view sql, const ReadBounds &bounds,
                                              StatementStop &stop) override;
    // Each page's rows go on before the next page is asked for.
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next, const StatementCheck &verify) override;
    // The release version asked within the ping's bound.
    SessionResult<void> ping() override;
    std::string serverVersion() override;
    TransactionSupport transactionSupport() const override { return TransactionSupport::none; }
    std::optional<bool> isInTransaction() override { return std::nullopt; }
    SessionResult<void> useDatabase(const std::string &name) override;
    void close() override;
    // Stops every statement that runs now, as their own stops would; nothing when none runs.
    void cancel() override;

    // The statement with paging applied and the caps' truncation; a fed read hands each page on.
    SessionResult<QueryResult> run(std::string_view sql, std::optional<std::size_t> maxRows,
                                   std::optional<std::size_t> maxBytes = std::nullopt, RowSinkFeed *feed = nullptr,
                                   StatementStop *stop = nullptr);

    std::string keyspace() const;
    std::int16_t lastStream() const;
    // Whether the current connection is open and trusted (a dead one is reopened on next use).
    bool isConnected() const;

    ~CassandraExecutor() override;

protected:
    std::shared_ptr<WireConnection> currentWire() const override;
    Result<void, SessionError> reopen() override;

private:
    CassandraExecutor(ConnectParameters parameters, std::shared_ptr<WireConnection> wire,
                      std::chrono::milliseconds pingWithin);

    // What one QUERY answered besides its rows.
    struct Page {
        QueryResult result;
        std::optional<CQLBytes> pagingState;
        std::size_t rowCount = 0; // rows in the page, kept or not
        std::size_t bytes = 0;    // the reply frame's body
    };
    // One statement that runs now: whether its stop was asked for, the connection its exchange
    // is on while it has one there, and whether the stop closed that connection.
    struct Running {
        bool stopped = false;
        std::shared_ptr<WireConnection> exchanging;
        bool closedByStop = false;
    };
    // One QUERY exchange. The rows of a Rows reply go to `rows`, at most `room` of them. With
    // `within`, the exchange fails with a timeout when the turn or the reply takes longer. With
    // `running`, its stop ends the wait for the turn and closes the connection during the
    // exchange alone; a connection closed under the wait (another statement's stop) is
    // reopened for it.
    SessionResult<Page> query(std::string_view sql, std::optional<std::int32_t> pageSize,
                              const std::optional<CQLBytes> &pagingState, ResultRows &rows, std::size_t room,
                              std::optional<std::chrono::milliseconds> within = std::nullopt,
                              const std::shared_ptr<Running> &running = nullptr);
    SessionResult<QueryResult> readPages(std::string_view sql, std::optional<std::size_t> maxRows,
                                         std::optional<std::size_t> maxBytes, RowSinkFeed *feed,
                                         const std::shared_ptr<Running> &running);
    void stopRunning(const std::shared_ptr<Running> &running);
    SessionResult<Page> interpret(std::string_view sql, const Reply &reply, ResultRows &rows, std::size_t room);
    void loadReleaseVersion();

    const ConnectParameters m_parameters; // kept for reopening (holds the password)
    const std::chrono::milliseconds m_pingWithin;
    mutable std::mutex m_stateMutex;
    std::shared_ptr<WireConnection> m_wire;
    std::string m_keyspace;
    std::int16_t m_stream = 0;
    std::string m_releaseVersion;
    bool m_closed = false;
    std::vector<std::shared_ptr<Running>> m_runs;
};

} // namespace pelmar
