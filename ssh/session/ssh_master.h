// SSHMaster: one OpenSSH control master per saved server. It authenticates once; commands,
// streams, tunnels and terminals then go through its control socket without a new login.
// Thread-safe; every operation blocks its caller. At most one start runs at a time and concurrent
// callers join it.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/process/child_process.h"
#include "core/process/process_output.h"
#include "core/process/process_runner.h"
#include "core/process/process_stream.h"
#include "ssh/session/ssh_destination.h"
#include "ssh/session/ssh_error.h"

namespace pelmar {

class SSHMaster : public std::enable_shared_from_this<SSHMaster> {
public:
    struct State {
        enum class Kind { idle, connecting, connected, failed };
        Kind kind = Kind::idle;
        // The text the user sees for `failed`.
        std::string message;

        bool operator==(const State &) const = default;
        static State idle() { return {}; }
        static State connected() { return {Kind::connected, {}}; }
        static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
    };

    static constexpr std::chrono::seconds startDeadline{180};
    static constexpr std::chrono::milliseconds pollInterval{120};
    static constexpr std::chrono::seconds controlTimeout{5};
    static constexpr std::chrono::seconds forwardTimeout{15};

    // Masters live in shared pointers: a start runs on a thread of its own that keeps it alive.
    static std::shared_ptr<SSHMaster> create(SSHDestination destination);
    // A master on a control path of its own, for one connection test: it never shares a socket
    // with the server's master (a live login is never reused, nor stopped), and the caller
    // disconnects it when done.
    static std::shared_ptr<SSHMaster> createThrowaway(SSHDestination destination);
    ~SSHMaster();

    const SSHDestination &destination() const { return m_destination; }
    const std::string &controlPath() const { return m_controlPath; }
    State state() const;
    std::map<int, std::string> forwards() const;

    // Returns once the master answers; a quiet caller's prompts are not put to the user.
    Result<void, SSHError> connect(bool interactive);
    // Stops a connecting master; its start then fails with exactly this message.
    void abort(const std::string &message);
    Result<void, SSHError> start(bool interactive);
    // The message for a refused login, from ssh's standard error and its view of the destination
    // (`ssh -G`): a refused password told from refused keys, sources named only when they were
    // offered; absent when the mapped message says it better.
    std::optional<std::string> refusalHint(const std::string &standardError);
    bool check();
    // Tells the master to exit and ends its process; never fails.
    void disconnect();

    // A local forward from a free loopback port to host:port on the server's side.
    Result<int, SSHError> openTunnel(const std::string &remoteHost, int remotePort);
    void closeTunnel(int localPort);

    // A command through the master, run by /bin/sh on the server whatever the login shell; the
    // command travels ahead of `input` on standard input, never on a command line.
    // `outputLimit`: bytes kept per output stream, as for ProcessRunner::run.
    Result<ProcessOutput, SSHError> run(const std::string &command, const std::optional<std::string> &input,
                                        std::optional<std::chrono::duration<double>> timeout,
                                        std::size_t outputLimit = ProcessRunOptions().outputLimit);
    Result<std::unique_ptr<ProcessStream>, SSHError> stream(const std::string &command, const ProcessInput &input);

    Result<std::vector<std::string>, SSHError> clientArguments(bool tty) const;
    Result<std::vector<std::string>, SSHError> terminalArguments() const { return clientArguments(true); }
    ProcessEnvironment environment() const;

    static Result<int, SSHError> freeLocalPort();
    // The remote command that makes the server's login shell, whichever it is, hand the script
    // of `scriptLength` bytes at the head of standard input to /bin/sh; what follows it stays the
    // script's own input.
    static std::string remoteShellCommand(std::size_t scriptLength);

private:
    SSHMaster(SSHDestination destination, std::string controlPath);
    struct PendingStart {
        std::shared_future<Result<void, SSHError>> result;
        bool interactive = false;
    };
    Result<ProcessOutput, ProcessError> runControl(const std::vector<std::string> &leading,
                                                   std::chrono::seconds timeout);
    bool controlSocketExists() const;

    const SSHDestination m_destination;
    const std::string m_controlPath;
    mutable std::mutex m_mutex;
    State m_state;
    std::shared_ptr<ChildProcess> m_process;
    std::map<int, std::string> m_forwards;
    std::shared_ptr<PendingStart> m_pending;
    std::optional<std::string> m_abortMessage;
};

} // namespace pelmar
