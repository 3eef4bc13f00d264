// The MongoDB session on libmongoc: one client, one connection, requests one at a time.
#include "drivers/mongo/mongo_session.h"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "drivers/mongo/document_update.h"
#include "drivers/mongo/mongoc_library.h"
#include "drivers/wire/tls_options.h"

namespace pelmar {

namespace {
// writeRefusal compares messages with these two constants to recognise an unconfirmed write that
// commandOutcome has already worded. Both places must go on using the same constants, or that
// message would be wrapped a second time as a plain server refusal.
constexpr std::string_view writeConcernText = "Il server non ha confermato la scrittura con la garanzia richiesta.";
constexpr std::string_view writeConcernPrefix = "Scrittura non confermata dal server: ";
} // namespace

namespace {

// A value that is not a UTF-8 string gives an empty string. The copy goes by the stored length,
// since BSON strings may hold NUL bytes and would be cut short if read as a C string.
std::string iterText(const bson_iter_t &it)
{
    if (bson_iter_type(&it) != BSON_TYPE_UTF8)
        return {};
    uint32_t length = 0;
    const char *text = bson_iter_utf8(&it, &length);
    return std::string(text, length);
}

} // namespace

// Sorts a library error into the two kinds the callers tell apart: what the server answered
// becomes a DatabaseError with its code as text, so 13 becomes "13", the form commandOutcome also
// uses. What is left over is a ConnectionError, so the domain tests have to come before the final
// return.
SessionError mongoError(const bson_error_t &error)
{
    const std::string message = error.message;
    if (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY ||
        error.domain == MONGOC_ERROR_WRITE_CONCERN)
        return DatabaseError{message, std::to_string(error.code)};
    // A login the library saw refused carries the server's AuthenticationFailed code, 18, which
    // the window answers by asking for the password.
    if (error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE)
        return DatabaseError{message, "18"};
    if (error.domain == MONGOC_ERROR_STREAM && error.code == MONGOC_ERROR_STREAM_SOCKET)
        return ConnectionError::timeout();
    return ConnectionError::network("Connessione a MongoDB non riuscita: " + message);
}

namespace {

// "ok" of a reply: a double, a 32-bit integer or (where allowed) a 64-bit integer; else 0.
double okOf(const bson_t &reply, bool int64Allowed = true)
{
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &reply, "ok"))
        return 0;
    if (BSON_ITER_HOLDS_DOUBLE(&it))
        return bson_iter_double(&it);
    if (BSON_ITER_HOLDS_INT32(&it))
        return bson_iter_int32(&it);
    if (int64Allowed && BSON_ITER_HOLDS_INT64(&it))
        return double(bson_iter_int64(&it));
    return 0;
}

// Returns nullopt when the key is missing or holds another type, which lets callers put their own
// text in place with value_or. A string that is present but empty is returned as it is.
std::optional<std::string> textOf(const bson_t &doc, const char *key)
{
    bson_iter_t it;
    if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it))
        return iterText(it);
    return std::nullopt;
}

// Failures of the TLS layer or of the transport (connect, handshake, I/O, no answer to the
// hello), the only ones after which TLS "preferred" tries a plain connection. A refusal by the
// server, a refused login and a bad TLS file are never among them; certificates are not checked
// on the rows that fall back, so no verification failure reaches this test.
bool isTransportFailure(const bson_error_t &error)
{
    return error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION;
}

// The client certificate chain and its key in one anonymous in-memory file, which the library
// opens by its /proc path; the key never lands on disk.
Result<int, ConnectionError> certificateKeyFile(const TLSFiles &files)
{
    // The certificate goes in before the key, and a path that is not set is skipped, so one PEM
    // that already holds both can be given as the certificate alone.
    std::string pem;
    for (const std::optional<std::string> &path : {files.certificate, files.key}) {
        if (!path)
            continue;
        std::ifstream in(*path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A path that could not be opened leaves the stream failed without being at its end, and
        // ends here. A readable but empty file passes and adds nothing to pem.
        if (!in.good() && !in.eof())
            return unexpected(ConnectionError::tlsFiles("Impossibile leggere il file " + *path + "."));
        pem += text;
        // PEM marks its blocks with BEGIN and END lines of their own. If the certificate ended
        // without a newline, its END line would run into the key's BEGIN line and neither would be
        // recognised.
        if (!pem.empty() && pem.back() != '\n')
            pem += '\n';
    }
    // The close-on-exec flag keeps a program started by this process from inheriting a descriptor
    // that gives access to the private key.
    const int fd = memfd_create("pelmar-mongo-client", MFD_CLOEXEC);
    if (fd < 0)
        return unexpected(ConnectionError::tlsFiles("Impossibile preparare il certificato client."));
    std::size_t written = 0;
    // write may take fewer bytes than it was given, so the loop goes on from the count reached so
    // far. On failure the descriptor is closed here, because the caller gets an error and no
    // number to close.
    while (written < pem.size()) {
        const ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
        if (n <= 0) {
            ::close(fd);
            return unexpected(ConnectionError::tlsFiles("Impossibile preparare il certificato client."));
        }
        written += std::size_t(n);
    }
    // The caller owns the descriptor from here. Its position stands at the end of the data, which
    // does no harm: opening the /proc path makes a new open file that starts at byte 0.
    return fd;
}

} // namespace

// Judges a reply in three steps: "ok" first, then "writeConcernError", then "writeErrors". The
// last two matter because they come with ok 1. For example {ok: 1, writeErrors: [{index: 0, code:
// 11000, errmsg: "..."}]} passes the first two tests and ends as a DatabaseError with code
// "11000". When a reply holds both, the write concern is the one reported.
SessionResult<void> commandOutcome(const bson_t &reply)
{
    // okOf gives 0 for a reply without "ok", so an empty or foreign document counts as a refusal
    // and gets the general message.
    if (okOf(reply) != 1) {
        DatabaseError refusal{textOf(reply, "errmsg").value_or("Comando MongoDB non riuscito")};
        bson_iter_t it;
        // The numeric code is preferred, because refusalWords looks codes up by number. With
        // "codeName" as the fallback, code can also hold a word, and it stays unset when the reply
        // has neither.
        if (bson_iter_init_find(&it, &reply, "code") && BSON_ITER_HOLDS_INT32(&it))
            refusal.code = std::to_string(bson_iter_int32(&it));
        else if (auto name = textOf(reply, "codeName"))
            refusal.code = *name;
        return unexpected(SessionError(std::move(refusal)));
    }
    // A write the server made but could not make durable as asked is no success either.
    bson_iter_t concern, concernField;
    if (bson_iter_init_find(&concern, &reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&concern) &&
        bson_iter_recurse(&concern, &concernField)) {
        // The general sentence stands unless the server sent an "errmsg", which then replaces it
        // behind writeConcernPrefix. The fields may come in any order, so the loop looks at each
        // one.
        DatabaseError refusal{std::string(writeConcernText)};
        while (bson_iter_next(&concernField)) {
            const std::string_view key = bson_iter_key(&concernField);
            if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&concernField))
                refusal.message = std::string(writeConcernPrefix) + iterText(concernField);
            else if (key == "code" && BSON_ITER_HOLDS_INT32(&concernField))
                refusal.code = std::to_string(bson_iter_int32(&concernField));
        }
        return unexpected(SessionError(std::move(refusal)));
    }
    // A write command answers ok 1 and lists what it could not write.
    bson_iter_t it, errors, first;
    // The first entry of the list is the one reported. insert, update and deleteDocument send one
    // write per command, so for them it is the whole story; a command typed for runCommand may
    // have had more failures. An empty list falls through to success, because the first
    // bson_iter_next fails.
    if (bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &errors) && bson_iter_next(&errors) && BSON_ITER_HOLDS_DOCUMENT(&errors) &&
        bson_iter_recurse(&errors, &first)) {
        DatabaseError refusal{"Il server ha rifiutato la scrittura."};
        while (bson_iter_next(&first)) {
            const std::string_view key = bson_iter_key(&first);
            if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&first))
                refusal.message = iterText(first);
            else if (key == "code" && BSON_ITER_HOLDS_INT32(&first))
                refusal.code = std::to_string(bson_iter_int32(&first));
        }
        return unexpected(SessionError(std::move(refusal)));
    }
    return {};
}

// Builds the login that connect sends to "$external". The "user" field is left out when no name
// was given, and the server then takes the name from the certificate's subject.
BsonDocument x509Command(const std::string &user)
{
    BsonDocument command;
    BSON_APPEND_INT32(command.get(), "authenticate", 1);
    BSON_APPEND_UTF8(command.get(), "mechanism", "MONGODB-X509");
    if (!user.empty())
        bson_append_utf8(command.get(), "user", 4, user.data(), int(user.size()));
    return command;
}

// Stricter than commandOutcome: "ok" must be a double or a 32-bit integer, so a 64-bit 1 is a
// refused login here. The error is of the authentication kind instead of a DatabaseError, with the
// mechanism's name as its text when the server sent none.
SessionResult<void> x509Outcome(const bson_t &reply)
{
    if (okOf(reply, false) == 1)
        return {};
    return unexpected(SessionError(ConnectionError::authentication(textOf(reply, "errmsg").value_or("MONGODB-X509"))));
}

// A plain connect gets 10 seconds for its first exchange: a server that wants TLS often takes the
// connection and stays silent. A TLS connect gets 15, and the TLS attempt of "preferred", which
// falls back to plain, 5.
constexpr int32_t plainConnectMs = 10000;
constexpr int32_t tlsConnectMs = 15000;
constexpr int32_t preferredTLSConnectMs = 5000;

// The outcome of one connect: either session or error is set. open dereferences error whenever
// session is null, so each way of failing has to fill it.
struct MongoSession::Attempt {
    std::shared_ptr<MongoSession> session; // set when the attempt succeeded
    std::optional<SessionError> error;
    // Read by open to decide on another attempt, and meaningful only beside an error.
    bool transportFailure = false;
};

// Makes one complete attempt: settings into a URI, a client from the URI, a session around the
// client, then the first commands. Creating the client contacts nobody; the network is first used
// by exchange, which is why wrong settings and an unreachable server fail at different points.
MongoSession::Attempt MongoSession::connect(const ConnectParameters &parameters, bool tls,
                                            const std::string &certificateKeyFile, int32_t connectMs)
{
    // The transport flag is false unless the caller says otherwise, so bad settings, a refused
    // login and a refused command do not make open try again.
    const auto fail = [](SessionError error, bool transport = false) {
        Attempt attempt;
        attempt.error = std::move(error);
        attempt.transportFailure = transport;
        return attempt;
    };
    std::unique_ptr<mongoc_uri_t, decltype(&::mongoc_uri_destroy)> uri(
        mongoc().uri_new_for_host_port(parameters.endpoint.host.c_str(), uint16_t(parameters.endpoint.port)),
        mongoc().uri_destroy);
    if (!uri)
        return fail(ConnectionError::network("Indirizzo del server MongoDB non valido."));
    const std::string defaultDatabase = parameters.database.empty() ? "admin" : parameters.database;
    // The database that checks the login is separate from the default one: with database "shop"
    // and no authDatabase, the user is looked up in "admin".
    const std::string authDatabase = parameters.authDatabase.empty() ? "admin" : parameters.authDatabase;
    // A client certificate without a password logs in by X.509 over TLS.
    const bool x509 = tls && !certificateKeyFile.empty() && !parameters.password;
    // The calls are chained with &&, so the first setting that is refused stops the rest and one
    // test of ok below covers them all. The direct connection talks to the given host alone,
    // without looking for other members of a replica set. connectMs bounds both connecting and
    // server selection, with a single selection round, while a running command may stay silent for
    // 300000 ms, five minutes.
    mongoc_uri_t *u = uri.get();
    bool ok = mongoc().uri_set_database(u, defaultDatabase.c_str()) && mongoc().uri_set_appname(u, "Pelmar") &&
              mongoc().uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, true) &&
              mongoc().uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, connectMs) &&
              mongoc().uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, connectMs) &&
              mongoc().uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, 300000) &&
              mongoc().uri_set_option_as_bool(u, MONGOC_URI_SERVERSELECTIONTRYONCE, true);
    // Credentials go in through setters, which take them unescaped, so a password holding "@" or
    // "/" needs no encoding. With no password or no user name, no login is configured. With a
    // password, a client certificate still serves the TLS handshake but not the login.
    if (!x509 && parameters.password && !parameters.username.empty())
        ok = ok && mongoc().uri_set_username(u, parameters.username.c_str()) &&
             mongoc().uri_set_password(u, parameters.password->c_str()) &&
             mongoc().uri_set_auth_source(u, authDatabase.c_str());
    if (tls) {
        ok = ok && mongoc().uri_set_option_as_bool(u, MONGOC_URI_TLS, true);
        // Below verifyFull the connection is encrypted but accepts any certificate and any host
        // name. For verifyFull neither option is touched, so the library's own checks stay on.
        if (parameters.tls != TLSMode::verifyFull)
            ok = ok && mongoc().uri_set_option_as_bool(u, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, true) &&
                 mongoc().uri_set_option_as_bool(u, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, true);
        if (parameters.tlsFiles && parameters.tlsFiles->ca)
            ok = ok && mongoc().uri_set_option_as_utf8(u, MONGOC_URI_TLSCAFILE, parameters.tlsFiles->ca->c_str());
        if (!certificateKeyFile.empty())
            ok = ok && mongoc().uri_set_option_as_utf8(u, MONGOC_URI_TLSCERTIFICATEKEYFILE, certificateKeyFile.c_str());
    }
    if (!ok)
        return fail(ConnectionError::network("Impostazioni di connessione MongoDB non valide."));

    mongoc_client_t *client = mongoc().client_new_from_uri(u);
    if (!client)
        return fail(ConnectionError::network("Impostazioni di connessione MongoDB non valide."));
    // With this version the library reports server errors in the MONGOC_ERROR_SERVER domain with
    // the server's own codes, which mongoError relies on. It has to be set before the first
    // command.
    mongoc().client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    // The session owns the client from here, so each early return below destroys it through the
    // session's destructor.
    std::shared_ptr<MongoSession> session(new MongoSession(client, defaultDatabase));
    // Every server message is checked before the library parses it.
    CheckedStreamContext &streams = *session->m_streams;
    // The TLS settings are given a second time because the connection is opened by
    // checkedStreamInitiator and not by the library's default path. They must be filled in before
    // the first command, which is when the initiator runs.
    streams.tls = tls;
    streams.verifyCertificate = parameters.tls == TLSMode::verifyFull;
    if (tls && parameters.tlsFiles && parameters.tlsFiles->ca)
        streams.caFile = *parameters.tlsFiles->ca;
    if (tls)
        streams.certificateKeyFile = certificateKeyFile;
    streams.connectTimeoutMs = connectMs;
    // The client keeps this raw pointer, so m_streams must outlive it. That holds because the
    // destructor's body calls close, which destroys the client, before the members are destroyed.
    mongoc().client_set_stream_initiator(client, checkedStreamInitiator, session->m_streams.get());

    // The first command selects the server, connects and (with a password) logs in.
    const auto started = std::chrono::steady_clock::now();
    // Sends one command and sorts the result. nullopt means there is a reply for the caller to
    // judge, be it a success or a refusal; an Attempt means no usable answer came, and the caller
    // returns it as it is.
    const auto exchange = [&](const bson_t &command, const char *database,
                              BsonDocument &reply) -> std::optional<Attempt> {
        bson_t raw;
        bson_error_t error;
        const bool sent = mongoc().client_command_simple(client, database, &command, nullptr, &raw, &error);
        // The library initialises raw even when the command fails, so it is taken over and
        // destroyed on both paths.
        reply = BsonDocument(&raw);
        bson_destroy(&raw);
        if (sent)
            return std::nullopt;
        if (!bson_empty(reply.get()) && okOf(*reply.get()) != 1)
            return std::nullopt; // the server's refusal, judged by the caller
        // For a plain connection two signs mean silence: "timeout" in the library's text, or 10000
        // ms gone since the start. A host that refuses the connection after 5 ms shows neither and
        // goes on to the general failure. The silence case is returned without the transport flag,
        // so open does not wait another 10 seconds for the same server.
        const bool transport = isTransportFailure(error);
        // Without TLS, a transport failure that took the whole connect time (or that the library
        // calls a timeout) is a server that took the connection and never answered.
        if (!tls && transport && !session->m_streams->refusal &&
            (std::string_view(error.message).find("timeout") != std::string_view::npos ||
             std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(plainConnectMs)))
            return fail(ConnectionError::network(std::string(plainSilenceMessage)));
        return fail(session->libraryFailure(error), transport && !session->m_streams->refusal);
    };
    // The certificate login is a command sent by hand, and it must come before buildInfo so that a
    // refusal is reported as a failed login.
    if (x509) {
        BsonDocument reply;
        if (auto failed = exchange(*x509Command(parameters.username).get(), "$external", reply))
            return std::move(*failed);
        if (auto in = x509Outcome(*reply.get()); !in)
            return fail(in.error());
    }
    // buildInfo does two jobs: unless the X.509 login came first, it is the command that opens the
    // connection and runs the password login, and its reply carries the version kept in the
    // session.
    bson_t *command = BCON_NEW("buildInfo", BCON_INT32(1));
    BsonDocument reply;
    auto failed = exchange(*command, "admin", reply);
    bson_destroy(command);
    if (failed)
        return std::move(*failed);
    if (auto outcome = commandOutcome(*reply.get()); !outcome)
        return fail(outcome.error());
    session->m_version = textOf(*reply.get(), "version").value_or("");
    Attempt attempt;
    attempt.session = std::move(session);
    return attempt;
}

// Checks the library, the endpoint and the TLS files before any network use, then lets connect
// make one to three attempts. On success the session also takes over the certificate's descriptor.
SessionResult<std::shared_ptr<MongoSession>> MongoSession::open(const ConnectParameters &parameters)
{
    // This comes first because the rest of the connection goes through the mongoc() functions,
    // which need the loaded library.
    if (const auto library = mongocLibrary(); !library)
        return unexpected(SessionError(Error("Impossibile connettersi a MongoDB.", library.error())));
    if (parameters.endpoint.kind != WireEndpoint::Kind::tcp)
        return unexpected(SessionError(ConnectionError::unsupported("MongoDB via socket Unix")));
    const bool tls = parameters.tls != TLSMode::disabled;
    const bool certificate = parameters.tlsFiles && parameters.tlsFiles->certificate;
    // The TLS files are read first: one that cannot be read is the connection's error, never a
    // reason to go without TLS.
    int certificateFd = -1;
    // Stays empty when there is no client certificate, which connect takes to mean no key file and
    // no X.509 login.
    std::string certificatePath;
    if (tls && parameters.tlsFiles) {
        // The configuration built here is not kept. It is made so that a bad CA, certificate or
        // key is reported before connecting.
        const auto verification = parameters.tls == TLSMode::verifyFull ? TLSVerification::full : TLSVerification::none;
        if (auto context = tlsConfiguration(verification, parameters.tlsFiles); !context)
            return unexpected(SessionError(context.error()));
        if (certificate) {
            auto fd = certificateKeyFile(*parameters.tlsFiles);
            if (!fd)
                return unexpected(SessionError(fd.error()));
            certificateFd = *fd;
            // The path works only while the descriptor is open in this process. The library may
            // open it again for a later connection, so the descriptor is kept for the life of the
            // session.
            certificatePath = "/proc/self/fd/" + std::to_string(certificateFd);
        }
    }

    // TLS "preferred" tries TLS for a shorter time: a plain server that lets a TLS hello go
    // unanswered must not hold the connection for the whole TLS connect time.
    const bool mayFallBack = parameters.tls == TLSMode::preferred && !certificate;
    // The wait is 10 seconds for plain, 5 for "preferred" without a client certificate and 15 for
    // other TLS. A client certificate rules out the fallback, since a plain connection could not
    // present it, and so "preferred" with one gets the full 15.
    Attempt attempt = connect(parameters, tls, certificatePath,
                              !tls ? plainConnectMs : mayFallBack ? preferredTLSConnectMs : tlsConnectMs);
    bool fellBack = false;
    if (!attempt.session && attempt.transportFailure && mayFallBack) {
        // One plain attempt, and one more when that too fails in the transport.
        attempt = connect(parameters, false, {}, plainConnectMs);
        // A server that met the plain attempt with silence does not come here, as connect reports
        // that without the transport flag. Against such a server "preferred" costs about 5 + 10
        // seconds, not 5 + 10 + 10.
        if (!attempt.session && attempt.transportFailure)
            attempt = connect(parameters, false, {}, plainConnectMs);
        fellBack = true;
    }
    if (!attempt.session) {
        // No session exists to own the descriptor, so it is closed here. On success it is handed
        // to m_certificateKeyFd and the destructor closes it.
        if (certificateFd >= 0)
            ::close(certificateFd);
        return unexpected(std::move(*attempt.error));
    }
    attempt.session->m_fellBackToPlain = fellBack;
    attempt.session->m_certificateKeyFd = certificateFd;
    return attempt.session;
}

// Takes over the client, which close destroys. The version, the stream settings and the descriptor
// are filled in afterwards by connect and open.
MongoSession::MongoSession(mongoc_client_t *client, std::string defaultDatabase)
    : m_client(client), m_defaultDatabase(std::move(defaultDatabase))
{
}

MongoSession::~MongoSession()
{
    // The client goes first: until it is destroyed the library may still open the /proc path that
    // depends on the descriptor.
    close();
    if (m_certificateKeyFd >= 0)
        ::close(m_certificateKeyFd);
}

// Waits for the running request, since a request holds m_mutex until its end. Setting m_client to
// null makes a second call do nothing and makes later requests end with connectionClosed.
void MongoSession::close()
{
    std::lock_guard lock(m_mutex);
    if (m_client) {
        mongoc().client_destroy(m_client);
        m_client = nullptr;
    }
}

// Answers from the text connect stored, without asking the server, so it also works after close.
// It is empty when the server sent no version.
std::string MongoSession::serverVersion()
{
    std::lock_guard lock(m_mutex);
    return m_version;
}

SessionResult<void> MongoSession::ping()
{
    bson_t *command = BCON_NEW("ping", BCON_INT32(1));
    auto reply = run(*command, "admin");
    bson_destroy(command);
    if (!reply)
        return unexpected(reply.error());
    return {};
}

// Prefers the reason noted by the stream check over the library's error, which would only show a
// broken connection. The exchange empties refusal while reading it, so an old reason is not
// reported again for a later, unrelated failure.
SessionError MongoSession::libraryFailure(const bson_error_t &error)
{
    if (auto refusal = std::exchange(m_streams->refusal, std::nullopt))
        return ConnectionError::protocolViolation("MongoDB ha mandato un messaggio non valido (" + *refusal +
                                                  "); il messaggio è stato scartato.");
    return mongoError(error);
}

// Takes the lock for a single command. Code that already holds m_mutex must call runLocked,
// because locking again from the same thread would not work.
SessionResult<BsonDocument> MongoSession::run(const bson_t &command, const std::string &database)
{
    std::lock_guard lock(m_mutex);
    return runLocked(command, database);
}

// The one path by which an open session sends commands; the caller must hold m_mutex. A returned
// document has passed commandOutcome, so callers need not look at "ok" or the write errors again.
// logical may be null, and the command then names no session.
SessionResult<BsonDocument> MongoSession::runLocked(const bson_t &command, const std::string &database,
                                                  mongoc_client_session_t *logical)
{
    if (!m_client)
        return unexpected(SessionError(ConnectionError::connectionClosed()));
    bson_t reply;
    bson_error_t error;
    bson_t opts = BSON_INITIALIZER;
    // Puts the session into the options, from where the library adds it to the command. On failure
    // reply has not been initialised yet, so only opts is destroyed.
    if (logical && !mongoc().client_session_append(logical, &opts, &error)) {
        bson_destroy(&opts);
        return unexpected(mongoError(error));
    }
    const bool ok =
        mongoc().client_command_with_opts(m_client, database.c_str(), &command, nullptr, &opts, &reply, &error);
    bson_destroy(&opts);
    // The library initialises reply on success and failure alike. The result must hold its own
    // copy, because reply is destroyed on the next line.
    BsonDocument result(&reply);
    bson_destroy(&reply);
    // A refusal comes with the server's reply; without one the library's error tells what failed.
    if (!ok && (bson_empty(result.get()) || okOf(*result.get()) == 1))
        return unexpected(libraryFailure(error));
    // This also runs when the library reports success, since a reply with ok 1 can still list
    // writes that were not made.
    if (auto outcome = commandOutcome(*result.get()); !outcome)
        return unexpected(outcome.error());
    return result;
}

namespace {

// The "name" of every document in a cursor's first batch (or in "databases").
std::vector<std::string> names(const bson_t *reply, const char *path)
{
    std::vector<std::string> out;
    bson_iter_t it, list;
    // The path may have dots, so "databases" and "cursor.firstBatch" both work. A reply without
    // such an array gives an empty list and no error.
    if (!bson_iter_init(&it, reply) || !bson_iter_find_descendant(&it, path, &list) || !BSON_ITER_HOLDS_ARRAY(&list))
        return out;
    bson_iter_t item;
    bson_iter_recurse(&list, &item);
    while (bson_iter_next(&item)) {
        bson_iter_t field;
        if (BSON_ITER_HOLDS_DOCUMENT(&item) && bson_iter_recurse(&item, &field) && bson_iter_find(&field, "name"))
            out.push_back(iterText(field));
    }
    return out;
}

} // namespace

SessionResult<std::vector<std::string>> MongoSession::listDatabases()
{
    bson_t *command = BCON_NEW("listDatabases", BCON_INT32(1), "nameOnly", BCON_BOOL(true));
    auto reply = run(*command, "admin");
    bson_destroy(command);
    if (!reply)
        return unexpected(reply.error());
    std::vector<std::string> out = names(reply->get(), "databases");
    // The order is by bytes, so upper-case names come before lower-case ones.
    std::sort(out.begin(), out.end());
    return out;
}

SessionResult<std::vector<std::string>> MongoSession::listCollections(const std::string &database)
{
    // With both flags set, a user who may not list the whole database still gets the names of the
    // collections he has rights on, instead of a refusal.
    bson_t *command = BCON_NEW("listCollections", BCON_INT32(1), "nameOnly", BCON_BOOL(true), "authorizedCollections",
                               BCON_BOOL(true));
    // The listing's cursor belongs to no real collection. "$cmd.listCollections" is the name that
    // getMore and killCursors must give for it. At most 10000 names are read.
    auto docs = cursorCommand(*command, database, "$cmd.listCollections", 10000);
    bson_destroy(command);
    if (!docs)
        return unexpected(docs.error());
    std::vector<std::string> out;
    for (const BsonDocument &doc : *docs) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, doc.get(), "name") && BSON_ITER_HOLDS_UTF8(&it))
            out.push_back(iterText(it));
    }
    // A server whose listing repeats its names lists each once.
    std::sort(out.begin(), out.end());
    // unique drops only neighbours that are equal, so it depends on the sort just before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

namespace {

// The documents of a cursor batch array ("firstBatch" or "nextBatch"); other elements are skipped.
void appendBatch(const bson_t *reply, const char *batch, std::vector<BsonDocument> &out)
{
    bson_iter_t it, list;
    // Gives "cursor.firstBatch" for a command's first reply and "cursor.nextBatch" for a getMore.
    // A reply without that array adds nothing.
    const std::string path = std::string("cursor.") + batch;
    if (!bson_iter_init(&it, reply) || !bson_iter_find_descendant(&it, path.c_str(), &list) ||
        !BSON_ITER_HOLDS_ARRAY(&list))
        return;
    bson_iter_t item;
    bson_iter_recurse(&list, &item);
    while (bson_iter_next(&item)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&item))
            continue;
        uint32_t length = 0;
        const uint8_t *data = nullptr;
        bson_iter_document(&item, &length, &data);
        bson_t view;
        // The view points into the reply's bytes, and the reply is gone before the list is used,
        // so the stored document must have a copy of its own. An element whose length does not
        // match its data fails bson_init_static and is left out.
        if (bson_init_static(&view, data, length))
            out.emplace_back(&view);
    }
}

bool hasCursor(const bson_t *reply)
{
    bson_iter_t it;
    return bson_iter_init_find(&it, reply, "cursor") && BSON_ITER_HOLDS_DOCUMENT(&it);
}

// The server sends id 0 when a cursor has nothing more. A missing id, or one that is not a 64-bit
// integer, is treated the same way, which ends the loop in drainLocked.
int64_t cursorId(const bson_t *reply)
{
    bson_iter_t it, id;
    if (!bson_iter_init(&it, reply) || !bson_iter_find_descendant(&it, "cursor.id", &id) || !BSON_ITER_HOLDS_INT64(&id))
        return 0;
    return bson_iter_int64(&id);
}

SessionError parseFailure(const extjson::ParseError &error)
{
    return Error(error.description());
}

// What a server code means for a document write, in the user's words.
std::string_view refusalWords(const std::string &code)
{
    // The keys are text because DatabaseError carries its code as text. A code name such as
    // "Unauthorized", which commandOutcome stores when no number came, is not found and gets the
    // general wording.
    static const std::map<std::string, std::string_view, std::less<>> words = {
        {"2", "un valore o un nome del documento non è accettato"},
        {"9", "il server non ha capito la richiesta"},
        {"13", "l'utente non ha i permessi per questa scrittura"},
        {"52", "un nome di campo che inizia con «$» non è ammesso in questa scrittura"},
        {"55", "un nome di campo che inizia con «$» non è ammesso in questa scrittura"},
        {"56", "un nome di campo vuoto o con il punto non è ammesso in questa scrittura"},
        {"66", "il campo _id non si può cambiare"},
        {"121", "il documento non rispetta le regole di validazione della collezione"},
        {"10334", "il documento è troppo grande"},
        {"11000", "un altro documento ha già lo stesso valore in un indice unico"},
        {"17419", "il documento è troppo grande"},
        {"17280", "un valore indicizzato è troppo lungo"},
    };
    const auto found = words.find(code);
    return found == words.end() ? std::string_view("il server ha rifiutato la scrittura") : found->second;
}

// A server's refusal of a document write in Italian words, with the server's own text beside it;
// any other failure as it came.
SessionError writeRefusal(SessionError error, std::string_view action)
{
    // A connection failure has no DatabaseError and is returned untouched, so callers can still
    // recognise a lost connection.
    const DatabaseError *refusal = error.databaseError();
    // A write the server could not confirm is told in Italian already (commandOutcome).
    if (!refusal || refusal->message.starts_with(writeConcernPrefix) || refusal->message == writeConcernText)
        return error;
    // Works on a copy, so the code is kept and only the message changes. Code "11000" for an
    // insert gives "Inserimento non riuscito: un altro documento ha già lo stesso valore in un
    // indice unico. Il server risponde: «...»". A missing code is looked up as an empty string and
    // gets the general words.
    DatabaseError out = *refusal;
    out.message = std::string(action) +
                  " non riuscito: " + std::string(refusalWords(refusal->code.value_or(std::string()))) +
                  ". Il server risponde: «" + refusal->message + "»";
    return SessionError(std::move(out));
}

} // namespace

// Reads a cursor to its end or to limit, starting from the first reply. The caller must hold
// m_mutex and pass the logical session that opened the cursor, because the server accepts a
// getMore only from that session. The loop also ends on too many pages, too much time or a
// repeated batch, so a misbehaving server cannot keep the lock for good.
SessionResult<std::vector<BsonDocument>> MongoSession::drainLocked(const BsonDocument &reply,
                                                                   const std::string &database,
                                                                   const std::string &collection, std::int64_t limit,
                                                                   mongoc_client_session_t *logical)
{
    std::vector<BsonDocument> docs;
    if (!hasCursor(reply.get()))
        return docs;
    appendBatch(reply.get(), "firstBatch", docs);
    int64_t id = cursorId(reply.get());
    // Releases a cursor that is being left early, which the server would otherwise keep until it
    // expires. The outcome is ignored, because what the read returns is already decided.
    auto kill = [&](int64_t cursor) {
        bson_t *command = BCON_NEW("killCursors", BCON_UTF8(collection.c_str()), "cursors", "[", BCON_INT64(cursor), "]");
        (void)runLocked(*command, database, logical);
        bson_destroy(command);
    };
    const auto started = std::chrono::steady_clock::now();
    int pages = 0;
    std::size_t lastBatch = docs.size();
    while (id != 0) {
        // Tested before each getMore, so no page is requested once enough documents are here. It
        // also keeps the batch size below at 1 or more.
        if (std::int64_t(docs.size()) >= limit) {
            kill(id);
            break;
        }
        // A server whose cursor never ends (empty batches without end) must not hold the read.
        if (++pages > maxCursorPages || std::chrono::steady_clock::now() - started > maxCursorTime) {
            // pages already counts the request that is now not sent, so the message gives pages -
            // 1, the number actually made.
            kill(id);
            return unexpected(SessionError(ConnectionError::protocolViolation(
                "il cursore di MongoDB non finisce: lettura interrotta dopo " + std::to_string(pages - 1) +
                " pagine.")));
        }
        // Asks for what is still missing, up to 1000 at a time. With limit 10000 and 101 documents
        // read, 9899 are missing and the batch is 1000; with 9500 read it is 500.
        const auto batch = int32_t(std::min<std::int64_t>(limit - std::int64_t(docs.size()), 1000));
        bson_t *command = BCON_NEW("getMore", BCON_INT64(id), "collection", BCON_UTF8(collection.c_str()), "batchSize",
                                   BCON_INT32(batch));
        auto more = runLocked(*command, database, logical);
        bson_destroy(command);
        if (!more)
            return unexpected(more.error());
        // A reply without a cursor gives neither documents nor an id to go on with. What was read
        // so far is returned as the result.
        if (!hasCursor(more->get())) {
            kill(id);
            break;
        }
        const std::size_t before = docs.size();
        appendBatch(more->get(), "nextBatch", docs);
        // A batch that repeats the one before it is a cursor going round: its documents would
        // be shown twice and counted past the collection's size.
        const std::size_t added = docs.size() - before;
        // Compares the new batch with the one just before it. With before 1000, added 1000 and
        // lastBatch 1000, documents 1000 to 1999 are compared with 0 to 999. The size tests come
        // first and keep the start of the range inside the vector. Empty batches are not repeats,
        // and a cycle longer than one batch is left to the page and time limits.
        if (added > 0 && before >= added && lastBatch == added &&
            std::equal(docs.begin() + std::ptrdiff_t(before), docs.end(),
                       docs.begin() + std::ptrdiff_t(before - added))) {
            kill(id);
            return unexpected(SessionError(ConnectionError::protocolViolation(
                "il cursore di MongoDB ripete gli stessi documenti: lettura interrotta.")));
        }
        lastBatch = added;
        id = cursorId(more->get());
    }
    // A server may send more than it was asked for, above all in the first batch. A limit of 0 or
    // less gives an empty list.
    if (std::int64_t(docs.size()) > limit)
        docs.resize(std::size_t(std::max<std::int64_t>(limit, 0)));
    return docs;
}

// Holds the lock from the command to the last page, so no other request runs between two getMore
// calls and close waits for the whole read.
SessionResult<std::vector<BsonDocument>> MongoSession::cursorCommand(const bson_t &command, const std::string &database,
                                                                     const std::string &collection, std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    if (!m_client)
        return unexpected(SessionError(ConnectionError::connectionClosed()));
    // One logical session carries the command and its getMore and killCursors.
    bson_error_t error;
    // When no session can be started the pointer is null and the commands go without one. It is
    // declared after the lock, so it is destroyed while m_mutex is still held, and that matters
    // because ending a session uses the client.
    std::unique_ptr<mongoc_client_session_t, decltype(&::mongoc_client_session_destroy)> logical(
        mongoc().client_start_session(m_client, nullptr, &error), mongoc().client_session_destroy);
    auto reply = runLocked(command, database, logical.get());
    if (!reply)
        return unexpected(reply.error());
    return drainLocked(*reply, database, collection, limit, logical.get());
}

// Both texts are parsed before anything is sent, so a typing error is reported without a round
// trip. The limit is applied twice: by the server through the command and again by drainLocked.
SessionResult<std::vector<DocumentRow>> MongoSession::find(const std::string &database, const std::string &collection,
                                                           const std::string &filterText, const std::string &sortText,
                                                           std::int64_t skip, std::int64_t limit)
{
    auto filter = extjson::parseDocument(filterText);
    if (!filter)
        return unexpected(parseFailure(filter.error()));
    auto sort = extjson::parseDocument(sortText);
    if (!sort)
        return unexpected(parseFailure(sort.error()));
    bson_t command = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&command, "find", collection.c_str());
    BSON_APPEND_DOCUMENT(&command, "filter", filter->get());
    // These fields are sent as 32-bit integers, so a larger value is capped instead of wrapping to
    // a negative one: 3000000000 becomes 2147483647, and -5 becomes 0.
    BSON_APPEND_INT32(&command, "skip", int32_t(std::clamp<std::int64_t>(skip, 0, INT32_MAX)));
    BSON_APPEND_INT32(&command, "limit", int32_t(std::clamp<std::int64_t>(limit, 0, INT32_MAX)));
    BSON_APPEND_INT32(&command, "batchSize", int32_t(std::clamp<std::int64_t>(findBatchSize(limit), 0, INT32_MAX)));
    // An empty sort is left out, and the server returns the documents in its own order.
    if (!bson_empty(sort->get()))
        BSON_APPEND_DOCUMENT(&command, "sort", sort->get());
    auto docs = cursorCommand(command, database, collection, limit);
    bson_destroy(&command);
    if (!docs)
        return unexpected(docs.error());
    std::vector<DocumentRow> rows;
    rows.reserve(docs->size());
    for (const BsonDocument &doc : *docs)
        rows.push_back(extjson::documentRow(*doc.get()));
    return rows;
}

SessionResult<std::int64_t> MongoSession::count(const std::string &database, const std::string &collection,
                                                const std::string &filterText)
{
    auto filter = extjson::parseDocument(filterText);
    if (!filter)
        return unexpected(parseFailure(filter.error()));
    bson_t command = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&command, "count", collection.c_str());
    BSON_APPEND_DOCUMENT(&command, "query", filter->get());
    auto reply = run(command, database);
    bson_destroy(&command);
    if (!reply)
        return unexpected(reply.error());
    bson_iter_t it;
    // The server may send the number in either integer width, depending on its size. A reply with
    // no "n", or one of another type, counts as 0.
    if (bson_iter_init_find(&it, reply->get(), "n")) {
        if (BSON_ITER_HOLDS_INT32(&it))
            return std::int64_t(bson_iter_int32(&it));
        if (BSON_ITER_HOLDS_INT64(&it))
            return bson_iter_int64(&it);
    }
    return std::int64_t(0);
}

SessionResult<void> MongoSession::insert(const std::string &database, const std::string &collection,
                                         const std::string &documentText)
{
    auto document = extjson::parseDocument(documentText);
    if (!document)
        return unexpected(parseFailure(document.error()));
    // A BSON array is a document whose keys are the positions, hence the key "0" for the single
    // element. The array must be closed before the command is sent, because its length is written
    // into the parent at that point.
    bson_t command = BSON_INITIALIZER, documents;
    BSON_APPEND_UTF8(&command, "insert", collection.c_str());
    BSON_APPEND_ARRAY_BEGIN(&command, "documents", &documents);
    BSON_APPEND_DOCUMENT(&documents, "0", document->get());
    bson_append_array_end(&command, &documents);
    auto reply = run(command, database);
    bson_destroy(&command);
    // A duplicate key arrives here too, although the server answers it with ok 1, because
    // commandOutcome has already turned it into an error.
    if (!reply)
        return unexpected(writeRefusal(reply.error(), "Inserimento"));
    return {};
}

// Saves an edited document in one of two ways. With stored, the bytes as they were read,
// guardedReplacement builds a filter that stops matching if the document has changed since.
// Without it, the document is found by _id alone and replaced whatever it now holds. Afterwards
// the match count tells whether anything was found.
SessionResult<void> MongoSession::update(const std::string &database, const std::string &collection,
                                         const std::string &idJSON, const std::optional<std::string> &stored,
                                         const std::string &documentText)
{
    auto parsed = extjson::parseDocument(documentText);
    if (!parsed)
        return unexpected(parseFailure(parsed.error()));
    auto id = extjson::parseValue(idJSON);
    if (!id)
        return unexpected(parseFailure(id.error()));
    BsonDocument filter, change;
    bool pipeline = false;
    if (stored) {
        bson_t read;
        // read is a view over the caller's string and copies nothing, so stored must stay
        // unchanged until the command is built. The call fails when the length written in the data
        // does not match the string's size.
        if (!bson_init_static(&read, reinterpret_cast<const uint8_t *>(stored->data()), stored->size()))
            return unexpected(SessionError(Error("Il documento letto non è BSON valido: ricaricalo.")));
        auto write = mongo_update::guardedReplacement(read, *parsed->get());
        if (!write)
            return unexpected(SessionError(DatabaseError{write.error()}));
        // No write to make means the edited text changes nothing. That is a success, and the
        // server is not asked.
        if (!*write)
            return {};
        filter = std::move((*write)->filter);
        // A top-level name that begins with "$" goes in no replacement: the changed fields one by one.
        pipeline = (*write)->pipeline.has_value();
        // A pipeline is an array and a replacement is a document, so the flag is kept to choose
        // how "u" is appended further down.
        change = pipeline ? std::move(*(*write)->pipeline) : std::move((*write)->replacement);
        // The _id to look for afterwards is the stored one, bytes and all.
        bson_iter_t storedId;
        // Replaces the value parsed from idJSON, which has been through text. If the stored bytes
        // have no _id, the parsed one stays.
        if (bson_iter_init_find(&storedId, &read, "_id"))
            *id = BsonValue(*bson_iter_value(&storedId));
    } else {
        BSON_APPEND_VALUE(filter.get(), "_id", &id->get());
        // The _id is left out because a replacement keeps the _id of the document it matches,
        // while a different one in the text would be refused. The noinit form adds to change,
        // which is already an initialised empty document.
        bson_copy_to_excluding_noinit(parsed->get(), change.get(), "_id", nullptr);
    }
    // The entry sets neither "multi" nor "upsert", so at most one document is written and none is
    // created when nothing matches. The nested parts must be closed from the inside out before the
    // command is sent.
    bson_t command = BSON_INITIALIZER, updates, entry;
    BSON_APPEND_UTF8(&command, "update", collection.c_str());
    BSON_APPEND_ARRAY_BEGIN(&command, "updates", &updates);
    BSON_APPEND_DOCUMENT_BEGIN(&updates, "0", &entry);
    BSON_APPEND_DOCUMENT(&entry, "q", filter.get());
    if (pipeline)
        BSON_APPEND_ARRAY(&entry, "u", change.get());
    else
        BSON_APPEND_DOCUMENT(&entry, "u", change.get());
    bson_append_document_end(&updates, &entry);
    bson_append_array_end(&command, &updates);
    auto reply = run(command, database);
    bson_destroy(&command);
    if (!reply)
        return unexpected(writeRefusal(reply.error(), "Salvataggio"));
    bson_iter_t n;
    // "n" counts documents that matched, not those that changed, so saving content equal to what
    // is there still counts as done.
    if (bson_iter_init_find(&n, reply->get(), "n") && BSON_ITER_HOLDS_INT32(&n) && bson_iter_int32(&n) != 0)
        return {};
    // Without a guard the filter was the _id alone, so matching nothing can only mean that no
    // document has it.
    if (!stored)
        return unexpected(SessionError(DatabaseError{std::string(documentGoneMessage)}));
    // The guard matched nothing: the document is gone, or no longer as it was read.
    bson_t question = BSON_INITIALIZER, query;
    // Asks again by _id alone, without the guard, to tell the two cases apart. A count of 1 means
    // the document is there but differs from what was read, and the user is told it changed
    // meanwhile; a count of 0 means it was deleted.
    BSON_APPEND_UTF8(&question, "count", collection.c_str());
    BSON_APPEND_DOCUMENT_BEGIN(&question, "query", &query);
    BSON_APPEND_VALUE(&query, "_id", &id->get());
    bson_append_document_end(&question, &query);
    auto counted = run(question, database);
    bson_destroy(&question);
    bson_iter_t left;
    if (counted && bson_iter_init_find(&left, counted->get(), "n") && bson_iter_as_int64(&left) > 0)
        return unexpected(SessionError(DatabaseError{std::string(mongo_update::changedMeanwhileMessage)}));
    return unexpected(SessionError(DatabaseError{std::string(documentGoneMessage)}));
}

// Deletes by _id alone, with no guard on the content, so a document edited by someone else since
// it was read is deleted too.
SessionResult<void> MongoSession::deleteDocument(const std::string &database, const std::string &collection,
                                                 const std::string &idJSON)
{
    auto id = extjson::parseValue(idJSON);
    if (!id)
        return unexpected(parseFailure(id.error()));
    bson_t command = BSON_INITIALIZER, deletes, entry, query;
    BSON_APPEND_UTF8(&command, "delete", collection.c_str());
    BSON_APPEND_ARRAY_BEGIN(&command, "deletes", &deletes);
    BSON_APPEND_DOCUMENT_BEGIN(&deletes, "0", &entry);
    BSON_APPEND_DOCUMENT_BEGIN(&entry, "q", &query);
    BSON_APPEND_VALUE(&query, "_id", &id->get());
    bson_append_document_end(&entry, &query);
    // The delete command requires this field: 1 removes at most one match, while 0 would remove
    // all of them.
    BSON_APPEND_INT32(&entry, "limit", 1);
    bson_append_document_end(&deletes, &entry);
    bson_append_array_end(&command, &deletes);
    auto reply = run(command, database);
    bson_destroy(&command);
    if (!reply)
        return unexpected(writeRefusal(reply.error(), "Eliminazione"));
    // A delete that matched nothing deleted nothing: the document was gone already (or the server
    // did not say that it deleted one).
    bson_iter_t n;
    // Any numeric type is accepted for "n", since servers differ in the type they send.
    if (bson_iter_init_find(&n, reply->get(), "n") && BSON_ITER_HOLDS_NUMBER(&n) && bson_iter_as_int64(&n) == 1)
        return {};
    return unexpected(SessionError(DatabaseError{std::string(documentGoneMessage)}));
}

// Sends the user's document as it was parsed. The server takes the first field as the command's
// name, so the order of the fields matters. A refusal or a failed write comes back as an error in
// the server's own words, without the wording writeRefusal adds. A cursor in the reply is not
// followed, so a "find" typed here shows its first batch.
SessionResult<std::string> MongoSession::runCommand(const std::string &database, const std::string &commandText)
{
    auto command = extjson::parseDocument(commandText);
    if (!command)
        return unexpected(parseFailure(command.error()));
    auto reply = run(*command->get(), database);
    if (!reply)
        return unexpected(reply.error());
    return extjson::render(*reply, extjson::Style::pretty);
}

SessionResult<std::vector<std::string>> MongoSession::listIndexes(const std::string &database,
                                                                  const std::string &collection)
{
    bson_t command = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&command, "listIndexes", collection.c_str());
    // The definitions come through a cursor like documents do, so the page, time and repetition
    // limits of drainLocked hold here as well. At most 1000 indexes are read.
    auto docs = cursorCommand(command, database, collection, 1000);
    bson_destroy(&command);
    if (!docs)
        return unexpected(docs.error());
    std::vector<std::string> out;
    for (const BsonDocument &doc : *docs)
        out.push_back(extjson::render(doc, extjson::Style::pretty));
    return out;
}

} // namespace pelmar
