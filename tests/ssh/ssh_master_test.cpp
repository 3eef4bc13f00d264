// SSHMaster against the real OpenSSH server of the test services: logins through the askpass
// channel, refusals, commands, streams, tunnels and the master's end.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/paths/path_text.h"
#include "core/process/process_runner.h"
#include "core/process/process_stream.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_master.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::PromptAnswerer;
using test::SSHTestServer;
using Kind = SSHMaster::State::Kind;

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

class SSHMasterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.load());
        folder = test::freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        knownHosts = server.knownHostsCopy(folder);
    }

    // The test server's key destination with another key file.
    SSHDestination keyDestination(const std::string &key) const
    {
        SSHDestination destination = server.keyDestination(knownHosts);
        destination.options[destination.options.size() - 3] = key;
        return destination;
    }

    SSHTestServer server;
    std::string folder;
    std::string knownHosts;
};

TEST_F(SSHMasterTest, KeyLoginCarriesCommandsStreamsAndStops)
{
    PromptAnswerer answerer;
    auto master = SSHMaster::create(server.keyDestination(knownHosts));
    EXPECT_EQ(master->state(), SSHMaster::State::idle());
    EXPECT_FALSE(master->check());

    // Two callers at once share one start.
    Result<void, SSHError> first = unexpected(SSHError{"-"}), second = unexpected(SSHError{"-"});
    std::thread other([&] { second = master->connect(false); });
    first = master->connect(false);
    other.join();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(master->state(), SSHMaster::State::connected());
    EXPECT_TRUE(master->check());
    EXPECT_TRUE(answerer.requests().empty());
    EXPECT_TRUE(exists(master->controlPath()));
    EXPECT_EQ(std::filesystem::path(master->controlPath()).filename().string().size(), 35u);

    struct Case {
        std::string command;
        std::optional<std::string> input;
        int status;
        std::string stdoutText;
    };
    const Case cases[] = {
        // /bin/sh runs the command whatever the login shell; quotes survive the trip.
        {"echo \"$0\"; exit 3", std::nullopt, 3, "/bin/sh\n"},
        {"printf '%s|' 'it''s' \"a b\"", std::nullopt, 0, "its|a b|"},
        {"cat", std::string("dati\n"), 0, "dati\n"},
        {"echo out; echo err >&2; exit 1", std::nullopt, 1, "out\n"},
    };
    for (const Case &c : cases) {
        auto output = master->run(c.command, c.input, 20s);
        ASSERT_TRUE(output) << output.error().message;
        EXPECT_EQ(output->status, c.status) << c.command;
        EXPECT_EQ(output->stdoutBytes, c.stdoutText) << c.command;
    }

    auto stream = master->stream("for i in 1 2 3; do echo $i; sleep 0.1; done", ProcessInput::none());
    ASSERT_TRUE(stream) << stream.error().message;
    std::string streamed;
    for (;;) {
        auto chunk = (*stream)->next();
        ASSERT_TRUE(chunk);
        if (!*chunk)
            break;
        streamed += **chunk;
    }
    EXPECT_EQ(streamed, "1\n2\n3\n");

    auto endless = master->stream("echo started; sleep 60", ProcessInput::none());
    ASSERT_TRUE(endless);
    auto started = (*endless)->next();
    ASSERT_TRUE(started && *started);
    std::thread canceller([&] { (*endless)->cancel(); });
    auto end = (*endless)->next();
    canceller.join();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    const auto begin = std::chrono::steady_clock::now();
    auto slow = master->run("sleep 60", std::nullopt, 1s);
    ASSERT_TRUE(slow);
    EXPECT_NE(slow->status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);

    // A lost control socket means a new start without a check.
    ::unlink(master->controlPath().c_str());
    ASSERT_TRUE(master->connect(true));
    EXPECT_TRUE(master->check());

    master->disconnect();
    EXPECT_EQ(master->state(), SSHMaster::State::idle());
    EXPECT_FALSE(exists(master->controlPath()));
    EXPECT_FALSE(master->check());
}

TEST_F(SSHMasterTest, PasswordLoginThroughAskpass)
{
    PromptAnswerer answerer;
    answerer.password = server.password;
    const SSHDestination destination = server.passwordDestination(knownHosts);
    auto master = SSHMaster::create(destination);
    auto connected = master->connect(false);
    ASSERT_TRUE(connected) << connected.error().message;
    auto requests = answerer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind(), AskpassRequest::Kind::password);
    EXPECT_EQ(requests[0].hostID, destination.hostID);
    EXPECT_FALSE(requests[0].interactive);
    EXPECT_EQ(requests[0].prompt, server.user + "@" + server.host + "'s password:");

    auto output = master->run("whoami", std::nullopt, 20s);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdoutBytes, server.user + "\n");
    // Commands reuse the master's login: no further prompt.
    EXPECT_EQ(answerer.requests().size(), 1u);

    master->disconnect();
    ASSERT_TRUE(master->start(true));
    ASSERT_EQ(answerer.requests().size(), 2u);
    EXPECT_TRUE(answerer.requests()[1].interactive);
    master->disconnect();
}

TEST_F(SSHMasterTest, WrongOrRefusedPasswordFailsWithTheMappedMessage)
{
    for (const std::optional<std::string> &answer :
         {std::optional<std::string>("sbagliata"), std::optional<std::string>()}) {
        PromptAnswerer answerer;
        answerer.password = answer;
        auto master = SSHMaster::create(server.passwordDestination(knownHosts));
        auto connected = master->connect(true);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().message, "Accesso negato da " + server.user + "@" + server.host +
                                                 ": password non accettata. Controlla nome utente e password, poi "
                                                 "riprova.");
        EXPECT_EQ(master->state(), SSHMaster::State::failed(connected.error().message));
        EXPECT_EQ(answerer.requests().size(), 1u);
    }
}

TEST_F(SSHMasterTest, WrongPasswordIsNotTakenForRefusedKeys)
{
    // No agent and no key file, on the server that lists "publickey,password" and on one that
    // takes keyboard-interactive logins only: the password was refused, and no product is named.
    ASSERT_TRUE(test::hasEnv("SSH_KBD_PORT")) << "PELMAR_TEST_SSH_KBD_PORT is not set";
    for (const std::string &port : {server.port, test::env("SSH_KBD_PORT")}) {
        SCOPED_TRACE(port);
        PromptAnswerer answerer;
        answerer.password = "sbagliata";
        SSHDestination destination{Uuid::random(), server.host, server.baseOptions(knownHosts)};
        destination.options[std::find(destination.options.begin(), destination.options.end(), "-p") -
                            destination.options.begin() + 1] = port;
        destination.options.insert(destination.options.end(), {"-o", "IdentityFile=" + folder + "/no-such-key", "-o",
                                                               "NumberOfPasswordPrompts=2"});
        auto master = SSHMaster::create(destination);
        auto connected = master->connect(true);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().message, "Accesso negato da " + server.user + "@" + server.host +
                                                 ": password non accettata. Controlla nome utente e password, poi "
                                                 "riprova.");
        EXPECT_EQ(connected.error().message.find("1Password"), std::string::npos);
        EXPECT_FALSE(answerer.requests().empty());
    }
}

TEST_F(SSHMasterTest, PassphraseProtectedKey)
{
    const std::string key = folder + "/id_passphrase";
    test::runText("/usr/bin/ssh-keygen",
                  {"-q", "-t", "ed25519", "-N", "frase segreta", "-C", "pelmar-passphrase-test", "-f", key});
    std::ifstream pubFile(key + ".pub");
    std::string publicLine;
    std::getline(pubFile, publicLine);
    const std::string authorized = server.state + "/ssh/authkeys/" + server.user;
    const auto editAuthorized = [&](bool add) {
        const int lockFd = ::open(authorized.c_str(), O_RDONLY);
        ::flock(lockFd, LOCK_EX);
        std::ifstream in(authorized);
        std::string content, line;
        while (std::getline(in, line)) {
            if (line != publicLine)
                content += line + "\n";
        }
        if (add)
            content += publicLine + "\n";
        const std::string temporary = authorized + ".tmp-passphrase";
        std::ofstream(temporary) << content;
        std::filesystem::rename(temporary, authorized);
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
    };
    editAuthorized(true);

    PromptAnswerer answerer;
    answerer.passphrase = "frase segreta";
    answerer.password = "never-the-passphrase";
    SSHDestination destination{Uuid::random(), server.host, server.baseOptions(knownHosts)};
    for (const std::string &option : SSHDestination::identityOptions(key))
        destination.options.push_back(option);
    destination.options.insert(destination.options.end(), {"-o", "PasswordAuthentication=no"});
    auto master = SSHMaster::create(destination);
    auto connected = master->connect(true);
    editAuthorized(false);
    ASSERT_TRUE(connected) << connected.error().message;
    auto requests = answerer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind(), AskpassRequest::Kind::passphrase);
    EXPECT_NE(requests[0].prompt.find(key), std::string::npos);
    master->disconnect();
}

TEST_F(SSHMasterTest, RefusedKeyGivesTheKeyHint)
{
    const std::string key = folder + "/id_unknown";
    test::runText("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key});
    PromptAnswerer answerer;
    auto master = SSHMaster::create(keyDestination(key));
    auto connected = master->connect(true);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message,
              server.user + "@" + server.host + " non accetta la chiave scelta (" + abbreviatingWithTilde(key) +
                  "). Con una chiave scelta Pelmar offre solo quella, senza le chiavi dell'agente SSH: se dal "
                  "Terminale entri, togli la chiave scelta e riprova.");
}

// A private key others can read is ignored by ssh: the failure says so, with the fix.
TEST_F(SSHMasterTest, AKeyReadableByOthersIsNamedWithItsFix)
{
    const std::string key = folder + "/id_open";
    std::filesystem::copy_file(server.key, key);
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    PromptAnswerer answerer;
    auto master = SSHMaster::create(keyDestination(key));
    auto connected = master->connect(true);
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().message.find("leggibile da altri utenti"), std::string::npos)
        << connected.error().message;
    EXPECT_NE(connected.error().message.find("chmod 600 '" + key + "'"), std::string::npos)
        << connected.error().message;

    // Made private, the same key logs in.
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(master->connect(true));
    master->disconnect();
}

// The same key when the password prompt that follows is cancelled: the hint still comes first.
TEST_F(SSHMasterTest, AKeyReadableByOthersIsNamedWhenThePromptAfterItIsCancelled)
{
    const std::string key = folder + "/id_open_cancelled";
    std::filesystem::copy_file(server.key, key);
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    PromptAnswerer answerer;
    // The key, then a password prompt once ssh has ignored it.
    SSHDestination destination = keyDestination(key);
    destination.options.back() = "PasswordAuthentication=yes";
    destination.options.insert(destination.options.end(), {"-o", "NumberOfPasswordPrompts=1"});
    auto master = SSHMaster::create(destination);
    answerer.onRequest = [&](const AskpassRequest &) { master->abort("Accesso a db1 annullato."); };
    auto connected = master->connect(true);
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().message.find("chmod 600 '" + key + "'"), std::string::npos)
        << connected.error().message;
    EXPECT_NE(connected.error().message.find("Accesso a db1 annullato."), std::string::npos)
        << connected.error().message;
}

TEST_F(SSHMasterTest, ChangedHostKeyIsRefused)
{
    PromptAnswerer answerer;
    const std::string changed = server.knownHostsCopy(folder, true);
    auto master = SSHMaster::create(server.keyDestination(changed));
    auto connected = master->connect(true);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message.rfind("La chiave dell'host " + server.host + " è cambiata", 0), 0u)
        << connected.error().message;
    // The test server listens on a port other than 22: known_hosts names it "[host]:port".
    EXPECT_NE(connected.error().message.find("«ssh-keygen -R '[" + server.host + "]:" + server.port + "'»."),
              std::string::npos)
        << connected.error().message;
    EXPECT_TRUE(answerer.requests().empty());
}

TEST_F(SSHMasterTest, AbortStopsAConnectingMasterWithItsMessage)
{
    PromptAnswerer answerer;
    auto master = SSHMaster::create(server.passwordDestination(knownHosts));
    answerer.onRequest = [&](const AskpassRequest &) { master->abort("Accesso annullato."); };
    auto connected = master->connect(true);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, "Accesso annullato.");
    EXPECT_EQ(master->state(), SSHMaster::State::failed("Accesso annullato."));
    master->abort("ignored");
    EXPECT_EQ(master->state(), SSHMaster::State::failed("Accesso annullato."));
}

TEST_F(SSHMasterTest, LocalTunnelCarriesAPostgreSQLConnection)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PromptAnswerer answerer;
    auto master = SSHMaster::create(server.keyDestination(knownHosts));
    const int pgPort = test::envPort("PG_PORT");
    auto port = master->openTunnel("127.0.0.1", pgPort);
    ASSERT_TRUE(port) << port.error().message;
    EXPECT_EQ(master->forwards().at(*port),
              "127.0.0.1:" + std::to_string(*port) + ":127.0.0.1:" + std::to_string(pgPort));

    ProcessRunOptions options;
    options.environment =
        ProcessRunner::environment({{"PGPASSWORD", test::env("PASSWORD")}, {"PGCONNECT_TIMEOUT", "10"}});
    options.timeout = 30s;
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(*port) +
                                 " user=" + test::env("PG_SCRAM_USER") + " dbname=" + test::env("PG_DB");
    auto query = ProcessRunner::run("/usr/bin/psql", {"-tA", "-c", "select 40 + 2", conninfo}, options);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->stdoutBytes, "42\n") << query->stderrBytes;

    master->closeTunnel(*port);
    EXPECT_TRUE(master->forwards().empty());
    auto closed = ProcessRunner::run("/usr/bin/psql", {"-tA", "-c", "select 1", conninfo}, options);
    ASSERT_TRUE(closed);
    EXPECT_NE(closed->status, 0);
    master->closeTunnel(*port); // not open: nothing happens

    auto invalid = master->openTunnel("-oProxyCommand=x", 5432);
    ASSERT_FALSE(invalid);

    // The server's side may be an IPv6 address.
    auto ipv6 = master->openTunnel("::1", pgPort);
    ASSERT_TRUE(ipv6) << ipv6.error().message;
    EXPECT_EQ(master->forwards().at(*ipv6), "127.0.0.1:" + std::to_string(*ipv6) + ":[::1]:" + std::to_string(pgPort));
    const std::string ipv6Conninfo = "host=127.0.0.1 port=" + std::to_string(*ipv6) +
                                     " user=" + test::env("PG_SCRAM_USER") + " dbname=" + test::env("PG_DB");
    auto overIPv6 = ProcessRunner::run("/usr/bin/psql", {"-tA", "-c", "select 7", ipv6Conninfo}, options);
    ASSERT_TRUE(overIPv6);
    EXPECT_EQ(overIPv6->stdoutBytes, "7\n") << overIPv6->stderrBytes;

    // A restart closes every tunnel.
    auto again = master->openTunnel("127.0.0.1", pgPort);
    ASSERT_TRUE(again);
    ASSERT_TRUE(master->start(true));
    EXPECT_TRUE(master->forwards().empty());
    master->disconnect();
}

TEST_F(SSHMasterTest, AliasOfAConfigurationWrittenForMacOS)
{
    // UseKeychain alone, then with the user's own IgnoreUnknown list covering another option this
    // ssh does not know (with and without UseKeychain in it): that list is kept.
    const std::string host = "Host pelmar-alias\n  UseKeychain yes\n  HostName " + server.host + "\n";
    const std::string withOwn = "  PelmarUnknownOption yes\n";
    for (const std::string &text : {host, "IgnoreUnknown PelmarUnknownOption,UseKeychain\n" + host + withOwn,
                                    "IgnoreUnknown PelmarUnknownOption\n" + host + withOwn}) {
        SCOPED_TRACE(text);
        const std::string config = folder + "/config";
        std::ofstream(config) << text;
        SSHDestination destination = server.keyDestination(knownHosts);
        destination.destination = "pelmar-alias";
        destination.options[1] = config;
        auto master = SSHMaster::create(destination);
        auto connected = master->connect(false);
        ASSERT_TRUE(connected) << connected.error().message;
        auto output = master->run("echo ok", std::nullopt, 20s);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->stdoutBytes, "ok\n");
        master->disconnect();
    }
}

TEST_F(SSHMasterTest, AHomeOfItsOwnTakesTheNewHostKeyAndTheAccountsFilesStayAsTheyWere)
{
    // A destination as a saved server gives it (no -F, no known_hosts option) under a $HOME that is
    // not the account's: ssh records the new key under $HOME, where this program reads it.
    const std::optional<std::string> account = accountHomeFolder();
    ASSERT_TRUE(account);
    const std::string accountKnownHosts = *account + "/.ssh/known_hosts";
    const auto text = [](const std::string &path) -> std::optional<std::string> {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    const std::optional<std::string> before = text(accountKnownHosts);
    const std::string home = folder + "/home";
    std::filesystem::create_directories(home);
    struct Home {
        std::optional<std::string> previous;
        ~Home() { previous ? (void)::setenv("HOME", previous->c_str(), 1) : (void)::unsetenv("HOME"); }
    } restored{std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt};
    ::setenv("HOME", home.c_str(), 1);
    PromptAnswerer answerer;
    auto master = SSHMaster::create(SSHDestination{Uuid::random(),
                                                   server.host,
                                                   {"-p", server.port, "-l", server.user, "-i", server.key, "-o",
                                                    "IdentityAgent=none", "-o", "PasswordAuthentication=no"}});
    auto connected = master->connect(false);
    ASSERT_TRUE(connected) << connected.error().message;
    master->disconnect();
    const std::string recorded = test::runText(
        "/usr/bin/ssh-keygen", {"-F", "[" + server.host + "]:" + server.port, "-f", home + "/.ssh/known_hosts"});
    EXPECT_NE(recorded.find("ssh-ed25519"), std::string::npos) << recorded;
    EXPECT_EQ(text(accountKnownHosts), before);
    EXPECT_TRUE(answerer.requests().empty());
}

TEST_F(SSHMasterTest, UnsafeDestinationStartsNoSSH)
{
    SSHDestination destination = server.keyDestination(knownHosts);
    destination.destination = "-oProxyCommand=touch " + folder + "/owned";
    auto master = SSHMaster::create(destination);
    auto connected = master->connect(true);
    ASSERT_FALSE(connected);
    EXPECT_EQ(master->state().kind, Kind::failed);
    EXPECT_FALSE(exists(folder + "/owned"));
    EXPECT_FALSE(master->terminalArguments());
}

TEST_F(SSHMasterTest, MasterEndsWithTheProgram)
{
    // A copy of this executable holds a master and is then killed outright.
    ProcessEnvironment environment = ProcessRunner::environment({{"PELMAR_TEST_HOLD_MASTER", knownHosts}});
    auto holder =
        ProcessStream::start(SSHEnvironment::askpassExecutable().value(), {}, environment, ProcessInput::none());
    ASSERT_TRUE(holder);
    auto line = (*holder)->next();
    ASSERT_TRUE(line && *line) << (line ? "" : line.error().output.stderrBytes);
    const std::string controlPath = (*line)->substr(0, (*line)->find('\n'));
    ASSERT_TRUE(exists(controlPath)) << controlPath;
    (*holder)->process()->kill();
    // The master notices its program's end on its next check: under load that may take a while.
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(gone = !exists(controlPath)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone) << "the master outlived its program: " << controlPath;
    const std::filesystem::path holderFolder = std::filesystem::path(controlPath).parent_path();
    if (holderFolder.filename().string().rfind("pelmar-ssh-test-", 0) == 0)
        std::filesystem::remove_all(holderFolder);
}

TEST_F(SSHMasterTest, InteractiveCallerRetriesAfterAnAbortedQuietStart)
{
    PromptAnswerer answerer;
    answerer.password = server.password;
    auto master = SSHMaster::create(server.passwordDestination(knownHosts));
    std::atomic<bool> interactiveWaiting{false};
    answerer.onRequest = [&](const AskpassRequest &request) {
        if (request.interactive)
            return;
        // The quiet start's prompt: the interactive caller joins it, then the quiet start is refused.
        for (int i = 0; i < 100 && !interactiveWaiting; ++i)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(200ms);
        master->abort("Richiesta rifiutata.");
    };
    Result<void, SSHError> quiet = unexpected(SSHError{"-"});
    std::thread quietCaller([&] { quiet = master->connect(false); });
    while (answerer.requests().empty())
        std::this_thread::sleep_for(10ms);
    interactiveWaiting = true;
    auto interactive = master->connect(true);
    quietCaller.join();
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().message, "Richiesta rifiutata.");
    ASSERT_TRUE(interactive) << interactive.error().message;
    const auto requests = answerer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].interactive);
    EXPECT_TRUE(requests[1].interactive);
    EXPECT_EQ(master->state(), SSHMaster::State::connected());
    master->disconnect();
}

} // namespace
} // namespace pelmar
