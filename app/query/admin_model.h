// AdminModel: one server-administration page of an SQL window (sessions, users, sizes, variables,
// status). It runs the engine's administration statement on the window's browsing session, keeps
// the result as a grid model, refreshes it every 3 seconds on request, and cancels or ends the
// selected server sessions. Ending or cancelling a session is a write on the server: it passes the
// window's write guard (read-only refusal, production lock and confirmation) before it is sent.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/grid/result_grid_model.h"
#include "app/shell/task.h"
#include "app/table_browser/admin_pages.h"
#include "core/session/sql_session.h"

namespace pelmar::app {

class WriteGuard;

class AdminModel : public QObject {
    Q_OBJECT
public:
    using Kind = AdminKind;
    static constexpr int refreshIntervalMs = 3000;

    // The kind of a stored page name ("processes", "users", …); absent for an unknown one.
    static std::optional<Kind> kindOfPage(const std::string &page) { return adminKindFromRawValue(page); }
    static QString title(Kind kind) { return adminTitle(kind); }

    // `guard` outlives the model; without one the model never ends a session.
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
    bool autoRefresh() const { return m_refresh.isActive(); }
    void setAutoRefresh(bool on);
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

    // Runs the page's statement; a load already under way is left to finish.
    void load();
    // Shows a result read elsewhere as the page's latest load (fixtures of the screenshots).
    void showResult(QueryResult result) { loaded(std::move(result)); }
    // Cancels the running statement of each session, or ends the sessions; through the guard,
    // failures reported in error(), then the page reloads.
    void endProcesses(std::vector<std::string> ids, bool terminate);

signals:
    void changed();

private:
    std::optional<std::string> statement() const;
    void loaded(SessionResult<QueryResult> outcome);

    Kind m_kind;
    std::shared_ptr<SQLSession> m_session;
    WriteGuard *m_guard;
    std::unique_ptr<ResultGridModel> m_grid;
    bool m_loading = false;
    std::optional<QDateTime> m_loadedAt;
    std::optional<QString> m_error;
    std::set<int> m_selection;
    QTimer m_refresh;
};

} // namespace pelmar::app
