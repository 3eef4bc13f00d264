// The query and browsing sessions a workspace test runs on: two superuser connections to the test
// PostgreSQL or MariaDB, or two sessions on one new SQLite file; and the parameters of such a file.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/library/database_engine.h"
#include "core/session/sql_session.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

namespace pelmar::test {

// Creates an empty SQLite file at `file` (emptying one that is there) and gives the parameters of
// a session on it.
inline ConnectParameters newSQLiteFile(const std::filesystem::path &file)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file.string();
    std::ofstream(*parameters.filePath).close();
    return parameters;
}

struct EngineSessionPair {
    std::shared_ptr<SQLSession> session;
    std::shared_ptr<SQLSession> browser;
    std::optional<std::string> schema; // where the test's tables go
};

inline EngineSessionPair openEngineSessionPair(DatabaseEngine engine, const std::filesystem::path &sqliteFile)
{
    EngineSessionPair pair;
    switch (engine) {
    case DatabaseEngine::postgresql:
        pair.session = openSuperuser();
        pair.browser = openSuperuser();
        pair.schema = "public";
        break;
    case DatabaseEngine::mariadb:
        pair.session = openMySQL(mysqlParameters());
        pair.browser = openMySQL(mysqlParameters());
        pair.schema = env("MYSQL_DB");
        break;
    default: {
        const ConnectParameters parameters = newSQLiteFile(sqliteFile);
        pair.session = *SQLiteSession::open(parameters);
        pair.browser = *SQLiteSession::open(parameters);
        pair.schema = "main";
        break;
    }
    }
    return pair;
}

} // namespace pelmar::test
