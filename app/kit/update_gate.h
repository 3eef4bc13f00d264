// UpdateGate: asks the update server, at start and every six hours, whether this build must not
// be used any more. Only a status document from the feed's own HTTPS host with a valid Ed25519
// signature can require an update; anything else gates nothing and says nothing. Once required,
// the state stays until the program ends.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>

#include "app/kit/task.h"
#include "core/update/update_status.h"
#include "core/http/https_get.h"

namespace pelmar::app {

class UpdateGate : public QObject {
    Q_OBJECT
public:
    struct Config {
        std::string feedURL;
        std::string publicKey; // base64 Ed25519; empty: nothing is trusted
        std::int64_t build = 0;
        std::string language = "it";
        std::optional<std::string> caFile;
    };
    using Fetch = std::function<Result<HTTPSResponse, Error>(const HTTPSRequest &)>;

    // The values the program ships with (build settings).
    static Config shippedConfig();

    explicit UpdateGate(Config config, Fetch fetch = httpsGet, QObject *parent = nullptr);

    // Once: without a status address the gate never engages.
    void start();
    bool isWatching() const { return m_started; }
    // One check off the GUI thread.
    void check();
    bool isChecking() const { return m_task.isRunning(); }
    const std::optional<RequiredUpdate> &required() const { return m_required; }

    static constexpr int intervalMs = 6 * 3600 * 1000;

signals:
    void requiredChanged();
    void checked();

private:
    Config m_config;
    Fetch m_fetch;
    std::optional<RequiredUpdate> m_required;
    bool m_started = false;
    QTimer m_timer;
    TaskSlot m_task;
};

} // namespace pelmar::app
