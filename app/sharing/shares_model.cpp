#include "app/sharing/shares_model.h"

#include <QGuiApplication>
#include <QMetaObject>

#include "app/kit/app_model.h"
#include "app/sync/cloud_sync_controller.h"
#include "app/sync/store_place.h"
#include "core/secrets/secret_store.h"
#include "sync/store/store_encoding.h"

namespace pelmar::app {

SharesModel::SharesModel(AppModel &app, std::filesystem::path folder, QObject *parent)
    : QObject(parent), m_app(app), m_secrets(app.keychain().store())
{
    // The device identity the sync store uses too: one computer, one writer name everywhere.
    auto device = cloudDeviceID(folder / "cloud-device-id");
    CloudSharesOptions options;
    options.folder = folder;
    // Without OpenSSL no share store opens, so the identity left empty is never written.
    options.deviceID = device ? *device : StoreEncoding::randomHex(16).valueOr(std::string());
    options.assetCache = folder / "ShareAssets";
    options.openLocation = [secrets = m_secrets](const ShareLocation &location) {
        return openShareLocation(location, *secrets);
    };
    m_shares = std::make_unique<CloudShares>(std::move(options), *m_secrets);
    show(viewOf(*m_shares));
    for (const Uuid &id : m_view.sharedIDs)
        m_sent[id] = sentForm(id);
    m_worker.setMaxThreadCount(1);
    connect(&app, &AppModel::libraryChanged, this, &SharesModel::libraryChanged);
}

SharesModel::~SharesModel()
{
    end();
}

SharesModel::View SharesModel::viewOf(const CloudShares &shares)
{
    View view{shares.received(), shares.sharedIDs(), {}, shares.refusals()};
    for (const Uuid &id : view.sharedIDs)
        if (auto invitation = shares.invitation(id))
            view.invitations.emplace(id, std::move(*invitation));
    return view;
}

void SharesModel::show(View view)
{
    m_stored = view;
    const LibraryStore &library = m_app.library();
    const auto collides = [&](const ReceivedShare &share) {
        return library.connection(share.profile.id) || m_app.quickConnections().profile(share.profile.id) ||
               library.host(share.profile.id) || library.host(share.profile.sshHostID) ||
               (share.host && (library.host(share.host->id) || library.connection(share.host->id)));
    };
    std::erase_if(view.received, [&](const ReceivedShare &share) {
        if (!collides(share))
            return false;
        view.refusals.push_back(
            {share.profile.displayName(),
             tr("Rifiutata: la condivisione usa l'identificativo di un database o di un server della tua libreria, "
                "e non può essere aperta al suo posto.")
                 .toStdString()});
        return true;
    });
    m_view = std::move(view);
}

std::optional<ShareInvitation> SharesModel::invitation(const Uuid &id) const
{
    if (auto found = m_view.invitations.find(id); found != m_view.invitations.end())
        return found->second;
    return std::nullopt;
}

std::optional<ConnectionProfile> SharesModel::receivedProfile(const Uuid &id) const
{
    for (const ReceivedShare &share : m_view.received)
        if (share.profile.id == id)
            return share.profile;
    return std::nullopt;
}

std::optional<SSHHostProfile> SharesModel::receivedHost(const Uuid &id) const
{
    for (const ReceivedShare &share : m_view.received)
        if (share.profile.id == id)
            return share.host;
    return std::nullopt;
}

Result<ShareLocation, QString> SharesModel::location() const
{
    const StorePlace place = storedPlace(m_app.settings(), sharePlaceKeys);
    ShareLocation location;
    switch (place.kind) {
    case StorePlace::Kind::none:
        return unexpected(tr("Scegli prima dove tenere le condivisioni: una cartella che raggiunge anche chi le "
                             "riceve, o un server WebDAV."));
    case StorePlace::Kind::folder: location = {ShareLocation::Kind::folder, place.folder, {}}; break;
    case StorePlace::Kind::webdav: location = {ShareLocation::Kind::webdav, place.url, place.user}; break;
    }
    if (auto problem = location.problem())
        return unexpected(QString::fromStdString(*problem));
    return location;
}

void SharesModel::enqueue(std::function<std::string(CloudShares &)> work, QObject *context, Done done)
{
    const QPointer<QObject> guard(context);
    const bool answers = context != nullptr && done != nullptr;
    if (m_ended) {
        if (answers)
            QMetaObject::invokeMethod(context, [guard, done] {
                if (guard)
                    done(tr("Pelmar si sta chiudendo."));
            }, Qt::QueuedConnection);
        return;
    }
    ++m_pending;
    emit changed();
    m_worker.start([this, work = std::move(work), guard, answers, done = std::move(done)] {
        const std::string problem = work(*m_shares);
        View view = viewOf(*m_shares);
        // Posted to the model: it drops the post if it goes first.
        QMetaObject::invokeMethod(this, [this, view = std::move(view), problem, guard, answers, done] {
            show(view);
            --m_pending;
            if (answers && guard)
                done(QString::fromStdString(problem));
            emit changed();
        }, Qt::QueuedConnection);
    });
}

std::string SharesModel::sentForm(const Uuid &id) const
{
    const auto profile = m_app.library().connection(id);
    if (!profile)
        return {};
    std::string form = profile->toJson().dump();
    if (const auto host = m_app.library().host(profile->sshHostID))
        form += host->toJson().dump();
    return form;
}

void SharesModel::share(const Uuid &id, QObject *context, Done done)
{
    const auto profile = m_app.library().connection(id);
    auto place = location();
    if (!profile || !place) {
        const QString problem = !profile ? tr("Questo database non è più nella libreria.") : place.error();
        QMetaObject::invokeMethod(context, [guard = QPointer<QObject>(context), done, problem] {
            if (guard)
                done(problem);
        }, Qt::QueuedConnection);
        return;
    }
    const auto host = m_app.library().host(profile->sshHostID);
    m_sent[id] = sentForm(id);
    enqueue(
        [location = *place, profile = *profile, host](CloudShares &shares) {
            auto shared = shares.share(location, profile, host);
            return shared ? std::string() : errorMessage(shared.error());
        },
        context, std::move(done));
}

void SharesModel::stopSharing(const Uuid &id, QObject *context, Done done)
{
    m_sent.erase(id);
    enqueue(
        [id](CloudShares &shares) {
            auto stopped = shares.stopSharing(id);
            return stopped ? std::string() : errorMessage(stopped.error());
        },
        context, std::move(done));
}

void SharesModel::accept(const ShareInvitation &invitation, const std::optional<std::string> &password,
                         QObject *context, Done done)
{
    enqueue(
        [invitation, password, secrets = m_secrets](CloudShares &shares) -> std::string {
            const ShareLocation &location = invitation.location;
            if (password && !password->empty() && location.kind == ShareLocation::Kind::webdav && !location.user.empty())
                if (auto problem = saveWebDavPassword(*secrets, location.address, location.user, *password,
                                                      "Pelmar: condivisioni " + location.address))
                    return *problem;
            shares.accept(invitation);
            return shares.problem().value_or(std::string());
        },
        context, std::move(done));
}

void SharesModel::refresh()
{
    enqueue([](CloudShares &shares) {
        shares.refresh();
        return std::string();
    });
}

void SharesModel::stopReceiving(const ReceivedShare &share)
{
    enqueue([share](CloudShares &shares) {
        shares.stopReceiving(share);
        return std::string();
    });
}

void SharesModel::start()
{
    if (m_started)
        return;
    m_started = true;
    refresh();
    // Coming back to the program brings what the sharers changed meanwhile.
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                refresh();
        });
}

void SharesModel::end()
{
    m_ended = true;
    m_worker.waitForDone();
}

void SharesModel::followIDs(const std::map<Uuid, Uuid> &moves)
{
    for (const auto &[from, to] : moves) {
        if (!m_view.sharedIDs.contains(from) || !m_sent.contains(from))
            continue;
        const auto profile = m_app.library().connection(to);
        if (!profile)
            continue;
        m_sent.erase(from);
        m_sent[to] = sentForm(to);
        m_view.sharedIDs.erase(from);
        m_view.sharedIDs.insert(to);
        const auto host = m_app.library().host(profile->sshHostID);
        enqueue([from, profile = *profile, host](CloudShares &shares) {
            shares.moveShared(from, profile, host);
            return std::string();
        });
    }
}

void SharesModel::stopSharesOfDeleted()
{
    for (const Uuid &id : m_view.sharedIDs)
        // The sharer deleted the connection: it goes for the people who received it too.
        if (m_sent.contains(id) && !m_app.library().connection(id))
            stopSharing(id, nullptr, {});
}

void SharesModel::libraryChanged()
{
    // A record the library gained may collide with a share shown until now.
    show(m_stored);
    emit changed();
    bool gone = false;
    for (const Uuid &id : m_view.sharedIDs) {
        const std::string form = sentForm(id);
        if (form.empty()) {
            gone = gone || m_sent.contains(id);
            continue;
        }
        auto &sent = m_sent[id];
        if (sent == form)
            continue;
        sent = form;
        const auto profile = m_app.library().connection(id);
        const auto host = m_app.library().host(profile->sshHostID);
        enqueue([profile = *profile, host](CloudShares &shares) {
            shares.updateShared(profile, host);
            return std::string();
        });
    }
    if (gone)
        QMetaObject::invokeMethod(this, &SharesModel::stopSharesOfDeleted, Qt::QueuedConnection);
}

} // namespace pelmar::app
