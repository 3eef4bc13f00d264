// Renders the program's screens in their states, light and dark, into a folder of PNG files
// named <area>-<state>[-light].png. Runs on the offscreen platform with a private PELMAR_HOME.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <fstream>
#include <thread>

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QTemporaryFile>

#include "app/kit/system_dialogs.h"
#include "app/connection_editor/connection_editor_sheet.h"
#include "app/editor/completion_popup.h"
#include "app/editor/sql_editor_view.h"
#include "app/grid/data_grid_view.h"
#include "app/grid/json_text_view.h"
#include "app/grid/resizable_split.h"
#include "app/grid/result_grid_model.h"
#include "app/library/library_window.h"
#include "app/monitor/monitor_center.h"
#include "app/monitor/monitor_menu.h"
#include "app/library/tableplus_import_sheet.h"
#include "app/sharing/accept_share_sheet.h"
#include "app/sharing/import_share_sheet.h"
#include "app/sharing/received_shares_strip.h"
#include "app/sharing/share_sheet.h"
#include "app/sharing/shares_model.h"
#include "sync/shares/sealed_share_file.h"
#include "app/links/app_links.h"
#include "app/links/quick_connect_sheet.h"
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include "app/shell/required_update_view.h"
#include "app/kit/app_model.h"
#include "app/sync/cloud_sync_controller.h"
#include "app/shell/application_shell.h"
#include "app/kit/theme.h"
#include "app/workspace/connection_bar.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/workspace/connection_bar_model.h"
#include "app/workspace/write_guard_prompt.h"
#include "app/database_window/workspace_window.h"
#include "core/library/library_store.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "app/tools/screenshot_scenes.h"

namespace pelmar::screenshots {

SceneHome::SceneHome(const QString &folder) : m_previous(qgetenv("PELMAR_HOME"))
{
    qputenv("PELMAR_HOME", folder.toUtf8());
}

SceneHome::~SceneHome()
{
    qputenv("PELMAR_HOME", m_previous);
}

// Lets the event loop run until `ready` holds, for at most ten seconds.
void waitUntil(const std::function<bool()> &ready)
{
    QElapsedTimer clock;
    clock.start();
    while (!ready() && clock.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QWidget *window, const QDir &folder, const QString &name, bool dark)
{
    window->show();
    QElapsedTimer clock;
    clock.start();
    while (!(window->windowHandle() && window->windowHandle()->isExposed()) && clock.elapsed() < 2000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    QApplication::processEvents();
    return savePicture(window->grab(), folder, name, dark);
}

bool savePicture(const QPixmap &picture, const QDir &folder, const QString &name, bool dark)
{
    const QString file = folder.filePath(name + (dark ? QString() : QStringLiteral("-light")) + QStringLiteral(".png"));
    if (!picture.save(file)) {
        std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

std::optional<ConnectionProfile> sqliteShop(const QString &path, std::initializer_list<const char *> statements)
{
    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio";
    shop.engine = DatabaseEngine::sqlite;
    shop.filePath = path.toStdString();
    std::ofstream(*shop.filePath).flush();
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = shop.filePath;
    auto session = SQLiteSession::open(parameters);
    if (!session)
        return std::nullopt;
    for (const char *sql : statements)
        (void)(*session)->execute(sql, std::nullopt);
    (*session)->close();
    return shop;
}

std::shared_ptr<SQLSession> openShop(const ConnectionProfile &shop)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = shop.filePath;
    auto opened = SQLiteSession::open(parameters);
    if (!opened)
        return nullptr;
    return std::move(opened).value();
}

bool waitFor(const std::function<bool()> &condition, int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

std::vector<SceneRenderer> &registeredScenes()
{
    static std::vector<SceneRenderer> scenes;
    return scenes;
}

SceneRegistration::SceneRegistration(SceneRenderer render)
{
    registeredScenes().push_back(render);
}

} // namespace pelmar::screenshots

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

Keychain memoryKeychain()
{
    return Keychain(std::make_shared<InMemorySecretStore>());
}

void fillLibrary(LibraryStore &library)
{
    SSHHostProfile web;
    web.id = Uuid::random();
    web.name = "web-01";
    web.hostname = "web-01.example";
    web.username = "deploy";
    library.saveHost(web);
    const struct {
        const char *name;
        DatabaseEngine engine;
        const char *host;
        bool behindServer;
        bool favorite;
    } records[] = {
        {"Negozio", DatabaseEngine::postgresql, "127.0.0.1", false, true},
        {"Magazzino", DatabaseEngine::mysql, "127.0.0.1", false, false},
        {"Analisi vendite", DatabaseEngine::sqlite, "", false, false},
        {"Cache sessioni", DatabaseEngine::redis, "cache.example", false, false},
        {"Ordini (produzione)", DatabaseEngine::postgresql, "127.0.0.1", true, false},
    };
    for (const auto &r : records) {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = r.name;
        profile.engine = r.engine;
        profile.host = r.host;
        profile.username = r.engine == DatabaseEngine::sqlite ? "" : "app";
        profile.database = r.engine == DatabaseEngine::redis ? "" : "shop";
        if (r.engine == DatabaseEngine::sqlite)
            profile.filePath = "/home/utente/analisi.db";
        if (r.behindServer)
            profile.sshHostID = web.id;
        profile.isFavorite = r.favorite;
        library.saveConnection(profile);
    }
}

// One fresh model and shell per state, so that nothing of one state shows in the next.
bool renderStates(const QDir &folder, bool dark)
{
    struct State {
        const char *name;
        bool filled;
        std::optional<LibrarySection> section;
        const char *search;
    };
    const State states[] = {
        {"library-empty", false, LibrarySection::of(LibrarySection::Kind::thisMac), ""},
        {"library-all-empty", false, LibrarySection::of(LibrarySection::Kind::all), ""},
        {"library-filled", true, LibrarySection::of(LibrarySection::Kind::thisMac), ""},
        {"library-all", true, LibrarySection::of(LibrarySection::Kind::all), ""},
        {"library-favorites-empty", false, LibrarySection::of(LibrarySection::Kind::favorites), ""},
        {"library-servers", true, LibrarySection::of(LibrarySection::Kind::servers), ""},
        {"library-host", true, std::nullopt, ""},
        {"library-external", true, LibrarySection::ofEngine(DatabaseEngine::redis), ""},
        {"library-search-nomatch", true, LibrarySection::of(LibrarySection::Kind::all), "nessuno"},
    };
    bool ok = true;
    for (const State &state : states) {
        QTemporaryDir home;
        qputenv("PELMAR_HOME", home.path().toUtf8());
        AppModel model(AppModel::standardFiles(), memoryKeychain());
        (void)model.settings().set("appearance", dark ? "dark" : "light");
        (void)model.settings().set("showMenuBarExtra", false);
        if (state.filled)
            fillLibrary(model.library());
        ApplicationShell shell(model);
        shell.launch({});
        auto *library = static_cast<LibraryWindow *>(shell.windows().window(WindowKind::library));
        library->model().setSection(state.section ? *state.section
                                                  : LibrarySection::ofHost(model.library().hosts().front().id));
        library->model().setSearch(QString::fromUtf8(state.search));
        ok &= save(library, folder, QString::fromLatin1(state.name), dark);
        if (!state.filled && state.section == LibrarySection::of(LibrarySection::Kind::thisMac)) {
            for (const QString &tab : SettingsRouter::tabs()) {
                shell.openSettings(tab);
                QWidget *settings = shell.windows().window(WindowKind::settings);
                settings->resize(900, 720);
                ok &= save(settings, folder, tab == QLatin1String("about") ? QStringLiteral("shell-about")
                                                                            : QStringLiteral("settings-") + tab,
                           dark);
            }
        }
        (void)model.shutDown().waitForFinished();
    }
    // The General settings with sync on over a folder store, after its first exchange.
    {
        QTemporaryDir home;
        qputenv("PELMAR_HOME", home.path().toUtf8());
        AppModel model(AppModel::standardFiles(), memoryKeychain(), makeCloudSyncController);
        (void)model.settings().set("appearance", dark ? "dark" : "light");
        (void)model.settings().set("showMenuBarExtra", false);
        fillLibrary(model.library());
        const QString store = home.filePath(QStringLiteral("Nextcloud/Pelmar"));
        QDir().mkpath(store);
        (void)model.settings().set("cloudSyncLocation", "folder");
        (void)model.settings().set("cloudSyncFolder", store.toStdString());
        (void)model.settings().set("iCloudSync", true);
        ApplicationShell shell(model);
        shell.launch({});
        (void)waitFor([&] { return model.cloudSync() && model.cloudSync()->lastSync() && !model.cloudSync()->isSyncing(); },
                      15000);
        shell.openSettings(QStringLiteral("general"));
        QWidget *settings = shell.windows().window(WindowKind::settings);
        settings->resize(900, 860);
        ok &= save(settings, folder, QStringLiteral("settings-general-sync"), dark);
        (void)model.shutDown().waitForFinished();
    }
    // The merge window of a second computer that meets the store the first one filled: the
    // library of its own has another user on the server, a renamed connection and one of its own.
    {
        QTemporaryDir first;
        QTemporaryDir second;
        const QString store = first.filePath(QStringLiteral("Nextcloud/Pelmar"));
        QDir().mkpath(store);
        for (QTemporaryDir *home : {&first, &second}) {
            qputenv("PELMAR_HOME", home->path().toUtf8());
            AppModel model(AppModel::standardFiles(), memoryKeychain(), makeCloudSyncController);
            (void)model.settings().set("appearance", dark ? "dark" : "light");
            (void)model.settings().set("showMenuBarExtra", false);
            fillLibrary(model.library());
            if (home == &second) {
                SSHHostProfile server = model.library().hosts().front();
                server.username = "root";
                model.library().saveHost(server);
                for (ConnectionProfile connection : model.library().connections())
                    if (connection.name == "Cache sessioni") {
                        connection.name = "Cache delle sessioni";
                        connection.notes = "Sessioni del sito & dell'app";
                        connection.isReadOnly = true;
                        model.library().saveConnection(connection);
                    }
                ConnectionProfile own;
                own.id = Uuid::random();
                own.name = "Fatture";
                own.host = "billing.example";
                own.username = "contabile";
                own.database = "fatture";
                model.library().saveConnection(own);
            }
            (void)model.settings().set("cloudSyncLocation", "folder");
            (void)model.settings().set("cloudSyncFolder", store.toStdString());
            (void)model.settings().set("iCloudSync", true);
            ApplicationShell shell(model);
            shell.launch({});
            if (home == &first) {
                // Until every item reached the store: the first fetch ends before the first send.
                (void)waitFor([&] {
                    auto *sync = dynamic_cast<CloudSyncController *>(model.cloudSync());
                    if (!sync || !sync->isRunning() || sync->sync().ledger().entries().empty())
                        return false;
                    for (const auto &[name, entry] : sync->sync().ledger().entries())
                        if (!entry.systemFields)
                            return false;
                    return true;
                }, 15000);
            } else {
                (void)waitFor([&] { return shell.windows().window(WindowKind::syncMerge) != nullptr; }, 15000);
                if (QWidget *merge = shell.windows().window(WindowKind::syncMerge))
                    ok &= save(merge, folder, QStringLiteral("sync-merge"), dark);
                else
                    ok = false;
            }
            (void)model.shutDown().waitForFinished();
        }
    }
    // The table form of every connection, one of them selected for the inspector.
    {
        QTemporaryDir home;
        qputenv("PELMAR_HOME", home.path().toUtf8());
        AppModel model(AppModel::standardFiles(), memoryKeychain());
        (void)model.settings().set("appearance", dark ? "dark" : "light");
        (void)model.settings().set("showMenuBarExtra", false);
        (void)model.settings().set("libraryViewMode", "list");
        fillLibrary(model.library());
        ApplicationShell shell(model);
        shell.launch({});
        auto *library = static_cast<LibraryWindow *>(shell.windows().window(WindowKind::library));
        library->model().setSection(LibrarySection::of(LibrarySection::Kind::all));
        library->model().setShowsInspector(true);
        library->model().setSelection({model.library().connections().front().id});
        ok &= save(library, folder, QStringLiteral("library-table"), dark);
        (void)model.shutDown().waitForFinished();
    }
    return ok;
}

// The connection editor per engine group, with a failed and a passed test.
bool renderEditorStates(const QDir &folder, bool dark)
{
    struct State {
        const char *name;
        std::function<void(AppModel &, ConnectionEditorModel &)> fill;
        bool runsTest;
        const char *scrollTo;
    };
    const QString sqliteFile = QDir::temp().filePath(QStringLiteral("pelmar-screenshot-negozio.sqlite"));
    const auto setPort = [](ConnectionEditorModel &m, const char *port) { m.setPortText(QString::fromLatin1(port)); };
    const State states[] = {
        {"editor-postgresql-new", [](AppModel &, ConnectionEditorModel &) {}, false, nullptr},
        {"editor-postgresql-failed",
         [&](AppModel &, ConnectionEditorModel &m) {
             m.setName(QStringLiteral("Negozio"));
             m.setHost(QStringLiteral("127.0.0.1"));
             setPort(m, "1");
             m.setUsername(QStringLiteral("app"));
             m.setDatabase(QStringLiteral("negozio"));
             m.setPassword(QStringLiteral("segreta"));
         },
         true, "test.database"},
        {"editor-postgresql-port",
         [&](AppModel &, ConnectionEditorModel &m) {
             m.setHost(QStringLiteral("db.example.com"));
             setPort(m, "70000");
             m.setTLS(TLSMode::verifyFull);
             m.setCAPath(std::string("/etc/ssl/certs/negozio-ca.pem"));
         },
         false, "server.ca"},
        {"editor-url-problem",
         [](AppModel &, ConnectionEditorModel &m) {
             m.setUrlText(QStringLiteral("ftp://negozio.example.com"));
             m.applyURL();
         },
         false, nullptr},
        {"editor-sqlite-passed",
         [&](AppModel &, ConnectionEditorModel &m) {
             m.setEngine(DatabaseEngine::sqlite);
             m.setFilePath(sqliteFile.toStdString());
         },
         true, "test.database"},
        {"editor-redis-socket",
         [](AppModel &, ConnectionEditorModel &m) {
             m.setEngine(DatabaseEngine::redis);
             m.setUseSocket(true);
             m.setSocketPath(QStringLiteral("/run/redis/redis.sock"));
         },
         false, "server.socket"},
        {"editor-cloud-d1",
         [](AppModel &, ConnectionEditorModel &m) {
             m.setEngine(DatabaseEngine::d1);
             m.setHost(QStringLiteral("3f2a9c0d5e"));
             m.setEnvironment(ConnectionEnvironment::production);
         },
         false, "cloud.token"},
        {"editor-tunnel-site",
         [](AppModel &app, ConnectionEditorModel &m) {
             SSHHostProfile web;
             web.id = Uuid::random();
             web.name = "web-01";
             web.hostname = "web-01.example";
             web.username = "deploy";
             app.library().saveHost(web);
             m.chooseSSH(web.id);
             m.setDedicatedSiteUser(true);
             m.setSiteUsername(QStringLiteral("www-data"));
         },
         false, "site.localFolder"},
    };
    {
        QFile file(sqliteFile);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    bool ok = true;
    for (const State &state : states) {
        QTemporaryDir home;
        qputenv("PELMAR_HOME", home.path().toUtf8());
        AppModel app(AppModel::standardFiles(), memoryKeychain());
        (void)app.settings().set("appearance", dark ? "dark" : "light");
        applyAppearance(dark ? Appearance::dark : Appearance::light);
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.host = "";
        auto model = std::make_unique<ConnectionEditorModel>(app, profile, true, false, std::nullopt,
                                                             ConnectionEditorModel::OnSave());
        ConnectionEditorModel *editor = model.get();
        ConnectionEditorSheet sheet(std::move(model));
        sheet.show();
        state.fill(app, *editor);
        if (state.runsTest) {
            editor->startTest();
            QElapsedTimer clock;
            clock.start();
            while (editor->test().isRunning() && clock.elapsed() < 20000)
                QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        QApplication::processEvents();
        if (state.scrollTo)
            if (QWidget *row = sheet.rowWidget(QString::fromLatin1(state.scrollTo)))
                sheet.findChild<QScrollArea *>(QStringLiteral("editor.form"))->ensureWidgetVisible(row, 10, 60);
        ok &= save(&sheet, folder, QString::fromLatin1(state.name), dark);
        sheet.close();
    }
    QFile::remove(sqliteFile);
    return ok;
}

// A connector that answers after a pause with a fixed failure: the workspace's phases without a
// server.
OpenedConnection::Connect failingConnector(SessionError error, std::chrono::milliseconds pause)
{
    return [error, pause](const ConnectParameters &) -> SessionResult<std::shared_ptr<DatabaseSession>> {
        std::this_thread::sleep_for(pause);
        return unexpected(error);
    };
}

bool renderWorkspace(const QDir &folder, bool dark)
{
    bool ok = true;
    QTemporaryDir home;
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel model(AppModel::standardFiles(), memoryKeychain());
    (void)model.settings().set("appearance", dark ? "dark" : "light");
    applyAppearance(dark ? Appearance::dark : Appearance::light);

    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Ordini (produzione)";
    shop.engine = DatabaseEngine::postgresql;
    shop.host = "db.negozio.example";
    shop.username = "app";
    shop.database = "ordini";
    shop.sshHostID = Uuid::random(); // a server no longer in the library: no tunnel is set up
    model.library().saveConnection(shop);

    const auto window = [&](const ConnectionProfile &profile, OpenedConnection::Connect connect) {
        WorkspaceModel::Services services;
        services.opener.connect = std::move(connect);
        auto *w = new WorkspaceWindow(model, profile.id, [](WindowKind, const std::optional<Uuid> &) {}, services);
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->resize(1000, 640);
        return w;
    };
    const auto phaseShot = [&](const ConnectionProfile &profile, SessionError error, const char *name,
                               WorkspacePhase::Kind kind) {
        auto *w = window(profile, failingConnector(error, std::chrono::milliseconds(kind == WorkspacePhase::Kind::connecting ? 1500 : 0)));
        w->show();
        if (kind != WorkspacePhase::Kind::connecting)
            waitFor([&] { return w->model().phase().kind == kind; });
        ok &= save(w, folder, QString::fromLatin1(name), dark);
        w->close();
    };
    using K = WorkspacePhase::Kind;
    phaseShot(shop, SessionError(ConnectionError::timeout()), "workspace-connecting", K::connecting);
    phaseShot(shop, SessionError(ConnectionError::missingPassword()), "workspace-password", K::needsPassword);
    phaseShot(shop,
              SessionError(DatabaseError{"autenticazione con password fallita per l'utente \"app\"", "28P01"}),
              "workspace-password-refused", K::needsPassword);
    phaseShot(shop,
              SessionError(ConnectionError::network(
                  "Impossibile raggiungere db.negozio.example:5432: connessione rifiutata. Controlla l'indirizzo e "
                  "che il server sia in ascolto.")),
              "workspace-failed", K::failed);
    {
        auto *w = new WorkspaceWindow(model, Uuid::random(), [](WindowKind, const std::optional<Uuid> &) {});
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->resize(1000, 640);
        w->show();
        waitFor([&] { return w->model().phase().kind == K::failed; });
        ok &= save(w, folder, QStringLiteral("workspace-missing"), dark);
        w->close();
    }

    // Connected to a real SQLite file marked as production.
    ConnectionProfile file;
    file.id = Uuid::random();
    file.name = "Magazzino";
    file.engine = DatabaseEngine::sqlite;
    file.filePath = home.filePath(QStringLiteral("magazzino.db")).toStdString();
    file.environment = ConnectionEnvironment::production;
    std::ofstream(*file.filePath).flush();
    model.library().saveConnection(file);
    auto *connected = window(file, {});
    connected->show();
    waitFor([&] { return connected->model().latency().has_value(); });
    ok &= save(connected, folder, QStringLiteral("workspace-connected"), dark);
    if (ConnectionBar *bar = connected->bar()) {
        ConnectionBarModel::SQLState state;
        state.databases = {QStringLiteral("main"), QStringLiteral("archivio")};
        state.currentDatabase = QStringLiteral("main");
        state.selectedTabTitle = QStringLiteral("articoli");
        connected->barModel()->setSQLState(state);
        for (const int width : {760, 520, 400, 300, 200, 140}) {
            QWidget frame;
            frame.setAutoFillBackground(true);
            frame.resize(width + 16, 52);
            auto *copy = new ConnectionBar(*connected->barModel(), &frame);
            copy->setGeometry(8, 8, width, 36);
            ok &= save(&frame, folder, QStringLiteral("workspace-bar-%1").arg(width), dark);
        }
        (void)bar;
    }
    // The production lock question of a dangerous statement.
    if (WriteGuard *guard = connected->model().writeGuard()) {
        guard->check(QStringLiteral("DELETE FROM articoli"),
                     QStringLiteral("DELETE senza WHERE: cancella ogni riga della tabella."), [](bool) {});
        waitFor([&] { return connected->guardPrompt() && connected->guardPrompt()->dialog(); }, 2000);
        if (QDialog *dialog = connected->guardPrompt() ? connected->guardPrompt()->dialog() : nullptr) {
            dialog->adjustSize();
            ok &= save(dialog, folder, QStringLiteral("workspace-lock-prompt"), dark);
            dialog->reject();
        } else {
            std::fprintf(stderr, "screenshots: no lock prompt\n");
            ok = false;
        }
    }
    connected->close();
    waitFor([] { return false; }, 300);
    return ok;
}

// The required-update screen, with and without a download address.
bool renderRequiredUpdate(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    RequiredUpdate required;
    required.latestVersion = "0.2";
    required.latestBuild = 20;
    required.minimumBuild = 18;
    required.releases = {{"0.2", 20, true, "# Correzioni\n- Le modifiche alle righe non si perdono più dopo una riconnessione.\n- Connessioni TLS verificate anche con i certificati intermedi."},
                         {"0.1.9", 19, false, "Miglioramenti alla velocità della libreria."}};
    bool ok = true;
    for (const bool download : {true, false}) {
        if (download)
            required.download = "https://pelmar.app/scarica";
        else
            required.download.reset();
        RequiredUpdateView view(required, [] {});
        view.resize(720, 560);
        ok &= save(&view, folder, download ? QStringLiteral("update-required") : QStringLiteral("update-required-nodownload"), dark);
    }
    return ok;
}

// A result of every value kind: ids, names, long texts, NULLs, numbers, dates, flags, JSON, bytes.
QueryResult gridFixture()
{
    QueryResult result;
    result.columns = {{"id", "int4", true, {}, {}},         {"cliente", "text", false, {}, {}},
                      {"importo", "numeric", true, {}, {}}, {"creato", "timestamptz", false, {}, {}},
                      {"pagato", "bool", false, {}, {}},    {"dettagli", "jsonb", false, {}, {}},
                      {"firma", "bytea", false, {}, {}},    {"note", "text", false, {}, {}}};
    const char *names[] = {"Rossi Mario",  "Bianchi Anna", "Esposito Luca", "Ferrari Giulia",
                           "Romano Paolo", "Colombo Sara", "Ricci Marco",   "Marino Elena"};
    for (int i = 0; i < 40; ++i) {
        std::vector<DBValue> row = {
            DBValue::number(std::to_string(1001 + i)),
            DBValue::text(names[i % 8]),
            i % 7 == 3 ? DBValue::null()
                       : DBValue::number(std::to_string(19 + i * 37 % 500) + "." + std::to_string(10 + i % 90)),
            DBValue::temporal("2026-12-" + std::to_string(10 + i % 18) + " 09:" + std::to_string(10 + i) + ":00+01"),
            i % 5 == 2 ? DBValue::null() : DBValue::boolean(i % 2 == 0),
            DBValue::json("{\"righe\": " + std::to_string(1 + i % 4) + ", \"canale\": \"web\"}"),
            DBValue::bytes(std::string(20 + i, char(0xA0 + i))),
            i % 3 == 0   ? DBValue::text("Consegna al piano terra, citofonare due volte; il cliente chiede fattura "
                                           "elettronica con codice destinatario e PEC aggiornata\nsecondo rigo")
            : i % 3 == 1 ? DBValue::null()
                         : DBValue::text("—")};
        result.rows.push_back(row);
    }
    return result;
}

// Rows as a table tab marks them: one deleted, one new with unset columns, one with staged edits.
class MarkedRows : public ResultGridModel {
public:
    using ResultGridModel::ResultGridModel;
    bool isEditable() const override { return true; }
    bool isColumnEditable(int) const override { return true; }
    DBValue value(int row, int column) const override
    {
        if (row == 4 && column > 1)
            return DBValue::text("DEFAULT");
        if (row == 1 && (column == 1 || column == 2))
            return DBValue::text(column == 1 ? "Bianchi Anna Maria" : "61.00");
        return ResultGridModel::value(row, column);
    }
    const DBValue *shownValue(int row, int column) const override
    {
        return (row == 4 && column > 1) || (row == 1 && (column == 1 || column == 2))
                   ? nullptr
                   : ResultGridModel::shownValue(row, column);
    }
    GridCellState cellState(int row, int column) const override
    {
        if (row == 2)
            return GridCellState::deleted;
        if (row == 4)
            return GridCellState::inserted;
        return row == 1 && (column == 1 || column == 2) ? GridCellState::edited : GridCellState::unchanged;
    }
};

// The grid with its context menu drawn over it at `at`, the submenu "Copia come" open beside it.
bool saveWithMenu(DataGridView &grid, const GridMenu &entries, QPoint at, const QDir &folder, const QString &name,
                  bool dark)
{
    QApplication::processEvents();
    QPixmap shot = grid.grab();
    std::unique_ptr<QMenu> menu(grid.buildMenu(entries, &grid));
    menu->popup(grid.mapToGlobal(at));
    QApplication::processEvents();
    QPainter painter(&shot);
    const QPixmap menuShot = menu->grab();
    painter.drawPixmap(at, menuShot);
    if (QMenu *copyAs = menu->findChild<QMenu *>(QStringLiteral("grid.menu.copyAs"))) {
        const QRect item = menu->actionGeometry(copyAs->menuAction());
        copyAs->ensurePolished();
        copyAs->adjustSize();
        painter.drawPixmap(at + QPoint(menuShot.width() - 4, item.top()), copyAs->grab());
    }
    painter.end();
    return savePicture(shot, folder, name, dark);
}

bool renderGrid(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    bool ok = true;
    {
        ResultGridModel model(gridFixture());
        DataGridView grid;
        grid.setProvider(&model, &model);
        grid.resize(1100, 520);
        ok &= save(&grid, folder, QStringLiteral("grid-filled"), dark);
        grid.setValueColors(true);
        grid.setSelectedRows({2, 3, 4});
        model.setGridSort({"importo", false});
        grid.refresh();
        ok &= save(&grid, folder, QStringLiteral("grid-selection-sorted"), dark);
        grid.setDensity(0);
        ok &= save(&grid, folder, QStringLiteral("grid-compact"), dark);
        grid.setDensity(1);
        grid.setSelectedRows({});
        ok &= saveWithMenu(grid, grid.menuFor(3, 1), QPoint(230, 150), folder, QStringLiteral("grid-menu"), dark);
    }
    {
        QueryResult empty = gridFixture();
        empty.rows = ResultRows();
        ResultGridModel model(std::move(empty));
        DataGridView grid;
        grid.setProvider(&model, &model);
        grid.resize(900, 300);
        ok &= save(&grid, folder, QStringLiteral("grid-empty"), dark);
    }
    {
        MarkedRows model(gridFixture());
        DataGridView grid;
        grid.setProvider(&model, &model);
        grid.resize(1100, 300);
        ok &= save(&grid, folder, QStringLiteral("grid-edit-marks"), dark);
    }
    {
        EmptyGridBackground background;
        background.resize(900, 300);
        ok &= save(&background, folder, QStringLiteral("grid-empty-background"), dark);
    }
    {
        JsonTextView json;
        json.setJsonText(QStringLiteral("{\n  \"_id\": ObjectId(\"64b7f0c2e1a4\"),\n  \"cliente\": \"Rossi Mario\",\n"
                                        "  \"importo\": 1234567890123456789,\n  \"pagato\": true,\n  \"data\": "
                                        "ISODate(\"2026-12-17T09:30:00Z\"),\n  \"filtro\": { \"$gt\": 10 },\n"
                                        "  // nota\n  \"sito\": \"https://pelmar.app\"\n}"));
        json.resize(560, 300);
        ok &= save(&json, folder, QStringLiteral("grid-json-view"), dark);
    }
    {
        ResultGridModel model(gridFixture());
        auto *grid = new DataGridView;
        grid->setProvider(&model, &model);
        auto *json = new JsonTextView;
        json->setJsonText(QStringLiteral("{\"righe\": 2, \"canale\": \"web\"}"));
        ResizableSplit split(Qt::Vertical, grid, json, 90, 90);
        split.setFraction(0.65);
        split.resize(900, 520);
        ok &= save(&split, folder, QStringLiteral("grid-split"), dark);
    }
    return ok;
}

const char *sampleSQL(SQLFlavor flavor)
{
    switch (flavor) {
    case SQLFlavor::postgresql:
        return "-- Clienti attivi con l'ultimo ordine\n"
               "WITH recenti AS (\n"
               "    SELECT cliente_id, max(creato_il) AS ultimo\n"
               "    FROM ordini\n"
               "    WHERE totale > 10.50\n"
               "    GROUP BY cliente_id\n"
               ")\n"
               "SELECT c.id, c.\"Nome completo\", r.ultimo, 'attivo' AS stato\n"
               "FROM clienti c\n"
               "JOIN recenti r ON r.cliente_id = c.id\n"
               "ORDER BY r.ultimo DESC\n"
               "LIMIT 50;\n"
               "\n"
               "CREATE FUNCTION somma(a int, b int) RETURNS int AS $corpo$\n"
               "    SELECT a + b;\n"
               "$corpo$ LANGUAGE sql;\n"
               "/* fine dello script */\n";
    case SQLFlavor::mysql:
        return "# Ordini per mese\n"
               "SELECT DATE_FORMAT(`creato_il`, '%Y-%m') AS mese, COUNT(*) AS ordini\n"
               "FROM `ordini`\n"
               "WHERE `stato` = 'spedito' AND totale >= 100\n"
               "GROUP BY mese\n"
               "ORDER BY mese;\n"
               "\n"
               "CREATE TABLE note (\n"
               "    id INT AUTO_INCREMENT PRIMARY KEY,\n"
               "    testo VARCHAR(200) DEFAULT 'nessuna'\n"
               ") ENGINE=InnoDB CHARSET=utf8mb4;\n";
    case SQLFlavor::sqlite:
        return "PRAGMA foreign_keys = ON;\n"
               "-- Le righe più recenti\n"
               "SELECT id, \"titolo\", [autore], date(creato) AS giorno\n"
               "FROM articoli\n"
               "WHERE letto IS NULL OR letto = 0\n"
               "ORDER BY creato DESC\n"
               "LIMIT 20 OFFSET 40;\n";
    case SQLFlavor::sqlserver:
        return "-- Primi dieci clienti\n"
               "SELECT TOP 10 [Id], [Nome], N'Italia' AS Paese\n"
               "FROM [dbo].[Clienti]\n"
               "WHERE [Creato] > '2026-01-01'\n"
               "ORDER BY [Nome];\n";
    case SQLFlavor::clickhouse:
        return "-- Visite per giorno\n"
               "SELECT toDate(ts) AS giorno, count() AS visite, uniq(utente) AS utenti\n"
               "FROM `eventi`\n"
               "WHERE tipo = 'visita' AND ts >= now() - INTERVAL 7 DAY\n"
               "GROUP BY giorno\n"
               "ORDER BY giorno;\n";
    case SQLFlavor::cql:
        return "-- Letture di un sensore\n"
               "SELECT sensore, istante, valore\n"
               "FROM misure.letture\n"
               "WHERE sensore = 'S-12' AND istante > '2026-12-01'\n"
               "LIMIT 100;\n";
    case SQLFlavor::bigquery:
        return "-- Sessioni per paese\n"
               "SELECT paese, COUNT(DISTINCT sessione) AS sessioni\n"
               "FROM `progetto.analisi.eventi`\n"
               "WHERE data BETWEEN \"2026-12-01\" AND \"2026-12-15\"\n"
               "GROUP BY paese\n"
               "ORDER BY sessioni DESC;\n";
    }
    return "";
}

CompletionCatalogue editorCatalogue()
{
    CompletionCatalogue catalogue;
    catalogue.flavor = SQLFlavor::postgresql;
    catalogue.hasSchemas = true;
    catalogue.schemas = {"public", "vendite"};
    catalogue.currentSchema = "public";
    const auto object = [](const char *name, DBObjectKind kind) {
        return DBObject{DBObjectRef{std::string("public"), name, kind}, std::nullopt};
    };
    catalogue.objects["public"] = {object("clienti", DBObjectKind::table), object("clienti_archiviati", DBObjectKind::table),
                                   object("ordini", DBObjectKind::table), object("clienti_attivi", DBObjectKind::view),
                                   object("riepilogo_clienti_per_regione_e_mese", DBObjectKind::materializedView)};
    const auto column = [](const char *name, const char *type) {
        ColumnInfo info;
        info.name = name;
        info.dataType = type;
        return info;
    };
    catalogue.columns["public.clienti"] = {column("id", "integer"), column("nome", "text"), column("email", "text"),
                                           column("creato_il", "timestamp with time zone"),
                                           column("regione", "character varying(40)")};
    return catalogue;
}

// The window's picture with the completion list (a window of its own) drawn where it stands.
bool saveWithPopup(QWidget *window, SQLEditorView *editor, const QDir &folder, const QString &name, bool dark)
{
    QPixmap picture = window->grab();
    QWidget *popup = editor->popup();
    if (popup->isVisible()) {
        QPainter painter(&picture);
        painter.drawPixmap(window->mapFromGlobal(popup->geometry().topLeft()), popup->grab());
    }
    return savePicture(picture, folder, name, dark);
}

bool renderSQLEditorStates(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    bool ok = true;
    for (const SQLFlavor flavor : allSQLFlavors) {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *editor = new SQLEditorView(flavor);
        layout->addWidget(editor);
        editor->setSql(QString::fromUtf8(sampleSQL(flavor)));
        window.resize(760, 420);
        ok &= save(&window, folder, QStringLiteral("editor-") + QString::fromLatin1(rawValue(flavor).data()), dark);
    }
    {
        // A server error marked in the text.
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *editor = new SQLEditorView(SQLFlavor::postgresql);
        layout->addWidget(editor);
        const QString text = QStringLiteral("SELECT id, nome\nFROM clienti\nWHERE regione = 'Nord'\nORDER BY nomee;\n");
        editor->setSql(text);
        window.resize(760, 260);
        editor->setErrorRange(UTF16Range{text.indexOf(QStringLiteral("nomee")), 5});
        ok &= save(&window, folder, QStringLiteral("editor-error"), dark);
    }
    const struct {
        const char *name;
        const char *typed;
    } lists[] = {{"editor-completion-tables", "SELECT *\nFROM cli"}, {"editor-completion-columns", "SELECT c.\nFROM clienti c"}};
    for (const auto &list : lists) {
        MemoryCompletionCatalog catalog(editorCatalogue());
        SQLCompleter completer(catalog);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *editor = new SQLEditorView(SQLFlavor::postgresql);
        layout->addWidget(editor);
        editor->setCompleter(&completer);
        window.resize(760, 420);
        window.show();
        QElapsedTimer clock;
        clock.start();
        while (!(window.windowHandle() && window.windowHandle()->isExposed()) && clock.elapsed() < 2000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        editor->setSql(QString::fromUtf8(list.typed));
        QTextCursor cursor = editor->textCursor();
        const QString typed = QString::fromUtf8(list.typed);
        cursor.setPosition(typed.contains(QStringLiteral("c.")) ? typed.indexOf(QStringLiteral("c.")) + 2 : typed.size());
        editor->setTextCursor(cursor);
        editor->completion().updateCompletion(true, false);
        QApplication::processEvents();
        ok &= saveWithPopup(&window, editor, folder, QString::fromLatin1(list.name), dark);
        editor->completion().hideCompletion();
    }
    return ok;
}


// The link confirmations and problem, the quick-connect sheet, the recents strip and the
// TablePlus import sheet's three screens.
bool renderLinkStates(const QDir &folder, bool dark)
{
    bool ok = true;
    QTemporaryDir home;
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel model(AppModel::standardFiles(), memoryKeychain());
    (void)model.settings().set("appearance", dark ? "dark" : "light");
    (void)model.settings().set("showMenuBarExtra", false);
    fillLibrary(model.library());
    ApplicationShell shell(model);
    shell.launch({});
    auto *library = static_cast<LibraryWindow *>(shell.windows().window(WindowKind::library));
    library->show();
    const auto link = [&](const char *url, const char *box, const char *name) {
        library->links().handle(QString::fromUtf8(url));
        QApplication::processEvents();
        if (auto *shown = library->findChild<QMessageBox *>(QString::fromLatin1(box))) {
            ok &= save(shown, folder, QString::fromLatin1(name), dark);
            shown->close();
            QApplication::processEvents();
        } else {
            std::fprintf(stderr, "screenshots: no %s for %s\n", box, url);
            ok = false;
        }
    };
    link("pelmar://query?name=negozio&sql=SELECT%20*%20FROM%20orders%20WHERE%20total%20%3E%20100", "library.linkConfirm",
         "links-confirm-query");
    link("postgres://alice:segreta@db.example.com:5432/vendite", "library.linkConfirm", "links-confirm-quick");
    link("pelmar://open?name=Contabilit%C3%A0", "library.linkProblem", "links-problem");

    QApplication::clipboard()->clear();
    {
        QuickConnectSheet sheet(library->links());
        ok &= save(&sheet, folder, QStringLiteral("quick-empty"), dark);
    }
    {
        QApplication::clipboard()->setText(QStringLiteral("postgres://alice:segreta@db.example.com:5432/vendite"));
        QuickConnectSheet sheet(library->links());
        ok &= save(&sheet, folder, QStringLiteral("quick-pasted"), dark);
    }
    {
        QApplication::clipboard()->clear();
        QuickConnectSheet sheet(library->links());
        sheet.findChild<QLineEdit *>(QStringLiteral("quick.address"))->setText(QStringLiteral("mysql://bob@127.0.0.1/negozio"));
        sheet.model().setText(QStringLiteral("mysql://bob@127.0.0.1/negozio"));
        ok &= save(&sheet, folder, QStringLiteral("quick-local"), dark);
    }
    {
        QuickConnectSheet sheet(library->links());
        sheet.model().setText(QStringLiteral("questo non è un indirizzo"));
        sheet.findChild<QLineEdit *>(QStringLiteral("quick.address"))->setText(sheet.model().text());
        sheet.model().connect();
        ok &= save(&sheet, folder, QStringLiteral("quick-problem"), dark);
    }

    for (const char *url : {"postgres://alice@db.example.com/vendite", "redis://cache.example:6380/2",
                            "mysql://bob@127.0.0.1/negozio"})
        library->links().openQuickConnection(AppLinks::quickProfile(*ConnectionURL::parse(url)), std::nullopt);
    library->model().setSection(LibrarySection::of(LibrarySection::Kind::recent));
    ok &= save(library, folder, QStringLiteral("library-recent-quick"), dark);

    std::vector<TablePlusConnection> found;
    const auto add = [&](const char *name, std::optional<DatabaseEngine> engine, const char *driver, const char *host,
                         std::optional<std::string> password, bool ssh) {
        TablePlusConnection c;
        c.id = Uuid::random();
        c.name = name;
        c.engine = engine;
        c.driver = driver;
        c.host = host;
        c.port = engine == DatabaseEngine::mysql ? 3306 : 5432;
        c.username = "app";
        c.password = std::move(password);
        if (ssh)
            c.ssh = TablePlusConnection::SSH{"bastion.example", 22, "deploy", std::nullopt, std::nullopt};
        found.push_back(c);
    };
    add("Vendite", DatabaseEngine::postgresql, "PostgreSQL", "db.example.com", std::string("x"), false);
    add("Magazzino", DatabaseEngine::mysql, "MySQL", "10.0.0.5", std::nullopt, true);
    add("Negozio", DatabaseEngine::postgresql, "PostgreSQL", "127.0.0.1", std::nullopt, false);
    add("Rapporti", std::nullopt, "Snowflake", "acct.snowflake", std::nullopt, false);
    {
        TablePlusImportSheet sheet(model, nullptr, found);
        ok &= save(&sheet, folder, QStringLiteral("tableplus-source"), dark);
        sheet.model().useLocalConnections();
        ok &= save(&sheet, folder, QStringLiteral("tableplus-list"), dark);
        sheet.model().importChosen();
        QElapsedTimer clock;
        clock.start();
        while (!sheet.model().summary() && clock.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        ok &= save(&sheet, folder, QStringLiteral("tableplus-summary"), dark);
    }
    {
        SSHHostProfile bastion;
        bastion.id = Uuid::random();
        bastion.name = "Bastione";
        bastion.hostname = "salto.example";
        bastion.username = "anna";
        ConnectionProfile orders;
        orders.id = Uuid::random();
        orders.name = "Ordini";
        orders.host = "db.interno";
        orders.username = "anna";
        orders.database = "ordini";
        orders.sshHostID = bastion.id;
        ConnectionProfile cache;
        cache.id = Uuid::random();
        cache.name = "Cache";
        cache.engine = DatabaseEngine::redis;
        cache.host = "cache.interno";
        const ShareFile file = ShareFile::make({orders, cache}, {bastion}, {{orders.id, "x"}});
        ImportShareSheet sheet(model, file, QStringLiteral("amici"));
        ok &= save(&sheet, folder, QStringLiteral("import-share"), dark);
        // A sealed file asks its passphrase; a wrong one says so.
        ImportShareSheet sealed(model, ImportShareModel::Incoming{std::nullopt, *SealedShareFile::seal(file, "frase segreta")},
                                QStringLiteral("amici"));
        ok &= save(&sealed, folder, QStringLiteral("import-share-sealed"), dark);
        sealed.model().open(QStringLiteral("frase sbagliata"));
        waitUntil([&] { return !sealed.model().passphraseProblem().isEmpty(); });
        ok &= save(&sealed, folder, QStringLiteral("import-share-sealed-wrong"), dark);

        // The share sheet on the file method, with the passwords sealed, then on the cloud before
        // and after the share location is chosen and the invitation made.
        model.library().saveConnection(orders);
        ShareSheet share(model, {orders.id});
        ok &= save(&share, folder, QStringLiteral("share-sheet-file"), dark);
        share.model().setIncludesPasswords(true);
        ok &= save(&share, folder, QStringLiteral("share-sheet-file-passwords"), dark);
        share.model().setMethod(ShareSheetModel::Method::cloud);
        ok &= save(&share, folder, QStringLiteral("share-sheet-cloud-location"), dark);
        QTemporaryDir place;
        (void)model.settings().set("shareFolder", place.path().toStdString());
        (void)model.settings().set("shareLocation", "folder");
        waitUntil([&] { return share.model().cloudState() == ShareSheetModel::CloudState::ready; });
        ok &= save(&share, folder, QStringLiteral("share-sheet-cloud"), dark);
        share.model().invite();
        waitUntil([&] { return share.model().isShared(); });
        ok &= save(&share, folder, QStringLiteral("share-sheet-cloud-shared"), dark);

        // The same database received (this user accepting their own invitation stands for another).
        model.shares().accept(*model.shares().invitation(orders.id), std::nullopt, &share, [](const QString &) {});
        waitUntil([&] { return !model.shares().received().empty(); });
        ReceivedSharesStrip strip(model, [](WindowKind, const std::optional<Uuid> &) {});
        strip.setAllowed(true);
        strip.resize(640, strip.sizeHint().height());
        ok &= save(&strip, folder, QStringLiteral("received-shares"), dark);
        AcceptShareSheet accept(model, QString::fromStdString(model.shares().invitation(orders.id)->link()));
        ok &= save(&accept, folder, QStringLiteral("accept-share"), dark);
        model.shares().end();
    }
    (void)model.shutDown().waitForFinished();
    return ok;
}


// The monitor panel with a target in every state and one not checked yet, and the empty panel.
bool renderMonitorMenu(const QDir &folder, bool dark)
{
    using namespace pelmar::monitor;
    QTemporaryDir home;
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel model(AppModel::standardFiles(), memoryKeychain());
    (void)model.settings().set("appearance", dark ? "dark" : "light");
    (void)model.settings().set("showMenuBarExtra", false);
    ApplicationShell shell(model);
    MonitorMenuModel menu(model.monitor());
    bool ok = true;
    {
        MonitorMenu panel(menu, {});
        ok &= save(&panel, folder, QStringLiteral("monitor-menu-empty"), dark);
    }
    fillLibrary(model.library());
    (void)model.settings().set("monitorLocalHost", true);
    for (auto profile : model.library().connections()) {
        profile.isMonitored = true;
        model.library().saveConnection(profile);
    }
    for (auto host : model.library().hosts()) {
        host.isMonitored = true;
        model.library().saveHost(host);
    }
    const auto targets = model.monitor().monitorTargets();
    const auto now = SampleClock::now();
    std::vector<HealthSample> samples;
    HealthSample up(targets[0], now, HealthState::up);
    up.latencyMilliseconds = 3.6;
    HealthSample slow(targets[1], now, HealthState::degraded);
    slow.latencyMilliseconds = 2380;
    slow.message = "Risposta lenta";
    HealthSample unknown(targets[2], now, HealthState::unknown);
    unknown.message = "Serve una password per questo database.";
    HealthSample down(targets[3], now, HealthState::down);
    down.message = "Impossibile raggiungere cache.example:6379: connessione rifiutata";
    HealthSample server(targets[5], now, HealthState::up);
    server.cpuPercent = 12.9;
    server.memoryPercent = 40.2;
    server.diskPercent = 71;
    for (const auto &sample : {up, slow, unknown, down, server})
        model.monitor().notifyHealthChange(sample, HealthState::unknown);
    MonitorMenu panel(menu, {});
    ok &= save(&panel, folder, QStringLiteral("monitor-menu"), dark);
    (void)model.shutDown().waitForFinished();
    return ok;
}


// A query tab over an in-memory SQLite database: results with messages, an error marked in the
// editor, and the confirmation of a script with two dangerous statements.
bool renderQueryTab(const QDir &folder, bool dark)
{
    bool ok = true;
    QTemporaryDir home;
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel model(AppModel::standardFiles(), memoryKeychain());
    (void)model.settings().set("appearance", dark ? "dark" : "light");
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = ":memory:";
    auto opened = SQLiteSession::open(parameters);
    if (!opened) {
        std::fprintf(stderr, "screenshots: no SQLite session\n");
        return false;
    }
    std::shared_ptr<SQLSession> session = std::move(opened).value();
    for (const char *statement :
         {"CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente TEXT, totale REAL, stato TEXT)",
          "INSERT INTO ordini (cliente, totale, stato) VALUES ('Rossi', 120.5, 'spedito'), ('Bianchi', 89.9, "
          "'in attesa'), ('Verdi', 240, 'spedito'), ('Neri', 15.75, 'annullato'), ('Gallo', 64.2, 'spedito')",
          "CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT)"})
        (void)session->execute(statement, std::nullopt);
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Analisi vendite";
    profile.engine = DatabaseEngine::sqlite;
    WriteGuard guard(profile, model.settings());
    const auto waitIdle = [](QueryModel &query) { waitFor([&] { return !query.isRunning(); }, 5000); };
    {
        QueryModel query(QueryContext{session, &guard, &model.settings(), {}}, "Query 1",
                         "UPDATE ordini SET stato = 'spedito' WHERE id = 2;\n"
                         "SELECT id, cliente, totale, stato FROM ordini ORDER BY totale DESC;\n"
                         "SELECT stato, COUNT(*) AS ordini FROM ordini GROUP BY stato;");
        QueryTabView view(&query);
        view.resize(1000, 640);
        query.runAll();
        waitIdle(query);
        ok &= save(&view, folder, QStringLiteral("query-results"), dark);
        query.setEditorText("SELECT id, cliente,\n       totali\nFROM ordini;");
        query.runAll();
        waitIdle(query);
        ok &= save(&view, folder, QStringLiteral("query-error"), dark);
        view.close();
    }
    {
        QueryModel query(QueryContext{session, &guard, &model.settings(), {}}, "Query 2",
                         "DELETE FROM ordini;\nDELETE FROM clienti;");
        QueryTabView view(&query);
        view.resize(1000, 640);
        view.show();
        WriteGuardPrompt prompt(guard, view, false);
        query.runAll();
        waitFor([&] { return prompt.dialog() != nullptr; }, 2000);
        if (QDialog *dialog = prompt.dialog()) {
            dialog->adjustSize();
            ok &= save(dialog, folder, QStringLiteral("query-dangerous-script"), dark);
            dialog->reject();
        } else {
            std::fprintf(stderr, "screenshots: no confirmation of the dangerous script\n");
            ok = false;
        }
        view.close();
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    (void)pelmar::app::useItalian(application);
    const QString target = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir folder;
    if (!folder.mkpath(target)) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(target));
        return 1;
    }
    folder.setPath(target);
    bool ok = true;
    for (const bool dark : {true, false}) {
        ok &= renderStates(folder, dark);
        ok &= renderRequiredUpdate(folder, dark);
        ok &= renderEditorStates(folder, dark);
        ok &= renderWorkspace(folder, dark);
        ok &= renderGrid(folder, dark);
        ok &= renderSQLEditorStates(folder, dark);
        ok &= renderLinkStates(folder, dark);
        ok &= renderMonitorMenu(folder, dark);
        ok &= renderQueryTab(folder, dark);
        for (const SceneRenderer render : registeredScenes())
            ok &= render(folder, dark);
    }
    return ok ? 0 : 1;
}
