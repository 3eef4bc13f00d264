/*
 * Keeps a dashboard's panels running and saved. A run goes through startRun(), which checks the
 * statement and hands it to the thread pool, and comes back in runEnded(), which records the
 * outcome and arms the wait whose callback calls startRun() again. Loops and states sit in maps
 * keyed by panel id, so a panel can be edited, moved or removed while its query is out: the
 * outcome finds its place by id or is dropped. Runs on the pool share PanelSessions, which has its
 * own mutex, and touch no member of the model.
 */
#include "app/dashboards/dashboard_model.h"

#include <QLocale>
#include <QStringList>
#include <QTimer>
#include <algorithm>

#include "app/kit/task.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/dashboard/panel_query_check.h"

namespace pelmar::app {

// The timer has no parent, so the returned pointer is its sole owner: destroying it cancels the
// wait, and the connection goes with it.
std::unique_ptr<QObject> TimerRefreshClock::wait(std::chrono::seconds interval, std::function<void()> due)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    // QTimer counts on the monotonic clock; a coarse timer is plenty for seconds.
    timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(due));
    timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
    return timer;
}

// The mutex is held through the opening, so runs that arrive together wait here and get the same
// session. The statements themselves run after the lock is released.
std::shared_ptr<SQLSession> PanelSessions::get()
{
    std::lock_guard lock(m_mutex);
    // After take() no new companion is opened: a run that starts late gets the fallback.
    if (m_session || m_closed)
        return m_session ? m_session : m_fallback;
    if (m_open)
        if (auto opened = m_open(); opened && *opened)
            m_session = *opened;
    // A companion that cannot open leaves the dashboard on the browsing session for good.
    if (!m_session)
        m_session = m_fallback;
    return m_session;
}

SessionResult<QueryResult> PanelSessions::runReadOnly(const std::string &sql, std::size_t maxRows)
{
    auto session = get();
    // Null when the companion did not open and there is no fallback either; the run then ends as
    // an error shown in the panel.
    if (!session)
        return unexpected(SessionError(Error(QObject::tr("La connessione non è aperta.").toStdString())));
    return session->executeReadOnly(sql, maxRows);
}

SessionResult<QueryResult> PanelSessions::runReadOnlyStoppable(const std::string &sql, std::size_t maxRows,
                                                              StatementStop &stop)
{
    auto session = get();
    if (!session)
        return unexpected(SessionError(Error(QObject::tr("La connessione non è aperta.").toStdString())));
    return session->executeReadOnlyStoppable(sql, maxRows, stop);
}

// Waits for an opening in progress, because get() holds the same mutex, so a session opened at
// that moment is handed out here too. The closed flag is never cleared.
std::shared_ptr<SQLSession> PanelSessions::take()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    return std::exchange(m_session, nullptr);
}

DashboardModel::DashboardModel(SQLWorkspaceModel &workspace, Services services, QObject *parent)
    : QObject(parent), m_workspace(&workspace), m_connectionID(workspace.profile().id),
      m_file(services.file ? *services.file : DashboardFile()),
      m_clock(services.clock ? services.clock : std::make_shared<TimerRefreshClock>()),
      m_now(services.now ? services.now : [] { return QDateTime::currentDateTime(); })
{
    // Called on the pool thread: a copy of the opener, which holds the window's connection.
    m_sessions = std::make_shared<PanelSessions>(workspace.companionOpener(), workspace.browser());
    takePanels(m_file.load(m_connectionID));
    connect(&workspace, &SQLWorkspaceModel::connectionIDChanged, this,
            [this](const Uuid &, const Uuid &to) { followConnection(to); });
    // A panel refused while the catalogue's dangers were not known runs again once they are.
    connect(&workspace, &SQLWorkspaceModel::catalogueDangersChanged, this, [this] {
        // Emptied before the loop, because run() puts a panel back into the set when the dangers
        // are pending again.
        const std::set<Uuid> waiting = std::exchange(m_waitingForCatalogue, {});
        for (const auto &panel : std::vector<DashboardPanel>(m_panels)) {
            const auto found = m_states.find(panel.id);
            if (waiting.contains(panel.id) || (found != m_states.end() && found->second.refused))
                run(panel.id);
        }
    });
}

DashboardModel::~DashboardModel() = default;

SQLWorkspaceModel *DashboardModel::workspace() const
{
    return m_workspace.data();
}

const DashboardPanel *DashboardModel::panel(const Uuid &id) const
{
    const auto found = std::find_if(m_panels.begin(), m_panels.end(), [&](const auto &p) { return p.id == id; });
    return found == m_panels.end() ? nullptr : &*found;
}

const DashboardModel::State *DashboardModel::state(const Uuid &id) const
{
    const auto found = m_states.find(id);
    return found == m_states.end() ? nullptr : &found->second;
}

// Stays true while the panel runs; isWaiting() is true only between two runs.
bool DashboardModel::isScheduled(const Uuid &id) const
{
    const auto found = m_loops.find(id);
    return found != m_loops.end() && found->second.scheduled;
}

bool DashboardModel::isWaiting(const Uuid &id) const
{
    const auto found = m_loops.find(id);
    return found != m_loops.end() && found->second.wait;
}

void DashboardModel::start()
{
    m_stopped = false;
    for (const auto &panel : std::vector<DashboardPanel>(m_panels))
        schedule(panel);
}

// Dropping the wait first keeps an older timer from firing beside the run started here. A panel
// with refresh 0 still runs once, now.
void DashboardModel::schedule(const DashboardPanel &panel)
{
    if (m_stopped)
        return;
    Loop &loop = m_loops[panel.id];
    loop.scheduled = true;
    loop.wait.reset();
    startRun(panel.id);
}

// Leaves `scheduled` as it is: a panel whose loop was never scheduled, or has been stopped, runs
// once and arms no wait.
void DashboardModel::run(const Uuid &id)
{
    Loop &loop = m_loops[id];
    // The run now takes the place of the wait; the loop's next wait follows it.
    loop.wait.reset();
    startRun(id);
}

void DashboardModel::refreshAll()
{
    for (const auto &panel : std::vector<DashboardPanel>(m_panels))
        run(panel.id);
}

void DashboardModel::startRun(const Uuid &id)
{
    const DashboardPanel *current = panel(id);
    if (!current)
        return;
    Loop &loop = m_loops[id];
    // A flag, not a counter: three refreshes asked during one run lead to a single further run,
    // started by runEnded().
    if (loop.running) {
        loop.again = true;
        return;
    }
    loop.running = true;
    m_states[id].isLoading = true;
    emit stateChanged(id);
    // Until the catalogue's dangers are read the panel waits for them, loading, rather than
    // failing.
    if (m_workspace) {
        (void)m_workspace->unattendedChangeCheck();
        if (m_workspace->catalogueDangersPending()) {
            // Not counted as running while it waits, or the run() that follows the catalogue's
            // signal would only set `again` and never send the statement. No wait is armed here,
            // so the loop resumes with that signal or a run asked by hand.
            loop.running = false;
            m_waitingForCatalogue.insert(id);
            return;
        }
    }
    // The file may have changed since the panel was saved (sync, a shared folder, an editor):
    // every run passes the check typed statements pass, with the catalogue's dangers.
    if (const auto problem = panelProblem(current->sql)) {
        // A refusal goes through runEnded() like a failed query, so it shows as the panel's error
        // and a scheduled loop still arms its next wait.
        runEnded(id, unexpected(SessionError(Error(problem->toStdString()))));
        m_states[id].refused = true;
        return;
    }
    m_states[id].refused = false;
    emit runStarted(id);
    // The task gets its own copy of the statement, since `current` points into m_panels, which an
    // edit can change while the query is out.
    runTask(
        this,
        [sessions = m_sessions, sql = current->sql] { return sessions->runReadOnly(sql, rowCap); },
        [this, id](SessionResult<QueryResult> outcome) { runEnded(id, std::move(outcome)); });
}

std::optional<QString> DashboardModel::panelProblem(const std::string &sql)
{
    if (!m_workspace)
        return tr("La finestra della connessione è chiusa.");
    if (const auto problem = PanelQueryCheck::check(std::string_view(sql), m_workspace->unattendedChangeCheck()))
        return tr("Il pannello non viene eseguito: %1").arg(QString::fromStdString(problem->errorDescription()));
    return std::nullopt;
}

// An error leaves the last good result in the state beside it, while a success clears the error;
// updatedAt moves on in both cases.
void DashboardModel::runEnded(const Uuid &id, SessionResult<QueryResult> outcome)
{
    const auto found = m_loops.find(id);
    if (found == m_loops.end() || !panel(id))
        return; // removed meanwhile
    Loop &loop = found->second;
    loop.running = false;
    State &state = m_states[id];
    state.isLoading = false;
    state.updatedAt = m_now();
    if (outcome) {
        state.result = std::make_shared<const QueryResult>(std::move(*outcome));
        state.error.reset();
    } else {
        state.error = QString::fromStdString(errorMessage(outcome.error()));
    }
    emit stateChanged(id);
    if (loop.again) {
        loop.again = false;
        startRun(id);
        return;
    }
    const DashboardPanel *current = panel(id);
    // With refresh 60, a run that takes 5 seconds gives starts 65 seconds apart, as the wait
    // counts from the end. Below 1 no wait is armed and the panel rests until a run is asked for.
    if (!loop.scheduled || m_stopped || current->refresh < 1)
        return;
    loop.wait = m_clock->wait(std::chrono::seconds(current->refresh), [this, id] {
        const auto due = m_loops.find(id);
        if (due == m_loops.end())
            return;
        // The wait ends inside its own callback: let it go once the callback is over.
        if (QObject *ended = due->second.wait.release())
            ended->deleteLater();
        startRun(id);
    });
}

void DashboardModel::stop()
{
    m_stopped = true;
    for (auto &[id, loop] : m_loops) {
        loop.scheduled = false;
        // Without this, a run in flight would start another one on ending.
        loop.again = false;
        loop.wait.reset();
    }
    auto session = m_sessions->take();
    // The fallback is the workspace's browsing session, so it is left open; only a companion is
    // closed.
    if (session && session != m_sessions->fallback())
        runTask(
            this, [session] { session->close(); }, [] {});
}

void DashboardModel::takePanels(std::vector<DashboardPanel> panels)
{
    m_beyondLimit.clear();
    if (panels.size() > shownPanelLimit) {
        m_beyondLimit.assign(std::make_move_iterator(panels.begin() + std::ptrdiff_t(shownPanelLimit)),
                             std::make_move_iterator(panels.end()));
        panels.resize(shownPanelLimit);
        // With 130 panels in the file, 100 stay and 30 go to m_beyondLimit; the two sizes are
        // added after the cut, so the notice says 130.
        m_notice = tr("Questa dashboard ha %1 pannelli: ne sono mostrati e aggiornati i primi %2. Gli altri restano "
                      "nel file come sono.")
                       .arg(QLocale().toString(qulonglong(panels.size() + m_beyondLimit.size())))
                       .arg(shownPanelLimit);
        emit noticeChanged();
    }
    m_panels = std::move(panels);
}

void DashboardModel::refuseBeyondLimit()
{
    m_notice = tr("Una dashboard mostra al massimo %1 pannelli: per aggiungerne uno togline prima un altro.")
                   .arg(shownPanelLimit);
    emit noticeChanged();
}

// The new panel lives only in m_editing until commit(), which finds no panel with its random id
// and appends it.
void DashboardModel::addPanel(const QString &sql, const QString &title)
{
    if (m_panels.size() >= shownPanelLimit)
        return refuseBeyondLimit();
    DashboardPanel panel;
    panel.title = title.toStdString();
    panel.sql = sql.toStdString();
    panel.kind = PanelKind::value;
    panel.refresh = 60;
    m_isNewPanel = true;
    m_editing = panel;
    emit editingChanged();
}

void DashboardModel::editPanel(const Uuid &id)
{
    if (const DashboardPanel *found = panel(id)) {
        m_isNewPanel = false;
        m_editing = *found;
        emit editingChanged();
    }
}

void DashboardModel::closeEditor()
{
    m_editing.reset();
    m_isNewPanel = false;
    emit editingChanged();
}

// A known id is replaced in place, an unknown one appended if there is still room. When the old
// statement is still running, schedule() only marks the loop, and the new statement follows once
// it ends.
void DashboardModel::commit(const DashboardPanel &panel)
{
    const auto found = std::find_if(m_panels.begin(), m_panels.end(), [&](const auto &p) { return p.id == panel.id; });
    if (found != m_panels.end())
        *found = panel;
    else if (m_panels.size() >= shownPanelLimit)
        return refuseBeyondLimit();
    else
        m_panels.push_back(panel);
    save();
    emit panelsChanged();
    schedule(panel);
}

// Erasing the loop destroys its wait, and a query still out finds no loop in runEnded() and is
// dropped. An id left in m_waitingForCatalogue has no effect, as the catalogue's slot walks
// m_panels.
void DashboardModel::remove(const Uuid &id)
{
    m_loops.erase(id);
    std::erase_if(m_panels, [&](const auto &p) { return p.id == id; });
    m_states.erase(id);
    save();
    emit panelsChanged();
}

void DashboardModel::move(const Uuid &id, int offset)
{
    const auto found = std::find_if(m_panels.begin(), m_panels.end(), [&](const auto &p) { return p.id == id; });
    if (found == m_panels.end())
        return;
    const auto place = found - m_panels.begin();
    // Two places are swapped, not shifted: of four panels, place 1 with offset 5 is clamped to 3,
    // so panels 1 and 3 change places and 2 stays.
    const auto target = std::clamp<std::ptrdiff_t>(place + offset, 0, std::ptrdiff_t(m_panels.size()) - 1);
    std::swap(m_panels[std::size_t(place)], m_panels[std::size_t(target)]);
    save();
    emit panelsChanged();
}

void DashboardModel::setEnlarged(std::optional<Uuid> id)
{
    if (m_enlarged == id)
        return;
    m_enlarged = id;
    emit enlargedChanged();
}

void DashboardModel::dismissNotice()
{
    if (!m_notice)
        return;
    m_notice.reset();
    emit noticeChanged();
}

void DashboardModel::followConnection(const Uuid &id)
{
    if (id == m_connectionID)
        return;
    // The file's move has just put under the new id what the connection keeps there now: its own
    // dashboard, or (when one was kept under the new id already) that one. The tab shows and saves
    // that, never its panels of the old id over it.
    m_connectionID = id;
    std::vector<DashboardPanel> stored = m_file.load(m_connectionID);
    std::vector<DashboardPanel> held = m_panels;
    // The panels past the limit are compared too, as the file holds both. When all are equal, the
    // loops, results and open editor carry on untouched.
    held.insert(held.end(), m_beyondLimit.begin(), m_beyondLimit.end());
    if (stored == held)
        return;
    closeEditor();
    setEnlarged(std::nullopt);
    m_loops.clear();
    m_states.clear();
    m_waitingForCatalogue.clear();
    takePanels(std::move(stored));
    emit panelsChanged();
    // start() clears m_stopped, so a stopped dashboard must not reach it here.
    if (!m_stopped)
        start();
}

void DashboardModel::save()
{
    // The panels past the limit go back after the shown ones; left out, they would be lost, as a
    // save replaces the connection's member.
    std::vector<DashboardPanel> all = m_panels;
    all.insert(all.end(), m_beyondLimit.begin(), m_beyondLimit.end());
    const DashboardSaveOutcome outcome = m_file.save(all, m_connectionID);
    const QString file = QString::fromStdString(m_file.location().filename().string());
    std::optional<QString> notice;
    if (outcome.asideFailed)
        notice = tr("I pannelli non sono stati salvati: «%1» non si può leggere e non se ne può mettere da parte una "
                    "copia (al massimo %2 accanto al file). Il file resta com'è.")
                     .arg(file)
                     .arg(DashboardFile::asideCopyLimit);
    else if (!outcome.written)
        notice = tr("I pannelli non sono stati salvati: non si riesce a scrivere «%1».").arg(file);
    else if (!outcome.asideCopies.empty()) {
        QStringList copies;
        for (const auto &copy : outcome.asideCopies)
            copies << QStringLiteral("«%1»").arg(QString::fromStdString(copy.filename().string()));
        notice = tr("«%1» non si poteva leggere: una copia di com'era è in %2.").arg(file, copies.join(", "));
    }
    // A later save that went well leaves an earlier notice on screen until it is closed.
    if (notice && notice != m_notice) {
        m_notice = std::move(notice);
        emit noticeChanged();
    }
}

} // namespace pelmar::app
