// Scrambles and RSA-OAEP password encryption of the MySQL/MariaDB authentication plugins (OpenSSL).
#include "drivers/mysql/mysql_auth.h"

#include <memory>

#include "core/base/base64_digit.h"
#include "core/base/openssl_library.h"
#include "drivers/common/der_key.h"

namespace pelmar::mysql {

namespace {

// `algorithm` is one of the library's digests (EVP_sha1); empty without OpenSSL.
Bytes digest(decltype(&::EVP_sha1) OpenSslLibrary::*algorithm, std::span<const std::uint8_t> data)
{
    // The library is loaded on demand; without it the digest is an empty vector, which a caller
    // has to tell apart from a real one.
    const auto library = openSsl();
    if (!library)
        return {};
    const OpenSslLibrary &openssl = **library;
    // The buffer takes the longest digest the library can make and is then cut to the length
    // really written: 20 bytes for SHA-1, 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    openssl.EVP_Digest(data.data(), data.size(), out.data(), &length, (openssl.*algorithm)(), nullptr);
    out.resize(length);
    return out;
}

Bytes concat(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right)
{
    Bytes out(left.begin(), left.end());
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

// A view only: the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Tells whether a line break starts at `i`: LF, VT, FF and CR take one byte, U+0085 two and U+2028
// or U+2029 three in UTF-8. `width` is written only on true. CR LF counts as two breaks with an
// empty line between them, which pemBody drops.
bool isLineBreakAt(std::string_view text, std::size_t i, std::size_t &width)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        width = 1;
        return true;
    }
    // The bound is tested before the following byte is read, so a text cut inside a sequence is no
    // line break and no read past the end.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
        width = 2;
        return true;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        width = 3;
        return true;
    }
    return false;
}

// Decodes groups of four digits into up to three bytes and gives up at the first character out of
// place, white space included; an empty text decodes to no bytes.
std::optional<Bytes> decodeBase64Strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + std::size_t(k)];
            // A "=" counts as padding only in the third or fourth place of the last group.
            // Elsewhere it goes on to base64DigitValue like other characters, and a digit after
            // padding is refused.
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;
            values[k] = base64DigitValue(c);
            if (values[k] < 0)
                return std::nullopt;
        }
        // Four 6-bit values make 24 bits, and each "=" drops one byte from the end. "TQ==" has the
        // values 19 and 16, so the group is 0x4D0000 and one byte, 0x4D, comes out.
        const std::uint32_t group = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 |
                                    std::uint32_t(values[2]) << 6 | std::uint32_t(values[3]);
        out.push_back(std::uint8_t(group >> 16));
        if (padding < 2)
            out.push_back(std::uint8_t(group >> 8));
        if (padding < 1)
            out.push_back(std::uint8_t(group));
    }
    return out;
}

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ContextPointer = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

} // namespace

Bytes xorBytes(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right)
{
    const std::size_t n = std::min(left.size(), right.size());
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = left[i] ^ right[i];
    return out;
}

Bytes sha1(std::span<const std::uint8_t> data)
{
    return digest(&OpenSslLibrary::EVP_sha1, data);
}

Bytes sha256(std::span<const std::uint8_t> data)
{
    return digest(&OpenSslLibrary::EVP_sha256, data);
}

Result<Bytes, ConnectionError> authResponse(std::string_view plugin, std::string_view password,
                                            std::span<const std::uint8_t> scramble)
{
    // Tested before the plugin's name, so an empty password gets an empty answer even from a
    // plugin unknown here.
    if (password.empty())
        return Bytes{};
    const auto secret = bytesOf(password);
    // sha1 and sha256 return nothing without OpenSSL, and the XOR would then give an empty answer,
    // the same as for an empty password. The missing library is therefore reported first.
    if (plugin == nativePlugin || plugin == cachingSha2Plugin)
        if (const auto library = openSsl(); !library)
            return unexpected(ConnectionError::authentication(library.error()));
    if (plugin == nativePlugin) {
        // SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))): 20 bytes, from which a server
        // that keeps only the double hash can check the password.
        const Bytes stage1 = sha1(secret);
        return xorBytes(stage1, sha1(concat(scramble, sha1(stage1))));
    }
    if (plugin == cachingSha2Plugin) {
        // The same construction with SHA-256 and 32 bytes, but here the double hash comes before
        // the scramble; swapping the two makes the server refuse the login.
        const Bytes stage1 = sha256(secret);
        return xorBytes(stage1, sha256(concat(sha256(stage1), scramble)));
    }
    if (plugin == clearPlugin) {
        Bytes out(secret.begin(), secret.end());
        out.push_back(0);
        return out;
    }
    // One byte that asks for the server's public key instead of answering;
    // MySQLConnection::authenticate encrypts the password once the key arrives.
    if (plugin == sha256Plugin)
        return Bytes{0x01};
    return unexpected(ConnectionError::unsupported("plugin di autenticazione " + std::string(plugin)));
}

std::optional<Bytes> pemBody(std::string_view pem)
{
    std::string body;
    std::size_t lineStart = 0;
    // Adds the text from lineStart up to `end` to the body, leaving out the BEGIN and END lines.
    auto takeLine = [&](std::size_t end) {
        std::string_view line = pem.substr(lineStart, end - lineStart);
        if (!line.empty() && !line.starts_with("-----"))
            body += line;
    };
    for (std::size_t i = 0; i < pem.size();) {
        std::size_t width = 0;
        if (isLineBreakAt(pem, i, width)) {
            takeLine(i);
            i += width;
            lineStart = i;
        } else {
            ++i;
        }
    }
    // The last line may end without a break, so it is taken after the loop.
    takeLine(pem.size());
    return decodeBase64Strict(body);
}

Result<Bytes, ConnectionError> encryptPassword(std::string_view password, std::span<const std::uint8_t> scramble,
                                               std::string_view publicKeyPEM)
{
    // An empty scramble is refused here because the XOR below takes an index modulo its size.
    auto der = pemBody(publicKeyPEM);
    if (!der || scramble.empty())
        return unexpected(ConnectionError::authentication("RSA key"));
    const auto library = openSsl();
    if (!library)
        return unexpected(ConnectionError::authentication(library.error()));
    const OpenSslLibrary &openssl = **library;
    // The server sends a SubjectPublicKeyInfo; its inner PKCS#1 key is what gets imported.
    Bytes pkcs1 = derPublicKeyBody(*der).value_or(*der);
    // d2i_PublicKey moves the pointer it is given past what it has read, so it gets a copy of the
    // address and not the vector's own.
    const unsigned char *cursor = pkcs1.data();
    KeyPointer key(openssl.d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, long(pkcs1.size())), openssl.EVP_PKEY_free);
    if (!key)
        return unexpected(ConnectionError::authentication("RSA key"));

    Bytes plain(password.begin(), password.end());
    // The zero byte goes in before the XOR, so it is masked too: a password of 8 characters gives
    // 9 bytes to encrypt.
    plain.push_back(0);
    // The password XORed with the scramble gives the password back: wiped on every way out.
    struct Wiped {
        // References, not copies: `plain` is declared earlier, so it still exists when this
        // destructor runs.
        Bytes &bytes;
        const OpenSslLibrary &openssl;
        ~Wiped() { openssl.OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wiped{plain, openssl};
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] ^= scramble[i % scramble.size()];

    ContextPointer context(openssl.EVP_PKEY_CTX_new(key.get(), nullptr), openssl.EVP_PKEY_CTX_free);
    std::size_t length = 0;
    // The call with a null output only asks how large the result can be; padding and digest must
    // be set before it.
    if (!context || openssl.EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        openssl.EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        openssl.EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), openssl.EVP_sha1()) <= 0 ||
        openssl.EVP_PKEY_encrypt(context.get(), nullptr, &length, plain.data(), plain.size()) <= 0)
        return unexpected(ConnectionError::authentication("RSA"));
    Bytes cipher(length);
    if (openssl.EVP_PKEY_encrypt(context.get(), cipher.data(), &length, plain.data(), plain.size()) <= 0)
        return unexpected(ConnectionError::authentication("RSA"));
    // The second call writes the real length back, which may be below the size first announced.
    cipher.resize(length);
    return cipher;
}

} // namespace pelmar::mysql
