// DuckDBExecutor: SQL on a DuckDB database file through DuckDB's command-line program, started
// once per statement: the statement goes to its standard input, the rows come back as JSON on
// its standard output. Runs on one file are serialised, one program at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "drivers/remote/sql_executor.h"

namespace pelmar {

class ProcessCancel;

class DuckDBExecutor final : public SQLExecutor {
public:
    // Fails when no duckdb program is found.
    static SessionResult<std::shared_ptr<DuckDBExecutor>> open(std::string path, bool readOnly);

    // The first executable of: $PELMAR_DUCKDB, duckdb beside this program, Homebrew's Linux
    // prefix, /usr/local/bin, ~/.duckdb/cli/latest, ~/.local/bin.
    static std::optional<std::string> locateProgram();

    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The program's JSON array is read as it writes it: its rows are handed on in batches, so
    // that an answer of any size passes through bounded memory.
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override;
    // The program opens the file read-only for this one statement.
    SessionResult<QueryResult> executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows) override;
    // The stop ends this statement's own program alone; asked while the statement waits for the
    // file, no program is started.
    SessionResult<QueryResult> executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                StatementStop &stop) override;
    SessionResult<QueryResult> executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop) override;
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next,
                                          const StatementCheck &verify) override;
    std::string serverVersion() override;
    TransactionSupport transactionSupport() const override { return TransactionSupport::atomic; }
    void cancel() override;

    const std::string &tool() const { return m_tool; }
    const std::string &path() const { return m_path; }

    // The program's JSON array of objects as a result: columns in the order of the first
    // object's keys, at most `maxRows` rows (truncated when more came).
    // `names`: the columns of the rows before, for a later batch of a streamed answer.
    static SessionResult<QueryResult> parseOutput(std::string_view output, std::string_view statement,
                                                  std::optional<std::size_t> maxRows,
                                                  const std::vector<std::string> *names = nullptr);
    // Whether the statement is one whose empty answer still has columns (SELECT, SHOW, PRAGMA...).
    // Why the program ended by a signal that no stop of ours sent.
    static std::string signalEndText(int signal);
    static bool returnsRows(std::string_view sql);
    // The 1-based number of the first line the program would take for one of its own dot-commands
    // (a line starting with "." outside string literals and quoted names); absent when none.
    static std::optional<std::size_t> dotCommandLine(std::string_view input);
    // The last component of the path without its extension.
    static std::string databaseName(std::string_view path);

    // The database file and its write-ahead log (the file's path followed by ".wal") copied to
    // `to` and `to` + ".wal" while no program writes them: runs of this program on the file wait,
    // and the file's shared lock, which a writing duckdb program holds alone, is kept throughout,
    // waiting up to `wait` for such a program to end. `to` is created or emptied; a file at `to` +
    // ".wal" makes the copy fail.
    static Status copyDatabase(const std::string &from, const std::string &to,
                               std::chrono::milliseconds wait = std::chrono::seconds(5));
    // A copy made by copyDatabase written over the database file `to`, under the file's exclusive
    // lock (no program has the database open meanwhile): the file's own write-ahead log goes, the
    // copy's comes along when it has one.
    static Status replaceDatabase(const std::string &copy, const std::string &to,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5));

    DuckDBExecutor(std::string tool, std::string path, bool readOnly);

private:
    // `signalled` is set when a signal ended the program (a stop, or the program killed or
    // crashed); `stop` reaches this run's program.
    // `standardOutput`, when given, takes the program's output as it comes (and the text
    // returned is empty); false from it ends the program.
    SessionResult<std::string> run(const std::vector<std::string> &arguments, std::optional<std::string> input,
                                   bool *signalled = nullptr, StatementStop *stop = nullptr,
                                   std::function<bool(std::string_view)> standardOutput = {});
    // What execute() makes of a whole answer's rows: the columns of an empty one (from DESCRIBE),
    // a write's count.
    SessionResult<QueryResult> completed(QueryResult result, std::string_view sql, bool readOnly);
    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows, bool readOnly,
                                       StatementStop *stop = nullptr);
    // `readOnly`: the file is opened read-only for this run, whatever the executor's own setting.
    std::vector<std::string> fileArguments(std::vector<std::string> mode, bool readOnly = false) const;

    const std::string m_tool;
    const std::string m_path;
    const bool m_readOnly;
    const std::shared_ptr<std::mutex> m_fileLock;
    std::mutex m_runningLock;
    std::shared_ptr<ProcessCancel> m_running;
};

} // namespace pelmar
