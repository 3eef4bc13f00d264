// ProcessStream: the pull loop over the child's output pipes and pidfd, and the input writer.
#include "core/process/process_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pelmar {

namespace {

constexpr std::size_t chunkSize = 65536;
constexpr std::size_t fileChunkSize = 1u << 20;

void writeInput(int fd, ProcessInput input)
{
    if (input.kind == ProcessInput::Kind::data) {
        writeAllNoSigpipe(fd, input.bytes.data(), input.bytes.size());
    } else if (input.kind == ProcessInput::Kind::file) {
        bool ok = writeAllNoSigpipe(fd, input.bytes.data(), input.bytes.size());
        const int file = ::open(input.filePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            std::string buffer(fileChunkSize, '\0');
            while (ok) {
                const ssize_t count = ::read(file, buffer.data(), buffer.size());
                if (count < 0 && errno == EINTR)
                    continue;
                if (count <= 0)
                    break;
                ok = writeAllNoSigpipe(fd, buffer.data(), static_cast<std::size_t>(count));
            }
            ::close(file);
        }
    }
    ::close(fd);
}

} // namespace

Result<std::unique_ptr<ProcessStream>, ProcessError>
ProcessStream::start(const std::string &executable, const std::vector<std::string> &arguments,
                     const std::optional<ProcessEnvironment> &environment, const ProcessInput &input)
{
    const bool wantsInput = input.kind != ProcessInput::Kind::none;
    auto spawned = spawnPiped(
        SpawnRequest{executable, arguments, environment ? *environment : ProcessRunner::environment({})}, wantsInput);
    if (!spawned)
        return unexpected(ProcessError{executable, {}, spawned.error()});
    PipedChild piped = std::move(spawned).value();
    if (wantsInput)
        std::thread(writeInput, piped.inFd, input).detach();
    ::fcntl(piped.outFd, F_SETFL, O_NONBLOCK);
    ::fcntl(piped.errFd, F_SETFL, O_NONBLOCK);
    return std::unique_ptr<ProcessStream>(
        new ProcessStream(executable, std::move(piped.child), piped.outFd, piped.errFd));
}

ProcessStream::ProcessStream(std::string executable, std::shared_ptr<ChildProcess> child, int stdoutFd, int stderrFd)
    : m_executable(std::move(executable)), m_child(std::move(child)), m_stdout(stdoutFd), m_stderr(stderrFd)
{
}

ProcessStream::~ProcessStream()
{
    closeFd(m_stdout);
    closeFd(m_stderr);
    if (!m_child->isRunning())
        return;
    m_child->terminate();
    // A child that ignores SIGTERM is killed after the grace period, off the releasing thread.
    std::thread([child = m_child] {
        if (!child->waitFor(ProcessRunner::killGrace))
            child->kill();
        child->wait();
    }).detach();
}

void ProcessStream::cancel()
{
    m_stop.cancel();
    m_child->terminate();
}

void ProcessStream::terminate()
{
    m_child->terminate();
}

void ProcessStream::readError()
{
    char buffer[4096];
    while (m_stderr >= 0) {
        const ssize_t count = ::read(m_stderr, buffer, sizeof buffer);
        if (count > 0) {
            const std::size_t room = m_errorBuffer.size() < errorLimit ? errorLimit - m_errorBuffer.size() : 0;
            m_errorBuffer.append(buffer, std::min(room, static_cast<std::size_t>(count)));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            return;
        closeFd(m_stderr);
    }
}

Result<std::optional<std::string>, ProcessError> ProcessStream::next()
{
    std::lock_guard lock(m_consumerMutex);
    std::string chunk;
    for (;;) {
        if (m_ended || m_stop.isCancelled()) {
            m_ended = true;
            return std::optional<std::string>();
        }
        // Standard output first, so nothing the child wrote before it ended is lost.
        while (m_stdout >= 0) {
            chunk.resize(chunkSize);
            const ssize_t count = ::read(m_stdout, chunk.data(), chunk.size());
            if (count > 0) {
                chunk.resize(static_cast<std::size_t>(count));
                return std::optional<std::string>(std::move(chunk));
            }
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && errno == EAGAIN)
                break;
            closeFd(m_stdout);
        }
        readError();
        if (auto status = m_child->exitStatus()) {
            // The child has ended, so all it wrote is in its pipes now: read them once more, to
            // the end of what they hold, before the end. The pipe emptied above may have been
            // written to and the child ended since. No waiting for the pipe to close: a
            // descendant may still hold it.
            if (!m_readAfterExit) {
                m_readAfterExit = true;
                continue;
            }
            m_ended = true;
            if (status->status == 0 && !status->wasSignalled)
                return std::optional<std::string>();
            // A stopped consumer sees the end, however the child took its SIGTERM.
            if (m_stop.isCancelled())
                return std::optional<std::string>();
            ProcessOutput output;
            output.status = status->status;
            output.wasSignalled = status->wasSignalled;
            output.stderrBytes = m_errorBuffer;
            return unexpected(ProcessError{m_executable, std::move(output), 0});
        }
        std::vector<pollfd> fds;
        if (m_stdout >= 0)
            fds.push_back({m_stdout, POLLIN, 0});
        if (m_stderr >= 0)
            fds.push_back({m_stderr, POLLIN, 0});
        if (m_child->exitFd() >= 0)
            fds.push_back({m_child->exitFd(), POLLIN, 0});
        fds.push_back({m_stop.fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), m_child->exitFd() >= 0 ? 1000 : 10);
    }
}

} // namespace pelmar
