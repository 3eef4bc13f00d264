// BackupRun: runs a planned backup or restore on this computer. The dump streams from the
// tool's standard output into the file (or from the file into the tool) chunk by chunk, with
// progress in bytes and cancel. The dump goes into a new file beside the destination, which takes
// its place only once the tool ended well: a failed or cancelled backup leaves the earlier one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/result.h"
#include "core/process/process_runner.h"
#include "host/backup/backup_planner.h"
#include "host/executor/command_executor.h"

namespace pelmar {

class ProcessStream;
class PendingFile;

class BackupRun {
public:
    using Progress = std::function<void(std::int64_t bytes)>;

    // Writes the dump to `destination` (created readable by the user only); returns its size.
    Result<std::int64_t> backup(const PlannedCommand &command, const std::string &destination,
                                const Progress &progress = {});
    // Feeds the file to the tool's standard input.
    Result<void> restore(const PlannedCommand &command, const std::string &source);
    // The same through an executor, on this computer or on a server: the plan runs as its shell
    // script with the secret lines first on standard input; the dump still streams into or out
    // of the local file.
    Result<std::int64_t> backup(const CommandExecutor &executor, const PlannedCommand &command,
                                const std::string &destination, const Progress &progress = {});
    Result<void> restore(const CommandExecutor &executor, const PlannedCommand &command, const std::string &source);

    // From any thread: the running tool is stopped and the run fails as cancelled.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

private:
    struct StreamFailure {
        Error error;
        // The tool's own end, when it was the tool that failed.
        std::optional<ProcessError> process;
    };
    Result<std::int64_t, StreamFailure> writeStream(ProcessStream &stream, int fd, const std::string &destination,
                                                    const Progress &progress);
    Result<void, StreamFailure> drainStream(ProcessStream &stream);
    static Error failureOf(const StreamFailure &failure, const PlannedCommand &command, bool throughShell);
    // Writes the stream's output into the pending file, which takes the destination's place only
    // when the tool ended well; on any failure the destination is left as it was.
    Result<std::int64_t> writeFile(std::unique_ptr<ProcessStream> stream, PendingFile &pending,
                                   const PlannedCommand &command, bool throughShell, const std::string &destination,
                                   const Progress &progress);
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    ProcessStream *m_stream = nullptr;
    std::shared_ptr<ProcessCancel> m_processCancel = std::make_shared<ProcessCancel>();
};

} // namespace pelmar
