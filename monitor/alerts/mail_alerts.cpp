// Recording, batching and sending of the monitor's mails.
#include "monitor/alerts/mail_alerts.h"

#include <charconv>

#include "monitor/engine/monitor_clock.h"
#include "ssh/config/ssh_config_file.h"

namespace pelmar::monitor {

namespace {

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::optional<int> wholeNumber(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

MailAlerts::MailAlerts(Services services) : m_services(std::move(services))
{
    if (!m_services.settings)
        m_services.settings = [] { return MailSettings{}; };
    if (!m_services.password)
        m_services.password = [] { return std::optional<std::string>(); };
    if (!m_services.machineName)
        m_services.machineName = [] { return std::optional<std::string>(); };
    if (!m_services.icon)
        m_services.icon = [] { return std::optional<std::string>(); };
    if (!m_services.sshOptions)
        m_services.sshOptions = [](const std::string &alias) { return SSHConfigFile::effectiveOptions(alias); };
    if (!m_services.machineCheck)
        m_services.machineCheck = [](const std::string &address, std::optional<int> port) {
            return MachineProbe::check(address, port);
        };
    if (!m_services.pause)
        m_services.pause = [](Clock::duration duration, std::stop_token stop) {
            SystemMonitorClock().pause(duration, stop);
        };
    if (!m_services.send)
        m_services.send = [](const smtp::MailMessage &message, const smtp::SMTPConfiguration &configuration,
                             std::stop_token stop) {
            return smtp::SMTPClient::send(message, configuration, sendLimit, stop);
        };
}

MailAlerts::~MailAlerts()
{
    std::list<std::jthread> batches;
    {
        std::lock_guard guard(m_mutex);
        batches = m_batches.takeAll();
    }
    batches.clear(); // joins; a pause in progress ends at once
}

bool MailAlerts::deservesMail(HealthState state, HealthState previous, bool mailOnRecovery)
{
    if (state == HealthState::down)
        return previous != HealthState::down;
    if (state == HealthState::up || state == HealthState::degraded)
        return previous == HealthState::down && mailOnRecovery;
    return false;
}

void MailAlerts::record(const AlertItem &item, std::optional<AlertMachine> machine, HealthState previous)
{
    const MailSettings settings = m_services.settings();
    if (!settings.mailAlerts || !deservesMail(item.state, previous, settings.mailOnRecovery))
        return;
    std::lock_guard guard(m_mutex);
    m_pending.emplace_back(item, std::move(machine));
    if (m_waiting)
        return;
    m_waiting = true;
    m_batches.start([this](std::stop_token stop) { runBatch(stop); });
}

void MailAlerts::runBatch(std::stop_token stop)
{
    m_services.pause(gatheringWindow, stop);
    std::vector<std::pair<AlertItem, std::optional<AlertMachine>>> taken;
    {
        std::lock_guard guard(m_mutex);
        taken = std::move(m_pending);
        m_pending.clear();
        m_waiting = false;
    }
    if (taken.empty() || stop.stop_requested())
        return;
    std::vector<AlertItem> items;
    for (auto &[item, machine] : taken) {
        if (item.state == HealthState::down && machine)
            item.machine = machineCheck(*machine);
        items.push_back(std::move(item));
    }
    const auto message = AlertMail::alertMail(items, machineName(), intervalSeconds(), m_services.icon());
    // A lost mail hides an outage, so a send the server surely does not hold (a 4xx at any step,
    // a broken dialogue before the message's end) is tried again a few times; a 5xx is final,
    // and once the server may hold it, never (it would come twice or more).
    for (std::size_t attempt = 0;; ++attempt) {
        const auto sent = deliver(message, stop);
        if (sent || !sent.error().isWorthRetrying() || attempt >= std::size(retryPauses) || stop.stop_requested())
            return;
        m_services.pause(retryPauses[attempt], stop);
        if (stop.stop_requested())
            return;
    }
}

std::optional<std::string> MailAlerts::sendTest()
{
    return send(AlertMail::testMail(machineName(), intervalSeconds(), m_services.icon(), SampleClock::now()));
}

void MailAlerts::sendTestInBackground(std::function<void(std::optional<std::string>)> done)
{
    std::lock_guard guard(m_mutex);
    m_batches.start([this, done = std::move(done)](std::stop_token) { done(sendTest()); });
}

std::optional<std::string> MailAlerts::send(const smtp::MailMessage &message)
{
    const auto sent = deliver(message);
    if (sent)
        return std::nullopt;
    return errorMessage(sent.error().text());
}

Result<std::string, smtp::SMTPError> MailAlerts::deliver(const smtp::MailMessage &message, std::stop_token stop)
{
    {
        std::lock_guard guard(m_mutex);
        ++m_sending;
    }
    if (m_services.changed)
        m_services.changed();
    auto sent = m_services.send(message, configuration(), stop);
    {
        std::lock_guard guard(m_mutex);
        if (sent)
            m_lastResult = MailResult{SampleClock::now(), std::nullopt, *sent};
        else
            m_lastResult = MailResult{SampleClock::now(), errorMessage(sent.error().text()), std::nullopt};
        --m_sending;
    }
    if (m_services.changed)
        m_services.changed();
    return sent;
}

smtp::SMTPConfiguration MailAlerts::configuration() const
{
    const MailSettings settings = m_services.settings();
    smtp::SMTPConfiguration configuration;
    configuration.host = settings.host;
    configuration.port = static_cast<int>(settings.port);
    configuration.security = smtp::securityFromRaw(settings.security).value_or(smtp::SMTPSecurity::tls);
    configuration.username = trimmed(settings.username);
    configuration.password = m_services.password();
    configuration.from = trimmed(settings.from);
    configuration.to = smtp::SMTPConfiguration::addresses(settings.to);
    configuration.tlsFiles = m_services.tlsFiles;
    return configuration;
}

MachineCheck MailAlerts::machineCheck(const AlertMachine &machine) const
{
    std::string address = machine.address;
    std::optional<int> port = machine.port;
    if (machine.alias) {
        const auto options = m_services.sshOptions(*machine.alias);
        if (auto found = options.find("hostname"); found != options.end())
            address = found->second;
        if (auto found = options.find("port"); found != options.end())
            if (auto number = wholeNumber(found->second))
                port = number;
    }
    return m_services.machineCheck(address, port);
}

std::string MailAlerts::machineName() const
{
    return m_services.machineName().value_or("computer");
}

int MailAlerts::intervalSeconds() const
{
    return static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(m_services.settings().monitorInterval, 1'000'000'000)));
}

std::optional<MailResult> MailAlerts::lastResult() const
{
    std::lock_guard guard(m_mutex);
    return m_lastResult;
}

bool MailAlerts::isSending() const
{
    std::lock_guard guard(m_mutex);
    return m_sending > 0;
}

std::size_t MailAlerts::pendingCount() const
{
    std::lock_guard guard(m_mutex);
    return m_pending.size();
}

} // namespace pelmar::monitor
