// The scripted Ollama peer over plain sockets: one thread accepts, one thread per connection.
#include "tests/assistant/ollama_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace pelmar::test {

namespace {

void sendAll(int fd, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string statusLine(int status)
{
    const char *reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

} // namespace

OllamaPeer::OllamaPeer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(m_listener, 16);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { serve(); });
}

OllamaPeer::~OllamaPeer()
{
    m_stopping = true;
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

std::string OllamaPeer::address() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void OllamaPeer::setTags(int status, std::string body)
{
    std::lock_guard lock(m_mutex);
    m_tagsStatus = status;
    m_tagsBody = std::move(body);
}

void OllamaPeer::queueChat(Reply reply)
{
    std::lock_guard lock(m_mutex);
    m_chats.push_back(std::move(reply));
}

OllamaPeer::Reply OllamaPeer::answer(const std::vector<std::string> &pieces)
{
    Reply reply;
    for (const auto &piece : pieces) {
        std::string escaped;
        for (const char c : piece) {
            if (c == '"' || c == '\\')
                escaped += '\\';
            if (c == '\n')
                escaped += "\\n";
            else
                escaped += c;
        }
        reply.chunks.push_back(R"({"model":"m","message":{"role":"assistant","content":")" + escaped +
                               R"("},"done":false})" + "\n");
    }
    reply.chunks.push_back(R"({"model":"m","done":true})" "\n");
    return reply;
}

void OllamaPeer::release()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_releases;
    }
    m_changed.notify_all();
}

std::vector<std::string> OllamaPeer::chatBodies() const
{
    std::lock_guard lock(m_mutex);
    return m_chatBodies;
}

bool OllamaPeer::waitForChats(std::size_t count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_chatBodies.size() >= count; });
}

bool OllamaPeer::waitForHangUp() const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_hangUps > 0; });
}

void OllamaPeer::serve()
{
    while (!m_stopping) {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        std::lock_guard lock(m_mutex);
        m_handlers.emplace_back([this, fd] { handle(fd); });
    }
}

void OllamaPeer::handle(int fd)
{
    std::string request;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t bodyLength = 0;
    while (true) {
        if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
            headerEnd += 4;
            const auto at = request.find("Content-Length: ");
            if (at != std::string::npos && at < headerEnd)
                bodyLength = std::strtoul(request.c_str() + at + 16, nullptr, 10);
        }
        if (headerEnd != std::string::npos && request.size() >= headerEnd + bodyLength)
            break;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto path = request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    const std::string head = "Content-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
    if (path == "/api/tags") {
        std::string reply;
        {
            std::lock_guard lock(m_mutex);
            reply = statusLine(m_tagsStatus) + "Content-Length: " + std::to_string(m_tagsBody.size()) + "\r\n" + head +
                    m_tagsBody;
        }
        sendAll(fd, reply);
        ::close(fd);
        return;
    }
    Reply reply;
    {
        std::lock_guard lock(m_mutex);
        m_chatBodies.push_back(request.substr(headerEnd));
        if (!m_chats.empty()) {
            reply = std::move(m_chats.front());
            m_chats.pop_front();
        } else {
            reply = answer({"SELECT 1"});
        }
    }
    m_changed.notify_all();
    sendAll(fd, statusLine(reply.status) + head);
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
        if (i == reply.holdAfter) {
            std::unique_lock lock(m_mutex);
            while (m_releases == 0 && !m_stopping)
                m_changed.wait_for(lock, std::chrono::milliseconds(100));
            if (m_releases > 0)
                --m_releases;
        }
        sendAll(fd, reply.chunks[i]);
    }
    if (reply.stall) {
        // Holds the reply open until the client hangs up (or the test ends).
        while (!m_stopping) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                {
                    std::lock_guard lock(m_mutex);
                    ++m_hangUps;
                }
                m_changed.notify_all();
                break;
            }
        }
    }
    ::close(fd);
}

} // namespace pelmar::test
