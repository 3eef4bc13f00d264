// The ssh configuration reader on fixture files (in a home folder of the test's own) and ssh's
// effective settings, also under a $HOME that is not the account's home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths/path_text.h"
#include "core/process/process_runner.h"
#include "ssh/config/ssh_config_file.h"
#include "ssh/session/ssh_environment.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

using Entry = SSHConfigFile::Entry;
using namespace std::string_literals;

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
        // ssh ends a line at a word that begins with "#".
        {"alpha", "shared.example.com", "anna", 2201, "jump.example"},
        {"beta", "shared.example.com", "anna", 2201, "jump.example"},
        {"gamma", "gamma.example", "gamma-after-include", std::nullopt, std::nullopt},
        {"one", std::nullopt, std::nullopt, 10, std::nullopt},
        {"two", "two.example", std::nullopt, std::nullopt, std::nullopt},
        // Its HostName line is not UTF-8: that line is left out, the file read.
        {"bad", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // A tab separates patterns as a space does.
        {"tabbed", "tab.example", std::nullopt, std::nullopt, std::nullopt},
        {"pattern", "tab.example", std::nullopt, std::nullopt, std::nullopt},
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

// Hostile files: what is not a regular file of a bounded size is not read (and never blocks),
// a line of bad bytes costs that line only, and a configuration of 20,000 hosts is read whole.
TEST_F(SSHConfigFileTest, OnlyBoundedRegularFilesAreReadAndABadLineIsSkipped)
{
    const std::string ssh = m_home + "/.ssh/";
    ASSERT_EQ(::mkfifo((ssh + "fifo").c_str(), 0600), 0);
    {
        std::ofstream big(ssh + "big.conf", std::ios::binary);
        big << "Host toolarge\n";
        big << std::string(SSHConfigFile::fileSizeLimit, '#');
    }
    std::filesystem::create_directories(ssh + "folder.conf");
    std::ofstream(ssh + "hostile", std::ios::binary) << "Host first\n"
                                                        "# a comment with a bad byte \xff\xfe\n"
                                                        "  HostName first.example\n"
                                                        "Include fifo\n"
                                                        "Include /dev/zero\n"
                                                        "Include /dev/tty\n"
                                                        "Include big.conf folder.conf\n"
                                                        "Host nul\0byte\n"s
                                                        "  User \xc3\x28\n"
                                                        "  User anna\n"
                                                        "Host last\n"
                                                        "  Port 22\xe2\x82\n"
                                                        "  Port 2022\n";
    const std::vector<Entry> expected = {
        {"first", "first.example", "anna", std::nullopt, std::nullopt},
        {"last", std::nullopt, std::nullopt, 2022, std::nullopt},
    };
    EXPECT_EQ(SSHConfigFile::entries(ssh + "hostile"), expected);
    EXPECT_FALSE(SSHConfigFile::readConfigurationFile(ssh + "fifo"));
    EXPECT_FALSE(SSHConfigFile::readConfigurationFile("/dev/zero"));
    EXPECT_FALSE(SSHConfigFile::readConfigurationFile(ssh + "big.conf"));
    EXPECT_FALSE(SSHConfigFile::readConfigurationFile(ssh + "folder.conf"));
    EXPECT_EQ(SSHConfigFile::readConfigurationFile(ssh + "hostile")->substr(0, 11), "Host first\n");

    // A configuration that includes itself under other names is read once; an Include chain
    // deeper than ssh's own bound ends there.
    for (int i = 0; i < 20; ++i)
        std::ofstream(ssh + "chain" + std::to_string(i)) << "Host c" << i << "\nInclude chain" << i + 1 << "\n";
    const auto chain = SSHConfigFile::entries(ssh + "chain0");
    EXPECT_EQ(chain.size(), std::size_t(SSHConfigFile::includeDepthLimit + 1));

    std::ofstream many(ssh + "many");
    for (int i = 0; i < 20000; ++i)
        many << "Host h" << i << "\n  HostName 10.0." << i / 256 << "." << i % 256 << "\n  User u\n";
    many.close();
    const auto hosts = SSHConfigFile::entries(ssh + "many");
    ASSERT_EQ(hosts.size(), 20000u);
    EXPECT_EQ(hosts.back(), (Entry{"h19999", "10.0.78.31", "u", std::nullopt, std::nullopt}));
}

TEST_F(SSHConfigFileTest, LinesAreSplitAsSSHSplitsThem)
{
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> words;
    };
    using Words = std::vector<std::string>;
    const std::vector<Case> cases = {
        {"\"two words\" three", Words{"two words", "three"}},
        {"a\tb", Words{"a", "b"}},
        {" \t a  \t b \t", Words{"a", "b"}},
        {"pre\"fix mid\"dle", Words{"prefix middle"}},
        {"'single \"kept\"' x", Words{"single \"kept\"", "x"}},
        {"a\\ b", Words{"a b"}},
        {"a\\\tb", Words{"a\\", "b"}},
        {"\"a\\\"b\"", Words{"a\"b"}},
        {"a\\zb", Words{"a\\zb"}},
        {"\"\"", Words{""}},
        {"a # comment", Words{"a"}},
        {"a#b", Words{"a#b"}},
        {"\"open", std::nullopt},
        {"'open", std::nullopt},
        {"", Words{}},
        {std::string(SSHConfigFile::wordLimit, 'u'), Words{std::string(SSHConfigFile::wordLimit, 'u')}},
        {std::string(SSHConfigFile::wordLimit + 1, 'u'), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SSHConfigFile::words(c.text), c.words) << c.text;

    const std::string ssh = m_home + "/.ssh/";
    std::ofstream(ssh + "quoted") << "Host \"two words\" three\n  User \"the user\"\nHost a\tb\n  HostName=h.example\n"
                                  << "Host big\n  User " << std::string(10u << 20, 'u') << "\n  Port 2222\n";
    const auto hosts = SSHConfigFile::entries(ssh + "quoted");
    ASSERT_EQ(hosts.size(), 5u);
    EXPECT_EQ(hosts[0], (Entry{"two words", std::nullopt, "the user", std::nullopt, std::nullopt}));
    EXPECT_EQ(hosts[1], (Entry{"three", std::nullopt, "the user", std::nullopt, std::nullopt}));
    EXPECT_EQ(hosts[2], (Entry{"a", "h.example", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(hosts[3], (Entry{"b", "h.example", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(hosts[4], (Entry{"big", std::nullopt, std::nullopt, 2222, std::nullopt})) << "the huge value is left out";
}

// ssh itself is the oracle: a seeded generator writes User lines of quotes, blanks, backslashes
// and comment marks, and what ssh -G reads (or refuses) is what the reader must read (or leave
// out).
TEST_F(SSHConfigFileTest, UserValuesReadAsSSHReadsThem)
{
    const std::string alphabet[] = {"a", "b", " ", "\t", "\"", "'", "\\", "#", "="};
    std::mt19937 random(20261228);
    const std::string config = m_home + "/.ssh/generated";
    const std::string login = ::getpwuid(::getuid())->pw_name;
    int compared = 0;
    for (int round = 0; round < 150; ++round) {
        std::string value;
        const int length = 1 + int(random() % 8);
        for (int i = 0; i < length; ++i)
            value += alphabet[random() % std::size(alphabet)];
        std::ofstream(config, std::ios::trunc) << "Host gen\n  User " << value << "\n";
        ProcessRunOptions options;
        options.timeout = std::chrono::seconds(10);
        auto shown = ProcessRunner::run(SSHEnvironment::sshPath, {"-F", config, "-G", "gen"}, options);
        ASSERT_TRUE(shown);
        const auto hosts = SSHConfigFile::entries(config);
        ASSERT_EQ(hosts.size(), 1u);
        const std::optional<std::string> ours = hosts[0].user;
        if (shown->status != 0) {
            EXPECT_FALSE(ours) << "ssh refuses User [" << value << "], the reader took [" << ours.value_or("") << "]";
            continue;
        }
        std::string theirs;
        std::istringstream lines(shown->text());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("user "))
                theirs = line.substr(5);
        // Without a user of its own, ssh logs in as the account.
        EXPECT_EQ(ours.value_or(login), theirs) << "User [" << value << "]";
        ++compared;
    }
    EXPECT_GT(compared, 20);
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

// A $HOME that is not the account's home: ssh is made to read $HOME's configuration and known_hosts
// files, as this program does, the system-wide configuration still applies, and a UserKnownHostsFile
// of the user's own still wins.
TEST(SSHConfigFileHome, SSHReadsTheFilesOfHomeWhenItIsNotTheAccountsHome)
{
    const char *previous = std::getenv("HOME");
    const std::string previousHome = previous ? previous : "";
    const std::string home = SSHEnvironment::controlFolder() + "/other-home";
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/.ssh");
    std::ofstream(home + "/.ssh/config") << "Host own-known\n    HostName own.example\n    UserKnownHostsFile " << home
                                         << "/own_known_hosts\nHost *\n    Port 2299\n";
    // What the system-wide configuration alone gives, as ssh reads it.
    const auto systemOnly = [](const std::string &key) {
        auto output = ProcessRunner::run(SSHEnvironment::sshPath, {"-G", "-F", "/etc/ssh/ssh_config", "--", "other"},
                                         ProcessRunOptions{});
        std::vector<std::string> values;
        std::istringstream lines(output ? output->text() : std::string());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key + " ", 0) == 0)
                values.push_back(line.substr(key.size() + 1));
        return values.empty() ? std::string() : values.front();
    };

    ::setenv("HOME", home.c_str(), 1);
    const auto other = SSHConfigFile::effectiveOptions("other");
    const auto own = SSHConfigFile::effectiveOptions("own-known");
    const std::vector<std::string> options = SSHConfigFile::homeOptions();
    ::setenv("HOME", previousHome.c_str(), 1);

    EXPECT_EQ(other.at("port"), "2299");
    EXPECT_EQ(other.at("userknownhostsfile"), home + "/.ssh/known_hosts " + home + "/.ssh/known_hosts2");
    EXPECT_EQ(own.at("hostname"), "own.example");
    EXPECT_EQ(own.at("userknownhostsfile"), home + "/own_known_hosts");
    for (const char *key : {"sendenv", "hashknownhosts", "gssapiauthentication"})
        EXPECT_EQ(other.count(key) ? other.at(key) : std::string(), systemOnly(key)) << key;
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0], "-F");

    // Another user's folder as HOME (kept through sudo): ssh is left to the account's files.
    const std::string foreign = SSHEnvironment::controlFolder() + "/foreign-home";
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ::setenv("HOME", foreign.c_str(), 1);
    EXPECT_TRUE(SSHConfigFile::homeOptions().empty());
    ::setenv("HOME", previousHome.c_str(), 1);

    // HOME as the account's own: ssh is left to its own files.
    const std::optional<std::string> account = accountHomeFolder();
    ASSERT_TRUE(account);
    ::setenv("HOME", account->c_str(), 1);
    EXPECT_TRUE(SSHConfigFile::homeOptions().empty());
    ::setenv("HOME", previousHome.c_str(), 1);
}

} // namespace
} // namespace pelmar
