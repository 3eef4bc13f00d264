// A terminal session: the pty's output into the screen, the screen's bytes into the pty.
#include "app/terminal/terminal_session.h"

namespace pelmar::app {

TerminalSession::TerminalSession(int rows, int columns, QObject *parent)
    : QObject(parent), m_screen(new TerminalScreen(rows, columns, this)), m_process(new PtyProcess(this))
{
    connect(m_process, &PtyProcess::output, m_screen, qOverload<const QByteArray &>(&TerminalScreen::feed));
    connect(m_screen, &TerminalScreen::output, m_process, &PtyProcess::write);
    connect(m_process, &PtyProcess::finished, this, &TerminalSession::finished);
}

void TerminalSession::start(const TerminalCommand &command, const std::string &workingFolder)
{
    PtyLaunch launch;
    launch.command = command;
    launch.command.environment = terminalEnvironment(command.environment);
    launch.workingFolder = workingFolder;
    launch.rows = m_screen->rows();
    launch.columns = m_screen->columns();
    m_process->start(launch);
}

void TerminalSession::resize(int rows, int columns)
{
    m_screen->resize(rows, columns);
    m_process->resize(m_screen->rows(), m_screen->columns());
}

} // namespace pelmar::app
