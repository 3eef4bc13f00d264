// Shared pieces of the host tests.
#include "tests/host/host_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <stdlib.h>

#include "core/base/uuid.h"
#include "host/services/service_manager.h"
#include "tests/support/test_env.h"

namespace pelmar::test {

std::string &testPassword()
{
    static std::string password;
    return password;
}

bool HostSSH::load()
{
    if (!hasEveryEnv({"SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_TCSH_USER", "SSH_FISH_USER", "SSH_KEY",
                      "SSH_KNOWN_HOSTS", "SSH_SUDO_CALLS"}))
        return false;
    if (testPassword().empty()) {
        ADD_FAILURE() << "PELMAR_TEST_PASSWORD is not set: run the tests through scripts/test";
        return false;
    }
    host = env("SSH_HOST");
    port = env("SSH_PORT");
    key = env("SSH_KEY");
    knownHosts = env("SSH_KNOWN_HOSTS");
    user = env("SSH_USER");
    tcshUser = env("SSH_TCSH_USER");
    fishUser = env("SSH_FISH_USER");
    sudoCalls = env("SSH_SUDO_CALLS");
    return true;
}

std::vector<std::string> HostSSH::sudoCallsOf(const std::string &login) const
{
    std::vector<std::string> calls;
    for (const auto &line : fileLines(sudoCalls))
        if (line.starts_with(login + " "))
            calls.push_back(line.substr(login.size() + 1));
    return calls;
}

std::shared_ptr<SSHMaster> HostSSH::master(const std::string &login) const
{
    SSHDestination destination{Uuid::random(),
                               host,
                               {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o",
                                "GlobalKnownHostsFile=/dev/null", "-o", "IdentityAgent=none", "-p", port, "-l", login,
                                "-i", key, "-o", "PasswordAuthentication=no"}};
    return SSHMaster::create(std::move(destination));
}

std::string PathExecutor::prefixed(const std::string &script) const
{
    return "PATH=" + ServiceManager::shellQuoted(m_folder) + ":$PATH; export PATH\n" + script;
}

Result<ProcessOutput, ExecutorError> PathExecutor::run(const std::string &script,
                                                       const std::optional<std::string> &input,
                                                       std::optional<std::chrono::duration<double>> timeout,
                                                       std::size_t outputLimit) const
{
    return m_inner.run(prefixed(script), input, timeout, outputLimit);
}

Result<std::unique_ptr<ProcessStream>, ExecutorError> PathExecutor::stream(const std::string &script,
                                                                           const ProcessInput &input) const
{
    return m_inner.stream(prefixed(script), input);
}

namespace {

void writeFile(const std::string &path, const std::string &text, std::filesystem::perms perms)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, perms);
}

constexpr auto readable = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec;
constexpr auto everyoneWrites = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                                std::filesystem::perms::others_read | std::filesystem::perms::others_write;

} // namespace

StandIns::StandIns()
{
    char folder[] = "/tmp/pelmar-standins-XXXXXX";
    EXPECT_TRUE(::mkdtemp(folder));
    m_folder = folder;
    std::filesystem::permissions(m_folder, readable);
    const std::string record = "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + m_folder + "/calls'\necho >> '" +
                               m_folder + "/calls'\n";
    writeFile(m_folder + "/systemctl",
              "#!/bin/sh\nif [ \"$1\" = list-units ]; then cat '" + m_folder + "/units'; exit 0; fi\n" + record,
              readable);
    writeFile(m_folder + "/docker",
              "#!/bin/sh\nif [ \"$1\" = ps ]; then cat '" + m_folder + "/containers'; exit 0; fi\n" + record +
                  "if [ \"$1\" = logs ]; then echo 'docker log line'; exit 0; fi\nif [ -e '" + m_folder +
                  "/refuse' ]; then echo 'permission denied while trying to connect to the Docker daemon' >&2; exit 1; "
                  "fi\n",
              readable);
    writeFile(m_folder + "/brew", "#!/bin/sh\n" + record, readable);
    writeFile(m_folder + "/journalctl", "#!/bin/sh\n" + record + "echo 'journal line'\n", readable);
    writeFile(m_folder + "/units", "", everyoneWrites);
    writeFile(m_folder + "/containers", "", everyoneWrites);
    writeFile(m_folder + "/calls", "", everyoneWrites);
}

StandIns::~StandIns()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

void StandIns::setRefusing(bool refusing) const
{
    if (refusing)
        writeFile(m_folder + "/refuse", "", everyoneWrites);
    else
        std::filesystem::remove(m_folder + "/refuse");
}

void StandIns::setUnits(const std::string &text) const
{
    writeFile(m_folder + "/units", text, everyoneWrites);
}

void StandIns::setContainers(const std::string &text) const
{
    writeFile(m_folder + "/containers", text, everyoneWrites);
}

std::vector<std::string> StandIns::calls() const
{
    return fileLines(m_folder + "/calls");
}

void StandIns::clearCalls() const
{
    writeFile(m_folder + "/calls", "", everyoneWrites);
}

std::string_view faultName(Fault fault)
{
    switch (fault) {
    case Fault::none: return "none";
    case Fault::hang: return "hang";
    case Fault::cutAtLimit: return "cutAtLimit";
    case Fault::failsWithPartial: return "failsWithPartial";
    case Fault::stderrOnly: return "stderrOnly";
    case Fault::flood: return "flood";
    case Fault::hostileBytes: return "hostileBytes";
    case Fault::masterKilled: return "masterKilled";
    case Fault::hostKeyChanged: return "hostKeyChanged";
    }
    return {};
}

std::string FaultyServer::played(const std::string &script) const
{
    const std::string body = "(\n" + script + "\n)";
    switch (m_fault.load()) {
    case Fault::none:
    case Fault::hostKeyChanged: return script;
    case Fault::hang: return body + " | head -n 3\nexec sleep 30";
    // The script stays alive past its flood, so that it is the limit that ends it.
    case Fault::cutAtLimit: return body + "\nhead -c 4096 /dev/zero | tr '\\0' x\nexec sleep 10";
    case Fault::failsWithPartial: return body + " | head -n 3\nexit 3";
    case Fault::stderrOnly: return body + " >&2";
    case Fault::flood: return body + " >/dev/null 2>&1\nhead -c 100000 /dev/zero | tr '\\0' E >&2\nexit 1";
    case Fault::hostileBytes:
        // Marker lines stay as they are: the framing is the program's, the names the machine's.
        return "h=$(printf '\\033[2J\\342\\200\\256\\377\\033]0;x\\007')\nprintf '%s\\n' \"$h\"\n" + body +
               " | while IFS= read -r l; do case \"$l\" in hostname=*|*.service*) printf '%s%s\\n' \"$l\" \"$h\";; *) "
               "printf '%s\\n' \"$l\";; esac; done";
    case Fault::masterKilled: return body + " | head -n 3\nexit 255";
    }
    return script;
}

bool FaultyServer::hostKeyRefused() const
{
    // Every run counts: the first one under this fault is refused when another ran before it.
    const int run = m_runs++;
    return m_fault.load() == Fault::hostKeyChanged && run > 0;
}

Result<ProcessOutput, ExecutorError> FaultyServer::run(const std::string &script,
                                                       const std::optional<std::string> &input,
                                                       std::optional<std::chrono::duration<double>> timeout,
                                                       std::size_t outputLimit) const
{
    if (hostKeyRefused())
        return unexpected(ExecutorError(SSHError{std::string(hostKeyMessage)}));
    if (m_fault.load() == Fault::hang)
        timeout = timeout ? std::min<std::chrono::duration<double>>(*timeout, hangTimeout) : hangTimeout;
    if (m_fault.load() == Fault::cutAtLimit)
        outputLimit = std::min(outputLimit, cutLimit);
    return m_inner->run(played(script), input, timeout, outputLimit);
}

Result<std::unique_ptr<ProcessStream>, ExecutorError> FaultyServer::stream(const std::string &script,
                                                                           const ProcessInput &input) const
{
    if (hostKeyRefused())
        return unexpected(ExecutorError(SSHError{std::string(hostKeyMessage)}));
    return m_inner->stream(played(script), input);
}

std::string readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> fileLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream text(readFile(path));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

} // namespace pelmar::test
