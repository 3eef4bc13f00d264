// What the host tests share: the test sshd's logins, an executor that puts stand-in programs first
// on the search path, and a folder of stand-ins for systemctl, journalctl and docker.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/executor/command_executor.h"
#include "ssh/session/ssh_master.h"

namespace pelmar::test {

// The password of the test servers' accounts (the first ssh login's too), out of the environment.
std::string &testPassword();

struct HostSSH {
    std::string host, port, key, knownHosts, user, tcshUser, fishUser, sudoCalls;

    // False (with a test failure) when a PELMAR_TEST_SSH_* variable is missing.
    bool load();
    // The calls of the sudo stand-in made by `login`: the user id sudo ran it as, then each
    // argument in brackets.
    std::vector<std::string> sudoCallsOf(const std::string &login) const;
    // A master logging in with the test key as `login`.
    std::shared_ptr<SSHMaster> master(const std::string &login) const;
};

// The real executor, with `folder` put first on PATH for every script.
class PathExecutor final : public CommandExecutor {
public:
    PathExecutor(const CommandExecutor &inner, std::string folder) : m_inner(inner), m_folder(std::move(folder)) {}
    bool isLocal() const override { return m_inner.isLocal(); }
    std::string displayName() const override { return m_inner.displayName(); }
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit = scriptOutputLimit) const override;
    Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                 const ProcessInput &input) const override;

private:
    std::string prefixed(const std::string &script) const;
    const CommandExecutor &m_inner;
    std::string m_folder;
};

// systemctl, journalctl, docker and brew stand-ins in a folder every login can read: listings come from
// the files "units" and "containers"; every other call appends its arguments, each in brackets,
// as one line of "calls" (and fails while the file "refuse" exists, for docker).
class StandIns {
public:
    StandIns();
    ~StandIns();
    StandIns(const StandIns &) = delete;
    StandIns &operator=(const StandIns &) = delete;

    const std::string &folder() const { return m_folder; }
    void setUnits(const std::string &text) const;
    void setContainers(const std::string &text) const;
    std::vector<std::string> calls() const;
    void clearCalls() const;
    // While refusing, every docker call but its listing and logs fails as a refused permission.
    void setRefusing(bool refusing) const;
    // A path inside the folder that hostile names try to create.
    std::string marker() const { return m_folder + "/pwned"; }

private:
    std::string m_folder;
};

// The ways a server's answer to a script goes wrong, each as a fake server can play it.
enum class Fault {
    none,
    // Three lines, then silence until the (shortened) time-out.
    hang,
    // The whole answer and more, past a small output limit.
    cutAtLimit,
    // Three lines, then status 3.
    failsWithPartial,
    // Everything on standard error, status 0.
    stderrOnly,
    // 100,000 bytes on standard error, status 1.
    flood,
    // Escapes, a bidi override and invalid UTF-8 in a line of its own and in the names.
    hostileBytes,
    // Three lines, then ssh's own status 255: the control master died mid-way.
    masterKilled,
    // The first run of the server answers; every later one fails as ssh does on a changed host key.
    hostKeyChanged,
};
inline constexpr Fault allFaults[] = {Fault::none,          Fault::hang,  Fault::cutAtLimit,   Fault::failsWithPartial,
                                      Fault::stderrOnly,    Fault::flood, Fault::hostileBytes, Fault::masterKilled,
                                      Fault::hostKeyChanged};
std::string_view faultName(Fault fault);

// A server (it says it is not this computer) whose scripts run through `inner` and whose answers
// go wrong as `fault` says. Hangs end through a short time-out, never a long wait.
class FaultyServer final : public CommandExecutor {
public:
    static constexpr std::chrono::milliseconds hangTimeout{700};
    static constexpr std::size_t cutLimit = 512;
    static constexpr std::string_view hostKeyMessage =
        "La chiave dell'host db1 è cambiata: potrebbe essere un attacco. Controlla la chiave prima di collegarti.";

    FaultyServer(std::shared_ptr<const CommandExecutor> inner, Fault fault) : m_inner(std::move(inner)), m_fault(fault)
    {
    }
    void setFault(Fault fault) { m_fault = fault; }
    bool isLocal() const override { return false; }
    std::string displayName() const override { return "db1"; }
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit = scriptOutputLimit) const override;
    Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                 const ProcessInput &input) const override;
    // The script as the fault plays it.
    std::string played(const std::string &script) const;

private:
    bool hostKeyRefused() const;
    std::shared_ptr<const CommandExecutor> m_inner;
    std::atomic<Fault> m_fault;
    mutable std::atomic<int> m_runs{0};
};

std::string readFile(const std::string &path);
std::vector<std::string> fileLines(const std::string &path);

} // namespace pelmar::test
