// The trusted certificates read inside the certificate check.
#include "core/http/deferred_trust.h"

#include <string_view>

#include "core/base/openssl_library.h"

namespace pelmar {

namespace {

// OpenSSL's own check of the chain, after the trusted certificates are in the store it consults.
int verifyWithTrust(X509_STORE_CTX *chain, void *user)
{
    auto *trust = static_cast<DeferredTrust *>(user);
    const OpenSslLibrary &ssl = *trust->ssl;
    X509_STORE *store = ssl.X509_STORE_CTX_get0_store(chain);
    if (trust->loadedInto != store) {
        if (ssl.X509_STORE_load_locations(store, trust->file ? trust->file->c_str() : nullptr,
                                          trust->directory ? trust->directory->c_str() : nullptr) != 1) {
            (void)ssl.takeErrors();
            trust->unreadable = true;
            ssl.X509_STORE_CTX_set_error(chain, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
            return 0;
        }
        trust->loadedInto = store;
    }
    return ssl.X509_verify_cert(chain);
}

CURLcode withDeferredTrust(CURL *, void *context, void *user)
{
    auto *trust = static_cast<DeferredTrust *>(user);
    // A new context is a new store, even where a freed one's address comes back: read the files
    // into it at its first check.
    trust->loadedInto = nullptr;
    trust->ssl->SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX *>(context), verifyWithTrust, trust);
    return CURLE_OK;
}

std::optional<std::string> builtIn(const CurlLibrary &lib, CURL *curl, CURLINFO info)
{
    char *path = nullptr;
    if (lib.easy_getinfo(curl, info, &path) != CURLE_OK || !path || !*path)
        return std::nullopt;
    return std::string(path);
}

} // namespace

void deferTrust(const CurlLibrary &lib, CURL *curl, const std::optional<std::string> &caFile, DeferredTrust &trust)
{
    const curl_version_info_data *version = lib.version_info(CURLVERSION_NOW);
    if (!version || !version->ssl_version || !std::string_view(version->ssl_version).starts_with("OpenSSL/3"))
        return;
    const auto ssl = openSsl();
    if (!ssl)
        return;
    trust.ssl = *ssl;
    trust.file = caFile ? caFile : builtIn(lib, curl, CURLINFO_CAINFO);
    trust.directory = builtIn(lib, curl, CURLINFO_CAPATH);
    if (!trust.file && !trust.directory)
        return;
    if (lib.easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &trust) != CURLE_OK ||
        lib.easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, withDeferredTrust) != CURLE_OK)
        return;
    // libcurl reads nothing itself now; the check above reads the same files.
    lib.easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    lib.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

} // namespace pelmar
