// libcurl opened on first use: every function bound, then the library's global set-up.
#include "core/http/curl_library.h"

#include "core/base/shared_library.h"

namespace pelmar {

namespace {

struct LoadedCurl {
    SharedLibrary library{"libcurl.so.4", "libcurl4"};
    CurlLibrary functions;
    std::optional<std::string> failure;

    LoadedCurl()
    {
        decltype(&::curl_global_init) globalInit = nullptr;
        library.bind(globalInit, "curl_global_init");
        library.bindAll(functions, {
            {&CurlLibrary::easy_init, "curl_easy_init"},
            {&CurlLibrary::easy_cleanup, "curl_easy_cleanup"},
            {&CurlLibrary::easy_setopt, "curl_easy_setopt"},
            {&CurlLibrary::easy_perform, "curl_easy_perform"},
            {&CurlLibrary::easy_getinfo, "curl_easy_getinfo"},
            {&CurlLibrary::slist_append, "curl_slist_append"},
            {&CurlLibrary::slist_free_all, "curl_slist_free_all"},
            {&CurlLibrary::url, "curl_url"},
            {&CurlLibrary::url_cleanup, "curl_url_cleanup"},
            {&CurlLibrary::url_get, "curl_url_get"},
            {&CurlLibrary::url_set, "curl_url_set"},
            {&CurlLibrary::free, "curl_free"},
            {&CurlLibrary::version_info, "curl_version_info"},
        });
        failure = library.failure();
        if (!failure && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            failure = "Impossibile preparare la libreria libcurl.";
    }
};

} // namespace

std::string curlFailureText(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "L'indirizzo del server non è valido.";
    case CURLE_COULDNT_RESOLVE_PROXY: return "Il nome del proxy non si trova.";
    case CURLE_COULDNT_RESOLVE_HOST: return "Il nome del server non si trova.";
    case CURLE_COULDNT_CONNECT: return "Il server non accetta la connessione.";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return "Il server ha risposto in un modo che non si legge.";
    case CURLE_PARTIAL_FILE: return "La risposta del server si è interrotta prima della fine.";
    case CURLE_GOT_NOTHING: return "Il server ha chiuso la connessione senza rispondere.";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "La connessione con il server si è interrotta.";
    case CURLE_OUT_OF_MEMORY: return "Non c'è memoria per la richiesta.";
    case CURLE_TOO_MANY_REDIRECTS: return "Il server rimanda ad altri indirizzi troppe volte.";
    case CURLE_BAD_CONTENT_ENCODING: return "La risposta del server è codificata in un modo che non si legge.";
    case CURLE_PEER_FAILED_VERIFICATION: return "Il certificato del server non è valido per questo indirizzo.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE: return "La connessione sicura con il server non si stabilisce.";
    case CURLE_OPERATION_TIMEDOUT: return "Il server non ha risposto in tempo.";
    case CURLE_ABORTED_BY_CALLBACK: return "Richiesta annullata.";
    default: break;
    }
    return "La richiesta al server non è riuscita (errore " + std::to_string(static_cast<int>(code)) + " di libcurl).";
}

bool curlReachedNoServer(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE: return true;
    default: return false;
    }
}

Result<const CurlLibrary *, std::string> curlLibrary()
{
    // One load for the process, as libcurl's own global set-up is one per process; a static's
    // first use is thread-safe.
    static const LoadedCurl loaded;
    if (loaded.failure)
        return unexpected(*loaded.failure);
    return &loaded.functions;
}

} // namespace pelmar
