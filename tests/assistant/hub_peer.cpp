// The hub peer over the tests' loopback HTTP server: one request per connection.
#include "tests/assistant/hub_peer.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace pelmar::test {

// Serves HTTP replies that a test scripts in advance: setters store the listing, the files and the
// faults to play, and handle() answers a connection from them. Both sides share the fields under
// m_mutex, but handle() copies what it needs and unlocks before it sends, so a slow client does
// not block the test's calls. A path below /api/models/ gets the listing; any other path counts as
// a file request and is logged with its Range. The state must be set before the request it should
// affect.
HubPeer::HubPeer() : m_server([this](int fd, const HTTPRequest &request) { handle(fd, request); }) {}

// A held reply is let go, then the server waits for its handlers while the fields are still here.
HubPeer::~HubPeer()
{
    release();
    m_server.stop();
}

std::string HubPeer::address() const { return m_server.address(); }

void HubPeer::setListing(int status, std::string body)
{
    std::lock_guard lock(m_mutex);
    m_listingStatus = status;
    m_listing = std::move(body);
}

void HubPeer::setFile(const std::string &urlPath, std::string bytes)
{
    std::lock_guard lock(m_mutex);
    m_files[urlPath] = std::move(bytes);
}

// Replaces what is left of an earlier list. One entry goes per served file: with {100000} the
// first reply stops at 100000 bytes and the next is whole, while a reply with an error status uses
// none.
void HubPeer::cutNextFiles(std::vector<std::size_t> after)
{
    std::lock_guard lock(m_mutex);
    m_cuts = std::move(after);
}

void HubPeer::holdNextFileAfter(std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_hold = bytes;
    // Cleared together with the new hold, or an earlier release() would let the reply through
    // without a wait.
    m_released = false;
}

void HubPeer::release()
{
    std::lock_guard lock(m_mutex);
    // The flag stays set, so a release that comes before the handler starts to wait is not lost.
    m_released = true;
    m_releasedChanged.notify_all();
}

void HubPeer::setFileStatus(int status)
{
    std::lock_guard lock(m_mutex);
    m_fileStatus = status;
}

std::vector<std::string> HubPeer::fileRanges() const
{
    std::lock_guard lock(m_mutex);
    return m_ranges;
}

std::string HubPeer::sha256(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::string HubPeer::listingFor(const std::string &path, const std::string &bytes, const std::string &sha256)
{
    const auto size = static_cast<std::int64_t>(bytes.size());
    nlohmann::json listing = nlohmann::json::array();
    listing.push_back({{"type", "file"}, {"path", "README.md"}, {"size", 12}, {"oid", "abc"}});
    listing.push_back({{"type", "directory"}, {"path", "extra"}, {"size", 0}});
    // The class name is needed before sha256(bytes), since the parameter hides the method.
    listing.push_back({{"type", "file"},
                       {"path", path},
                       {"size", size},
                       {"lfs", {{"oid", sha256.empty() ? HubPeer::sha256(bytes) : sha256}, {"size", size}}}});
    return listing.dump();
}

void HubPeer::handle(int fd, const HTTPRequest &request)
{
    const std::string &path = request.path;
    const std::string &head = request.head;
    const auto lineEnd = head.find("\r\n");
    std::string range;
    if (const auto at = head.find("\r\nRange: "); at != std::string::npos && at >= lineEnd)
        range = head.substr(at + 9, head.find("\r\n", at + 9) - at - 9);

    std::unique_lock lock(m_mutex);
    if (path.starts_with("/api/models/")) {
        const auto status = m_listingStatus;
        const auto body = m_listing;
        lock.unlock();
        sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return;
    }
    // Logged before the status is looked at, so refused requests count too.
    m_ranges.push_back(range);
    const auto found = m_files.find(path);
    if (m_fileStatus != 0 || found == m_files.end()) {
        const auto status = m_fileStatus != 0 ? m_fileStatus : 404;
        lock.unlock();
        sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string file = found->second;
    std::optional<std::size_t> cut;
    if (!m_cuts.empty()) {
        cut = m_cuts.front();
        m_cuts.erase(m_cuts.begin());
    }
    const auto hold = m_hold;
    m_hold.reset();
    lock.unlock();
    std::size_t from = 0;
    // A start past the end becomes the file's size: the body is then empty, where substr would
    // throw.
    if (range.starts_with("bytes="))
        from = std::min<std::size_t>(std::stoull(range.substr(6)), file.size());
    const auto body = std::string_view(file).substr(from);
    std::string reply = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                      std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) + "\r\n"
                                : "HTTP/1.1 200 OK\r\n";
    // The length promised is that of the whole rest, even when a cut follows: 300000 bytes cut at
    // 100000 still announce 300000, which shows the client the loss.
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(fd, reply);
    if (hold) {
        const auto first = std::min(*hold, body.size());
        sendAll(fd, body.substr(0, first));
        // The wait gives the mutex back, so release() can take it; the rest is sent unlocked
        // again.
        std::unique_lock wait(m_mutex);
        m_releasedChanged.wait(wait, [this] { return m_released || m_server.stopping(); });
        wait.unlock();
        sendAll(fd, body.substr(first));
        return;
    }
    // A cut sends part of the body and closes: the client sees a short transfer.
    sendAll(fd, cut ? body.substr(0, std::min(*cut, body.size())) : body);
}

} // namespace pelmar::test
