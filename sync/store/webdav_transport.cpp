// The WebDAV back end: one libcurl easy handle per request, TLS verified, no redirects (a
// redirect could carry the password to another host), bounded replies. Writing a new file is a
// PUT to a hidden temporary name and a MOVE with "Overwrite: F", which the server refuses with
// 412 when the name exists, so no file of the store is ever replaced.
#include "sync/store/webdav_transport.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/http/curl_library.h"
#include "sync/store/store_encoding.h"
#include "sync/store/webdav_multistatus.h"

namespace pelmar {

struct WebDavTransport::Request {
    const char *method = "GET";
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string_view> body;
    std::size_t limit = std::size_t{1} << 20;
};

struct WebDavTransport::Reply {
    long status = 0;
    std::string body;
};

namespace {

constexpr std::size_t listingLimit = std::size_t{64} << 20;

struct Sink {
    std::string body;
    std::size_t limit;
    bool tooLarge = false;
};

std::size_t collect(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *sink = static_cast<Sink *>(user);
    const std::size_t bytes = size * count;
    if (sink->body.size() + bytes > sink->limit) {
        sink->tooLarge = true;
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

struct Progress {
    const std::atomic<std::uint64_t> *cancelled;
    std::uint64_t startedUnder;
};

int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto *state = static_cast<Progress *>(user);
    return state->cancelled->load() != state->startedUnder ? 1 : 0;
}

struct Upload {
    std::string_view data;
    std::size_t offset = 0;
};

std::size_t supply(char *buffer, std::size_t size, std::size_t count, void *user)
{
    auto *upload = static_cast<Upload *>(user);
    const std::size_t bytes = std::min(size * count, upload->data.size() - upload->offset);
    std::memcpy(buffer, upload->data.data() + upload->offset, bytes);
    upload->offset += bytes;
    return bytes;
}

int rewind(void *user, curl_off_t offset, int origin)
{
    auto *upload = static_cast<Upload *>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > upload->data.size())
        return CURL_SEEKFUNC_CANTSEEK;
    upload->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

TransportError statusError(long status, const std::string &url)
{
    const std::string detail = "HTTP " + std::to_string(status) + " (" + url + ")";
    switch (status) {
    case 401:
    case 403: return {TransportError::Kind::denied, detail};
    case 404:
    case 409:
    case 410: return {TransportError::Kind::notFound, detail};
    case 412: return {TransportError::Kind::alreadyExists, detail};
    case 413: return {TransportError::Kind::tooLarge, detail};
    case 423:
    case 429:
    case 503: return {TransportError::Kind::busy, detail};
    case 507: return {TransportError::Kind::full, detail};
    default: return {status >= 400 && status < 500 ? TransportError::Kind::invalid : TransportError::Kind::failed, detail};
    }
}

bool isLoopbackHost(std::string_view host)
{
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

} // namespace

void WebDavTransport::cancelRunning()
{
    ++m_cancelled;
}

std::string webDavSecretAccount(const std::string &url, const std::string &user)
{
    return "cloud-store:" + user + "@" + url;
}

WebDavTransport::WebDavTransport(WebDavSettings settings) : m_settings(std::move(settings)) {}

WebDavTransport::~WebDavTransport() = default;

Result<std::unique_ptr<WebDavTransport>, Error> WebDavTransport::create(WebDavSettings settings)
{
    const std::string &url = settings.url;
    const bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://"))
        return unexpected(Error("Indirizzo WebDAV non valido: deve iniziare con https://."));
    const std::size_t hostStart = url.find("://") + 3;
    const std::size_t hostEnd = url.find('/', hostStart);
    const std::string host = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (host.empty() || host.find('@') != std::string::npos || url.find_first_of("?#") != std::string::npos ||
        url.find_first_of(" \t\r\n") != std::string::npos)
        return unexpected(Error("Indirizzo WebDAV non valido.", "L'indirizzo deve avere un host e nessun utente, query o frammento."));
    std::string bare = host;
    if (const auto colon = bare.rfind(':'); colon != std::string::npos && bare.find(']') == std::string::npos)
        bare = bare.substr(0, colon);
    else if (const auto bracket = bare.find(']'); bracket != std::string::npos)
        bare = bare.substr(0, bracket + 1);
    // A password over plain HTTP would cross the network in the clear.
    if (!https && !settings.password.empty() && !isLoopbackHost(bare))
        return unexpected(Error("Indirizzo WebDAV non sicuro: serve https:// per inviare la password."));
    if (!settings.url.ends_with('/'))
        settings.url += '/';
    // libcurl reads 0 as "no limit": every request keeps a deadline of at most longestRequest.
    settings.requestTimeout = std::clamp(settings.requestTimeout, std::chrono::seconds(1), longestRequest);
    settings.connectTimeout = std::clamp(settings.connectTimeout, std::chrono::seconds(1), settings.requestTimeout);
    return std::unique_ptr<WebDavTransport>(new WebDavTransport(std::move(settings)));
}

Result<std::unique_ptr<WebDavTransport>, Error> WebDavTransport::create(WebDavSettings settings, SecretStore &secrets)
{
    if (!settings.user.empty()) {
        auto password = secrets.find(webDavSecretAccount(settings.url, settings.user));
        if (!password)
            return unexpected(Error(password.error().text()));
        if (!password.value())
            return unexpected(Error("La password del server WebDAV non è nel portachiavi di sistema."));
        settings.password = std::move(*password.value());
    }
    return create(std::move(settings));
}

std::string WebDavTransport::urlOf(std::string_view path, bool folder) const
{
    std::string url = m_settings.url + std::string(path);
    if (folder && !path.empty())
        url += '/';
    return url;
}

Result<WebDavTransport::Reply, TransportError> WebDavTransport::perform(const Request &request)
{
    // libcurl is opened at the first request, not bound when the program starts.
    const auto library = curlLibrary();
    if (!library)
        return unexpected(TransportError{TransportError::Kind::failed, library.error()});
    const CurlLibrary &lib = *library.value();
    std::unique_ptr<CURL, decltype(lib.easy_cleanup)> handle(lib.easy_init(), lib.easy_cleanup);
    if (!handle)
        return unexpected(TransportError{TransportError::Kind::failed, "libcurl"});
    CURL *curl = handle.get();
    Sink sink{{}, request.limit};
    Upload upload{request.body.value_or(std::string_view())};
    curl_slist *headers = nullptr;
    for (const auto &header : request.headers)
        headers = lib.slist_append(headers, header.c_str());
    // No "Expect: 100-continue" round trip on every upload.
    headers = lib.slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> headerList(headers, lib.slist_free_all);
    lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connectTimeout.count() * 1000));
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_settings.requestTimeout.count() * 1000));
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    lib.easy_setopt(curl, CURLOPT_USERAGENT, "Pelmar");
    Progress watch{&m_cancelled, m_cancelled.load()};
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    lib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method);
    if (std::string_view(request.method) == "GET")
        lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (request.body) {
        lib.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        lib.easy_setopt(curl, CURLOPT_READFUNCTION, supply);
        lib.easy_setopt(curl, CURLOPT_READDATA, &upload);
        lib.easy_setopt(curl, CURLOPT_SEEKFUNCTION, rewind);
        lib.easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
        lib.easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    if (!m_settings.user.empty()) {
        // Basic, sent with the first request: the address is https (or loopback), checked above.
        lib.easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        lib.easy_setopt(curl, CURLOPT_USERNAME, m_settings.user.c_str());
        lib.easy_setopt(curl, CURLOPT_PASSWORD, m_settings.password.c_str());
    }
    if (!m_settings.caFile.empty())
        lib.easy_setopt(curl, CURLOPT_CAINFO, m_settings.caFile.c_str());
    const CURLcode code = lib.easy_perform(curl);
    Reply reply;
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    if (sink.tooLarge) {
        // An error page longer than the limit still says what went wrong through its status.
        if (reply.status >= 200 && reply.status < 300)
            return unexpected(TransportError{TransportError::Kind::tooLarge, request.url});
        return reply;
    }
    // A store that does not answer in time is said so in the sync's status; other network
    // failures are retried without a word.
    if (code == CURLE_OPERATION_TIMEDOUT)
        return unexpected(TransportError{TransportError::Kind::failed,
                                         "Il server WebDAV non risponde: nessuna risposta entro " +
                                             std::to_string(m_settings.requestTimeout.count()) + " s."});
    if (code != CURLE_OK)
        return unexpected(TransportError{TransportError::Kind::unreachable, curlFailureText(code)});
    reply.body = std::move(sink.body);
    return reply;
}

Result<std::vector<MultistatusEntry>, TransportError> WebDavTransport::propfind(const std::string &url, const char *depth,
                                                                             std::string_view properties,
                                                                             std::size_t entryLimit)
{
    Request request;
    request.method = "PROPFIND";
    request.url = url;
    request.headers = {std::string("Depth: ") + depth, "Content-Type: application/xml; charset=utf-8"};
    const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>" +
                             std::string(properties) + "</D:prop></D:propfind>";
    request.body = body;
    request.limit = listingLimit;
    auto reply = perform(request);
    if (!reply)
        return unexpected(reply.error());
    if (reply->status != 207)
        return unexpected(statusError(reply->status, request.url));
    auto parsed = parseMultistatus(reply->body, entryLimit);
    if (!parsed)
        return unexpected(TransportError{TransportError::Kind::invalid, parsed.error()});
    return std::move(parsed).value();
}

Result<std::vector<TransportEntry>, TransportError> WebDavTransport::list(std::string_view folder)
{
    if (!folder.empty() && !isValidTransportPath(folder))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(folder)});
    const std::string url = urlOf(folder, true);
    auto parsed = propfind(url, "1", "<D:resourcetype/><D:getcontentlength/><D:getetag/><D:getlastmodified/>", 200'000);
    if (!parsed)
        return unexpected(parsed.error());
    auto base = hrefPath(url);
    if (!base)
        return unexpected(TransportError{TransportError::Kind::invalid, url});
    std::vector<TransportEntry> entries;
    for (const auto &entry : parsed.value()) {
        auto path = hrefPath(entry.href);
        if (!path || !path->starts_with(*base))
            continue;
        std::string name = path->substr(base->size());
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        // Only names the store could have made; the folder itself and anything else are left out.
        if (name.empty() || name.find('/') != std::string::npos || !isValidTransportPath(name))
            continue;
        entries.push_back({name, entry.isCollection, entry.size, entry.isCollection ? std::string() : entry.version});
    }
    return entries;
}

Result<std::string, TransportError> WebDavTransport::read(std::string_view file, std::size_t limit)
{
    if (!isValidTransportPath(file))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(file)});
    Request request;
    request.url = urlOf(file, false);
    request.limit = limit;
    auto reply = perform(request);
    if (!reply)
        return unexpected(reply.error());
    if (reply->status != 200)
        return unexpected(statusError(reply->status, request.url));
    return std::move(reply->body);
}

Result<void, TransportError> WebDavTransport::writeNew(std::string_view file, std::string_view bytes)
{
    if (!isValidTransportPath(file))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(file)});
    const auto slash = file.rfind('/');
    const std::string folder = slash == std::string_view::npos ? std::string() : std::string(file.substr(0, slash + 1));
    const auto suffix = StoreEncoding::randomHex(8);
    if (!suffix)
        return unexpected(TransportError{TransportError::Kind::failed, suffix.error().message.description});
    const std::string temporary = m_settings.url + folder + ".pelmar-tmp-" + *suffix;
    Request put;
    put.method = "PUT";
    put.url = temporary;
    put.body = bytes;
    put.headers = {"Content-Type: application/octet-stream", "If-None-Match: *"};
    auto stored = perform(put);
    if (!stored)
        return unexpected(stored.error());
    if (stored->status != 201 && stored->status != 204 && stored->status != 200)
        return unexpected(statusError(stored->status, put.url));
    Request move;
    move.method = "MOVE";
    move.url = temporary;
    move.headers = {"Destination: " + urlOf(file, false), "Overwrite: F"};
    auto moved = perform(move);
    if (!moved || (moved->status != 201 && moved->status != 204)) {
        Request cleanup;
        cleanup.method = "DELETE";
        cleanup.url = temporary;
        (void)perform(cleanup);
        if (!moved)
            return unexpected(moved.error());
        return unexpected(statusError(moved->status, move.url));
    }
    return {};
}

Result<void, TransportError> WebDavTransport::remove(std::string_view path)
{
    if (!isValidTransportPath(path))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(path)});
    Request request;
    request.method = "DELETE";
    request.url = urlOf(path, false);
    auto reply = perform(request);
    if (!reply)
        return unexpected(reply.error());
    if (reply->status == 404 || reply->status == 200 || reply->status == 204)
        return {};
    // Some servers want the collection form of a folder's address.
    if (reply->status == 301 || reply->status == 307 || reply->status == 308 || reply->status == 409) {
        request.url = urlOf(path, true);
        reply = perform(request);
        if (!reply)
            return unexpected(reply.error());
        if (reply->status == 404 || reply->status == 200 || reply->status == 204)
            return {};
    }
    return unexpected(statusError(reply->status, request.url));
}

Result<void, TransportError> WebDavTransport::makeFolder(std::string_view folder)
{
    if (!isValidTransportPath(folder))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(folder)});
    Request request;
    request.method = "MKCOL";
    request.url = urlOf(folder, true);
    auto reply = perform(request);
    if (!reply)
        return unexpected(reply.error());
    // 405: the collection exists already.
    if (reply->status == 201 || reply->status == 405)
        return {};
    return unexpected(statusError(reply->status, request.url));
}

Result<std::optional<std::uint64_t>, TransportError> WebDavTransport::freeSpace()
{
    auto parsed = propfind(m_settings.url, "0", "<D:quota-available-bytes/>", 16);
    if (!parsed)
        return unexpected(parsed.error());
    for (const auto &entry : parsed.value())
        if (entry.availableBytes)
            return entry.availableBytes;
    return std::optional<std::uint64_t>();
}

std::string WebDavTransport::describe() const
{
    return m_settings.url;
}

} // namespace pelmar
