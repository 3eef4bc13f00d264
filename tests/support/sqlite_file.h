// A database file made by the system SQLite library from a script, for tests that then open it
// through the program, and whether a statement reading it is running.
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

// Whether some connection holds a lock on the file (a statement that reads a table holds its read
// lock while it runs): a writer of the test's own is then refused.
inline bool fileIsLocked(const std::filesystem::path &file)
{
    sqlite3 *writer = nullptr;
    const bool refused = sqlite3_open(file.c_str(), &writer) == SQLITE_OK &&
                         sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    return refused;
}

} // namespace pelmar::test
