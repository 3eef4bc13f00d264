// Starting and stopping the TDS test peer.
#include "tests/drivers/tds_peer_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

extern char **environ;

namespace pelmar::tds::test {

TDSPeerProcess::TDSPeerProcess(std::vector<std::string> arguments, bool withCertificate)
{
    m_pki.issue("server", {"localhost", {"localhost", "db.example.test"}, {"127.0.0.1"}});
    std::vector<std::string> argv{"/usr/bin/python3", pelmar::test::sourceDir() + "/tests/peers/tds_peer.py", "--log",
                                  m_pki.path("peer.log")};
    if (withCertificate) {
        argv.insert(argv.end(), {"--cert", m_pki.path("server.crt"), "--key", m_pki.path("server.key")});
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> pointers;
    for (std::string &a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        m_pid = -1;
        ADD_FAILURE() << "could not start the TDS peer";
        return;
    }
    std::string line;
    pollfd waiting{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&waiting, 1, 10'000) > 0) {
        char buffer[256];
        const ssize_t count = ::read(out[0], buffer, sizeof buffer);
        if (count <= 0)
            break;
        line.append(buffer, std::size_t(count));
    }
    ::close(out[0]);
    const std::string prefix = "tds_peer ready ";
    if (line.rfind(prefix, 0) == 0)
        m_port = std::stoi(line.substr(prefix.size()));
    else
        ADD_FAILURE() << "the TDS peer did not start: " << line;
}

TDSPeerProcess::~TDSPeerProcess()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    ::kill(m_pid, SIGCONT); // a paused peer hears the end only once it runs again
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

void TDSPeerProcess::pause()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGSTOP);
    // The signal lands later than kill() returns: wait until the peer has stopped.
    int status = 0;
    ::waitpid(m_pid, &status, WUNTRACED);
}

void TDSPeerProcess::resume()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

std::vector<std::string> TDSPeerProcess::log() const
{
    std::vector<std::string> lines;
    std::ifstream in(m_pki.path("peer.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace pelmar::tds::test
