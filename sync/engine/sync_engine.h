// SyncEngine: keeps one device's pending changes and change tokens and does the exchanges with
// the cloud store on its own thread. It sends 1-2 s after changes are added, in batches of at
// most 200 that its delegate builds; fetches at start, on demand, every 5 minutes and when a
// watched folder shows new operation files; retries network and busy errors with back-off; and
// reports everything as events to its delegate, on the engine thread, one at a time, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/engine/sync_engine_types.h"

namespace pelmar {

class SyncEngine;

// The delegate's answer to a batch request. Call it once, from any thread; a reply dropped
// without being called answers "no batch".
class BatchReply {
public:
    struct Slot;
    explicit BatchReply(std::shared_ptr<Slot> slot);
    BatchReply(const BatchReply &) = default;
    BatchReply &operator=(const BatchReply &) = default;
    BatchReply(BatchReply &&) = default;
    BatchReply &operator=(BatchReply &&) = default;
    ~BatchReply();

    void operator()(std::optional<RecordZoneChangeBatch> batch) const;

private:
    std::shared_ptr<Slot> m_slot;
    std::shared_ptr<void> m_guard; // answers "no batch" when the last copy goes
};

// The engine's partner. Both calls come on the engine thread; the delegate may move the work to
// another thread (the desktop program moves it to the GUI thread). Neither may call a blocking
// engine operation (fetchChangesAndWait, sendChangesAndWait) from inside.
class SyncEngineDelegate {
public:
    virtual ~SyncEngineDelegate() = default;
    virtual void handleEvent(const SyncEngineEvent &event, SyncEngine &engine) = 0;
    // The engine waits for the reply (or its own stop) before it sends.
    virtual void nextRecordZoneChangeBatch(const SendChangesContext &context, SyncEngine &engine, BatchReply reply) = 0;
};

// The pending changes. Safe to use from any thread; order is the order of adding. Adding a change
// already pending keeps its place but marks it newer than any batch being sent, so a change made
// while its older form is on the way stays pending; removing one that is not pending does nothing.
class SyncEngineState {
public:
    std::vector<PendingRecordZoneChange> pendingRecordZoneChanges() const;
    std::vector<PendingDatabaseChange> pendingDatabaseChanges() const;
    void add(const std::vector<PendingRecordZoneChange> &changes);
    void remove(const std::vector<PendingRecordZoneChange> &changes);
    void add(const std::vector<PendingDatabaseChange> &changes);
    void remove(const std::vector<PendingDatabaseChange> &changes);
    bool hasPendingChanges() const;

private:
    friend class SyncEngine;
    struct Data;
    explicit SyncEngineState(std::shared_ptr<Data> data);
    std::shared_ptr<Data> m_data;
};

struct SyncEngineTiming {
    std::chrono::milliseconds sendDelay{1000};      // quiet time after the last added change
    std::chrono::milliseconds sendDelayLimit{2000}; // never later than this after the first one
    std::chrono::milliseconds fetchInterval{std::chrono::minutes(5)};
    std::chrono::milliseconds watchInterval{2000};
    // Look at once, not only at the interval, when the watched folder tells of a change.
    bool followFolderChanges = true;
    std::chrono::milliseconds retryFirst{2000};
    std::chrono::milliseconds retryLimit{std::chrono::minutes(5)};
};

struct SyncEngineConfiguration {
    std::shared_ptr<CloudStore> store;
    std::optional<SyncEngineStateSerialization> state; // none, or undecodable: a fresh state
    std::shared_ptr<SyncEngineDelegate> delegate;
    bool automaticallySync = true;
    SyncEngineTiming timing;
};

class SyncEngine {
public:
    // Starts the engine thread; with automatic syncing the first fetch runs at once.
    explicit SyncEngine(SyncEngineConfiguration configuration);
    // Stops the thread: a running exchange ends at its next step, a waiting batch request is
    // abandoned, waiting completions get operationCancelled.
    ~SyncEngine();
    SyncEngine(const SyncEngine &) = delete;
    SyncEngine &operator=(const SyncEngine &) = delete;

    // Unique per engine of the process (an engine made later never reuses it).
    std::uint64_t id() const { return m_id; }
    SyncEngineState &state() { return m_state; }
    CloudStore &store() const;

    using Completion = std::function<void(std::optional<CloudError>)>;
    // Queue a fetch or a send now; `done` runs on the engine thread when it ends.
    void fetchChanges(SyncEngineScope scope = {}, Completion done = {});
    void sendChanges(SyncEngineScope scope = {}, Completion done = {});
    // The same, waiting for the end. Never from the delegate's own thread of work.
    std::optional<CloudError> fetchChangesAndWait(SyncEngineScope scope = {});
    std::optional<CloudError> sendChangesAndWait(SyncEngineScope scope = {});

    // The state as it would be saved now.
    SyncEngineStateSerialization serialization() const;

    struct Runner;

private:
    std::uint64_t m_id;
    std::shared_ptr<SyncEngineState::Data> m_data;
    SyncEngineState m_state;
    std::unique_ptr<Runner> m_runner;
};

} // namespace pelmar
