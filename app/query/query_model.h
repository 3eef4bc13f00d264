// QueryModel: the state of one query tab and the pipeline that runs its SQL. It chooses the
// statements (the selection, else the statement under the caret), asks for named parameters,
// refuses writes on a read-only connection, sends writes through the window's write guard (every
// dangerous statement of a script is named in the question), then runs the statements one at a
// time on the query session off the GUI thread under the row cap (a run waits its turn while
// another tab of the window runs on that session), and publishes the result sets as grid models
// that fill while their rows arrive, the message lines, a summary and the range of the text to
// mark after a failure.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/grid/result_grid_model.h"
#include "app/sql_workspace/statement_queue.h"
#include "app/workspace/safety_copies.h"
#include "core/base/uuid.h"
#include "core/safety/server_change.h"
#include "core/session/sql_session.h"
#include "core/sqltext/sql_parameters.h"
#include "core/sqltext/sql_splitter.h"

namespace pelmar {
class QueryLibrary;
class SettingsStore;
} // namespace pelmar

namespace pelmar::app {

class ResultEditor;
class SQLWorkspaceModel;
class WriteGuard;

// What a query tab uses of its window: the query session, the write guard, the settings (the row
// cap), the catalogue reload after a statement that changes the schema, and the SQL workspace
// that result editors apply through (none: results stay read-only).
struct QueryContext {
    std::shared_ptr<SQLSession> session;
    WriteGuard *guard = nullptr;
    const SettingsStore *settings = nullptr;
    // Reloads the catalogue and then calls `done`; the run ends only after it.
    std::function<void(std::function<void()> done)> reloadObjects;
    SQLWorkspaceModel *workspace = nullptr;
    // The browsing session: the row counts and safety copies of the write gate run there, so the
    // query session is not used by the gate. Without one the query session serves.
    std::shared_ptr<SQLSession> browser{};
    // The schema unqualified names resolve to; absent on engines without schemas.
    std::function<std::optional<std::string>()> currentSchema{};
    // Where safety copies go; absent: the support folder's "Copie di sicurezza".
    std::optional<std::filesystem::path> safetyFolder{};
    // The query history every executed statement is recorded in; absent: nothing is recorded.
    std::shared_ptr<QueryLibrary> library{};
    // The database the statements run in, as the window shows it.
    std::function<std::string()> currentDatabase{};
    // The turns of the query tabs that share the session; absent: runs go to the session at once.
    std::shared_ptr<StatementQueue> queue{};
};

class QueryModel : public QObject {
    Q_OBJECT
public:
    struct Message {
        enum class Kind { info, notice, error };
        Uuid id = Uuid::random();
        Kind kind = Kind::info;
        QString text;
        // The statement the line belongs to; absent for lines about the whole run.
        std::optional<QString> statement;
    };
    using Statement = SQLSplitter::Statement;

    QueryModel(QueryContext context, QString title, QString text, QObject *parent = nullptr);
    ~QueryModel() override;

    const QueryContext &context() const { return m_context; }
    const QString &title() const { return m_title; }
    void setTitle(const QString &title);

    const QString &text() const { return m_text; }
    // The editor's content as typed.
    void setEditorText(const QString &text);
    // One edit of the editor's content: `removed` units at `position` became `inserted`. False
    // (nothing changed) when the range lies outside the text: the caller then sets the whole text.
    bool editText(qsizetype position, qsizetype removed, const QString &inserted);
    // Puts `text` at the selection (appends it when the selection lies beyond the end) and leaves
    // the caret after it.
    void insertText(const QString &text);
    UTF16Range selectedRange() const { return m_selectedRange; }
    void setSelectedRange(UTF16Range range);
    // The saved query this tab shows (opened from the library or saved as one).
    const std::optional<Uuid> &savedQueryID() const { return m_savedQueryID; }
    void setSavedQueryID(std::optional<Uuid> id)
    {
        if (id == m_savedQueryID)
            return;
        m_savedQueryID = id;
        emit savedQueryChanged();
    }
    // Writes the text into the saved query; false when the tab has none or it no longer exists.
    bool updateSavedQuery();
    // Hands one executed statement to the history in the background, unless the connection keeps
    // no history. `result` is absent and `error` present for a failure.
    void recordHistory(const QString &statement, const QueryResult *result, const std::optional<QString> &error);
    // The text differs from the one last run or saved and holds more than blanks.
    bool hasUnsavedChanges() const;
    // The current text counts as saved (after it was stored in the query library or a file).
    void keepText();
    // A file's text read for this tab: shown here, named after the file, when the tab holds only
    // blanks; otherwise in a new tab of the workspace beside it, so that nothing typed here is
    // replaced. True when it went to a new tab.
    bool openFileText(const QString &name, const QString &text);

    const std::vector<std::unique_ptr<ResultGridModel>> &results() const { return m_results; }
    int selectedResult() const { return m_selectedResult; }
    // The editor of a result read from one table with a key; none while undecided or read-only.
    ResultEditor *resultEditor(int index) const;
    // Staged result edits: the rows edited over every result.
    int pendingEdits() const;
    // Drops the staged edits of every result.
    void discardPendingEdits();
    void setSelectedResult(int index);
    // The line of a statement the user stopped while it ran.
    static QString stoppedText();
    const std::vector<Message> &messages() const { return m_messages; }
    // From the moment a run is asked for (also while the server plans its writes) to its end.
    bool isRunning() const { return m_running || m_planning; }
    // The results are the running run's own, filling as their rows arrive (not the last run's).
    bool showsRunningResults() const { return m_run && m_run->published; }
    const std::optional<QDateTime> &startedAt() const { return m_startedAt; }
    const std::optional<QString> &lastSummary() const { return m_lastSummary; }
    const std::optional<UTF16Range> &errorRange() const { return m_errorRange; }
    void setNoticeForNextRun(std::optional<QString> notice) { m_noticeForNextRun = std::move(notice); }
    const std::optional<std::vector<Statement>> &pendingParameterRun() const { return m_pendingParameterRun; }
    void clearPendingParameterRun();
    const std::map<std::u16string, SQLParameters::Value> &parameterValues() const { return m_parameterValues; }
    // The safety copies the last gate pass saved, one per dangerous target (one for a file database).
    const std::vector<SafetyCopies::Copy> &lastSafetyCopies() const { return m_lastSafetyCopies; }

    // The selected statements, else the statement under the caret (after the text's BEGIN that
    // opens its transaction, when that BEGIN has not run and the session is outside a transaction).
    void runCurrent();
    // The whole text, split into statements.
    void runAll();
    // Starts a run of statements whose ranges are ranges of text(); returns at once.
    void run(std::vector<Statement> statements, bool gateCleared = false, bool parametersResolved = false);
    // Distinct parameter names of the statements, in order of first use.
    std::vector<std::u16string> parameterNames(const std::vector<Statement> &statements) const;
    // Runs the pending statements with these values; the Italian problem when a value is not valid.
    std::optional<QString> runWithParameters(const std::map<std::u16string, SQLParameters::Value> &values);
    // Runs again what runCurrent() would run, only when none of it writes.
    void refresh();
    // Stops this tab's run: the statement in flight is cancelled, one not yet sent never runs,
    // and the later statements do not run. Never reaches another tab's statement.
    void cancel();

    // The row cap of a run: the setting, at least 100.
    int rowCap() const;

    // The range to mark for a server position (1-based, in characters of the statement as sent).
    static UTF16Range errorRange(UTF16Range statement, std::int64_t position, const QString &text);
    // The range of the first name the message quotes that occurs in the statement; absent otherwise.
    static std::optional<UTF16Range> errorRange(const QString &message, UTF16Range statement, const QString &text);

signals:
    void textChanged();
    void selectionChanged();
    void messagesChanged();
    void resultsChanged();
    // A result got its editor, or an editor's staged edits changed.
    void resultEditorsChanged();
    void runningChanged();
    void errorRangeChanged();
    void pendingParametersChanged();
    void titleChanged();
    void savedQueryChanged();
    // After each statement of a run, whether the query session was then inside a transaction (as
    // the session last saw it); not emitted where the engine cannot tell.
    void transactionSeen(bool open);

private:
    // The statement of the text that opens the transaction `current` belongs to, when it has not
    // run: none after a COMMIT or ROLLBACK of the text, inside a transaction or where the session
    // cannot tell.
    std::optional<Statement> unrunTransactionOpener(const Statement &current) const;

    struct Run {
        std::vector<Statement> statements;
        std::vector<ServerChange> analyses;
        std::size_t next = 0;
        std::size_t succeeded = 0;
        std::chrono::nanoseconds total{0};
        std::size_t cap = 100;
        // The statement in flight runs in the engine's read-only form (the production lock).
        bool readOnlyForm = false;
        // The grid of the statement in flight, filled as its rows arrive; owned by m_results.
        ResultGridModel *live = nullptr;
        // The run's first grid took the place of the previous run's results.
        bool published = false;
        // The summaries of the last result with rows and of the last result of all.
        std::optional<QString> rowsSummary;
        std::optional<QString> lastSummary;
    };
    // What a statement's reading hands over while it runs: the columns of a row set, then rows.
    struct ArrivedRows {
        std::optional<std::vector<ResultColumn>> columns;
        ResultRows rows;
    };

    std::vector<Statement> currentStatements() const;
    std::vector<Statement> splitText(const QString &text, std::int64_t offset) const;
    SQLDialect dialect() const;
    void writeGate(std::vector<Statement> statements, const std::vector<ServerChange> &analyses);
    // The gate once the server's plans were asked: each statement's danger, its words' or, where
    // they show none, its plan's.
    void gateDangers(std::vector<Statement> statements, const std::vector<ServerChange> &analyses,
                     const std::vector<std::optional<std::string>> &planDangers);
    ServerChangeCheck changeCheck() const;
    struct GateDanger {
        std::size_t index = 0;
        QString message;
        std::optional<DBObjectRef> table;
    };
    void confirmDangers(std::vector<Statement> statements, QString preview, std::vector<GateDanger> dangers,
                        std::map<std::string, SafetyCopies::RowCount> counts);
    void makeCopies(std::vector<Statement> statements, std::vector<GateDanger> dangers,
                    std::map<std::string, SafetyCopies::RowCount> counts);
    std::shared_ptr<SQLSession> gateSession() const;
    bool safetyCopiesEnabled() const;
    void executeNext();
    void rowsArrived(ArrivedRows part);
    // Shows a new grid after the run's others; the first one of a run replaces the results shown.
    void showGrid(std::unique_ptr<ResultGridModel> grid);
    // Takes the statement in flight's grid away (its rows are not the statement's answer).
    void dropLiveGrid();
    void statementDone(SessionResult<QueryResult> outcome);
    void finish();
    // The run's last step, once the catalogue reload that finish() started is over.
    void endRun();
    void attachEditors();
    void append(Message::Kind kind, QString text, std::optional<QString> statement);
    void setErrorRangeValue(std::optional<UTF16Range> range);

    QueryContext m_context;
    QString m_title;
    QString m_text;
    QString m_keptText;
    UTF16Range m_selectedRange;
    std::vector<std::unique_ptr<ResultGridModel>> m_results;
    int m_selectedResult = 0;
    std::vector<Message> m_messages;
    bool m_running = false;
    // The server is planning the writes of a run about to start; a Stop or a new plan leaves an
    // older plan's answer unused.
    bool m_planning = false;
    std::uint64_t m_planGeneration = 0;
    std::shared_ptr<StatementStop> m_planStop;
    bool m_cancelled = false;
    std::optional<QDateTime> m_startedAt;
    std::optional<QString> m_lastSummary;
    std::optional<UTF16Range> m_errorRange;
    std::optional<QString> m_noticeForNextRun;
    std::optional<std::vector<Statement>> m_pendingParameterRun;
    std::map<std::u16string, SQLParameters::Value> m_parameterValues;
    std::unique_ptr<Run> m_run;
    // The run's turn on the shared session, and the stop of its statement in flight.
    std::optional<StatementQueue::Ticket> m_ticket;
    std::shared_ptr<StatementStop> m_stop;
    std::vector<SafetyCopies::Copy> m_lastSafetyCopies;
    std::optional<Uuid> m_savedQueryID;
};

} // namespace pelmar::app
