#include "sync/shares/cloud_shares.h"

#include <algorithm>

#include "core/base/openssl_library.h"
#include "core/import/outside_record_check.h"
#include "core/paths/app_paths.h"
#include "core/secrets/secret_store.h"
#include "sync/store/folder_transport.h"
#include "sync/store/share_signature.h"
#include "sync/store/store_encoding.h"
#include "sync/store/webdav_transport.h"

namespace pelmar {

namespace {

constexpr std::size_t shareFileLimit = std::size_t{4} << 20;

std::string signingKeyAccount(const std::string &zoneName)
{
    return "share-signing-key:" + zoneName;
}

std::filesystem::path cacheFile(const CloudSharesOptions &options)
{
    return options.folder / "received-shares.json";
}
std::filesystem::path ownSharesFile(const CloudSharesOptions &options)
{
    return options.folder / "shared-databases.json";
}
std::filesystem::path acceptedFile(const CloudSharesOptions &options)
{
    return options.folder / "accepted-shares.json";
}

// The array of one of our files; absent when missing, unreadable or not an array.
std::optional<Json> readArray(const std::filesystem::path &file)
{
    auto bytes = AppPaths::readOutsideFile(file, shareFileLimit);
    if (!bytes)
        return std::nullopt;
    auto parsed = parseOutsideJSON(*bytes);
    if (!parsed || !parsed->is_array())
        return std::nullopt;
    return std::move(parsed).value();
}

void writeArray(const Json &array, const std::filesystem::path &file)
{
    // Owner-only: the files say which servers the user reaches and through what.
    (void)AppPaths::writeJSON(array, file, AppPaths::JsonStyle::compact, true);
}

std::optional<std::string> stringMember(const Json &object, const char *key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The received cache, all or nothing.
std::vector<ReceivedShare> readCache(const std::filesystem::path &file)
{
    auto array = readArray(file);
    if (!array)
        return {};
    std::vector<ReceivedShare> out;
    for (const Json &element : *array) {
        if (!element.is_object() || !element.contains("profile"))
            return {};
        auto profile = ConnectionProfile::fromJson(element["profile"], JsonDateForm::referenceSeconds);
        auto owner = stringMember(element, "owner");
        auto zoneName = stringMember(element, "zoneName");
        auto zoneOwner = stringMember(element, "zoneOwner");
        if (!profile || !owner || !zoneName || !zoneOwner || refusalReason(*profile))
            return {};
        ReceivedShare share{std::move(profile).value(), std::nullopt, *owner, *zoneName, *zoneOwner};
        if (element.contains("host")) {
            auto host = SSHHostProfile::fromJson(element["host"], JsonDateForm::referenceSeconds);
            if (!host || refusalReason(*host))
                return {};
            share.host = std::move(host).value();
        }
        out.push_back(std::move(share));
    }
    return out;
}

// Invitations kept as their links, so that a file edited on disk passes the same checks as a
// link from outside.
std::vector<ShareInvitation> readInvitations(const std::filesystem::path &file)
{
    std::vector<ShareInvitation> out;
    if (auto array = readArray(file))
        for (const Json &element : *array)
            if (element.is_string())
                if (auto invitation = ShareInvitation::parse(element.get<std::string>()))
                    out.push_back(std::move(invitation).value());
    return out;
}

std::string pinnedOwner(const ShareInvitation &invitation)
{
    return StoreEncoding::base64(invitation.ownerPublicKey);
}

bool sameZone(const ShareInvitation &invitation, const ReceivedShare &share)
{
    return share.zoneName == invitation.zoneName && share.zoneOwner == pinnedOwner(invitation);
}

// Why a zone is not the one the invitation names: the owner's key must be the pinned one and
// nobody else may write, since the store takes an operation signed by any writing participant.
std::optional<std::string> trustProblem(const CloudZone &zone, const ShareInvitation &invitation)
{
    if (!zone.share)
        return "La zona non è una condivisione.";
    if (zone.share->ownerPublicKey != invitation.ownerPublicKey)
        return "La chiave del proprietario non è quella dell'invito: la condivisione è stata sostituita.";
    for (const CloudShareParticipant &participant : zone.share->participants)
        if (participant.canWrite)
            return "La condivisione elenca altri autori oltre al proprietario.";
    return std::nullopt;
}

// The program finds a received database, its server and their saved passwords by id: an id
// that two shares use for different things opens neither, or one share's record would open the
// other's database or hand its server the password kept for the other's. A zone has one
// connection, named by its id; two zones may name one server only where it is the same one (a
// sharer's databases behind one server, each shared on its own). Both are taken out of `list`,
// each with its reason in `refusals`.
void refuseClashingIDs(std::vector<ReceivedShare> &list, std::vector<ShareRefusal> &refusals)
{
    const auto zoneOf = [](const ReceivedShare &share) { return share.zoneName + '\n' + share.zoneOwner; };
    const auto samePlace = [](const SSHHostProfile &a, const SSHHostProfile &b) {
        return a.configAlias == b.configAlias && a.hostname == b.hostname && a.port == b.port &&
               a.username == b.username && a.jumpHost == b.jumpHost && a.fileAccesses == b.fileAccesses &&
               a.fileLogin == b.fileLogin;
    };
    std::set<Uuid> clashing;
    for (std::size_t i = 0; i < list.size(); ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            const ReceivedShare &a = list[i], &b = list[j];
            if (zoneOf(a) == zoneOf(b))
                continue;
            const bool clash = a.profile.id == b.profile.id || (a.host && a.host->id == b.profile.id) ||
                               (b.host && b.host->id == a.profile.id) ||
                               (a.host && b.host && a.host->id == b.host->id && !samePlace(*a.host, *b.host));
            if (clash) {
                clashing.insert(a.profile.id);
                clashing.insert(b.profile.id);
            }
        }
    std::erase_if(list, [&](const ReceivedShare &share) {
        if (!clashing.contains(share.profile.id))
            return false;
        refusals.push_back({share.profile.displayName(),
                            "Rifiutata: un'altra condivisione ricevuta usa lo stesso identificativo per un altro "
                            "database o server, e nessuna delle due può essere aperta al posto dell'altra."});
        return true;
    });
}

Error storeFailure(const std::string &what, const CloudError &error)
{
    return Error(what, errorMessage(error));
}

} // namespace

Result<std::shared_ptr<CloudTransport>, Error> openShareLocation(const ShareLocation &location, SecretStore &secrets)
{
    if (auto problem = location.problem())
        return unexpected(Error("La posizione della condivisione non è valida.", *problem));
    if (location.kind == ShareLocation::Kind::folder) {
        if (!std::filesystem::is_directory(location.address))
            return unexpected(Error("La cartella della condivisione non è raggiungibile.", location.address));
        return std::shared_ptr<CloudTransport>(std::make_shared<FolderTransport>(location.address));
    }
    WebDavSettings settings;
    settings.url = location.address;
    settings.user = location.user;
    auto transport = WebDavTransport::create(std::move(settings), secrets);
    if (!transport)
        return unexpected(transport.error());
    return std::shared_ptr<CloudTransport>(std::move(transport).value());
}

CloudShares::CloudShares(CloudSharesOptions options, SecretStore &secrets)
    : m_options(std::move(options)), m_secrets(secrets)
{
    m_received = readCache(cacheFile(m_options));
    // A cache written before shares were checked against each other may hold two that clash: they
    // are refused from the start, not only once the first refresh has run.
    refuseClashingIDs(m_received, m_refusals);
    m_accepted = readInvitations(acceptedFile(m_options));
    if (auto array = readArray(ownSharesFile(m_options))) {
        for (const Json &element : *array) {
            // An invitation link, or an object of the link and the connection's id when that is not
            // the zone's.
            const Json *link = element.is_object() && element.contains("link") ? &element["link"] : &element;
            if (!link->is_string())
                continue;
            auto invitation = ShareInvitation::parse(link->get<std::string>());
            if (!invitation)
                continue;
            const Uuid zone = *sharedIDOfZone(invitation->zoneName);
            std::optional<Uuid> connection = zone;
            if (element.is_object())
                connection = element.contains("connection") && element["connection"].is_string()
                                 ? Uuid::parse(element["connection"].get<std::string>())
                                 : std::nullopt;
            if (!connection)
                continue;
            m_own[*connection] = {*connection, invitation->location, invitation->ownerPublicKey, invitation->title,
                                  *connection == zone ? std::nullopt : std::optional<Uuid>(zone)};
        }
    }
}

CloudShares::~CloudShares() = default;

std::set<Uuid> CloudShares::sharedIDs() const
{
    std::set<Uuid> ids;
    for (const auto &[id, own] : m_own)
        ids.insert(id);
    return ids;
}

std::optional<ConnectionProfile> CloudShares::receivedProfile(const Uuid &id) const
{
    for (const ReceivedShare &share : m_received)
        if (share.profile.id == id)
            return share.profile;
    return std::nullopt;
}

std::optional<SSHHostProfile> CloudShares::receivedHost(const Uuid &id) const
{
    for (const ReceivedShare &share : m_received)
        if (share.profile.id == id)
            return share.host;
    return std::nullopt;
}

Result<std::unique_ptr<CloudStore>, Error> CloudShares::storeAt(const ShareLocation &location) const
{
    if (!m_options.openLocation)
        return unexpected(Error("Nessuna posizione di condivisione configurata."));
    // Every digest, signature and identity of the store is OpenSSL's.
    if (auto openssl = openSsl(); !openssl)
        return unexpected(Error(openssl.error()));
    if (auto problem = location.problem())
        return unexpected(Error("La posizione della condivisione non è valida.", *problem));
    auto transport = m_options.openLocation(location);
    if (!transport)
        return unexpected(transport.error());
    CloudStoreOptions options;
    options.deviceID = m_options.deviceID;
    options.assetCache = m_options.assetCache;
    // A share zone holds two small records: anything larger is not ours.
    options.operationFileLimit = std::size_t{1} << 20;
    options.metadataFileLimit = std::size_t{64} << 10;
    return std::make_unique<CloudStore>(std::move(transport).value(), std::move(options));
}

std::optional<ShareInvitation> CloudShares::invitation(const Uuid &id) const
{
    auto found = m_own.find(id);
    if (found == m_own.end())
        return std::nullopt;
    return ShareInvitation{found->second.location, found->second.zoneName(), found->second.ownerPublicKey,
                           found->second.title};
}

// Saves records over whatever the zone shows now (the sharer's copy always wins), signed with
// the zone's key from the keyring.
Status CloudShares::saveOwnRecord(CloudStore &store, const OwnShare &own, const CloudRecord &record)
{
    const CloudZoneID zone{own.zoneName()};
    auto key = m_secrets.find(signingKeyAccount(zone.name));
    if (!key)
        return unexpected(Error(key.error().text()));
    auto privateKey = *key ? StoreEncoding::fromBase64(**key) : std::nullopt;
    if (!privateKey)
        return unexpected(Error("La chiave di firma di questa condivisione non è su questo computer."));
    store.setSigningKey(zone, *privateKey);
    CloudRecord save = record;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto current = store.fetchRecord(save.id);
        if (!current)
            return unexpected(storeFailure("La condivisione non si può leggere.", current.error()));
        save.changeTag = *current ? (*current)->changeTag : std::string();
        auto result = store.modify({save}, {});
        if (!result)
            return unexpected(storeFailure("La condivisione non si può salvare.", result.error()));
        if (!result->saved.empty())
            return {};
        const CloudError &failure = result->failedSaves.front().second;
        if (failure.code != CloudError::Code::serverRecordChanged)
            return unexpected(storeFailure("La condivisione non si può salvare.", failure));
    }
    return unexpected(Error("La condivisione non si può salvare.", "Il record cambia di continuo."));
}

Result<ShareInvitation, Error> CloudShares::share(const ShareLocation &location, const ConnectionProfile &profile,
                                                  const std::optional<SSHHostProfile> &host)
{
    auto opened = storeAt(location);
    if (!opened)
        return unexpected(opened.error());
    CloudStore &store = **opened;
    if (auto account = store.userRecordName(); !account)
        return unexpected(storeFailure("La posizione della condivisione non è raggiungibile.", account.error()));
    auto zones = store.zones();
    if (!zones)
        return unexpected(storeFailure("La posizione della condivisione non è raggiungibile.", zones.error()));

    OwnShare own{profile.id, location, {}, profile.displayName(), std::nullopt};
    if (auto shared = m_own.find(profile.id); shared != m_own.end())
        own.zone = shared->second.zone;
    const CloudZoneID zoneID{own.zoneName()};
    auto existing = std::find_if(zones->begin(), zones->end(), [&](const CloudZone &zone) { return zone.id == zoneID; });
    if (existing != zones->end()) {
        // An existing zone keeps its key and participants: receivers have pinned the key.
        if (!existing->share)
            return unexpected(Error("La condivisione non si può creare.", "Una zona con questo nome esiste già."));
        own.ownerPublicKey = existing->share->ownerPublicKey;
    } else {
        auto keys = generateEd25519KeyPair();
        if (!keys)
            return unexpected(keys.error());
        // The key goes to the keyring before the zone exists: a zone without its key could
        // never be written again.
        const std::string account = signingKeyAccount(zoneID.name);
        const std::string secret = StoreEncoding::base64(keys->privateKey);
        auto updated = m_secrets.update(account, secret);
        if (!updated)
            return unexpected(Error(updated.error().text()));
        if (!*updated)
            if (auto added = m_secrets.add(account, "Pelmar: chiave della condivisione " + zoneID.name, secret); !added)
                return unexpected(Error(added.error().text()));
        // A queued keyring answers before its save has run; reading the key back waits for the
        // save and proves it is there before anyone can depend on the zone.
        auto stored = m_secrets.find(account);
        if (!stored)
            return unexpected(Error("La condivisione non si può creare.", errorMessage(stored.error())));
        if (!*stored || **stored != secret)
            return unexpected(Error("La condivisione non si può creare.",
                                    "La chiave della condivisione non è stata salvata nel portachiavi di sistema."));
        auto saved = store.saveShareZone(zoneID, {own.title, keys->publicKey, {}}, keys->privateKey);
        if (!saved)
            return unexpected(storeFailure("La condivisione non si può creare.", saved.error()));
        own.ownerPublicKey = keys->publicKey;
    }

    CloudRecord zoneShare;
    zoneShare.id = {std::string(zoneShareRecordName), zoneID};
    zoneShare.type = std::string(zoneShareRecordType);
    zoneShare.fields["title"] = own.title;
    if (auto saved = saveOwnRecord(store, own, zoneShare); !saved)
        return unexpected(saved.error());
    if (auto saved = saveOwnRecord(store, own, own.record(profile, host)); !saved)
        return unexpected(saved.error());

    m_own[profile.id] = own;
    saveOwnShares();
    return *invitation(profile.id);
}

void CloudShares::updateShared(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host)
{
    auto found = m_own.find(profile.id);
    if (found == m_own.end())
        return;
    auto store = storeAt(found->second.location);
    if (!store)
        return;
    (void)saveOwnRecord(**store, found->second, found->second.record(profile, host));
}

void CloudShares::moveShared(const Uuid &from, const ConnectionProfile &profile,
                             const std::optional<SSHHostProfile> &host)
{
    auto found = m_own.find(from);
    if (found == m_own.end() || from == profile.id)
        return;
    OwnShare moved = found->second;
    moved.zone = moved.zone.value_or(from);
    moved.id = profile.id;
    m_own.erase(found);
    m_own[profile.id] = moved;
    saveOwnShares();
    updateShared(profile, host);
}

std::string CloudShares::OwnShare::zoneName() const
{
    return shareZoneName(zone.value_or(id));
}

CloudRecord CloudShares::OwnShare::record(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host) const
{
    // Receivers know the database by the id its zone is named after, whatever id the connection
    // took here since: their saved password and windows stay with it, and the record belongs to
    // its zone.
    ConnectionProfile shared = profile;
    shared.id = zone.value_or(profile.id);
    return sharedDatabaseRecord(shared, host, {zoneName()});
}

Status CloudShares::stopSharing(const Uuid &id)
{
    auto found = m_own.find(id);
    if (found == m_own.end())
        return {};
    auto store = storeAt(found->second.location);
    if (!store)
        return unexpected(store.error());
    const std::string zoneName = found->second.zoneName();
    if (auto deleted = (*store)->deleteZone({zoneName}); !deleted)
        return unexpected(storeFailure("La condivisione non si può togliere.", deleted.error()));
    (void)m_secrets.remove(signingKeyAccount(zoneName));
    m_own.erase(found);
    saveOwnShares();
    return {};
}

void CloudShares::stopSharing(const std::set<Uuid> &ids)
{
    for (const Uuid &id : ids)
        (void)stopSharing(id);
}

void CloudShares::accept(const ShareInvitation &invitation)
{
    // The text is of the last acceptance: one that goes through clears an earlier failure's.
    m_problem.reset();
    const auto fail = [&](const std::string &reason) {
        m_problem = errorMessage(Error("La condivisione non si può accettare.", reason));
    };
    if (!sharedIDOfZone(invitation.zoneName) || invitation.ownerPublicKey.size() != 32)
        return fail("L'invito non nomina una zona di condivisione.");
    auto store = storeAt(invitation.location);
    if (!store)
        return fail(errorMessage(store.error()));
    auto zones = (*store)->zones();
    if (!zones)
        return fail(errorMessage(zones.error()));
    auto zone = std::find_if(zones->begin(), zones->end(),
                             [&](const CloudZone &candidate) { return candidate.id.name == invitation.zoneName; });
    if (zone == zones->end())
        return fail("La condivisione non esiste più, o non è ancora arrivata in questa posizione.");
    if (auto problem = trustProblem(*zone, invitation))
        return fail(*problem);
    const bool known = std::any_of(m_accepted.begin(), m_accepted.end(), [&](const ShareInvitation &accepted) {
        return accepted.zoneName == invitation.zoneName && accepted.ownerPublicKey == invitation.ownerPublicKey &&
               accepted.location.isSamePlace(invitation.location);
    });
    if (!known) {
        m_accepted.push_back(invitation);
        saveAccepted();
    }
    refresh();
}

void CloudShares::refresh()
{
    std::vector<ReceivedShare> list;
    std::vector<ShareRefusal> refusals;
    std::vector<ShareInvitation> kept;
    for (const ShareInvitation &invitation : m_accepted) {
        // One invitation accepted twice under two spellings of its place is one share.
        if (std::any_of(kept.begin(), kept.end(), [&](const ShareInvitation &earlier) {
                return earlier.zoneName == invitation.zoneName && earlier.ownerPublicKey == invitation.ownerPublicKey &&
                       earlier.location.isSamePlace(invitation.location);
            }))
            continue;
        const auto keepPrevious = [&] {
            kept.push_back(invitation);
            for (const ReceivedShare &share : m_received)
                if (sameZone(invitation, share))
                    list.push_back(share);
        };
        auto store = storeAt(invitation.location);
        if (!store) {
            keepPrevious();
            continue;
        }
        // A location without its account file or its zones (a mount point not mounted, a WebDAV
        // collection answering 404, a sync tool still bringing it) is one not reached now: what it
        // gave before stays. Only a zone missing from a store that is there was stopped.
        auto root = (*store)->transport().list("");
        const auto holds = [&](const char *name, bool folder) {
            return root && std::any_of(root->begin(), root->end(), [&](const TransportEntry &entry) {
                       return entry.name == name && entry.isFolder == folder;
                   });
        };
        auto zones = holds("account.json", false) && holds("zones", true)
                         ? (*store)->zones()
                         : Result<std::vector<CloudZone>, CloudError>(unexpected(CloudError(CloudError::Code::networkFailure, "")));
        if (!zones) {
            keepPrevious();
            continue;
        }
        auto zone = std::find_if(zones->begin(), zones->end(),
                                 [&](const CloudZone &candidate) { return candidate.id.name == invitation.zoneName; });
        // The sharer stopped sharing: the zone is gone for everyone, and so is the invitation.
        if (zone == zones->end())
            continue;
        kept.push_back(invitation);
        if (auto problem = trustProblem(*zone, invitation)) {
            refusals.push_back({invitation.title, *problem});
            continue;
        }

        std::vector<CloudRecord> records;
        std::optional<CloudChangeToken> token;
        bool complete = false;
        for (int page = 0; page < 100 && !complete; ++page) {
            auto changes = (*store)->fetchChanges(zone->id, token);
            if (!changes)
                break;
            std::move(changes->modified.begin(), changes->modified.end(), std::back_inserter(records));
            token = changes->token;
            complete = !changes->moreComing;
        }
        if (!complete) {
            kept.pop_back();
            keepPrevious();
            continue;
        }
        for (const CloudSkippedFile &skipped : (*store)->skippedFiles())
            if (skipped.zone == zone->id)
                refusals.push_back({invitation.title, "Un'operazione della condivisione è stata rifiutata: " + skipped.reason});
        for (const CloudRecord &record : records) {
            if (record.type != sharedDatabaseRecordType)
                continue;
            auto share = readSharedDatabaseRecord(record, pinnedOwner(invitation));
            if (share)
                list.push_back(std::move(share).value());
            else
                refusals.push_back({invitation.title, share.error()});
        }
    }
    refuseClashingIDs(list, refusals);
    // Plain byte order of the names, as the list has always been shown; equal names keep the
    // order in which they were found.
    std::stable_sort(list.begin(), list.end(), [](const ReceivedShare &a, const ReceivedShare &b) {
        return a.profile.displayName() < b.profile.displayName();
    });
    // The cache is written only when the list changed: every refresh (two at each start) would
    // otherwise write and sync the same file again.
    const bool listChanged = list != m_received;
    m_received = std::move(list);
    m_refusals = std::move(refusals);
    if (kept.size() != m_accepted.size()) {
        m_accepted = std::move(kept);
        saveAccepted();
    }
    if (listChanged)
        saveCache();
}

void CloudShares::stopReceiving(const ReceivedShare &share)
{
    std::erase_if(m_accepted, [&](const ShareInvitation &invitation) { return sameZone(invitation, share); });
    std::erase_if(m_received, [&](const ReceivedShare &entry) { return entry.profile.id == share.profile.id; });
    saveAccepted();
    saveCache();
}

void CloudShares::saveOwnShares() const
{
    Json array = Json::array();
    for (const auto &[id, own] : m_own) {
        const std::string link = invitation(id)->link();
        array.push_back(own.zone ? Json{{"link", link}, {"connection", id.text()}} : Json(link));
    }
    writeArray(array, ownSharesFile(m_options));
}

void CloudShares::saveAccepted() const
{
    Json array = Json::array();
    for (const ShareInvitation &invitation : m_accepted)
        array.push_back(invitation.link());
    writeArray(array, acceptedFile(m_options));
}

void CloudShares::saveCache() const
{
    Json array = Json::array();
    for (const ReceivedShare &share : m_received) {
        Json element = {{"profile", share.profile.toJson(JsonDateForm::referenceSeconds)},
                        {"owner", share.owner},
                        {"zoneName", share.zoneName},
                        {"zoneOwner", share.zoneOwner}};
        if (share.host)
            element["host"] = share.host->toJson(JsonDateForm::referenceSeconds);
        array.push_back(std::move(element));
    }
    writeArray(array, cacheFile(m_options));
}

} // namespace pelmar
