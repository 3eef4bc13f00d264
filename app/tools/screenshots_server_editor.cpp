// The server editor's scenes: a new server typed by hand with an SFTP access, a refused jump host,
// a failed test and the access editor; the alias mode over a configuration's hosts; the import
// sheet with one host already saved, and empty.
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/remote_files/file_access_editor.h"
#include "app/server_editor/host_editor_sheet.h"
#include "app/server_editor/ssh_import_sheet.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Puts the server editor, its access editor and the import sheet into fixed states and saves a
// picture of each. The three sample entries below feed both the editor's alias list and the import
// sheet. One application model, on a temporary home with secrets kept in memory, serves three
// blocks in turn; each builds its sheets on it and drops them before the next starts. A failed
// save makes the final result false without stopping the later scenes.
std::vector<SSHConfigFile::Entry> configEntries()
{
    return {{"db", "10.0.0.5", "admin", 2222, std::nullopt},
            {"cache", std::nullopt, std::nullopt, std::nullopt, "bastion"},
            {"build", "build.internal", "ci", std::nullopt, std::nullopt}};
}

bool renderServerEditor(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    // Set before the model is built. The folder is declared before the model, so it is removed
    // only after the model is gone.
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    HostEditorServices services;
    services.configEntries = configEntries;
    // No agent keys, so the pictures do not vary with what the machine's agent holds.
    services.agentKeys = [] { return std::vector<AgentKeys::Key>(); };
    bool ok = true;
    {
        SSHHostProfile host;
        host.id = Uuid::random();
        host.hostname = "web01.example.com";
        host.username = "deploy";
        host.port = 2222;
        host.identityFile = "~/.ssh/id_ed25519";
        host.fileAccesses = {SSHFileAccess{Uuid::random(), "Sito", "www-data", {}, "/var/www/sito"},
                             SSHFileAccess{Uuid::random(), "", "", {}, {}}};
        HostEditorSheet sheet(std::make_unique<HostEditorModel>(app, host, true, nullptr, services));
        sheet.model().open();
        // The aliases may arrive after open() returns; configEntries() is never empty, so a filled
        // list marks their arrival.
        waitFor([&] { return !sheet.model().aliases().empty(); });
        ok &= save(&sheet, folder, QStringLiteral("server-editor-manual"), dark);
        // The leading dash would make ssh read this text as an option instead of a host name.
        sheet.model().setJumpHostText(QStringLiteral("-oProxyCommand=sh"));
        ok &= save(&sheet, folder, QStringLiteral("server-editor-refused"), dark);
        // Nothing listens on port 1: the test's failure as ssh tells it.
        sheet.model().setJumpHostText(QString());
        sheet.model().setHostname(QStringLiteral("127.0.0.1"));
        sheet.model().setPortText(QStringLiteral("1"));
        sheet.model().runTest();
        waitFor([&] { return !sheet.model().test().isRunning(); }, 30000);
        ok &= save(&sheet, folder, QStringLiteral("server-editor-test-failed"), dark);
        FileAccessEditor access(std::make_unique<FileAccessEditorModel>(
            sheet.model().builtHost(), host.fileAccesses[0], std::string("/home/anna/Progetti/sito"), false, nullptr,
            [] { return std::vector<AgentKeys::Key>(); }));
        ok &= save(&access, folder, QStringLiteral("server-editor-access"), dark);
    }
    {
        SSHHostProfile host;
        host.id = Uuid::random();
        // Matches the "db" sample entry; the host name stays unset because the alias stands for
        // it.
        host.configAlias = "db";
        host.environment = ConnectionEnvironment::production;
        host.isMonitored = true;
        HostEditorSheet sheet(std::make_unique<HostEditorModel>(app, host, false, nullptr, services));
        sheet.model().open();
        waitFor([&] { return !sheet.model().aliases().empty(); });
        ok &= save(&sheet, folder, QStringLiteral("server-editor-alias"), dark);
    }
    {
        SSHHostProfile saved;
        saved.id = Uuid::random();
        saved.configAlias = "cache";
        saved.hostname = "cache";
        // Saved before the sheet is built, so "cache" is already in the library when the entries
        // load, while "db" and "build" are not.
        app.library().saveHost(saved);
        SSHImportSheet sheet(app, configEntries);
        waitFor([&] { return sheet.model().isLoaded(); });
        ok &= save(&sheet, folder, QStringLiteral("server-editor-import"), dark);
        SSHImportSheet empty(app, [] { return std::vector<SSHConfigFile::Entry>(); });
        // Waits on isLoaded() because a list that stays empty could never signal its arrival by
        // its content.
        waitFor([&] { return empty.model().isLoaded(); });
        ok &= save(&empty, folder, QStringLiteral("server-editor-import-empty"), dark);
    }
    return ok;
}

static SceneRegistration registration(renderServerEditor);

} // namespace
