// The certificates a TLS transfer trusts, read when the server's certificate arrives rather than
// before the handshake starts. Reading the system's bundle costs a first connection some twenty
// milliseconds, which a server that answers the handshake in plain HTTP (TLS "preferred" against a
// plain port) never needs. The same files are read with the same call libcurl would have made,
// into the same store, before the same check: only the moment changes.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "core/http/curl_library.h"

namespace pelmar {

struct OpenSslLibrary;

// One transfer's trust, alive as long as its handle.
struct DeferredTrust {
    const OpenSslLibrary *ssl = nullptr;
    std::optional<std::string> file;
    std::optional<std::string> directory;
    // The store the files went into (a redirect's new connection has a store of its own).
    const void *loadedInto = nullptr;
    // The files could not be read when the certificate came: the transfer fails as libcurl's own
    // unreadable bundle would have.
    bool unreadable = false;
};

// Moves the reading of the transfer's certificates (`caFile`, else libcurl's built-in bundle, and
// libcurl's built-in folder) into the check of the server's certificate. Where libcurl's TLS is
// not OpenSSL's, or OpenSSL cannot be opened, nothing changes and libcurl reads them itself.
void deferTrust(const CurlLibrary &lib, CURL *curl, const std::optional<std::string> &caFile, DeferredTrust &trust);

} // namespace pelmar
