// TerminalSession: one program in a pty joined to a terminal screen — the program's output feeds
// the screen slice by slice, the screen's answers and the user's keys go back to the program, and
// a resize reaches both. QtCore only.
#pragma once

#include <QObject>
#include <QTimer>
#include <string>

#include "app/terminal/pty_process.h"
#include "app/terminal/terminal_command.h"
#include "app/terminal/terminal_screen.h"

namespace pelmar::app {

class TerminalSession : public QObject {
    Q_OBJECT
public:
    TerminalSession(int rows, int columns, QObject *parent = nullptr);

    TerminalScreen &screen() { return *m_screen; }
    const TerminalScreen &screen() const { return *m_screen; }
    PtyProcess &process() { return *m_process; }

    // Runs the command in `workingFolder` with the terminal's own variables added to its
    // environment; a command that cannot start ends the session at once.
    void start(const TerminalCommand &command, const std::string &workingFolder);
    // The screen takes the size at once; the program learns it (TIOCSWINSZ, its SIGWINCH) at
    // most once per frame, with the last size of a burst of resizes.
    void resize(int rows, int columns);
    static constexpr int windowSizeMilliseconds = 16;
    bool isRunning() const { return m_process->isRunning(); }
    void hangUp() { m_process->hangUp(); }

signals:
    void finished(int status);

private:
    void tellWindowSize();

    TerminalScreen *m_screen;
    PtyProcess *m_process;
    QTimer m_windowSize;
};

} // namespace pelmar::app
