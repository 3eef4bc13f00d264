// The askpass channel: this test executable serves as the helper (its main answers askpass mode),
// talking to a real AskpassServer over its Unix socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/process/process_runner.h"
#include "ssh/askpass/askpass_server.h"
#include "ssh/askpass/socket_io.h"
#include "ssh/askpass/unix_socket_address.h"
#include "ssh/session/ssh_environment.h"
#include "tests/support/wait_until.h"

namespace pelmar {
namespace {

using Kind = AskpassRequest::Kind;

// Exercises the password prompt channel from both ends. Most server tests start an AskpassServer
// on a socket with a recording handler, send it requests through the helper process, a raw socket
// or a small Python client, and compare the reply with what the handler saw. A refused request
// must leave the record empty as well as get no answer. The last two tests need no socket: they
// check how request bytes are parsed and how the prompt text decides the kind of question. Sender
// and server share the launch token from SSHEnvironment.
struct Recorder {
    // Guards the record inside the handler, which the server may run on another thread. The tests
    // read the fields without it, at points where the exchange is over.
    std::mutex mutex;
    std::vector<AskpassRequest> requests;
    // An empty optional stands for a refusal, which is different from an empty string: that is a
    // valid answer.
    std::optional<std::string> answer = std::string("segreto");

    // The returned function keeps a pointer to this object, so the recorder must outlive the
    // server. The tests declare it first, which makes it the last to be destroyed.
    AskpassServer::Handler handler()
    {
        return [this](const AskpassRequest &request) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            return answer;
        };
    }
};

// Tests pass different names, so one test's socket can't get in the way of another's.
std::string socketPathFor(const std::string &name)
{
    return SSHEnvironment::controlFolder() + "/" + name + ".sock";
}

// Starts the askpass executable as ssh would and waits for it. The defaults describe a valid
// request and `extra` is applied last, so a case can replace any of them. A failed launch is
// recorded and gives an empty output, so the caller's checks still run.
ProcessOutput runHelper(const std::string &socket, const std::vector<std::string> &arguments,
                        ProcessEnvironment extra = {})
{
    ProcessEnvironment environment = ProcessRunner::environment({});
    environment["PELMAR_ASKPASS"] = "1";
    environment["PELMAR_ASKPASS_SOCKET"] = socket;
    environment["PELMAR_ASKPASS_TOKEN"] = SSHEnvironment::askpassToken();
    for (const auto &[name, value] : extra) {
        // This marker removes the variable, which lets a case tell a missing value from an empty
        // one.
        if (value == "<unset>")
            environment.erase(name);
        else
            environment[name] = value;
    }
    ProcessRunOptions options;
    options.environment = environment;
    // A helper that never gets its reply ends as a test failure instead of hanging the run.
    options.timeout = std::chrono::seconds(20);
    auto output = ProcessRunner::run(SSHEnvironment::askpassExecutable().value(), arguments, options);
    EXPECT_TRUE(output);
    return output ? *output : ProcessOutput{};
}

TEST(Askpass, RoundTripCarriesPromptHostAndModeAndPrintsTheAnswer)
{
    Recorder recorder;
    const std::string socket = socketPathFor("roundtrip");
    AskpassServer server(socket, recorder.handler());
    ASSERT_TRUE(server.start());
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    // Only the owning user may connect. The peer test further down loosens this on purpose.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string host = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
    struct Case {
        std::vector<std::string> arguments;
        ProcessEnvironment extra;
        std::optional<std::string> answer;
        std::string expectedPrompt;
        bool expectedInteractive;
        bool expectedHost;
        int expectedStatus;
        std::string expectedStdout;
    };
    // The prompt is the arguments joined by a space, with line feeds turned into spaces and the
    // ends trimmed, because the wire format gives it one line. Only the value "1" for the quiet
    // variable makes a request non-interactive; "0" and "true" don't. An empty answer still counts
    // as success and prints a bare line feed, a line feed inside an answer survives, and a refusal
    // prints nothing with status 1.
    const Case cases[] = {
        {{"anna@srv's password: "},
         {{"PELMAR_ASKPASS_HOST", host}},
         "pw",
         "anna@srv's password:",
         true,
         true,
         0,
         "pw\n"},
        {{"two", "words"},
         {{"PELMAR_ASKPASS_HOST", host}, {"PELMAR_ASKPASS_QUIET", "1"}},
         "x",
         "two words",
         false,
         true,
         0,
         "x\n"},
        {{"line one\nline two"}, {{"PELMAR_ASKPASS_QUIET", "0"}}, "", "line one line two", true, false, 0, "\n"},
        {{}, {{"PELMAR_ASKPASS_QUIET", "true"}}, std::string("a\nb"), "", true, false, 0, "a\nb\n"},
        {{"  spaced  "}, {}, std::nullopt, "spaced", true, false, 1, ""},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so the count of 1 below belongs to this run alone. The helper
        // exits after the exchange, so the record can be read without the lock.
        recorder.requests.clear();
        recorder.answer = c.answer;
        const ProcessOutput output = runHelper(socket, c.arguments, c.extra);
        EXPECT_EQ(output.status, c.expectedStatus) << c.expectedPrompt;
        EXPECT_EQ(output.stdoutBytes, c.expectedStdout) << c.expectedPrompt;
        ASSERT_EQ(recorder.requests.size(), 1u) << c.expectedPrompt;
        const AskpassRequest &request = recorder.requests[0];
        EXPECT_EQ(request.prompt, c.expectedPrompt);
        EXPECT_EQ(request.interactive, c.expectedInteractive) << c.expectedPrompt;
        EXPECT_EQ(request.hostID.has_value(), c.expectedHost) << c.expectedPrompt;
        if (c.expectedHost) {
            EXPECT_EQ(request.hostID->lowercaseText(), host);
        }
    }

    // Stopping also removes the socket file. A helper started afterwards has nobody to ask and
    // must fail with status 1 instead of waiting.
    server.stop();
    EXPECT_NE(::access(socket.c_str(), F_OK), 0);
    recorder.requests.clear();
    EXPECT_EQ(runHelper(socket, {"password:"}).status, 1);
    EXPECT_TRUE(recorder.requests.empty());
}

// Returns a connected descriptor that the caller must close, or -1 after recording a failure.
int connectTo(const std::string &socket)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = unixSocketAddress(socket);
    EXPECT_TRUE(address);
    // The order matters: the address is dereferenced only once the checks before it have passed.
    if (fd < 0 || !address || ::connect(fd, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0) {
        ADD_FAILURE() << "connect " << socket;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Blocks until the server closes its end, so it can also serve to wait for a time-out.
std::string replyOf(int fd)
{
    std::string reply;
    (void)readToEnd(fd, reply);
    return reply;
}

// Linux keeps one entry per live thread in this folder, so counting them needs no help from the
// server.
std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(Askpass, DropsAnUnfinishedRequestAndCapsTheConnections)
{
    Recorder recorder;
    const std::string socket = socketPathFor("bounded");
    // The last argument is the time a connection gets to finish its request, kept short here so
    // that the test doesn't wait long.
    AskpassServer server(socket, recorder.handler(), std::nullopt, std::chrono::milliseconds(400));
    ASSERT_TRUE(server.start());

    // A whole request with the right token whose sender never ends it: refused at the time-out,
    // the handler never asked.
    const int stalled = connectTo(socket);
    ASSERT_GE(stalled, 0);
    // The four lines are host (empty here), prompt, mode and token. What is missing is the end of
    // the stream, since the sending side is left open.
    ASSERT_TRUE(sendAll(stalled, "\nanna@srv's password:\ninteractive\n" + SSHEnvironment::askpassToken() + "\n"));
    // Returns once the server gives up on the request. "0" is the reply for a refusal.
    EXPECT_EQ(replyOf(stalled), "0\n");
    ::close(stalled);
    // The token was right, so it is the unfinished request that kept the handler from being
    // called.
    EXPECT_TRUE(recorder.requests.empty());

    // A flood of silent connections holds at most the cap of threads; the rest are closed at once.
    const std::size_t before = threadCount();
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i)
        flood.push_back(connectTo(socket));
    // The server has taken the whole flood once all but the held ones read as closed.
    const auto closedByNow = [&] {
        std::size_t closed = 0;
        for (int fd : flood) {
            pollfd entry{fd, POLLIN, 0};
            if (fd >= 0 && ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLIN | POLLHUP)) != 0)
                ++closed;
        }
        return closed;
    };
    // The subtraction is unsigned, so the flood must stay larger than the cap; with a cap above
    // 200 it would wrap to a huge number.
    EXPECT_TRUE(test::waitUntil([&] { return closedByNow() >= flood.size() - AskpassServer::maxConnections; }));
    EXPECT_LE(threadCount(), before + AskpassServer::maxConnections);
    std::size_t closedAtOnce = 0;
    for (int fd : flood) {
        pollfd entry{fd, POLLIN, 0};
        // An empty reply tells the connections dropped over the cap from a request that timed out,
        // which gets "0". The poll comes first so that replyOf isn't called on a connection still
        // held open.
        if (fd >= 0 && ::poll(&entry, 1, 0) == 1 && replyOf(fd).empty())
            ++closedAtOnce;
    }
    EXPECT_GE(closedAtOnce, flood.size() - AskpassServer::maxConnections);
    for (int fd : flood)
        if (fd >= 0)
            ::close(fd);

    // Once the held ones ended the helper is served again.
    EXPECT_TRUE(test::waitUntil([&] { return threadCount() <= before; })) << "the held connections' threads end";
    const ProcessOutput output = runHelper(socket, {"anna@srv's password:"});
    EXPECT_EQ(output.stdoutBytes, "segreto\n");
    // The handler has seen the helper's request alone, so neither the stalled request nor the
    // flood reached it.
    EXPECT_EQ(recorder.requests.size(), 1u);
    server.stop();
}

TEST(Askpass, RefusesRequestsWithoutTheLaunchToken)
{
    Recorder recorder;
    const std::string socket = socketPathFor("token");
    AskpassServer server(socket, recorder.handler());
    ASSERT_TRUE(server.start());
    // Same length as the real token and different in the first character alone, so a check of the
    // length or of the tail would let it through. The choice between 'x' and 'y' makes sure that
    // the character does change.
    std::string altered = SSHEnvironment::askpassToken();
    altered[0] = altered[0] == 'x' ? 'y' : 'x';
    for (const std::string &token : std::vector<std::string>{"<unset>", "", "0123", altered}) {
        const ProcessOutput output = runHelper(socket, {"anna@srv's password:"}, {{"PELMAR_ASKPASS_TOKEN", token}});
        EXPECT_EQ(output.status, 1) << token;
        EXPECT_EQ(output.stdoutBytes, "") << token;
    }
    // Checked once after all four attempts: none of them may have reached the handler, even
    // briefly.
    EXPECT_TRUE(recorder.requests.empty());
}

TEST(Askpass, RefusesAPeerOfAnotherUser)
{
    // A socket that the other user may reach, so that only the peer check stands in the way.
    char folder[] = "/tmp/pelmar-askpass-peer-XXXXXX";
    // mkdtemp creates the folder for its owner alone, so the mode is widened next; otherwise the
    // other user would fail on the path and never meet the peer check.
    ASSERT_TRUE(::mkdtemp(folder));
    ::chmod(folder, 0755);
    const std::string socket = std::string(folder) + "/a.sock";
    Recorder recorder;
    AskpassServer server(socket, recorder.handler());
    // The start must come before the socket's mode is widened, as it creates the file with access
    // for the owner only.
    ASSERT_TRUE(server.start());
    ::chmod(socket.c_str(), 0666);

    // The backslashes are doubled so that Python, not C++, turns them into line feeds: a real one
    // would break the bytes literal in the script below.
    const std::string request = "\\n"
                                "anna@srv's password:\\n"
                                "interactive\\n" +
                                SSHEnvironment::askpassToken() + "\\n";
    // Shutting down the sending side marks the end of the request while the reply can still be
    // read. The script prints the raw reply, so the wire format shows without the helper's
    // handling.
    const std::string client = "import socket,sys\n"
                               "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
                               "s.connect(sys.argv[1])\n"
                               "s.sendall(b\"" +
                               request +
                               "\")\n"
                               "s.shutdown(socket.SHUT_WR)\n"
                               "data=b''\n"
                               "while True:\n"
                               "    chunk=s.recv(4096)\n"
                               "    if not chunk: break\n"
                               "    data+=chunk\n"
                               "sys.stdout.write(data.decode())\n";
    // Runs the same client either directly or through setpriv, which drops to another user and
    // group first. Switching users that way needs root.
    const auto ask = [&](bool asNobody) {
        std::vector<std::string> arguments;
        std::string program = "/usr/bin/python3";
        if (asNobody) {
            program = "/usr/bin/setpriv";
            arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "/usr/bin/python3"};
        }
        arguments.insert(arguments.end(), {"-c", client, socket});
        auto output = ProcessRunner::run(program, arguments);
        EXPECT_TRUE(output);
        return output ? *output : ProcessOutput{};
    };
    const ProcessOutput other = ask(true);
    // Status 0 proves that the client did connect and read a reply, so the "0" is the server's
    // refusal and not a failed connection.
    EXPECT_EQ(other.status, 0) << other.stderrBytes;
    EXPECT_EQ(other.stdoutBytes, "0\n");
    EXPECT_TRUE(recorder.requests.empty());
    // The same request from this user is answered, so the refusal above came from the peer check.
    const ProcessOutput own = ask(false);
    // A granted reply is "1", a line feed and the answer with nothing after it. The line feed seen
    // in the helper's output is added by the helper.
    EXPECT_EQ(own.stdoutBytes, "1\nsegreto");
    EXPECT_EQ(recorder.requests.size(), 1u);
    server.stop();
    std::filesystem::remove_all(folder);
}

TEST(Askpass, StartReplacesAStaleSocketFileAndFailsWhereItCannotBind)
{
    const std::string socket = socketPathFor("stale");
    // An ordinary file at the path is enough to make a bind fail, so the start has to clear it
    // away first.
    std::ofstream(socket) << "left over";
    Recorder recorder;
    AskpassServer server(socket, recorder.handler());
    ASSERT_TRUE(server.start());
    EXPECT_EQ(runHelper(socket, {"anna@srv's password:"}).stdoutBytes, "segreto\n");

    // The parent folder doesn't exist, so no socket can be created there. The failure has to come
    // back as an error with the text for the user, and the server must not report that it is
    // listening.
    AskpassServer nowhere("/nonexistent-folder/askpass.sock", recorder.handler());
    auto failed = nowhere.start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Impossibile preparare la richiesta password per SSH.");
    EXPECT_FALSE(nowhere.isListening());
}

TEST(AskpassRequest, ParsesTheWireFormat)
{
    struct Case {
        std::string bytes;
        bool hasHost;
        std::string prompt;
        bool interactive;
    };
    // Missing lines leave defaults: no host, an empty prompt, interactive. Hosts are accepted in
    // either letter case but not after a space, and a bad host doesn't stop the rest from being
    // read. The mode must be exactly "quiet", so "Quiet" and "quiet " stay interactive. In the
    // case with the pair, a line ending there would leave the third line empty and the request
    // interactive; instead "quiet" is the third line and the prompt is trimmed.
    const Case cases[] = {
        {"", false, "", true},
        {"only one line", false, "", true},
        // A carriage return and line feed pair does not end a line.
        {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789\n  Password:\r\n\nquiet\n", true, "Password:", false},
        {"0a1b2c3d-4e5f-6789-abcd-ef0123456789\nPassword:\nquiet\n", true, "Password:", false},
        {"x\np\nQuiet\n", false, "p", true},
        {"x\np\nquiet \n", false, "p", true},
        {" 0a1b2c3d-4e5f-6789-abcd-ef0123456789\np\n", false, "p", true},
    };
    for (const Case &c : cases) {
        // Starts at the opposite of the expected value, so parse has to write it. None of these
        // inputs has a fourth line, so no token can match.
        bool tokenMatches = true;
        const AskpassRequest request = AskpassRequest::parse(c.bytes, "tok", tokenMatches);
        EXPECT_EQ(request.hostID.has_value(), c.hasHost) << c.bytes;
        EXPECT_EQ(request.prompt, c.prompt) << c.bytes;
        EXPECT_EQ(request.interactive, c.interactive) << c.bytes;
        EXPECT_FALSE(tokenMatches) << c.bytes;
    }
    bool tokenMatches = false;
    // The token is compared on its own: it matches although "h" is not a valid host.
    AskpassRequest::parse("h\np\nquiet\ntok\n", "tok", tokenMatches);
    EXPECT_TRUE(tokenMatches);
}

TEST(AskpassRequest, KindComesFromOpenSSHsOwnPrompts)
{
    struct Case {
        std::string prompt;
        Kind kind;
        bool echoes = false; // only ssh's own host-key question shows what is typed
    };
    // The shape of the prompt decides, not a word somewhere in it: a key file named password.key
    // still asks for a passphrase, and a host named otp-host still asks for a password. A text
    // that starts with a user and host in brackets can at most become a one-time code, even when
    // it imitates one of ssh's own questions.
    const Case cases[] = {
        {"Enter passphrase for key '/home/anna/.ssh/id_ed25519':", Kind::passphrase},
        {"Enter passphrase for key '/home/anna/password.key':", Kind::passphrase},
        {"anna@db.example.com's password:", Kind::password},
        {"anna@otp-host's password:", Kind::password},
        {"The authenticity of host '[h]:22 ([127.0.0.1]:22)' can't be established.\nED25519 key fingerprint is "
         "SHA256:abc.\nAre you sure you want to continue connecting (yes/no/[fingerprint])?",
         Kind::confirmation, true},
        // Keyboard-interactive texts come from the server: never a password or a passphrase.
        {"(anna@srv) Password:", Kind::other},
        {"(anna@srv) Enter passphrase for key '/home/anna/.ssh/id_ed25519':", Kind::other},
        {"(anna@srv) Are you sure you want to continue connecting (yes/no)?", Kind::other},
        {"(anna@srv) Verification code:", Kind::otp},
        {"(anna@srv) One-time password:", Kind::otp},
        {"(anna@srv) Enter your OTP:", Kind::otp},
        // A FIDO key's PIN and anything unknown may be secret too.
        {"Enter PIN for ED25519-SK key /home/anna/.ssh/id_ed25519_sk:", Kind::other},
        {"Enter PIN for security key:", Kind::other},
        {"Enter token:", Kind::other},
        {"", Kind::other},
    };
    for (const Case &c : cases) {
        // Only the prompt is set, so both answers come from its text and not from the host or the
        // mode.
        AskpassRequest request;
        request.prompt = c.prompt;
        EXPECT_EQ(request.kind(), c.kind) << c.prompt;
        EXPECT_EQ(request.echoesAnswer(), c.echoes) << c.prompt;
    }
}

} // namespace
} // namespace pelmar
