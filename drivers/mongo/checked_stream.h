// The stream under every MongoDB connection of a session: it wraps the library's own stream (on
// the decrypted side of TLS) and gives the library a server message only once the whole message
// has been read and has passed mongo_wire::messageProblem, so that a message the library would
// misread fails the read cleanly instead. The refusal's reason is kept for the session to report.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pelmar {

struct CheckedStreamContext {
    // How to reach the server: TLS (with its files and checks) and the connect time.
    bool tls = false;
    std::string caFile;
    std::string certificateKeyFile;
    bool verifyCertificate = true;
    std::int32_t connectTimeoutMs = 10000;
    // The reason of the last message refused, until the session takes it.
    std::optional<std::string> refusal;
};

// A mongoc stream initiator: TCP, then TLS when asked, under the check; `context` is the
// session's CheckedStreamContext.
mongoc_stream_t *checkedStreamInitiator(const mongoc_uri_t *uri, const mongoc_host_list_t *host, void *context,
                                        bson_error_t *error);

} // namespace pelmar
