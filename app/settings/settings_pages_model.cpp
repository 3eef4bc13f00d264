// The settings pages' rules.
#include "app/settings/settings_pages_model.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/monitor/health_notification.h"
#include "app/monitor/monitor_center.h"
#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/theme.h"
#include "app/kit/updater.h"
#include "core/process/process_runner.h"
#include "ssh/config/ssh_config_file.h"
#include "ssh/session/ssh_manager.h"

namespace pelmar::app {

namespace {

bool isLoopback(const QString &host)
{
    const QString h = host.trimmed().toLower();
    return h == QLatin1String("localhost") || h == QLatin1String("::1") || h.startsWith(QLatin1String("127."));
}

} // namespace

SettingsPagesModel::SettingsPagesModel(AppModel &app, QObject *parent) : QObject(parent), m_app(app)
{
    // The pages follow the keys whoever writes them (sync, another window).
    QPointer<SettingsPagesModel> self(this);
    m_observer = m_app.settings().observe("", [self](const std::string &) {
        if (self)
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    if (self)
                        emit self->changed();
                },
                Qt::QueuedConnection);
    });
    if (const auto tool = CommandLineInstaller::findTool(QCoreApplication::applicationDirPath().toStdString()))
        m_installer = std::make_shared<CommandLineInstaller>(*tool);
    connect(this, &QObject::destroyed, &m_app,
            [&app = m_app, token = m_observer] { app.settings().removeObserver(token); });
}

QString SettingsPagesModel::unavailableReason()
{
    return tr("Non ancora disponibile in questa versione di Pelmar.");
}

const std::vector<int> &SettingsPagesModel::pageSizeOptions()
{
    static const std::vector<int> options = {100, 300, 1000, 5000};
    return options;
}

const std::vector<int> &SettingsPagesModel::rowLimitOptions()
{
    static const std::vector<int> options = {1000, 10000, 50000, 200000};
    return options;
}

const std::vector<int> &SettingsPagesModel::monitorIntervalOptions()
{
    static const std::vector<int> options = {15, 30, 60, 120, 300, 600, 900, 1800, 3600};
    return options;
}

const std::vector<std::pair<QString, QString>> &SettingsPagesModel::completionModes()
{
    static const std::vector<std::pair<QString, QString>> modes = {
        {QStringLiteral("automatic"), tr("Mentre scrivi")},
        {QStringLiteral("manual"), tr("Solo su richiesta")},
        {QStringLiteral("off"), tr("Mai")},
    };
    return modes;
}

const std::vector<std::pair<QString, QString>> &SettingsPagesModel::appearances()
{
    static const std::vector<std::pair<QString, QString>> options = {
        {QStringLiteral("system"), tr("Sistema")},
        {QStringLiteral("light"), tr("Chiaro")},
        {QStringLiteral("dark"), tr("Scuro")},
    };
    return options;
}

const std::vector<MailSecurityOption> &SettingsPagesModel::mailSecurities()
{
    static const std::vector<MailSecurityOption> options = {
        {QStringLiteral("tls"), QStringLiteral("SSL/TLS"), 465},
        {QStringLiteral("startTLS"), QStringLiteral("STARTTLS"), 587},
        {QStringLiteral("none"), tr("Nessuna"), 25},
    };
    return options;
}

bool SettingsPagesModel::boolean(const std::string &key, bool fallback) const
{
    return m_app.settings().boolean(key).value_or(fallback);
}

long long SettingsPagesModel::integer(const std::string &key, long long fallback) const
{
    return m_app.settings().integer(key).value_or(fallback);
}

double SettingsPagesModel::number(const std::string &key, double fallback) const
{
    return m_app.settings().number(key).value_or(fallback);
}

QString SettingsPagesModel::text(const std::string &key, const QString &fallback) const
{
    const auto value = m_app.settings().text(key);
    return value ? QString::fromStdString(*value) : fallback;
}

void SettingsPagesModel::set(const std::string &key, bool value)
{
    (void)m_app.settings().set(key, value);
    emit changed();
}

void SettingsPagesModel::setInteger(const std::string &key, long long value)
{
    (void)m_app.settings().set(key, value);
    emit changed();
}

void SettingsPagesModel::setNumber(const std::string &key, double value)
{
    (void)m_app.settings().set(key, value);
    emit changed();
}

void SettingsPagesModel::setText(const std::string &key, const QString &value)
{
    (void)m_app.settings().set(key, value.toStdString());
    emit changed();
}

void SettingsPagesModel::setAppearance(const QString &value)
{
    if (value == text("appearance", QStringLiteral("dark")))
        return;
    setText("appearance", value);
    applyAppearance(appearanceFromSetting(value));
}

bool SettingsPagesModel::syncAvailable() const
{
    return m_app.cloudSync() != nullptr;
}

bool SettingsPagesModel::syncToggleEnabled() const
{
    // Where sync cannot run it can still be switched off, not on.
    return syncAvailable() || boolean("iCloudSync", false);
}

QString SettingsPagesModel::syncStatus() const
{
    if (!syncAvailable())
        return tr("La sincronizzazione con il cloud non è ancora disponibile in questa versione di Pelmar.");
    return {};
}

bool SettingsPagesModel::unlockNeedsAuthenticationEnabled() const
{
    return boolean("lockProductionWrites", true);
}

bool SettingsPagesModel::showsSafetyWarning() const
{
    for (const char *key :
         {"lockProductionWrites", "confirmProductionWrites", "confirmDangerousStatements", "safetyCopies"})
        if (!boolean(key, true))
            return true;
    return false;
}

QString SettingsPagesModel::fontSizeLabel() const
{
    return QString::number(static_cast<long long>(number("editorFontSize", 13.0))) + QStringLiteral(" pt");
}

QString SettingsPagesModel::monitorFooter() const
{
    return tr("Ogni ") + durationText(integer("monitorInterval", 60)) +
           tr(" Pelmar apre ogni database monitorato, esegue un ping e la chiude; per i server legge CPU, memoria e "
              "dischi. Se qualcosa non risponde arriva una notifica, anche con Pelmar chiuso purché resti l'icona "
              "nella barra delle applicazioni.");
}

std::vector<MonitoredItemRow> SettingsPagesModel::monitoredItems() const
{
    using Tone = MonitoredItemRow::Tone;
    const MonitorCenter &center = m_app.monitor();
    std::vector<MonitoredItemRow> rows;
    for (const monitor::MonitorTarget &target : center.monitorTargets()) {
        MonitoredItemRow row{center.targetName(target), tr("In attesa"), Tone::waiting};
        if (auto found = center.health().find(target); found != center.health().end()) {
            const monitor::HealthState state = found->second.state;
            row.state = QString::fromStdString(monitor::healthStateTitle(state));
            row.tone = state == monitor::HealthState::up         ? Tone::up
                       : state == monitor::HealthState::degraded ? Tone::degraded
                       : state == monitor::HealthState::down     ? Tone::down
                                                                 : Tone::waiting;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void SettingsPagesModel::sendTestNotification() const
{
    HealthNotification{QStringLiteral("Pelmar"), tr("Le notifiche del monitoraggio arrivano così."), true}.post();
}

void SettingsPagesModel::checkNow()
{
    if (m_app.monitor().engine())
        m_app.monitor().checkNow();
}

void SettingsPagesModel::setMailSecurity(const QString &value)
{
    const QString previous = text("mailSecurity", QStringLiteral("tls"));
    if (previous == value)
        return;
    const auto defaultPort = [](const QString &security) -> std::optional<int> {
        for (const auto &option : mailSecurities())
            if (option.value == security)
                return option.defaultPort;
        return std::nullopt;
    };
    const auto from = defaultPort(previous), to = defaultPort(value);
    (void)m_app.settings().set("mailSecurity", value.toStdString());
    if (from && to && integer("mailPort", 465) == *from)
        (void)m_app.settings().set("mailPort", *to);
    emit changed();
}

bool SettingsPagesModel::mailFooterIsWarning() const
{
    return text("mailSecurity", QStringLiteral("tls")) == QLatin1String("none");
}

QString SettingsPagesModel::mailServerFooter() const
{
    if (!mailFooterIsWarning())
        return tr("La password resta nel portachiavi di sistema di questo computer. Con Gmail o iCloud serve una "
                  "password per le app.");
    QString footer =
        tr("Senza cifratura utente, password e messaggi viaggiano in chiaro: solo per un server sulla tua rete.");
    if (!text("mailUsername").trimmed().isEmpty() && !isLoopback(text("mailHost")))
        footer += QStringLiteral(" ") + tr("L'accesso con utente e password senza cifratura è permesso solo verso un "
                                           "server su questo computer: altrimenti l'invio viene rifiutato.");
    return footer;
}

bool SettingsPagesModel::mailTestEnabled() const
{
    return !m_mailTestRunning && !m_app.monitor().mailAlerts().isSending() && !text("mailHost").trimmed().isEmpty() &&
           !text("mailTo").isEmpty();
}

QString SettingsPagesModel::mailTestReason() const
{
    if (text("mailHost").trimmed().isEmpty() || text("mailTo").isEmpty())
        return tr("Scrivi il server SMTP e i destinatari.");
    return {};
}

void SettingsPagesModel::clearHistory()
{
    if (m_clearHistoryTask.isRunning())
        return;
    m_clearHistoryProblem.clear();
    std::shared_ptr<QueryLibrary> store = m_app.queryLibrary();
    m_clearHistoryTask.start(
        this,
        [store]() -> std::optional<std::string> {
            Status cleared = store->clearHistory(std::nullopt);
            if (cleared)
                return std::nullopt;
            return errorMessage(cleared.error());
        },
        [this](std::optional<std::string> problem) {
            m_clearHistoryProblem = problem ? QString::fromStdString(*problem) : QString();
            emit changed();
        });
    emit changed();
}

void SettingsPagesModel::sendMailTest()
{
    if (!mailTestEnabled())
        return;
    // The password typed last goes to the secret store first: the mail reads it from there.
    saveMailPassword();
    // Sent by the monitor's mail alerts, which wait for it when the application goes.
    m_mailTestRunning = true;
    m_app.monitor().sendTestMail(this, [this](std::optional<std::string> error) {
        m_mailTestRunning = false;
        m_mailTestFailed = error.has_value();
        m_mailTestResult = error ? QString::fromStdString(*error) : tr("Accesso riuscito, email accettata dal server.");
        emit changed();
    });
    emit changed();
}

void SettingsPagesModel::loadMailPassword()
{
    if (m_mailPasswordLoaded || m_passwordTask.isRunning())
        return;
    // The secret store may block (an unlock can prompt): read it off the GUI thread.
    Keychain keychain = m_app.keychain();
    m_passwordTask.start(
        this, [keychain] { return keychain.read(KeychainItem::mailPassword()).value_or(""); },
        [this](std::string stored) {
            m_storedMailPassword = m_mailPassword = QString::fromStdString(stored);
            m_mailPasswordLoaded = true;
            emit changed();
        });
}

void SettingsPagesModel::setMailPassword(const QString &password)
{
    m_mailPassword = password;
}

void SettingsPagesModel::saveMailPassword()
{
    if (!m_mailPasswordLoaded || m_mailPassword == m_storedMailPassword)
        return;
    const std::string password = m_mailPassword.toStdString();
    Keychain keychain = m_app.keychain();
    m_passwordTask.start(
        this,
        [keychain, password]() -> std::optional<std::string> {
            const auto done = password.empty() ? keychain.remove(KeychainItem::mailPassword())
                                               : keychain.save(password, KeychainItem::mailPassword());
            if (!done)
                return errorMessage(done.error());
            return std::nullopt;
        },
        [this, saved = m_mailPassword](std::optional<std::string> problem) {
            if (problem) {
                m_mailPasswordProblem = tr("Password non salvata: ") + QString::fromStdString(*problem);
            } else {
                m_mailPasswordProblem.clear();
                m_storedMailPassword = saved;
            }
            emit changed();
        });
}

void SettingsPagesModel::loadSSHFacts()
{
    m_sshAliases = static_cast<int>(SSHConfigFile::entries(SSHConfigFile::defaultPath()).size());
    emit changed();
    m_sshTask.start(
        this,
        [] {
            ProcessRunOptions options;
            options.timeout = std::chrono::seconds(5);
            auto output = ProcessRunner::run("/usr/bin/ssh", {"-V"}, options);
            return output ? std::optional<std::string>(output->errorText()) : std::nullopt;
        },
        [this](std::optional<std::string> version) {
            if (version)
                m_sshVersion = QString::fromStdString(*version).trimmed();
            emit changed();
        });
}

void SettingsPagesModel::closeAllSSHConnections()
{
    runTask(
        this, [] { SSHManager::shared().disconnectAll(); }, [] {});
}

void SettingsPagesModel::setCommandLineInstaller(std::shared_ptr<CommandLineInstaller> installer,
                                                 std::optional<std::string> searchPath)
{
    m_installer = std::move(installer);
    m_installSearchPath = std::move(searchPath);
    emit changed();
}

bool SettingsPagesModel::commandLineAvailable() const
{
    return m_installer != nullptr;
}

bool SettingsPagesModel::commandLineInstalled() const
{
    return m_installer &&
           (m_installer->state(m_installer->systemTarget()) != CommandLineInstaller::State::notInstalled ||
            m_installer->state(m_installer->userTarget()) != CommandLineInstaller::State::notInstalled);
}

QString SettingsPagesModel::commandLineStatus() const
{
    if (!m_installer)
        return tr("Il comando pelmar non si trova accanto al programma.");
    for (const auto &target : {m_installer->systemTarget(), m_installer->userTarget()})
        switch (m_installer->state(target)) {
        case CommandLineInstaller::State::current: return QString::fromStdString(target.string());
        case CommandLineInstaller::State::different:
            return QString::fromStdString(target.string()) + tr(" (una versione diversa)");
        case CommandLineInstaller::State::notInstalled: break;
        }
    return tr("Non installato");
}

QString SettingsPagesModel::commandLineButton() const
{
    if (!m_installer)
        return {};
    const auto system = m_installer->state(m_installer->systemTarget());
    const auto user = m_installer->state(m_installer->userTarget());
    if (system == CommandLineInstaller::State::current || user == CommandLineInstaller::State::current)
        return {};
    if (system == CommandLineInstaller::State::different || user == CommandLineInstaller::State::different)
        return tr("Aggiorna");
    return tr("Installa");
}

void SettingsPagesModel::installCommandLine(bool systemWide)
{
    if (!m_installer || m_installTask.isRunning())
        return;
    auto installer = m_installer;
    auto searchPath = m_installSearchPath;
    m_commandLineProblem.clear();
    m_installTask.start(
        this,
        [installer, searchPath, systemWide] {
            return systemWide ? installer->installSystemWide(searchPath) : installer->installForUser();
        },
        [this](CommandLineInstaller::Result result) {
            m_commandLineProblem = result.outcome == CommandLineInstaller::Outcome::failed
                                       ? QString::fromStdString(result.problem)
                                       : QString();
            emit changed();
        });
    emit changed();
}

bool SettingsPagesModel::updaterAvailable() const
{
    return m_app.updater().isAvailable();
}

bool SettingsPagesModel::automaticUpdateChecks() const
{
    return m_app.updater().automaticChecks();
}

void SettingsPagesModel::setAutomaticUpdateChecks(bool on)
{
    m_app.updater().setAutomaticChecks(on);
    emit changed();
}

QString SettingsPagesModel::lastUpdateCheck() const
{
    const auto &last = m_app.updater().lastCheck();
    if (!last)
        return tr("Mai");
    const qint64 seconds = last->secsTo(QDateTime::currentDateTime());
    return seconds < 60 ? tr("Adesso") : durationText(seconds - seconds % 60) + tr(" fa");
}

void SettingsPagesModel::checkUpdatesNow()
{
    m_app.updater().start();
    m_app.updater().check(true);
}

void SettingsPagesModel::importSSHServers()
{
    emit importSSHRequested();
}

} // namespace pelmar::app
