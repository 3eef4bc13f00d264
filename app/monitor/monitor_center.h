// MonitorCenter: the application's side of the monitor. It opens the history store with the
// application model, creates the engine when the application starts, hands it the monitored
// targets of the library and the interval after every change, keeps the health table (the sample
// of each target's last change of state) and gives every change to the mail alerts.
//
// The engine's probes run on their own threads and read only a snapshot of the monitored
// records, taken on the GUI thread; changes come back to the GUI thread through queued calls.
#pragma once

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "monitor/alerts/mail_alerts.h"
#include "monitor/engine/monitor_engine.h"

namespace pelmar::app {

class AppModel;

class MonitorCenter : public QObject {
    Q_OBJECT
public:
    static constexpr std::int64_t shortestInterval = 15;

    MonitorCenter(AppModel &app, std::shared_ptr<monitor::MonitorHistory> history, QObject *parent = nullptr);
    ~MonitorCenter() override;

    // Once: creates the engine and configures it, which starts the monitoring.
    void start();
    void stop();

    // Absent until start().
    monitor::MonitorEngine *engine() const { return m_engine.get(); }
    monitor::MonitorHistory &history() { return *m_history; }
    // The history for a read off the GUI thread: shared, so that it stays while the read runs,
    // even when the monitor goes meanwhile.
    std::shared_ptr<monitor::MonitorHistory> sharedHistory() const { return m_history; }
    monitor::MailAlerts &mailAlerts() { return *m_alerts; }
    // The test mail on a thread of the mail alerts, which ends with them; `done` gets the error's
    // text (or nothing) on the GUI thread while `context` lives.
    void sendTestMail(QObject *context, std::function<void(std::optional<std::string>)> done);

    // The monitored targets in display order: connections, servers, then this computer.
    std::vector<monitor::MonitorTarget> monitorTargets() const;
    // "Questo computer", the record's name, or "—" when the library no longer holds it.
    QString targetName(const monitor::MonitorTarget &target) const;
    const std::map<monitor::MonitorTarget, monitor::HealthSample> &health() const { return m_health; }

    // Hands the engine the current targets and interval; drops health entries no longer watched.
    void configure();
    // Every target probed now, off the GUI thread, by a pass that ends with the engine.
    void checkNow();

    // Stores the change, hands it to the mail alerts. GUI thread.
    void notifyHealthChange(const monitor::HealthSample &sample, monitor::HealthState previous);
    // The alert item of a sample and the machine behind its target (none for this computer).
    std::pair<monitor::AlertItem, std::optional<monitor::AlertMachine>>
    alertItem(const monitor::HealthSample &sample) const;

signals:
    void healthChanged();
    // The history store cannot be used: the text for the user, once per run.
    void historyProblem(const QString &text);

private:
    struct Snapshot {
        std::map<Uuid, ConnectionProfile> connections;
        std::map<Uuid, SSHHostProfile> hosts;
    };
    monitor::HealthSample probe(const monitor::MonitorTarget &target) const;
    void reportHistoryProblem();

    AppModel &m_app;
    std::shared_ptr<monitor::MonitorHistory> m_history;
    std::unique_ptr<monitor::MailAlerts> m_alerts;
    std::unique_ptr<monitor::MonitorEngine> m_engine;
    std::map<monitor::MonitorTarget, monitor::HealthSample> m_health;
    mutable std::mutex m_snapshotMutex;
    std::shared_ptr<const Snapshot> m_snapshot = std::make_shared<Snapshot>();
    std::vector<int> m_observers;
};

// The health sample of this computer: load, memory and the fullest of "/" and the home folder.
monitor::HealthSample localHostSample(const monitor::MonitorTarget &target);

} // namespace pelmar::app
