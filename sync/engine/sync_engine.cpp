// The engine's runner: one thread that sleeps until the next due exchange (a send after changes,
// the periodic or watcher fetch, a retry) or an explicit request, runs it against the store and
// reports each step to the delegate. The tokens and user it keeps are its state serialization.
#include "sync/engine/sync_engine.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/base/json.h"
#include "sync/engine/sync_engine_data.h"

namespace pelmar {

using Clock = std::chrono::steady_clock;
using Code = CloudError::Code;

// --- the delegate's reply -------------------------------------------------------------------

struct BatchReply::Slot {
    // Guards done and batch: the delegate may answer from one thread while the runner waits in
    // askForBatch on another.
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::optional<RecordZoneChangeBatch> batch;

    // The first answer wins and later ones are dropped. Several parties can answer the same slot:
    // the delegate's call, the guard of a reply that was let go, and the runner's destructor. None
    // of them has to know whether another came first.
    void answer(std::optional<RecordZoneChangeBatch> value)
    {
        {
            std::lock_guard lock(mutex);
            if (done)
                return;
            done = true;
            batch = std::move(value);
        }
        // Notified after the inner block has released the mutex, so the woken waiter does not run
        // straight into a lock still held here.
        answered.notify_all();
    }
};

// The guard owns no object, only a deleter that answers with no batch. A delegate that lets the
// reply go without calling it thus still ends the wait in askForBatch, which has no timeout. After
// a real answer the deleter's call finds done set and changes nothing.
BatchReply::BatchReply(std::shared_ptr<Slot> slot)
    : m_slot(slot), m_guard(nullptr, [slot](void *) { slot->answer(std::nullopt); })
{
}

BatchReply::~BatchReply() = default;

void BatchReply::operator()(std::optional<RecordZoneChangeBatch> batch) const
{
    m_slot->answer(std::move(batch));
}

// --- serialization --------------------------------------------------------------------------

namespace {

// Shared by all engines of the process and atomic, so engines made on different threads still get
// different numbers. The first one gets 1.
std::atomic<std::uint64_t> nextEngineID{1};

struct ZoneState {
    // A number, optionally followed by a colon and more text. generationOf compares only the
    // number, while fetchSteps also compares the whole string.
    std::string incarnation;
    // Empty means that the next read of the zone begins at its start.
    std::optional<CloudChangeToken> token;
    // The token expired and the zone is being read again from its start: no token is kept until
    // that read ends, so that one cut short (a stop, a failure, a crash) is begun again whole.
    bool readingAgain = false;
    // The token that expired: a read from the start that saw less of a device than it had read
    // is no whole picture of the zone (files of that device not delivered yet, say).
    std::optional<CloudChangeToken> expiredToken;
};

struct EngineMemory {
    // Empty until the first fetch has asked the store who the user is. A later fetch that finds
    // another name treats it as a switch of accounts.
    std::string user;
    std::map<CloudZoneID, ZoneState> zones;
};

Json zoneJson(const CloudZoneID &zone)
{
    return {{"name", zone.name}, {"owner", zone.owner}};
}

std::optional<CloudZoneID> zoneFrom(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    auto name = value.find("name");
    auto owner = value.find("owner");
    if (name == value.end() || owner == value.end() || !name->is_string() || !owner->is_string())
        return std::nullopt;
    return CloudZoneID{name->get<std::string>(), owner->get<std::string>()};
}

// Writes what decodeState reads back, so a member added or renamed here has to change there too.
// The pending changes are written in the order given, and the constructor adds them again in that
// order.
std::string encodeState(const EngineMemory &memory, const std::vector<PendingRecordZoneChange> &records,
                        const std::vector<PendingDatabaseChange> &zones)
{
    Json zoneList = Json::array();
    for (const auto &[zone, state] : memory.zones) {
        Json entry = zoneJson(zone);
        entry["incarnation"] = state.incarnation;
        // A missing token is left out rather than written empty, because readToken takes a missing
        // member as no token but refuses one that does not decode.
        if (state.token)
            entry["token"] = state.token->encode();
        if (state.readingAgain)
            entry["readingAgain"] = true;
        // The expired token matters only as the measure of a read from the start, so it is written
        // only while such a read is still open.
        if (state.readingAgain && state.expiredToken)
            entry["expiredToken"] = state.expiredToken->encode();
        zoneList.push_back(std::move(entry));
    }
    Json recordList = Json::array();
    for (const auto &change : records) {
        Json entry = zoneJson(change.id.zone);
        entry["record"] = change.id.name;
        entry["kind"] = change.kind == PendingRecordZoneChange::Kind::saveRecord ? "save" : "delete";
        recordList.push_back(std::move(entry));
    }
    Json databaseList = Json::array();
    for (const auto &change : zones) {
        Json entry = zoneJson(change.zone);
        entry["kind"] = change.kind == PendingDatabaseChange::Kind::saveZone ? "saveZone" : "deleteZone";
        databaseList.push_back(std::move(entry));
    }
    // decodeState accepts format 1 and nothing else. A change of layout that old readers would
    // misread needs another number, and a state with another number is dropped whole, tokens and
    // pending changes included.
    return compactJSON(Json{{"format", 1},
                            {"user", memory.user},
                            {"zones", zoneList},
                            {"pendingRecords", recordList},
                            {"pendingZones", databaseList}});
}

struct DecodedState {
    EngineMemory memory;
    std::vector<PendingRecordZoneChange> records;
    std::vector<PendingDatabaseChange> zones;
};

// An optional token member: false when it is there and is no token.
bool readToken(const Json &entry, const char *key, std::optional<CloudChangeToken> &out)
{
    // A missing key leaves out untouched and counts as success. A member that is no string, or a
    // string that does not decode, gives false, which makes decodeState refuse the whole state.
    auto found = entry.find(key);
    if (found == entry.end())
        return true;
    out = found->is_string() ? CloudChangeToken::decode(found->get<std::string>()) : std::nullopt;
    return out.has_value();
}

// The whole state or nothing: a state that is partly readable would resend or drop changes.
std::optional<DecodedState> decodeState(std::string_view bytes)
{
    auto parsed = parseOutsideJSON(bytes, 8);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json &object = *parsed;
    auto format = object.find("format");
    auto user = object.find("user");
    auto zones = object.find("zones");
    auto records = object.find("pendingRecords");
    auto databaseChanges = object.find("pendingZones");
    // The checks run from left to right, so each iterator is compared with end() before it is
    // dereferenced. Keep that order when adding a member.
    if (format == object.end() || *format != 1 || user == object.end() || !user->is_string() || zones == object.end() ||
        !zones->is_array() || records == object.end() || !records->is_array() || databaseChanges == object.end() ||
        !databaseChanges->is_array())
        return std::nullopt;
    DecodedState state;
    state.memory.user = user->get<std::string>();
    for (const auto &entry : *zones) {
        auto zone = zoneFrom(entry);
        // An entry that is no object gives end() here and has already failed zoneFrom, so the one
        // check below refuses it together with entries that lack the member.
        auto incarnation = entry.is_object() ? entry.find("incarnation") : entry.end();
        if (!zone || incarnation == entry.end() || !incarnation->is_string())
            return std::nullopt;
        ZoneState zoneState{incarnation->get<std::string>(), std::nullopt, false, std::nullopt};
        // Optional, unlike incarnation: encodeState writes it only when it is true, so its absence
        // means false.
        if (auto again = entry.find("readingAgain"); again != entry.end()) {
            if (!again->is_boolean())
                return std::nullopt;
            zoneState.readingAgain = again->get<bool>();
        }
        if (!readToken(entry, "token", zoneState.token) || !readToken(entry, "expiredToken", zoneState.expiredToken))
            return std::nullopt;
        // emplace keeps the first entry when a zone is listed twice.
        state.memory.zones.emplace(*zone, std::move(zoneState));
    }
    for (const auto &entry : *records) {
        auto zone = zoneFrom(entry);
        auto name = entry.is_object() ? entry.find("record") : entry.end();
        auto kind = entry.is_object() ? entry.find("kind") : entry.end();
        // An unknown kind refuses the whole state. The conversion below knows two values only, and
        // would otherwise turn anything that is not "save" into a deletion.
        if (!zone || name == entry.end() || !name->is_string() || kind == entry.end() || !kind->is_string() ||
            (*kind != "save" && *kind != "delete"))
            return std::nullopt;
        state.records.push_back({*kind == "save" ? PendingRecordZoneChange::Kind::saveRecord
                                                 : PendingRecordZoneChange::Kind::deleteRecord,
                                 {name->get<std::string>(), *zone}});
    }
    for (const auto &entry : *databaseChanges) {
        auto zone = zoneFrom(entry);
        auto kind = entry.is_object() ? entry.find("kind") : entry.end();
        if (!zone || kind == entry.end() || !kind->is_string() || (*kind != "saveZone" && *kind != "deleteZone"))
            return std::nullopt;
        state.zones.push_back(
            {*kind == "saveZone" ? PendingDatabaseChange::Kind::saveZone : PendingDatabaseChange::Kind::deleteZone, *zone});
    }
    return state;
}

// The number before the colon: "7:a" and "7:b" both give 7, so they count as one generation, while
// "8:a" is a later one. Without a colon the whole string is read.
std::uint64_t generationOf(const std::string &incarnation)
{
    const auto colon = incarnation.find(':');
    try {
        // stoull throws when there are no leading digits or the number is too large. Such
        // incarnations all become 0 and so compare as the same generation.
        return std::stoull(incarnation.substr(0, colon));
    } catch (...) {
        return 0;
    }
}

// A failure that sends the whole exchange to a later retry (the changes stay pending).
bool waitsForRetry(const CloudError &error)
{
    // Quota counts as well: the change itself is fine and can go through once there is room.
    // Failures for which this is false take their change off the pending list in
    // sendDatabaseChanges and sendBatch.
    return error.isRetryable() || error.code == Code::quotaExceeded;
}

} // namespace

// --- the runner -----------------------------------------------------------------------------

struct SyncEngine::Runner {
    // An explicit fetch or send. Its completion normally runs on the runner's thread once the
    // exchange has ended; a request that is never started gets operationCancelled from enqueue or
    // the destructor instead.
    struct Request {
        bool isFetch = true;
        SyncEngineScope scope;
        Completion done;
    };

    SyncEngine &engine;
    SyncEngineConfiguration configuration;
    // Shared with the engine's SyncEngineState and guarded by its own mutex, not by the one below.
    // It holds the pending changes and the stamp that numbers them.
    std::shared_ptr<SyncEngineState::Data> data;

    std::mutex mutex; // guards everything below up to `memory`
    std::condition_variable wake;
    // Set once by the destructor and never cleared. The loops check it between steps, and emit
    // stays silent once it is set.
    bool stopping = false;
    std::deque<Request> requests;
    // Empty when no send is scheduled. Only automatic syncing sets it.
    std::optional<Clock::time_point> sendAt;
    // When the first change since the last scheduled send was added. It caps how long further
    // changes can put that send off.
    std::optional<Clock::time_point> firstPendingAt;
    // The largest time point stands for never, which is how an engine that does not sync
    // automatically keeps the periodic fetch from falling due.
    Clock::time_point fetchAt;
    Clock::time_point watchAt;
    // While this is set, the scheduled fetch and send are held back, so a store in trouble is not
    // asked again before the delay is over. Explicit requests and the watcher's look still run.
    std::optional<Clock::time_point> retryAt;
    // Says, together with retrySend, which exchanges the retry repeats. Both can be set, and then
    // the fetch goes first.
    bool retryFetch = false;
    bool retrySend = false;
    // Zero means that the last exchange did not fail; the next failure then starts again from the
    // first delay.
    std::chrono::milliseconds retryDelay{0};
    // Something that serialization() contains has changed since the last StateUpdate. The loop
    // sends a new one before it sleeps.
    bool stateDirty = false;
    // The question the runner's thread is blocked on in askForBatch, kept here so that the
    // destructor can answer it and get the thread to end.
    std::shared_ptr<BatchReply::Slot> waiting;

    bool listening = false;

    // Separate from mutex because serialization() reads the memory from other threads while a
    // fetch or send changes it on the runner's thread. It is held for short steps only, not across
    // calls to the store's exchanges or the delegate.
    mutable std::mutex memoryMutex;
    EngineMemory memory;
    // How many of the store's skipped files have been reported. Like waitingReported it is used
    // only on the runner's thread, in reportSkipped, and so needs no lock.
    std::size_t skippedReported = 0;
    std::vector<CloudWaitingOperations> waitingReported;

    std::thread thread;

    Runner(SyncEngine &owner, SyncEngineConfiguration config, std::shared_ptr<SyncEngineState::Data> shared)
        : engine(owner), configuration(std::move(config)), data(std::move(shared))
    {
        // A state that does not decode leaves the engine as if it had none: no user, no tokens and
        // no pending changes, so the next fetch reads each zone in its scope from its start.
        if (configuration.state) {
            if (auto decoded = decodeState(configuration.state->data)) {
                memory = std::move(decoded->memory);
                std::lock_guard lock(data->mutex);
                for (const auto &change : decoded->records)
                    data->records.add(change, ++data->stamp);
                for (const auto &change : decoded->zones)
                    data->zones.add(change, ++data->stamp);
            }
        }
        const auto now = Clock::now();
        // An automatic engine fetches as soon as its thread runs. If restored changes make a send
        // due at the same moment, the loop still takes the fetch first.
        fetchAt = configuration.automaticallySync ? now : Clock::time_point::max();
        watchAt = now + configuration.timing.watchInterval;
        if (configuration.automaticallySync && data->records.inOrder().size() + data->zones.inOrder().size() > 0)
            sendAt = now;
        {
            std::lock_guard lock(data->mutex);
            // The callback holds a bare pointer to this runner, so the destructor clears it, under
            // the same mutex, before anything here goes away.
            data->onChange = [this](bool added) { notePending(added); };
        }
        listening = configuration.automaticallySync && configuration.timing.followFolderChanges && configuration.store &&
                    configuration.store->transport().isWatchable();
        // A folder that tells of its changes brings the watcher's look forward; the look itself
        // (listings against the tokens) decides whether anything is to be fetched.
        if (listening)
            configuration.store->transport().setChangeListener([this] {
                {
                    std::lock_guard lock(mutex);
                    watchAt = Clock::now();
                }
                wake.notify_all();
            });
        // Started last, because run() uses the times, the callback and the memory set up above,
        // and does so at once.
        thread = std::thread([this] { run(); });
    }

    ~Runner()
    {
        // The listener and the change callback go first, so that neither is left pointing at this
        // runner. Only then is the thread told to stop.
        if (listening)
            configuration.store->transport().setChangeListener(nullptr);
        {
            std::lock_guard lock(data->mutex);
            data->onChange = nullptr;
        }
        std::shared_ptr<BatchReply::Slot> slot;
        {
            // Setting the flag and reading the slot under one lock closes a gap with askForBatch,
            // which checks the flag and posts its slot under the same lock. Either it sees the
            // stop and asks nothing, or its slot is found here and answered.
            std::lock_guard lock(mutex);
            stopping = true;
            slot = waiting;
        }
        wake.notify_all();
        // A request stalled on the store ends now rather than at its deadline: the thread is
        // joined below, and a quit waits for it.
        configuration.store->transport().cancelRunning();
        if (slot)
            slot->answer(std::nullopt);
        if (thread.joinable())
            thread.join();
        // Requests still queued were never started, and they are told so: a thread in
        // fetchChangesAndWait or sendChangesAndWait is blocked until its completion is called. The
        // thread is joined by now, so nothing else takes from the queue. A request that was
        // running has already been completed by run().
        for (auto &request : requests)
            if (request.done)
                request.done(CloudError(Code::operationCancelled));
    }

    // Each added change puts the send off by sendDelay, so that a burst goes out together, but not
    // past sendDelayLimit after the first one. With 5 s and 30 s, say, a change at 0 s sets the
    // send for 5 s, another at 4 s moves it to 9 s, and if they keep coming, one at 28 s gives
    // min(33, 30), so 30 s. A removal only marks the state as changed and leaves the schedule
    // alone.
    void notePending(bool added)
    {
        {
            std::lock_guard lock(mutex);
            stateDirty = true;
            if (added && configuration.automaticallySync) {
                const auto now = Clock::now();
                if (!firstPendingAt)
                    firstPendingAt = now;
                sendAt = std::min(now + configuration.timing.sendDelay, *firstPendingAt + configuration.timing.sendDelayLimit);
            }
        }
        wake.notify_all();
    }

    void enqueue(Request request)
    {
        {
            std::lock_guard lock(mutex);
            // Once the stop has begun, run() takes no more requests, so one accepted here might
            // wait without end.
            if (stopping) {
                if (request.done)
                    request.done(CloudError(Code::operationCancelled));
                return;
            }
            requests.push_back(std::move(request));
        }
        wake.notify_all();
    }

    bool isStopping()
    {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Events are delivered on the runner's thread. Callers must hold neither mutex nor memoryMutex
    // here: isStopping takes the first, and a handler that asks the engine for its serialization
    // takes the second.
    void emit(const SyncEngineEvent &event)
    {
        if (configuration.delegate && !isStopping())
            configuration.delegate->handleEvent(event, engine);
    }

    // Copies the pending changes under their own lock and lets it go before taking memoryMutex, so
    // the two are not held together here. That also spares callers who add changes from waiting
    // for the encoding.
    SyncEngineStateSerialization serialization() const
    {
        std::vector<PendingRecordZoneChange> records;
        std::vector<PendingDatabaseChange> zones;
        {
            std::lock_guard lock(data->mutex);
            records = data->records.inOrder();
            zones = data->zones.inOrder();
        }
        std::lock_guard lock(memoryMutex);
        return {encodeState(memory, records, zones)};
    }

    void emitStateIfDirty()
    {
        {
            std::lock_guard lock(mutex);
            if (!stateDirty)
                return;
            // Cleared before the state is gathered, not after. A change that arrives while it is
            // being encoded or delivered sets the flag again and brings another update; clearing
            // it afterwards would lose that change.
            stateDirty = false;
        }
        emit(SyncEvent::StateUpdate{serialization()});
    }

    void markDirty()
    {
        std::lock_guard lock(mutex);
        stateDirty = true;
    }

    // --- the loop -------------------------------------------------------------------------

    void run()
    {
        // Each turn picks one piece of work under the lock and carries it out without it. The
        // order of the checks is the priority: explicit requests, then a retry, the periodic
        // fetch, the send, the watcher's look, and last a turn that only reports changed state.
        while (true) {
            std::optional<Request> request;
            enum class Due { none, retry, fetch, watch, send } due = Due::none;
            {
                std::unique_lock lock(mutex);
                while (!stopping) {
                    if (!requests.empty()) {
                        request = std::move(requests.front());
                        requests.pop_front();
                        break;
                    }
                    const auto now = Clock::now();
                    if (retryAt && *retryAt <= now) {
                        due = Due::retry;
                        break;
                    }
                    if (!retryAt && fetchAt <= now) {
                        due = Due::fetch;
                        break;
                    }
                    if (!retryAt && sendAt && *sendAt <= now) {
                        due = Due::send;
                        break;
                    }
                    const bool watching = configuration.automaticallySync && configuration.store &&
                                          configuration.store->transport().isWatchable();
                    if (watching && watchAt <= now) {
                        due = Due::watch;
                        break;
                    }
                    // Leaves the wait with nothing due, so that the turn goes straight on to
                    // emitStateIfDirty.
                    if (stateDirty)
                        break;
                    // With a retry pending, the fetch and send times must not count. They may
                    // already lie in the past, and since the checks above skip them until the
                    // retry, waiting for them would return at once and spin.
                    auto next = retryAt ? *retryAt : std::min(fetchAt, sendAt.value_or(Clock::time_point::max()));
                    if (watching)
                        next = std::min(next, watchAt);
                    if (next == Clock::time_point::max())
                        wake.wait(lock);
                    else
                        wake.wait_until(lock, next);
                }
                if (stopping)
                    return;
            }
            if (request) {
                auto error = request->isFetch ? fetch(request->scope) : send(request->scope, SendChangesContext::Reason::explicitSend);
                scheduleRetry(request->isFetch, error);
                // The completion comes before the turn's last state update. A caller that saves
                // the state should not take the completion to mean that every update has been
                // delivered.
                if (request->done)
                    request->done(error);
            } else if (due == Due::retry) {
                // The flags are copied and cleared before the work, because a failing exchange
                // sets them again through scheduleRetry for the following retry. Clearing them
                // afterwards would wipe that out.
                bool doFetch, doSend;
                {
                    std::lock_guard lock(mutex);
                    doFetch = retryFetch;
                    doSend = retrySend;
                    retryAt.reset();
                    retryFetch = retrySend = false;
                }
                if (doFetch)
                    scheduled(true);
                if (doSend && !isStopping())
                    scheduled(false);
            } else if (due == Due::fetch) {
                scheduled(true);
            } else if (due == Due::send) {
                scheduled(false);
            } else if (due == Due::watch) {
                {
                    // Moved on before the store is asked. If the folder tells of a change during
                    // the look, the listener sets watchAt back to now and the look is repeated,
                    // rather than that news waiting a whole interval.
                    std::lock_guard lock(mutex);
                    watchAt = Clock::now() + configuration.timing.watchInterval;
                }
                if (hasNews())
                    scheduled(true);
            }
            emitStateIfDirty();
        }
    }

    // A scheduled fetch or send, with its follow-up: the next periodic fetch, or a retry later.
    void scheduled(bool isFetch)
    {
        {
            // The schedule is cleared before the exchange, not after it. A change added while the
            // send runs sets sendAt anew and gets a send of its own, and a zone saved during a
            // send can still bring the next fetch forward.
            std::lock_guard lock(mutex);
            if (isFetch)
                fetchAt = Clock::now() + configuration.timing.fetchInterval;
            else
                sendAt.reset(), firstPendingAt.reset();
        }
        auto error = isFetch ? fetch({}) : send({}, SendChangesContext::Reason::scheduled);
        scheduleRetry(isFetch, error);
    }

    // After a failed exchange that the store may get over, try again later, each time later.
    void scheduleRetry(bool isFetch, const std::optional<CloudError> &error)
    {
        // Fetches and sends share one delay, which doubles up to the limit: with 5 s first and 60
        // s at most, say, failures in a row wait 5, 10, 20, 40, 60 and again 60 s. Success sets it
        // back to zero. An error that waiting will not cure leaves both the delay and a pending
        // retry as they are.
        std::lock_guard lock(mutex);
        if (!configuration.automaticallySync)
            return;
        if (error && waitsForRetry(*error)) {
            retryDelay = retryDelay.count() == 0 ? configuration.timing.retryFirst
                                                 : std::min(retryDelay * 2, configuration.timing.retryLimit);
            retryAt = Clock::now() + retryDelay;
            (isFetch ? retryFetch : retrySend) = true;
        } else if (!error) {
            retryDelay = std::chrono::milliseconds(0);
        }
    }

    // The watcher's question: a zone this engine does not know yet, or operations its tokens
    // have not read.
    bool hasNews()
    {
        std::vector<std::pair<CloudZoneID, CloudChangeToken>> known;
        std::set<CloudZoneID> zones;
        {
            // The zones and tokens are copied so that the store is asked without the lock; its
            // listings may take a while, and serialization() would have to wait for them.
            std::lock_guard lock(memoryMutex);
            for (const auto &[zone, state] : memory.zones) {
                zones.insert(zone);
                if (state.readingAgain)
                    return true; // a read from the start that was cut short
                if (state.token)
                    known.emplace_back(zone, *state.token);
            }
        }
        // An error from the store counts as no news, here and below. The next look or the periodic
        // fetch asks again.
        if (auto fresh = configuration.store->hasNewZone(zones); fresh && *fresh)
            return true;
        for (const auto &[zone, token] : known) {
            auto unread = configuration.store->hasUnreadOperations(zone, token);
            if (unread && *unread)
                return true;
        }
        return false;
    }

    // --- fetch ----------------------------------------------------------------------------

    std::optional<CloudError> fetch(const SyncEngineScope &scope)
    {
        if (!configuration.store)
            return CloudError(Code::notAuthenticated);
        // Will and Did events come in pairs even when the steps fail, so a delegate can rely on
        // the second to end what it began at the first. Without a store neither is sent.
        emit(SyncEvent::WillFetchChanges{});
        auto error = fetchSteps(scope);
        reportSkipped();
        emit(SyncEvent::DidFetchChanges{});
        return error;
    }

    std::optional<CloudError> fetchSteps(const SyncEngineScope &scope)
    {
        CloudStore &store = *configuration.store;
        auto user = store.userRecordName();
        if (!user)
            return user.error();
        bool switched = false;
        {
            std::lock_guard lock(memoryMutex);
            // The first user seen is simply taken on. Another user than the remembered one makes
            // the tokens meaningless, since they tell what was read for someone else, so the zones
            // are forgotten and this same fetch reads them as new. The pending changes are not
            // touched here.
            if (memory.user.empty()) {
                memory.user = user.value();
            } else if (memory.user != user.value()) {
                memory.user = user.value();
                memory.zones.clear();
                switched = true;
            }
        }
        if (switched) {
            markDirty();
            emit(SyncEvent::AccountChange{SyncEvent::AccountChange::Type::switchAccounts});
        }
        auto zones = store.zones();
        if (!zones)
            return zones.error();
        SyncEvent::FetchedDatabaseChanges databaseChanges;
        std::vector<CloudZoneID> toRead;
        {
            std::lock_guard lock(memoryMutex);
            // Points into the list the store returned, which must stay unchanged while this map is
            // in use.
            std::map<CloudZoneID, const CloudZone *> present;
            for (const auto &zone : zones.value())
                present[zone.id] = &zone;
            for (auto it = memory.zones.begin(); it != memory.zones.end();) {
                auto found = present.find(it->first);
                // A zone that is gone, or was deleted and made again, counts as deleted. If "3:a"
                // is remembered and the store now has "4:b", the zone is reported as deleted here
                // and as new by the loop below. If it has "3:b", the generation is the same:
                // nothing is reported, but the token is dropped and the zone is read from its
                // start.
                if (found == present.end() ||
                    generationOf(found->second->incarnation) != generationOf(it->second.incarnation)) {
                    databaseChanges.deletions.push_back({it->first, SyncEvent::ZoneDeletion::Reason::deleted});
                    it = memory.zones.erase(it);
                } else {
                    if (found->second->incarnation != it->second.incarnation) {
                        // Made twice at once on two computers: the same zone, read again whole.
                        it->second = {found->second->incarnation, std::nullopt, it->second.readingAgain,
                                      it->second.expiredToken};
                    }
                    ++it;
                }
            }
            // Every new zone is remembered and reported, whatever the scope; the scope decides
            // only which zones are read now. One left out stays without a token until a fetch that
            // includes it.
            for (const auto &zone : zones.value()) {
                if (!memory.zones.count(zone.id)) {
                    memory.zones[zone.id] = {zone.incarnation, std::nullopt, false, std::nullopt};
                    databaseChanges.modifications.push_back(zone.id);
                }
                if (scope.contains(zone.id))
                    toRead.push_back(zone.id);
            }
        }
        if (!databaseChanges.deletions.empty() || !databaseChanges.modifications.empty()) {
            markDirty();
            emit(databaseChanges);
        }
        // One zone's failure does not keep the others from being read. The caller gets the first
        // error, while each zone's own error goes out with its DidFetch event.
        std::optional<CloudError> firstError;
        for (const auto &zone : toRead) {
            if (isStopping())
                return CloudError(Code::operationCancelled);
            emit(SyncEvent::WillFetchRecordZoneChanges{zone});
            auto error = fetchZone(zone);
            emit(SyncEvent::DidFetchRecordZoneChanges{zone, error});
            if (error && !firstError)
                firstError = error;
        }
        return firstError;
    }

    std::optional<CloudError> fetchZone(const CloudZoneID &zone)
    {
        // Allows one fresh start per call. If the token expires a second time the error is
        // returned, so a store that keeps expiring tokens cannot hold the loop here.
        bool expiredOnce = false;
        // While the zone is read again from its start: the records its pages brought, and the
        // token of that read, kept here until its last page.
        std::optional<std::set<CloudRecordID>> present;
        std::optional<CloudChangeToken> againToken, expiredToken;
        {
            std::lock_guard lock(memoryMutex);
            auto found = memory.zones.find(zone);
            // An earlier read from the start was cut short. Its pages were not kept, so it begins
            // again without a token, still measured against the token that had expired then.
            if (found != memory.zones.end() && found->second.readingAgain) {
                present.emplace();
                expiredToken = found->second.expiredToken;
            }
        }
        while (!isStopping()) {
            // In a read from the start the position comes from againToken, empty for the first
            // page. Otherwise the remembered token is used, as the block below sets it.
            std::optional<CloudChangeToken> token = againToken;
            {
                std::lock_guard lock(memoryMutex);
                auto found = memory.zones.find(zone);
                if (found == memory.zones.end())
                    return std::nullopt;
                if (!present)
                    token = found->second.token;
            }
            auto changes = configuration.store->fetchChanges(zone, token);
            if (!changes) {
                if (changes.error().code == Code::changeTokenExpired && !expiredOnce) {
                    // Read the zone again from its start. A read from the start begun before (and
                    // taken up again after a restart) keeps what the first expired token had read:
                    // its own pages' token has read less of some device. Otherwise there is no
                    // earlier token and the expired one is the measure.
                    expiredOnce = true;
                    // If this was an ordinary read, expiredToken is empty and the baseline is
                    // simply the token just refused.
                    const std::optional<CloudChangeToken> baseline = furthestOf(expiredToken, token);
                    {
                        std::lock_guard lock(memoryMutex);
                        auto &state = memory.zones[zone];
                        state.token.reset();
                        state.readingAgain = true;
                        state.expiredToken = baseline;
                    }
                    markDirty();
                    present.emplace();
                    againToken.reset();
                    expiredToken = baseline;
                    continue;
                }
                return changes.error();
            }
            // The set has to be brought up to date before the event below, which moves the lists
            // away. A record brought by one page and deleted by a later one drops out again.
            if (present) {
                for (const CloudRecord &record : changes->modified)
                    present->insert(record.id);
                for (const CloudRecordDeletion &deleted : changes->deleted)
                    present->erase(deleted.id);
            }
            if (!changes->modified.empty() || !changes->deleted.empty())
                emit(SyncEvent::FetchedRecordZoneChanges{std::move(changes->modified), std::move(changes->deleted)});
            // Nothing is remembered between the pages of a read from the start: memory still says
            // readingAgain, so a stop at this point makes the next fetch begin that read anew.
            if (present && changes->moreComing) {
                againToken = changes->token;
                continue;
            }
            // The delegate may take records missing from this list as deleted, so the event is
            // held back when the read fell short of the earlier one. The token is stored in either
            // case, and later fetches go on from it.
            if (present && coversWhatWasRead(changes->token, expiredToken))
                emit(SyncEvent::ZoneReadWhole{zone, {present->begin(), present->end()}});
            {
                // Stored only after the page's records were handed to the delegate. If the program
                // ends in between, the page is fetched and reported again; the other order could
                // lose it.
                std::lock_guard lock(memoryMutex);
                auto &state = memory.zones[zone];
                // An unchanged token leaves the state clean, so a fetch that found nothing new
                // causes no state update.
                if (!state.token || *state.token != changes->token || state.readingAgain) {
                    state.token = changes->token;
                    state.readingAgain = false;
                    state.expiredToken.reset();
                    markDirty();
                }
            }
            // In an ordinary read this runs after each page, so after a restart a long read goes
            // on from the last page reported instead of from where it began.
            emitStateIfDirty();
            if (!changes->moreComing)
                return std::nullopt;
        }
        return CloudError(Code::operationCancelled);
    }

    // Each device read as far as the further of two tokens has read it.
    static std::optional<CloudChangeToken> furthestOf(const std::optional<CloudChangeToken> &a,
                                                      const std::optional<CloudChangeToken> &b)
    {
        // With one token missing the other is the answer, and with both missing there is none.
        // Otherwise each device gets the higher number: A at 5 and B at 2, joined with A at 3 and
        // B at 4, gives A at 5 and B at 4.
        if (!a || !b)
            return a ? a : b;
        CloudChangeToken furthest = *a;
        for (const auto &[device, read] : b->seen)
            furthest.seen[device] = std::max(furthest.seenOf(device), read);
        return furthest;
    }

    // Whether a read from the start got at least as far in every device's operations as the
    // token it replaces: only then does a record it did not bring count as deleted elsewhere.
    static bool coversWhatWasRead(const CloudChangeToken &read, const std::optional<CloudChangeToken> &expired)
    {
        // If the expired token had A at 5 and B at 4, a read that reached A at 6 and B at 3 does
        // not cover it: B's fourth operation may have made a record that this read did not bring,
        // and it would pass for deleted. With nothing to compare against, the read counts as
        // whole.
        if (!expired)
            return true;
        return std::all_of(expired->seen.begin(), expired->seen.end(),
                           [&](const auto &device) { return read.seenOf(device.first) >= device.second; });
    }

    void reportSkipped()
    {
        auto waiting = configuration.store->waitingOperations();
        // Compared as a whole, so the delegate also hears when operations stop waiting and the
        // list becomes empty.
        if (waiting != waitingReported) {
            waitingReported = waiting;
            emit(SyncEvent::WaitingOperations{std::move(waiting)});
        }
        auto skipped = configuration.store->skippedFiles();
        // The count marks the position in the store's list, so only what was appended since is
        // reported: with 3 reported and 5 in the list, the last two go out. This relies on the
        // store keeping earlier entries in place.
        if (skipped.size() <= skippedReported)
            return;
        SyncEvent::SkippedFiles event{{skipped.begin() + static_cast<std::ptrdiff_t>(skippedReported), skipped.end()}};
        skippedReported = skipped.size();
        emit(event);
    }

    // --- send -----------------------------------------------------------------------------

    std::optional<RecordZoneChangeBatch> askForBatch(const SendChangesContext &context)
    {
        if (!configuration.delegate)
            return std::nullopt;
        // Puts the question to the delegate and blocks the runner's thread until an answer comes,
        // whether from within the call or later from another thread. No other exchange runs in the
        // meantime, so a delegate should not wait for one before it replies.
        auto slot = std::make_shared<BatchReply::Slot>();
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return std::nullopt;
            waiting = slot;
        }
        configuration.delegate->nextRecordZoneChangeBatch(context, engine, BatchReply(slot));
        std::unique_lock slotLock(slot->mutex);
        slot->answered.wait(slotLock, [&] { return slot->done; });
        // Taken while the slot's mutex is held. The destructor lets go of this mutex before it
        // answers the slot, so the two are not taken in opposite orders.
        std::lock_guard lock(mutex);
        waiting.reset();
        // A batch that arrives after the stop has begun is dropped. Its changes are still pending,
        // as only a sent batch takes them off the list.
        return stopping ? std::nullopt : std::move(slot->batch);
    }

    std::vector<PendingDatabaseChange> databaseChangesIn(const SyncEngineScope &scope)
    {
        std::vector<PendingDatabaseChange> out;
        // Returns copies, so the store can be called for each change without holding the lock, and
        // changes can be added in the meantime.
        std::lock_guard lock(data->mutex);
        for (const auto &change : data->zones.inOrder())
            if (scope.contains(change.zone))
                out.push_back(change);
        return out;
    }

    bool hasRecordChangesIn(const SyncEngineScope &scope)
    {
        std::lock_guard lock(data->mutex);
        for (const auto &change : data->records.inOrder())
            if (scope.contains(change))
                return true;
        return false;
    }

    // Zone saves and deletions first; the error when one failed in a way that ends this send.
    std::optional<CloudError> sendDatabaseChanges(const std::vector<PendingDatabaseChange> &changes)
    {
        SyncEvent::SentDatabaseChanges event;
        // The first failure that is worth a retry. The remaining changes are still tried, and the
        // send ends only after the event has told the delegate about all of them.
        std::optional<CloudError> stop;
        for (const auto &change : changes) {
            const bool isSave = change.kind == PendingDatabaseChange::Kind::saveZone;
            std::optional<CloudError> error;
            if (isSave) {
                if (auto saved = configuration.store->saveZone(change.zone); !saved)
                    error = saved.error();
            } else if (auto deleted = configuration.store->deleteZone(change.zone); !deleted) {
                error = deleted.error();
            }
            if (!error) {
                (isSave ? event.savedZones : event.deletedZoneIDs).push_back(change.zone);
                bool unknown = false;
                {
                    std::lock_guard lock(memoryMutex);
                    // Forgetting the zone at once keeps the next fetch from reporting our own
                    // deletion as one made elsewhere.
                    if (!isSave)
                        memory.zones.erase(change.zone);
                    else
                        unknown = !memory.zones.count(change.zone);
                }
                if (unknown && configuration.automaticallySync) {
                    // A zone this engine's fetches never saw (made just now, or by another device
                    // since): read it soon, or other devices' records in it wait for the
                    // periodic fetch.
                    std::lock_guard lock(mutex);
                    fetchAt = Clock::now();
                }
            } else {
                (isSave ? event.failedZoneSaves : event.failedZoneDeletes).emplace_back(change.zone, *error);
            }
            // A change that went through is done, and one that failed for good would only fail
            // again, so both leave the list; the delegate learns of the failure from the event.
            // Only a failure worth a retry keeps its change pending.
            if (!error || !waitsForRetry(*error)) {
                std::lock_guard lock(data->mutex);
                data->zones.remove(change, UINT64_MAX);
            } else if (!stop) {
                stop = error;
            }
        }
        markDirty();
        emit(event);
        return stop;
    }

    std::optional<CloudError> send(const SyncEngineScope &scope, SendChangesContext::Reason reason)
    {
        if (!configuration.store)
            return CloudError(Code::notAuthenticated);
        // With nothing pending in the scope the delegate is neither asked nor sent any event.
        // Changes it has but did not add to the state are therefore not sent.
        if (databaseChangesIn(scope).empty() && !hasRecordChangesIn(scope))
            return std::nullopt;
        const SendChangesContext context{reason, scope};
        emit(SyncEvent::WillSendChanges{context});
        std::optional<CloudError> error;
        // Gathered over all batches so that each zone is compacted once at the end, however many
        // batches wrote to it.
        std::set<CloudZoneID> written;
        int fruitless = 0;
        while (!isStopping() && !error) {
            // Looked up again on every turn, because the delegate can add zone changes while it
            // handles an event or prepares a batch. They go before the records, which may belong
            // to a zone that is just being made.
            if (auto zones = databaseChangesIn(scope); !zones.empty()) {
                error = sendDatabaseChanges(zones);
                if (error)
                    break;
            }
            std::uint64_t stampAtRequest;
            {
                // Noted before the delegate is asked. sendBatch passes this stamp along when it
                // takes changes off the list, so a record changed again while the batch was
                // prepared or sent can be told from the one that was sent.
                std::lock_guard lock(data->mutex);
                stampAtRequest = data->stamp;
            }
            auto batch = askForBatch(context);
            // No batch, or an empty one, ends the send, unless zone changes were added while the
            // delegate was asked. Those are sent first, and then it is asked once more.
            if (!batch || (batch->recordsToSave.empty() && batch->recordIDsToDelete.empty())) {
                if (!databaseChangesIn(scope).empty() && !isStopping())
                    continue;
                break;
            }
            auto sent = sendBatch(*batch, stampAtRequest, written);
            if (sent.first) {
                error = sent.first;
                break;
            }
            // A delegate that hands over the same failing changes again and again ends the send.
            fruitless = sent.second ? 0 : fruitless + 1;
            if (fruitless >= 3)
                break;
        }
        // Runs after a failed send too, for the zones that were written before the failure. The
        // outcome of the compaction does not change the result of the send.
        for (const auto &zone : written)
            (void)configuration.store->compact(zone);
        markDirty();
        // The state goes out before DidSendChanges, so a delegate that saves each update has the
        // sent changes off its list by the time it hears that the send is over.
        emitStateIfDirty();
        emit(SyncEvent::DidSendChanges{context});
        return error;
    }

    // Sends one batch; the error that ends the send, and whether anything landed.
    std::pair<std::optional<CloudError>, bool> sendBatch(const RecordZoneChangeBatch &batch, std::uint64_t stampAtRequest,
                                                         std::set<CloudZoneID> &written)
    {
        auto result = configuration.store->modify(batch.recordsToSave, batch.recordIDsToDelete);
        SyncEvent::SentRecordZoneChanges event;
        if (!result) {
            // The whole request failed: every change stays pending and is reported with the error.
            for (const auto &record : batch.recordsToSave)
                event.failedRecordSaves.emplace_back(record, result.error());
            for (const auto &id : batch.recordIDsToDelete)
                event.failedRecordDeletes.emplace_back(id, result.error());
            emit(event);
            return {result.error(), false};
        }
        {
            // A failure for good also takes its change off the list, or the next batch would carry
            // it again. A delegate that wants to try such a record once more, after merging it for
            // instance, has to add it again.
            std::lock_guard lock(data->mutex);
            using Kind = PendingRecordZoneChange::Kind;
            for (const auto &record : result->saved)
                data->records.remove({Kind::saveRecord, record.id}, stampAtRequest);
            for (const auto &id : result->deleted)
                data->records.remove({Kind::deleteRecord, id}, stampAtRequest);
            for (const auto &[record, failure] : result->failedSaves)
                if (!waitsForRetry(failure))
                    data->records.remove({Kind::saveRecord, record.id}, stampAtRequest);
            for (const auto &[id, failure] : result->failedDeletes)
                if (!waitsForRetry(failure))
                    data->records.remove({Kind::deleteRecord, id}, stampAtRequest);
        }
        {
            // Our own operations need not come back to us: the token moves past them when it had
            // read everything before them.
            std::lock_guard lock(memoryMutex);
            // If the token has read our operations up to 7 and this batch wrote 8, then 7 + 1 == 8
            // and the token moves to 8. If the batch wrote 9, operation 8 has not been read, so
            // the token stays at 7 and the next fetch brings both. A zone without a token is left
            // alone, because it still has to be read from its start.
            for (const auto &[zone, number] : result->written) {
                written.insert(zone);
                auto found = memory.zones.find(zone);
                if (found != memory.zones.end() && found->second.token &&
                    found->second.token->seenOf(configuration.store->deviceID()) + 1 == number)
                    found->second.token->seen[configuration.store->deviceID()] = number;
            }
        }
        // Tells send() whether the batch achieved anything. It is worked out before the lists are
        // moved into the event below and left empty.
        const bool landed = !result->saved.empty() || !result->deleted.empty();
        std::optional<CloudError> retry;
        for (const auto &[record, failure] : result->failedSaves)
            if (waitsForRetry(failure) && !retry)
                retry = failure;
        event.savedRecords = std::move(result->saved);
        event.failedRecordSaves = std::move(result->failedSaves);
        event.deletedRecordIDs = std::move(result->deleted);
        event.failedRecordDeletes = std::move(result->failedDeletes);
        markDirty();
        emit(event);
        return {retry, landed};
    }
};

// --- the engine -----------------------------------------------------------------------------

SyncEngine::SyncEngine(SyncEngineConfiguration configuration)
    : m_id(nextEngineID++), m_data(std::make_shared<SyncEngineState::Data>()), m_state(m_data)
{
    // Made in the body, once m_data and m_state exist, because the runner starts its thread there
    // and passes this engine to the delegate. The runner and m_state share one Data, which is how
    // changes added to the state reach the runner.
    m_runner = std::make_unique<Runner>(*this, std::move(configuration), m_data);
}

SyncEngine::~SyncEngine()
{
    // Ends the runner's thread while the engine's other members still exist, since the delegate
    // may be using the engine from that thread. It waits for the step under way to finish.
    m_runner.reset();
}

CloudStore &SyncEngine::store() const
{
    // Requires an engine configured with a store. Fetches and sends on an engine without one give
    // notAuthenticated instead.
    return *m_runner->configuration.store;
}

void SyncEngine::fetchChanges(SyncEngineScope scope, Completion done)
{
    // Returns at once, and the exchange runs after the requests queued earlier. An empty
    // completion is allowed.
    m_runner->enqueue({true, std::move(scope), std::move(done)});
}

void SyncEngine::sendChanges(SyncEngineScope scope, Completion done)
{
    m_runner->enqueue({false, std::move(scope), std::move(done)});
}

namespace {
std::optional<CloudError> waitFor(const std::function<void(SyncEngine::Completion)> &start)
{
    // Shared rather than held on the stack: the callback can be copied, which a promise cannot,
    // and its copy keeps the promise alive until set_value has returned, even if the waiting
    // thread has already gone on. The completion has to be called exactly once, as a second
    // set_value throws.
    auto promise = std::make_shared<std::promise<std::optional<CloudError>>>();
    auto future = promise->get_future();
    start([promise](std::optional<CloudError> error) { promise->set_value(std::move(error)); });
    return future.get();
}
} // namespace

std::optional<CloudError> SyncEngine::fetchChangesAndWait(SyncEngineScope scope)
{
    // The runner's thread is the one that serves the request, so waiting on it would not end.
    // Event handlers run on that thread and must use fetchChanges with a completion instead.
    assert(std::this_thread::get_id() != m_runner->thread.get_id());
    return waitFor([&](Completion done) { fetchChanges(scope, std::move(done)); });
}

std::optional<CloudError> SyncEngine::sendChangesAndWait(SyncEngineScope scope)
{
    // The same rule as for fetchChangesAndWait: not from an event handler, whose thread would have
    // to carry out the send it is waiting for.
    assert(std::this_thread::get_id() != m_runner->thread.get_id());
    return waitFor([&](Completion done) { sendChanges(scope, std::move(done)); });
}

SyncEngineStateSerialization SyncEngine::serialization() const
{
    // May be called from another thread during an exchange, since the runner takes the locks
    // itself. In the middle of a fetch it gives the tokens of the pages finished so far.
    return m_runner->serialization();
}

} // namespace pelmar
