// A database file made by the system SQLite library from a script, for tests that then open it
// through the program.
#pragma once

#include <sqlite3.h>

#include <filesystem>

namespace pelmar::test {

// False when the file could not be opened or the script failed.
inline bool makeSQLiteFile(const std::filesystem::path &file, const char *script)
{
    sqlite3 *db = nullptr;
    const bool opened = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
    const bool ran = opened && sqlite3_exec(db, script, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ran;
}

} // namespace pelmar::test
