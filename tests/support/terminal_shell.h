// A real /bin/sh for the terminal tests: its command with a known prompt, and the checks that
// read a terminal's screen and tell whether a process is gone.
#pragma once

#include <QString>
#include <cerrno>
#include <csignal>
#include <sys/types.h>

#include "app/terminal/terminal_command.h"
#include "app/terminal/terminal_screen.h"
#include "core/process/process_runner.h"

namespace pelmar::test {

inline app::TerminalCommand shellCommand()
{
    return {"/bin/sh", {}, ProcessRunner::environment({{"PS1", "$ "}, {"ENV", ""}})};
}

// Whether some row of the screen (the scrollback included) reads exactly `text`.
inline bool showsRow(const app::TerminalScreen &screen, const QString &text)
{
    for (int row = -screen.scrollbackRows(); row < screen.rows(); ++row)
        if (screen.rowText(row) == text)
            return true;
    return false;
}

// Ended and reaped: not even a zombie is left.
inline bool processGone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace pelmar::test
