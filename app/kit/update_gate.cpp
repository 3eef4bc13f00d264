// The required-update check.
#include "app/kit/update_gate.h"

#include <QLocale>

#ifndef PELMAR_UPDATE_FEED_URL
// Finds out whether the running build may still be used, from a status document and its detached
// signature. UpdateGate::start checks at once and then lets the timer repeat the check; each check
// fetches, verifies and parses in a task, and a second callback takes the outcome back into the
// object. A failure at any step yields an empty result, which leaves the earlier state as it was.
#define PELMAR_UPDATE_FEED_URL ""
#endif
#ifndef PELMAR_UPDATE_PUBLIC_KEY
#define PELMAR_UPDATE_PUBLIC_KEY ""
#endif
#ifndef PELMAR_BUILD_NUMBER
#define PELMAR_BUILD_NUMBER ""
#endif

namespace pelmar::app {

namespace {

// The whole text must be a number: "120" gives 120, but "120b" is read only up to its third
// character and gives 0. Empty or overflowing text makes stoll throw and gives 0 too, a build that
// check refuses to ask about.
std::int64_t parseBuild(const std::string &text)
{
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        return used == text.size() ? value : 0;
    } catch (...) {
        return 0;
    }
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

UpdateGate::Config UpdateGate::shippedConfig()
{
    Config config;
    config.feedURL = PELMAR_UPDATE_FEED_URL;
    config.publicKey = PELMAR_UPDATE_PUBLIC_KEY;
    config.build = parseBuild(PELMAR_BUILD_NUMBER);
    // Keeps the language without the territory: "it_IT" becomes "it".
    const QString language = QLocale().name().section(u'_', 0, 0);
    config.language = language.isEmpty() ? "it" : language.toStdString();
    return config;
}

UpdateGate::UpdateGate(Config config, Fetch fetch, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_fetch(std::move(fetch))
{
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &UpdateGate::check);
}

void UpdateGate::start()
{
    if (m_started || !statusURL(m_config.feedURL))
        return;
    m_started = true;
    check();
    m_timer.start();
}

void UpdateGate::check()
{
    const auto status = statusURL(m_config.feedURL);
    // A tick that finds a check still running is dropped, not queued, and none of these early
    // returns emits checked.
    if (!status || m_config.build < 1 || m_config.publicKey.empty() || m_task.isRunning())
        return;
    // The task works on copies, so it never reads the gate's members from another thread.
    const Config config = m_config;
    const Fetch fetch = m_fetch;
    m_task.start(
        this,
        [config, fetch, status]() -> std::optional<RequiredUpdate> {
            HTTPSRequest request;
            request.url = statusRequestURL(*status, config.build, config.language);
            request.headers = {"User-Agent: Pelmar/" + std::to_string(config.build), "Cache-Control: no-cache"};
            request.caFile = config.caFile;
            const auto body = fetch(request);
            if (!body || body->status != 200)
                return std::nullopt;
            HTTPSRequest signatureRequest = request;
            signatureRequest.url = *status + ".sig";
            signatureRequest.bodyLimit = 1024;
            const auto signature = fetch(signatureRequest);
            if (!signature || signature->status != 200 ||
                !verifySignature(body->body, trimmed(signature->body), config.publicKey))
                return std::nullopt;
            // Parsed only after the signature has matched the same bytes.
            const auto parsed = parseUpdateStatus(body->body);
            if (!parsed)
                return std::nullopt;
            return requiredUpdate(*parsed, config.build, hostOf(config.feedURL).value_or(""));
        },
        [this](std::optional<RequiredUpdate> required) {
            // The first requirement is kept: a later empty result does not clear it, and
            // requiredChanged is emitted at most once.
            if (required && !m_required) {
                m_required = std::move(required);
                emit requiredChanged();
            }
            emit checked();
        });
}

} // namespace pelmar::app
