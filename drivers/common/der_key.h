// The bare key inside a DER-wrapped RSA key: PKCS#8 PrivateKeyInfo and SubjectPublicKeyInfo
// give up their inner PKCS#1 structure. Every read is bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelmar {

struct DERCursor {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

// Reads a tag and length at the cursor; the content length with the cursor on its first byte, or
// none (the tag differs, indefinite or over-long length, content past the end).
std::optional<std::size_t> derHeader(DERCursor &cursor, std::uint8_t expectedTag);

std::optional<std::vector<std::uint8_t>> derPrivateKeyBody(std::span<const std::uint8_t> der);
std::optional<std::vector<std::uint8_t>> derPublicKeyBody(std::span<const std::uint8_t> der);

} // namespace pelmar
