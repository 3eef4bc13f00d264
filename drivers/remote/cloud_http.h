// The request helpers of the HTTP executors: one JSON or raw request through httpSend with the
// executor's headers, its transport failure as a ConnectionError, the bounded liveness check, and
// the small text rules their replies share (a body as UTF-8 text, path components; secrets are
// kept out of error texts by secret_text.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/query/query_result.h"
#include "core/session/session_error.h"
#include "core/session/statement_stop.h"
#include "drivers/common/secret_text.h"
#include "core/http/https_get.h"

namespace pelmar {

// Where an executor's requests go beyond their URL: a CA bundle of its own (a self-hosted
// server's, or the tests' peer), whether plain HTTP is allowed, and how long a request may take.
struct HTTPTransport {
    static constexpr std::chrono::milliseconds defaultPingTimeout{15'000};

    std::optional<std::string> caFile;
    bool plainHTTP = false;
    // The time limit of each request.
    std::chrono::milliseconds timeout{300'000};
    // The time limit of a liveness check, all its requests together.
    std::chrono::milliseconds pingTimeout = defaultPingTimeout;
    // When set, a request whose reply moves no byte for this long fails (a long streamed read,
    // whose time limit is then far larger).
    std::optional<std::chrono::seconds> stallLimit = std::nullopt;
    // When set, the time a connection with its TLS handshake may take.
    std::optional<std::chrono::milliseconds> connectTimeout = std::nullopt;
    // When set, no request ends later than this: one asked for after it fails at once.
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

// The transport of a streamed read (a whole table's export), which may outlast a request's time
// limit while rows keep coming: it ends when the reply moves no byte for that long instead.
HTTPTransport streamedTransport(HTTPTransport transport);

// `run` with a flag that `stop` (when given) sets to abandon its request where it is, also while
// the server sends nothing: for engines with no call that stops a statement on the server. A
// stop asked for before sends nothing (statementStoppedError()).
using AbandonableRun = std::function<SessionResult<QueryResult>(const std::atomic<bool> *abandon)>;
SessionResult<QueryResult> abandonedByStop(StatementStop *stop, const AbandonableRun &run);

// POST of `body` (a GET when absent) with the headers ("Name: value"); any status is a reply.
// No reply within the transport's time limit (or by its deadline) is ConnectionError::timeout;
// any other transport failure becomes ConnectionError::protocolViolation with libcurl's text,
// which never holds the URL or a header.
SessionResult<HTTPSResponse> sendRequest(const HTTPTransport &transport, const std::string &url,
                                         std::vector<std::string> headers, std::optional<std::string> body);

// sendRequest whose body goes to `read` as it arrives (httpStream); answers the reply's status.
// A request abandoned through `abandon` fails as the cancelled statement's DatabaseError.
SessionResult<long> streamRequest(const HTTPTransport &transport, const std::string &url,
                                  std::vector<std::string> headers, std::string body, const BodyReader &read,
                                  const std::atomic<bool> *abandon);

// A reader for streamRequest: a 200 reply's body goes to `ok` as it arrives; any other reply's is
// kept in `errorBody` up to 1 MiB, enough for any server's error text.
BodyReader okBodyReader(std::function<bool(std::string_view piece)> ok, std::string &errorBody);

// The liveness check of an HTTP executor: `statement` runs over a copy of the transport whose
// requests all end within its pingTimeout from now, so a server that accepts and never answers
// fails the check with ConnectionError::timeout in time; the result itself is dropped.
using BoundedStatement = std::function<SessionResult<QueryResult>(const HTTPTransport &bounded)>;
SessionResult<void> boundedPing(const HTTPTransport &transport, const BoundedStatement &statement);

// The body parsed as JSON, or absent when it is not JSON.
std::optional<Json> parsedBody(std::string_view body);
// The object member `key` when it is a string.
std::optional<std::string> stringMember(const Json &object, std::string_view key);
// Compact JSON with sorted keys; invalid UTF-8 in strings replaced.
std::string compactText(const Json &value);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8Text(std::string_view bytes);
// Every byte outside the unreserved set of RFC 3986 percent-encoded, so a name never changes
// the path or the query it is put into.
std::string percentEncoded(std::string_view text);
// Spaces and tabs (not line breaks) removed at both ends.
std::string trimmedSpaces(std::string_view text);
// The scheme and host of a text that curl reads as an absolute URL with a host.
struct URLParts {
    std::string scheme;
    std::string host;
};
std::optional<URLParts> urlParts(const std::string &url);
bool isLoopbackHost(std::string_view host);

} // namespace pelmar
