// The "Prova SFTP" check of an SFTP login: the channel through a master of the test's own (made
// by SSHManager::testMaster for the login: a live login of the server proves nothing and is left
// alone), the start folder resolved and listed; the outcome names the user, the folder and how
// many visible items it holds. The master is disconnected when the check ends. Blocking: run it
// off the GUI thread.
#pragma once

#include <memory>
#include <optional>

#include "app/kit/test_state.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar {
class SSHMaster;
}

namespace pelmar::app {

TestState runSFTPLoginTest(const std::shared_ptr<SSHMaster> &master, const SSHHostProfile &host,
                           const std::optional<SSHFileAccess> &access);

} // namespace pelmar::app
