// What a PostgreSQL client sends, recorded on the wire and sent again through libpq: a loopback
// relay in front of the server that keeps the statements its clients send, and their replay in
// process with every value read, the anchor of a benchmark that asks what the same statements
// cost with the least a client can add.
#pragma once

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelmar::bench {

// One statement a client sent as the server ran it: its text and, for the extended protocol, the
// values bound to it (absent: NULL) with their format codes.
struct SentStatement {
    std::string text;
    std::vector<std::optional<std::string>> values;
    std::vector<int> formats;
    bool extended = false;
    // The name it was prepared under, when the client bound it by one.
    std::string name{};
};

// A relay on a loopback port in front of the server that, while recording, keeps the statements
// its clients send: simple queries ('Q') and executions of the extended protocol ('E'), with the
// text of a statement prepared under a name and bound by that name later. The replay sends that
// text unnamed, as a client that prepares nothing does.
class RecordingRelay {
public:
    RecordingRelay(std::string host, int port) : m_host(std::move(host)), m_port(port)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            std::fprintf(stderr, "relay: cannot listen\n");
            std::exit(2);
        }
        m_listenPort = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~RecordingRelay()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_acceptor.join();
        std::lock_guard lock(m_mutex);
        for (std::thread &thread : m_pumps)
            thread.join();
    }
    int port() const { return m_listenPort; }
    void startRecording()
    {
        std::lock_guard lock(m_mutex);
        m_recording = true;
        m_recorded.clear();
    }
    std::vector<SentStatement> stopRecording()
    {
        std::lock_guard lock(m_mutex);
        m_recording = false;
        return std::move(m_recorded);
    }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(m_port));
            ::inet_pton(AF_INET, m_host.c_str(), &address.sin_addr);
            if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard lock(m_mutex);
            m_pumps.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    // Forwards both ways; reads the client's stream as messages: a start-up packet without a
    // type byte, then a type byte and a length that counts itself.
    void pump(int client, int server)
    {
        std::vector<unsigned char> pending;
        bool started = false;
        std::vector<char> buffer(1 << 16);
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!m_stop) {
            if (::poll(fds, 2, 200) < 0)
                break;
            bool closed = false;
            for (int side = 0; side < 2; ++side) {
                if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::read(fds[side].fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    closed = true;
                    break;
                }
                if (side == 0) {
                    pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
                    read(pending, started);
                }
                const int to = side == 0 ? server : client;
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t w = ::write(to, buffer.data() + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    sent += w;
                }
            }
            if (closed)
                break;
        }
        ::close(client);
        ::close(server);
    }

    void read(std::vector<unsigned char> &pending, bool &started)
    {
        auto length = [&](std::size_t at) {
            return (std::uint32_t(pending[at]) << 24) | (std::uint32_t(pending[at + 1]) << 16) |
                   (std::uint32_t(pending[at + 2]) << 8) | std::uint32_t(pending[at + 3]);
        };
        std::size_t at = 0;
        for (;;) {
            if (!started) {
                if (pending.size() - at < 4 || pending.size() - at < length(at))
                    break;
                at += length(at);
                started = true;
                continue;
            }
            if (pending.size() - at < 5 || pending.size() - at < 1 + std::size_t(length(at + 1)))
                break;
            record(pending[at], pending.data() + at + 5, length(at + 1) - 4);
            at += 1 + length(at + 1);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // Keeps the statement of a 'Q', or of an 'E' with the text of the last 'P' and the values of
    // the last 'B' of this stream.
    void record(unsigned char type, const unsigned char *body, std::size_t size)
    {
        const char *text = reinterpret_cast<const char *>(body);
        auto cString = [&](std::size_t &at) {
            const std::string value(text + at, strnlen(text + at, size - std::min(at, size)));
            at += value.size() + 1;
            return value;
        };
        auto int16 = [&](std::size_t at) { return int(std::int16_t((body[at] << 8) | body[at + 1])); };
        auto int32 = [&](std::size_t at) {
            return std::int32_t((std::uint32_t(body[at]) << 24) | (std::uint32_t(body[at + 1]) << 16) |
                                (std::uint32_t(body[at + 2]) << 8) | std::uint32_t(body[at + 3]));
        };
        std::lock_guard lock(m_mutex);
        if (!m_recording)
            return;
        std::size_t at = 0;
        if (type == 'Q') {
            m_recorded.push_back({cString(at), {}, {}, false});
        } else if (type == 'P') {
            const std::string name = cString(at);
            m_parsed.text = cString(at);
            m_parsed.extended = true;
            m_parsed.name = name;
            if (!name.empty())
                m_prepared[name] = m_parsed.text;
        } else if (type == 'B') {
            cString(at);
            // A statement prepared before is bound by its name alone: the replay sends its text.
            const std::string name = cString(at);
            if (!name.empty()) {
                const auto known = m_prepared.find(name);
                m_parsed.text = known == m_prepared.end() ? std::string() : known->second;
                m_parsed.extended = true;
            }
            m_parsed.name = name;
            const int formatCount = int16(at);
            at += 2;
            std::vector<int> codes;
            for (int i = 0; i < formatCount; ++i, at += 2)
                codes.push_back(int16(at));
            const int valueCount = int16(at);
            at += 2;
            m_parsed.values.clear();
            m_parsed.formats.clear();
            for (int i = 0; i < valueCount; ++i) {
                const std::int32_t length = int32(at);
                at += 4;
                if (length < 0) {
                    m_parsed.values.push_back(std::nullopt);
                } else {
                    m_parsed.values.push_back(std::string(text + at, std::size_t(length)));
                    at += std::size_t(length);
                }
                m_parsed.formats.push_back(codes.empty() ? 0 : codes[codes.size() == 1 ? 0 : std::size_t(i)]);
            }
        } else if (type == 'E') {
            m_recorded.push_back(m_parsed);
        }
    }

    std::string m_host;
    int m_port;
    int m_listener = -1;
    int m_listenPort = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_pumps;
    bool m_recording = false;
    SentStatement m_parsed;
    std::map<std::string, std::string> m_prepared;
    std::vector<SentStatement> m_recorded;
};

// The statements a client sent, run again through libpq on its own connection, every value read:
// what the server and the wire cost for the same work, with the least a client can add. Given
// `prepared` (the names prepared on that connection so far), a statement the client bound by a
// name is prepared under it once and executed by it, as that client does; otherwise it is sent
// with its text each time.
inline bool replayThroughLibpq(PGconn *connection, const std::vector<SentStatement> &statements,
                               std::set<std::string> *prepared = nullptr)
{
    for (const SentStatement &statement : statements) {
        PGresult *result = nullptr;
        const bool byName = prepared && !statement.name.empty();
        if (byName && !prepared->count(statement.name)) {
            PGresult *made = PQprepare(connection, statement.name.c_str(), statement.text.c_str(), 0, nullptr);
            const bool ok = PQresultStatus(made) == PGRES_COMMAND_OK;
            PQclear(made);
            if (!ok) {
                std::fprintf(stderr, "prepare failed: %s\n", PQerrorMessage(connection));
                return false;
            }
            prepared->insert(statement.name);
        }
        if (!statement.extended) {
            result = PQexec(connection, statement.text.c_str());
        } else if (byName) {
            std::vector<const char *> values;
            std::vector<int> lengths;
            for (const auto &value : statement.values) {
                values.push_back(value ? value->data() : nullptr);
                lengths.push_back(value ? int(value->size()) : 0);
            }
            result = PQexecPrepared(connection, statement.name.c_str(), int(values.size()), values.data(),
                                    lengths.data(), statement.formats.data(), 0);
        } else {
            std::vector<const char *> values;
            std::vector<int> lengths;
            for (const auto &value : statement.values) {
                values.push_back(value ? value->data() : nullptr);
                lengths.push_back(value ? int(value->size()) : 0);
            }
            result = PQexecParams(connection, statement.text.c_str(), int(values.size()), nullptr, values.data(),
                                  lengths.data(), statement.formats.data(), 0);
        }
        const ExecStatusType status = PQresultStatus(result);
        std::size_t bytes = 0;
        for (int row = 0; row < PQntuples(result); ++row)
            for (int field = 0; field < PQnfields(result); ++field)
                bytes += std::strlen(PQgetvalue(result, row, field));
        benchmark::DoNotOptimize(bytes);
        PQclear(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "replay failed: %s\n%s\n", PQerrorMessage(connection), statement.text.c_str());
            return false;
        }
    }
    return true;
}

} // namespace pelmar::bench
