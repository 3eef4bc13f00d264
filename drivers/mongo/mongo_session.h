// MongoSession: the session of the mongodb engine, on libmongoc. Settings go to the library through
// its URI setters only (never a pasted connection string); the library's own TLS carries the
// connection. TLS "preferred" without a client certificate falls back to a plain connection when
// the TLS attempt fails in the TLS layer or the transport, never on a refusal by the server. A
// client certificate without a password logs in by MONGODB-X509. Every command goes through
// run(), which turns a server's refusal into a DatabaseError.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/document/extended_json.h"
#include "drivers/mongo/checked_stream.h"
#include "core/session/document_session.h"
#include "drivers/connect/connect_parameters.h"

namespace pelmar {

class MongoSession final : public DocumentSession {
public:
    // The failure of a plain connect that gets no answer to its first exchange in 10 seconds.
    static constexpr std::string_view plainSilenceMessage =
        "Il server non risponde al primo scambio senza TLS. Spesso vuole il TLS: attivalo nella connessione.";
    // A cursor read ends with an error after this many getMore pages or this long, whatever the
    // server keeps answering.
    static constexpr int maxCursorPages = 2000;
    static constexpr std::chrono::seconds maxCursorTime{120};

    // Connects, logs in (password, or X.509 with a client certificate) and reads the server version.
    static SessionResult<std::shared_ptr<MongoSession>> open(const ConnectParameters &parameters);
    ~MongoSession() override;

    DatabaseEngine engine() const override { return DatabaseEngine::mongodb; }
    std::string serverVersion() override;
    SessionResult<void> ping() override;
    void close() override;

    // One command in a database; the reply, or the server's refusal ("ok" not 1, or the first of
    // its "writeErrors") as a DatabaseError.
    SessionResult<BsonDocument> run(const bson_t &command, const std::string &database);

    SessionResult<std::vector<std::string>> listDatabases() override;
    SessionResult<std::vector<std::string>> listCollections(const std::string &database) override;
    SessionResult<std::vector<DocumentRow>> find(const std::string &database, const std::string &collection,
                                                 const std::string &filter, const std::string &sort,
                                                 std::int64_t skip, std::int64_t limit) override;
    SessionResult<std::int64_t> count(const std::string &database, const std::string &collection,
                                      const std::string &filter) override;
    SessionResult<void> insert(const std::string &database, const std::string &collection,
                               const std::string &document) override;
    // With the stored bytes, a replacement guarded by them (mongo_update::guardedReplacement).
    SessionResult<void> update(const std::string &database, const std::string &collection, const std::string &idJSON,
                               const std::optional<std::string> &stored, const std::string &document) override;
    SessionResult<void> deleteDocument(const std::string &database, const std::string &collection,
                                       const std::string &idJSON) override;
    SessionResult<std::string> runCommand(const std::string &database, const std::string &command) override;
    SessionResult<std::vector<std::string>> listIndexes(const std::string &database,
                                                        const std::string &collection) override;

    const std::string &defaultDatabase() const { return m_defaultDatabase; }
    // Whether TLS "preferred" failed and the session runs over a plain connection.
    bool fellBackToPlain() const { return m_fellBackToPlain; }

private:
    struct Attempt;
    static Attempt connect(const ConnectParameters &parameters, bool tls, const std::string &certificateKeyFile,
                           int32_t connectMs);
    MongoSession(mongoc_client_t *client, std::string defaultDatabase);
    // `logical` (may be null) is the logical session the command runs in.
    SessionResult<BsonDocument> runLocked(const bson_t &command, const std::string &database,
                                          mongoc_client_session_t *logical = nullptr);
    // The documents of a cursor reply and of its getMore batches, at most `limit`, in one lock
    // and one logical session with the command that opened the cursor.
    SessionResult<std::vector<BsonDocument>> drainLocked(const BsonDocument &reply, const std::string &database,
                                                         const std::string &collection, std::int64_t limit,
                                                         mongoc_client_session_t *logical);
    SessionResult<std::vector<BsonDocument>> cursorCommand(const bson_t &command, const std::string &database,
                                                           const std::string &collection, std::int64_t limit);

    // A failure of the library as the session's error: a server message the stream refused is
    // named as such, anything else goes through mongoError.
    SessionError libraryFailure(const bson_error_t &error);

    std::mutex m_mutex;
    mongoc_client_t *m_client;
    // What the connections' checking streams share with the session; lives as long as the client.
    std::unique_ptr<CheckedStreamContext> m_streams = std::make_unique<CheckedStreamContext>();
    std::string m_defaultDatabase;
    std::string m_version;
    bool m_fellBackToPlain = false;
    // The client certificate and its key in one in-memory PEM file, open for the session's life
    // (the library reads them at every connect); -1 when there is none.
    int m_certificateKeyFd = -1;
};

// How a library error reads as the session's error: server refusals as DatabaseError with the
// server's code (a refused login as code 18, AuthenticationFailed), everything else as a
// connection error.
SessionError mongoError(const bson_error_t &error);

// What a command reply means: "ok" (a double, a 32-bit or a 64-bit integer) not 1 is the server's
// refusal (its "errmsg", or "Comando MongoDB non riuscito"; code the 32-bit "code", else
// "codeName"); ok 1 with a "writeConcernError" is a failure too, and ok 1 with a document first in
// "writeErrors" is that write's refusal.
SessionResult<void> commandOutcome(const bson_t &reply);

// The MONGODB-X509 authenticate command ("user" only when not empty) and what its reply means:
// ok 1 is in, anything else ConnectionError authentication with the server's "errmsg" (else
// "MONGODB-X509").
BsonDocument x509Command(const std::string &user);
SessionResult<void> x509Outcome(const bson_t &reply);

} // namespace pelmar
