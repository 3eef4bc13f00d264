// The client TLS settings of a connection: how the server's certificate is checked, the PEM files
// and the server name, and the OpenSSL context built from them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/library/connection_profile.h"
#include "core/library/database_engine.h"
#include "core/query/connection_error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pelmar {

enum class TLSVerification {
    none,  // any certificate is accepted: no chain and no name is checked
    chain, // the certificate must chain to a trusted root (the CA file's when one is given)
    full,  // the chain, and the server name (or the address when the host is an IP literal)
};

// The verification a TLS mode asks for: verifyFull checks chain and name; required checks the
// chain when the user gave a CA file; otherwise nothing is checked.
TLSVerification tlsVerification(TLSMode mode, const std::optional<TLSFiles> &files);

struct TLSOptions {
    TLSVerification verification = TLSVerification::none;
    std::optional<TLSFiles> files;
    // The name sent as server name indication and checked against the certificate; absent: the
    // endpoint's host. Given when the address is not the server's own (an SSH tunnel's 127.0.0.1).
    std::optional<std::string> serverName;

    // The spec-level form: `verify` true is full verification, false none.
    static TLSOptions withVerify(bool verify, std::optional<TLSFiles> files = std::nullopt,
                                 std::optional<std::string> serverName = std::nullopt);

    bool operator==(const TLSOptions &) const = default;
};

// An OpenSSL client context: TLS 1.2 or newer, the default cipher suites, the system's trust
// roots or only the CA file's, the client certificate chain and key. Fails with
// ConnectionError tlsFiles ("Manca la chiave privata del certificato client.", "Impossibile
// leggere i file del certificato (PEM): " + OpenSSL's description, or "OpenSSL non disponibile: …").
using TLSContext = std::shared_ptr<SSL_CTX>;
Result<TLSContext, ConnectionError> tlsConfiguration(TLSVerification verification,
                                                     const std::optional<TLSFiles> &files);

// Whether a host text is an IPv4 or IPv6 address literal.
bool isIPAddressLiteral(std::string_view host);

} // namespace pelmar
