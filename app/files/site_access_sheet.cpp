// The site access sheet, the new access sheet and the save of an access.
#include "app/files/site_access_sheet.h"

#include <algorithm>

#include "app/files/file_browser_model.h"
#include "app/kit/app_model.h"
#include "app/kit/askpass_answers.h"
#include "app/kit/record_editors.h"
#include "app/remote_files/file_access_editor.h"
#include "core/library/record_edits.h"
#include "core/secrets/keychain.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

// Works on a copy of the server taken after the reload and writes it back whole with saveHost.
// Both sheets below save through here.
void saveFileAccess(AppModel &app, const std::optional<SSHFileAccess> &opened, const SSHFileAccess &access,
                    const std::string &password, const std::optional<std::string> &localFolder, const Uuid &serverID)
{
    LibraryStore &library = app.library();
    // A change of the file made outside is read first, so that this edit lands on it.
    library.reloadIfChangedOutside();
    auto server = library.host(serverID);
    if (!server)
        return;
    SSHFileAccess stored = access;
    bool overlapped = false;
    const auto found = std::find_if(server->fileAccesses.begin(), server->fileAccesses.end(),
                                    [&](const SSHFileAccess &a) { return a.id == access.id; });
    if (found != server->fileAccesses.end()) {
        // Another editor, the server's editor or sync may have changed the login meanwhile.
        if (opened)
            stored = SSHFileAccess::withEditsOnto(*opened, access, *found, &overlapped);
        *found = stored;
    } else {
        // An edited access that was removed from the server while its editor was open also ends
        // here, and is put back as edited.
        server->fileAccesses.push_back(stored);
    }
    // The issue is emptied before the save, so that one found right after it comes from this save.
    // The earlier one is remembered to be put back.
    const auto issueBefore = library.loadIssue();
    library.setLoadIssue(std::nullopt);
    library.saveHost(*server);
    // A failed save leaves its own issue standing and ends here, so no password or folder is
    // stored for an access that was not saved.
    if (library.loadIssue())
        return;
    // The overlap notice takes the place of an earlier issue; without an overlap the earlier one
    // returns.
    library.setLoadIssue(overlapped ? std::optional<std::string>(editsOverlapText(stored.displayName())) : issueBefore);
    // The secret store reports its own failures to the user (its queue's failure handler).
    if (server->savesPassword && !password.empty() && !stored.trimmed().username.empty())
        (void)app.keychain().save(password, KeychainItem::sshPassword(stored.id));
    FileBrowserModel::setDefaultLocalFolder(app.settings(), localFolder, stored.id);
}

FileAccessEditor *siteAccessSheet(AppModel &app, const ConnectionProfile &connection, QWidget *parent)
{
    const auto server = app.library().host(connection.sshHostID);
    if (!server)
        return nullptr;
    SSHFileAccess access;
    bool isNew = true;
    const auto opened = server->fileAccess(connection.fileAccessID);
    if (opened) {
        // An editor of this login already open (in another window) is the one to use.
        if (bringRecordEditorForward(app, opened->id))
            return nullptr;
        access = *opened;
        isNew = false;
    } else {
        access.id = Uuid::random();
        access.name = connection.displayName();
    }
    // The save gets ids rather than the records read here: server and connection are looked up
    // again at that moment, as they may have changed while the editor was open.
    const Uuid serverID = server->id;
    const Uuid connectionID = connection.id;
    // The captured opened access is the base that saveFileAccess compares the edits with; for a
    // new access it is empty and the fields are stored as given.
    auto onSave = [&app, serverID, connectionID, opened](const SSHFileAccess &saved, const std::string &password,
                                                         const std::optional<std::string> &folder) {
        app.library().batch([&] {
            saveFileAccess(app, opened, saved, password, folder, serverID);
            // A connection removed meanwhile is skipped, and one that already points at the access
            // is not saved again.
            if (auto stored = app.library().connection(connectionID); stored && stored->fileAccessID != saved.id) {
                stored->fileAccessID = saved.id;
                app.library().saveConnection(*stored);
            }
        });
    };
    // A new access has a fresh id, so there is no folder to look up under it.
    const auto localFolder = isNew ? std::nullopt : FileBrowserModel::defaultLocalFolder(app.settings(), access.id);
    auto model = std::make_unique<FileAccessEditorModel>(*server, access, localFolder, isNew, std::move(onSave));
    model->setAskpassAnswers(&app.askpassAnswers());
    auto *dialog = new FileAccessEditor(std::move(model), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Pairs with bringRecordEditorForward above. A new access is not marked: until it is saved, no
    // other editor can be opened on its id.
    if (!isNew)
        markRecordEditor(dialog, app, opened->id);
    return dialog;
}

FileAccessEditor *newSFTPAccessSheet(AppModel &app, const Uuid &serverID, QWidget *parent)
{
    const auto server = app.library().host(serverID);
    if (!server)
        return nullptr;
    SSHFileAccess access;
    // The id is fixed before editing, so that password and folder can be stored under it on
    // saving.
    access.id = Uuid::random();
    auto onSave = [&app, serverID](const SSHFileAccess &saved, const std::string &password,
                                   const std::optional<std::string> &folder) {
        saveFileAccess(app, std::nullopt, saved, password, folder, serverID);
    };
    auto model = std::make_unique<FileAccessEditorModel>(*server, access, std::nullopt, true, std::move(onSave));
    model->setAskpassAnswers(&app.askpassAnswers());
    auto *dialog = new FileAccessEditor(std::move(model), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

} // namespace pelmar::app
