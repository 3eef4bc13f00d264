// The functions of OpenSSL this program calls, from libcrypto and libssl opened at the first call
// rather than bound at every start: loading and binding them costs the start a few milliseconds,
// and every later library the program opens would be searched through them too. Nothing links
// OpenSSL itself; a call that does not go through here fails to link. OpenSSL's macros are
// spelled out as the functions they expand to (SSL_CTX_ctrl for SSL_CTX_set_min_proto_version).
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/base/shared_library.h"

namespace pelmar {

struct OpenSslLibrary {
    // libcrypto: errors, memory, random bytes.
    decltype(&::OPENSSL_init_crypto) OPENSSL_init_crypto = nullptr;
    decltype(&::ERR_get_error) ERR_get_error = nullptr;
    decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
    decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
    decltype(&::CRYPTO_memcmp) CRYPTO_memcmp = nullptr;
    decltype(&::OPENSSL_cleanse) OPENSSL_cleanse = nullptr;
    decltype(&::RAND_bytes) RAND_bytes = nullptr;
    // Digests, MACs and key derivation.
    decltype(&::EVP_md5) EVP_md5 = nullptr;
    decltype(&::EVP_sha1) EVP_sha1 = nullptr;
    decltype(&::EVP_sha256) EVP_sha256 = nullptr;
    decltype(&::EVP_Digest) EVP_Digest = nullptr;
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
    decltype(&::SHA256) SHA256 = nullptr;
    decltype(&::HMAC) HMAC = nullptr;
    decltype(&::PKCS5_PBKDF2_HMAC) PKCS5_PBKDF2_HMAC = nullptr;
    decltype(&::EVP_PBE_scrypt) EVP_PBE_scrypt = nullptr;
    decltype(&::EVP_DecodeBlock) EVP_DecodeBlock = nullptr;
    // Ciphers.
    decltype(&::EVP_aes_256_cbc) EVP_aes_256_cbc = nullptr;
    decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm = nullptr;
    decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
    decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
    decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl = nullptr;
    decltype(&::EVP_CipherInit_ex) EVP_CipherInit_ex = nullptr;
    decltype(&::EVP_CipherUpdate) EVP_CipherUpdate = nullptr;
    decltype(&::EVP_CipherFinal_ex) EVP_CipherFinal_ex = nullptr;
    decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex = nullptr;
    decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate = nullptr;
    decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex = nullptr;
    // Keys, signatures and RSA encryption.
    decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
    decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key = nullptr;
    decltype(&::EVP_PKEY_new_raw_private_key) EVP_PKEY_new_raw_private_key = nullptr;
    decltype(&::EVP_PKEY_get_raw_public_key) EVP_PKEY_get_raw_public_key = nullptr;
    decltype(&::EVP_PKEY_get_raw_private_key) EVP_PKEY_get_raw_private_key = nullptr;
    decltype(&::d2i_PublicKey) d2i_PublicKey = nullptr;
    decltype(&::d2i_PrivateKey) d2i_PrivateKey = nullptr;
    decltype(&::EVP_PKEY_CTX_new) EVP_PKEY_CTX_new = nullptr;
    decltype(&::EVP_PKEY_CTX_new_id) EVP_PKEY_CTX_new_id = nullptr;
    decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free = nullptr;
    decltype(&::EVP_PKEY_keygen_init) EVP_PKEY_keygen_init = nullptr;
    decltype(&::EVP_PKEY_keygen) EVP_PKEY_keygen = nullptr;
    decltype(&::EVP_PKEY_encrypt_init) EVP_PKEY_encrypt_init = nullptr;
    decltype(&::EVP_PKEY_encrypt) EVP_PKEY_encrypt = nullptr;
    decltype(&::EVP_PKEY_CTX_set_rsa_padding) EVP_PKEY_CTX_set_rsa_padding = nullptr;
    decltype(&::EVP_PKEY_CTX_set_rsa_oaep_md) EVP_PKEY_CTX_set_rsa_oaep_md = nullptr;
    decltype(&::EVP_DigestSignInit) EVP_DigestSignInit = nullptr;
    decltype(&::EVP_DigestSign) EVP_DigestSign = nullptr;
    decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit = nullptr;
    decltype(&::EVP_DigestVerify) EVP_DigestVerify = nullptr;
    // Memory BIOs and certificate checks.
    decltype(&::BIO_s_mem) BIO_s_mem = nullptr;
    decltype(&::BIO_new) BIO_new = nullptr;
    decltype(&::BIO_read) BIO_read = nullptr;
    decltype(&::BIO_write) BIO_write = nullptr;
    decltype(&::BIO_ctrl_pending) BIO_ctrl_pending = nullptr;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc = nullptr;
    decltype(&::X509_verify_cert) X509_verify_cert = nullptr;
    decltype(&::X509_STORE_CTX_get0_store) X509_STORE_CTX_get0_store = nullptr;
    decltype(&::X509_STORE_CTX_set_error) X509_STORE_CTX_set_error = nullptr;
    decltype(&::X509_STORE_load_locations) X509_STORE_load_locations = nullptr;

    // libssl: the client context.
    decltype(&::TLS_client_method) TLS_client_method = nullptr;
    decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
    decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
    decltype(&::SSL_CTX_set_default_passwd_cb) SSL_CTX_set_default_passwd_cb = nullptr;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
    decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr;
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
    decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file = nullptr;
    decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file = nullptr;
    decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key = nullptr;
    decltype(&::SSL_CTX_set_cert_verify_callback) SSL_CTX_set_cert_verify_callback = nullptr;
    // The session.
    decltype(&::SSL_new) SSL_new = nullptr;
    decltype(&::SSL_free) SSL_free = nullptr;
    decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
    decltype(&::SSL_set_bio) SSL_set_bio = nullptr;
    decltype(&::SSL_set_connect_state) SSL_set_connect_state = nullptr;
    decltype(&::SSL_get0_param) SSL_get0_param = nullptr;
    decltype(&::SSL_set1_host) SSL_set1_host = nullptr;
    decltype(&::SSL_do_handshake) SSL_do_handshake = nullptr;
    decltype(&::SSL_read) SSL_read = nullptr;
    decltype(&::SSL_write) SSL_write = nullptr;
    decltype(&::SSL_get_error) SSL_get_error = nullptr;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result = nullptr;

    // OpenSSL's error queue as one text ("; " between entries), emptied; empty when it was empty.
    // The first entry's code goes to `firstCode` when asked for.
    std::string takeErrors(unsigned long *firstCode = nullptr) const;
};

// Both libraries as named (libcrypto first: libssl needs it), opened and bound when made and kept
// loaded for the process's life. The program's own pair is openSsl()'s; the tests name missing ones.
class OpenSslLoader {
public:
    OpenSslLoader(const char *cryptoName, const char *sslName);

    // Every function, or why not: "OpenSSL non disponibile: " and the library or function missing.
    Result<const OpenSslLibrary *, std::string> functions() const;

private:
    SharedLibrary m_crypto;
    SharedLibrary m_ssl;
    OpenSslLibrary m_functions;
    std::optional<std::string> m_failure;
};

// libcrypto.so.3 and libssl.so.3, opened once at the first call from any thread; or why they
// cannot be.
Result<const OpenSslLibrary *, std::string> openSsl();

// `count` bytes from OpenSSL's generator; its failure or a missing OpenSSL is an error, never a
// weaker source.
Result<std::string, std::string> secureRandomBytes(std::size_t count);

} // namespace pelmar
