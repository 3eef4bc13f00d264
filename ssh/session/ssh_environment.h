// SSHEnvironment: the ssh executable, the askpass helper's program, socket and token, the control
// folder, and the whole environment of every ssh child.
#pragma once

#include <optional>
#include <string>

#include "core/process/child_process.h"
#include "ssh/session/ssh_destination.h"

namespace pelmar {

namespace SSHEnvironment {

inline constexpr const char *sshPath = "/usr/bin/ssh";

// The program ssh starts as its askpass helper (this program's own executable). Set once at
// start, before the askpass server and any ssh run; absent means ssh cannot ask for anything.
std::optional<std::string> askpassExecutable();
void setAskpassExecutable(std::optional<std::string> path);

// The per-user folder of the control sockets and of "askpass.sock": AppPaths' control folder,
// unless another one is set (tests give each process its own).
std::string controlFolder();
void setControlFolder(std::optional<std::string> folder);
// Makes the control folder a private folder of this user; the error says why it cannot be used.
Result<std::string, SSHError> prepareControlFolder();

// "askpass.sock" in the control folder, which is prepared first (a failure is left to the bind).
std::string askpassSocketPath();

// A random secret of this launch, handed to ssh's askpass helper through its environment; the
// askpass server answers only requests that carry it.
const std::string &askpassToken();

// The complete environment of an ssh child for the destination; `interactive` false marks its
// prompts as not to be put to the user. DISPLAY is only what this program inherited.
ProcessEnvironment environment(const SSHDestination &destination, bool interactive);

} // namespace SSHEnvironment

} // namespace pelmar
