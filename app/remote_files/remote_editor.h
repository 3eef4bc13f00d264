// RemoteEditor: editing a server's files in an application of the user's choice. A file is
// downloaded into a private edit cache, opened in the application, and every settled save of the
// copy is sent back, but only while the server file is still the one downloaded or last sent;
// otherwise the session is in conflict until the user chooses. One editor per file browser
// window; its sessions live as long as it does.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/remote_files/editor_apps.h"
#include "core/base/uuid.h"
#include "ssh/files/file_item.h"
#include "ssh/sftp/sftp_wire.h"

class QFileSystemWatcher;
class QTimer;

namespace pelmar {
class RemoteFiles;
class SettingsStore;
} // namespace pelmar

namespace pelmar::app {

// What tells a changed file: its modification time (nanoseconds) and its size; a missing value
// equals only a missing value.
struct EditStamp {
    std::optional<std::int64_t> modified;
    std::optional<std::int64_t> size;
    bool operator==(const EditStamp &) const = default;
};

enum class EditState { saved, failed, opened, uploading, conflict };

struct EditSession {
    std::string remotePath;
    std::string localPath;
    std::optional<EditorApp> app;
    EditStamp localStamp;
    EditStamp remoteStamp;
    // SHA-256 of what the server held when it was last downloaded or sent: a change that keeps the
    // size and the second is told by its content.
    QByteArray remoteDigest;
    EditState state = EditState::opened;
    QDateTime savedAt;
    QString failure;
};

enum class EditConflictChoice { overwriteServer, takeServer, decideLater };

class RemoteEditor : public QObject {
    Q_OBJECT
public:
    struct Services {
        // Where the copies go; by default the "Modifiche" folder of the cache folder.
        std::optional<std::filesystem::path> cacheRoot;
        // The modal question of a conflict, given the message and its informative text; without
        // it the choice is left for later.
        std::function<EditConflictChoice(const QString &, const QString &)> askConflict;
    };

    static constexpr int lookMilliseconds = 500;
    static constexpr std::int64_t staleSeconds = 604800;

    RemoteEditor(SettingsStore &settings, Uuid hostID, std::shared_ptr<RemoteFiles> files, Services services = {},
                 QObject *parent = nullptr);
    ~RemoteEditor() override;

    const std::vector<EditSession> &sessions() const { return m_sessions; }
    const EditSession *session(const std::string &remotePath) const;
    bool isWatching() const { return m_watching; }
    // Work of this editor under way (openings, sends, downloads).
    int operationsRunning() const { return m_operations; }

    // Downloads (or reuses) the copy, then opens it; `app` absent: the preferred application,
    // else the desktop's choice.
    void open(const FileItem &item, std::optional<EditorApp> app);
    // A file of this computer edited in place: no copy, no session.
    void openLocal(const std::string &path, std::optional<EditorApp> app);
    void close(const std::string &remotePath);
    void stop();
    // The copy holds edits not yet on the server (or being sent).
    bool hasUnsentChanges(const std::string &remotePath) const;
    bool hasUnsentChanges() const;

    // `done` runs when the send (and any conflict question) has ended.
    void upload(const std::string &remotePath, bool force, std::function<void()> done = {});
    void resolveConflict(const std::string &remotePath);
    void downloadServerVersion(const std::string &remotePath);
    // One look at every copy (the watcher's).
    void checkLocalCopies(std::function<void()> done = {});

    static std::optional<EditorApp> preferredApp(const SettingsStore &settings);
    static void setPreferredApp(SettingsStore &settings, const std::optional<EditorApp> &app);
    static std::optional<EditorApp> editorApp(const SettingsStore &settings, const std::string &file);

    static std::filesystem::path defaultCacheRoot();
    // Removes the copies' folders older than seven days; never fails.
    static void purgeStaleCopies(const std::filesystem::path &root);
    // The copy's place: <root>/<first 8 of the server id>/<12 hex of sha256(id + path)>/<name>.
    std::filesystem::path cachePath(const std::string &remotePath) const;
    // The last component of a server path as a safe local file name.
    static std::string localName(const std::string &remotePath);
    static EditStamp stamp(const std::string &localPath);
    static EditStamp stamp(const SFTPAttributes &attributes);

    static QString conflictMessage(const std::string &remotePath);
    static QString conflictInformativeText();

signals:
    void changed();
    // A failure without a session to show it (opening, starting the application).
    void errorText(const QString &text);
    // A send reached the server: the server folder of the file.
    void uploaded(const std::string &folder);

private:
    void upsert(const EditSession &session);
    void launch(const EditSession &session);
    void startWatching();
    void stopWatching();
    void scheduleLook(int milliseconds);
    void look();
    void watchCopy(const EditSession &session);
    void setFailed(const std::string &remotePath, const QString &text);
    void begin();
    void end();

    SettingsStore &m_settings;
    const Uuid m_hostID;
    std::shared_ptr<RemoteFiles> m_files;
    Services m_services;
    std::filesystem::path m_root;
    std::vector<EditSession> m_sessions;
    struct Settling {
        EditStamp stamp;
        QElapsedTimer since;
    };
    std::map<std::string, Settling> m_settling;
    QTimer *m_timer = nullptr;
    QFileSystemWatcher *m_fsWatcher = nullptr;
    bool m_watching = false;
    bool m_looking = false;
    bool m_lookAgain = false;
    int m_operations = 0;
    std::shared_ptr<bool> m_alive;
};

} // namespace pelmar::app
