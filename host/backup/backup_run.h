// BackupRun: runs a planned backup or restore on this computer. The dump streams from the
// tool's standard output into the file (or from the file into the tool) chunk by chunk, with
// progress in bytes and cancel; a failed or cancelled backup removes its partial file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/base/result.h"
#include "core/process/process_runner.h"
#include "host/backup/backup_planner.h"
#include "host/executor/command_executor.h"

namespace pelmar {

class ProcessStream;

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
    Result<std::int64_t> writeStream(ProcessStream &stream, int fd, const std::string &destination,
                                     const Progress &progress);
    Result<void> drainStream(ProcessStream &stream);
    // Writes the stream's output into `fd` (closed here); a partial file is removed on failure.
    Result<std::int64_t> writeFile(std::unique_ptr<ProcessStream> stream, int fd, const std::string &destination,
                                   const Progress &progress);
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    ProcessStream *m_stream = nullptr;
    std::shared_ptr<ProcessCancel> m_processCancel = std::make_shared<ProcessCancel>();
};

} // namespace pelmar
