// WorkspaceModel: one database window's connection. It finds the connection's record by its
// UUID (the library's, else a recent quick connection's), opens it off the GUI thread (through the SSH tunnel when the record names a server),
// tells a refused login from any other failure, keeps a typed password in the system's secret
// store when asked to, and once open builds the engine's workspace and its write guard, then
// pings the server (at once, every 30 s after an answer, every 10 s after a failure) and rebuilds
// the connection on request, carrying the engine workspace's snapshot across. A connection that
// finishes opening after disconnect() or after the model is gone is closed at once.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/workspace/owner_authentication.h"
#include "app/workspace/pending_work.h"
#include "app/workspace/ping_clock.h"
#include "app/workspace/session_activity.h"
#include "app/workspace/write_guard.h"
#include "core/library/connection_profile.h"
#include "monitor/opener/connection_opener.h"

namespace pelmar::app {

class AppModel;
class WorkspaceModel;

// The engine's own workspace inside a connected window (the SQL, Redis or MongoDB screen's
// model). What the window needs of it across a disconnect and a reconnect.
class EngineWorkspace {
public:
    virtual ~EngineWorkspace() = default;
    // Taken before a reconnect; none when there is nothing to carry.
    virtual std::optional<std::any> snapshot() { return std::nullopt; }
    virtual void restore(const std::any &snapshot) { (void)snapshot; }
    virtual void savePinnedTabs() {}
    // What closing, quitting, reconnecting or switching the database would lose.
    virtual PendingWork pendingWork() const { return {}; }
    // Drops the edits not yet applied (the user chose to lose them).
    virtual void discardPendingEdits() {}
};

struct WorkspacePhase {
    enum class Kind { needsPassword, failed, connecting, connected };
    Kind kind = Kind::connecting;
    std::optional<QString> message;

    static WorkspacePhase needsPassword(std::optional<QString> message = std::nullopt)
    {
        return {Kind::needsPassword, std::move(message)};
    }
    static WorkspacePhase failed(QString message) { return {Kind::failed, std::move(message)}; }
    static WorkspacePhase connecting() { return {}; }
    static WorkspacePhase connected() { return {Kind::connected, std::nullopt}; }
    bool operator==(const WorkspacePhase &) const = default;
};

// A refused or missing login, with the server's message when it gave one.
struct CredentialProblem {
    std::optional<QString> message;
};

class WorkspaceModel : public QObject {
    Q_OBJECT
public:
    using Phase = WorkspacePhase;
    using Clock = std::chrono::nanoseconds;
    // Builds the engine workspace for a main and a browsing session (the same object when no
    // second session could be opened); none: the window shows the engine's placeholder.
    using WorkspaceFactory = std::function<std::unique_ptr<EngineWorkspace>(
        WorkspaceModel &, const std::shared_ptr<DatabaseSession> &main, const std::shared_ptr<DatabaseSession> &browser)>;

    struct Services {
        // Empty members: the program's own (the secret store of the application model is
        // always used for saved passwords).
        OpenerServices opener;
        std::shared_ptr<PingClock> clock;
        std::shared_ptr<OwnerAuthentication> ownerAuthentication;
        WorkspaceFactory workspaceFactory;
    };

    static constexpr std::chrono::seconds answeredPause{30};
    static constexpr std::chrono::seconds failedPause{10};

    // Follows the connection when sync's first merge gives it another id (AppModel::connectionsMoved).
    WorkspaceModel(AppModel &app, Uuid connectionID, Services services = {}, QObject *parent = nullptr);
    // Closes in the background what the window did not disconnect.
    ~WorkspaceModel() override;

    const Uuid &connectionID() const { return m_connectionID; }
    const std::optional<ConnectionProfile> &profile() const { return m_profile; }
    const Phase &phase() const { return m_phase; }
    const QString &serverVersion() const { return m_serverVersion; }
    const std::shared_ptr<OpenedConnection> &opened() const { return m_opened; }
    // The main session and the browsing one (the main one again when no second could be opened).
    std::shared_ptr<DatabaseSession> session() const;
    const std::shared_ptr<DatabaseSession> &browser() const { return m_browser; }
    // The data model of the connected session; none before.
    const std::optional<DataModel> &connectedKind() const { return m_connectedKind; }
    EngineWorkspace *engineWorkspace() const { return m_engineWorkspace.get(); }
    WriteGuard *writeGuard() const { return m_writeGuard.get(); }
    const std::shared_ptr<SessionActivity> &activity() const { return m_activity; }
    AppModel &app() const { return m_app; }

    // Liveness.
    const std::optional<Clock> &latency() const { return m_latency; }
    bool isLost() const { return m_lost; }
    bool isReconnecting() const { return m_reconnecting; }
    const std::optional<QString> &reconnectProblem() const { return m_reconnectProblem; }
    void setReconnectProblem(std::optional<QString> problem);
    bool isPinging() const { return m_pinging; }

    QString title() const;
    QString subtitle() const;
    // A recent quick connection, not a library one (both lists read afresh).
    bool isQuickConnection() const;

    // A received record changed where this saved connection goes, and its saved password was
    // held back: it is used again only when the user agrees to the new address.
    bool holdsSavedPasswordBack() const;
    // Puts the held password back in use and connects with it.
    void releaseHeldPassword();

    // Every outcome lands in `phase`; `done` runs when this attempt has ended (also when a
    // later disconnect() abandoned it).
    void connect(const std::optional<QString> &password, bool remember, std::function<void()> done = {});
    // Stops the ping, saves the pinned tabs, closes the connection in the background and drops
    // the workspace; the phase stays. The future ends when the sessions and tunnel are closed.
    QFuture<void> disconnect();
    void startPing();
    void reconnect(std::function<void()> done = {});
    // What the window holds that is not applied or saved, and the question an occasion asks
    // about it; none: go on at once.
    PendingWork pendingWork() const;
    std::optional<PendingWorkQuestion> pendingWorkQuestion(PendingWorkOccasion occasion, const QString &name = {}) const;

    // MySQL and MariaDB accounts over the network: without a typed or saved password the window
    // asks for one before it connects.
    static bool asksPasswordFirst(const ConnectionProfile &profile);
    static std::optional<CredentialProblem> credentialProblem(const OpenError &error);
    static QString missingRecordText();
    static QString unsupportedEngineText();

signals:
    void changed();

private:
    struct OpenOutcome;
    class Handoff;

    void setPhase(Phase phase);
    // The connection took another id: the window finds its record, password and guard's profile
    // under that one from now on.
    void followConnection(const std::map<Uuid, Uuid> &moves);
    std::optional<SSHHostProfile> serverOf(const ConnectionProfile &profile) const;
    OpenerServices openerServices() const;
    void finishOpening(const ConnectionProfile &profile, std::shared_ptr<OpenedConnection> connection, OpenOutcome outcome);
    void cancelPing();
    void pingOnce(int generation);
    void schedulePing(int generation, std::chrono::milliseconds pause);

    AppModel &m_app;
    Uuid m_connectionID;
    Services m_services;
    std::shared_ptr<PingClock> m_clock;
    std::optional<ConnectionProfile> m_profile;
    Phase m_phase;
    QString m_serverVersion;
    std::shared_ptr<OpenedConnection> m_opened;
    std::shared_ptr<DatabaseSession> m_browser;
    std::optional<DataModel> m_connectedKind;
    std::unique_ptr<EngineWorkspace> m_engineWorkspace;
    std::unique_ptr<WriteGuard> m_writeGuard;
    std::shared_ptr<SessionActivity> m_activity = std::make_shared<SessionActivity>();
    std::shared_ptr<Handoff> m_pendingOpen;
    int m_connectGeneration = 0;

    std::optional<Clock> m_latency;
    bool m_lost = false;
    bool m_reconnecting = false;
    std::optional<QString> m_reconnectProblem;
    bool m_pinging = false;
    int m_pingGeneration = 0;
};

} // namespace pelmar::app
