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
        CurlLibrary &f = functions;
        decltype(&::curl_global_init) globalInit = nullptr;
        library.bind(globalInit, "curl_global_init");
        library.bind(f.easy_init, "curl_easy_init");
        library.bind(f.easy_cleanup, "curl_easy_cleanup");
        library.bind(f.easy_setopt, "curl_easy_setopt");
        library.bind(f.easy_perform, "curl_easy_perform");
        library.bind(f.easy_getinfo, "curl_easy_getinfo");
        library.bind(f.easy_strerror, "curl_easy_strerror");
        library.bind(f.slist_append, "curl_slist_append");
        library.bind(f.slist_free_all, "curl_slist_free_all");
        library.bind(f.url, "curl_url");
        library.bind(f.url_cleanup, "curl_url_cleanup");
        library.bind(f.url_get, "curl_url_get");
        library.bind(f.url_set, "curl_url_set");
        library.bind(f.free, "curl_free");
        failure = library.failure();
        if (!failure && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            failure = "Impossibile preparare la libreria libcurl.";
    }
};

} // namespace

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
