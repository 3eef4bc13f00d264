// Sealing through OpenSSL: EVP_PBE_scrypt for the key, the EVP AEAD interface for AES-256-GCM.
#include "sync/shares/sealed_share_file.h"

#include <array>
#include <memory>

#include "core/base/json.h"
#include "core/base/openssl_library.h"
#include "core/paths/app_paths.h"
#include "sync/store/store_encoding.h"

namespace pelmar::SealedShareFile {

namespace {

// Serves twice: envelope() recognises a sealed file by this value, and associatedData() binds it,
// with the two names below, into the authentication tag. Changing any of the three makes files
// already handed out impossible to open.
constexpr std::string_view formatName = "pelmar-sealed-share";
constexpr std::string_view kdfName = "scrypt";
constexpr std::string_view cipherName = "aes-256-gcm";
// open() demands exactly this many decoded salt bytes, and likewise for the nonce, so a new size
// here also refuses files sealed with the old one.
constexpr std::size_t saltSize = 16;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr std::size_t keySize = 32;
// 2^15 × 8 × 128 bytes = 32 MiB of memory per derivation.
constexpr std::uint64_t sealCost = std::uint64_t{1} << 15;
constexpr std::uint64_t sealBlockSize = 8;
constexpr std::uint64_t sealParallelism = 1;
// What a file from outside may ask of this computer: at most 256 MiB and a few seconds.
constexpr std::uint64_t maximumMemory = std::uint64_t{256} << 20;

// Salt and nonce are raw bytes here; base64 appears only in the JSON and in the associated data.
// open() fills the members by position, so their order matters.
struct Header {
    std::uint64_t cost = sealCost;
    std::uint64_t blockSize = sealBlockSize;
    std::uint64_t parallelism = sealParallelism;
    std::string salt;
    std::string nonce;
};

const std::string openFailure = "Il file di condivisione non si può aprire.";

// The one answer for every structural fault, so the user sees the same text whether a member is
// missing, a cost is out of range or the decrypted content does not decode.
Error damaged()
{
    return Error(openFailure, "Il file sigillato è danneggiato o non è di Pelmar.");
}

// The associated data: every header value, in one fixed order.
std::string associatedData(const Header &header)
{
    // Both sides must build this text byte for byte, or the tag fails. With the sealing costs it
    // starts "pelmar-sealed-share", "1", "scrypt", "32768", "8", "1", one per line, with no
    // newline at the end. Salt and nonce are encoded again from their bytes, so the result does
    // not depend on how the file spelled them.
    return std::string(formatName) + "\n1\n" + std::string(kdfName) + "\n" + std::to_string(header.cost) + "\n" +
           std::to_string(header.blockSize) + "\n" + std::to_string(header.parallelism) + "\n" +
           StoreEncoding::base64(header.salt) + "\n" + std::string(cipherName) + "\n" +
           StoreEncoding::base64(header.nonce);
}

// Runs scrypt over the passphrase with the header's salt and costs, so the same header gives the
// same key again when opening. The caller owns the key and has to wipe it after use; seal() and
// open() both do so right after runCipher().
std::optional<std::string> deriveKey(const OpenSslLibrary &openssl, std::string_view passphrase, const Header &header)
{
    std::string key(keySize, '\0');
    if (openssl.EVP_PBE_scrypt(passphrase.data(), passphrase.size(),
                               reinterpret_cast<const unsigned char *>(header.salt.data()), header.salt.size(),
                               header.cost, header.blockSize, header.parallelism, maximumMemory,
                               reinterpret_cast<unsigned char *>(key.data()), key.size()) != 1)
        return std::nullopt;
    return key;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Encrypts (`encrypt`) or decrypts `input`; when decrypting, the last 16 bytes of `input` are the
// tag and a mismatch gives no value.
std::optional<std::string> runCipher(const OpenSslLibrary &openssl, bool encrypt, const std::string &key,
                                     const Header &header, std::string_view input)
{
    CipherContext context(openssl.EVP_CIPHER_CTX_new(), openssl.EVP_CIPHER_CTX_free);
    if (!context)
        return std::nullopt;
    std::string_view body = input;
    std::string tag;
    if (!encrypt) {
        // Without this check the subtraction below would wrap around. An input of 100 bytes splits
        // into 84 of body and 16 of tag; one of exactly 16 is valid and has an empty body.
        if (input.size() < tagSize)
            return std::nullopt;
        body = input.substr(0, input.size() - tagSize);
        tag = std::string(input.substr(input.size() - tagSize));
    }
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.data());
    const auto *nonceBytes = reinterpret_cast<const unsigned char *>(header.nonce.data());
    // Initialised in two steps: the cipher first, then the nonce length, and only then key and
    // nonce, because the last call reads as many nonce bytes as the length set before it.
    if (openssl.EVP_CipherInit_ex(context.get(), openssl.EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                                  encrypt ? 1 : 0) != 1 ||
        openssl.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
        openssl.EVP_CipherInit_ex(context.get(), nullptr, nullptr, keyBytes, nonceBytes, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    const std::string aad = associatedData(header);
    int length = 0;
    // A null output buffer tells GCM that these bytes are associated data: authenticated, not
    // encrypted. They must go in before any of the body.
    if (openssl.EVP_CipherUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.data()),
                                 static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    // Sized for the body plus a tag. Encrypting fills the extra 16 bytes; decrypting leaves them
    // unused, and the resize at the end cuts them off.
    std::string output(body.size() + tagSize, '\0');
    auto *out = reinterpret_cast<unsigned char *>(output.data());
    if (openssl.EVP_CipherUpdate(context.get(), out, &length, reinterpret_cast<const unsigned char *>(body.data()),
                                 static_cast<int>(body.size())) != 1)
        return std::nullopt;
    std::size_t written = static_cast<std::size_t>(length);
    // The expected tag has to be in place before the final call, which compares it. Until that
    // call succeeds, the plaintext already in `output` is unverified and must not leave this
    // function.
    if (!encrypt &&
        openssl.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) != 1)
        return std::nullopt;
    if (openssl.EVP_CipherFinal_ex(context.get(), out + written, &length) != 1)
        return std::nullopt;
    written += static_cast<std::size_t>(length);
    if (encrypt) {
        // The tag exists only after the final call. It is appended to the ciphertext, where
        // decryption looks for it: 84 bytes of content become 100.
        if (openssl.EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                                        out + written) != 1)
            return std::nullopt;
        written += tagSize;
    }
    output.resize(written);
    return output;
}

// No conversion is attempted: a negative number, a fraction such as 8.0 or a quoted "8" counts as
// missing.
std::optional<std::uint64_t> unsignedMember(const Json &object, const char *key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

// `limit` counts base64 characters, not decoded bytes, and is checked before decoding. A 16-byte
// salt takes 24 characters, well within the 64 that open() allows; the exact size is checked
// there.
std::optional<std::string> bytesMember(const Json &object, const char *key, std::size_t limit)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string &>().size() > limit)
        return std::nullopt;
    return StoreEncoding::fromBase64(found->get_ref<const std::string &>());
}

bool namedAs(const Json &object, std::string_view name)
{
    auto found = object.find("name");
    return found != object.end() && found->is_string() && found->get_ref<const std::string &>() == name;
}

// Size is checked before parsing, so an oversized input costs no parsing work. Beyond that only
// the format name is examined, leaving version, costs and content to open().
std::optional<Json> envelope(std::string_view bytes)
{
    if (bytes.size() > AppPaths::outsideFileLimit)
        return std::nullopt;
    auto parsed = parseOutsideJSON(bytes);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto format = parsed->find("format");
    if (format == parsed->end() || !format->is_string() || format->get_ref<const std::string &>() != formatName)
        return std::nullopt;
    return std::move(parsed).value();
}

} // namespace

// True means only that the file declares itself sealed. One of another version, or with damaged
// content, still counts, and open() then gives the reason.
bool isSealed(std::string_view bytes)
{
    return envelope(bytes).has_value();
}

// Length is tested first, so a short passphrase reports that even when the repetition differs too.
// seal() accepts whatever it is given, so this has to be asked beforehand.
std::optional<std::string> passphraseProblem(std::string_view passphrase, std::string_view repeated)
{
    if (passphrase.size() < minimumPassphraseLength)
        return "La frase segreta deve avere almeno " + std::to_string(minimumPassphraseLength) + " caratteri.";
    if (passphrase != repeated)
        return std::string("Le due frasi segrete non coincidono.");
    return std::nullopt;
}

Result<std::string, Error> seal(const ShareFile &file, std::string_view passphrase)
{
    const std::string failureText = "Il file di condivisione non si può sigillare.";
    const auto library = openSsl();
    if (!library)
        return unexpected(Error(failureText, library.error()));
    const OpenSslLibrary &openssl = **library;
    // Fresh for every file: sealing the same content twice under one passphrase gives different
    // keys and output. GCM loses its protection if a nonce is used again with the same key.
    auto salt = secureRandomBytes(saltSize);
    auto nonce = secureRandomBytes(nonceSize);
    if (!salt || !nonce)
        return unexpected(Error(failureText, salt ? nonce.error() : salt.error()));
    Header header;
    header.salt = std::move(*salt);
    header.nonce = std::move(*nonce);
    const Error failure(failureText);
    auto key = deriveKey(openssl, passphrase, header);
    if (!key)
        return unexpected(failure);
    auto sealed = runCipher(openssl, true, *key, header, file.encoded());
    // Wiped before the result is tested, so the failure path leaves no key behind either.
    openssl.OPENSSL_cleanse(key->data(), key->size());
    if (!sealed)
        return unexpected(failure);
    // The header travels in clear because open() needs it to derive the key. Editing it still
    // fails, since the tag covers it. "sealed" holds ciphertext and tag together.
    const Json document{{"format", formatName},
                        {"version", 1},
                        {"kdf", {{"name", kdfName},
                                 {"N", header.cost},
                                 {"r", header.blockSize},
                                 {"p", header.parallelism},
                                 {"salt", StoreEncoding::base64(header.salt)}}},
                        {"cipher", {{"name", cipherName}, {"nonce", StoreEncoding::base64(header.nonce)}}},
                        {"sealed", StoreEncoding::base64(*sealed)}};
    return prettyJSON(document);
}

Result<ShareFile, Error> open(std::string_view bytes, std::string_view passphrase)
{
    auto document = envelope(bytes);
    if (!document)
        return unexpected(damaged());
    // Read before the other members, which another version may arrange differently. An empty
    // optional is unequal to 1, so a missing version stops here too.
    const auto version = unsignedMember(*document, "version");
    if (version != 1u)
        return unexpected(Error(openFailure, "Il file è di una versione di Pelmar più recente."));
    const auto kdf = document->find("kdf");
    const auto cipher = document->find("cipher");
    if (kdf == document->end() || !kdf->is_object() || cipher == document->end() || !cipher->is_object() ||
        !namedAs(*kdf, kdfName) || !namedAs(*cipher, cipherName))
        return unexpected(damaged());
    Header header;
    const auto cost = unsignedMember(*kdf, "N");
    const auto blockSize = unsignedMember(*kdf, "r");
    const auto parallelism = unsignedMember(*kdf, "p");
    auto salt = bytesMember(*kdf, "salt", 64);
    auto nonce = bytesMember(*cipher, "nonce", 64);
    auto sealed = bytesMember(*document, "sealed", AppPaths::outsideFileLimit);
    // Costs are bounded before any work: a file from outside may not make this computer spend
    // more than a derivation of our own few times over.
    if (!cost || !blockSize || !parallelism || !salt || !nonce || !sealed || *cost < 2 || (*cost & (*cost - 1)) != 0 ||
        *cost > (std::uint64_t{1} << 18) || *blockSize < 1 || *blockSize > 16 || *parallelism < 1 ||
        *parallelism > 4 || 128 * *cost * *blockSize > maximumMemory / 2 || salt->size() != saltSize ||
        nonce->size() != nonceSize)
        return unexpected(damaged());
    header = {*cost, *blockSize, *parallelism, std::move(*salt), std::move(*nonce)};
    const auto library = openSsl();
    if (!library)
        return unexpected(Error(openFailure, library.error()));
    const OpenSslLibrary &openssl = **library;
    auto key = deriveKey(openssl, passphrase, header);
    if (!key)
        return unexpected(damaged());
    auto plain = runCipher(openssl, false, *key, header, *sealed);
    openssl.OPENSSL_cleanse(key->data(), key->size());
    // GCM cannot tell a wrong key from altered bytes, so one message has to name both causes.
    if (!plain)
        return unexpected(Error(openFailure, "La frase segreta è sbagliata, o il file è stato modificato."));
    auto file = ShareFile::decode(*plain);
    // The decrypted text is wiped whether or not decoding succeeded, hence before the test.
    openssl.OPENSSL_cleanse(plain->data(), plain->size());
    if (!file)
        return unexpected(damaged());
    return std::move(file).value();
}

Status write(const ShareFile &file, std::string_view passphrase, const std::filesystem::path &destination)
{
    // Sealing finishes before the destination is touched, so a failure here leaves a file already
    // there as it was.
    auto sealed = seal(file, passphrase);
    if (!sealed)
        return unexpected(sealed.error());
    return AppPaths::writeFileAtomically(destination, *sealed, true);
}

} // namespace pelmar::SealedShareFile
