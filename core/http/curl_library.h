// The functions of libcurl this program calls, from the library opened at the first request
// rather than bound at start (libcurl pulls in some twenty libraries of its own).
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/base/result.h"

namespace pelmar {

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
};

// What a failed transfer's code means, in Italian: libcurl's own texts are English and never
// reach the user (the code is told for the ones without a text of their own).
std::string curlFailureText(CURLcode code);

// Whether the transfer failed before any server answered it: its name, its port, the TLS
// handshake or its certificate.
bool curlReachedNoServer(CURLcode code);

// libcurl opened and initialised once, at the first call from any thread; or why it cannot be.
Result<const CurlLibrary *, std::string> curlLibrary();

} // namespace pelmar
