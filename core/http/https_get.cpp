// The GET over libcurl.
#include "core/http/https_get.h"

#include <memory>

#include "core/http/curl_library.h"
#include "core/http/deferred_trust.h"

namespace pelmar {

namespace {

// Where the body goes: kept up to its limit, or handed piece by piece to a reader.
struct Sink {
    std::string body;
    std::size_t limit;
    const BodyReader *reader = nullptr;
    const CurlLibrary *library = nullptr;
    CURL *curl = nullptr;
    bool tooLarge = false;
    bool enough = false;
    // The header lines of the reply so far, and whether they passed headerLimit.
    std::size_t headerBytes = 0;
    bool headersTooLarge = false;
    bool bodyStarted = false;
};

// Far above the headers of any reply the program reads; a peer that sends more gets no further.
constexpr std::size_t headerLimit = std::size_t(1) << 20;

std::size_t headerLine(char *, std::size_t size, std::size_t count, void *user)
{
    auto *sink = static_cast<Sink *>(user);
    const std::size_t bytes = size * count;
    sink->headerBytes += bytes;
    if (sink->headerBytes > headerLimit) {
        sink->headersTooLarge = true;
        return 0; // stops the transfer
    }
    return bytes;
}

std::size_t collect(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *sink = static_cast<Sink *>(user);
    const std::size_t bytes = size * count;
    sink->bodyStarted = true;
    if (sink->reader) {
        long status = 0;
        sink->library->easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        if (!(*sink->reader)(status, std::string_view(data, bytes))) {
            sink->enough = true;
            return 0; // ends the transfer
        }
        return bytes;
    }
    if (sink->body.size() + bytes > sink->limit) {
        sink->tooLarge = true;
        return 0; // stops the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
}

int abandonCheck(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool> *>(user)->load() ? 1 : 0;
}

struct Transfer {
    CURLcode code = CURLE_OK;
    bool tooLarge = false;
    bool prepared = true;
    // Why libcurl cannot be used, when it cannot.
    std::optional<std::string> unavailable;
    bool enough = false;
    // The reply's headers were larger than libcurl or the program takes.
    bool headersTooLarge = false;
    HTTPSResponse response;
};

constexpr const char *headersTooLargeText =
    "Il server ha risposto con intestazioni HTTP troppo grandi: la risposta non è stata letta.";

Transfer perform(const HTTPSRequest &request, const char *protocols, const char *userAgent,
                 const BodyReader *reader = nullptr)
{
    Transfer transfer;
    const auto library = curlLibrary();
    if (!library) {
        transfer.prepared = false;
        transfer.unavailable = library.error();
        return transfer;
    }
    const CurlLibrary &lib = **library;
    // Outlives the handle, whose connection's check reads it.
    DeferredTrust trust;
    std::unique_ptr<CURL, decltype(lib.easy_cleanup)> handle(lib.easy_init(), lib.easy_cleanup);
    if (!handle) {
        transfer.prepared = false;
        return transfer;
    }
    CURL *curl = handle.get();
    Sink sink{{}, request.bodyLimit, reader, &lib, curl};
    curl_slist *headers = nullptr;
    for (const auto &header : request.headers) {
        // libcurl drops "Name:" with no value; "Name;" sends it empty.
        std::string line = header;
        while (line.ends_with(' '))
            line.pop_back();
        if (line.ends_with(':'))
            line.back() = ';';
        headers = lib.slist_append(headers, line.c_str());
    }
    if (request.body)
        headers = lib.slist_append(headers, "Content-Type:"); // no form type of libcurl's own
    std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> headerList(headers, lib.slist_free_all);
    lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.redirects > 0 ? 1L : 0L);
    if (request.redirects > 0) {
        lib.easy_setopt(curl, CURLOPT_MAXREDIRS, request.redirects);
        lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    }
    if (request.stallLimit) {
        lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallLimit->count()));
    }
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connectTimeout)
        lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout->count()));
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerLine);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    if (userAgent)
        lib.easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    if (request.body) {
        lib.easy_setopt(curl, CURLOPT_POST, 1L);
        lib.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    if (request.caFile)
        lib.easy_setopt(curl, CURLOPT_CAINFO, request.caFile->c_str());
    // Only a request that starts over TLS reaches for OpenSSL (a redirect to https from http
    // keeps libcurl's own reading).
    if (request.url.starts_with("https://"))
        deferTrust(lib, curl, request.caFile, trust);
    if (request.abandon) {
        lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abandonCheck);
        lib.easy_setopt(curl, CURLOPT_XFERINFODATA, request.abandon);
    }
    transfer.code = lib.easy_perform(curl);
    if (trust.unreadable)
        transfer.code = CURLE_SSL_CACERT_BADFILE;
    transfer.tooLarge = sink.tooLarge;
    transfer.enough = sink.enough;
    // libcurl refuses one header line past its own bound (100 KB) as if memory had run out, and
    // headers past its bound for them all (300 KB) as a failure to receive: while the headers are
    // still coming, that is what its failure means.
    const bool inHeaders = transfer.code != CURLE_OK && sink.headerBytes > 0 && !sink.bodyStarted;
    transfer.headersTooLarge =
        sink.headersTooLarge ||
        (inHeaders && (transfer.code == CURLE_OUT_OF_MEMORY || sink.headerBytes > (std::size_t(200) << 10)));
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    transfer.response.body = std::move(sink.body);
    return transfer;
}

} // namespace

Result<HTTPSResponse, Error> httpsGet(const HTTPSRequest &request)
{
    if (!request.url.starts_with("https://"))
        return unexpected(Error("Indirizzo non sicuro: serve https."));
    HTTPSRequest get = request;
    get.body.reset();
    Transfer transfer = perform(get, "https", nullptr);
    if (!transfer.prepared)
        return unexpected(Error(transfer.unavailable.value_or("Impossibile preparare la connessione HTTPS.")));
    if (transfer.tooLarge)
        return unexpected(Error("La risposta del server è troppo grande."));
    if (transfer.headersTooLarge)
        return unexpected(Error("Il server degli aggiornamenti non risponde.", headersTooLargeText));
    if (transfer.code != CURLE_OK)
        return unexpected(
            Error("Il server degli aggiornamenti non risponde.", curlFailureText(transfer.code)));
    return std::move(transfer.response);
}

namespace {

Result<Transfer, HTTPError> sent(const HTTPSRequest &request, const BodyReader *reader)
{
    const bool https = request.url.starts_with("https://");
    if (!https && !(request.plainHTTPAllowed && request.url.starts_with("http://")))
        return unexpected(HTTPError::failed("Indirizzo non sicuro: serve https."));
    Transfer transfer = perform(request, request.plainHTTPAllowed ? "http,https" : "https", "Pelmar", reader);
    if (!transfer.prepared)
        return unexpected(HTTPError::failed(transfer.unavailable.value_or("Impossibile preparare la connessione HTTP.")));
    if (transfer.tooLarge)
        return unexpected(HTTPError::failed("La risposta del server è troppo grande."));
    if (transfer.headersTooLarge)
        return unexpected(HTTPError::failed(headersTooLargeText));
    if (transfer.enough)
        return transfer;
    if (transfer.code == CURLE_OPERATION_TIMEDOUT)
        return unexpected(HTTPError::timedOut());
    if (transfer.code == CURLE_ABORTED_BY_CALLBACK)
        return unexpected(HTTPError::abandoned());
    if (curlReachedNoServer(transfer.code))
        return unexpected(HTTPError::unreached(curlFailureText(transfer.code)));
    if (transfer.code != CURLE_OK)
        return unexpected(HTTPError::failed(curlFailureText(transfer.code)));
    return transfer;
}

} // namespace

Result<HTTPSResponse, HTTPError> httpSend(const HTTPSRequest &request)
{
    auto transfer = sent(request, nullptr);
    if (!transfer)
        return unexpected(std::move(transfer).error());
    return std::move(transfer->response);
}

Result<long, HTTPError> httpStream(const HTTPSRequest &request, const BodyReader &read)
{
    auto transfer = sent(request, &read);
    if (!transfer)
        return unexpected(std::move(transfer).error());
    return transfer->response.status;
}

} // namespace pelmar
