// RedisSession: the key-value session of Redis and Valkey over RESP2 on a WireConnection (TCP,
// TLS or a unix socket). Requests are pipelined: an exchange writes its commands as soon as it
// has reserved its turn and reads its replies when the turn comes, so several exchanges can be on
// the wire at once while replies are read strictly in order. A dropped connection is reopened,
// logged in and put back on its database before the next operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/key_value_session.h"
#include "drivers/connect/connect_parameters.h"
#include "drivers/connect/reopening_session.h"
#include "drivers/redis/resp_parser.h"
#include "drivers/redis/resp_writer.h"
#include "drivers/wire/wire_connection.h"

namespace pelmar {

// How an exchange of a Redis session reads its replies: the parser's bounds, and a stop that ends
// the exchange (dropping the connection when it is on the wire).
struct RedisReadOptions {
    RespLimits limits{};
    std::stop_token stop{};
};

class RedisSession final : public KeyValueSession, private ReopeningSession<SessionError> {
public:
    // Bounds of the waits that are not a user's command: each login step, a ping's reply, and
    // close (its wait for the turn and the QUIT reply together). A command typed by the user may
    // block on the server for as long as it asks (BLPOP) and has none.
    struct Deadlines {
        std::chrono::milliseconds connect{15'000};
        std::chrono::milliseconds login{15'000};
        std::chrono::milliseconds ping{10'000};
        std::chrono::milliseconds close{3'000};
        // The window's own reads (scans, types, values, key counts, database switches).
        std::chrono::milliseconds read{30'000};
    };

    static constexpr const char *clientName = "Pelmar";

    static SessionResult<std::shared_ptr<RedisSession>> open(const ConnectParameters &parameters);
    static SessionResult<std::shared_ptr<RedisSession>> open(const ConnectParameters &parameters, Deadlines deadlines);
    ~RedisSession() override;

    // DatabaseSession
    DatabaseEngine engine() const override { return DatabaseEngine::redis; }
    std::string serverVersion() override;
    SessionResult<void> ping() override;
    void close() override;

    // KeyValueSession
    SessionResult<RedisScanPage> scan(const std::string &cursor, const std::string &match, std::size_t count,
                                      std::stop_token stop = {}) override;
    SessionResult<std::vector<RedisKeyInfo>> keyInfo(const std::vector<std::string> &keys,
                                                     std::stop_token stop = {}) override;
    SessionResult<RedisValue> value(const std::string &key, RedisKeyType type, std::size_t limit) override;
    SessionResult<RedisValue> wholeString(const std::string &key) override;
    SessionResult<RedisReply> command(const std::vector<std::string> &words,
                                      std::size_t keptElements = SIZE_MAX) override;
    SessionResult<void> select(int database) override;
    int currentDatabase() override;
    SessionResult<std::map<int, std::int64_t>> keyCounts() override;
    int databaseCount() override;

    // A batch of commands in, one reply per command out, in order; error replies are replies.
    SessionResult<std::vector<RedisReply>> exchange(const std::vector<RedisCommand> &batch);
    SessionResult<RedisReply> roundTrip(const RedisCommand &command);

    // The value of `field` in an INFO text: the rest of its first "field:" line, blanks trimmed.
    static std::optional<std::string> infoField(std::string_view field, std::string_view info);
    // Database number -> keys of an INFO keyspace text.
    static std::map<int, std::int64_t> parseKeyspace(std::string_view info);

private:
    RedisSession(ConnectParameters parameters, Deadlines deadlines, std::shared_ptr<WireConnection> wire);

    static SessionResult<std::shared_ptr<WireConnection>> connect(const ConnectParameters &parameters,
                                                                  const Deadlines &deadlines);
    // What a login learns: the database it selected, the version and the number of databases
    // when the server told them.
    struct LoginState {
        int database = 0;
        std::optional<std::string> version;
        std::optional<int> databases;
    };
    // The login sequence on a connection no one else uses yet.
    SessionResult<LoginState> handshake(const std::shared_ptr<WireConnection> &wire);
    // Takes over a logged-in connection and what its login learnt.
    void apply(const LoginState &state, std::shared_ptr<WireConnection> wire);
    // One exchange on a given connection; `replyDeadline` bounds the wait for its replies once
    // its turn has come.
    SessionResult<std::vector<RedisReply>> exchangeOn(const std::shared_ptr<WireConnection> &wire,
                                                      std::span<const RedisCommand> batch,
                                                      std::optional<std::chrono::milliseconds> replyDeadline,
                                                      const RedisReadOptions &options = {});
    // exchange() over commands the caller keeps: a single command is sent without a copy.
    SessionResult<std::vector<RedisReply>> exchangeCommands(
        std::span<const RedisCommand> batch, std::optional<std::chrono::milliseconds> replyDeadline = std::nullopt,
        const RedisReadOptions &options = {});
    // An exchange of the session's own reads, under the read deadline: a server that stalls ends
    // it with a timeout instead of holding the window for good.
    SessionResult<std::vector<RedisReply>> readExchange(std::span<const RedisCommand> batch,
                                                        const RedisReadOptions &options = {});
    SessionResult<RedisReply> readRoundTrip(const RedisCommand &command, const RedisReadOptions &options = {});
    SessionResult<RedisReply> roundTripOn(const std::shared_ptr<WireConnection> &wire, const RedisCommand &command);
    SessionResult<void> selectOn(const std::shared_ptr<WireConnection> &wire, int database);
    std::shared_ptr<WireConnection> wire() const;

    // ReopeningSession
    std::shared_ptr<WireConnection> currentWire() const override { return wire(); }
    SessionResult<void> reopen() override;

    const ConnectParameters m_parameters;
    const Deadlines m_deadlines;

    // Keeps the order of reserving a turn and writing a request the same for every exchange.
    std::mutex m_sendMutex;

    mutable std::mutex m_stateMutex; // guards the fields below; never held across I/O
    std::shared_ptr<WireConnection> m_wire;
    int m_database = 0;
    std::string m_version;
    int m_databases = 16;
    bool m_closed = false;
};

} // namespace pelmar
