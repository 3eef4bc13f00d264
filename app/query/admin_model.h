// AdminModel: one server-administration page of an SQL window (sessions, users, sizes, variables,
// status). It runs the engine's administration statement on the window's main session, keeps the
// result as a grid model whose filter and sort survive reloads, gives the statements' Italian
// column aliases their display titles, reloads 3 seconds after the previous load ended while
// automatic refresh is on, and cancels or ends the selected server sessions. Ending or cancelling
// a session is a write on the server: it passes the window's write guard (read-only refusal,
// production lock and confirmation) before it is sent.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/grid/result_grid_model.h"
#include "app/kit/task.h"
#include "app/sql_workspace/admin_pages.h"
#include "core/session/sql_session.h"

namespace pelmar::app {

class WriteGuard;

class AdminModel : public QObject {
    Q_OBJECT
public:
    using Kind = AdminKind;
    static constexpr int refreshIntervalMs = 3000;
    static constexpr std::size_t rowCap = 20000;

    // The kind of a stored page name ("processes", "users", …); absent for an unknown one.
    static std::optional<Kind> kindOfPage(const std::string &page) { return adminKindFromRawValue(page); }
    static QString title(Kind kind) { return adminTitle(kind); }
    // The display title of a result column: the string-table entry of one of the statements'
    // column aliases (the alias itself without a translation); any other name unchanged.
    static std::string columnTitle(const std::string &name);
    // The estimated row counts the server does not know (negative) read "—".
    static void markUnknownEstimates(QueryResult &result);

    // `session` is the window's main session. `guard` outlives the model; without one the model
    // never ends a session.
    AdminModel(Kind kind, std::shared_ptr<SQLSession> session, WriteGuard *guard, QObject *parent = nullptr);
    ~AdminModel() override;

    Kind kind() const { return m_kind; }
    ResultGridModel *grid() const { return m_grid.get(); }
    const std::shared_ptr<SQLSession> &session() const { return m_session; }
    bool isLoading() const { return m_loading; }
    const std::optional<QDateTime> &loadedAt() const { return m_loadedAt; }
    const std::optional<QString> &error() const { return m_error; }
    void clearError();
    const std::set<int> &selection() const { return m_selection; }
    void setSelection(std::set<int> rows);
    bool autoRefresh() const { return m_autoRefresh; }
    // Every assignment re-applies the refresh loop: true starts it afresh (the next reload 3 s
    // later), false stops it.
    void setAutoRefresh(bool on);
    // The refresh loop runs (sleeping or loading).
    bool hasRefreshTask() const { return m_refreshTask.has_value(); }
    // Milliseconds until the loop's next reload; none while no sleep is pending.
    std::optional<int> refreshDueIn() const;
    SQLDialect dialect() const;

    // The engine has a statement that ends (or cancels) a session.
    bool canEndProcesses() const;
    bool canCancelQueries() const;
    // The connection is read-only: the end and cancel commands stay disabled.
    bool isReadOnly() const;
    // The process ids of grid rows (display positions, after filter and sort).
    std::vector<std::string> selectedProcessIDs(const std::set<int> &rows) const;
    // The confirmation of terminating `ids`.
    static QString terminateTitle(const std::vector<std::string> &ids);
    static QString terminateMessage(const std::vector<std::string> &ids);

    // Runs the page's statement; nothing when the engine has none. A load started while another
    // runs runs too: each result shows when it arrives.
    void load();
    // Shows a result read elsewhere as the page's latest load (fixtures of the screenshots).
    void showResult(QueryResult result) { loaded(std::move(result)); }
    // Cancels the running statement of each session, or ends the sessions, through the guard, one
    // id after the other; the last failure stays in error() until the reload that follows.
    // Nothing at all when the engine has no statement for it.
    void endProcesses(std::vector<std::string> ids, bool terminate);

signals:
    void changed();

private:
    std::optional<std::string> statement() const;
    void load(std::function<void()> then);
    void loaded(SessionResult<QueryResult> outcome);
    void startRefreshLoop();

    Kind m_kind;
    std::shared_ptr<SQLSession> m_session;
    WriteGuard *m_guard;
    std::unique_ptr<ResultGridModel> m_grid;
    bool m_loading = false;
    std::optional<QDateTime> m_loadedAt;
    std::optional<QString> m_error;
    std::set<int> m_selection;
    bool m_autoRefresh = false;
    // The running refresh loop, by number: a load it awaits re-arms the sleep only while the loop
    // is still the current one.
    std::optional<std::uint64_t> m_refreshTask;
    std::uint64_t m_lastRefreshTask = 0;
    QTimer m_refreshSleep;
};

} // namespace pelmar::app
