// The catalogue tree's Stop on the sessions' shared plumbing: the cancel it sends targets the
// catalogue read that ran when the Stop was asked, and never the statement the user starts on the
// connection once that read is over, however late the cancel goes out.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/connect/wire_sql_session.h"
#include "wire_peer.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// A driver connection that only holds its wire (open to a listener that never answers).
class HeldConnection {
public:
    static constexpr std::chrono::seconds loginTimeout{5};
    explicit HeldConnection(std::shared_ptr<WireConnection> wire) : m_wire(std::move(wire)) {}
    WireConnection &wire() { return *m_wire; }
    std::shared_ptr<WireConnection> sharedWire() const { return m_wire; }

private:
    std::shared_ptr<WireConnection> m_wire;
};

// The session's statements are begun and ended by the test on the session's cancel guard. The
// Stop's way to its cancel passes `late` once, where a descheduled thread would wait: the
// catalogue read ends and the user's statement begins meanwhile. The cancels that reached a
// running statement are counted by its number.
class StopTargetSession final : public WireSQLSession<HeldConnection> {
public:
    StopTargetSession(std::unique_ptr<HeldConnection> connection, std::function<void()> late)
        : WireSQLSession({}, "db"), m_late(std::move(late))
    {
        setConnection(std::move(connection));
    }

    CancelGuard &guard() { return *m_cancelGuard; }
    void beginCatalogueBound() { beginCatalogBound(*m_connection); }
    void endCatalogueBound() { (void)endCatalogBound(*m_connection); }
    std::vector<std::int64_t> cancelled()
    {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

    void cancel() override
    {
        passLate();
        WireSQLSession::cancel();
    }

    DatabaseEngine engine() const override { return DatabaseEngine::postgresql; }
    std::string serverVersion() override { return {}; }
    SessionResult<void> ping() override { return {}; }
    void close() override {}
    SQLDialect dialect() const override { return SQLDialect(SQLFlavor::postgresql); }
    bool hasSchemas() const override { return false; }
    const SQLAdminSupport &admin() const override { return m_admin; }
    SessionResult<std::vector<std::string>> databases() override { return std::vector<std::string>{}; }
    SessionResult<void> useDatabase(const std::string &) override { return {}; }
    SessionResult<std::vector<std::string>> schemas() override { return std::vector<std::string>{}; }
    std::optional<std::string> defaultSchema() override { return std::nullopt; }
    SessionResult<std::vector<DBObject>> objects(const std::optional<std::string> &) override
    {
        return std::vector<DBObject>{};
    }
    SessionResult<TableStructure> structure(const DBObjectRef &) override { return TableStructure{}; }
    SessionResult<std::string> definition(const DBObjectRef &) override { return std::string(); }
    SessionResult<void> executeAtomicallyFrom(const StatementSource &, const StatementCheck &) override { return {}; }
    SessionResult<void> reopen() override { return {}; }

protected:
    SessionResult<QueryResult> executeStatement(std::string_view, std::optional<std::size_t>, StatementStop *,
                                                RowSinkFeed *) override
    {
        return QueryResult{};
    }
    std::string_view readOnlyBegin() const override { return "BEGIN"; }
    bool transactionIsOpen() override { return false; }
    void cancelGeneration(std::int64_t generation) override
    {
        passLate();
        if (!m_cancelGuard->claimSend(generation))
            return;
        {
            std::lock_guard lock(m_mutex);
            m_cancelled.push_back(generation);
        }
        m_cancelGuard->finishSend();
    }

private:
    void passLate()
    {
        std::call_once(m_lateOnce, m_late);
    }

    std::function<void()> m_late;
    std::once_flag m_lateOnce;
    SQLAdminSupport m_admin;
    std::mutex m_mutex;
    std::vector<std::int64_t> m_cancelled;
};

TEST(CatalogueStopTarget, ACancelThatGoesOutLateNeverReachesTheNextStatement)
{
    auto peer = wire_test::ScriptedPeer::tcp();
    auto wire = WireConnection::open(WireEndpoint::tcp("127.0.0.1", peer.port()), 5s);
    ASSERT_TRUE(wire.hasValue()) << errorMessage(wire.error());
    std::shared_ptr<WireConnection> shared(std::move(wire).value());

    std::promise<void> readEnded, userBegun;
    std::shared_future<void> userRunning = userBegun.get_future().share();
    StopTargetSession *target = nullptr;
    std::thread reader;
    // The catalogue read ends and the user's statement begins before the cancel goes out.
    const auto late = [&] {
        readEnded.set_value();
        userRunning.wait();
    };
    StopTargetSession session(std::make_unique<HeldConnection>(shared), late);
    target = &session;

    session.beginCatalogueBound();
    ASSERT_TRUE(session.guard().begin());
    const std::int64_t catalogueRead = *session.guard().runningGeneration();
    reader = std::thread([&] {
        readEnded.get_future().wait();
        target->guard().end();
        target->endCatalogueBound();
        ASSERT_TRUE(target->guard().begin());
        userBegun.set_value();
    });

    session.stopCatalogueReads();
    reader.join();
    const std::int64_t userStatement = *session.guard().runningGeneration();
    EXPECT_NE(userStatement, catalogueRead);
    EXPECT_EQ(session.cancelled(), std::vector<std::int64_t>{}) << "the user's statement was cancelled";
    session.guard().end();
    session.guard().settle();
}

} // namespace
} // namespace pelmar
