// SFTPTransferQueue: the uploads, downloads and folder syncs of one file browser window, run at
// most two at a time over one SFTP connection of the queue's own. Each run works on a thread of
// its own; the item list is guarded by the queue's mutex and observers are told of every change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "ssh/sftp/sftp_client.h"
#include "ssh/sftp/sftp_sync.h"

namespace pelmar {

// Stops a ticker's wait early.
class TickerStop {
public:
    void stop();
    bool stopped();
    // Waits until `deadline` or the stop; false when stopped.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // Waits until the stop.
    void waitForStop();

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_stopped = false;
};

// The clock of the progress ticker: waits one interval, or less when the run ends.
class TransferClock {
public:
    virtual ~TransferClock() = default;
    // True when the interval passed, false when `stop` ended the wait.
    virtual bool wait(std::chrono::nanoseconds interval, TickerStop &stop) = 0;
};

class SteadyTransferClock : public TransferClock {
public:
    bool wait(std::chrono::nanoseconds interval, TickerStop &stop) override;
};

class SFTPTransferQueue : public std::enable_shared_from_this<SFTPTransferQueue> {
public:
    enum class Direction { upload, download, sync };
    // keepBoth writes a file whose name is taken under a free one beside it ("a 2.txt").
    enum class Conflict { replace, skip, replaceIfNewer, keepBoth };

    struct State {
        enum class Kind { waiting, running, done, cancelled, failed };
        Kind kind = Kind::waiting;
        std::string message; // failed only

        static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
        bool operator==(const State &) const = default;
    };

    struct Item {
        std::uint64_t id = 0;
        Direction direction = Direction::upload;
        std::string source;      // upload: local path; download: server path; sync: server folder
        std::string destination; // upload: server path; download: local path; sync: local folder
        Conflict conflict = Conflict::replace;
        // A move removes each source file once it has been copied; skipped ones stay.
        bool move = false;
        std::vector<SyncAction> syncActions;
        // Relative paths the planning walks saw on each side (sync only).
        std::vector<std::string> plannedRemote;
        std::vector<std::string> plannedLocal;
        State state;
        std::int64_t totalBytes = 0;
        std::int64_t doneBytes = 0;
        int totalFiles = 0;
        int doneFiles = 0;
        int skippedFiles = 0;
        std::optional<std::string> current;
        // Items of the source that did not arrive (names or folders that cannot be made here): a
        // run with any ends failed, naming them.
        std::vector<std::string> leftOut;
        // Pipes, sockets and devices in a folder: no content to carry, left out with a note.
        std::vector<std::string> specialFiles;

        std::string title() const;
        double fraction() const;
    };

    using Connect = std::function<Result<std::shared_ptr<SFTPClient>, SFTPError>(SFTPCancellation *)>;
    static constexpr std::chrono::milliseconds progressInterval{150};

    // `local` makes this computer's side of every transfer (the real system calls when null).
    static std::shared_ptr<SFTPTransferQueue> create(Connect connect, std::shared_ptr<TransferClock> clock = nullptr,
                                                     std::shared_ptr<LocalSystem> local = nullptr);
    ~SFTPTransferQueue();
    SFTPTransferQueue(const SFTPTransferQueue &) = delete;
    SFTPTransferQueue &operator=(const SFTPTransferQueue &) = delete;

    // Observers, set before the first enqueue; called without the queue's lock held, from the
    // thread that made the change (a run's thread for its progress and its end).
    std::function<void(const Item &)> onFinished;
    std::function<void(const Item &)> onChanged;

    std::uint64_t enqueue(Direction direction, const std::string &source, const std::string &destination,
                          Conflict conflict, bool move = false);
    // `remoteFiles` and `localFiles` are the walks the plan was made from: a deleted folder
    // loses only what they hold.
    std::uint64_t enqueueSync(const std::vector<SyncAction> &actions, const std::string &local,
                              const std::string &remote, const std::vector<SyncFile> &remoteFiles,
                              const std::vector<SyncFile> &localFiles);
    void cancel(std::uint64_t id);
    void cancelAll();
    void retry(std::uint64_t id);
    void clearFinished();
    // Cancels every item and closes the client; a connection still being made is ended too.
    void close();

    std::vector<Item> items() const;
    std::optional<Item> item(std::uint64_t id) const;
    bool isBusy() const;
    int running() const;
    // Waits until nothing waits or runs; false on timeout.
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;

    // Set before the first enqueue: runs read them without the lock.
    int maxConcurrent = 2;
    std::set<std::string> skippedNames{".DS_Store"}; // names folder uploads leave out

private:
    struct Run;
    struct Planned {
        std::string source;
        std::string destination;
        std::int64_t size = 0;
        std::optional<SFTPTime> modified;
    };

    SFTPTransferQueue(Connect connect, std::shared_ptr<TransferClock> clock, std::shared_ptr<LocalSystem> local);
    void startWaiting();
    void run(std::uint64_t id, std::shared_ptr<Run> run);
    Result<std::shared_ptr<SFTPClient>, SFTPError> sharedClient(Run &run);
    Result<void, SFTPError> runDownload(const Item &item, SFTPClient &client, Run &run);
    Result<void, SFTPError> runUpload(const Item &item, SFTPClient &client, Run &run);
    Result<void, SFTPError> runSync(const Item &item, SFTPClient &client, Run &run);
    // One file up; what a lost connection left on the server is removed over a fresh one.
    Result<void, SFTPError> upload(SFTPClient &client, Run &run, const std::string &local, const std::string &remote);
    Result<void, SFTPError> copyPlanned(const Item &item, SFTPClient &client, Run &run,
                                        const std::vector<Planned> &planned,
                                        const std::vector<std::string> &leftOut = {},
                                        const std::vector<std::string> &specialFiles = {});
    // Whether a move's destination is its own source reached through the other side.
    Result<bool, SFTPError> destinationIsSource(const Item &item, SFTPClient &client, Run &run);
    // Applies `change` to the item if it still exists and tells the observers.
    void update(std::uint64_t id, const std::function<void(Item &)> &change);

    Connect m_connect;
    std::shared_ptr<TransferClock> m_clock;
    std::shared_ptr<LocalSystem> m_ownLocal;
    LocalSystem &m_local;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_idle;
    std::vector<Item> m_items;
    std::uint64_t m_nextID = 1;
    std::map<std::uint64_t, std::shared_ptr<Run>> m_runs;
    std::shared_ptr<SFTPClient> m_client;
    // Connection in progress, shared by the runs that need the client meanwhile.
    std::shared_ptr<std::shared_future<Result<std::shared_ptr<SFTPClient>, SFTPError>>> m_connecting;
    std::shared_ptr<SFTPCancellation> m_connectCancel;
    int m_threads = 0;
};

} // namespace pelmar
