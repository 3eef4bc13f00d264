// A stand-in for the model hub, run inside the test: one repository listing and the files it
// serves at "<id>/resolve/main/<path>", with HTTP Range, a cut connection after a set number of
// bytes, and the requests it received.
#pragma once

#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.h"

namespace pelmar::test {

class HubPeer {
public:
    HubPeer();
    ~HubPeer();
    HubPeer(const HubPeer &) = delete;
    HubPeer &operator=(const HubPeer &) = delete;

    std::string address() const; // "http://127.0.0.1:<port>"
    void setListing(int status, std::string body);
    void setFile(const std::string &urlPath, std::string bytes);
    // The next file replies stop after this many body bytes, one reply per entry.
    void cutNextFiles(std::vector<std::size_t> after);
    // The next file reply sends this many body bytes, then waits for release() before the rest.
    void holdNextFileAfter(std::size_t bytes);
    void release();
    // Replies to file requests with this status and no body (0: serve the file).
    void setFileStatus(int status);
    // "Range" headers of the file requests, "" for none, in order.
    std::vector<std::string> fileRanges() const;

    // A listing of `path` with its size and the SHA-256 of `bytes` (or `sha256` when given).
    static std::string listingFor(const std::string &path, const std::string &bytes, const std::string &sha256 = {});
    static std::string sha256(const std::string &bytes);

private:
    void handle(int fd, const HTTPRequest &request);

    mutable std::mutex m_mutex;
    int m_listingStatus = 200;
    std::string m_listing = "[]";
    std::map<std::string, std::string> m_files;
    std::vector<std::size_t> m_cuts;
    std::optional<std::size_t> m_hold;
    bool m_released = false;
    std::condition_variable m_releasedChanged;
    int m_fileStatus = 0;
    std::vector<std::string> m_ranges;
    // Last: it starts serving once every field above is made.
    LoopbackHTTPServer m_server;
};

} // namespace pelmar::test
