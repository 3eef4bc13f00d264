// CatalogueDangers::read on the real PostgreSQL inside the user's open transaction: whatever its
// catalogue reads meet, the user's transaction is left open and usable, its work kept.
#include <gtest/gtest.h>

#include "core/safety/catalogue_dangers.h"
#include "tests/drivers/postgres_test_env.h"

using namespace pelmar;
using namespace pelmar::test;

TEST(PostgresCatalogueDangers, AFailedReadLeavesTheUsersTransactionUsable)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto admin = openSuperuser();
    auto session = openPostgres(postgresParameters());
    ASSERT_TRUE(admin && session);
    const std::string view = uniqueName("dangers_gone");
    ASSERT_TRUE(admin->execute("CREATE VIEW public." + view + " AS SELECT 1 AS one", std::nullopt));

    // The user's snapshot still holds the view that another session then drops: the server fails
    // to print its definition for the danger check's read of the views.
    ASSERT_TRUE(session->execute("BEGIN ISOLATION LEVEL REPEATABLE READ", std::nullopt));
    ASSERT_TRUE(session->execute("CREATE TEMP TABLE kept (id int)", std::nullopt));
    ASSERT_TRUE(session->execute("INSERT INTO kept VALUES (1)", std::nullopt));
    ASSERT_TRUE(admin->execute("DROP VIEW public." + view, std::nullopt));
    auto dangers = CatalogueDangers::read(*session);
    ASSERT_FALSE(dangers.hasValue()) << "the fixture no longer makes the read fail";

    EXPECT_EQ(session->isInTransaction(), std::optional<bool>(true));
    EXPECT_EQ(firstText(*session, "SELECT count(*) FROM kept"), "1") << "the user's transaction was aborted";
    EXPECT_EQ(firstText(*session, "SELECT pg_catalog.current_setting('search_path')"), "\"$user\", public");
    ASSERT_TRUE(session->execute("ROLLBACK", std::nullopt));
    session->close();
    admin->close();
}
