// The backup sheet's rules and its runs against the test PostgreSQL server: password need, run
// button, targets, names, the tool check, a backup restored through the sheet after a safety
// copy of the destination, a stopped backup and a failed safety copy.
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/kit/app_model.h"
#include "app/transfer/backup_sheet.h"
#include "app/transfer/backup_sheet_model.h"
#include "app/transfer/transfer_menu.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/support/qt_wait.h"
#include "tests/support/server_client.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;
using Mode = BackupSheetModel::Mode;
using Phase = BackupSheetModel::Phase;
namespace fs = std::filesystem;

// Runs `sql` through the psql client and returns what it printed, final newline included. The 2>&1
// puts error text into the same string, so a failed statement shows up in a comparison instead of
// vanishing. The password travels in PGPASSWORD, set for the call and unset after it; if the pipe
// cannot be opened the result is empty.
std::string psql(const std::string &database, const std::string &sql)
{
    ::setenv("PGPASSWORD", env("PASSWORD").c_str(), 1);
    // A shell reads this command, so `sql` may not hold double quotes, dollar signs or backticks;
    // the statements used here quote with single quotes only. -X skips the user's psqlrc and -At
    // drops headers and alignment, but command tags such as "CREATE DATABASE" still appear.
    const std::string command = "psql -X -At -h " + env("PG_HOST") + " -p " + env("PG_PORT") + " -U " +
                                env("PG_SUPERUSER") + " -d " + database + " -c \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        // fread returns 0 only at the end of the output or on an error, so the pipe is drained
        // before pclose waits for psql to finish.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    ::unsetenv("PGPASSWORD");
    return out;
}

// Gives each test an application of its own: library, settings and icons in a temporary folder,
// passwords in memory instead of the system's keychain. Members are destroyed in reverse order, so
// `app` goes before the folder that holds its files.
struct BackupFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    fs::path root;

    void SetUp() override
    {
        root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(secrets));
    }
    // The path is the folder where the restore test later looks for the safety copy. Tests that
    // need their own commandTarget set it on the returned value.
    BackupSheetModel::Services services() { return {{}, root / "Copie di sicurezza"}; }
    // A profile of a test server: `prefix` names its variables (PG, MYSQL).
    static ConnectionProfile server(const char *name, DatabaseEngine engine, const std::string &prefix,
                                    const std::string &user)
    {
        // `user` is the full name of a variable, not a suffix like the host and port: "PG" goes
        // with "PG_SUPERUSER", "MYSQL" with "MYSQL_NATIVE_USER".
        ConnectionProfile profile;
        profile.name = name;
        profile.engine = engine;
        profile.host = env(prefix + "_HOST");
        profile.port = envPort(prefix + "_PORT");
        profile.username = env(user);
        // With nothing saved, a sheet on this profile asks for the password, so a test has to fill
        // in `password` before canRun() can be true.
        profile.savesPassword = false;
        return profile;
    }
    // The name counts in the checks: it reappears in suggested file names and in the names of
    // safety copies.
    ConnectionProfile postgres() { return server("Negozio", DatabaseEngine::postgresql, "PG", "PG_SUPERUSER"); }
};

// Checks the rules on models that are never prepared or started, so no backup or restore runs. The
// same profile is changed step by step, first reached directly, then through an SSH server, then
// marked as production, with a new model made after each change.
TEST_F(BackupFixture, ChoicesTargetsAndNames)
{
    ConnectionProfile profile = postgres();
    profile.host = "";
    profile.socketPath = "/tmp/.s.PGSQL.5432";
    BackupSheetModel backup(*app, profile, "shop", Mode::backup, services());
    EXPECT_EQ(backup.title(), "Backup di «shop»");
    EXPECT_TRUE(backup.needsPassword());
    EXPECT_FALSE(backup.canRun());
    backup.password = "pw";
    EXPECT_TRUE(backup.canRun());
    BackupTarget target = backup.makeTarget();
    EXPECT_EQ(target.host, "127.0.0.1");
    EXPECT_EQ(target.socketPath, profile.socketPath);
    EXPECT_EQ(target.password, "pw");
    EXPECT_EQ(target.database, "shop");
    EXPECT_TRUE(backup.offersDataOptions());
    // 23:30 UTC on 3 March is already 04:30 on 4 March five hours further east. The name expected
    // below still says 2025-03-03, so the date in it is the UTC one, whatever zone the time is
    // given in.
    const QDateTime lateUTC(QDate(2025, 3, 3), QTime(23, 30), QTimeZone::utc());
    backup.setFormat(BackupFormat::postgresCustom);
    EXPECT_EQ(backup.suggestedFileName(lateUTC.toTimeZone(QTimeZone(3600 * 5))), "shop-2025-03-03.dump");
    // With no database the name comes from the profile. This model has had no setFormat() call, so
    // its name ends in .sql and not in the .dump chosen on the other model.
    EXPECT_EQ(BackupSheetModel(*app, profile, "", Mode::backup).suggestedFileName(lateUTC), "Negozio-2025-03-03.sql");

    // A server profile carries no socket; a restore names its destination and needs a file. The
    // server's commands run here in the test.
    SSHHostProfile bastion;
    bastion.name = "Bastione";
    bastion.hostname = "bastion.example";
    // The host has to be in the library before a model uses the profile: a profile whose sshHostID
    // finds no host runs nothing, as a later test checks.
    app->library().saveHost(bastion);
    profile.sshHostID = bastion.id;
    BackupSheetModel::Services onThisComputer = services();
    // Passing std::nullopt drops the host, so commands go to this computer. The profile keeps its
    // sshHostID, so the rules for a connection through a server still apply to the model.
    onThisComputer.commandTarget = [](const ConnectionProfile &target, const std::optional<SSHHostProfile> &) {
        return ConnectionOpener::commandTarget(target, std::nullopt);
    };
    BackupSheetModel restore(*app, profile, "shop", Mode::restore, onThisComputer);
    restore.password = "pw";
    // profile.socketPath is still set here; sshHostID is what makes the target leave it out.
    EXPECT_EQ(restore.makeTarget().socketPath, std::nullopt);
    EXPECT_FALSE(restore.canRun());
    // From here the destination is "crm" and no longer the "shop" given to the constructor: title,
    // target and safety copy name all follow this field.
    restore.targetDatabase = "crm";
    EXPECT_EQ(restore.title(), "Ripristino in «crm»");
    EXPECT_EQ(restore.makeTarget().database, "crm");
    // The time uses dots because colons are not allowed in file names everywhere, and its parts
    // are padded: 9:05:07 becomes 09.05.07, so the copies sort by time.
    EXPECT_EQ(restore.safetyCopyName(QDateTime(QDate(2025, 3, 3), QTime(9, 5, 7))),
              "2025-03-03 09.05.07 Negozio crm prima del ripristino.dump");
    QTemporaryDir files;
    const std::string dump = (files.path() + "/x.dump").toStdString();
    // PGDMP is the signature at the start of pg_dump's custom format. The rest need not be a real
    // archive, since nothing here restores it.
    std::ofstream(dump) << "PGDMP....";
    restore.chooseRestoreFile(dump);
    EXPECT_EQ(restore.format, BackupFormat::postgresCustom);
    EXPECT_TRUE(restore.canRun());

    // Production restores wait for the confirmation; SQLite never asks a password.
    profile.environment = ConnectionEnvironment::production;
    BackupSheetModel production(*app, profile, "shop", Mode::restore, onThisComputer);
    // Password and file are both given, as for `restore` above, so the confirmation is the one
    // thing left that can hold canRun() back. No targetDatabase is set, and canRun() still turns
    // true afterwards.
    production.password = "pw";
    production.chooseRestoreFile(dump);
    EXPECT_TRUE(production.needsProductionConfirmation());
    EXPECT_FALSE(production.canRun());
    production.confirmedProduction = true;
    EXPECT_TRUE(production.canRun());
    ConnectionProfile lite;
    lite.engine = DatabaseEngine::sqlite;
    lite.filePath = "/data/app.db";
    // A user name alone must not make an SQLite profile ask for a password.
    lite.username = "x";
    BackupSheetModel sqlite(*app, lite, "main", Mode::backup, services());
    EXPECT_FALSE(sqlite.needsPassword());
    EXPECT_FALSE(sqlite.offersDataOptions());
    // For SQLite the target is the file path, not the schema name "main" given to the constructor.
    EXPECT_EQ(sqlite.makeTarget().database, "/data/app.db");

    // At most the two largest units are shown and the rest is dropped: 3725 s is 1 h 2 min 5 s and
    // reads "1 h 2 min"; 90000 s is 86400 + 3600, one day ("g") and one hour.
    const struct {
        qint64 seconds;
        const char *text;
    } elapsed[] = {{0, "0 s"}, {65, "1 min 5 s"}, {3725, "1 h 2 min"}, {90000, "1 g 1 h"}};
    for (const auto &item : elapsed)
        EXPECT_EQ(BackupSheetModel::elapsedText(item.seconds), item.text);
}

// Three outcomes of the tool check: the program found, the program found with a saved password,
// and an engine without a tool. The first two need pg_dump installed on the computer that runs the
// test.
TEST_F(BackupFixture, ToolCheckFindsTheProgramOrSaysWhatIsMissing)
{
    BackupSheetModel found(*app, postgres(), "shop", Mode::backup, services());
    found.prepare();
    // The check ends in the background and toolStatus() stays empty until then. The wait keeps
    // events running, and the lines below dereference the value.
    PELMAR_WAIT_UNTIL(found.toolStatus().has_value(), 20000);
    EXPECT_FALSE(found.toolMissing());
    EXPECT_NE(found.toolStatus()->indexOf("pg_dump"), -1) << found.toolStatus()->toStdString();
    EXPECT_EQ(found.runsOn(), "Questo computer");

    // The saved password spares the field.
    ConnectionProfile saved = postgres();
    // The flag and the keychain entry go together: the entry is stored under this profile's id,
    // before the model is made, and makeTarget() then returns it with the password field left
    // empty.
    saved.savesPassword = true;
    (void)app->keychain().save("secret", KeychainItem::connectionPassword(saved.id));
    BackupSheetModel stored(*app, saved, "shop", Mode::backup, services());
    stored.prepare();
    PELMAR_WAIT_UNTIL(stored.toolStatus().has_value(), 20000);
    EXPECT_FALSE(stored.needsPassword());
    EXPECT_EQ(stored.makeTarget().password, "secret");

    ConnectionProfile cockroach = postgres();
    cockroach.engine = DatabaseEngine::cockroachdb;
    BackupSheetModel none(*app, cockroach, "shop", Mode::backup, services());
    // The password is given so that only the missing tool can be what makes canRun() false.
    none.password = "pw";
    none.prepare();
    PELMAR_WAIT_UNTIL(none.toolStatus().has_value(), 20000);
    EXPECT_TRUE(none.toolMissing());
    EXPECT_FALSE(none.canRun());
}

// A connection made to go through a server that is not in the library (deleted, or named by a
// record from elsewhere): neither a backup nor a restore runs, here or anywhere, and the sheet
// says why; nothing is contacted, not even for the tool check.
TEST_F(BackupFixture, AConnectionWhoseServerIsMissingRunsNothing)
{
    ConnectionProfile profile = postgres();
    // A fresh random id that no saved host carries.
    profile.sshHostID = Uuid::random();
    QTemporaryDir files;
    const std::string dump = (files.path() + "/x.sql").toStdString();
    std::ofstream(dump) << "SELECT 1;";
    // Counts the calls to commandTarget. The lambda below keeps a reference to it, so it is
    // declared before the sheets and outlives them.
    int contacted = 0;
    BackupSheetModel::Services counted = services();
    counted.commandTarget = [&](const ConnectionProfile &target, const std::optional<SSHHostProfile> &host) {
        ++contacted;
        return ConnectionOpener::commandTarget(target, host);
    };
    for (const Mode mode : {Mode::backup, Mode::restore}) {
        BackupSheetModel sheet(*app, profile, "shop", mode, counted);
        sheet.password = "pw";
        sheet.prepare();
        // With password and file in place, the missing server is the only reason left for canRun()
        // to be false.
        if (mode == Mode::restore)
            sheet.chooseRestoreFile(dump);
        // Lets queued events run, so that a contact made late would still be counted before the
        // checks.
        QTest::qWait(50);
        ASSERT_TRUE(sheet.toolStatus());
        EXPECT_TRUE(sheet.toolStatus()->startsWith("Il server SSH di questa connessione non c'è più"))
            << sheet.toolStatus()->toStdString();
        EXPECT_TRUE(sheet.toolMissing());
        EXPECT_FALSE(sheet.canRun());
        // The start methods are called although canRun() is false: they have to refuse by
        // themselves and not rely on a disabled button. The phase staying at setup shows it.
        if (mode == Mode::backup)
            sheet.startBackup((files.path() + "/out.sql").toStdString());
        else
            sheet.startRestore();
        EXPECT_EQ(sheet.phase(), Phase::setup);
    }
    EXPECT_EQ(contacted, 0);
}

// One database is dumped through the sheet and restored into a second one, and the contents are
// compared by count and digest. The same dump is then aimed at a database that does not exist, and
// last a long backup of the source is stopped. Later parts need the source database and the dump
// file made by the first.
TEST_F(BackupFixture, BackupThenRestoreAfterASafetyCopy)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string source = uniqueName("sheetsrc"), target = uniqueName("sheetdst");
    // CREATE DATABASE needs a connection to a database that exists, hence PG_DB. The expected text
    // is the command tag; an error message in its place stops the test here.
    ASSERT_EQ(psql(env("PG_DB"), "CREATE DATABASE " + source), "CREATE DATABASE\n");
    ASSERT_EQ(psql(env("PG_DB"), "CREATE DATABASE " + target), "CREATE DATABASE\n");
    psql(source, "CREATE TABLE t (id int PRIMARY KEY, v text); "
                 "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 2000) g");
    // Marks the destination's state before the restore, so it is not empty when the safety copy is
    // taken.
    psql(target, "CREATE TABLE before_restore (x int)");
    // Ordering inside string_agg makes the digest independent of how the rows lie on disk, so
    // equal output means the same rows in both databases.
    const std::string check = "SELECT count(*), md5(string_agg(v, ',' ORDER BY id)) FROM t";

    QTemporaryDir files;
    const std::string file = (files.path() + "/shop.dump").toStdString();
    // Only this first run goes through the widget, to cover the button and the path question; the
    // later ones drive a BackupSheetModel directly.
    BackupSheet sheet(*app, postgres(), source, Mode::backup, services());
    BackupSheetModel &backup = sheet.model();
    backup.password = QString::fromStdString(env("PASSWORD"));
    PELMAR_WAIT_UNTIL(backup.toolStatus().has_value(), 20000);
    // Nobody chose this format: once the tool check is in, a PostgreSQL backup stands on the
    // custom format.
    EXPECT_EQ(backup.format, BackupFormat::postgresCustom);
    // Stands in for the save dialog, which would wait for a user. It gets the suggested name and
    // returns the path to write.
    sheet.askSavePath = [&](const QString &suggested) -> std::optional<std::string> {
        EXPECT_TRUE(suggested.startsWith(QString::fromStdString(source) + "-"));
        return file;
    };
    auto *run = sheet.findChild<QPushButton *>("backup.run");
    // click() does nothing on a disabled button, so this stops here instead of failing less
    // clearly at the phase check.
    ASSERT_TRUE(run->isEnabled());
    run->click();
    // The phase changes before click() returns, while the dump itself runs on in the background;
    // that is why the wait below can simply look for the end of `running`.
    EXPECT_EQ(backup.phase(), Phase::running);
    PELMAR_WAIT_UNTIL(backup.phase() != Phase::running, 60000);
    ASSERT_EQ(backup.phase(), Phase::done) << backup.message().toStdString();
    EXPECT_EQ(backup.bytes(), std::int64_t(fs::file_size(file)));
    EXPECT_TRUE(backup.message().startsWith("Backup completato: "));
    // isVisibleTo() asks whether the button would show if the sheet did. The sheet is never shown,
    // so isVisible() would be false in any case.
    EXPECT_TRUE(sheet.findChild<QPushButton *>("backup.reveal")->isVisibleTo(&sheet));

    BackupSheetModel restore(*app, postgres(), env("PG_DB"), Mode::restore, services());
    restore.password = QString::fromStdString(env("PASSWORD"));
    // The model is opened on PG_DB, but this field decides what is overwritten: only `target` is
    // touched.
    restore.targetDatabase = QString::fromStdString(target);
    restore.chooseRestoreFile(file);
    PELMAR_WAIT_UNTIL(restore.toolStatus().has_value(), 20000);
    ASSERT_TRUE(restore.canRun()) << restore.toolStatus()->toStdString();
    restore.startRestore();
    PELMAR_WAIT_UNTIL(restore.phase() != Phase::running, 60000);
    ASSERT_EQ(restore.phase(), Phase::done) << restore.message().toStdString();
    EXPECT_EQ(restore.message(), "Ripristino completato.");
    EXPECT_EQ(psql(target, check), psql(source, check));
    // The safety copy holds the destination as it was.
    std::vector<fs::path> copies;
    // The test never sets `safetyCopy`, so a copy being here shows that it is on by default. The
    // iterator throws if the folder was not created.
    for (const auto &entry : fs::directory_iterator(root / "Copie di sicurezza"))
        copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    // The name begins with the time of the run, which the test cannot know, so only the part after
    // it is compared.
    EXPECT_TRUE(copies[0].filename().string().ends_with(" Negozio " + target + " prima del ripristino.dump"));
    EXPECT_EQ(BackupPlanner::sniffFormat(copies[0].string()), BackupFormat::postgresCustom);

    // A destination that does not exist fails at the safety copy, before anything is restored.
    BackupSheetModel missing(*app, postgres(), env("PG_DB"), Mode::restore, services());
    missing.password = QString::fromStdString(env("PASSWORD"));
    // A unique name that is never created, so the dump of the destination has nothing to connect
    // to.
    missing.targetDatabase = QString::fromStdString(uniqueName("nodb"));
    missing.chooseRestoreFile(file);
    PELMAR_WAIT_UNTIL(missing.toolStatus().has_value(), 20000);
    missing.startRestore();
    PELMAR_WAIT_UNTIL(missing.phase() != Phase::running, 60000);
    ASSERT_EQ(missing.phase(), Phase::failed);
    EXPECT_TRUE(missing.message().startsWith("La copia di sicurezza della destinazione non è riuscita"))
        << missing.message().toStdString();
    // The text closes with the way out: untick the safety copy.
    EXPECT_TRUE(missing.message().endsWith("togli «Prima salva una copia»."));

    // Stopped while the dump streams: the file goes and the text says so.
    psql(source, "CREATE TABLE big AS SELECT g, repeat(md5(g::text), 8) AS v FROM generate_series(1, 400000) g");
    BackupSheetModel stopped(*app, postgres(), source, Mode::backup, services());
    stopped.password = QString::fromStdString(env("PASSWORD"));
    stopped.setFormat(BackupFormat::sql);
    const std::string partial = (files.path() + "/partial.sql").toStdString();
    stopped.startBackup(partial);
    // Waits for the first bytes so that the stop meets a file already being written. The big table
    // has 400,000 rows of 8 × 32 = 256 characters, some 100 MB, so the dump is still under way at
    // that moment.
    PELMAR_WAIT_UNTIL(stopped.bytes() > 0, 60000);
    stopped.stop();
    PELMAR_WAIT_UNTIL(stopped.phase() != Phase::running, 60000);
    // A stopped backup has no phase of its own: it ends as failed and only the message tells it
    // apart.
    EXPECT_EQ(stopped.phase(), Phase::failed);
    EXPECT_EQ(stopped.message(), BackupSheetModel::cancelledBackupText());
    EXPECT_FALSE(fs::exists(partial));

    // PostgreSQL refuses to drop a database while sessions are connected to it, so this goes
    // through PG_DB and after the runs have ended.
    psql(env("PG_DB"), "DROP DATABASE " + source);
    psql(env("PG_DB"), "DROP DATABASE " + target);
}


// A MariaDB restore that stops half way says what it did: the tables the file had already
// replaced (a row added by hand gone with it), the one it left half loaded, and where the safety
// copy it made first is; the rest is as it was, and that copy, offered, brings the database back.
TEST_F(BackupFixture, AMariaDBRestoreThatStopsHalfWaySaysWhatItChanged)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    std::string a = uniqueName("hra"), b = uniqueName("hrb"), c = uniqueName("hrc");
    // Lower-case names read the same on a server that folds table names and on one that does not,
    // so the message can be compared letter by letter. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (std::string *name : {&a, &b, &c})
        for (char &ch : *name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A database of its own: the safety copy dumps the whole database, and other tests create and
    // drop tables in the shared one while it runs.
    std::string database = uniqueName("hrdb");
    for (char &ch : database)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // This administrator session hides the fixture's `root` path for the rest of the test.
    auto root = test::openMySQL(test::mysqlSocketParameters());
    ASSERT_TRUE(root);
    test::run(*root, "CREATE DATABASE " + database);
    test::run(*root, "GRANT ALL ON " + database + ".* TO '" + env("MYSQL_NATIVE_USER") + "'@'127.0.0.1'");
    // Drops the database on every way out, a failed ASSERT included. It is declared before the
    // restore model, so it is destroyed after it, and it holds its own share of the session.
    struct DropDatabase {
        std::shared_ptr<MySQLSession> root;
        std::string database;
        ~DropDatabase() { (void)root->execute("DROP DATABASE IF EXISTS " + database, std::nullopt); }
    } dropDatabase{root, database};
    // Each call selects the database again, so no statement depends on what an earlier call had
    // selected.
    auto sql = [&](const std::string &text) {
        return serverClient(DatabaseEngine::mariadb, "USE " + database + "; " + text);
    };
    // Starting rows: 1 and 99 in `a`, 5 in `b`, 7 in `c`. The 99 is not in the file, so it is lost
    // once `a` is replaced.
    sql("CREATE TABLE " + a + " (id INT); INSERT INTO " + a + " VALUES (1), (99); CREATE TABLE " + b +
        " (id INT); INSERT INTO " + b + " VALUES (5); CREATE TABLE " + c + " (id INT); INSERT INTO " + c +
        " VALUES (7)");
    QTemporaryDir files;
    const std::string file = (files.path() + "/half.sql").toStdString();
    std::ofstream(file) << "DROP TABLE IF EXISTS `" << a << "`;\n"                  // 1
                        << "CREATE TABLE `" << a << "` (`id` int);\n"               // 2
                        << "INSERT INTO `" << a << "` VALUES (1),(2);\n"            // 3
                        << "DROP TABLE IF EXISTS `" << b << "`;\n"                  // 4
                        << "CREATE TABLE `" << b << "` (`id` int);\n"               // 5
                        << "INSERT INTO `" << b << "` VALUES (1);\n"                // 6
                        << "INSERT INTO `" << b << "` VALUES (2) broken;\n"         // 7
                        << "DROP TABLE IF EXISTS `" << c << "`;\n"                  // 8
                        << "CREATE TABLE `" << c << "` (`id` int);\n";              // 9
    const ConnectionProfile profile = server("Magazzino", DatabaseEngine::mariadb, "MYSQL", "MYSQL_NATIVE_USER");
    // The three tables in one string, as "a|b|c", with the ids sorted so that row order does not
    // matter.
    auto contents = [&] {
        return sql("SELECT group_concat(id ORDER BY id) FROM " + a) + "|" +
               sql("SELECT group_concat(id ORDER BY id) FROM " + b) + "|" +
               sql("SELECT group_concat(id ORDER BY id) FROM " + c);
    };
    const std::string before = contents();
    ASSERT_EQ(before, "1,99|5|7");

    BackupSheetModel restore(*app, profile, database, Mode::restore, services());
    restore.password = QString::fromStdString(env("PASSWORD"));
    restore.targetDatabase = QString::fromStdString(database);
    restore.chooseRestoreFile(file);
    PELMAR_WAIT_UNTIL(restore.toolStatus().has_value(), 20000);
    ASSERT_TRUE(restore.canRun()) << restore.toolStatus()->toStdString();
    restore.startRestore();
    PELMAR_WAIT_UNTIL(restore.phase() != Phase::running, 60000);
    ASSERT_EQ(restore.phase(), Phase::failed);
    const QString message = restore.message();
    EXPECT_TRUE(message.startsWith(QString::fromStdString("Il ripristino si è fermato alla riga 7 del file: il database «" +
                                                          database + "» è stato modificato solo in parte.")))
        << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromStdString("Tabelle già sostituite con quelle del file: «" + a + "».")))
        << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromStdString("Tabella ricreata con solo una parte delle sue righe: «" + b + "».")))
        << message.toStdString();
    // `c` stands after the failing line and is untouched, so naming it would mislead.
    EXPECT_FALSE(message.contains(QString::fromStdString(c))) << message.toStdString();
    ASSERT_TRUE(restore.safetyCopyMade());
    EXPECT_TRUE(message.contains(QString::fromStdString(*restore.safetyCopyMade()))) << message.toStdString();
    // 1064 is the server's code for a syntax error; its own words are passed on together with the
    // summary.
    EXPECT_TRUE(message.contains("ERROR 1064")) << message.toStdString();
    // What the message says is what the server holds.
    EXPECT_EQ(contents(), "1,2|1|7");

    // The copy offered brings the database back as it was.
    restore.useSafetyCopy();
    // useSafetyCopy() only goes back to the form with the copy as the file to restore; nothing
    // runs until startRestore().
    ASSERT_EQ(restore.phase(), Phase::setup);
    // Without this, the next run would first save the half-changed database as another copy.
    restore.safetyCopy = false;
    PELMAR_WAIT_UNTIL(restore.toolStatus().has_value(), 20000);
    ASSERT_TRUE(restore.canRun());
    restore.startRestore();
    PELMAR_WAIT_UNTIL(restore.phase() != Phase::running, 120000);
    ASSERT_EQ(restore.phase(), Phase::done) << restore.message().toStdString();
    EXPECT_EQ(contents(), before);
}

} // namespace

namespace {

TEST(TransferMenu, BackupEntriesFollowTheEngineAndTheReadOnlyFlag)
{
    using pelmar::app::transferMenuItems;
    // Read-only takes away the restore but not the backup, since only the restore writes. SQLite
    // and Redis can be backed up but not restored from this menu, and CockroachDB and DuckDB offer
    // neither.
    const struct {
        DatabaseEngine engine;
        bool readOnly;
        bool backup, restore;
    } cases[] = {
        {DatabaseEngine::postgresql, false, true, true},    {DatabaseEngine::postgresql, true, true, false},
        {DatabaseEngine::mariadb, false, true, true},       {DatabaseEngine::sqlite, false, true, false},
        {DatabaseEngine::redis, false, true, false},        {DatabaseEngine::mongodb, false, true, true},
        {DatabaseEngine::cockroachdb, false, false, false}, {DatabaseEngine::duckdb, false, false, false},
    };
    for (const auto &item : cases) {
        ConnectionProfile profile;
        profile.engine = item.engine;
        profile.isReadOnly = item.readOnly;
        SCOPED_TRACE(profile.displayName());
        const auto items = transferMenuItems(profile);
        // Returns a copy of the entry. FAIL() needs a function that returns void, so a missing
        // entry is recorded with ADD_FAILURE() and another entry is returned to satisfy the return
        // type.
        auto find = [&](pelmar::app::TransferMenuItem::Action action) {
            for (const auto &entry : items)
                if (entry.action == action)
                    return entry;
            ADD_FAILURE() << "no entry";
            return items.front();
        };
        const auto backup = find(pelmar::app::TransferMenuItem::Action::backup);
        const auto restore = find(pelmar::app::TransferMenuItem::Action::restore);
        EXPECT_EQ(backup.enabled, item.backup);
        EXPECT_EQ(restore.enabled, item.restore);
        // The reason is there exactly when the entry is disabled: an enabled restore has none, a
        // disabled one has to explain itself.
        EXPECT_EQ(restore.reason.isEmpty(), item.restore);
    }
}

} // namespace
