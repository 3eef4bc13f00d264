// The update checker.
#include "app/kit/updater.h"

#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace {

// Looks for a newer release in a signed feed and keeps the outcome of the last check.
// Updater::start and the timer check only while the setting allows it, whereas a direct call to
// check ignores the setting; the flag passed in comes back with finished, so that listeners can
// tell the two apart. The task fetches, verifies and parses on copies, and its callback updates
// the members before it emits finished.
std::string feedSignatureURL(const std::string &feed)
{
    return feed.substr(0, feed.find_first_of("?#")) + ".sig";
}

} // namespace

Updater::Updater(UpdateGate::Config config, SettingsStore &settings, UpdateGate::Fetch fetch, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_settings(settings), m_fetch(std::move(fetch))
{
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The setting is read at each tick, so a change takes effect without touching the timer.
        if (automaticChecks())
            check(false);
    });
}

bool Updater::isAvailable() const
{
    // Without an HTTPS address, a host in it and a key, start and check return without a signal.
    return m_config.feedURL.starts_with("https://") && hostOf(m_config.feedURL) && !m_config.publicKey.empty();
}

bool Updater::automaticChecks() const
{
    // A setting that was never stored counts as on.
    return m_settings.boolean("updates.automaticChecks").value_or(true);
}

void Updater::setAutomaticChecks(bool on)
{
    (void)m_settings.set("updates.automaticChecks", on);
}

void Updater::start()
{
    if (m_started || !isAvailable())
        return;
    m_started = true;
    if (automaticChecks())
        check(false);
    // Runs even with automatic checks off, so that turning them on later works from the next tick.
    m_timer.start();
}

std::optional<std::pair<QString, QString>> Updater::announcement(const AvailableUpdate &update)
{
    // Only the last announced version is remembered: after 1.2 and then 1.3, an offer of 1.2 would
    // be announced again.
    if (m_settings.text("updates.announcedVersion") == update.version)
        return std::nullopt;
    // Stored before anything is shown: a version is announced once, whatever happens next.
    (void)m_settings.set("updates.announcedVersion", update.version);
    return std::pair{tr("Pelmar %1 è disponibile").arg(QString::fromStdString(update.version)),
                     tr("Aggiornala con il gestore dei pacchetti o scaricala dal sito.")};
}

void Updater::check(bool userInitiated)
{
    // A call during a running check starts nothing; the finished signal that follows carries the
    // flag of the check already running.
    if (!isAvailable() || m_task.isRunning())
        return;
    const UpdateGate::Config config = m_config;
    const UpdateGate::Fetch fetch = m_fetch;
    m_task.start(
        this,
        [config, fetch]() -> Result<std::optional<AvailableUpdate>, Error> {
            HTTPSRequest request;
            request.url = config.feedURL;
            request.headers = {"User-Agent: Pelmar/" + std::to_string(config.build)};
            request.caFile = config.caFile;
            const auto body = fetch(request);
            if (!body)
                return unexpected(body.error());
            if (body->status != 200)
                return unexpected(Error("Il server degli aggiornamenti non risponde."));
            HTTPSRequest signatureRequest = request;
            // The suffix goes on the path, before any query or fragment: "feed.xml?a=1" gives
            // "feed.xml.sig".
            signatureRequest.url = feedSignatureURL(config.feedURL);
            signatureRequest.bodyLimit = 1024;
            auto signature = fetch(signatureRequest);
            // A signature that could not be fetched becomes empty text and is left to the
            // verification below, whose error is then the one reported.
            std::string text = signature && signature->status == 200 ? signature->body : std::string();
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
                text.pop_back();
            if (!verifySignature(body->body, text, config.publicKey))
                return unexpected(Error("Il feed degli aggiornamenti non ha una firma valida: non viene usato."));
            auto latest = parseUpdateFeed(body->body, hostOf(config.feedURL).value_or(""));
            if (!latest)
                return unexpected(latest.error());
            // Having nothing newer is a success with an empty optional, distinct from an error.
            return newerThan(*latest, config.build);
        },
        [this, userInitiated](Result<std::optional<AvailableUpdate>, Error> result) {
            // Failed checks count as well, so this is the time of the last attempt.
            m_lastCheck = QDateTime::currentDateTime();
            if (result) {
                m_problem.clear();
                // A success replaces the earlier find, even with nothing; a failure sets only the
                // problem and leaves that find in place.
                m_available = *result;
            } else {
                m_problem = QString::fromStdString(errorMessage(result.error()));
            }
            emit finished(userInitiated);
        });
}

} // namespace pelmar::app
