// The test server's destinations and the answering askpass server.
#include "tests/ssh/ssh_test_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process/process_runner.h"
#include "ssh/session/ssh_environment.h"
#include "tests/support/test_env.h"

namespace pelmar::test {

bool SSHTestServer::load()
{
    // The check comes before the first assignment, so a false return leaves the fields as they
    // were.
    if (!hasEveryEnv({"SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_KEY", "SSH_KNOWN_HOSTS", "PASSWORD", "STATE"}))
        return false;
    host = env("SSH_HOST");
    port = env("SSH_PORT");
    user = env("SSH_USER");
    key = env("SSH_KEY");
    password = env("PASSWORD");
    knownHosts = env("SSH_KNOWN_HOSTS");
    state = env("STATE");
    return true;
}

std::string SSHTestServer::knownHostsCopy(const std::string &folder, bool changedKey) const
{
    const std::string path = folder + "/known_hosts";
    if (!changedKey) {
        // Without overwrite_existing, copy_file would throw when the folder already holds a
        // known_hosts from an earlier call.
        std::filesystem::copy_file(knownHosts, path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    const std::string otherKey = folder + "/other_host_key";
    // The empty -N gives a key without a passphrase. ssh-keygen asks before it overwrites a key
    // file, so the changed-key form wants a folder that holds no other_host_key yet.
    runText("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", otherKey});
    std::ifstream pub(otherKey + ".pub");
    std::string type, blob;
    pub >> type >> blob;
    // A .pub file holds type, key and comment, and only the first two are taken. With host "box"
    // and port 2222 the line starts "[box]:2222 ssh-ed25519", the form ssh looks up for a port
    // other than 22.
    std::ofstream(path) << "[" << host << "]:" << port << " " << type << " " << blob << "\n";
    return path;
}

std::vector<std::string> SSHTestServer::baseOptions(const std::string &knownHostsPath) const
{
    // No agent and no configuration file can add keys or settings, so a login depends on what the
    // two destination methods append.
    return {"-F", "/dev/null",
            "-o", "UserKnownHostsFile=" + knownHostsPath,
            "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "IdentityAgent=none",
            "-p", port,
            "-l", user};
}

SSHDestination SSHTestServer::keyDestination(const std::string &knownHostsPath) const
{
    SSHDestination destination{Uuid::random(), host, baseOptions(knownHostsPath)};
    destination.options.insert(destination.options.end(), {"-i", key, "-o", "PasswordAuthentication=no"});
    return destination;
}

SSHDestination SSHTestServer::passwordDestination(const std::string &knownHostsPath) const
{
    SSHDestination destination{Uuid::random(), host, baseOptions(knownHostsPath)};
    // With a single prompt allowed, a wrong password ends the attempt instead of being asked for
    // again.
    destination.options.insert(destination.options.end(),
                               {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o",
                                "NumberOfPasswordPrompts=1"});
    return destination;
}

PromptAnswerer::PromptAnswerer()
{
    m_server =
        std::make_unique<AskpassServer>(SSHEnvironment::askpassSocketPath(), [this](const AskpassRequest &request) {
            {
                // The lock covers the push alone, so onRequest can call requests() without a
                // deadlock.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            // The callback runs before the answer is picked, so it can still set the password for
            // this very request.
            if (onRequest)
                onRequest(request);
            switch (request.kind()) {
            case AskpassRequest::Kind::password: return password;
            case AskpassRequest::Kind::passphrase: return passphrase;
            default: return std::optional<std::string>();
            }
        });
    EXPECT_TRUE(m_server->start());
}

PromptAnswerer::~PromptAnswerer()
{
    // The handler uses this object's fields, so the server stops while they all still exist.
    m_server->stop();
}

std::vector<AskpassRequest> PromptAnswerer::requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string freshFolder(const std::string &name)
{
    const std::string folder = SSHEnvironment::controlFolder() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

std::string runText(const std::string &program, const std::vector<std::string> &arguments)
{
    auto output = ProcessRunner::run(program, arguments);
    EXPECT_TRUE(output) << program;
    // A failed launch is recorded as a non-fatal failure, and the caller goes on with an empty
    // text.
    return output ? output->stdoutBytes : std::string();
}

} // namespace pelmar::test
