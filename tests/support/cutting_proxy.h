// A loopback TCP proxy in front of a real server that cuts a connection on purpose: once the
// client has sent bytes holding a marker, the proxy forwards them, waits for the server's
// answer and then closes both sides without passing that answer on (a reply lost on the way).
// It can also hold client bytes holding another marker for a while (a request late on its way),
// and answer a PostgreSQL SSLRequest with 'N' itself (a man in the middle refusing TLS), keep
// such bytes until told (a server silent on one request), or freeze: accept and never answer
// until thawed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmar::test {

class CuttingProxy {
public:
    // Forwards every accepted connection to 127.0.0.1:upstreamPort.
    explicit CuttingProxy(int upstreamPort);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy &) = delete;
    CuttingProxy &operator=(const CuttingProxy &) = delete;

    int port() const { return m_port; }
    // From now on, the next client bytes holding `marker` arm the cut.
    void cutAfterReplyTo(const std::string &marker);
    // From now on, client bytes holding `marker` reach the server `delay` later.
    void delayRequestsHolding(const std::string &marker, std::chrono::milliseconds delay);
    // From now on, client bytes holding `marker` are kept here until releaseHeld(): the request
    // is sent and nothing answers it. waitUntilHeld tells whether such bytes arrived in time.
    void holdRequestsHolding(const std::string &marker);
    bool waitUntilHeld(std::chrono::milliseconds within);
    void releaseHeld();
    // From now on, a PostgreSQL SSLRequest is refused here and never reaches the server.
    void refusePostgresTLS() { m_refuseTLS = true; }
    // From now on until thaw(), nothing passes either way, on the open connections as on the
    // ones accepted meanwhile: a server that accepts and never answers. On thaw() what waited
    // passes on.
    void freeze();
    void thaw();
    // Whether a cut happened (the server answered and the answer was dropped).
    bool hasCut() const { return m_cut.load(); }

private:
    void pump(int client);

    int m_listener = -1;
    int m_port = 0;
    int m_upstreamPort = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_cut{false};
    std::atomic<bool> m_refuseTLS{false};
    std::mutex m_mutex;
    std::condition_variable m_thawed;
    bool m_frozen = false;
    std::string m_marker;
    std::string m_delayMarker;
    std::chrono::milliseconds m_delay{0};
    std::string m_holdMarker;
    bool m_holding = false; // bytes holding m_holdMarker wait
    bool m_held = false;    // such bytes arrived
    std::condition_variable m_holdChanged;
    std::thread m_acceptor;
    std::vector<std::thread> m_pumps;
};

} // namespace pelmar::test
