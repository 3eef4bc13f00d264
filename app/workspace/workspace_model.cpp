// Opening, closing, pinging and rebuilding one window's connection.
#include "app/workspace/workspace_model.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "app/sharing/shares_model.h"
#include "app/kit/app_model.h"
#include "app/kit/task.h"
#include "app/workspace/connection_texts.h"
#include "core/paths/path_text.h"
#include "core/session/document_session.h"
#include "core/session/key_value_session.h"
#include "core/session/sql_session.h"

namespace pelmar::app {

namespace {

// The lambda owns a reference, so the connection lives until close() has returned even if the
// caller drops its own at once. The future finishes when close() has; callers with nothing to wait
// for discard it.
QFuture<void> closeInBackground(std::shared_ptr<OpenedConnection> connection)
{
    return QtConcurrent::run([connection = std::move(connection)] { connection->close(); });
}

} // namespace

// What the worker of one connect hands back.
struct WorkspaceModel::OpenOutcome {
    // When set, no connection was delivered and the other two members stay empty.
    std::optional<OpenError> error;
    std::string version;
    // The second SQL session. Null when the main session is not an SQL one or no SQL companion
    // could be opened; finishOpening() then browses with the main session.
    std::shared_ptr<DatabaseSession> browser;
};

// The opened connection on its way from the worker to the GUI thread. Whoever abandons it, or
// drops it without taking it, closes it: nothing opened after its window let go stays open.
class WorkspaceModel::Handoff {
public:
    // Reached with something held when a connection was delivered but its completion never took
    // it. No lock is needed: the last owner is gone, so no other thread can still be in deliver()
    // or abandon().
    ~Handoff()
    {
        if (m_held)
            (void)closeInBackground(std::move(m_held));
    }
    // False when the window no longer wants it: the caller closes it.
    bool deliver(std::shared_ptr<OpenedConnection> connection)
    {
        // The test and the store share one lock, so an abandon() from the other thread comes
        // either before both, and the caller closes, or after both, and finds the connection in
        // m_held. In neither order is it left open.
        std::lock_guard lock(m_mutex);
        if (m_abandoned)
            return false;
        m_held = std::move(connection);
        return true;
    }
    std::shared_ptr<OpenedConnection> take()
    {
        std::lock_guard lock(m_mutex);
        // Leaves m_held empty, so the destructor has nothing to close: from here on the caller
        // owns the connection.
        return std::exchange(m_held, {});
    }
    void abandon()
    {
        // Moved out under the lock and closed after it is released, so the mutex covers only the
        // swap. The flag stays set, so a worker that is still opening is turned away later by
        // deliver().
        std::shared_ptr<OpenedConnection> held;
        {
            std::lock_guard lock(m_mutex);
            m_abandoned = true;
            held = std::exchange(m_held, {});
        }
        if (held)
            (void)closeInBackground(std::move(held));
    }

private:
    // Guards the two members below, which the worker and the GUI thread both touch.
    std::mutex m_mutex;
    bool m_abandoned = false;
    std::shared_ptr<OpenedConnection> m_held;
};

// The clock is chosen from m_services, not from the parameter, which has been moved from by then.
// This relies on m_services being declared before m_clock in the class.
WorkspaceModel::WorkspaceModel(AppModel &app, Uuid connectionID, Services services, QObject *parent)
    : QObject(parent), m_app(app), m_connectionID(connectionID), m_services(std::move(services)),
      m_clock(m_services.clock ? m_services.clock : std::make_shared<SystemPingClock>()),
      m_profile(app.profile(connectionID))
{
    QObject::connect(&app, &AppModel::connectionsMoved, this,
                     [this](const std::map<Uuid, Uuid> &moves) { followConnection(moves); });
}

WorkspaceModel::~WorkspaceModel()
{
    // An attempt still running can't be stopped, only disowned: its worker finds the handoff
    // abandoned and closes what it opened.
    if (m_pendingOpen)
        m_pendingOpen->abandon();
    if (m_opened)
        (void)closeInBackground(std::move(m_opened));
}

std::shared_ptr<DatabaseSession> WorkspaceModel::session() const
{
    return m_opened ? m_opened->session() : nullptr;
}

void WorkspaceModel::setPhase(Phase phase)
{
    // The comparison includes the message, so a failure with a new text is announced while an
    // identical one is not.
    if (m_phase == phase)
        return;
    m_phase = std::move(phase);
    emit changed();
}

// Takes a map from old to new ids. Only the identity changes: an open session, its workspace and
// its guard go on undisturbed, and the guard finds the record under the new id because its profile
// source reads m_connectionID at each call.
void WorkspaceModel::followConnection(const std::map<Uuid, Uuid> &moves)
{
    const auto moved = moves.find(m_connectionID);
    if (moved == moves.end() || moved->second == m_connectionID)
        return;
    m_connectionID = moved->second;
    // If no record is found under the new id yet, the last known profile is kept with its id
    // corrected, so the title doesn't fall back to the generic one.
    if (auto found = m_app.profile(m_connectionID))
        m_profile = std::move(found);
    else if (m_profile)
        m_profile->id = m_connectionID;
    emit changed();
}

void WorkspaceModel::setReconnectProblem(std::optional<QString> problem)
{
    if (m_reconnectProblem == problem)
        return;
    m_reconnectProblem = std::move(problem);
    emit changed();
}

QString WorkspaceModel::missingRecordText()
{
    return tr("Questo database non esiste più nella libreria.");
}

QString WorkspaceModel::unsupportedEngineText()
{
    return tr("Motore non supportato.");
}

std::optional<SSHHostProfile> WorkspaceModel::serverOf(const ConnectionProfile &profile) const
{
    // A library connection goes through the library's server (none when it is missing: the opener
    // then refuses); a database someone shares through its own server only, never one of the
    // library that happens to carry the same id.
    if (m_app.library().connection(profile.id))
        return m_app.library().host(profile.sshHostID);
    return m_app.shares().receivedHost(profile.id);
}

OpenerServices WorkspaceModel::openerServices() const
{
    OpenerServices services = m_services.opener;
    // A reader supplied through the services wins. Otherwise the lambda carries its own Keychain
    // copy, because it is called from the worker thread and must not reach into the model.
    if (!services.readSecret) {
        const Keychain keychain = m_app.keychain();
        services.readSecret = [keychain](const KeychainItem &item) { return keychain.read(item); };
    }
    return services;
}

// Separates three cases: nullopt when the error is no refused login, a problem without a message
// when the login was refused or missing without any words, and a problem with the message when
// there were some. connect() turns the last two into needsPassword, reconnect() lets them through
// to a fresh connect.
std::optional<CredentialProblem> WorkspaceModel::credentialProblem(const OpenError &error)
{
    const auto words = refusedLoginWords(error);
    if (!words)
        return std::nullopt;
    if (words->empty())
        return CredentialProblem{};
    return CredentialProblem{QString::fromStdString(errorMessage(refusedLoginText(*words)))};
}

bool WorkspaceModel::asksPasswordFirst(const ConnectionProfile &profile)
{
    // Over a local socket the account may log in by the process's own user, without a password.
    return (profile.engine == DatabaseEngine::mysql || profile.engine == DatabaseEngine::mariadb) &&
           !profile.username.empty() && !profile.socketPath;
}

bool WorkspaceModel::holdsSavedPasswordBack() const
{
    return !isQuickConnection() && m_app.library().connection(m_connectionID) &&
           m_app.library().holdsSecretsBack(m_connectionID);
}

void WorkspaceModel::releaseHeldPassword()
{
    // Must come before connect(), whose worker reads the saved password; no password is passed
    // here, so that is where it has to be found.
    m_app.library().releaseHeldSecrets(m_connectionID);
    connect(std::nullopt, false);
}

// Works in three steps: the GUI thread gathers copies of all the worker needs, the worker opens
// the connection and puts it in a handoff, and the completion, back in the model, takes it and
// passes it to finishOpening(). A newer connect() or a disconnect() in between makes the attempt
// stale, but its `done` still runs.
void WorkspaceModel::connect(const std::optional<QString> &password, bool remember, std::function<void()> done)
{
    // Stops the rounds of the connection that was open before, so no late answer touches the
    // liveness state during the new attempt.
    cancelPing();
    auto found = m_app.profile(m_connectionID);
    if (!found) {
        setPhase(Phase::failed(missingRecordText()));
        if (done)
            done();
        return;
    }
    if (m_profile != found) {
        m_profile = found;
        emit changed();
    }
    setPhase(Phase::connecting());

    // Copied by value here because the record may change, or the model go away, while the worker
    // runs.
    const ConnectionProfile profile = *found;
    const auto host = serverOf(profile);
    const bool quick = isQuickConnection();
    // A quick connection opens with the password that opened it last, kept in memory only.
    std::optional<std::string> secret = password ? std::optional(password->toStdString()) : std::nullopt;
    if (!secret && quick)
        secret = m_app.quickConnections().password(profile.id);
    // An empty typed password opens (some servers take one) but is never kept; a quick
    // connection's never reaches the secret store.
    const bool keep = !quick && remember && password && !secret->empty() && profile.savesPassword;
    const Keychain keychain = m_app.keychain();
    const OpenerServices services = openerServices();

    // Only one attempt can win. The earlier one is disowned before its handoff is replaced, so
    // whatever it opens gets closed.
    if (m_pendingOpen)
        m_pendingOpen->abandon();
    auto handoff = std::make_shared<Handoff>();
    m_pendingOpen = handoff;
    // Tells this attempt's completion from older ones. If attempt 1 is running and connect() is
    // called again, the counter becomes 2; completion 1 then compares 1 with 2 and gives up
    // without touching the phase.
    const int generation = ++m_connectGeneration;

    // The worker lambda must not capture `this`: the window may close while it runs. The handoff
    // is the one object both sides share.
    runTask(
        this,
        [profile, host, secret, keep, keychain, services, handoff]() -> OpenOutcome {
            // Kept apart from `secret`, which stays what the user typed or the quick connection
            // remembered. A password read from the secret store is therefore never written back to
            // it.
            std::optional<std::string> known = secret;
            if (!known && asksPasswordFirst(profile)) {
                // A MySQL or MariaDB server is never asked to let in an account without its
                // password: it would refuse (and count the attempt) before the user can type it.
                if (profile.savesPassword)
                    known = services.readSecret(KeychainItem::connectionPassword(profile.id));
                if (!known)
                    return {OpenError(SessionError(ConnectionError::missingPassword())), {}, {}};
            }
            // The typed password is saved only past this point, so one the server refused never
            // reaches the secret store.
            auto opened = ConnectionOpener::open(profile, host, known, services);
            if (!opened)
                return {opened.error(), {}, {}};
            std::shared_ptr<OpenedConnection> connection = *opened;
            // A failed save does not stop the connection. A password held back before (a
            // received record moved the connection) is replaced by the one typed for it now.
            if (keep && keychain.save(*secret, KeychainItem::connectionPassword(profile.id)))
                (void)keychain.remove(KeychainItem::connectionPassword(profile.id).heldBack());
            OpenOutcome outcome;
            outcome.version = connection->session()->serverVersion();
            // Only SQL sessions get a second session for browsing. Failing to open it is no error:
            // `browser` stays null and the main session does both jobs.
            if (dynamic_cast<SQLSession *>(connection->session().get())) {
                auto companion = connection->openCompanion();
                if (companion && dynamic_cast<SQLSession *>(companion->get()))
                    outcome.browser = *companion;
            }
            // The window let go while the connection was opening. This is already a worker thread,
            // so it can be closed right here.
            if (!handoff->deliver(connection))
                connection->close();
            return outcome;
        },
        [this, generation, profile, quick, secret, handoff, done = std::move(done)](OpenOutcome outcome) {
            // A later connect() or disconnect() moved the counter on. The worker may have
            // delivered before that, so the handoff is abandoned once more; doing it twice is
            // harmless because the second call finds nothing held.
            if (generation != m_connectGeneration) {
                handoff->abandon();
                if (done)
                    done();
                return;
            }
            m_pendingOpen.reset();
            // Remembered only after it has opened the connection, so a mistyped password is not
            // offered again on the next attempt.
            if (!outcome.error && quick && secret)
                m_app.quickConnections().setPassword(profile.id, *secret);
            finishOpening(profile, handoff->take(), std::move(outcome));
            if (done)
                done();
        });
}

// Runs on the GUI thread for the current attempt only. It installs the session first, then what is
// built on it (the kind, the browser, the guard, the engine workspace), and announces the
// connected phase last, so whoever reacts to that phase finds everything in place.
void WorkspaceModel::finishOpening(const ConnectionProfile &profile, std::shared_ptr<OpenedConnection> connection,
                                   OpenOutcome outcome)
{
    // A refused or missing login leads to the password prompt; any other failure shows its text.
    if (outcome.error) {
        if (const auto problem = credentialProblem(*outcome.error))
            setPhase(Phase::needsPassword(problem->message));
        else
            setPhase(Phase::failed(QString::fromStdString(errorMessage(outcome.error->text()))));
        return;
    }
    if (!connection)
        return;
    m_opened = std::move(connection);
    m_serverVersion = QString::fromStdString(outcome.version);
    if (isQuickConnection()) {
        m_app.quickConnections().markConnected(profile.id);
        m_app.quickConnectionsEdited();
    } else {
        m_app.library().markConnected(profile.id);
    }

    // The session's actual class decides the data model, not the engine named in the profile.
    const std::shared_ptr<DatabaseSession> &main = m_opened->session();
    if (dynamic_cast<SQLSession *>(main.get())) {
        m_connectedKind = DataModel::relational;
        m_browser = outcome.browser ? outcome.browser : main;
    } else if (dynamic_cast<KeyValueSession *>(main.get())) {
        m_connectedKind = DataModel::keyValue;
        m_browser = main;
    } else if (dynamic_cast<DocumentSession *>(main.get())) {
        m_connectedKind = DataModel::document;
        m_browser = main;
    } else {
        emit changed();
        setPhase(Phase::failed(unsupportedEngineText()));
        return;
    }
    // Read under the id the connection has at the time: a merge may give it another meanwhile.
    m_writeGuard = std::make_unique<WriteGuard>(
        profile, m_app.settings(), [this] { return m_app.profile(m_connectionID); },
        m_services.ownerAuthentication ? m_services.ownerAuthentication : systemOwnerAuthentication());
    // Built after the guard, so the factory already finds writeGuard() set on the model it is
    // given.
    if (m_services.workspaceFactory)
        m_engineWorkspace = m_services.workspaceFactory(*this, main, m_browser);
    emit changed();
    setPhase(Phase::connected());
    // Slots on `changed` run inside setPhase() and may have started another attempt; the ping
    // begins only if the phase is still connected.
    if (m_phase.kind == Phase::Kind::connected)
        startPing();
}

// The order matters: late ping answers and connect completions are made stale first, the tabs are
// saved while the workspace still exists, and the members are emptied before `changed` so that
// listeners see a disconnected model.
QFuture<void> WorkspaceModel::disconnect()
{
    cancelPing();
    // Sends the completion of a running attempt into its stale branch, where it only abandons the
    // handoff and calls `done`.
    ++m_connectGeneration;
    if (m_pendingOpen) {
        m_pendingOpen->abandon();
        m_pendingOpen.reset();
    }
    if (m_engineWorkspace)
        m_engineWorkspace->savePinnedTabs();
    // Passes a copy, not a move: m_opened must still be set for the test on the next line. With
    // nothing open the returned future is already finished.
    QFuture<void> closing = m_opened ? closeInBackground(m_opened) : QtFuture::makeReadyFuture();
    const bool hadSomething = m_opened || m_engineWorkspace || m_writeGuard || m_connectedKind;
    // The screens over the workspace and its guard let go of them on `changed`; they are
    // destroyed only after that, the workspace before the guard it writes through.
    const std::unique_ptr<WriteGuard> guard = std::move(m_writeGuard);
    // Declared after the guard on purpose: locals are destroyed in reverse order, so the workspace
    // goes first.
    const std::unique_ptr<EngineWorkspace> workspace = std::move(m_engineWorkspace);
    m_opened.reset();
    m_browser.reset();
    m_connectedKind.reset();
    if (hadSomething)
        emit changed();
    return closing;
}

// Liveness.

void WorkspaceModel::cancelPing()
{
    // Raised even when no ping is running, because a scheduled round can't be withdrawn; it wakes
    // up, finds its number outdated and ends.
    ++m_pingGeneration;
    if (!m_pinging)
        return;
    m_pinging = false;
    emit changed();
}

void WorkspaceModel::startPing()
{
    if (!session())
        return;
    // A new number ends any older chain of rounds, so calling this twice still leaves just one.
    // The first ping goes out at once, without a pause.
    ++m_pingGeneration;
    m_lost = false;
    m_latency.reset();
    m_pinging = true;
    emit changed();
    pingOnce(m_pingGeneration);
}

// One round of a chain: each round schedules the next with the same number, and the chain ends at
// the first round or answer whose number is no longer the current one.
void WorkspaceModel::pingOnce(int generation)
{
    if (generation != m_pingGeneration || !m_opened)
        return;
    // Never queue behind a running statement: the other session answers as well, and when both
    // are busy this round is skipped (the server is evidently answering).
    std::shared_ptr<DatabaseSession> target = m_opened->session();
    // When the browser is the main session itself, this second test finds it busy too, and the
    // round is skipped.
    if (m_activity->isBusy(target.get()))
        target = m_browser && !m_activity->isBusy(m_browser.get()) ? m_browser : nullptr;
    if (!target) {
        // A skipped round keeps the pace of the last result: 30 s if it was an answer, 10 s if the
        // server counts as lost.
        schedulePing(generation, m_lost ? failedPause : answeredPause);
        return;
    }
    struct Answer {
        bool answered = false;
        Clock elapsed{};
    };
    // The worker holds its own references to clock and session, so both outlive a disconnect()
    // made during the ping.
    const std::shared_ptr<PingClock> clock = m_clock;
    runTask(
        this,
        [target, clock]() {
            const auto start = clock->now();
            const bool answered = target->ping().hasValue();
            return Answer{answered, clock->now() - start};
        },
        [this, generation](Answer answer) {
            // The answer belongs to a connection or a chain that has ended; it must neither change
            // the latency nor schedule another round.
            if (generation != m_pingGeneration)
                return;
            // A failure doesn't stop the chain. The loss is shown and the pings go on, so a single
            // later answer clears it again.
            if (answer.answered) {
                m_latency = answer.elapsed;
                m_lost = false;
            } else {
                m_latency.reset();
                m_lost = true;
            }
            emit changed();
            schedulePing(generation, answer.answered ? answeredPause : failedPause);
        });
}

void WorkspaceModel::schedulePing(int generation, std::chrono::milliseconds pause)
{
    m_clock->schedule(this, pause, [this, generation] { pingOnce(generation); });
}

PendingWork WorkspaceModel::pendingWork() const
{
    return m_engineWorkspace ? m_engineWorkspace->pendingWork() : PendingWork{};
}

std::optional<PendingWorkQuestion> WorkspaceModel::pendingWorkQuestion(PendingWorkOccasion occasion,
                                                                       const QString &name) const
{
    // The `app::` is needed: without it the name would find this member function instead of the
    // free one. The window's title stands in for a missing name only when closing the window.
    return app::pendingWorkQuestion(pendingWork(), occasion,
                                    name.isEmpty() && occasion == PendingWorkOccasion::closeWindow ? title() : name);
}

// Tries the way first and swaps afterwards: a throwaway connection is opened and closed, and only
// then is the current one given up. With an unreachable server the window so keeps its workspace
// and merely shows a problem.
void WorkspaceModel::reconnect(std::function<void()> done)
{
    const auto found = m_app.profile(m_connectionID);
    if (!found || m_reconnecting) {
        if (done)
            done();
        return;
    }
    // Stays true through the probe and the following connect(), so a second request in that time
    // returns at the check above.
    m_reconnecting = true;
    emit changed();
    const ConnectionProfile profile = *found;
    const auto host = serverOf(profile);
    const OpenerServices services = openerServices();
    const auto secret = isQuickConnection() ? m_app.quickConnections().password(profile.id) : std::nullopt;
    runTask(
        this,
        [profile, host, services, secret]() -> std::optional<OpenError> {
            auto probe = ConnectionOpener::open(profile, host, secret, services);
            if (!probe)
                return probe.error();
            (*probe)->close();
            return std::nullopt;
        },
        [this, done = std::move(done)](std::optional<OpenError> error) mutable {
            // A login problem deliberately passes: keeping the old connection would not help,
            // while the connect() below can end in needsPassword and ask the user.
            if (error && !credentialProblem(*error)) {
                setReconnectProblem(QString::fromStdString(errorMessage(error->text())));
                m_reconnecting = false;
                emit changed();
                if (done)
                    done();
                return;
            }
            // Taken before disconnect(), which destroys the engine workspace.
            std::optional<std::any> snapshot = m_engineWorkspace ? m_engineWorkspace->snapshot() : std::nullopt;
            (void)disconnect();
            QPointer<WorkspaceModel> self(this);
            // `done` and the snapshot travel with this callback, which also runs when the attempt
            // fails or is abandoned. The model may be gone by then, hence the guarded pointer.
            connect(std::nullopt, false, [self, snapshot = std::move(snapshot), done = std::move(done)] {
                if (self) {
                    // connect() built a new engine workspace, or none if it failed; the snapshot
                    // goes into it only when the connection really stands.
                    if (snapshot && self->m_engineWorkspace && self->m_phase.kind == Phase::Kind::connected)
                        self->m_engineWorkspace->restore(*snapshot);
                    self->m_reconnecting = false;
                    emit self->changed();
                }
                if (done)
                    done();
            });
        });
}

bool WorkspaceModel::isQuickConnection() const
{
    // An id present in both lists counts as a library connection.
    return !m_app.library().connection(m_connectionID) && m_app.quickConnections().profile(m_connectionID);
}

// Texts.

QString WorkspaceModel::title() const
{
    return m_profile ? QString::fromStdString(m_profile->displayName()) : tr("Database");
}

QString WorkspaceModel::subtitle() const
{
    if (!m_profile)
        return {};
    QString place;
    if (m_profile->engine == DatabaseEngine::sqlite || m_profile->engine == DatabaseEngine::duckdb) {
        // A file database shows its file name only: "/data/shop.db" becomes "shop.db".
        place = m_profile->filePath ? QString::fromStdString(lastPathComponent(*m_profile->filePath)) : QString();
    } else {
        const auto host = m_app.library().host(m_profile->sshHostID);
        place = app::subtitle(*m_profile, host);
        if (host)
            place += tr(" via SSH");
    }
    // With a version head "16.2" and a place "shop" the result is "16.2 · shop"; before the first
    // successful open there is no version and the place stands alone.
    const QString head = versionHead(m_serverVersion);
    return head.isEmpty() ? place : head + QStringLiteral(" · ") + place;
}

} // namespace pelmar::app
