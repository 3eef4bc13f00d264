// ClickHouseExecutor against a small local HTTP peer with the replies of newer ClickHouse
// releases, which the test server does not give: login by the X-ClickHouse-User/Key headers
// (401, 403 and AUTHENTICATION_FAILED), the error body ending in " (version ...)", and the
// request's URL parameters and body as sent.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "drivers/clickhouse/clickhouse_executor.h"
#include "tests/support/loopback_listener.h"

namespace pelmar {
namespace {

struct SeenRequest {
    std::string head; // request line and headers
    std::string body;
};

// Answers every request with the reply the handler picks; one request per connection.
class HTTPPeer {
public:
    using Handler = std::function<std::pair<int, std::string>(const SeenRequest &)>;

    // The socket listens before the thread starts, so port() is valid once the constructor
    // returns, and a client that connects early waits in the queue.
    explicit HTTPPeer(Handler handler) : m_handler(std::move(handler))
    {
        const test::LoopbackListener listener = test::listenOnLoopback(8);
        m_listener = listener.fd;
        m_port = listener.port;
        m_thread = std::thread([this] { serve(); });
    }
    ~HTTPPeer()
    {
        // The shutdown that follows wakes a thread blocked in accept(), which then fails and ends
        // serve(). Without it the join would wait for a connection that doesn't come. A handler
        // still at work has to return before the join can finish.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    int port() const { return m_port; }
    // True once a connection waits to be accepted; false after `within`.
    bool connectionWaiting(std::chrono::milliseconds within) const
    {
        // Polling doesn't accept: the connection stays queued for serve(). The answer is useful
        // while the serving thread is busy in a handler, as an idle one would take the connection
        // at once.
        pollfd waiting{m_listener, POLLIN, 0};
        return ::poll(&waiting, 1, int(within.count())) > 0 && (waiting.revents & POLLIN) != 0;
    }
    // Returns a copy made under the lock, because the serving thread may be adding a request at
    // the same time.
    std::vector<SeenRequest> requests()
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

private:
    // Runs on the peer's one thread, the handler included, so while a handler waits, later
    // connections stay in the queue.
    void serve()
    {
        while (!m_stop) {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            std::string data;
            char buffer[4096];
            std::size_t headEnd = std::string::npos;
            std::size_t length = 0;
            // One recv() may bring any part of the request, so it reads on until the head and the
            // announced body are there. With the head ending at 200 and a body of 8 bytes, that is
            // 200 + 4 + 8 = 212 bytes.
            while (true) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                data.append(buffer, std::size_t(got));
                if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                    // A match behind the end of the head belongs to the body and doesn't count.
                    // The 16 skips the header's name, colon and space; without the header the
                    // request ends with its head.
                    const auto at = data.find("Content-Length: ");
                    length = at != std::string::npos && at < headEnd ? std::stoul(data.substr(at + 16)) : 0;
                }
                if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length)
                    break;
            }
            SeenRequest request{data.substr(0, headEnd), data.substr(std::min(data.size(), headEnd + 4))};
            {
                // Recorded before the handler runs, so a test can see a request whose answer is
                // still held back; the cancel test relies on it. The lock is released before the
                // handler is called, or requests() would block for as long as the handler waits.
                std::lock_guard lock(m_lock);
                m_requests.push_back(request);
            }
            const auto [status, body] = m_handler(request);
            // The length lets the client know where the body ends, and "Connection: close" tells
            // it not to reuse a socket that is closed right after. MSG_NOSIGNAL keeps a client
            // that has already gone from ending the test process with SIGPIPE.
            const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                      " X\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body;
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    // Called on the serving thread, so whatever it captures by reference must be declared before
    // the peer and be fit for use from two threads.
    Handler m_handler;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_requests, which the serving thread fills and the tests read.
    std::mutex m_lock;
    std::vector<SeenRequest> m_requests;
};

std::shared_ptr<ClickHouseExecutor> executorFor(int port, std::string user, std::optional<std::string> password)
{
    auto opened = ClickHouseExecutor::open(
        ConnectParameters(DatabaseEngine::clickhouse, WireEndpoint::tcp("127.0.0.1", port), std::move(user),
                          std::move(password), "", TLSMode::disabled, std::nullopt, {}, false));
    EXPECT_TRUE(opened.hasValue());
    return opened ? *opened : nullptr;
}

// Matches a whole header line, name and value, so "X-ClickHouse-Key: secret" isn't found in a
// header with a longer value.
bool hasHeader(const SeenRequest &request, const std::string &line)
{
    return request.head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(ClickHousePeer, LoginHeadersAndRefusals)
{
    // The branches are tried in order: the right key wins, then two users get a bare HTTP refusal,
    // and everyone else gets ClickHouse's own error text. All three refusals must come out as the
    // same kind of error.
    HTTPPeer peer([](const SeenRequest &request) -> std::pair<int, std::string> {
        if (hasHeader(request, "X-ClickHouse-Key: secret"))
            return {200, R"({"meta":[{"name":"x","type":"UInt8"}],"data":[[1]],"rows":1})"};
        if (hasHeader(request, "X-ClickHouse-User: blocked"))
            return {403, "Forbidden\n"};
        if (hasHeader(request, "X-ClickHouse-User: nobody"))
            return {401, ""};
        return {516, "Code: 516. DB::Exception: default: Authentication failed: password is incorrect, or there "
                     "is no user with such name. (AUTHENTICATION_FAILED) (version 24.3.1.1 (official build))\n"};
    });
    // The empty user is deliberate: the header is then expected to name "default".
    auto good = executorFor(peer.port(), "", std::string("secret"));
    auto result = good->execute("SELECT 1", 1);
    ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
    EXPECT_EQ(result->rows.front().at(0), DBValue::number("1"));
    const auto sent = peer.requests().back();
    EXPECT_TRUE(hasHeader(sent, "X-ClickHouse-User: default"));
    EXPECT_TRUE(hasHeader(sent, "User-Agent: Pelmar"));
    EXPECT_EQ(sent.head.find("Content-Type"), std::string::npos);
    EXPECT_EQ(sent.body, "SELECT 1");
    // For a cap of 1 the server is asked for 2 rows: the extra row tells a result that was cut
    // from one that ends exactly at the cap. The overflow mode "break" makes the server stop there
    // without an error.
    EXPECT_NE(sent.head.find("max_result_rows=2&result_overflow_mode=break"), std::string::npos);
    EXPECT_EQ(sent.head.find("key="), std::string::npos); // the password is never in the URL

    // The order matters: the checks after the loop count back from the last request, where
    // "nobody" is the last but one and "someone" the last.
    for (const auto &[user, password] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"blocked", "x"}, {"nobody", std::nullopt}, {"someone", std::string()}}) {
        auto refused = executorFor(peer.port(), user, password)->execute("SELECT 1", std::nullopt);
        ASSERT_FALSE(refused.hasValue()) << user;
        // A refused login must be a connection error and not a database error, even where the
        // server sent an error code of its own.
        ASSERT_NE(refused.error().connectionError(), nullptr) << user;
        EXPECT_EQ(refused.error().connectionError()->kind(), ConnectionError::Kind::authentication) << user;
    }
    const auto requests = peer.requests();
    EXPECT_FALSE(hasHeader(requests[requests.size() - 2], "X-ClickHouse-Key: "));     // no password: no header
    EXPECT_NE(requests.back().head.find("\r\nX-ClickHouse-Key:"), std::string::npos); // empty one: sent empty
}

TEST(ClickHousePeer, ModernErrorsAndWideNumbers)
{
    HTTPPeer peer([](const SeenRequest &request) -> std::pair<int, std::string> {
        // The raw strings need the delimiter j, since the text itself holds a bracket followed by
        // a quote, in "Decimal(38, 10)", which would end a plain one.
        if (request.body.starts_with("SELECT wide"))
            return {200, R"j({"meta":[{"name":"a","type":"Int256"},{"name":"b","type":"Decimal(38, 10)"},)j"
                         R"j({"name":"c","type":"UInt128"},{"name":"d","type":"Map(String, UInt8)"}],)j"
                         R"j("data":[[-57896044618658097711785492504343953926634992332820282019728792003956564819968,)j"
                         R"j(1234567890123456789012345678.0123456789,"340282366920938463463374607431768211455",)j"
                         R"j({"z":1,"a":2}]]})j"};
        return {500, "Code: 60. DB::Exception: Table default.t does not exist. (UNKNOWN_TABLE) (version 23.8.2.7 "
                     "(official build))\n"};
    });
    auto executor = executorFor(peer.port(), "u", std::string("k"));
    auto missing = executor->execute("SELECT * FROM t", std::nullopt);
    ASSERT_FALSE(missing.hasValue());
    ASSERT_NE(missing.error().databaseError(), nullptr);
    EXPECT_EQ(missing.error().databaseError()->code, "60");
    // The "DB::Exception: " in the middle and the version at the end are dropped, while the code
    // and the error's name stay.
    EXPECT_EQ(missing.error().databaseError()->message, "Code: 60. Table default.t does not exist. (UNKNOWN_TABLE)");

    auto wide = executor->execute("SELECT wide", std::nullopt);
    ASSERT_TRUE(wide.hasValue()) << errorMessage(wide.error());
    const auto row = wide->rows.front();
    // These values have far more digits than a double can hold, so they must be carried as text
    // from the reply to the cell. The UInt128 arrives in quotes and still becomes a number.
    EXPECT_EQ(row.at(0),
              DBValue::number("-57896044618658097711785492504343953926634992332820282019728792003956564819968"));
    EXPECT_EQ(row.at(1), DBValue::number("1234567890123456789012345678.0123456789"));
    EXPECT_EQ(row.at(2), DBValue::number("340282366920938463463374607431768211455"));
    // The map was sent with "z" first; the cell holds its keys in sorted order.
    EXPECT_EQ(row.at(3), DBValue::json(R"({"a":2,"z":1})"));
}

TEST(ClickHousePeer, CancelSendsOneKillToTheRootPath)
{
    // Declared before the peer because the handler uses it by reference. It has to become true on
    // every path, or the handler would hold the peer's thread and the join in its destructor would
    // hang.
    std::atomic<bool> release{false};
    HTTPPeer peer([&](const SeenRequest &request) -> std::pair<int, std::string> {
        if (request.body.starts_with("KILL QUERY")) {
            release = true;
            return {200, ""};
        }
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {500, "Code: 394. DB::Exception: Query was cancelled. (QUERY_WAS_CANCELLED)"};
    });
    // The peer serves one connection at a time: the KILL waits behind the running statement, so
    // the statement is released here once the KILL's connection waits to be accepted.
    auto executor = executorFor(peer.port(), "u", std::string("k"));
    // Polls the peer until it has seen `count` requests; false after 30 s.
    const auto seen = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (peer.requests().size() < count)
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
    // Waits for the statement to arrive before cancelling, since cancel() sends nothing when
    // nothing runs. The release follows even if the KILL isn't seen, so a failed check can't leave
    // the main thread stuck in execute().
    std::thread killer([&] {
        seen(1); // the statement runs
        executor->cancel();
        EXPECT_TRUE(peer.connectionWaiting(std::chrono::seconds(30))) << "the KILL is sent while the statement runs";
        release = true;
    });
    auto result = executor->execute("SELECT sleep(100)", std::nullopt);
    // Joined before the first assertion that can return, because destroying a thread that is still
    // joinable ends the process.
    killer.join();
    ASSERT_FALSE(result.hasValue());
    // The statement's reply can reach the executor before the peer has taken up the queued KILL,
    // so its arrival is waited for.
    ASSERT_TRUE(seen(2)) << "the KILL reached the peer";
    const auto requests = peer.requests();
    // Exactly two, the statement and one KILL, which also shows that opening the executor sends no
    // request.
    ASSERT_EQ(requests.size(), 2u);
    const auto &statement = requests[0];
    const auto idAt = statement.head.find("query_id=");
    ASSERT_NE(idAt, std::string::npos);
    // Skips the 9 characters of "query_id=" and takes 36, the length of a UUID in text.
    const std::string id = statement.head.substr(idAt + 9, 36);
    // The KILL goes to the bare path, without the parameters of the statement it ends, such as its
    // query_id.
    EXPECT_TRUE(requests[1].head.starts_with("POST / HTTP/1.1\r\n"));
    EXPECT_EQ(requests[1].body, "KILL QUERY WHERE query_id = '" + id + "' ASYNC");
    executor->cancel(); // nothing running: nothing sent
    // A request sent by mistake would take a moment to arrive, so the count is checked after a
    // short wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.requests().size(), 2u);
}

} // namespace
} // namespace pelmar
