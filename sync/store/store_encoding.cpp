// Base64, digests and random identities of the cloud store, on OpenSSL.
#include "sync/store/store_encoding.h"

#include "core/base/base64_digit.h"
#include "core/base/hex.h"
#include "core/base/openssl_library.h"

namespace pelmar::StoreEncoding {


// Turns bytes into the text forms the store writes and reads Base64 back. Encoding goes through
// one routine that appends to a caller's string, and decoding accepts only whole groups of four.
// Digests and random identities take their bytes from OpenSSL and share one hexadecimal
// conversion. No state is kept between calls.
void appendBase64(std::string &out, std::string_view bytes)
{
    const std::size_t start = out.size();
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    // Taken after the resize, which may move the string's buffer.
    char *to = out.data() + start;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        *to++ = base64Alphabet[(v >> 18) & 63];
        *to++ = base64Alphabet[(v >> 12) & 63];
        *to++ = base64Alphabet[(v >> 6) & 63];
        *to++ = base64Alphabet[v & 63];
    }
    // One or two bytes remain. A single "M" becomes "TQ==": two digits carry its eight bits and
    // two signs pad the group.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        *to++ = base64Alphabet[(v >> 18) & 63];
        *to++ = base64Alphabet[(v >> 12) & 63];
        *to++ = i + 1 < bytes.size() ? base64Alphabet[(v >> 6) & 63] : '=';
        *to++ = '=';
    }
}

std::string base64(std::string_view bytes)
{
    std::string out;
    appendBase64(out, bytes);
    return out;
}

// Rebuilds three bytes from each group of four digits, fewer from a padded last one. Empty text
// decodes to an empty string, not to a failure.
std::optional<std::string> fromBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding may stand only in the third or fourth place of the last group.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            // A digit after padding, as in "TQ=A", is refused.
            if (padding > 0)
                return std::nullopt;
            v[k] = base64DigitValue(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        const unsigned word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((word >> 16) & 0xFF);
        // One padding sign leaves two bytes of the group, two signs leave one.
        if (padding < 2)
            out += static_cast<char>((word >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(word & 0xFF);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes)
{
    const auto openssl = openSsl();
    if (!openssl)
        return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    (*openssl)->SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    return hexString(std::string_view(reinterpret_cast<const char *>(digest), sizeof digest));
}

// Each byte becomes two digits, so 16 bytes give a text of 32 characters.
Result<std::string, Error> randomHex(std::size_t bytes)
{
    auto raw = secureRandomBytes(bytes);
    if (!raw)
        return unexpected(Error(raw.error()));
    return hexString(*raw);
}

// The length counts characters, not bytes; upper-case digits are refused.
bool isLowerHex(std::string_view text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace pelmar::StoreEncoding
