// The backup planner: formats, programs and argument lists per engine.
#include "host/backup/backup_planner.h"

#include <filesystem>
#include <fstream>

#include "host/services/service_manager.h"

namespace pelmar {

std::string backupFormatRawValue(BackupFormat format)
{
    switch (format) {
    case BackupFormat::sql: return "sql";
    case BackupFormat::postgresCustom: return "postgresCustom";
    case BackupFormat::mongoArchive: return "mongoArchive";
    case BackupFormat::redisRDB: return "redisRDB";
    }
    return "sql";
}

std::optional<BackupFormat> backupFormatFromRawValue(std::string_view raw)
{
    for (auto format :
         {BackupFormat::sql, BackupFormat::postgresCustom, BackupFormat::mongoArchive, BackupFormat::redisRDB})
        if (backupFormatRawValue(format) == raw)
            return format;
    return std::nullopt;
}

std::string backupFormatTitle(BackupFormat format)
{
    switch (format) {
    case BackupFormat::sql: return "SQL testuale";
    case BackupFormat::postgresCustom: return "Formato custom PostgreSQL (pg_restore)";
    case BackupFormat::mongoArchive: return "Archivio mongodump compresso";
    case BackupFormat::redisRDB: return "Snapshot RDB";
    }
    return {};
}

std::string backupFormatExtension(BackupFormat format)
{
    switch (format) {
    case BackupFormat::sql: return "sql";
    case BackupFormat::postgresCustom: return "dump";
    case BackupFormat::mongoArchive: return "archive.gz";
    case BackupFormat::redisRDB: return "rdb";
    }
    return {};
}

namespace {

bool hasSocket(const BackupTarget &target)
{
    return target.socketPath && !target.socketPath->empty();
}

void postgresAddress(const BackupTarget &target, std::vector<std::string> &arguments)
{
    std::string host = target.host;
    if (hasSocket(target))
        host = std::filesystem::path(*target.socketPath).parent_path().string();
    arguments.insert(arguments.end(), {"-h", host, "-p", std::to_string(target.port)});
}

void mysqlAddress(const BackupTarget &target, std::vector<std::string> &arguments)
{
    if (hasSocket(target))
        arguments.insert(arguments.end(), {"-S", *target.socketPath});
    else
        arguments.insert(arguments.end(), {"-h", target.host, "-P", std::to_string(target.port), "--protocol=TCP"});
}

// pg_dump reads -t as a pattern that folds case and expands * and ?; a quoted pattern names
// exactly the table.
std::string exactPostgresPattern(const std::string &name)
{
    std::string pattern = "\"";
    for (char c : name)
        pattern += c == '"' ? std::string("\"\"") : std::string(1, c);
    return pattern + "\"";
}

// The PostgreSQL tools read a -d word that holds "=" or starts with a URI scheme as a whole
// connection string (another host, another user); a quoted dbname= value is only ever a name.
std::string postgresDatabase(const std::string &name)
{
    std::string value = "dbname='";
    for (char c : name) {
        if (c == '\\' || c == '\'')
            value += '\\';
        value += c;
    }
    return value + "'";
}

std::string password(const BackupTarget &target)
{
    return target.password.value_or("");
}

} // namespace

std::vector<BackupFormat> BackupPlanner::formats(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::postgresql: return {BackupFormat::postgresCustom, BackupFormat::sql};
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb:
    case DatabaseEngine::sqlite: return {BackupFormat::sql};
    case DatabaseEngine::redis: return {BackupFormat::redisRDB};
    case DatabaseEngine::mongodb: return {BackupFormat::mongoArchive};
    default: return {};
    }
}

std::string BackupPlanner::dumpTool(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::postgresql: return "pg_dump";
    case DatabaseEngine::mysql: return "mysqldump";
    case DatabaseEngine::mariadb: return "mariadb-dump";
    case DatabaseEngine::sqlite: return "sqlite3";
    case DatabaseEngine::redis: return "redis-cli";
    case DatabaseEngine::mongodb: return "mongodump";
    default: return {};
    }
}

std::optional<PlannedCommand> BackupPlanner::dumpCommand(const BackupTarget &target, const BackupOptions &options)
{
    PlannedCommand command;
    auto &args = command.arguments;
    switch (target.engine) {
    case DatabaseEngine::postgresql:
        command.program = "pg_dump";
        command.environment["PGPASSWORD"] = password(target);
        args = {"--no-password", "-U", target.username, "-d", postgresDatabase(target.database)};
        postgresAddress(target, args);
        args.push_back(options.format == BackupFormat::postgresCustom ? "-Fc" : "-Fp");
        if (options.schemaOnly)
            args.push_back("--schema-only");
        if (options.dataOnly)
            args.push_back("--data-only");
        for (const auto &table : options.tables)
            args.insert(args.end(), {"-t", exactPostgresPattern(table)});
        return command;
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb:
        command.program = target.engine == DatabaseEngine::mariadb ? "mariadb-dump" : "mysqldump";
        if (target.engine == DatabaseEngine::mariadb)
            command.fallbackProgram = "mysqldump";
        command.environment["MYSQL_PWD"] = password(target);
        args = {"--single-transaction", "--routines", "--triggers", "--events", "--hex-blob", "-u", target.username};
        mysqlAddress(target, args);
        if (options.schemaOnly)
            args.push_back("--no-data");
        if (options.dataOnly)
            args.push_back("--no-create-info");
        // After "--" a database or table name that starts with "-" is never read as an option.
        args.push_back("--");
        args.push_back(target.database);
        args.insert(args.end(), options.tables.begin(), options.tables.end());
        return command;
    case DatabaseEngine::sqlite:
        command.program = "sqlite3";
        // sqlite3 has no "--": a relative name that starts with "-" is written as "./-name".
        args = {"-bail", target.database.starts_with("-") ? "./" + target.database : target.database, ".dump"};
        return command;
    case DatabaseEngine::redis:
        command.program = "redis-cli";
        if (target.password && !target.password->empty())
            command.environment["REDISCLI_AUTH"] = *target.password;
        args = {"-h", target.host, "-p", std::to_string(target.port), "--no-auth-warning"};
        if (!target.username.empty())
            args.insert(args.end(), {"--user", target.username});
        args.push_back("--rdb");
        command.writesNamedFile = true;
        return command;
    case DatabaseEngine::mongodb:
        command.program = "mongodump";
        args = {"--archive", "--gzip", "--host", target.host, "--port", std::to_string(target.port)};
        if (!target.database.empty())
            args.insert(args.end(), {"--db", target.database});
        if (!target.username.empty()) {
            args.insert(args.end(), {"--username", target.username, "--authenticationDatabase",
                                     target.authDatabase.empty() ? "admin" : target.authDatabase});
            std::string quoted;
            for (char c : password(target)) {
                if (c == '"' || c == '\\')
                    quoted += '\\';
                quoted += c;
            }
            command.secretFile = "password: \"" + quoted + "\"\n";
            command.secretFileOption = "--config=";
        }
        return command;
    default: return std::nullopt;
    }
}

bool BackupPlanner::canReplaceExisting(DatabaseEngine engine, BackupFormat format)
{
    return engine == DatabaseEngine::postgresql && format == BackupFormat::postgresCustom;
}

std::optional<PlannedCommand> BackupPlanner::restoreCommand(const BackupTarget &target, BackupFormat format,
                                                            bool replaceExisting)
{
    PlannedCommand command;
    auto &args = command.arguments;
    switch (target.engine) {
    case DatabaseEngine::postgresql:
        command.environment["PGPASSWORD"] = password(target);
        if (format == BackupFormat::sql) {
            command.program = "psql";
            args = {"--no-password",
                    "-X",
                    "-v",
                    "ON_ERROR_STOP=1",
                    "--single-transaction",
                    "-q",
                    "-U",
                    target.username,
                    "-d",
                    postgresDatabase(target.database)};
        } else if (format == BackupFormat::postgresCustom) {
            command.program = "pg_restore";
            args = {"--no-password", "--no-owner", "--single-transaction",           "--exit-on-error", "-U",
                    target.username, "-d",         postgresDatabase(target.database)};
            if (replaceExisting)
                args.insert(args.begin() + 4, {"--clean", "--if-exists"});
        } else {
            return std::nullopt;
        }
        postgresAddress(target, args);
        return command;
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb:
        command.program = target.engine == DatabaseEngine::mariadb ? "mariadb" : "mysql";
        if (target.engine == DatabaseEngine::mariadb)
            command.fallbackProgram = "mysql";
        command.environment["MYSQL_PWD"] = password(target);
        args = {"-u", target.username};
        mysqlAddress(target, args);
        args.insert(args.end(), {"--", target.database});
        return command;
    case DatabaseEngine::mongodb: {
        auto dump = dumpCommand(target, BackupOptions{BackupFormat::mongoArchive, false, false, {}});
        dump->program = "mongorestore";
        auto &dumpArgs = dump->arguments;
        for (std::size_t i = 0; i + 1 < dumpArgs.size(); ++i)
            if (dumpArgs[i] == "--db")
                dumpArgs.erase(dumpArgs.begin() + std::ptrdiff_t(i), dumpArgs.begin() + std::ptrdiff_t(i) + 2);
        return dump;
    }
    default: return std::nullopt;
    }
}

std::optional<BackupFormat> BackupPlanner::sniffFormat(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    char bytes[5] = {};
    file.read(bytes, 5);
    std::string_view head(bytes, std::size_t(file.gcount()));
    if (head.empty())
        return std::nullopt;
    if (head.starts_with("PGDMP"))
        return BackupFormat::postgresCustom;
    if (head.starts_with("\x1F\x8B"))
        return BackupFormat::mongoArchive;
    if (head.starts_with("REDIS"))
        return BackupFormat::redisRDB;
    return BackupFormat::sql;
}

Result<BackupPlanner::ShellCommand> BackupPlanner::shellCommand(const PlannedCommand &command)
{
    ShellCommand shell;
    auto secretLine = [&](const std::string &value) -> bool {
        if (value.find_first_of("\r\n") != std::string::npos)
            return false;
        shell.input += value + "\n";
        return true;
    };
    const Error lineBreak("La password contiene un a capo: non può essere passata al programma di backup.");
    std::string &script = shell.script;
    const bool temporaries = command.secretFile || command.writesNamedFile;
    if (temporaries)
        // The EXIT trap also runs when the run is stopped by a signal.
        script += "umask 077; cfg=; f=; trap 'rm -f \"$cfg\" \"$f\"' EXIT; trap 'exit 143' TERM HUP INT; ";
    for (const auto &[name, value] : command.environment) {
        if (!secretLine(value))
            return unexpected(lineBreak);
        script += "IFS= read -r " + name + "; export " + name + "; ";
    }
    if (command.secretFile) {
        std::string line = *command.secretFile;
        if (line.ends_with('\n'))
            line.pop_back();
        if (!secretLine(line))
            return unexpected(lineBreak);
        script += "cfg=$(mktemp) || exit 1; IFS= read -r line; printf '%s\\n' \"$line\" > \"$cfg\"; ";
    }
    if (command.writesNamedFile)
        script += "f=$(mktemp) || exit 1; ";
    std::string lookup = "command -v " + ServiceManager::shellQuoted(command.program);
    if (!command.fallbackProgram.empty())
        lookup += " || command -v " + ServiceManager::shellQuoted(command.fallbackProgram);
    script += "p=$(" + lookup + ") || { echo " +
              ServiceManager::shellQuoted("Il programma " + command.program + " non è installato.") +
              " >&2; exit 127; }; ";
    std::string words = "\"$p\"";
    for (const auto &argument : command.arguments)
        words += " " + ServiceManager::shellQuoted(argument);
    if (command.secretFile)
        words += " " + ServiceManager::shellQuoted(command.secretFileOption) + "\"$cfg\"";
    if (command.writesNamedFile)
        script += words + " \"$f\" >&2 && cat \"$f\"";
    else if (temporaries)
        script += words;
    else
        script += "exec " + words;
    return shell;
}

std::string BackupPlanner::checkTool(DatabaseEngine engine, bool restore, BackupFormat format)
{
    if (!restore)
        return dumpTool(engine);
    switch (engine) {
    case DatabaseEngine::postgresql: return format == BackupFormat::postgresCustom ? "pg_restore" : "psql";
    case DatabaseEngine::mysql: return "mysql";
    case DatabaseEngine::mariadb: return "mariadb";
    case DatabaseEngine::mongodb: return "mongorestore";
    default: return "sh";
    }
}

std::string BackupPlanner::clientPackage(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::postgresql: return "postgresql-client";
    case DatabaseEngine::mysql: return "default-mysql-client";
    case DatabaseEngine::mariadb: return "mariadb-client";
    case DatabaseEngine::sqlite: return "sqlite3";
    case DatabaseEngine::redis: return "redis-tools";
    case DatabaseEngine::mongodb: return "mongodb-database-tools";
    default: return {};
    }
}

std::string BackupPlanner::toolCheckScript(const std::string &tool)
{
    return "command -v " + tool + " >/dev/null 2>&1 && " + tool + " --version 2>&1 | head -1";
}

} // namespace pelmar
