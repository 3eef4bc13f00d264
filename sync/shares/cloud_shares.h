// CloudShares: the one store behind sharing through a share location. It knows which of the
// user's own connections are shared (and where), which invitations the user accepted, and the
// databases received through them, kept in a cache file so that they are known before any
// location answers. The sharer's share zone holds the zone-wide share (its title) and the
// "SharedDatabase" record, every operation signed with the zone's own Ed25519 key, which lives
// in the keyring; a receiver reads the zone only when its share.json names the key the
// invitation pinned and no other writer. The calls block on the network: run them off the GUI
// thread, one at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "sync/shares/share_invitation.h"
#include "sync/shares/shared_database_record.h"
#include "sync/store/cloud_store.h"

namespace pelmar {

class SecretStore;

using ShareLocationOpener = std::function<Result<std::shared_ptr<CloudTransport>, Error>(const ShareLocation &)>;

// A folder location as a FolderTransport; a WebDAV one with its password from `secrets`.
Result<std::shared_ptr<CloudTransport>, Error> openShareLocation(const ShareLocation &location, SecretStore &secrets);

struct CloudSharesOptions {
    // Where received-shares.json, shared-databases.json and accepted-shares.json live.
    std::filesystem::path folder;
    std::string deviceID;
    std::filesystem::path assetCache;
    ShareLocationOpener openLocation;
};

// A record of a received zone that was not taken, with the reason to show.
struct ShareRefusal {
    std::string title;
    std::string reason;
    bool operator==(const ShareRefusal &) const = default;
};

class CloudShares {
public:
    // Reads the three files; a missing or unreadable one starts empty. `secrets` keeps the
    // signing keys of the user's own shares and must outlive the store.
    CloudShares(CloudSharesOptions options, SecretStore &secrets);
    ~CloudShares();
    CloudShares(const CloudShares &) = delete;
    CloudShares &operator=(const CloudShares &) = delete;

    const std::vector<ReceivedShare> &received() const { return m_received; }
    std::set<Uuid> sharedIDs() const;
    // The text of the last acceptance when it failed; kept until the next one.
    const std::optional<std::string> &problem() const { return m_problem; }
    // What the last refresh refused (bad signatures, a key other than the pinned one, values
    // the validation layer refused, shares that use one id for two things); before the first,
    // the cached shares refused at start.
    const std::vector<ShareRefusal> &refusals() const { return m_refusals; }

    std::optional<ConnectionProfile> receivedProfile(const Uuid &id) const;
    // By the connection's id, never the server's.
    std::optional<SSHHostProfile> receivedHost(const Uuid &id) const;

    // Saves the share zone in `location` (made once, with a new key), the zone-wide share titled
    // with the connection's display name and the record; returns the invitation to hand out.
    Result<ShareInvitation, Error> share(const ShareLocation &location, const ConnectionProfile &profile,
                                         const std::optional<SSHHostProfile> &host);
    // Saves the record again after the sharer saved the connection; nothing for an unshared one,
    // and a failure is dropped.
    void updateShared(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host);
    // Removes the zone with everything in it, for every receiver; a zone already gone counts as
    // removed. Not shared: nothing happens.
    Status stopSharing(const Uuid &id);
    void stopSharing(const std::set<Uuid> &ids);
    // The shared connection `from` is now `profile` under another id: its share goes on, in the
    // same zone, with the record saved again. Not shared: nothing happens.
    void moveShared(const Uuid &from, const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host);
    // The invitation of a database shared now.
    std::optional<ShareInvitation> invitation(const Uuid &id) const;

    // Takes in an invitation after checking that its zone exists under the pinned key, then
    // refreshes; a failure leaves its text in problem().
    void accept(const ShareInvitation &invitation);
    // Rebuilds received() from every accepted invitation and rewrites the cache. A location that
    // cannot be reached keeps what it gave before; a zone that is gone drops its invitation.
    void refresh();
    // Leaves the share: its invitation and every entry of its connection are forgotten.
    void stopReceiving(const ReceivedShare &share);

private:
    struct OwnShare {
        Uuid id;
        ShareLocation location;
        std::string ownerPublicKey;
        std::string title;
        // The id the zone is named after, when the connection took another one since (the first
        // merge of sync keeps one computer's id): receivers pinned the zone, which stays.
        std::optional<Uuid> zone;

        std::string zoneName() const;
        // The shared record of the connection as it is now.
        CloudRecord record(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host) const;
    };

    Result<std::unique_ptr<CloudStore>, Error> storeAt(const ShareLocation &location) const;
    Status saveOwnRecord(CloudStore &store, const OwnShare &own, const CloudRecord &record);
    void saveOwnShares() const;
    void saveAccepted() const;
    void saveCache() const;

    CloudSharesOptions m_options;
    SecretStore &m_secrets;
    std::map<Uuid, OwnShare> m_own;
    std::vector<ShareInvitation> m_accepted;
    std::vector<ReceivedShare> m_received;
    std::vector<ShareRefusal> m_refusals;
    std::optional<std::string> m_problem;
};

} // namespace pelmar
