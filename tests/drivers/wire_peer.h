// A scripted peer for the wire tests: a loopback TCP or unix-domain listener whose accepted
// connection is driven by a test's script on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pelmar::wire_test {

class ScriptedPeer {
public:
    // Listens on 127.0.0.1 (or ::1) at a free port, or on a unix socket path.
    static ScriptedPeer tcp(bool ipv6 = false, int backlog = 16);
    static ScriptedPeer unixSocket(const std::string &path);
    ScriptedPeer(ScriptedPeer &&other) noexcept;
    ~ScriptedPeer();

    int port() const { return m_port; }
    int listener() const { return m_listener; }
    // Accepts one connection and runs the script with its descriptor, which is closed afterwards.
    void serve(std::function<void(int fd)> script);
    void join();

private:
    ScriptedPeer() = default;
    int m_listener = -1;
    int m_port = 0;
    std::string m_path;
    std::thread m_thread;
};

bool sendAll(int fd, const std::string &bytes);
// Exactly n bytes, or fewer when the connection ends.
std::string receiveExactly(int fd, std::size_t n);
// Everything until the peer closes or `idleMs` pass without data.
std::string receiveUntilIdle(int fd, int idleMs);
// Closes with a reset (SO_LINGER 0).
void resetConnection(int fd);
// A TCP port on 127.0.0.1 where nothing listens (bound, then closed).
int unusedPort();

} // namespace pelmar::wire_test
