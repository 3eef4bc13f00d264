// The site access sheet, the new access sheet and the save of an access.
#include "app/files/site_access_sheet.h"

#include <algorithm>

#include "app/files/file_browser_model.h"
#include "app/remote_files/file_access_editor.h"
#include "app/kit/app_model.h"
#include "app/kit/askpass_answers.h"
#include "core/secrets/keychain.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

void saveFileAccess(AppModel &app, const SSHFileAccess &access, const std::string &password,
                    const std::optional<std::string> &localFolder, const Uuid &serverID)
{
    auto server = app.library().host(serverID);
    if (!server)
        return;
    const auto found = std::find_if(server->fileAccesses.begin(), server->fileAccesses.end(),
                                    [&](const SSHFileAccess &a) { return a.id == access.id; });
    if (found != server->fileAccesses.end())
        *found = access;
    else
        server->fileAccesses.push_back(access);
    app.library().saveHost(*server);
    if (server->savesPassword && !password.empty() && !access.trimmed().username.empty())
        (void)app.keychain().save(password, KeychainItem::sshPassword(access.id));
    FileBrowserModel::setDefaultLocalFolder(app.settings(), localFolder, access.id);
}

FileAccessEditor *siteAccessSheet(AppModel &app, const ConnectionProfile &connection, QWidget *parent)
{
    const auto server = app.library().host(connection.sshHostID);
    if (!server)
        return nullptr;
    SSHFileAccess access;
    bool isNew = true;
    if (auto existing = server->fileAccess(connection.fileAccessID)) {
        access = *existing;
        isNew = false;
    } else {
        access.id = Uuid::random();
        access.name = connection.displayName();
    }
    const Uuid serverID = server->id;
    const Uuid connectionID = connection.id;
    auto onSave = [&app, serverID, connectionID](const SSHFileAccess &saved, const std::string &password,
                                                  const std::optional<std::string> &folder) {
        app.library().batch([&] {
            saveFileAccess(app, saved, password, folder, serverID);
            if (auto stored = app.library().connection(connectionID); stored && stored->fileAccessID != saved.id) {
                stored->fileAccessID = saved.id;
                app.library().saveConnection(*stored);
            }
        });
    };
    const auto localFolder = isNew ? std::nullopt : FileBrowserModel::defaultLocalFolder(app.settings(), access.id);
    auto model = std::make_unique<FileAccessEditorModel>(*server, access, localFolder, isNew, std::move(onSave));
    model->setAskpassAnswers(&app.askpassAnswers());
    auto *dialog = new FileAccessEditor(std::move(model), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

FileAccessEditor *newSFTPAccessSheet(AppModel &app, const Uuid &serverID, QWidget *parent)
{
    const auto server = app.library().host(serverID);
    if (!server)
        return nullptr;
    SSHFileAccess access;
    access.id = Uuid::random();
    auto onSave = [&app, serverID](const SSHFileAccess &saved, const std::string &password,
                                   const std::optional<std::string> &folder) {
        saveFileAccess(app, saved, password, folder, serverID);
    };
    auto model = std::make_unique<FileAccessEditorModel>(*server, access, std::nullopt, true, std::move(onSave));
    model->setAskpassAnswers(&app.askpassAnswers());
    auto *dialog = new FileAccessEditor(std::move(model), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

} // namespace pelmar::app
