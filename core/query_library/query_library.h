// QueryLibrary: the history of statements run on saved connections and the saved queries in
// their folders, in the SQLite file "queries.sqlite" of the support folder. The file is opened in
// WAL mode with a busy timeout, so several windows and processes can record at once. Every write
// says whether it was stored; a file that is not a database is moved aside and a new one started,
// which takeProblem() tells once. All calls are serialised by the store's lock and may come from
// any thread; the change handler runs on the calling thread after the lock is released (it should
// only hand the news on, and must not set the handler itself).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/query_library/query_records.h"

struct sqlite3;

namespace pelmar {

// What a query-tab run hands to the history.
struct HistoryRecording {
    std::string statement;
    Uuid connectionID;
    std::string connectionName;
    std::string engine; // raw engine value
    std::string database;
    std::optional<double> duration; // seconds
    std::optional<std::int64_t> rowCount;
    std::optional<std::string> error; // none: the run succeeded
    std::optional<Uuid> savedQueryID;
    Timestamp executedAt = Timestamp::now();
};

class QueryLibrary {
public:
    enum class Change { history, library };
    using ChangeHandler = std::function<void(Change)>;

    static constexpr std::size_t maxStatementBytes = 262144;
    // 1: saved queries have a database column; 2: rows written before every engine's secrets
    // were masked have been masked.
    static constexpr int schemaVersion = 2;
    static constexpr std::int64_t keptRows = 20000;
    static constexpr double keptSeconds = 31536000.0;
    static constexpr int recordingsPerPrune = 200;

    // "queries.sqlite" in the support folder.
    static std::filesystem::path defaultFile();

    // Creates the folder (0700) and opens or creates the file; never fails (see takeProblem()).
    explicit QueryLibrary(const std::filesystem::path &file);
    ~QueryLibrary();
    QueryLibrary(const QueryLibrary &) = delete;
    QueryLibrary &operator=(const QueryLibrary &) = delete;

    void setChangeHandler(ChangeHandler handler);

    // Passwords replaced by "•••": those the SQL tokens of any reading show (maskPasswordsInAnyReading)
    // and those of URLs anywhere in the text.
    static std::string redact(const std::string &text);
    // A server's message about `statement` with the statement's passwords masked wherever it
    // quotes them, then redact()ed.
    static std::string redactMessage(const std::string &statement, const std::string &message);

    // Records one run: trimmed and masked, skipped (with success) when empty or larger than
    // maxStatementBytes; folds into the connection's newest row when the statement and the
    // outcome are the same.
    Status record(const HistoryRecording &run);
    // Newest first; `limit` < 0 means no limit; an empty (or blank) text does not filter.
    Result<std::vector<HistoryEntry>> searchHistory(const std::optional<Uuid> &connection, const std::string &text,
                                                    int limit);
    Status deleteHistoryEntry(const Uuid &id);
    Status clearHistory(const std::optional<Uuid> &connection);
    Status moveHistory(const Uuid &from, const Uuid &to);

    Result<std::vector<SavedQueryFolder>> folders();
    Result<std::vector<SavedQuery>> savedQueries();
    // Upsert by id (keeping the first created_at); links unlinked history rows of its statement.
    Status save(const SavedQuery &query);
    Status deleteSavedQuery(const Uuid &id);
    Status saveFolder(const SavedQueryFolder &folder);
    // Its saved queries and sub-folders move up to its parent.
    Status deleteFolder(const Uuid &id);

    // The Italian text of a problem with the file itself (moved aside, not opened), handed out once.
    std::optional<std::string> takeProblem();

    // Differs from an earlier stamp whenever the file may have changed since (a write here or by
    // another process, or the file opened again): a reader may keep what it read under an equal
    // stamp. None when the file cannot be asked.
    struct ChangeStamp {
        std::uint64_t opened = 0;
        std::int64_t ownChanges = 0;
        std::int64_t dataVersion = 0;
        bool operator==(const ChangeStamp &) const = default;
    };
    std::optional<ChangeStamp> changeStamp();

private:
    // Masks the secrets of rows an earlier version stored (once, when the file's version is
    // older); false when a row could not be written.
    bool maskStoredSecrets();
    struct Statement;
    // Opens (creating) and readies the file; `code` is SQLite's extended code of a failure.
    bool open(const std::filesystem::path &file, std::string &failure, int &code);         // under m_lock
    bool openReadOnly(const std::filesystem::path &file, std::string &failure, int &code); // under m_lock
    Status prune(Timestamp now);                                                           // under m_lock
    Status failure(const std::string &what) const;                                         // under m_lock
    void notify(Change change);

    std::mutex m_lock;
    sqlite3 *m_db = nullptr;
    int m_insertsSincePrune = 0;
    std::uint64_t m_opened = 0;
    std::optional<std::string> m_problem;
    bool m_problemReported = false;
    // Opened for reading only: the file could not be written (another owner, a read-only disk).
    bool m_readOnly = false;
    std::mutex m_handlerLock;
    ChangeHandler m_handler;
};

} // namespace pelmar
