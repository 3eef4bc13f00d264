// RedisSession: connection, login, the pipelined exchange, reopen, close and the key-value
// operations.
#include "drivers/redis/redis_session.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "core/base/ascii.h"
#include "drivers/connect/network_errors.h"

namespace pelmar {

namespace {

// Readers compare with a strict greater-than, so a reader index of exactly 65,536 leaves the
// buffer alone and 65,537 compacts it. Waiting for that much spares a compaction after each small
// reply.
constexpr std::size_t compactAfter = 65'536;

// Lines split at LF, CR, CR LF and the other line separators (VT, FF, NEL, U+2028, U+2029);
// empty lines dropped.
std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    // Moves both i and start past the separator, so the scan resumes on the first byte of the next
    // line. The multi-byte separators need their full length here, or their tail bytes would begin
    // the next line.
    auto cut = [&](std::size_t end, std::size_t separatorLength) {
        if (end > start)
            out.push_back(text.substr(start, end - start));
        i = end + separatorLength;
        start = i;
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f')
            cut(i, 1);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            cut(i, 2);
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            cut(i, 3);
        else
            ++i;
    }
    cut(text.size(), 0);
    return out;
}

// Views into the text again, split at one character. The last piece sets start to size + 1, which
// ends the loop; for "keys=3,,expires=0" split at a comma the result is "keys=3" and "expires=0".
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Transport failures with the connector's advice text when there is one.
SessionError sessionError(const WireError &error)
{
    return toSessionError(NetworkErrors::wrap(error));
}

// A cluster node's redirection: the key lives on another node, which this session does not follow.
bool isRedirection(const RedisReply &reply)
{
    const std::string_view text = reply.payload();
    return text.starts_with("MOVED ") || text.starts_with("ASK ");
}

DatabaseError serverError(const RedisReply &reply)
{
    if (isRedirection(reply))
        return DatabaseError{"Il server è un nodo di un cluster e la chiave sta su un altro nodo (" +
                                 std::string(reply.payload()) +
                                 "): Pelmar non segue i rinvii del cluster, connettiti al nodo indicato.",
                             {}, {}, {}, {}};
    return DatabaseError{reply.payload(), {}, {}, {}, {}};
}

// The failure of a read that its caller stopped.
SessionError stoppedError()
{
    return ConnectionError::network("Lettura interrotta.");
}

// A command the server refuses still counts as a successful exchange: the refusal arrives as an
// ordinary reply. Callers therefore check the transport result first and this second.
bool isErrorReply(const RedisReply &reply)
{
    return reply.kind() == RedisReply::Kind::error;
}

// Poisons the connection when the wait it guards outlives its limit, which wakes the blocked
// reader (and every turn queued behind it) with a failure.
class ReplyWatchdog {
public:
    // The thread starts at once and holds its own reference to the connection, so the connection
    // stays alive until the thread has ended.
    ReplyWatchdog(std::shared_ptr<WireConnection> wire, std::chrono::milliseconds limit)
        : m_thread([this, wire = std::move(wire), limit] {
              std::unique_lock lock(m_mutex);
              // The predicate covers a stop() that came before the wait began as well as spurious
              // wake-ups. A true result means stopped in time; false means the limit passed.
              if (m_cv.wait_for(lock, limit, [this] { return m_stopped; }))
                  return;
              m_fired = true;
              // The flag is set under the lock, but the connection is poisoned after releasing it,
              // so fired() and stop() do not have to wait for the mutex while poison() runs.
              lock.unlock();
              wire->poison();
          })
    {
    }
    // A std::thread destroyed while still joinable terminates the program, so the destructor joins
    // too. It adds nothing when stop() was already called, because the thread is then no longer
    // joinable.
    ~ReplyWatchdog() { stop(); }
    ReplyWatchdog(const ReplyWatchdog &) = delete;
    ReplyWatchdog &operator=(const ReplyWatchdog &) = delete;

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // The answer is final only after stop() has joined the thread; before that the limit may still
    // pass.
    bool fired()
    {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopped = false;
    bool m_fired = false;
    // Declared last because members are initialised in declaration order: the thread uses the
    // mutex, the condition variable and both flags as soon as it starts, so they must exist before
    // it.
    std::thread m_thread;
};

// Reads `count` replies from the connection's buffer, filling it as needed. Consumed bytes are
// dropped once more than 64 KiB of the buffer has been read.
Result<std::vector<RedisReply>, WireError> readReplies(WireConnection &wire, std::size_t count,
                                                      RespLimits limits = {})
{
    std::vector<RedisReply> replies;
    replies.reserve(count);
    RespParser parser(limits);
    ByteBuffer &buffer = wire.buffer();
    while (replies.size() < count) {
        // The view is taken afresh on each pass, since skipping, filling and compacting all change
        // what the buffer exposes. Bytes left after the last wanted reply stay in the buffer for
        // the next turn.
        std::span<const std::uint8_t> view = buffer.readableView();
        RespParser::Step step = parser.feed(std::string_view(reinterpret_cast<const char *>(view.data()), view.size()));
        buffer.skip(step.consumed);
        if (step.state == RespParser::State::complete) {
            replies.push_back(parser.takeReply());
        } else if (step.state == RespParser::State::failed) {
            // Asking for one byte more than is already readable forces a real read: the parser has
            // just shown that the present bytes do not complete a reply.
            return unexpected(WireError::protocolViolation(parser.failure()));
        } else if (auto filled = wire.fillBuffer(buffer.readableBytes() + 1); !filled) {
            return unexpected(std::move(filled).error());
        }
        if (buffer.readerIndex() > compactAfter)
            buffer.discardReadBytes();
    }
    return replies;
}

// A channel that its TLS layer closed (a refused certificate, a handshake past its deadline)
// shows later writes and turns only "closed"; a read then tells the cause, which is what the user
// needs to see. Only on a dead connection: no turn can read its buffer any more.
WireError closedCause(WireConnection &wire, const WireError &failure)
{
    if (!failure.isConnectionClosed() || wire.isActive())
        return failure;
    if (auto filled = wire.fillBuffer(wire.buffer().readableBytes() + 1);
        !filled && !filled.error().isConnectionClosed())
        return std::move(filled).error();
    return failure;
}

// Maps the connection's TLS mode to how strictly the certificate is checked. The preferred mode
// encrypts without checking it, and connect() does not reach this function for disabled.
TLSVerification verificationFor(TLSMode mode)
{
    switch (mode) {
    case TLSMode::verifyFull: return TLSVerification::full;
    // A required TLS channel is worthless against an impostor: the certificate must chain to a
    // trusted root (the connection's CA file when it has one).
    case TLSMode::required: return TLSVerification::chain;
    case TLSMode::preferred:
    case TLSMode::disabled: break;
    }
    return TLSVerification::none;
}

// Turns a flat reply such as [f1, v1, f2, v2] into pairs. The i + 1 bound drops an unpaired last
// element, so five elements give two pairs; an element without data becomes an empty string.
template <typename Pair> std::vector<Pair> pairsOf(const std::vector<RedisReply> &elements)
{
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i + 1 < elements.size(); i += 2)
        pairs.push_back(
            Pair{elements[i].dataValue().value_or(std::string()), elements[i + 1].dataValue().value_or(std::string())});
    return pairs;
}

} // namespace

RedisSession::RedisSession(ConnectParameters parameters, Deadlines deadlines, std::shared_ptr<WireConnection> wire)
    : m_parameters(std::move(parameters)), m_deadlines(deadlines), m_wire(std::move(wire))
{
}

RedisSession::~RedisSession() = default;

SessionResult<std::shared_ptr<RedisSession>> RedisSession::open(const ConnectParameters &parameters)
{
    return open(parameters, Deadlines{});
}

// The session object is built before the login because handshake() reads its parameters and
// deadlines. Nobody else sees it until the login has succeeded and apply() has stored the outcome;
// a failed login closes the connection here.
SessionResult<std::shared_ptr<RedisSession>> RedisSession::open(const ConnectParameters &parameters,
                                                                Deadlines deadlines)
{
    auto wire = connect(parameters, deadlines);
    if (!wire)
        return unexpected(std::move(wire).error());
    std::shared_ptr<RedisSession> session(new RedisSession(parameters, deadlines, *wire));
    auto login = session->handshake(*wire);
    if (!login) {
        (*wire)->close();
        return unexpected(std::move(login).error());
    }
    session->apply(*login, *wire);
    return session;
}

// Yields a connection ready for the login but not yet logged in. Both open() and reopen() start
// here, so a reopened connection gets the same endpoint and TLS treatment as the first.
SessionResult<std::shared_ptr<WireConnection>> RedisSession::connect(const ConnectParameters &parameters,
                                                                     const Deadlines &deadlines)
{
    // The cast to seconds truncates toward zero: a connect deadline of 2,500 ms is passed on as 2
    // s.
    auto opened =
        WireConnection::open(parameters.endpoint, std::chrono::duration_cast<std::chrono::seconds>(deadlines.connect));
    if (!opened)
        return unexpected(sessionError(opened.error()));
    std::shared_ptr<WireConnection> wire(std::move(opened).value());
    // A unix socket never carries TLS; every other mode but disabled upgrades, without fall-back.
    if (parameters.tls != TLSMode::disabled && parameters.endpoint.isTCP()) {
        TLSOptions options;
        options.verification = verificationFor(parameters.tls);
        options.files = parameters.tlsFiles;
        options.serverName = parameters.tlsServerName;
        // The handshake is a login step: the login deadline bounds it (the login clears it).
        wire->setDeadline(WireConnection::Clock::now() + deadlines.login);
        auto upgraded = wire->startTLS(options);
        if (!upgraded) {
            wire->close();
            return unexpected(sessionError(upgraded.error()));
        }
    }
    return wire;
}

// Runs the login in order: authentication, PING, client name, database, then server facts. It
// leaves the session's shared state alone and returns what it learned, so a failed login during a
// reopen does not disturb the remembered database or version.
SessionResult<RedisSession::LoginState> RedisSession::handshake(const std::shared_ptr<WireConnection> &wire)
{
    // No one else holds this connection yet, so its own deadline may bound every login step.
    struct ClearDeadline {
        WireConnection &wire;
        // Runs on every return path. Without it the last login deadline would remain set on a
        // connection that goes on to serve ordinary exchanges, which have their own limits.
        ~ClearDeadline() { wire.setDeadline(std::nullopt); }
    } clear{*wire};
    auto step = [&](const RedisCommand &command) {
        // The deadline restarts at each step, so the login limit applies to one step and not to
        // the whole login.
        wire->setDeadline(WireConnection::Clock::now() + m_deadlines.login);
        return roundTripOn(wire, command);
    };

    LoginState state;
    const std::string password = m_parameters.password.value_or(std::string());
    if (!password.empty()) {
        // The two-argument form names an ACL user; with no username the one-argument form
        // authenticates the default user. An empty password skips AUTH altogether.
        RedisCommand auth = m_parameters.username.empty() ? RedisCommand{"AUTH", password}
                                                          : RedisCommand{"AUTH", m_parameters.username, password};
        auto reply = step(auth);
        if (!reply)
            return unexpected(std::move(reply).error());
        if (isErrorReply(*reply))
            return unexpected(ConnectionError::authentication(reply->payload()));
    }
    // PING shows whether the server accepts commands from this connection. When no password was
    // sent to a server that wants one, the NOAUTH answer becomes the specific missing-password
    // error.
    auto pong = step({"PING"});
    if (!pong)
        return unexpected(std::move(pong).error());
    if (isErrorReply(*pong)) {
        if (pong->payload().starts_with("NOAUTH"))
            return unexpected(ConnectionError::missingPassword());
        return unexpected(serverError(*pong));
    }
    // Only a transport failure ends the login here. An error reply is ignored, because the client
    // name is a label that no later step depends on.
    if (auto named = step({"CLIENT", "SETNAME", clientName}); !named)
        return unexpected(std::move(named).error());

    // Database 0 needs no SELECT, as a new connection starts there. Text that is not a number, or
    // a number outside 1 to INT32_MAX, also sends nothing and leaves the state's database as it
    // was created.
    if (auto database = readDecimalInteger(m_parameters.database);
        database && *database >= 1 && *database <= INT32_MAX) {
        // selectOn() does not go through the step helper, so the deadline has to be renewed by
        // hand.
        wire->setDeadline(WireConnection::Clock::now() + m_deadlines.login);
        if (auto selected = selectOn(wire, int(*database)); !selected)
            return unexpected(std::move(selected).error());
        state.database = int(*database);
    }

    auto info = step({"INFO", "server"});
    if (!info)
        return unexpected(std::move(info).error());
    if (auto text = info->stringValue()) {
        // Valkey is looked for first because it also reports a redis_version for compatibility;
        // the reverse order would label it as Redis.
        if (auto valkey = infoField("valkey_version", *text))
            state.version = "Valkey " + *valkey;
        else
            state.version = "Redis " + infoField("redis_version", *text).value_or(std::string());
    }
    // A server without CONFIG (managed services) keeps the default of 16.
    if (auto config = step({"CONFIG", "GET", "databases"}); config && !config->elements().empty()) {
        // CONFIG GET answers with a name and its value, as in ["databases", "32"], so the last
        // element holds the count. Zero, negative or oversized counts are ignored.
        if (auto count = config->elements().back().integerValue(); count && *count > 0 && *count <= INT32_MAX)
            state.databases = int(*count);
    }
    return state;
}

// Publishes a finished login under one lock, so a reader cannot pair the new connection with the
// old database number. A version or count the login did not learn leaves the earlier value in
// place.
void RedisSession::apply(const LoginState &state, std::shared_ptr<WireConnection> wire)
{
    std::lock_guard lock(m_stateMutex);
    m_database = state.database;
    if (state.version)
        m_version = *state.version;
    if (state.databases)
        m_databases = *state.databases;
    m_wire = std::move(wire);
}

// Replaces the connection and restores the database the user was on, which may differ from the one
// in the parameters. With 2 in the parameters and 5 remembered, handshake() selects 2, the extra
// SELECT moves to 5, and apply() stores 5.
SessionResult<void> RedisSession::reopen()
{
    int remembered = 0;
    {
        // The database is copied before any network work, so the mutex is not held while
        // connecting and logging in.
        std::lock_guard lock(m_stateMutex);
        if (m_closed)
            return unexpected(ConnectionError::connectionClosed());
        remembered = m_database;
    }
    auto wire = connect(m_parameters, m_deadlines);
    if (!wire)
        return unexpected(std::move(wire).error());
    auto login = handshake(*wire);
    if (login && login->database != remembered) {
        (*wire)->setDeadline(WireConnection::Clock::now() + m_deadlines.login);
        auto selected = selectOn(*wire, remembered);
        (*wire)->setDeadline(std::nullopt);
        if (!selected)
            login = unexpected(std::move(selected).error());
        else
            login->database = remembered;
    }
    if (!login) {
        (*wire)->close();
        return unexpected(std::move(login).error());
    }
    apply(*login, *wire);
    return {};
}

// Returns a shared reference taken under the lock: an exchange keeps the connection it started on
// even if a reopen installs another one meanwhile.
std::shared_ptr<WireConnection> RedisSession::wire() const
{
    std::lock_guard lock(m_stateMutex);
    return m_wire;
}

// Sends the batch as one write and collects one reply per command, in command order. Exchanges may
// overlap: the send order fixes the turns, and each exchange reads its replies when its turn
// comes. Error replies are part of a successful result, and it is the caller who judges them.
SessionResult<std::vector<RedisReply>> RedisSession::exchangeOn(const std::shared_ptr<WireConnection> &wire,
                                                                std::span<const RedisCommand> batch,
                                                                std::optional<std::chrono::milliseconds> replyDeadline,
                                                                const RedisReadOptions &options)
{
    if (!wire)
        return unexpected(ConnectionError::connectionClosed());
    if (options.stop.stop_requested())
        return unexpected(stoppedError());
    // A stop while the exchange waits for its turn or its replies drops the connection: replies
    // come strictly in order, so nothing else frees the turn of a server that stalls. The next
    // operation reopens it.
    std::atomic<bool> stopped = false;
    // The callback runs on the thread that requests the stop, or right here if the request came
    // after the check above, hence the atomic. Its destructor waits for a callback in progress on
    // another thread, so the captured flag, declared earlier, outlives it.
    std::stop_callback onStop(options.stop, [&stopped, wire] {
        stopped = true;
        wire->poison();
    });
    // Encoded before taking the lock, so a large batch does not keep other senders waiting while
    // it is built.
    const std::string request = encodeRespCommands(batch);
    TurnTicketRef ticket;
    Result<void, WireError> sent;
    {
        // Reserving and writing together fixes this exchange's place in the reply order.
        std::lock_guard lock(m_sendMutex);
        ticket = wire->reserveTurn();
        sent = wire->send(request);
    }
    bool timedOut = false;
    auto replies = wire->run(ticket, [&]() -> Result<std::vector<RedisReply>, WireError> {
        // A failed send is reported from inside the turn and not before it, because the turn is
        // already reserved and later exchanges are queued behind it.
        if (!sent)
            return unexpected(sent.error());
        std::unique_ptr<ReplyWatchdog> watchdog;
        // Started within the turn, so the limit measures the wait for this exchange's own replies
        // and not the time spent queued behind others.
        if (replyDeadline)
            watchdog = std::make_unique<ReplyWatchdog>(wire, *replyDeadline);
        auto read = readReplies(*wire, batch.size(), options.limits);
        if (watchdog) {
            // Stopping first makes fired() final. The watchdog can still fire just as the last
            // reply arrives; the flag is consulted only when the exchange failed, so complete
            // replies are returned.
            watchdog->stop();
            timedOut = watchdog->fired();
        }
        return read;
    });
    if (!replies) {
        // A stop and a timeout both poison the connection, and the read then fails with a mere
        // consequence of that. They are tested before the transport error so that the caller
        // learns the real reason.
        if (stopped)
            return unexpected(stoppedError());
        if (timedOut)
            return unexpected(ConnectionError::timeout());
        // A send that failed (its deadline passed, the TLS layer gave up) is the cause: the turn
        // after it may only find the connection closed.
        if (!sent)
            return unexpected(sessionError(closedCause(*wire, sent.error())));
        return unexpected(sessionError(closedCause(*wire, replies.error())));
    }
    return std::move(replies).value();
}

// Sets no reply limit of its own: during the login the deadline on the connection bounds it. A
// successful exchange holds one reply per command, so front() exists.
SessionResult<RedisReply> RedisSession::roundTripOn(const std::shared_ptr<WireConnection> &wire,
                                                    const RedisCommand &command)
{
    auto replies = exchangeOn(wire, std::span(&command, 1), std::nullopt);
    if (!replies)
        return unexpected(std::move(replies).error());
    return std::move(replies->front());
}

SessionResult<std::vector<RedisReply>> RedisSession::exchange(const std::vector<RedisCommand> &batch)
{
    return exchangeCommands(batch);
}

// The path for reads: the same exchange as any other, bounded by the read deadline and open to a
// stop and to reply limits through the options.
SessionResult<std::vector<RedisReply>> RedisSession::readExchange(std::span<const RedisCommand> batch,
                                                                  const RedisReadOptions &options)
{
    return exchangeCommands(batch, m_deadlines.read, options);
}

SessionResult<RedisReply> RedisSession::readRoundTrip(const RedisCommand &command, const RedisReadOptions &options)
{
    auto replies = readExchange(std::span(&command, 1), options);
    if (!replies)
        return unexpected(std::move(replies).error());
    return std::move(replies->front());
}

// The checks run from cheapest to dearest: a closed session fails, an empty batch succeeds with no
// replies, and a stop already requested ends here, all before a reopen could touch the network.
// The state lock is released before that.
SessionResult<std::vector<RedisReply>> RedisSession::exchangeCommands(
    std::span<const RedisCommand> batch, std::optional<std::chrono::milliseconds> replyDeadline,
    const RedisReadOptions &options)
{
    {
        std::lock_guard lock(m_stateMutex);
        if (m_closed)
            return unexpected(ConnectionError::connectionClosed());
    }
    if (batch.empty())
        return std::vector<RedisReply>{};
    if (options.stop.stop_requested())
        return unexpected(stoppedError());
    if (auto ready = reopenIfNeeded(); !ready)
        return unexpected(std::move(ready).error());
    // wire() is called after the reopen check, so the exchange starts on the connection that check
    // left in place.
    return exchangeOn(wire(), batch, replyDeadline, options);
}

SessionResult<RedisReply> RedisSession::roundTrip(const RedisCommand &command)
{
    auto replies = exchangeCommands(std::span(&command, 1));
    if (!replies)
        return unexpected(std::move(replies).error());
    return std::move(replies->front());
}

std::string RedisSession::serverVersion()
{
    std::lock_guard lock(m_stateMutex);
    return m_version;
}

// Has its own deadline and goes straight to exchangeOn(), so it repeats the closed check and the
// reopen. An error reply counts as a failed ping.
SessionResult<void> RedisSession::ping()
{
    {
        std::lock_guard lock(m_stateMutex);
        if (m_closed)
            return unexpected(ConnectionError::connectionClosed());
    }
    if (auto ready = reopenIfNeeded(); !ready)
        return unexpected(std::move(ready).error());
    const RedisCommand ping{"PING"};
    auto replies = exchangeOn(wire(), std::span(&ping, 1), m_deadlines.ping);
    if (!replies)
        return unexpected(std::move(replies).error());
    if (isErrorReply(replies->front()))
        return unexpected(serverError(replies->front()));
    return {};
}

void RedisSession::close()
{
    std::shared_ptr<WireConnection> wire;
    {
        std::lock_guard lock(m_stateMutex);
        if (m_closed)
            return;
        // Set before any network work: from here new exchanges are refused and a second close()
        // returns at once. The connection is copied out so that the QUIT does not run under the
        // state lock.
        m_closed = true;
        wire = m_wire;
    }
    if (!wire)
        return;
    if (wire->isUsable()) {
        // Behind the exchanges already queued, but never longer than the close deadline: a
        // stuck server is then cut off, which also ends the waits queued before this one.
        ReplyWatchdog watchdog(wire, m_deadlines.close);
        TurnTicketRef ticket;
        Result<void, WireError> sent;
        {
            std::lock_guard lock(m_sendMutex);
            ticket = wire->reserveTurn();
            sent = wire->send(encodeRespBatch({{"QUIT"}}));
        }
        // The outcome is dropped because the connection is closed either way; waiting for the
        // reply lets the exchanges queued earlier finish first.
        auto quit = wire->run(ticket, [&]() -> Result<std::vector<RedisReply>, WireError> {
            if (!sent)
                return unexpected(sent.error());
            return readReplies(*wire, 1);
        });
        (void)quit;
    }
    wire->close();
}

// Works on the given connection, which during a login is not yet the session's own, and leaves
// m_database alone; the callers record the new number.
SessionResult<void> RedisSession::selectOn(const std::shared_ptr<WireConnection> &wire, int database)
{
    auto reply = roundTripOn(wire, {"SELECT", std::to_string(database)});
    if (!reply)
        return unexpected(std::move(reply).error());
    if (isErrorReply(*reply))
        return unexpected(serverError(*reply));
    return {};
}

SessionResult<void> RedisSession::select(int database)
{
    auto reply = readRoundTrip({"SELECT", std::to_string(database)});
    if (!reply)
        return unexpected(std::move(reply).error());
    if (isErrorReply(*reply))
        return unexpected(serverError(*reply));
    // Recorded only after the server accepted the switch, since reopen() goes back to whatever
    // number is stored here.
    std::lock_guard lock(m_stateMutex);
    m_database = database;
    return {};
}

int RedisSession::currentDatabase()
{
    std::lock_guard lock(m_stateMutex);
    return m_database;
}

int RedisSession::databaseCount()
{
    std::lock_guard lock(m_stateMutex);
    return m_databases;
}

// Fetches one step of the iteration. The caller passes the returned cursor to the next call until
// it is "0" again; a page may hold no keys while its cursor says there is more.
SessionResult<RedisScanPage> RedisSession::scan(const std::string &cursor, const std::string &match, std::size_t count,
                                                std::stop_token stop)
{
    RedisCommand command{"SCAN", cursor, "COUNT", std::to_string(count)};
    if (scanSendsMatch(match)) {
        command.push_back("MATCH");
        command.push_back(match);
    }
    auto reply = readRoundTrip(command, {.stop = std::move(stop)});
    if (!reply)
        return unexpected(std::move(reply).error());
    if (isErrorReply(*reply))
        return unexpected(serverError(*reply));
    // The answer must be a pair: the next cursor, then the array of keys. Any other shape is a
    // protocol error and not an empty page, which would look like the end of the scan.
    if (reply->kind() != RedisReply::Kind::array || reply->elements().size() != 2)
        return unexpected(ConnectionError::protocolViolation("SCAN"));
    RedisScanPage page;
    // A cursor that has no text becomes "0", which ends the iteration instead of sending an
    // unusable cursor back.
    page.cursor = reply->elements()[0].stringValue().value_or("0");
    for (const RedisReply &key : reply->elements()[1].elements())
        if (auto bytes = key.dataValue())
            page.keys.push_back(std::move(*bytes));
    return page;
}

// Asks for the type and expiry of all the keys in one exchange, two commands per key. Results come
// back in the order of the keys given.
SessionResult<std::vector<RedisKeyInfo>> RedisSession::keyInfo(const std::vector<std::string> &keys,
                                                               std::stop_token stop)
{
    if (keys.empty())
        return std::vector<RedisKeyInfo>{};
    std::vector<RedisCommand> batch;
    batch.reserve(keys.size() * 2);
    for (const std::string &key : keys) {
        batch.push_back({"TYPE", key});
        batch.push_back({"TTL", key});
    }
    auto replies = readExchange(batch, {.stop = std::move(stop)});
    if (!replies)
        return unexpected(std::move(replies).error());
    std::vector<RedisKeyInfo> infos;
    infos.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Replies follow the batch order, so the key at index 2 finds its type at 4 and its expiry
        // at 5.
        const RedisReply &type = (*replies)[2 * i];
        const RedisReply &ttl = (*replies)[2 * i + 1];
        // A redirected key is no key of unknown type: the read fails and says why.
        if (isErrorReply(type) && isRedirection(type))
            return unexpected(serverError(type));
        RedisKeyInfo info;
        info.key = keys[i];
        info.type = RedisKeyType::unknown;
        if (auto text = type.stringValue())
            info.type = redisKeyTypeFromRawValue(*text).value_or(RedisKeyType::unknown);
        // Redis uses -1 for a key without expiry; a reply that is not an integer is shown the same
        // way.
        info.ttl = ttl.integerValue().value_or(-1);
        infos.push_back(std::move(info));
    }
    return infos;
}

// Reads the value without the prefix limit that value() applies. A null reply means the key does
// not exist and gives None, which stays distinct from an existing empty string.
SessionResult<RedisValue> RedisSession::wholeString(const std::string &key)
{
    auto reply = readRoundTrip({"GET", key});
    if (!reply)
        return unexpected(std::move(reply).error());
    if (isErrorReply(*reply))
        return unexpected(serverError(*reply));
    if (reply->isNull())
        return RedisValue(RedisValue::None{});
    return RedisValue(RedisValue::String{reply->dataValue().value_or(std::string())});
}

SessionResult<RedisValue> RedisSession::value(const std::string &key, RedisKeyType type, std::size_t limit)
{
    // Keeps the conversion to a signed 64-bit number below from overflowing.
    limit = std::min<std::size_t>(limit, std::size_t(INT64_MAX));
    const std::string n = std::to_string(limit);
    // Redis ranges include their end, so a limit of 100 asks for 0 to 99.
    const std::string last = std::to_string(std::int64_t(limit) - 1);
    // A page of a value: no array of the reply keeps more than the limit's elements (pairs for a
    // hash, a sorted set or a stream entry), however many a server sends.
    RespLimits page;
    // A limit of 100 keeps 202 elements: 200 for 100 pairs and two to spare. With a 64-bit size_t,
    // a limit of INT64_MAX would make 2 * limit + 2 wrap to 0 and keep nothing, so such limits use
    // SIZE_MAX.
    page.keptElements = limit > (SIZE_MAX - 2) / 2 ? SIZE_MAX : 2 * limit + 2;
    auto fetch = [&](const RedisCommand &command) -> SessionResult<RedisReply> {
        auto reply = readRoundTrip(command, {.limits = page});
        // An error reply (the key changed type since it was listed) fails the read: it is never
        // shown as an empty value.
        if (reply && isErrorReply(*reply))
            return unexpected(serverError(*reply));
        return reply;
    };
    // A limit of 0 asks for nothing; sent as a range it would read "0 .. -1", the whole key.
    const bool nothing = limit == 0;

    switch (type) {
    case RedisKeyType::string: {
        // Whether it exists, its length and its start, in one exchange: a value of many megabytes
        // is never read whole unless asked (wholeString).
        const std::string end = std::to_string(stringPrefixBytes - 1);
        const RedisCommand reads[] = {{"EXISTS", key}, {"STRLEN", key}, {"GETRANGE", key, "0", end}};
        auto replies = readExchange(reads);
        if (!replies)
            return unexpected(std::move(replies).error());
        if (replies->size() != 3)
            return unexpected(SessionError(ConnectionError::protocolViolation("risposte mancanti alla lettura del valore")));
        for (const RedisReply &reply : *replies)
            if (isErrorReply(reply))
                return unexpected(serverError(reply));
        // EXISTS is what tells a missing key from an empty string: for both, STRLEN answers 0 and
        // GETRANGE answers nothing.
        if ((*replies)[0].integerPayload() == 0)
            return RedisValue(RedisValue::None{});
        RedisValue::String string{(*replies)[2].dataValue().value_or(std::string())};
        const std::int64_t length = (*replies)[1].integerPayload();
        // wholeSize is set only when the server holds more than was fetched, so its presence marks
        // the value as cut short.
        if (length > std::int64_t(string.bytes.size()))
            string.wholeSize = std::uint64_t(length);
        if (string.bytes.size() > stringPrefixBytes)
            string.bytes.resize(stringPrefixBytes);
        return RedisValue(std::move(string));
    }
    case RedisKeyType::list: {
        RedisValue::List list;
        if (nothing)
            return RedisValue(list);
        auto reply = fetch({"LRANGE", key, "0", last});
        if (!reply)
            return unexpected(std::move(reply).error());
        for (const RedisReply &element : reply->elements())
            if (auto bytes = element.dataValue())
                list.items.push_back(std::move(*bytes));
        return RedisValue(std::move(list));
    }
    case RedisKeyType::set: {
        RedisValue::Set set;
        if (nothing)
            return RedisValue(set);
        // A single step from cursor 0 supplies the page. The reply is a cursor followed by the
        // array of members, so back() is the members and the cursor is not followed.
        auto reply = fetch({"SSCAN", key, "0", "COUNT", n});
        if (!reply)
            return unexpected(std::move(reply).error());
        // A server may answer more than COUNT asks: no more than the limit is kept.
        if (!reply->elements().empty())
            for (const RedisReply &element : reply->elements().back().elements())
                if (auto bytes = element.dataValue(); bytes && set.members.size() < limit)
                    set.members.push_back(std::move(*bytes));
        return RedisValue(std::move(set));
    }
    case RedisKeyType::zset: {
        RedisValue::ZSet zset;
        if (nothing)
            return RedisValue(zset);
        auto reply = fetch({"ZRANGE", key, "0", last, "WITHSCORES"});
        if (!reply)
            return unexpected(std::move(reply).error());
        const auto &elements = reply->elements();
        // Members and scores alternate in one flat array. The scores stay as the server's text,
        // which avoids any rounding on the way to the screen.
        for (std::size_t i = 0; i + 1 < elements.size(); i += 2)
            zset.members.push_back({elements[i].dataValue().value_or(std::string()),
                                    elements[i + 1].stringValue().value_or(std::string())});
        return RedisValue(std::move(zset));
    }
    case RedisKeyType::hash: {
        RedisValue::Hash hash;
        if (nothing)
            return RedisValue(hash);
        auto reply = fetch({"HSCAN", key, "0", "COUNT", n});
        if (!reply)
            return unexpected(std::move(reply).error());
        if (!reply->elements().empty())
            hash.fields = pairsOf<RedisHashField>(reply->elements().back().elements());
        // COUNT is a hint that the server may exceed, and small hashes come back whole, so the
        // fields are cut to the limit here.
        if (hash.fields.size() > limit)
            hash.fields.resize(limit);
        return RedisValue(std::move(hash));
    }
    case RedisKeyType::stream: {
        RedisValue::Stream stream;
        if (nothing)
            return RedisValue(stream);
        auto reply = fetch({"XRANGE", key, "-", "+", "COUNT", n});
        if (!reply)
            return unexpected(std::move(reply).error());
        // Each entry is an id followed by a flat array of field names and values. The size checks
        // let a shorter entry through with an empty id or no fields instead of reading past its
        // end.
        for (const RedisReply &entry : reply->elements()) {
            RedisStreamEntry item;
            const auto &parts = entry.elements();
            if (!parts.empty())
                item.id = parts[0].stringValue().value_or(std::string());
            if (parts.size() >= 2)
                item.fields = pairsOf<std::pair<std::string, std::string>>(parts[1].elements());
            stream.entries.push_back(std::move(item));
        }
        return RedisValue(std::move(stream));
    }
    // Types with no reader here give None without asking the server.
    case RedisKeyType::none:
    case RedisKeyType::unknown: break;
    }
    return RedisValue(RedisValue::None{});
}

// Runs a command typed as separate words. It has no reply deadline, since a command may rightly
// take long or block, and an error reply is returned as a normal result for the caller to show.
SessionResult<RedisReply> RedisSession::command(const std::vector<std::string> &words, std::size_t keptElements)
{
    // An empty command gets no reply from the server: waiting for one would never end.
    if (words.empty())
        return unexpected(Error("Nessun comando da inviare."));
    RedisReadOptions options;
    options.limits.keptElements = keptElements;
    auto replies = exchangeCommands(std::span(&words, 1), std::nullopt, options);
    if (!replies)
        return unexpected(std::move(replies).error());
    SessionResult<RedisReply> reply = std::move(replies->front());
    // Only the "OK" of a SELECT that ran: inside MULTI the server answers "QUEUED" and the
    // switch may never happen.
    if (reply->kind() == RedisReply::Kind::status && reply->payload() == "OK" && words.size() >= 2 &&
        asciiUppercased(decodeUtf8Lossy({reinterpret_cast<const std::uint8_t *>(words[0].data()), words[0].size()})) ==
            "SELECT") {
        const std::string argument =
            decodeUtf8Lossy({reinterpret_cast<const std::uint8_t *>(words[1].data()), words[1].size()});
        if (auto number = readDecimalInteger(argument); number && *number >= 0 && *number <= INT32_MAX) {
            std::lock_guard lock(m_stateMutex);
            m_database = int(*number);
        }
    }
    return reply;
}

// Maps database numbers to key counts. The server lists only databases that hold keys, so a
// missing number means an empty database.
SessionResult<std::map<int, std::int64_t>> RedisSession::keyCounts()
{
    auto reply = readRoundTrip({"INFO", "keyspace"});
    if (!reply)
        return unexpected(std::move(reply).error());
    auto text = reply->stringValue();
    if (!text)
        return std::map<int, std::int64_t>{};
    return parseKeyspace(*text);
}

// Finds a "name:value" line in an INFO text and returns its value trimmed of spaces and tabs; the
// first match wins. For "redis_version" the line "redis_version:7.2.4" gives "7.2.4".
std::optional<std::string> RedisSession::infoField(std::string_view field, std::string_view info)
{
    for (std::string_view line : lines(info)) {
        // The length test comes first, so the index of the colon is within the line. Requiring the
        // colon right after the name keeps a field from matching a longer name that begins the
        // same way.
        if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':')
            continue;
        std::string_view value = line.substr(field.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

// Reads lines such as "db0:keys=12,expires=3", which gives 12 for database 0. A line that does not
// fit the pattern is skipped and does not fail the whole reading.
std::map<int, std::int64_t> RedisSession::parseKeyspace(std::string_view info)
{
    std::map<int, std::int64_t> counts;
    for (std::string_view line : lines(info)) {
        if (!line.starts_with("db"))
            continue;
        auto pieces = splitDroppingEmpty(line, ':');
        if (pieces.size() != 2)
            continue;
        auto number = readDecimalInteger(pieces[0].substr(2));
        if (!number || *number < INT32_MIN || *number > INT32_MAX)
            continue;
        // The count stays 0 when the line has no keys item or its number cannot be read; the
        // database is still listed.
        std::int64_t keys = 0;
        for (std::string_view item : splitDroppingEmpty(pieces[1], ',')) {
            if (item.starts_with("keys=")) {
                keys = readDecimalInteger(item.substr(5)).value_or(0);
                break;
            }
        }
        counts[int(*number)] = keys;
    }
    return counts;
}

} // namespace pelmar
