// A session on a new in-memory SQLite database, for tests whose pages need a real engine but no
// tables of their own.
#pragma once

#include <memory>

#include "drivers/sqlite/sqlite_session.h"

namespace pelmar::test {

// None when SQLite could not open it.
inline std::shared_ptr<SQLSession> memorySQLite()
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = ":memory:";
    auto opened = SQLiteSession::open(parameters);
    if (!opened)
        return nullptr;
    return std::move(opened).value();
}

} // namespace pelmar::test
