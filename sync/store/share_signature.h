// Ed25519 keys and signatures of share zones (OpenSSL): the owner of a share zone signs every
// operation it writes, and readers accept an operation of a share zone only with a valid
// signature by a key that the zone's share.json lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar {

// Raw 32-byte keys; the private key is a secret and belongs in the keyring, never in the store.
struct Ed25519KeyPair {
    std::string publicKey;
    std::string privateKey;
};

Result<Ed25519KeyPair, Error> generateEd25519KeyPair();
// The 64-byte signature of `message`; an error for a key of the wrong size.
Result<std::string, Error> signEd25519(std::string_view privateKey, std::string_view message);
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

} // namespace pelmar
