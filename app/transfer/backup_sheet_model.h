// BackupSheetModel: one backup of a connection's database into a file, or one restore of a
// backup file into a database, with the engine's own programs where the connection lives (this
// computer, or its SSH server): the choices, the tool check, the run with its byte count and
// Stop, and the outcome. Before a restore it can save a safety copy of the destination.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/task.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "host/backup/backup_planner.h"
#include "monitor/opener/connection_opener.h"

namespace pelmar {
class BackupRun;
}

namespace pelmar::app {

class AppModel;

class BackupSheetModel : public QObject {
    Q_OBJECT
public:
    enum class Mode { backup, restore };
    enum class Phase { setup, running, done, failed };

    struct Services {
        // Where the tools run; by default the opener's command target.
        std::function<CommandTarget(const ConnectionProfile &, const std::optional<SSHHostProfile> &)> commandTarget;
        // The safety-copy folder; by default "Copie di sicurezza" in the support folder.
        std::filesystem::path safetyFolder;
    };

    BackupSheetModel(AppModel &app, ConnectionProfile profile, std::string database, Mode mode, Services services = {},
                     QObject *parent = nullptr);
    ~BackupSheetModel() override;

    const ConnectionProfile &profile() const { return m_profile; }
    const std::string &database() const { return m_database; }
    Mode mode() const { return m_mode; }

    // Choices, read by the runs when they start.
    BackupFormat format = BackupFormat::sql;
    bool schemaOnly = false;
    bool dataOnly = false;
    QString targetDatabase;
    QString password;
    bool confirmedProduction = false;
    bool safetyCopy = true;
    // Restore: the dump's objects that the target holds already are dropped and made again.
    bool replaceExisting = false;
    // Whether the restore of the chosen file can replace what the target holds.
    bool offersReplace() const;

    const std::optional<std::string> &restoreFile() const { return m_restoreFile; }
    const std::optional<QString> &toolStatus() const { return m_toolStatus; }
    bool toolMissing() const { return m_toolMissing; }
    const QString &runsOn() const { return m_runsOn; }
    bool hasStoredPassword() const { return m_storedPassword.has_value(); }
    Phase phase() const { return m_phase; }
    const QDateTime &started() const { return m_started; }
    const QString &message() const { return m_message; }
    std::int64_t bytes() const { return m_bytes->load(); }
    const std::optional<std::string> &outputPath() const { return m_outputPath; }
    // The safety copy this restore made of the destination, offered when the restore failed.
    const std::optional<std::string> &safetyCopyMade() const { return m_safetyCopyMade; }

    QString title() const;
    std::vector<BackupFormat> formats() const;
    // "Solo struttura" and "Solo dati": PostgreSQL, MySQL and MariaDB backups.
    bool offersDataOptions() const;
    // Restore: a mongodb archive names its own databases.
    bool hasDestinationField() const;
    bool needsPassword() const;
    bool needsProductionConfirmation() const;
    bool canRun() const;
    QString restoreDescription() const;
    BackupTarget makeTarget() const;
    // base-YYYY-MM-DD.ext, the date in UTC.
    QString suggestedFileName(const QDateTime &now) const;
    // "12 kB scritti · 1 min 5 s" or "In corso · 5 s", at `now`.
    QString progressLine(const QDateTime &now) const;
    static QString elapsedText(qint64 seconds);
    // "2025-03-03 09.05.07 Produzione crm prima del ripristino.dump", "/" made "-".
    QString safetyCopyName(const QDateTime &now) const;

    // The stored password, the default format, where the tools run and the tool check.
    void prepare();
    // Restore: the file, its format read from its first bytes, and a new tool check.
    void chooseRestoreFile(const std::string &path);
    void setFormat(BackupFormat value);
    void startBackup(const std::string &path);
    void startRestore();
    void stop();
    // After a failed restore: back to the start with the safety copy it made as the file.
    void useSafetyCopy();

    static QString cancelledBackupText();
    static QString cancelledRestoreText();
    // A MySQL or MariaDB restore that failed half way: the database was partly changed, which
    // tables the dump had replaced, left half loaded or dropped (read from `dumpFile` up to the
    // line the client's `failure` names), and where the safety copy made before is.
    static QString partialRestoreText(const QString &failure, const std::string &dumpFile, const std::string &database,
                                      const std::optional<std::string> &safetyCopy);

signals:
    void changed();

private:
    struct Prepared;
    void prepareWork(bool keepFormat);
    void finish(Phase phase, QString message);
    // Why nothing may run: the connection goes through a server that is not in the library.
    std::optional<std::string> missingServer() const;

    AppModel &m_app;
    ConnectionProfile m_profile;
    std::string m_database;
    Mode m_mode;
    Services m_services;
    std::optional<std::string> m_restoreFile;
    std::optional<std::string> m_safetyCopyMade;
    std::optional<QString> m_toolStatus;
    bool m_toolMissing = false;
    QString m_runsOn;
    std::optional<std::string> m_storedPassword;
    Phase m_phase = Phase::setup;
    QDateTime m_started;
    QString m_message;
    std::shared_ptr<std::atomic<std::int64_t>> m_bytes = std::make_shared<std::atomic<std::int64_t>>(0);
    std::optional<std::string> m_outputPath;
    std::shared_ptr<BackupRun> m_run;
    TaskSlot m_prepareTask;
    TaskSlot m_runTask;
};

} // namespace pelmar::app
