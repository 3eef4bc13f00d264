// The CQL test peer (tests/peers/cql_peer.py) as a child process of one test: started on a free
// loopback port, its request log read back, stopped when the object goes.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "tests/support/temporary_folder.h"

namespace pelmar::test {

class CQLTestPeer {
public:
    struct Options {
        std::string auth{};          // "user:password": the peer asks for credentials
        std::string authenticator{}; // the class name it names
        bool challenge = false;      // answers the credentials with AUTH_CHALLENGE
        int startupError = -1;       // answers STARTUP with an ERROR of this code
        std::string cert{};          // TLS
        std::string key{};
        std::string catalogue{};     // a word of the hostile replies for every system_schema read
    };

    explicit CQLTestPeer(const Options &options);
    CQLTestPeer() : CQLTestPeer(Options{}) {}
    ~CQLTestPeer();
    CQLTestPeer(const CQLTestPeer &) = delete;
    CQLTestPeer &operator=(const CQLTestPeer &) = delete;

    // 0 when the peer did not start (the test has then failed).
    int port() const { return m_port; }
    // Every request the peer received so far, in order ({"op": "QUERY", "query": ..., ...}).
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> queries() const;
    void clearLog() const;
    // Stops the peer at once: every open connection drops.
    void stop();
    // Freezes the peer: its connections stay open and nothing is answered until resume().
    void pause();
    void resume();

    static std::string fixtures();

private:
    TemporaryFolder m_folder;
    std::string m_log;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace pelmar::test
