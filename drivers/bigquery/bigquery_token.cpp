// The service-account key, the RS256 JWT and the token exchange, on OpenSSL.
#include "drivers/bigquery/bigquery_token.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/base/openssl_library.h"
#include "drivers/common/der_key.h"
#include "drivers/postgres/pg_auth.h"

namespace pelmar {

namespace {

constexpr auto renewalMargin = std::chrono::seconds(60);
constexpr auto jwtLifetime = std::chrono::seconds(3600);

std::string openSSLError(const OpenSslLibrary &openssl, const char *fallback)
{
    const unsigned long code = openssl.ERR_get_error();
    openssl.ERR_clear_error();
    if (code == 0)
        return fallback;
    char text[256];
    openssl.ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The lines of a text, split at every line-break character (Unicode's included), empty ones left out.
std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> out;
    std::string line;
    const auto flush = [&] {
        if (!line.empty())
            out.push_back(std::move(line));
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            flush();
        } else if (c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] == 0x85) {
            flush();
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && (unsigned char)text[i + 1] == 0x80 &&
                   ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9)) {
            flush();
            i += 2;
        } else {
            line.push_back(char(c));
        }
    }
    flush();
    return out;
}

} // namespace

std::string base64URL(std::string_view bytes)
{
    std::string text = pg::base64Encode(bytes);
    for (char &c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (text.ends_with('='))
        text.pop_back();
    return text;
}

SessionResult<ServiceAccount> ServiceAccount::read(const std::string &keyPath)
{
    const auto refused = [] {
        return unexpected(
            SessionError(ConnectionError::unsupported("chiave JSON di un service account di Google Cloud")));
    };
    std::ifstream in(keyPath, std::ios::binary);
    if (!in)
        return refused();
    std::stringstream content;
    content << in.rdbuf();
    const auto parsed = parsedBody(content.str());
    if (!parsed || !parsed->is_object())
        return refused();
    auto email = stringMember(*parsed, "client_email");
    const auto pem = stringMember(*parsed, "private_key");
    if (!email || !pem)
        return refused();
    auto key = BigQueryToken::privateKey(*pem);
    if (!key)
        return unexpected(key.error());
    return ServiceAccount{std::move(*email), std::move(*key), stringMember(*parsed, "project_id")};
}

SessionResult<std::shared_ptr<EVP_PKEY>> BigQueryToken::privateKey(std::string_view pem)
{
    std::string body;
    for (const auto &line : lines(pem))
        if (!line.starts_with("-----"))
            body += line;
    const auto der = pg::base64Decode(body);
    if (!der || der->empty())
        return unexpected(SessionError(ConnectionError::unsupported("PEM")));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(der->data()), der->size());
    const auto inner = derPrivateKeyBody(bytes);
    const std::vector<std::uint8_t> pkcs1 = inner ? *inner : std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    const auto library = openSsl();
    if (!library)
        return unexpected(SessionError(ConnectionError::authentication(library.error())));
    const OpenSslLibrary &openssl = **library;
    const unsigned char *cursor = pkcs1.data();
    openssl.ERR_clear_error();
    EVP_PKEY *key = openssl.d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, long(pkcs1.size()));
    if (!key)
        return unexpected(SessionError(ConnectionError::authentication(openSSLError(openssl, "RSA"))));
    return std::shared_ptr<EVP_PKEY>(key, openssl.EVP_PKEY_free);
}

BigQueryToken::BigQueryToken(ServiceAccount account, GoogleService service)
    : m_account(std::move(account)), m_service(std::move(service))
{
}

std::chrono::system_clock::time_point BigQueryToken::now() const
{
    return m_service.clock ? m_service.clock() : std::chrono::system_clock::now();
}

SessionResult<std::string> BigQueryToken::assertion(std::chrono::system_clock::time_point at) const
{
    const auto iat = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    const Json claims{{"iss", m_account.email},
                      {"scope", std::string(scope)},
                      {"aud", m_service.tokenURL},
                      {"iat", iat},
                      {"exp", iat + jwtLifetime.count()}};
    const std::string input = base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + base64URL(compactText(claims));
    const auto library = openSsl();
    if (!library)
        return unexpected(SessionError(ConnectionError::authentication(library.error())));
    const OpenSslLibrary &openssl = **library;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(openssl.EVP_MD_CTX_new(), openssl.EVP_MD_CTX_free);
    std::size_t length = 0;
    openssl.ERR_clear_error();
    if (!context ||
        openssl.EVP_DigestSignInit(context.get(), nullptr, openssl.EVP_sha256(), nullptr, m_account.key.get()) != 1 ||
        openssl.EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(input.data()),
                               input.size()) != 1)
        return unexpected(SessionError(ConnectionError::authentication(openSSLError(openssl, "RS256"))));
    std::string signature(length, '\0');
    if (openssl.EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                               reinterpret_cast<const unsigned char *>(input.data()), input.size()) != 1)
        return unexpected(SessionError(ConnectionError::authentication(openSSLError(openssl, "RS256"))));
    signature.resize(length);
    return input + "." + base64URL(signature);
}

SessionResult<std::string> BigQueryToken::accessToken(const HTTPTransport &transport)
{
    const auto start = now();
    {
        std::lock_guard lock(m_lock);
        if (m_cached && m_cached->second > start + renewalMargin)
            return m_cached->first;
    }
    auto signedJWT = assertion(start);
    if (!signedJWT)
        return unexpected(signedJWT.error());
    auto reply =
        sendRequest(transport, m_service.tokenURL, {"Content-Type: application/x-www-form-urlencoded"},
                    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *signedJWT);
    if (!reply)
        return unexpected(reply.error());
    const auto parsed = parsedBody(reply->body);
    const auto token = parsed ? stringMember(*parsed, "access_token") : std::nullopt;
    if (reply->status != 200 || !token) {
        const auto description = parsed ? stringMember(*parsed, "error_description") : std::nullopt;
        return unexpected(
            SessionError(ConnectionError::authentication(description.value_or(fmt::format("HTTP {}", reply->status)))));
    }
    double lifetime = 3600;
    if (const auto found = parsed->find("expires_in"); found != parsed->end() && found->is_number())
        lifetime = found->get<double>();
    const auto expiry = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(lifetime));
    std::lock_guard lock(m_lock);
    m_cached = std::make_pair(*token, expiry);
    return *token;
}

} // namespace pelmar
