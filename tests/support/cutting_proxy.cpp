// CuttingProxy: one thread accepts, one thread per connection pumps both ways with poll().
#include "tests/support/cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelmar::test {

namespace {

// Relays TCP connections from a loopback port to the upstream port, and lets a test disturb them
// in mid-flight. The constructor starts an acceptor thread, which gives each client its own pump
// thread with its own upstream connection. The public methods change shared state under the mutex,
// and the pumps consult it for each chunk they read, so a setting also affects connections already
// open. Two condition variables wake pumps stopped by a freeze or a held request.
bool sendAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error here, where SIGPIPE would end
        // the whole test process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= std::size_t(sent);
    }
    return true;
}

} // namespace

CuttingProxy::CuttingProxy(int upstreamPort) : m_upstreamPort(upstreamPort)
{
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("bind 127.0.0.1");
    // The port was left at zero, so the kernel chose a free one at bind; it is read back here.
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
    listen(m_listener, 16);
    m_acceptor = std::thread([this] {
        for (;;) {
            pollfd waiting{m_listener, POLLIN, 0};
            // The timeout lets an idle acceptor notice m_stopping within about 100 ms.
            if (poll(&waiting, 1, 100) <= 0) {
                if (m_stopping)
                    return;
                continue;
            }
            const int client = accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            std::lock_guard lock(m_mutex);
            m_pumps.emplace_back([this, client] { pump(client); });
        }
    });
}

CuttingProxy::~CuttingProxy()
{
    {
        // Set under the mutex, so that a pump between testing its wait condition and falling
        // asleep can't miss the notifications below.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_thawed.notify_all();
    m_holdChanged.notify_all();
    // The acceptor ends first, so no pump can be added once the list is taken. The joins run
    // without the mutex, which the pumps need to finish.
    m_acceptor.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(m_mutex);
        pumps.swap(m_pumps);
    }
    for (std::thread &pump : pumps)
        pump.join();
    close(m_listener);
}

void CuttingProxy::cutAfterReplyTo(const std::string &marker)
{
    std::lock_guard lock(m_mutex);
    m_marker = marker;
}

void CuttingProxy::delayRequestsHolding(const std::string &marker, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_delayMarker = marker;
    m_delay = delay;
}

void CuttingProxy::holdRequestsHolding(const std::string &marker)
{
    std::lock_guard lock(m_mutex);
    m_holdMarker = marker;
    m_holding = true;
    // Forgets an earlier hold, so that waitUntilHeld() waits for a new one.
    m_held = false;
}

bool CuttingProxy::waitUntilHeld(std::chrono::milliseconds within)
{
    std::unique_lock lock(m_mutex);
    // False when the time runs out. After a hold, m_held stays true even once released, until
    // holdRequestsHolding() is called again.
    return m_holdChanged.wait_for(lock, within, [this] { return m_held; });
}

void CuttingProxy::releaseHeld()
{
    {
        std::lock_guard lock(m_mutex);
        m_holding = false;
    }
    // Held pumps and waitUntilHeld() share this condition variable, so everyone is woken and each
    // checks its own condition.
    m_holdChanged.notify_all();
}

void CuttingProxy::freeze()
{
    std::lock_guard lock(m_mutex);
    m_frozen = true;
}

void CuttingProxy::thaw()
{
    {
        std::lock_guard lock(m_mutex);
        m_frozen = false;
    }
    m_thawed.notify_all();
}

void CuttingProxy::pump(int client)
{
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(m_upstreamPort));
    if (connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(server);
        close(client);
        return;
    }
    bool armed = false;
    char buffer[65536];
    while (!m_stopping) {
        {
            std::unique_lock lock(m_mutex);
            m_thawed.wait(lock, [this] { return !m_frozen || m_stopping; });
        }
        if (m_stopping)
            break;
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0)
            continue;
        {
            std::lock_guard lock(m_mutex);
            // A freeze may have come during the poll; the bytes stay unread in the sockets.
            if (m_frozen)
                continue; // what arrived waits for the thaw
        }
        if (fds[0].revents) {
            const ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            static const char sslRequest[] = {0, 0, 0, 8, 4, char(0xD2), 0x16, 0x2F};
            // Answered here and not forwarded: the server never sees this request, and the
            // connection goes on.
            if (m_refuseTLS && got == 8 && std::string_view(buffer, 8) == std::string_view(sslRequest, 8)) {
                if (!sendAll(client, "N", 1))
                    break;
                continue;
            }
            std::chrono::milliseconds hold{0};
            {
                std::lock_guard lock(m_mutex);
                const std::string_view bytes(buffer, std::size_t(got));
                // A marker must lie whole within one read. Clearing it makes the cut happen once:
                // a later connection repeating the request passes. The request itself is still
                // forwarded, so only its reply is lost.
                if (!m_marker.empty() && bytes.find(m_marker) != std::string::npos) {
                    armed = true;
                    m_marker.clear();
                }
                if (!m_delayMarker.empty() && bytes.find(m_delayMarker) != std::string::npos)
                    hold = m_delay;
            }
            {
                std::unique_lock lock(m_mutex);
                if (m_holding && std::string_view(buffer, std::size_t(got)).find(m_holdMarker) != std::string::npos) {
                    m_held = true;
                    m_holdChanged.notify_all();
                    // Waiting gives up the mutex, so other connections keep flowing while this one
                    // stands still in both directions.
                    m_holdChanged.wait(lock, [this] { return !m_holding || m_stopping; });
                }
            }
            // Sleeps without the mutex, delaying this connection alone. The delay marker isn't
            // cleared, so each matching chunk is delayed.
            if (hold.count() > 0)
                std::this_thread::sleep_for(hold);
            if (!sendAll(server, buffer, std::size_t(got)))
                break;
        }
        if (fds[1].revents) {
            const ssize_t got = recv(server, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            if (armed) {
                // The server has answered: the answer is dropped and the connection ends.
                m_cut = true;
                break;
            }
            if (!sendAll(client, buffer, std::size_t(got)))
                break;
        }
    }
    close(server);
    close(client);
}

} // namespace pelmar::test
