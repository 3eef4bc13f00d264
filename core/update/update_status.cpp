// Reading and judging the status document.
#include "core/update/update_status.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/openssl_library.h"

namespace pelmar {

namespace {

Error rejected()
{
    return Error("Il documento di stato degli aggiornamenti non è valido.");
}

std::optional<ReleaseEntry> entry(const Json &object)
{
    if (!object.is_object())
        return std::nullopt;
    const auto version = object.find("version");
    const auto build = object.find("build");
    const auto critical = object.find("critical");
    const auto notes = object.find("notes");
    if (version == object.end() || !version->is_string() || build == object.end() || !build->is_number_integer() ||
        critical == object.end() || !critical->is_boolean() || notes == object.end() || !notes->is_string())
        return std::nullopt;
    return ReleaseEntry{version->get<std::string>(), build->get<std::int64_t>(), critical->get<bool>(),
                        notes->get<std::string>()};
}

std::optional<std::string> decodeBase64(const OpenSslLibrary &openssl, std::string_view text)
{
    std::string out((text.size() / 4 + 1) * 3, '\0');
    const int n =
        openssl.EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || text.size() % 4 != 0)
        return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (!text.empty() && text.back() == '=')
        --size;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        --size;
    out.resize(size);
    return out;
}

} // namespace

Result<UpdateStatus, Error> parseUpdateStatus(std::string_view body)
{
    auto parsed = parseJSON(body, 32);
    if (!parsed || !parsed->is_object())
        return unexpected(rejected());
    const Json &object = *parsed;
    UpdateStatus status;
    if (const auto latest = object.find("latest"); latest != object.end() && !latest->is_null()) {
        status.latest = entry(*latest);
        if (!status.latest)
            return unexpected(rejected());
    }
    if (const auto minimum = object.find("minimumBuild"); minimum != object.end() && !minimum->is_null()) {
        if (!minimum->is_number_integer())
            return unexpected(rejected());
        status.minimumBuild = minimum->get<std::int64_t>();
    }
    if (const auto download = object.find("download"); download != object.end() && !download->is_null()) {
        if (!download->is_string())
            return unexpected(rejected());
        status.download = download->get<std::string>();
    }
    const auto releases = object.find("releases");
    if (releases == object.end() || !releases->is_array())
        return unexpected(rejected());
    for (const Json &item : *releases) {
        auto release = entry(item);
        if (!release)
            return unexpected(rejected());
        status.releases.push_back(std::move(*release));
    }
    return status;
}

std::optional<std::string> hostOf(const std::string &url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::nullopt;
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return std::nullopt;
    return authority;
}

std::optional<std::string> statusURL(const std::string &feedURL)
{
    if (!feedURL.starts_with("https://") || !hostOf(feedURL))
        return std::nullopt;
    std::string base = feedURL.substr(0, feedURL.find_first_of("?#"));
    const auto pathStart = base.find('/', 8);
    if (pathStart == std::string::npos)
        return base + "/status";
    const auto last = base.find_last_of('/');
    return base.substr(0, last + 1) + "status";
}

std::string statusRequestURL(const std::string &statusURL, std::int64_t build, const std::string &language)
{
    std::string lang;
    for (const char c : language.empty() ? std::string("it") : language)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            lang += c;
    return statusURL.substr(0, statusURL.find_first_of("?#")) + "?build=" + std::to_string(build) + "&lang=" +
           (lang.empty() ? "it" : lang);
}

std::optional<RequiredUpdate> requiredUpdate(const UpdateStatus &status, std::int64_t build, const std::string &feedHost)
{
    if (!status.minimumBuild || build >= *status.minimumBuild || !status.latest)
        return std::nullopt;
    RequiredUpdate required;
    required.latestVersion = status.latest->version;
    required.latestBuild = status.latest->build;
    required.minimumBuild = *status.minimumBuild;
    required.releases = status.releases;
    std::stable_sort(required.releases.begin(), required.releases.end(),
                     [](const ReleaseEntry &a, const ReleaseEntry &b) { return a.build > b.build; });
    if (status.download && status.download->starts_with("https://") && hostOf(*status.download) == feedHost)
        required.download = status.download;
    return required;
}

bool verifySignature(std::string_view message, std::string_view signatureBase64, std::string_view publicKeyBase64)
{
    // Without OpenSSL no document counts as signed.
    const auto library = openSsl();
    if (!library)
        return false;
    const OpenSslLibrary &openssl = **library;
    const auto signature = decodeBase64(openssl, signatureBase64);
    const auto key = decodeBase64(openssl, publicKeyBase64);
    if (!signature || !key || signature->size() != 64 || key->size() != 32)
        return false;
    EVP_PKEY *pkey = openssl.EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(key->data()), key->size());
    if (!pkey)
        return false;
    EVP_MD_CTX *context = openssl.EVP_MD_CTX_new();
    bool valid =
        context && openssl.EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
        openssl.EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature->data()), signature->size(),
                                 reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
    openssl.EVP_MD_CTX_free(context);
    openssl.EVP_PKEY_free(pkey);
    return valid;
}

} // namespace pelmar
