// The pty child on forkpty: everything the child needs is made before the fork, so that between
// fork and exec it only makes system calls.
#include "app/terminal/pty_process.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelmar::app {

namespace {

// A pidfd becomes readable when its process ends, so a notifier or poll() can wait on it. The
// result is -1 when the system call is not known at build time or fails; callers then check with
// waitpid at intervals.
int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#endif
    return -1;
}

// Turns a waitpid status into the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137.
int statusOf(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// Waits for a hung-up child off the GUI thread: the grace period, then SIGKILL to its group, then
// the reap. Takes ownership of the pidfd.
void reapLater(pid_t pid, int pidfd)
{
    // The thread captures plain values and nothing of the PtyProcess, which may be destroyed while
    // the thread still waits.
    std::thread([pid, pidfd] {
        int raw = 0;
        bool ended = false;
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            // poll() reports the end without reaping, so the waitpid below still has a child to
            // collect.
            ended = ::poll(&entry, 1, PtyProcess::hangUpGraceMilliseconds) > 0;
        } else {
            // Without a pidfd the grace period is at most 2000 / 50 = 40 checks. Here waitpid
            // itself reaps, so success has to return at once: the pid is free for reuse from then
            // on.
            for (int waited = 0; waited < PtyProcess::hangUpGraceMilliseconds && !ended; waited += 50) {
                ended = ::waitpid(pid, &raw, WNOHANG) == pid;
                if (!ended)
                    ::usleep(50 * 1000);
            }
            if (ended)
                return;
        }
        // The child is not reaped yet, so its pid cannot belong to another process. The minus sign
        // addresses the whole group.
        if (!ended)
            ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0)
            ::close(pidfd);
    }).detach();
}

} // namespace

PtyProcess::PtyProcess(QObject *parent) : QObject(parent) {}

PtyProcess::~PtyProcess()
{
    // A child still running is handed to the helper thread, so destruction does not wait out the
    // grace period.
    hangUp();
}

bool PtyProcess::start(const PtyLaunch &launch)
{
    // m_pid keeps its value after the child ends, so one object runs at most one child.
    if (m_pid > 0)
        return false;
    std::vector<std::string> argumentTexts{launch.command.executable};
    argumentTexts.insert(argumentTexts.end(), launch.command.arguments.begin(), launch.command.arguments.end());
    // argv and envp point into the strings of their text vectors. Each vector must be complete
    // before the first pointer is taken, since growing it would move the strings.
    std::vector<char *> argv;
    for (auto &text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts;
    for (const auto &[key, value] : launch.command.environment)
        environmentTexts.push_back(key + "=" + value);
    std::vector<char *> envp;
    for (auto &text : environmentTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    // The child writes this to the pty when execve fails, so it arrives as ordinary terminal
    // output.
    const std::string failure = "Impossibile avviare " + launch.command.executable + "\r\n";

    winsize size{};
    size.ws_row = static_cast<unsigned short>(launch.rows);
    size.ws_col = static_cast<unsigned short>(launch.columns);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        // Emitted from the event loop, so the caller has start()'s false before `finished` comes.
        // With `this` as context the timer is dropped if the object goes first.
        QTimer::singleShot(0, this, [this] {
            m_exitStatus = 127;
            emit finished(127);
        });
        return false;
    }
    if (pid == 0) {
        // The child: forkpty made it a session leader with the pty as its controlling terminal.
        sigset_t none;
        // The signal mask survives exec; a signal blocked in the parent would stay blocked in the
        // program.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across exec, so each is put back to its default. The calls
        // that fail, as for SIGKILL, change nothing.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int number = 1; number < NSIG; ++number)
            ::sigaction(number, &defaults, nullptr);
        ::close_range(3, ~0U, 0);
        // A missing or unusable folder does not stop the launch; the program then starts in "/".
        if (launch.workingFolder.empty() || ::chdir(launch.workingFolder.c_str()) != 0)
            (void)::chdir("/");
        ::execve(argv[0], argv.data(), envp.data());
        (void)!::write(STDOUT_FILENO, failure.data(), failure.size());
        ::_exit(127);
    }
    m_pid = pid;
    m_master = master;
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_pidfd = openPidfd(pid);

    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &PtyProcess::readSlice);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    // A terminal can nearly always take bytes, so an enabled write notifier would fire constantly.
    // drainWrites() enables it only while bytes are held back.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &PtyProcess::drainWrites);
    if (m_pidfd >= 0) {
        m_exitNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &PtyProcess::childEnded);
    } else {
        // No pidfd: childEnded() is called every 100 ms instead, and returns early while the child
        // runs.
        m_exitPoll = new QTimer(this);
        m_exitPoll->setInterval(100);
        connect(m_exitPoll, &QTimer::timeout, this, &PtyProcess::childEnded);
        m_exitPoll->start();
    }
    return true;
}

// Bytes left when the slice is used up stay in the terminal, and the notifier fires again for
// them. The limit is tested before each read, so a slice can pass sliceBytes by less than one
// buffer.
void PtyProcess::readSlice()
{
    if (m_master < 0)
        return;
    QElapsedTimer clock;
    clock.start();
    qsizetype taken = 0;
    char buffer[16384];
    while (taken < sliceBytes && clock.elapsed() < sliceMilliseconds) {
        const ssize_t count = ::read(m_master, buffer, sizeof buffer);
        if (count > 0) {
            taken += count;
            emit output(QByteArray(buffer, qsizetype(count)));
            // A receiver of `output` may have called hangUp(), which closes the descriptor and
            // deletes the notifiers.
            if (m_master < 0)
                return;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            return;
        // EIO: every holder of the terminal's other side closed it; the child's end tells the rest.
        m_readNotifier->setEnabled(false);
        return;
    }
}

std::optional<std::string> PtyProcess::foregroundProgram() const
{
    if (m_master < 0 || !isRunning())
        return std::nullopt;
    const pid_t group = ::tcgetpgrp(m_master);
    // The child leads its session and its own group, so its pid as foreground group means that it
    // holds the terminal itself.
    if (group <= 0 || group == m_pid)
        return std::nullopt;
    std::ifstream comm("/proc/" + std::to_string(group) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The group can outlive its leader, or end before the file is read; "?" still tells that
    // something other than the child was in front.
    return name.empty() ? std::string("?") : name;
}

void PtyProcess::write(const QByteArray &bytes)
{
    if (m_master < 0 || bytes.isEmpty())
        return;
    // New bytes queue behind those still waiting, which keeps their order.
    m_pendingWrite += bytes;
    drainWrites();
}

void PtyProcess::drainWrites()
{
    while (m_master >= 0 && !m_pendingWrite.isEmpty()) {
        const ssize_t count = ::write(m_master, m_pendingWrite.constData(), std::size_t(m_pendingWrite.size()));
        if (count > 0) {
            m_pendingWrite.remove(0, qsizetype(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN) {
            // The terminal is full: the rest stays in m_pendingWrite, and the notifier calls back
            // here once there is room.
            m_writeNotifier->setEnabled(true);
            return;
        }
        // Any other result means the bytes cannot be delivered. Clearing them ends the loop.
        m_pendingWrite.clear();
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void PtyProcess::resize(int rows, int columns)
{
    if (m_master < 0)
        return;
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // The kernel sends SIGWINCH to the terminal's foreground process group: only for a size
    // that is not the one it has.
    winsize current{};
    if (::ioctl(m_master, TIOCGWINSZ, &current) == 0 && current.ws_row == size.ws_row && current.ws_col == size.ws_col)
        return;
    ::ioctl(m_master, TIOCSWINSZ, &size);
}

std::pair<int, int> PtyProcess::windowSize() const
{
    winsize size{};
    if (m_master < 0 || ::ioctl(m_master, TIOCGWINSZ, &size) != 0)
        return {0, 0};
    return {size.ws_row, size.ws_col};
}

void PtyProcess::childEnded()
{
    // Once a status is recorded the child is reaped, and its pid must not be waited for again.
    if (m_pid <= 0 || m_exitStatus)
        return;
    int raw = 0;
    const pid_t reaped = ::waitpid(m_pid, &raw, WNOHANG);
    if (reaped == 0)
        return;
    // A waitpid that fails leaves no status to decode, so -1 is recorded.
    m_exitStatus = reaped == m_pid ? statusOf(raw) : -1;
    if (m_exitNotifier)
        m_exitNotifier->setEnabled(false);
    if (m_exitPoll)
        m_exitPoll->stop();
    // What the child wrote last is still in the terminal; it is at most the pty's buffer.
    if (m_master >= 0) {
        char buffer[16384];
        for (;;) {
            const ssize_t count = ::read(m_master, buffer, sizeof buffer);
            if (count > 0) {
                emit output(QByteArray(buffer, qsizetype(count)));
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            break;
        }
    }
    // Closed before `finished`, so receivers find no open terminal. The pidfd stays open until
    // hangUp().
    closeTerminal();
    emit finished(*m_exitStatus);
}

void PtyProcess::closeTerminal()
{
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    delete m_exitNotifier;
    m_exitNotifier = nullptr;
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
    m_pendingWrite.clear();
}

void PtyProcess::hangUp()
{
    if (m_pid <= 0)
        return;
    // With a status known the child is already reaped and its pid may be in use elsewhere, so no
    // signal is sent. SIGCONT follows SIGHUP because a stopped process acts on the hangup only
    // once it continues.
    if (!m_exitStatus) {
        ::kill(-m_pid, SIGHUP);
        ::kill(-m_pid, SIGCONT);
    }
    closeTerminal();
    if (m_exitStatus) {
        if (m_pidfd >= 0)
            ::close(m_pidfd);
        m_pidfd = -1;
        return;
    }
    int raw = 0;
    if (::waitpid(m_pid, &raw, WNOHANG) == m_pid) {
        m_exitStatus = statusOf(raw);
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    } else {
        // The real status will be collected by the thread, so 128 + 1 = 129, death by SIGHUP, is
        // recorded now. `finished` is not emitted on this path.
        m_exitStatus = 128 + SIGHUP;
        reapLater(m_pid, m_pidfd);
    }
    // Closed above or now owned by the thread; either way this object must not use it again.
    m_pidfd = -1;
    if (m_exitPoll)
        m_exitPoll->stop();
}

} // namespace pelmar::app
