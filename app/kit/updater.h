// Updater: looks for a newer release in the signed update feed, at start and every hour while
// automatic checks are on ("updates.automaticChecks"), and when asked. It exists only when the
// build has an https feed and a signing key. A newer release is announced once per version by a
// desktop notification; a check the user asked for answers in a dialog with the notes and, when
// the feed gives one on its own host, the download address.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <optional>

#include "app/kit/task.h"
#include "app/kit/update_gate.h"
#include "core/update/update_feed.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class Updater : public QObject {
    Q_OBJECT
public:
    Updater(UpdateGate::Config config, SettingsStore &settings, UpdateGate::Fetch fetch = httpsGet, QObject *parent = nullptr);

    // The build carries a signed feed: otherwise there is no updater and its entries are absent.
    bool isAvailable() const;
    // Once: the first check and the hourly schedule.
    void start();
    bool automaticChecks() const;
    void setAutomaticChecks(bool on);

    // Off the GUI thread; `userInitiated` answers through `finished` with a result to show.
    void check(bool userInitiated);
    bool isChecking() const { return m_task.isRunning(); }
    const std::optional<AvailableUpdate> &available() const { return m_available; }
    const std::optional<QDateTime> &lastCheck() const { return m_lastCheck; }
    // The problem of the last check, empty when it worked.
    const QString &problem() const { return m_problem; }

    // The announcement of a version, once: the title and body, or none when already announced.
    std::optional<std::pair<QString, QString>> announcement(const AvailableUpdate &update);

    static constexpr int intervalMs = 3600 * 1000;

signals:
    void finished(bool userInitiated);

private:
    UpdateGate::Config m_config;
    SettingsStore &m_settings;
    UpdateGate::Fetch m_fetch;
    std::optional<AvailableUpdate> m_available;
    std::optional<QDateTime> m_lastCheck;
    QString m_problem;
    bool m_started = false;
    QTimer m_timer;
    TaskSlot m_task;
};

} // namespace pelmar::app
