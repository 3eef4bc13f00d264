// Running backups and restores with the engines' programs: the secret file, streaming, cancel.
#include "host/backup/backup_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process/process_stream.h"

namespace pelmar {

// The file a backup is written into: a fresh sibling of the destination, so that the rename that
// puts it in place stays on one file system and the earlier backup stays whole until the tool
// has ended well. Removed when this goes out of scope unless it was put in place.
class PendingFile {
public:
    ~PendingFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    Result<void> create(const std::string &destination)
    {
        const std::filesystem::path target(destination);
        const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
        std::string pattern = (folder / ("." + target.filename().string() + ".parziale-XXXXXX")).string();
        m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (m_fd < 0)
            return unexpected(Error("Impossibile creare il file " + destination + ".", systemErrorText(errno)));
        m_path = pattern;
        return {};
    }
    const std::string &path() const { return m_path; }
    // The descriptor, handed over: the caller closes it.
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Puts the finished file in the destination's place.
    Result<void> commit(const std::string &destination)
    {
        if (::rename(m_path.c_str(), destination.c_str()) != 0)
            return unexpected(Error("Impossibile scrivere il file " + destination + ".", systemErrorText(errno)));
        m_path.clear();
        return {};
    }

private:
    std::string m_path;
    int m_fd = -1;
};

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

// The stream's failure named after the dump tool rather than the shell or ssh that ran it; a
// shell reports a child ended by signal N as status 128 + N.
Error toolFailure(ProcessError error, const PlannedCommand &command, bool throughShell)
{
    error.executable = command.program;
    if (throughShell && !error.output.wasSignalled && error.output.status > 128 && error.output.status < 128 + 65) {
        error.output.status -= 128;
        error.output.wasSignalled = true;
        // The shell's own report of it ("Killed") on the last line says nothing more.
        std::string &errors = error.output.stderrBytes;
        while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' '))
            errors.pop_back();
        const std::size_t line = errors.rfind('\n');
        const std::string last = errors.substr(line == std::string::npos ? 0 : line + 1);
        if (const char *report = strsignal(error.output.status); report && last == report)
            errors.erase(line == std::string::npos ? 0 : line);
    }
    return Error(error.text());
}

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

Error BackupRun::failureOf(const StreamFailure &failure, const PlannedCommand &command, bool throughShell)
{
    return failure.process ? toolFailure(*failure.process, command, throughShell) : failure.error;
}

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
    PendingFile pending;
    if (auto created = pending.create(destination); !created)
        return unexpected(created.error());

    if (command.writesNamedFile) {
        ::close(pending.release());
        prepared->arguments.push_back(pending.path());
        ProcessRunOptions options;
        options.environment = prepared->environment;
        options.cancel = m_processCancel;
        auto output = ProcessRunner::runOrThrow(prepared->executable, prepared->arguments, options);
        if (m_cancelled.load())
            return unexpected(cancelledError);
        if (!output)
            return unexpected(toolFailure(output.error(), command, false));
        ::chmod(pending.path().c_str(), 0600);
        std::error_code error;
        auto size = std::filesystem::file_size(pending.path(), error);
        if (auto committed = pending.commit(destination); !committed)
            return unexpected(committed.error());
        if (progress)
            progress(std::int64_t(size));
        return std::int64_t(size);
    }

    auto stream =
        ProcessStream::start(prepared->executable, prepared->arguments, prepared->environment, ProcessInput::none());
    if (!stream)
        return unexpected(Error(stream.error().text()));
    return writeFile(std::move(*stream), pending, command, false, destination, progress);
}

Result<std::int64_t> BackupRun::writeFile(std::unique_ptr<ProcessStream> stream, PendingFile &pending,
                                          const PlannedCommand &command, bool throughShell,
                                          const std::string &destination, const Progress &progress)
{
    const int fd = pending.release();
    auto written = writeStream(*stream, fd, destination, progress);
    stream.reset();
    std::optional<Error> failure;
    if (!written)
        failure = failureOf(written.error(), command, throughShell);
    // On the disk before it takes the earlier backup's place.
    if (!failure && ::fsync(fd) != 0)
        failure = Error("Impossibile scrivere il file " + destination + ".", systemErrorText(errno));
    if (::close(fd) != 0 && !failure)
        failure = Error("Impossibile chiudere il file " + destination + ".", systemErrorText(errno));
    if (m_cancelled.load())
        failure = cancelledError;
    if (!failure) {
        if (auto committed = pending.commit(destination); !committed)
            failure = committed.error();
    }
    if (failure)
        return unexpected(*failure);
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
    if (!drained)
        return unexpected(failureOf(drained.error(), command, false));
    return {};
}

Result<std::int64_t, BackupRun::StreamFailure>
BackupRun::writeStream(ProcessStream &stream, int fd, const std::string &destination, const Progress &progress)
{
    {
        std::lock_guard lock(m_mutex);
        m_stream = &stream;
    }
    if (m_cancelled.load())
        stream.cancel();
    std::int64_t written = 0;
    std::optional<StreamFailure> failure;
    for (;;) {
        auto chunk = stream.next();
        if (!chunk) {
            failure = StreamFailure{Error(chunk.error().text()), chunk.error()};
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
                failure = StreamFailure{
                    Error("Impossibile scrivere il file " + destination + ".", systemErrorText(errno)), {}};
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

Result<void, BackupRun::StreamFailure> BackupRun::drainStream(ProcessStream &stream)
{
    {
        std::lock_guard lock(m_mutex);
        m_stream = &stream;
    }
    if (m_cancelled.load())
        stream.cancel();
    std::optional<StreamFailure> failure;
    for (;;) {
        auto chunk = stream.next();
        if (!chunk) {
            failure = StreamFailure{Error(chunk.error().text()), chunk.error()};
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
    PendingFile pending;
    if (auto created = pending.create(destination); !created)
        return unexpected(created.error());
    if (m_cancelled.load())
        return unexpected(cancelledError);
    auto stream = executor.stream(shell->script, ProcessInput::fromData(shell->input));
    if (!stream)
        return unexpected(Error(stream.error().text()));
    return writeFile(std::move(*stream), pending, command, true, destination, progress);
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
    if (!drained)
        return unexpected(failureOf(drained.error(), command, true));
    return {};
}

} // namespace pelmar
