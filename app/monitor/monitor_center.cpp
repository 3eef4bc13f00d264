// The monitor wiring of the application: snapshot, probe, change handler, settings.
#include "app/monitor/monitor_center.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/monitor/health_notification.h"
#include "app/kit/app_model.h"
#include "monitor/engine/target_probe.h"
#include "monitor/opener/connection_opener.h"

namespace pelmar::app {

using namespace monitor;

namespace {

std::optional<double> memoryPercent()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    double total = 0, available = 0, value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemTotal:")
            total = value;
        else if (key == "MemAvailable:")
            available = value;
    }
    if (total <= 0)
        return std::nullopt;
    return 100.0 * (total - available) / total;
}

std::optional<double> diskPercent(const char *path)
{
    struct statvfs info {};
    if (::statvfs(path, &info) != 0 || info.f_blocks == 0)
        return std::nullopt;
    const double used = static_cast<double>(info.f_blocks - info.f_bfree);
    const double usable = used + static_cast<double>(info.f_bavail);
    return usable > 0 ? 100.0 * used / usable : std::optional<double>();
}

MailSettings mailSettings(const SettingsStore &settings)
{
    MailSettings s;
    s.mailAlerts = settings.boolean("mailAlerts").value_or(false);
    s.mailOnRecovery = settings.boolean("mailOnRecovery").value_or(true);
    s.monitorInterval = settings.integer("monitorInterval").value_or(60);
    s.host = settings.text("mailHost").value_or("");
    s.port = settings.integer("mailPort").value_or(465);
    s.security = settings.text("mailSecurity").value_or("tls");
    s.username = settings.text("mailUsername").value_or("");
    s.from = settings.text("mailFrom").value_or("");
    s.to = settings.text("mailTo").value_or("");
    return s;
}

std::optional<std::string> computerName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return std::nullopt;
    return std::string(name);
}

} // namespace

HealthSample localHostSample(const MonitorTarget &target)
{
    HealthSample sample(target, SampleClock::now(), HealthState::up);
    double loads[1] = {};
    if (::getloadavg(loads, 1) == 1)
        sample.load = loads[0];
    sample.memoryPercent = memoryPercent();
    const auto root = diskPercent("/");
    const char *home = std::getenv("HOME");
    const auto homeDisk = home ? diskPercent(home) : std::nullopt;
    if (root || homeDisk)
        sample.diskPercent = std::max(root.value_or(0), homeDisk.value_or(0));
    std::vector<std::string> problems;
    if (sample.memoryPercent.value_or(0) > 95)
        problems.push_back("Memoria quasi piena");
    if (sample.diskPercent.value_or(0) > 95)
        problems.push_back("Disco quasi pieno");
    if (!problems.empty()) {
        sample.state = HealthState::degraded;
        std::string message;
        for (const auto &problem : problems)
            message += (message.empty() ? "" : ", ") + problem;
        sample.message = message;
    }
    return sample;
}

MonitorCenter::MonitorCenter(AppModel &app, std::shared_ptr<MonitorHistory> history, QObject *parent)
    : QObject(parent), m_app(app), m_history(std::move(history))
{
    MailAlerts::Services services;
    SettingsStore *settings = &m_app.settings();
    services.settings = [settings] { return mailSettings(*settings); };
    Keychain keychain = m_app.keychain();
    services.password = [keychain] { return keychain.read(KeychainItem::mailPassword()); };
    services.machineName = [] { return computerName(); };
    m_alerts = std::make_unique<MailAlerts>(std::move(services));
}

MonitorCenter::~MonitorCenter()
{
    for (int observer : m_observers)
        m_app.settings().removeObserver(observer);
    // The engine's threads end before the snapshot and the alerts go.
    m_engine.reset();
}

void MonitorCenter::start()
{
    if (m_engine)
        return;
    QPointer<MonitorCenter> self(this);
    m_engine = std::make_unique<MonitorEngine>(
        m_history, [this](const MonitorTarget &target, std::stop_token) { return probe(target); },
        [self](const HealthSample &sample, HealthState previous) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, sample, previous] {
                    if (self)
                        self->notifyHealthChange(sample, previous);
                },
                Qt::QueuedConnection);
        });
    connect(&m_app, &AppModel::libraryChanged, this, &MonitorCenter::configure);
    for (const char *key : {"monitorInterval", "monitorLocalHost"}) {
        m_observers.push_back(m_app.settings().observe(key, [self](const std::string &) {
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    if (self)
                        self->configure();
                },
                Qt::QueuedConnection);
        }));
    }
    configure();
    // A store that could not be opened is told once, after the windows are up.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->reportHistoryProblem();
        },
        Qt::QueuedConnection);
}

void MonitorCenter::stop()
{
    if (m_engine)
        m_engine->stop();
}

std::vector<MonitorTarget> MonitorCenter::monitorTargets() const
{
    std::vector<MonitorTarget> targets;
    for (const auto &connection : m_app.library().connections())
        if (connection.isMonitored)
            targets.push_back(MonitorTarget::connection(connection.id));
    for (const auto &host : m_app.library().hosts())
        if (host.isMonitored)
            targets.push_back(MonitorTarget::host(host.id));
    if (m_app.settings().boolean("monitorLocalHost").value_or(false))
        targets.push_back(MonitorTarget::host(thisMacID()));
    return targets;
}

QString MonitorCenter::targetName(const MonitorTarget &target) const
{
    if (target.isHost() && target.id() == thisMacID())
        return tr("Questo computer");
    if (target.isHost()) {
        for (const auto &host : m_app.library().hosts())
            if (host.id == target.id())
                return QString::fromStdString(host.displayName());
    } else {
        for (const auto &connection : m_app.library().connections())
            if (connection.id == target.id())
                return QString::fromStdString(connection.displayName());
    }
    return QStringLiteral("—");
}

void MonitorCenter::configure()
{
    auto snapshot = std::make_shared<Snapshot>();
    for (const auto &connection : m_app.library().connections())
        if (connection.isMonitored)
            snapshot->connections[connection.id] = connection;
    for (const auto &host : m_app.library().hosts())
        snapshot->hosts[host.id] = host; // a connection may go through any saved server
    {
        std::lock_guard guard(m_snapshotMutex);
        m_snapshot = snapshot;
    }
    const auto targets = monitorTargets();
    const bool dropped = std::erase_if(m_health, [&](const auto &entry) {
        return std::find(targets.begin(), targets.end(), entry.first) == targets.end();
    });
    if (dropped)
        emit healthChanged();
    if (!m_engine)
        return;
    const auto interval = std::max(m_app.settings().integer("monitorInterval").value_or(60), shortestInterval);
    m_engine->update(targets, std::chrono::seconds(interval));
}

void MonitorCenter::sendTestMail(QObject *context, std::function<void(std::optional<std::string>)> done)
{
    QPointer<QObject> receiver(context);
    m_alerts->sendTestInBackground([this, receiver, done = std::move(done)](std::optional<std::string> error) {
        // Posted to the monitor, which outlives the thread; the context is looked at on its thread.
        QMetaObject::invokeMethod(
            this,
            [receiver, done, error = std::move(error)] {
                if (receiver)
                    done(error);
            },
            Qt::QueuedConnection);
    });
}

void MonitorCenter::checkNow()
{
    if (m_engine)
        m_engine->checkInBackground();
}

HealthSample MonitorCenter::probe(const MonitorTarget &target) const
{
    std::shared_ptr<const Snapshot> snapshot;
    {
        std::lock_guard guard(m_snapshotMutex);
        snapshot = m_snapshot;
    }
    if (target.isHost() && target.id() == thisMacID())
        return localHostSample(target);
    ProbeLookup lookup;
    lookup.connection =
        [snapshot](const Uuid &id) -> std::optional<std::pair<ConnectionProfile, std::optional<SSHHostProfile>>> {
        auto found = snapshot->connections.find(id);
        if (found == snapshot->connections.end())
            return std::nullopt;
        std::optional<SSHHostProfile> host;
        if (found->second.sshHostID)
            if (auto via = snapshot->hosts.find(*found->second.sshHostID); via != snapshot->hosts.end())
                host = via->second;
        return std::make_pair(found->second, host);
    };
    lookup.host = [snapshot](const Uuid &id) -> std::optional<SSHHostProfile> {
        auto found = snapshot->hosts.find(id);
        if (found == snapshot->hosts.end() || !found->second.isMonitored)
            return std::nullopt;
        return found->second;
    };
    Keychain keychain = m_app.keychain();
    lookup.opener.readSecret = [keychain](const KeychainItem &item) { return keychain.read(item); };
    return TargetProbe::check(target, lookup);
}

void MonitorCenter::notifyHealthChange(const HealthSample &sample, HealthState previous)
{
    const auto targets = monitorTargets();
    if (std::find(targets.begin(), targets.end(), sample.target) == targets.end())
        return;
    m_health.insert_or_assign(sample.target, sample);
    auto [item, machine] = alertItem(sample);
    m_alerts->record(item, machine, previous);
    if (m_app.settings().boolean("monitorNotifications").value_or(true))
        if (auto notification = HealthNotification::of(targetName(sample.target), sample, previous))
            notification->post();
    emit healthChanged();
    reportHistoryProblem();
}

void MonitorCenter::reportHistoryProblem()
{
    if (auto problem = m_history->takeProblem())
        emit historyProblem(QString::fromStdString(*problem));
}

std::pair<AlertItem, std::optional<AlertMachine>> MonitorCenter::alertItem(const HealthSample &sample) const
{
    AlertItem item;
    item.name = targetName(sample.target).toStdString();
    item.state = sample.state;
    item.date = sample.date;
    item.message = sample.message;
    std::optional<AlertMachine> machine;
    const auto &library = m_app.library();
    if (sample.target.isHost()) {
        item.kind = AlertItem::Kind::server;
        for (const auto &host : library.hosts()) {
            if (host.id != sample.target.id())
                continue;
            item.environment = host.environment;
            // A server named by an ssh alias is addressed by the alias, resolved at check time.
            const std::string address = host.configAlias ? *host.configAlias : host.hostname;
            item.address = address;
            machine = AlertMachine{address, static_cast<int>(host.port.value_or(22)), host.configAlias};
        }
        return {item, machine};
    }
    item.kind = AlertItem::Kind::connection;
    for (const auto &connection : library.connections()) {
        if (connection.id != sample.target.id())
            continue;
        item.engine = connection.engine;
        item.environment = connection.environment;
        if (!connection.database.empty())
            item.detail = connection.database;
        const auto port = connection.effectivePort();
        const std::optional<SSHHostProfile> via = library.host(connection.sshHostID);
        if (auto missing = ConnectionOpener::missingServer(connection, via)) {
            // It goes through a server the library no longer holds, never straight to the database:
            // the mail says so instead of the database's own address, and no machine is probed.
            item.message = *missing;
            continue;
        }
        item.address = connection.host + (port ? ":" + std::to_string(*port) : "");
        if (via) {
            item.viaServer = via->displayName();
            machine = AlertMachine{via->configAlias ? *via->configAlias : via->hostname,
                                   static_cast<int>(via->port.value_or(22)), via->configAlias};
        } else if (!connection.isOnThisMac() && !connection.filePath) {
            machine = AlertMachine{connection.host, port ? std::optional<int>(static_cast<int>(*port)) : std::nullopt,
                                   std::nullopt};
        }
    }
    return {item, machine};
}

} // namespace pelmar::app
