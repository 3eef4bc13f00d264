/*
 * Keeps the query history, the saved queries and their folders in one SQLite file, and masks
 * passwords in statements and error messages before they are written. The constructor opens the
 * file, falling back to reading only or to a new file, and leaves a message for takeProblem when
 * something went wrong. After that each operation takes m_lock, runs short-lived Statement objects
 * on the one connection m_db, and turns a failure into an Error while the lock is still held. The
 * connection is opened without SQLite's own mutex, so m_lock is what keeps threads apart.
 * Operations that write call the change handler once m_lock is released, whether or not the write
 * succeeded.
 */
#include "core/query_library/query_library.h"

// Has to come before pcre2.h, which uses it to map the unsuffixed pcre2_ names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqlite3.h>

#include <charconv>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <variant>

#include "core/paths/app_paths.h"
#include "core/sqltext/password_mask.h"

namespace pelmar {

namespace {

// Run at every writable open, so each statement must do no harm to a file that already has its
// tables. IF NOT EXISTS does not add a column to an existing table: a new column also needs an
// upgrade step in open(), as `database` has, which stands last here because ALTER TABLE appends it
// there. The column order of `folders` matters to saveFolder, whose INSERT names no columns.
constexpr const char *schema =
    "PRAGMA journal_mode = WAL;\n"
    "CREATE TABLE IF NOT EXISTS history (\n"
    "    id TEXT PRIMARY KEY, connection_id TEXT NOT NULL, connection_name TEXT NOT NULL,\n"
    "    engine TEXT NOT NULL, database TEXT NOT NULL, statement TEXT NOT NULL,\n"
    "    executed_at REAL NOT NULL, duration REAL, row_count INTEGER, error TEXT,\n"
    "    runs INTEGER NOT NULL DEFAULT 1, saved_id TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS history_time ON history (executed_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS history_connection ON history (connection_id, executed_at DESC);\n"
    "CREATE TABLE IF NOT EXISTS folders (\n"
    "    id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS saved (\n"
    "    id TEXT PRIMARY KEY, folder_id TEXT, name TEXT NOT NULL, statement TEXT NOT NULL,\n"
    "    connection_id TEXT, engine TEXT, created_at REAL NOT NULL, updated_at REAL NOT NULL, database TEXT\n"
    ");";

// How long SQLite retries on a lock held by another connection before it reports SQLITE_BUSY. The
// wait happens with m_lock held, so other callers of the library wait too.
constexpr int busyMilliseconds = 5000;

// Fractions are kept, so that runs within the same second still sort by time: 1500 ms after the
// epoch is 1.5.
double seconds(Timestamp time)
{
    return std::chrono::duration<double>(time.timePoint().time_since_epoch()).count();
}

// The cast truncates to the clock's tick, and a double near 1.7 billion seconds has steps of about
// 0.24 microseconds, so a time read back can differ slightly from the one written.
Timestamp fromSeconds(double value)
{
    return Timestamp(Timestamp::TimePoint(
        std::chrono::duration_cast<Timestamp::Clock::duration>(std::chrono::duration<double>(value))));
}

using Value = std::variant<std::monostate, std::string, double, std::int64_t>;

// An absent value becomes monostate, which Statement binds as NULL; an empty string stays a text
// and is not NULL.
Value text(const std::optional<std::string> &value)
{
    return value ? Value(*value) : Value();
}

Value uuid(const std::optional<Uuid> &value)
{
    return value ? Value(value->text()) : Value();
}

// The masking pattern of a URL's user-info password.
pcre2_code *compile(const char *pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
    // The result is not checked because JIT only adds speed: without it the same code is matched
    // by the interpreter.
    if (code)
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
}

struct Masks {
    pcre2_code *url = compile("(?i)\\b([a-z][a-z0-9+.-]*://[^\\s/?#@:'\"]*:)([^\\s/?#@'\"]+)@");
};

// Compiled at the first use, which C++ guards against concurrent callers: record masks before it
// takes m_lock, so several threads can arrive here together. The compiled pattern is only read
// while matching and is kept until the program ends.
const Masks &masks()
{
    static const Masks shared;
    return shared;
}

// Replaces every match, with a second attempt when the buffer was too small. The 64 spare bytes
// cover the usual growth: a one-letter password becomes three bullets of 3 bytes each, 8 bytes
// more, so seven such passwords fit with the closing NUL (57 bytes) and eight (65) need the second
// attempt.
std::string substitute(const pcre2_code *code, const std::string &subject, const char *replacement)
{
    if (!code)
        return subject;
    std::string out(subject.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Goes in as the buffer's capacity. It comes back as the length written without the NUL
        // or, through the OVERFLOW_LENGTH option, as the size needed with the NUL, which the
        // second attempt uses.
        PCRE2_SIZE length = out.size();
        int status = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                      reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                                      reinterpret_cast<PCRE2_UCHAR *>(out.data()), &length);
        // The status is the number of replacements; 0 is a success too, with the subject copied
        // unchanged.
        if (status >= 0) {
            out.resize(length);
            return out;
        }
        if (status != PCRE2_ERROR_NOMEMORY)
            break;
        out.resize(length);
    }
    // A text the matcher cannot handle is masked whole rather than kept in the clear.
    return "'\u2022\u2022\u2022'";
}

// The passwords of the URLs in `text`, as written.
std::vector<std::string> urlPasswords(const std::string &text)
{
    std::vector<std::string> found;
    const pcre2_code *code = masks().url;
    if (!code)
        return found;
    pcre2_match_data *match = pcre2_match_data_create_from_pattern(code, nullptr);
    PCRE2_SIZE from = 0;
    // Bounded by the text: each match moves past the last one.
    while (from < text.size() &&
           pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, match, nullptr) >= 3) {
        const PCRE2_SIZE *offsets = pcre2_get_ovector_pointer(match);
        found.push_back(text.substr(offsets[4], offsets[5] - offsets[4]));
        from = std::max<PCRE2_SIZE>(offsets[1], from + 1);
    }
    pcre2_match_data_free(match);
    return found;
}

// NULL reads as an empty string. The text is fetched before its size, because sqlite3_column_bytes
// then counts the bytes of that converted text; taking the size also keeps a text with a NUL
// inside whole.
std::string sqliteText(sqlite3_stmt *statement, int column)
{
    const unsigned char *value = sqlite3_column_text(statement, column);
    return value ? std::string(reinterpret_cast<const char *>(value),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                 : std::string();
}

// The type is asked first, since SQLite leaves it undefined after a conversion, and it is what
// tells a NULL from an empty text.
std::optional<std::string> optionalText(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqliteText(statement, column);
}

// A row whose id does not parse is still returned, under a random id. That id is not written back,
// so it changes at each read and finds no row when passed to a delete.
Uuid idOrRandom(sqlite3_stmt *statement, int column)
{
    if (auto parsed = Uuid::parse(sqliteText(statement, column)))
        return *parsed;
    return Uuid::random();
}

// Unlike idOrRandom, an unreadable id is not replaced: these columns are links, and a made-up one
// would point to nothing.
std::optional<Uuid> optionalId(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return Uuid::parse(sqliteText(statement, column));
}

std::optional<double> optionalReal(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(statement, column);
}

std::optional<std::int64_t> optionalInteger(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement, column);
}

// The numbers are positions in searchHistory's SELECT list, so the two must change together.
HistoryEntry readHistoryRow(sqlite3_stmt *row)
{
    HistoryEntry entry;
    entry.id = idOrRandom(row, 0);
    entry.connectionID = idOrRandom(row, 1);
    entry.connectionName = sqliteText(row, 2);
    entry.engine = sqliteText(row, 3);
    entry.database = sqliteText(row, 4);
    entry.statement = sqliteText(row, 5);
    entry.executedAt = fromSeconds(sqlite3_column_double(row, 6));
    entry.duration = optionalReal(row, 7);
    entry.rowCount = optionalInteger(row, 8);
    entry.error = optionalText(row, 9);
    entry.runs = sqlite3_column_type(row, 10) == SQLITE_NULL ? 1 : sqlite3_column_int64(row, 10);
    entry.savedQueryID = optionalId(row, 11);
    return entry;
}

// Reads by position in the SELECT list of savedQueries, where `database` comes last.
SavedQuery readSavedRow(sqlite3_stmt *row)
{
    SavedQuery query;
    query.id = idOrRandom(row, 0);
    query.folderID = optionalId(row, 1);
    query.name = sqliteText(row, 2);
    query.statement = sqliteText(row, 3);
    query.connectionID = optionalId(row, 4);
    query.engine = optionalText(row, 5);
    query.createdAt = fromSeconds(sqlite3_column_double(row, 6));
    query.updatedAt = fromSeconds(sqlite3_column_double(row, 7));
    query.database = optionalText(row, 8);
    return query;
}

// The order id, parent, name is both that of the SELECT in folders() and that of the struct's
// fields, which are filled by position.
SavedQueryFolder readFolderRow(sqlite3_stmt *row)
{
    return SavedQueryFolder{idOrRandom(row, 0), optionalId(row, 1), sqliteText(row, 2)};
}

} // namespace

// One prepared statement with its bindings; finalised when it goes.
struct QueryLibrary::Statement {
    sqlite3 *db;
    sqlite3_stmt *handle = nullptr;

    // A null database or a text that does not compile leaves `handle` null, and run() and rows()
    // then return false. That is how each operation fails in the ordinary way when the file could
    // not be opened, with no check of its own. Only the first statement in `sql` is compiled.
    Statement(sqlite3 *database, const std::string &sql, const std::vector<Value> &values) : db(database)
    {
        if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &handle, nullptr) != SQLITE_OK) {
            sqlite3_finalize(handle);
            handle = nullptr;
            return;
        }
        // SQLite numbers parameters from 1. The results of the binds are not looked at:
        // searchHistory passes two values even when its text has no ?2, and the extra bind is
        // refused without harm.
        int index = 1;
        for (const Value &value : values) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
            // `values` after the constructor.
            if (auto *string = std::get_if<std::string>(&value))
                sqlite3_bind_text(handle, index, string->data(), static_cast<int>(string->size()), SQLITE_TRANSIENT);
            else if (auto *real = std::get_if<double>(&value))
                sqlite3_bind_double(handle, index, *real);
            else if (auto *integer = std::get_if<std::int64_t>(&value))
                sqlite3_bind_int64(handle, index, *integer);
            else
                sqlite3_bind_null(handle, index);
            ++index;
        }
    }
    ~Statement() { sqlite3_finalize(handle); }
    // A copy would finalise the same handle twice.
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // For statements that return no rows: one that yields a row counts as failed. Changing nothing
    // is a success, so deleting an id that is not there returns true.
    bool run() { return handle && sqlite3_step(handle) == SQLITE_DONE; }

    // Steps every row through `read`; false when the statement failed.
    template <typename Read> bool rows(Read read)
    {
        if (!handle)
            return false;
        int status;
        while ((status = sqlite3_step(handle)) == SQLITE_ROW)
            read(handle);
        // Rows that came before an error have already gone through `read`, so after a false result
        // the caller has a partial list; the listing methods return the error in its place.
        return status == SQLITE_DONE;
    }
};

std::filesystem::path QueryLibrary::defaultFile()
{
    return AppPaths::supportFolder() / "queries.sqlite";
}

namespace {

// Why a whole file could not be opened, in the user's words: the file stays as it is.
std::string openFailureReason(int code, const std::filesystem::path &file)
{
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR. A code with no case gives an empty text, and the constructor then
    // shows SQLite's message alone.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "il file è occupato da un altro programma";
    case SQLITE_FULL: return "il disco è pieno";
    case SQLITE_IOERR: return "errore di lettura o scrittura sul disco";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: {
        struct stat status {};
        // Another owner is a cause the user can act on, so it is told apart from a plain refusal;
        // when stat itself fails the general wording is used.
        if (::stat(file.c_str(), &status) == 0 && status.st_uid != ::geteuid())
            return "il file è di un altro utente";
        return "permesso negato";
    }
    default: return {};
    }
}

} // namespace

// Ends with m_db open for writing, open for reading with m_readOnly set, or null. In the last two
// cases m_problem is set, and with a null m_db every later operation reports a failure. m_problem
// is also set when an unreadable file was replaced by a new one.
QueryLibrary::QueryLibrary(const std::filesystem::path &file)
{
    std::lock_guard guard(m_lock);
    (void)AppPaths::createFolder(file.parent_path()); // a folder that cannot be made fails the open below
    std::string failure;
    int code = SQLITE_OK;
    if (open(file, failure, code)) {
        // SQLite opens a file it may not write for reading without a word: say it here, before
        // a recording fails.
        if (sqlite3_db_readonly(m_db, "main") == 1) {
            m_readOnly = true;
            m_problem =
                "La cronologia delle query si apre solo in lettura: " + openFailureReason(SQLITE_READONLY, file) +
                ". Il file è rimasto com'è: la cronologia e le query salvate si leggono, ma non si "
                "registra né si salva nulla finché il programma non viene riaperto.";
        }
        return;
    }
    // SQLite usually hands back a connection even when opening fails, and open() has stored it: it
    // must be closed here, before the file is renamed or opened again. Closing a null one does
    // nothing.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    std::error_code ignored;
    // With no file there is nothing to read or to move aside, so the reason of the failed open is
    // the whole message, as when the folder could not be made.
    if (!std::filesystem::exists(file, ignored)) {
        m_problem = "La cronologia delle query non si apre: " + failure + ".";
        return;
    }
    // These two codes alone speak of the content of the file; they are the only way to the
    // renaming below.
    const int primary = code & 0xff;
    if (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT) {
        // Busy, full, I/O and permission failures say nothing against the file: it, its journal
        // and what another program committed in it stay untouched, read where that is possible.
        const std::string reason = openFailureReason(code, file);
        m_problem =
            "La cronologia delle query non si apre: " + (reason.empty() ? failure : reason + " (" + failure + ")") +
            ". Il file è rimasto com'è";
        std::string readOnlyFailure;
        int readOnlyCode = SQLITE_OK;
        // Only refusals of access are worth a second try without writing. After a busy, full or
        // I/O failure the library stays closed.
        const bool mayRead = primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN ||
                             primary == SQLITE_AUTH;
        if (mayRead && openReadOnly(file, readOnlyFailure, readOnlyCode)) {
            m_readOnly = true;
            *m_problem += ": la cronologia e le query salvate si leggono, ma non si registra né si salva nulla "
                          "finché il programma non viene riaperto.";
        } else {
            // openReadOnly leaves its connection in m_db also when it fails. If it was not tried,
            // m_db is already null.
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            *m_problem += ": finché il programma non viene riaperto non si registra né si legge nulla.";
        }
        return;
    }
    // A file that is not a database (or is damaged) is moved aside, with its journal, and a new
    // one started.
    const auto aside = file.string() + ".illeggibile-" + std::to_string(Timestamp::now().unixSeconds());
    std::error_code moved;
    // The time in the new name keeps files set aside earlier from being replaced, as in
    // "queries.sqlite.illeggibile-1700000000".
    std::filesystem::rename(file, aside, moved);
    if (moved) {
        m_problem =
            "La cronologia delle query non si apre (" + failure + ") e non si può spostare: " + moved.message() + ".";
        return;
    }
    // SQLite finds these two by the name of the database: left in place they would be taken for
    // the new file's, and the old file would lose the commits still in its log.
    for (const char *suffix : {"-wal", "-shm"})
        if (std::filesystem::exists(file.string() + suffix, ignored))
            std::filesystem::rename(file.string() + suffix, aside + suffix, ignored);
    std::string second;
    int secondCode = SQLITE_OK;
    if (open(file, second, secondCode)) {
        m_problem = "Il file della cronologia delle query era illeggibile (" + failure +
                    "): è stato messo da parte come «" + std::filesystem::path(aside).filename().string() +
                    "» e ne è stato iniziato uno nuovo.";
    } else {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        m_problem = "La cronologia delle query non si apre: " + second + ".";
    }
}

// Creates, upgrades and masks nothing, so the file is read as it stands. m_db is set before the
// checks, and after a false result the caller has to close it.
bool QueryLibrary::openReadOnly(const std::filesystem::path &file, std::string &failure, int &code)
{
    sqlite3 *db = nullptr;
    code = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    m_db = db;
    ++m_opened;
    if (code != SQLITE_OK) {
        failure = db ? sqlite3_errmsg(db) : "memoria esaurita";
        return false;
    }
    sqlite3_busy_timeout(m_db, busyMilliseconds);
    // Only a file that holds the tables is worth reading.
    if (sqlite3_exec(m_db, "SELECT count(*) FROM history; SELECT count(*) FROM saved", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        code = sqlite3_extended_errcode(m_db);
        failure = sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

// Takes no lock: no other thread may still be using the library. A null m_db is accepted.
QueryLibrary::~QueryLibrary()
{
    sqlite3_close_v2(m_db);
}

bool QueryLibrary::open(const std::filesystem::path &file, std::string &failure, int &code)
{
    sqlite3 *db = nullptr;
    // Saved queries are the user's data: owner-only whatever the umask, like every file of it.
    AppPaths::keepOwnerOnly(file);
    int status =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    m_db = db;
    ++m_opened;
    code = status;
    if (status != SQLITE_OK) {
        failure = db ? sqlite3_errmsg(db) : "memoria esaurita";
        return false;
    }
    sqlite3_busy_timeout(m_db, busyMilliseconds);
    // In WAL mode a commit survives the program being killed without a sync per statement.
    sqlite3_exec(m_db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    // Searches read the whole history: mapped pages spare a copy per page.
    sqlite3_exec(m_db, "PRAGMA mmap_size = 268435456", nullptr, nullptr, nullptr);
    // sqlite3_open_v2 does not read the content, so a file that is not a database shows itself
    // here, at the first statement whose result counts. The code taken from it is what makes the
    // constructor move the file aside.
    if (sqlite3_exec(m_db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        code = sqlite3_extended_errcode(m_db);
        failure = sqlite3_errmsg(m_db);
        return false;
    }
    // Version 0 files were written before saved queries had a database column.
    std::int64_t version = 0;
    // A new file also reads 0. It goes through the steps below with no rows to mask and the column
    // already there, and is only given its version.
    Statement(m_db, "PRAGMA user_version", {}).rows([&](sqlite3_stmt *row) { version = sqlite3_column_int64(row, 0); });
    // A masking that could not write every row is done again at the next open.
    const bool masked = version >= 2 || maskStoredSecrets();
    if (version < schemaVersion && masked) {
        bool hasDatabase = false;
        // ALTER TABLE in SQLite has no "if not exists" for a column, so the names are looked up
        // first; table_info gives the name in its column 1.
        Statement(m_db, "PRAGMA table_info(saved)", {}).rows([&](sqlite3_stmt *row) {
            if (sqliteText(row, 1) == "database")
                hasDatabase = true;
        });
        if (!hasDatabase &&
            sqlite3_exec(m_db, "ALTER TABLE saved ADD COLUMN database TEXT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            code = sqlite3_extended_errcode(m_db);
            failure = sqlite3_errmsg(m_db);
            return false;
        }
        sqlite3_exec(m_db, ("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str(), nullptr, nullptr,
                     nullptr);
    }
    return true;
}

// Reads the last error of the connection, so it has to be called with m_lock held and before
// another call on m_db replaces that error.
Status QueryLibrary::failure(const std::string &what) const
{
    if (m_readOnly && m_db && (sqlite3_errcode(m_db) & 0xff) == SQLITE_READONLY)
        return unexpected(Error(what, "La cronologia è aperta in sola lettura: il suo file non si può scrivere."));
    std::string reason = m_db ? sqlite3_errmsg(m_db) : "il file non è aperto";
    return unexpected(Error(what, "SQLite: " + reason + "."));
}

void QueryLibrary::setChangeHandler(ChangeHandler handler)
{
    // Waits for a handler that is running, so once this returns the old one is neither running nor
    // called again. An empty handler turns the notices off.
    std::lock_guard guard(m_handlerLock);
    m_handler = std::move(handler);
}

// Callers release m_lock first, so a handler that reads the library again does not wait for a lock
// its own caller holds.
void QueryLibrary::notify(Change change)
{
    // Called under its own lock, so that a handler cleared by its owner is never called after.
    std::lock_guard guard(m_handlerLock);
    if (m_handler)
        m_handler(change);
}

// Gives the message of the constructor once; later calls return nothing, though m_problem itself
// is kept.
std::optional<std::string> QueryLibrary::takeProblem()
{
    std::lock_guard guard(m_lock);
    if (!m_problem || m_problemReported)
        return std::nullopt;
    m_problemReported = true;
    return m_problem;
}

std::string QueryLibrary::redact(const std::string &text)
{
    // Password literals from the tokens, in every reading an engine may give the text; then the
    // passwords of URLs anywhere, comments included.
    return substitute(masks().url, maskPasswordsInAnyReading(text).text, "$1\u2022\u2022\u2022@");
}

bool QueryLibrary::maskStoredSecrets()
{
    // Rows kept by an earlier version may hold a secret in a form it did not mask: masked again
    // once, in one transaction (a row that does not change is not written).
    struct Row {
        std::string id, statement;
        std::optional<std::string> error;
    };
    // All rows are read before the first UPDATE, so that no table is changed while a SELECT is
    // still walking it.
    std::vector<Row> history, saved;
    Statement(m_db, "SELECT id, statement, error FROM history", {}).rows([&](sqlite3_stmt *row) {
        history.push_back({sqliteText(row, 0), sqliteText(row, 1), optionalText(row, 2)});
    });
    Statement(m_db, "SELECT id, statement FROM saved", {}).rows([&](sqlite3_stmt *row) {
        saved.push_back({sqliteText(row, 0), sqliteText(row, 1), std::nullopt});
    });
    // The old texts must not stay behind in the file's free space, nor in its write-ahead log.
    sqlite3_exec(m_db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
    bool written = sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const Row &row : history) {
        const std::string statement = redact(row.statement);
        // Gets the statement as stored, not the masked one: the secrets to look for in the message
        // are taken from it.
        const std::optional<std::string> error =
            row.error ? std::optional<std::string>(redactMessage(row.statement, *row.error)) : std::nullopt;
        if (statement != row.statement || error != row.error)
            written = Statement(m_db, "UPDATE history SET statement = ?, error = ? WHERE id = ?",
                                {statement, text(error), row.id})
                          .run() &&
                      written;
    }
    for (const Row &row : saved)
        if (const std::string statement = redact(row.statement); statement != row.statement)
            written =
                Statement(m_db, "UPDATE saved SET statement = ? WHERE id = ?", {statement, row.id}).run() && written;
    // One failed update rolls back them all, and the result is true only after a COMMIT that
    // succeeded; otherwise open() leaves the version as it was and the masking is tried again.
    written = sqlite3_exec(m_db, written ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && written;
    // Has to follow the COMMIT: it copies the log into the file and cuts the log to zero length,
    // taking the old pages away.
    sqlite3_exec(m_db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_exec(m_db, "PRAGMA secure_delete = OFF", nullptr, nullptr, nullptr);
    return written;
}

std::string QueryLibrary::redactMessage(const std::string &statement, const std::string &message)
{
    // The server may quote the statement in its message, password literal included, cut where
    // the masking rule no longer sees its keyword: every password of the statement is masked
    // wherever it appears in the message.
    std::string masked = message;
    const std::string bullets = "\u2022\u2022\u2022";
    std::vector<std::string> secrets = maskPasswordsInAnyReading(statement).secrets;
    for (std::string &password : urlPasswords(statement))
        secrets.push_back(std::move(password));
    // An empty secret is skipped, as it would be found at every position. The search goes on after
    // the 9 bytes of the bullets, so replaced text is not searched again: in "near 'xyz'" the
    // secret "xyz" is at 6 and the next search starts at 15.
    for (const std::string &secret : secrets)
        for (std::size_t at = masked.find(secret); !secret.empty() && at != std::string::npos;
             at = masked.find(secret, at + bullets.size()))
            masked.replace(at, secret.size(), bullets);
    return redact(masked);
}

// Stores a run as a new row, or adds it to the connection's newest row when it repeats that one.
// The masking comes before the lock, because it does not touch the database.
Status QueryLibrary::record(const HistoryRecording &run)
{
    const std::string statement = redact(trimStatement(run.statement));
    const std::optional<std::string> error =
        run.error ? std::optional<std::string>(redactMessage(run.statement, *run.error)) : std::nullopt;
    // Nothing to record, or too long to keep: this counts as a success and sends no notice. The
    // size is that of the masked text.
    if (statement.empty() || statement.size() > maxStatementBytes)
        return {};
    Status result;
    {
        std::lock_guard guard(m_lock);
        std::optional<std::string> newestId;
        std::string newestStatement;
        std::optional<std::string> newestError;
        Statement(m_db,
                  "SELECT id, statement, error FROM history WHERE connection_id = ? ORDER BY executed_at DESC LIMIT 1",
                  {run.connectionID.text()})
            .rows([&](sqlite3_stmt *row) {
                newestId = sqliteText(row, 0);
                newestStatement = sqliteText(row, 1);
                newestError = optionalText(row, 2);
            });
        const Value duration = run.duration ? Value(*run.duration) : Value();
        const Value rowCount = run.rowCount ? Value(*run.rowCount) : Value();
        bool stored;
        // A repeat has the same masked text and the same outcome, failed or not; the error
        // messages may differ, and the latest is kept. Two successful runs of SELECT 1 leave one
        // row with runs = 2, a failed one then starts a second row, and the next success a third,
        // because only the newest row is compared.
        if (newestId && newestStatement == statement && newestError.has_value() == error.has_value()) {
            // The coalesce keeps an existing link to a saved query when this run does not come
            // from one.
            stored =
                Statement(
                    m_db,
                    "UPDATE history SET executed_at = ?, duration = ?, row_count = ?, error = ?, runs = runs + 1,\n"
                    "    saved_id = coalesce(?, saved_id) WHERE id = ?",
                    {seconds(run.executedAt), duration, rowCount, text(error), uuid(run.savedQueryID), *newestId})
                    .run();
        } else {
            stored =
                Statement(m_db,
                          "INSERT INTO history (id, connection_id, connection_name, engine, database, statement,\n"
                          "    executed_at, duration, row_count, error, runs, saved_id)\n"
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                          {Uuid::random().text(), run.connectionID.text(), run.connectionName, run.engine, run.database,
                           statement, seconds(run.executedAt), duration, rowCount, text(error), uuid(run.savedQueryID)})
                    .run();
        }
        if (!stored)
            result = failure("La query eseguita non è stata registrata nella cronologia.");
        else if (++m_insertsSincePrune >= recordingsPerPrune) {
            // Runs added to an existing row were counted too. A prune that fails is reported to
            // the caller although the run itself has been stored.
            m_insertsSincePrune = 0;
            result = prune(run.executedAt);
        }
    }
    notify(Change::history);
    return result;
}

// Drops rows older than keptSeconds, then those beyond the newest keptRows; the second delete runs
// even if the first failed. SQLite accepts OFFSET only after a LIMIT, and -1 means none: with 5
// rows and 3 to keep, the subquery skips the 3 newest and returns the other 2. Called with m_lock
// held.
Status QueryLibrary::prune(Timestamp now)
{
    bool pruned = Statement(m_db, "DELETE FROM history WHERE executed_at < ?", {seconds(now) - keptSeconds}).run();
    pruned =
        Statement(
            m_db,
            "DELETE FROM history WHERE id IN (\n    SELECT id FROM history ORDER BY executed_at DESC LIMIT -1 OFFSET " +
                std::to_string(keptRows) + "\n)",
            {})
            .run() &&
        pruned;
    if (!pruned)
        return failure("La cronologia delle query non è stata sfoltita.");
    return {};
}

Result<std::vector<HistoryEntry>> QueryLibrary::searchHistory(const std::optional<Uuid> &connection,
                                                              const std::string &text, int limit)
{
    std::string sql = "SELECT id, connection_id, connection_name, engine, database, statement, executed_at, duration, "
                      "row_count, error, runs, saved_id FROM history";
    std::vector<std::string> conditions;
    // ?1 the text pattern, ?2 the connection; a value whose parameter is not in the text is unused.
    std::vector<Value> values(2);
    if (connection) {
        conditions.push_back("connection_id = ?2");
        values[1] = connection->text();
    }
    // A text that trims to nothing adds no condition, so the newest rows are listed.
    const std::string needle = trimStatement(text);
    if (!needle.empty()) {
        // LIKE folds ASCII letters as lower() does, without copying every row; the text's own
        // wildcards are escaped so that they match themselves.
        std::string pattern = "%";
        // The backslash is escaped as well, being the escape character itself: "50%_a" becomes
        // "%50\%\_a%" and finds only texts that contain exactly those characters, apart from
        // letter case.
        for (char c : needle) {
            if (c == '%' || c == '_' || c == '\\')
                pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        conditions.push_back("(statement LIKE ?1 ESCAPE '\\' OR database LIKE ?1 ESCAPE '\\')");
        values[0] = pattern;
    }
    for (std::size_t index = 0; index < conditions.size(); ++index)
        sql += (index == 0 ? " WHERE " : " AND ") + conditions[index];
    // With a text the rows are read in file order and only the matches sorted, which beats walking
    // the time index to every row; without one the index gives the newest rows directly.
    sql += needle.empty() ? " ORDER BY executed_at DESC LIMIT " : " ORDER BY +executed_at DESC LIMIT ";
    // The plus makes the sort key an expression, which SQLite does not match to the time index. A
    // negative limit means no limit to SQLite.
    sql += std::to_string(limit);
    std::lock_guard guard(m_lock);
    std::vector<HistoryEntry> entries;
    if (!Statement(m_db, sql, values).rows([&](sqlite3_stmt *row) { entries.push_back(readHistoryRow(row)); }))
        return unexpected(failure("La cronologia delle query non si legge.").error());
    return entries;
}

Status QueryLibrary::deleteHistoryEntry(const Uuid &id)
{
    Status result;
    {
        std::lock_guard guard(m_lock);
        if (!Statement(m_db, "DELETE FROM history WHERE id = ?", {id.text()}).run())
            result = failure("La voce non è stata tolta dalla cronologia.");
    }
    notify(Change::history);
    return result;
}

Status QueryLibrary::clearHistory(const std::optional<Uuid> &connection)
{
    Status result;
    {
        std::lock_guard guard(m_lock);
        bool done = connection
                        ? Statement(m_db, "DELETE FROM history WHERE connection_id = ?", {connection->text()}).run()
                        : Statement(m_db, "DELETE FROM history", {}).run();
        if (!done)
            result = failure("La cronologia delle query non è stata svuotata.");
    }
    notify(Change::history);
    return result;
}

// Only the connection's id changes: the rows keep their times, so they mix with those `to` already
// has, and they keep the connection name they were recorded with.
Status QueryLibrary::moveHistory(const Uuid &from, const Uuid &to)
{
    Status result;
    {
        std::lock_guard guard(m_lock);
        if (!Statement(m_db, "UPDATE history SET connection_id = ? WHERE connection_id = ?", {to.text(), from.text()})
                 .run())
            result = failure("La cronologia della connessione non è stata spostata.");
    }
    notify(Change::history);
    return result;
}

std::optional<QueryLibrary::ChangeStamp> QueryLibrary::changeStamp()
{
    std::lock_guard guard(m_lock);
    if (!m_db)
        return std::nullopt;
    // data_version moves with commits of other connections only; this one's own count the rest.
    std::optional<std::int64_t> version;
    if (!Statement(m_db, "PRAGMA data_version", {}).rows([&](sqlite3_stmt *row) {
            version = sqlite3_column_int64(row, 0);
        }) ||
        !version)
        return std::nullopt;
    // Two equal stamps mean that neither this connection nor another has changed the file in
    // between. An insert made here raises the second number and leaves the third; a commit from
    // another program does the opposite. Both are meaningful only within one connection, so
    // m_opened goes with them.
    return ChangeStamp{m_opened, sqlite3_total_changes64(m_db), *version};
}

Result<std::vector<SavedQueryFolder>> QueryLibrary::folders()
{
    std::lock_guard guard(m_lock);
    std::vector<SavedQueryFolder> list;
    if (!Statement(m_db, "SELECT id, parent_id, name FROM folders ORDER BY name COLLATE NOCASE", {})
             .rows([&](sqlite3_stmt *row) { list.push_back(readFolderRow(row)); }))
        return unexpected(failure("Le cartelle delle query salvate non si leggono.").error());
    return list;
}

Result<std::vector<SavedQuery>> QueryLibrary::savedQueries()
{
    std::lock_guard guard(m_lock);
    std::vector<SavedQuery> list;
    // NOCASE folds only ASCII letters: "b" sorts between "A" and "C", while a name that starts
    // with an accented letter comes after "z".
    if (!Statement(m_db,
                   "SELECT id, folder_id, name, statement, connection_id, engine, created_at, updated_at, database "
                   "FROM saved ORDER BY name COLLATE NOCASE",
                   {})
             .rows([&](sqlite3_stmt *row) { list.push_back(readSavedRow(row)); }))
        return unexpected(failure("Le query salvate non si leggono.").error());
    return list;
}

Status QueryLibrary::save(const SavedQuery &query)
{
    // In the form record gives to history rows, trimmed and masked, or the comparison below would
    // not find them. The saved row itself keeps the text untrimmed.
    const std::string masked = redact(trimStatement(query.statement));
    Status result;
    {
        std::lock_guard guard(m_lock);
        // Bound twice in the UPDATE, as is `database`: an absent value makes its "? IS NULL" true,
        // and rows of any connection or database are then linked.
        const Value connection = uuid(query.connectionID);
        const Value database = text(query.database);
        // Linking is a convenience: the save itself is what must not be lost.
        (void)Statement(m_db,
                        "UPDATE history SET saved_id = ? WHERE statement = ? AND saved_id IS NULL\n"
                        "    AND (? IS NULL OR connection_id = ?) AND (? IS NULL OR database = ?)",
                        {query.id.text(), masked, connection, connection, database, database})
            .run();
        // Saving an existing id rewrites the row except for created_at, which is left out of the
        // SET list so that the first date stays.
        if (!Statement(m_db,
                       "INSERT INTO saved (id, folder_id, name, statement, connection_id, engine, created_at, "
                       "updated_at, database)\n"
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
                       "ON CONFLICT(id) DO UPDATE SET folder_id = excluded.folder_id, name = excluded.name,\n"
                       "    statement = excluded.statement, connection_id = excluded.connection_id,\n"
                       "    engine = excluded.engine, updated_at = excluded.updated_at, database = excluded.database",
                       {query.id.text(), uuid(query.folderID), query.name, redact(query.statement), connection,
                        text(query.engine), seconds(query.createdAt), seconds(query.updatedAt), database})
                 .run())
            result = failure("La query non è stata salvata.");
    }
    notify(Change::library);
    return result;
}

Status QueryLibrary::deleteSavedQuery(const Uuid &id)
{
    Status result;
    {
        std::lock_guard guard(m_lock);
        bool done = Statement(m_db, "DELETE FROM saved WHERE id = ?", {id.text()}).run();
        // The history rows stay and only lose their link. This runs even if the delete failed, and
        // either failure is reported.
        done = Statement(m_db, "UPDATE history SET saved_id = NULL WHERE saved_id = ?", {id.text()}).run() && done;
        if (!done)
            result = failure("La query salvata non è stata eliminata.");
    }
    notify(Change::library);
    return result;
}

Status QueryLibrary::saveFolder(const SavedQueryFolder &folder)
{
    Status result;
    {
        std::lock_guard guard(m_lock);
        // The values go in by position, in the order of the columns in the schema.
        if (!Statement(m_db,
                       "INSERT INTO folders VALUES (?, ?, ?)\n"
                       "ON CONFLICT(id) DO UPDATE SET parent_id = excluded.parent_id, name = excluded.name",
                       {folder.id.text(), uuid(folder.parentID), folder.name})
                 .run())
            result = failure("La cartella non è stata salvata.");
    }
    notify(Change::library);
    return result;
}

// Removes the folder but not its contents, which move up one level: if B is in A and holds C, then
// C and the queries of B end up in A.
Status QueryLibrary::deleteFolder(const Uuid &id)
{
    Status result;
    {
        std::lock_guard guard(m_lock);
        // Stays empty for a folder at the top, and is then bound as NULL, which puts the contents
        // at the top too.
        Value parent;
        bool done =
            Statement(m_db, "SELECT parent_id FROM folders WHERE id = ?", {id.text()}).rows([&](sqlite3_stmt *row) {
                if (std::holds_alternative<std::monostate>(parent) && sqlite3_column_type(row, 0) != SQLITE_NULL)
                    parent = sqliteText(row, 0);
            });
        // Inside one transaction: a crash never leaves children pointing at a deleted folder.
        done = done && sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (done) {
            // Each step runs only if the one before it succeeded, so the folder is deleted only
            // once nothing refers to it.
            done = Statement(m_db, "UPDATE saved SET folder_id = ? WHERE folder_id = ?", {parent, id.text()}).run() &&
                   Statement(m_db, "UPDATE folders SET parent_id = ? WHERE parent_id = ?", {parent, id.text()}).run() &&
                   Statement(m_db, "DELETE FROM folders WHERE id = ?", {id.text()}).run();
            // A ROLLBACK that succeeds must not pass for a success, hence the final `&& done`.
            done = sqlite3_exec(m_db, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && done;
        }
        if (!done) {
            result = failure("La cartella non è stata eliminata.");
            // A COMMIT that fails, for instance on a busy file, can leave the transaction open,
            // and the next BEGIN would then be refused. When none is open this fails without
            // effect.
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    notify(Change::library);
    return result;
}

} // namespace pelmar
