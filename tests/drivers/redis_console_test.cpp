// The Redis console's rendering of real replies compared with what redis-cli prints for the same
// commands against the same server: numbering, padding, nesting, nil, empty arrays, errors,
// integers, statuses and escaped binary strings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/base/uuid.h"
#include "core/redis/redis_text.h"
#include "drivers/redis/resp_parser.h"
#include "drivers/redis/resp_writer.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

// One plain TCP connection speaking RESP through the driver's own writer and parser.
class RedisLink {
public:
    // A failed connect is only recorded: ADD_FAILURE lets the constructor finish, since the fatal
    // ASSERT macros return from the enclosing function and cannot be used in a constructor. It is
    // the assertion on the AUTH reply that ends the test.
    explicit RedisLink(int port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port must be in network byte order, so port 6379 (0x18EB) is stored as the bytes 18
        // EB whatever the host's own order is.
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ADD_FAILURE() << "no Redis on port " << port;
    }
    ~RedisLink() { ::close(m_socket); }

    // Writes one command and blocks until its reply is complete. The parser and the unread bytes
    // live only for this call, so a caller must not leave another request outstanding: bytes of a
    // second reply would be dropped with them.
    RedisReply send(const RedisCommand &command)
    {
        const std::string bytes = encodeRespBatch({command});
        // A short write counts as a failure, because the server would keep waiting for the rest of
        // the command and the read below would block.
        if (::write(m_socket, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return RedisReply::error("write failed");
        RespParser parser;
        std::string pending;
        char buffer[4096];
        for (;;) {
            if (!pending.empty()) {
                const auto step = parser.feed(pending);
                // The parser keeps its state between feeds, so only the bytes it did not consume
                // are offered again together with the next chunk.
                pending.erase(0, step.consumed);
                if (step.state == RespParser::State::complete)
                    return parser.takeReply();
                if (step.state == RespParser::State::failed)
                    return RedisReply::error("framing: " + parser.failure());
            }
            const ssize_t got = ::read(m_socket, buffer, sizeof buffer);
            // Zero means the server closed the connection and a negative value a read error; both
            // come back as an error reply, which the caller's comparisons then show.
            if (got <= 0)
                return RedisReply::error("connection closed");
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int m_socket = -1;
};

// What redis-cli prints for the command in its human-readable form, without the final line feed.
std::string redisCli(int port, const RedisCommand &command)
{
    // Without --no-raw, redis-cli switches to raw output when its standard output is not a
    // terminal, and here it is a pipe.
    std::vector<std::string> argv{"redis-cli", "--no-raw", "-p", std::to_string(port)};
    argv.insert(argv.end(), command.begin(), command.end());
    int out[2];
    if (::pipe(out) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("REDISCLI_AUTH", test::env("PASSWORD").c_str(), 1);
        // The pointers refer to the strings in argv, which therefore has to stay unchanged until
        // execvp; the list itself must end with a null pointer.
        std::vector<char *> args;
        for (std::string &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp("redis-cli", args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The pipe is drained before waitpid: a child with more output than the pipe holds would
    // otherwise block on writing while the parent waits for its exit. End of file arrives only
    // because the parent has closed its own write end.
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(RedisConsole, RendersRepliesAsRedisCliPrintsThem)
{
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    const int port = test::envPort("REDIS_PORT");
    RedisLink link(port);
    ASSERT_EQ(link.send({"AUTH", test::env("PASSWORD")}), RedisReply::status("OK"));

    // The random part keeps these keys apart from those of another run on the same server.
    const std::string k = "pelmar:console:" + Uuid::random().text() + ":";
    const std::vector<RedisCommand> setup = {
        {"SET", k + "s", "hello world"},
        {"RPUSH", k + "l", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
        {"HSET", k + "h", "f1", "v1", "f2", "v2"},
        // Escaped bytes print alike; backslashes and quotes do not (the console shows a backslash
        // of an escaped string as \x5c and leaves quotes as they are), so the unit tests cover those.
        {"SET", k + "bin", std::string("\xff\x01\x7f") + "a"},
        {"ZADD", k + "z", "1", "a", "2.5", "b"},
        {"XADD", k + "x", "1-1", "f", "v", "g", "w"},
        {"XADD", k + "x", "2-1", "f", "v2"},
        {"SET", k + "n", "42"},
    };
    for (const RedisCommand &command : setup)
        ASSERT_NE(link.send(command).kind(), RedisReply::Kind::error) << command[0];

    // Each command runs twice, once over the link and once through redis-cli, so it must leave the
    // data as it was: INCRBY adds 0, and BLPOP waits on a key that is never created.
    const std::vector<RedisCommand> compared = {
        {"GET", k + "s"},
        {"GET", k + "missing"},
        {"GET", k + "bin"},
        {"LRANGE", k + "l", "0", "-1"},
        {"LRANGE", k + "missing", "0", "-1"},
        {"HGETALL", k + "h"},
        {"MGET", k + "s", k + "missing", k + "n"},
        {"ZRANGE", k + "z", "0", "-1", "WITHSCORES"},
        {"XRANGE", k + "x", "-", "+"},
        {"STRLEN", k + "s"},
        {"INCRBY", k + "n", "0"},
        {"PING"},
        {"TYPE", k + "h"},
        {"BLPOP", k + "missing", "0.01"},
        {"NOSUCHCOMMAND", "x"},
        {"GET", k + "s", "extra"},
        {"COMMAND", "INFO", "GET"},
    };
    for (const RedisCommand &command : compared) {
        SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : std::string()));
        EXPECT_EQ(RedisText::render(link.send(command)), redisCli(port, command));
    }

    // DEL answers with the number of keys it removed, so 7 also confirms that the seven fixtures
    // were still there. The "missing" key is not among them.
    RedisCommand cleanup{"DEL"};
    for (const char *suffix : {"s", "l", "h", "bin", "z", "x", "n"})
        cleanup.push_back(k + suffix);
    EXPECT_EQ(link.send(cleanup), RedisReply::integer(7));
}

} // namespace
} // namespace pelmar
