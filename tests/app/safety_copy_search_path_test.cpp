// The safety copies' own statements on a database whose search path puts a schema of shadows
// before pg_catalog (postgres_shadowed_database.h).
#include <gtest/gtest.h>

#include "app/workspace/safety_copies.h"
#include "tests/drivers/postgres_shadowed_database.h"

using namespace pelmar;
using namespace pelmar::app;

// On a database whose search path puts a schema of shadows before pg_catalog, the count that
// decides on a copy and the read of the keys that point at the table run nothing of it.
TEST(SafetyCopyCount, OnAHostileSearchPathTheCountAndTheKeysRunNothingOfIt)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string database = test::uniqueName("scshadow");
    ASSERT_FALSE(test::makeShadowedDatabase(
                     database, {"CREATE TABLE public.sc_counted (id int PRIMARY KEY)",
                                "INSERT INTO public.sc_counted SELECT g FROM generate_series(1, 150) AS g",
                                "CREATE TABLE public.sc_pointing (id int REFERENCES public.sc_counted (id))",
                                "GRANT SELECT ON public.sc_counted, public.sc_pointing TO PUBLIC"})
                     .empty());
    {
        std::shared_ptr<SQLSession> hostile = test::openPostgres(test::shadowedParameters(database));
        ASSERT_TRUE(hostile);
        EXPECT_EQ(SafetyCopies::tableRowCount({"public", "sc_counted", DBObjectKind::table}, *hostile),
                  (SafetyCopies::RowCount{150, std::nullopt}));
        EXPECT_EQ(test::shadowsRan(*hostile), "");
        hostile->close();
    }
    test::dropShadowedDatabase(database);
}
