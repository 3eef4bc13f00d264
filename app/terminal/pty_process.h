// PtyProcess: a program in a pseudo-terminal of its own. The child leads a new session whose
// controlling terminal is the pty; its output is read in bounded slices so that a flood never holds
// the event loop; hanging up (or going away) sends SIGHUP to its process group and reaps it,
// killing what is left after a grace period, so no shell outlives its terminal.
#pragma once

#include <QByteArray>
#include <QObject>
#include <utility>
#include <optional>
#include <string>
#include <sys/types.h>

#include "app/terminal/terminal_command.h"

class QSocketNotifier;
class QTimer;

namespace pelmar::app {

struct PtyLaunch {
    TerminalCommand command;
    std::string workingFolder;
    int rows = 24;
    int columns = 80;
};

class PtyProcess : public QObject {
    Q_OBJECT
public:
    // Bytes read at most in one turn of the event loop, and the time one turn may take.
    static constexpr qsizetype sliceBytes = 1 << 20;
    static constexpr int sliceMilliseconds = 8;
    // How long a hung-up child has to end before its process group is killed.
    static constexpr int hangUpGraceMilliseconds = 2000;

    explicit PtyProcess(QObject *parent = nullptr);
    ~PtyProcess() override;

    // Starts the child; false (and `finished` soon after) when no pty or process could be made.
    // A program that cannot be run ends at once with status 127.
    bool start(const PtyLaunch &launch);
    bool isRunning() const { return m_pid > 0 && !m_exitStatus; }
    pid_t pid() const { return m_pid; }
    std::optional<int> exitStatus() const { return m_exitStatus; }

    // The program the terminal's user is running now, when it is not the child itself (a shell
    // at its prompt runs none): the name the kernel gives its process group's leader.
    std::optional<std::string> foregroundProgram() const;

    void write(const QByteArray &bytes);
    void resize(int rows, int columns);
    // The rows and columns the terminal holds now (what the program reads); 0, 0 without one.
    std::pair<int, int> windowSize() const;
    // Hangs the terminal up: SIGHUP to the child's process group, the pty closed, the child reaped
    // now or by a helper thread once it ends (SIGKILL after the grace period).
    void hangUp();

signals:
    void output(const QByteArray &bytes);
    // The child ended and every byte it wrote has been handed out.
    void finished(int status);

private:
    void readSlice();
    void drainWrites();
    void childEnded();
    void closeTerminal();

    int m_master = -1;
    int m_pidfd = -1;
    pid_t m_pid = -1;
    std::optional<int> m_exitStatus;
    QByteArray m_pendingWrite;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QSocketNotifier *m_exitNotifier = nullptr;
    QTimer *m_exitPoll = nullptr;
};

} // namespace pelmar::app
