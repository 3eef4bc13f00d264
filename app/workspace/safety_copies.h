// SafetyCopies: before a write that can destroy data, a copy of what it may destroy is saved in
// the private folder "Copie di sicurezza" of the support folder. A database kept in a file is
// copied whole, consistent even while the file is in use: a SQLite file through SQLite's backup
// API, a DuckDB file with its write-ahead log while no program writes it; any other connection gets its one target
// table written as an SQL script with its structure and rows, when the table holds at most 200,000 rows. Copies are
// named after the moment they are made (a second copy within the same second takes a numbered name, never the first
// one's), and the purge removes copies older than 14 days by the time in their names. A copy can be restored.
//
// The operations that touch a session or the disk block: screens call them off the GUI thread.
#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/result.h"
#include "core/library/connection_profile.h"
#include "core/query/db_object.h"
#include "core/session/sql_session.h"

namespace pelmar::app::SafetyCopies {

namespace fs = std::filesystem;

// The largest row count that still gets a script copy.
inline constexpr std::int64_t rowLimit = 200000;
inline constexpr std::chrono::seconds retention{1209600};
// How long the exact count may take before it is given up.
inline constexpr std::chrono::milliseconds countTimeLimit{5000};
// An estimate above this many rows decides alone: even an old one leaves the table far beyond the
// limit. Below it, an estimate may be stale either way and the exact count decides.
inline constexpr std::int64_t trustedEstimate = 10 * rowLimit;

// "Copie di sicurezza" in the support folder.
fs::path defaultFolder();

// SQLite or DuckDB with a file path that is not empty.
bool isFileDatabase(const ConnectionProfile &profile);

struct RowCount {
    std::optional<std::int64_t> rows;
    // Why there is no count when the count was given up (too slow); absent otherwise.
    std::optional<QString> problem;

    bool operator==(const RowCount &) const = default;
};

// The count to judge a table by: the session's estimate when it lies far beyond the limit, else
// an exact count that stops after rowLimit + 1 rows and is cancelled after `limit`.
RowCount tableRowCount(const DBObjectRef &table, SQLSession &session, std::chrono::milliseconds limit = countTimeLimit);

// The line a confirmation shows about the copy; absent when copies are off or there is nothing
// to say (no table on a server connection).
std::optional<QString> decision(bool enabled, const ConnectionProfile &profile, const std::optional<DBObjectRef> &table,
                                const RowCount &count);

// The statement that counts at most rowLimit + 1 rows of the table; absent for engines without one.
std::optional<std::string> countingStatement(const DBObjectRef &table, const SQLDialect &dialect);

struct Copy {
    enum class Kind { database, script };
    fs::path file;
    Kind kind = Kind::database;
    std::optional<DBObjectRef> table;
};

// The copy, or none when none is due; the folder's or the copy's failure. Purges old copies first.
Result<std::optional<Copy>, Error> makeCopy(bool enabled, const ConnectionProfile &profile,
                                            const std::optional<DBObjectRef> &table, const RowCount &count,
                                            SQLSession &session, const fs::path &folder = defaultFolder(),
                                            const QDateTime &now = QDateTime::currentDateTime());

// Puts a copy back: a database copy is written over the profile's file (a SQLite one through the
// backup API, a DuckDB one with its log while no program has the file open), a script copy runs on the session
// statement by statement (it drops and recreates its table).
Status restore(const fs::path &copy, const ConnectionProfile &profile, SQLSession &session);

// The moment at the start of a copy's name ("2026-03-05 14.07.09…"); absent for other names.
std::optional<QDateTime> timeInName(const std::string &name);

// Removes the folder's entries older than the retention: by the time in the name, else by the
// file's birth time when the file system keeps one; entries with neither stay. Failures ignored.
void purgeOldCopies(const fs::path &folder, const QDateTime &now = QDateTime::currentDateTime());

} // namespace pelmar::app::SafetyCopies
