// MailAlerts: turns the monitor's changes of state into alert mails. It queues changes to down
// and, when wanted, recoveries from down; 5 s after the first queued change it checks the
// machines behind the unreachable targets one after another, builds one alert mail and sends it.
// A batch that fails to send before the server has the whole message is tried again a bounded
// number of times with growing pauses; after that the outcome is unknown and it is not. It
// also sends the test mail and publishes the outcome of the last send.
//
// record() may be called from any thread; each batch runs on a thread of its own, joined when
// the instance is destroyed (which ends any pause at once).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "drivers/smtp/smtp_client.h"
#include "monitor/alerts/alert_mail.h"
#include "monitor/engine/background_threads.h"

namespace pelmar::monitor {

// The machine behind a target: an address, a port to try, or an ssh alias resolved first.
struct AlertMachine {
    std::string address;
    std::optional<int> port;
    std::optional<std::string> alias;

    bool operator==(const AlertMachine &) const = default;
};

// The mail settings of the moment.
struct MailSettings {
    bool mailAlerts = false;
    bool mailOnRecovery = true;
    std::int64_t monitorInterval = 60;
    std::string host;
    std::int64_t port = 465;
    std::string security = "tls";
    std::string username;
    std::string from;
    std::string to;
};

struct MailResult {
    SampleClock::time_point date;
    std::optional<std::string> error;
    std::optional<std::string> reply;

    bool operator==(const MailResult &) const = default;
};

class MailAlerts {
public:
    using Clock = std::chrono::steady_clock;
    // Sends one mail; `stop` ends the dialogue early (the alerts are going).
    using Send = std::function<Result<std::string, smtp::SMTPError>(
        const smtp::MailMessage &, const smtp::SMTPConfiguration &, std::stop_token stop)>;

    struct Services {
        std::function<MailSettings()> settings;
        std::function<std::optional<std::string>()> password;
        // The name of this computer in mails; absent: "computer".
        std::function<std::optional<std::string>()> machineName;
        std::function<std::optional<std::string>()> icon;
        // Resolves an ssh alias to its options ("hostname", "port"); empty when it cannot.
        std::function<std::map<std::string, std::string>(const std::string &alias)> sshOptions;
        std::function<MachineCheck(const std::string &address, std::optional<int> port)> machineCheck;
        // Waits, ending early when `stop` is requested.
        std::function<void(Clock::duration, std::stop_token)> pause;
        Send send;
        // Told after every change of isSending() or lastResult().
        std::function<void()> changed;
        // Trust only this CA file (the test servers).
        std::optional<TLSFiles> tlsFiles;
    };

    static constexpr std::chrono::seconds gatheringWindow{5};
    static constexpr std::chrono::seconds sendLimit{30};
    // A failed batch is sent again after these pauses, then dropped.
    static constexpr std::chrono::seconds retryPauses[] = {std::chrono::seconds(30), std::chrono::seconds(120)};

    // Empty members of `services` take the program's own (SMTP client, machine probe, ssh -G).
    explicit MailAlerts(Services services);
    ~MailAlerts();
    MailAlerts(const MailAlerts &) = delete;
    MailAlerts &operator=(const MailAlerts &) = delete;

    // Whether a change from `previous` to the item's state is mailed under these settings.
    static bool deservesMail(HealthState state, HealthState previous, bool mailOnRecovery);

    void record(const AlertItem &item, std::optional<AlertMachine> machine, HealthState previous);
    // The test mail; the error's text, or nothing when the server took it.
    std::optional<std::string> sendTest();
    // The test mail on a thread of the alerts, which they wait for when they go; `done` gets
    // sendTest's answer on that thread.
    void sendTestInBackground(std::function<void(std::optional<std::string>)> done);
    // One message with the current settings (no retry); the error's text or nothing.
    std::optional<std::string> send(const smtp::MailMessage &message);

    smtp::SMTPConfiguration configuration() const;
    MachineCheck machineCheck(const AlertMachine &machine) const;

    std::optional<MailResult> lastResult() const;
    bool isSending() const;
    std::size_t pendingCount() const;

private:
    void runBatch(std::stop_token stop);
    // send() with the client's own failure.
    Result<std::string, smtp::SMTPError> deliver(const smtp::MailMessage &message, std::stop_token stop = {});
    std::string machineName() const;
    int intervalSeconds() const;

    Services m_services;
    mutable std::mutex m_mutex;
    std::vector<std::pair<AlertItem, std::optional<AlertMachine>>> m_pending;
    bool m_waiting = false;
    std::optional<MailResult> m_lastResult;
    int m_sending = 0;
    BackgroundThreads m_batches;
};

} // namespace pelmar::monitor
