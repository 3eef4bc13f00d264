// PostgreSQL's bound on one message against the real server: a statement too long for it is
// refused before it leaves, as a simple Query or as a Parse, and the session and its transaction
// go on.
#include <gtest/gtest.h>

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
    for (const Road &road : {Road{"simple Query", std::nullopt}, Road{"capped Parse", 10}}) {
        SCOPED_TRACE(road.name);
        refusedWhole(session->execute(tooLong, road.maxRows));
        // The server never saw it: the transaction is open and not failed.
        EXPECT_EQ(session->isInTransaction(), std::optional<bool>(true));
        EXPECT_EQ(firstText(*session, "SELECT count(*) FROM kept"), "1");
    }
    ASSERT_TRUE(session->execute("COMMIT", std::nullopt).hasValue());
    EXPECT_EQ(firstText(*session, "SELECT count(*) FROM kept"), "1");
    session->close();
}
