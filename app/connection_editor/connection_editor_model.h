// ConnectionEditorModel: the state of the connection editor sheet (one ConnectionProfile being
// created or edited), every rule that decides which rows it shows with which texts, the pasted
// address, the tests (database, SSH tunnel, the chain of both) and the save sequence. QtCore only;
// the sheet's widgets read the row lists and forward input to the setters.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/test_state.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "ssh/agent/agent_keys.h"

namespace pelmar {
class OpenError;
class SSHManager;
class SSHMaster;
} // namespace pelmar

namespace pelmar::app {

class AppModel;

// The engine groups that decide the form's sections.
enum class EngineGroup { file, cloud, server };
EngineGroup engineGroup(DatabaseEngine engine);

// What the editor reaches out to; empty members mean the program's own.
struct ConnectionEditorServices {
    SSHManager *manager = nullptr;                          // SSHManager::shared()
    std::function<std::vector<AgentKeys::Key>()> agentKeys; // AgentKeys::list
    std::filesystem::path iconsFolder;                      // AppPaths::iconsFolder()
};

class ConnectionEditorModel : public QObject {
    Q_OBJECT
public:
    using OnSave = std::function<void(const ConnectionProfile &)>;
    using Services = ConnectionEditorServices;

    // One row of the form: `key` names the widget, the rest is what it shows.
    struct Row {
        Row(QString key, QString label = {}, QString placeholder = {}, QString text = {})
            : key(std::move(key)), label(std::move(label)), placeholder(std::move(placeholder)), text(std::move(text))
        {
        }
        QString key;
        QString label;
        QString placeholder;
        QString text; // shown text of path and summary rows
        bool enabled = true;
        QString disabledReason; // shown beside a row that cannot be used yet
        bool operator==(const Row &) const = default;
    };
    struct Section {
        QString key;
        QString header;
        std::vector<Row> rows;
        QStringList footer;
        bool operator==(const Section &) const = default;
    };
    struct Choice {
        Choice(QString title, std::optional<Uuid> tag, bool divider = false, bool enabled = true)
            : title(std::move(title)), tag(tag), divider(divider), enabled(enabled)
        {
        }
        QString title;
        std::optional<Uuid> tag;
        bool divider = false;
        bool enabled = true;
    };

    ConnectionEditorModel(AppModel &app, ConnectionProfile profile, bool isNew, bool external,
                          std::optional<std::string> password, OnSave onSave, Services services = {},
                          QObject *parent = nullptr);
    ~ConnectionEditorModel() override;

    // When the sheet comes on screen: whether a password is stored, the site login.
    void open();
    // The sheet goes away: running tests are cancelled and their results dropped.
    void close();

    AppModel &app() const { return m_app; }

    // State.
    const ConnectionProfile &profile() const { return m_profile; }
    // The URL field's example address, in the chosen engine's own form.
    static QString urlPlaceholder(DatabaseEngine engine);
    const QString &password() const { return m_password; }
    const QString &portText() const { return m_portText; }
    bool useSocket() const { return m_useSocket; }
    bool isDirect() const { return m_isDirect; }
    bool isNew() const { return m_isNew; }
    bool hasStoredPassword() const { return m_hasStoredPassword; }
    const TestState &test() const { return m_test; }
    const TestState &tunnelTest() const { return m_tunnelTest; }
    const TestState &sftpTest() const { return m_sftpTest; }
    const std::optional<DatabaseEngine> &testedEngine() const { return m_testedEngine; }
    const QString &urlText() const { return m_urlText; }
    const std::optional<QString> &urlProblem() const { return m_urlProblem; }
    const std::optional<SSHFileAccess> &siteAccess() const { return m_siteAccess; }
    const QString &sitePassword() const { return m_sitePassword; }
    const std::optional<std::string> &siteLocalFolder() const { return m_siteLocalFolder; }
    const QByteArray &pendingIcon() const { return m_pendingIcon; }
    bool removesIcon() const { return m_removesIcon; }
    bool showsCustomIcon() const;
    const std::optional<QString> &fileProblem() const { return m_fileProblem; }
    const std::optional<QString> &saveProblem() const { return m_saveProblem; }
    bool isSaving() const { return m_saving; }
    bool isFinished() const { return m_finished; }

    // The form, top to bottom.
    std::vector<Section> sections() const;
    // The row of `key` in the current form, when it is shown.
    std::optional<Row> row(const QString &key) const;

    // Derived texts and rules.
    QString suggestedName() const;
    bool isLocalChoice() const;
    bool isComplete() const;
    // A port outside 1-65535: the text that refuses it; absent otherwise.
    std::optional<QString> portProblem() const;
    ConnectionProfile normalizedProfile() const;
    std::optional<SSHHostProfile> sshHost() const;
    std::optional<SSHFileAccess> siteAccessForBrowsing() const;
    QString productionHelp() const;
    QString cloudAccessHelp() const;
    QStringList serverFooter() const;
    QStringList optionsFooter() const;
    QString siteFooter() const;
    QString databasePrompt() const;
    QString socketPlaceholder() const;
    QString portPlaceholder() const;
    int redisDatabaseIndex() const;
    bool keepsHistoryChoice() const { return m_profile.effectiveKeepsHistory(); }
    bool syncsWithICloudChoice() const;
    // The colour of the badge: the stored one when readable, else the engine's ("#RRGGBB").
    QString badgeColor() const;
    static QString engineColor(DatabaseEngine engine);
    // "~/…" for a path under the home folder.
    static QString shortenedPath(const std::string &path);

    // The tunnel choice.
    std::vector<Choice> sshChoices() const;
    std::optional<Uuid> sshSelection() const;
    void chooseSSH(const std::optional<Uuid> &tag);
    static const Uuid &newServerTag();
    // The server editor opened from the tunnel choice or "Modifica server" saved: a new server
    // becomes the choice; an edited one sends the database test back to idle.
    void serverSaved(const SSHHostProfile &saved, bool created);

    // The bar.
    QString testAllTitle() const;
    bool canTestAll() const;
    bool canTestDatabase() const;
    QString saveTitle() const { return m_isNew ? tr("Crea") : tr("Salva"); }
    bool canSave() const;
    // The engine a MySQL-family server answered as, when it is the other one of the family.
    std::optional<DatabaseEngine> detectedMismatch() const;
    QString mismatchText() const;
    QString useDetectedTitle() const;

    // The key menu: the agent's keys once asked.
    void loadAgentKeys();
    const std::vector<AgentKeys::Key> &agentKeys() const { return m_agentKeys; }
    bool agentKeysLoaded() const { return m_agentKeysLoaded; }

    // Editing (each keeps the reactions of the form: engine, host, server and site changes).
    void update(const std::function<void(ConnectionProfile &)> &change);
    void setName(const QString &name);
    void setEngine(DatabaseEngine engine);
    void setEnvironment(ConnectionEnvironment environment);
    void setHost(const QString &host);
    void setPortText(const QString &text);
    void setUseSocket(bool useSocket);
    void setSocketPath(const QString &path);
    void setUsername(const QString &username);
    void setDatabase(const QString &database);
    void setRedisDatabaseIndex(int index);
    void setAuthDatabase(const QString &database);
    void setPassword(const QString &password);
    void setSavesPassword(bool saves);
    void setTLS(TLSMode mode);
    void setCertificatePath(const std::optional<std::string> &path);
    void setKeyPath(const std::optional<std::string> &path);
    void setCAPath(const std::optional<std::string> &path);
    void setFilePath(const std::optional<std::string> &path);
    void setReadOnly(bool readOnly);
    // Whether the monitor checks this database; the monitor follows the saved library.
    void setMonitored(bool monitored);
    void setKeepsHistory(bool keeps);
    void setSyncsWithICloud(bool syncs);
    void setNotes(const QString &notes);
    void setBadgeColor(const QString &hex);
    // An icon already squared to 256 × 256, as PNG bytes.
    void setPendingIcon(const QByteArray &png);
    void resetAppearance();
    void setUrlText(const QString &text);
    void applyURL();
    // "Nuovo": SQLite gets an empty file (never over a file that holds data); DuckDB only the path.
    void createDatabaseFile(const std::string &path);

    // The site login.
    void setDedicatedSiteUser(bool on);
    void setSiteUsername(const QString &username);
    void setSiteIdentityFile(const std::optional<std::string> &key);
    void setSitePassword(const QString &password);
    void setSiteRemoteFolder(const QString &folder);
    void setSiteLocalFolder(const std::optional<std::string> &folder);

    // Tests and saving.
    void startTest();
    void testTunnel();
    // "Prova SFTP": the site access as it will be saved, logged in and its folder listed.
    void testSFTP();
    void testAll();
    void useDetectedEngine(DatabaseEngine engine);
    void save();

    // Where custom icons are kept.
    std::filesystem::path iconsFolder() const;

    // Texts of rows that wait for a part of the program not in this version.
    static QString unavailableText();
    // A failed test's text: a refused login or a server's refusal gets an Italian lead.
    static QString testFailureText(const OpenError &error);
    // The name of another library connection displayed as this one would be; none when unique.
    std::optional<QString> duplicateName() const;

signals:
    void changed();
    // Saved: the sheet closes.
    void finished();
    // "Nuovo server SSH" was chosen: the server editor opens for a new server.
    void newServerRequested();

private:
    struct DatabaseOutcome;
    void changeProfile(ConnectionProfile next);
    void setTest(TestState state) { m_test = std::move(state); }
    void clearStaleFailure();
    void dropRunningDatabaseTest();
    void startDatabaseTest(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host,
                           const std::optional<std::string> &password);
    void finishSave(ConnectionProfile profile, std::optional<std::string> writtenIcon);
    void applySiteAccess(ConnectionProfile &profile);
    std::vector<Row> generalRows() const;
    std::vector<Row> cloudRows() const;
    std::vector<Row> accessRows() const;
    std::vector<Row> serverRows() const;
    std::vector<Row> siteRows() const;
    std::vector<Row> optionRows() const;
    SSHManager &manager() const;

    AppModel &m_app;
    ConnectionProfile m_profile;
    // The record as it was when the editor opened: a save applies only what changed since.
    ConnectionProfile m_opened;
    const bool m_isNew;
    OnSave m_onSave;
    Services m_services;
    QString m_password;
    QString m_portText;
    bool m_useSocket = false;
    bool m_isDirect = false;
    bool m_hasStoredPassword = false;
    TestState m_test;
    TestState m_tunnelTest;
    TestState m_sftpTest;
    std::optional<DatabaseEngine> m_testedEngine;
    QString m_urlText;
    std::optional<QString> m_urlProblem;
    std::optional<SSHFileAccess> m_siteAccess;
    QString m_sitePassword;
    std::optional<std::string> m_siteLocalFolder;
    bool m_siteLoaded = false;
    QByteArray m_pendingIcon;
    bool m_removesIcon = false;
    // An icon file written by a save that did not complete: the next attempt uses it.
    std::optional<std::string> m_writtenIcon;
    std::optional<QString> m_fileProblem;
    std::optional<QString> m_saveProblem;
    // The duplicate name the last save warned about.
    std::optional<QString> m_warnedDuplicate;
    bool m_saving = false;
    bool m_finished = false;
    bool m_closed = false;
    std::vector<AgentKeys::Key> m_agentKeys;
    bool m_agentKeysLoaded = false;
    // One generation per test: a result whose generation is no longer current is dropped.
    int m_databaseGeneration = 0;
    int m_tunnelGeneration = 0;
    int m_sftpGeneration = 0;
    // The tests' own masters while they run: a test never logs in through the server's master.
    std::shared_ptr<SSHMaster> m_tunnelMaster;
    std::shared_ptr<SSHMaster> m_sftpMaster;
    // The site login offered to the askpass answers with the typed password, until the editor closes.
    std::optional<Uuid> m_offeredSite;
    int m_saveGeneration = 0;
    // "Prova tutto" runs the database test once the tunnel test passed.
    bool m_chainWaitsForTunnel = false;
};

} // namespace pelmar::app
