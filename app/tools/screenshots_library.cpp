// The library's collections: a connection of every engine as cards and as a table, a server's
// section with its banner and SFTP tiles, the servers with their states, and the inspector on a
// connection, a login and a server whose connect failed.
#include <QApplication>
#include <QTemporaryDir>

#include "app/library/library_window.h"
#include "app/monitor/monitor_center.h"
#include "app/kit/app_model.h"
#include "app/shell/application_shell.h"
#include "app/tools/screenshot_scenes.h"
#include "core/library/library_store.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Stores a library of servers, logins and one connection per engine, and photographs the library
// window on different sections and selections. This struct carries the records that the scenes
// must find again after the filling. Each scene starts over with its own home folder, application
// model and shell, fills the library before launch, puts in the health states, then sets section
// and selection and saves. The model is shut down before its home folder disappears.
struct Fixture {
    SSHHostProfile web, unreachable, busy;
    SSHFileAccess deploy;
    Uuid throughServer;
};

// Saves the servers before the connections, because some connections refer to the web server and
// one of its logins by id. The random ids are handed back in the fixture, as they differ from one
// run to the next.
Fixture fillEveryEngine(LibraryStore &library)
{
    Fixture f;
    f.web.id = Uuid::random();
    f.web.name = "web-01";
    f.web.hostname = "web-01.example";
    f.web.username = "root";
    f.web.environment = ConnectionEnvironment::production;
    f.web.isMonitored = true;
    f.deploy.id = Uuid::random();
    f.deploy.name = "Sito";
    f.deploy.username = "deploy";
    f.deploy.remoteFolder = "/var/www/negozio";
    // Unlike the other two, this login has no name, so the pictures also cover that case.
    SSHFileAccess backup;
    backup.id = Uuid::random();
    backup.username = "backup";
    SSHFileAccess own;
    own.id = Uuid::random();
    own.name = "Amministrazione";
    own.username = " ";
    f.web.fileAccesses = {f.deploy, backup, own};
    library.saveHost(f.web);
    f.unreachable.id = Uuid::random();
    f.unreachable.name = "archivio";
    f.unreachable.hostname = "127.0.0.1";
    f.unreachable.port = 1; // nothing listens: the connect fails with ssh's message
    f.unreachable.username = "admin";
    library.saveHost(f.unreachable);
    f.busy.id = Uuid::random();
    f.busy.name = "cache-03";
    f.busy.hostname = "cache-03.example";
    f.busy.username = "ops";
    f.busy.isMonitored = true;
    library.saveHost(f.busy);

    // The counter spreads variety over the engines. Number 0 is a production favourite, 3 is
    // production, 4 is the one read-only connection, and 5 is a favourite in development.
    int n = 0;
    for (const DatabaseEngine engine : allDatabaseEngines) {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = std::string(displayName(engine)) + (n % 3 == 0 ? " produzione" : " sviluppo");
        profile.engine = engine;
        profile.environment = n % 3 == 0 ? ConnectionEnvironment::production : ConnectionEnvironment::development;
        profile.username = "app";
        profile.database = "negozio";
        profile.isFavorite = n % 5 == 0;
        profile.isReadOnly = n == 4;
        // File engines get a path and no host. Among the others, numbers 1, 5, 9 and so on are
        // local, and the rest get a name made from the number, such as db2.example.
        if (engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb)
            profile.filePath = "/home/utente/dati/negozio." + std::string(engine == DatabaseEngine::sqlite ? "db" : "duckdb");
        else if (n % 4 == 1)
            profile.host = "127.0.0.1";
        else
            profile.host = "db" + std::to_string(n) + ".example";
        // Comes after the host choice above because it replaces that host with the private address
        // used behind the web server.
        if (engine == DatabaseEngine::postgresql || engine == DatabaseEngine::mysql) {
            profile.sshHostID = f.web.id;
            profile.host = "10.0.0.5";
            // The PostgreSQL connection is the one the scenes select. It also has the login, the
            // notes and the monitoring, so the inspector has something to show in each part.
            if (engine == DatabaseEngine::postgresql) {
                profile.fileAccessID = f.deploy.id;
                profile.notes = "Il database del negozio online; i backup notturni girano alle 3.";
                profile.isMonitored = true;
                f.throughServer = profile.id;
            }
        }
        library.saveConnection(profile);
        ++n;
    }
    return f;
}

bool renderLibraryCollections(const QDir &folder, bool dark)
{
    // One picture each: the fields say what to show, and the loop below turns the numbers into a
    // section and a selection.
    struct Scene {
        const char *name;
        const char *viewMode;
        int section; // 0 all, 1 the server's section, 2 the servers
        int selected; // 0 the connection through the server, 1 its login, 2 the unreachable server, 3 two connections
    };
    const Scene scenes[] = {
        {"library-collection-grid", "grid", 0, 0},
        {"library-collection-table", "list", 0, 0},
        {"library-collection-host", "grid", 1, 1},
        {"library-collection-host-table", "list", 1, 0},
        {"library-collection-servers", "grid", 2, 2},
        {"library-collection-servers-table", "list", 2, 2},
        {"library-collection-several", "grid", 0, 3},
    };
    bool ok = true;
    for (const Scene &scene : scenes) {
        QTemporaryDir home;
        // Must be set before AppModel::standardFiles() is called, so that the model's files land
        // in this scene's folder.
        qputenv("PELMAR_HOME", home.path().toUtf8());
        // Secrets stay in memory, so the scene neither reads nor changes the system's keychain.
        AppModel model(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
        (void)model.settings().set("appearance", dark ? "dark" : "light");
        (void)model.settings().set("showMenuBarExtra", false);
        (void)model.settings().set("libraryViewMode", scene.viewMode);
        (void)model.settings().set("monitorNotifications", false);
        // Filled before the shell launches, so the window and the monitor start with the whole
        // library.
        const Fixture f = fillEveryEngine(model.library());
        ApplicationShell shell(model);
        shell.launch({});
        auto *library = static_cast<LibraryWindow *>(shell.windows().window(WindowKind::library));
        library->resize(1440, 900);
        // The states the monitor would hold, put in after its first pass over the fixture's
        // addresses (none of which answers): a server up, one under stress, the database up.
        using monitor::HealthState;
        const auto now = monitor::SampleClock::now();
        monitor::HealthSample up(monitor::MonitorTarget::host(f.web.id), now, HealthState::up);
        up.latencyMilliseconds = 12;
        monitor::HealthSample busy(monitor::MonitorTarget::host(f.busy.id), now, HealthState::degraded);
        busy.latencyMilliseconds = 840;
        busy.message = "Risposta lenta: 840 ms";
        monitor::HealthSample database(monitor::MonitorTarget::connection(f.throughServer), now, HealthState::up);
        database.latencyMilliseconds = 4;
        // Three is the number of records the fixture marks as monitored: web-01, cache-03 and the
        // PostgreSQL connection. Without this wait the first pass could finish later and overwrite
        // the states put in below.
        waitFor([&] { return model.monitor().health().size() >= 3; }, 15000);
        for (const auto &sample : {up, busy, database})
            model.monitor().notifyHealthChange(sample, HealthState::unknown);
        library->model().setSection(scene.section == 0   ? LibrarySection::of(LibrarySection::Kind::all)
                                    : scene.section == 1 ? LibrarySection::ofHost(f.web.id)
                                                         : LibrarySection::of(LibrarySection::Kind::servers));
        library->model().setShowsInspector(true);
        if (scene.selected == 2) {
            // The inspector needs a real failure to show, so the connect is tried here and the
            // picture waits for its message.
            model.refreshConnectedHosts(f.unreachable);
            waitFor([&] { return !model.connectError(f.unreachable.id).empty(); }, 15000);
        }
        // The second connection is taken by position; at() throws if the library holds fewer than
        // two.
        if (scene.selected == 3)
            library->model().setSelection({f.throughServer, model.library().connections().at(1).id});
        else
            library->model().setSelection({scene.selected == 0   ? f.throughServer
                                           : scene.selected == 1 ? f.deploy.id
                                                                 : f.unreachable.id});
        ok &= save(library, folder, QString::fromLatin1(scene.name), dark);
        (void)model.shutDown().waitForFinished();
    }
    return ok;
}

static SceneRegistration registration(renderLibraryCollections);

} // namespace
