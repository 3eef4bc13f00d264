// The entry point of test executables that start ssh: answers askpass mode first, as the
// program's own entry points do, then runs the tests with a control folder and a support folder
// of this process alone.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/paths/app_paths.h"
#include "ssh/askpass/askpass_client.h"
#include "ssh/session/ssh_environment.h"

namespace pelmar::test {

// `folderTemplate` is a mkdtemp template ("/tmp/name-XXXXXX"); the folder is removed at the end.
inline int runTestsWithOwnFolders(int argc, char **argv, std::string folderTemplate)
{
    if (AskpassClient::isRequested())
        return AskpassClient::run(argc, argv);

    if (!::mkdtemp(folderTemplate.data()))
        return 2;
    const std::string folder = folderTemplate;
    SSHEnvironment::setControlFolder(folder);
    AppPaths::setSupportFolderOverride(std::filesystem::path(folder) / "support");
    SSHEnvironment::setAskpassExecutable(std::filesystem::canonical("/proc/self/exe").string());

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}

} // namespace pelmar::test
