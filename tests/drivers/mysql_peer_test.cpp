// MySQLConnection against scripted peers: the exchanges MariaDB does not offer (caching_sha2 fast
// and full authentication, sha256_password, the RSA public-key exchange, auth switches, refusals
// of the clear-text plugin), handshake fields and the 16 MiB packet boundaries. The RSA-OAEP
// answer is decrypted with the openssl command-line tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/base/unicode.h"
#include "drivers/mysql/mysql_auth.h"
#include "drivers/mysql/mysql_connection.h"
#include "drivers/mysql/mysql_session.h"
#include "tests/drivers/wire_peer.h"

using namespace pelmar;
using namespace pelmar::wire_test;

namespace {

// Holds a letter outside ASCII, which takes two bytes in UTF-8: 9 characters make 10 bytes, so
// code that counted characters or changed the encoding would fail the comparisons.
const std::string password = "sécret-pw";

// Puts the MySQL packet header before a payload: the length in three bytes, lowest first, then the
// sequence number. Five bytes with sequence 2 start with 05 00 00 02. The payload may be at most
// 0xFFFFFF bytes, because higher bits of the length have no place in the header; longer content
// has to be split by the caller.
std::string packet(std::uint8_t sequence, const std::string &payload)
{
    std::string out;
    out += char(payload.size() & 0xFF);
    out += char((payload.size() >> 8) & 0xFF);
    out += char((payload.size() >> 16) & 0xFF);
    out += char(sequence);
    return out + payload;
}

// One logical packet's payload; chunks of 0xFFFFFF bytes are joined with the next.
std::string readPacket(int fd, std::vector<std::size_t> *chunks = nullptr)
{
    std::string payload;
    for (;;) {
        // A short header means that the client closed or sent nothing more. What was read so far
        // is returned, so a caller sees an empty text when no packet came.
        std::string header = receiveExactly(fd, 4);
        if (header.size() < 4)
            return payload;
        const std::size_t length = std::size_t(std::uint8_t(header[0])) | std::size_t(std::uint8_t(header[1])) << 8 |
                                   std::size_t(std::uint8_t(header[2])) << 16;
        // Records the length of each chunk, an empty last one included, so that a test can check
        // how the client split a packet and not only its joined content.
        if (chunks)
            chunks->push_back(length);
        payload += receiveExactly(fd, length);
        // Only a chunk below the maximum ends the packet. One of exactly 0xFFFFFF bytes is always
        // followed by another, which may be empty.
        if (length < 0xFFFFFF)
            return payload;
    }
}

mysql::Bytes bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}
std::string textOf(const mysql::Bytes &bytes)
{
    return {bytes.begin(), bytes.end()};
}

const std::string scramble = "abcdefghijklmnopqrst"; // 20 bytes, no zero byte
// Differs from the first scramble in every position, so an answer computed with the old one after
// a switch cannot pass.
const std::string switchedScramble = "ZYXWVUTSRQPONMLKJIHG";

// Builds the server's greeting, the packet with sequence 0 that opens each login. The layout
// scatters two values: the capabilities are split into a low and a high half, and the scramble
// into 8 bytes and the remaining 12. The client has to put both together again before it can
// answer.
std::string handshakePacket(const std::string &plugin, std::uint32_t capabilities = 0x002EA207, int version = 10)
{
    std::string out;
    out += char(version);
    out += "8.0.36";
    out += '\0';
    out += std::string("\x07\x00\x00\x00", 4); // connection id 7
    out += scramble.substr(0, 8);
    out += '\0';
    out += char(capabilities & 0xFF);
    out += char((capabilities >> 8) & 0xFF);
    out += char(45);
    out += std::string("\x02\x00", 2);
    out += char((capabilities >> 16) & 0xFF);
    out += char((capabilities >> 24) & 0xFF);
    // Counts the 20 bytes of the scramble and the zero byte that ends it.
    out += char(21);
    out += std::string(10, '\0');
    out += scramble.substr(8);
    out += '\0';
    out += plugin;
    out += '\0';
    return packet(0, out);
}

// Holds the fields of the client's login packet that the tests look at; the remaining ones are
// skipped by parseResponse.
struct Response {
    std::uint32_t flags = 0;
    std::string user;
    std::string auth;
    std::string database;
    std::string plugin;
};

// Reads the login packet by position: a fixed part of 32 bytes, the user name up to a zero byte,
// the authentication answer with its length, then the database and the plugin name. A packet too
// short for the fixed part gives an empty Response, which fails the caller's comparisons. Past
// that point the fields are taken as present.
Response parseResponse(const std::string &payload)
{
    Response response;
    if (payload.size() < 33)
        return response;
    for (int i = 0; i < 4; ++i)
        response.flags |= std::uint32_t(std::uint8_t(payload[std::size_t(i)])) << (8 * i);
    // The fixed part is 4 bytes of flags, 4 of maximum packet size, 1 of character set and 23
    // unused.
    std::size_t at = 32;
    const std::size_t userEnd = payload.find('\0', at);
    response.user = payload.substr(at, userEnd - at);
    at = userEnd + 1;
    std::size_t length = std::uint8_t(payload[at]);
    std::size_t prefix = 1;
    // Lengths up to 250 fit in the one byte; 0xFC says that two more follow. The ciphertext of a
    // 2048-bit RSA key has 256 bytes, so it arrives as FC 00 01: 0 + (1 << 8) = 256, with a prefix
    // of 3 bytes.
    if (length == 0xFC) {
        length = std::size_t(std::uint8_t(payload[at + 1])) | std::size_t(std::uint8_t(payload[at + 2])) << 8;
        prefix = 3;
    }
    response.auth = payload.substr(at + prefix, length);
    at += prefix + length;
    // The database is written only when the client set this flag. Reading it without looking at
    // the flag would take the plugin name for the database.
    if (response.flags & mysql::clientConnectWithDB) {
        const std::size_t end = payload.find('\0', at);
        response.database = payload.substr(at, end - at);
        at = end + 1;
    }
    response.plugin = payload.substr(at, payload.find('\0', at) - at);
    return response;
}

// The reply that ends a login or a statement without rows. The length is given because the text
// holds zero bytes, at which a plain C string would stop.
std::string okPacket(std::uint8_t sequence)
{
    return packet(sequence, std::string("\x00\x00\x00\x02\x00\x00\x00", 7));
}

// The server side of each plugin: the stored hash is all it knows of the password.
bool nativeVerifies(const std::string &response, const std::string &salt)
{
    // The client sends SHA1(password) xor SHA1(salt + stored), where stored is the password hashed
    // twice. The server can compute the second half itself; xor with it leaves SHA1(password), and
    // hashing that once more must give stored.
    const mysql::Bytes stored = mysql::sha1(mysql::sha1(bytesOf(password)));
    mysql::Bytes mixed = bytesOf(salt);
    mixed.insert(mixed.end(), stored.begin(), stored.end());
    const mysql::Bytes candidate = mysql::xorBytes(bytesOf(response), mysql::sha1(mixed));
    // The length is checked as well, so an empty or cut answer does not count as a match.
    return response.size() == 20 && mysql::sha1(candidate) == stored;
}

// Undoes the answer in the same way as nativeVerifies, but with SHA-256 and with the two inputs in
// the other order: here the stored hash comes before the salt. Swapping them would give a
// different mask and refuse a right answer.
bool cachingSha2Verifies(const std::string &response, const std::string &salt)
{
    const mysql::Bytes stored = mysql::sha256(mysql::sha256(bytesOf(password)));
    mysql::Bytes mixed = stored;
    mixed.insert(mixed.end(), salt.begin(), salt.end());
    const mysql::Bytes candidate = mysql::xorBytes(bytesOf(response), mysql::sha256(mixed));
    return response.size() == 32 && mysql::sha256(candidate) == stored;
}

// Owns a temporary directory with an RSA key pair made by the openssl tool, and removes it when
// destroyed. The private key stays in its file; the tests use the public half as text or as a file
// and read ciphertexts through decrypt.
class RSAKeys {
public:
    RSAKeys()
    {
        // The process ID in the name keeps test runs that go on at the same time from using each
        // other's keys.
        dir = std::filesystem::temp_directory_path() / ("mysql-peer-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string key = (dir / "key.pem").string();
        const std::string command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                                    " 2>/dev/null && openssl pkey -in " + key + " -pubout -out " +
                                    (dir / "public.pem").string() + " 2>/dev/null";
        // The second command runs only if the first succeeded, so ok means that both files were
        // written. The constructor itself does not fail; a test has to check ok before it relies
        // on the keys.
        ok = std::system(command.c_str()) == 0;
        std::ifstream in(dir / "public.pem");
        std::stringstream text;
        text << in.rdbuf();
        publicPEM = text.str();
    }
    ~RSAKeys() { std::filesystem::remove_all(dir); }

    // The OAEP (SHA-1) plaintext of a ciphertext, by the openssl tool.
    std::string decrypt(const std::string &cipher) const
    {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // written out and closed before openssl reads it. Each call uses the same two file names,
        // so calls must not overlap.
        std::ofstream(dir / "cipher.bin", std::ios::binary) << cipher;
        const std::string command = "openssl pkeyutl -decrypt -inkey " + (dir / "key.pem").string() + " -in " +
                                    (dir / "cipher.bin").string() + " -out " + (dir / "plain.bin").string() +
                                    " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 2>/dev/null";
        // Returns a text that is no test password, so a failed decryption shows up as a failed
        // comparison in the script.
        if (std::system(command.c_str()) != 0)
            return "<no decryption>";
        std::ifstream in(dir / "plain.bin", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string publicFile() const { return (dir / "public.pem").string(); }

    std::filesystem::path dir;
    std::string publicPEM;
    bool ok = false;
};

// Makes the key pair at the first call and keeps it until the process ends, because creating one
// takes time. The tests and the scripts of the peers thus see the same keys.
const RSAKeys &keys()
{
    static RSAKeys instance;
    return instance;
}

// The password the OAEP ciphertext carries: decrypted, then unmixed from the scramble.
std::string passwordIn(const std::string &cipher, const std::string &salt)
{
    std::string plain = keys().decrypt(cipher);
    // Xor with the scramble is its own inverse, so the same mixing the client did brings the
    // password back. The scramble is repeated when the text is longer; the test password with its
    // zero byte has 11 bytes and stays within the 20.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = char(plain[i] ^ salt[i % salt.size()]);
    return plain;
}

// Keeps the two sides of a login apart: what the client concluded, and what the peer saw. A client
// can report success after sending the wrong thing, so tests check both.
struct Login {
    MySQLResult<void> outcome = {};
    std::string peerLog; // what the script noticed, "" when all was as expected
};

// Runs the client's handshake against a peer running `script`.
Login login(bool unixSocket, const std::string &plugin, const MySQLAuthOptions &options,
            const std::function<std::string(int fd)> &script, std::uint32_t capabilities = 0x002EA207,
            const std::string &database = "")
{
    const std::string socketPath =
        (std::filesystem::temp_directory_path() / ("mysql-peer-" + std::to_string(::getpid()) + ".sock")).string();
    // A socket file left by an earlier run would keep the new peer from binding to the same path.
    std::filesystem::remove(socketPath);
    ScriptedPeer peer = unixSocket ? ScriptedPeer::unixSocket(socketPath) : ScriptedPeer::tcp();
    Login result;
    // The script runs while the client is busy with its handshake and writes into result by
    // reference, so result must outlive it and may be read only after join.
    peer.serve([&](int fd) {
        sendAll(fd, handshakePacket(plugin, capabilities));
        result.peerLog = script(fd);
    });
    ConnectParameters parameters;
    parameters.endpoint =
        unixSocket ? WireEndpoint::unixSocket(socketPath) : WireEndpoint::tcp("127.0.0.1", peer.port());
    parameters.username = "alice";
    parameters.password = password;
    // The announced capabilities offer no TLS, so with this mode the client goes on without it,
    // and the refusals of a clear-text password can be tested.
    parameters.tls = TLSMode::preferred;
    auto wire = WireConnection::open(parameters.endpoint, std::chrono::seconds(5));
    if (!wire) {
        result.outcome = unexpected(MySQLError(wire.error()));
        return result;
    }
    MySQLConnection connection(std::shared_ptr<WireConnection>(std::move(wire).value()));
    // Limits the whole handshake, so a client and a script that wait for each other end in a
    // failure after five seconds and not in a test that hangs.
    connection.wire().setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    result.outcome = connection.handshake(parameters, database, options);
    // Closes before joining, so a script still waiting for bytes sees the end of the connection
    // and can finish. Only after join is peerLog final.
    connection.wire().close();
    peer.join();
    std::filesystem::remove(socketPath);
    return result;
}

// Turns both outcomes into one text, so that a table of cases needs a single expected string and a
// failed comparison prints the actual reason.
std::string failureText(const MySQLResult<void> &outcome)
{
    return outcome ? std::string("success") : outcome.error().text().description;
}

// The whole message is compared, since it is what the user reads: it names each of the three ways
// out that MySQLAuthOptions and the TLS mode offer. Two plugins share it.
const std::string keyRefusal =
    "Autenticazione non riuscita: il server chiede la password completa su una connessione non cifrata e la chiave "
    "pubblica RSA del server non è disponibile. Attiva TLS per questa connessione, indica il file della chiave "
    "pubblica del server oppure consenti di richiederla al server.";
const std::string clearRefusal =
    "Autenticazione non riuscita: il server chiede la password in chiaro (mysql_clear_password) su una connessione "
    "non cifrata. Attiva TLS per questa connessione o collegati tramite socket unix.";

} // namespace

// Runs each authentication exchange as a row of a table. A script plays the server, checks what
// the client sends and returns the first thing that was wrong; the row also gives the client's
// expected outcome. The main rule under test is when the password may travel: in clear on a unix
// socket, encrypted with the server's key over TCP, and otherwise not at all.
TEST(MySQLPeer, AuthenticationExchanges)
{
    ASSERT_TRUE(keys().ok) << "openssl could not make an RSA key";
    // Three settings: no key at hand, leave to ask the server for it, and a key read from a file.
    MySQLAuthOptions none;
    MySQLAuthOptions retrieval;
    retrieval.allowPublicKeyRetrieval = true;
    MySQLAuthOptions keyFile;
    keyFile.serverPublicKeyFile = keys().publicFile();
    // After the status byte 0x01, a 4 asks for the full password, while the 3 used in the fast
    // case says that the scrambled answer was enough.
    const std::string fullAuth = std::string("\x01\x04", 2);
    // Both the clear and the encrypted form carry the password with a zero byte at its end.
    const std::string encryptedPassword = password + std::string(1, '\0');

    // Reads the answer the script expects to be the client's last word: nothing at all.
    auto silent = [](int fd) { return receiveUntilIdle(fd, 300); };

    // A script that ends in silent returns whatever the client still sent within 300 ms. That text
    // becomes peerLog, which must be empty, so a password sent in spite of a refusal fails the
    // case.
    struct Case {
        const char *label;
        bool unixSocket;
        std::string plugin;
        MySQLAuthOptions options;
        std::function<std::string(int)> script;
        std::string expected; // "success" or the failure text
    };
    // Sequence numbers go on across both sides: the greeting is 0, the login answer 1, the peer's
    // reply 2, the client's next packet 3, and so on. That is why the final OK has number 4 after
    // one further client packet and 6 after two.
    const Case cases[] = {
        {"caching_sha2 fast authentication", false, "caching_sha2_password", none,
         [](int fd) {
             // The only caching_sha2 script that checks the scrambled answer itself. The peer then
             // sends two packets in a row, 2 and 3, since the client has nothing to add between
             // them.
             Response response = parseResponse(readPacket(fd));
             if (response.plugin != "caching_sha2_password" || !cachingSha2Verifies(response.auth, scramble))
                 return std::string("bad scramble answer");
             sendAll(fd, packet(2, std::string("\x01\x03", 2)) + okPacket(3));
             return std::string();
         },
         "success"},
        {"caching_sha2 full authentication over TCP without a key", false, "caching_sha2_password", none,
         [&](int fd) {
             readPacket(fd);
             sendAll(fd, packet(2, fullAuth));
             return silent(fd);
         },
         keyRefusal},
        {"caching_sha2 full authentication with the key asked from the server", false, "caching_sha2_password",
         retrieval,
         [&](int fd) {
             readPacket(fd);
             sendAll(fd, packet(2, fullAuth));
             // For this plugin a lone byte 0x02 asks for the key. The peer sends it after a 0x01
             // as packet 4, and the ciphertext comes back as packet 5.
             if (readPacket(fd) != std::string(1, '\x02'))
                 return std::string("no key request");
             sendAll(fd, packet(4, "\x01" + keys().publicPEM));
             if (passwordIn(readPacket(fd), scramble) != encryptedPassword)
                 return std::string("ciphertext does not carry the password");
             sendAll(fd, okPacket(6));
             return std::string();
         },
         "success"},
        {"caching_sha2 full authentication with a configured key file", false, "caching_sha2_password", keyFile,
         [&](int fd) {
             readPacket(fd);
             sendAll(fd, packet(2, fullAuth));
             // With the key from a file the ciphertext is the very next packet. A client that
             // asked for the key all the same would fail here, because its request is no
             // ciphertext.
             if (passwordIn(readPacket(fd), scramble) != encryptedPassword)
                 return std::string("ciphertext does not carry the password");
             sendAll(fd, okPacket(4));
             return std::string();
         },
         "success"},
        {"caching_sha2 full authentication over a unix socket", true, "caching_sha2_password", none,
         [&](int fd) {
             readPacket(fd);
             sendAll(fd, packet(2, fullAuth));
             if (readPacket(fd) != encryptedPassword)
                 return std::string("password not sent in clear on the socket");
             sendAll(fd, okPacket(4));
             return std::string();
         },
         "success"},
        {"sha256_password with the key asked from the server", false, "sha256_password", retrieval,
         [&](int fd) {
             // This plugin has no fast step, so the first answer already matters: with no key at
             // hand it is the single byte 0x01, a request for the key, and not the 0x02 of
             // caching_sha2.
             if (parseResponse(readPacket(fd)).auth != std::string(1, '\x01'))
                 return std::string("no key request");
             sendAll(fd, packet(2, "\x01" + keys().publicPEM));
             if (passwordIn(readPacket(fd), scramble) != encryptedPassword)
                 return std::string("ciphertext does not carry the password");
             sendAll(fd, okPacket(4));
             return std::string();
         },
         "success"},
        {"sha256_password over TCP without a key", false, "sha256_password", none, silent, keyRefusal},
        {"sha256_password on a unix socket sends the password itself", true, "sha256_password", none,
         [&](int fd) {
             // On a unix socket the password goes straight into the login packet, so the peer can
             // accept it at once with packet 2.
             if (parseResponse(readPacket(fd)).auth != encryptedPassword)
                 return std::string("no password in the first answer");
             sendAll(fd, okPacket(2));
             return std::string();
         },
         "success"},
        {"sha256_password with a configured key file", false, "sha256_password", keyFile,
         [&](int fd) {
             // Here the ciphertext is part of the login packet, and its 256 bytes take the longer
             // length form in parseResponse.
             if (passwordIn(parseResponse(readPacket(fd)).auth, scramble) != encryptedPassword)
                 return std::string("ciphertext does not carry the password");
             sendAll(fd, okPacket(2));
             return std::string();
         },
         "success"},

        {"switch to the clear-text plugin over TCP", false, "mysql_native_password", none,
         [&](int fd) {
             readPacket(fd);
             // The byte 0xFE asks to change plugin. The 22 bytes are that byte, the 20 letters of
             // the name and its zero byte; without the explicit length the zero would be lost.
             sendAll(fd, packet(2, std::string("\xFEmysql_clear_password\0", 22)));
             return silent(fd);
         },
         clearRefusal},
        {"switch to the clear-text plugin on a unix socket", true, "mysql_native_password", none,
         [&](int fd) {
             readPacket(fd);
             sendAll(fd, packet(2, std::string("\xFEmysql_clear_password\0", 22)));
             if (readPacket(fd) != encryptedPassword)
                 return std::string("no clear password");
             sendAll(fd, okPacket(4));
             return std::string();
         },
         "success"},
        {"switch to native with fresh plugin data", false, "caching_sha2_password", none,
         [&](int fd) {
             readPacket(fd);
             // The switch brings a new scramble with a zero byte after it. The client has to use
             // the new one and leave the zero out of the hash, or the check below fails.
             sendAll(fd, packet(2, "\xFEmysql_native_password" + std::string(1, '\0') + switchedScramble +
                                       std::string(1, '\0')));
             if (!nativeVerifies(readPacket(fd), switchedScramble))
                 return std::string("native answer not made with the new scramble");
             sendAll(fd, okPacket(4));
             return std::string();
         },
         "success"},
        {"switch to a plugin without an answer", false, "mysql_native_password", none,
         [&](int fd) {
             readPacket(fd);
             // The literal is split because c is a hexadecimal digit: written in one piece, it
             // would be read as part of the escape before it.
             sendAll(fd, packet(2, "\xFE"
                                   "client_ed25519" +
                                       std::string(1, '\0') + scramble));
             return silent(fd);
         },
         "Non supportato: plugin di autenticazione client_ed25519"},
        {"refused login", false, "mysql_native_password", none,
         [&](int fd) {
             readPacket(fd);
             // An error packet is 0xFF, the code in two bytes, # with the five characters of the
             // SQL state, and the message. Only the message may reach the description.
             sendAll(fd, packet(2, "\xFF\x15\x04#28000Access denied for user 'alice'"));
             return std::string();
         },
         "Access denied for user 'alice'"},
        {"unknown reply byte", false, "mysql_native_password", none,
         [&](int fd) {
             readPacket(fd);
             sendAll(fd, packet(2, "\x07"));
             return silent(fd);
         },
         "Risposta inattesa dal server: risposta di autenticazione 7"},
        {"empty packet ends the exchange", false, "mysql_native_password", none,
         [&](int fd) {
             readPacket(fd);
             // A packet without content, in place of an OK, still counts as the end of a
             // successful login.
             sendAll(fd, packet(2, ""));
             return std::string();
         },
         "success"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Login result = login(c.unixSocket, c.plugin, c.options, c.script);
        EXPECT_EQ(failureText(result.outcome), c.expected);
        EXPECT_EQ(result.peerLog, "");
    }
}

// Checks the fields of the login packet against a peer that announces less than usual, then a
// greeting with a protocol version the client does not speak.
TEST(MySQLPeer, HandshakeFieldsAndProtocolVersion)
{
    // No CLIENT_PLUGIN_AUTH and no CLIENT_CONNECT_WITH_DB announced: native answer, the plugin
    // name still written, the database sent anyway.
    const std::uint32_t announced = 0x002EA207 & ~mysql::clientPluginAuth;
    Response seen;
    // The plugin name in the greeting is empty as well, so the client has to fall back to
    // mysql_native_password by itself. The response is stored in seen and read only after login
    // has joined the peer.
    Login result = login(
        false, "", {},
        [&](int fd) {
            seen = parseResponse(readPacket(fd));
            sendAll(fd, okPacket(2));
            return std::string();
        },
        announced, "shop");
    EXPECT_EQ(failureText(result.outcome), "success");
    // The client may claim only what both sides know, so the flags are the common ones. The
    // database flag is the exception, set because a database was asked for.
    EXPECT_EQ(seen.flags, (announced & mysql::wantedCapabilities) | mysql::clientConnectWithDB);
    EXPECT_EQ(seen.user, "alice");
    EXPECT_EQ(seen.database, "shop");
    EXPECT_EQ(seen.plugin, "mysql_native_password");
    EXPECT_TRUE(nativeVerifies(seen.auth, scramble));

    ScriptedPeer peer = ScriptedPeer::tcp();
    peer.serve([](int fd) {
        std::string old = handshakePacket("mysql_native_password", 0x002EA207, 9);
        sendAll(fd, old);
        // Keeps the peer's end open while the client reads the greeting, so that the failure comes
        // from the version and not from a closed connection.
        receiveUntilIdle(fd, 200);
    });
    auto wire = WireConnection::open(WireEndpoint::tcp("127.0.0.1", peer.port()), std::chrono::seconds(5));
    ASSERT_TRUE(wire.hasValue());
    MySQLConnection connection(std::shared_ptr<WireConnection>(std::move(wire).value()));
    ConnectParameters parameters;
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", peer.port());
    auto outcome = connection.handshake(parameters, "");
    EXPECT_EQ(failureText(outcome), "Risposta inattesa dal server: versione di protocollo MySQL non supportata");
    connection.wire().close();
    peer.join();
}

// A query answered by a scripted peer after a native login: the peer sends `reply` (its packets
// numbered from 1) and the results come back. `received` and `chunks` get the query packet.
MySQLResult<std::vector<MySQLConnection::RawResult>> queryScriptedPeer(const std::string &sql, const std::string &reply,
                                                                       std::string *received = nullptr,
                                                                       std::vector<std::size_t> *chunks = nullptr)
{
    // The login here has no password and the peer does not look at the answer, since only the
    // query matters. The script then reads one packet, sends the prepared reply and waits, so that
    // the connection stays open while the client reads.
    ScriptedPeer peer = ScriptedPeer::tcp();
    peer.serve([&](int fd) {
        sendAll(fd, handshakePacket("mysql_native_password"));
        readPacket(fd);
        sendAll(fd, okPacket(2));
        std::string query = readPacket(fd, chunks);
        if (received)
            *received = std::move(query);
        sendAll(fd, reply);
        receiveUntilIdle(fd, 300);
    });
    ConnectParameters parameters;
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", peer.port());
    parameters.username = "alice";
    auto wire = WireConnection::open(parameters.endpoint, std::chrono::seconds(5));
    if (!wire.hasValue()) {
        peer.join();
        return unexpected(MySQLError(std::move(wire).error()));
    }
    MySQLConnection connection(std::shared_ptr<WireConnection>(std::move(wire).value()));
    if (auto login = connection.handshake(parameters, ""); !login) {
        connection.wire().close();
        peer.join();
        return unexpected(std::move(login).error());
    }
    auto results = connection.query(sql, std::nullopt);
    // The results are complete at this point. Closing lets the waiting peer finish, and join makes
    // received and chunks ready for the caller.
    connection.wire().close();
    peer.join();
    return results;
}

// Tests the largest chunk in both directions. A packet whose length is a multiple of 0xFFFFFF must
// be followed by an empty chunk; a sender that left it out would keep the other side waiting, and
// a reader that did not expect it would take it for the next packet.
TEST(MySQLPeer, PacketsAcrossTheSixteenMebibyteBoundary)
{
    const std::size_t full = 0xFFFFFF;
    const std::string sql(full - 1, 'x'); // with the command byte: exactly one full chunk
    // A column description: the catalogue name def, an empty schema, table and column names each
    // given twice, then 0x0c, the length of the 12 bytes that follow. def stands in a literal of
    // its own because its letters are hexadecimal digits and would join the escape.
    std::string column = std::string("\x03"
                                     "def") +
                         std::string(1, '\0') + std::string("\x01t\x01t\x01v\x01v\x0c", 9) +
                         std::string("\x2d\x00\x00\x00\x00\x01\xfc\x00\x00\x00\x00\x00", 12);
    // One row whose single value fills a whole chunk: 0xFE, an 8-byte length, the bytes.
    std::string big = "\xFE" + std::string("\xf6\xff\xff\x00\x00\x00\x00\x00", 8) + std::string(full - 9, 'v');
    // The first row is 1 + 8 + (0xFFFFFF - 9) = 0xFFFFFF bytes, so the empty packet 5 belongs to
    // it. Then follow a row with 0xFB, which stands for NULL, and one with a length of zero, which
    // is an empty text. The row starting with 0xFE must not be taken for the end marker, which
    // starts with the same byte but is short.
    std::string reply = packet(1, "\x01") + packet(2, column) + packet(3, std::string("\xFE\x00\x00\x02\x00", 5)) +
                        packet(4, big) + packet(5, "") + packet(6, "\xFB") + packet(7, std::string(1, '\0')) +
                        packet(8, std::string("\xFE\x00\x00\x02\x00", 5));
    std::vector<std::size_t> chunks;
    std::string received;
    auto results = queryScriptedPeer(sql, reply, &received, &chunks);
    ASSERT_TRUE(results.hasValue()) << results.error().text().description;

    // The query of 0xFFFFFE characters and its command byte fill one chunk exactly, so the client
    // must send an empty one after it.
    EXPECT_EQ(chunks, (std::vector<std::size_t>{full, 0}));
    EXPECT_EQ(received.size(), full);
    EXPECT_EQ(received.substr(0, 2), "\x03x");
    ASSERT_EQ(results->size(), 1u);
    const auto &rows = results->front().rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0].payload().size(), full - 9);
    EXPECT_TRUE(rows[1][0].isNull());
    EXPECT_EQ(rows[2][0], DBValue::text("")); // an empty string is not NULL
}

// The character set in the column description decides how a cell is kept: a text is checked and
// repaired, bytes are passed on as they came. The same invalid bytes appear in both columns to
// show the difference.
TEST(MySQLPeer, RowTextsAreCheckedAsUtf8AndBytesStayRaw)
{
    // Two BLOB columns: "t" in utf8mb4 (cells are texts), "b" in the binary character set.
    auto column = [](char name, const char *charset) {
        // The character set number is copied with an explicit length of 2, because its second byte
        // is zero.
        return std::string("\x03"
                           "def") +
               std::string(1, '\0') + "\x01t\x01t\x01" + name + "\x01" + name + "\x0c" + std::string(charset, 2) +
               std::string("\x00\x00\x00\x01\xfc\x00\x00\x00\x00\x00", 10);
    };
    // Writes each length as a single byte, so the cells must stay below 251 bytes; higher values
    // have other meanings in this place.
    auto row = [](const std::string &text, const std::string &bytes) {
        return std::string(1, char(text.size())) + text + std::string(1, char(bytes.size())) + bytes;
    };
    const std::string latin = "caff\xC3\xA8 \xE2\x82\xAC";                       // valid UTF-8
    const std::string broken = "ab\xC3\x28 and a longer tail";                   // an invalid sequence
    const std::string raw = std::string("\x00\xFF\xC3\x28 not text at all", 20); // any bytes
    const std::string reply = packet(1, "\x02") + packet(2, column('t', "\x2d\x00")) +
                              packet(3, column('b', "\x3f\x00")) + packet(4, std::string("\xFE\x00\x00\x02\x00", 5)) +
                              packet(5, row("plain ascii text", "ascii bytes")) + packet(6, row(latin, raw)) +
                              packet(7, row(broken, raw)) + packet(8, std::string("\xFE\x00\x00\x02\x00", 5));
    auto results = queryScriptedPeer("SELECT t, b FROM t", reply);
    ASSERT_TRUE(results.hasValue()) << results.error().text().description;

    ASSERT_EQ(results->size(), 1u);
    const ResultRows &rows = results->front().rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], DBValue::text("plain ascii text"));
    EXPECT_EQ(rows[0][1], DBValue::bytes(std::string("ascii bytes")));
    EXPECT_EQ(rows[1][0], DBValue::text(latin));
    EXPECT_EQ(rows[1][1], DBValue::bytes(raw));
    // 0xC3 announces a second byte, but 0x28 is an ordinary bracket. Only the 0xC3 is replaced by
    // U+FFFD (EF BF BD); the bracket and the rest of the text are kept.
    EXPECT_EQ(rows[2][0], DBValue::text("ab\xEF\xBF\xBD( and a longer tail"));
    EXPECT_EQ(rows[2][1], DBValue::bytes(raw));
}

// Each unusable input must end in the same authentication error, without any ciphertext. The last
// part then shows that a key with other line ends still works, by decrypting what was made with
// it.
TEST(MySQLPeer, PasswordEncryptionRefusesUnusableKeys)
{
    ASSERT_TRUE(keys().ok);
    const mysql::Bytes salt = bytesOf(scramble);
    struct Case {
        const char *label;
        std::string pem;
        mysql::Bytes salt;
        std::string expected;
    };
    std::string broken = keys().publicPEM;
    // Puts a star after the fourth character of the first Base64 line. A decoder that skipped
    // unknown characters would still get the right key, so this checks that it refuses them.
    broken.insert(broken.find('\n') + 5, "*");
    // The cases fail at different steps: text that does not decode, text that decodes but is no
    // key, and a good key with no scramble to mix the password with.
    const Case cases[] = {
        {"no Base64", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n", salt, "RSA key"},
        {"a character outside Base64", broken, salt, "RSA key"},
        {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", salt, "RSA key"},
        {"empty scramble", keys().publicPEM, {}, "RSA key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto encrypted = mysql::encryptPassword(password, c.salt, c.pem);
        ASSERT_FALSE(encrypted.hasValue());
        EXPECT_EQ(encrypted.error(), ConnectionError::authentication(c.expected));
    }
    // CR LF line ends are as good as LF.
    std::string crlf;
    for (char ch : keys().publicPEM)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    auto encrypted = mysql::encryptPassword(password, salt, crlf);
    ASSERT_TRUE(encrypted.hasValue());
    EXPECT_EQ(passwordIn(textOf(*encrypted), scramble), password + std::string(1, '\0'));
}

// Sends replies that break the protocol or that the client must not obey. For each it checks the
// message, whether the connection may still be used, and what the client sent back. After a
// protocol error nobody knows where the next packet starts, so the connection must not be used
// again; an error packet from the server leaves both sides in step.
TEST(MySQLPeer, RepliesAServerMayNotSend)
{
    struct Case {
        const char *label;
        std::string reply;         // after the COM_QUERY
        std::string expected;      // the failure text, or "success"
        bool usableAfter;          // a server error leaves the connection usable
        // Compared as raw bytes with their header, so the sequence number of an answer is checked
        // too.
        std::string clientAnswers; // what the client must send after the query, "" for nothing
    };
    const std::string eof = std::string("\xFE\x00\x00\x02\x00", 5);
    const std::string column =
        std::string("\x03"
                    "def\x00\x01t\x01t\x01v\x01v\x0c\x2d\x00\x00\x00\x00\x01\xfd\x00\x00\x00\x00\x00",
                    26);
    // Shared by all the rows that do not fit their columns, whether bytes are missing, left over
    // or claimed by a length that is too large.
    const std::string malformedRow =
        "Risposta inattesa dal server: una riga non corrisponde alla descrizione delle sue colonne";
    // In the first case the peer asks for a file with packet 1, the client must answer with the
    // empty packet 2, and the peer ends with packet 3. Counts above 250 begin with 0xFD or 0xFE,
    // followed by 3 or 8 bytes, lowest first: 00 00 00 40 is 2^30. In the row for three columns,
    // the escape \x01a is the single byte 0x1A.
    const Case cases[] = {
        {"a request for a local file gets an empty packet, never the file",
         packet(1, "\xFB/etc/passwd") + packet(3, std::string("\xFF\x94\x0f#HY000LOAD DATA LOCAL refused")),
         "LOAD DATA LOCAL refused", true, packet(2, "")},
        {"an empty packet where a result begins", packet(1, ""),
         "Risposta inattesa dal server: pacchetto vuoto all'inizio di un risultato", false, ""},
        {"a column count past any packet", packet(1, std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9)),
         "Risposta inattesa dal server: lunghezza di un valore non valida", false, ""},
        // Counts and lengths size nothing before the data arrives: a huge count with no
        // definitions after it ends with the connection, not with the memory.
        {"a column count of 2^30 and nothing after it",
         packet(1, std::string("\xFE\x00\x00\x00\x40\x00\x00\x00\x00", 9)), "La connessione al server è stata chiusa.",
         false, ""},
        {"a column count of 2^24 - 1 and one definition",
         packet(1, "\xFD\xFF\xFF\xFF") +
             packet(2, std::string("\x03"
                                   "def\x00\x01t\x01t\x01v\x01v\x0c\x2d\x00\x00\x00\x00\x01\xfd\x00\x00\x00\x00\x00",
                                   26)),
         "La connessione al server è stata chiusa.", false, ""},
        {"a row with fewer bytes than columns",
         packet(1, "\x03") + packet(2, column) + packet(3, column) + packet(4, column) + packet(5, eof) +
             packet(6, "\x01a"),
         malformedRow, false, ""},
        // A row that does not match its columns is a protocol error, never NULLs or empty texts
        // made up for what is not there.
        {"a value that runs past its packet",
         packet(1, "\x01") + packet(2, column) + packet(3, eof) +
             packet(4, "\x05"
                       "ab") +
             packet(5, eof),
         malformedRow, false, ""},
        {"a row with a value missing",
         packet(1, "\x02") + packet(2, column) + packet(3, column) + packet(4, eof) +
             packet(5, "\x01"
                       "a") +
             packet(6, eof),
         malformedRow, false, ""},
        {"a row with bytes after its last value",
         packet(1, "\x01") + packet(2, column) + packet(3, eof) +
             packet(4, "\x01"
                       "ab") +
             packet(5, eof),
         malformedRow, false, ""},
        {"a cut length prefix",
         packet(1, "\x02") + packet(2, column) + packet(3, column) + packet(4, eof) +
             packet(5, "\x01"
                       "a\xFC\x01") +
             packet(6, eof),
         malformedRow, false, ""},
        {"a server error after rows that arrived with it",
         packet(1, "\x01") + packet(2, column) + packet(3, eof) +
             packet(4, "\x01"
                       "a") +
             packet(5, "\xFB") + packet(6, std::string("\xFF\x25\x05#70100Query execution was interrupted")),
         "Query execution was interrupted", true, ""},
        {"a value length with its top bit set",
         packet(1, "\x01") +
             packet(2, std::string("\x03"
                                   "def\x00\x01t\x01t\x01v\x01v\x0c\x2d\x00\x00\x00\x00\x01\xfd\x00\x00\x00\x00\x00",
                                   26)) +
             packet(3, eof) + packet(4, std::string("\xFE\x00\x00\x00\x00\x00\x00\x00\x80", 9)),
         malformedRow, false, ""},
    };
    // Every case gets a new peer and a new connection, because most of them leave the connection
    // unusable.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string answered;
        ScriptedPeer peer = ScriptedPeer::tcp();
        peer.serve([&](int fd) {
            sendAll(fd, handshakePacket("mysql_native_password"));
            readPacket(fd);
            sendAll(fd, okPacket(2));
            readPacket(fd);
            sendAll(fd, c.reply);
            // Waits until the client has been quiet for a while, which catches both an answer it
            // should send and one it should not. The result is read only after join.
            answered = receiveUntilIdle(fd, 300);
        });
        ConnectParameters parameters;
        parameters.endpoint = WireEndpoint::tcp("127.0.0.1", peer.port());
        parameters.username = "alice";
        auto wire = WireConnection::open(parameters.endpoint, std::chrono::seconds(5));
        ASSERT_TRUE(wire.hasValue());
        MySQLConnection connection(std::shared_ptr<WireConnection>(std::move(wire).value()));
        ASSERT_EQ(failureText(connection.handshake(parameters, "")), "success");
        auto results = connection.query("SELECT v FROM t", std::nullopt);
        EXPECT_EQ(results ? std::string("success") : results.error().text().description, c.expected);
        // Has to be asked before close, which would make the connection unusable in any case.
        EXPECT_EQ(connection.wire().isUsable(), c.usableAfter);
        connection.wire().close();
        peer.join();
        EXPECT_EQ(answered, c.clientAnswers);
    }

    // TLS demanded from a server that does not offer it.
    ScriptedPeer peer = ScriptedPeer::tcp();
    peer.serve([](int fd) {
        sendAll(fd, handshakePacket("mysql_native_password"));
        receiveUntilIdle(fd, 300);
    });
    ConnectParameters parameters;
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", peer.port());
    // Unlike the preferred mode used by login, this one must stop when the greeting offers no TLS
    // and may not go on in clear.
    parameters.tls = TLSMode::required;
    auto wire = WireConnection::open(parameters.endpoint, std::chrono::seconds(5));
    ASSERT_TRUE(wire.hasValue());
    MySQLConnection connection(std::shared_ptr<WireConnection>(std::move(wire).value()));
    EXPECT_EQ(failureText(connection.handshake(parameters, "")), "TLS è obbligatorio ma il server non lo offre.");
    connection.wire().close();
    peer.join();
}

// Plays a MySQL server for a whole session and records each statement, so the test can check both
// the settings the session derives from the server's answers and the exact order of what it sends.
TEST(MySQLPeer, SessionSetUpFollowsWhatTheServerReports)
{
    std::vector<std::string> statements;
    ScriptedPeer peer = ScriptedPeer::tcp();
    peer.serve([&](int fd) {
        sendAll(fd, handshakePacket("mysql_native_password"));
        readPacket(fd);
        sendAll(fd, okPacket(2));
        for (;;) {
            const std::string command = readPacket(fd);
            // An empty text means that the client closed the connection. Any command other than a
            // query, for example the one that says goodbye, ends the script as well.
            if (command.empty() || command[0] != '\x03')
                return;
            statements.push_back(command.substr(1));
            // The set-up's read and the rules read after each statement: one row each.
            const bool setUp = command.starts_with("\x03SELECT @@SESSION.sql_mode");
            // Only the two reads need rows; every other statement is accepted with a bare OK,
            // whatever it says.
            if (!setUp && !command.starts_with("\x03SELECT @@character_set_client")) {
                sendAll(fd, okPacket(1));
                continue;
            }
            // Has to equal the number of values in the SELECT, since the client checks each row
            // against the columns described.
            const std::uint8_t count = setUp ? 4 : 5;
            std::string reply = packet(1, std::string(1, char(count)));
            for (std::uint8_t i = 0; i < count; ++i)
                reply +=
                    packet(std::uint8_t(2 + i),
                           std::string("\x03"
                                       "def\x00\x00\x00\x01x\x00\x0c\x2d\x00\x00\x00\x00\x01\xfd\x00\x00\x00\x00\x00",
                                       23));
            const std::string eof("\xFE\x00\x00\x02\x00", 5);
            // In the set-up row, 0x14 is 20, the length of NO_BACKSLASH_ESCAPES; 0xFB is a NULL
            // for the database; then come the packet limit 4096 and the character set latin1. The
            // literal is split before 4096 because a digit would join the escape.
            const std::string row =
                setUp ? std::string("\x14NO_BACKSLASH_ESCAPES\xFB\x04"
                                    "4096\x06latin1")
                      : std::string("\x07utf8mb4\x07utf8mb4\x07utf8mb4\x14NO_BACKSLASH_ESCAPES\x00", 45);
            // Packet 1 is the count and the descriptions take 2 to count + 1, so the end marker,
            // the row and the last marker follow from count + 2. For the set-up read with 4
            // columns they are 6, 7 and 8.
            reply += packet(std::uint8_t(count + 2), eof) + packet(std::uint8_t(count + 3), row) +
                     packet(std::uint8_t(count + 4), eof);
            sendAll(fd, reply);
        }
    });
    ConnectParameters parameters;
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", peer.port());
    parameters.username = "alice";
    parameters.readOnly = true;
    auto session = MySQLSession::open(parameters);
    ASSERT_TRUE(session.hasValue()) << errorMessage(session.error());
    // The engine is told from the version text of the greeting, 8.0.36, which does not mention
    // MariaDB.
    EXPECT_EQ((*session)->engine(), DatabaseEngine::mysql);
    EXPECT_EQ((*session)->serverVersion(), "MySQL 8.0.36");
    // Follows from the mode in the set-up row: the session must not escape with backslashes where
    // the server reads them as ordinary characters.
    EXPECT_FALSE((*session)->dialect().backslashEscapes);
    // No database is selected, which the server reports as NULL and the session as an empty name.
    EXPECT_EQ((*session)->currentDatabase(), "");
    // The command byte counts too: 4096 characters make a packet of 4097 bytes, over the limit of
    // 4096. The session refuses it by itself with the server's own error code, and the connection
    // stays open for the next statements.
    auto tooLarge = (*session)->execute(std::string(4096, 'x'), std::nullopt);
    ASSERT_FALSE(tooLarge.hasValue());
    EXPECT_EQ(tooLarge.error().databaseError()->code, "1153");
    EXPECT_EQ(tooLarge.error().databaseError()->message, "L'istruzione occupa " + byteCountText(4097) +
                                                             " e il server accetta al massimo " + byteCountText(4096) +
                                                             " (max_allowed_packet).");
    // A packet of exactly the limit is refused by the server, so here too.
    EXPECT_EQ((*session)->execute(std::string(4095, 'x'), std::nullopt).error().databaseError()->code, "1153");
    // 4094 characters and the command byte make 4095 bytes, the largest packet still accepted.
    EXPECT_TRUE((*session)->execute(std::string(4094, ' '), std::nullopt).hasValue());
    EXPECT_TRUE((*session)->execute("/*!40101 set autocommit = 1 */", std::nullopt).hasValue());
    (*session)->close();
    peer.join();
    // The two refused statements do not appear, nor does a READ ONLY for them, which proves that
    // they were stopped before anything was sent.
    EXPECT_EQ(statements, (std::vector<std::string>{
                              "SET SESSION TRANSACTION READ ONLY",
                              "SELECT @@SESSION.sql_mode, DATABASE(), @@max_allowed_packet, @@character_set_client",
                              "SET NAMES utf8mb4",
                              // A read-only session sets the mode again before each statement.
                              "SET SESSION TRANSACTION READ ONLY", std::string(4094, ' '),
                              // A statement that cannot change the rules literals are built by
                              // leaves them unread; after one that may, they are read again.
                              "SET SESSION TRANSACTION READ ONLY", "/*!40101 set autocommit = 1 */",
                              "SELECT @@character_set_client, @@character_set_connection, @@character_set_results, "
                              "@@SESSION.sql_mode, @@SESSION.session_track_system_variables"}));
}
