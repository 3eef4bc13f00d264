/*
 * Writes a connection and its SSH server into one record and reads such a record back for the
 * receiving user. Both directions use forSharing() and the same date form, which must stay equal
 * for the reader to understand the writer. Reading goes from the outside inwards: type, JSON,
 * identity, then the values. Only a record that passes becomes a ReceivedShare, whose
 * reviewItems() then lists what the user is to see.
 */
#include "sync/shares/shared_database_record.h"

#include "core/import/outside_record_check.h"
#include "sync/shares/share_invitation.h"

namespace pelmar {

namespace {

// Null both for a missing field and for one holding another kind of value, so callers treat the
// two alike. The pointer leads into the record and must not outlive it.
const std::string *bytesField(const CloudRecord &record, std::string_view name)
{
    const CloudFieldValue *value = record.field(name);
    const auto *bytes = value ? std::get_if<CloudBytes>(value) : nullptr;
    return bytes ? &bytes->data : nullptr;
}

// The size is tested first, so at most 64 × 1024 = 65536 bytes reach the parser. Valid JSON that
// is not an object, such as an array, is refused too.
std::optional<Json> jsonObject(const std::string &bytes)
{
    if (bytes.size() > sharedFieldLimit)
        return std::nullopt;
    auto parsed = parseOutsideJSON(bytes, 32);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(parsed).value();
}

} // namespace

std::vector<std::string> ReceivedShare::reviewItems() const
{
    std::vector<std::string> items;
    if (host) {
        // User "root", host "db" and port 2222 give "root@db:2222"; without user and port only
        // "db" remains.
        items.push_back("Server SSH: " + (host->username.empty() ? "" : host->username + "@") + host->hostname +
                        (host->port ? ":" + std::to_string(*host->port) : ""));
        if (host->configAlias)
            items.push_back("Alias di configurazione SSH: " + *host->configAlias);
        if (host->jumpHost)
            items.push_back("Salti SSH: " + *host->jumpHost);
        if (host->identityFile)
            items.push_back("File di identità SSH: " + *host->identityFile);
    } else if (profile.sshHostID) {
        // Reached when readSharedDatabaseRecord() left the server out while the profile still
        // names one.
        items.push_back("La connessione passa da un server SSH che non è arrivato con la condivisione.");
    }
    const std::pair<const char *, const std::optional<std::string> *> paths[] = {
        {"File del database: ", &profile.filePath},
        {"Socket: ", &profile.socketPath},
        {"Certificato TLS: ", &profile.tlsCertificatePath},
        {"Chiave TLS: ", &profile.tlsKeyPath},
        {"Autorità TLS: ", &profile.tlsCAPath},
    };
    for (const auto &[label, path] : paths)
        if (*path)
            items.push_back(label + **path);
    return items;
}

CloudRecord sharedDatabaseRecord(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host,
                                 const CloudZoneID &zone)
{
    CloudRecord record;
    // The reader demands that both the record's name and the zone's match the profile's id, so the
    // caller must pass the zone named by shareZoneName(profile.id).
    record.id = {profile.id.text(), zone};
    record.type = std::string(sharedDatabaseRecordType);
    record.fields["profile"] = CloudBytes{compactJSON(profile.forSharing().toJson(JsonDateForm::referenceSeconds))};
    if (host)
        record.fields["host"] = CloudBytes{compactJSON(host->forSharing().toJson(JsonDateForm::referenceSeconds))};
    return record;
}

Result<ReceivedShare, std::string> readSharedDatabaseRecord(const CloudRecord &record, const std::string &zoneOwner)
{
    if (record.type != sharedDatabaseRecordType)
        return unexpected(std::string("Il record non è una connessione condivisa."));
    const std::string *profileBytes = bytesField(record, "profile");
    auto profileObject = profileBytes ? jsonObject(*profileBytes) : std::nullopt;
    if (!profileObject)
        return unexpected(std::string("La connessione condivisa non si può leggere."));
    auto profile = ConnectionProfile::fromJson(*profileObject, JsonDateForm::referenceSeconds);
    if (!profile)
        return unexpected("La connessione condivisa non si può leggere: " + errorMessage(profile.error()));
    // The record, its zone and the connection must name one database: a record copied into
    // another zone would otherwise pass for a different share.
    if (record.id.name != profile->id.text() || record.id.zone.name != shareZoneName(profile->id))
        return unexpected(std::string("La connessione condivisa non appartiene a questa zona."));

    ReceivedShare share;
    // Only the sharing form: a record edited on the way carries no icon, group or sync choice.
    share.profile = profile->forSharing();
    // Set whatever the record says, and before refusalReason(), which thus sees the profile as it
    // will be returned.
    share.profile.savesPassword = true;
    if (auto reason = refusalReason(share.profile))
        return unexpected(std::move(*reason));

    if (const std::string *hostBytes = bytesField(record, "host")) {
        if (auto hostObject = jsonObject(*hostBytes)) {
            auto host = SSHHostProfile::fromJson(*hostObject, JsonDateForm::referenceSeconds);
            // A server the connection does not name is not its tunnel: left out.
            if (host && share.profile.sshHostID == host->id) {
                SSHHostProfile received = host->forSharing();
                // Checks the sharing form, the same value that is kept below, not the decoded
                // original.
                if (auto reason = refusalReason(received))
                    return unexpected(std::move(*reason));
                share.host = std::move(received);
            }
        }
    }
    // The owner is what the record states, while zoneOwner is the caller's value, passed through
    // unchanged.
    share.owner = record.modifiedByDevice;
    share.zoneName = record.id.zone.name;
    share.zoneOwner = zoneOwner;
    return share;
}

} // namespace pelmar
