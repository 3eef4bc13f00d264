#include "app/workspace/safety_copies.h"
#include "app/kit/formatting.h"

#include <QLocale>
#include <QTimeZone>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <future>

#include "core/paths/app_paths.h"
#include "core/sqltext/sql_splitter.h"
#include "drivers/duckdb/duckdb_executor.h"
#include "export/table/table_exporter.h"

namespace pelmar::app::SafetyCopies {

namespace {

constexpr const char *timeFormat = "yyyy-MM-dd HH.mm.ss";
constexpr int timeLength = 19;

std::optional<std::int64_t> parseDecimal(const std::string &text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return negative ? -value : value;
}

// Creates `folder / (stamp + suffix + " " + base)` exclusively, numbering the stamp when a copy of
// the same second is already there: two copies never share a name.
Result<fs::path, Error> reserveName(const fs::path &folder, const QDateTime &now, const std::string &base)
{
    const std::string stamp = now.toString(QString::fromLatin1(timeFormat)).toStdString();
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const std::string name = stamp + (attempt == 1 ? "" : "-" + std::to_string(attempt)) + " " + base;
        const fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST)
            return unexpected(Error("Pelmar non riesce a creare la copia di sicurezza.", systemErrorText(errno)));
    }
    return unexpected(Error("Pelmar non riesce a dare un nome alla copia di sicurezza."));
}

// Copies the whole database `from` into `to` through the backup API, waiting for a writer that
// holds the file for a few seconds.
Status backup(const std::string &from, const std::string &to, int sourceFlags)
{
    sqlite3 *source = nullptr;
    sqlite3 *target = nullptr;
    auto fail = [&](sqlite3 *db, int code) {
        const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        sqlite3_close_v2(source);
        sqlite3_close_v2(target);
        return Status(unexpected(Error("La copia del file del database non è riuscita.", text)));
    };
    int code = sqlite3_open_v2(from.c_str(), &source, sourceFlags, nullptr);
    if (code != SQLITE_OK)
        return fail(source, code);
    sqlite3_busy_timeout(source, 5000);
    code = sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK)
        return fail(target, code);
    sqlite3_busy_timeout(target, 5000);
    sqlite3_backup *run = sqlite3_backup_init(target, "main", source, "main");
    if (!run)
        return fail(target, SQLITE_ERROR);
    for (int tries = 0;; ++tries) {
        code = sqlite3_backup_step(run, -1);
        if (code == SQLITE_DONE)
            break;
        if ((code == SQLITE_BUSY || code == SQLITE_LOCKED) && tries < 50) {
            sqlite3_sleep(100);
            continue;
        }
        break;
    }
    sqlite3_backup_finish(run);
    if (code != SQLITE_DONE)
        return fail(target, code);
    sqlite3_close_v2(source);
    sqlite3_close_v2(target);
    return {};
}

std::optional<QDateTime> birthTime(const fs::path &path)
{
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME))
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(qint64(info.stx_btime.tv_sec));
}

QString groupedCount(std::int64_t count)
{
    return countText(qlonglong(count));
}

// What ends a script stopped part way: its transaction rolled back, the settings its preamble
// changed put back.
std::vector<std::string> restoreAbandon(SQLFlavor flavor)
{
    switch (flavor) {
    case SQLFlavor::postgresql: return {"ROLLBACK"};
    case SQLFlavor::mysql:
        return {"ROLLBACK", "SET FOREIGN_KEY_CHECKS = @PELMAR_FOREIGN_KEY_CHECKS", "SET SQL_MODE = @PELMAR_SQL_MODE"};
    case SQLFlavor::sqlite: return {"ROLLBACK", "PRAGMA foreign_keys = ON"};
    default: return {};
    }
}

// The statement without the comment lines the script writes before it.
std::string_view withoutLeadingComments(std::string_view sql)
{
    while (true) {
        while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '\r'))
            sql.remove_prefix(1);
        if (!sql.starts_with("--"))
            return sql;
        const std::size_t end = sql.find('\n');
        sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
    }
}

// The table of the script's "DROP TABLE IF EXISTS <table>" as the script writes it.
std::optional<std::string> droppedTable(std::string_view sql)
{
    sql = withoutLeadingComments(sql);
    constexpr std::string_view head = "DROP TABLE IF EXISTS ";
    if (!sql.starts_with(head))
        return std::nullopt;
    sql.remove_prefix(head.size());
    while (!sql.empty() && (sql.back() == ';' || sql.back() == ' ' || sql.back() == '\n'))
        sql.remove_suffix(1);
    return std::string(sql);
}

bool isCommit(std::string_view sql)
{
    sql = withoutLeadingComments(sql);
    while (!sql.empty() && (sql.back() == ';' || sql.back() == ' ' || sql.back() == '\n'))
        sql.remove_suffix(1);
    return sql == "COMMIT";
}

// For each foreign key of another table that points at `table` (its SQL name): the statement that
// drops it and the one that adds it again as it was.
SessionResult<std::vector<std::pair<std::string, std::string>>> referencingKeyDefinitions(SQLSession &session,
                                                                                          const std::string &table)
{
    const SQLDialect dialect = session.dialect();
    // Every catalogue object and operator named with its schema, whatever the search path.
    auto answer = session.execute("SELECT n.nspname, c.relname, con.conname, "
                                  "pg_catalog.pg_get_constraintdef(con.oid, true)\n"
                                  "FROM pg_catalog.pg_constraint con\n"
                                  "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) con.conrelid\n"
                                  "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace\n"
                                  "WHERE con.contype OPERATOR(pg_catalog.=) 'f' AND\n"
                                  "      con.conrelid OPERATOR(pg_catalog.<>) con.confrelid AND\n"
                                  "      con.confrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass(" +
                                      dialect.quoteLiteral(table) + ")\nORDER BY 1, 2, 3",
                                  std::nullopt);
    if (!answer)
        return unexpected(std::move(answer).error());
    std::vector<std::pair<std::string, std::string>> keys;
    for (const ResultRow row : answer->rows) {
        if (row.size() < 4 || row[0].isNull() || row[1].isNull() || row[2].isNull() || row[3].isNull())
            continue;
        const std::string owner =
            dialect.qualifiedName(DBObjectRef{*row[0].stringValue(), *row[1].stringValue(), DBObjectKind::table});
        const std::string name = dialect.quoteIdentifier(*row[2].stringValue());
        keys.emplace_back("ALTER TABLE " + owner + " DROP CONSTRAINT " + name,
                          "ALTER TABLE " + owner + " ADD CONSTRAINT " + name + " " + *row[3].stringValue());
    }
    return keys;
}

} // namespace

fs::path defaultFolder()
{
    return AppPaths::supportFolder() / "Copie di sicurezza";
}

bool isFileDatabase(const ConnectionProfile &profile)
{
    return (profile.engine == DatabaseEngine::sqlite || profile.engine == DatabaseEngine::duckdb) && profile.filePath &&
           !profile.filePath->empty();
}

std::optional<std::string> countingStatement(const DBObjectRef &table, const SQLDialect &dialect)
{
    const std::string limit = std::to_string(rowLimit + 1);
    switch (dialect.flavor) {
    case SQLFlavor::sqlserver:
        return "SELECT COUNT(*) FROM (SELECT TOP " + limit + " 1 AS x FROM " + dialect.qualifiedName(table) +
               ") AS pelmar_count";
    case SQLFlavor::postgresql:
        // pg_catalog's count, whatever the search path puts before it.
        return "SELECT pg_catalog.count(*) FROM (SELECT 1 AS x FROM " + dialect.qualifiedName(table) + " LIMIT " +
               limit + ") AS pelmar_count";
    case SQLFlavor::mysql:
    case SQLFlavor::sqlite:
    case SQLFlavor::clickhouse:
        return "SELECT COUNT(*) FROM (SELECT 1 AS x FROM " + dialect.qualifiedName(table) + " LIMIT " + limit +
               ") AS pelmar_count";
    case SQLFlavor::cql:
    case SQLFlavor::bigquery: return std::nullopt;
    }
    return std::nullopt;
}

RowCount tableRowCount(const DBObjectRef &table, SQLSession &session, std::chrono::milliseconds limit)
{
    if (const auto estimate = session.estimatedRowCount(table); estimate && *estimate > trustedEstimate)
        return {estimate, std::nullopt};
    const auto statement = countingStatement(table, session.dialect());
    if (!statement)
        return {};
    auto counting = std::async(std::launch::async, [&session, sql = *statement] { return session.execute(sql, 1); });
    if (counting.wait_for(limit) != std::future_status::ready) {
        session.cancel();
        counting.wait();
        return {std::nullopt, QStringLiteral("Il conteggio delle righe ha richiesto più di %1 secondi ed è stato "
                                             "interrotto.")
                                  .arg(limit.count() / 1000)};
    }
    const auto result = counting.get();
    if (!result || result->rows.empty() || result->rows.front().empty())
        return {};
    const auto text = result->rows.front().front().stringValue();
    if (!text)
        return {};
    return {parseDecimal(*text), std::nullopt};
}

std::optional<QString> decision(bool enabled, const ConnectionProfile &profile, const std::optional<DBObjectRef> &table,
                                const RowCount &count)
{
    if (!enabled)
        return std::nullopt;
    if (isFileDatabase(profile))
        return QStringLiteral("Prima Pelmar salva una copia del file del database su questo computer.");
    if (!table)
        return std::nullopt;
    if (!count.rows) {
        const QString line = QStringLiteral("Pelmar non sa quante righe ha la tabella, quindi non ne salva una copia.");
        return count.problem ? *count.problem + " " + line : line;
    }
    if (*count.rows <= rowLimit)
        return QStringLiteral("Prima Pelmar salva una copia della tabella su questo computer (script SQL).");
    return QStringLiteral("La tabella ha più di %1 righe: Pelmar non ne salva una copia.").arg(groupedCount(rowLimit));
}

Result<std::optional<Copy>, Error> makeCopy(bool enabled, const ConnectionProfile &profile,
                                            const std::optional<DBObjectRef> &table, const RowCount &count,
                                            SQLSession &session, const fs::path &folder, const QDateTime &now)
{
    if (!enabled)
        return std::optional<Copy>();
    purgeOldCopies(folder, now);
    if (auto created = AppPaths::createFolder(folder); !created)
        return unexpected(std::move(created).error());

    if (isFileDatabase(profile)) {
        const fs::path source = *profile.filePath;
        auto reserved = reserveName(folder, now, source.filename().string());
        if (!reserved)
            return unexpected(std::move(reserved).error());
        // SQLite's backup reads the database as SQLite sees it, its write-ahead log included, so
        // the copy is one whole file. A DuckDB file is copied with its log while no program writes
        // it, the log becoming the copy's companion.
        auto copied = profile.engine == DatabaseEngine::duckdb
                          ? DuckDBExecutor::copyDatabase(source.string(), reserved->string())
                          : backup(source.string(), reserved->string(), SQLITE_OPEN_READONLY);
        if (!copied) {
            std::error_code ignored;
            fs::remove(*reserved, ignored);
            return unexpected(std::move(copied).error());
        }
        return std::optional<Copy>(Copy{*reserved, Copy::Kind::database, std::nullopt});
    }
    if (!table || !count.rows || *count.rows > rowLimit)
        return std::optional<Copy>();

    std::string base = profile.displayName() + " " + table->displayName() + ".sql";
    for (char &c : base)
        if (c == '/')
            c = '-';
    auto reserved = reserveName(folder, now, base);
    if (!reserved)
        return unexpected(std::move(reserved).error());
    ExportOptions options;
    options.format = ExportFormat::sql;
    options.includeStructure = true;
    ExportProgress progress;
    TableExporter exporter(session);
    auto exported = exporter.exportTables({*table}, reserved->string(), options, progress);
    if (!exported) {
        std::error_code ignored;
        fs::remove(*reserved, ignored);
        return unexpected(Error(exported.error().text()));
    }
    ::chmod(reserved->c_str(), 0600);
    return std::optional<Copy>(Copy{*reserved, Copy::Kind::script, table});
}

Status restore(const fs::path &copy, const ConnectionProfile &profile, SQLSession &session)
{
    std::error_code error;
    if (!fs::is_regular_file(copy, error))
        return unexpected(Error("La copia di sicurezza non si trova più.", copy.string()));
    if (isFileDatabase(profile) && copy.extension() != ".sql")
        return profile.engine == DatabaseEngine::duckdb
                   ? DuckDBExecutor::replaceDatabase(copy.string(), *profile.filePath)
                   : backup(copy.string(), *profile.filePath, SQLITE_OPEN_READONLY);

    auto text = AppPaths::readOutsideFile(copy, std::size_t{1} << 30);
    if (!text)
        return unexpected(std::move(text).error());
    const SQLDialect dialect = session.dialect();
    const QString script = QString::fromStdString(*text);
    SQLSplitter splitter{dialect.flavor, dialect.textRules()};
    const auto statements = splitter.split(
        std::u16string_view(reinterpret_cast<const char16_t *>(script.utf16()), std::size_t(script.size())));
    // The script runs in its own transaction: a failure rolls it back and puts the session's
    // settings back as the script's end would, so that no aborted transaction and no switched-off
    // key checks are left on the session.
    const auto stopped = [&](const SessionError &error) -> Status {
        for (const std::string &undo : restoreAbandon(dialect.flavor))
            (void)session.execute(undo, 0);
        // MySQL commits each DROP and CREATE at once: there the table may be left changed.
        return unexpected(Error(dialect.flavor == SQLFlavor::mysql
                                    ? "Il ripristino della copia di sicurezza si è fermato: la tabella può essere "
                                      "rimasta cambiata in parte."
                                    : "Il ripristino della copia di sicurezza si è fermato: la tabella è rimasta "
                                      "com'era.",
                                errorMessage(error)));
    };
    std::vector<std::string> keysBack;
    for (const auto &statement : statements) {
        const std::string sql =
            QString::fromUtf16(statement.text.data(), qsizetype(statement.text.size())).toStdString();
        if (dialect.flavor == SQLFlavor::postgresql) {
            // The keys of other tables that point at the table would stop its DROP: they are
            // dropped with it and made again, checked, once the table holds its rows again.
            if (const auto dropped = droppedTable(sql)) {
                auto keys = referencingKeyDefinitions(session, *dropped);
                if (!keys)
                    return stopped(keys.error());
                for (const auto &[drop, add] : *keys) {
                    if (auto ran = session.execute(drop, 0); !ran)
                        return stopped(ran.error());
                    keysBack.push_back(add);
                }
            }
            if (isCommit(sql)) {
                for (const std::string &add : keysBack)
                    if (auto ran = session.execute(add, 0); !ran)
                        return stopped(ran.error());
                keysBack.clear();
            }
        }
        if (auto ran = session.execute(sql, 0); !ran)
            return stopped(ran.error());
    }
    return {};
}

std::optional<QDateTime> timeInName(const std::string &name)
{
    if (name.size() < std::size_t(timeLength))
        return std::nullopt;
    const QDateTime time =
        QDateTime::fromString(QString::fromStdString(name.substr(0, timeLength)), QString::fromLatin1(timeFormat));
    if (!time.isValid())
        return std::nullopt;
    return time;
}

void purgeOldCopies(const fs::path &folder, const QDateTime &now)
{
    const QDateTime cutoff = now.addSecs(-qint64(retention.count()));
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return;
    std::vector<fs::path> old;
    for (const auto &entry : entries) {
        auto time = timeInName(entry.path().filename().string());
        if (!time)
            time = birthTime(entry.path());
        if (time && *time < cutoff)
            old.push_back(entry.path());
    }
    for (const auto &path : old) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

} // namespace pelmar::app::SafetyCopies
