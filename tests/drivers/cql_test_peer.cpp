// Starting, reading and stopping the CQL test peer.
#include "tests/drivers/cql_test_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

extern char **environ;

namespace pelmar::test {

namespace {

// The first line the child writes, waiting at most 15 s.
std::string firstLine(int fd)
{
    std::string line;
    char c = 0;
    while (line.size() < 200) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 15'000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n')
            break;
        line.push_back(c);
    }
    return line;
}

} // namespace

std::string CQLTestPeer::fixtures()
{
    return sourceDir() + "/tests/peers/cql_fixtures.json";
}

CQLTestPeer::CQLTestPeer(const Options &options)
{
    m_log = (m_folder.path / "requests.jsonl").string();
    std::vector<std::string> arguments{
        "/usr/bin/python3", sourceDir() + "/tests/peers/cql_peer.py", "--fixtures", fixtures(), "--log", m_log};
    if (!options.auth.empty())
        arguments.insert(arguments.end(), {"--auth", options.auth});
    if (!options.authenticator.empty())
        arguments.insert(arguments.end(), {"--authenticator", options.authenticator});
    if (options.challenge)
        arguments.push_back("--challenge");
    if (!options.catalogue.empty())
        arguments.insert(arguments.end(), {"--catalogue", options.catalogue});
    if (options.startupError >= 0)
        arguments.insert(arguments.end(), {"--startup-error", std::to_string(options.startupError)});
    if (!options.cert.empty())
        arguments.insert(arguments.end(), {"--cert", options.cert, "--key", options.key});
    std::vector<char *> argv;
    for (auto &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the CQL peer";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        m_pid = -1;
        ::close(pipe[0]);
        ADD_FAILURE() << "the CQL peer did not start";
        return;
    }
    const std::string line = firstLine(pipe[0]);
    ::close(pipe[0]);
    if (line.starts_with("port "))
        m_port = std::stoi(line.substr(5));
    else
        ADD_FAILURE() << "the CQL peer did not report its port: " << line;
}

CQLTestPeer::~CQLTestPeer()
{
    stop();
}

void CQLTestPeer::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    ::kill(m_pid, SIGCONT); // a paused peer hears the end only once it runs again
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void CQLTestPeer::pause()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGSTOP);
    // The signal lands later than kill() returns: wait until the peer has stopped.
    int status = 0;
    ::waitpid(m_pid, &status, WUNTRACED);
}

void CQLTestPeer::resume()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

std::vector<nlohmann::json> CQLTestPeer::requests() const
{
    std::vector<nlohmann::json> entries;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            entries.push_back(nlohmann::json::parse(line));
    return entries;
}

std::vector<nlohmann::json> CQLTestPeer::queries() const
{
    std::vector<nlohmann::json> found;
    for (auto &entry : requests())
        if (entry.value("op", "") == "QUERY")
            found.push_back(entry);
    return found;
}

void CQLTestPeer::clearLog() const
{
    std::ofstream(m_log, std::ios::trunc);
}

} // namespace pelmar::test
