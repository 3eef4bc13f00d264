// The backup planner's argument lists, and real backups of PostgreSQL, MariaDB and SQLite made
// with their own programs and restored into fresh databases, compared with the originals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "host/backup/backup_planner.h"
#include "host/backup/backup_run.h"
#include "host/services/service_manager.h"
#include "tests/host/host_test_support.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

using namespace pelmar;
using namespace pelmar::test;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

namespace {

// The servers' password reaches the clients of the checks through their environment for the
// one call only.
std::string shell(const std::string &command, const char *passwordVariable = nullptr)
{
    // The variable is set in this process because the child started by popen inherits its
    // environment. It has to be set before popen and can go once pclose has waited for the child.
    if (passwordVariable)
        ::setenv(passwordVariable, testPassword().c_str(), 1);
    std::string out;
    // The output is read to its end before pclose, so the child cannot block on a full pipe. The
    // exit status is dropped: callers judge a command by its text, which is empty if the pipe
    // could not be opened.
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    if (passwordVariable)
        ::unsetenv(passwordVariable);
    return out;
}

// The fields are filled by position. The socket path is left empty, so commands planned for this
// target reach the server by host and port.
BackupTarget postgresTarget(const std::string &database)
{
    return {DatabaseEngine::postgresql, env("PG_HOST"), envPort("PG_PORT"), std::nullopt,
            env("PG_SUPERUSER"),        testPassword(), database,           ""};
}

// -X ignores the user's psqlrc, and -At prints bare values joined by |, as in "5000|...". Command
// tags still appear, which is why callers compare with "CREATE DATABASE\n". The SQL sits between
// the shell's double quotes, so a caller must escape double quotes and backslashes in it.
std::string psql(const std::string &database, const std::string &sql)
{
    return shell("psql -X -At -h " + env("PG_HOST") + " -p " + env("PG_PORT") + " -U " + env("PG_SUPERUSER") + " -d " +
                     database + " -c \"" + sql + "\" 2>&1",
                 "PGPASSWORD");
}

// -N and -B drop the headings and separate values with tabs, so a row starts like "3000\t". No
// database is selected: the SQL has to qualify its table names, and the shell's double quotes
// limit it as in psql above.
std::string mariadb(const std::string &sql)
{
    return shell("mariadb -N -B -u " + env("MYSQL_ROOT_USER") + " -S '" + env("MYSQL_SOCKET") + "' -e \"" + sql +
                     "\" 2>&1",
                 "MYSQL_PWD");
}

} // namespace

// Nothing is run here: the test looks at the planned program, words, environment and secret file,
// and at the format recognised from a file's first bytes. Comparing whole word lists also shows
// that no password is among them.
TEST(BackupPlanner, ArgumentListsKeepPasswordsOut)
{
    BackupTarget pg{DatabaseEngine::postgresql, "10.0.0.5", 5432, std::nullopt, "O'Neil", "s3cret", "shop", ""};
    auto dump = BackupPlanner::dumpCommand(pg, BackupOptions{BackupFormat::postgresCustom, false, false, {}});
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->program, "pg_dump");
    // The database is passed as a quoted dbname='...' string and not as a bare word, since the
    // PostgreSQL tools read a bare name containing = as a connection string.
    EXPECT_EQ(dump->arguments,
              (Words{"--no-password", "-U", "O'Neil", "-d", "dbname='shop'", "-h", "10.0.0.5", "-p", "5432", "-Fc"}));
    EXPECT_EQ(dump->environment.at("PGPASSWORD"), "s3cret");
    dump = BackupPlanner::dumpCommand(pg, BackupOptions{BackupFormat::sql, true, false, {"a", "Users"}});
    // Only the last six words are compared, because the connection words before them are
    // unchanged. The double quotes round a table name keep pg_dump from folding Users to lower
    // case or reading the name as a pattern.
    EXPECT_EQ(Words(dump->arguments.end() - 6, dump->arguments.end()),
              (Words{"-Fp", "--schema-only", "-t", "\"a\"", "-t", "\"Users\""}));
    // PostgreSQL clients take the socket's folder as host and find the file by port, so the path
    // is split into /tmp and 5432. The first five words, up to the database, are skipped.
    pg.socketPath = "/tmp/.s.PGSQL.5432";
    const Words socketWords = BackupPlanner::dumpCommand(pg, {})->arguments;
    EXPECT_EQ(Words(socketWords.begin() + 5, socketWords.begin() + 9), (Words{"-h", "/tmp", "-p", "5432"}));

    // Both an address and a socket are given, and the socket wins: no -h or -P is planned. The
    // name -db starts with a dash, so the words need -- before it to keep it from being read as an
    // option.
    BackupTarget my{DatabaseEngine::mariadb, "h", 3306, "/run/mysqld.sock", "u", std::nullopt, "-db", ""};
    dump = BackupPlanner::dumpCommand(my, BackupOptions{BackupFormat::sql, false, true, {"t"}});
    EXPECT_EQ(dump->program, "mariadb-dump");
    EXPECT_EQ(dump->fallbackProgram, "mysqldump");
    EXPECT_EQ(dump->arguments, (Words{"--single-transaction", "--routines", "--triggers", "--events", "--hex-blob",
                                      "-u", "u", "-S", "/run/mysqld.sock", "--no-create-info", "--", "-db", "t"}));
    // Without a password the variable is still set, but empty. Redis below differs: its variable
    // is left out altogether.
    EXPECT_EQ(dump->environment.at("MYSQL_PWD"), "");
    // For MariaDB the restore program does not depend on the format: even a Redis format gives the
    // mariadb client.
    EXPECT_EQ(BackupPlanner::restoreCommand(my, BackupFormat::redisRDB)->program, "mariadb");

    BackupTarget mongo{DatabaseEngine::mongodb, "m", 27017, std::nullopt, "admin\"x", "p\"w", "app", ""};
    dump = BackupPlanner::dumpCommand(mongo, BackupOptions{BackupFormat::mongoArchive, false, false, {}});
    // MongoDB's password goes into a small YAML file named through --config=. It is a
    // double-quoted YAML string, so the quote inside the password needs a backslash.
    EXPECT_EQ(dump->secretFile, "password: \"p\\\"w\"\n");
    EXPECT_EQ(dump->secretFileOption, "--config=");
    EXPECT_EQ(Words(dump->arguments.end() - 2, dump->arguments.end()), (Words{"--authenticationDatabase", "admin"}));

    BackupTarget redis{DatabaseEngine::redis, "r", 6379, std::nullopt, "", std::nullopt, "", ""};
    dump = BackupPlanner::dumpCommand(redis, {});
    // redis-cli writes its snapshot to a file it is given, not to standard output, and this flag
    // tells the run to expect that.
    EXPECT_TRUE(dump->writesNamedFile);
    EXPECT_FALSE(dump->environment.count("REDISCLI_AUTH"));

    // These engines have no backup formats, and a caller that asks for a command all the same gets
    // an error instead of a plan.
    for (auto engine : {DatabaseEngine::cockroachdb, DatabaseEngine::redshift, DatabaseEngine::clickhouse}) {
        EXPECT_TRUE(BackupPlanner::formats(engine).empty());
        EXPECT_FALSE(BackupPlanner::dumpCommand(BackupTarget{engine}, {}));
        EXPECT_FALSE(BackupPlanner::restoreCommand(BackupTarget{engine}, BackupFormat::sql));
    }
    EXPECT_FALSE(BackupPlanner::restoreCommand(pg, BackupFormat::mongoArchive));
    EXPECT_EQ(BackupPlanner::formats(DatabaseEngine::postgresql),
              (std::vector<BackupFormat>{BackupFormat::postgresCustom, BackupFormat::sql}));

    // The format is told from the first bytes and not from the file's name. Plain text counts as
    // SQL, while an empty file, like the missing one below, has no format.
    for (auto [bytes, format] :
         std::vector<std::pair<std::string, std::optional<BackupFormat>>>{{"PGDMP\x01", BackupFormat::postgresCustom},
                                                                          {"\x1f\x8b\x08", BackupFormat::mongoArchive},
                                                                          {"REDIS0011", BackupFormat::redisRDB},
                                                                          {"-- SQL", BackupFormat::sql},
                                                                          {"", std::nullopt}}) {
        auto path = scratchFile("sniff");
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_EQ(BackupPlanner::sniffFormat(path.string()), format) << bytes;
    }
    EXPECT_FALSE(BackupPlanner::sniffFormat("/nonexistent/file"));
}

// A source database is dumped in both formats, and each dump is restored into a new database and
// compared by checksum. Three failures follow on the same source: a refused login, a script that
// breaks half way and a cancelled dump. The source is dropped only at the end, because the
// cancelled dump still needs it.
TEST(BackupRun, PostgresBackupsRestoreIntoFreshDatabases)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string source = uniqueName("bsrc");
    ASSERT_EQ(psql(env("PG_DB"), "CREATE DATABASE " + source), "CREATE DATABASE\n");
    // The backslashes pass three readers. Eight in this source are four in the string, two after
    // the shell's double quotes and one after SQL's E'...', so the first value is r1 and one
    // backslash. The quoted mixed-case name, the backslash and the bytea test the dump's escaping.
    psql(source, "CREATE TABLE \\\"Mixed\\\" (id serial PRIMARY KEY, v text, b bytea); "
                 "INSERT INTO \\\"Mixed\\\" (v, b) SELECT 'r' || g || E'\\\\\\\\', decode(md5(g::text), 'hex') "
                 "FROM generate_series(1, 5000) g; CREATE TABLE other (x int); INSERT INTO other VALUES (1)");
    // One line stands for all 5000 rows. The ORDER BY inside string_agg is needed: without it the
    // hash would depend on the order in which rows are read, which a restore may change.
    const std::string check =
        "SELECT count(*), md5(string_agg(id || v || encode(b, 'hex'), ',' ORDER BY id)) FROM \\\"Mixed\\\"";
    const std::string expected = psql(source, check);
    // A failed query returns its error text, and the same error from the restored database would
    // pass as equal. The row count rules that out.
    ASSERT_TRUE(expected.starts_with("5000|")) << expected;

    for (auto format : {BackupFormat::postgresCustom, BackupFormat::sql}) {
        SCOPED_TRACE(backupFormatRawValue(format));
        auto file = scratchFile("dump." + backupFormatExtension(format));
        BackupRun run;
        std::int64_t reported = 0;
        auto size = run.backup(
            *BackupPlanner::dumpCommand(postgresTarget(source), BackupOptions{format, false, false, {"Mixed"}}),
            file.string(), [&](std::int64_t bytes) { reported = bytes; });
        ASSERT_TRUE(size) << errorMessage(size.error());
        EXPECT_EQ(*size, std::int64_t(fs::file_size(file)));
        // The last progress report must be the final size, so a display fed by it ends at the full
        // amount.
        EXPECT_EQ(reported, *size);
        // The dump holds the database's contents, so only its owner may read or write it.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(BackupPlanner::sniffFormat(file.string()), format);

        const std::string target = uniqueName("bdst");
        ASSERT_EQ(psql(env("PG_DB"), "CREATE DATABASE " + target), "CREATE DATABASE\n");
        auto restored =
            BackupRun().restore(*BackupPlanner::restoreCommand(postgresTarget(target), format), file.string());
        ASSERT_TRUE(restored) << errorMessage(restored.error());
        EXPECT_EQ(psql(target, check), expected);
        // The table was not chosen, so the query fails and returns an error text. "1\n" would mean
        // that the whole database had been dumped.
        EXPECT_NE(psql(target, "SELECT count(*) FROM other"), "1\n") << "only the chosen table";
        psql(env("PG_DB"), "DROP DATABASE " + target);
    }

    // A wrong password fails with the tool's message and leaves no file.
    auto target = postgresTarget(source);
    target.username = env("PG_SCRAM_USER");
    target.password = "wrong";
    auto file = scratchFile("failed.dump");
    auto failed = BackupRun().backup(*BackupPlanner::dumpCommand(target, {}), file.string());
    ASSERT_FALSE(failed);
    // The tool's own error text has to reach the caller, since it alone says why the login failed.
    EXPECT_NE(errorMessage(failed.error()).find("password"), std::string::npos) << errorMessage(failed.error());
    EXPECT_FALSE(fs::exists(file));

    // A restore that fails part way rolls back: the target stays empty.
    const std::string broken = uniqueName("bbad");
    psql(env("PG_DB"), "CREATE DATABASE " + broken);
    auto script = scratchFile("broken.sql");
    // The first two statements succeed and only the third fails. Run one by one they would leave
    // table t behind; the count of 0 below shows that they were undone together.
    std::ofstream(script) << "CREATE TABLE t (x int);\nINSERT INTO t VALUES (1);\nSELECT no_such_function();\n";
    auto restore =
        BackupRun().restore(*BackupPlanner::restoreCommand(postgresTarget(broken), BackupFormat::sql), script.string());
    ASSERT_FALSE(restore);
    EXPECT_NE(errorMessage(restore.error()).find("no_such_function"), std::string::npos);
    EXPECT_EQ(psql(broken, "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "0\n");
    psql(env("PG_DB"), "DROP DATABASE " + broken);

    // Cancel while the dump streams: the run fails as cancelled and removes the partial file.
    psql(source, "CREATE TABLE big AS SELECT g, repeat(md5(g::text), 8) AS v FROM generate_series(1, 400000) g");
    // The run is a named object here because the progress callback has to call cancel() on it
    // while backup() is still working.
    BackupRun cancelled;
    auto partial = scratchFile("cancelled.sql");
    auto result = cancelled.backup(
        *BackupPlanner::dumpCommand(postgresTarget(source), BackupOptions{BackupFormat::sql, false, false, {"big"}}),
        partial.string(), [&](std::int64_t bytes) {
            // Each of the 400000 rows holds 32 * 8 = 256 characters of text, about 100 MB in all,
            // so the first million bytes are passed long before the dump could end.
            if (bytes > 1000000)
                cancelled.cancel();
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(errorMessage(result.error()), "Operazione interrotta.");
    EXPECT_FALSE(fs::exists(partial));
    psql(env("PG_DB"), "DROP DATABASE " + source);
}

// A database whose name reads as a connection string: the tools open that database on the
// target's server, never the host the name spells out (where nothing listens).
TEST(BackupRun, PostgresDatabaseNamesAreNeverConnectionStrings)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    // The name has an =, spaces, an apostrophe and a final backslash. It therefore tests the
    // quoting of connection strings as well as the host it pretends to set.
    auto hostile = [](const std::string &tag) { return "dbname=" + uniqueName(tag) + " host=127.0.0.2 o'k\\"; };
    // psql of the test itself reaches such a database through a quoted connection string too.
    auto psqlIn = [](const std::string &database, const std::string &sql) {
        std::string value;
        for (char c : database)
            value += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        // Two layers of quoting apply, in this order: first the connection string's, then the
        // shell's around the whole word.
        return shell("psql -X -At -h " + env("PG_HOST") + " -p " + env("PG_PORT") + " -U " + env("PG_SUPERUSER") +
                         " -d " + ServiceManager::shellQuoted("dbname='" + value + "'") + " -c " +
                         ServiceManager::shellQuoted(sql) + " 2>&1",
                     "PGPASSWORD");
    };
    // Plain double quotes are enough for these names, as none of them contains a double quote.
    auto identifier = [](const std::string &name) { return "\"" + name + "\""; };
    const std::string source = hostile("bsrc");
    ASSERT_EQ(psqlIn(env("PG_DB"), "CREATE DATABASE " + identifier(source)), "CREATE DATABASE\n");
    ASSERT_EQ(psqlIn(source, "CREATE TABLE t AS SELECT g FROM generate_series(1, 300) g"), "SELECT 300\n");
    for (auto format : {BackupFormat::postgresCustom, BackupFormat::sql}) {
        SCOPED_TRACE(backupFormatRawValue(format));
        auto file = scratchFile("named." + backupFormatExtension(format));
        auto size = BackupRun().backup(
            *BackupPlanner::dumpCommand(postgresTarget(source), BackupOptions{format, false, false, {}}),
            file.string());
        ASSERT_TRUE(size) << errorMessage(size.error());
        const std::string target = hostile("bdst");
        ASSERT_EQ(psqlIn(env("PG_DB"), "CREATE DATABASE " + identifier(target)), "CREATE DATABASE\n");
        auto restored =
            BackupRun().restore(*BackupPlanner::restoreCommand(postgresTarget(target), format), file.string());
        ASSERT_TRUE(restored) << errorMessage(restored.error());
        // The sum of 1 to 300 is 300 * 301 / 2 = 45150, so lost or repeated rows would show.
        EXPECT_EQ(psqlIn(target, "SELECT count(*), sum(g) FROM t"), "300|45150\n");
        psqlIn(env("PG_DB"), "DROP DATABASE " + identifier(target));
    }
    psqlIn(env("PG_DB"), "DROP DATABASE " + identifier(source));
}

// MariaDB goes through a full backup and restore with BackupRun, from one database to another on
// the same server. SQLite has only its dump made that way: the sqlite3 shell replays it into a new
// file, which shows that the dump stands on its own.
TEST(BackupRun, MariaDBAndSQLiteBackupsRestore)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    const std::string source = uniqueName("msrc"), target = uniqueName("mdst");
    // CHAR(92) and CHAR(39) are a backslash and an apostrophe, written as codes to avoid quoting
    // them for C++, the shell and SQL. The first value is q1\', which tests the dump's escaping.
    // The helper selects no database, so each table is qualified.
    mariadb("CREATE DATABASE " + source + "; CREATE DATABASE " + target + "; CREATE TABLE " + source +
            ".t (id int PRIMARY KEY, v text, b blob); INSERT INTO " + source +
            ".t SELECT seq, CONCAT('q', seq, CHAR(92), CHAR(39)), UNHEX(MD5(seq)) FROM seq.seq_1_to_3000");
    const std::string check = "SELECT COUNT(*), MD5(GROUP_CONCAT(id, v, HEX(b) ORDER BY id)) FROM ";
    const std::string expected = mariadb(check + source + ".t");
    ASSERT_TRUE(expected.starts_with("3000\t")) << expected;
    BackupTarget my{DatabaseEngine::mariadb,
                    env("MYSQL_HOST"),
                    envPort("MYSQL_PORT"),
                    env("MYSQL_SOCKET"),
                    env("MYSQL_ROOT_USER"),
                    testPassword(),
                    source,
                    ""};
    auto file = scratchFile("maria.sql");
    auto size = BackupRun().backup(*BackupPlanner::dumpCommand(my, {}), file.string());
    ASSERT_TRUE(size) << errorMessage(size.error());
    // Only the database changes: the same target now plans the restore, so the rows must land in
    // the new database and not in the source.
    my.database = target;
    auto restored = BackupRun().restore(*BackupPlanner::restoreCommand(my, BackupFormat::sql), file.string());
    ASSERT_TRUE(restored) << errorMessage(restored.error());
    EXPECT_EQ(mariadb(check + target + ".t"), expected);
    mariadb("DROP DATABASE " + source + "; DROP DATABASE " + target);

    auto database = scratchFile("app.db");
    // In SQL 'v''' is v and an apostrophe, so the values run from v'1 to v'2000.
    shell("sqlite3 '" + database.string() +
          "' \"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); "
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
          "INSERT INTO t SELECT x, 'v''' || x FROM c;\"");
    auto dump = scratchFile("app.sql");
    // For SQLite the database field holds the file's path, and host, port and user stay empty.
    BackupTarget lite{DatabaseEngine::sqlite, "", 0, std::nullopt, "", std::nullopt, database.string(), ""};
    auto dumped = BackupRun().backup(*BackupPlanner::dumpCommand(lite, {}), dump.string());
    ASSERT_TRUE(dumped) << errorMessage(dumped.error());
    auto copy = scratchFile("copy.db");
    shell("sqlite3 '" + copy.string() + "' < '" + dump.string() + "'");
    const std::string sum = "SELECT count(*), sum(length(v)), max(v) FROM t;";
    EXPECT_EQ(shell("sqlite3 '" + copy.string() + "' \"" + sum + "\""),
              shell("sqlite3 '" + database.string() + "' \"" + sum + "\""));
    // The helper does not capture stderr here, so two failing queries would both return an empty
    // text and compare equal. The count shows that rows were really read.
    EXPECT_TRUE(shell("sqlite3 '" + copy.string() + "' \"" + sum + "\"").starts_with("2000|"));
}

// A planned command is turned into a script and the text for its standard input, so the secret
// never stands in the script. Both ways a plan can carry a password are tried: MongoDB's secret
// file and PostgreSQL's environment variable. The last part runs a script for real to see how an
// absent program is reported.
TEST(BackupPlanner, ShellScriptsReadTheirSecretsFromStandardInput)
{
    // The quotes and the $ in these values would each change a shell command if they were pasted
    // in unquoted.
    BackupTarget target{DatabaseEngine::mongodb, "db'1", 27017, std::nullopt, "O'Neil", "p\"w's$x", "shop", ""};
    auto mongo = BackupPlanner::shellCommand(*BackupPlanner::dumpCommand(target, {}));
    ASSERT_TRUE(mongo);
    EXPECT_EQ(mongo->script.find("p\"w"), std::string::npos) << mongo->script;
    EXPECT_EQ(mongo->input, "password: \"p\\\"w's$x\"\n");
    // Inside single quotes the shell cannot escape an apostrophe, so the quoting closes, adds \'
    // and opens again: O'Neil becomes 'O'\''Neil'.
    EXPECT_NE(mongo->script.find("'O'\\''Neil'"), std::string::npos) << mongo->script;

    target.engine = DatabaseEngine::postgresql;
    auto postgres = BackupPlanner::shellCommand(*BackupPlanner::dumpCommand(target, {}));
    ASSERT_TRUE(postgres);
    // IFS= keeps spaces at either end of the password and -r keeps its backslashes, so the
    // variable holds exactly the line sent.
    EXPECT_TRUE(postgres->script.starts_with("IFS= read -r PGPASSWORD; export PGPASSWORD; ")) << postgres->script;
    EXPECT_EQ(postgres->input, "p\"w's$x\n");

    // read takes a single line, so a password with a line break would arrive cut short. The
    // command is refused instead.
    target.password = "two\nlines";
    EXPECT_FALSE(BackupPlanner::shellCommand(*BackupPlanner::dumpCommand(target, {})));

    // A missing program fails with a text of its own.
    PlannedCommand missing{"pelmar-no-such-dump", "", {"-x"}, {}, std::nullopt, "", false};
    auto script = BackupPlanner::shellCommand(missing);
    auto output = LocalExecutor().run(script->script, script->input, std::chrono::seconds(10));
    ASSERT_TRUE(output);
    // 127 is the shell's status for a command that is not found. The run itself counts as done, so
    // the result holds a value and the caller has to look at the status.
    EXPECT_EQ(output->status, 127);
    EXPECT_EQ(output->stderrBytes, "Il programma pelmar-no-such-dump non è installato.\n");
}

// The runs through an executor, on this computer and on the test server: PostgreSQL and MariaDB
// dumps restored into fresh databases, a Redis snapshot, a cancelled dump.
TEST(BackupRun, ExecutorsBackUpAndRestoreHereAndOnTheServer)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    HostSSH server;
    ASSERT_TRUE(server.load());
    // The same runs are made by two executors, one that starts programs on this computer and one
    // that starts them on the server over SSH. The remote one uses the master connection, which
    // must stay open until the last remote run.
    const LocalExecutor local;
    auto master = server.master(server.user);
    const SSHExecutor remote(master, "db1");
    const std::string source = uniqueName("esrc");
    ASSERT_EQ(psql(env("PG_DB"), "CREATE DATABASE " + source), "CREATE DATABASE\n");
    // In SQL 'r''' is r and an apostrophe, so the values r'1, r'2 and so on make both dump formats
    // quote them.
    psql(source, "CREATE TABLE t (id serial PRIMARY KEY, v text); "
                 "INSERT INTO t (v) SELECT 'r''' || g FROM generate_series(1, 3000) g");
    const std::string check = "SELECT count(*), md5(string_agg(id || v, ',' ORDER BY id)) FROM t";
    const std::string expected = psql(source, check);
    ASSERT_TRUE(expected.starts_with("3000|")) << expected;
    const std::string mySource = uniqueName("emsrc");
    mariadb("CREATE DATABASE " + mySource + "; CREATE TABLE " + mySource +
            ".t (id int PRIMARY KEY, v text); INSERT INTO " + mySource +
            ".t SELECT seq, CONCAT('q', seq, CHAR(39)) FROM seq.seq_1_to_2000");
    const std::string myCheck = "SELECT COUNT(*), MD5(GROUP_CONCAT(id, v ORDER BY id)) FROM ";
    const std::string myExpected = mariadb(myCheck + mySource + ".t");

    // The casts give both pointers the same type; from two different pointer types the list in the
    // loop could not be deduced.
    for (const CommandExecutor *executor :
         {static_cast<const CommandExecutor *>(&local), static_cast<const CommandExecutor *>(&remote)}) {
        SCOPED_TRACE(executor->displayName());
        for (auto format : {BackupFormat::postgresCustom, BackupFormat::sql}) {
            SCOPED_TRACE(backupFormatRawValue(format));
            auto file = scratchFile("dump." + backupFormatExtension(format));
            std::int64_t reported = 0;
            auto size = BackupRun().backup(
                *executor, *BackupPlanner::dumpCommand(postgresTarget(source), BackupOptions{format, false, false, {}}),
                file.string(), [&](std::int64_t bytes) { reported = bytes; });
            ASSERT_TRUE(size) << errorMessage(size.error());
            EXPECT_EQ(*size, std::int64_t(fs::file_size(file)));
            EXPECT_EQ(reported, *size);
            EXPECT_EQ(BackupPlanner::sniffFormat(file.string()), format);
            // Each executor and format restores into a database of its own, so no round can pass
            // on rows left by an earlier one.
            const std::string target = uniqueName("edst");
            ASSERT_EQ(psql(env("PG_DB"), "CREATE DATABASE " + target), "CREATE DATABASE\n");
            auto restored = BackupRun().restore(
                *executor, *BackupPlanner::restoreCommand(postgresTarget(target), format), file.string());
            ASSERT_TRUE(restored) << errorMessage(restored.error());
            EXPECT_EQ(psql(target, check), expected);
            psql(env("PG_DB"), "DROP DATABASE " + target);
        }

        // root logs in with its password over the socket only; the server's login reaches it too.
        BackupTarget my{DatabaseEngine::mariadb,
                        env("MYSQL_HOST"),
                        envPort("MYSQL_PORT"),
                        env("MYSQL_SOCKET"),
                        env("MYSQL_ROOT_USER"),
                        testPassword(),
                        mySource,
                        ""};
        auto myFile = scratchFile("maria.sql");
        auto mySize = BackupRun().backup(*executor, *BackupPlanner::dumpCommand(my, {}), myFile.string());
        ASSERT_TRUE(mySize) << errorMessage(mySize.error());
        // A new name for each executor: the dump is taken from mySource and restored elsewhere, so
        // the source is unchanged for the second round.
        my.database = uniqueName("emdst");
        mariadb("CREATE DATABASE " + my.database);
        auto myRestored =
            BackupRun().restore(*executor, *BackupPlanner::restoreCommand(my, BackupFormat::sql), myFile.string());
        ASSERT_TRUE(myRestored) << errorMessage(myRestored.error());
        EXPECT_EQ(mariadb(myCheck + my.database + ".t"), myExpected);
        mariadb("DROP DATABASE " + my.database);

        BackupTarget redis{
            DatabaseEngine::redis, env("REDIS_HOST"), envPort("REDIS_PORT"), std::nullopt, "", testPassword(), "", ""};
        auto rdb = scratchFile("redis.rdb");
        auto rdbSize = BackupRun().backup(*executor, *BackupPlanner::dumpCommand(redis, {}), rdb.string());
        ASSERT_TRUE(rdbSize) << errorMessage(rdbSize.error());
        EXPECT_GT(*rdbSize, 0);
        // The size alone would also accept an error message saved as a file. The signature at its
        // start shows that it is a Redis snapshot.
        EXPECT_EQ(BackupPlanner::sniffFormat(rdb.string()), BackupFormat::redisRDB);

        // A wrong password: the tool's own message, and no file.
        auto wrong = postgresTarget(source);
        wrong.username = env("PG_SCRAM_USER");
        wrong.password = "wrong";
        auto failedFile = scratchFile("failed.dump");
        auto failed = BackupRun().backup(*executor, *BackupPlanner::dumpCommand(wrong, {}), failedFile.string());
        ASSERT_FALSE(failed);
        EXPECT_NE(errorMessage(failed.error()).find("password"), std::string::npos) << errorMessage(failed.error());
        // The output file must not remain after a refused login, since an empty or partial file
        // could be taken for a backup.
        EXPECT_FALSE(fs::exists(failedFile));
    }

    // Stopped while the dump streams from the server: the partial file goes.
    psql(source, "CREATE TABLE big AS SELECT g, repeat(md5(g::text), 8) AS v FROM generate_series(1, 400000) g");
    BackupRun cancelled;
    auto partial = scratchFile("cancelled.sql");
    // The default options dump the whole database, including the large table just made. That gives
    // the stream enough bytes for the cancel to come in the middle.
    auto result = cancelled.backup(remote, *BackupPlanner::dumpCommand(postgresTarget(source), {}), partial.string(),
                                   [&](std::int64_t bytes) {
                                       if (bytes > 1000000)
                                           cancelled.cancel();
                                   });
    ASSERT_FALSE(result);
    EXPECT_EQ(errorMessage(result.error()), "Operazione interrotta.");
    EXPECT_FALSE(fs::exists(partial));
    // The connection is closed only now because the cancelled dump was the last remote run.
    master->disconnect();
    psql(env("PG_DB"), "DROP DATABASE " + source);
    mariadb("DROP DATABASE " + mySource);
}

// A Redis snapshot taken through the executor starts a fresh server that holds the same keys.
TEST(BackupRun, RedisSnapshotLoadsIntoAFreshServer)
{
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    const std::string prefix = uniqueName("snap");
    // The password is not in this command. redis-cli reads it from REDISCLI_AUTH, which is set
    // only round the calls to the shared server.
    const std::string cli = "redis-cli --no-auth-warning -h " + env("REDIS_HOST") + " -p " + env("REDIS_PORT");
    ::setenv("REDISCLI_AUTH", testPassword().c_str(), 1);
    // A string with a space, a list and a hash, so that the snapshot holds three kinds of value.
    // The unique prefix keeps these keys apart from others on the shared server.
    shell(cli + " set " + prefix + ":a 'uno due' >/dev/null; " + cli + " rpush " + prefix + ":l x y z >/dev/null; " +
          cli + " hset " + prefix + ":h k v >/dev/null");
    ::unsetenv("REDISCLI_AUTH");
    BackupTarget redis{
        DatabaseEngine::redis, env("REDIS_HOST"), envPort("REDIS_PORT"), std::nullopt, "", testPassword(), "", ""};
    const fs::path folder = scratchFile("fresh");
    // The path is used as a folder here. It holds the snapshot under the name the new server is
    // told to load, together with its socket and pid file.
    fs::create_directories(folder);
    auto size =
        BackupRun().backup(LocalExecutor(), *BackupPlanner::dumpCommand(redis, {}), (folder / "dump.rdb").string());
    ASSERT_TRUE(size) << errorMessage(size.error());

    const std::string socket = (folder / "r.sock").string();
    // Port 0 leaves only the Unix socket, so the server cannot clash with one already running. An
    // empty save schedule keeps it from writing over the snapshot, and with the append-only file
    // off it loads its data from dump.rdb at start.
    shell("redis-server --port 0 --unixsocket '" + socket + "' --dir '" + folder.string() +
          "' --dbfilename dump.rdb --daemonize yes --pidfile '" + (folder / "r.pid").string() +
          "' --save '' --appendonly no >/dev/null 2>&1");
    const std::string fresh = "redis-cli -s '" + socket + "' ";
    // The command returns as soon as the server goes into the background, so the test asks until
    // it answers: at most 100 tries with 50 ms between them, about 5 seconds.
    for (int i = 0; i < 100 && shell(fresh + "ping 2>/dev/null") != "PONG\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shell(fresh + "get " + prefix + ":a"), "uno due\n");
    EXPECT_EQ(shell(fresh + "lrange " + prefix + ":l 0 -1"), "x\ny\nz\n");
    EXPECT_EQ(shell(fresh + "hget " + prefix + ":h k"), "v\n");
    // The server runs in the background and would outlive the test, so it has to be told to stop.
    // nosave leaves the snapshot unwritten.
    shell(fresh + "shutdown nosave >/dev/null 2>&1");
    ::setenv("REDISCLI_AUTH", testPassword().c_str(), 1);
    shell(cli + " del " + prefix + ":a " + prefix + ":l " + prefix + ":h >/dev/null");
    ::unsetenv("REDISCLI_AUTH");
}

// A backup over the file of an earlier one, run by stand-in tools that end well or are killed
// after writing, and by the real pg_dump with a wrong password: only a tool that ended well
// replaces the file; on a failure the earlier backup stays byte for byte, nothing else is left in
// its folder, and a tool ended by a signal is named with the signal.
TEST(BackupRun, AFailedBackupKeepsTheEarlierOne)
{
    TemporaryFolder tools;
    auto tool = [&](const std::string &name, const std::string &tail) {
        auto path = tools.path / name;
        std::ofstream(path) << "#!/bin/sh\nif [ -n \"$1\" ]; then printf fresh > \"$1\"; else printf fresh; fi\n"
                            << tail;
        // The file is already closed at this point, which matters because Linux refuses to execute
        // a file that is still open for writing.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    const std::string good = tool("gooddump", "exit 0\n");
    // $$ is the script's own process id, so it dies by signal 9 after its output is written: a
    // complete-looking result from a tool that did not end well.
    const std::string killed = tool("killeddump", "kill -KILL $$\n");
    const LocalExecutor local;
    struct Case {
        std::string name;
        PlannedCommand command;
        bool succeeds;
        std::string message;
    };
    std::vector<Case> cases;
    // One command object serves two cases. push_back has stored a copy of it before its program is
    // changed to the killed one.
    for (bool named : {false, true}) {
        PlannedCommand command{good};
        command.writesNamedFile = named;
        cases.push_back({named ? "good, named file" : "good", command, true, ""});
        command.program = killed;
        cases.push_back({named ? "killed, named file" : "killed", command, false,
                         "killeddump è stato fermato dal segnale 9 (SIGKILL)."});
    }
    if (std::getenv("PG_PORT")) {
        auto wrong = postgresTarget(env("PG_DB"));
        wrong.username = env("PG_SCRAM_USER");
        wrong.password = "wrong";
        cases.push_back({"wrong password", *BackupPlanner::dumpCommand(wrong, {}), false, "password"});
    }
    for (const auto &test : cases) {
        for (bool throughExecutor : {false, true}) {
            SCOPED_TRACE(test.name + (throughExecutor ? ", through the executor" : ""));
            TemporaryFolder folder;
            const auto destination = folder.path / "shop.dump";
            // At 100015 bytes the old file is far longer than the new five. Writing over it in
            // place without cutting it would leave a tail that the content check finds.
            const std::string earlier = "earlier backup\n" + std::string(100000, 'e');
            std::ofstream(destination, std::ios::binary) << earlier;
            auto result = throughExecutor ? BackupRun().backup(local, test.command, destination.string())
                                          : BackupRun().backup(test.command, destination.string());
            std::vector<std::string> left;
            for (const auto &entry : fs::directory_iterator(folder.path))
                left.push_back(entry.path().filename().string());
            // This is checked before the outcome is told apart, so neither a success nor a failure
            // may leave a working file beside the backup.
            EXPECT_EQ(left, Words{"shop.dump"});
            if (test.succeeds) {
                ASSERT_TRUE(result) << errorMessage(result.error());
                EXPECT_EQ(*result, 5);
                EXPECT_EQ(fileContent(destination), "fresh");
                // The earlier file was made with the default permissions. The new backup must
                // still end up readable and writable by its owner alone.
                EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_NE(errorMessage(result.error()).find(test.message), std::string::npos)
                << errorMessage(result.error());
            // The whole content is compared, so a tool that wrote before it died must not have
            // touched the earlier backup.
            EXPECT_EQ(fileContent(destination), earlier);
        }
    }
}

// A custom dump restored into the very database it came from, after its rows changed: without
// replacing, the restore fails on the objects that exist and changes nothing; replacing, the
// database holds the dump's rows again.
TEST(BackupRun, APostgresRestoreReplacesTheObjectsThatExist)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    // Of these three pairs only PostgreSQL's custom format can replace existing objects; the two
    // SQL scripts cannot.
    EXPECT_TRUE(BackupPlanner::canReplaceExisting(DatabaseEngine::postgresql, BackupFormat::postgresCustom));
    EXPECT_FALSE(BackupPlanner::canReplaceExisting(DatabaseEngine::postgresql, BackupFormat::sql));
    EXPECT_FALSE(BackupPlanner::canReplaceExisting(DatabaseEngine::mariadb, BackupFormat::sql));
    const std::string source = uniqueName("brep");
    ASSERT_EQ(psql(env("PG_DB"), "CREATE DATABASE " + source), "CREATE DATABASE\n");
    psql(source, "CREATE TABLE t (id serial PRIMARY KEY, v text); INSERT INTO t (v) SELECT 'r' || g FROM "
                 "generate_series(1, 300) g");
    const std::string check = "SELECT count(*), md5(string_agg(id || v, ',' ORDER BY id)) FROM t";
    const std::string dumped = psql(source, check);
    auto file = scratchFile("own.dump");
    auto size = BackupRun().backup(*BackupPlanner::dumpCommand(postgresTarget(source), {BackupFormat::postgresCustom}),
                                   file.string());
    ASSERT_TRUE(size) << errorMessage(size.error());
    // Rows 101 to 300 go and 'later' comes in with id 301, since a serial does not reuse ids. That
    // leaves 101 rows, so both count and hash differ from the dump's.
    psql(source, "DELETE FROM t WHERE id > 100; INSERT INTO t (v) VALUES ('later')");
    const std::string changed = psql(source, check);
    // Were the two equal, the checks below could not tell a restore that did nothing from one that
    // worked.
    ASSERT_NE(changed, dumped);

    // Without the third argument the restore only creates. Table t is already there, so it has to
    // fail.
    auto kept = BackupRun().restore(
        *BackupPlanner::restoreCommand(postgresTarget(source), BackupFormat::postgresCustom), file.string());
    EXPECT_FALSE(kept);
    EXPECT_EQ(psql(source, check), changed) << "one transaction: nothing changed";
    // The same file and the same target as before, so the replace flag alone makes the difference.
    // The deleted rows must return and the later one must go.
    auto replaced = BackupRun().restore(
        *BackupPlanner::restoreCommand(postgresTarget(source), BackupFormat::postgresCustom, true), file.string());
    ASSERT_TRUE(replaced) << errorMessage(replaced.error());
    EXPECT_EQ(psql(source, check), dumped);
    psql(env("PG_DB"), "DROP DATABASE " + source);
}
