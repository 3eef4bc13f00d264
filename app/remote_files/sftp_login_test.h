// The "Prova SFTP" check of an SFTP login: the channel through the login's control master, the
// start folder resolved and listed; the outcome names the user, the folder and how many visible
// items it holds. Blocking: run it off the GUI thread.
#pragma once

#include <optional>

#include "app/connection_editor/connection_editor_model.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar {
class SSHManager;
}

namespace pelmar::app {

TestState runSFTPLoginTest(SSHManager &manager, const SSHHostProfile &host, const std::optional<SSHFileAccess> &access);

} // namespace pelmar::app
