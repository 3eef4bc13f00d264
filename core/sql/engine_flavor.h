// The SQL flavour each engine speaks; absent for the engines without SQL.
#pragma once

#include <optional>

#include "core/library/database_engine.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

// Maps an engine to its SQL flavour at compile time, with several engines sharing one flavour. The
// flavour alone therefore does not identify the engine: DuckDB and CockroachDB both give
// postgresql.
constexpr std::optional<SQLFlavor> sqlFlavor(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::postgresql:
    case DatabaseEngine::cockroachdb:
    case DatabaseEngine::redshift:
    case DatabaseEngine::duckdb:
    case DatabaseEngine::snowflake: return SQLFlavor::postgresql;
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb: return SQLFlavor::mysql;
    case DatabaseEngine::sqlite:
    case DatabaseEngine::libsql:
    case DatabaseEngine::d1: return SQLFlavor::sqlite;
    case DatabaseEngine::sqlserver: return SQLFlavor::sqlserver;
    case DatabaseEngine::clickhouse: return SQLFlavor::clickhouse;
    case DatabaseEngine::cassandra: return SQLFlavor::cql;
    case DatabaseEngine::bigquery: return SQLFlavor::bigquery;
    case DatabaseEngine::redis:
    case DatabaseEngine::mongodb: return std::nullopt;
    }
    // The switch has no default, so a compiler can warn about an engine without a case; other
    // values end here as absent.
    return std::nullopt;
}

} // namespace pelmar
