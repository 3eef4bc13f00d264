/*
 * Serves a pane's file operations over SFTP. Each operation hands its work as a lambda to
 * withChannel(), which takes a channel from client() and decides whether a failure earns a second
 * run. m_mutex guards the stored channel, the opening under way and its cancellation; the opener
 * and the work run outside it, so a slow server does not hold up close(). Listed entries are
 * turned into pane items by item(), which merges a link with what it points to.
 */
#include "ssh/files/remote_files.h"

#include <limits>

#include "core/library/ssh_host_profile.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/sftp/sftp_open.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar {

RemoteFiles::RemoteFiles(Opener opener) : m_opener(std::move(opener)) {}

RemoteFiles::~RemoteFiles()
{
    // This signals an opening but does not wait for threads inside client() or withChannel(); they
    // must have returned before destruction.
    close();
}

RemoteFiles::Opener RemoteFiles::masterOpener(const SSHHostProfile &host)
{
    // The host is captured by copy because the opener outlives this call, and the master is looked
    // up again at each opening.
    return [host](SFTPCancellation *cancel) -> Result<std::shared_ptr<SFTPClient>, SFTPError> {
        auto master = SSHManager::shared().master(host);
        return openSFTP(*master, cancel);
    };
}

Result<std::shared_ptr<SFTPClient>, SFTPError> RemoteFiles::client()
{
    std::unique_lock lock(m_mutex);
    if (m_client && m_client->isAlive())
        return m_client;
    if (m_opening) {
        auto opening = m_opening;
        // The opening thread needs the mutex to publish its result, so waiting with it held would
        // deadlock. The local copy keeps the future alive once m_opening is reset.
        lock.unlock();
        return opening->get();
    }
    auto promise = std::make_shared<std::promise<Opened>>();
    auto opening = std::make_shared<std::shared_future<Opened>>(promise->get_future().share());
    auto cancel = std::make_shared<SFTPCancellation>();
    m_opening = opening;
    m_openingCancel = cancel;
    lock.unlock();

    Opened opened = m_opener(cancel.get());

    lock.lock();
    if (m_opening == opening) {
        m_opening.reset();
        m_openingCancel.reset();
    }
    if (opened && cancel->isCancelled()) {
        // Closed while it opened: the late channel goes at once.
        opened.value()->close();
        // Waiting callers get this same error instead of a channel that is already closed.
        opened = unexpected(SFTPError::cancelled());
    }
    if (opened)
        m_client = opened.value();
    lock.unlock();
    // The channel is stored before the waiters wake, and m_opening is already cleared, so a failed
    // opening is not remembered: the next call tries again.
    promise->set_value(opened);
    return opened;
}

void RemoteFiles::close()
{
    std::shared_ptr<SFTPClient> client;
    std::shared_ptr<SFTPCancellation> cancel;
    {
        std::lock_guard lock(m_mutex);
        // The move leaves m_client empty, so the next operation opens anew.
        client = std::move(m_client);
        cancel = m_openingCancel;
    }
    if (cancel)
        cancel->cancel();
    if (client)
        client->close();
}

// The work may run twice from its start, so it must build its result inside itself, as list() does
// with its vectors.
template <typename T>
Result<T, SFTPError> RemoteFiles::withChannel(const std::function<Result<T, SFTPError>(SFTPClient &)> &work)
{
    auto channel = client();
    if (!channel)
        return unexpected(channel.error());
    auto result = work(*channel.value());
    if (result || result.error().kind != SFTPError::Kind::connectionLost)
        return result;
    {
        std::lock_guard lock(m_mutex);
        // Another thread may have replaced the lost channel meanwhile; without this comparison its
        // fresh one would be dropped.
        if (m_client == channel.value())
            m_client.reset();
    }
    auto fresh = client();
    if (!fresh)
        return unexpected(fresh.error());
    return work(*fresh.value());
}

Result<std::string, SFTPError> RemoteFiles::home()
{
    return withChannel<std::string>([](SFTPClient &c) { return c.realPath("."); });
}

FileItem RemoteFiles::item(const SFTPEntry &entry, const std::optional<SFTPAttributes> &target)
{
    FileItem item;
    item.name = entry.name;
    item.path = entry.path;
    // The top four bits of the mode give the file type: 0x41ED (drwxr-xr-x) masks to 0x4000, a
    // folder, while 0x81A4 (-rw-r--r--) masks to 0x8000.
    const bool linkToFolder = target && target->mode && (*target->mode & 0xF000) == 0x4000;
    item.isDirectory = entry.isDirectory() || linkToFolder;
    if (!item.isDirectory) {
        // A resolved link shows its target's size, since its own is only the length of the link
        // text.
        const auto size = (target ? target->size : entry.attributes.size).value_or(0);
        // Beyond what the item can hold: shown as the largest size it can.
        item.size =
            std::int64_t(std::min<std::uint64_t>(size, std::uint64_t(std::numeric_limits<std::int64_t>::max())));
    }
    // A link to a folder has both isSymlink and isDirectory set, so code that must not follow
    // links has to test isSymlink too.
    item.isSymlink = entry.isSymlink();
    item.modified = entry.attributes.modificationTime;
    item.permissions = entry.attributes.permissions();
    item.owner = entry.owner;
    item.group = entry.group;
    return item;
}

Result<std::vector<FileItem>, SFTPError> RemoteFiles::list(const std::string &folder)
{
    return withChannel<std::vector<FileItem>>([&](SFTPClient &c) -> Result<std::vector<FileItem>, SFTPError> {
        auto entries = c.list(folder);
        if (!entries)
            return unexpected(entries.error());
        std::vector<std::string> links;
        std::vector<std::size_t> linkIndex;
        for (std::size_t i = 0; i < entries.value().size(); ++i) {
            if (entries.value()[i].isSymlink()) {
                links.push_back(entries.value()[i].path);
                linkIndex.push_back(i);
            }
        }
        const auto targets = c.statAll(links, nullptr, linkPatience);
        std::vector<std::optional<SFTPAttributes>> resolved(entries.value().size());
        // Targets come back in the order of links. With links at entries 1 and 3, linkIndex is {1,
        // 3} and targets[1] lands in resolved[3].
        for (std::size_t k = 0; k < linkIndex.size(); ++k)
            resolved[linkIndex[k]] = targets[k];
        std::vector<FileItem> items;
        items.reserve(entries.value().size());
        for (std::size_t i = 0; i < entries.value().size(); ++i) {
            // The client drops names that could leave the folder; a second guard costs nothing.
            if (!isAcceptableItemName(entries.value()[i].name))
                continue;
            items.push_back(item(entries.value()[i], resolved[i]));
        }
        return items;
    });
}

Result<void, SFTPError> RemoteFiles::makeFolder(const std::string &path)
{
    return withChannel<void>([&](SFTPClient &c) { return c.makeDirectory(path); });
}

Result<void, SFTPError> RemoteFiles::move(const std::string &from, const std::string &to)
{
    return withChannel<void>([&](SFTPClient &c) { return c.rename(from, to, false); });
}

Result<void, SFTPError> RemoteFiles::remove(const std::string &path)
{
    return withChannel<void>([&](SFTPClient &c) { return c.removeItem(path); });
}

Result<bool, SFTPError> RemoteFiles::exists(const std::string &path)
{
    return withChannel<bool>([&](SFTPClient &c) -> Result<bool, SFTPError> {
        // An absent item is an empty value, not an error, so a failed request is not mistaken for
        // absence.
        auto found = c.attributesIfExists(path);
        if (!found)
            return unexpected(found.error());
        return found.value().has_value();
    });
}

Result<void, SFTPError> RemoteFiles::replaceWith(const std::string &replacement, const std::string &target)
{
    return withChannel<void>([&](SFTPClient &c) -> Result<void, SFTPError> {
        // The old item steps aside only for the rename, and comes back when the rename fails.
        const std::string aside =
            SFTPPath::join(SFTPPath::parent(target), SFTPPath::temporaryName(SFTPPath::name(target), "old"));
        if (auto moved = c.rename(target, aside, false); !moved)
            return moved;
        if (auto placed = c.rename(replacement, target, false); !placed) {
            (void)c.rename(aside, target, false);
            return placed;
        }
        // Deleting comes last, so the old content exists until the replacement stands at target.
        return c.removeItem(aside);
    });
}

Result<std::string, SFTPError> RemoteFiles::canonicalPath(const std::string &path)
{
    return withChannel<std::string>([&](SFTPClient &c) { return c.realPath(path); });
}

} // namespace pelmar
