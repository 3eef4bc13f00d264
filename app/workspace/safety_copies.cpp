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
    for (const auto &statement : statements) {
        const std::string sql =
            QString::fromUtf16(statement.text.data(), qsizetype(statement.text.size())).toStdString();
        if (auto ran = session.execute(sql, 0); !ran)
            return unexpected(Error("Il ripristino della copia di sicurezza si è fermato.", errorMessage(ran.error())));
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
