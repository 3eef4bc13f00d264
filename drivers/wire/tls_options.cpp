// The client TLS context on OpenSSL and the small rules around it.
#include "drivers/wire/tls_options.h"

#include <arpa/inet.h>

#include "core/base/openssl_library.h"

namespace pelmar {

TLSVerification tlsVerification(TLSMode mode, const std::optional<TLSFiles> &files)
{
    if (mode == TLSMode::verifyFull)
        return TLSVerification::full;
    // A CA file the user gave is meant to be used: "required" then checks the chain.
    if (mode == TLSMode::required && files && files->ca)
        return TLSVerification::chain;
    return TLSVerification::none;
}

TLSOptions TLSOptions::withVerify(bool verify, std::optional<TLSFiles> files, std::optional<std::string> serverName)
{
    return {verify ? TLSVerification::full : TLSVerification::none, std::move(files), std::move(serverName)};
}

namespace {

ConnectionError pemFailure(const OpenSslLibrary &openssl)
{
    const std::string description = openssl.takeErrors();
    return ConnectionError::tlsFiles("Impossibile leggere i file del certificato (PEM): " +
                                     (description.empty() ? std::string("file non leggibile") : description));
}

// A key protected by a passphrase must fail here, not stop the program at a terminal prompt.
int refusePassphrase(char *, int, int, void *)
{
    return 0;
}

} // namespace

Result<TLSContext, ConnectionError> tlsConfiguration(TLSVerification verification, const std::optional<TLSFiles> &files)
{
    const auto library = openSsl();
    if (!library)
        return unexpected(ConnectionError::tlsFiles(library.error()));
    const OpenSslLibrary &openssl = **library;
    openssl.ERR_clear_error();
    TLSContext context(openssl.SSL_CTX_new(openssl.TLS_client_method()), openssl.SSL_CTX_free);
    if (!context)
        return unexpected(pemFailure(openssl));
    SSL_CTX *ctx = context.get();
    // SSL_CTX_set_min_proto_version, spelled out.
    openssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    openssl.SSL_CTX_set_default_passwd_cb(ctx, refusePassphrase);
    openssl.SSL_CTX_set_verify(ctx, verification == TLSVerification::none ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

    const bool hasCA = files && files->ca;
    if (hasCA) {
        if (openssl.SSL_CTX_load_verify_locations(ctx, files->ca->c_str(), nullptr) != 1)
            return unexpected(pemFailure(openssl));
    } else if (verification != TLSVerification::none) {
        openssl.SSL_CTX_set_default_verify_paths(ctx);
    }
    if (files && files->certificate) {
        if (!files->key)
            return unexpected(ConnectionError::tlsFiles("Manca la chiave privata del certificato client."));
        if (openssl.SSL_CTX_use_certificate_chain_file(ctx, files->certificate->c_str()) != 1)
            return unexpected(pemFailure(openssl));
        if (openssl.SSL_CTX_use_PrivateKey_file(ctx, files->key->c_str(), SSL_FILETYPE_PEM) != 1)
            return unexpected(pemFailure(openssl));
        if (openssl.SSL_CTX_check_private_key(ctx) != 1)
            return unexpected(pemFailure(openssl));
    }
    return context;
}

bool isIPAddressLiteral(std::string_view host)
{
    std::string text(host);
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), address) == 1)
        return true;
    // A zone ("fe80::1%eth0") does not stop an address from being a literal.
    if (const auto zone = text.find('%'); zone != std::string::npos)
        text.resize(zone);
    return inet_pton(AF_INET6, text.c_str(), address) == 1;
}

} // namespace pelmar
