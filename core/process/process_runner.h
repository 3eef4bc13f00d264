// ProcessRunner: starts a child program with an argument list (never a shell string), the fixed
// child environment, optional standard input and a time-out, and collects its output.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/process/child_process.h"
#include "core/process/process_output.h"

namespace pelmar {

// A cancellation that another thread can trigger while a run waits; it wakes the waiting run.
class ProcessCancel {
public:
    ProcessCancel();
    ~ProcessCancel();
    ProcessCancel(const ProcessCancel &) = delete;
    ProcessCancel &operator=(const ProcessCancel &) = delete;

    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    // Readable once cancelled.
    int fd() const { return m_fd; }

private:
    std::atomic<bool> m_cancelled{false};
    int m_fd = -1;
};

struct ProcessRunOptions {
    // The child's whole environment; absent: ProcessRunner::environment({}).
    std::optional<ProcessEnvironment> environment;
    // Written to standard input, which is then closed; absent: the null device.
    std::optional<std::string> input;
    // Whole seconds count (the fraction is dropped); the child gets SIGTERM when it outlives them.
    std::optional<std::chrono::duration<double>> timeout;
    // Called once right after a successful launch.
    std::function<void(const std::shared_ptr<ChildProcess> &)> started;
    // Cancelling terminates the child; the run then returns the signalled output.
    std::shared_ptr<ProcessCancel> cancel;
    // Bytes kept per output stream; beyond it the child is terminated and the output marked.
    std::size_t outputLimit = 256u << 20;
    // When set, standard output goes here piece by piece as it arrives instead of being kept
    // (the limit then bounds standard error alone). Answering false terminates the child as a
    // cancel does; what it still writes is read and dropped.
    std::function<bool(std::string_view)> standardOutput;
};

class ProcessRunner {
public:
    // The fixed tool folders of every child, joined with ":".
    static const std::string &searchPath();

    // This program's environment with PATH replaced by searchPath(), LANG kept or set to
    // en_US.UTF-8, then `extra` applied on top.
    static ProcessEnvironment environment(const ProcessEnvironment &extra);

    // Absolute path of an executable file for a name or path, searched in searchPath().
    static std::optional<std::string> locate(const std::string &name);

    // Runs the child to its end, whatever its exit status; fails only when it cannot start.
    static Result<ProcessOutput, ProcessError> run(const std::string &executable,
                                                   const std::vector<std::string> &arguments,
                                                   const ProcessRunOptions &options = {});
    // As run(), and a non-zero status is a ProcessError carrying the whole output.
    static Result<ProcessOutput, ProcessError> runOrThrow(const std::string &executable,
                                                          const std::vector<std::string> &arguments,
                                                          const ProcessRunOptions &options = {});

    // How long a child that ignores SIGTERM after a time-out or a cancel is given before SIGKILL.
    static constexpr std::chrono::seconds killGrace{5};
};

} // namespace pelmar
