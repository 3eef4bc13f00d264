// LibSQLExecutor against the libSQL pipeline peer, which runs every statement on a real SQLite
// database: URL forming, typed values, the row cap, server errors, a refused token, atomic units
// over one baton-held stream, and the session the connector builds.
#include <gtest/gtest.h>

#include "core/session/sql_session.h"
#include "drivers/connector/database_connector.h"
#include "drivers/libsql/libsql_executor.h"
#include "tests/drivers/cloud_peer.h"
#include "tests/support/collecting_sink.h"

namespace pelmar {
namespace {

// Runs LibSQLExecutor over TLS against a peer process that knows one token, and checks both what
// the executor returns and what it sent. The fixture starts the peer, executor() builds a client
// that accepts the peer's certificate through its CA file, and the tests read the recorded
// requests back to see the batons, the headers and the order of statements. Because those records
// add up, a test that checks an exact list resets them after its preparation and compares before
// it sends anything more. Forming the URL needs no peer and is tested by itself.
constexpr const char *token = "libsql-test-token-7f3a";

class LibSQLPeerTest : public ::testing::Test {
protected:
    // The database file sits in the peer's own fresh folder.
    LibSQLPeerTest() : peer("libsql_peer.py", {"@/data.db", token}) {}

    // Uses the token the peer expects unless a test passes another. A failed build gives a null
    // pointer, which is why the callers assert it before they use it. The port is left empty
    // because the origin already carries it.
    std::shared_ptr<LibSQLExecutor> executor(std::optional<std::string> withToken = token)
    {
        auto made = LibSQLExecutor::create(peer.origin(), std::nullopt, std::move(withToken), true, peer.caFile());
        EXPECT_TRUE(made.hasValue());
        return made ? *made : nullptr;
    }

    // For preparing statements whose result does not matter. An ASSERT returns from this function
    // only, so after a failure here the test is marked as failed but goes on with its next line.
    void run(LibSQLExecutor &on, const std::string &sql)
    {
        auto result = on.execute(sql, std::nullopt);
        ASSERT_TRUE(result.hasValue()) << sql << ": " << errorMessage(result.error());
    }

    // The SQL texts of the execute requests the peer received, in order, with their batons.
    std::vector<std::pair<std::string, bool>> statementsSent()
    {
        std::vector<std::pair<std::string, bool>> sent;
        for (const auto &request : peer.requests()) {
            const Json body = Json::parse(request["body"].get<std::string>(), nullptr, false);
            // Whatever is not an execute is noted as "close". BEGIN and ROLLBACK appear under
            // their own SQL, because they are sent as ordinary statements. The baton belongs to
            // the whole request, so all items of one request get the same mark.
            for (const auto &item : body["requests"])
                sent.emplace_back(item["type"] == "execute" ? item["stmt"]["sql"].get<std::string>() : "close",
                                  body.contains("baton"));
        }
        return sent;
    }

    test::CloudPeer peer;
};

TEST(LibSQLExecutor, FormsThePipelineURLFromTheConnectionText)
{
    struct Case {
        std::string text;
        std::optional<int> port;
        bool tls;
        std::optional<std::string> token;
        std::string url; // empty: refused
    } cases[] = {
        {"libsql://db-acme.turso.io", std::nullopt, false, "t", "https://db-acme.turso.io/v2/pipeline"},
        {"db.example.com", 8080, false, std::nullopt, "http://db.example.com:8080/v2/pipeline"},
        {" \tdb.example.com ", 8080, true, "t", "https://db.example.com:8080/v2/pipeline"},
        {"https://db.example.com/", 8080, true, "t", "https://db.example.com/v2/pipeline"},
        {"db.example.com", 0, true, "t", "https://db.example.com/v2/pipeline"},
        {"127.0.0.1", 8080, false, "t", "http://127.0.0.1:8080/v2/pipeline"},
        // The token would cross the network in the clear.
        {"db.example.com", 8080, false, "t", ""},
        {"http://db.example.com", std::nullopt, true, "t", ""},
        {"ftp://db.example.com", std::nullopt, true, "t", ""},
        {"https://", std::nullopt, true, "t", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto made = LibSQLExecutor::create(c.text, c.port, c.token, c.tls);
        if (c.url.empty()) {
            ASSERT_FALSE(made.hasValue());
            // In the table only the kind of refusal is compared; one full text is checked after
            // the loop.
            EXPECT_TRUE(errorMessage(made.error()).starts_with("Non supportato: ")) << errorMessage(made.error());
        } else {
            ASSERT_TRUE(made.hasValue()) << errorMessage(made.error());
            EXPECT_EQ((*made)->pipelineURL(), c.url);
        }
    }
    auto refused = LibSQLExecutor::create("https://", std::nullopt, "token", true);
    ASSERT_FALSE(refused.hasValue());
    // The refusal repeats the connection text and not the token.
    EXPECT_EQ(errorMessage(refused.error()), "Non supportato: https://");
}

TEST_F(LibSQLPeerTest, TypedValuesColumnsAndTheirNumericFlag)
{
    ASSERT_TRUE(peer.running());
    auto libsql = executor();
    ASSERT_TRUE(libsql);
    run(*libsql, "CREATE TABLE cells (i INTEGER, r REAL, s TEXT, b BLOB, n NUMERIC)");
    // The integer is the largest a signed 64-bit value can hold. A double would round it to
    // 9223372036854775808, so the check below fails if the value ever passes through one.
    run(*libsql, "INSERT INTO cells VALUES (9223372036854775807, 1.5, 'bianco', x'00ff10', NULL)");
    auto result = libsql->execute("SELECT i, r, s, b, n FROM cells", std::nullopt);
    ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
    ASSERT_EQ(result->columns.size(), 5u);
    EXPECT_EQ(result->columns[0].typeName, "integer");
    EXPECT_TRUE(result->columns[0].isNumeric);
    EXPECT_TRUE(result->columns[1].isNumeric);
    EXPECT_FALSE(result->columns[2].isNumeric);
    EXPECT_FALSE(result->columns[3].isNumeric);
    ASSERT_EQ(result->rows.size(), 1u);
    const auto row = result->rows.front();
    EXPECT_EQ(row[0], DBValue::number("9223372036854775807"));
    EXPECT_EQ(row[1], DBValue::number("1.5"));
    EXPECT_EQ(row[2], DBValue::text("bianco"));
    // The length is given because the first byte is zero; read as a C string, the expected value
    // would be empty.
    EXPECT_EQ(row[3], DBValue::bytes(std::string_view("\x00\xff\x10", 3)));
    EXPECT_TRUE(row[4].isNull());
    EXPECT_FALSE(result->isTruncated);

    // Without a declared type the values decide.
    auto inferred =
        libsql->execute("SELECT 1 AS a, 1 AS b UNION ALL SELECT NULL, 'x' UNION ALL SELECT 2, 3", std::nullopt);
    ASSERT_TRUE(inferred.hasValue()) << errorMessage(inferred.error());
    EXPECT_EQ(inferred->columns[0].typeName, "");
    EXPECT_TRUE(inferred->columns[0].isNumeric);
    EXPECT_FALSE(inferred->columns[1].isNumeric);
}

// A result wider than the bound is refused saying how many columns came, read whole or streamed;
// one at the bound reads whole.
TEST_F(LibSQLPeerTest, AResultOfTooManyColumnsIsRefusedSayingHowManyCame)
{
    ASSERT_TRUE(peer.running());
    auto libsql = executor();
    ASSERT_TRUE(libsql);
    // At the limit, one over it and far over it. The last shows that the message gives the number
    // of columns that came, not just the first number past the limit.
    for (const std::size_t width : {resultColumnLimit, resultColumnLimit + 1, std::size_t(10000)}) {
        SCOPED_TRACE(width);
        const std::string sql = "SELECT 1 /* peer: columns_" + std::to_string(width) + " */";
        auto result = libsql->execute(sql, std::nullopt);
        test::CollectingSink sink;
        auto streamed = libsql->executeStreaming(sql, sink);
        if (width <= resultColumnLimit) {
            ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
            ASSERT_EQ(result->columns.size(), width);
            ASSERT_EQ(result->rows.size(), 1u);
            // The peer numbers its cells from 1, so the last cell of a row holds the width itself,
            // which proves that no column was lost on the way.
            EXPECT_EQ(result->rows[0][width - 1], DBValue::number(std::to_string(width)));
            ASSERT_TRUE(streamed.hasValue()) << errorMessage(streamed.error());
            continue;
        }
        // The limit stands here as the digits 4096, so this text has to change together with
        // resultColumnLimit.
        const std::string refused = "Risposta inattesa dal server: Il server ha inviato un risultato di " +
                                    std::to_string(width) + " colonne: se ne leggono al massimo 4096.";
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(errorMessage(result.error()), refused);
        ASSERT_FALSE(streamed.hasValue());
        EXPECT_EQ(errorMessage(streamed.error()), refused);
    }
}

TEST_F(LibSQLPeerTest, RowCapCountsAndServerErrors)
{
    ASSERT_TRUE(peer.running());
    auto libsql = executor();
    ASSERT_TRUE(libsql);
    // Counts from 1 to 150 inside the query, so the same 150 rows can be read under a cap of 100
    // and without one, with no table to fill first.
    const std::string many =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 150) SELECT x FROM n";
    auto capped = libsql->execute(many, 100);
    ASSERT_TRUE(capped.hasValue()) << errorMessage(capped.error());
    EXPECT_EQ(capped->rows.size(), 100u);
    EXPECT_TRUE(capped->isTruncated);
    auto whole = libsql->execute(many, std::nullopt);
    ASSERT_TRUE(whole.hasValue());
    EXPECT_EQ(whole->rows.size(), 150u);
    EXPECT_FALSE(whole->isTruncated);

    run(*libsql, "CREATE TABLE counted (v INTEGER)");
    auto inserted = libsql->execute("INSERT INTO counted VALUES (1), (2), (3)", std::nullopt);
    ASSERT_TRUE(inserted.hasValue());
    // A statement that returns no rows has no columns either; what it did is told by the affected
    // rows, 3 for three inserted values, and by the command tag.
    EXPECT_TRUE(inserted->columns.empty());
    EXPECT_EQ(inserted->affectedRows, 3);
    EXPECT_EQ(inserted->commandTag, "OK");

    auto failed = libsql->execute("SELECT * FROM missing_table", std::nullopt);
    ASSERT_FALSE(failed.hasValue());
    // The server refusing a statement is a database error with the server's message and code, so
    // it can be told from a connection that failed.
    const DatabaseError *error = failed.error().databaseError();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find("missing_table"), std::string::npos) << error->message;
    EXPECT_EQ(error->code, "SQLITE_ERROR");

    // Every statement ran in its own stream: [execute, close] without a baton.
    for (const auto &request : peer.requests()) {
        const Json body = Json::parse(request["body"].get<std::string>());
        EXPECT_FALSE(body.contains("baton"));
        EXPECT_EQ(body["requests"].back()["type"], "close");
        EXPECT_EQ(request["headers"]["authorization"], std::string("Bearer ") + token);
        EXPECT_EQ(request["headers"]["user-agent"], "Pelmar");
    }
}

TEST_F(LibSQLPeerTest, ARefusedTokenFailsAsAuthenticationWithoutTheToken)
{
    ASSERT_TRUE(peer.running());
    const std::string wrong = "wrong-secret-token-991";
    auto libsql = executor(wrong);
    ASSERT_TRUE(libsql);
    auto result = libsql->execute("SELECT 1", 1);
    ASSERT_FALSE(result.hasValue());
    const ConnectionError *error = result.error().connectionError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), ConnectionError::Kind::authentication);
    const std::string text = errorMessage(result.error());
    // The text after the colon comes from the server's answer, so only its beginning is compared.
    EXPECT_TRUE(text.starts_with("Autenticazione non riuscita: Unauthorized")) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
}

TEST_F(LibSQLPeerTest, AtomicUnitsHoldOneStreamAndRollBackOnARefusedCheck)
{
    ASSERT_TRUE(peer.running());
    auto libsql = executor();
    ASSERT_TRUE(libsql);
    run(*libsql, "CREATE TABLE ledger (v INTEGER)");
    // Forgets the CREATE TABLE above, so that the list compared below holds the requests of the
    // atomic unit alone.
    peer.reset();

    const std::vector<std::string> statements{"INSERT INTO ledger VALUES (1)", "INSERT INTO ledger VALUES (2)",
                                              "INSERT INTO ledger VALUES (3)"};
    std::vector<std::int64_t> seenCounts;
    // The check is called after each statement with its result and may refuse it. Here it refuses
    // the second: two counts have been seen by then, the third insert is not sent, and the unit
    // fails with the check's own error. A result without a count would show up as -1.
    auto refused = libsql->executeAtomically(statements, [&](const std::string &statement, const QueryResult &result) {
        seenCounts.push_back(result.affectedRows.value_or(-1));
        if (statement == statements[1])
            return SessionResult<void>(unexpected(SessionError(Error("il controllo rifiuta la seconda"))));
        return SessionResult<void>();
    });
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(errorMessage(refused.error()), "il controllo rifiuta la seconda");
    EXPECT_EQ(seenCounts, (std::vector<std::int64_t>{1, 1}));
    // BEGIN opens the stream and has no baton yet; everything after it carries one, which is what
    // keeps the unit on one connection of the server. The close after ROLLBACK gives the stream
    // back. This has to be compared before the count below, which adds a request of its own.
    const std::vector<std::pair<std::string, bool>> expected{
        {"BEGIN", false}, {statements[0], true}, {statements[1], true}, {"ROLLBACK", true}, {"close", true}};
    EXPECT_EQ(statementsSent(), expected);
    auto count = libsql->execute("SELECT count(*) FROM ledger", std::nullopt);
    ASSERT_TRUE(count.hasValue());
    EXPECT_EQ(count->rows.front()[0], DBValue::number("0"));

    // A statement the server refuses rolls back as well; a clean unit commits.
    auto failing = libsql->executeAtomically({statements[0], "INSERT INTO nowhere VALUES (1)"}, {});
    ASSERT_FALSE(failing.hasValue());
    EXPECT_NE(failing.error().databaseError(), nullptr);
    ASSERT_TRUE(libsql->executeAtomically(statements, {}).hasValue());
    count = libsql->execute("SELECT count(*) FROM ledger", std::nullopt);
    ASSERT_TRUE(count.hasValue());
    // Exactly 3: the clean unit's rows are there, and a row left by either failed unit would make
    // it more.
    EXPECT_EQ(count->rows.front()[0], DBValue::number("3"));
}

TEST_F(LibSQLPeerTest, TheConnectorOpensASessionThatListsWithoutServiceTables)
{
    ASSERT_TRUE(peer.running());
    auto libsql = executor();
    ASSERT_TRUE(libsql);
    run(*libsql, "CREATE TABLE orders (id INTEGER PRIMARY KEY, total REAL)");
    // A service table next to an ordinary one: the listing below must hold orders alone.
    run(*libsql, "CREATE TABLE libsql_wasm_func_table (name TEXT)");

    // The whole origin goes in as the host. Port 0 counts as none, so the port inside the origin
    // is the one used.
    ConnectParameters parameters(DatabaseEngine::libsql, WireEndpoint::tcp(peer.origin(), 0), "", std::string(token),
                                 "", TLSMode::required, std::nullopt, "", false);
    parameters.tlsFiles = TLSFiles{std::nullopt, std::nullopt, peer.caFile()};
    auto opened = DatabaseConnector::open(parameters);
    ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
    // The connector returns a more general session type. The cast checks that it is an SQLSession
    // and gives access to its transaction support and version.
    auto session = std::dynamic_pointer_cast<SQLSession>(*opened);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->transactionSupport(), TransactionSupport::checked);
    EXPECT_EQ(session->serverVersion(), "libSQL");
    auto objects = session->objects(std::string("main"));
    ASSERT_TRUE(objects.hasValue()) << errorMessage(objects.error());
    ASSERT_EQ(objects->size(), 1u);
    EXPECT_EQ(objects->front().ref.name, "orders");
    auto structure = session->structure(objects->front().ref);
    ASSERT_TRUE(structure.hasValue());
    EXPECT_EQ(structure->primaryKey(), std::vector<std::string>{"id"});

    // A copy that differs in its endpoint alone, so the refusal can only come from the Unix
    // socket, which libSQL over HTTP does not support.
    ConnectParameters socket = parameters;
    socket.endpoint = WireEndpoint::unixSocket("/tmp/libsql.sock");
    auto refused = DatabaseConnector::open(socket);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(errorMessage(refused.error()), "Non supportato: libSQL");
}

} // namespace
} // namespace pelmar
