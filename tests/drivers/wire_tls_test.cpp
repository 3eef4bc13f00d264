// TLS upgrades: certificate checks against `openssl s_server` with a throwaway CA, and the server
// name, the framed handshake, unclean ends and certificate files against in-process peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "drivers/connect/network_errors.h"
#include "drivers/wire/wire_connection.h"
#include "wire_peer.h"
#include "wire_test_pki.h"

// Drives the client's TLS upgrade over real loopback connections and checks both outcomes: a
// working echo, or the error and the advice derived from it. Certificate checks run against a
// spawned openssl process; cases that need control over single bytes or the way a connection ends
// use a script on a peer's thread. A script's results are read after joining that thread or under
// a mutex. A plain upgrade can succeed before the handshake has failed, so those tests look for
// the error in the later send and reads too, while the framed upgrade reports a failed handshake
// itself.
extern char **environ;

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using wire_test::ScriptedPeer;
using wire_test::TestPKI;

// `openssl s_server` in its line-reversing mode on a free loopback port.
class OpenSSLServer {
public:
    // Starts the process, then probes the port until a connection succeeds. A failed start leaves
    // the pid at -1 and skips the probing, so callers have to check ready().
    explicit OpenSSLServer(std::vector<std::string> arguments) : m_port(wire_test::unusedPort())
    {
        std::vector<std::string> command{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port),
                                         "-rev",    "-quiet"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // The pointers lead into the strings of command, which must therefore stay unchanged until
        // the spawn; the list ends with a null pointer, as the call requires.
        std::vector<char *> argv;
        for (std::string &argument : command)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The three standard streams go to /dev/null, so the server neither waits on the test's
        // input nor mixes its output into the test log.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, "openssl", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Ready once it accepts; the probe connection is dropped by the server and forgotten.
        for (int i = 0; i < 250 && m_pid > 0; ++i) {
            // A new socket for each attempt, since one whose connect failed is not reliably usable
            // again.
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(m_port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
            ::close(fd);
            if (up) {
                m_ready = true;
                break;
            }
            // 250 attempts with 20 ms between them give the server about five seconds to start.
            std::this_thread::sleep_for(20ms);
        }
    }
    ~OpenSSLServer()
    {
        // The check matters: kill with -1 would signal every process the user may reach. waitpid
        // then collects the ended child so that it does not stay behind as a zombie.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    int port() const { return m_port; }
    bool ready() const { return m_ready; }

private:
    int m_port;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// One echo round trip through a fresh TLS connection; the error's text when any step fails.
std::optional<WireError> roundTrip(const std::string &host, int port, const TLSOptions &options)
{
    auto opened = WireConnection::open(WireEndpoint::tcp(host, port), 5s);
    if (!opened.hasValue())
        return opened.error();
    WireConnection &wire = *opened.value();
    // An absolute point in time, set once for the upgrade, the send and the read together, not
    // renewed for each step.
    wire.setDeadline(WireConnection::Clock::now() + 5s);
    if (auto upgraded = wire.startTLS(options); !upgraded.hasValue())
        return upgraded.error();
    EXPECT_TRUE(wire.isTLS());
    // The server reverses line by line, so the newline is needed for a reply; it stays at the end,
    // giving the five bytes "gnip\n".
    if (auto sent = wire.send(std::string_view("ping\n")); !sent.hasValue())
        return sent.error();
    // A rejected certificate may surface here, because startTLS and send can return before the
    // handshake is decided.
    if (auto filled = wire.fillBuffer(5); !filled.hasValue()) {
        // Once the pipeline failed, every later read fails the same way and requests are refused.
        auto again = wire.fillBuffer(5);
        EXPECT_FALSE(again.hasValue());
        if (!again.hasValue()) {
            EXPECT_EQ(again.error(), filled.error());
        }
        // The callback would yield 1 if its result came through, so a missing value shows that the
        // request was refused.
        auto refused = wire.request([] { return Result<int, WireError>(1); });
        EXPECT_FALSE(refused.hasValue());
        if (!refused.hasValue()) {
            EXPECT_TRUE(refused.error().isConnectionClosed());
        }
        return filled.error();
    }
    auto view = wire.buffer().readableView();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(view.data()), view.size()), "gnip\n");
    return std::nullopt;
}

TEST(WireTLS, CertificateChecksAgainstOpenSSLServer)
{
    // Declared ahead of the servers and so destroyed after them, which keeps the certificate
    // folder in place while they run.
    TestPKI pki;
    TestPKI otherPKI;
    pki.issue("good", {"localhost", {"localhost"}, {"127.0.0.1"}});
    pki.issue("nameonly", {"localhost", {"localhost"}, {}});
    pki.issue("other", {"other.example", {"other.example"}, {}});
    // Valid from ten days ago until yesterday. Name and address are right, so the date is the one
    // reason to refuse it.
    pki.issue("expired", {"localhost", {"localhost"}, {"127.0.0.1"}, -10, -1});
    pki.issue("client", {"pelmar client", {}, {}});

    auto serve = [&](const std::string &name, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"-cert", pki.path(name + ".crt"), "-key", pki.path(name + ".key")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<OpenSSLServer>(arguments);
    };
    auto good = serve("good");
    auto nameOnly = serve("nameonly");
    auto other = serve("other");
    auto expired = serve("expired");
    // -Verify makes a client certificate compulsory, and the CA file is what the server checks it
    // against.
    auto wantsClient = serve("good", {"-Verify", "1", "-CAfile", pki.caFile()});
    for (auto *server : {good.get(), nameOnly.get(), other.get(), expired.get(), wantsClient.get()})
        ASSERT_TRUE(server->ready()) << "openssl s_server did not start";

    // The fields are client certificate, client key and CA file, in that order.
    const TLSFiles ca{std::nullopt, std::nullopt, pki.caFile()};
    const TLSFiles foreignCA{std::nullopt, std::nullopt, otherPKI.caFile()};
    const TLSFiles client{pki.path("client.crt"), pki.path("client.key"), pki.caFile()};
    using V = TLSVerification;
    struct Case {
        const char *name;
        OpenSSLServer *server;
        std::string host;
        TLSOptions options;
        const char *failure; // part of the failure's text; nullptr: the round trip works
    };
    const std::vector<Case> cases{
        {"good name", good.get(), "localhost", {V::full, ca, {}}, nullptr},
        {"good address", good.get(), "127.0.0.1", {V::full, ca, {}}, nullptr},
        {"address not in certificate", nameOnly.get(), "127.0.0.1", {V::full, ca, {}}, "IP address mismatch"},
        {"tunnel keeps the real name", nameOnly.get(), "127.0.0.1", {V::full, ca, "localhost"}, nullptr},
        {"wrong name", other.get(), "localhost", {V::full, ca, {}}, "hostname mismatch"},
        {"wrong name unchecked", other.get(), "localhost", {V::none, std::nullopt, {}}, nullptr},
        {"wrong name, chain only", other.get(), "localhost", {V::chain, ca, {}}, nullptr},
        {"expired", expired.get(), "localhost", {V::full, ca, {}}, "certificate has expired"},
        {"expired, chain only", expired.get(), "localhost", {V::chain, ca, {}}, "certificate has expired"},
        {"expired unchecked", expired.get(), "localhost", {V::none, std::nullopt, {}}, nullptr},
        {"CA file trusted alone", good.get(), "localhost", {V::chain, foreignCA, {}}, "certificate verify failed"},
        {"not among the system's roots",
         good.get(),
         "localhost",
         {V::full, std::nullopt, {}},
         "certificate verify failed"},
        {"client certificate missing", wantsClient.get(), "localhost", {V::full, ca, {}}, "alert"},
        {"client certificate given", wantsClient.get(), "localhost", {V::full, client, {}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<WireError> failure = roundTrip(c.host, c.server->port(), c.options);
        if (!c.failure) {
            // The message is built just when the expectation fails, that is, when there is a
            // failure to read it from.
            EXPECT_FALSE(failure) << errorMessage(*failure);
            continue;
        }
        ASSERT_TRUE(failure);
        // Looks for a fragment, since the rest of the text may vary. The next check is separate:
        // whatever the detail, the advice for the user is the same.
        EXPECT_NE(errorMessage(*failure).find(c.failure), std::string::npos) << errorMessage(*failure);
        EXPECT_EQ(NetworkErrors::message(*failure), NetworkErrors::tlsFailed) << errorMessage(*failure);
    }
}

TEST(WireTLS, ModesChooseTheVerification)
{
    const TLSFiles withCA{std::nullopt, std::nullopt, "/ca.pem"};
    const TLSFiles clientOnly{"/c.pem", "/k.pem", std::nullopt};
    struct Case {
        TLSMode mode;
        std::optional<TLSFiles> files;
        TLSVerification expected;
    };
    // required checks the chain once a CA file is given, and a client certificate alone does not
    // bring that about. preferred stays without checks even with a CA file, and verifyFull is full
    // with or without one.
    const std::vector<Case> cases{
        {TLSMode::disabled, std::nullopt, TLSVerification::none},
        {TLSMode::preferred, withCA, TLSVerification::none},
        {TLSMode::required, std::nullopt, TLSVerification::none},
        {TLSMode::required, clientOnly, TLSVerification::none},
        {TLSMode::required, withCA, TLSVerification::chain},
        {TLSMode::verifyFull, std::nullopt, TLSVerification::full},
        {TLSMode::verifyFull, withCA, TLSVerification::full},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tlsVerification(c.mode, c.files), c.expected) << static_cast<int>(c.mode);
}

TEST(WireTLS, CertificateFilesAreCheckedBeforeAnyTLSByte)
{
    TestPKI pki;
    pki.issue("client", {"pelmar client", {}, {}});
    pki.issue("second", {"second", {}, {}});
    const std::string garbage = pki.path("garbage.pem");
    // The markers are well-formed and the body is not, so the failure comes from parsing. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // read.
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    struct Case {
        const char *name;
        TLSFiles files;
        const char *text; // nullptr: accepted
    };
    // Stands for the start of the message. It must outlive the table, whose rows keep pointers
    // into it.
    const std::string pemPrefix = "Impossibile leggere i file del certificato (PEM): ";
    const std::vector<Case> cases{
        {"certificate without key",
         {pki.path("client.crt"), std::nullopt, std::nullopt},
         "Manca la chiave privata del certificato client."},
        {"key alone is ignored", {std::nullopt, pki.path("client.key"), std::nullopt}, nullptr},
        {"CA alone", {std::nullopt, std::nullopt, pki.caFile()}, nullptr},
        {"certificate and key", {pki.path("client.crt"), pki.path("client.key"), pki.caFile()}, nullptr},
        {"missing CA file", {std::nullopt, std::nullopt, pki.path("none.pem")}, pemPrefix.c_str()},
        {"malformed certificate", {garbage, pki.path("client.key"), std::nullopt}, pemPrefix.c_str()},
        {"key of another certificate",
         {pki.path("client.crt"), pki.path("second.key"), std::nullopt},
         pemPrefix.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto context = tlsConfiguration(TLSVerification::full, c.files);
        // Acceptance must match the table both ways: a context for rows without a text, an error
        // for the others.
        EXPECT_EQ(context.hasValue(), c.text == nullptr);
        if (!context.hasValue() && c.text) {
            EXPECT_EQ(context.error().kind(), ConnectionError::Kind::tlsFiles);
            // rfind with position 0 can match at the very start and nowhere else, so this is a
            // "begins with" test.
            EXPECT_EQ(errorMessage(context.error()).rfind(c.text, 0), 0u) << errorMessage(context.error());
        }
    }

    // Through the upgrade: the failure comes first and the connection stays as it was.
    std::string received;
    // Declared after the string its script writes to, so on an early return the peer's destructor
    // joins the thread while that string still exists.
    auto peer = ScriptedPeer::tcp();
    peer.serve([&](int fd) { received = wire_test::receiveUntilIdle(fd, 10000); }); // until the client closes
    auto opened = WireConnection::open(WireEndpoint::tcp("127.0.0.1", peer.port()), 5s);
    ASSERT_TRUE(opened.hasValue());
    // A certificate without its key: the upgrade must fail on the files before a client hello goes
    // out.
    auto upgraded = opened.value()->startTLS({TLSVerification::full, TLSFiles{pki.path("client.crt"), {}, {}}, {}});
    ASSERT_FALSE(upgraded.hasValue());
    EXPECT_EQ(errorMessage(upgraded.error()), "Manca la chiave privata del certificato client.");
    EXPECT_TRUE(opened.value()->isUsable());
    EXPECT_FALSE(opened.value()->isTLS());
    // Closing ends the script's receive at once instead of after its ten idle seconds. The join
    // then makes the received text complete and readable from this thread.
    opened.value()->close();
    peer.join();
    // Nothing arrived, so the refusal happened before the first TLS byte.
    EXPECT_EQ(received, "");
}

// An in-process TLS server on the accepted descriptor, noting the server name it was sent.
struct InProcessTLSServer {
    TestPKI pki;
    std::shared_ptr<SSL_CTX> context{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
    // Guards serverNames: the callback adds to it on the peer's thread while the test reads and
    // clears it on its own.
    std::mutex mutex;
    std::vector<std::string> serverNames; // "" when none was sent

    InProcessTLSServer()
    {
        pki.issue("server", {"localhost", {"localhost"}, {"127.0.0.1"}});
        SSL_CTX_use_certificate_file(context.get(), pki.path("server.crt").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context.get(), pki.path("server.key").c_str(), SSL_FILETYPE_PEM);
        // The unary plus turns the lambda into the plain function pointer OpenSSL expects. It can
        // capture nothing, so the object arrives through the argument set below.
        SSL_CTX_set_tlsext_servername_callback(
            context.get(), +[](SSL *ssl, int *, void *arg) {
                auto *self = static_cast<InProcessTLSServer *>(arg);
                const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                std::lock_guard lock(self->mutex);
                self->serverNames.push_back(name ? name : "");
                // Goes on with the handshake whatever the name was; the test judges the name
                // afterwards.
                return SSL_TLSEXT_ERR_OK;
            });
        // The context keeps this address, so the object must stay where it is and outlive the
        // handshakes.
        SSL_CTX_set_tlsext_servername_arg(context.get(), this);
    }

    // Handshake, echo one read back, then end with or without close_notify.
    void serveEcho(int fd, bool closeNotify)
    {
        SSL *ssl = SSL_new(context.get());
        // SSL_free does not close a descriptor attached this way, which leaves closing to serve.
        SSL_set_fd(ssl, fd);
        // After a failed handshake there is nothing to echo, and the function goes straight to the
        // cleanup.
        if (SSL_accept(ssl) == 1) {
            char bytes[256];
            const int n = SSL_read(ssl, bytes, sizeof bytes);
            if (n > 0)
                SSL_write(ssl, bytes, n);
            // Sends close_notify. Without it the client sees the TCP connection end in the middle
            // of a TLS session, which is the unclean case.
            if (closeNotify)
                SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
};

TEST(WireTLS, ServerNameIndicationFollowsTheHostRule)
{
    // Declared before the peers, so their destructors join the threads using it before it goes
    // away.
    InProcessTLSServer server;
    struct Case {
        const char *name;
        WireEndpoint endpoint;
        std::optional<std::string> serverName;
        std::string sent;
    };
    auto peer4 = ScriptedPeer::tcp(false);
    auto peer6 = ScriptedPeer::tcp(true);
    // The process id keeps test runs in parallel from sharing one socket path.
    const std::string socketPath = "/tmp/pelmar-wire-sni-" + std::to_string(getpid()) + ".sock";
    auto peerUnix = ScriptedPeer::unixSocket(socketPath);
    // The server name extension carries host names and no literal addresses, so the two literals
    // and the unix socket send none. In the tunnel row the name given in the options is sent
    // although the connection goes to 127.0.0.1.
    const std::vector<std::pair<Case, ScriptedPeer *>> cases{
        {{"host name", WireEndpoint::tcp("localhost", peer4.port()), {}, "localhost"}, &peer4},
        {{"IPv4 literal", WireEndpoint::tcp("127.0.0.1", peer4.port()), {}, ""}, &peer4},
        {{"IPv6 literal", WireEndpoint::tcp("::1", peer6.port()), {}, ""}, &peer6},
        {{"tunnel", WireEndpoint::tcp("127.0.0.1", peer4.port()), "localhost", "localhost"}, &peer4},
        {{"unix socket", WireEndpoint::unixSocket(socketPath), {}, ""}, &peerUnix},
    };
    for (const auto &[c, peer] : cases) {
        SCOPED_TRACE(c.name);
        peer->serve([&](int fd) { server.serveEcho(fd, true); });
        auto opened = WireConnection::open(c.endpoint, 5s);
        ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
        WireConnection &wire = *opened.value();
        wire.setDeadline(WireConnection::Clock::now() + 5s);
        ASSERT_TRUE(wire.startTLS({TLSVerification::none, std::nullopt, c.serverName}).hasValue());
        ASSERT_TRUE(wire.send(std::string_view("hi")).hasValue());
        ASSERT_TRUE(wire.fillBuffer(2).hasValue());
        // The orderly TLS end reads as a closed connection.
        wire.buffer().skip(2);
        // The two echoed bytes are skipped first, so this read has to go back to the connection,
        // where it meets the server's close_notify.
        auto end = wire.fillBuffer(1);
        ASSERT_FALSE(end.hasValue());
        EXPECT_TRUE(end.error().isConnectionClosed()) << errorMessage(end.error());
        // Waits for the script to finish with the server before its record is read and the next
        // case calls serve.
        peer->join();
        std::lock_guard lock(server.mutex);
        ASSERT_FALSE(server.serverNames.empty());
        EXPECT_EQ(server.serverNames.back(), c.sent);
        // Emptied so that a handshake without a callback in the next case cannot pass on this
        // case's name.
        server.serverNames.clear();
    }
}

TEST(WireTLS, FailedAndCutOffHandshakesGiveTheirAdvice)
{
    InProcessTLSServer server;
    struct Case {
        const char *name;
        std::function<void(int)> script;
        std::optional<std::string> advice;
        bool timesOut = false;
    };
    const std::vector<Case> cases{
        {"server does not speak TLS",
         [](int fd) {
             wire_test::receiveExactly(fd, 1); // the client hello has begun
             // Takes in the rest of the client hello. Closing a socket with unread bytes can send
             // a reset, and the client would then see a different error.
             wire_test::receiveUntilIdle(fd, 100);
             wire_test::sendAll(fd, "HTTP/1.0 400 Bad Request\r\n\r\n");
             // Leaves the connection open for up to 300 ms of silence, so the client reads the
             // plain-text answer before the close.
             wire_test::receiveUntilIdle(fd, 300);
         },
         NetworkErrors::tlsFailed},
        {"dropped without closing TLS", [&](int fd) { server.serveEcho(fd, false); }, NetworkErrors::closedAtOnce},
        {"closed during the handshake",
         [](int fd) {
             wire_test::receiveExactly(fd, 1);
             // Empties the socket before the script ends, so the client meets an orderly close and
             // not a reset.
             wire_test::receiveUntilIdle(fd, 100);
         },
         NetworkErrors::closedAtOnce},
        {"silent after the client hello", [](int fd) { wire_test::receiveUntilIdle(fd, 1500); },
         NetworkErrors::noAnswerInTime, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = ScriptedPeer::tcp();
        // The peer takes its own copy of the script and accepts in the background while the client
        // connects.
        peer.serve(c.script);
        auto opened = WireConnection::open(WireEndpoint::tcp("127.0.0.1", peer.port()), 5s);
        ASSERT_TRUE(opened.hasValue());
        WireConnection &wire = *opened.value();
        const auto started = std::chrono::steady_clock::now();
        // Shorter than the silent peer's 1500 ms, so in that case the deadline passes well before
        // the peer closes.
        wire.setDeadline(WireConnection::Clock::now() + 400ms);
        // Expected to succeed even though no handshake here or its ending is clean; the error has
        // to come from the steps below.
        ASSERT_TRUE(wire.startTLS({}).hasValue());
        std::optional<WireError> failure;
        if (auto sent = wire.send(std::string_view("hi")); !sent.hasValue())
            failure = sent.error();
        // The echo is two bytes, so asking for three makes the read go on to the connection's end.
        // A second round follows if the first returned a value.
        for (int i = 0; i < 2 && !failure; ++i) {
            if (auto filled = wire.fillBuffer(3); !filled.hasValue())
                failure = filled.error();
        }
        ASSERT_TRUE(failure);
        // A silent peer ends at the deadline: the reader's own time-out or the handshake's.
        const bool readTimedOut =
            failure->connectionError() && failure->connectionError()->kind() == ConnectionError::Kind::timeout;
        // A time-out from the reader is matched to the advice directly, other errors go through
        // the message lookup. Both results are optionals, so a missing advice would show as a
        // mismatch.
        EXPECT_EQ(readTimedOut ? std::optional<std::string>(NetworkErrors::noAnswerInTime)
                               : NetworkErrors::message(*failure),
                  c.advice)
            << errorMessage(*failure);
        if (c.timesOut) {
            // 1200 ms lies between the 400 ms deadline and the peer's 1500 ms, so passing shows
            // that the deadline ended the wait.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
        }
        peer.join();
    }
}

// A toy engine framing: a two-byte big-endian length before each payload.
class LengthFraming : public WireFraming {
public:
    // Splits at 60,000 bytes because a two-byte length reaches no further than 65,535. A payload
    // of 100,000 becomes frames of 60,000 (EA 60) and 40,000 (9C 40). An empty payload gives no
    // frame at all.
    std::vector<std::uint8_t> wrap(std::span<const std::uint8_t> payload) override
    {
        std::vector<std::uint8_t> out;
        for (std::size_t at = 0; at < payload.size(); at += 60'000) {
            const std::size_t n = std::min<std::size_t>(60'000, payload.size() - at);
            out.push_back(static_cast<std::uint8_t>(n >> 8));
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                       payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        return out;
    }
    // Appends the content of the complete frames to payload and keeps the rest for the next call,
    // since a read may end anywhere. After 00 03 61 62 nothing is delivered; one more byte
    // completes the frame of three.
    void unwrap(std::span<const std::uint8_t> received, std::vector<std::uint8_t> &payload) override
    {
        m_pending.insert(m_pending.end(), received.begin(), received.end());
        std::size_t at = 0;
        while (m_pending.size() - at >= 2) {
            // Widened before the shift and joined high byte first: 01 02 gives 258.
            const std::size_t n = (std::size_t(m_pending[at]) << 8) | m_pending[at + 1];
            // The loop condition guarantees the two length bytes, so the subtraction cannot wrap
            // below zero.
            if (m_pending.size() - at - 2 < n)
                break;
            payload.insert(payload.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(at + 2),
                           m_pending.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
            at += 2 + n;
        }
        // Removes the frames already delivered in one go; an incomplete one moves to the front.
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Hands over the bytes not yet used as a frame and leaves the buffer empty, so they cannot be
    // delivered twice.
    std::vector<std::uint8_t> takePending() override { return std::exchange(m_pending, {}); }

private:
    std::vector<std::uint8_t> m_pending;
};

TEST(WireTLS, FramedHandshakeThenPlainRecords)
{
    InProcessTLSServer server;
    // Both flags are written by the script through references, so they are declared before the
    // peer whose thread uses them.
    std::uint8_t firstRawByte = 0;
    bool framedHandshake = true;
    auto peer = ScriptedPeer::tcp();
    peer.serve([&](int fd) {
        SSL *ssl = SSL_new(server.context.get());
        // With memory BIOs OpenSSL does not touch the socket. The script carries the bytes itself
        // and can add or leave out the framing on the way.
        BIO *input = BIO_new(BIO_s_mem());
        BIO *output = BIO_new(BIO_s_mem());
        // The SSL object takes over both BIOs, so the SSL_free at the end releases them too.
        SSL_set_bio(ssl, input, output);
        SSL_set_accept_state(ssl);
        LengthFraming framing;
        // Sends whatever OpenSSL has produced so far, wrapped or as it is, and does nothing when
        // there is no output.
        auto flush = [&](bool framed) {
            std::vector<std::uint8_t> bytes(BIO_ctrl_pending(output));
            if (bytes.empty())
                return;
            BIO_read(output, bytes.data(), static_cast<int>(bytes.size()));
            if (framed)
                bytes = framing.wrap(bytes);
            wire_test::sendAll(fd, std::string(bytes.begin(), bytes.end()));
        };
        char chunk[16384];
        while (SSL_do_handshake(ssl) != 1) {
            // The answer has to go out before the blocking receive; otherwise client and server
            // would wait for each other.
            flush(true);
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // The connection ended before the handshake did. The flag also keeps the echo loop
                // below from starting.
                framedHandshake = false;
                break;
            }
            std::vector<std::uint8_t> payload;
            framing.unwrap({reinterpret_cast<std::uint8_t *>(chunk), static_cast<std::size_t>(n)}, payload);
            BIO_write(input, payload.data(), static_cast<int>(payload.size()));
        }
        // What the call that completed the handshake left behind, such as TLS 1.3 session tickets,
        // already goes out without framing.
        flush(false);
        // From here on the client's bytes are TLS records without the framing; some may already
        // sit in the framing's buffer.
        std::vector<std::uint8_t> raw = framing.takePending();
        char plain[256];
        int got = -1;
        while (framedHandshake) {
            if (!raw.empty()) {
                // Zero means that nothing has been seen yet, so the first byte is kept and later
                // chunks do not replace it.
                if (firstRawByte == 0)
                    firstRawByte = raw.front();
                BIO_write(input, raw.data(), static_cast<int>(raw.size()));
                raw.clear();
            }
            got = SSL_read(ssl, plain, sizeof plain);
            // WANT_READ means the memory BIO holds no complete record yet, and more must come from
            // the socket. Data or another error ends the loop.
            if (got > 0 || SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ)
                break;
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            raw.assign(chunk, chunk + n);
        }
        if (got > 0)
            SSL_write(ssl, plain, got);
        flush(false);
        // Holds the connection open until the client closes or 300 ms pass quietly, so the echo
        // can arrive before serve closes it.
        wire_test::receiveUntilIdle(fd, 300);
        SSL_free(ssl);
    });
    auto opened = WireConnection::open(WireEndpoint::tcp("127.0.0.1", peer.port()), 5s);
    ASSERT_TRUE(opened.hasValue());
    WireConnection &wire = *opened.value();
    wire.setDeadline(WireConnection::Clock::now() + 5s);
    const TLSFiles ca{std::nullopt, std::nullopt, server.pki.caFile()};
    // Full verification against the test CA, with the name given because the connection goes to an
    // address. The client gets a framing object of its own from the factory; the script's one
    // keeps separate pending bytes.
    auto upgraded =
        wire.startFramedTLS({TLSVerification::full, ca, "localhost"}, [] { return std::make_unique<LengthFraming>(); });
    ASSERT_TRUE(upgraded.hasValue()) << errorMessage(upgraded.error());
    EXPECT_TRUE(wire.isTLS());
    ASSERT_TRUE(wire.send(std::string_view("login")).hasValue());
    ASSERT_TRUE(wire.fillBuffer(5).hasValue());
    auto view = wire.buffer().readableView();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(view.data()), view.size()), "login");
    // The script's thread must have ended before the two flags it wrote are read.
    peer.join();
    EXPECT_TRUE(framedHandshake);
    EXPECT_EQ(firstRawByte, 0x17); // an application-data record
    std::lock_guard lock(server.mutex);
    // Exactly one handshake took place, and the name from the options was sent inside the framing.
    EXPECT_EQ(server.serverNames, (std::vector<std::string>{"localhost"}));
}

TEST(WireTLS, FramedHandshakeOnAClosingPeerFailsWithConnectionClosed)
{
    auto peer = ScriptedPeer::tcp();
    // Reads the client hello, answers nothing, and lets the connection close after 100 ms of
    // silence.
    peer.serve([](int fd) { wire_test::receiveUntilIdle(fd, 100); });
    auto opened = WireConnection::open(WireEndpoint::tcp("127.0.0.1", peer.port()), 5s);
    ASSERT_TRUE(opened.hasValue());
    auto upgraded = opened.value()->startFramedTLS({}, [] { return std::make_unique<LengthFraming>(); });
    // The framed upgrade itself reports the lost connection, unlike the plain one, whose error may
    // wait for a later read.
    ASSERT_FALSE(upgraded.hasValue());
    EXPECT_TRUE(upgraded.error().isConnectionClosed()) << errorMessage(upgraded.error());
    EXPECT_FALSE(opened.value()->isTLS());
}

} // namespace
} // namespace pelmar
