// DashboardModel: the live state of an SQL window's dashboard tab: the connection's panels, the
// last result or error of each, one refresh loop per panel, the dashboard's own session and the
// editing state the screens bind to. A loop runs its panel, waits the panel's interval after the
// run has ended, and runs it again; two runs of one panel never overlap (a refresh asked while
// one runs follows it). Every run of a panel first passes the panel check with the workspace's
// catalogue dangers, then runs in the engine's server-side read-only form.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "app/dashboards/dashboard_file.h"
#include "app/dashboards/dashboard_panel.h"
#include "core/query/query_result.h"
#include "core/session/sql_session.h"

namespace pelmar::app {

class SQLWorkspaceModel;

// The waits between runs. The program's waits on a monotonic clock; tests bring their own.
class RefreshClock {
public:
    virtual ~RefreshClock() = default;
    // Calls `due` once on the GUI thread after `interval`, unless the returned wait is destroyed
    // first.
    virtual std::unique_ptr<QObject> wait(std::chrono::seconds interval, std::function<void()> due) = 0;
};

class TimerRefreshClock final : public RefreshClock {
public:
    std::unique_ptr<QObject> wait(std::chrono::seconds interval, std::function<void()> due) override;
};

// The one session of a dashboard, opened by the first run that needs it; concurrent first runs
// wait for one opening. Shared with the runs on the thread pool.
class PanelSessions {
public:
    using Open = std::function<SessionResult<std::shared_ptr<SQLSession>>()>;
    PanelSessions(Open open, std::shared_ptr<SQLSession> fallback)
        : m_open(std::move(open)), m_fallback(std::move(fallback))
    {
    }
    // Any thread; the companion session, else the fallback.
    std::shared_ptr<SQLSession> get();
    // One panel statement, in the engine's server-side read-only form, on the session; any
    // thread. The server itself refuses a write, whatever the text looks like.
    SessionResult<QueryResult> runReadOnly(const std::string &sql, std::size_t maxRows);
    // runReadOnly() that `stop` reaches wherever the statement is (the panel editor's trial).
    SessionResult<QueryResult> runReadOnlyStoppable(const std::string &sql, std::size_t maxRows, StatementStop &stop);
    // The session (absent before the first run), now no longer the dashboard's.
    std::shared_ptr<SQLSession> take();
    const std::shared_ptr<SQLSession> &fallback() const { return m_fallback; }

private:
    std::mutex m_mutex;
    Open m_open;
    std::shared_ptr<SQLSession> m_fallback;
    std::shared_ptr<SQLSession> m_session;
    bool m_closed = false;
};

class DashboardModel : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t rowCap = 500;
    // Panels shown, run and edited per dashboard: a file can bring any number (synced, shared or
    // written by hand), and every card is a widget with a chart and a loop of queries. The panels
    // past it stay in the file as they are, after the shown ones.
    static constexpr std::size_t shownPanelLimit = 100;

    struct State {
        std::shared_ptr<const QueryResult> result;
        std::optional<QString> error;
        bool isLoading = false;
        std::optional<QDateTime> updatedAt;
        // The last run was refused by the check before anything was sent.
        bool refused = false;
    };

    struct Services {
        std::shared_ptr<RefreshClock> clock;     // none: the monotonic timers
        std::optional<DashboardFile> file;       // none: the file of the support folder
        std::function<QDateTime()> now;          // none: the wall clock
    };

    // Reads the panels of the workspace's connection; starts nothing.
    explicit DashboardModel(SQLWorkspaceModel &workspace, Services services = {}, QObject *parent = nullptr);
    ~DashboardModel() override;

    SQLWorkspaceModel *workspace() const;
    const std::vector<DashboardPanel> &panels() const { return m_panels; }
    // How many of the file's panels are past shownPanelLimit: kept, neither shown nor run.
    std::size_t panelsBeyondLimit() const { return m_beyondLimit.size(); }
    const DashboardPanel *panel(const Uuid &id) const;
    // Absent before the panel's first run.
    const State *state(const Uuid &id) const;
    bool isScheduled(const Uuid &id) const;
    bool isWaiting(const Uuid &id) const;
    bool isStopped() const { return m_stopped; }

    // Starts every panel's loop (the tab has just opened).
    void start();
    // (Re)starts the panel's loop: its first run is now.
    void schedule(const DashboardPanel &panel);
    // One run of the panel now; a run of it in flight is followed by this one instead.
    void run(const Uuid &id);
    void refreshAll();
    // Ends every loop and closes the dashboard's own session; runs in flight still record their
    // outcome.
    void stop();
    std::shared_ptr<PanelSessions> sessions() const { return m_sessions; }

    void addPanel(const QString &sql = {}, const QString &title = {});
    void commit(const DashboardPanel &panel);
    void remove(const Uuid &id);
    void move(const Uuid &id, int offset);

    const std::optional<DashboardPanel> &editing() const { return m_editing; }
    bool isNewPanel() const { return m_isNewPanel; }
    void editPanel(const Uuid &id);
    void closeEditor();
    const std::optional<Uuid> &enlarged() const { return m_enlarged; }
    void setEnlarged(std::optional<Uuid> id);
    // What the last save met (an unreadable file copied aside, a file that could not be
    // written), until the user closes it.
    const std::optional<QString> &notice() const { return m_notice; }
    void dismissNotice();

signals:
    void panelsChanged();
    // A statement of the panel has just been handed to the session.
    void runStarted(const pelmar::Uuid &id);
    void stateChanged(const pelmar::Uuid &id);
    void editingChanged();
    void enlargedChanged();
    void noticeChanged();

private:
    struct Loop {
        bool scheduled = false;
        bool running = false;
        bool again = false;
        std::unique_ptr<QObject> wait;
    };

    void startRun(const Uuid &id);
    // Why the panel's statement may not run now, by the workspace's check for statements nobody
    // typed; absent when it may.
    std::optional<QString> panelProblem(const std::string &sql);
    void runEnded(const Uuid &id, SessionResult<QueryResult> outcome);
    // The window's connection took another id: the dashboard is the one under it from now on.
    void followConnection(const Uuid &id);
    void save();
    // The file's panels: the first shownPanelLimit shown, the rest kept aside with a notice.
    void takePanels(std::vector<DashboardPanel> panels);
    void refuseBeyondLimit();

    QPointer<SQLWorkspaceModel> m_workspace;
    Uuid m_connectionID;
    DashboardFile m_file;
    std::shared_ptr<RefreshClock> m_clock;
    std::function<QDateTime()> m_now;
    std::shared_ptr<PanelSessions> m_sessions;
    std::vector<DashboardPanel> m_panels;
    std::vector<DashboardPanel> m_beyondLimit;
    std::map<Uuid, State> m_states;
    std::map<Uuid, Loop> m_loops;
    // Panels whose run waits for the catalogue's dangers.
    std::set<Uuid> m_waitingForCatalogue;
    std::optional<DashboardPanel> m_editing;
    bool m_isNewPanel = false;
    std::optional<Uuid> m_enlarged;
    std::optional<QString> m_notice;
    bool m_stopped = false;
};

} // namespace pelmar::app
