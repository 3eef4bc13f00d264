// SettingsPagesModel: the rules of the settings pages over the settings store: the options of
// every picker, the enabled states and warnings, the monitoring footer, the mail port that follows
// the security, the mail password kept in the secret store (off the GUI thread), and the SSH
// client's facts. Every control writes its key at once; nothing here keeps a copy of a setting.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings/command_line_installer.h"
#include "app/kit/task.h"
#include <memory>

namespace pelmar::app {

class AppModel;

// One row of the monitored items: the target's name, its state text and the dot's tone.
struct MonitoredItemRow {
    enum class Tone { waiting, up, degraded, down };
    QString name;
    QString state;
    Tone tone = Tone::waiting;
    bool operator==(const MonitoredItemRow &) const = default;
};

struct MailSecurityOption {
    QString value; // stored text
    QString label;
    int defaultPort;
};

class SettingsPagesModel : public QObject {
    Q_OBJECT
public:
    explicit SettingsPagesModel(AppModel &app, QObject *parent = nullptr);
    AppModel &app() const { return m_app; }

    // Pickers: the options and their labels; a stored value that is none of them marks nothing.
    static const std::vector<int> &pageSizeOptions();
    static const std::vector<int> &rowLimitOptions();
    static const std::vector<int> &monitorIntervalOptions();
    static const std::vector<std::pair<QString, QString>> &completionModes(); // value, label
    static const std::vector<std::pair<QString, QString>> &appearances();     // value, label
    static const std::vector<MailSecurityOption> &mailSecurities();

    bool boolean(const std::string &key, bool fallback) const;
    long long integer(const std::string &key, long long fallback) const;
    double number(const std::string &key, double fallback) const;
    QString text(const std::string &key, const QString &fallback = {}) const;
    void set(const std::string &key, bool value);
    void setInteger(const std::string &key, long long value);
    void setNumber(const std::string &key, double value);
    void setText(const std::string &key, const QString &value);

    // General: the appearance is applied as soon as it changes.
    void setAppearance(const QString &value);
    bool syncAvailable() const;
    bool syncToggleEnabled() const;
    QString syncStatus() const;

    // Safety.
    bool unlockNeedsAuthenticationEnabled() const;
    bool showsSafetyWarning() const;

    // Editor.
    QString fontSizeLabel() const;
    // Empties the history of every connection off the GUI thread; a failure shows below the button.
    void clearHistory();
    bool clearHistoryRunning() const { return m_clearHistoryTask.isRunning(); }
    const QString &clearHistoryProblem() const { return m_clearHistoryProblem; }

    // Monitoring.
    QString monitorFooter() const;
    // The monitored targets in the monitor's order with their latest state ("In attesa" before
    // the first sample).
    std::vector<MonitoredItemRow> monitoredItems() const;
    bool testNotificationEnabled() const { return boolean("monitorNotifications", true); }
    // One notification at once through the desktop's notification service.
    void sendTestNotification() const;
    // Every target probed now; nothing before the monitor has started.
    void checkNow();

    // Mail.
    void setMailSecurity(const QString &value);
    // The warning under the server fields: plain text travels in the clear with "Nessuna", and a
    // login is refused then unless the server is on this computer.
    QString mailServerFooter() const;
    bool mailFooterIsWarning() const;
    bool mailTestEnabled() const;
    QString mailTestReason() const;
    // Sends the test mail with the current settings off the GUI thread; the outcome shows below.
    void sendMailTest();
    bool mailTestRunning() const { return m_mailTestRunning; }
    // The last outcome: empty before the first; `mailTestFailed` tells the red text from the green.
    const QString &mailTestResult() const { return m_mailTestResult; }
    bool mailTestFailed() const { return m_mailTestFailed; }
    void loadMailPassword();
    const QString &mailPassword() const { return m_mailPassword; }
    bool mailPasswordLoaded() const { return m_mailPasswordLoaded; }
    void setMailPassword(const QString &password);
    // Brings the secret store in line with the typed password; a refusal is shown under the field.
    void saveMailPassword();
    const QString &mailPasswordProblem() const { return m_mailPasswordProblem; }

    // SSH.
    void loadSSHFacts();
    QString sshClient() const { return m_sshVersion.isEmpty() ? QStringLiteral("/usr/bin/ssh") : m_sshVersion; }
    int sshAliases() const { return m_sshAliases; }
    void closeAllSSHConnections();
    void importSSHServers();

    // Command line: the tool's state at the system place and in the user's own folder.
    QString commandLineStatus() const;
    bool commandLineAvailable() const;
    bool commandLineInstalled() const;
    QString commandLineButton() const; // "Installa", "Aggiorna", or empty when current
    bool commandLineRunning() const { return m_installTask.isRunning(); }
    const QString &commandLineProblem() const { return m_commandLineProblem; }
    void installCommandLine(bool systemWide);
    void setCommandLineInstaller(std::shared_ptr<CommandLineInstaller> installer,
                                 std::optional<std::string> searchPath = {});

    // Updates.
    bool updaterAvailable() const;
    bool automaticUpdateChecks() const;
    void setAutomaticUpdateChecks(bool on);
    // "Mai", or how long ago the last check ran.
    QString lastUpdateCheck() const;
    void checkUpdatesNow();

    // The services some rows wait for; off until they exist in this version.
    static QString unavailableReason();

signals:
    void changed();
    // "Importa server da ~/.ssh/config": the library opens and shows its import.
    void importSSHRequested();

private:
    AppModel &m_app;
    QString m_mailPassword;
    QString m_storedMailPassword;
    bool m_mailPasswordLoaded = false;
    QString m_mailPasswordProblem;
    QString m_sshVersion;
    int m_sshAliases = 0;
    std::shared_ptr<CommandLineInstaller> m_installer;
    std::optional<std::string> m_installSearchPath;
    QString m_commandLineProblem;
    TaskSlot m_installTask;
    bool m_mailTestRunning = false;
    TaskSlot m_clearHistoryTask;
    QString m_clearHistoryProblem;
    QString m_mailTestResult;
    bool m_mailTestFailed = false;
    TaskSlot m_passwordTask;
    TaskSlot m_sshTask;
    int m_observer = 0;
};

} // namespace pelmar::app
