// ProcessStream: a running child whose standard output is handed over chunk by chunk.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/process/child_process.h"
#include "core/process/process_output.h"
#include "core/process/process_runner.h"

namespace pelmar {

class ProcessStream {
public:
    // Starts the child; the environment as for ProcessRunner::run.
    static Result<std::unique_ptr<ProcessStream>, ProcessError>
    start(const std::string &executable, const std::vector<std::string> &arguments,
          const std::optional<ProcessEnvironment> &environment, const ProcessInput &input);
    // Releasing the stream stops the consumer: a running child is terminated.
    ~ProcessStream();
    ProcessStream(const ProcessStream &) = delete;
    ProcessStream &operator=(const ProcessStream &) = delete;

    // Blocks for the next chunk of standard output. Absent: the stream ended without error (the
    // child exited 0, or the consumer stopped it). An error: the child failed; it carries the
    // status and what standard error held. After the end every call returns absent.
    Result<std::optional<std::string>, ProcessError> next();

    // The consumer stops, from any thread: the child is terminated and the stream ends without error.
    void cancel();
    // Terminates the child; the stream then ends with the child's failure.
    void terminate();
    bool isRunning() { return m_child->isRunning(); }
    const std::shared_ptr<ChildProcess> &process() const { return m_child; }

    // Standard error kept for the failure.
    static constexpr std::size_t errorLimit = 1u << 20;

private:
    ProcessStream(std::string executable, std::shared_ptr<ChildProcess> child, int stdoutFd, int stderrFd);
    void readError();

    const std::string m_executable;
    std::shared_ptr<ChildProcess> m_child;
    int m_stdout = -1;
    int m_stderr = -1;
    ProcessCancel m_stop;
    std::mutex m_consumerMutex;
    bool m_ended = false;
    // The pipes read once more since the child was seen ended.
    bool m_readAfterExit = false;
    std::string m_errorBuffer;
};

} // namespace pelmar
