// The remote file operations of SFTPClient: each one request, or a short fixed sequence, with
// the reply rules of the wire format.
#include <algorithm>
#include <deque>

#include "ssh/sftp/sftp_client.h"

namespace pelmar {

namespace {

using Reply = SFTPClient::Reply;

// A STATUS reply as an error: the code, the message (empty when unreadable) and the path.
SFTPError statusError(const Reply &reply, const std::optional<std::string> &path)
{
    SFTPReader r = reply.body();
    std::uint32_t code = 0;
    if (!r.readUInt32(code))
        return SFTPError::badMessage();
    std::string message;
    if (!r.readString(message))
        message.clear();
    return SFTPError::status(code, std::move(message), path);
}

// Rule S: STATUS 0 is success, any other status fails, any other type is malformed.
Result<void, SFTPError> expectOK(Result<Reply, SFTPError> reply, const std::optional<std::string> &path)
{
    if (!reply)
        return unexpected(reply.error());
    if (reply.value().type != SFTPPacket::status)
        return unexpected(SFTPError::badMessage());
    SFTPError error = statusError(reply.value(), path);
    if (error.kind == SFTPError::Kind::status && error.code == sftpOkStatus)
        return {};
    return unexpected(std::move(error));
}

// Rule D: the expected type, any STATUS fails (code 0 too), anything else is malformed.
Result<Reply, SFTPError> expectType(Result<Reply, SFTPError> reply, SFTPPacket type,
                                    const std::optional<std::string> &path)
{
    if (!reply)
        return unexpected(reply.error());
    if (reply.value().type == type)
        return std::move(reply).value();
    if (reply.value().type == SFTPPacket::status)
        return unexpected(statusError(reply.value(), path));
    return unexpected(SFTPError::badMessage());
}

Result<SFTPAttributes, SFTPError> attributesOf(Result<Reply, SFTPError> reply, const std::optional<std::string> &path)
{
    auto typed = expectType(std::move(reply), SFTPPacket::attrs, path);
    if (!typed)
        return unexpected(typed.error());
    SFTPReader r = typed.value().body();
    SFTPAttributes attributes;
    if (!r.readAttributes(attributes))
        return unexpected(SFTPError::badMessage());
    return attributes;
}

Result<std::string, SFTPError> firstName(Result<Reply, SFTPError> reply, const std::string &path)
{
    auto typed = expectType(std::move(reply), SFTPPacket::name, path);
    if (!typed)
        return unexpected(typed.error());
    SFTPReader r = typed.value().body();
    std::uint32_t count = 0;
    std::string_view name;
    // A path stays the server's bytes: repaired, it would name another file.
    if (!r.readUInt32(count) || count == 0 || !r.readData(name))
        return unexpected(SFTPError::badMessage());
    return std::string(name);
}

// Owner and group: the third and fourth blank-separated columns of a long listing line.
void ownerAndGroup(const std::string &longname, std::optional<std::string> &owner, std::optional<std::string> &group)
{
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < longname.size() && pieces.size() < 4) {
        while (i < longname.size() && longname[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < longname.size() && longname[i] != ' ')
            ++i;
        if (i > start)
            pieces.push_back(longname.substr(start, i - start));
    }
    if (pieces.size() >= 4) {
        owner = pieces[2];
        group = pieces[3];
    }
}

} // namespace

Result<std::string, SFTPError> SFTPClient::realPath(const std::string &path, SFTPCancellation *cancel)
{
    return firstName(request(
                         SFTPPacket::realpath, [&](SFTPPacketBuilder &b) { b.appendString(path); }, cancel),
                     path);
}

Result<SFTPAttributes, SFTPError> SFTPClient::stat(const std::string &path, SFTPCancellation *cancel)
{
    return attributesOf(request(
                            SFTPPacket::stat, [&](SFTPPacketBuilder &b) { b.appendString(path); }, cancel),
                        path);
}

Result<SFTPAttributes, SFTPError> SFTPClient::lstat(const std::string &path, SFTPCancellation *cancel)
{
    return attributesOf(request(
                            SFTPPacket::lstat, [&](SFTPPacketBuilder &b) { b.appendString(path); }, cancel),
                        path);
}

std::vector<std::optional<SFTPAttributes>> SFTPClient::statAll(const std::vector<std::string> &paths,
                                                               SFTPCancellation *cancel,
                                                               std::optional<std::chrono::milliseconds> patience)
{
    // Up to maxInFlight requests at once, each reply collected in the order of the paths.
    std::vector<std::optional<SFTPAttributes>> results(paths.size());
    std::deque<std::pair<std::size_t, Ticket>> inFlight;
    bool stalled = false;
    auto collect = [&] {
        auto &[index, ticket] = inFlight.front();
        const auto now = std::chrono::steady_clock::now();
        auto reply = patience ? wait(ticket, stalled ? now : now + *patience) : wait(ticket);
        if (!reply && reply.error() == timedOut())
            stalled = true;
        if (auto attributes = attributesOf(std::move(reply), paths[index]); attributes)
            results[index] = std::move(attributes).value();
        inFlight.pop_front();
    };
    for (std::size_t i = 0; i < paths.size() && !stalled; ++i) {
        if (inFlight.size() >= maxInFlight)
            collect();
        inFlight.emplace_back(i,
                              submit(
                                  SFTPPacket::stat, [&](SFTPPacketBuilder &b) { b.appendString(paths[i]); }, cancel));
    }
    while (!inFlight.empty())
        collect();
    return results;
}

Result<std::optional<SFTPAttributes>, SFTPError> SFTPClient::attributesIfExists(const std::string &path,
                                                                                SFTPCancellation *cancel)
{
    auto attributes = lstat(path, cancel);
    if (attributes)
        return std::optional<SFTPAttributes>(attributes.value());
    if (attributes.error().statusCode() == noSuchFileStatus)
        return std::optional<SFTPAttributes>();
    return unexpected(attributes.error());
}

Result<void, SFTPError> SFTPClient::setAttributes(const std::string &path, const SFTPAttributes &attributes,
                                                  SFTPCancellation *cancel)
{
    return expectOK(request(
                        SFTPPacket::setstat,
                        [&](SFTPPacketBuilder &b) {
                            b.appendString(path);
                            b.appendAttributes(attributes);
                        },
                        cancel),
                    path);
}

Result<void, SFTPError> SFTPClient::setPermissions(const std::string &path, std::uint32_t mode,
                                                   SFTPCancellation *cancel)
{
    SFTPAttributes attributes;
    attributes.mode = mode & 07777;
    return setAttributes(path, attributes, cancel);
}

Result<void, SFTPError> SFTPClient::setModificationDate(const std::string &path, SFTPTime date,
                                                        SFTPCancellation *cancel)
{
    SFTPAttributes attributes;
    attributes.accessTime = date;
    attributes.modificationTime = date;
    return setAttributes(path, attributes, cancel);
}

Result<std::vector<SFTPEntry>, SFTPError> SFTPClient::list(const std::string &folder, SFTPCancellation *cancel)
{
    std::size_t usedBytes = 0;
    return listBounded(folder, limits.maxEntries, usedBytes, cancel);
}

Result<std::vector<SFTPEntry>, SFTPError> SFTPClient::listBounded(const std::string &folder, std::size_t maxEntries,
                                                                  std::size_t &usedBytes, SFTPCancellation *cancel)
{
    auto opened = expectType(request(
                                 SFTPPacket::opendir, [&](SFTPPacketBuilder &b) { b.appendString(folder); }, cancel),
                             SFTPPacket::handle, folder);
    if (!opened)
        return unexpected(opened.error());
    std::string handle;
    {
        SFTPReader r = opened.value().body();
        std::string_view raw;
        if (!r.readData(raw))
            return unexpected(SFTPError::badMessage());
        handle.assign(raw);
    }
    auto failWith = [&](SFTPError error) -> Result<std::vector<SFTPEntry>, SFTPError> {
        closeInBackground(handle);
        return unexpected(std::move(error));
    };

    std::vector<SFTPEntry> entries;
    // Empty NAME replies move nothing forward; a server that sends them without end is stopped.
    std::size_t emptyRounds = 0;
    for (;;) {
        auto reply = request(
            SFTPPacket::readdir, [&](SFTPPacketBuilder &b) { b.appendData(handle); }, cancel);
        if (!reply)
            return failWith(reply.error());
        if (reply.value().type == SFTPPacket::status) {
            SFTPError error = statusError(reply.value(), folder);
            if (error.kind == SFTPError::Kind::status && error.code == sftpEofStatus)
                break;
            return failWith(std::move(error));
        }
        if (reply.value().type != SFTPPacket::name)
            return failWith(SFTPError::badMessage());
        SFTPReader r = reply.value().body();
        std::uint32_t count = 0;
        if (!r.readUInt32(count))
            return failWith(SFTPError::badMessage());
        if (count == 0 && ++emptyRounds > 10000)
            return failWith(SFTPError::badMessage());
        for (std::uint32_t i = 0; i < count; ++i) {
            // The name stays the server's bytes, valid UTF-8 or not, so that the entry can be
            // read, renamed and removed; only what shows it repairs it.
            std::string_view rawName;
            std::string longname;
            SFTPAttributes attributes;
            if (!r.readData(rawName) || !r.readString(longname) || !r.readAttributes(attributes))
                return failWith(SFTPError::badMessage());
            const std::string name(rawName);
            // Names that could step out of the folder, or that no file can carry, are refused.
            if (!SFTPPath::isAcceptableRemoteName(name))
                continue;
            SFTPEntry entry;
            entry.name = name;
            entry.path = SFTPPath::join(folder, name);
            entry.attributes = attributes;
            ownerAndGroup(longname, entry.owner, entry.group);
            usedBytes += sizeof(SFTPEntry) + entry.name.size() + entry.path.size() +
                         (entry.owner ? entry.owner->size() : 0) + (entry.group ? entry.group->size() : 0);
            if (usedBytes > limits.maxListingBytes)
                return failWith(SFTPError::limit("L'elenco della cartella «" + SFTPPath::name(folder) + "» supera " +
                                                 std::to_string(limits.maxListingBytes >> 20) + " MB."));
            entries.push_back(std::move(entry));
            if (entries.size() > maxEntries)
                return failWith(SFTPError::limit("La cartella «" + SFTPPath::name(folder) + "» ha più di " +
                                                 std::to_string(maxEntries) + " elementi."));
        }
    }
    closeInBackground(handle);
    return entries;
}

Result<void, SFTPError> SFTPClient::makeDirectory(const std::string &path, std::optional<std::uint32_t> permissions,
                                                  SFTPCancellation *cancel)
{
    SFTPAttributes attributes;
    attributes.mode = permissions;
    return expectOK(request(
                        SFTPPacket::mkdir,
                        [&](SFTPPacketBuilder &b) {
                            b.appendString(path);
                            b.appendAttributes(attributes);
                        },
                        cancel),
                    path);
}

Result<void, SFTPError> SFTPClient::removeFile(const std::string &path, SFTPCancellation *cancel)
{
    return expectOK(request(
                        SFTPPacket::remove, [&](SFTPPacketBuilder &b) { b.appendString(path); }, cancel),
                    path);
}

Result<void, SFTPError> SFTPClient::removeDirectory(const std::string &path, SFTPCancellation *cancel)
{
    return expectOK(request(
                        SFTPPacket::rmdir, [&](SFTPPacketBuilder &b) { b.appendString(path); }, cancel),
                    path);
}

Result<void, SFTPError> SFTPClient::rename(const std::string &source, const std::string &target, bool replacing,
                                           SFTPCancellation *cancel)
{
    auto plainRename = [&](const std::string &from, const std::string &to) {
        return expectOK(request(
                            SFTPPacket::rename,
                            [&](SFTPPacketBuilder &b) {
                                b.appendString(from);
                                b.appendString(to);
                            },
                            cancel),
                        from);
    };
    if (!replacing)
        return plainRename(source, target);
    if (hasExtension("posix-rename@openssh.com"))
        return expectOK(request(
                            SFTPPacket::extended,
                            [&](SFTPPacketBuilder &b) {
                                b.appendString("posix-rename@openssh.com");
                                b.appendString(source);
                                b.appendString(target);
                            },
                            cancel),
                        source);
    auto existing = attributesIfExists(target, cancel);
    if (!existing)
        return unexpected(existing.error());
    if (!existing.value() || existing.value()->kind() == SFTPAttributes::Kind::directory)
        return plainRename(source, target);
    // The old target is moved aside rather than removed, so that a refused rename can put it
    // back and the target is never lost.
    const std::string aside =
        SFTPPath::join(SFTPPath::parent(target), SFTPPath::temporaryName(SFTPPath::name(target), "replaced"));
    (void)removeFile(aside, cancel);
    if (auto moved = plainRename(target, aside); !moved) {
        auto error = moved.error();
        error.path = target;
        return unexpected(error);
    }
    auto renamed = plainRename(source, target);
    if (!renamed) {
        (void)plainRename(aside, target);
        return renamed;
    }
    (void)removeFile(aside, cancel);
    return {};
}

Result<std::string, SFTPError> SFTPClient::readLink(const std::string &path, SFTPCancellation *cancel)
{
    return firstName(request(
                         SFTPPacket::readlink, [&](SFTPPacketBuilder &b) { b.appendString(path); }, cancel),
                     path);
}

Result<void, SFTPError> SFTPClient::createSymlink(const std::string &link, const std::string &target,
                                                  SFTPCancellation *cancel)
{
    const bool targetFirst = isOpenSSH();
    return expectOK(request(
                        SFTPPacket::symlink,
                        [&](SFTPPacketBuilder &b) {
                            b.appendString(targetFirst ? target : link);
                            b.appendString(targetFirst ? link : target);
                        },
                        cancel),
                    link);
}

Result<std::string, SFTPError> SFTPClient::open(const std::string &path, std::uint32_t flags,
                                                const SFTPAttributes &attributes, SFTPCancellation *cancel)
{
    auto reply = expectType(request(
                                SFTPPacket::open,
                                [&](SFTPPacketBuilder &b) {
                                    b.appendString(path);
                                    b.appendUInt32(flags);
                                    b.appendAttributes(attributes);
                                },
                                cancel),
                            SFTPPacket::handle, path);
    if (!reply)
        return unexpected(reply.error());
    SFTPReader r = reply.value().body();
    std::string_view handle;
    if (!r.readData(handle))
        return unexpected(SFTPError::badMessage());
    return std::string(handle);
}

Result<void, SFTPError> SFTPClient::closeHandle(const std::string &handle, const std::optional<std::string> &path,
                                                SFTPCancellation *cancel)
{
    return expectOK(request(
                        SFTPPacket::close, [&](SFTPPacketBuilder &b) { b.appendData(handle); }, cancel),
                    path);
}

Result<void, SFTPError> SFTPClient::closeHandleSent(const std::string &handle, const std::optional<std::string> &path,
                                                    SFTPCancellation *cancel)
{
    Ticket closing = submit(SFTPPacket::close, [&](SFTPPacketBuilder &b) { b.appendData(handle); });
    while (closing.m_future.valid() &&
           closing.m_future.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout)
        if (cancel && cancel->isCancelled())
            return unexpected(SFTPError::cancelled());
    return expectOK(wait(closing), path);
}

Result<SFTPAttributes, SFTPError> SFTPClient::fstat(const std::string &handle, SFTPCancellation *cancel)
{
    return attributesOf(request(
                            SFTPPacket::fstat, [&](SFTPPacketBuilder &b) { b.appendData(handle); }, cancel),
                        std::nullopt);
}

namespace {

Result<std::optional<std::string>, SFTPError> dataOf(Result<Reply, SFTPError> reply, const std::string &path)
{
    if (!reply)
        return unexpected(reply.error());
    if (reply.value().type == SFTPPacket::status) {
        SFTPError error = statusError(reply.value(), path);
        if (error.kind == SFTPError::Kind::status && error.code == sftpEofStatus)
            return std::optional<std::string>();
        return unexpected(std::move(error));
    }
    if (reply.value().type != SFTPPacket::data)
        return unexpected(SFTPError::badMessage());
    SFTPReader r = reply.value().body();
    std::string_view data;
    if (!r.readData(data))
        return unexpected(SFTPError::badMessage());
    return std::optional<std::string>(std::string(data));
}

} // namespace

Result<std::optional<std::string>, SFTPError> SFTPClient::read(const std::string &handle, std::uint64_t offset,
                                                               std::uint32_t length, const std::string &path,
                                                               SFTPCancellation *cancel)
{
    return dataOf(request(
                      SFTPPacket::read,
                      [&](SFTPPacketBuilder &b) {
                          b.appendData(handle);
                          b.appendUInt64(offset);
                          b.appendUInt32(length);
                      },
                      cancel),
                  path);
}

Result<void, SFTPError> SFTPClient::write(const std::string &handle, std::uint64_t offset, std::string_view data,
                                          const std::string &path, SFTPCancellation *cancel)
{
    return expectOK(request(
                        SFTPPacket::write,
                        [&](SFTPPacketBuilder &b) {
                            b.appendData(handle);
                            b.appendUInt64(offset);
                            b.appendData(data);
                        },
                        cancel),
                    path);
}

Result<std::string, SFTPError> SFTPClient::readFile(const std::string &path, SFTPCancellation *cancel)
{
    auto handle = open(path, sftpOpenRead, {}, cancel);
    if (!handle)
        return unexpected(handle.error());
    std::string bytes;
    for (;;) {
        auto chunk = read(handle.value(), bytes.size(), std::uint32_t(m_readChunk), path, cancel);
        if (!chunk) {
            closeInBackground(handle.value());
            return unexpected(chunk.error());
        }
        if (!chunk.value())
            break;
        // An empty answer before the end would ask for the same bytes again without end.
        if (chunk.value()->empty()) {
            closeInBackground(handle.value());
            return unexpected(SFTPError::badMessage());
        }
        bytes += *chunk.value();
        if (bytes.size() > limits.maxFileBytes) {
            closeInBackground(handle.value());
            return unexpected(SFTPError::limit("Il file «" + SFTPPath::name(path) +
                                               "» è troppo grande per essere letto in memoria."));
        }
    }
    closeInBackground(handle.value());
    return bytes;
}

void SFTPClient::closeInBackground(const std::string &handle)
{
    // The reply finds a waiting entry nobody collects; nothing waits for it.
    Ticket ticket = submit(SFTPPacket::close, [&](SFTPPacketBuilder &b) { b.appendData(handle); });
}

void SFTPClient::removeFileWithin(const std::string &path, std::chrono::milliseconds patience)
{
    Ticket ticket = submit(SFTPPacket::remove, [&](SFTPPacketBuilder &b) { b.appendString(path); });
    (void)wait(ticket, std::chrono::steady_clock::now() + patience);
}

} // namespace pelmar
