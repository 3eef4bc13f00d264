// The client TLS context on OpenSSL and the small rules around it.
#include "drivers/wire/tls_options.h"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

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

std::string openSSLDescription()
{
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty())
            text += "; ";
        text += line;
    }
    return text.empty() ? "file non leggibile" : text;
}

ConnectionError pemFailure()
{
    return ConnectionError::tlsFiles("Impossibile leggere i file del certificato (PEM): " + openSSLDescription());
}

// A key protected by a passphrase must fail here, not stop the program at a terminal prompt.
int refusePassphrase(char *, int, int, void *)
{
    return 0;
}

} // namespace

Result<TLSContext, ConnectionError> tlsConfiguration(TLSVerification verification, const std::optional<TLSFiles> &files)
{
    ERR_clear_error();
    TLSContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context)
        return unexpected(pemFailure());
    SSL_CTX *ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, refusePassphrase);
    SSL_CTX_set_verify(ctx, verification == TLSVerification::none ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

    const bool hasCA = files && files->ca;
    if (hasCA) {
        if (SSL_CTX_load_verify_locations(ctx, files->ca->c_str(), nullptr) != 1)
            return unexpected(pemFailure());
    } else if (verification != TLSVerification::none) {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    if (files && files->certificate) {
        if (!files->key)
            return unexpected(ConnectionError::tlsFiles("Manca la chiave privata del certificato client."));
        if (SSL_CTX_use_certificate_chain_file(ctx, files->certificate->c_str()) != 1)
            return unexpected(pemFailure());
        if (SSL_CTX_use_PrivateKey_file(ctx, files->key->c_str(), SSL_FILETYPE_PEM) != 1)
            return unexpected(pemFailure());
        if (SSL_CTX_check_private_key(ctx) != 1)
            return unexpected(pemFailure());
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
