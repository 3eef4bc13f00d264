// PostgreSQL's bound on one message against the real server: a statement too long for it is
// refused before it leaves, as a simple Query, as a Parse or inside a pipeline with a value too
// long for its Bind, and the session or connection and its transaction go on.
#include <gtest/gtest.h>

#include <functional>

#include "drivers/connect/cancel_guard.h"
#include "drivers/postgres/pg_protocol.h"
#include "tests/drivers/postgres_test_env.h"

using namespace pelmar;
using namespace pelmar::test;

TEST(PostgresMessageLimit, TooLongAStatementIsRefusedAndTheSessionGoesOn)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(session);
    // A comment that makes the Query message (length word, text, 0 byte) one byte longer than the
    // server reads; as a Parse it is longer still.
    std::string tooLong = "SELECT 1 --";
    tooLong.resize(pg::largestMessageLength - 4, 'x');
    const auto refusedWhole = [&](const SessionResult<QueryResult> &result) {
        ASSERT_FALSE(result.hasValue());
        EXPECT_NE(errorMessage(result.error()).find("limite di un messaggio di PostgreSQL"), std::string::npos)
            << errorMessage(result.error());
    };

    ASSERT_TRUE(session->execute("BEGIN", std::nullopt).hasValue());
    ASSERT_TRUE(session->execute("CREATE TEMP TABLE kept (id int)", std::nullopt).hasValue());
    ASSERT_TRUE(session->execute("INSERT INTO kept VALUES (1)", std::nullopt).hasValue());
    struct Road {
        const char *name;
        std::optional<std::size_t> maxRows;
    };
    // Its size is what it is refused for, whatever else it holds: a 0 byte, which a shorter text is
    // refused for, is not looked for first.
    struct Inside {
        const char *name;
        bool nul;
    };
    for (const Inside &inside : {Inside{"nothing else", false}, Inside{"a NUL byte", true}}) {
        SCOPED_TRACE(inside.name);
        if (inside.nul)
            tooLong[tooLong.size() / 2] = '\0';
        for (const Road &road : {Road{"simple Query", std::nullopt}, Road{"capped Parse", 10}}) {
            SCOPED_TRACE(road.name);
            refusedWhole(session->execute(tooLong, road.maxRows));
            // The server never saw it: the transaction is open and not failed.
            EXPECT_EQ(session->isInTransaction(), std::optional<bool>(true));
            EXPECT_EQ(firstText(*session, "SELECT count(*) FROM kept"), "1");
        }
    }
    ASSERT_TRUE(session->execute("COMMIT", std::nullopt).hasValue());
    EXPECT_EQ(firstText(*session, "SELECT count(*) FROM kept"), "1");
    session->close();
}

// A pipeline is written whole before any reply is read: one statement past the limit, by its
// text or by a value in its Bind, anywhere in it, keeps every statement of it from the server
// (an INSERT beside it does not run), and the open transaction goes on unharmed; one byte
// shorter, it runs.
TEST(PostgresMessageLimit, APipelinePastTheLimitIsRefusedWholeAndTheTransactionGoesOn)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto connection = openPGConnection();
    ASSERT_TRUE(connection);
    CancelGuard guard;
    const auto count = [&] {
        auto counted = connection->simpleQuery("SELECT count(*) FROM kept", std::nullopt);
        return counted && !counted->empty() && counted->back().rows.size() == 1
                   ? counted->back().rows[0][0].stringValue().value_or("NULL")
                   : std::string("?");
    };
    for (const char *sql : {"BEGIN", "CREATE TEMP TABLE kept (id int)", "INSERT INTO kept VALUES (1)"})
        ASSERT_TRUE(connection->simpleQuery(sql, std::nullopt).hasValue()) << sql;

    using Statement = PGConnection::PipelinedStatement;
    const auto plain = [](std::string sql) { return Statement{std::move(sql), PGConnection::Cells::text, std::nullopt}; };
    const auto shared = [](Statement statement) {
        statement.sharesTransaction = true;
        return statement;
    };
    // Its Bind one byte longer than the server reads (12 bytes besides the value and its length
    // word); made when its case runs, so that one gigabyte at most is held at a time.
    const auto tooLongValue = [] {
        Statement statement{"SELECT length($1)", PGConnection::Cells::text, std::nullopt};
        statement.parameters.emplace_back(pg::largestMessageLength - 15, 'v');
        return statement;
    };
    const auto tooLongText = [] {
        std::string sql = "SELECT 1 --";
        sql.resize(pg::largestMessageLength - 7, 'x');
        return Statement{std::move(sql), PGConnection::Cells::text, std::nullopt};
    };
    // Moved in, never copied: an initializer list would copy the gigabyte.
    const auto pipeline = [](auto... statements) {
        std::vector<Statement> all;
        (all.push_back(std::move(statements)), ...);
        return all;
    };
    struct Case {
        const char *name;
        std::function<std::vector<Statement>()> statements;
    };
    const Case cases[] = {
        {"a value too long for its Bind, first",
         [&] { return pipeline(tooLongValue(), plain("INSERT INTO kept VALUES (2)")); }},
        {"a value too long for its Bind, last of a shared transaction",
         [&] {
             return pipeline(shared(plain("INSERT INTO kept VALUES (2)")), shared(plain("SELECT count(*) FROM kept")),
                             tooLongValue());
         }},
        {"a text too long for its Parse, after an INSERT",
         [&] { return pipeline(plain("INSERT INTO kept VALUES (2)"), tooLongText()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto answered = connection->pipelinedQueries(c.statements(), {}, guard);
        ASSERT_FALSE(answered.hasValue());
        // Told as the server's own refusal would be: the connection is not given up.
        ASSERT_TRUE(answered.error().isDatabaseError()) << errorMessage(answered.error().text());
        EXPECT_NE(answered.error().databaseError()->message.find("limite di un messaggio di PostgreSQL"),
                  std::string::npos);
        EXPECT_FALSE(connection->requestSent());
        EXPECT_TRUE(connection->wire().isUsable());
        EXPECT_EQ(connection->transactionStatus(), 'T');
        EXPECT_EQ(count(), "1");
    }

    // One byte shorter, the Bind is as long as the server reads: the pipeline runs whole, the
    // INSERT beside it too, and the value reaches the server to its last byte.
    {
        Statement atTheBound{"SELECT length($1)", PGConnection::Cells::text, std::nullopt};
        atTheBound.parameters.emplace_back(pg::largestMessageLength - 16, 'v');
        auto answered = connection->pipelinedQueries(
            pipeline(std::move(atTheBound), plain("INSERT INTO kept VALUES (2)")), {}, guard);
        ASSERT_TRUE(answered.hasValue()) << errorMessage(answered.error());
        ASSERT_EQ(answered->size(), 2u);
        ASSERT_TRUE(answered->front().hasValue()) << errorMessage(answered->front().error());
        ASSERT_EQ(answered->front()->size(), 1u);
        ASSERT_EQ(answered->front()->front().rows.size(), 1u);
        EXPECT_EQ(answered->front()->front().rows[0][0].stringValue(),
                  std::to_string(pg::largestMessageLength - 16));
        EXPECT_TRUE(answered->back().hasValue());
        EXPECT_EQ(connection->transactionStatus(), 'T');
        EXPECT_EQ(count(), "2");
    }
    ASSERT_TRUE(connection->simpleQuery("COMMIT", std::nullopt).hasValue());
    EXPECT_EQ(connection->transactionStatus(), 'I');
    connection->close();
}
