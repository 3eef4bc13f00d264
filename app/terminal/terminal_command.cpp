// The commands a terminal runs.
#include "app/terminal/terminal_command.h"

#include <cstdlib>
#include <unistd.h>

#include "core/paths/path_text.h"
#include "core/process/process_runner.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_master.h"

namespace pelmar::app {

TerminalCommand localShellCommand()
{
    // A shell that is not there would end every session at once: each candidate must run.
    const auto runs = [](const std::string &path) {
        // The path must be absolute because execve does not search PATH.
        return !path.empty() && path.front() == '/' && ::access(path.c_str(), X_OK) == 0;
    };
    // getenv returns null for an unset variable, which a std::string cannot be built from.
    const char *variable = std::getenv("SHELL");
    std::string shell = variable ? variable : "";
    if (!runs(shell))
        shell = accountLoginShell().value_or(std::string());
    if (!runs(shell))
        shell = "/bin/sh";
    return {shell, {"-l"}, ProcessRunner::environment({})};
}

std::optional<TerminalCommand> sshTerminalCommand(const SSHMaster &master)
{
    // The arguments come as a result that may hold an error; the error itself is not passed on.
    auto arguments = master.terminalArguments();
    if (!arguments)
        return std::nullopt;
    return TerminalCommand{SSHEnvironment::sshPath, std::move(arguments).value(), master.environment()};
}

std::map<std::string, std::string> terminalEnvironment(std::map<std::string, std::string> environment)
{
    // The map is a copy, so the caller's stays as it was. Values already set for these two names
    // are replaced; other entries pass through.
    environment["TERM"] = "xterm-256color";
    environment["COLORTERM"] = "truecolor";
    environment.erase("SSH_ASKPASS_REQUIRE");
    return environment;
}

} // namespace pelmar::app
