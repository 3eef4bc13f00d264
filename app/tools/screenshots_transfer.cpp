// The transfer sheets' scenes: the backup sheet before a run, while it runs, after a finished and
// a failed run, the restore sheet with its file chosen; the export sheet's form in two formats,
// its summary after a real export and a failure; the CSV import sheet's mapping, the reading of a
// chosen file (a pipe held open, so the picture is taken while it reads), result and failure.
#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "app/transfer/backup_sheet.h"
#include "app/transfer/export_tables_sheet.h"
#include "app/transfer/import_csv_sheet.h"
#include "app/workspace/write_guard.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;
using Mode = BackupSheetModel::Mode;
using Phase = BackupSheetModel::Phase;

// A profile built afresh on each call and returned by value, so the restore scene can mark its
// copy as production without touching the one the failed backup uses.
ConnectionProfile shopProfile()
{
    ConnectionProfile profile;
    profile.name = "Negozio";
    profile.engine = DatabaseEngine::postgresql;
    profile.host = "127.0.0.1";
    // Nothing listens here: the failed run shows the tool's own message.
    profile.port = 1;
    profile.username = "app";
    profile.savesPassword = false;
    return profile;
}

// An entry of the export list, in the schema "main". The name is not checked against the database,
// which lets a scene list a table the file does not hold.
DBObject object(const std::string &name, DBObjectKind kind = DBObjectKind::table)
{
    return DBObject{DBObjectRef{std::string("main"), name, kind}, std::nullopt};
}

// Makes a real SQLite file with the sqlite3 command, then takes four pictures from three sheets.
// Each sheet lives in its own block, so it is destroyed before the next one is built. Without the
// database there is nothing to show, and the function gives up at once.
bool renderExport(const QDir &folder, bool dark, AppModel &app, const std::string &home)
{
    const std::string database = home + "/negozio.db";
    // The path stands in single quotes and the SQL in double quotes, because the SQL itself holds
    // 'Anna' and 'Bruno'. The recursive query counts x from 1 to 12480, and x % 40 spreads the
    // orders over the values 0 to 39, 312 rows each.
    const std::string create = "sqlite3 '" + database +
                               "' \"CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT); "
                               "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente INTEGER); "
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 12480) "
                               "INSERT INTO ordini SELECT x, x % 40 FROM c; "
                               "INSERT INTO clienti VALUES (1, 'Anna'), (2, 'Bruno');\"";
    if (std::system(create.c_str()) != 0)
        return false;
    // Opens a new session on every call instead of sharing one. The path is captured by copy, so
    // the function does not depend on this scope's variable, and a failure to open is passed on as
    // an Error with its message.
    auto companion = [database]() -> Result<std::shared_ptr<SQLSession>, Error> {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = database;
        auto session = SQLiteSession::open(parameters);
        if (!session)
            return unexpected(Error(errorMessage(session.error())));
        return std::shared_ptr<SQLSession>(std::move(session).value());
    };
    // The scenes pick from this list by position: 0 (clienti) and 2 (ordini) exist in the file, 1
    // (fornitori) does not. Reordering the entries changes which export succeeds.
    const std::vector<DBObject> objects{object("clienti"),
                                        object("fornitori"),
                                        object("ordini"),
                                        object("prodotti"),
                                        object("righe_ordine"),
                                        object("vendite_mensili", DBObjectKind::view),
                                        object("conta_ordini", DBObjectKind::function)};
    // Results are gathered with &=, which does not short-circuit, so a picture that fails to save
    // does not keep the later ones from being taken.
    bool ok = true;
    {
        ExportTablesSheet sheet(app.settings(), objects, "negozio", {objects[0].ref, objects[2].ref}, companion);
        sheet.model().setFormat(ExportFormat::xlsx);
        ok &= save(&sheet, folder, QStringLiteral("transfer-export"), dark);
        sheet.model().setFormat(ExportFormat::csv);
        ok &= save(&sheet, folder, QStringLiteral("transfer-export-csv"), dark);
    }
    {
        ExportTablesSheet sheet(app.settings(), objects, "negozio", {objects[0].ref, objects[2].ref}, companion);
        sheet.model().setFormat(ExportFormat::xlsx);
        sheet.model().start(home + "/negozio.xlsx");
        // Waits for the run to leave the running phase, not for success, so a failed export ends
        // the wait too. The result is ignored and the picture is taken either way.
        waitFor([&] { return sheet.model().phase() != ExportTablesModel::Phase::running; }, 20000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-export-done"), dark);
    }
    {
        // "fornitori" is in the list but not in the database file.
        ExportTablesSheet sheet(app.settings(), objects, "negozio", {objects[1].ref}, companion);
        sheet.model().setFormat(ExportFormat::sql);
        sheet.model().start(home + "/negozio.sql");
        waitFor([&] { return sheet.model().phase() != ExportTablesModel::Phase::running; }, 20000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-export-failed"), dark);
    }
    return ok;
}

// The sheet while it reads `pipe`, a pipe that holds its first rows and stays open until the
// picture is taken; then "Interrompi", and the pipe ends.
bool saveReading(ImportCSVSheet &sheet, const std::string &pipe, const QDir &folder, bool dark)
{
    // The pipe must exist before the feeder and the sheet open it. mkfifo also fails if the path
    // is already taken; no thread has started at this point, so returning needs no cleanup.
    if (::mkfifo(pipe.c_str(), 0600) != 0)
        return false;
    // One-shot signal from this thread to the feeder: the picture is taken, the pipe may end.
    std::promise<void> taken;
    // `pipe` is captured by reference, which holds because the thread is joined before this
    // function returns. The future can only be moved, hence the init capture.
    std::thread feeder([&pipe, done = taken.get_future()] {
        // Opening a pipe for writing blocks until someone opens it for reading. That is why it
        // happens on a thread of its own, while this one goes on to chooseFile().
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        // A header and one row, 15 bytes, which fit in the pipe's buffer, so the write does not
        // wait for the reader.
        const std::string rows = "ID;Nome\n1;Anna\n";
        (void)::write(fd, rows.data(), rows.size());
        // As long as this end stays open the reader gets no end of file, and the sheet stays in
        // its reading state.
        done.wait();
        ::close(fd);
    });
    sheet.model().chooseFile(pipe);
    const bool reading = waitFor([&] { return sheet.model().isReading(); }, 2000);
    // If reading never began the picture is skipped, but the steps below still run, since the
    // feeder has to be released and joined in both cases.
    const bool ok = reading && save(&sheet, folder, QStringLiteral("transfer-import-reading"), dark);
    // Stopping comes before the release: the other way round, the reader could meet the end of
    // file first and finish as if the file were complete.
    sheet.model().stopReading();
    taken.set_value();
    // Destroying a thread that is still joinable would terminate the program, and the feeder still
    // refers to `pipe`.
    feeder.join();
    ::unlink(pipe.c_str());
    return ok;
}

// Runs two imports into one real table through a shared session. The first adds the ids 1 to 3;
// the second file repeats id 10, so its failure comes from the file itself and not from rows the
// first import left.
bool renderImport(const QDir &folder, bool dark, AppModel &app, const std::string &home)
{
    ConnectionProfile profile;
    profile.name = "Negozio";
    profile.engine = DatabaseEngine::sqlite;
    profile.filePath = home + "/clienti.db";
    // The SQL holds no quotes of its own, so single quotes can enclose it here. `filePath` was set
    // just above, so it can be dereferenced.
    const std::string create = "sqlite3 '" + *profile.filePath +
                               "' 'CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT NOT NULL, "
                               "citta TEXT, creato DATE)'";
    if (std::system(create.c_str()) != 0)
        return false;
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = profile.filePath;
    auto opened = SQLiteSession::open(parameters);
    if (!opened)
        return false;
    std::shared_ptr<SQLSession> session(std::move(opened).value());
    WriteGuard guard(profile, app.settings());
    const DBObjectRef table{std::string("main"), "clienti", DBObjectKind::table};
    const std::string csv = home + "/clienti-2025.csv";
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before a sheet reads it. Its columns match the table only in part: Telefono has no column
    // there, and creato has no counterpart in the file.
    std::ofstream(csv) << "ID;Nome;Città;Telefono\n1;Anna Rossi;Torino;011 555 0101\n2;Bruno Bianchi;Milano;\n"
                          "3;Carla Verdi;Roma;06 555 0199\n";
    const std::string bad = home + "/clienti-doppi.csv";
    std::ofstream(bad) << "id,nome\n10,Dario\n10,Elena\n";
    bool ok = true;
    {
        ImportCSVSheet sheet(guard, profile, session, table, false);
        sheet.askFile = [&]() -> std::optional<std::string> { return csv; };
        sheet.begin();
        waitFor([&] { return sheet.model().document().has_value(); }, 10000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-import"), dark);
        ok &= saveReading(sheet, home + "/clienti-2026.csv", folder, dark);
        sheet.model().start();
        // Waits for this one phase, so an import that fails instead lets the wait run to its
        // limit.
        waitFor([&] { return sheet.model().phase() == ImportCSVModel::Phase::done; }, 10000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-import-done"), dark);
    }
    {
        ImportCSVSheet sheet(guard, profile, session, table, false);
        sheet.askFile = [&]() -> std::optional<std::string> { return bad; };
        sheet.begin();
        waitFor([&] { return sheet.model().document().has_value(); }, 10000);
        sheet.model().start();
        waitFor([&] { return sheet.model().phase() == ImportCSVModel::Phase::failed; }, 10000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-import-failed"), dark);
    }
    // Both sheets are gone by now, so neither can still be using the session.
    session->close();
    return ok;
}

bool renderTransfer(const QDir &folder, bool dark)
{
    // Declared first and so destroyed last: the folder and the databases in it are removed only
    // after the model and the sheets are gone.
    QTemporaryDir home;
    // Set before the AppModel and its standardFiles() are made on the next line. Secrets go to a
    // store in memory.
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    const BackupSheetModel::Services services{{}, home.path().toStdString() + "/Copie di sicurezza"};
    bool ok = true;
    {
        BackupSheet sheet(app, shopProfile(), "negozio", Mode::backup, services);
        // The sheet hides its tool row until this value is there, so a picture taken earlier would
        // lack it.
        waitFor([&] { return sheet.model().toolStatus().has_value(); }, 20000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-backup"), dark);
        // Typed into the field rather than set on the model: the field's signal carries the text
        // to the model, and the picture shows the field filled.
        sheet.findChild<QLineEdit *>(QStringLiteral("backup.password"))->setText(QStringLiteral("secret"));
        sheet.model().startBackup(home.path().toStdString() + "/negozio.dump");
        waitFor([&] { return sheet.model().phase() != Phase::running; }, 20000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-backup-failed"), dark);
    }
    {
        // A small SQLite database backed up for real.
        const std::string database = home.path().toStdString() + "/app.db";
        const std::string create = "sqlite3 '" + database + "' 'CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);'";
        if (std::system(create.c_str()) != 0)
            return false;
        ConnectionProfile lite;
        lite.engine = DatabaseEngine::sqlite;
        lite.filePath = database;
        BackupSheet sheet(app, lite, "main", Mode::backup, services);
        waitFor([&] { return sheet.model().toolStatus().has_value(); }, 20000);
        sheet.model().startBackup(home.path().toStdString() + "/app.sql");
        waitFor([&] { return sheet.model().phase() == Phase::done; }, 20000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-backup-done"), dark);
    }
    {
        // A larger database, caught while its dump streams, then stopped.
        const std::string big = home.path().toStdString() + "/grande.db";
        // 400000 rows with 80 hex digits each make over 32 million characters of dump, so the wait
        // below, for 4000000 bytes, ends well before the dump does.
        const std::string fill = "sqlite3 '" + big +
                                 "' 'CREATE TABLE t (x, v); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                 "FROM c WHERE x < 400000) INSERT INTO t SELECT x, hex(randomblob(40)) FROM c;'";
        if (std::system(fill.c_str()) != 0)
            return false;
        ConnectionProfile lite;
        lite.engine = DatabaseEngine::sqlite;
        lite.filePath = big;
        BackupSheet sheet(app, lite, "main", Mode::backup, services);
        waitFor([&] { return sheet.model().toolStatus().has_value(); }, 20000);
        sheet.model().startBackup(home.path().toStdString() + "/grande.sql");
        waitFor([&] { return sheet.model().bytes() > 4000000; }, 20000);
        // The progress line as its next tick draws it.
        emit sheet.model().changed();
        ok &= save(&sheet, folder, QStringLiteral("transfer-backup-running"), dark);
        // The sheet is destroyed at the end of the block, so the run is stopped and waited for
        // first.
        sheet.model().stop();
        waitFor([&] { return sheet.model().phase() != Phase::running; }, 20000);
    }
    {
        ConnectionProfile profile = shopProfile();
        profile.environment = ConnectionEnvironment::production;
        BackupSheet sheet(app, profile, "negozio", Mode::restore, services);
        const std::string dump = home.path().toStdString() + "/negozio-2025-03-03.dump";
        // Just the five letters that open a pg_dump custom archive, with nothing after them. The
        // file is only chosen here, not restored.
        std::ofstream(dump) << "PGDMP";
        sheet.model().chooseRestoreFile(dump);
        waitFor([&] { return sheet.model().toolStatus().has_value(); }, 20000);
        ok &= save(&sheet, folder, QStringLiteral("transfer-restore"), dark);
    }
    ok &= renderExport(folder, dark, app, home.path().toStdString());
    ok &= renderImport(folder, dark, app, home.path().toStdString());
    return ok;
}

// Its constructor runs during static initialization and hands over renderTransfer, which nothing
// else in this file calls.
static SceneRegistration registration(renderTransfer);

} // namespace
