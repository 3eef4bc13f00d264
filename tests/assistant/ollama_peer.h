// A scripted stand-in for a local Ollama server, run inside the test: "api/tags" answers one set
// reply, each "api/chat" request takes the next scripted reply (NDJSON lines, a status, an error
// body, or lines followed by a stall that lasts until the client hangs up).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.h"

namespace pelmar::test {

class OllamaPeer {
public:
    struct Reply {
        int status = 200;
        std::vector<std::string> chunks; // sent one after another, each flushed
        bool stall = false;              // after the chunks, keep the connection open
        // The chunks after this many wait for release(), so that a test sees a stream half way.
        std::size_t holdAfter = SIZE_MAX;
    };

    OllamaPeer();
    ~OllamaPeer();
    OllamaPeer(const OllamaPeer &) = delete;
    OllamaPeer &operator=(const OllamaPeer &) = delete;

    // "http://127.0.0.1:<port>"
    std::string address() const;
    void setTags(int status, std::string body);
    void queueChat(Reply reply);
    // One JSON line per piece of content, as Ollama streams them.
    static Reply answer(const std::vector<std::string> &pieces);

    // Lets one held reply send the rest of its chunks.
    void release();

    // The bodies of the "api/chat" requests received so far.
    std::vector<std::string> chatBodies() const;
    // Waits (up to 20 s) until `count` chat requests have arrived / a stalled reply's client hung up.
    bool waitForChats(std::size_t count) const;
    bool waitForHangUp() const;

private:
    void handle(int fd, const HTTPRequest &request);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_tagsStatus = 200;
    std::string m_tagsBody = R"({"models":[]})";
    std::deque<Reply> m_chats;
    std::vector<std::string> m_chatBodies;
    int m_hangUps = 0;
    int m_releases = 0;
    // Last: it starts serving once every field above is made.
    LoopbackHTTPServer m_server;
};

} // namespace pelmar::test
