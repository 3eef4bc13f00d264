// The TDS test peer (tests/peers/tds_peer.py) as a child process of one test: a certificate from
// a throwaway CA, a log of what reached it, and the port it listens on.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/drivers/wire_test_pki.h"

namespace pelmar::tds::test {

class TDSPeerProcess {
public:
    // Starts the peer with these extra arguments; without a certificate it offers no TLS. The
    // certificate names localhost, db.example.test and 127.0.0.1.
    explicit TDSPeerProcess(std::vector<std::string> arguments = {}, bool withCertificate = true);
    ~TDSPeerProcess();
    TDSPeerProcess(const TDSPeerProcess &) = delete;
    TDSPeerProcess &operator=(const TDSPeerProcess &) = delete;

    bool started() const { return m_port > 0; }
    int port() const { return m_port; }
    std::string caFile() const { return m_pki.caFile(); }
    std::string folder() const { return m_pki.path(""); }
    // The log lines so far ("login tls=1 user=sa ...", "batch txn=... SQL").
    std::vector<std::string> log() const;
    // Freezes the peer: its connections stay open and nothing is answered until resume().
    void pause();
    void resume();

    static constexpr const char *user = "sa";
    static constexpr const char *password = "Segreto-1";

private:
    wire_test::TestPKI m_pki;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace pelmar::tds::test
