// The SQL Server executor and session against the TDS test peer: login and its failures, TLS
// modes and their checks, results, errors, row caps, cancel, transactions, reopen and the
// catalogue, all through the real connection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/base/error.h"
#include "core/session/sql_session.h"
#include "drivers/connect/reopening_session.h"
#include "drivers/connect/statement_text.h"
#include "drivers/connector/database_connector.h"
#include "drivers/remote/information_schema_catalog.h"
#include "drivers/remote/remote_sql_session.h"
#include "drivers/sqlserver/tds_connection.h"
#include "drivers/sqlserver/sqlserver_catalog.h"
#include "drivers/sqlserver/sqlserver_executor.h"
#include "tests/drivers/tds_peer_process.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using tds::test::TDSPeerProcess;

ConnectParameters parameters(const TDSPeerProcess &peer, TLSMode tls = TLSMode::disabled,
                             std::string password = TDSPeerProcess::password, std::string host = "127.0.0.1")
{
    ConnectParameters p(DatabaseEngine::sqlserver, WireEndpoint::tcp(std::move(host), peer.port()),
                        TDSPeerProcess::user, std::move(password), "", tls, std::nullopt, "", false);
    return p;
}

std::shared_ptr<SQLServerExecutor> openExecutor(const ConnectParameters &p)
{
    auto opened = SQLServerExecutor::open(p);
    EXPECT_TRUE(opened) << (opened ? "" : errorMessage(opened.error()));
    return opened ? *opened : nullptr;
}

std::string firstCell(const SessionResult<QueryResult> &result)
{
    if (!result)
        return "error: " + errorMessage(result.error());
    if (result->rows.empty() || result->rows[0].empty())
        return "no rows";
    return result->rows[0][0].stringValue().value_or("NULL");
}

std::size_t countMatching(const std::vector<std::string> &lines, std::string_view prefix)
{
    std::size_t count = 0;
    for (const std::string &line : lines)
        count += line.rfind(prefix, 0) == 0;
    return count;
}

TEST(SQLServerExecutorTest, LogsInAndRunsBatches)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto executor = openExecutor(parameters(peer));
    ASSERT_TRUE(executor);
    EXPECT_EQ(executor->serverVersion(), "SQL Server 16.0.1000");
    EXPECT_EQ(executor->database(), "master");
    EXPECT_EQ(executor->isInTransaction(), false);

    auto one = executor->execute("SELECT 1", std::nullopt);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->columns.size(), 1u);
    EXPECT_EQ(one->columns[0], (ResultColumn{"", "int", true}));
    EXPECT_EQ(one->rows, ResultRows({{DBValue::number("1")}}));
    EXPECT_EQ(one->statement, "SELECT 1");

    auto both = executor->execute("PRINT 'primo'; SELECT 1; SELECT 2", std::nullopt);
    EXPECT_EQ(firstCell(both), "2");
    EXPECT_EQ(both->messages, (std::vector<std::string>{"primo"}));

    auto typed = executor->execute("SELECT * FROM typed", std::nullopt);
    ASSERT_TRUE(typed);
    ASSERT_EQ(typed->rows.size(), 1u);
    const std::vector<std::string> types = {"int", "nvarchar", "decimal(18,2)", "datetime2", "nvarchar(max)",
                                            "money", "uniqueidentifier"};
    for (std::size_t i = 0; i < types.size(); ++i)
        EXPECT_EQ(typed->columns[i].typeName, types[i]);
    std::string longNote;
    for (int i = 0; i < 50; ++i)
        longNote += "lungo ";
    EXPECT_EQ(typed->rows[0][1], DBValue::text("caff\xC3\xA8"));
    EXPECT_EQ(typed->rows[0][2], DBValue::number("1234.56"));
    EXPECT_EQ(typed->rows[0][3], DBValue::temporal("2024-01-01 12:34:56.1234567"));
    EXPECT_EQ(typed->rows[0][4], DBValue::text(longNote));
    EXPECT_EQ(typed->rows[0][5], DBValue::number("1.5000"));
    EXPECT_EQ(typed->rows[0][6], DBValue::text("A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF"));

    auto update = executor->execute("/*peer count=3*/ UPDATE t SET a = 1", std::nullopt);
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->hasColumns());
    EXPECT_EQ(update->affectedRows, 3);
    EXPECT_EQ(update->commandTag, std::nullopt);
    auto create = executor->execute("CREATE TABLE x (a int)", std::nullopt);
    ASSERT_TRUE(create);
    EXPECT_EQ(create->affectedRows, std::nullopt);
    EXPECT_EQ(create->commandTag, "OK");

    // Replies cut into packets at odd places, each written on its own.
    auto split = executor->execute("/*peer split=1,3,17,18,40*/ SELECT n FROM numbers(20)", std::nullopt);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->rows.size(), 20u);
    EXPECT_EQ(split->rows[19][0], DBValue::number("20"));
}

TEST(SQLServerExecutorTest, PacketSizeFollowsTheServer)
{
    TDSPeerProcess peer({"--packet-size", "512"});
    ASSERT_TRUE(peer.started());
    auto executor = openExecutor(parameters(peer));
    ASSERT_TRUE(executor);
    // The batch leaves in 512-byte packets and the reply comes in them.
    const std::string statement = "UPDATE t SET a = '" + std::string(3000, 'x') + "'";
    auto update = executor->execute(statement, std::nullopt);
    ASSERT_TRUE(update) << errorMessage(update.error());
    EXPECT_EQ(peer.log().back(), "batch txn=0000000000000000 " + statement);
    auto rows = executor->execute("SELECT n FROM numbers(300)", std::nullopt);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows.size(), 300u);
}

TEST(SQLServerExecutorTest, LoginFailuresAndOversizedLogins)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto refused = SQLServerExecutor::open(parameters(peer, TLSMode::disabled, "sbagliata"));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().connectionError());
    EXPECT_EQ(*refused.error().connectionError(), ConnectionError::authentication("Login failed for user 'sa'."));

    // Any other refusal of the login is the server's error as it is.
    ConnectParameters missing = parameters(peer);
    missing.database = "missing";
    auto noDatabase = SQLServerExecutor::open(missing);
    ASSERT_FALSE(noDatabase);
    ASSERT_TRUE(noDatabase.error().databaseError());
    EXPECT_EQ(noDatabase.error().databaseError()->code, "4060");

    auto huge = SQLServerExecutor::open(parameters(peer, TLSMode::disabled, std::string(40000, 'p')));
    ASSERT_FALSE(huge);
    ASSERT_TRUE(huge.error().connectionError());
    EXPECT_EQ(huge.error().connectionError()->kind(), ConnectionError::Kind::unsupported);
    EXPECT_EQ(countMatching(peer.log(), "login"), 2u);

    ConnectParameters socket = parameters(peer);
    socket.endpoint = WireEndpoint::unixSocket("/tmp/nothing.sock");
    auto unix = SQLServerExecutor::open(socket);
    ASSERT_FALSE(unix);
    EXPECT_EQ(*unix.error().connectionError(), ConnectionError::unsupported("SQL Server via socket Unix"));
}

TEST(SQLServerExecutorTest, ErrorsLeaveTheConnectionUsable)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto executor = openExecutor(parameters(peer));
    ASSERT_TRUE(executor);
    auto failed = executor->execute("SELECT 1\nSELECT 2\nSELECT 1/0", std::nullopt);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().databaseError());
    EXPECT_EQ(failed.error().databaseError()->message, "Divide by zero error encountered.");
    EXPECT_EQ(failed.error().databaseError()->code, "8134");
    EXPECT_EQ(firstCell(executor->execute("SELECT 3", std::nullopt)), "3");

    auto switched = executor->execute("USE other; SELECT 1/0", std::nullopt);
    ASSERT_FALSE(switched);
    EXPECT_EQ(executor->database(), "other");
    ASSERT_TRUE(executor->useDatabase("shop"));
    EXPECT_EQ(executor->database(), "shop");
    ASSERT_TRUE(executor->useDatabase("we]ird"));
    EXPECT_EQ(peer.log().back(), "batch txn=0000000000000000 USE [we]]ird]");
}

TEST(SQLServerExecutorTest, RowCapsMarkTheResultTruncated)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto executor = openExecutor(parameters(peer));
    ASSERT_TRUE(executor);
    auto capped = executor->execute("SELECT n FROM numbers(50)", 10);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->rows.size(), 10u);
    EXPECT_TRUE(capped->isTruncated);
    auto exact = executor->execute("SELECT n FROM numbers(10)", 10);
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->isTruncated);
    // The whole reply was read past the cap: the next batch is in step.
    EXPECT_EQ(firstCell(executor->execute("SELECT 4", 0)), "no rows");
    EXPECT_EQ(firstCell(executor->execute("SELECT 5", std::nullopt)), "5");
}

TEST(SQLServerExecutorTest, CancelStopsOnlyTheRunningBatch)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto executor = openExecutor(parameters(peer));
    ASSERT_TRUE(executor);

    // Nothing running: no effect, and nothing reaches the next batch.
    executor->cancel();
    EXPECT_EQ(firstCell(executor->execute("SELECT 6", std::nullopt)), "6");

    const auto cancelAfter = [&](std::chrono::milliseconds delay) {
        return std::thread([executor, delay] {
            std::this_thread::sleep_for(delay);
            executor->cancel();
        });
    };
    auto canceller = cancelAfter(300ms);
    const auto start = std::chrono::steady_clock::now();
    auto streamed = executor->execute("SELECT n FROM slow(500)", std::nullopt);
    canceller.join();
    ASSERT_TRUE(streamed) << errorMessage(streamed.error());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GT(streamed->rows.size(), 0u);
    EXPECT_LT(streamed->rows.size(), 500u);
    EXPECT_TRUE(streamed->isTruncated);
    EXPECT_EQ(firstCell(executor->execute("SELECT 7", std::nullopt)), "7");

    canceller = cancelAfter(300ms);
    auto waited = executor->execute("WAITFOR DELAY '00:00:09'", std::nullopt);
    canceller.join();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->isTruncated);

    // The server finishes the batch before it reads the ATTENTION: its acknowledgement comes
    // after the reply and is read away, so the next batch gets its own rows.
    canceller = cancelAfter(100ms);
    auto late = executor->execute("/*peer late*/ SELECT n FROM slow(15)", std::nullopt);
    canceller.join();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->rows.size(), 15u);
    EXPECT_FALSE(late->isTruncated);
    EXPECT_EQ(firstCell(executor->execute("SELECT 8", std::nullopt)), "8");

    // A server that never acknowledges the ATTENTION loses the connection after the grace: the
    // batch fails (what it did is unknown) instead of holding the Stop for its whole wait.
    canceller = cancelAfter(300ms);
    const auto deafStart = std::chrono::steady_clock::now();
    auto deaf = executor->execute("/*peer deaf*/ WAITFOR DELAY '00:00:40'", std::nullopt);
    canceller.join();
    ASSERT_FALSE(deaf);
    EXPECT_LT(std::chrono::steady_clock::now() - deafStart, TDSConnection::attentionGrace + 10s);
    EXPECT_NE(errorMessage(deaf.error()).find("non è noto"), std::string::npos) << errorMessage(deaf.error());
}

TEST(SQLServerExecutorTest, TransactionsAndAtomicUnits)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto executor = openExecutor(parameters(peer));
    ASSERT_TRUE(executor);
    ASSERT_TRUE(executor->execute("BEGIN TRANSACTION", std::nullopt));
    EXPECT_EQ(executor->isInTransaction(), true);
    ASSERT_TRUE(executor->execute("UPDATE t SET a = 2", std::nullopt));
    EXPECT_EQ(peer.log().back(), "batch txn=0110000000000000 UPDATE t SET a = 2");
    ASSERT_TRUE(executor->execute("COMMIT TRANSACTION", std::nullopt));
    EXPECT_EQ(executor->isInTransaction(), false);

    const auto before = peer.log().size();
    int checked = 0;
    auto unit = executor->executeAtomically({"UPDATE a SET x = 1", "/*peer count=2*/ UPDATE b SET x = 1"},
                                            [&](const std::string &, const QueryResult &result) -> SessionResult<void> {
                                                ++checked;
                                                if (result.affectedRows != 1)
                                                    return unexpected(SessionError(Error("una riga attesa")));
                                                return {};
                                            });
    ASSERT_FALSE(unit);
    EXPECT_EQ(errorMessage(unit.error()), "una riga attesa");
    EXPECT_EQ(checked, 2);
    const auto log = peer.log();
    ASSERT_EQ(log.size(), before + 4);
    EXPECT_EQ(log[before], "batch txn=0000000000000000 BEGIN TRANSACTION");
    EXPECT_EQ(log[before + 1], "batch txn=0210000000000000 UPDATE a SET x = 1");
    EXPECT_EQ(log[before + 3], "batch txn=0210000000000000 IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    EXPECT_EQ(executor->isInTransaction(), false);

    auto refused = executor->executeAtomically({"UPDATE fail SET x = 1", "UPDATE b SET x = 1"}, {});
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().databaseError());
    EXPECT_EQ(refused.error().databaseError()->code, "547");
    EXPECT_EQ(peer.log().back(), "batch txn=0310000000000000 IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");

    ASSERT_TRUE(executor->executeAtomically({"UPDATE a SET x = 1"}, {}));
    EXPECT_EQ(peer.log().back(), "batch txn=0410000000000000 COMMIT TRANSACTION");

    // Inside the user's open transaction a unit would only nest in it, its COMMIT committing
    // nothing: it is refused with nothing of it sent, and the user's transaction goes on.
    ASSERT_TRUE(executor->execute("BEGIN TRANSACTION", std::nullopt));
    const auto opened = peer.log().size();
    auto nested = executor->executeAtomically({"UPDATE a SET x = 1"}, {});
    ASSERT_FALSE(nested);
    EXPECT_EQ(errorMessage(nested.error()), unitInOpenTransactionText);
    const auto sent = peer.log();
    for (std::size_t i = opened; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].find("UPDATE a"), std::string::npos) << sent[i];
    EXPECT_EQ(executor->isInTransaction(), true);
    ASSERT_TRUE(executor->execute("COMMIT TRANSACTION", std::nullopt));
    EXPECT_EQ(peer.log().back(), "batch txn=0510000000000000 COMMIT TRANSACTION");
    EXPECT_EQ(executor->isInTransaction(), false);
}

TEST(SQLServerExecutorTest, DroppedConnectionsReopenButNeverInsideATransaction)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto executor = openExecutor(parameters(peer));
    ASSERT_TRUE(executor);
    ASSERT_TRUE(executor->useDatabase("shop"));

    // Outside a transaction the next statement reopens on the last database.
    EXPECT_EQ(firstCell(executor->execute("/*peer drop-after*/ SELECT 1", std::nullopt)), "1");
    // Time for the end of the stream to reach the connection.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(firstCell(executor->execute("SELECT 2", std::nullopt)), "2");
    EXPECT_EQ(countMatching(peer.log(), "login tls=0 user=sa db=shop"), 1u);
    auto cut = executor->execute("/*peer drop*/ SELECT 1", std::nullopt);
    ASSERT_FALSE(cut);
    EXPECT_EQ(firstCell(executor->execute("SELECT 3", std::nullopt)), "3");

    // Lost while a statement of the transaction ran: that statement says so.
    ASSERT_TRUE(executor->execute("BEGIN TRANSACTION", std::nullopt));
    auto lost = executor->execute("/*peer drop*/ UPDATE t SET a = 1", std::nullopt);
    ASSERT_FALSE(lost);
    EXPECT_EQ(errorMessage(lost.error()), transactionLostText);
    EXPECT_EQ(firstCell(executor->execute("SELECT 4", std::nullopt)), "4");
    EXPECT_EQ(executor->isInTransaction(), false);

    // Lost between statements: the next statement fails with the loss instead of running in
    // autocommit; the one after it reopens.
    ASSERT_TRUE(executor->execute("BEGIN TRANSACTION", std::nullopt));
    ASSERT_TRUE(executor->execute("/*peer drop-after*/ UPDATE t SET a = 1", std::nullopt));
    std::this_thread::sleep_for(100ms);
    auto next = executor->execute("UPDATE t SET a = 2", std::nullopt);
    ASSERT_FALSE(next);
    EXPECT_EQ(errorMessage(next.error()), transactionLostText);
    EXPECT_EQ(countMatching(peer.log(), "batch txn=0000000000000000 UPDATE t SET a = 2"), 0u);
    EXPECT_EQ(firstCell(executor->execute("SELECT 5", std::nullopt)), "5");

    // close() ends the connection; the next operation opens a new one.
    executor->close();
    EXPECT_EQ(firstCell(executor->execute("SELECT 6", std::nullopt)), "6");
}

// The ping of the shared session, to a server that stops answering, ends with an Italian error
// within its bound; once the server answers again the next ping reopens and succeeds. A transaction
// that died with the stalled connection is still reported to the next statement. The session is
// made as the connector makes it, with a short bound in place of the 15 s of every engine's ping.
TEST(SQLServerExecutorTest, PingOfAServerThatStopsAnsweringEndsInTime)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto executor = SQLServerExecutor::open(parameters(peer), 500ms);
    ASSERT_TRUE(executor) << errorMessage(executor.error());
    auto session = std::make_shared<RemoteSQLSession>(
        DatabaseEngine::sqlserver, *executor,
        std::make_shared<InformationSchemaCatalog>(sqlserver::catalogSettings()), "master",
        sqlserver::adminSupport());
    ASSERT_TRUE(session->ping());

    auto stalledPing = [&] {
        peer.pause();
        auto ping = std::async(std::launch::async, [session] { return session->ping(); });
        const bool ended = ping.wait_for(10s) == std::future_status::ready;
        peer.resume();
        if (!ended) {
            ADD_FAILURE() << "the ping waited past its bound";
            ping.wait();
        }
        return ping.get();
    };

    const auto answer = stalledPing();
    ASSERT_FALSE(answer);
    const ConnectionError *error = answer.error().connectionError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ConnectionError::Kind::timeout);
    EXPECT_EQ(errorMessage(answer.error()), "Il server non ha risposto in tempo.");
    auto again = session->ping();
    EXPECT_TRUE(again) << errorMessage(again.error());
    EXPECT_EQ(countMatching(peer.log(), "login "), 2u) << "the stalled connection was replaced";

    ASSERT_TRUE((*executor)->execute("BEGIN TRANSACTION", std::nullopt));
    ASSERT_FALSE(stalledPing());
    auto next = (*executor)->execute("UPDATE t SET a = 2", std::nullopt);
    ASSERT_FALSE(next);
    EXPECT_EQ(errorMessage(next.error()), transactionLostText);
    EXPECT_EQ(firstCell((*executor)->execute("SELECT 7", std::nullopt)), "7");
    EXPECT_EQ((*executor)->isInTransaction(), false);
}

TEST(SQLServerExecutorTest, TLSModesVerifyLikeTheOtherWireDrivers)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    struct Case {
        const char *name;
        TLSMode mode;
        std::string host;
        std::optional<std::string> caFile;
        std::optional<std::string> serverName;
        bool opens;
    };
    const std::string ca = peer.caFile();
    wire_test::TestPKI stranger;
    const Case cases[] = {
        {"preferred, no check", TLSMode::preferred, "127.0.0.1", std::nullopt, std::nullopt, true},
        {"required without CA accepts any", TLSMode::required, "127.0.0.1", std::nullopt, std::nullopt, true},
        {"required checks the chain of a CA file", TLSMode::required, "127.0.0.1", stranger.caFile(), std::nullopt,
         false},
        {"required with the right CA", TLSMode::required, "127.0.0.1", ca, std::nullopt, true},
        {"verifyFull by name", TLSMode::verifyFull, "localhost", ca, std::nullopt, true},
        {"verifyFull through a tunnel checks the real host", TLSMode::verifyFull, "127.0.0.1", ca,
         std::string("db.example.test"), true},
        {"verifyFull through a tunnel to a host the certificate does not name", TLSMode::verifyFull, "127.0.0.1", ca,
         std::string("other.example.test"), false},
        {"verifyFull against the system roots", TLSMode::verifyFull, "localhost", std::nullopt, std::nullopt, false},
    };
    for (const Case &c : cases) {
        ConnectParameters p = parameters(peer, c.mode, TDSPeerProcess::password, c.host);
        if (c.caFile) {
            TLSFiles files;
            files.ca = c.caFile;
            p.tlsFiles = files;
        }
        p.tlsServerName = c.serverName;
        const auto loginsBefore = countMatching(peer.log(), "login");
        auto opened = SQLServerExecutor::open(p);
        EXPECT_EQ(opened.hasValue(), c.opens) << c.name << ": " << (opened ? "" : errorMessage(opened.error()));
        const auto log = peer.log();
        if (c.opens) {
            EXPECT_EQ(firstCell((*opened)->execute("SELECT 9", std::nullopt)), "9") << c.name;
            EXPECT_EQ(countMatching(log, "login tls=1"), loginsBefore + 1) << c.name;
        } else {
            // Nothing of the login left the client.
            EXPECT_EQ(countMatching(log, "login"), loginsBefore) << c.name;
        }
    }
    EXPECT_EQ(countMatching(peer.log(), "login tls=0"), 0u);
}

TEST(SQLServerExecutorTest, TLSAskedButNotOfferedNeverLogsInClear)
{
    TDSPeerProcess plain({"--encryption", "notsup"});
    ASSERT_TRUE(plain.started());
    for (TLSMode mode : {TLSMode::required, TLSMode::verifyFull}) {
        auto refused = SQLServerExecutor::open(parameters(plain, mode));
        ASSERT_FALSE(refused);
        EXPECT_EQ(*refused.error().connectionError(), ConnectionError::tlsRequiredButUnavailable());
    }
    EXPECT_EQ(countMatching(plain.log(), "login"), 0u);
    ASSERT_TRUE(openExecutor(parameters(plain, TLSMode::disabled)));
    EXPECT_EQ(countMatching(plain.log(), "login tls=0"), 1u);
    // "TLS if the server offers it" goes on in plain text with a server that answers that it has
    // none, as does a server without a certificate.
    ASSERT_TRUE(openExecutor(parameters(plain, TLSMode::preferred)));
    EXPECT_EQ(countMatching(plain.log(), "login tls=0"), 2u);
    TDSPeerProcess uncertified({}, false);
    ASSERT_TRUE(uncertified.started());
    ASSERT_TRUE(openExecutor(parameters(uncertified, TLSMode::preferred)));
    EXPECT_EQ(countMatching(uncertified.log(), "login tls=0"), 1u);

    // A server that insists on TLS gets it even from a profile that disabled it.
    TDSPeerProcess insisting({"--encryption", "required"});
    ASSERT_TRUE(insisting.started());
    ASSERT_TRUE(openExecutor(parameters(insisting, TLSMode::disabled)));
    EXPECT_EQ(countMatching(insisting.log(), "login tls=1"), 1u);
}

TEST(SQLServerExecutorTest, ConnectorOpensASessionWithTheCatalogue)
{
    TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    auto opened = DatabaseConnector::open(parameters(peer));
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto session = std::dynamic_pointer_cast<SQLSession>(*opened);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->engine(), DatabaseEngine::sqlserver);
    EXPECT_EQ(session->currentDatabase(), "master");
    EXPECT_EQ(session->dialect().flavor, SQLFlavor::sqlserver);
    EXPECT_EQ(session->transactionSupport(), TransactionSupport::checked);
    EXPECT_EQ(session->admin().processIDColumn, "session_id");
    EXPECT_EQ(session->databases().value(), (std::vector<std::string>{"master", "shop", "tempdb"}));
    EXPECT_EQ(session->schemas().value(), (std::vector<std::string>{"dbo", "sales"}));
    EXPECT_EQ(session->defaultSchema(), "dbo");
    auto objects = session->objects(std::string("dbo"));
    ASSERT_TRUE(objects);
    ASSERT_EQ(objects->size(), 2u);
    EXPECT_EQ((*objects)[1].ref.kind, DBObjectKind::view);
    EXPECT_EQ(session->definition(DBObjectRef{"dbo", "v_orders", DBObjectKind::view}).value(),
              "CREATE VIEW v_orders AS SELECT id FROM orders");
}

} // namespace
} // namespace pelmar
