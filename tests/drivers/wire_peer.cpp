// The scripted loopback peer of the wire tests.
#include "wire_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pelmar::wire_test {

// Gives a test a listening socket and runs its script on a separate thread, with blocking helpers
// for the script's reads and writes. A factory binds and listens before it returns, so a client
// can connect even before serve is called; serve then accepts one connection, runs the script and
// closes the descriptor. Calls to serve run one after another, because each joins the thread of
// the one before. The object owns the listener, the socket path and the thread, and its destructor
// waits for the script before it releases the rest.
ScriptedPeer ScriptedPeer::tcp(bool ipv6, int backlog)
{
    ScriptedPeer peer;
    peer.m_listener = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(peer.m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) {
        // The port stays zero, so the kernel picks a free one at bind; getsockname afterwards is
        // what reveals it.
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        if (bind(peer.m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("bind ::1");
        socklen_t length = sizeof address;
        getsockname(peer.m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        peer.m_port = ntohs(address.sin6_port);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(peer.m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("bind 127.0.0.1");
        socklen_t length = sizeof address;
        getsockname(peer.m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        peer.m_port = ntohs(address.sin_port);
    }
    listen(peer.m_listener, backlog);
    return peer;
}

ScriptedPeer ScriptedPeer::unixSocket(const std::string &path)
{
    ScriptedPeer peer;
    peer.m_path = path;
    // A socket file left at this path would make bind fail, so it is removed first.
    unlink(path.c_str());
    peer.m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zero from the initialiser still
    // ends the path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(peer.m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("bind " + path);
    listen(peer.m_listener, 16);
    return peer;
}

ScriptedPeer::ScriptedPeer(ScriptedPeer &&other) noexcept
    : m_listener(other.m_listener), m_port(other.m_port), m_path(std::move(other.m_path)),
      m_thread(std::move(other.m_thread))
{
    // The destructor of the moved-from peer still runs. Without these resets it would close the
    // listener and remove the socket file that now belong to the new object.
    other.m_listener = -1;
    other.m_path.clear();
}

ScriptedPeer::~ScriptedPeer()
{
    // Must come first: the thread may still be using the listener, and destroying a joinable
    // std::thread ends the program.
    join();
    if (m_listener >= 0)
        ::close(m_listener);
    if (!m_path.empty())
        unlink(m_path.c_str());
}

void ScriptedPeer::serve(std::function<void(int fd)> script)
{
    join();
    // Captures the listener's number and not this, so the peer can be moved while the script runs.
    m_thread = std::thread([listener = m_listener, script = std::move(script)] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        script(fd);
        ::close(fd);
    });
}

void ScriptedPeer::join()
{
    // Blocks until the script ends, and until a client has connected if accept is still waiting.
    // With no thread, or one already joined, it returns at once.
    if (m_thread.joinable())
        m_thread.join();
}

bool sendAll(int fd, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program. send may take part of the bytes, hence the
        // loop.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string receiveExactly(int fd, std::size_t n)
{
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, bytes.data() + got, n - got, 0);
        // Zero is the peer's orderly end and a negative value an error; both stop the loop, and
        // the resize below cuts the string to what arrived.
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

std::string receiveUntilIdle(int fd, int idleMs)
{
    std::string bytes;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts anew after each chunk, so idleMs limits the silence and not the total
        // time.
        if (poll(&p, 1, idleMs) <= 0)
            break;
        const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(r));
    }
    return bytes;
}

void resetConnection(int fd)
{
    // Linger on with zero seconds. This sets the option and leaves the descriptor open; the reset
    // goes out when it is closed, which serve does after the script.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

int unusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace pelmar::wire_test
