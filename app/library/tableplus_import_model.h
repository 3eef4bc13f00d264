// TablePlusImportModel: the TablePlus import sheet without widgets. The export file and its
// password (read off the GUI thread: the key derivation is slow), or the TablePlus data of this
// computer; the list with its ticks and duplicates; the import and its summary, in which every
// password the secret store refused is counted.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/kit/task.h"
#include "core/import/tableplus_import.h"

namespace pelmar::app {

class AppModel;

class TablePlusImportModel : public QObject {
    Q_OBJECT
public:
    enum class Screen { source, list, summary };
    struct Summary {
        int databases = 0;
        int servers = 0;
        bool withPasswords = false;
        int refusedSecrets = 0;   // passwords the secret store did not keep
        int refusedConnections = 0; // left out: a value may not reach a command line or a path
        QStringList refusals;
    };

    TablePlusImportModel(AppModel &app, std::vector<TablePlusConnection> local, QObject *parent = nullptr);

    Screen screen() const;
    const std::vector<TablePlusConnection> &found() const { return m_found; }
    const std::set<Uuid> &chosen() const { return m_chosen; }
    void setChosen(const Uuid &id, bool on);
    std::optional<std::string> duplicateName(const Uuid &id) const;
    const std::optional<std::string> &fileData() const { return m_fileData; }
    const QString &fileName() const { return m_fileName; }
    const QString &password() const { return m_password; }
    void setPassword(const QString &password) { m_password = password; }
    const QString &error() const { return m_error; }
    const std::vector<TablePlusConnection> &local() const { return m_local; }
    const std::optional<Summary> &summary() const { return m_summary; }
    bool isBusy() const { return m_reading.isRunning() || m_importing.isRunning(); }

    // A chosen export: read whole (16 MiB at most), then tried without a password.
    void chooseFile(const std::filesystem::path &file);
    // Tries the typed password.
    void openExport();
    void useLocalConnections();
    void show(std::vector<TablePlusConnection> connections);
    // Saves the ticked ones; the secrets go to the store off the GUI thread.
    void importChosen();

    QString importTitle() const;
    QString listNote() const;
    QString summaryTitle() const;
    QStringList summaryLines() const;
    static QString details(const TablePlusConnection &connection);

signals:
    void changed();
    // The new connections' ids, once saved.
    void imported(const std::vector<Uuid> &ids);

private:
    void read(std::optional<std::string> password, bool silent);

    AppModel &m_app;
    std::vector<TablePlusConnection> m_local;
    std::vector<TablePlusConnection> m_found;
    std::set<Uuid> m_chosen;
    std::map<Uuid, std::string> m_duplicates;
    std::optional<std::string> m_fileData;
    QString m_fileName;
    QString m_password;
    QString m_error;
    std::optional<Summary> m_summary;
    TaskSlot m_reading;
    TaskSlot m_importing;
};

} // namespace pelmar::app
