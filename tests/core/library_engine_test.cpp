// The engine catalogue: the facts other code relies on (order, ports, users, exact raw values).
#include <gtest/gtest.h>

#include <set>

#include "core/library/database_engine.h"

namespace pelmar {

TEST(DatabaseEngine, AllCasesInOrderWithUniqueRawValuesThatRoundTrip)
{
    ASSERT_EQ(allDatabaseEngines.size(), 16u);
    EXPECT_EQ(allDatabaseEngines.front(), DatabaseEngine::postgresql);
    EXPECT_EQ(allDatabaseEngines.back(), DatabaseEngine::bigquery);
    std::set<std::string_view> raw, labels;
    for (std::size_t i = 0; i < allDatabaseEngines.size(); ++i) {
        const DatabaseEngine engine = allDatabaseEngines[i];
        EXPECT_EQ(static_cast<std::size_t>(engine), i);
        EXPECT_EQ(databaseEngineFromRawValue(rawValue(engine)), engine);
        EXPECT_EQ(shortLabel(engine).size(), 2u);
        raw.insert(rawValue(engine));
        labels.insert(shortLabel(engine));
        EXPECT_EQ(usesNetwork(engine), style(engine) != ConnectionStyle::file);
        EXPECT_EQ(defaultPort(engine).has_value(), style(engine) == ConnectionStyle::server) << rawValue(engine);
        if (auto color = brandColorHex(engine)) {
            ASSERT_EQ(color->size(), 7u);
            EXPECT_EQ(color->find_first_not_of("#0123456789ABCDEF"), std::string_view::npos);
        }
        EXPECT_EQ(brandColorHex(engine).has_value(), i >= 6);
    }
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_EQ(labels.size(), 16u);
    EXPECT_EQ(brandColorHex(DatabaseEngine::duckdb), "#4A4A4A");
}

TEST(DatabaseEngine, PortsUsersAndFamilies)
{
    struct Case {
        DatabaseEngine engine;
        std::optional<int> port;
        std::string_view user;
        DatabaseEngine base;
    };
    const Case cases[] = {
        {DatabaseEngine::postgresql, 5432, "postgres", DatabaseEngine::postgresql},
        {DatabaseEngine::mysql, 3306, "root", DatabaseEngine::mysql},
        {DatabaseEngine::mariadb, 3306, "root", DatabaseEngine::mariadb},
        {DatabaseEngine::sqlite, std::nullopt, "", DatabaseEngine::sqlite},
        {DatabaseEngine::redis, 6379, "", DatabaseEngine::redis},
        {DatabaseEngine::mongodb, 27017, "", DatabaseEngine::mongodb},
        {DatabaseEngine::cockroachdb, 26257, "root", DatabaseEngine::postgresql},
        {DatabaseEngine::redshift, 5439, "awsuser", DatabaseEngine::postgresql},
        {DatabaseEngine::sqlserver, 1433, "sa", DatabaseEngine::sqlserver},
        {DatabaseEngine::clickhouse, 8123, "default", DatabaseEngine::clickhouse},
        {DatabaseEngine::cassandra, 9042, "cassandra", DatabaseEngine::cassandra},
        {DatabaseEngine::duckdb, std::nullopt, "", DatabaseEngine::duckdb},
        {DatabaseEngine::libsql, std::nullopt, "", DatabaseEngine::sqlite},
        {DatabaseEngine::d1, std::nullopt, "", DatabaseEngine::sqlite},
        {DatabaseEngine::snowflake, std::nullopt, "", DatabaseEngine::snowflake},
        {DatabaseEngine::bigquery, std::nullopt, "", DatabaseEngine::bigquery},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(defaultPort(c.engine), c.port) << rawValue(c.engine);
        EXPECT_EQ(defaultUser(c.engine), c.user) << rawValue(c.engine);
        EXPECT_EQ(baseEngine(c.engine), c.base) << rawValue(c.engine);
        EXPECT_FALSE(mysqlFamilyCorrection(c.engine, c.engine));
        EXPECT_EQ(isWarehouse(c.engine), c.engine == DatabaseEngine::snowflake || c.engine == DatabaseEngine::bigquery);
    }
    EXPECT_EQ(dataModel(DatabaseEngine::redis), DataModel::keyValue);
    EXPECT_EQ(dataModel(DatabaseEngine::mongodb), DataModel::document);
    EXPECT_EQ(dataModel(DatabaseEngine::cassandra), DataModel::relational);
    EXPECT_EQ(mysqlFamilyCorrection(DatabaseEngine::mysql, DatabaseEngine::mariadb), DatabaseEngine::mariadb);
    EXPECT_EQ(mysqlFamilyCorrection(DatabaseEngine::mariadb, DatabaseEngine::mysql), DatabaseEngine::mysql);
    EXPECT_FALSE(mysqlFamilyCorrection(DatabaseEngine::postgresql, DatabaseEngine::mysql));
    EXPECT_FALSE(mysqlFamilyCorrection(DatabaseEngine::mysql, DatabaseEngine::postgresql));
}

TEST(DatabaseEngine, RawValuesAreExact)
{
    EXPECT_FALSE(databaseEngineFromRawValue("PostgreSQL"));
    EXPECT_FALSE(databaseEngineFromRawValue("postgres"));
    EXPECT_FALSE(databaseEngineFromRawValue(" postgresql"));
    EXPECT_EQ(tlsModeFromRawValue("verifyFull"), TLSMode::verifyFull);
    EXPECT_FALSE(tlsModeFromRawValue("verify-full"));
    EXPECT_FALSE(tlsModeFromRawValue("VerifyFull"));
    EXPECT_EQ(dataModelFromRawValue("keyValue"), DataModel::keyValue);
    EXPECT_FALSE(dataModelFromRawValue("keyvalue"));
    EXPECT_EQ(connectionEnvironmentFromRawValue("production"), ConnectionEnvironment::production);
    EXPECT_FALSE(connectionEnvironmentFromRawValue("prod"));
    EXPECT_TRUE(isProduction(ConnectionEnvironment::production));
    EXPECT_EQ(label(ConnectionEnvironment::development), "Sviluppo");
    EXPECT_EQ(label(TLSMode::verifyFull), "Obbligatorio con verifica certificato");
    EXPECT_EQ(std::hash<TLSMode>{}(TLSMode::required), std::hash<std::string_view>{}("required"));
}

} // namespace pelmar
