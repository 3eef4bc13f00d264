// The shared request helpers of the HTTP executors.
#include "drivers/remote/cloud_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/base/unicode.h"
#include "core/http/curl_library.h"

namespace pelmar {

namespace {

// The request of sendRequest and streamRequest; absent when the transport's deadline has passed.
std::optional<HTTPSRequest> requestFor(const HTTPTransport &transport, const std::string &url,
                                       std::vector<std::string> headers, std::optional<std::string> body)
{
    HTTPSRequest request;
    request.url = url;
    request.headers = std::move(headers);
    request.timeout = transport.timeout;
    request.stallLimit = transport.stallLimit;
    request.connectTimeout = transport.connectTimeout;
    if (transport.deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*transport.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        request.timeout = std::min(request.timeout, left);
    }
    request.bodyLimit = std::size_t(1) << 30;
    request.caFile = transport.caFile;
    request.body = std::move(body);
    request.plainHTTPAllowed = transport.plainHTTP;
    return request;
}

SessionError transportError(const HTTPError &error)
{
    switch (error.kind) {
    case HTTPError::Kind::timedOut: return ConnectionError::timeout();
    case HTTPError::Kind::abandoned: return DatabaseError{error.message.description, {}, {}, {}, {}};
    // Nothing answered: the text says why in the user's words, never as an unexpected reply.
    case HTTPError::Kind::unreached: return ConnectionError::network(error.message.description);
    case HTTPError::Kind::failed: break;
    }
    return ConnectionError::protocolViolation(error.message.description);
}

} // namespace

HTTPTransport streamedTransport(HTTPTransport transport)
{
    transport.stallLimit = std::chrono::ceil<std::chrono::seconds>(transport.timeout);
    transport.timeout = std::chrono::hours(24);
    return transport;
}

SessionResult<QueryResult> abandonedByStop(StatementStop *stop, const AbandonableRun &run)
{
    const auto abandon = std::make_shared<std::atomic<bool>>(false);
    if (stop && !stop->arm([abandon] { abandon->store(true); }))
        return unexpected(SessionError(statementStoppedError()));
    auto result = run(abandon.get());
    if (stop)
        stop->disarm();
    return result;
}

SessionResult<HTTPSResponse> sendRequest(const HTTPTransport &transport, const std::string &url,
                                         std::vector<std::string> headers, std::optional<std::string> body)
{
    auto request = requestFor(transport, url, std::move(headers), std::move(body));
    if (!request)
        return unexpected(SessionError(ConnectionError::timeout()));
    auto reply = httpSend(*request);
    if (!reply)
        return unexpected(transportError(reply.error()));
    return std::move(reply).value();
}

SessionResult<long> streamRequest(const HTTPTransport &transport, const std::string &url,
                                  std::vector<std::string> headers, std::string body, const BodyReader &read,
                                  const std::atomic<bool> *abandon)
{
    auto request = requestFor(transport, url, std::move(headers), std::move(body));
    if (!request)
        return unexpected(SessionError(ConnectionError::timeout()));
    request->abandon = abandon;
    auto status = httpStream(*request, read);
    if (!status)
        return unexpected(transportError(status.error()));
    return *status;
}

BodyReader okBodyReader(std::function<bool(std::string_view piece)> ok, std::string &errorBody)
{
    static constexpr std::size_t errorBodyRoom = 1 << 20;
    return [ok = std::move(ok), &errorBody](long status, std::string_view piece) {
        if (status == 200)
            return ok(piece);
        errorBody.append(piece.substr(0, errorBodyRoom - std::min(errorBodyRoom, errorBody.size())));
        return errorBody.size() < errorBodyRoom;
    };
}

SessionResult<void> boundedPing(const HTTPTransport &transport, const BoundedStatement &statement)
{
    HTTPTransport bounded = transport;
    bounded.deadline = std::chrono::steady_clock::now() + transport.pingTimeout;
    if (transport.deadline)
        bounded.deadline = std::min(*bounded.deadline, *transport.deadline);
    auto result = statement(bounded);
    if (!result)
        return unexpected(std::move(result).error());
    return {};
}

std::optional<Json> parsedBody(std::string_view body)
{
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<std::string> stringMember(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::string compactText(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string utf8Text(std::string_view bytes)
{
    if (isValidUTF8(bytes))
        return std::string(bytes);
    // A JSON string round trip repairs each invalid sequence to U+FFFD.
    const std::string quoted = Json(std::string(bytes)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

std::string percentEncoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out.push_back(char(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string trimmedSpaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

std::optional<URLParts> urlParts(const std::string &url)
{
    const auto library = curlLibrary();
    if (!library)
        return std::nullopt;
    const CurlLibrary &lib = **library;
    std::unique_ptr<CURLU, decltype(lib.url_cleanup)> handle(lib.url(), lib.url_cleanup);
    if (!handle || lib.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char *text = nullptr;
        if (lib.url_get(handle.get(), which, &text, 0) != CURLUE_OK || !text)
            return std::nullopt;
        std::string value(text);
        lib.free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    return URLParts{*scheme, *host};
}

bool isLoopbackHost(std::string_view host)
{
    return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost" || host.starts_with("127.");
}

} // namespace pelmar
