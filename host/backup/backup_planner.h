// BackupPlanner: how a database is backed up and restored with the engine's own programs. Each
// plan is a program with its argument list (never a shell line); a password reaches the tool
// only through its environment or a private file, never an argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/library/database_engine.h"
#include "core/process/child_process.h"

namespace pelmar {

enum class BackupFormat { sql, postgresCustom, mongoArchive, redisRDB };

std::string backupFormatRawValue(BackupFormat format);
std::optional<BackupFormat> backupFormatFromRawValue(std::string_view raw);
std::string backupFormatTitle(BackupFormat format);
std::string backupFormatExtension(BackupFormat format);

struct BackupTarget {
    DatabaseEngine engine = DatabaseEngine::postgresql;
    std::string host{};
    int port = 0;
    std::optional<std::string> socketPath{};
    std::string username{};
    std::optional<std::string> password{};
    std::string database{}; // sqlite: the database file
    std::string authDatabase{};
};

struct BackupOptions {
    BackupFormat format = BackupFormat::sql;
    bool schemaOnly = false;
    bool dataOnly = false;
    std::vector<std::string> tables{};
};

struct PlannedCommand {
    std::string program{};
    // Tried when `program` is not installed (mariadb-dump, then mysqldump).
    std::string fallbackProgram{};
    std::vector<std::string> arguments{};
    // Added to the child's environment (the password variables).
    ProcessEnvironment environment{};
    // Written to a file only the user can read, whose path follows `secretFileOption` as the last
    // argument ("--config=<path>"); the run removes it afterwards.
    std::optional<std::string> secretFile{};
    std::string secretFileOption{};
    // The tool writes the dump into a file named by the last argument instead of standard
    // output (redis-cli --rdb): the run appends the destination.
    bool writesNamedFile = false;
};

namespace BackupPlanner {

std::vector<BackupFormat> formats(DatabaseEngine engine);
std::string dumpTool(DatabaseEngine engine);
// Absent for engines without backup.
std::optional<PlannedCommand> dumpCommand(const BackupTarget &target, const BackupOptions &options);
// The tool reads the dump on standard input; absent when the engine and format cannot be restored.
// With `replaceExisting` (PostgreSQL's custom format) the objects of the dump that the target
// already holds are dropped and made again, in the restore's one transaction.
std::optional<PlannedCommand> restoreCommand(const BackupTarget &target, BackupFormat format,
                                             bool replaceExisting = false);
// Whether restoreCommand can replace what the target holds for the engine and format.
bool canReplaceExisting(DatabaseEngine engine, BackupFormat format);
std::optional<BackupFormat> sniffFormat(const std::string &path);

// The plan as one POSIX shell script for an executor, on this computer or on a server. Each
// secret (the password variables, the private file's content) is read from one line of standard
// input, in the order of `input`, so none appears on a command line; a private file and a named
// dump file live in mktemp files the shell removes on exit.
struct ShellCommand {
    std::string script;
    std::string input; // the secret lines, to be written before anything else
};
// Fails when a secret holds a line break: it could not travel as one line.
Result<ShellCommand> shellCommand(const PlannedCommand &command);

// The program a tool check looks for: the backup's dump tool, or the restore's tool for the
// format ("sh" where the engine restores with none); and the system package that brings it.
std::string checkTool(DatabaseEngine engine, bool restore, BackupFormat format);
std::string clientPackage(DatabaseEngine engine);
// "command -v T >/dev/null 2>&1 && T --version 2>&1 | head -1"
std::string toolCheckScript(const std::string &tool);

} // namespace BackupPlanner

} // namespace pelmar
