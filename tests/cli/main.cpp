// Test entry point: answers askpass mode first, as the program's own entry points do, then runs
// the tests with a control folder and a support folder of this process alone.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "core/paths/app_paths.h"
#include "ssh/askpass/askpass_client.h"
#include "ssh/session/ssh_environment.h"

int main(int argc, char **argv)
{
    if (pelmar::AskpassClient::isRequested())
        return pelmar::AskpassClient::run(argc, argv);

    char folder[] = "/tmp/pelmar-cli-control-XXXXXX";
    if (!::mkdtemp(folder))
        return 2;
    pelmar::SSHEnvironment::setControlFolder(std::string(folder));
    pelmar::AppPaths::setSupportFolderOverride(std::filesystem::path(folder) / "support");
    pelmar::SSHEnvironment::setAskpassExecutable(std::filesystem::canonical("/proc/self/exe").string());

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}
