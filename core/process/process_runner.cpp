// ProcessRunner: the child environment, program lookup and the run-to-completion loop (poll on the
// output pipes, the input pipe, the child's pidfd and the cancellation).
#include "core/process/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

extern char **environ;

namespace pelmar {

namespace {

using Clock = std::chrono::steady_clock;

// The order is the precedence: locate() takes the first match, and the child's PATH is joined from
// the same list, so both look in the same places in the same order.
const char *const searchFolders[] = {
    "/opt/homebrew/bin",
    "/opt/homebrew/sbin",
    "/usr/local/bin",
    "/usr/local/sbin",
    "/Applications/Postgres.app/Contents/Versions/latest/bin",
    "/usr/bin",
    "/bin",
    "/usr/sbin",
    "/sbin",
};

bool isExecutable(const std::string &path)
{
    // stat follows symbolic links, so a link to a program counts. The regular-file test keeps out
    // folders, whose execute bit means only that they may be entered.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is available; false at end of file or on a failure. With a `taker`, the bytes go
// to it instead, until it refuses them (`refused`), and then nowhere.
bool readAvailable(int fd, std::string &into, std::size_t limit, bool &overLimit,
                   const std::function<bool(std::string_view)> *taker = nullptr, bool *refused = nullptr)
{
    // The loop ends at EAGAIN, end of file or an error, so the descriptor must be non-blocking; a
    // blocking one would hold the caller in read() while the child is silent.
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0 && taker) {
            // After a refusal the taker is not called again, but reading goes on so that the child
            // does not hang on a full pipe.
            if (!*refused && !(*taker)(std::string_view(buffer, std::size_t(count))))
                *refused = true;
            continue;
        }
        if (count > 0) {
            // With a limit of 10 and 8 bytes held, a read of 5 keeps 2 and sets overLimit. Exactly
            // filling the limit does not set it.
            const std::size_t room = into.size() < limit ? limit - into.size() : 0;
            const std::size_t keep = std::min(room, static_cast<std::size_t>(count));
            into.append(buffer, keep);
            if (keep < static_cast<std::size_t>(count))
                overLimit = true;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            return true;
        return false;
    }
}

} // namespace

ProcessCancel::ProcessCancel() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ProcessCancel::~ProcessCancel()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void ProcessCancel::cancel()
{
    // The flag is set before the descriptor becomes readable, so a run woken by the write finds
    // isCancelled() true. Nothing here reads the counter back, so the descriptor stays readable
    // and a cancel made before the run starts is noticed too.
    m_cancelled.store(true);
    const std::uint64_t one = 1;
    if (m_fd >= 0)
        (void)!::write(m_fd, &one, sizeof one);
}

const std::string &ProcessRunner::searchPath()
{
    static const std::string path = [] {
        std::string joined;
        for (const char *folder : searchFolders) {
            if (!joined.empty())
                joined += ':';
            joined += folder;
        }
        return joined;
    }();
    return path;
}

ProcessEnvironment ProcessRunner::environment(const ProcessEnvironment &extra)
{
    ProcessEnvironment result;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // The name ends at the first '=', so A=b=c gives A the value b=c. Entries with no '=' or
        // an empty name are skipped.
        if (equals == std::string_view::npos || equals == 0)
            continue;
        result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    result["PATH"] = searchPath();
    if (!result.contains("LANG"))
        result["LANG"] = "en_US.UTF-8";
    // Applied last, so the caller can override even PATH and LANG.
    for (const auto &[name, value] : extra)
        result[name] = value;
    return result;
}

std::optional<std::string> ProcessRunner::locate(const std::string &name)
{
    if (name.empty())
        return std::nullopt;
    // Only a leading slash skips the search; a relative path with a slash in it is still appended
    // to each folder.
    if (name.front() == '/')
        return isExecutable(name) ? std::optional(name) : std::nullopt;
    for (const char *folder : searchFolders) {
        std::string candidate = std::string(folder) + "/" + name;
        if (isExecutable(candidate))
            return candidate;
    }
    return std::nullopt;
}

Result<ProcessOutput, ProcessError> ProcessRunner::run(const std::string &executable,
                                                       const std::vector<std::string> &arguments,
                                                       const ProcessRunOptions &options)
{
    // One thread serves the whole run: each pass of the loop below waits for an event, drains both
    // outputs, feeds the input and checks the reasons to stop. Reading both outputs in turn keeps
    // the child from blocking on one while this thread waits for the other.
    auto spawned = spawnPiped(
        SpawnRequest{executable, arguments, options.environment ? *options.environment : environment({})},
        static_cast<bool>(options.input));
    if (!spawned)
        return unexpected(ProcessError{executable, {}, spawned.error()});
    PipedChild piped = std::move(spawned).value();
    int outFd = piped.outFd, errFd = piped.errFd, inFd = piped.inFd;
    const auto closeAll = [&] {
        for (int *fd : {&outFd, &errFd, &inFd})
            closeFd(*fd);
    };
    std::shared_ptr<ChildProcess> child = std::move(piped.child);
    // Runs on this thread before any output is read, so a slow callback delays the loop and its
    // timeout.
    if (options.started)
        options.started(child);

    // SIGPIPE of a write to a child that closed its input goes to this thread: keep it away.
    sigset_t pipeSet, previousMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previousMask);

    setNonBlocking(outFd);
    setNonBlocking(errFd);
    // A child whose output is handed on as it comes writes on while the taker works through what
    // came before, instead of stopping each time the pipe's default 64 KiB are full. The kernel
    // may refuse a larger pipe (the user's pipes past their limit): the default then stays.
    if (options.standardOutput && outFd >= 0)
        ::fcntl(outFd, F_SETPIPE_SZ, 1 << 20);
    std::size_t inputOffset = 0;
    if (inFd >= 0) {
        setNonBlocking(inFd);
        // With nothing to write, closing at once lets the child see end of file.
        if (options.input->empty())
            closeFd(inFd);
    }

    ProcessOutput output;
    bool overLimit = false;
    const std::function<bool(std::string_view)> *taker = options.standardOutput ? &options.standardOutput : nullptr;
    bool refused = false, refusalHandled = false;
    const Clock::time_point launched = Clock::now();
    std::optional<Clock::time_point> timeoutAt;
    if (options.timeout) {
        // 2.9 becomes 2 seconds. Anything below one second, negative values included, becomes 0
        // and expires on the first pass.
        const auto wholeSeconds = static_cast<long long>(options.timeout->count());
        timeoutAt = launched + std::chrono::milliseconds(std::max(0LL, wholeSeconds) * 1000);
    }
    std::optional<Clock::time_point> killAt;
    bool cancelHandled = false;
    // A refusal, the output limit, a cancel and the timeout all end here. killAt records that
    // SIGTERM was sent, so a second reason neither repeats it nor extends the grace period.
    const auto terminateOnce = [&] {
        if (!killAt) {
            child->terminate();
            killAt = Clock::now() + killGrace;
        }
    };

    std::optional<ExitStatus> status;
    while (!(status = child->exitStatus())) {
        std::vector<pollfd> fds;
        if (outFd >= 0)
            fds.push_back({outFd, POLLIN, 0});
        if (errFd >= 0)
            fds.push_back({errFd, POLLIN, 0});
        if (inFd >= 0)
            fds.push_back({inFd, POLLOUT, 0});
        if (child->exitFd() >= 0)
            fds.push_back({child->exitFd(), POLLIN, 0});
        // Left out once handled: the descriptor stays readable and would make every later poll
        // return at once.
        if (options.cancel && !cancelHandled)
            fds.push_back({options.cancel->fd(), POLLIN, 0});

        // Without an exit descriptor nothing signals the child's end, so its status is checked
        // every 10 ms. A nearer deadline shortens the wait: with 300 ms left, 1000 becomes 300,
        // and a deadline already past gives 0.
        int waitMs = child->exitFd() >= 0 ? 1000 : 10;
        const Clock::time_point now = Clock::now();
        for (const auto &at : {timeoutAt, killAt}) {
            if (at) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now).count();
                waitMs = static_cast<int>(std::clamp<long long>(left, 0, waitMs));
            }
        }
        ::poll(fds.data(), fds.size(), waitMs);

        if (outFd >= 0 && !readAvailable(outFd, output.stdoutBytes, options.outputLimit, overLimit, taker, &refused))
            closeFd(outFd);
        if (refused && !refusalHandled) {
            refusalHandled = true;
            terminateOnce();
        }
        if (errFd >= 0 && !readAvailable(errFd, output.stderrBytes, options.outputLimit, overLimit))
            closeFd(errFd);
        if (overLimit && !output.outputLimitReached) {
            output.outputLimitReached = true;
            terminateOnce();
        }
        if (inFd >= 0) {
            const std::string &input = *options.input;
            // Tried on each pass, whatever woke the poll; a full pipe answers EAGAIN and the
            // offset stays. Other failures, such as EPIPE from a child that closed its input, drop
            // the rest of the input without failing the run.
            const ssize_t written = ::write(inFd, input.data() + inputOffset, input.size() - inputOffset);
            if (written > 0)
                inputOffset += static_cast<std::size_t>(written);
            if ((written < 0 && errno != EAGAIN && errno != EINTR) || inputOffset == input.size())
                closeFd(inFd);
        }
        if (options.cancel && !cancelHandled && options.cancel->isCancelled()) {
            cancelHandled = true;
            terminateOnce();
        }
        const Clock::time_point after = Clock::now();
        if (timeoutAt && after >= *timeoutAt) {
            timeoutAt.reset();
            // Marked only if no other reason had begun to stop the child, so a cancelled run that
            // later passes its deadline does not count as timed out.
            output.timedOut = !killAt;
            terminateOnce();
        }
        if (killAt && after >= *killAt) {
            child->kill();
            // Keeps killAt set, so terminateOnce stays spent, while putting the next SIGKILL out
            // of reach.
            killAt = Clock::time_point::max();
        }
    }

    // Whatever the child wrote before it ended is in the pipes now; a descendant that still holds
    // a pipe open does not keep the run waiting.
    if (outFd >= 0)
        readAvailable(outFd, output.stdoutBytes, options.outputLimit, overLimit, taker, &refused);
    if (errFd >= 0)
        readAvailable(errFd, output.stderrBytes, options.outputLimit, overLimit);
    // The last read can pass the limit too; the output is then marked although the child had
    // already ended.
    output.outputLimitReached = output.outputLimitReached || overLimit;
    closeAll();

    const timespec zero{0, 0};
    // A SIGPIPE still pending would be delivered as soon as the mask is restored, and by default
    // end this program. The zero timeout takes what is pending without waiting.
    while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    output.status = status->status;
    output.wasSignalled = status->wasSignalled;
    return output;
}

Result<ProcessOutput, ProcessError> ProcessRunner::runOrThrow(const std::string &executable,
                                                              const std::vector<std::string> &arguments,
                                                              const ProcessRunOptions &options)
{
    auto result = run(executable, arguments, options);
    if (!result)
        return result;
    // A child ended by a signal fails here as well, because its status is the signal number. The
    // launch error of 0 tells this case from a failed start, which is passed on above unchanged.
    if (result->status != 0)
        return unexpected(ProcessError{executable, std::move(result).value(), 0});
    return result;
}

} // namespace pelmar
