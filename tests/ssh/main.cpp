// Test entry point: answers askpass mode first, as the program's own entry points do, so that ssh
// can start this executable as its askpass helper; then runs the tests with a control folder of
// this process alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "core/paths/app_paths.h"
#include "ssh/askpass/askpass_client.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_master.h"
#include "tests/ssh/ssh_test_server.h"

namespace {

// Holds a connected master for the test that kills this process: prints the control path, waits.
int holdMaster(const char *knownHosts)
{
    pelmar::test::SSHTestServer server;
    if (!server.load())
        return 3;
    auto master = pelmar::SSHMaster::create(server.keyDestination(knownHosts));
    if (!master->connect(false))
        return 4;
    std::printf("%s\n", master->controlPath().c_str());
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char **argv)
{
    if (pelmar::AskpassClient::isRequested())
        return pelmar::AskpassClient::run(argc, argv);

    char folder[] = "/tmp/pelmar-ssh-test-XXXXXX";
    if (!::mkdtemp(folder))
        return 2;
    pelmar::SSHEnvironment::setControlFolder(std::string(folder));
    pelmar::AppPaths::setSupportFolderOverride(std::filesystem::path(folder) / "support");
    pelmar::SSHEnvironment::setAskpassExecutable(std::filesystem::canonical("/proc/self/exe").string());
    if (const char *knownHosts = std::getenv("PELMAR_TEST_HOLD_MASTER"))
        return holdMaster(knownHosts);

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}
