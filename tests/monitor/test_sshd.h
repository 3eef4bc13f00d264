// The test sshd as a saved server for the monitor's tests.
#pragma once

#include "ssh/session/ssh_manager.h"
#include "tests/support/test_sshd_server.h"

namespace pelmar {

// The test sshd as a saved server, with its master pinned in `manager`.
struct TestServer : test::TestSSHDServer {
    SSHManager manager;

    bool load()
    {
        if (!TestSSHDServer::load())
            return false;
        manager.pin(master, host.id);
        return true;
    }
    ~TestServer()
    {
        if (master)
            master->disconnect();
    }
};

} // namespace pelmar
