// PGConnection: the client end of the PostgreSQL protocol 3.0 over one WireConnection: TLS
// negotiation, start-up and authentication, simple and extended queries with a per-statement row
// cap, notices and notifications, COPY, Terminate and the CancelRequest on a second connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/library/connection_profile.h"
#include "core/query/database_error.h"
#include "core/query/db_value.h"
#include "core/query/query_result.h"
#include "drivers/postgres/pg_types.h"
#include "drivers/wire/tls_options.h"
#include "drivers/wire/wire_connection.h"

namespace pelmar {

class CancelGuard;
namespace pg {
class SCRAM;
}

// A failure of a PostgreSQL operation: the server's error (the connection stays usable) or a
// transport, protocol or login failure.
class PGError {
public:
    PGError(DatabaseError error) : m_value(std::move(error)) {}
    PGError(WireError error) : m_value(std::move(error)) {}
    PGError(ConnectionError error) : m_value(WireError(std::move(error))) {}

    bool isDatabaseError() const { return m_value.index() == 0; }
    const DatabaseError *databaseError() const { return std::get_if<DatabaseError>(&m_value); }
    const WireError *wireError() const { return std::get_if<WireError>(&m_value); }
    // The ConnectionError inside a wire failure, when it is one.
    const ConnectionError *connectionError() const;

    ErrorText text() const;
    bool operator==(const PGError &) const = default;

private:
    std::variant<DatabaseError, WireError> m_value;
};

inline bool isServerError(const PGError &error)
{
    return error.isDatabaseError();
}

template <typename T> using PGResult = Result<T, PGError>;

class PGConnection {
public:
    struct BackendKey {
        std::int32_t processID = 0;
        std::int32_t secret = 0;
        bool operator==(const BackendKey &) const = default;
    };

    struct Column {
        std::string name;
        std::uint32_t typeOID = 0;
        std::uint32_t table = 0;
        std::int16_t attribute = 0;
        bool operator==(const Column &) const = default;
    };

    // How the reply loop stores cells: typed by the column's OID (what a result shows) or as
    // plain text for the session's own catalogue queries (NULL stays null).
    enum class Cells { typed, text };

    // One completed statement.
    struct RawResult {
        std::vector<Column> columns;
        ResultRows rows;
        std::optional<std::string> commandTag;
        bool truncated = false;
        bool hasRowDescription = false;
    };

    // Receives the statement's result while it fills: at its row description, after every batch of
    // rows and right before it completes; it may take the rows out (a caller that streams them).
    using RowBatches = std::function<void(RawResult &)>;
    // A batch ends after this many rows or this many bytes of them.
    static constexpr std::size_t batchRows = 2048;
    static constexpr std::size_t batchBytes = 1 << 20;

    // The login deadline of the start-up as a whole.
    static constexpr std::chrono::seconds loginTimeout{15};
    static constexpr std::chrono::seconds cancelConnectTimeout{5};
    // Consumed bytes of the read buffer are dropped once more than this lies behind the reader.
    static constexpr std::size_t compactAfter = 65'536;
    // The buffer of a sent Query message is kept for the next one up to this size.
    static constexpr std::size_t keptOutgoingBytes = 65'536;
    // A statement may raise notices without end (a loop of RAISE NOTICE): only this many are kept.
    static constexpr std::size_t noticesKept = 1000;

    explicit PGConnection(std::shared_ptr<WireConnection> wire);
    ~PGConnection();

    WireConnection &wire() { return *m_wire; }
    const WireConnection &wire() const { return *m_wire; }
    const std::shared_ptr<WireConnection> &sharedWire() const { return m_wire; }
    const std::map<std::string, std::string, std::less<>> &parameters() const { return m_parameters; }
    std::optional<std::string> parameter(std::string_view name) const;
    // Whether the server's last report of the parameter had this value (false when none came).
    bool parameterIs(std::string_view name, std::string_view value) const;
    // What the last reports of the two parameters every statement looks at said, kept as they
    // arrive: client_encoding named another encoding than UTF8 (false while none came), and
    // standard_conforming_strings was off.
    bool clientEncodingIsForeign() const { return m_clientEncodingForeign; }
    bool standardStringsOff() const { return m_standardStringsOff; }
    const std::optional<BackendKey> &backendKey() const { return m_backendKey; }
    char transactionStatus() const { return m_transactionStatus; }
    // Notices and notifications since the last takeNotices(): the first noticesKept of them.
    std::vector<std::string> &notices() { return m_notices; }
    std::size_t droppedNotices() const { return m_droppedNotices; }
    // The kept ones and, when more came, a last line with how many were left out; starts afresh.
    std::vector<std::string> takeNotices();
    // Starts afresh without them.
    void dropNotices()
    {
        m_notices.clear();
        m_droppedNotices = 0;
    }
    // After a transport failure the server has rolled back whatever transaction was open.
    void forgetTransaction() { m_transactionStatus = 'I'; }
    // Whether the last query's messages were all handed to the socket (the server may have run
    // it even when its reply never came).
    bool requestSent() const { return m_requestSent; }
    // Whether the last query had been sent whole and the link then failed before its reply ended,
    // with no word from the server about why (the statement may have run to its end).
    bool replyLost() const { return m_replyLost; }
    // The TLS settings the connection was upgraded with, for the cancel connection.
    const std::optional<TLSOptions> &tlsOptions() const { return m_tlsOptions; }

    // SSLRequest per TLS mode (never on a unix socket, nor when disabled); on 'S' the upgrade
    // with `options`. The mode also decides whether startup() may answer a cleartext password
    // request on a plain TCP link: only when TLS is disabled.
    PGResult<void> negotiateTLS(TLSMode mode, const TLSOptions &options);
    PGResult<void> startup(const std::string &user, const std::string &database,
                           const std::optional<std::string> &password, bool readOnly);

    // One backend message: its type and body. The body stays valid until the next read.
    struct Message {
        char type = 0;
        std::string_view body;
    };
    PGResult<Message> readMessage();
    PGResult<void> send(const std::vector<std::uint8_t> &bytes);

    // A simple query inside a request turn of its own.
    PGResult<std::vector<RawResult>> simpleQuery(std::string_view sql, std::optional<std::int64_t> maxRows,
                                                 Cells cells = Cells::text);
    // A simple query inside the caller's turn; neither checks nor poisons the transport.
    PGResult<std::vector<RawResult>> query(std::string_view sql, std::optional<std::int64_t> maxRows,
                                           Cells cells = Cells::typed, const RowBatches *batches = nullptr);
    // A simple query inside a turn of its own, with the cancel guard told (so cancel() reaches it).
    PGResult<std::vector<RawResult>> guardedQuery(std::string_view sql, std::optional<std::int64_t> maxRows,
                                                  Cells cells, CancelGuard &guard,
                                                  const RowBatches *batches = nullptr);
    // Parse/Bind/Describe/Execute/Sync in one write, inside a turn, with the cancel guard told.
    PGResult<std::vector<RawResult>> extendedQuery(std::string_view sql, std::optional<std::int64_t> maxRows,
                                                   CancelGuard &guard, const RowBatches *batches = nullptr);
    // The outcome of each statement of a pipeline: its results, or its own server error.
    using StatementOutcomes = std::vector<PGResult<std::vector<RawResult>>>;
    // Every statement as its own Parse/Bind/Describe/Execute/Sync, all in one write before any
    // reply is read (one round trip), inside a turn with the cancel guard told. Each Sync ends an
    // implicit transaction of its own, so a statement that fails leaves the others to run; a
    // cancel stops the one that runs when it arrives. The call fails only when the link does,
    // and then the connection is not used again.
    PGResult<StatementOutcomes> pipelinedQueries(const std::vector<std::string> &sqls, Cells cells,
                                                 CancelGuard &guard);
    // One statement of a pipeline: its text, how its cells are stored and its row cap. A
    // statement that `sharesTransaction` goes out without a Sync: it runs in one implicit
    // transaction with those after it up to the first that does not share, and the server
    // answers them all at that one's Sync (one transaction and one reply less for each). A
    // failure among them skips the rest of them, whose outcome is then that same error. Only for
    // statements that never start a COPY.
    // A statement with a `preparedName` (the session's own, of a fixed text) is prepared under it
    // at its first use on the connection and afterwards bound by the name alone, so that the
    // server parses and plans its text once; its `parameters` fill $1... in text. Once named
    // statements are refused (refuseNamedStatements()), it goes out unnamed, with its parameters.
    // With `batches` its rows are handed on as they arrive, as extendedQuery() hands them.
    struct PipelinedStatement {
        std::string sql;
        Cells cells = Cells::text;
        std::optional<std::int64_t> maxRows;
        bool sharesTransaction = false;
        std::string preparedName{};
        std::vector<std::string> parameters{};
        const RowBatches *batches = nullptr;
    };
    // Asked after each outcome of a pipeline is read, with its index and the outcomes so far: the
    // statements to send at once, behind those the server still runs. It may take an outcome's
    // rows away; the outcome stays, emptied.
    using PipelineFollowUp = std::function<std::vector<PipelinedStatement>(std::size_t, StatementOutcomes &)>;
    // pipelinedQueries() of statements with cells and caps of their own, which `followUp` (when
    // given) may lengthen while the replies come in; each capped statement ends at its cap.
    // Statements a follow-up adds behind one that shares its transaction join that transaction;
    // where none comes, a Sync alone ends it before its replies are read.
    PGResult<StatementOutcomes> pipelinedQueries(std::vector<PipelinedStatement> statements,
                                                 const PipelineFollowUp &followUp, CancelGuard &guard);
    // Where the reply of one statement ends: at its ReadyForQuery, or (a statement that shares its
    // transaction with the next) at its command's end, or after its portal's CloseComplete when
    // it was capped. An error always reads on to the ReadyForQuery, where the server resumes.
    enum class ReplyEnd { readyForQuery, commandEnd, portalClosed };
    // `extended`: the statement came through Parse/Bind/Execute/Sync (a refused COPY FROM STDIN then
    // needs a Sync of its own, since the server ignores the one sent during copy-in mode).
    // `bound`: an extended query that binds a statement prepared before, whose reply starts with
    // BindComplete.
    PGResult<std::vector<RawResult>> readResults(std::optional<std::int64_t> maxRows, Cells cells,
                                                 bool extended = false, const RowBatches *batches = nullptr,
                                                 ReplyEnd end = ReplyEnd::readyForQuery, bool bound = false);
    // From now on the statements of a pipeline go out unnamed: what sits between this client and
    // the server (a pool that hands each transaction to another server connection) lost or mixed
    // up the ones prepared before.
    void refuseNamedStatements() { m_namedStatementsRefused = true; }
    // What a statement's server error says of the named statements: that one was lost (26000)
    // or prepared already where this connection had not prepared it (42P05).
    static bool isNamedStatementMixUp(const PGError &error);

    // Terminate when the transport is still usable, then close. Never fails.
    void close();

    // A CancelRequest on a new short-lived connection; over TLS when `tls` is given (the main
    // connection used TLS), and then never in plaintext. `stillWanted`, asked right before the 16
    // bytes go out, drops a request whose statement ended while the connection was being made.
    // Never fails.
    static void cancel(const WireEndpoint &endpoint, const BackendKey &key, const std::optional<TLSOptions> &tls,
                       const std::function<bool()> &stillWanted = {});

private:
    PGResult<void> authenticate(std::string_view body, const std::string &user,
                                const std::optional<std::string> &password, std::unique_ptr<pg::SCRAM> &scram,
                                bool &scramVerified);
    void storeParameter(std::string_view body);
    void keepNotice(std::string text);
    template <typename Body> std::invoke_result_t<Body> runGuarded(CancelGuard &guard, Body body);

    std::shared_ptr<WireConnection> m_wire;
    std::map<std::string, std::string, std::less<>> m_parameters;
    bool m_clientEncodingForeign = false;
    bool m_standardStringsOff = false;
    std::optional<BackendKey> m_backendKey;
    char m_transactionStatus = 'I';
    std::vector<std::string> m_notices;
    std::size_t m_droppedNotices = 0;
    std::optional<TLSOptions> m_tlsOptions;
    bool m_scramContinued = false;
    bool m_requestSent = false;
    bool m_replyLost = false;
    // The names of the statements prepared on this connection, and whether the last reply read
    // held a ParseComplete.
    std::set<std::string, std::less<>> m_preparedStatements;
    bool m_replyParsed = false;
    bool m_namedStatementsRefused = false;
    // Scratch kept between statements: the Query message being sent and the kinds of the row
    // set's cells, so that a short statement allocates neither.
    std::vector<std::uint8_t> m_outgoing;
    std::vector<pg::CellKind> m_cellKinds;
    // The profile chose plain text (TLS disabled): only then may a cleartext password leave
    // over a link that is neither TLS nor a unix socket.
    bool m_plaintextChosen = false;
};

} // namespace pelmar
