// Agent keys: the listing parser, key files for stored public-key lines, and a real ssh-agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/paths/app_paths.h"
#include "core/paths/path_text.h"
#include "core/process/process_runner.h"
#include "core/process/process_stream.h"
#include "ssh/agent/agent_keys.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_master.h"
#include "tests/ssh/ssh_test_server.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Key = AgentKeys::Key;

// Checks how agent keys travel from text to an SSH login. The first test turns listing lines into
// keys, the second turns a stored identity value into the path of a key file, and the last one
// joins both against a running ssh-agent and a test server. The key-file test expects that nothing
// has created the keys folder before it. The agent test sets SSH_AUTH_SOCK for the whole process
// and removes it again at its end.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compares whole keys, so the original line, the type and the name are all checked, including that
// the line is kept unchanged.
TEST(AgentKeys, ParsesListingLines)
{
    struct Case {
        std::string line;
        std::optional<Key> key;
    };
    // The type loses a leading "ssh-", also after "sk-", and is put in capitals. The name is
    // everything after the key body, inner spaces included, and falls back to the type when there
    // is no comment. Extra spaces before the key body are skipped, while of two spaces before the
    // comment the second stays in the name. A type alone, a signature algorithm name and the
    // agent's own message are not keys.
    const Case cases[] = {
        {"ssh-ed25519 AAAAC3 anna@laptop", Key{"ssh-ed25519 AAAAC3 anna@laptop", "ED25519", "anna@laptop"}},
        {"ssh-ed25519 AAAAC3", Key{"ssh-ed25519 AAAAC3", "ED25519", "ED25519"}},
        {"ecdsa-sha2-nistp256 AAAAE2 k", Key{"ecdsa-sha2-nistp256 AAAAE2 k", "ECDSA-SHA2-NISTP256", "k"}},
        {"sk-ssh-ed25519@openssh.com AAAAG yubi",
         Key{"sk-ssh-ed25519@openssh.com AAAAG yubi", "SK-ED25519@OPENSSH.COM", "yubi"}},
        {"ssh-rsa AAAAB3 work key (1Password)",
         Key{"ssh-rsa AAAAB3 work key (1Password)", "RSA", "work key (1Password)"}},
        {"ssh-ed25519  AAAAC3 c", Key{"ssh-ed25519  AAAAC3 c", "ED25519", "c"}},
        {"ssh-ed25519 AAAAC3  c", Key{"ssh-ed25519 AAAAC3  c", "ED25519", " c"}},
        {"rsa-sha2-512 AAAAB3 x", std::nullopt},
        {"The agent has no identities.", std::nullopt},
        {"ssh-ed25519", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Key::fromLine(c.line), c.key) << c.line;
    // Blank lines and lines that are not keys are dropped without ending the parse, and the
    // carriage return doesn't become part of the name "one".
    const auto keys = AgentKeys::parse("ssh-ed25519 A one\r\n\nnot a key\nssh-rsa B two\n");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].name, "one");
    EXPECT_EQ(keys[1].name, "two");
}

TEST(AgentKeys, IdentityValuesBecomeKeyFilePaths)
{
    // Pins the hash itself, because the file names of stored keys are built from it: another hash
    // would give the same key a new file.
    EXPECT_EQ(AgentKeys::fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(AgentKeys::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);

    // A value that is not a key line is taken as a path. A leading "~/" is expanded, a relative
    // path stays as it is, and neither creates the keys folder, which the last check here
    // confirms.
    const std::string home = homeFolder();
    EXPECT_EQ(AgentKeys::identityFilePath("~/.ssh/id_ed25519"), home + "/.ssh/id_ed25519");
    EXPECT_EQ(AgentKeys::identityFilePath("keys/id"), "keys/id");
    EXPECT_FALSE(std::filesystem::exists(AgentKeys::keysFolder()));

    const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey anna@laptop";
    const std::string path = AgentKeys::identityFilePath(line);
    // The file name is the hash in hexadecimal of the type and key body alone, without the
    // comment. The file content, however, is the full line with a line feed.
    char expectedName[32];
    std::snprintf(expectedName, sizeof expectedName, "%llx.pub",
                  static_cast<unsigned long long>(AgentKeys::fnv1a64("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey")));
    EXPECT_EQ(path, AgentKeys::keysFolder() + "/" + expectedName);
    EXPECT_EQ(readFile(path), line + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(AgentKeys::keysFolder().c_str(), &info), 0);
    // Nobody but the owner may list or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The same key with another comment: same file, the line used last.
    const std::string renamed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey  work laptop";
    EXPECT_EQ(AgentKeys::identityFilePath(renamed), path);
    EXPECT_EQ(readFile(path), renamed + "\n");
    ::stat(path.c_str(), &info);
    // A call with an unchanged line must leave the file untouched. The pause is there so that a
    // rewrite would get a different modification time and show up in the comparison below.
    const auto written = info.st_mtim;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(AgentKeys::identityFilePath(renamed), path);
    ::stat(path.c_str(), &info);
    EXPECT_EQ(info.st_mtim.tv_nsec, written.tv_nsec);
}

TEST(AgentKeys, ListsTheKeysOfARealAgentAndLogsInWithOne)
{
    test::SSHTestServer server;
    ASSERT_TRUE(server.load());
    const std::string folder = test::freshFolder("agent");
    const std::string socket = folder + "/agent.sock";
    // -D keeps the agent in the foreground, so the process held here is the agent itself and can
    // be terminated at the end; otherwise it would fork away. -a fixes the socket path in advance.
    auto agent = ProcessStream::start("/usr/bin/ssh-agent", {"-D", "-a", socket}, std::nullopt, ProcessInput::none());
    ASSERT_TRUE(agent);
    // The agent creates its socket some time after it starts, so this waits for the file for up to
    // 5 seconds (100 times 50 ms).
    for (int i = 0; i < 100 && ::access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(50ms);
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);

    EXPECT_TRUE(AgentKeys::list().empty()); // no identities: ssh-add exits 1
    ProcessRunOptions options;
    // The child gets the socket through its own environment, while AgentKeys::list() depends on
    // the variable set for this process.
    options.environment = ProcessRunner::environment({{"SSH_AUTH_SOCK", socket}});
    auto added = ProcessRunner::run("/usr/bin/ssh-add", {"-q", server.key}, options);
    ASSERT_TRUE(added && added->status == 0) << (added ? added->stderrBytes : "");

    const auto keys = AgentKeys::list();
    ASSERT_EQ(keys.size(), 1u);
    // The name is the comment stored in the test client's key, carried through ssh-add and the
    // agent's listing.
    EXPECT_EQ(keys[0].type, "ED25519");
    EXPECT_EQ(keys[0].name, "pelmar-test-client");

    // The agent key as a server's identity: ssh offers only the agent key matching the file.
    test::PromptAnswerer answerer;
    const std::string knownHosts = server.knownHostsCopy(folder);
    // The empty configuration file shuts out the user's own settings, the known-hosts copy avoids
    // a host-key question, and without password authentication the login can't succeed by a
    // password in place of the key.
    SSHDestination destination{Uuid::random(),
                               server.host,
                               {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o",
                                "PasswordAuthentication=no", "-p", server.port, "-l", server.user}};
    // The path leads to a file with the public half only. The private key stays in the agent, and
    // ssh uses the file to pick the matching one.
    for (const std::string &option : SSHDestination::identityOptions(AgentKeys::identityFilePath(keys[0].line)))
        destination.options.push_back(option);
    // With this option ssh doesn't go on to offer other keys held by the agent.
    EXPECT_EQ(destination.options[destination.options.size() - 1], "IdentitiesOnly=yes");
    auto master = SSHMaster::create(destination);
    auto connected = master->connect(false);
    EXPECT_TRUE(connected) << connected.error().message;
    master->disconnect();

    ::unsetenv("SSH_AUTH_SOCK");
    // The agent is still running at this point, so the empty list comes from the missing variable
    // alone.
    EXPECT_TRUE(AgentKeys::list().empty());
    (*agent)->terminate();
}

} // namespace
} // namespace pelmar
