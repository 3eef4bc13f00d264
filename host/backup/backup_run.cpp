// Running backups and restores with the engines' programs: the secret file, streaming, cancel.
#include "host/backup/backup_run.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process/process_stream.h"

namespace pelmar {

namespace {

const Error cancelledError("Operazione interrotta.");

// The password file of tools that read it from a file: created 0600 by mkstemp, removed when
// this goes out of scope.
class SecretFile {
public:
    ~SecretFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    Result<std::string> write(const std::string &content)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-secret-XXXXXX").string();
        int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return unexpected(Error("Impossibile creare il file temporaneo.", systemErrorText(errno)));
        m_path = pattern;
        bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
        ::close(fd);
        if (!ok)
            return unexpected(Error("Impossibile scrivere il file temporaneo."));
        return m_path;
    }

private:
    std::string m_path;
};

struct Prepared {
    std::string executable;
    std::vector<std::string> arguments;
    ProcessEnvironment environment;
};

Result<Prepared> prepare(const PlannedCommand &command, SecretFile &secret)
{
    auto executable = ProcessRunner::locate(command.program);
    if (!executable && !command.fallbackProgram.empty())
        executable = ProcessRunner::locate(command.fallbackProgram);
    if (!executable)
        return unexpected(Error("Il programma " + command.program + " non è installato su questo computer."));
    Prepared prepared{*executable, command.arguments, ProcessRunner::environment(command.environment)};
    if (command.secretFile) {
        auto path = secret.write(*command.secretFile);
        if (!path)
            return unexpected(path.error());
        prepared.arguments.push_back(command.secretFileOption + *path);
    }
    return prepared;
}

} // namespace

void BackupRun::cancel()
{
    m_cancelled.store(true);
    m_processCancel->cancel();
    std::lock_guard lock(m_mutex);
    if (m_stream)
        m_stream->cancel();
}

Result<std::int64_t> BackupRun::backup(const PlannedCommand &command, const std::string &destination,
                                       const Progress &progress)
{
    SecretFile secret;
    auto prepared = prepare(command, secret);
    if (!prepared)
        return unexpected(prepared.error());
    auto removePartial = [&] {
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
    };

    if (command.writesNamedFile) {
        prepared->arguments.push_back(destination);
        ProcessRunOptions options;
        options.environment = prepared->environment;
        options.cancel = m_processCancel;
        auto output = ProcessRunner::runOrThrow(prepared->executable, prepared->arguments, options);
        if (m_cancelled.load() || !output) {
            removePartial();
            if (m_cancelled.load())
                return unexpected(cancelledError);
            return unexpected(Error(output.error().text()));
        }
        ::chmod(destination.c_str(), 0600);
        std::error_code error;
        auto size = std::filesystem::file_size(destination, error);
        if (progress)
            progress(std::int64_t(size));
        return std::int64_t(size);
    }

    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected(Error("Impossibile creare il file " + destination + ".", systemErrorText(errno)));
    auto stream =
        ProcessStream::start(prepared->executable, prepared->arguments, prepared->environment, ProcessInput::none());
    if (!stream) {
        ::close(fd);
        removePartial();
        return unexpected(Error(stream.error().text()));
    }
    return writeFile(std::move(*stream), fd, destination, progress);
}

Result<std::int64_t> BackupRun::writeFile(std::unique_ptr<ProcessStream> stream, int fd, const std::string &destination,
                                          const Progress &progress)
{
    auto written = writeStream(*stream, fd, destination, progress);
    stream.reset();
    std::optional<Error> failure;
    if (!written)
        failure = written.error();
    if (::close(fd) != 0 && !failure)
        failure = Error("Impossibile chiudere il file " + destination + ".", systemErrorText(errno));
    if (m_cancelled.load())
        failure = cancelledError;
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        return unexpected(*failure);
    }
    return *written;
}

Result<void> BackupRun::restore(const PlannedCommand &command, const std::string &source)
{
    SecretFile secret;
    auto prepared = prepare(command, secret);
    if (!prepared)
        return unexpected(prepared.error());
    auto stream = ProcessStream::start(prepared->executable, prepared->arguments, prepared->environment,
                                       ProcessInput::fromFile({}, source));
    if (!stream)
        return unexpected(Error(stream.error().text()));
    auto drained = drainStream(**stream);
    if (m_cancelled.load())
        return unexpected(cancelledError);
    return drained;
}

Result<std::int64_t> BackupRun::writeStream(ProcessStream &stream, int fd, const std::string &destination,
                                            const Progress &progress)
{
    {
        std::lock_guard lock(m_mutex);
        m_stream = &stream;
    }
    if (m_cancelled.load())
        stream.cancel();
    std::int64_t written = 0;
    std::optional<Error> failure;
    for (;;) {
        auto chunk = stream.next();
        if (!chunk) {
            failure = Error(chunk.error().text());
            break;
        }
        if (!*chunk)
            break;
        const std::string &bytes = **chunk;
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failure = Error("Impossibile scrivere il file " + destination + ".", systemErrorText(errno));
                break;
            }
            offset += std::size_t(n);
        }
        if (failure)
            break;
        written += std::int64_t(bytes.size());
        if (progress)
            progress(written);
    }
    {
        std::lock_guard lock(m_mutex);
        m_stream = nullptr;
    }
    if (failure)
        return unexpected(*failure);
    return written;
}

Result<void> BackupRun::drainStream(ProcessStream &stream)
{
    {
        std::lock_guard lock(m_mutex);
        m_stream = &stream;
    }
    if (m_cancelled.load())
        stream.cancel();
    std::optional<Error> failure;
    for (;;) {
        auto chunk = stream.next();
        if (!chunk) {
            failure = Error(chunk.error().text());
            break;
        }
        if (!*chunk)
            break;
    }
    {
        std::lock_guard lock(m_mutex);
        m_stream = nullptr;
    }
    if (failure)
        return unexpected(*failure);
    return {};
}

Result<std::int64_t> BackupRun::backup(const CommandExecutor &executor, const PlannedCommand &command,
                                       const std::string &destination, const Progress &progress)
{
    auto shell = BackupPlanner::shellCommand(command);
    if (!shell)
        return unexpected(shell.error());
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected(Error("Impossibile creare il file " + destination + ".", systemErrorText(errno)));
    auto removePartial = [&] {
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
    };
    if (m_cancelled.load()) {
        ::close(fd);
        removePartial();
        return unexpected(cancelledError);
    }
    auto stream = executor.stream(shell->script, ProcessInput::fromData(shell->input));
    if (!stream) {
        ::close(fd);
        removePartial();
        return unexpected(Error(stream.error().text()));
    }
    return writeFile(std::move(*stream), fd, destination, progress);
}

Result<void> BackupRun::restore(const CommandExecutor &executor, const PlannedCommand &command,
                                const std::string &source)
{
    auto shell = BackupPlanner::shellCommand(command);
    if (!shell)
        return unexpected(shell.error());
    if (m_cancelled.load())
        return unexpected(cancelledError);
    auto stream = executor.stream(shell->script, ProcessInput::fromFile(shell->input, source));
    if (!stream)
        return unexpected(Error(stream.error().text()));
    auto drained = drainStream(**stream);
    stream->reset();
    if (m_cancelled.load())
        return unexpected(cancelledError);
    return drained;
}

} // namespace pelmar
