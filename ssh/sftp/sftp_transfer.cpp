// Download and upload of one regular file with up to 32 READs or WRITEs in flight, through a
// hidden temporary sibling that replaces the target only once it is complete.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/saturating.h"
#include "core/base/unicode.h"
#include "ssh/sftp/sftp_client.h"

namespace pelmar {

namespace {

// The process's umask, read without changing it (umask() would race with other threads).
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return mode_t(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

std::string localTemporary(const std::string &localPath, std::string_view purpose)
{
    const std::filesystem::path target(localPath);
    const auto folder = target.parent_path();
    const std::string name = SFTPPath::temporaryName(target.filename().string(), purpose);
    return (folder.empty() ? std::filesystem::path(name) : folder / name).string();
}

bool writeAllAt(LocalSystem &local, int fd, const char *data, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t written = local.pwrite(fd, data, length, off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= std::size_t(written);
        offset += std::uint64_t(written);
    }
    return true;
}

} // namespace

SFTPError specialFileError(const std::string &path)
{
    return SFTPError::limit("«" + SFTPPath::name(path) + "» non è un file normale (pipe, socket o dispositivo).");
}

Result<void, SFTPError> SFTPClient::download(const std::string &remote, const std::string &localPath,
                                             const Progress &progress, SFTPCancellation *cancel,
                                             std::optional<std::uint64_t> ceiling, LocalSystem &local)
{
    auto opened = open(remote, sftpOpenRead, {}, cancel);
    if (!opened)
        return unexpected(opened.error());
    const std::string handle = opened.value();
    auto finish = [&](Result<void, SFTPError> result) {
        closeInBackground(handle);
        return result;
    };
    auto attributes = fstat(handle, cancel);
    if (!attributes)
        return finish(unexpected(attributes.error()));
    // The announced size is what is read; without one, a bound of its own.
    const std::optional<std::uint64_t> limit = attributes.value().size;
    const std::uint64_t most = std::min(ceiling.value_or(std::numeric_limits<std::uint64_t>::max()),
                                        limit ? *limit : limits.maxUnannouncedBytes);
    const auto tooLarge = [&] {
        return SFTPError::limit("Il file «" + SFTPPath::name(remote) + "» supera " + byteCountText(clampedSize(most)) +
                                ".");
    };
    const auto changed = [&] {
        return SFTPError::limit("Il file «" + SFTPPath::name(remote) +
                                "» è cambiato sul server durante lo scaricamento.");
    };
    if (limit && ceiling && *limit > *ceiling)
        return finish(unexpected(tooLarge()));

    // A local link is written through to its file, as uploads do on the server: replacing it
    // would turn the link into a file and leave its target as it was.
    std::string target = localPath;
    struct stat previous {};
    bool replacing = local.lstat(localPath.c_str(), &previous) == 0;
    if (replacing && S_ISLNK(previous.st_mode)) {
        char *resolved = ::realpath(localPath.c_str(), nullptr);
        if (!resolved || local.stat(resolved, &previous) != 0 || !S_ISREG(previous.st_mode)) {
            std::free(resolved);
            return finish(unexpected(
                SFTPError::limit("Il collegamento «" + SFTPPath::name(localPath) + "» non porta a un file.")));
        }
        target = resolved;
        std::free(resolved);
    }
    const std::string temporary = localTemporary(target, "download");
    local.unlink(temporary.c_str());
    int fd = local.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return finish(unexpected(SFTPError::localFile(errno, localPath)));
    auto abandon = [&](SFTPError error) {
        local.close(fd);
        local.unlink(temporary.c_str());
        return finish(unexpected(std::move(error)));
    };

    struct Flight {
        Ticket ticket;
        std::uint64_t offset;
        std::uint32_t length;
    };
    const std::uint32_t chunk = std::uint32_t(m_readChunk);
    std::deque<Flight> flights;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> remainders;
    std::uint64_t next = 0;
    bool endReached = false;
    std::uint64_t written = 0, flushedUpTo = 0;
    constexpr std::uint64_t writeBackStep = 8ull << 20;
    auto startRead = [&](std::uint64_t offset, std::uint32_t length) {
        Ticket ticket = submit(
            SFTPPacket::read,
            [&](SFTPPacketBuilder &b) {
                b.appendData(handle);
                b.appendUInt64(offset);
                b.appendUInt32(length);
            },
            cancel);
        flights.push_back(Flight{std::move(ticket), offset, length});
    };
    auto refill = [&] {
        while (flights.size() < maxInFlight) {
            if (!remainders.empty()) {
                auto [offset, length] = remainders.back();
                remainders.pop_back();
                startRead(offset, length);
                continue;
            }
            if (endReached || (limit && next > *limit) || next > most)
                break;
            startRead(next, chunk);
            next += chunk;
        }
    };
    refill();
    while (!flights.empty()) {
        Flight flight = std::move(flights.front());
        flights.pop_front();
        auto reply = wait(flight.ticket);
        if (cancel && cancel->isCancelled())
            return abandon(SFTPError::cancelled());
        if (!reply)
            return abandon(reply.error());
        std::string_view data;
        if (reply.value().type == SFTPPacket::status) {
            SFTPReader r = reply.value().body();
            std::uint32_t code = 0;
            if (!r.readUInt32(code))
                return abandon(SFTPError::badMessage());
            if (code != sftpEofStatus) {
                std::string message;
                if (!r.readString(message))
                    message.clear();
                return abandon(SFTPError::status(code, message, remote));
            }
        } else if (reply.value().type == SFTPPacket::data) {
            SFTPReader r = reply.value().body();
            if (!r.readData(data))
                return abandon(SFTPError::badMessage());
            // More than was asked would land on the next chunk's bytes; nothing at all is no
            // answer (only an end-of-file status ends the file).
            if (data.size() > flight.length || data.empty())
                return abandon(SFTPError::badMessage());
        } else {
            return abandon(SFTPError::badMessage());
        }
        if (data.empty()) {
            endReached = true;
        } else {
            const std::uint64_t end = flight.offset + data.size();
            // More than announced: the file grew under the download.
            if (limit && end > *limit)
                return abandon(changed());
            if (end > most)
                return abandon(tooLarge());
            if (!writeAllAt(local, fd, data.data(), data.size(), flight.offset))
                return abandon(SFTPError::localFile(errno, localPath));
            if (progress)
                progress(data.size());
            if (data.size() < flight.length)
                remainders.emplace_back(end, std::uint32_t(flight.length - data.size()));
            // When a file is replaced, its write-back starts as it grows, so that the final flush
            // has little left.
            written += data.size();
            if (replacing && written - flushedUpTo >= writeBackStep) {
                (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                flushedUpTo = written;
            }
        }
        refill();
    }
    // Less than announced: the file shrank under the download.
    if (limit && written != *limit)
        return abandon(changed());
    // The data must be on disk before a rename replaces an older file with it; a new file has
    // nothing to lose and skips the flush (it matters for many small files).
    if (replacing && local.fsync(fd) != 0)
        return abandon(SFTPError::localFile(errno, localPath));

    const SFTPAttributes &source = attributes.value();
    if (source.modificationTime) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(source.modificationTime->time_since_epoch());
        timespec times[2] = {{0, UTIME_NOW}, {time_t(seconds.count()), 0}};
        (void)local.futimens(fd, times);
    }
    if (replacing)
        // A file replaced keeps its own mode: a private file stays private.
        (void)local.fchmod(fd, previous.st_mode & 07777);
    else if (auto permissions = source.permissions())
        // Masked by the user's umask as any new file is: a server never makes it world-writable
        // behind the user's back.
        (void)local.fchmod(fd, mode_t(*permissions & 0777) & ~currentUmask());
    // A close that fails (a network disk's late write error) means the bytes may not be there:
    // the temporary never takes the target's place then.
    if (local.close(fd) != 0) {
        const int error = errno;
        local.unlink(temporary.c_str());
        return finish(unexpected(SFTPError::localFile(error, localPath)));
    }
    if (local.rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        local.unlink(temporary.c_str());
        return finish(unexpected(SFTPError::localFile(error, localPath)));
    }
    return finish({});
}

Result<void, SFTPError> SFTPClient::upload(const std::string &localPath, const std::string &remote,
                                           const Progress &progress, SFTPCancellation *cancel, LocalSystem &local)
{
    struct stat localStat {};
    if (local.stat(localPath.c_str(), &localStat) != 0)
        return unexpected(SFTPError::localFile(errno, localPath));
    if (S_ISDIR(localStat.st_mode))
        return unexpected(SFTPError::localFile(EISDIR, localPath));
    if (!S_ISREG(localStat.st_mode))
        return unexpected(specialFileError(localPath));
    const SFTPTime localDate = SFTPTime(std::chrono::duration_cast<SFTPTime::duration>(
        std::chrono::seconds(localStat.st_mtim.tv_sec) + std::chrono::nanoseconds(localStat.st_mtim.tv_nsec)));

    auto existing = attributesIfExists(remote, cancel);
    if (!existing)
        return unexpected(existing.error());
    // A link on the server is written through to its target, as sftp's put does; replacing it
    // would turn the link into a file with the link's own mode.
    std::string target = remote;
    if (existing.value() && existing.value()->kind() == SFTPAttributes::Kind::symlink) {
        auto resolved = realPath(remote, cancel);
        if (!resolved)
            return unexpected(resolved.error());
        target = resolved.value();
        existing = attributesIfExists(target, cancel);
        if (!existing)
            return unexpected(existing.error());
        if (existing.value() && existing.value()->kind() != SFTPAttributes::Kind::file)
            return unexpected(
                SFTPError::limit("Il collegamento «" + SFTPPath::name(remote) + "» non porta a un file."));
    }
    const std::optional<SFTPAttributes> previous = existing.value();
    std::uint32_t permissions = std::uint32_t(localStat.st_mode) & 0755;
    if (previous && previous->permissions())
        permissions = *previous->permissions() & 07777;
    const std::string temporary =
        SFTPPath::join(SFTPPath::parent(target), SFTPPath::temporaryName(SFTPPath::name(target), "upload"));

    SFTPAttributes createAttributes;
    createAttributes.mode = permissions | 0600;
    std::string written = temporary;
    bool inPlace = false;
    // Exclusive: a name planted at the temporary path (a link elsewhere) is removed, never
    // written through.
    const std::uint32_t exclusive = sftpOpenWrite | sftpOpenCreate | sftpOpenExclusive;
    auto opened = open(temporary, exclusive, createAttributes, cancel);
    if (!opened && opened.error().statusCode() != permissionDeniedStatus) {
        if (auto stale = attributesIfExists(temporary, cancel); stale && stale.value() && removeFile(temporary, cancel))
            opened = open(temporary, exclusive, createAttributes, cancel);
    }
    if (opened && previous && (previous->uid || previous->gid)) {
        // The new file keeps the old one's owner and group; where the server will not give them,
        // the old file is written in place instead, which keeps them.
        auto made = fstat(opened.value(), cancel);
        const bool sameOwner = made && made.value().uid == previous->uid && made.value().gid == previous->gid;
        SFTPAttributes owner;
        owner.uid = previous->uid;
        owner.gid = previous->gid;
        if (!sameOwner && !setAttributes(temporary, owner, cancel)) {
            closeInBackground(opened.value());
            removeFileWithin(temporary);
            opened = unexpected(SFTPError::status(permissionDeniedStatus, {}, temporary));
        }
    }
    if (!opened && opened.error().statusCode() == permissionDeniedStatus) {
        // The folder takes no new file but the target may be writable: write it in place, but
        // without truncating, so that it is cut to size only once the new bytes are there.
        opened = open(target, sftpOpenWrite | sftpOpenCreate, {}, cancel);
        written = target;
        inPlace = true;
    }
    if (!opened)
        return unexpected(opened.error());
    const std::string handle = opened.value();

    int fd = -1;
    bool handleClosed = false;
    // The close is not waited for and the removal only briefly: a stalled server must not hold
    // a Stop. The server takes them in order, so the file is closed before it is removed.
    auto abandon = [&](SFTPError error) -> Result<void, SFTPError> {
        if (fd >= 0)
            local.close(fd);
        if (!handleClosed)
            closeInBackground(handle);
        if (!inPlace)
            removeFileWithin(temporary);
        return unexpected(std::move(error));
    };
    fd = local.open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return abandon(SFTPError::localFile(errno, localPath));

    struct Flight {
        Ticket ticket;
        std::size_t length;
    };
    std::deque<Flight> flights;
    const std::size_t chunk = m_writeChunk;
    std::string piece(chunk, '\0');
    std::uint64_t offset = 0;
    auto collect = [&]() -> std::optional<SFTPError> {
        Flight flight = std::move(flights.front());
        flights.pop_front();
        auto reply = wait(flight.ticket);
        if (!reply)
            return reply.error();
        if (reply.value().type != SFTPPacket::status)
            return SFTPError::badMessage();
        SFTPReader r = reply.value().body();
        std::uint32_t code = 0;
        if (!r.readUInt32(code))
            return SFTPError::badMessage();
        if (code != sftpOkStatus) {
            std::string message;
            if (!r.readString(message))
                message.clear();
            // A write refused without a reason is almost always a full disk or a quota: the
            // generic hint of that code (a folder not empty, a name taken) would mislead here.
            if (code == failureStatus && (message.empty() || message == "Failure"))
                return SFTPError::limit("Il server non ha potuto scrivere «" + SFTPPath::name(target) +
                                        "»: disco pieno o quota esaurita?");
            return SFTPError::status(code, message, target);
        }
        if (progress)
            progress(flight.length);
        return std::nullopt;
    };
    for (;;) {
        if (cancel && cancel->isCancelled())
            return abandon(SFTPError::cancelled());
        std::size_t filled = 0;
        while (filled < chunk) {
            const ssize_t n = local.read(fd, piece.data() + filled, chunk - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return abandon(SFTPError::localFile(errno, localPath));
            if (n == 0)
                break;
            filled += std::size_t(n);
        }
        if (filled == 0)
            break;
        if (flights.size() >= maxInFlight)
            if (auto error = collect())
                return abandon(*error);
        const std::string_view data(piece.data(), filled);
        Ticket ticket = submit(
            SFTPPacket::write,
            [&](SFTPPacketBuilder &b) {
                b.appendData(handle);
                b.appendUInt64(offset);
                b.appendData(data);
            },
            cancel);
        flights.push_back(Flight{std::move(ticket), filled});
        offset += filled;
        if (filled < chunk)
            break;
    }
    while (!flights.empty())
        if (auto error = collect())
            return abandon(*error);
    local.close(fd);
    fd = -1;
    handleClosed = true;
    // The CLOSE is always sent, never refused by a Stop: a handle left open would stay open on
    // the server. Only the wait for its answer gives way to the Stop.
    if (auto closed = closeHandleSent(handle, target, cancel); !closed)
        return abandon(closed.error());

    if (inPlace) {
        SFTPAttributes size;
        size.size = offset;
        if (auto cut = setAttributes(target, size, cancel); !cut)
            return unexpected(cut.error());
    }
    (void)setPermissions(written, permissions, cancel);
    (void)setModificationDate(written, localDate, cancel);
    // What the server holds, before it takes the old file's place: a server that accepted the
    // writes but kept fewer bytes has not stored the file, and the old one stays as it was.
    auto stored = stat(written, cancel);
    if (!stored)
        return abandon(stored.error());
    if (stored.value().size && *stored.value().size != offset)
        return abandon(SFTPError::limit("Il server ha tenuto " + std::to_string(*stored.value().size) + " byte di «" +
                                        SFTPPath::name(target) + "» su " + std::to_string(offset) + "."));
    if (!inPlace)
        if (auto moved = rename(temporary, target, true, cancel); !moved)
            return abandon(moved.error());
    return {};
}

} // namespace pelmar
