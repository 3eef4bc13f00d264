// WebDavTransport: the cloud store in a WebDAV collection (Nextcloud, ownCloud, Apache mod_dav)
// through libcurl: PROPFIND to list, GET, PUT to a hidden temporary name then MOVE with
// "Overwrite: F" so that nothing is ever replaced, MKCOL and DELETE. TLS is always verified; the
// password is read from the system keyring.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/secrets/secret_store.h"
#include "sync/store/transport.h"

namespace pelmar {

struct MultistatusEntry;

struct WebDavSettings {
    std::string url;  // the collection of the store: "https://cloud.example.org/remote.php/dav/files/anna/Pelmar/"
    std::string user; // empty: no authentication
    std::string password;
    std::string caFile; // extra certificate authority to trust (tests); empty: the system's
    std::chrono::seconds connectTimeout{15};
    // The whole of one request, at most WebDavTransport::longestRequest: a store that stalls is
    // said not to answer instead of holding the sync for minutes.
    std::chrono::seconds requestTimeout{60};
};

// The keyring account under which the password of a WebDAV store is kept.
std::string webDavSecretAccount(const std::string &url, const std::string &user);

class WebDavTransport : public CloudTransport {
public:
    static constexpr std::chrono::seconds longestRequest{60};

    // Refuses a URL that is not http(s) with a host, or that carries a user, query or fragment.
    static Result<std::unique_ptr<WebDavTransport>, Error> create(WebDavSettings settings);
    // The same with the password read from `secrets` under webDavSecretAccount(url, user); a
    // missing password is an error when a user is given.
    static Result<std::unique_ptr<WebDavTransport>, Error> create(WebDavSettings settings, SecretStore &secrets);
    ~WebDavTransport() override;

    Result<std::vector<TransportEntry>, TransportError> list(std::string_view folder) override;
    Result<std::string, TransportError> read(std::string_view file, std::size_t limit) override;
    Result<void, TransportError> writeNew(std::string_view file, std::string_view bytes) override;
    Result<void, TransportError> remove(std::string_view path) override;
    Result<void, TransportError> makeFolder(std::string_view folder) override;
    Result<std::optional<std::uint64_t>, TransportError> freeSpace() override;
    std::string describe() const override;
    void cancelRunning() override;
    // The deadline each request gets: the settings' own, within 1 s and longestRequest.
    std::chrono::seconds requestDeadline() const { return m_settings.requestTimeout; }

private:
    explicit WebDavTransport(WebDavSettings settings);
    struct Request;
    struct Reply;
    Result<Reply, TransportError> perform(const Request &request);
    std::string urlOf(std::string_view path, bool folder) const;
    Result<std::vector<MultistatusEntry>, TransportError> propfind(const std::string &url, const char *depth,
                                                                          std::string_view properties,
                                                                          std::size_t entryLimit);

    WebDavSettings m_settings;
    // Raised by cancelRunning: a request started under an older value stops at its next progress
    // call (libcurl makes one at least every second, also while the server is silent).
    std::atomic<std::uint64_t> m_cancelled{0};
};

} // namespace pelmar
