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

// The per-user folder of the control sockets and of "askpass.sock". The program sets it at start
// from its runtime folder; it must be a folder of this user that nobody else can enter.
std::string controlFolder();
void setControlFolder(std::string folder);

// "askpass.sock" in the control folder; the folder is created (mode 0700) when missing.
std::string askpassSocketPath();

// A random secret of this launch, handed to ssh's askpass helper through its environment; the
// askpass server answers only requests that carry it.
const std::string &askpassToken();

// The complete environment of an ssh child for the destination; `interactive` false marks its
// prompts as not to be put to the user. DISPLAY is only what this program inherited.
ProcessEnvironment environment(const SSHDestination &destination, bool interactive);

} // namespace SSHEnvironment

// Creates the folder and its missing parents with mode 0700; an existing folder is accepted.
bool createPrivateFolder(const std::string &path);
// True for a real folder (not a link) of this user with no access for anyone else.
bool isPrivateFolder(const std::string &path);

} // namespace pelmar
