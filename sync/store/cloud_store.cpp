// The cloud store's fold: per zone an in-memory view of every device's journal (read
// incrementally, each file once), the winning operation per record, and per device how far its
// journal has been read without a gap. Writes are checked against that view and appended as
// one operation file of this device; reads report the winners a token had not read.
#include "sync/store/cloud_store.h"

#include <algorithm>
#include <fstream>
#include <set>

#include <sys/stat.h>

#include "core/base/hex.h"
#include "core/base/json.h"
#include "core/base/unicode.h"
#include "core/paths/app_paths.h"
#include "sync/store/operation_file.h"
#include "sync/store/share_signature.h"
#include "sync/store/store_encoding.h"
#include "sync/store/store_time.h"

namespace pelmar {

namespace {

constexpr int storeFormat = 1;
constexpr std::size_t zoneNameLimit = 60;
constexpr std::size_t deviceEntriesLimit = 200'000;
// Writers that met an existing name re-read their journal and try again this many times.
constexpr int writeAttempts = 4;

using Code = CloudError::Code;

CloudError fromTransport(const TransportError &error)
{
    switch (error.kind) {
    case TransportError::Kind::unreachable: return {Code::networkFailure, error.detail};
    case TransportError::Kind::denied: return {Code::notAuthenticated, error.detail};
    case TransportError::Kind::full: return {Code::quotaExceeded, error.detail};
    case TransportError::Kind::busy: return {Code::zoneBusy, error.detail};
    case TransportError::Kind::tooLarge: return {Code::limitExceeded, error.detail};
    case TransportError::Kind::invalid: return {Code::serverRejectedRequest, error.detail};
    case TransportError::Kind::alreadyExists: return {Code::constraintViolation, error.detail};
    case TransportError::Kind::notFound: return {Code::unknownItem, error.detail};
    case TransportError::Kind::failed: return {Code::serviceUnavailable, error.detail};
    }
    return {Code::internalError, error.detail};
}

bool isValidZoneName(std::string_view name)
{
    return !name.empty() && name.size() <= zoneNameLimit && isValidUTF8(name);
}

std::string zoneFolderOf(const CloudZoneID &zone)
{
    return "zones/z" + hexString(zone.name);
}

bool isValidRecordName(std::string_view name)
{
    return !name.empty() && name.size() <= cloudRecordNameLimit && isValidUTF8(name);
}

bool isIdentifier(std::string_view text)
{
    if (text.empty() || text.size() > 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

const Json *member(const Json &object, const char *key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string *textMember(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    return value && value->is_string() ? value->get_ptr<const std::string *>() : nullptr;
}

struct DeviceLog {
    std::uint64_t snapshotUpTo = 0;
    std::uint64_t expiredBelow = 0;
    std::uint64_t contiguous = 0;
    std::set<std::uint64_t> read; // numbers above `contiguous` already taken in
    std::optional<std::chrono::steady_clock::time_point> gapSince; // while `read` or `held` is not empty
    // The next file to take, there but not readable yet (a copy in progress, a later format): it
    // is read again at every refresh, and the device's later files wait behind it.
    struct Held {
        std::uint64_t number = 0;
        TransportEntry listed; // as the listing that read it showed it
        std::string reason;
    };
    std::optional<Held> held;
    // What the device's newest snapshot says it had read of each device's journal.
    std::map<std::string, std::uint64_t> snapshotRead;

    // Whether any file of the device has been seen: a device that never wrote holds nothing.
    bool hasWritten() const { return contiguous > 0 || snapshotUpTo > 0 || !read.empty() || held; }
    void take(std::uint64_t number)
    {
        if (number > contiguous)
            read.insert(number);
        while (!read.empty() && *read.begin() <= contiguous + 1) {
            contiguous = std::max(contiguous, *read.begin());
            read.erase(read.begin());
        }
    }
    // Everything up to `number` is in (a snapshot covers it).
    void cover(std::uint64_t number)
    {
        contiguous = std::max(contiguous, number);
        read.erase(read.begin(), read.upper_bound(contiguous));
        take(contiguous);
    }
    bool hasRead(std::uint64_t number) const { return number <= contiguous || read.count(number) > 0; }
};

struct ZoneFile {
    CloudZone zone;
    std::uint64_t generation = 0;
    std::string nonce;
    bool isShare = false;
};

struct ZoneView {
    ZoneFile file;
    std::string folder;
    std::map<std::string, DeviceLog> devices;
    std::map<std::string, StoredOperation> winners;
    std::map<std::string, StoredOperation> ownLatest;
    // The zone's hybrid logical clock as this device keeps it: moved by what it reads, never
    // further than `clockLeadLimit` ahead of this computer's own clock.
    std::int64_t clock = 0;
    std::uint32_t counter = 0;
    std::uint64_t ownHighest = 0;
    std::size_t ownFiles = 0;

    std::string incarnation() const { return std::to_string(file.generation) + ":" + file.nonce; }
};

} // namespace

struct CloudStore::Impl {
    std::shared_ptr<CloudTransport> transport;
    CloudStoreOptions options;
    mutable std::mutex mutex;
    std::map<CloudZoneID, ZoneView> views;
    std::map<CloudZoneID, std::string> signingKeys;
    std::map<CloudZoneID, std::uint64_t> knownGenerations;
    std::vector<CloudSkippedFile> skipped;
    std::set<std::string> skippedPaths;

    void skip(const CloudZoneID &zone, const std::string &path, std::string reason)
    {
        if (skippedPaths.insert(path).second)
            skipped.push_back({zone, path, std::move(reason)});
    }

    // --- account and zones ---------------------------------------------------------------

    Result<std::string, CloudError> userRecordName()
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto bytes = transport->read("account.json", options.metadataFileLimit);
            if (bytes) {
                auto parsed = parseOutsideJSON(bytes.value(), 4);
                const std::string *name = parsed && parsed->is_object() ? textMember(*parsed, "userRecordName") : nullptr;
                const Json *format = parsed && parsed->is_object() ? member(*parsed, "format") : nullptr;
                if (!name || !format || !format->is_number_integer() || name->size() != 33 || (*name)[0] != '_' ||
                    !StoreEncoding::isLowerHex(std::string_view(*name).substr(1), 32))
                    return unexpected(CloudError(Code::badDatabase, "account.json"));
                if (format->get<int>() != storeFormat)
                    return unexpected(CloudError(Code::incompatibleVersion, "account.json"));
                return *name;
            }
            if (bytes.error().kind != TransportError::Kind::notFound)
                return unexpected(accountError(bytes.error()));
            auto entries = transport->list("");
            if (!entries)
                return unexpected(accountError(entries.error()));
            // Zones without the account file: a folder-sync tool has not brought it yet.
            for (const auto &entry : entries.value())
                if (entry.name == "zones")
                    return unexpected(CloudError(Code::accountTemporarilyUnavailable, "account.json"));
            const auto drawn = StoreEncoding::randomHex(16);
            if (!drawn)
                return unexpected(CloudError(Code::internalError, drawn.error().message.description));
            const std::string fresh = "_" + *drawn;
            auto written =
                transport->writeNew("account.json", compactJSON(Json{{"format", storeFormat}, {"userRecordName", fresh}}));
            if (written)
                return fresh;
            if (written.error().kind != TransportError::Kind::alreadyExists)
                return unexpected(accountError(written.error()));
        }
        return unexpected(CloudError(Code::badDatabase, "account.json"));
    }

    static CloudError accountError(const TransportError &error)
    {
        // A missing root (an unmounted share, a WebDAV collection not there) is an unreachable store.
        if (error.kind == TransportError::Kind::notFound)
            return {Code::accountTemporarilyUnavailable, error.detail};
        return fromTransport(error);
    }

    Result<std::optional<ZoneFile>, CloudError> readZoneFile(const std::string &folder)
    {
        auto bytes = transport->read(folder + "/zone.json", options.metadataFileLimit);
        if (!bytes) {
            if (bytes.error().kind == TransportError::Kind::notFound)
                return std::optional<ZoneFile>();
            return unexpected(fromTransport(bytes.error()));
        }
        auto parsed = parseOutsideJSON(bytes.value(), 4);
        if (!parsed || !parsed->is_object())
            return unexpected(CloudError(Code::badDatabase, folder + "/zone.json"));
        const std::string *name = textMember(*parsed, "name");
        const std::string *owner = textMember(*parsed, "owner");
        const std::string *nonce = textMember(*parsed, "nonce");
        const Json *generation = member(*parsed, "generation");
        const Json *share = member(*parsed, "share");
        if (!name || !owner || !nonce || !generation || !generation->is_number_unsigned() || !isValidZoneName(*name) ||
            owner->empty() || owner->size() > 64 || !StoreEncoding::isLowerHex(*nonce, 32) ||
            (share && !share->is_boolean()) || zoneFolderOf({*name, *owner}) != folder)
            return unexpected(CloudError(Code::badDatabase, folder + "/zone.json"));
        ZoneFile file;
        file.zone.id = {*name, *owner};
        file.generation = generation->get<std::uint64_t>();
        file.nonce = *nonce;
        file.isShare = share && share->get<bool>();
        file.zone.incarnation = std::to_string(file.generation) + ":" + file.nonce;
        if (file.isShare) {
            auto info = readShareFile(folder);
            if (!info)
                return unexpected(info.error());
            file.zone.share = std::move(info).value();
        }
        knownGenerations[file.zone.id] = std::max(knownGenerations[file.zone.id], file.generation);
        return std::optional<ZoneFile>(std::move(file));
    }

    Result<CloudShareInfo, CloudError> readShareFile(const std::string &folder)
    {
        const std::string path = folder + "/share.json";
        auto bytes = transport->read(path, options.metadataFileLimit);
        if (!bytes) {
            // A share zone is never read without its keys: unsigned operations would be taken.
            if (bytes.error().kind == TransportError::Kind::notFound)
                return unexpected(CloudError(Code::zoneBusy, path));
            return unexpected(fromTransport(bytes.error()));
        }
        auto parsed = parseOutsideJSON(bytes.value(), 4);
        if (!parsed || !parsed->is_object())
            return unexpected(CloudError(Code::badDatabase, path));
        const std::string *title = textMember(*parsed, "title");
        const std::string *ownerKey = textMember(*parsed, "ownerPublicKey");
        const Json *participants = member(*parsed, "participants");
        auto decodedOwner = ownerKey ? StoreEncoding::fromBase64(*ownerKey) : std::nullopt;
        if (!title || !isValidUTF8(*title) || !decodedOwner || decodedOwner->size() != 32 || !participants ||
            !participants->is_array() || participants->size() > 1000)
            return unexpected(CloudError(Code::badDatabase, path));
        CloudShareInfo info{*title, *decodedOwner, {}};
        for (const auto &entry : *participants) {
            const std::string *name = entry.is_object() ? textMember(entry, "name") : nullptr;
            const std::string *key = entry.is_object() ? textMember(entry, "publicKey") : nullptr;
            const Json *canWrite = entry.is_object() ? member(entry, "canWrite") : nullptr;
            auto decodedKey = key ? StoreEncoding::fromBase64(*key) : std::nullopt;
            if (!name || !isValidUTF8(*name) || !decodedKey || decodedKey->size() != 32 || !canWrite ||
                !canWrite->is_boolean())
                return unexpected(CloudError(Code::badDatabase, path));
            info.participants.push_back({*name, *decodedKey, canWrite->get<bool>()});
        }
        return info;
    }

    Result<std::vector<CloudZone>, CloudError> zones()
    {
        auto entries = transport->list("zones");
        if (!entries) {
            if (entries.error().kind == TransportError::Kind::notFound)
                return std::vector<CloudZone>();
            return unexpected(fromTransport(entries.error()));
        }
        std::vector<CloudZone> out;
        for (const auto &entry : entries.value()) {
            if (!entry.isFolder || entry.name.size() < 2 || entry.name[0] != 'z')
                continue;
            auto file = readZoneFile("zones/" + entry.name);
            if (!file) {
                if (file.error().code == Code::badDatabase) {
                    skip({}, "zones/" + entry.name + "/zone.json", "descrizione della zona non valida");
                    continue;
                }
                return unexpected(file.error());
            }
            if (*file)
                out.push_back((*file)->zone);
        }
        std::sort(out.begin(), out.end(), [](const CloudZone &a, const CloudZone &b) { return a.id < b.id; });
        return out;
    }

    Result<CloudZone, CloudError> saveZone(const CloudZoneID &zone, const CloudShareInfo *share)
    {
        if (!isValidZoneName(zone.name) || zone.owner.empty() || zone.owner.size() > 64)
            return unexpected(CloudError(Code::invalidArguments, zone.name));
        // The account comes first: zones in a root without account.json read as a store not yet
        // delivered by its sync tool.
        if (auto user = userRecordName(); !user)
            return unexpected(user.error());
        const std::string folder = zoneFolderOf(zone);
        auto existing = readZoneFile(folder);
        if (!existing)
            return unexpected(existing.error());
        if (*existing)
            return (*existing)->zone;
        for (const std::string &path : {std::string("zones"), folder, folder + "/log", folder + "/assets"})
            if (auto made = transport->makeFolder(path); !made)
                return unexpected(fromTransport(made.error()));
        const auto nonce = StoreEncoding::randomHex(16);
        if (!nonce)
            return unexpected(CloudError(Code::internalError, nonce.error().message.description));
        Json description = {{"format", storeFormat},
                            {"name", zone.name},
                            {"owner", zone.owner},
                            {"generation", knownGenerations[zone] + 1},
                            {"nonce", *nonce}};
        if (share) {
            Json participants = Json::array();
            for (const auto &participant : share->participants)
                participants.push_back({{"name", participant.name},
                                        {"publicKey", StoreEncoding::base64(participant.publicKey)},
                                        {"canWrite", participant.canWrite}});
            const Json info = {{"format", storeFormat},
                               {"title", share->title},
                               {"ownerPublicKey", StoreEncoding::base64(share->ownerPublicKey)},
                               {"participants", participants}};
            // share.json first: the zone must never be visible without the keys that guard it.
            auto written = transport->writeNew(folder + "/share.json", compactJSON(info));
            if (!written && written.error().kind != TransportError::Kind::alreadyExists)
                return unexpected(fromTransport(written.error()));
            description["share"] = true;
        }
        auto written = transport->writeNew(folder + "/zone.json", compactJSON(description));
        if (!written && written.error().kind != TransportError::Kind::alreadyExists)
            return unexpected(fromTransport(written.error()));
        auto created = readZoneFile(folder);
        if (!created)
            return unexpected(created.error());
        if (!*created)
            return unexpected(CloudError(Code::zoneBusy, folder));
        return (*created)->zone;
    }

    Result<void, CloudError> deleteZone(const CloudZoneID &zone)
    {
        if (!isValidZoneName(zone.name))
            return unexpected(CloudError(Code::invalidArguments, zone.name));
        const std::string folder = zoneFolderOf(zone);
        // zone.json goes first, so that readers see the zone gone rather than half emptied.
        if (auto removed = transport->remove(folder + "/zone.json"); !removed)
            return unexpected(fromTransport(removed.error()));
        views.erase(zone);
        if (auto removed = transport->remove(folder); !removed)
            return unexpected(fromTransport(removed.error()));
        return {};
    }

    // --- reading the journal -------------------------------------------------------------

    Result<ZoneView *, CloudError> openZone(const CloudZoneID &zone)
    {
        if (!isValidZoneName(zone.name))
            return unexpected(CloudError(Code::zoneNotFound, zone.name));
        const std::string folder = zoneFolderOf(zone);
        auto file = readZoneFile(folder);
        if (!file)
            return unexpected(file.error());
        if (!*file) {
            views.erase(zone);
            return unexpected(CloudError(Code::zoneNotFound, zone.name));
        }
        auto found = views.find(zone);
        if (found == views.end() || found->second.file.generation != (*file)->generation ||
            found->second.file.nonce != (*file)->nonce) {
            ZoneView fresh;
            fresh.file = std::move(**file);
            fresh.folder = folder;
            found = views.insert_or_assign(zone, std::move(fresh)).first;
        } else {
            found->second.file.zone.share = (*file)->zone.share;
        }
        if (auto refreshed = refresh(found->second); !refreshed)
            return unexpected(refreshed.error());
        return &found->second;
    }

    std::int64_t nowMilliseconds() const
    {
        return StoreTime::toMilliseconds(options.clock ? options.clock() : Timestamp::now());
    }

    void fold(ZoneView &view, StoredOperation operation)
    {
        // A clock far ahead (a computer set a year on, a made-up file) moves ours only so far: an
        // edit of a record still comes after what it was based on (see causalKey), and the
        // zone's other records keep dates of this time.
        const std::int64_t ceiling =
            nowMilliseconds() +
            std::chrono::duration_cast<std::chrono::milliseconds>(options.clockLeadLimit).count();
        const auto seen = operation.key.clock > ceiling ? std::pair<std::int64_t, std::uint32_t>(ceiling, 0)
                                                        : std::pair(operation.key.clock, operation.key.counter);
        if (seen > std::pair(view.clock, view.counter)) {
            view.clock = seen.first;
            view.counter = seen.second;
        }
        if (operation.key.device == options.deviceID) {
            auto &own = view.ownLatest[operation.name];
            if (own.key.device.empty() || own.key < operation.key)
                own = operation;
        }
        auto &winner = view.winners[operation.name];
        if (winner.key.device.empty() || winner.key < operation.key)
            winner = std::move(operation);
    }

    struct Unverified {
        std::string reason;
        bool final = false; // a signature that does not hold; else the wrapping does not read (yet)
    };

    // The body of a journal file: for a share zone, only when its signature holds under the
    // owner's key or a writing participant's.
    Result<std::string, Unverified> verifiedBody(const ZoneView &view, std::string bytes)
    {
        if (!view.file.isShare)
            return bytes;
        auto unwrapped = unwrapSigned(bytes);
        // Whole JSON that is not a signed file is unsigned, and refused; anything else may be
        // the first part of a copy in progress.
        if (!unwrapped)
            return unexpected(Unverified{unwrapped.error(), parseOutsideJSON(bytes, 64).hasValue()});
        const auto &[body, signature] = unwrapped.value();
        const CloudShareInfo &share = *view.file.zone.share;
        bool valid = verifyEd25519(share.ownerPublicKey, body, signature);
        for (const auto &participant : share.participants)
            valid = valid || (participant.canWrite && verifyEd25519(participant.publicKey, body, signature));
        if (!valid)
            return unexpected(
                Unverified{"firma non valida: il file non viene da un partecipante della condivisione", true});
        return body;
    }

    Result<void, CloudError> refresh(ZoneView &view)
    {
        const std::string logFolder = view.folder + "/log";
        auto devices = transport->list(logFolder);
        if (!devices) {
            if (devices.error().kind == TransportError::Kind::notFound)
                return {};
            return unexpected(fromTransport(devices.error()));
        }
        for (const auto &device : devices.value()) {
            if (!device.isFolder || !StoreEncoding::isLowerHex(device.name, 32))
                continue;
            if (auto read = refreshDevice(view, device.name); !read)
                return read;
        }
        return {};
    }

    Result<void, CloudError> refreshDevice(ZoneView &view, const std::string &device)
    {
        const std::string folder = view.folder + "/log/" + device;
        auto entries = transport->list(folder);
        if (!entries) {
            if (entries.error().kind == TransportError::Kind::notFound)
                return {};
            return unexpected(fromTransport(entries.error()));
        }
        DeviceLog &log = view.devices[device];
        std::vector<std::uint64_t> numbers;
        std::uint64_t newestSnapshot = 0;
        std::size_t count = 0;
        for (const auto &entry : entries.value()) {
            if (entry.isFolder || ++count > deviceEntriesLimit)
                continue;
            if (auto number = operationNumberOf(entry.name))
                numbers.push_back(*number);
            else if (auto upTo = snapshotNumberOf(entry.name))
                newestSnapshot = std::max(newestSnapshot, *upTo);
        }
        std::sort(numbers.begin(), numbers.end());
        if (device == options.deviceID) {
            view.ownFiles = static_cast<std::size_t>(
                std::count_if(numbers.begin(), numbers.end(), [&](std::uint64_t n) { return n > newestSnapshot; }));
            view.ownHighest = std::max({view.ownHighest, newestSnapshot, numbers.empty() ? 0 : numbers.back()});
        }
        if (newestSnapshot > log.snapshotUpTo) {
            auto taken = takeSnapshot(view, device, newestSnapshot);
            if (!taken)
                return taken;
        }
        for (std::uint64_t number : numbers) {
            if (log.hasRead(number))
                continue;
            const std::string path = folder + "/" + operationFileName(number);
            auto bytes = transport->read(path, options.operationFileLimit);
            if (!bytes) {
                const auto kind = bytes.error().kind;
                // Compacted away since the listing, or still being written: the next read finds it.
                if (kind == TransportError::Kind::notFound || kind == TransportError::Kind::busy)
                    break;
                if (kind == TransportError::Kind::tooLarge) {
                    skip(view.file.zone.id, path, "file di operazioni troppo grande");
                    log.take(number);
                    continue;
                }
                return unexpected(fromTransport(bytes.error()));
            }
            auto later = takeOperationFile(view, device, number, path, std::move(bytes).value());
            if (later) {
                // Held as the listing showed it: a change of it, its size or not, is news.
                const std::string name = operationFileName(number);
                const auto listed = std::find_if(entries->begin(), entries->end(),
                                                 [&](const TransportEntry &entry) { return entry.name == name; });
                log.held = DeviceLog::Held{number, listed != entries->end() ? *listed : TransportEntry{}, std::move(*later)};
                break;
            }
            if (log.held && log.held->number == number)
                log.held.reset();
            log.take(number);
        }
        if (log.read.empty() && !log.held)
            log.gapSince.reset();
        else if (!log.gapSince)
            log.gapSince = std::chrono::steady_clock::now();
        return {};
    }

    // Folds the file in, or passes it over for good when it is refused (a bad signature, a copy
    // of an earlier zone); the reason to wait when it does not read yet: a file still being
    // copied is its first part, and one of a later format waits for a version that reads it.
    std::optional<std::string> takeOperationFile(ZoneView &view, const std::string &device, std::uint64_t number,
                                                 const std::string &path, std::string bytes)
    {
        auto body = verifiedBody(view, std::move(bytes));
        if (!body) {
            if (body.error().final) {
                skip(view.file.zone.id, path, body.error().reason);
                return std::nullopt;
            }
            return body.error().reason;
        }
        auto file = decodeOperationFile(body.value(), device, number);
        if (!file)
            return file.error();
        if (file->generation != view.file.generation) {
            // A late copy from before the zone was deleted and made again.
            skip(view.file.zone.id, path, "operazione di una versione precedente della zona");
            return std::nullopt;
        }
        for (auto &operation : file->operations)
            fold(view, std::move(operation));
        return std::nullopt;
    }

    Result<void, CloudError> takeSnapshot(ZoneView &view, const std::string &device, std::uint64_t upTo)
    {
        DeviceLog &log = view.devices[device];
        const std::string path = view.folder + "/log/" + device + "/" + snapshotFileName(upTo);
        auto bytes = transport->read(path, options.operationFileLimit);
        if (!bytes) {
            if (bytes.error().kind == TransportError::Kind::notFound || bytes.error().kind == TransportError::Kind::busy)
                return {};
            if (bytes.error().kind != TransportError::Kind::tooLarge)
                return unexpected(fromTransport(bytes.error()));
        }
        std::optional<SnapshotFile> snapshot;
        std::string reason = "istantanea troppo grande";
        if (bytes) {
            auto body = verifiedBody(view, std::move(bytes).value());
            if (!body) {
                // A wrapping that does not read yet is a copy in progress: the next refresh reads it.
                if (!body.error().final)
                    return {};
                reason = body.error().reason;
            } else {
                auto decoded = decodeSnapshotFile(body.value(), device, upTo);
                // Not readable yet (a copy in progress, a later format): read again at the next
                // refresh, the device's operation files still there counting meanwhile.
                if (!decoded)
                    return {};
                if (decoded->generation != view.file.generation)
                    reason = "istantanea di una versione precedente della zona";
                else
                    snapshot = std::move(decoded).value();
            }
        }
        // Whatever the snapshot holds, the device's journal up to it is gone: a bad one is
        // reported and passed over so that the device's later operations still count.
        log.snapshotUpTo = upTo;
        log.cover(upTo);
        if (!snapshot) {
            skip(view.file.zone.id, path, reason);
            return {};
        }
        log.expiredBelow = std::max(log.expiredBelow, snapshot->expiredBelow);
        log.snapshotRead = std::move(snapshot->read);
        std::set<std::string> names;
        for (auto &operation : snapshot->operations) {
            names.insert(operation.name);
            fold(view, std::move(operation));
        }
        // A record whose winner is an operation of this device that the snapshot no longer holds
        // was deleted by a deletion the snapshot dropped: it is gone for this reader too.
        auto forget = [&](std::map<std::string, StoredOperation> &operations) {
            for (auto &[name, operation] : operations)
                if (operation.key.device == device && operation.key.number <= upTo && !names.count(name)) {
                    operation.isDelete = true;
                    operation.fields.clear();
                }
        };
        forget(view.winners);
        if (device == options.deviceID)
            forget(view.ownLatest);
        return {};
    }

    std::optional<std::filesystem::path> downloadAsset(ZoneView &view, const StoredAsset &asset)
    {
        const auto target = options.assetCache / asset.sha256;
        std::error_code error;
        if (std::filesystem::is_regular_file(target, error) && std::filesystem::file_size(target, error) == asset.size)
            return target;
        const std::string path = view.folder + "/assets/" + asset.sha256;
        auto bytes = transport->read(path, options.assetLimit);
        if (!bytes || bytes->size() != asset.size || StoreEncoding::sha256Hex(bytes.value()) != asset.sha256) {
            if (!bytes && bytes.error().kind == TransportError::Kind::notFound)
                return std::nullopt; // not arrived yet; the record comes without it this time
            skip(view.file.zone.id, path, "allegato mancante o diverso dal suo impronta");
            return std::nullopt;
        }
        if (!AppPaths::createFolder(options.assetCache) ||
            !AppPaths::writeFileAtomically(target, bytes.value(), true))
            return std::nullopt;
        return target;
    }

    CloudRecord materialize(ZoneView &view, const StoredOperation &operation)
    {
        CloudRecord record;
        record.id = {operation.name, view.file.zone.id};
        record.type = operation.type;
        record.changeTag = operation.changeTag();
        record.modificationDate = StoreTime::fromMilliseconds(operation.key.clock);
        record.modifiedByDevice = operation.key.device;
        for (const auto &[name, value] : operation.fields) {
            if (const auto *asset = std::get_if<StoredAsset>(&value)) {
                if (auto file = downloadAsset(view, *asset))
                    record.fields.emplace(name, CloudAsset{*file});
                continue;
            }
            std::visit(
                [&](const auto &plain) {
                    using T = std::decay_t<decltype(plain)>;
                    if constexpr (!std::is_same_v<T, StoredAsset>)
                        record.fields.emplace(name, plain);
                },
                value);
        }
        return record;
    }

    // --- writing -------------------------------------------------------------------------

    std::pair<std::int64_t, std::uint32_t> tick(ZoneView &view)
    {
        const std::int64_t now = nowMilliseconds();
        if (now > view.clock)
            return {now, 0};
        return after({view.clock, view.counter});
    }

    // The next clock reading after `stamp`, saturating.
    static std::pair<std::int64_t, std::uint32_t> after(std::pair<std::int64_t, std::uint32_t> stamp)
    {
        if (stamp.second < UINT32_MAX)
            return {stamp.first, stamp.second + 1};
        return {stamp.first < INT64_MAX ? stamp.first + 1 : stamp.first, 0};
    }

    // The clock of a file that changes `names`: the zone's next tick, and later than every
    // operation it replaces, so that an edit comes after the version it was made on in every
    // reader's fold, however far ahead that version's writer's clock was.
    std::pair<std::int64_t, std::uint32_t> causalKey(ZoneView &view, const std::vector<const std::string *> &names)
    {
        auto stamp = tick(view);
        for (const std::string *name : names)
            if (auto visible = view.winners.find(*name); visible != view.winners.end())
                stamp = std::max(stamp, after({visible->second.key.clock, visible->second.key.counter}));
        return stamp;
    }

    Result<std::string, CloudError> sealed(const ZoneView &view, std::string body)
    {
        if (!view.file.isShare)
            return body;
        auto key = signingKeys.find(view.file.zone.id);
        if (key == signingKeys.end())
            return unexpected(CloudError(Code::permissionFailure, "nessuna chiave di firma per la zona condivisa"));
        auto signature = signEd25519(key->second, body);
        if (!signature)
            return unexpected(CloudError(Code::permissionFailure, errorMessage(signature.error())));
        return wrapSigned(body, signature.value());
    }

    Result<void, CloudError> ensureOwnFolder(const ZoneView &view)
    {
        for (const std::string &path : {view.folder + "/log", view.folder + "/log/" + options.deviceID})
            if (auto made = transport->makeFolder(path); !made)
                return unexpected(fromTransport(made.error()));
        return {};
    }

    // The asset's digest, after its bytes are in the store.
    Result<StoredAsset, CloudError> uploadAsset(const ZoneView &view, const CloudAsset &asset)
    {
        auto bytes = AppPaths::readOutsideFile(asset.file, options.assetLimit);
        if (!bytes)
            return unexpected(CloudError(Code::assetFileNotFound, asset.file.string()));
        StoredAsset stored{StoreEncoding::sha256Hex(bytes.value()), bytes->size()};
        if (stored.sha256.empty())
            return unexpected(CloudError(Code::internalError, "OpenSSL non disponibile: manca l'impronta SHA-256."));
        if (auto made = transport->makeFolder(view.folder + "/assets"); !made)
            return unexpected(fromTransport(made.error()));
        auto written = transport->writeNew(view.folder + "/assets/" + stored.sha256, bytes.value());
        if (!written && written.error().kind != TransportError::Kind::alreadyExists)
            return unexpected(fromTransport(written.error()));
        return stored;
    }

    // The tag rules of a save against what this device sees; no value when the save may land.
    std::optional<CloudError> conflictOf(ZoneView &view, const std::map<std::string, StoredOperation> &pending,
                                         const CloudRecord &record)
    {
        const StoredOperation *current = nullptr;
        if (auto found = pending.find(record.id.name); found != pending.end())
            current = &found->second;
        else if (auto visible = view.winners.find(record.id.name); visible != view.winners.end())
            current = &visible->second;
        const bool exists = current && !current->isDelete;
        if (exists && current->changeTag() != record.changeTag) {
            CloudError error(Code::serverRecordChanged, record.id.name);
            error.serverRecord = std::make_shared<CloudRecord>(materialize(view, *current));
            return error;
        }
        if (!exists && !record.changeTag.empty())
            return CloudError(Code::unknownItem, record.id.name);
        return std::nullopt;
    }

    static bool isValidRecord(const CloudRecord &record)
    {
        if (!isValidRecordName(record.id.name) || !isIdentifier(record.type) ||
            record.fields.size() > fieldsPerRecordLimit)
            return false;
        for (const auto &[name, value] : record.fields) {
            if (!isIdentifier(name))
                return false;
            if (const auto *text = std::get_if<std::string>(&value); text && !isValidUTF8(*text))
                return false;
        }
        return true;
    }

    Result<void, CloudError> modifyZone(const CloudZoneID &zone, const std::vector<const CloudRecord *> &saves,
                                        const std::vector<const CloudRecordID *> &deletions, CloudModifyResult &result)
    {
        for (int attempt = 0;; ++attempt) {
            auto opened = openZone(zone);
            if (!opened) {
                if (opened.error().code != Code::zoneNotFound)
                    return unexpected(opened.error());
                for (const CloudRecord *record : saves)
                    result.failedSaves.emplace_back(*record, CloudError(Code::zoneNotFound, zone.name));
                for (const CloudRecordID *id : deletions)
                    result.failedDeletes.emplace_back(*id, CloudError(Code::zoneNotFound, zone.name));
                return {};
            }
            ZoneView &view = *opened.value();
            const std::uint64_t number = view.ownHighest + 1;
            std::vector<const std::string *> names;
            for (const CloudRecord *record : saves)
                names.push_back(&record->id.name);
            for (const CloudRecordID *id : deletions)
                names.push_back(&id->name);
            const auto [clock, counter] = causalKey(view, names);
            OperationFile file{options.deviceID, number, view.file.generation, {}};
            std::map<std::string, StoredOperation> pending;
            std::vector<CloudRecord> saved;
            std::vector<std::pair<CloudRecord, CloudError>> failedSaves;
            std::vector<CloudRecordID> deleted;
            auto nextKey = [&] {
                return OperationKey{clock, counter, options.deviceID, number, static_cast<std::uint32_t>(file.operations.size())};
            };
            for (const CloudRecord *record : saves) {
                if (!isValidRecord(*record)) {
                    failedSaves.emplace_back(*record, CloudError(Code::invalidArguments, record->id.name));
                    continue;
                }
                if (auto conflict = conflictOf(view, pending, *record)) {
                    failedSaves.emplace_back(*record, std::move(*conflict));
                    continue;
                }
                StoredOperation operation{nextKey(), false, record->id.name, record->type, {}};
                std::optional<CloudError> assetError;
                for (const auto &[name, value] : record->fields) {
                    if (const auto *asset = std::get_if<CloudAsset>(&value)) {
                        auto stored = uploadAsset(view, *asset);
                        if (!stored) {
                            if (stored.error().code != Code::assetFileNotFound)
                                return unexpected(stored.error());
                            assetError = stored.error();
                            break;
                        }
                        operation.fields.emplace(name, stored.value());
                        continue;
                    }
                    std::visit(
                        [&, &fieldName = name](const auto &plain) {
                            using T = std::decay_t<decltype(plain)>;
                            if constexpr (!std::is_same_v<T, CloudAsset>)
                                operation.fields.emplace(fieldName, plain);
                        },
                        value);
                }
                if (assetError) {
                    failedSaves.emplace_back(*record, std::move(*assetError));
                    continue;
                }
                CloudRecord landed = *record;
                landed.changeTag = operation.changeTag();
                landed.modificationDate = StoreTime::fromMilliseconds(clock);
                landed.modifiedByDevice = options.deviceID;
                saved.push_back(std::move(landed));
                pending[record->id.name] = operation;
                file.operations.push_back(std::move(operation));
            }
            for (const CloudRecordID *id : deletions) {
                const StoredOperation *current = nullptr;
                if (auto found = pending.find(id->name); found != pending.end())
                    current = &found->second;
                else if (auto visible = view.winners.find(id->name); visible != view.winners.end())
                    current = &visible->second;
                deleted.push_back(*id);
                if (!current || current->isDelete)
                    continue; // already gone: nothing to write
                StoredOperation operation{nextKey(), true, id->name, {}, {}};
                pending[id->name] = operation;
                file.operations.push_back(std::move(operation));
            }
            if (!file.operations.empty()) {
                if (auto made = ensureOwnFolder(view); !made)
                    return made;
                auto bytes = sealed(view, encodeOperationFile(file));
                if (!bytes)
                    return unexpected(bytes.error());
                auto written = transport->writeNew(view.folder + "/log/" + options.deviceID + "/" + operationFileName(number),
                                                   bytes.value());
                if (!written) {
                    // Our number is taken (an earlier run of ours wrote it): read it in and redo the
                    // checks. The next number comes from the listing, never from skipping this one: a
                    // number left without a file would hold back every later one for every reader.
                    if (written.error().kind == TransportError::Kind::alreadyExists && attempt + 1 < writeAttempts)
                        continue;
                    return unexpected(fromTransport(written.error()));
                }
                for (auto &operation : file.operations)
                    fold(view, std::move(operation));
                view.devices[options.deviceID].take(number);
                view.ownHighest = number;
                ++view.ownFiles;
                result.written[zone] = number;
            }
            for (auto &record : saved)
                result.saved.push_back(std::move(record));
            for (auto &failure : failedSaves)
                result.failedSaves.push_back(std::move(failure));
            for (auto &id : deleted)
                result.deleted.push_back(std::move(id));
            return {};
        }
    }

    Result<CloudModifyResult, CloudError> modify(const std::vector<CloudRecord> &saves,
                                                 const std::vector<CloudRecordID> &deletions)
    {
        if (saves.size() + deletions.size() > operationsPerFileLimit)
            return unexpected(CloudError(Code::limitExceeded, std::to_string(saves.size() + deletions.size())));
        std::map<CloudZoneID, std::pair<std::vector<const CloudRecord *>, std::vector<const CloudRecordID *>>> byZone;
        for (const auto &record : saves)
            byZone[record.id.zone].first.push_back(&record);
        for (const auto &id : deletions)
            byZone[id.zone].second.push_back(&id);
        CloudModifyResult result;
        for (const auto &[zone, changes] : byZone)
            if (auto done = modifyZone(zone, changes.first, changes.second, result); !done)
                return unexpected(done.error());
        return result;
    }

    Result<CloudZoneChanges, CloudError> fetchChanges(const CloudZoneID &zone, const std::optional<CloudChangeToken> &token,
                                                      std::size_t limit)
    {
        auto opened = openZone(zone);
        if (!opened)
            return unexpected(opened.error());
        ZoneView &view = *opened.value();
        if (token) {
            if (token->zoneIncarnation != view.incarnation())
                return unexpected(CloudError(Code::changeTokenExpired, zone.name));
            // Expired when deletions left the store since the token was made that it had not read.
            for (const auto &[device, log] : view.devices)
                if (token->seenOf(device) < log.expiredBelow && token->expiredOf(device) < log.expiredBelow)
                    return unexpected(CloudError(Code::changeTokenExpired, zone.name));
        }
        const CloudChangeToken start = token ? *token : CloudChangeToken{view.incarnation(), {}, {}};
        // What each device's operations must lie between to be news: above what the token saw,
        // up to what was read without a gap.
        std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> window;
        for (const auto &[device, log] : view.devices)
            window.emplace(device, std::pair{start.seenOf(device), log.contiguous});
        std::vector<const StoredOperation *> candidates;
        const std::string *lastDevice = nullptr;
        std::pair<std::uint64_t, std::uint64_t> range{0, 0};
        for (const auto &[name, operation] : view.winners) {
            if (!lastDevice || *lastDevice != operation.key.device) {
                const auto found = window.find(operation.key.device);
                range = found == window.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : found->second;
                lastDevice = &operation.key.device;
            }
            if (operation.key.number <= range.second && operation.key.number > range.first)
                candidates.push_back(&operation);
        }
        std::sort(candidates.begin(), candidates.end(), [](const StoredOperation *a, const StoredOperation *b) {
            return std::tie(a->key.device, a->key.number, a->key.index) < std::tie(b->key.device, b->key.number, b->key.index);
        });
        CloudZoneChanges changes;
        changes.token = start;
        std::size_t taken = 0;
        // A page ends only between two journal numbers, so the token can say where it stopped.
        while (taken < candidates.size() && (taken < std::max<std::size_t>(limit, 1) ||
                                             (candidates[taken]->key.device == candidates[taken - 1]->key.device &&
                                              candidates[taken]->key.number == candidates[taken - 1]->key.number))) {
            const StoredOperation &operation = *candidates[taken++];
            if (operation.isDelete)
                changes.deleted.push_back({{operation.name, zone}, {}});
            else
                changes.modified.push_back(materialize(view, operation));
        }
        changes.moreComing = taken < candidates.size();
        // The reader's fold is fresh: a snapshot that deletions wait for is written now, so that a
        // computer that only reads still lets the others' deletions go. Its failure is no failure
        // of the read; the next one tries again.
        if (!changes.moreComing)
            (void)compactView(view, false);
        std::set<std::string> unfinished;
        if (changes.moreComing) {
            for (std::size_t i = taken; i < candidates.size(); ++i)
                unfinished.insert(candidates[i]->key.device);
            const StoredOperation &last = *candidates[taken - 1];
            if (unfinished.count(last.key.device))
                changes.token.seen[last.key.device] = std::max(start.seenOf(last.key.device), last.key.number);
        }
        for (const auto &[device, log] : view.devices) {
            if (!unfinished.count(device) && log.contiguous > start.seenOf(device))
                changes.token.seen[device] = log.contiguous;
            if (log.expiredBelow > start.expiredOf(device))
                changes.token.expired[device] = log.expiredBelow;
        }
        return changes;
    }

    Result<bool, CloudError> hasUnreadOperations(const CloudZoneID &zone, const CloudChangeToken &token)
    {
        const std::string folder = zoneFolderOf(zone);
        auto devices = transport->list(folder + "/log");
        if (!devices) {
            // A zone gone is news too.
            if (devices.error().kind == TransportError::Kind::notFound)
                return true;
            return unexpected(fromTransport(devices.error()));
        }
        for (const auto &device : devices.value()) {
            if (!device.isFolder || !StoreEncoding::isLowerHex(device.name, 32))
                continue;
            auto entries = transport->list(folder + "/log/" + device.name);
            if (!entries)
                continue;
            const std::uint64_t seen = token.seenOf(device.name);
            // Files already read that wait behind a missing one are no news until it comes.
            const DeviceLog *log = nullptr;
            if (auto view = views.find(zone); view != views.end())
                if (auto found = view->second.devices.find(device.name); found != view->second.devices.end())
                    log = &found->second;
            // Nor are a file held back until it reads and the files behind it, while it stays as
            // it was.
            const bool heldAsBefore =
                log && log->held && std::any_of(entries->begin(), entries->end(), [&](const TransportEntry &entry) {
                    return operationNumberOf(entry.name) == log->held->number && entry == log->held->listed;
                });
            for (const auto &entry : entries.value()) {
                auto number = operationNumberOf(entry.name);
                if (heldAsBefore && number && *number >= log->held->number)
                    continue;
                if (!number)
                    number = snapshotNumberOf(entry.name);
                if (number && *number > seen && !(log && log->read.count(*number)))
                    return true;
            }
        }
        return false;
    }

    Result<bool, CloudError> hasNewZone(const std::set<CloudZoneID> &known)
    {
        auto entries = transport->list("zones");
        if (!entries) {
            if (entries.error().kind == TransportError::Kind::notFound)
                return false;
            return unexpected(fromTransport(entries.error()));
        }
        std::set<std::string> knownFolders;
        for (const CloudZoneID &zone : known)
            knownFolders.insert(zoneFolderOf(zone));
        for (const auto &entry : entries.value()) {
            if (!entry.isFolder || entry.name.size() < 2 || entry.name[0] != 'z')
                continue;
            const std::string folder = "zones/" + entry.name;
            // A zone whose description was found bad stays skipped: it is no news at every look.
            if (knownFolders.count(folder) || skippedPaths.count(folder + "/zone.json"))
                continue;
            // The folder comes before its zone.json (a sync tool delivers it so, and so do we).
            auto inside = transport->list(folder);
            if (inside && std::any_of(inside->begin(), inside->end(),
                                      [](const TransportEntry &file) { return !file.isFolder && file.name == "zone.json"; }))
                return true;
        }
        return false;
    }

    // The clock before which a deletion may leave a snapshot (INT64_MIN: none may).
    std::int64_t tombstoneHorizon() const
    {
        return options.tombstoneLifetime
                   ? nowMilliseconds() -
                         std::chrono::duration_cast<std::chrono::milliseconds>(*options.tombstoneLifetime).count()
                   : INT64_MIN;
    }

    // Whether another device's operation, read contiguously, outranks this device's operation on
    // the same record: the own one can then never count again, in any reader's fold.
    static bool outranked(ZoneView &view, const StoredOperation &own, const std::string &self)
    {
        const auto winner = view.winners.find(own.name);
        if (winner == view.winners.end() || winner->second.key.device == self || !(own.key < winner->second.key))
            return false;
        return winner->second.key.number <= view.devices[winner->second.key.device].contiguous;
    }

    // Whether this device's deletion may leave its snapshot without the record coming back: every
    // other device that has written says, in its newest snapshot, that it had read the deletion,
    // so that it dropped its own older saves of the record then; whatever it wrote on the record
    // after reading it comes after it (see causalKey). A device that has not (offline, an earlier
    // version, no snapshot yet) keeps the deletion in.
    static bool readByEveryWriter(ZoneView &view, const StoredOperation &deletion, const std::string &self)
    {
        for (const auto &[device, log] : view.devices) {
            if (device == self || !log.hasWritten())
                continue;
            const auto read = log.snapshotRead.find(self);
            if (read == log.snapshotRead.end() || read->second < deletion.key.number)
                return false;
        }
        return true;
    }

    // Whether another device's deletion, old enough to leave its writer's snapshot, waits for a
    // snapshot of this device that says it was read.
    bool holdsBackADeletion(ZoneView &view, std::int64_t horizon)
    {
        const DeviceLog &own = view.devices[options.deviceID];
        // A device that never wrote holds no save that could bring a record back.
        if (!own.hasWritten())
            return false;
        for (const auto &[name, operation] : view.winners) {
            if (!operation.isDelete || operation.key.device == options.deviceID || operation.key.clock > horizon ||
                operation.key.number > view.devices[operation.key.device].contiguous)
                continue;
            const auto read = own.snapshotRead.find(operation.key.device);
            if (read == own.snapshotRead.end() || read->second < operation.key.number)
                return true;
        }
        return false;
    }

    // An operation file with no operation: the next number of this device, so that a snapshot can
    // be written (a snapshot is named by the last number it covers) when nothing else was.
    Result<void, CloudError> writeEmptyOperationFile(ZoneView &view)
    {
        if (auto made = ensureOwnFolder(view); !made)
            return made;
        const std::uint64_t number = view.ownHighest + 1;
        auto bytes = sealed(view, encodeOperationFile(OperationFile{options.deviceID, number, view.file.generation, {}}));
        if (!bytes)
            return unexpected(bytes.error());
        auto written =
            transport->writeNew(view.folder + "/log/" + options.deviceID + "/" + operationFileName(number), bytes.value());
        if (!written)
            return unexpected(fromTransport(written.error()));
        view.devices[options.deviceID].take(number);
        view.ownHighest = number;
        ++view.ownFiles;
        return {};
    }

    // Whether one of this device's own deletions may now leave its snapshot.
    bool dropsADeletion(ZoneView &view, std::int64_t horizon)
    {
        for (const auto &[name, operation] : view.ownLatest)
            if (operation.isDelete && operation.key.clock <= horizon &&
                operation.key.number <= view.devices[options.deviceID].contiguous &&
                readByEveryWriter(view, operation, options.deviceID))
                return true;
        return false;
    }

    Result<void, CloudError> compact(const CloudZoneID &zone, bool force)
    {
        auto opened = openZone(zone);
        if (!opened)
            return unexpected(opened.error());
        return compactView(*opened.value(), force);
    }

    Result<void, CloudError> compactView(ZoneView &view, bool force)
    {
        const std::int64_t horizon = tombstoneHorizon();
        // Besides every `snapshotAfter` files, a snapshot is due when another device's old
        // deletion waits for this device to say it read it, or when one of this device's own
        // may go.
        const bool deletionsWait =
            horizon != INT64_MIN && (holdsBackADeletion(view, horizon) || dropsADeletion(view, horizon));
        if (!force && !deletionsWait && view.ownFiles < options.snapshotAfter)
            return {};
        if (view.ownFiles == 0 && !deletionsWait)
            return {};
        DeviceLog *own = &view.devices[options.deviceID];
        if (own->contiguous <= own->snapshotUpTo && deletionsWait) {
            if (auto written = writeEmptyOperationFile(view); !written)
                return written;
            own = &view.devices[options.deviceID];
        }
        const std::uint64_t upTo = own->contiguous;
        if (upTo <= own->snapshotUpTo)
            return {};
        SnapshotFile snapshot{options.deviceID, upTo, view.file.generation, own->expiredBelow, {}, {}};
        for (const auto &[device, log] : view.devices)
            if (device != options.deviceID && log.contiguous > 0)
                snapshot.read[device] = log.contiguous;
        std::set<std::string> dropped;
        for (const auto &[name, operation] : view.ownLatest) {
            if (operation.key.number > upTo)
                continue;
            // Outranked by another device's operation: it can never count again.
            if (outranked(view, operation, options.deviceID)) {
                dropped.insert(name);
                continue;
            }
            if (operation.isDelete && operation.key.clock <= horizon &&
                readByEveryWriter(view, operation, options.deviceID)) {
                snapshot.expiredBelow = std::max(snapshot.expiredBelow, operation.key.number);
                dropped.insert(name);
                continue;
            }
            snapshot.operations.push_back(operation);
        }
        auto bytes = sealed(view, encodeSnapshotFile(snapshot));
        if (!bytes)
            return unexpected(bytes.error());
        const std::string folder = view.folder + "/log/" + options.deviceID;
        auto written = transport->writeNew(folder + "/" + snapshotFileName(upTo), bytes.value());
        if (!written && written.error().kind != TransportError::Kind::alreadyExists)
            return unexpected(fromTransport(written.error()));
        own->snapshotUpTo = upTo;
        own->expiredBelow = snapshot.expiredBelow;
        own->snapshotRead = std::move(snapshot.read);
        for (const std::string &name : dropped)
            view.ownLatest.erase(name);
        // Only now may the files the snapshot replaces go; a reader between the two sees both.
        auto entries = transport->list(folder);
        if (!entries)
            return unexpected(fromTransport(entries.error()));
        for (const auto &entry : entries.value()) {
            auto number = operationNumberOf(entry.name);
            auto older = snapshotNumberOf(entry.name);
            if ((number && *number <= upTo) || (older && *older < upTo))
                if (auto removed = transport->remove(folder + "/" + entry.name); !removed)
                    return unexpected(fromTransport(removed.error()));
        }
        view.ownFiles = 0;
        return {};
    }
};

CloudStore::CloudStore(std::shared_ptr<CloudTransport> transport, CloudStoreOptions options)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->transport = std::move(transport);
    m_impl->options = std::move(options);
}

CloudStore::~CloudStore() = default;

const std::string &CloudStore::deviceID() const
{
    return m_impl->options.deviceID;
}

CloudTransport &CloudStore::transport() const
{
    return *m_impl->transport;
}

Result<std::string, CloudError> CloudStore::userRecordName()
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->userRecordName();
}

CloudAccountStatus CloudStore::accountStatus()
{
    auto name = userRecordName();
    if (name)
        return CloudAccountStatus::available;
    switch (name.error().code) {
    case Code::networkFailure:
    case Code::networkUnavailable:
    case Code::accountTemporarilyUnavailable:
    case Code::notAuthenticated:
    case Code::zoneBusy:
    case Code::serviceUnavailable: return CloudAccountStatus::temporarilyUnavailable;
    default: return CloudAccountStatus::couldNotDetermine;
    }
}

Result<std::vector<CloudZone>, CloudError> CloudStore::zones()
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->zones();
}

Result<CloudZone, CloudError> CloudStore::saveZone(const CloudZoneID &zone)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->saveZone(zone, nullptr);
}

Result<CloudZone, CloudError> CloudStore::saveShareZone(const CloudZoneID &zone, const CloudShareInfo &share,
                                                        const std::string &ownerPrivateKey)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->signingKeys[zone] = ownerPrivateKey;
    return m_impl->saveZone(zone, &share);
}

void CloudStore::setSigningKey(const CloudZoneID &zone, std::string privateKey)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->signingKeys[zone] = std::move(privateKey);
}

Result<void, CloudError> CloudStore::deleteZone(const CloudZoneID &zone)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->deleteZone(zone);
}

Result<CloudModifyResult, CloudError> CloudStore::modify(const std::vector<CloudRecord> &saves,
                                                         const std::vector<CloudRecordID> &deletions)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->modify(saves, deletions);
}

Result<std::optional<CloudRecord>, CloudError> CloudStore::fetchRecord(const CloudRecordID &id)
{
    std::lock_guard lock(m_impl->mutex);
    auto opened = m_impl->openZone(id.zone);
    if (!opened)
        return unexpected(opened.error());
    auto found = opened.value()->winners.find(id.name);
    if (found == opened.value()->winners.end() || found->second.isDelete)
        return std::optional<CloudRecord>();
    return std::optional<CloudRecord>(m_impl->materialize(*opened.value(), found->second));
}

Result<CloudZoneChanges, CloudError> CloudStore::fetchChanges(const CloudZoneID &zone,
                                                              const std::optional<CloudChangeToken> &token,
                                                              std::size_t limit)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->fetchChanges(zone, token, limit);
}

Result<bool, CloudError> CloudStore::hasUnreadOperations(const CloudZoneID &zone, const CloudChangeToken &token)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->hasUnreadOperations(zone, token);
}

Result<bool, CloudError> CloudStore::hasNewZone(const std::set<CloudZoneID> &known)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->hasNewZone(known);
}

Result<void, CloudError> CloudStore::compact(const CloudZoneID &zone, bool force)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->compact(zone, force);
}

std::vector<CloudSkippedFile> CloudStore::skippedFiles() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->skipped;
}

std::vector<CloudWaitingOperations> CloudStore::waitingOperations() const
{
    std::lock_guard lock(m_impl->mutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<CloudWaitingOperations> out;
    for (const auto &[zone, view] : m_impl->views)
        for (const auto &[device, log] : view.devices) {
            const bool held = log.held && log.held->number == log.contiguous + 1;
            const bool later = held && log.held->reason.ends_with(laterFormatReason);
            if (log.gapSince && (later || now - *log.gapSince >= m_impl->options.waitingReportAfter))
                out.push_back({zone, device, log.contiguous + 1,
                               view.folder + "/log/" + device + "/" + operationFileName(log.contiguous + 1),
                               log.read.size(), *log.gapSince, held ? log.held->reason : std::string(), later});
        }
    return out;
}

namespace {

std::string withoutLineEnds(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// This computer (its machine id) and the folder (its inode). Not the device number: on btrfs
// subvolumes, NFS, FUSE and mapped volumes it is handed out at mount and may differ after a
// restart, which would draw a new identity for the same folder.
std::string dataFolderMark(const std::filesystem::path &folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return {};
    std::string machine;
    if (auto id = AppPaths::readOutsideFile("/etc/machine-id", 256))
        machine = withoutLineEnds(id.value());
    if (!StoreEncoding::isLowerHex(machine, 32))
        machine = "-";
    return machine + " " + std::to_string(std::uint64_t(info.st_ino));
}

// A kept mark in today's form: an earlier one wrote "machine device:inode", of which the device
// no longer counts.
std::string withoutDevice(std::string mark)
{
    const auto space = mark.find(' ');
    const auto colon = mark.find(':', space == std::string::npos ? 0 : space);
    if (space != std::string::npos && colon != std::string::npos)
        mark.erase(space + 1, colon - space);
    return mark;
}

} // namespace

Result<std::string, Error> cloudDeviceID(const std::filesystem::path &file)
{
    // The identity is bound to the data folder it was made in (this computer and that folder): a
    // copy of the folder, on another computer or beside the first, is a second writer and draws
    // its own, as two writers under one device's name would each take the other's edits as their
    // own and pass over them. A file without its mark (an earlier version) takes one.
    std::filesystem::path markFile = file;
    markFile += ".home";
    const std::string mark = dataFolderMark(file.parent_path());
    const auto marked = [&](std::string id) -> Result<std::string, Error> {
        if (auto written = AppPaths::writeFileAtomically(markFile, mark + "\n", true); !written)
            return unexpected(written.error());
        return id;
    };
    if (auto existing = AppPaths::readOutsideFile(file, 256)) {
        std::string text = withoutLineEnds(existing.value());
        if (StoreEncoding::isLowerHex(text, 32)) {
            const auto kept = AppPaths::readOutsideFile(markFile, 256);
            if (!kept)
                return marked(std::move(text));
            if (mark.empty() || withoutDevice(withoutLineEnds(kept.value())) == mark)
                return text;
        }
    }
    const auto drawn = StoreEncoding::randomHex(16);
    if (!drawn)
        return unexpected(drawn.error());
    const std::string &fresh = *drawn;
    if (auto written = AppPaths::writeFileAtomically(file, fresh + "\n", true); !written)
        return unexpected(written.error());
    return marked(fresh);
}

} // namespace pelmar
