// The engine catalogue: the sixteen engines the system speaks to and the small enumerations every
// saved connection carries (addressing style, data model, environment, TLS mode). Constant data and
// pure functions; the raw values are the JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/raw_value.h"

namespace pelmar {

enum class DatabaseEngine {
    postgresql,
    mysql,
    mariadb,
    sqlite,
    redis,
    mongodb,
    cockroachdb,
    redshift,
    sqlserver,
    clickhouse,
    cassandra,
    duckdb,
    libsql,
    d1,
    snowflake,
    bigquery,
};

enum class ConnectionStyle { server, file, cloud };
enum class DataModel { relational, keyValue, document };
enum class ConnectionEnvironment { development, production };
enum class TLSMode { disabled, preferred, required, verifyFull };

inline constexpr std::array<DatabaseEngine, 16> allDatabaseEngines{
    DatabaseEngine::postgresql, DatabaseEngine::mysql,      DatabaseEngine::mariadb,     DatabaseEngine::sqlite,
    DatabaseEngine::redis,      DatabaseEngine::mongodb,    DatabaseEngine::cockroachdb, DatabaseEngine::redshift,
    DatabaseEngine::sqlserver,  DatabaseEngine::clickhouse, DatabaseEngine::cassandra,   DatabaseEngine::duckdb,
    DatabaseEngine::libsql,     DatabaseEngine::d1,         DatabaseEngine::snowflake,   DatabaseEngine::bigquery};

inline constexpr std::array<ConnectionEnvironment, 2> allConnectionEnvironments{ConnectionEnvironment::development,
                                                                                ConnectionEnvironment::production};

inline constexpr std::array<TLSMode, 4> allTLSModes{TLSMode::disabled, TLSMode::preferred, TLSMode::required,
                                                    TLSMode::verifyFull};

namespace detail {

struct EngineFacts {
    std::string_view rawValue;
    std::string_view displayName;
    std::string_view shortLabel;
    int defaultPort; // 0: none
    std::string_view defaultUser;
    ConnectionStyle style;
    DataModel dataModel;
    DatabaseEngine baseEngine;
    bool usesNetwork;
    bool isWarehouse;
    std::string_view brandColorHex; // empty: none
};

using E = DatabaseEngine;
using S = ConnectionStyle;
using M = DataModel;

inline constexpr std::array<EngineFacts, 16> engineFacts{{
    {"postgresql", "PostgreSQL", "Pg", 5432, "postgres", S::server, M::relational, E::postgresql, true, false, ""},
    {"mysql", "MySQL", "My", 3306, "root", S::server, M::relational, E::mysql, true, false, ""},
    {"mariadb", "MariaDB", "Ma", 3306, "root", S::server, M::relational, E::mariadb, true, false, ""},
    {"sqlite", "SQLite", "Sq", 0, "", S::file, M::relational, E::sqlite, false, false, ""},
    {"redis", "Redis", "Rd", 6379, "", S::server, M::keyValue, E::redis, true, false, ""},
    {"mongodb", "MongoDB", "Mg", 27017, "", S::server, M::document, E::mongodb, true, false, ""},
    {"cockroachdb", "CockroachDB", "Cr", 26257, "root", S::server, M::relational, E::postgresql, true, false,
     "#6933FF"},
    {"redshift", "Redshift", "Rs", 5439, "awsuser", S::server, M::relational, E::postgresql, true, false, "#3B48CC"},
    {"sqlserver", "SQL Server", "Ms", 1433, "sa", S::server, M::relational, E::sqlserver, true, false, "#A4262C"},
    {"clickhouse", "ClickHouse", "Ch", 8123, "default", S::server, M::relational, E::clickhouse, true, false,
     "#B8901A"},
    {"cassandra", "Cassandra", "Ca", 9042, "cassandra", S::server, M::relational, E::cassandra, true, false, "#1287B1"},
    {"duckdb", "DuckDB", "Dk", 0, "", S::file, M::relational, E::duckdb, false, false, "#4A4A4A"},
    {"libsql", "libSQL", "Ls", 0, "", S::cloud, M::relational, E::sqlite, true, false, "#1FA27E"},
    {"d1", "Cloudflare D1", "D1", 0, "", S::cloud, M::relational, E::sqlite, true, false, "#E8731C"},
    {"snowflake", "Snowflake", "Sf", 0, "", S::cloud, M::relational, E::snowflake, true, true, "#29B5E8"},
    {"bigquery", "BigQuery", "Bq", 0, "", S::cloud, M::relational, E::bigquery, true, true, "#4386FA"},
}};

constexpr const EngineFacts &facts(DatabaseEngine engine)
{
    return engineFacts[static_cast<std::size_t>(engine)];
}

} // namespace detail

// Raw values: the case names, exactly.
constexpr std::string_view rawValue(DatabaseEngine engine)
{
    return detail::facts(engine).rawValue;
}

constexpr std::string_view rawValue(ConnectionStyle style)
{
    switch (style) {
    case ConnectionStyle::server: return "server";
    case ConnectionStyle::file: return "file";
    case ConnectionStyle::cloud: return "cloud";
    }
    return {};
}

constexpr std::string_view rawValue(DataModel model)
{
    switch (model) {
    case DataModel::relational: return "relational";
    case DataModel::keyValue: return "keyValue";
    case DataModel::document: return "document";
    }
    return {};
}

constexpr std::string_view rawValue(ConnectionEnvironment environment)
{
    return environment == ConnectionEnvironment::production ? "production" : "development";
}

constexpr std::string_view rawValue(TLSMode mode)
{
    switch (mode) {
    case TLSMode::disabled: return "disabled";
    case TLSMode::preferred: return "preferred";
    case TLSMode::required: return "required";
    case TLSMode::verifyFull: return "verifyFull";
    }
    return {};
}

// Construction from a raw value: exact, case-sensitive, no trimming.
constexpr std::optional<DatabaseEngine> databaseEngineFromRawValue(std::string_view text)
{
    return enumFromRawValue<DatabaseEngine>(allDatabaseEngines, text);
}

constexpr std::optional<ConnectionStyle> connectionStyleFromRawValue(std::string_view text)
{
    return enumFromRawValue<ConnectionStyle>({ConnectionStyle::server, ConnectionStyle::file, ConnectionStyle::cloud},
                                             text);
}

constexpr std::optional<DataModel> dataModelFromRawValue(std::string_view text)
{
    return enumFromRawValue<DataModel>({DataModel::relational, DataModel::keyValue, DataModel::document}, text);
}

constexpr std::optional<ConnectionEnvironment> connectionEnvironmentFromRawValue(std::string_view text)
{
    return enumFromRawValue<ConnectionEnvironment>(allConnectionEnvironments, text);
}

// The environment a stored record names: production only for exactly "production"; any other
// text, or none, is development and never an error.
inline ConnectionEnvironment storedConnectionEnvironment(const std::optional<std::string> &text)
{
    return text == "production" ? ConnectionEnvironment::production : ConnectionEnvironment::development;
}

constexpr std::optional<TLSMode> tlsModeFromRawValue(std::string_view text)
{
    return enumFromRawValue<TLSMode>(allTLSModes, text);
}

// The product name; a proper name, not translated.
constexpr std::string_view displayName(DatabaseEngine engine)
{
    return detail::facts(engine).displayName;
}
// The two characters of the engine badge.
constexpr std::string_view shortLabel(DatabaseEngine engine)
{
    return detail::facts(engine).shortLabel;
}

// Absent (not 0) for the file and hosted engines.
constexpr std::optional<int> defaultPort(DatabaseEngine engine)
{
    const int port = detail::facts(engine).defaultPort;
    return port == 0 ? std::nullopt : std::optional<int>(port);
}

// The user name proposed for a new connection; the empty text where the engine has none.
constexpr std::string_view defaultUser(DatabaseEngine engine)
{
    return detail::facts(engine).defaultUser;
}
constexpr ConnectionStyle style(DatabaseEngine engine)
{
    return detail::facts(engine).style;
}
constexpr DataModel dataModel(DatabaseEngine engine)
{
    return detail::facts(engine).dataModel;
}
// The engine whose protocol or dialect this one shares.
constexpr DatabaseEngine baseEngine(DatabaseEngine engine)
{
    return detail::facts(engine).baseEngine;
}
constexpr bool usesNetwork(DatabaseEngine engine)
{
    return detail::facts(engine).usesNetwork;
}
constexpr bool isWarehouse(DatabaseEngine engine)
{
    return detail::facts(engine).isWarehouse;
}

// "#RRGGBB" for the ten later engines; absent for postgresql through mongodb.
constexpr std::optional<std::string_view> brandColorHex(DatabaseEngine engine)
{
    const std::string_view hex = detail::facts(engine).brandColorHex;
    return hex.empty() ? std::nullopt : std::optional<std::string_view>(hex);
}

// The engine the opened session reports, when the saved one is the other member of the MySQL
// family; absent otherwise.
constexpr std::optional<DatabaseEngine> mysqlFamilyCorrection(DatabaseEngine saved, DatabaseEngine detected)
{
    auto isMySQLFamily = [](DatabaseEngine engine) {
        return engine == DatabaseEngine::mysql || engine == DatabaseEngine::mariadb;
    };
    if (isMySQLFamily(saved) && isMySQLFamily(detected) && saved != detected)
        return detected;
    return std::nullopt;
}

// User texts (Italian; the application translates them with the text as the key).
constexpr std::string_view label(ConnectionEnvironment environment)
{
    return environment == ConnectionEnvironment::production ? "Produzione" : "Sviluppo";
}

constexpr bool isProduction(ConnectionEnvironment environment)
{
    return environment == ConnectionEnvironment::production;
}

constexpr std::string_view label(TLSMode mode)
{
    switch (mode) {
    case TLSMode::disabled: return "Disattivato";
    case TLSMode::preferred: return "Se disponibile";
    case TLSMode::required: return "Obbligatorio";
    case TLSMode::verifyFull: return "Obbligatorio con verifica certificato";
    }
    return {};
}

} // namespace pelmar

// Hashes are those of the raw value texts.
template <> struct std::hash<pelmar::DatabaseEngine> : pelmar::RawValueHash<pelmar::DatabaseEngine> {
};
template <> struct std::hash<pelmar::ConnectionStyle> : pelmar::RawValueHash<pelmar::ConnectionStyle> {
};
template <> struct std::hash<pelmar::DataModel> : pelmar::RawValueHash<pelmar::DataModel> {
};
template <> struct std::hash<pelmar::ConnectionEnvironment> : pelmar::RawValueHash<pelmar::ConnectionEnvironment> {
};
template <> struct std::hash<pelmar::TLSMode> : pelmar::RawValueHash<pelmar::TLSMode> {
};
