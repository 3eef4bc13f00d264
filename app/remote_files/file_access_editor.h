// FileAccessEditor: the sheet that edits one SFTP access of a server (name, login user, key,
// password, the folder on the server and the one on this computer) and hands the result to its
// opener, which decides where it goes; the sheet itself writes nothing. FileAccessEditorModel holds
// its state and rules (QtCore only).
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/test_state.h"
#include "core/library/ssh_host_profile.h"
#include "ssh/agent/agent_keys.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmar {
class SSHManager;
class SSHMaster;
} // namespace pelmar

namespace pelmar::app {

class AskpassAnswers;
class InlineTestRow;
class KeyPickerMenu;
class PathRow;

class FileAccessEditorModel : public QObject {
    Q_OBJECT
public:
    // The trimmed access, the password as typed and the computer folder.
    using OnSave = std::function<void(const SSHFileAccess &, const std::string &, const std::optional<std::string> &)>;

    FileAccessEditorModel(SSHHostProfile host, SSHFileAccess access, std::optional<std::string> localFolder, bool isNew,
                          OnSave onSave, std::function<std::vector<AgentKeys::Key>()> agentKeys = {},
                          QObject *parent = nullptr, SSHManager *manager = nullptr);
    ~FileAccessEditorModel() override;

    const SSHHostProfile &host() const { return m_host; }
    const SSHFileAccess &access() const { return m_access; }
    const QString &password() const { return m_password; }
    const std::optional<std::string> &localFolder() const { return m_localFolder; }
    bool isNew() const { return m_isNew; }

    QString title() const;
    QString confirmTitle() const { return m_isNew ? tr("Aggiungi") : tr("Fatto"); }
    QString userPlaceholder() const;
    QString keyText() const;
    QString localFolderText() const;
    // Key and password belong to a login user of the access's own.
    bool hasOwnUser() const;
    // A login user that ssh would read as an option or could not take as a name.
    std::optional<QString> userProblem() const;
    // A folder on the server that SFTP could not be asked to open (control characters, too long).
    std::optional<QString> remoteFolderProblem() const;
    bool canConfirm() const { return !userProblem() && !remoteFolderProblem(); }

    void setName(const QString &name);
    void setUsername(const QString &username);
    void setIdentityFile(const std::optional<std::string> &key);
    void setPassword(const QString &password);
    void setRemoteFolder(const QString &folder);
    void setLocalFolder(const std::optional<std::string> &folder);

    // "Prova SFTP": the access as it stands, logged in on a master of the test's own and its folder
    // listed; with answers set, the password typed for a login of the access's own answers
    // OpenSSH's password prompt from memory (nothing reaches the secret store before the save).
    // Any edit of the access clears the outcome.
    const TestState &sftpTest() const { return m_sftpTest; }
    void testSFTP();
    // The program's answers to ssh's questions (they outlive the editor).
    void setAskpassAnswers(AskpassAnswers *answers) { m_answers = answers; }
    // The login the remote folder picker browses with, and where it starts.
    SSHHostProfile browsingHost() const { return m_host.forFileAccess(m_access.trimmed()); }
    std::optional<std::string> browsingStart() const { return m_access.remoteFolder; }

    void loadAgentKeys();
    const std::vector<AgentKeys::Key> &agentKeys() const { return m_agentKeys; }
    bool agentKeysLoaded() const { return m_agentKeysLoaded; }

    // Hands the result to the opener once.
    void confirm();

signals:
    void changed();
    // A field of the access itself changed (not the password or the computer folder).
    void accessEdited();
    void finished();

private:
    SSHHostProfile m_host;
    SSHFileAccess m_access;
    QString m_password;
    std::optional<std::string> m_localFolder;
    const bool m_isNew;
    OnSave m_onSave;
    std::function<std::vector<AgentKeys::Key>()> m_listAgentKeys;
    std::vector<AgentKeys::Key> m_agentKeys;
    bool m_agentKeysLoaded = false;
    bool m_confirmed = false;
    SSHManager *m_manager = nullptr;
    TestState m_sftpTest;
    int m_testGeneration = 0;
    AskpassAnswers *m_answers = nullptr; // the program's, which outlives every editor
    // The login offered to the answers with the typed password, until the editor goes.
    std::optional<Uuid> m_offered;
    std::shared_ptr<SSHMaster> m_testMaster;
};

class FileAccessEditor : public QDialog {
    Q_OBJECT
public:
    FileAccessEditor(std::unique_ptr<FileAccessEditorModel> model, QWidget *parent = nullptr);
    ~FileAccessEditor() override;

    FileAccessEditorModel &model() { return *m_model; }

private:
    void refresh();

    std::unique_ptr<FileAccessEditorModel> m_model;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_user = nullptr;
    PathRow *m_key = nullptr;
    KeyPickerMenu *m_keyChooser = nullptr;
    QLineEdit *m_password = nullptr;
    QLabel *m_userProblem = nullptr;
    QLineEdit *m_remoteFolder = nullptr;
    QLabel *m_remoteFolderProblem = nullptr;
    QPushButton *m_browse = nullptr;
    InlineTestRow *m_test = nullptr;
    PathRow *m_localFolder = nullptr;
    QPushButton *m_confirm = nullptr;
};

} // namespace pelmar::app
