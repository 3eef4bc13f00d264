// SharesModel: the application's one sharing store. It owns the CloudShares of this user (its
// files beside the library), runs every call of it on one worker thread of its own, one at a
// time, since they read and write share locations over the network, and shows the GUI thread a
// copy of what the store knows, replaced after each call. It starts with the program (a refresh,
// again whenever the program becomes active), ends with it (the call running finishes first),
// saves a shared connection's record again when the sharer changes it in the library and stops
// the share of one that is deleted. Where the user's own shares go is the share location of the
// settings; receivers use the location their invitation names.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "sync/shares/cloud_shares.h"

namespace pelmar::app {

class AppModel;

class SharesModel : public QObject {
    Q_OBJECT
public:
    // `folder`: where the store keeps its files and this computer's device identity.
    SharesModel(AppModel &app, std::filesystem::path folder, QObject *parent = nullptr);
    ~SharesModel() override;

    // Databases other people share with this user, in the store's order.
    const std::vector<ReceivedShare> &received() const { return m_view.received; }
    const std::set<Uuid> &sharedIDs() const { return m_view.sharedIDs; }
    std::optional<ShareInvitation> invitation(const Uuid &id) const;
    const std::vector<ShareRefusal> &refusals() const { return m_view.refusals; }
    std::optional<ConnectionProfile> receivedProfile(const Uuid &id) const;
    std::optional<SSHHostProfile> receivedHost(const Uuid &id) const;
    // True while a call runs or waits.
    bool isWorking() const { return m_pending > 0; }

    // The share location of the settings, or why there is none to use.
    Result<ShareLocation, QString> location() const;

    // Each call queues; `done` runs on the GUI thread with the Italian text of a failure (empty on
    // success) while `context` lives.
    using Done = std::function<void(const QString &problem)>;
    // Shares the library's connection (and its server) at the settings' share location.
    void share(const Uuid &id, QObject *context, Done done);
    void stopSharing(const Uuid &id, QObject *context, Done done);
    // A WebDAV password given with the invitation goes to the keyring first.
    void accept(const ShareInvitation &invitation, const std::optional<std::string> &password, QObject *context,
                Done done);
    void refresh();
    void stopReceiving(const ReceivedShare &share);

    // Connections that took another id (the first merge of sync): their shares go on under it.
    void followIDs(const std::map<Uuid, Uuid> &moves);

    // The first refresh and the refresh on activation.
    void start();
    // Waits for the call running; none starts afterwards.
    void end();

signals:
    void changed();

private:
    struct View {
        std::vector<ReceivedShare> received;
        std::set<Uuid> sharedIDs;
        std::map<Uuid, ShareInvitation> invitations;
        std::vector<ShareRefusal> refusals;
    };
    // Runs `work` on the worker; its text (empty: success) reaches `done`, then the new view.
    void enqueue(std::function<std::string(CloudShares &)> work, QObject *context = nullptr, Done done = {});
    static View viewOf(const CloudShares &shares);
    // Shows `view`, less the received shares whose connection or server carries the id of one of
    // this computer's own: such a share is refused, never matched to the library's record.
    void show(View view);
    void libraryChanged();
    // Stops the shares whose connection is gone from the library, once the change that removed
    // it is over (a re-id tells of the connection's new id right after).
    void stopSharesOfDeleted();
    std::string sentForm(const Uuid &id) const;

    AppModel &m_app;
    std::shared_ptr<SecretStore> m_secrets;
    std::unique_ptr<CloudShares> m_shares;
    View m_view;
    View m_stored; // as the store gave it, before the refusals of show()
    // What the sharer's record last carried, by connection: a library change that leaves it the
    // same sends nothing.
    std::map<Uuid, std::string> m_sent;
    int m_pending = 0;
    bool m_ended = false;
    bool m_started = false;
    // Last: its destruction waits for the running call, which uses the store above.
    QThreadPool m_worker;
};

} // namespace pelmar::app
