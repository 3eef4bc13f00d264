#include "ssh/transfer/transfer_queue.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/error.h"
#include "core/base/saturating.h"
#include "core/base/uuid.h"
#include "ssh/files/file_identity.h"
#include "ssh/sftp/sftp_path.h"
#include "ssh/transfer/local_trash.h"

namespace pelmar {

namespace fs = std::filesystem;

void TickerStop::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_condition.notify_all();
}

bool TickerStop::stopped()
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

bool TickerStop::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return !m_condition.wait_until(lock, deadline, [&] { return m_stopped; });
}

void TickerStop::waitForStop()
{
    std::unique_lock lock(m_mutex);
    m_condition.wait(lock, [&] { return m_stopped; });
}

bool SteadyTransferClock::wait(std::chrono::nanoseconds interval, TickerStop &stop)
{
    return stop.waitUntil(std::chrono::steady_clock::now() + interval);
}

std::string SFTPTransferQueue::Item::title() const
{
    if (direction == Direction::sync)
        return SFTPPath::name(source) + " \u21C4 " + SFTPPath::name(destination);
    return SFTPPath::name(source);
}

double SFTPTransferQueue::Item::fraction() const
{
    if (totalBytes > 0)
        return std::min(1.0, double(doneBytes) / double(totalBytes));
    return state.kind == State::Kind::done ? 1.0 : 0.0;
}

struct SFTPTransferQueue::Run {
    SFTPCancellation cancel;
    std::atomic<std::int64_t> bytes{0};
    TickerStop tickerStop;
    std::thread ticker;
    std::set<std::string> createdFolders;

    // Counted up to the largest value, never past it.
    void add(std::int64_t n)
    {
        std::int64_t seen = bytes.load();
        while (!bytes.compare_exchange_weak(seen, saturatingAdd(seen, n)))
            ;
    }
    SFTPClient::Progress progress()
    {
        return [this](std::uint64_t n) { add(clampedSize(n)); };
    }
};

std::shared_ptr<SFTPTransferQueue> SFTPTransferQueue::create(Connect connect, std::shared_ptr<TransferClock> clock,
                                                             std::shared_ptr<LocalSystem> local)
{
    if (!clock)
        clock = std::make_shared<SteadyTransferClock>();
    return std::shared_ptr<SFTPTransferQueue>(
        new SFTPTransferQueue(std::move(connect), std::move(clock), std::move(local)));
}

SFTPTransferQueue::SFTPTransferQueue(Connect connect, std::shared_ptr<TransferClock> clock,
                                     std::shared_ptr<LocalSystem> local)
    : m_connect(std::move(connect)), m_clock(std::move(clock)), m_ownLocal(std::move(local)),
      m_local(m_ownLocal ? *m_ownLocal : LocalSystem::real())
{
}

// Runs hold the queue until they end, so nothing runs any more here.
SFTPTransferQueue::~SFTPTransferQueue() = default;

std::uint64_t SFTPTransferQueue::enqueue(Direction direction, const std::string &source, const std::string &destination,
                                         Conflict conflict, bool move)
{
    std::uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        Item item;
        item.id = id = m_nextID++;
        item.direction = direction;
        item.source = source;
        item.destination = destination;
        item.conflict = conflict;
        item.move = move && direction != Direction::sync;
        m_items.push_back(std::move(item));
    }
    startWaiting();
    return id;
}

std::uint64_t SFTPTransferQueue::enqueueSync(const std::vector<SyncAction> &actions, const std::string &local,
                                             const std::string &remote, const std::vector<SyncFile> &remoteFiles,
                                             const std::vector<SyncFile> &localFiles)
{
    std::uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        Item item;
        item.id = id = m_nextID++;
        item.direction = Direction::sync;
        item.source = remote;
        item.destination = local;
        item.syncActions = actions;
        for (const auto &f : remoteFiles)
            item.plannedRemote.push_back(f.path);
        for (const auto &f : localFiles)
            item.plannedLocal.push_back(f.path);
        m_items.push_back(std::move(item));
    }
    startWaiting();
    return id;
}

void SFTPTransferQueue::startWaiting()
{
    std::vector<Item> started;
    {
        std::lock_guard lock(m_mutex);
        while (int(m_runs.size()) < maxConcurrent) {
            auto it = std::find_if(m_items.begin(), m_items.end(),
                                   [](const Item &i) { return i.state.kind == State::Kind::waiting; });
            if (it == m_items.end())
                break;
            it->state.kind = State::Kind::running;
            auto run = std::make_shared<Run>();
            m_runs[it->id] = run;
            ++m_threads;
            started.push_back(*it);
            std::thread([self = shared_from_this(), id = it->id, run] { self->run(id, run); }).detach();
        }
    }
    if (onChanged)
        for (const auto &item : started)
            onChanged(item);
}

void SFTPTransferQueue::cancel(std::uint64_t id)
{
    std::optional<Item> cancelled;
    {
        std::lock_guard lock(m_mutex);
        if (auto run = m_runs.find(id); run != m_runs.end()) {
            run->second->cancel.cancel();
            // A connection still being made for runs that are all stopped is ended: a server
            // that never answers the handshake must not hold the Stop.
            if (m_connectCancel &&
                std::all_of(m_runs.begin(), m_runs.end(), [](const auto &r) { return r.second->cancel.isCancelled(); }))
                m_connectCancel->cancel();
            return;
        }
        auto it = std::find_if(m_items.begin(), m_items.end(), [&](const Item &i) { return i.id == id; });
        if (it == m_items.end() || it->state.kind != State::Kind::waiting)
            return;
        it->state.kind = State::Kind::cancelled;
        cancelled = *it;
    }
    m_idle.notify_all();
    if (onChanged)
        onChanged(*cancelled);
    if (onFinished)
        onFinished(*cancelled);
}

void SFTPTransferQueue::cancelAll()
{
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &item : m_items)
            if (item.state.kind == State::Kind::waiting || item.state.kind == State::Kind::running)
                ids.push_back(item.id);
    }
    for (auto id : ids)
        cancel(id);
}

void SFTPTransferQueue::retry(std::uint64_t id)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_items.begin(), m_items.end(), [&](const Item &i) { return i.id == id; });
        if (it == m_items.end() || (it->state.kind != State::Kind::cancelled && it->state.kind != State::Kind::failed))
            return;
        it->state = State{};
        it->doneBytes = 0;
        it->doneFiles = 0;
        it->skippedFiles = 0;
        it->current.reset();
    }
    startWaiting();
}

void SFTPTransferQueue::clearFinished()
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_items, [](const Item &i) {
        return i.state.kind == State::Kind::done || i.state.kind == State::Kind::cancelled ||
               i.state.kind == State::Kind::failed;
    });
}

void SFTPTransferQueue::close()
{
    // The runs first: one that has not asked for the client yet never connects.
    cancelAll();
    std::shared_ptr<SFTPClient> client;
    {
        std::lock_guard lock(m_mutex);
        // A connection still being made ends its channel as soon as it comes up.
        if (m_connectCancel)
            m_connectCancel->cancel();
        client = std::move(m_client);
    }
    if (client)
        client->close();
}

std::vector<SFTPTransferQueue::Item> SFTPTransferQueue::items() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

std::optional<SFTPTransferQueue::Item> SFTPTransferQueue::item(std::uint64_t id) const
{
    std::lock_guard lock(m_mutex);
    for (const auto &i : m_items)
        if (i.id == id)
            return i;
    return std::nullopt;
}

bool SFTPTransferQueue::isBusy() const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_items.begin(), m_items.end(), [](const Item &i) {
        return i.state.kind == State::Kind::waiting || i.state.kind == State::Kind::running;
    });
}

int SFTPTransferQueue::running() const
{
    std::lock_guard lock(m_mutex);
    return int(m_runs.size());
}

bool SFTPTransferQueue::waitUntilIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [&] {
        return m_threads == 0 && std::none_of(m_items.begin(), m_items.end(), [](const Item &i) {
                   return i.state.kind == State::Kind::waiting || i.state.kind == State::Kind::running;
               });
    });
}

void SFTPTransferQueue::update(std::uint64_t id, const std::function<void(Item &)> &change)
{
    std::optional<Item> changed;
    {
        std::lock_guard lock(m_mutex);
        for (auto &i : m_items)
            if (i.id == id) {
                change(i);
                changed = i;
                break;
            }
    }
    if (changed && onChanged)
        onChanged(*changed);
}

Result<std::shared_ptr<SFTPClient>, SFTPError> SFTPTransferQueue::sharedClient(Run &run)
{
    using Outcome = Result<std::shared_ptr<SFTPClient>, SFTPError>;
    std::shared_ptr<std::shared_future<Outcome>> waiting;
    std::promise<Outcome> promise;
    std::shared_ptr<SFTPCancellation> cancel;
    {
        std::lock_guard lock(m_mutex);
        if (run.cancel.isCancelled())
            return unexpected(SFTPError::cancelled());
        if (m_client && m_client->isAlive())
            return m_client;
        if (m_connecting) {
            waiting = m_connecting;
        } else {
            m_connecting = std::make_shared<std::shared_future<Outcome>>(promise.get_future().share());
            m_connectCancel = cancel = std::make_shared<SFTPCancellation>();
        }
    }
    if (waiting) {
        while (waiting->wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (run.cancel.isCancelled())
                return unexpected(SFTPError::cancelled());
        return waiting->get();
    }
    Outcome outcome = m_connect(cancel.get());
    if (outcome && cancel->isCancelled()) {
        // The queue was closed while connecting: the late channel is not kept.
        outcome.value()->close();
        outcome = unexpected(SFTPError::cancelled());
    }
    {
        std::lock_guard lock(m_mutex);
        if (outcome)
            m_client = outcome.value();
        m_connecting.reset();
        m_connectCancel.reset();
    }
    promise.set_value(outcome);
    return outcome;
}

void SFTPTransferQueue::run(std::uint64_t id, std::shared_ptr<Run> run)
{
    std::optional<Item> found = item(id);
    Result<void, SFTPError> outcome;
    if (found) {
        run->ticker = std::thread([this, id, run] {
            while (!run->tickerStop.stopped()) {
                const bool passed = m_clock->wait(progressInterval, run->tickerStop);
                if (!passed)
                    break;
                const auto bytes = run->bytes.load();
                update(id, [&](Item &i) { i.doneBytes = bytes; });
            }
        });
        auto client = sharedClient(*run);
        if (!client) {
            outcome = unexpected(client.error());
        } else {
            switch (found->direction) {
            case Direction::download: outcome = runDownload(*found, *client.value(), *run); break;
            case Direction::upload: outcome = runUpload(*found, *client.value(), *run); break;
            case Direction::sync: outcome = runSync(*found, *client.value(), *run); break;
            }
        }
        run->tickerStop.stop();
        run->ticker.join();
        const auto bytes = run->bytes.load();
        const bool cancelled = run->cancel.isCancelled() || (!outcome && outcome.error().isCancelled());
        update(id, [&](Item &i) {
            i.doneBytes = bytes;
            i.current.reset();
            if (outcome)
                i.state.kind = State::Kind::done;
            else if (cancelled)
                i.state.kind = State::Kind::cancelled;
            else
                i.state = State::failed(errorMessage(outcome.error()));
        });
    }
    {
        std::lock_guard lock(m_mutex);
        m_runs.erase(id);
    }
    if (found)
        if (auto final = item(id); final && onFinished)
            onFinished(*final);
    startWaiting();
    {
        std::lock_guard lock(m_mutex);
        --m_threads;
    }
    m_idle.notify_all();
}

namespace {

std::optional<SFTPTime> localModified(const struct stat &st)
{
    return SFTPTime(std::chrono::duration_cast<SFTPTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The folder and those above it that are missing; one that is there must be a folder.
Result<void, SFTPError> makeLocalFolders(LocalSystem &local, const std::string &path)
{
    struct stat st {};
    if (local.stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? Result<void, SFTPError>{}
                                   : Result<void, SFTPError>(unexpected(SFTPError::localFile(ENOTDIR, path)));
    if (errno != ENOENT)
        return unexpected(SFTPError::localFile(errno, path));
    const std::string parent = fs::path(path).parent_path().string();
    if (!parent.empty() && parent != path)
        if (auto made = makeLocalFolders(local, parent); !made)
            return made;
    if (local.mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return unexpected(SFTPError::localFile(errno, path));
    if (local.stat(path.c_str(), &st) != 0)
        return unexpected(SFTPError::localFile(errno, path));
    if (!S_ISDIR(st.st_mode))
        return unexpected(SFTPError::localFile(ENOTDIR, path));
    return {};
}

enum class Decision { copy, skip };

Decision decide(SFTPTransferQueue::Conflict rule, std::optional<SFTPTime> source, std::optional<SFTPTime> target)
{
    using Conflict = SFTPTransferQueue::Conflict;
    switch (rule) {
    case Conflict::replace:
    case Conflict::keepBoth: return Decision::copy;
    case Conflict::skip: return Decision::skip;
    case Conflict::replaceIfNewer:
        if (!source)
            return Decision::skip;
        if (!target)
            return Decision::copy;
        return std::chrono::duration<double>(*source - *target).count() >= 2.0 ? Decision::copy : Decision::skip;
    }
    return Decision::skip;
}

// "name 2.ext", "name 3.ext", ... beside `path`: the first for which `exists` says no.
template <typename Exists> Result<std::string, SFTPError> freeSibling(const std::string &path, Exists exists)
{
    const std::string folder = SFTPPath::parent(path);
    const std::string name = SFTPPath::name(path);
    for (int n = 2; n < 10000; ++n) {
        const std::string candidate = SFTPPath::join(folder, SFTPPath::numberedName(name, n));
        auto taken = exists(candidate);
        if (!taken)
            return unexpected(taken.error());
        if (!taken.value())
            return candidate;
    }
    return unexpected(SFTPError::limit("Nessun nome libero accanto a «" + path + "»."));
}

// "«a», «b», «c» e altri 4": at most five names of a list.
std::string someNames(const std::vector<std::string> &names)
{
    std::string text;
    for (std::size_t k = 0; k < names.size() && k < 5; ++k)
        text += (k ? ", «" : "«") + names[k] + "»";
    if (names.size() > 5)
        text += " e altri " + std::to_string(names.size() - 5);
    return text;
}

Result<FileIdentity, SFTPError> remoteIdentity(SFTPClient &client, const std::string &path, SFTPCancellation *cancel)
{
    auto attributes = client.lstat(path, cancel);
    if (!attributes)
        return unexpected(attributes.error());
    return FileIdentity::remote(attributes.value());
}

} // namespace

Result<bool, SFTPError> SFTPTransferQueue::destinationIsSource(const Item &item, SFTPClient &client, Run &run)
{
    if (SFTPPath::name(item.source) != SFTPPath::name(item.destination))
        return false;
    const bool download = item.direction == Direction::download;
    // Nothing at the destination: it cannot be the source. A check that fails for another reason
    // is no answer.
    if (download) {
        struct stat st {};
        if (m_local.lstat(item.destination.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return false;
            return unexpected(SFTPError::localFile(errno, item.destination));
        }
    } else {
        auto found = client.attributesIfExists(item.destination, &run.cancel);
        if (!found)
            return unexpected(found.error());
        if (!found.value())
            return false;
    }
    // The server gives no identity of its files that this computer could compare, so a name is
    // made on this computer, in the folder of the local side (which the move writes anyway), and
    // looked for in the server's folder: when it shows there, both folders are one (an SSH server
    // on this computer, a home shared over NFS). Made and removed here, it is never left behind
    // by a server that fails.
    const std::string probe = SFTPPath::temporaryName(Uuid::random().text(), "probe");
    const std::string localFolder = SFTPPath::parent(download ? item.destination : item.source);
    const std::string remoteFolder = SFTPPath::parent(download ? item.source : item.destination);
    const std::string localProbe = SFTPPath::join(localFolder, probe);
    const int fd = m_local.open(localProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        m_local.close(fd);
        auto seen = client.attributesIfExists(SFTPPath::join(remoteFolder, probe), &run.cancel);
        // Tried twice: a probe is never left in the user's folder unsaid.
        if (m_local.unlink(localProbe.c_str()) != 0 && errno != ENOENT && m_local.unlink(localProbe.c_str()) != 0 &&
            errno != ENOENT)
            return unexpected(SFTPError::localFile(errno, localProbe));
        if (!seen)
            return unexpected(seen.error());
        return seen.value().has_value();
    }
    // No name could be made there: the same path, links resolved on both sides, counts as the
    // same item, which is never removed for having been copied onto itself.
    char *resolved = ::realpath((download ? item.destination : item.source).c_str(), nullptr);
    if (!resolved)
        return false;
    const std::string local(resolved);
    std::free(resolved);
    auto remote = client.realPath(download ? item.source : item.destination, &run.cancel);
    if (!remote)
        return remote.error().isCancelled() ? Result<bool, SFTPError>(unexpected(remote.error()))
                                            : Result<bool, SFTPError>(false);
    return remote.value() == local;
}

Result<void, SFTPError> SFTPTransferQueue::upload(SFTPClient &client, Run &run, const std::string &local,
                                                  const std::string &remote)
{
    auto sent = client.upload(local, remote, run.progress(), &run.cancel, m_local);
    // A connection lost under an upload leaves its temporary on the server: a fresh connection
    // removes it, briefly (the name is the target's, so nothing else is hit).
    if (!sent && sent.error().kind == SFTPError::Kind::connectionLost && !run.cancel.isCancelled())
        if (auto fresh = sharedClient(run); fresh)
            fresh.value()->removeFileWithin(
                SFTPPath::join(SFTPPath::parent(remote), SFTPPath::temporaryName(SFTPPath::name(remote), "upload")));
    return sent;
}

Result<void, SFTPError> SFTPTransferQueue::runDownload(const Item &item, SFTPClient &client, Run &run)
{
    auto attributes = client.stat(item.source, &run.cancel);
    if (!attributes)
        return unexpected(attributes.error());
    std::vector<Planned> planned;
    std::vector<std::string> leftOut, special;
    if (attributes.value().kind() != SFTPAttributes::Kind::directory) {
        planned.push_back({item.source, item.destination, clampedSize(attributes.value().size.value_or(0)),
                           attributes.value().modificationTime});
    } else {
        if (auto made = makeLocalFolders(m_local, item.destination); !made)
            return made;
        std::string root = item.source;
        if (root.empty() || root.back() != '/')
            root += '/';
        auto entries = client.listRecursively(root, &run.cancel);
        if (!entries)
            return unexpected(entries.error());
        for (const auto &entry : entries.value()) {
            // Names come from the server: they must stay inside the local folder.
            const std::string relative = entry.path.substr(root.size());
            auto target = SFTPPath::localPathUnder(item.destination, relative);
            if (!target) {
                leftOut.push_back(relative);
                continue;
            }
            switch (entry.attributes.kind()) {
            case SFTPAttributes::Kind::directory:
                if (!entry.attributes.mode)
                    break;
                // A folder that cannot be made here (a path too long, a name the disk refuses)
                // leaves out what it holds; the rest still comes.
                if (auto made = makeLocalFolders(m_local, *target); !made) {
                    leftOut.push_back(relative + " (" + errorMessage(made.error()) + ")");
                    continue;
                }
                break;
            case SFTPAttributes::Kind::file:
                if (!entry.attributes.mode)
                    break;
                planned.push_back({entry.path, *target, clampedSize(entry.attributes.size.value_or(0)),
                                   entry.attributes.modificationTime});
                break;
            case SFTPAttributes::Kind::symlink: {
                auto followed = client.stat(entry.path, &run.cancel);
                if (!followed) {
                    if (followed.error().isCancelled())
                        return unexpected(followed.error());
                    break;
                }
                if (followed.value().kind() == SFTPAttributes::Kind::file)
                    planned.push_back({entry.path, *target, clampedSize(followed.value().size.value_or(0)),
                                       followed.value().modificationTime});
                break;
            }
            case SFTPAttributes::Kind::other: special.push_back(relative); break;
            }
        }
    }
    if (leftOut.empty())
        return copyPlanned(item, client, run, planned, leftOut, special);
    // Files under a folder that was left out are left out with it.
    std::vector<Planned> reachable;
    for (auto &file : planned) {
        struct stat folder {};
        const std::string parent = fs::path(file.destination).parent_path().string();
        if (m_local.stat(parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
            reachable.push_back(std::move(file));
        else
            leftOut.push_back(fs::path(file.destination).lexically_relative(item.destination).generic_string());
    }
    return copyPlanned(item, client, run, reachable, leftOut, special);
}

Result<void, SFTPError> SFTPTransferQueue::runUpload(const Item &item, SFTPClient &client, Run &run)
{
    struct stat st {};
    if (m_local.stat(item.source.c_str(), &st) != 0)
        return unexpected(SFTPError::localFile(errno, item.source));
    std::vector<Planned> planned;
    std::vector<std::string> special;
    if (!S_ISDIR(st.st_mode)) {
        if (!S_ISREG(st.st_mode))
            return unexpected(specialFileError(item.source));
        planned.push_back({item.source, item.destination, std::int64_t(st.st_size), localModified(st)});
    } else {
        if (auto made = client.makeDirectories(item.destination, &run.cancel); !made)
            return made;
        const fs::path root = fs::path(item.source).lexically_normal();
        std::error_code error;
        fs::recursive_directory_iterator walk(root, error), end;
        if (error)
            return unexpected(SFTPError::localFile(error.value(), item.source));
        for (; walk != end; walk.increment(error)) {
            if (error)
                return unexpected(SFTPError::localFile(error.value(), item.source));
            const fs::path &path = walk->path();
            if (skippedNames.count(path.filename().string()))
                continue;
            const std::string relative = path.lexically_relative(root).generic_string();
            const std::string remote = SFTPPath::join(item.destination, relative);
            struct stat entry {};
            if (m_local.lstat(path.c_str(), &entry) != 0)
                return unexpected(SFTPError::localFile(errno, path.string()));
            if (S_ISDIR(entry.st_mode)) {
                if (auto made = client.makeDirectories(remote, &run.cancel); !made)
                    return made;
                continue;
            }
            if (S_ISLNK(entry.st_mode)) {
                // A link to a file goes up as that file; links to folders and dangling ones stay out.
                struct stat target {};
                if (m_local.stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
                    continue;
                entry = target;
            }
            // Pipes, sockets and devices have no content to send: noted, and the rest goes on.
            if (!S_ISREG(entry.st_mode)) {
                special.push_back(relative);
                continue;
            }
            planned.push_back({path.string(), remote, std::int64_t(entry.st_size), localModified(entry)});
        }
    }
    return copyPlanned(item, client, run, planned, {}, special);
}

Result<void, SFTPError> SFTPTransferQueue::copyPlanned(const Item &item, SFTPClient &client, Run &run,
                                                       const std::vector<Planned> &planned,
                                                       const std::vector<std::string> &leftOut,
                                                       const std::vector<std::string> &specialFiles)
{
    if (!leftOut.empty() || !specialFiles.empty())
        update(item.id, [&](Item &i) {
            i.leftOut = leftOut;
            i.specialFiles = specialFiles;
        });
    std::int64_t total = 0;
    for (const auto &p : planned)
        total = saturatingAdd(total, p.size);
    update(item.id, [&](Item &i) {
        i.totalFiles = int(planned.size());
        i.totalBytes = total;
    });
    const bool download = item.direction == Direction::download;
    // A move onto its own source (the other side reaches the same files) would put the copy in
    // the source's place and then remove it: nothing is copied and nothing removed.
    if (item.move) {
        auto same = destinationIsSource(item, client, run);
        if (!same)
            return unexpected(same.error());
        if (same.value())
            return unexpected(SFTPError::limit("«" + SFTPPath::name(item.source) +
                                               "» è già nella cartella di destinazione: origine e destinazione "
                                               "sono lo stesso elemento, e non è stato spostato."));
    }
    struct Copied {
        std::string source;
        FileIdentity identity;
    };
    std::vector<Copied> copiedSources;
    // Folders a move leaves by intent: those holding a skipped file or a pipe, socket or device.
    std::set<std::string> keptFolders;
    auto keepFoldersOf = [&](const std::string &path) {
        for (std::string folder = SFTPPath::parent(path);
             folder.size() >= item.source.size() && keptFolders.insert(folder).second;
             folder = SFTPPath::parent(folder))
            ;
    };
    for (const auto &special : specialFiles)
        keepFoldersOf(SFTPPath::join(item.source, special));
    auto identityOf = [&](const std::string &source) {
        return download ? remoteIdentity(client, source, &run.cancel) : FileIdentity::local(source, m_local);
    };
    for (const auto &file : planned) {
        if (run.cancel.isCancelled())
            return unexpected(SFTPError::cancelled());
        // What the source is before it is copied: a move removes only that.
        std::optional<FileIdentity> before;
        if (item.move) {
            auto identity = identityOf(file.source);
            if (!identity)
                return unexpected(identity.error());
            before = identity.value();
        }
        // What is at the target now. A check that fails for any reason but absence ends the
        // run: it never counts as "nothing there".
        bool exists = false;
        std::optional<SFTPTime> targetDate;
        if (download) {
            struct stat st {};
            if (m_local.stat(file.destination.c_str(), &st) == 0) {
                exists = true;
                targetDate = localModified(st);
            } else if (errno != ENOENT) {
                return unexpected(SFTPError::localFile(errno, file.destination));
            }
        } else if (item.conflict != Conflict::replace) {
            auto attributes = client.lstat(file.destination, &run.cancel);
            if (attributes) {
                exists = true;
                targetDate = attributes.value().modificationTime;
            } else if (attributes.error().statusCode() != noSuchFileStatus) {
                return unexpected(attributes.error());
            }
        }
        std::string destination = file.destination;
        if (exists && decide(item.conflict, file.modified, targetDate) == Decision::skip) {
            // A skipped file stays where it is, and so do the folders that hold it.
            keepFoldersOf(file.source);
            run.add(file.size);
            update(item.id, [&](Item &i) {
                ++i.skippedFiles;
                ++i.doneFiles;
            });
            continue;
        }
        if (exists && item.conflict == Conflict::keepBoth) {
            auto free = download ? freeSibling(file.destination,
                                               [&](const std::string &p) -> Result<bool, SFTPError> {
                                                   struct stat st {};
                                                   if (m_local.lstat(p.c_str(), &st) == 0)
                                                       return true;
                                                   if (errno == ENOENT)
                                                       return false;
                                                   return unexpected(SFTPError::localFile(errno, p));
                                               })
                                 : freeSibling(file.destination, [&](const std::string &p) -> Result<bool, SFTPError> {
                                       auto found = client.attributesIfExists(p, &run.cancel);
                                       if (!found)
                                           return unexpected(found.error());
                                       return found.value().has_value();
                                   });
            if (!free)
                return unexpected(free.error());
            destination = free.value();
        }
        update(item.id, [&](Item &i) { i.current = file.source; });
        auto copied = download ? client.download(file.source, destination, run.progress(), &run.cancel, {}, m_local)
                               : upload(client, run, file.source, destination);
        if (!copied)
            return copied;
        if (before)
            copiedSources.push_back({file.source, *before});
        update(item.id, [&](Item &i) { ++i.doneFiles; });
    }
    // Something did not arrive: a failure that names it, and a move keeps every source.
    if (!leftOut.empty())
        return unexpected(SFTPError::limit(
            std::to_string(leftOut.size()) +
            (leftOut.size() == 1 ? " elemento non è stato trasferito: " : " elementi non sono stati trasferiti: ") +
            someNames(leftOut) + "."));
    // A moved link goes as a link: the files reached through it were copied, and they stay
    // where they are. Only the link itself is removed, and only when nothing was skipped.
    if (item.move) {
        bool sourceIsLink = false;
        if (download) {
            auto own = client.lstat(item.source, &run.cancel);
            if (!own)
                return unexpected(own.error());
            sourceIsLink = own.value().kind() == SFTPAttributes::Kind::symlink;
        } else {
            std::error_code error;
            sourceIsLink = fs::is_symlink(fs::symlink_status(item.source, error));
        }
        if (sourceIsLink) {
            if (copiedSources.size() != planned.size())
                return {};
            if (download)
                return client.removeFile(item.source, &run.cancel);
            if (m_local.unlink(item.source.c_str()) != 0)
                return unexpected(SFTPError::localFile(errno, item.source));
            return {};
        }
    }
    // A move removes its sources only once every file is copied: one that fails part way
    // leaves the whole source as it was. A source that changed since it was copied stays.
    std::vector<std::string> stayed;
    auto relativeName = [&](const std::string &path) {
        if (path.size() > item.source.size() && path.compare(0, item.source.size(), item.source) == 0 &&
            path[item.source.size()] == '/')
            return path.substr(item.source.size() + 1);
        return SFTPPath::name(path);
    };
    for (const auto &copied : copiedSources) {
        if (run.cancel.isCancelled())
            return unexpected(SFTPError::cancelled());
        auto now = identityOf(copied.source);
        if (!now) {
            if (now.error().isCancelled())
                return unexpected(now.error());
            stayed.push_back(relativeName(copied.source) + " (" + errorMessage(now.error()) + ")");
            continue;
        }
        if (!(now.value() == copied.identity)) {
            stayed.push_back(relativeName(copied.source) + " (cambiato durante lo spostamento)");
            continue;
        }
        Result<void, SFTPError> removed;
        if (download)
            removed = client.removeFile(copied.source, &run.cancel);
        else if (m_local.unlink(copied.source.c_str()) != 0)
            removed = unexpected(SFTPError::localFile(errno, copied.source));
        if (!removed) {
            if (removed.error().isCancelled())
                return removed;
            stayed.push_back(relativeName(copied.source) + " (" + errorMessage(removed.error()) + ")");
        }
    }
    if (!item.move)
        return {};
    // The folders of a moved folder go only when nothing stayed in them; one that stays (it
    // holds what was not copied, what the listing left out, or refuses its removal) is named.
    bool sourceIsFolder = false;
    if (download) {
        auto attributes = client.lstat(item.source, &run.cancel);
        if (!attributes && attributes.error().isCancelled())
            return unexpected(attributes.error());
        sourceIsFolder = attributes && attributes.value().kind() == SFTPAttributes::Kind::directory;
        if (sourceIsFolder) {
            auto entries = client.listRecursively(item.source, &run.cancel);
            if (!entries)
                return unexpected(entries.error());
            std::vector<std::string> folders;
            for (const auto &e : entries.value())
                if (e.isDirectory())
                    folders.push_back(e.path);
            std::sort(folders.begin(), folders.end(),
                      [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
            folders.push_back(item.source);
            for (const auto &f : folders)
                if (auto removed = client.removeDirectory(f, &run.cancel); !removed) {
                    if (removed.error().isCancelled())
                        return removed;
                    if (!keptFolders.count(f))
                        stayed.push_back(relativeName(f) + "/");
                }
        }
    } else {
        struct stat st {};
        sourceIsFolder = m_local.lstat(item.source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (sourceIsFolder) {
            std::error_code error;
            std::vector<std::string> folders;
            for (auto it = fs::recursive_directory_iterator(item.source, error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error))
                if (it->is_directory() && !it->is_symlink())
                    folders.push_back(it->path().string());
            std::sort(folders.begin(), folders.end(),
                      [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
            folders.push_back(item.source);
            for (const auto &f : folders)
                if (m_local.rmdir(f.c_str()) != 0 && !keptFolders.count(f))
                    stayed.push_back(relativeName(f) + "/");
        }
    }
    if (stayed.empty())
        return {};
    return unexpected(SFTPError::limit("Copiato, ma non tutto è stato tolto dall'origine: " +
                                       std::string(stayed.size() == 1 ? "è rimasto " : "sono rimasti ") +
                                       someNames(stayed) + "."));
}

Result<void, SFTPError> SFTPTransferQueue::runSync(const Item &item, SFTPClient &client, Run &run)
{
    const auto &actions = item.syncActions;
    std::int64_t total = 0;
    for (const auto &a : actions)
        if (a.kind == SyncAction::Kind::upload || a.kind == SyncAction::Kind::download)
            total = saturatingAdd(total, a.size);
    update(item.id, [&](Item &i) {
        i.totalFiles = int(actions.size());
        i.totalBytes = total;
    });
    // What the planning walks saw, by side: a deleted folder loses only these; anything that
    // arrived in it since stays, and so do the folders that hold it.
    const std::set<std::string> knownRemote(item.plannedRemote.begin(), item.plannedRemote.end());
    const std::set<std::string> knownLocal(item.plannedLocal.begin(), item.plannedLocal.end());
    auto ancestorsOf = [](std::string rel, std::set<std::string> &into) {
        for (auto slash = rel.rfind('/'); slash != std::string::npos; slash = rel.rfind('/')) {
            rel.resize(slash);
            into.insert(rel);
        }
    };
    for (const auto &action : actions) {
        if (run.cancel.isCancelled())
            return unexpected(SFTPError::cancelled());
        const std::string remote = SFTPPath::join(item.source, action.path);
        const auto local = SFTPPath::localPathUnder(item.destination, action.path);
        if (!local)
            return unexpected(SFTPError::limit("Nome non valido per un file locale: «" + action.path + "»."));
        update(item.id, [&](Item &i) { i.current = action.path; });
        switch (action.kind) {
        case SyncAction::Kind::upload: {
            const std::string parent = SFTPPath::parent(remote);
            if (parent != item.source && !run.createdFolders.count(parent)) {
                if (auto made = client.makeDirectories(parent, &run.cancel); !made)
                    return made;
                run.createdFolders.insert(parent);
            }
            if (auto copied = upload(client, run, *local, remote); !copied)
                return copied;
            break;
        }
        case SyncAction::Kind::download:
            if (auto made = makeLocalFolders(m_local, fs::path(*local).parent_path().string()); !made)
                return made;
            if (auto copied = client.download(remote, *local, run.progress(), &run.cancel, {}, m_local); !copied)
                return copied;
            break;
        case SyncAction::Kind::makeRemoteFolder:
            if (remote != item.source && !run.createdFolders.count(remote)) {
                if (auto made = client.makeDirectories(remote, &run.cancel); !made)
                    return made;
                run.createdFolders.insert(remote);
            }
            break;
        case SyncAction::Kind::makeLocalFolder:
            if (auto made = makeLocalFolders(m_local, *local); !made)
                return made;
            break;
        case SyncAction::Kind::deleteRemote: {
            auto attributes = client.lstat(remote, &run.cancel);
            if (!attributes)
                return unexpected(attributes.error());
            if (attributes.value().kind() != SFTPAttributes::Kind::directory) {
                if (auto removed = client.removeFile(remote, &run.cancel); !removed)
                    return removed;
                break;
            }
            auto entries = client.listRecursively(remote, &run.cancel);
            if (!entries)
                return unexpected(entries.error());
            const std::string prefix = remote + "/";
            std::set<std::string> holding{};
            std::vector<std::pair<std::string, std::string>> folders; // relative, full
            for (const auto &e : entries.value()) {
                const std::string rel = action.path + "/" + e.path.substr(prefix.size());
                if (!knownRemote.count(rel)) {
                    holding.insert(rel);
                    ancestorsOf(rel, holding);
                    continue;
                }
                if (e.isDirectory()) {
                    folders.emplace_back(rel, e.path);
                    continue;
                }
                if (auto removed = client.removeFile(e.path, &run.cancel); !removed)
                    return removed;
            }
            std::sort(folders.begin(), folders.end(),
                      [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
            folders.emplace_back(action.path, remote);
            for (const auto &[rel, full] : folders)
                if (!holding.count(rel))
                    if (auto removed = client.removeDirectory(full, &run.cancel); !removed)
                        return removed;
            break;
        }
        case SyncAction::Kind::deleteLocal: {
            // Local items go to the trash, never deleted outright.
            struct stat st {};
            if (m_local.lstat(local->c_str(), &st) != 0)
                return unexpected(SFTPError::localFile(errno, *local));
            std::error_code error;
            std::set<std::string> holding;
            std::vector<std::string> files, folders;
            if (S_ISDIR(st.st_mode)) {
                for (auto it = fs::recursive_directory_iterator(*local, error);
                     !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                    const std::string rel = action.path + "/" + it->path().lexically_relative(*local).generic_string();
                    if (!knownLocal.count(rel)) {
                        holding.insert(rel);
                        ancestorsOf(rel, holding);
                    } else if (it->is_directory() && !it->is_symlink()) {
                        folders.push_back(rel);
                    } else {
                        files.push_back(rel);
                    }
                }
                if (error)
                    return unexpected(SFTPError::localFile(error.value(), *local));
            }
            if (holding.empty()) {
                if (auto trashed = moveToTrash(*local, {}, m_local); !trashed)
                    return trashed;
                break;
            }
            // The folder gained items since planning: only the planned ones go, and the
            // folders left empty by them.
            for (const auto &rel : files)
                if (auto trashed = moveToTrash(*SFTPPath::localPathUnder(item.destination, rel), {}, m_local); !trashed)
                    return trashed;
            std::sort(folders.begin(), folders.end(),
                      [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
            for (const auto &rel : folders) {
                if (holding.count(rel))
                    continue;
                const std::string full = *SFTPPath::localPathUnder(item.destination, rel);
                if (m_local.rmdir(full.c_str()) != 0)
                    return unexpected(SFTPError::localFile(errno, full));
            }
            break;
        }
        }
        update(item.id, [&](Item &i) { ++i.doneFiles; });
    }
    return {};
}

} // namespace pelmar
