// SFTPClient: one SFTP version 3 channel over the standard input and output of a child process
// (ssh running the server's "sftp" subsystem, or sftp-server itself). Many threads may use one
// client at once: each request waits only for its own reply, so transfers keep many requests in
// flight. Every operation blocks its caller and may be cancelled through an SFTPCancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.h"
#include "core/process/child_process.h"
#include "ssh/files/local_system.h"
#include "ssh/sftp/sftp_path.h"
#include "ssh/sftp/sftp_wire.h"

namespace pelmar {

// A cancellation flag shared between the caller of an operation and whoever stops it; the
// callbacks of the requests waiting under it run once, on the thread that cancels.
class SFTPCancellation {
public:
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

    // Registers a callback; 0 (and nothing registered) when already cancelled.
    std::uint64_t subscribe(std::function<void()> callback);
    void unsubscribe(std::uint64_t token);

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, std::function<void()>> m_callbacks;
};

// Bounds of the operations that could otherwise grow without end on a hostile server.
struct SFTPLimits {
    std::size_t maxEntries = 1'000'000;
    std::size_t maxDepth = 256;
    std::uint64_t maxFileBytes = 64ull << 20;
    // What the entries of one listing (a recursive one included) may hold in memory.
    std::size_t maxListingBytes = 256ull << 20;
    // What a download of a file whose size the server does not tell may write.
    std::uint64_t maxUnannouncedBytes = 1ull << 30;
};

// The refusal of a local item that is no regular file (a pipe, a socket, a device).
SFTPError specialFileError(const std::string &path);

class SFTPClient : public std::enable_shared_from_this<SFTPClient> {
public:
    static constexpr std::size_t defaultChunk = 32768;
    static constexpr std::size_t maxChunk = 262144;
    // A frame without the limits extension: the largest chunk and room for the header.
    static constexpr std::size_t defaultFrameCap = maxChunk + 1024;
    static constexpr std::size_t maxInFlight = 32;

    struct Reply {
        SFTPPacket type = SFTPPacket::status;
        std::string packet; // from the type byte on
        std::size_t bodyOffset = 0;
        SFTPReader body() const { return SFTPReader{packet, bodyOffset}; }
    };

    using Fields = std::function<void(SFTPPacketBuilder &)>;
    using Progress = std::function<void(std::uint64_t)>;

    // A submitted request; wait() collects its reply.
    class Ticket {
    public:
        Ticket() = default;
        // A move hands the cancel hook over: the moved-from ticket no longer unsubscribes it.
        Ticket(Ticket &&other) noexcept;
        Ticket &operator=(Ticket &&other) noexcept;
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        ~Ticket();
        bool valid() const { return m_future.valid(); }

    private:
        friend class SFTPClient;
        std::future<Result<Reply, SFTPError>> m_future;
        SFTPCancellation *m_cancel = nullptr;
        std::uint64_t m_subscription = 0;
        std::uint32_t m_id = 0;
    };

    // Starts the child, does the handshake and the limits exchange. A cancellation during the
    // start ends the child, so no late channel is left behind.
    static Result<std::shared_ptr<SFTPClient>, SFTPError> start(const std::string &executable,
                                                                const std::vector<std::string> &arguments,
                                                                const std::optional<ProcessEnvironment> &environment,
                                                                SFTPCancellation *cancel = nullptr);
    ~SFTPClient();
    SFTPClient(const SFTPClient &) = delete;
    SFTPClient &operator=(const SFTPClient &) = delete;

    std::size_t readChunk() const { return m_readChunk; }
    std::size_t writeChunk() const { return m_writeChunk; }
    std::size_t frameCap() const { return m_frameCap; }
    const std::map<std::string, std::string> &extensions() const { return m_extensions; }
    bool hasExtension(const std::string &name) const { return m_extensions.count(name) != 0; }
    bool isOpenSSH() const;

    void close();
    bool isAlive();

    // The request id after `id`: ids run from 1 to 0xFFFFFFFF and wrap to 1; 0 is never used.
    static std::uint32_t followingID(std::uint32_t id) { return id == 0xFFFFFFFFu ? 1 : id + 1; }

    Ticket submit(SFTPPacket type, const Fields &fields, SFTPCancellation *cancel = nullptr);
    Result<Reply, SFTPError> wait(Ticket &ticket);
    // The same, but a reply that has not come by `deadline` is given up (timedOut()).
    Result<Reply, SFTPError> wait(Ticket &ticket, std::chrono::steady_clock::time_point deadline);
    static SFTPError timedOut() { return SFTPError::limit("Il server non ha risposto in tempo."); }
    Result<Reply, SFTPError> request(SFTPPacket type, const Fields &fields, SFTPCancellation *cancel = nullptr);

    // Single operations.
    Result<std::string, SFTPError> realPath(const std::string &path, SFTPCancellation *cancel = nullptr);
    Result<SFTPAttributes, SFTPError> stat(const std::string &path, SFTPCancellation *cancel = nullptr);
    Result<SFTPAttributes, SFTPError> lstat(const std::string &path, SFTPCancellation *cancel = nullptr);
    // One STAT per path, pipelined; a failed one leaves its place absent. With `patience`, a
    // reply that keeps the others waiting longer than that ends the wait for all that are left.
    std::vector<std::optional<SFTPAttributes>> statAll(const std::vector<std::string> &paths,
                                                       SFTPCancellation *cancel = nullptr,
                                                       std::optional<std::chrono::milliseconds> patience = {});
    Result<std::optional<SFTPAttributes>, SFTPError> attributesIfExists(const std::string &path,
                                                                        SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> setAttributes(const std::string &path, const SFTPAttributes &attributes,
                                          SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> setPermissions(const std::string &path, std::uint32_t mode,
                                           SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> setModificationDate(const std::string &path, SFTPTime date,
                                                SFTPCancellation *cancel = nullptr);
    Result<std::vector<SFTPEntry>, SFTPError> list(const std::string &folder, SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> makeDirectory(const std::string &path, std::optional<std::uint32_t> permissions = {},
                                          SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> removeFile(const std::string &path, SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> removeDirectory(const std::string &path, SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> rename(const std::string &source, const std::string &target, bool replacing,
                                   SFTPCancellation *cancel = nullptr);
    Result<std::string, SFTPError> readLink(const std::string &path, SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> createSymlink(const std::string &link, const std::string &target,
                                          SFTPCancellation *cancel = nullptr);
    Result<std::string, SFTPError> open(const std::string &path, std::uint32_t flags, const SFTPAttributes &attributes,
                                        SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> closeHandle(const std::string &handle, const std::optional<std::string> &path = {},
                                        SFTPCancellation *cancel = nullptr);
    // Sends the CLOSE whatever the Stop (a handle left open would stay open on the server); only
    // the wait for its answer ends at the Stop.
    Result<void, SFTPError> closeHandleSent(const std::string &handle, const std::optional<std::string> &path,
                                            SFTPCancellation *cancel);
    Result<SFTPAttributes, SFTPError> fstat(const std::string &handle, SFTPCancellation *cancel = nullptr);
    // Absent at end of file.
    Result<std::optional<std::string>, SFTPError> read(const std::string &handle, std::uint64_t offset,
                                                       std::uint32_t length, const std::string &path,
                                                       SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> write(const std::string &handle, std::uint64_t offset, std::string_view data,
                                  const std::string &path, SFTPCancellation *cancel = nullptr);
    // A whole small file; more than maxFileBytes fails.
    Result<std::string, SFTPError> readFile(const std::string &path, SFTPCancellation *cancel = nullptr);
    void closeInBackground(const std::string &handle);
    // A REMOVE whose answer is waited for `patience` at most, whatever the Stop: what a stopped
    // transfer leaves goes, and a stalled server does not hold the Stop for longer.
    void removeFileWithin(const std::string &path, std::chrono::milliseconds patience = std::chrono::seconds(2));

    // Transfers through a hidden temporary sibling of the target. A download writes exactly the
    // size the server announced (a file that grows or shrinks meanwhile fails as changed), and
    // never more than `ceiling` bytes.
    Result<void, SFTPError> download(const std::string &remote, const std::string &localPath, const Progress &progress,
                                     SFTPCancellation *cancel = nullptr, std::optional<std::uint64_t> ceiling = {},
                                     LocalSystem &local = LocalSystem::real());
    Result<void, SFTPError> upload(const std::string &localPath, const std::string &remote, const Progress &progress,
                                   SFTPCancellation *cancel = nullptr, LocalSystem &local = LocalSystem::real());

    // Recursive operations.
    Result<std::vector<SFTPEntry>, SFTPError> listRecursively(const std::string &folder,
                                                              SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> removeItem(const std::string &path, SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> makeDirectories(const std::string &path, SFTPCancellation *cancel = nullptr);
    Result<void, SFTPError> setPermissions(const std::string &path, std::uint32_t mode, bool recursive,
                                           std::optional<std::uint32_t> folderMode,
                                           std::optional<std::uint32_t> fileMode, SFTPCancellation *cancel = nullptr);

    SFTPLimits limits;

private:
    struct Waiting {
        std::promise<Result<Reply, SFTPError>> promise;
    };

    SFTPClient() = default;
    Result<void, SFTPError> handshake(SFTPCancellation *cancel);
    void send(std::string packet);
    void receive(const char *data, std::size_t size);
    void cancelRequest(std::uint32_t id, const SFTPError &error = SFTPError::cancelled());
    void fail(const SFTPError &error);
    void processEnded();
    void readerLoop();
    void errorLoop();
    void writerLoop();
    std::uint32_t takeID();
    // `usedBytes` counts what the entries hold, across the folders of one recursive listing.
    Result<std::vector<SFTPEntry>, SFTPError> listBounded(const std::string &folder, std::size_t maxEntries,
                                                          std::size_t &usedBytes, SFTPCancellation *cancel);

    std::size_t m_readChunk = defaultChunk;
    std::size_t m_writeChunk = defaultChunk;
    std::size_t m_frameCap = defaultFrameCap;
    std::map<std::string, std::string> m_extensions;

    std::shared_ptr<ChildProcess> m_child;
    int m_inFd = -1;
    int m_outFd = -1;
    int m_errFd = -1;

    std::mutex m_mutex;
    std::string m_buffer;
    std::map<std::uint32_t, std::shared_ptr<Waiting>> m_pending;
    std::shared_ptr<Waiting> m_handshake;
    std::uint32_t m_nextID = 1;
    std::optional<SFTPError> m_failure;
    std::string m_stderr;
    bool m_stderrDone = false;
    std::condition_variable m_stderrDoneCondition;

    std::mutex m_writeMutex;
    std::condition_variable m_writeCondition;
    std::deque<std::string> m_writeQueue;
    bool m_writeStop = false;

    std::thread m_reader;
    std::thread m_errorReader;
    std::thread m_writer;
};

} // namespace pelmar
