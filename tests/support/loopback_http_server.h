// The accept-and-serve part of the tests' own HTTP peers: a socket on 127.0.0.1, one thread that
// accepts, one thread per connection that reads one request and hands it to the peer, and the
// stop that ends them all. The peer writes its reply with sendAll.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace pelmar::test {

// Every byte, or as many as the peer took before it hung up.
inline void sendAll(int fd, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// One request as it came: the head up to its blank line, the body of its Content-Length, and the
// path of its request line.
struct HTTPRequest {
    std::string head;
    std::string body;
    std::string path;
};

class LoopbackHTTPServer {
public:
    // `handle` runs on the connection's own thread; the connection is closed after it returns.
    // A connection that hangs up before its request is whole is closed unhandled.
    using Handler = std::function<void(int fd, const HTTPRequest &request)>;

    explicit LoopbackHTTPServer(Handler handle) : m_handle(std::move(handle))
    {
        const LoopbackListener listener = listenOnLoopback(16);
        m_listener = listener.fd;
        m_port = listener.port;
        m_acceptor = std::thread([this] { accept(); });
    }
    ~LoopbackHTTPServer() { stop(); }
    LoopbackHTTPServer(const LoopbackHTTPServer &) = delete;
    LoopbackHTTPServer &operator=(const LoopbackHTTPServer &) = delete;

    int port() const { return m_port; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Set from the start of stop() on: handlers that wait for something give up.
    bool stopping() const { return m_stopping; }

    // Ends the accepting and waits for every handler; the peer calls it before its own fields go.
    void stop()
    {
        if (m_stopping.exchange(true))
            return;
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listener);
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(m_mutex);
            handlers.swap(m_handlers);
        }
        for (auto &handler : handlers)
            handler.join();
    }

private:
    void accept()
    {
        while (!m_stopping) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard lock(m_mutex);
            m_handlers.emplace_back([this, fd] {
                HTTPRequest request;
                if (read(fd, request))
                    m_handle(fd, request);
                ::close(fd);
            });
        }
    }

    static bool read(int fd, HTTPRequest &request)
    {
        std::string bytes;
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        std::size_t bodyLength = 0;
        while (true) {
            if (headEnd == std::string::npos && (headEnd = bytes.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                const auto at = bytes.find("Content-Length: ");
                if (at != std::string::npos && at < headEnd)
                    bodyLength = std::strtoul(bytes.c_str() + at + 16, nullptr, 10);
            }
            if (headEnd != std::string::npos && bytes.size() >= headEnd + bodyLength)
                break;
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        request.head = bytes.substr(0, headEnd);
        request.body = bytes.substr(headEnd, bodyLength);
        const auto first = request.head.find(' ');
        const auto second = request.head.find(' ', first + 1);
        request.path = request.head.substr(first + 1, second - first - 1);
        return true;
    }

    Handler m_handle;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<std::thread> m_handlers;
    std::thread m_acceptor;
};

} // namespace pelmar::test
