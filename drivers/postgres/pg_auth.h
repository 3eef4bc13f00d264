// The password answers of the PostgreSQL start-up: MD5 and SCRAM-SHA-256 (RFC 5802 and RFC 7677,
// without channel binding), on OpenSSL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace pelmar::pg {

// "md5" + hex(md5(hex(md5(password + user)) + salt)), lower-case hex; without OpenSSL, its error.
Result<std::string, std::string> md5PasswordAnswer(std::string_view password, std::string_view user,
                                                   std::string_view salt);

// The most PBKDF2 iterations a server may ask for. PostgreSQL uses 4096 by default; a count far
// above that would keep the client busy for minutes on the server's word alone.
inline constexpr std::uint32_t maxSCRAMIterations = 1'000'000;

// Attributes of a SCRAM message: key before the first "=", value after it; parts without "=" are
// skipped and a later key replaces an earlier one.
std::map<std::string, std::string> scramAttributes(std::string_view message);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; absent on any other character or a wrong length.
std::optional<std::string> base64Decode(std::string_view text);

// One SASL exchange. The user name inside the SCRAM messages stays empty for PostgreSQL (the
// server takes the start-up user); it exists for the published test vectors.
class SCRAM {
public:
    // 18 random bytes in base64; the error when OpenSSL's generator fails or is missing.
    static Result<std::string, std::string> randomNonce();

    SCRAM(std::string password, std::string clientNonce, std::string user = {});

    const std::string &clientNonce() const { return m_clientNonce; }
    // "n,," + client-first-message-bare.
    std::string clientFirstMessage() const;
    // The client-final-message; absent when the server-first-message fails its checks (nonce,
    // salt, iteration count within 1..maxSCRAMIterations) or OpenSSL is missing.
    std::optional<std::string> clientFinal(std::string_view serverFirst);
    // True only when the server-final-message carries the server signature this exchange expects.
    bool verify(std::string_view serverFinal) const;

private:
    std::string clientFirstBare() const;

    std::string m_password;
    std::string m_clientNonce;
    std::string m_user;
    std::string m_authMessage;
    std::string m_saltedPassword;
};

} // namespace pelmar::pg
