// The test sshd of scripts/test-services as a saved server: its profile, and a master that reads
// only a copy of the test's known_hosts and the test's key, never the user's configuration.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/uuid.h"
#include "core/library/ssh_host_profile.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_master.h"
#include "tests/support/test_env.h"

namespace pelmar::test {

struct TestSSHDServer {
    SSHHostProfile host;
    std::shared_ptr<SSHMaster> master;

    // Fills host and master; false, with a failure recorded, while a variable of the server is
    // missing.
    bool load()
    {
        if (!hasEveryEnv({"SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_KEY", "SSH_KNOWN_HOSTS"}))
            return false;
        // The control folder is made as the program makes it (private to its owner): one made here
        // with the default mode would be found open to others and emptied by another test's start.
        const auto control = SSHEnvironment::prepareControlFolder();
        if (!control) {
            ADD_FAILURE() << control.error().message;
            return false;
        }
        const std::string folder = *control + "/known-" + std::to_string(::getpid());
        std::filesystem::create_directories(folder);
        const std::string knownHosts = folder + "/known_hosts";
        std::filesystem::copy_file(env("SSH_KNOWN_HOSTS"), knownHosts,
                                   std::filesystem::copy_options::overwrite_existing);
        host.id = Uuid::random();
        host.name = "Test sshd";
        host.hostname = env("SSH_HOST");
        host.port = envPort("SSH_PORT");
        host.username = env("SSH_USER");
        SSHDestination destination{host.id,
                                   env("SSH_HOST"),
                                   {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o",
                                    "GlobalKnownHostsFile=/dev/null", "-o", "IdentityAgent=none", "-p", env("SSH_PORT"),
                                    "-l", env("SSH_USER"), "-i", env("SSH_KEY"), "-o", "PasswordAuthentication=no"}};
        master = SSHMaster::create(destination);
        return true;
    }
};

} // namespace pelmar::test
