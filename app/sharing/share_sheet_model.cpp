/*
 * Turns a set of connection ids into either a share file on disk or a cloud share with an
 * invitation link. Profiles, location, shared state and link are looked up again at each call, so
 * the answers follow the library and SharesModel; only the user's choices, the running operations
 * and the last problem are kept here. Changes of those sources are passed on as changed(), after
 * which a view should read everything again. Slow work sets its flag, emits changed(), and clears
 * the flag in its callback before emitting again.
 */
#include "app/sharing/share_sheet_model.h"

#include <QPointer>
#include <algorithm>

#include "app/sharing/shares_model.h"
#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/task.h"
#include "app/sync/store_place.h"
#include "core/import/share_file.h"
#include "core/secrets/keychain.h"
#include "sync/shares/sealed_share_file.h"

namespace pelmar::app {

ShareSheetModel::ShareSheetModel(AppModel &app, std::set<Uuid> ids, QObject *parent)
    : QObject(parent), m_app(app), m_ids(std::move(ids))
{
    connect(&m_app, &AppModel::libraryChanged, this, &ShareSheetModel::changed);
    connect(&m_app.shares(), &SharesModel::changed, this, &ShareSheetModel::changed);
    // The share location may be chosen in the sheet itself or in the settings of any window.
    QPointer<ShareSheetModel> self(this);
    m_observer = m_app.settings().observe("", [self](const std::string &key) {
        if (!sharePlaceKeys.names(key))
            return;
        // Queued, so changed() is emitted later from this object's own event loop and not in the
        // middle of the settings call. The pointer is tested again inside because the model may be
        // gone by then.
        QMetaObject::invokeMethod(self.data(), [self] {
            if (self)
                emit self->changed();
        }, Qt::QueuedConnection);
    });
}

// The observer is not a Qt connection, so it does not end with this object and must be removed by
// its number.
ShareSheetModel::~ShareSheetModel()
{
    m_app.settings().removeObserver(m_observer);
}

// Ids that the library no longer has are skipped, so the list can be shorter than m_ids or even
// empty.
std::vector<ConnectionProfile> ShareSheetModel::profiles() const
{
    std::vector<ConnectionProfile> list;
    for (const Uuid &id : m_ids)
        if (auto profile = m_app.library().connection(id))
            list.push_back(std::move(*profile));
    // Plain byte order of the names, as the library's shares list them.
    std::stable_sort(list.begin(), list.end(), [](const ConnectionProfile &a, const ConnectionProfile &b) {
        // By bytes, "Zeta" comes before "alfa". Equal names stay in id order, since the set is
        // walked in order and the sort is stable.
        return a.displayName() < b.displayName();
    });
    return list;
}

// Counts the connections that still exist, not the ids given: a sheet opened on two, one of which
// is then deleted, becomes a sheet for one, and the cloud method opens up.
std::optional<ConnectionProfile> ShareSheetModel::onlyProfile() const
{
    auto list = profiles();
    if (list.size() != 1)
        return std::nullopt;
    return list.front();
}

QString ShareSheetModel::title() const
{
    if (auto only = onlyProfile())
        return tr("Condividi «%1»").arg(QString::fromStdString(only->displayName()));
    return tr("Condividi %1 database").arg(countText(static_cast<long long>(profiles().size())));
}

void ShareSheetModel::setMethod(Method method)
{
    if (method == m_method)
        return;
    m_method = method;
    emit changed();
}

void ShareSheetModel::setIncludesPasswords(bool on)
{
    if (on == m_includesPasswords)
        return;
    m_includesPasswords = on;
    emit changed();
}

QString ShareSheetModel::fileFooter() const
{
    // The passwords never travel in the clear: a file that carries them is sealed.
    if (m_includesPasswords)
        return tr("Le password vanno nel file sigillate con una frase segreta: chi importa deve conoscerla. Dagliela "
                  "per un altro canale, non insieme al file.");
    return tr("Senza password: chi importa le scrive al primo accesso. Vanno insieme i server SSH usati, senza le loro "
              "password e chiavi.");
}

QString ShareSheetModel::proposedFileName() const
{
    const auto only = onlyProfile();
    const QString name = only ? QString::fromStdString(only->displayName()) : tr("Database");
    // The extension is passed as pointer and length, so it needs no terminating zero.
    return name + QLatin1Char('.') + QString::fromLatin1(ShareFile::fileExtension.data(), ShareFile::fileExtension.size());
}

// Without passwords the file is not sealed, so whatever the fields hold is ignored and the answer
// is true.
bool ShareSheetModel::acceptsPassphrase(const QString &passphrase, const QString &repeated)
{
    if (!m_includesPasswords)
        return true;
    if (auto problem = SealedShareFile::passphraseProblem(passphrase.toStdString(), repeated.toStdString())) {
        setProblem(QString::fromStdString(*problem));
        return false;
    }
    return true;
}

void ShareSheetModel::saveFile(const QString &path, const QString &passphrase, const QString &repeated)
{
    if (m_saving || path.isEmpty() || !acceptsPassphrase(passphrase, repeated))
        return;
    // Fixed before the work starts: switching the passwords choice during the write must not
    // change what is being written.
    const bool sealed = m_includesPasswords;
    m_saving = true;
    emit changed();
    // The first function works off the GUI thread and captures copies only, never `this`. Its
    // result, an empty string for success or else the error text, goes to the second one, which
    // may touch the model.
    runTask(
        this,
        [profiles = profiles(), hosts = m_app.library().hosts(), keychain = m_app.keychain(), sealed,
         passphrase = passphrase.toStdString(), path = std::filesystem::path(path.toStdString())]() -> std::string {
            // A connection whose password cannot be read from the keychain gets no entry here, and
            // the file is still written.
            std::map<Uuid, std::string> passwords;
            // Only the connections' own passwords: no SSH password, key passphrase or sudo password.
            if (sealed)
                for (const ConnectionProfile &profile : profiles)
                    if (auto secret = keychain.read(KeychainItem::connectionPassword(profile.id)))
                        passwords[profile.id] = *secret;
            const ShareFile file = ShareFile::make(profiles, hosts, std::move(passwords));
            const Status written = sealed ? SealedShareFile::write(file, passphrase, path) : file.write(path);
            return written ? std::string() : errorMessage(written.error());
        },
        [this](const std::string &problem) {
            // Cleared before either branch emits changed(), so that the view finds the save button
            // available again.
            m_saving = false;
            if (!problem.empty()) {
                setProblem(QString::fromStdString(problem));
                return;
            }
            emit changed();
            emit saved();
        });
}

// The number of connections is tested first, so with several of them, or none left, a missing
// location is not mentioned.
ShareSheetModel::CloudState ShareSheetModel::cloudState() const
{
    if (!onlyProfile())
        return CloudState::several;
    if (!m_app.shares().location())
        return CloudState::needsLocation;
    return CloudState::ready;
}

QString ShareSheetModel::cloudText() const
{
    switch (cloudState()) {
    case CloudState::several: return tr("Con il cloud si condivide un database alla volta.");
    // Asking for the error is valid only because cloudState() has just found that there is no
    // location.
    case CloudState::needsLocation: return m_app.shares().location().error();
    case CloudState::ready: break;
    }
    return {};
}

QString ShareSheetModel::locationText() const
{
    auto location = m_app.shares().location();
    if (!location)
        return {};
    return tr("Le condivisioni vanno in %1").arg(QString::fromStdString(location->address));
}

bool ShareSheetModel::isShared() const
{
    const auto only = onlyProfile();
    return only && m_app.shares().sharedIDs().contains(only->id);
}

QString ShareSheetModel::invitationLink() const
{
    const auto only = onlyProfile();
    if (!only)
        return {};
    auto invitation = m_app.shares().invitation(only->id);
    return invitation ? QString::fromStdString(invitation->link()) : QString();
}

QUrl ShareSheetModel::invitationMail() const
{
    const auto only = onlyProfile();
    const QString link = invitationLink();
    if (!only || link.isEmpty())
        return {};
    // Each value encoded whole: the link's own escapes must reach the mail as they are.
    const QString subject = tr("Ti condivido «%1» in Pelmar").arg(QString::fromStdString(only->displayName()));
    const QString body =
        tr("Apri questo invito in Pelmar (o incollalo in «Accetta invito» della libreria):\n\n%1").arg(link);
    QUrl mail;
    mail.setScheme(QStringLiteral("mailto"));
    // Encoding also turns "%" into "%25": a "%20" in the link travels as "%2520" and is "%20"
    // again once the mail program decodes it. An "&" becomes "%26" and cannot start a new field.
    // StrictMode takes the query as already encoded.
    mail.setQuery(QStringLiteral("subject=") + QString::fromLatin1(QUrl::toPercentEncoding(subject)) +
                      QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(body)),
                  QUrl::StrictMode);
    return mail;
}

// The flag is set before the request, so a second click is ignored until the callback clears it.
// The old problem is removed first, so it does not stay on view during the new attempt.
void ShareSheetModel::invite()
{
    const auto only = onlyProfile();
    if (!only || m_inviting)
        return;
    m_inviting = true;
    m_problem.clear();
    emit changed();
    m_app.shares().share(only->id, this, [this](const QString &problem) {
        m_inviting = false;
        setProblem(problem);
    });
}

// Works like invite() with a flag of its own.
void ShareSheetModel::stopSharing()
{
    const auto only = onlyProfile();
    if (!only || m_stopping)
        return;
    m_stopping = true;
    m_problem.clear();
    emit changed();
    m_app.shares().stopSharing(only->id, this, [this](const QString &problem) {
        m_stopping = false;
        setProblem(problem);
    });
}

// Emits even when the text is the same or empty: the callbacks above rely on it to announce that
// their flag has been cleared.
void ShareSheetModel::setProblem(QString text)
{
    m_problem = std::move(text);
    emit changed();
}

} // namespace pelmar::app
