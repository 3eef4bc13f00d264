// OpenSSL opened on first use, every function bound.
#include "core/base/openssl_library.h"

#include <climits>

namespace pelmar {

namespace {

// Debian's package of both libraries.
constexpr const char *openSslPackage = "libssl3";

} // namespace

OpenSslLoader::OpenSslLoader(const char *cryptoName, const char *sslName)
    : m_crypto(cryptoName, openSslPackage), m_ssl(sslName, openSslPackage)
{
    OpenSslLibrary &f = m_functions;
    SharedLibrary &c = m_crypto;
    c.bind(f.ERR_get_error, "ERR_get_error");
    c.bind(f.ERR_clear_error, "ERR_clear_error");
    c.bind(f.ERR_error_string_n, "ERR_error_string_n");
    c.bind(f.CRYPTO_memcmp, "CRYPTO_memcmp");
    c.bind(f.OPENSSL_cleanse, "OPENSSL_cleanse");
    c.bind(f.RAND_bytes, "RAND_bytes");
    c.bind(f.EVP_md5, "EVP_md5");
    c.bind(f.EVP_sha1, "EVP_sha1");
    c.bind(f.EVP_sha256, "EVP_sha256");
    c.bind(f.EVP_Digest, "EVP_Digest");
    c.bind(f.EVP_MD_CTX_new, "EVP_MD_CTX_new");
    c.bind(f.EVP_MD_CTX_free, "EVP_MD_CTX_free");
    c.bind(f.EVP_DigestInit_ex, "EVP_DigestInit_ex");
    c.bind(f.EVP_DigestUpdate, "EVP_DigestUpdate");
    c.bind(f.EVP_DigestFinal_ex, "EVP_DigestFinal_ex");
    c.bind(f.SHA256, "SHA256");
    c.bind(f.HMAC, "HMAC");
    c.bind(f.PKCS5_PBKDF2_HMAC, "PKCS5_PBKDF2_HMAC");
    c.bind(f.EVP_PBE_scrypt, "EVP_PBE_scrypt");
    c.bind(f.EVP_DecodeBlock, "EVP_DecodeBlock");
    c.bind(f.EVP_aes_256_cbc, "EVP_aes_256_cbc");
    c.bind(f.EVP_aes_256_gcm, "EVP_aes_256_gcm");
    c.bind(f.EVP_CIPHER_CTX_new, "EVP_CIPHER_CTX_new");
    c.bind(f.EVP_CIPHER_CTX_free, "EVP_CIPHER_CTX_free");
    c.bind(f.EVP_CIPHER_CTX_ctrl, "EVP_CIPHER_CTX_ctrl");
    c.bind(f.EVP_CipherInit_ex, "EVP_CipherInit_ex");
    c.bind(f.EVP_CipherUpdate, "EVP_CipherUpdate");
    c.bind(f.EVP_CipherFinal_ex, "EVP_CipherFinal_ex");
    c.bind(f.EVP_DecryptInit_ex, "EVP_DecryptInit_ex");
    c.bind(f.EVP_DecryptUpdate, "EVP_DecryptUpdate");
    c.bind(f.EVP_DecryptFinal_ex, "EVP_DecryptFinal_ex");
    c.bind(f.EVP_PKEY_free, "EVP_PKEY_free");
    c.bind(f.EVP_PKEY_new_raw_public_key, "EVP_PKEY_new_raw_public_key");
    c.bind(f.EVP_PKEY_new_raw_private_key, "EVP_PKEY_new_raw_private_key");
    c.bind(f.EVP_PKEY_get_raw_public_key, "EVP_PKEY_get_raw_public_key");
    c.bind(f.EVP_PKEY_get_raw_private_key, "EVP_PKEY_get_raw_private_key");
    c.bind(f.d2i_PublicKey, "d2i_PublicKey");
    c.bind(f.d2i_PrivateKey, "d2i_PrivateKey");
    c.bind(f.EVP_PKEY_CTX_new, "EVP_PKEY_CTX_new");
    c.bind(f.EVP_PKEY_CTX_new_id, "EVP_PKEY_CTX_new_id");
    c.bind(f.EVP_PKEY_CTX_free, "EVP_PKEY_CTX_free");
    c.bind(f.EVP_PKEY_keygen_init, "EVP_PKEY_keygen_init");
    c.bind(f.EVP_PKEY_keygen, "EVP_PKEY_keygen");
    c.bind(f.EVP_PKEY_encrypt_init, "EVP_PKEY_encrypt_init");
    c.bind(f.EVP_PKEY_encrypt, "EVP_PKEY_encrypt");
    c.bind(f.EVP_PKEY_CTX_set_rsa_padding, "EVP_PKEY_CTX_set_rsa_padding");
    c.bind(f.EVP_PKEY_CTX_set_rsa_oaep_md, "EVP_PKEY_CTX_set_rsa_oaep_md");
    c.bind(f.EVP_DigestSignInit, "EVP_DigestSignInit");
    c.bind(f.EVP_DigestSign, "EVP_DigestSign");
    c.bind(f.EVP_DigestVerifyInit, "EVP_DigestVerifyInit");
    c.bind(f.EVP_DigestVerify, "EVP_DigestVerify");
    c.bind(f.BIO_s_mem, "BIO_s_mem");
    c.bind(f.BIO_new, "BIO_new");
    c.bind(f.BIO_read, "BIO_read");
    c.bind(f.BIO_write, "BIO_write");
    c.bind(f.BIO_ctrl_pending, "BIO_ctrl_pending");
    c.bind(f.X509_verify_cert_error_string, "X509_verify_cert_error_string");
    c.bind(f.X509_VERIFY_PARAM_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
    c.bind(f.X509_verify_cert, "X509_verify_cert");
    c.bind(f.X509_STORE_CTX_get0_store, "X509_STORE_CTX_get0_store");
    c.bind(f.X509_STORE_CTX_set_error, "X509_STORE_CTX_set_error");
    c.bind(f.X509_STORE_load_locations, "X509_STORE_load_locations");
    c.bind(f.OPENSSL_init_crypto, "OPENSSL_init_crypto");

    SharedLibrary &s = m_ssl;
    s.bind(f.TLS_client_method, "TLS_client_method");
    s.bind(f.SSL_CTX_new, "SSL_CTX_new");
    s.bind(f.SSL_CTX_free, "SSL_CTX_free");
    s.bind(f.SSL_CTX_ctrl, "SSL_CTX_ctrl");
    s.bind(f.SSL_CTX_set_default_passwd_cb, "SSL_CTX_set_default_passwd_cb");
    s.bind(f.SSL_CTX_set_verify, "SSL_CTX_set_verify");
    s.bind(f.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
    s.bind(f.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
    s.bind(f.SSL_CTX_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
    s.bind(f.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
    s.bind(f.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
    s.bind(f.SSL_CTX_set_cert_verify_callback, "SSL_CTX_set_cert_verify_callback");
    s.bind(f.SSL_new, "SSL_new");
    s.bind(f.SSL_free, "SSL_free");
    s.bind(f.SSL_ctrl, "SSL_ctrl");
    s.bind(f.SSL_set_bio, "SSL_set_bio");
    s.bind(f.SSL_set_connect_state, "SSL_set_connect_state");
    s.bind(f.SSL_get0_param, "SSL_get0_param");
    s.bind(f.SSL_set1_host, "SSL_set1_host");
    s.bind(f.SSL_do_handshake, "SSL_do_handshake");
    s.bind(f.SSL_read, "SSL_read");
    s.bind(f.SSL_write, "SSL_write");
    s.bind(f.SSL_get_error, "SSL_get_error");
    s.bind(f.SSL_get_verify_result, "SSL_get_verify_result");

    if (const auto &failure = m_crypto.failure() ? m_crypto.failure() : m_ssl.failure()) {
        // "Manca la libreria …" read on after a colon.
        std::string reason = *failure;
        if (reason.starts_with("Manca ") || reason.starts_with("La "))
            reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        m_failure = "OpenSSL non disponibile: " + reason;
        return;
    }
    // The library is left standing when the program ends: by default OpenSSL frees its locks and
    // tables from an exit handler, under any thread still using it (a cancel's login on a
    // connection of its own, a transfer closing), which then crashes the program on its way out.
    // Called before any other function of it, so that this first initialisation decides.
    f.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

Result<const OpenSslLibrary *, std::string> OpenSslLoader::functions() const
{
    if (m_failure)
        return unexpected(*m_failure);
    return &m_functions;
}

std::string OpenSslLibrary::takeErrors(unsigned long *firstCode) const
{
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        if (text.empty() && firstCode)
            *firstCode = code;
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty())
            text += "; ";
        text += line;
    }
    return text;
}

Result<const OpenSslLibrary *, std::string> openSsl()
{
    // A static's first use is thread-safe.
    static const OpenSslLoader loader("libcrypto.so.3", "libssl.so.3");
    return loader.functions();
}

Result<std::string, std::string> secureRandomBytes(std::size_t count)
{
    auto openssl = openSsl();
    if (!openssl)
        return unexpected(openssl.error());
    std::string bytes(count, '\0');
    if (count > static_cast<std::size_t>(INT_MAX) ||
        (*openssl)->RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(count)) != 1)
        return unexpected(std::string("Il generatore casuale di OpenSSL non è disponibile."));
    return bytes;
}

} // namespace pelmar
