// MD5 and SCRAM-SHA-256 for the PostgreSQL start-up, on OpenSSL's digests, HMAC and PBKDF2.
#include "drivers/postgres/pg_auth.h"

#include "core/base/base64_digit.h"
#include "core/base/openssl_library.h"

namespace pelmar::pg {

namespace {

// Lower case matters here: md5PasswordAnswer hashes the hex text of the first digest again, so
// upper-case digits would change the answer.
constexpr char hexDigits[] = "0123456789abcdef";

// Writes two digits per byte, high half first: 0x4F becomes "4f".
std::string hexOf(const unsigned char *bytes, std::size_t size)
{
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(hexDigits[bytes[i] >> 4]);
        text.push_back(hexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string md5Hex(const OpenSslLibrary &openssl, std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    openssl.EVP_Digest(data.data(), data.size(), digest, &size, openssl.EVP_md5(), nullptr);
    return hexOf(digest, size);
}

// Returns the 32 raw digest bytes, not hex, because the result is used as an HMAC key.
std::string sha256(const OpenSslLibrary &openssl, std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    openssl.EVP_Digest(data.data(), data.size(), digest, &size, openssl.EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(digest), size);
}

std::string hmacSHA256(const OpenSslLibrary &openssl, std::string_view key, std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    openssl.HMAC(openssl.EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest, &size);
    return std::string(reinterpret_cast<char *>(digest), size);
}

// Derives 32 bytes, the size of one SHA-256 digest. The iteration count is narrowed to int for
// OpenSSL, so the caller must bound it first. Absent when OpenSSL reports anything but 1.
std::optional<std::string> pbkdf2SHA256(const OpenSslLibrary &openssl, std::string_view password, std::string_view salt,
                                        std::uint32_t iterations)
{
    std::string out(32, '\0');
    if (openssl.PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                  reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                                  static_cast<int>(iterations), openssl.EVP_sha256(), static_cast<int>(out.size()),
                                  reinterpret_cast<unsigned char *>(out.data())) != 1)
        return std::nullopt;
    return out;
}

} // namespace

Result<std::string, std::string> md5PasswordAnswer(std::string_view password, std::string_view user,
                                                   std::string_view salt)
{
    const auto library = openSsl();
    if (!library)
        return unexpected(library.error());
    // The password comes before the user name. This inner value is what PostgreSQL stores for an
    // MD5 password, after its "md5" prefix.
    std::string inner = md5Hex(**library, std::string(password) + std::string(user));
    // The outer hash runs over the 32 hex characters of the inner one followed by the raw salt
    // bytes. With the prefix the answer is 35 characters.
    return "md5" + md5Hex(**library, inner + std::string(salt));
}

// Splits "r=abc,s=QQ==,i=4096" into r, s and i. Parts without an equals sign are dropped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> scramAttributes(std::string_view message)
{
    std::map<std::string, std::string> attributes;
    std::size_t start = 0;
    // With start equal to the size, as for an empty message or after a trailing comma, substr
    // still yields an empty part, which is skipped.
    while (start <= message.size()) {
        std::size_t comma = message.find(',', start);
        std::string_view part =
            message.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Splits at the first equals sign only, so base64 padding stays in the value: "s=QQ=="
        // gives "QQ==".
        if (auto equals = part.find('='); equals != std::string_view::npos)
            attributes[std::string(part.substr(0, equals))] = std::string(part.substr(equals + 1));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return attributes;
}

std::string base64Encode(std::string_view bytes)
{
    std::string text;
    // Four characters for each started group of three bytes: 18 bytes reserve 24, 19 reserve 28.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        text.push_back(base64Alphabet[v >> 18]);
        text.push_back(base64Alphabet[(v >> 12) & 63]);
        text.push_back(base64Alphabet[(v >> 6) & 63]);
        text.push_back(base64Alphabet[v & 63]);
    }
    std::size_t left = bytes.size() - i;
    if (left == 1) {
        // A single byte fills the top 8 of 24 bits, so two digits carry it: 0x41 gives the digit
        // values 16 and 16, then two padding signs.
        std::uint32_t v = byte(i) << 16;
        text.push_back(base64Alphabet[v >> 18]);
        text.push_back(base64Alphabet[(v >> 12) & 63]);
        text.append("==");
    } else if (left == 2) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        text.push_back(base64Alphabet[v >> 18]);
        text.push_back(base64Alphabet[(v >> 12) & 63]);
        text.push_back(base64Alphabet[(v >> 6) & 63]);
        text.push_back('=');
    }
    return text;
}

// Accepts only whole groups of four characters; empty text decodes to an empty string, not to a
// failure.
std::optional<std::string> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = 0;
        // Padding is recognised in the last group only; elsewhere an equals sign goes to
        // base64DigitValue like any other character.
        if (last && text[i + 3] == '=')
            padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = 0;
            // Padded places count as zero bits so that the other digits keep their position in the
            // 24-bit value; the bytes they would form are not written below.
            if (k >= 4 - static_cast<std::size_t>(padding)) {
                value = 0;
            } else {
                value = base64DigitValue(text[i + k]);
                if (value < 0)
                    return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(value);
        }
        bytes.push_back(static_cast<char>(v >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (padding < 1)
            bytes.push_back(static_cast<char>(v & 0xFF));
    }
    return bytes;
}

// 18 bytes are a multiple of three, so the nonce is 24 characters without padding.
Result<std::string, std::string> SCRAM::randomNonce()
{
    auto bytes = secureRandomBytes(18);
    if (!bytes)
        return unexpected(bytes.error());
    return base64Encode(*bytes);
}

// The nonce and user are kept because clientFinal needs them again, to check the server's nonce
// and to rebuild the first message for the signature.
SCRAM::SCRAM(std::string password, std::string clientNonce, std::string user)
    : m_password(std::move(password)), m_clientNonce(std::move(clientNonce)), m_user(std::move(user))
{
}

std::string SCRAM::clientFirstBare() const
{
    return "n=" + m_user + ",r=" + m_clientNonce;
}

std::string SCRAM::clientFirstMessage() const
{
    // "n,," is the header for no channel binding. It stays outside the bare message, which is the
    // part that gets signed.
    return "n,," + clientFirstBare();
}

// Checks the server's first message, derives the keys and returns the final message with the
// proof. It must succeed before verify, which uses the salted password and auth message stored
// here.
std::optional<std::string> SCRAM::clientFinal(std::string_view serverFirst)
{
    auto attributes = scramAttributes(serverFirst);
    auto nonce = attributes.find("r");
    // The server's nonce must begin with the client's own, which ties the reply to this exchange.
    if (nonce == attributes.end() || nonce->second.size() < m_clientNonce.size() ||
        nonce->second.compare(0, m_clientNonce.size(), m_clientNonce) != 0)
        return std::nullopt;
    auto saltText = attributes.find("s");
    if (saltText == attributes.end())
        return std::nullopt;
    auto salt = base64Decode(saltText->second);
    if (!salt)
        return std::nullopt;
    auto iterationText = attributes.find("i");
    if (iterationText == attributes.end())
        return std::nullopt;
    std::string_view digits = iterationText->second;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // At most ten digits keep the sum below 10,000,000,000, far from overflowing 64 bits.
    if (digits.empty() || digits.size() > 10)
        return std::nullopt;
    std::uint64_t iterations = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        iterations = iterations * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The server picks this count, so it is bounded before the costly key derivation and before
    // the cast to 32 bits.
    if (iterations == 0 || iterations > maxSCRAMIterations)
        return std::nullopt;

    const auto library = openSsl();
    if (!library)
        return std::nullopt;
    const OpenSslLibrary &openssl = **library;
    auto salted = pbkdf2SHA256(openssl, m_password, *salt, static_cast<std::uint32_t>(iterations));
    if (!salted)
        return std::nullopt;
    m_saltedPassword = std::move(*salted);
    std::string clientKey = hmacSHA256(openssl, m_saltedPassword, "Client Key");
    std::string storedKey = sha256(openssl, clientKey);
    // "biws" is base64 of "n,,", so it must change together with the header in clientFirstMessage.
    std::string withoutProof = "c=biws,r=" + nonce->second;
    // Both sides sign this exact text, so the server's message goes in as received, not rebuilt
    // from its attributes.
    m_authMessage = clientFirstBare() + "," + std::string(serverFirst) + "," + withoutProof;
    std::string clientSignature = hmacSHA256(openssl, storedKey, m_authMessage);
    std::string proof = clientKey;
    // Both values are 32 bytes. The server undoes the XOR with its own signature, hashes the
    // resulting client key and compares that with its stored key.
    for (std::size_t i = 0; i < proof.size(); ++i)
        proof[i] = static_cast<char>(proof[i] ^ clientSignature[i]);
    return withoutProof + ",p=" + base64Encode(proof);
}

// Confirms that the server knows the keys too, by recomputing its signature over the same auth
// message. A reply without "v", such as an error, fails.
bool SCRAM::verify(std::string_view serverFinal) const
{
    // Empty until clientFinal has derived the key, so a server's final message that comes too
    // early is refused.
    if (m_saltedPassword.empty())
        return false;
    auto attributes = scramAttributes(serverFinal);
    auto signatureText = attributes.find("v");
    if (signatureText == attributes.end())
        return false;
    auto signature = base64Decode(signatureText->second);
    if (!signature)
        return false;
    const auto library = openSsl();
    if (!library)
        return false;
    const OpenSslLibrary &openssl = **library;
    std::string serverKey = hmacSHA256(openssl, m_saltedPassword, "Server Key");
    std::string expected = hmacSHA256(openssl, serverKey, m_authMessage);
    // The sizes are compared first because CRYPTO_memcmp reads the full length from both buffers;
    // its running time does not depend on where they differ.
    return signature->size() == expected.size() &&
           openssl.CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) == 0;
}

} // namespace pelmar::pg
