// What the application model needs of the sync controller; its back end comes with sync.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/uuid.h"

namespace pelmar::app {

// A received record that could not be applied, or a store file that was skipped, with its reason.
struct SyncProblem {
    std::string name;
    std::string reason;
};

class SyncController {
public:
    virtual ~SyncController() = default;

    virtual bool isRunning() const = 0;
    virtual bool isStarting() const = 0;
    // A first merge waits for the user and is not a preview.
    virtual bool hasPendingMerge() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Local items or preferences changed: scan and send them while the sync runs.
    virtual void localChanged() = 0;

    // What the status row of the settings shows. isAvailable() does not change during a run.
    virtual bool isAvailable() const = 0;
    // Between the beginning and the end of a fetch or a send.
    virtual bool isSyncing() const = 0;
    virtual std::optional<std::chrono::system_clock::time_point> lastSync() const = 0;
    // Italian texts of why sync cannot run and of the last failure.
    virtual std::optional<std::string> unavailableReason() const = 0;
    virtual std::optional<std::string> lastError() const = 0;
    // Scan, fetch and send at once; nothing while the engine is not running.
    virtual void syncNow() = 0;
    // syncNow() when running, not syncing, and the last exchange is older than `after`.
    virtual void syncIfStale(std::chrono::seconds after) { (void)after; }
    // What was received and not applied; shown under the status row.
    virtual std::vector<SyncProblem> problems() const { return {}; }
    // How many synced records a library file that did not decode whole left unread: held (nothing
    // of them is deleted elsewhere) until the user takes them back from the store or lets them go.
    virtual std::size_t unreadRecords() const { return 0; }
    virtual void restoreUnreadRecords() {}
    virtual void releaseUnreadRecords() {}
    // How many connections keep a guard (read-only, production) that a synced record took away,
    // until the user accepts the change or keeps the guard (which then goes to the other computers).
    virtual std::size_t heldGuards() const { return 0; }
    virtual void acceptHeldGuards() {}
    virtual void keepHeldGuards() {}

    std::function<void()> onRemoteChanges;
    std::function<void()> onTurnedOffRemotely;
    std::function<void()> onMergeCancelled;
    std::function<void(const std::map<Uuid, Uuid> &)> onIDsChanged;
    // Any of the fields the status row reads changed.
    std::function<void()> onStateChanged;
};

} // namespace pelmar::app
