// The test OpenSSH server as the ssh tests reach it: destinations with explicit options (no user
// configuration, a known_hosts file of the test's own), and an askpass server answering prompts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/uuid.h"
#include "ssh/askpass/askpass_server.h"
#include "ssh/session/ssh_destination.h"

namespace pelmar::test {

struct SSHTestServer {
    std::string host, port, user, key, password, knownHosts, state;

    // Reads the PELMAR_TEST_SSH_* variables; false (with a test failure) when one is missing.
    bool load();

    // A known_hosts copy in `folder` (or one whose key for the server is another one).
    std::string knownHostsCopy(const std::string &folder, bool changedKey = false) const;

    // Options for the server: no configuration file, the given known_hosts, port and user.
    std::vector<std::string> baseOptions(const std::string &knownHostsPath) const;
    SSHDestination keyDestination(const std::string &knownHostsPath) const;
    SSHDestination passwordDestination(const std::string &knownHostsPath) const;
};

// Records the prompts and answers them from its fields.
class PromptAnswerer {
public:
    PromptAnswerer();
    ~PromptAnswerer();

    std::optional<std::string> password;
    std::optional<std::string> passphrase;
    std::function<void(const AskpassRequest &)> onRequest;

    std::vector<AskpassRequest> requests();

private:
    std::mutex m_mutex;
    std::vector<AskpassRequest> m_requests;
    std::unique_ptr<AskpassServer> m_server;
};

// A fresh folder for one test.
std::string freshFolder(const std::string &name);

// Runs a program and returns its standard output (the test fails on a launch error).
std::string runText(const std::string &program, const std::vector<std::string> &arguments);

} // namespace pelmar::test
