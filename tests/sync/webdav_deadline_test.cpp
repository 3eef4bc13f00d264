// The WebDAV store against a server that takes the connection and never answers: every request
// ends at its deadline saying that the store does not answer, and the store's error, which the
// sync shows in its status, says so too. The deadline is injected short; the default one and
// any asked for stay within a minute.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "sync/store/cloud_store.h"
#include "sync/store/webdav_transport.h"
#include "tests/support/temporary_folder.h"
#include "tests/sync/store_fixture.h"

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto timeBound = std::chrono::seconds(30);

// A listening socket that is never accepted from: connections complete in its backlog and the
// requests sent on them are never read.
class StalledServer {
public:
    StalledServer()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(m_socket, 64) == 0 &&
            ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~StalledServer()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    StalledServer(const StalledServer &) = delete;
    StalledServer &operator=(const StalledServer &) = delete;

    int port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

std::unique_ptr<WebDavTransport> transportTo(const StalledServer &server, std::chrono::seconds deadline)
{
    WebDavSettings settings{"http://127.0.0.1:" + std::to_string(server.port()) + "/store/", "", "", ""};
    settings.requestTimeout = deadline;
    auto created = WebDavTransport::create(settings);
    EXPECT_TRUE(created) << (created ? "" : errorMessage(created.error()));
    return created ? std::move(created).value() : nullptr;
}

TEST(WebDavDeadline, EveryRequestToAStalledStoreEndsSayingItDoesNotAnswer)
{
    StalledServer server;
    ASSERT_GT(server.port(), 0);
    auto transport = transportTo(server, std::chrono::seconds(1));
    ASSERT_TRUE(transport);
    const std::string said = "Il server WebDAV non risponde: nessuna risposta entro 1 s.";
    const std::pair<const char *, std::function<std::optional<TransportError>()>> requests[] = {
        {"list",
         [&] {
             auto r = transport->list("");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"read",
         [&] {
             auto r = transport->read("a.json", 1024);
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"writeNew",
         [&] {
             auto r = transport->writeNew("a.json", "{}");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"remove",
         [&] {
             auto r = transport->remove("a.json");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"makeFolder",
         [&] {
             auto r = transport->makeFolder("folder");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"freeSpace",
         [&] {
             auto r = transport->freeSpace();
             return r ? std::nullopt : std::optional(r.error());
         }},
    };
    for (const auto &[name, request] : requests) {
        SCOPED_TRACE(name);
        const auto start = Clock::now();
        const std::optional<TransportError> error = request();
        EXPECT_LT(Clock::now() - start, timeBound);
        ASSERT_TRUE(error) << "a store that never answered is no success";
        EXPECT_EQ(error->detail, said);
    }

    // The store's error is one the sync shows in its status (not a network failure it retries
    // without a word), with the reason.
    test::TemporaryFolder cache;
    auto store = test::storeOn(std::shared_ptr<CloudTransport>(std::move(transport)), test::deviceA, cache.path);
    const auto start = Clock::now();
    auto zones = store->zones();
    EXPECT_LT(Clock::now() - start, timeBound);
    ASSERT_FALSE(zones);
    EXPECT_EQ(zones.error().code, CloudError::Code::serviceUnavailable);
    EXPECT_NE(errorMessage(zones.error().text()).find(said), std::string::npos) << errorMessage(zones.error().text());
}

TEST(WebDavDeadline, EveryRequestHasADeadlineOfAtMostAMinute)
{
    EXPECT_LE(WebDavSettings{}.requestTimeout, WebDavTransport::longestRequest);
    EXPECT_EQ(WebDavTransport::longestRequest, std::chrono::seconds(60));
    StalledServer server;
    const struct {
        std::chrono::seconds asked;
        std::chrono::seconds kept;
    } cases[] = {
        {std::chrono::seconds(120), std::chrono::seconds(60)}, {std::chrono::seconds(0), std::chrono::seconds(1)},
        {std::chrono::seconds(-5), std::chrono::seconds(1)},   {std::chrono::seconds(60), std::chrono::seconds(60)},
        {std::chrono::seconds(7), std::chrono::seconds(7)},
    };
    for (const auto &c : cases) {
        auto transport = transportTo(server, c.asked);
        ASSERT_TRUE(transport);
        EXPECT_EQ(transport->requestDeadline(), c.kept) << c.asked.count();
    }
}

} // namespace
} // namespace pelmar
