// FileBrowserModel: one file browser window: the server pane and this computer's pane, the
// window's transfer queue, the active pane, the window's notice, the inspector flag and the
// remembered folders of each server or SFTP access; and the operations on selected items:
// preview, delete, new folder, rename, copy and move (between the panes through the queue,
// within one side directly) and permission changes. No operation fails to its caller: problems
// become the notice (`message`), except a permission change, whose error goes to its caller.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/files/file_command.h"
#include "app/files/file_pane_model.h"
#include "core/library/ssh_host_profile.h"
#include "ssh/files/file_permissions.h"
#include "ssh/transfer/transfer_queue.h"

namespace pelmar {
class RemoteFiles;
class SettingsStore;
} // namespace pelmar

namespace pelmar::app {

// What the user answers to an existing name in the destination.
enum class ConflictChoice { replace, keepBoth, replaceIfNewer, skip, cancel };

struct ConflictQuestion {
    QString message;
    QString informativeText;
    // Several names: the answer may be given once for all of them.
    bool offersApplyToAll = false;
};

struct ConflictAnswer {
    ConflictChoice choice = ConflictChoice::cancel;
    bool applyToAll = true;
};

struct DeleteQuestion {
    QString message;
    QString informativeText;
};

class FileBrowserModel : public QObject {
    Q_OBJECT
public:
    struct Services {
        // The server's file source; by default over the file login's control master.
        std::shared_ptr<RemoteFiles> remoteFiles;
        // The queue's own channel; by default through the same control master.
        SFTPTransferQueue::Connect queueConnect;
        // The logins that run permission commands; by default the file login's master and,
        // for an SFTP access with a user of its own, the server's own login.
        std::optional<CommandRunner> primaryLogin;
        std::optional<CommandRunner> fallbackLogin;
        // The modal questions; without them a delete is not done and a conflict cancels.
        std::function<bool(const DeleteQuestion &)> confirmDelete;
        std::function<ConflictAnswer(const ConflictQuestion &)> askConflict;
        // Where preview copies go (made private to this user); by default in the cache folder.
        std::optional<std::string> previewRoot;
    };

    FileBrowserModel(SettingsStore &settings, SSHHostProfile host, std::optional<SSHFileAccess> access,
                     Services services = {}, QObject *parent = nullptr);
    ~FileBrowserModel() override;

    const SSHHostProfile &host() const { return m_host; }
    const SSHHostProfile &fileHost() const { return m_fileHost; }
    const std::optional<SSHFileAccess> &access() const { return m_access; }
    FilePaneModel &remote() { return *m_remote; }
    FilePaneModel &local() { return *m_local; }
    FilePaneModel &pane(FileSide side) { return side == FileSide::remote ? *m_remote : *m_local; }
    RemoteFiles &remoteFiles() { return *m_remoteFiles; }
    const std::shared_ptr<SFTPTransferQueue> &queue() const { return m_queue; }
    FileSide active() const { return m_active; }
    const std::optional<QString> &message() const { return m_message; }
    bool infoShown() const { return m_infoShown; }
    bool syncShown() const { return m_syncShown; }
    const std::optional<FileSide> &goToSide() const { return m_goToSide; }
    const std::map<std::uint64_t, std::pair<FileSide, std::string>> &pendingMoves() const { return m_pendingMoves; }
    // Operations of this model still under way (listings, source work, questions).
    int operationsRunning() const { return m_operations; }

    // The window key: the access's id when there is one, else the server's.
    std::string windowKey() const;
    static std::optional<std::string> defaultLocalFolder(const SettingsStore &settings, const Uuid &id);
    static void setDefaultLocalFolder(SettingsStore &settings, const std::optional<std::string> &folder,
                                      const Uuid &id);

    void start();
    void rememberFolders();
    void activate(FileSide side, bool focus);
    void setPerformer(FileSide side, std::function<void(FileCommand)> performer);
    void perform(FileCommand command);
    void setShowHidden(bool show);
    void setInfoShown(bool shown);
    void setSyncShown(bool shown);
    void setGoToSide(std::optional<FileSide> side);
    void setMessage(std::optional<QString> message);

    // Local copies of the selected files for a preview, handed to `done` (none for folders).
    void preview(const std::vector<FileItem> &items, FileSide side, std::function<void(std::vector<std::string>)> done);
    // Local copies of server items for a drag out to another program: each item (a folder whole)
    // downloaded through the queue into a new private folder of the cache, where its name from
    // the server must stay. `done` gets their paths once every download has ended done, or
    // nothing. Answers the ids of the queued downloads (for Stop).
    std::vector<std::uint64_t> downloadForDrag(const std::vector<FileItem> &items,
                                               std::function<void(std::optional<std::vector<std::string>>)> done);
    // Editing with an application comes with the editor of server files.
    static bool canEdit() { return false; }
    static QString editUnavailableReason();
    // The folder synchronisation sheet comes with the remote files.
    static QString syncUnavailableReason();
    void remove(const std::vector<FileItem> &items, FileSide side);
    void newFolder(FileSide side);
    void rename(const FileItem &item, const QString &newName, FileSide side);
    // `to` absent: the other side; `into` absent: that pane's folder.
    void transfer(const std::vector<FileItem> &items, FileSide from, std::optional<FileSide> to,
                  std::optional<std::string> into, bool move);
    // `done` receives the error text, or nothing on success (a note then becomes the notice).
    void applyPermissions(const PermissionChange &change, const std::vector<FileItem> &items, FileSide side,
                          std::function<void(std::optional<QString>)> done);
    // `done` runs once when the transfer ends, with whether it ended done (file promises).
    void whenTransferEnds(std::uint64_t id, std::function<void(bool)> done);
    // Closes the queue (its transfers are cancelled) and every SFTP channel, one still being
    // opened included; removes this window's preview copies.
    void closeConnection();

    // Texts of the questions and notices.
    static DeleteQuestion deleteQuestion(const std::vector<FileItem> &items);
    static QString conflictMessage(const std::vector<std::string> &names, const std::string &folder);
    static QString tooLargeForPreviewText();
    static QString nestedText();
    static QString serverCopyText();

signals:
    void changed();
    void queueChanged();
    void operationEnded();

private:
    struct Relay;
    using Policies = std::map<std::string, ConflictChoice>;
    void transferFinished(const SFTPTransferQueue::Item &item);
    void continueTransfer(std::vector<FileItem> items, FileSide from, FileSide to, std::string folder, bool move,
                          std::map<std::string, FileItem> existing);
    std::optional<Policies> askConflicts(const std::vector<std::string> &names, const std::string &folder);
    void transferWithinSide(std::vector<FileItem> items, FileSide side, std::string folder, bool move,
                            Policies policies, std::map<std::string, FileItem> existing);
    void begin();
    void end();
    // The end of work on one side: its notice, if any, then that pane listed again.
    std::function<void(std::optional<std::string>)> noticeThenReload(FileSide side);
    std::string previewFolder();
    void purgeStalePreviews();

    SettingsStore &m_settings;
    const SSHHostProfile m_host;
    const std::optional<SSHFileAccess> m_access;
    const SSHHostProfile m_fileHost;
    Services m_services;
    std::shared_ptr<RemoteFiles> m_remoteFiles;
    FilePaneModel *m_remote = nullptr;
    FilePaneModel *m_local = nullptr;
    std::shared_ptr<SFTPTransferQueue> m_queue;
    std::shared_ptr<Relay> m_relay;
    FileSide m_active = FileSide::remote;
    std::optional<QString> m_message;
    bool m_infoShown = false;
    bool m_syncShown = false;
    std::optional<FileSide> m_goToSide;
    std::map<std::uint64_t, std::pair<FileSide, std::string>> m_pendingMoves;
    std::map<std::uint64_t, std::function<void(bool)>> m_waiting;
    std::map<FileSide, std::function<void(FileCommand)>> m_performers;
    bool m_started = false;
    int m_operations = 0;
    std::vector<std::string> m_previewFolders;
};

} // namespace pelmar::app
