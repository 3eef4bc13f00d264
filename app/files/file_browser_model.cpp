/*
 * Turns what the user asks of a file window into work and brings the results back. Calls start on
 * the model's thread. Source work goes to runTask in two halves: the first holds copies and shared
 * pointers, not the model, and the second updates panes and notice, with begin() and end()
 * counting it. Copies between panes go through transfer(), the conflict questions and
 * continueTransfer() into the queue, whose reports return through the Relay to transferFinished().
 * start() comes once after construction; closeConnection() ends the work and runs at the latest
 * from the destructor.
 */
#include "app/files/file_browser_model.h"

#include <QMetaObject>
#include <QPointer>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "core/base/saturating.h"
#include "core/base/uuid.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"
#include "ssh/files/file_identity.h"
#include "ssh/files/local_files.h"
#include "ssh/files/place_within_side.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/sftp/sftp_open.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar::app {

namespace fs = std::filesystem;

namespace {

// In bytes, for all the files of one preview() call together. It is applied twice: to the sizes in
// the listing before anything starts, then to what is really written. A sum of exactly 200,000,000
// passes, one byte more is refused.
constexpr std::int64_t previewLimit = 200'000'000;

FileSide otherSide(FileSide side)
{
    return side == FileSide::remote ? FileSide::local : FileSide::remote;
}

SFTPTransferQueue::Conflict queueConflict(ConflictChoice choice)
{
    switch (choice) {
    case ConflictChoice::keepBoth: return SFTPTransferQueue::Conflict::keepBoth;
    case ConflictChoice::replaceIfNewer: return SFTPTransferQueue::Conflict::replaceIfNewer;
    case ConflictChoice::skip: return SFTPTransferQueue::Conflict::skip;
    // Not reached with `cancel` from this model: askConflicts() turns that answer into no policies
    // at all, and continueTransfer() then returns before any choice is converted.
    default: return SFTPTransferQueue::Conflict::replace;
    }
}

// The result of a piece of source work: the notice to show, if any.
using Outcome = std::optional<std::string>;

Outcome problem(const SFTPError &error)
{
    return errorMessage(error);
}

} // namespace

// Hands the queue's reports, which arrive on its runs' threads, to the model on its thread while
// the model lives: the model clears `model` under the lock before it goes.
struct FileBrowserModel::Relay {
    std::mutex mutex;
    FileBrowserModel *model = nullptr;

    template <typename Call> void post(Call call)
    {
        // Held until the call is queued, so the destructor, which takes the same lock, cannot
        // finish clearing the pointer while a queue thread is using it. The call itself runs later
        // from the event loop, outside this lock.
        std::lock_guard lock(mutex);
        if (!model)
            return;
        // Second guard, for the time between queuing and delivery: the model may be gone when the
        // event is handled, and then the call is dropped.
        QPointer<FileBrowserModel> target(model);
        QMetaObject::invokeMethod(
            model,
            [target, call = std::move(call)]() {
                if (target)
                    call(*target);
            },
            Qt::QueuedConnection);
    }
};

// The initialisers run in the order the members are declared in the class: m_fileHost is computed
// from m_host and m_access, so those two must stay declared before it.
FileBrowserModel::FileBrowserModel(SettingsStore &settings, SSHHostProfile host, std::optional<SSHFileAccess> access,
                                   Services services, QObject *parent)
    : QObject(parent), m_settings(settings), m_host(std::move(host)), m_access(std::move(access)),
      m_fileHost(m_host.forFileAccess(m_access)), m_services(std::move(services))
{
    m_infoShown = m_settings.boolean("files.infoShown").value_or(false);
    m_remoteFiles = m_services.remoteFiles ? m_services.remoteFiles
                                           : std::make_shared<RemoteFiles>(RemoteFiles::masterOpener(m_fileHost));
    const bool showHidden = m_settings.boolean("files.showHidden").value_or(false);
    m_remote = new FilePaneModel(FileSide::remote, m_remoteFiles, showHidden, this);
    m_local = new FilePaneModel(FileSide::local, std::make_shared<LocalFiles>(), showHidden, this);
    for (auto *pane : {m_remote, m_local})
        connect(pane, &FilePaneModel::changed, this, &FileBrowserModel::changed);

    auto connectQueue = m_services.queueConnect;
    if (!connectQueue) {
        // A copy, not a reference to the member: the queue is shared and can outlive this model,
        // and its connect function may be called from another thread.
        const SSHHostProfile fileHost = m_fileHost;
        connectQueue = [fileHost](SFTPCancellation *cancel) {
            return openSFTP(*SSHManager::shared().master(fileHost), cancel);
        };
    }
    m_queue = SFTPTransferQueue::create(std::move(connectQueue));
    // The cache is keyed by the server, not the access: one server file has one copy.
    m_editor = new RemoteEditor(m_settings, m_host.id, m_remoteFiles, m_services.editor, this);
    connect(m_editor, &RemoteEditor::errorText, this, [this](const QString &text) { setMessage(text); });
    connect(m_editor, &RemoteEditor::uploaded, this, [this](const std::string &folder) {
        if (folder == m_remote->path())
            m_remote->reload();
    });
    m_relay = std::make_shared<Relay>();
    m_relay->model = this;
    // Weak, because queue() hands out shared ownership of the queue: its callbacks may outlast the
    // model, and must then find nothing instead of keeping the relay alive.
    std::weak_ptr<Relay> relay = m_relay;
    m_queue->onFinished = [relay](const SFTPTransferQueue::Item &item) {
        if (auto alive = relay.lock())
            alive->post([item](FileBrowserModel &model) { model.transferFinished(item); });
    };
    m_queue->onChanged = [relay](const SFTPTransferQueue::Item &) {
        if (auto alive = relay.lock())
            alive->post([](FileBrowserModel &model) { emit model.queueChanged(); });
    };
}

FileBrowserModel::~FileBrowserModel()
{
    {
        // The relay is cut before the queue is closed below, so reports caused by the closing are
        // not posted to an object already being destroyed.
        std::lock_guard lock(m_relay->mutex);
        m_relay->model = nullptr;
    }
    closeConnection();
}

std::string FileBrowserModel::windowKey() const
{
    // This id names the window's remembered folders in the settings, so an SFTP access and its
    // server keep separate ones.
    return (m_access ? m_access->id : m_host.id).text();
}

std::optional<std::string> FileBrowserModel::defaultLocalFolder(const SettingsStore &settings, const Uuid &id)
{
    return settings.text("files." + id.text() + ".localDefault");
}

void FileBrowserModel::setDefaultLocalFolder(SettingsStore &settings, const std::optional<std::string> &folder,
                                             const Uuid &id)
{
    const std::string key = "files." + id.text() + ".localDefault";
    // No folder removes the key instead of storing an empty text: start() then finds no default
    // and falls back to the folder last shown.
    if (folder)
        (void)settings.set(key, Json(*folder));
    else
        (void)settings.remove(key);
}

void FileBrowserModel::start()
{
    // Later calls do nothing, so showing the window again neither moves the panes back to their
    // first folders nor repeats the purges.
    if (m_started)
        return;
    m_started = true;
    purgeStalePreviews();
    const auto editCache =
        m_services.editor.cacheRoot ? *m_services.editor.cacheRoot : RemoteEditor::defaultCacheRoot();
    runTask(
        this, [editCache] { RemoteEditor::purgeStaleCopies(editCache); }, [] {});
    // A folder fixed in the access wins over the remembered one. With neither, the pane receives
    // nothing and picks its own start.
    std::optional<std::string> remoteFolder;
    if (m_access && m_access->remoteFolder)
        remoteFolder = m_access->remoteFolder;
    else
        remoteFolder = m_settings.text("files." + windowKey() + ".remote");
    m_remote->start(remoteFolder);
    const Uuid key = m_access ? m_access->id : m_host.id;
    // The order differs in meaning from the remote side: the default chosen by the user comes
    // first, then the last folder shown, both under the same id as windowKey().
    auto localFolder = defaultLocalFolder(m_settings, key);
    if (!localFolder)
        localFolder = m_settings.text("files." + windowKey() + ".local");
    m_local->start(localFolder);
}

void FileBrowserModel::rememberFolders()
{
    // Called on every change of a pane: the file is written only when a folder changed.
    for (const auto &[pane, suffix] : {std::pair{m_remote, ".remote"}, std::pair{m_local, ".local"}}) {
        const std::string key = "files." + windowKey() + suffix;
        // An empty path is not stored, so a pane that has no folder yet does not wipe the one
        // remembered from an earlier run. A key not yet present compares as different and is
        // written.
        if (!pane->path().empty() && m_settings.text(key) != pane->path())
            (void)m_settings.set(key, Json(pane->path()));
    }
}

void FileBrowserModel::activate(FileSide side, bool focus)
{
    if (m_active != side) {
        m_active = side;
        emit changed();
    }
    // Outside the test above: a pane that is already active can still be asked to take the
    // keyboard focus.
    if (focus)
        pane(side).raiseFocusToken();
}

void FileBrowserModel::setPerformer(FileSide side, std::function<void(FileCommand)> performer)
{
    m_performers[side] = std::move(performer);
}

void FileBrowserModel::perform(FileCommand command)
{
    // The command goes to the active pane's performer. With none registered, or an empty one, it
    // is dropped without a notice.
    if (auto found = m_performers.find(m_active); found != m_performers.end() && found->second)
        found->second(command);
}

void FileBrowserModel::setShowHidden(bool show)
{
    (void)m_settings.set("files.showHidden", Json(show));
    m_remote->setShowHidden(show);
    m_local->setShowHidden(show);
}

void FileBrowserModel::setInfoShown(bool shown)
{
    m_infoShown = shown;
    (void)m_settings.set("files.infoShown", Json(shown));
    emit changed();
}

void FileBrowserModel::setSyncShown(bool shown)
{
    if (m_syncShown == shown)
        return;
    m_syncShown = shown;
    emit changed();
}

void FileBrowserModel::setGoToSide(std::optional<FileSide> side)
{
    if (m_goToSide == side)
        return;
    m_goToSide = side;
    emit changed();
}

void FileBrowserModel::setMessage(std::optional<QString> message)
{
    // An equal notice sends no signal. Handlers of `changed` can therefore set the same text again
    // without going round in a loop.
    if (m_message == message)
        return;
    m_message = std::move(message);
    emit changed();
}

std::function<void(std::optional<std::string>)> FileBrowserModel::noticeThenReload(FileSide side)
{
    // Runs as the second half of a task whose caller has already called begin(); the end() here is
    // its other half. The pane is listed again after a failure too, because part of the work may
    // have been done.
    return [this, side](std::optional<std::string> outcome) {
        // A success clears the notice of an earlier failure: it would read as this one's.
        setMessage(outcome ? std::optional<QString>(qText(*outcome)) : std::nullopt);
        pane(side).reload();
        end();
    };
}

void FileBrowserModel::begin()
{
    // Every begin() needs exactly one end(), on the failing paths too, or operationsRunning()
    // never returns to zero.
    ++m_operations;
}

void FileBrowserModel::end()
{
    --m_operations;
    emit operationEnded();
}

void FileBrowserModel::edit(const std::vector<FileItem> &items, FileSide side, std::optional<EditorApp> app)
{
    std::size_t kept = 0;
    for (const auto &item : items) {
        if (item.isDirectory)
            continue;
        // At most ten files are opened for one request, folders not counted. With 3 folders and 12
        // files selected, the first 10 files open and the loop stops at the eleventh.
        if (++kept > 10)
            break;
        if (side == FileSide::local)
            m_editor->openLocal(item.path, app);
        else
            m_editor->open(item, app);
    }
}

QString FileBrowserModel::tooLargeForPreviewText()
{
    return tr("Troppo grande per l'anteprima: copialo sul computer (Ctrl+→).");
}

QString FileBrowserModel::nestedText()
{
    return tr("Una cartella non si può copiare o spostare dentro sé stessa.");
}

QString FileBrowserModel::serverCopyText()
{
    return tr("Per duplicare sul server copia sul computer e poi di nuovo sul server.");
}

DeleteQuestion FileBrowserModel::deleteQuestion(const std::vector<FileItem> &items)
{
    DeleteQuestion question;
    question.message = items.size() == 1
                           ? tr("Eliminare «%1» dal server?").arg(qText(items.front().name))
                           : tr("Eliminare %1 elementi dal server?").arg(countText((long long)items.size()));
    question.informativeText =
        tr("Le cartelle vengono eliminate con tutto il contenuto. Non c'è un Cestino: non si può annullare.");
    return question;
}

QString FileBrowserModel::conflictMessage(const std::vector<std::string> &names, const std::string &folder)
{
    // Just the last component of the folder is shown: for "/srv/www/site" the question names
    // "site".
    const QString folderName = qText(SFTPPath::name(folder));
    if (names.size() == 1)
        return tr("«%1» esiste già in «%2».").arg(qText(names.front()), folderName);
    return tr("%1 elementi esistono già in «%2».").arg(countText((long long)names.size()), folderName);
}

std::string FileBrowserModel::previewFolder()
{
    const fs::path root =
        m_services.previewRoot ? fs::path(*m_services.previewRoot) : AppPaths::cacheFolder() / "Anteprime";
    // A folder of this user alone, 0700, never a shared temporary one: another user could read
    // the copies or plant a link where they go.
    auto prepared = AppPaths::prepareRuntimeFolder(root);
    // An empty text is this method's sign of failure. Callers must test for it before joining a
    // name to it.
    if (!prepared)
        return {};
    const fs::path folder = prepared.value() / Uuid::random().text().substr(0, 8);
    // mkdir fails when the name already exists, so a folder already there under the same eight
    // characters is refused instead of reused, and its contents are never mixed with these.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return {};
    // Remembered so that closeConnection() can delete it. A folder left by a run that ended early
    // is found later by purgeStalePreviews().
    m_previewFolders.push_back(folder.string());
    return folder.string();
}

void FileBrowserModel::purgeStalePreviews()
{
    const fs::path root =
        m_services.previewRoot ? fs::path(*m_services.previewRoot) : AppPaths::cacheFolder() / "Anteprime";
    runTask(
        this,
        [root] {
            // Copies of earlier runs older than a day; those of open windows are younger.
            std::error_code error;
            const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24);
            // The error-code forms do not throw: a root that does not exist yet gives an empty
            // loop, and an error while stepping ends it. Errors on a single entry go to statError,
            // so they do not stop the others.
            for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
                std::error_code statError;
                // symlink_status does not follow links, so a link to a directory is left alone.
                // The order of the tests counts: when last_write_time fails it returns the
                // earliest time, which is below the limit, and the final check of statError then
                // keeps that entry from being deleted.
                if (fs::symlink_status(it->path(), statError).type() == fs::file_type::directory &&
                    fs::last_write_time(it->path(), statError) < limit && !statError)
                    fs::remove_all(it->path(), statError);
            }
        },
        [] {});
}

void FileBrowserModel::preview(const std::vector<FileItem> &items, FileSide side,
                               std::function<void(std::vector<std::string>)> done)
{
    std::vector<FileItem> files;
    for (const auto &item : items)
        if (!item.isDirectory)
            files.push_back(item);
    // Files of this computer need no copy and are handed over by their own paths. Here `done` runs
    // before preview() returns, also with an empty list when just folders were selected; for
    // server files it runs later.
    if (files.empty() || side == FileSide::local) {
        std::vector<std::string> paths;
        for (const auto &file : files)
            paths.push_back(file.path);
        done(paths);
        return;
    }
    std::int64_t total = 0;
    // A missing or negative size counts as zero, and the sum saturates, so absurd sizes in a
    // listing cannot wrap it round to a small total that passes the limit.
    for (const auto &file : files)
        total = saturatingAdd(total, std::max<std::int64_t>(0, file.size.value_or(0)));
    if (total > previewLimit) {
        setMessage(tooLargeForPreviewText());
        done({});
        return;
    }
    // A failure here is not handled at once: the empty folder makes each file below fail with an
    // access error, which becomes the notice.
    const std::string folder = previewFolder();
    auto remoteFiles = m_remoteFiles;
    begin();
    runTask(
        this,
        [remoteFiles, folder, files]() {
            std::pair<std::vector<std::string>, std::optional<std::string>> result;
            // What the listing said is only a hint: the previews together never write more than
            // the limit, whatever the server sends.
            std::uint64_t room = std::uint64_t(previewLimit);
            // A file that fails does not stop the rest. The copies that succeeded are still handed
            // over, and the notice shows the last problem met.
            for (const auto &file : files) {
                // The name comes from the server: it must stay inside the preview folder.
                auto target = folder.empty() ? std::nullopt : SFTPPath::localPathUnder(folder, file.name);
                if (!target) {
                    result.second = errorMessage(SFTPError::localFile(EACCES, folder + "/" + file.name));
                    continue;
                }
                auto channel = remoteFiles->client();
                if (!channel) {
                    result.second = errorMessage(channel.error());
                    continue;
                }
                // The room left is passed as this download's limit. If the first file wrote
                // 150,000,000 bytes, the second may write 50,000,000, whatever size the listing
                // gave for it.
                if (auto copied = channel.value()->download(file.path, *target, {}, nullptr, room); !copied) {
                    result.second = errorMessage(copied.error());
                    continue;
                }
                struct stat written {};
                // Measured on disk after the copy. The min keeps the unsigned subtraction from
                // wrapping below zero to an enormous limit.
                if (::stat(target->c_str(), &written) == 0)
                    room -= std::min(room, std::uint64_t(written.st_size));
                result.first.push_back(*target);
            }
            return result;
        },
        [this, done](std::pair<std::vector<std::string>, std::optional<std::string>> result) {
            if (result.second)
                setMessage(qText(*result.second));
            done(result.first);
            end();
        });
}

std::vector<std::uint64_t>
FileBrowserModel::downloadForDrag(const std::vector<FileItem> &items,
                                  std::function<void(std::optional<std::vector<std::string>>)> done)
{
    struct Gathered {
        std::vector<std::string> paths;
        // Downloads still to end. The closures below share this record, and the one that brings
        // the count to zero calls `done`.
        std::size_t left = 0;
        // Set by one refused name or one failed download. The others still run to their end, but
        // `done` then receives nothing: a drag is handed over whole or not at all.
        bool failed = false;
        std::function<void(std::optional<std::vector<std::string>>)> done;
    };
    auto gathered = std::make_shared<Gathered>();
    gathered->done = std::move(done);
    std::vector<std::uint64_t> ids;
    const std::string folder = items.empty() ? std::string() : previewFolder();
    for (const auto &item : items) {
        const auto target = folder.empty() ? std::nullopt : SFTPPath::localPathUnder(folder, item.name);
        if (!target) {
            setMessage(tr("Il nome «%1» non si può usare.").arg(qText(item.name)));
            gathered->failed = true;
            continue;
        }
        ids.push_back(m_queue->enqueue(SFTPTransferQueue::Direction::download, item.path, *target,
                                       SFTPTransferQueue::Conflict::replace, false));
        gathered->paths.push_back(*target);
    }
    // With nothing queued, no transfer end will ever arrive, so `done` is answered here, before
    // the method returns.
    if (ids.empty()) {
        gathered->done(std::nullopt);
        return ids;
    }
    // Set before any end is registered, and from the ids, not the items: refused names have no
    // download to wait for.
    gathered->left = ids.size();
    // The ends arrive through this thread's event loop: none of them can come before this.
    for (const auto id : ids)
        whenTransferEnds(id, [gathered](bool ok) {
            gathered->failed = gathered->failed || !ok;
            if (--gathered->left == 0)
                gathered->done(gathered->failed ? std::nullopt : std::optional(gathered->paths));
        });
    emit queueChanged();
    return ids;
}

void FileBrowserModel::remove(const std::vector<FileItem> &items, FileSide side)
{
    if (items.empty())
        return;
    // The question is asked for the server side alone; a removal on this computer goes ahead
    // without one from here.
    if (side == FileSide::remote && !(m_services.confirmDelete && m_services.confirmDelete(deleteQuestion(items))))
        return;
    auto source = pane(side).sharedSource();
    begin();
    runTask(
        this,
        [source, items]() -> Outcome {
            // Stops at the first failure. Items before it are already gone and those after it are
            // untouched; the reload in noticeThenReload() shows which remain.
            for (const auto &item : items)
                if (auto removed = source->remove(item.path); !removed)
                    return problem(removed.error());
            return std::nullopt;
        },
        noticeThenReload(side));
}

void FileBrowserModel::newFolder(FileSide side)
{
    FilePaneModel &target = pane(side);
    if (target.path().empty())
        return;
    // The name is chosen among those the pane knows for its folder. When it knows none the set is
    // empty, and a refusal can come just from makeFolder below.
    const std::string name =
        uniqueName(tr("nuova cartella").toStdString(), target.names(target.path()).value_or(std::set<std::string>{}));
    const std::string path = SFTPPath::join(target.path(), name);
    auto source = target.sharedSource();
    begin();
    runTask(
        this,
        [source, path]() -> Outcome {
            if (auto made = source->makeFolder(path); !made)
                return problem(made.error());
            return std::nullopt;
        },
        [this, side, path](Outcome outcome) {
            FilePaneModel &target = pane(side);
            if (outcome) {
                setMessage(qText(*outcome));
            } else {
                setMessage(std::nullopt);
                target.pendingSelection = path;
                target.reload();
                target.pendingRename = path;
            }
            end();
        });
}

void FileBrowserModel::rename(const FileItem &item, const QString &newName, FileSide side)
{
    const std::string name = newName.trimmed().toStdString();
    // Blank, unchanged or containing a slash: nothing happens and no notice is shown. The slash
    // matters because the name is joined to the parent folder below and would turn a rename into a
    // move elsewhere.
    if (name.empty() || name == item.name || name.find('/') != std::string::npos)
        return;
    if (!isAcceptableItemName(name)) {
        setMessage(tr("Il nome «%1» non si può usare.").arg(qText(name)));
        return;
    }
    const std::string target = SFTPPath::join(SFTPPath::parent(item.path), name);
    auto source = pane(side).sharedSource();
    const std::string from = item.path;
    begin();
    runTask(
        this,
        [source, from, target, name]() -> std::pair<Outcome, bool> {
            // A failed check is reported as an error and stops here; it is not read as "the name
            // is free", since the move might then meet an existing item.
            auto present = source->exists(target);
            if (!present)
                return {problem(present.error()), false};
            if (present.value())
                return {"«" + name + "» esiste già.", false};
            if (auto moved = source->move(from, target); !moved)
                return {problem(moved.error()), false};
            return {std::nullopt, true};
        },
        [this, side, target](std::pair<Outcome, bool> outcome) {
            setMessage(outcome.first ? std::optional<QString>(qText(*outcome.first)) : std::nullopt);
            // After a move the old path no longer exists, so the pane is given the new one to
            // select. After a failure its selection is left as it was.
            if (outcome.second)
                pane(side).pendingSelection = target;
            pane(side).reload();
            end();
        });
}

void FileBrowserModel::transfer(const std::vector<FileItem> &items, FileSide from, std::optional<FileSide> to,
                                std::optional<std::string> into, bool move)
{
    const FileSide destinationSide = to.value_or(otherSide(from));
    const std::string folder = into.value_or(pane(destinationSide).path());
    std::vector<FileItem> remaining;
    // Items already in the destination folder of the same side are dropped, for a copy as well as
    // a move: "/home/a/x.txt" dropped on "/home/a" leaves nothing to do. Across sides equal paths
    // are different files and are kept.
    for (const auto &item : items)
        if (!(destinationSide == from && SFTPPath::parent(item.path) == folder))
            remaining.push_back(item);
    if (remaining.empty() || folder.empty())
        return;
    if (destinationSide == from) {
        for (const auto &item : remaining) {
            // The added slash limits the prefix test to whole components: moving "/srv/a" into
            // "/srv/a/b" is refused, into "/srv/ab" it is not.
            if (item.path == folder || folder.rfind(item.path + "/", 0) == 0) {
                setMessage(nestedText());
                return;
            }
        }
    }
    // All names are checked before any question is asked or any transfer queued, so one unusable
    // name refuses the whole request instead of leaving half of it running.
    for (const auto &item : remaining) {
        if (!isAcceptableItemName(item.name)) {
            setMessage(tr("Il nome «%1» non si può usare.").arg(qText(item.name)));
            return;
        }
    }
    // The names already in the destination: from the pane when it shows that folder, else a
    // listing. A listing that fails stops the operation: it never means "nothing there".
    FilePaneModel &destination = pane(destinationSide);
    if (const auto known = destination.names(folder)) {
        std::map<std::string, FileItem> existing;
        for (const auto &name : *known)
            if (const FileItem *listed = destination.listedItem(folder, name))
                existing.emplace(name, *listed);
        continueTransfer(std::move(remaining), from, destinationSide, folder, move, std::move(existing));
        return;
    }
    auto source = destination.sharedSource();
    begin();
    runTask(
        this, [source, folder]() { return source->list(folder); },
        [this, remaining, from, destinationSide, folder, move](Result<std::vector<FileItem>, SFTPError> listing) {
            if (!listing) {
                setMessage(qText(errorMessage(listing.error())));
            } else {
                std::map<std::string, FileItem> existing;
                for (auto &item : listing.value())
                    existing.emplace(item.name, item);
                // Called before end(), so the operation still counts as running while the conflict
                // questions are on screen.
                continueTransfer(remaining, from, destinationSide, folder, move, std::move(existing));
            }
            end();
        });
}

std::optional<FileBrowserModel::Policies> FileBrowserModel::askConflicts(const std::vector<std::string> &names,
                                                                         const std::string &folder)
{
    // An empty map and an absent one mean different things to the caller: empty is "no conflicts,
    // go on", absent is "cancelled, do nothing".
    Policies policies;
    if (names.empty())
        return policies;
    if (!m_services.askConflict)
        return std::nullopt;
    const QString informative = tr("Nelle cartelle vale per ogni file al loro interno.");
    // Several names: one question for all, unless the user asks to decide name by name.
    if (names.size() > 1) {
        const auto answer = m_services.askConflict({conflictMessage(names, folder), informative, true});
        if (answer.choice == ConflictChoice::cancel)
            return std::nullopt;
        if (answer.applyToAll) {
            for (const auto &name : names)
                policies[name] = answer.choice;
            return policies;
        }
    }
    // Also reached when the user declined one answer for all: the choice given with that first
    // question is discarded, and each name is asked again. Cancelling at any name gives up the
    // whole operation, answers already given included.
    for (const auto &name : names) {
        const auto answer = m_services.askConflict({conflictMessage({name}, folder), informative, false});
        if (answer.choice == ConflictChoice::cancel)
            return std::nullopt;
        policies[name] = answer.choice;
    }
    return policies;
}

void FileBrowserModel::continueTransfer(std::vector<FileItem> items, FileSide from, FileSide to, std::string folder,
                                        bool move, std::map<std::string, FileItem> existing)
{
    std::vector<std::string> conflicting;
    for (const auto &item : items)
        if (existing.count(item.name))
            conflicting.push_back(item.name);
    // Asked before anything is queued or placed, so a cancel leaves both sides as they were.
    auto policies = askConflicts(conflicting, folder);
    if (!policies)
        return;
    if (from == to) {
        transferWithinSide(std::move(items), from, folder, move, std::move(*policies), std::move(existing));
        return;
    }
    // Between the panes each item becomes a transfer of its own. A name refused for this computer
    // skips that item alone; the others are still queued.
    for (const auto &item : items) {
        std::string destination = SFTPPath::join(folder, item.name);
        if (to == FileSide::local) {
            // Every local target stays under its destination folder.
            auto checked = SFTPPath::localPathUnder(folder, item.name);
            if (!checked) {
                setMessage(tr("Il nome «%1» non si può usare.").arg(qText(item.name)));
                continue;
            }
            destination = *checked;
        }
        // An item without a policy had no conflict when the names were read, so `replace` is just
        // the default the queue needs.
        const auto policy = policies->count(item.name) ? policies->at(item.name) : ConflictChoice::replace;
        const auto id = m_queue->enqueue(from == FileSide::remote ? SFTPTransferQueue::Direction::download
                                                                  : SFTPTransferQueue::Direction::upload,
                                         item.path, destination, queueConflict(policy), move);
        // Recorded after enqueue returns, which is early enough: the finish report is posted to
        // this thread's event loop and cannot be handled before this method has returned.
        if (move)
            m_pendingMoves[id] = {from, item.path};
    }
    emit queueChanged();
}

void FileBrowserModel::transferWithinSide(std::vector<FileItem> items, FileSide side, std::string folder, bool move,
                                          Policies policies, std::map<std::string, FileItem> existing)
{
    if (!move && side == FileSide::remote) {
        // Nothing to do unless some item is not skipped.
        for (const auto &item : items) {
            // The notice about copying on the server appears if at least one item would really be
            // copied. When the user chose to skip every one, there is nothing to explain and the
            // method ends quietly.
            if (!(existing.count(item.name) && policies[item.name] == ConflictChoice::skip)) {
                setMessage(serverCopyText());
                return;
            }
        }
        return;
    }
    WithinSidePlan plan;
    plan.items = std::move(items);
    plan.folder = std::move(folder);
    plan.move = move;
    for (const auto &[name, choice] : policies)
        plan.policies[name] = queueConflict(choice);
    plan.existing = std::move(existing);
    auto source = pane(side).sharedSource();
    begin();
    runTask(
        this,
        [source, plan = std::move(plan), local = side == FileSide::local]() -> Outcome {
            const auto outcome = placeWithinSide(*source, local, plan);
            // A nested folder found while placing gives the same text as the earlier path test in
            // transfer(), which compares just the written paths.
            if (outcome.nested)
                return nestedText().toStdString();
            return outcome.problem;
        },
        noticeThenReload(side));
}

void FileBrowserModel::whenTransferEnds(std::uint64_t id, std::function<void(bool)> done)
{
    // One callback per id: a second registration replaces the first. Register before returning to
    // the event loop after enqueue, or the end may already have been handled and the callback
    // never runs.
    m_waiting[id] = std::move(done);
}

void FileBrowserModel::transferFinished(const SFTPTransferQueue::Item &item)
{
    using Kind = SFTPTransferQueue::State::Kind;
    if (auto found = m_waiting.find(item.id); found != m_waiting.end()) {
        // Taken out of the map before it is called: `done` may itself call whenTransferEnds(), and
        // the entry must not be found a second time.
        auto done = std::move(found->second);
        m_waiting.erase(found);
        if (done)
            done(item.state.kind == Kind::done);
    }
    if (auto found = m_pendingMoves.find(item.id); found != m_pendingMoves.end()) {
        // Read before the erase, which invalidates the iterator. The entry goes whatever the
        // outcome, so failed or cancelled moves do not stay in pendingMoves().
        const FileSide side = found->second.first;
        m_pendingMoves.erase(found);
        // The queue removed each source file once it was copied, and the folders left empty;
        // skipped files keep their source, so nothing more is deleted here.
        if (item.state.kind == Kind::done)
            pane(side).reload();
    }
    // A pane is listed again if it shows the folder the item landed in. A finished move between
    // the panes can thus refresh both: the source above, the destination here.
    const std::string parent = SFTPPath::parent(item.destination);
    switch (item.direction) {
    case SFTPTransferQueue::Direction::download:
        if (m_local->shows(parent))
            m_local->reload();
        break;
    case SFTPTransferQueue::Direction::upload:
        if (m_remote->shows(parent))
            m_remote->reload();
        break;
    case SFTPTransferQueue::Direction::sync:
        // A synchronisation can change both sides in many folders, so both panes are listed again
        // without comparing paths.
        m_remote->reload();
        m_local->reload();
        break;
    }
    emit queueChanged();
}

void FileBrowserModel::applyPermissions(const PermissionChange &change, const std::vector<FileItem> &items,
                                        FileSide side, std::function<void(std::optional<QString>)> done)
{
    begin();
    if (side == FileSide::local) {
        runTask(
            this, [change, items]() { return FilePermissions::applyOnComputer(change, items); },
            [this, done](Result<void, SFTPError> applied) {
                m_local->reload();
                done(applied ? std::nullopt : std::optional<QString>(qText(errorMessage(applied.error()))));
                end();
            });
        return;
    }
    CommandRunner primary = m_services.primaryLogin
                                ? *m_services.primaryLogin
                                : FilePermissions::masterRunner(SSHManager::shared().master(m_fileHost));
    std::optional<CommandRunner> fallback = m_services.fallbackLogin;
    // A second login is built here just when the caller supplied neither and the file login has
    // another id than the server. A supplied primary without a fallback stays alone, so no real
    // connection is brought in beside it.
    if (!fallback && !m_services.primaryLogin && !(m_fileHost.id == m_host.id))
        fallback = FilePermissions::masterRunner(SSHManager::shared().master(m_host));
    auto remoteFiles = m_remoteFiles;
    runTask(
        this,
        [change, items, remoteFiles, primary, fallback]() {
            return FilePermissions::applyOnServer(change, items, *remoteFiles, primary, fallback);
        },
        [this, done](Result<std::optional<std::string>, Error> applied) {
            m_remote->reload();
            if (!applied) {
                done(qText(errorMessage(applied.error())));
            } else {
                // Success may still carry a note, which becomes the notice, while `done` gets no
                // error. Without a note the notice already shown is left in place.
                if (applied.value())
                    setMessage(qText(*applied.value()));
                done(std::nullopt);
            }
            end();
        });
}

void FileBrowserModel::closeConnection()
{
    // The editor and the queue are stopped first, as both use connections to the server; the file
    // source is closed after them, and the preview copies are deleted last.
    m_editor->stop();
    m_queue->close();
    m_remoteFiles->close();
    std::error_code error;
    for (const auto &folder : m_previewFolders)
        fs::remove_all(folder, error);
    // Cleared so that a second call, such as the destructor's after an explicit close, has no
    // folders left to delete.
    m_previewFolders.clear();
}

} // namespace pelmar::app
