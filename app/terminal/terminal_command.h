// TerminalCommand: what a terminal runs — an executable, its arguments and its environment — for
// this computer's login shell or for a server's shell through its control master.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmar {
class SSHMaster;
}

namespace pelmar::app {

struct TerminalCommand {
    std::string executable;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    bool operator==(const TerminalCommand &) const = default;
};

// The user's shell as a login shell, in the program's child environment: $SHELL when it names a
// program that runs, else the login shell of the user database, else "/bin/sh".
TerminalCommand localShellCommand();

// ssh with a terminal through the server's control master, in the master's environment; none
// when the master's destination cannot make a command line.
std::optional<TerminalCommand> sshTerminalCommand(const SSHMaster &master);

// The environment a terminal's program gets: the command's own with the terminal's type and
// colour support named, and no forced askpass (the terminal itself can prompt).
std::map<std::string, std::string> terminalEnvironment(std::map<std::string, std::string> environment);

} // namespace pelmar::app
