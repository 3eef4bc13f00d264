// The ssh configuration reader on fixture files (in a home folder of the test's own) and ssh's
// effective settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ssh/config/ssh_config_file.h"
#include "ssh/session/ssh_environment.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

using Entry = SSHConfigFile::Entry;

class SSHConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *previous = std::getenv("HOME");
        m_previousHome = previous ? previous : "";
        m_home = SSHEnvironment::controlFolder() + "/home-config";
        std::filesystem::remove_all(m_home);
        std::filesystem::create_directories(m_home);
        std::filesystem::copy(test::sourceDir() + "/tests/ssh/fixtures/ssh_config", m_home + "/.ssh",
                              std::filesystem::copy_options::recursive);
        ::setenv("HOME", m_home.c_str(), 1);
    }
    void TearDown() override { ::setenv("HOME", m_previousHome.c_str(), 1); }

    std::string m_home;
    std::string m_previousHome;
};

TEST_F(SSHConfigFileTest, ReadsHostBlocksIncludesAndSkipsMatch)
{
    EXPECT_EQ(SSHConfigFile::defaultPath(), m_home + "/.ssh/config");
    const std::vector<Entry> expected = {
        {"alpha", "shared.example.com", "anna", 2201, "jump.example # not a comment"},
        {"beta", "shared.example.com", "anna", 2201, "jump.example # not a comment"},
        {"gamma", "gamma.example", "gamma-after-include", std::nullopt, std::nullopt},
        {"one", std::nullopt, std::nullopt, 10, std::nullopt},
        {"two", "two.example", std::nullopt, std::nullopt, std::nullopt},
        {"tabbed\tpattern", "tab.example", std::nullopt, std::nullopt, std::nullopt},
        {"delta", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(SSHConfigFile::entries(SSHConfigFile::defaultPath()), expected);
    EXPECT_TRUE(SSHConfigFile::entries(m_home + "/.ssh/missing-config").empty());
}

TEST_F(SSHConfigFileTest, IncludeWordsAreGlobbedUnderTheSSHFolder)
{
    const std::string ssh = m_home + "/.ssh/";
    EXPECT_EQ(SSHConfigFile::includePaths("conf.d/*.conf"),
              (std::vector<std::string>{ssh + "conf.d/10-first.conf", ssh + "conf.d/20-second.conf",
                                        ssh + "conf.d/30-not-utf8.conf"}));
    EXPECT_EQ(SSHConfigFile::includePaths("~/.ssh/config"), std::vector<std::string>{ssh + "config"});
    EXPECT_TRUE(SSHConfigFile::includePaths("conf.d/none-*.conf").empty());
    EXPECT_TRUE(SSHConfigFile::includePaths("/nonexistent/file").empty());
    EXPECT_EQ(SSHConfigFile::standardisedPath("~/.ssh//./conf.d/../config/"), ssh + "config");
}

TEST(SSHConfigFileEffective, AsksSSHItself)
{
    // The user's own configuration is read (never written) here.
    const auto options = SSHConfigFile::effectiveOptions("pelmar-config-test-alias");
    EXPECT_EQ(options.at("hostname"), "pelmar-config-test-alias");
    EXPECT_TRUE(options.contains("port"));
    EXPECT_TRUE(options.contains("user"));
    EXPECT_TRUE(SSHConfigFile::effectiveOptions("-oProxyCommand=x").empty());
    EXPECT_TRUE(SSHConfigFile::effectiveOptions("").empty());
}

} // namespace
} // namespace pelmar
