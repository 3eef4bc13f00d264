// The MongoDB session against what the test peer cannot give: a TLS server that asks for a client
// certificate and answers with recorded replies (X.509 login, server errors), and the TLS
// "preferred" fallback against the plain test peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "drivers/mongo/mongo_session.h"
#include "tests/drivers/wire_peer.h"
#include "tests/drivers/wire_test_pki.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

// Parses JSON into a BsonDocument. Invalid text fails the running test and gives an empty
// document, so the caller can go on without a null check.
BsonDocument json(const std::string &text)
{
    bson_error_t error;
    bson_t *doc = bson_new_from_json(reinterpret_cast<const uint8_t *>(text.data()), ssize_t(text.size()), &error);
    EXPECT_NE(doc, nullptr) << text << ": " << error.message;
    if (!doc)
        return BsonDocument();
    BsonDocument out(doc);
    bson_destroy(doc);
    return out;
}

// Gives the text form that the expected commands are written in. libbson allocates the string, so
// it is released with bson_free; a failed conversion gives an empty text.
std::string relaxed(const bson_t &doc)
{
    char *text = bson_as_relaxed_extended_json(&doc, nullptr);
    std::string out = text ? text : "";
    bson_free(text);
    return out;
}

// Packs the value least significant byte first, as the wire protocol wants it; int32At is the
// reverse.
std::string int32Bytes(int32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[std::size_t(i)] = char((uint32_t(value) >> (8 * i)) & 0xff);
    return out;
}

// Reads four bytes starting at the given offset. It checks no bounds, so callers make sure that at
// + 4 lies within the string.
int32_t int32At(const std::string &bytes, std::size_t at)
{
    uint32_t value = 0;
    // Each char goes through uint8_t first. Where char is signed, a byte such as ff would
    // otherwise widen to a negative number and set all the higher bits.
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(uint8_t(bytes[at + std::size_t(i)])) << (8 * i);
    return int32_t(value);
}

// A MongoDB server over TLS that demands a client certificate of its CA (or, without a PKI, plain
// TCP), speaks the legacy hello (OP_QUERY) and OP_MSG, and answers each command with the reply the
// test recorded for its name. It hangs up on a message it does not know, which is how a TLS hello
// reads to it.
class RecordedMongo {
public:
    // One received command: name is its first key, and database comes from "$db" or, for OP_QUERY,
    // from the collection name.
    struct Command {
        std::string name;
        std::string database;
        std::string text; // relaxed Extended JSON, without "$db" and the session fields
    };

    // A null pki leaves m_context null, and that is what makes every connection plain TCP. Replies
    // are looked up by command name.
    RecordedMongo(const wire_test::TestPKI *pki, std::map<std::string, std::string> replies)
        : m_peer(wire_test::ScriptedPeer::tcp()), m_replies(std::move(replies))
    {
        // TLS is set up before the thread starts, because the accepting thread reads m_context
        // without a lock.
        if (pki)
            setUpTLS(*pki);
        m_thread = std::thread([this] { acceptLoop(); });
    }
    RecordedMongo(const wire_test::TestPKI &pki, std::map<std::string, std::string> replies)
        : RecordedMongo(&pki, std::move(replies))
    {
    }
    // The order matters: the flag ends the loops, the join waits for the accepting thread, which
    // itself joins the connection threads, and only then can the context they use be freed.
    ~RecordedMongo()
    {
        m_stop = true;
        m_thread.join();
        if (m_context)
            SSL_CTX_free(m_context);
    }

    int port() const { return m_peer.port(); }
    // Counts accepted TCP connections, including those whose TLS handshake fails afterwards. This
    // is how the tests see whether a second attempt was made.
    int connections() const { return m_connections; }
    // Returns a copy taken under the lock, since connection threads may still be appending.
    std::vector<Command> commands()
    {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

private:
    // A null ssl means the connection is plain and fd is read directly; with TLS, fd is still
    // needed for closing.
    struct Link {
        SSL *ssl = nullptr;
        int fd = -1;
    };

    void setUpTLS(const wire_test::TestPKI &pki)
    {
        m_context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(m_context, pki.path("server.crt").c_str());
        SSL_CTX_use_PrivateKey_file(m_context, pki.path("server.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(m_context, pki.caFile().c_str(), nullptr);
        // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
        // makes the handshake fail for it.
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }

    // Runs on m_thread until the stop flag is set. It is the only code that touches m_served, so
    // that vector needs no lock.
    void acceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_peer.listener(), POLLIN, 0};
            // Waits at most 50 ms at a time, so the loop sees the stop flag even when nobody
            // connects.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept(m_peer.listener(), nullptr, nullptr);
            if (fd < 0)
                continue;
            // A 200 ms receive timeout. Without it a thread blocked on an idle session would never
            // look at m_stop, and the destructor would hang in join.
            timeval timeout{0, 200000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ++m_connections;
            // Each connection on its own thread: a session keeps its connection open.
            m_served.emplace_back([this, fd] {
                Link link{nullptr, fd};
                if (m_context) {
                    link.ssl = SSL_new(m_context);
                    SSL_set_fd(link.ssl, fd);
                    // Commands are served only after a completed handshake; a client that fails it
                    // is simply disconnected.
                    if (SSL_accept(link.ssl) == 1)
                        serve(link);
                    // SSL_free does not close a descriptor given through SSL_set_fd, so the close
                    // below is needed for TLS and plain connections alike.
                    SSL_free(link.ssl);
                } else {
                    serve(link);
                }
                ::close(fd);
            });
        }
        // Reached only after the stop flag is set. Each connection thread sees the same flag
        // within its receive timeout.
        for (std::thread &thread : m_served)
            thread.join();
    }

    // Fills out with exactly n bytes or returns false when the peer closes, an error occurs or the
    // server is stopping. With n = 0, a message without a body, it succeeds at once.
    bool read(const Link &link, std::string &out, std::size_t n)
    {
        out.assign(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            // A stream may deliver fewer bytes than asked for, so the loop continues from where
            // the last read ended.
            const long r = link.ssl ? SSL_read(link.ssl, out.data() + got, int(n - got))
                                    : ::read(link.fd, out.data() + got, n - got);
            if (r > 0) {
                got += std::size_t(r);
                continue;
            }
            // The receive timeout: look at the stop flag again.
            const bool again = link.ssl ? SSL_get_error(link.ssl, int(r)) == SSL_ERROR_WANT_READ
                                        : r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            // Over TLS the timeout shows up as SSL_ERROR_WANT_READ, on a plain socket as EAGAIN or
            // EWOULDBLOCK. A closed connection gives neither and ends the read.
            if (again && !m_stop)
                continue;
            return false;
        }
        return true;
    }

    bool write(const Link &link, const std::string &bytes)
    {
        if (link.ssl)
            return SSL_write(link.ssl, bytes.data(), int(bytes.size())) > 0;
        return wire_test::sendAll(link.fd, bytes);
    }

    // Answers one message after another on the same connection. Any return makes the caller close
    // it, which the client sees as a hang-up.
    void serve(const Link &link)
    {
        std::string header, body;
        while (read(link, header, 16)) {
            const int32_t length = int32At(header, 0), request = int32At(header, 4), opcode = int32At(header, 12);
            // The length is checked before the body is read, so length - 16 can be neither
            // negative nor huge. The opcode test also ends a TLS hello here: its first 16 bytes,
            // taken as a header, carry no known opcode.
            if ((opcode != 2004 && opcode != 2013) || length < 16 || length > 48000000 ||
                !read(link, body, std::size_t(length - 16)))
                return;
            std::size_t at = 4; // the flags of both kinds
            std::string database;
            if (opcode == 2004) { // OP_QUERY: collection, skip, count, query
                // The collection name is NUL-terminated, and its database is the part before the
                // first dot: "admin.$cmd" gives "admin".
                const std::string collection = body.c_str() + at;
                database = collection.substr(0, collection.find('.'));
                // Skips the name, its NUL and the two 4-byte integers skip and count. For
                // "admin.$cmd" the query document starts at 4 + 10 + 1 + 8 = 23.
                at += collection.size() + 1 + 8;
            } else if (opcode == 2013) {
                // The body section is expected first, and only that section is read as the
                // command.
                at += 1; // the body section's kind, 0
            } else {
                return;
            }
            bson_t command;
            // The four length bytes must be present before int32At reads them. bson_init_static
            // only points into body, so body must stay unchanged until the command has been
            // answered.
            if (at + 4 > body.size() ||
                !bson_init_static(&command, reinterpret_cast<const uint8_t *>(body.data() + at), std::size_t(int32At(body, at))))
                return;
            const std::string reply = answer(command, database);
            std::string message;
            // An OP_QUERY is answered in the legacy form: flags, an 8-byte cursor id of 0,
            // starting position 0 and a count of 1, then the document. OP_MSG needs only its flags
            // and the kind byte 0.
            if (opcode == 2004)
                message = int32Bytes(0) + std::string(8, '\0') + int32Bytes(0) + int32Bytes(1) + reply;
            else
                message = int32Bytes(0) + std::string(1, '\0') + reply;
            // The third integer repeats the request's id, by which the client matches the reply to
            // what it asked. The length includes the 16 header bytes.
            const std::string out =
                int32Bytes(int32_t(message.size() + 16)) + int32Bytes(request + 1000) + int32Bytes(request) +
                int32Bytes(opcode == 2004 ? 1 : 2013) + message;
            if (!write(link, out))
                return;
        }
    }

    // Finds the reply for a command and records what was asked. The database passed in holds for
    // OP_QUERY; a "$db" field, as OP_MSG carries, replaces it.
    std::string answer(const bson_t &command, std::string database)
    {
        bson_iter_t it;
        // The first key of a MongoDB command is its name; an empty document gives an empty name
        // and so the "no recorded reply" answer.
        std::string name = bson_iter_init(&it, &command) && bson_iter_next(&it) ? bson_iter_key(&it) : "";
        BsonDocument kept;
        // The iterator is started again, because reading the name has already moved it onto the
        // first field, which must be kept too.
        bson_iter_init(&it, &command);
        while (bson_iter_next(&it)) {
            const std::string_view key = bson_iter_key(&it);
            if (key == "$db" && BSON_ITER_HOLDS_UTF8(&it))
                database = bson_iter_utf8(&it, nullptr);
            else if (key != "lsid" && key != "$clusterTime" && key != "$readPreference" && key != "client")
                bson_append_value(kept.get(), bson_iter_key(&it), -1, bson_iter_value(&it));
        }
        std::string reply;
        // The hello and endSessions have fixed replies, so each test records only the commands it
        // is about.
        if (name == "isMaster" || name == "ismaster" || name == "hello")
            reply = R"({"ismaster": true, "isWritablePrimary": true, "helloOk": true, "maxWireVersion": 13,
                        "minWireVersion": 0, "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000,
                        "maxWriteBatchSize": 100000, "ok": 1})";
        else if (name == "endSessions")
            reply = R"({"ok": 1})";
        else if (auto found = m_replies.find(name); found != m_replies.end())
            reply = found->second;
        else
            reply = R"({"ok": 0, "errmsg": "no recorded reply", "code": 59})";
        // The library's own hello and endSessions are left out of the record, so that
        // commands()[0] is the first command the session itself sent.
        if (name != "isMaster" && name != "ismaster" && name != "hello" && name != "endSessions") {
            // Connections are served on separate threads, and the test thread may call commands()
            // at the same time.
            std::lock_guard lock(m_mutex);
            m_commands.push_back({name, database, relaxed(*kept.get())});
        }
        const BsonDocument doc = json(reply);
        return std::string(reinterpret_cast<const char *>(bson_get_data(doc.get())), doc.get()->len);
    }

    wire_test::ScriptedPeer m_peer;
    std::map<std::string, std::string> m_replies;
    SSL_CTX *m_context = nullptr;
    // Set by the destructor and read by the accepting thread and every connection thread, hence
    // atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    // Started in the constructor's body and not in its initializer list, so the members declared
    // below it exist before the thread uses them.
    std::thread m_thread;
    std::vector<std::thread> m_served;
    // Guards m_commands only; m_replies does not change once the thread has started.
    std::mutex m_mutex;
    std::vector<Command> m_commands;
};

// One CA with a server and a client certificate, built anew by each test that declares it.
struct Certificates {
    wire_test::TestPKI pki;
    Certificates()
    {
        pki.issue("server", {"localhost", {"localhost"}, {"127.0.0.1"}});
        // This name becomes the subject CN=pelmar-client, which the X.509 login test uses as its
        // user.
        pki.issue("client", {"pelmar-client", {}, {}});
    }
    TLSFiles client() const { return {pki.path("client.crt"), pki.path("client.key"), pki.caFile()}; }
};

// Leaves the user name and password unset. With a client certificate that means an X.509 login,
// unless the test fills them in.
ConnectParameters tlsParameters(int port, TLSMode mode, std::optional<TLSFiles> files)
{
    ConnectParameters p;
    p.engine = DatabaseEngine::mongodb;
    p.endpoint = WireEndpoint::tcp("127.0.0.1", port);
    p.tls = mode;
    p.tlsFiles = std::move(files);
    return p;
}

// Opening a session asks for buildInfo, so a server without this reply would make open fail.
const std::string buildInfo = R"({"version": "6.0.4", "ok": 1})";

TEST(MongoRecorded, ClientCertificateWithoutPasswordLogsInByX509)
{
    Certificates certificates;
    // Once with the certificate's subject as the user and once with no user at all; both must log
    // in.
    for (const std::string user : {"CN=pelmar-client", ""}) {
        // A new server for each round, so its command record starts empty.
        RecordedMongo server(certificates.pki, {{"authenticate", R"({"dbname": "$external", "user": "CN=pelmar-client", "ok": 1})"},
                                                {"buildInfo", buildInfo}});
        ConnectParameters p = tlsParameters(server.port(), TLSMode::required, certificates.client());
        p.username = user;
        auto session = MongoSession::open(p);
        ASSERT_TRUE(session) << session.error().text().description;
        EXPECT_EQ((*session)->serverVersion(), "6.0.4");
        EXPECT_FALSE((*session)->fellBackToPlain());
        const auto commands = server.commands();
        // Guards the indexing below, which would otherwise read past the end if the login had sent
        // too little.
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[0].name, "authenticate");
        EXPECT_EQ(commands[0].database, "$external");
        // With an empty user name the "user" field must be missing altogether, not sent as an
        // empty string.
        EXPECT_EQ(commands[0].text, user.empty() ? R"({ "authenticate" : 1, "mechanism" : "MONGODB-X509" })"
                                                 : R"({ "authenticate" : 1, "mechanism" : "MONGODB-X509", "user" : ")" +
                                                       user + R"(" })");
        EXPECT_EQ(commands[1].name, "buildInfo");
        EXPECT_EQ(commands[1].database, "admin");
        EXPECT_FALSE((*session)->ping()); // no recorded ping: the server's refusal
    }
}

TEST(MongoRecorded, RefusedX509LoginIsTheAuthenticationError)
{
    Certificates certificates;
    struct Case {
        std::string reply, reason;
    };
    // The second reply has no errmsg, and the description then names the mechanism in its place.
    for (const Case &c : {Case{R"({"ok": 0, "errmsg": "No verified subject name available from client", "code": 18,
                                   "codeName": "AuthenticationFailed"})",
                               "No verified subject name available from client"},
                          Case{R"({"ok": 0, "code": 18})", "MONGODB-X509"}}) {
        RecordedMongo server(certificates.pki, {{"authenticate", c.reply}, {"buildInfo", buildInfo}});
        auto session = MongoSession::open(tlsParameters(server.port(), TLSMode::verifyFull, certificates.client()));
        ASSERT_FALSE(session);
        const ConnectionError *error = session.error().connectionError();
        ASSERT_NE(error, nullptr) << session.error().text().description;
        EXPECT_EQ(error->kind(), ConnectionError::Kind::authentication);
        EXPECT_EQ(session.error().text().description, "Autenticazione non riuscita: " + c.reason);
        // Nothing after the refused login.
        EXPECT_EQ(server.commands().size(), 1u);
    }
}

TEST(MongoRecorded, ClientCertificateWithPasswordLogsInByTheLibrary)
{
    Certificates certificates;
    // No reply is recorded for a password login, so the session cannot open. What counts is which
    // command it tried.
    RecordedMongo server(certificates.pki, {{"buildInfo", buildInfo}});
    ConnectParameters p = tlsParameters(server.port(), TLSMode::required, certificates.client());
    p.username = "ada";
    p.password = "secret";
    auto session = MongoSession::open(p);
    // The recorded server knows no SCRAM: the login is refused, and no X.509 command was sent.
    ASSERT_FALSE(session);
    for (const auto &command : server.commands())
        EXPECT_NE(command.name, "authenticate") << command.text;
}

// Server errors as recorded from servers, through run().
TEST(MongoRecorded, ServerRepliesMapToDatabaseErrors)
{
    Certificates certificates;
    // For a case that is not refused, message and code are not looked at.
    struct Case {
        std::string command, reply;
        bool refused;
        std::string message;
        std::optional<std::string> code;
    };
    // The number in "code" goes before codeName, so c2 gives "13", while c3 has no number and
    // gives "BadValue". In c5 and c6 "ok" is 1 and the write error alone makes the reply a
    // refusal; an empty writeErrors list, as in c4, does not. The last three show "ok" accepted as
    // a double, a 32-bit and a 64-bit integer.
    const std::vector<Case> cases = {
        {"c1", R"({"ok": 0})", true, "Comando MongoDB non riuscito", std::nullopt},
        {"c2", R"({"ok": 0, "errmsg": "not authorized on test", "code": 13, "codeName": "Unauthorized"})", true,
         "not authorized on test", "13"},
        {"c3", R"({"ok": 0, "errmsg": "bad", "codeName": "BadValue"})", true, "bad", "BadValue"},
        {"c4", R"({"ok": 1, "n": 0, "writeErrors": []})", false, "", std::nullopt},
        {"c5", R"({"ok": 1, "n": 0, "writeErrors": [{"index": 0, "code": 11000}]})", true,
         "Il server ha rifiutato la scrittura.", "11000"},
        {"c6", R"({"ok": 1, "n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key"}]})",
         true, "E11000 duplicate key", "11000"},
        {"c7", R"({"ok": 1.0})", false, "", std::nullopt},
        {"c8", R"({"ok": {"$numberInt": "1"}})", false, "", std::nullopt},
        {"c9", R"({"ok": {"$numberLong": "1"}})", false, "", std::nullopt},
    };
    // The authenticate reply is needed because a client certificate without a password logs in by
    // X.509 before anything else.
    std::map<std::string, std::string> replies = {{"authenticate", R"({"ok": 1})"}, {"buildInfo", buildInfo}};
    for (const Case &c : cases)
        replies[c.command] = c.reply;
    RecordedMongo server(certificates.pki, replies);
    auto session = MongoSession::open(tlsParameters(server.port(), TLSMode::required, certificates.client()));
    ASSERT_TRUE(session) << session.error().text().description;
    // All cases share one session, so each refusal must also leave it usable for the next command.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // The case's name is the first key, under which the server looks up the recorded reply.
        const BsonDocument command = json("{\"" + c.command + "\": 1}");
        auto reply = (*session)->run(*command.get(), "test");
        ASSERT_EQ(!reply, c.refused) << (reply ? relaxed(*reply->get()) : reply.error().text().description);
        if (!c.refused)
            continue;
        const DatabaseError *error = reply.error().databaseError();
        ASSERT_NE(error, nullptr) << reply.error().text().description;
        EXPECT_EQ(error->message, c.message);
        EXPECT_EQ(error->code, c.code);
    }
}

TEST(MongoRecorded, BuildInfoWithoutVersionOrRefusedFailsOrGivesAnEmptyVersion)
{
    Certificates certificates;
    {
        // A reply without "version" is no error: the session opens and reports an empty version.
        RecordedMongo server(certificates.pki, {{"authenticate", R"({"ok": 1})"}, {"buildInfo", R"({"ok": 1})"}});
        auto session = MongoSession::open(tlsParameters(server.port(), TLSMode::required, certificates.client()));
        ASSERT_TRUE(session) << session.error().text().description;
        EXPECT_EQ((*session)->serverVersion(), "");
    }
    RecordedMongo server(certificates.pki,
                         {{"authenticate", R"({"ok": 1})"}, {"buildInfo", R"({"ok": 0, "errmsg": "no", "code": 13})"}});
    auto session = MongoSession::open(tlsParameters(server.port(), TLSMode::required, certificates.client()));
    // A refused buildInfo fails the opening itself, and it arrives as a database error, not as a
    // connection error.
    ASSERT_FALSE(session);
    ASSERT_NE(session.error().databaseError(), nullptr) << session.error().text().description;
    EXPECT_EQ(session.error().databaseError()->message, "no");
}

// TLS "preferred" against a plain server: the TLS attempt fails in the TLS layer and the session
// goes plain; the other modes and a client certificate keep the failure.
TEST(MongoRecorded, PreferredFallsBackToPlainOnlyOnTransportFailures)
{
    // A null PKI gives the plain server. It reads the TLS hello as an unknown message and hangs
    // up, so the TLS attempt fails quickly.
    RecordedMongo server(nullptr, {{"buildInfo", buildInfo}, {"ping", R"({"ok": 1})"}});
    auto preferred = MongoSession::open(tlsParameters(server.port(), TLSMode::preferred, std::nullopt));
    ASSERT_TRUE(preferred) << preferred.error().text().description;
    EXPECT_TRUE((*preferred)->fellBackToPlain());
    EXPECT_TRUE((*preferred)->ping());
    // One connection for the failed TLS attempt and one for the plain session; the ping went over
    // the second and opened no third.
    EXPECT_EQ(server.connections(), 2);

    auto plain = MongoSession::open(tlsParameters(server.port(), TLSMode::disabled, std::nullopt));
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*plain)->fellBackToPlain());

    Certificates certificates;
    // The first two modes demand TLS. In the third, the client certificate rules out the fallback,
    // since a plain connection could not present it.
    for (const auto &[mode, files] : {std::pair{TLSMode::required, std::optional<TLSFiles>()},
                                      std::pair{TLSMode::verifyFull, std::optional<TLSFiles>()},
                                      std::pair{TLSMode::preferred, std::optional(certificates.client())}}) {
        // The difference is checked and not the total, because the sessions opened above have
        // already been counted.
        const int before = server.connections();
        auto refused = MongoSession::open(tlsParameters(server.port(), mode, files));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().connectionError(), nullptr) << refused.error().text().description;
        EXPECT_EQ(server.connections(), before + 1) << "no plain attempt after the TLS one";
    }

    // A CA file that cannot be read is the TLS files' error, not a reason to go plain.
    const int before = server.connections();
    auto unreadable = MongoSession::open(
        tlsParameters(server.port(), TLSMode::preferred, TLSFiles{std::nullopt, std::nullopt, "/nonexistent/ca.pem"}));
    ASSERT_FALSE(unreadable);
    ASSERT_NE(unreadable.error().connectionError(), nullptr);
    EXPECT_EQ(unreadable.error().connectionError()->kind(), ConnectionError::Kind::tlsFiles);
    // An unchanged count shows that the error arose before any connection was made.
    EXPECT_EQ(server.connections(), before);

    // A server refusal over TLS is no reason either: the TLS server refuses buildInfo.
    RecordedMongo tlsServer(certificates.pki, {{"buildInfo", R"({"ok": 0, "errmsg": "no", "code": 13})"}});
    ConnectParameters p = tlsParameters(tlsServer.port(), TLSMode::preferred, std::nullopt);
    auto serverRefusal = MongoSession::open(p);
    ASSERT_FALSE(serverRefusal);
}

// The same against the plain test peer, which keeps the connection open on a TLS hello until the
// library's connect timeout.
TEST(MongoRecorded, PreferredFallsBackToThePlainTestPeer)
{
    const auto started = std::chrono::steady_clock::now();
    auto preferred = MongoSession::open(tlsParameters(test::envPort("MONGO_PORT"), TLSMode::preferred, std::nullopt));
    ASSERT_TRUE(preferred) << preferred.error().text().description;
    EXPECT_TRUE((*preferred)->fellBackToPlain());
    // The TLS attempt of "preferred" has 5 seconds, not the 15 of a TLS connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
    EXPECT_EQ((*preferred)->serverVersion(), "5.0.0-minimongo");
}

// A plain server that takes the connection and never answers: the hello goes unanswered and the
// session says the server probably wants TLS.
TEST(MongoRecorded, UnansweredPlainConnectSuggestsTLS)
{
    wire_test::ScriptedPeer silent = wire_test::ScriptedPeer::tcp();
    // The handler only receives and sends nothing back, so the client's own time limit has to end
    // the wait.
    silent.serve([](int fd) { wire_test::receiveUntilIdle(fd, 20000); });
    const auto started = std::chrono::steady_clock::now();
    auto session = MongoSession::open(tlsParameters(silent.port(), TLSMode::disabled, std::nullopt));
    // Taken right after open returns, so the time spent on the checks does not count.
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(session);
    ASSERT_NE(session.error().connectionError(), nullptr) << session.error().text().description;
    EXPECT_EQ(session.error().text().description, std::string(MongoSession::plainSilenceMessage));
    EXPECT_LT(waited, std::chrono::seconds(14)); // the plain road's own 10 s, not the library's 15 s
    silent.join();
}

} // namespace
} // namespace pelmar
