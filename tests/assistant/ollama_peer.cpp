// The scripted Ollama peer over the tests' loopback HTTP server.
#include "tests/assistant/ollama_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

namespace pelmar::test {

namespace {

std::string statusLine(int status)
{
    const char *reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

} // namespace

OllamaPeer::OllamaPeer() : m_server([this](int fd, const HTTPRequest &request) { handle(fd, request); }) {}

OllamaPeer::~OllamaPeer()
{
    m_server.stop();
}

std::string OllamaPeer::address() const { return m_server.address(); }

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

void OllamaPeer::handle(int fd, const HTTPRequest &request)
{
    const std::string &path = request.path;
    const std::string head = "Content-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
    if (path == "/api/tags") {
        std::string reply;
        {
            std::lock_guard lock(m_mutex);
            reply = statusLine(m_tagsStatus) + "Content-Length: " + std::to_string(m_tagsBody.size()) + "\r\n" + head +
                    m_tagsBody;
        }
        sendAll(fd, reply);
        return;
    }
    Reply reply;
    {
        std::lock_guard lock(m_mutex);
        m_chatBodies.push_back(request.body);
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
            while (m_releases == 0 && !m_server.stopping())
                m_changed.wait_for(lock, std::chrono::milliseconds(100));
            if (m_releases > 0)
                --m_releases;
        }
        sendAll(fd, reply.chunks[i]);
    }
    if (reply.stall) {
        // Holds the reply open until the client hangs up (or the test ends).
        char buffer[256];
        while (!m_server.stopping()) {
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
}

} // namespace pelmar::test
