// BigQueryToken: the OAuth 2.0 access token of a Google Cloud service account. The key file is
// read once; a token is obtained with a JWT signed RS256 by the account's key (the JWT bearer
// grant) and reused until 60 s before it expires. The token never leaves this object but as the
// text that goes into a request's Authorization header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drivers/remote/cloud_http.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace pelmar {

// Google's published addresses; tests replace them with a peer's and the clock with their own.
struct GoogleService {
    std::string apiBase = "https://bigquery.googleapis.com/bigquery/v2/";
    std::string tokenURL = "https://oauth2.googleapis.com/token";
    HTTPTransport transport;
    std::function<std::chrono::system_clock::time_point()> clock;
};

struct ServiceAccount {
    std::string email;
    std::shared_ptr<EVP_PKEY> key;
    std::optional<std::string> projectID;

    // The key file's "client_email", "private_key" and "project_id".
    static SessionResult<ServiceAccount> read(const std::string &keyPath);
};

class BigQueryToken {
public:
    static constexpr std::string_view scope = "https://www.googleapis.com/auth/bigquery";

    BigQueryToken(ServiceAccount account, GoogleService service);

    // The cached token while it expires more than 60 s from now, else a new one asked for over
    // the service's transport or the one given.
    SessionResult<std::string> accessToken() { return accessToken(m_service.transport); }
    SessionResult<std::string> accessToken(const HTTPTransport &transport);

    // The RSA private key of a PEM text: PKCS#8 ("PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY").
    static SessionResult<std::shared_ptr<EVP_PKEY>> privateKey(std::string_view pem);
    // The signed JWT for the claims at `now`.
    SessionResult<std::string> assertion(std::chrono::system_clock::time_point now) const;

    const ServiceAccount &account() const { return m_account; }
    const GoogleService &service() const { return m_service; }

private:
    std::chrono::system_clock::time_point now() const;

    const ServiceAccount m_account;
    const GoogleService m_service;
    std::mutex m_lock;
    std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> m_cached;
};

// Base64url without padding.
std::string base64URL(std::string_view bytes);

} // namespace pelmar
