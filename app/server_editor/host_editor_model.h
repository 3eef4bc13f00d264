// HostEditorModel: the state of the SSH server editor sheet (a copy of one SSHHostProfile being
// created or edited), its rules and texts, its SFTP accesses with the passwords and computer folders
// typed for them, the connection test over ssh and the save sequence (library, secret store,
// folders, monitor). QtCore only; the sheet's widgets read it and forward input to its setters.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/kit/test_state.h"
#include "ssh/agent/agent_keys.h"
#include "core/library/ssh_host_profile.h"
#include "ssh/config/ssh_config_file.h"

namespace pelmar {
class SSHMaster;
}

namespace pelmar::app {

class AppModel;
class AskpassAnswers;

// What the editor reaches out to; empty members mean the program's own.
struct HostEditorServices {
    std::function<std::vector<AgentKeys::Key>()> agentKeys;          // AgentKeys::list
    std::function<std::vector<SSHConfigFile::Entry>()> configEntries; // entries of ~/.ssh/config
};

class HostEditorModel : public QObject {
    Q_OBJECT
public:
    enum class Mode { alias, manual };
    using OnSave = std::function<void(const SSHHostProfile &)>;
    using Services = HostEditorServices;

    // The access shown in the access editor, and whether it is a new one.
    struct EditingAccess {
        SSHFileAccess access;
        bool isNew = false;
    };
    // One choice of the alias picker: its title and the alias it stores ("" for "Scegli").
    struct AliasChoice {
        QString title;
        QString alias;
    };

    HostEditorModel(AppModel &app, SSHHostProfile host, bool isNew, OnSave onSave, Services services = {},
                    QObject *parent = nullptr);
    ~HostEditorModel() override;

    // The program's answers to ssh's questions, for the access editor's test.
    AskpassAnswers &askpassAnswers() const;

    // When the sheet comes on screen: the Host entries of the ssh configuration are read.
    void open();
    // The sheet goes away without a save: the typed password leaves the askpass answers, and a
    // test under way is stopped. Idempotent.
    void close();

    AppModel &app() const { return m_app; }

    // State.
    const SSHHostProfile &host() const { return m_host; }
    Mode mode() const { return m_mode; }
    const QString &portText() const { return m_portText; }
    const QString &password() const { return m_password; }
    const TestState &test() const { return m_test; }
    const std::vector<SSHConfigFile::Entry> &aliases() const { return m_aliases; }
    const std::map<Uuid, std::string> &accessPasswords() const { return m_accessPasswords; }
    const std::map<Uuid, std::optional<std::string>> &localFolders() const { return m_localFolders; }
    const std::set<Uuid> &originalAccessIDs() const { return m_originalAccessIDs; }
    const std::optional<EditingAccess> &editingAccess() const { return m_editingAccess; }
    bool isNew() const { return m_isNew; }
    bool isFinished() const { return m_finished; }
    const std::optional<QString> &saveProblem() const { return m_saveProblem; }
    // The settings key "monitorInterval" in seconds.
    std::int64_t monitorInterval() const;

    // Rules.
    // Manual mode: a host name that is not blank (spaces and tabs); alias mode: an alias chosen;
    // and no field refused by inputProblem().
    bool canSave() const;
    bool canTest() const { return canSave() && !m_test.isRunning(); }
    // The first value of the shown mode that ssh would read as an option or could not take as a
    // name (a leading "-", blanks, control or shell characters): its Italian text.
    std::optional<QString> inputProblem() const;
    // The record as a test uses it and a save stores it.
    SSHHostProfile builtHost() const;

    // Texts.
    QString title() const;
    QString saveTitle() const { return m_isNew ? tr("Crea") : tr("Salva"); }
    QString namePrompt() const;
    static QString hostPrompt();
    static QString userPrompt();
    QString keyText() const;
    static QString keyPlaceholder();
    QString jumpHostText() const;
    std::vector<AliasChoice> aliasChoices() const;
    // The index of the stored alias among aliasChoices(); absent when it is not offered.
    std::optional<int> aliasIndex() const;
    QString connectionFooter() const;
    static QString passwordFooter();
    QString optionsFooter() const;
    QString accessesFooter() const;
    static QString accessSubtitle(const SSHFileAccess &access);
    // ssh's output of the test command: its non-empty lines, last first, joined by " · ".
    static QString testResultText(std::string_view output);
    // Editing.
    void setName(const QString &name);
    void setEnvironment(ConnectionEnvironment environment);
    void setMode(Mode mode);
    void setHostname(const QString &hostname);
    void setPortText(const QString &text);
    void setUsername(const QString &username);
    void setIdentityFile(const std::optional<std::string> &key);
    void setJumpHostText(const QString &text);
    void setAlias(const QString &alias);
    void setPassword(const QString &password);
    void setSavesPassword(bool saves);
    void setMonitored(bool monitored);

    // The key menu: the agent's keys once asked.
    void loadAgentKeys();
    const std::vector<AgentKeys::Key> &agentKeys() const { return m_agentKeys; }
    bool agentKeysLoaded() const { return m_agentKeysLoaded; }

    // SFTP accesses.
    void addAccess();
    void editAccess(const Uuid &id);
    void removeAccess(const Uuid &id);
    // The access editor's result: the access replaces its namesake in place or goes last, a
    // password that is not empty and the folder (also none) are kept for the save.
    void saveAccess(const SSHFileAccess &access, const std::string &password,
                    const std::optional<std::string> &localFolder);
    // The access editor closed, whether it saved or not.
    void closeAccessEditor();
    // The computer folder the access editor starts with: the one typed in this sheet (also none),
    // else the one last used with the access.
    std::optional<std::string> startingLocalFolder(const Uuid &access) const;

    // The bar.
    void runTest();
    void save();

signals:
    void changed();
    // The access editor is to be shown (editingAccess() set).
    void accessEditorRequested();
    // Saved: the sheet closes.
    void finished();

private:
    void storePasswords(const SSHHostProfile &record) const;
    // After the record is saved: the secrets of removed accesses, and all of them when the
    // server keeps no password.
    void removeUnusedSecrets(const SSHHostProfile &record) const;
    // The copy the askpass answers match prompts against: the user ssh will log in as.
    SSHHostProfile promptProfile(const SSHHostProfile &record) const;

    AppModel &m_app;
    SSHHostProfile m_host;
    // The record as it was when the editor opened: a save applies only what changed since.
    SSHHostProfile m_opened;
    const bool m_isNew;
    OnSave m_onSave;
    Services m_services;
    Mode m_mode;
    QString m_portText;
    QString m_password;
    TestState m_test;
    std::vector<SSHConfigFile::Entry> m_aliases;
    std::optional<EditingAccess> m_editingAccess;
    std::map<Uuid, std::string> m_accessPasswords;
    std::map<Uuid, std::optional<std::string>> m_localFolders;
    std::set<Uuid> m_originalAccessIDs;
    std::vector<AgentKeys::Key> m_agentKeys;
    bool m_agentKeysLoaded = false;
    std::optional<QString> m_saveProblem;
    // The master of the test under way, stopped when the sheet goes away.
    std::shared_ptr<SSHMaster> m_testMaster;
    bool m_offered = false;
    bool m_finished = false;
    bool m_closed = false;
};

} // namespace pelmar::app
