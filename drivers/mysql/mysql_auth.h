// The password answers of the MySQL/MariaDB authentication plugins: the native and caching
// SHA-2 scrambles, the clear-text answer and the RSA-OAEP encryption under the server's key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/query/connection_error.h"

namespace pelmar::mysql {

inline constexpr std::string_view nativePlugin = "mysql_native_password";
inline constexpr std::string_view cachingSha2Plugin = "caching_sha2_password";
inline constexpr std::string_view sha256Plugin = "sha256_password";
inline constexpr std::string_view clearPlugin = "mysql_clear_password";

using Bytes = std::vector<std::uint8_t>;

// Pairs the bytes position by position over the shorter length.
Bytes xorBytes(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);

// Empty without OpenSSL (authResponse reports it).
Bytes sha1(std::span<const std::uint8_t> data);
Bytes sha256(std::span<const std::uint8_t> data);

// The first answer of a plugin to the scramble; an empty password answers every plugin with no
// bytes. A plugin without an answer here fails with ConnectionError unsupported.
Result<Bytes, ConnectionError> authResponse(std::string_view plugin, std::string_view password,
                                            std::span<const std::uint8_t> scramble);

// The PEM armour removed and the Base64 body decoded strictly; absent when it does not decode.
std::optional<Bytes> pemBody(std::string_view pem);

// The password and a zero byte, XORed with the scramble, encrypted with RSA OAEP (SHA-1) under the
// server's public key (SubjectPublicKeyInfo or PKCS#1 PEM). Fails with ConnectionError
// authentication "RSA key" for a key or scramble that cannot be used and "RSA" when the
// encryption fails.
Result<Bytes, ConnectionError> encryptPassword(std::string_view password, std::span<const std::uint8_t> scramble,
                                               std::string_view publicKeyPEM);

} // namespace pelmar::mysql
