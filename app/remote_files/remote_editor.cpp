// The editor of server files: the edit cache, opening, the watcher with its settle rule, sending
// with the server check, and the conflict's three answers.
#include "app/remote_files/remote_editor.h"

#include <QCryptographicHash>
#include <QFileSystemWatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"
#include "ssh/files/remote_files.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar::app {

namespace fs = std::filesystem;

namespace {

// A changed copy is sent once it has looked the same for this long (two looks apart).
constexpr qint64 settleMilliseconds = RemoteEditor::lookMilliseconds - 50;

// What a send, an opening or a download found on the worker thread.
struct Outcome {
    // When set, the callbacks read nothing else of the outcome.
    std::optional<QString> error;
    // The server's file is not the one last seen; nothing was sent.
    bool conflict = false;
    bool downloaded = false;
    // No session existed when the opening began. Only then may the callback add one.
    bool created = false;
    // The copy's stamp that later looks compare with: a different one means an edit.
    EditStamp local;
    // The server's stamp that the next send expects to find.
    EditStamp remote;
    // Digest of the bytes both sides hold after the transfer; when empty, a send goes by the stamp
    // alone.
    QByteArray digest;
};

// SHA-256 of a file's bytes; empty when it cannot be read.
QByteArray digestOf(const std::string &path)
{
    // Opened by its bytes: a name that is not UTF-8 would not survive a QString.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> chunk(1 << 16);
    // The last, short read sets the fail state but still delivers bytes, which gcount() tells.
    // With 100000 bytes the reads give 65536, then 34464, then 0, which ends the loop.
    while (file.read(chunk.data(), std::streamsize(chunk.size())) || file.gcount() > 0)
        hash.addData(QByteArrayView(chunk.data(), qsizetype(file.gcount())));
    // A read error midway gives no digest, rather than one of half the file.
    if (file.bad())
        return {};
    return hash.result();
}

// A copy in the edit cache is the user's alone and never runs: 0600 whatever the server's mode.
void makePrivateCopy(const fs::path &copy)
{
    (void)::chmod(copy.c_str(), 0600);
}

QString failureText(const SFTPError &error)
{
    return qText(errorMessage(error));
}

// The folder made (with its parents) and checked to be this user's own, 0700, and no link.
std::optional<QString> makePrivateFolder(const fs::path &root, const fs::path &folder)
{
    auto made = AppPaths::createFolder(folder);
    if (!made)
        return qText(errorMessage(made.error()));
    // Goes up from the copy's folder to the root, the root included, since an open folder above
    // would expose the ones below.
    for (fs::path step = folder;; step = step.parent_path()) {
        struct stat info {};
        // lstat does not follow links, so a link to a folder is refused here like a plain file or
        // another user's folder.
        if (::lstat(step.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
            return QObject::tr("La cartella delle modifiche «%1» non è una cartella tua.").arg(qText(step.string()));
        // Rights for group or others are taken away: 0755 & 077 is 055, so the folder is set to
        // 0700; with 0700 the result is 0 and nothing is done.
        if ((info.st_mode & 077) != 0 && ::chmod(step.c_str(), 0700) != 0)
            return QObject::tr("La cartella delle modifiche «%1» non è protetta.").arg(qText(step.string()));
        // The second test ends the walk at "/", whose parent is itself, should the root not lie
        // above the folder.
        if (step == root || step == step.parent_path())
            break;
    }
    return std::nullopt;
}

} // namespace

RemoteEditor::RemoteEditor(SettingsStore &settings, Uuid hostID, std::shared_ptr<RemoteFiles> files,
                           Services services, QObject *parent)
    : QObject(parent), m_settings(settings), m_hostID(hostID), m_files(std::move(files)),
      m_services(std::move(services)), m_alive(std::make_shared<bool>(true))
{
    m_root = m_services.cacheRoot ? *m_services.cacheRoot : defaultCacheRoot();
    m_timer = new QTimer(this);
    // The timer fires once; look() sets it again when its work is over.
    m_timer->setSingleShot(true);
    // The settle time is just 50 ms shorter than the time between looks. A coarse timer may fire
    // some percent early, and the second look could then come too soon to count.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &RemoteEditor::look);
    m_fsWatcher = new QFileSystemWatcher(this);
    // A save seen by inotify is looked at at once; the timer's looks stay, for what inotify
    // misses (a folder replaced, a watch lost by a rename) and to see the copy settle.
    auto changedNow = [this](const QString &) {
        // A notice that arrives after stopWatching() must not start the timer again.
        if (m_watching)
            scheduleLook(0);
    };
    connect(m_fsWatcher, &QFileSystemWatcher::fileChanged, this, changedNow);
    connect(m_fsWatcher, &QFileSystemWatcher::directoryChanged, this, changedNow);
}

// look() and checkLocalCopies() hold weak pointers to m_alive. They expire when it goes with the
// editor, and late callbacks then return without touching it.
RemoteEditor::~RemoteEditor()
{
    *m_alive = false;
}

// The pointer leads into m_sessions and is good until the list changes; callers that start a task
// or call upsert() copy the session first.
const EditSession *RemoteEditor::session(const std::string &remotePath) const
{
    for (const auto &session : m_sessions)
        if (session.remotePath == remotePath)
            return &session;
    return nullptr;
}

fs::path RemoteEditor::defaultCacheRoot()
{
    return AppPaths::cacheFolder() / "Modifiche";
}

std::string RemoteEditor::localName(const std::string &remotePath)
{
    // The name keeps its ending where it can, because the application is chosen by it.
    std::string name = SFTPPath::name(remotePath);
    // The server's name, never a path of this computer: no separators, no control characters,
    // never "." or "..".
    if (!SFTPPath::isSafeLocalName(name))
        return "file";
    // Control characters and backslashes become '_': "a\b.txt" is stored as "a_b.txt".
    for (char &c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\')
            c = '_';
    // The end is kept, as it holds the extension: of 250 bytes the first 50 go.
    if (name.size() > 200)
        name = name.substr(name.size() - 200);
    return name;
}

// The same host and server path give the same copy path on each opening. The digest gives every
// server path a folder of its own, so /a/index.php and /b/index.php do not meet, though both
// copies are called index.php.
fs::path RemoteEditor::cachePath(const std::string &remotePath) const
{
    const std::string id = m_hostID.text();
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(id + remotePath), QCryptographicHash::Sha256);
    // Six bytes of the digest, written as 12 hex digits.
    const std::string folder = digest.left(6).toHex().toStdString();
    return m_root / id.substr(0, 8) / folder / localName(remotePath);
}

// Modification time in nanoseconds and size: 5 s and 20 ns give 5000000020. A missing copy, or
// something that is not a regular file, gives an empty stamp, which the callers take as nothing to
// send.
EditStamp RemoteEditor::stamp(const std::string &localPath)
{
    struct stat info {};
    if (::stat(localPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    return {std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec, std::int64_t(info.st_size)};
}

// What the server does not tell stays empty. Server stamps are compared with server stamps and
// local ones with local ones, so the two clocks need not agree.
EditStamp RemoteEditor::stamp(const SFTPAttributes &attributes)
{
    EditStamp result;
    if (attributes.modificationTime)
        result.modified =
            std::chrono::duration_cast<std::chrono::nanoseconds>(attributes.modificationTime->time_since_epoch()).count();
    if (attributes.size)
        result.size = std::int64_t(*attributes.size);
    return result;
}

std::optional<EditorApp> RemoteEditor::preferredApp(const SettingsStore &settings)
{
    const auto path = settings.text("files.editorApp");
    if (!path || path->empty())
        return std::nullopt;
    // Nothing, too, when the stored path no longer leads to an application; editorApp() then goes
    // on to the desktop's choice.
    return EditorApps::fromPath(*path);
}

// Stores the path alone, and fromPath() reads the rest anew. No application removes the setting,
// which brings the desktop's choice back.
void RemoteEditor::setPreferredApp(SettingsStore &settings, const std::optional<EditorApp> &app)
{
    if (app)
        (void)settings.set("files.editorApp", Json(app->path));
    else
        (void)settings.remove("files.editorApp");
}

// The user's choice comes first, then the default for the file's type, then the one for plain
// text. It can still end with nothing, and launch() then leaves the choice to xdg-open.
std::optional<EditorApp> RemoteEditor::editorApp(const SettingsStore &settings, const std::string &file)
{
    if (auto preferred = preferredApp(settings))
        return preferred;
    if (auto chosen = EditorApps::defaultFor(file))
        return chosen;
    // Just a name to look up the plain text type; no such file is needed.
    return EditorApps::defaultFor("file.txt");
}

// Follows the layout of cachePath(): one folder per host, and in it one folder per copy, which is
// removed whole when old.
void RemoteEditor::purgeStaleCopies(const fs::path &root)
{
    const auto cutOff = fs::file_time_type::clock::now() - std::chrono::seconds(staleSeconds);
    std::error_code error;
    // A root that does not exist sets the error and the loop does not start.
    for (fs::directory_iterator host(root, error), end; !error && host != end; host.increment(error)) {
        std::error_code inner;
        // Links and plain files at the host level are left alone, so the purge does not walk out
        // of the cache through a link.
        if (fs::symlink_status(host->path(), inner).type() != fs::file_type::directory)
            continue;
        for (fs::directory_iterator copy(host->path(), inner); !inner && copy != end; copy.increment(inner)) {
            std::error_code dateError;
            // A link counts as new, so it is not removed and the date of its target is not read.
            const auto date = fs::symlink_status(copy->path(), dateError).type() == fs::file_type::symlink
                                  ? fs::file_time_type::clock::now()
                                  : fs::last_write_time(copy->path(), dateError);
            // A date that cannot be read keeps the copy.
            if (!dateError && date < cutOff) {
                // An error of its own: a folder that cannot be removed must not end the loops,
                // which stop on `error` and `inner`.
                std::error_code removeError;
                fs::remove_all(copy->path(), removeError);
            }
        }
    }
}

// Counts the tasks under way. Each begin() is matched by the end() that opens the task's callback,
// whether the task worked or failed.
void RemoteEditor::begin()
{
    ++m_operations;
}

void RemoteEditor::end()
{
    --m_operations;
    emit changed();
}

// Keeps one session per server path: a known one is replaced in its place, a new one goes to the
// end.
void RemoteEditor::upsert(const EditSession &session)
{
    for (auto &stored : m_sessions)
        if (stored.remotePath == session.remotePath) {
            stored = session;
            emit changed();
            return;
        }
    m_sessions.push_back(session);
    emit changed();
}

// Looks at the server file on a worker, downloads it when there is no session or when the server
// has a newer file and the copy no edit, then stores the session, watches the copy and starts the
// application.
void RemoteEditor::open(const FileItem &item, std::optional<EditorApp> app)
{
    const std::string path = item.path;
    std::optional<EditSession> existing;
    // A copy, because the worker runs while the list may change.
    if (const EditSession *found = session(path))
        existing = *found;
    const fs::path copy = existing ? fs::path(existing->localPath) : cachePath(path);
    const fs::path root = m_root;
    auto files = m_files;
    begin();
    runTask(
        this,
        [files, path, existing, copy, root]() {
            Outcome outcome;
            auto client = files->client();
            if (!client) {
                outcome.error = failureText(client.error());
                return outcome;
            }
            auto attributes = client.value()->stat(path);
            if (!attributes) {
                outcome.error = failureText(attributes.error());
                return outcome;
            }
            // Taken before the download: should the server file change during it, the next send
            // finds another stamp and asks, instead of overwriting that change.
            outcome.remote = stamp(attributes.value());
            if (existing) {
                // The copy is replaced only when the server changed and the copy holds no edit.
                if (outcome.remote == existing->remoteStamp || stamp(copy.string()) != existing->localStamp)
                    return outcome;
            } else if (auto problem = makePrivateFolder(root, copy.parent_path())) {
                // The copy's folders are checked before the first byte of the server's file is
                // written into them.
                outcome.error = problem;
                return outcome;
            }
            if (auto downloaded = client.value()->download(path, copy.string(), {}); !downloaded) {
                outcome.error = failureText(downloaded.error());
                return outcome;
            }
            makePrivateCopy(copy);
            outcome.digest = digestOf(copy.string());
            outcome.downloaded = true;
            outcome.created = !existing;
            // Taken after the download, so that the download itself does not pass for an edit.
            outcome.local = stamp(copy.string());
            return outcome;
        },
        [this, path, copy, app](Outcome outcome) {
            end();
            if (outcome.error) {
                emit errorText(*outcome.error);
                return;
            }
            EditSession current;
            // Looked up again: the session may have been closed or changed while the worker ran.
            if (const EditSession *found = session(path)) {
                current = *found;
            } else if (!outcome.created) {
                // Closed while it was looked at: nothing is opened again.
                return;
            } else {
                current.remotePath = path;
                current.localPath = copy.string();
            }
            // Without a download the stamps and the state stay, so an edit not yet sent still
            // counts as one.
            if (outcome.downloaded) {
                current.remoteStamp = outcome.remote;
                current.remoteDigest = outcome.digest;
                current.localStamp = outcome.local;
                current.state = EditState::opened;
            }
            // An application named for this opening wins and is remembered for the next; otherwise
            // the session's earlier one stays, and the setting or the desktop decides just the
            // first time.
            if (app)
                current.app = app;
            else if (!current.app)
                current.app = editorApp(m_settings, current.localPath);
            // Stored first, because startWatching() goes through m_sessions and would miss the new
            // copy.
            upsert(current);
            startWatching();
            launch(current);
        });
}

void RemoteEditor::launch(const EditSession &session)
{
    // The end of the program comes on a thread of its own: it is told here, on this thread, if
    // the editor is still there.
    const std::string remotePath = session.remotePath;
    const auto failed = [alive = QPointer<RemoteEditor>(this), remotePath](QString text) {
        // Posted to the application object, which is there even when the editor is gone; the
        // pointer to the editor is then tested on the main thread, where it cannot vanish between
        // the test and the use.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, remotePath, text] {
                if (!alive)
                    return;
                emit alive->errorText(text);
                alive->setFailed(remotePath, text);
            },
            Qt::QueuedConnection);
    };
    // No application: the desktop opens the file with its own choice.
    const EditorApp app = session.app ? *session.app : EditorApp{{}, tr("xdg-open"), {}, {"xdg-open", "%f"}};
    // An application that does not start is told at once; one that ends with an error later comes
    // through `failed`.
    if (auto problem = EditorApps::launch(app, session.localPath, failed))
        emit errorText(*problem);
}

// The session made here just carries the path and the application to launch(). It is not stored,
// so the file is edited in place, with no watch and no sending.
void RemoteEditor::openLocal(const std::string &path, std::optional<EditorApp> app)
{
    EditSession local;
    local.localPath = path;
    local.remotePath = path;
    local.app = app ? app : editorApp(m_settings, path);
    launch(local);
}

// The copy stays on disk until purgeStaleCopies() finds it old. A send under way goes on, but its
// callback finds no session to update.
void RemoteEditor::close(const std::string &remotePath)
{
    std::erase_if(m_sessions, [&](const EditSession &s) { return s.remotePath == remotePath; });
    m_settling.erase(remotePath);
    if (m_sessions.empty())
        stopWatching();
    emit changed();
}

void RemoteEditor::stop()
{
    m_sessions.clear();
    stopWatching();
    emit changed();
}

bool RemoteEditor::hasUnsentChanges(const std::string &remotePath) const
{
    const EditSession *found = session(remotePath);
    if (!found)
        return false;
    // The bytes on their way have not reached the server yet.
    if (found->state == EditState::uploading)
        return true;
    const EditStamp now = stamp(found->localPath);
    // A copy that is gone has nothing to send. A failed send or an open conflict still counts,
    // because localStamp moves on only after a transfer that worked.
    return now.modified && now != found->localStamp;
}

bool RemoteEditor::hasUnsentChanges() const
{
    for (const auto &s : m_sessions)
        if (hasUnsentChanges(s.remotePath))
            return true;
    return false;
}

// Called after each opening: the watches are completed for the sessions, but the timer is started
// just the first time.
void RemoteEditor::startWatching()
{
    for (const auto &s : m_sessions)
        watchCopy(s);
    if (m_watching)
        return;
    m_watching = true;
    scheduleLook(lookMilliseconds);
}

void RemoteEditor::stopWatching()
{
    m_watching = false;
    m_timer->stop();
    const QStringList watched = m_fsWatcher->files() + m_fsWatcher->directories();
    // Qt warns about an empty list. A look still running ends by itself, as it finds m_watching
    // false.
    if (!watched.isEmpty())
        m_fsWatcher->removePaths(watched);
}

void RemoteEditor::watchCopy(const EditSession &session)
{
    // The folder too: an application that saves by writing a new file and renaming it over the
    // copy replaces the watched file.
    const QString file = qText(session.localPath);
    const QString folder = qText(fs::path(session.localPath).parent_path().string());
    if (!m_fsWatcher->directories().contains(folder))
        m_fsWatcher->addPath(folder);
    // Between the two steps of a save by renaming the copy may be missing, and a missing file
    // cannot be watched. look() comes back here after each round and adds it then.
    if (!m_fsWatcher->files().contains(file) && fs::exists(session.localPath))
        m_fsWatcher->addPath(file);
}

void RemoteEditor::scheduleLook(int milliseconds)
{
    if (m_looking) {
        // During a look just a request for an immediate one is remembered; a later one is covered
        // by the look that follows anyway.
        m_lookAgain = m_lookAgain || milliseconds == 0;
        return;
    }
    // The earlier time wins: with 300 ms left, a request for 1000 changes nothing and one for 0
    // fires at once.
    if (!m_timer->isActive() || milliseconds < m_timer->remainingTime())
        m_timer->start(milliseconds);
}

void RemoteEditor::look()
{
    if (!m_watching || m_looking)
        return;
    // Stays set until the last send of this round has ended, so a long upload cannot be joined by
    // a second round.
    m_looking = true;
    std::weak_ptr<bool> alive = m_alive;
    checkLocalCopies([this, alive] {
        if (alive.expired())
            return;
        // Must be cleared before scheduleLook(), which would otherwise just note the request and
        // leave the timer still.
        m_looking = false;
        if (!m_watching)
            return;
        // A save by renaming replaces the file and ends its watch; here the new file gets one.
        for (const auto &s : m_sessions)
            watchCopy(s);
        const bool again = m_lookAgain;
        m_lookAgain = false;
        // Looks never overlap: the next one is timed from the end of this one.
        scheduleLook(again ? 0 : lookMilliseconds);
    });
}

// Sends the copies that have changed and then kept still. A copy with stamp A at the first look
// and B at the second waits; B again at the third sends it.
void RemoteEditor::checkLocalCopies(std::function<void()> done)
{
    std::vector<std::string> toSend;
    for (const auto &s : std::vector<EditSession>(m_sessions)) {
        // A conflict waits for the user's answer, so it is neither sent nor asked about again at
        // each look. A failed session is not skipped: its copy is tried again once it has settled
        // anew.
        if (s.state == EditState::uploading || s.state == EditState::conflict)
            continue;
        const EditStamp now = stamp(s.localPath);
        // Gone, or back to the stamp last agreed with the server: any waiting begun for it is
        // dropped.
        if (!now.modified || now == s.localStamp) {
            m_settling.erase(s.remotePath);
            continue;
        }
        auto found = m_settling.find(s.remotePath);
        if (found != m_settling.end() && found->second.stamp == now) {
            // The same changed stamp as a look at least one interval before: the save is over.
            if (found->second.since.elapsed() >= settleMilliseconds) {
                m_settling.erase(found);
                toSend.push_back(s.remotePath);
            }
            // Reached, too, when a notice from the watcher brought the look forward: the entry
            // keeps its clock and a later look decides.
            continue;
        }
        // First sight of this stamp, or the copy changed again since the last look: the waiting
        // starts over.
        Settling settling{now, {}};
        settling.since.start();
        m_settling[s.remotePath] = settling;
    }
    // The sends go one after the other; `done` runs after the last.
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    std::weak_ptr<bool> alive = m_alive;
    *next = [this, alive, toSend, next, done](std::size_t index) {
        if (alive.expired())
            return;
        // With two copies the calls run with index 0 and 1, and 2 ends the round.
        if (index >= toSend.size()) {
            if (done)
                done();
            *next = nullptr;
            return;
        }
        // The next copy follows whether this send worked or not, since upload() calls back in both
        // cases.
        upload(toSend[index], false, [next, index] {
            if (*next)
                (*next)(index + 1);
        });
    };
    (*next)(0);
}

// Changes state and text but not the stamps, so an edit in the copy still counts as unsent.
void RemoteEditor::setFailed(const std::string &remotePath, const QString &text)
{
    const EditSession *found = session(remotePath);
    if (!found)
        return;
    EditSession failed = *found;
    failed.state = EditState::failed;
    failed.failure = text;
    upsert(failed);
}

// Sends the copy after checking that the server file is still the one last seen; `force` skips
// that check and is the user's answer to overwrite.
void RemoteEditor::upload(const std::string &remotePath, bool force, std::function<void()> done)
{
    const EditSession *found = session(remotePath);
    if (!found) {
        // Called even without a session, as when it was closed while waiting its turn; otherwise
        // the round would not end and no further look would come.
        if (done)
            done();
        return;
    }
    EditSession sending = *found;
    // Makes checkLocalCopies() pass this copy over while it is being sent.
    sending.state = EditState::uploading;
    upsert(sending);
    auto files = m_files;
    begin();
    runTask(
        this,
        [files, sending, force]() {
            Outcome outcome;
            auto client = files->client();
            if (!client) {
                outcome.error = failureText(client.error());
                return outcome;
            }
            if (!force) {
                auto attributes = client.value()->stat(sending.remotePath);
                if (attributes) {
                    if (stamp(attributes.value()) != sending.remoteStamp) {
                        outcome.conflict = true;
                        return outcome;
                    }
                    // The same size and second may still be other bytes: the content decides.
                    if (!sending.remoteDigest.isEmpty() && sending.remoteStamp.size &&
                        *sending.remoteStamp.size <= std::int64_t(client.value()->limits.maxFileBytes)) {
                        // Reads the whole file into memory, hence the size limit above; for a
                        // larger one the stamp alone decides.
                        auto held = client.value()->readFile(sending.remotePath);
                        if (!held) {
                            outcome.error = failureText(held.error());
                            return outcome;
                        }
                        const QByteArray digest = QCryptographicHash::hash(
                            QByteArrayView(held.value().data(), qsizetype(held.value().size())),
                            QCryptographicHash::Sha256);
                        if (digest != sending.remoteDigest) {
                            outcome.conflict = true;
                            return outcome;
                        }
                    }
                } else if (attributes.error().statusCode() != noSuchFileStatus) {
                    // A file no longer on the server is no conflict, and the upload creates it
                    // again. With another error the check is impossible, so nothing is sent.
                    outcome.error = failureText(attributes.error());
                    return outcome;
                }
            }
            // Taken before the upload: a save made during it leaves a newer stamp than this one,
            // and a later look sends that too.
            outcome.local = stamp(sending.localPath);
            outcome.digest = digestOf(sending.localPath);
            // Written to a hidden sibling that then takes the file's place: a failed send leaves
            // the server file as it was.
            if (auto sent = client.value()->upload(sending.localPath, sending.remotePath, {}); !sent) {
                outcome.error = failureText(sent.error());
                return outcome;
            }
            // The upload gave the server file a new time. Without this stamp the next send would
            // take our own write for somebody else's change.
            auto attributes = client.value()->stat(sending.remotePath);
            if (!attributes) {
                outcome.error = failureText(attributes.error());
                return outcome;
            }
            outcome.remote = stamp(attributes.value());
            return outcome;
        },
        [this, remotePath, done](Outcome outcome) {
            end();
            // Closed during the send: nothing is stored, but `done` below still runs.
            const EditSession *current = session(remotePath);
            if (current) {
                EditSession next = *current;
                if (outcome.error) {
                    next.state = EditState::failed;
                    next.failure = *outcome.error;
                    upsert(next);
                } else if (outcome.conflict) {
                    next.state = EditState::conflict;
                    upsert(next);
                    // The question is answered before `done` runs, so in a round of several copies
                    // the next send waits for it.
                    resolveConflict(remotePath);
                } else {
                    next.remoteStamp = outcome.remote;
                    next.remoteDigest = outcome.digest;
                    next.localStamp = outcome.local;
                    next.state = EditState::saved;
                    next.savedAt = QDateTime::currentDateTime();
                    upsert(next);
                    // Names the folder, not the file, so that a listing of it can be read again.
                    emit uploaded(SFTPPath::parent(remotePath));
                }
            }
            if (done)
                done();
        });
}

QString RemoteEditor::conflictMessage(const std::string &remotePath)
{
    return tr("«%1» è cambiato sul server da quando l'hai aperto.").arg(qText(SFTPPath::name(remotePath)));
}

QString RemoteEditor::conflictInformativeText()
{
    return tr("Sovrascrivendo, le modifiche fatte sul server si perdono. Scaricando la versione del server, si perdono "
              "quelle fatte qui.");
}

void RemoteEditor::resolveConflict(const std::string &remotePath)
{
    // Nothing to ask about once the session is closed. Without a way to ask, or when the user
    // decides later, the session stays in conflict and is not sent.
    if (!session(remotePath))
        return;
    const EditConflictChoice choice = m_services.askConflict
                                          ? m_services.askConflict(conflictMessage(remotePath), conflictInformativeText())
                                          : EditConflictChoice::decideLater;
    // The chosen action runs after the question, on its own turn of the event loop.
    if (choice == EditConflictChoice::overwriteServer)
        QTimer::singleShot(0, this, [this, remotePath] { upload(remotePath, true); });
    else if (choice == EditConflictChoice::takeServer)
        QTimer::singleShot(0, this, [this, remotePath] { downloadServerVersion(remotePath); });
}

// Replaces the copy with the server's file, dropping the edits made here. Coming from a conflict,
// the state stays so during the download, and no look sends a copy half written.
void RemoteEditor::downloadServerVersion(const std::string &remotePath)
{
    const EditSession *found = session(remotePath);
    if (!found)
        return;
    const EditSession taking = *found;
    auto files = m_files;
    begin();
    runTask(
        this,
        [files, taking]() {
            Outcome outcome;
            auto client = files->client();
            if (!client) {
                outcome.error = failureText(client.error());
                return outcome;
            }
            if (auto downloaded = client.value()->download(taking.remotePath, taking.localPath, {}); !downloaded) {
                outcome.error = failureText(downloaded.error());
                return outcome;
            }
            makePrivateCopy(taking.localPath);
            outcome.digest = digestOf(taking.localPath);
            auto attributes = client.value()->stat(taking.remotePath);
            if (!attributes) {
                outcome.error = failureText(attributes.error());
                return outcome;
            }
            outcome.remote = stamp(attributes.value());
            // The new measure for edits: the downloaded copy counts as unchanged until the next
            // save.
            outcome.local = stamp(taking.localPath);
            return outcome;
        },
        [this, remotePath](Outcome outcome) {
            end();
            if (outcome.error) {
                // The stamps stay as they were, so the copy is still compared with the last good
                // transfer.
                setFailed(remotePath, *outcome.error);
                return;
            }
            const EditSession *current = session(remotePath);
            if (!current)
                return;
            EditSession next = *current;
            next.remoteStamp = outcome.remote;
            next.remoteDigest = outcome.digest;
            next.localStamp = outcome.local;
            // Ends the conflict, and the looks follow this copy again.
            next.state = EditState::opened;
            upsert(next);
        });
}

} // namespace pelmar::app
