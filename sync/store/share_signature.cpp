// Ed25519 through OpenSSL's raw-key interface.
#include "sync/store/share_signature.h"

#include <memory>

#include "core/base/openssl_library.h"

namespace pelmar {

namespace {
using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ContextPointer = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
// OpenSSL takes unsigned bytes where the rest of the code holds char text. Only the pointer type
// changes and nothing is copied, so the text must outlive the call, and its length has to be
// passed beside the pointer.
const unsigned char *bytesOf(std::string_view text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}
} // namespace

// Lets OpenSSL make the key inside a generation context, then exports both halves as raw bytes
// into strings sized beforehand.
Result<Ed25519KeyPair, Error> generateEd25519KeyPair()
{
    const auto library = openSsl();
    if (!library)
        return unexpected(Error("Impossibile creare la chiave di firma.", library.error()));
    const OpenSslLibrary &openssl = **library;
    EVP_PKEY *raw = nullptr;
    EVP_PKEY_CTX *context = openssl.EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made =
        context && openssl.EVP_PKEY_keygen_init(context) == 1 && openssl.EVP_PKEY_keygen(context, &raw) == 1;
    // Freed before the result is looked at, so that success and failure both release it; OpenSSL
    // accepts null here.
    openssl.EVP_PKEY_CTX_free(context);
    if (!made)
        return unexpected(Error("Impossibile creare la chiave di firma."));
    // Owning the key from here on lets the failed export below return without leaking it.
    KeyPointer key(raw, openssl.EVP_PKEY_free);
    Ed25519KeyPair pair{std::string(32, '\0'), std::string(32, '\0')};
    // Each size goes in as the room available and comes back as the bytes written.
    std::size_t publicSize = 32, privateSize = 32;
    if (openssl.EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(pair.publicKey.data()),
                                            &publicSize) != 1 ||
        openssl.EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char *>(pair.privateKey.data()),
                                             &privateSize) != 1)
        return unexpected(Error("Impossibile creare la chiave di firma."));
    return pair;
}

Result<std::string, Error> signEd25519(std::string_view privateKey, std::string_view message)
{
    if (privateKey.size() != 32)
        return unexpected(Error("La chiave di firma non è valida."));
    const auto library = openSsl();
    if (!library)
        return unexpected(Error("Impossibile firmare l'operazione.", library.error()));
    const OpenSslLibrary &openssl = **library;
    KeyPointer key(
        openssl.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(privateKey), privateKey.size()),
        openssl.EVP_PKEY_free);
    ContextPointer context(openssl.EVP_MD_CTX_new(), openssl.EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // The null tests come first, so no call sees a missing key or context. The digest argument
    // stays null because Ed25519 does its own hashing and takes the message whole, in one call
    // instead of piecewise updates.
    if (!key || !context || openssl.EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        openssl.EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                               bytesOf(message), message.size()) != 1)
        return unexpected(Error("Impossibile firmare l'operazione."));
    signature.resize(size);
    return signature;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature)
{
    // Wrong lengths are refused before OpenSSL is loaded or a key is built.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    // Without OpenSSL nothing counts as signed.
    const auto library = openSsl();
    if (!library)
        return false;
    const OpenSslLibrary &openssl = **library;
    KeyPointer key(openssl.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), publicKey.size()),
                   openssl.EVP_PKEY_free);
    ContextPointer context(openssl.EVP_MD_CTX_new(), openssl.EVP_MD_CTX_free);
    // OpenSSL answers 1 for a match, 0 for a mismatch and may answer negative on errors, so the
    // result is compared with 1 and not used as a truth value.
    return key && context && openssl.EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           openssl.EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(message),
                                    message.size()) == 1;
}

} // namespace pelmar
