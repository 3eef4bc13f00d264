// httpsGet and httpSend: one request over libcurl: the certificate and host name verified, no
// redirects, a time-out and a bound on the body. httpsGet takes HTTPS only; httpSend takes plain
// HTTP too where the caller allows it (a loopback peer, or nothing secret in the request).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar {

struct HTTPSResponse {
    long status = 0;
    std::string body;
};

struct HTTPSRequest {
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::chrono::milliseconds timeout{15000};
    std::size_t bodyLimit = 4u << 20;
    // A CA bundle of its own instead of the system's (tests).
    std::optional<std::string> caFile;
    // A POST with these bytes as its body (no Content-Type of its own); a GET when absent.
    std::optional<std::string> body;
    // httpSend: http:// accepted as well as https://.
    bool plainHTTPAllowed = false;
    // When set, the request ends as soon as it turns true (within about a second while the
    // server sends nothing): a Stop that does not wait for the server.
    const std::atomic<bool> *abandon = nullptr;
    // Redirects followed, over the same schemes as the request (file hosts send their downloads
    // on to a storage host); none by default.
    long redirects = 0;
    // When set, a transfer that moves no byte for this long fails (long downloads keep no
    // overall time-out that a slow line could outgrow).
    std::optional<std::chrono::seconds> stallLimit;
    // When set, the time the connection and its TLS handshake may take (within the time-out).
    std::optional<std::chrono::milliseconds> connectTimeout;
};

Result<HTTPSResponse, Error> httpsGet(const HTTPSRequest &request);

// A failed httpSend: no complete reply within the request's time-out, and a server never reached
// (its name, its port, the TLS handshake or its certificate failed), are told apart from every
// other failure.
struct HTTPError {
    enum class Kind { timedOut, abandoned, unreached, failed };

    Kind kind = Kind::failed;
    ErrorText message;

    static HTTPError timedOut() { return {Kind::timedOut, {"Il server non ha risposto in tempo.", {}, {}}}; }
    static HTTPError abandoned() { return {Kind::abandoned, {"Istruzione annullata.", {}, {}}}; }
    static HTTPError unreached(std::string description) { return {Kind::unreached, {std::move(description), {}, {}}}; }
    static HTTPError failed(std::string description) { return {Kind::failed, {std::move(description), {}, {}}}; }

    ErrorText text() const { return message; }
    bool operator==(const HTTPError &) const = default;
};

// The request with the User-Agent "Pelmar"; any status is a reply. A refused scheme, a body over
// the bound or a transport failure fails with a text that never holds the URL; the time-out
// fails as HTTPError::Kind::timedOut.
Result<HTTPSResponse, HTTPError> httpSend(const HTTPSRequest &request);

// httpSend whose body is handed to `read` piece by piece as it arrives, with the reply's status,
// instead of being kept (bodyLimit does not apply). `read` answers false when it has read
// enough: the request ends there and the call answers the status. A request abandoned through
// its flag fails as HTTPError::Kind::abandoned.
using BodyReader = std::function<bool(long status, std::string_view piece)>;
Result<long, HTTPError> httpStream(const HTTPSRequest &request, const BodyReader &read);

} // namespace pelmar
