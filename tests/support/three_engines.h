// The three engines whose servers (or library) every test run has: a session of the test user on
// PostgreSQL and MariaDB, and one on a new in-memory SQLite database, by a parameter's name.
#pragma once

#include <memory>
#include <string>

#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/memory_sqlite.h"

namespace pelmar::test {

enum class ThreeEngines { postgres, mariadb, sqlite };

inline std::string engineName(ThreeEngines engine)
{
    switch (engine) {
    case ThreeEngines::postgres: return "PostgreSQL";
    case ThreeEngines::mariadb: return "MariaDB";
    case ThreeEngines::sqlite: return "SQLite";
    }
    return {};
}

// None when the server is not there.
inline std::shared_ptr<SQLSession> openSession(ThreeEngines engine)
{
    switch (engine) {
    case ThreeEngines::postgres: return openPostgres(postgresParameters());
    case ThreeEngines::mariadb: return openMySQL(mysqlParameters());
    case ThreeEngines::sqlite: return memorySQLite();
    }
    return nullptr;
}

} // namespace pelmar::test
