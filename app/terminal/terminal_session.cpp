// A terminal session: the pty's output into the screen, the screen's bytes into the pty.
#include "app/terminal/terminal_session.h"

namespace pelmar::app {

TerminalSession::TerminalSession(int rows, int columns, QObject *parent)
    : QObject(parent), m_screen(new TerminalScreen(rows, columns, this)), m_process(new PtyProcess(this))
{
    connect(m_process, &PtyProcess::output, m_screen, qOverload<const QByteArray &>(&TerminalScreen::feed));
    connect(m_screen, &TerminalScreen::output, this, [this](const QByteArray &bytes) {
        // What was typed after a resize is read by a program that knows the new size.
        if (m_windowSize.isActive()) {
            m_windowSize.stop();
            tellWindowSize();
        }
        m_process->write(bytes);
    });
    connect(m_process, &PtyProcess::finished, this, &TerminalSession::finished);
    m_windowSize.setSingleShot(true);
    m_windowSize.setInterval(windowSizeMilliseconds);
    connect(&m_windowSize, &QTimer::timeout, this, &TerminalSession::tellWindowSize);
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
    if (!m_windowSize.isActive())
        m_windowSize.start();
}

void TerminalSession::tellWindowSize()
{
    m_process->resize(m_screen->rows(), m_screen->columns());
}

} // namespace pelmar::app
