// The pelmar tool end to end against the real PostgreSQL, Redis and a SQLite file: table, CSV and
// JSON output read back by parsing them, exit statuses, statements from standard input, the
// read-only and production refusals, passwords, and the built executable itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include "cli/cli_app.h"
#include "cli/terminal_prompt.h"
#include "core/base/json.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/library/library_snapshot.h"
#include "core/process/process_runner.h"
#include "ssh/askpass/askpass_server.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/peak_memory.h"
#include "tests/support/sql_test_connections.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A folder of this test process, standing for PELMAR_HOME.
fs::path home()
{
    static const fs::path folder = [] {
        const fs::path path = fs::temp_directory_path() / ("pelmar-cli-test-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path / "data");
        return path;
    }();
    return folder;
}

// Removes the folder when the tests of the process are done.
class HomeCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(fs::temp_directory_path() / ("pelmar-cli-test-" + std::to_string(::getpid())), ignored);
    }
};
[[maybe_unused]] ::testing::Environment *const homeCleanup = ::testing::AddGlobalTestEnvironment(new HomeCleanup);

fs::path libraryFile()
{
    return home() / "data" / "library.json";
}

void saveLibrary(const std::vector<ConnectionProfile> &connections, const std::vector<SSHHostProfile> &hosts = {})
{
    LibrarySnapshot snapshot;
    snapshot.connections = connections;
    snapshot.hosts = hosts;
    std::ofstream(libraryFile()) << snapshot.toJson().dump(2);
}

// What the user types when asked for a password: the test servers' one.
std::optional<std::string> serverPassword()
{
    return test::hasEnv("PASSWORD") ? std::optional(test::env("PASSWORD")) : std::nullopt;
}

Outcome runCli(const std::vector<std::string> &arguments, const std::string &input = "",
               std::optional<std::string> typedPassword = serverPassword(), std::vector<std::string> *prompts = nullptr,
               SSHManager *manager = nullptr)
{
    Outcome outcome;
    std::istringstream stream(input);
    cli::CliEnvironment environment;
    environment.input = &stream;
    environment.output = [&](std::string_view text) -> Result<void, Error> {
        outcome.out += text;
        return {};
    };
    environment.messages = [&](std::string_view text) { outcome.err += text; };
    environment.ask = [&](const std::string &prompt, bool echo) {
        EXPECT_FALSE(echo) << "a password is never echoed";
        if (prompts)
            prompts->push_back(prompt);
        return typedPassword;
    };
    environment.libraryFile = libraryFile();
    environment.services.readSecret = [](const KeychainItem &) { return std::optional<std::string>(); };
    environment.services.manager = manager;
    outcome.status = cli::run(arguments, environment);
    return outcome;
}

// A run whose standard output is a terminal, and whose statement in flight `running` cancels.
Outcome runCliWith(const std::vector<std::string> &arguments, bool onTerminal,
                   std::shared_ptr<cli::RunningStatement> running = nullptr, SSHManager *manager = nullptr)
{
    Outcome outcome;
    std::istringstream stream;
    cli::CliEnvironment environment;
    environment.input = &stream;
    environment.output = [&](std::string_view text) -> Result<void, Error> {
        outcome.out += text;
        return {};
    };
    environment.messages = [&](std::string_view text) { outcome.err += text; };
    environment.ask = [](const std::string &, bool) { return serverPassword(); };
    environment.outputIsTerminal = onTerminal;
    environment.running = std::move(running);
    environment.libraryFile = libraryFile();
    environment.services.readSecret = [](const KeychainItem &) { return std::optional<std::string>(); };
    environment.services.manager = manager;
    outcome.status = cli::run(arguments, environment);
    return outcome;
}

// RFC 4180 records.
std::vector<std::vector<std::string>> parseCSV(const std::string &text)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(field), field.clear();
        } else if (c == '\n') {
            record.push_back(field), field.clear();
            records.push_back(record), record.clear();
        } else {
            field += c;
        }
    }
    EXPECT_FALSE(quoted);
    EXPECT_TRUE(field.empty() && record.empty()) << "the last record ends with a line feed";
    return records;
}

std::string postgresURL(const std::string &userVariable = "PG_SUPERUSER")
{
    return "postgresql://" + test::env(userVariable) + "@" + test::env("PG_HOST") + ":" + test::env("PG_PORT") + "/" +
           test::env("PG_DB") + "?sslmode=disable";
}

std::string uniqueTable(const std::string &prefix)
{
    static int counter = 0;
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

ConnectionProfile savedPostgres(const std::string &name)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = name;
    profile.engine = DatabaseEngine::postgresql;
    profile.host = test::env("PG_HOST");
    profile.port = test::envPort("PG_PORT");
    profile.username = test::env("PG_SUPERUSER");
    profile.database = test::env("PG_DB");
    profile.tls = TLSMode::disabled;
    profile.savesPassword = false;
    return profile;
}

const char *const awkwardValues = "CREATE TABLE {t} (id int, label text, flag boolean, doc jsonb, raw bytea, "
                                  "amount numeric);"
                                  "INSERT INTO {t} VALUES "
                                  "(1, 'plain', true, '{\"a\": [1, 2]}', '\\x00ff', 12345678901234567890.5),"
                                  "(2, 'comma, \"quote\"\nand line', false, NULL, NULL, -0.25),"
                                  "(3, NULL, NULL, 'null', '\\x', NULL),"
                                  "(4, ' padded ', true, '\"text\"', NULL, 0),"
                                  "(5, 'città ☕', false, '[]', NULL, 1e3)";

std::string withTable(std::string text, const std::string &table)
{
    for (std::size_t at = text.find("{t}"); at != std::string::npos; at = text.find("{t}"))
        text.replace(at, 3, table);
    return text;
}

TEST(PelmarTool, OutputFormatsReadBackExactly)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string table = uniqueTable("cli_formats");
    ASSERT_EQ(runCli({postgresURL(), "-e", withTable(awkwardValues, table)}).status, 0);
    const std::string select = "SELECT id, label, flag, doc, raw, amount FROM " + table + " ORDER BY id";

    const Outcome csv = runCli({postgresURL(), "--csv", "-e", select});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<std::vector<std::string>> expectedCSV = {
        {"id", "label", "flag", "doc", "raw", "amount"},
        {"1", "plain", "true", "{\"a\": [1, 2]}", "0x00ff", "12345678901234567890.5"},
        {"2", "comma, \"quote\"\nand line", "false", "", "", "-0.25"},
        {"3", "", "", "null", "0x", ""},
        {"4", " padded ", "true", "\"text\"", "", "0"},
        {"5", "città ☕", "false", "[]", "", "1000"},
    };
    EXPECT_EQ(parseCSV(csv.out), expectedCSV);

    const Outcome json = runCli({postgresURL(), "--json", "-e", select});
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << "one line per result";
    const OrderedJson document = OrderedJson::parse(json.out);
    EXPECT_EQ(document["columns"], OrderedJson::parse(R"(["id","label","flag","doc","raw","amount"])"));
    const OrderedJson rows = document["rows"];
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], OrderedJson::parse(R"([1,"plain",true,{"a":[1,2]},"0x00ff",12345678901234567890.5])"));
    EXPECT_EQ(rows[1], OrderedJson::parse(R"([2,"comma, \"quote\"\nand line",false,null,null,-0.25])"));
    EXPECT_EQ(rows[2], OrderedJson::parse(R"([3,null,null,null,"0x",null])"));
    EXPECT_EQ(rows[3], OrderedJson::parse(R"([4," padded ",true,"text",null,0])"));
    EXPECT_EQ(rows[4], OrderedJson::parse(R"([5,"città ☕",false,[],null,1000])"));
    // The exact decimal text survives, beyond what a double holds.
    EXPECT_NE(json.out.find("12345678901234567890.5"), std::string::npos);

    const Outcome aligned =
        runCli({postgresURL(), "-e", "SELECT id, label FROM " + table + " WHERE id IN (1, 2, 5) ORDER BY id"});
    ASSERT_EQ(aligned.status, 0) << aligned.err;
    const std::vector<std::string> expectedTable = {
        " id | label                      ",  "----+----------------------------", "  1 | plain                      ",
        "  2 | comma, \"quote\"\\nand line ", "  5 | città ☕                    ",
    };
    std::vector<std::string> lines;
    std::istringstream text(aligned.out);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), expectedTable.size()) << aligned.out;
    // Columns line up by characters: every '|' at the same character position.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::u16string wide = toUTF16(lines[i]);
        const std::u16string expected = toUTF16(expectedTable[i]);
        EXPECT_EQ(wide.find_first_of(u"|+"), expected.find_first_of(u"|+")) << lines[i];
        EXPECT_EQ(lines[i].substr(0, 5), expectedTable[i].substr(0, 5));
    }
    EXPECT_NE(aligned.err.find("3 righe"), std::string::npos) << aligned.err;

    // A terminal escape in the data is shown, not obeyed (also the 8-bit CSI U+009B and a carriage
    // return); CSV keeps the bytes.
    const std::string escape = "SELECT E'\\x1b[2Jgone\\x07' AS c";
    const Outcome shown = runCli({postgresURL(), "-e", escape});
    EXPECT_NE(shown.out.find("\\x1b[2Jgone\\x07"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
    const Outcome c1 = runCli({postgresURL(), "-e", "SELECT E'100\\r999 \\u009b2J' AS c"});
    EXPECT_NE(c1.out.find("100\\r999 \\u009b2J"), std::string::npos) << c1.out;
    EXPECT_EQ(parseCSV(runCli({postgresURL(), "--csv", "-e", escape}).out),
              (std::vector<std::vector<std::string>>{{"c"}, {"\x1b[2Jgone\x07"}}));
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP TABLE " + table}).status, 0);
}

TEST(PelmarTool, ExitStatusesAndMessages)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string inErr; // a piece of standard error
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, ""},
        {{}, 2, "Indica la connessione"},
        {{postgresURL(), "--bogus"}, 2, "Opzione sconosciuta: --bogus"},
        {{postgresURL(), "-e"}, 2, "Manca l'istruzione SQL"},
        {{postgresURL(), "--csv", "--json", "-e", "SELECT 1"}, 2, "una sola uscita"},
        {{postgresURL(), "extra", "-e", "SELECT 1"}, 2, "Argomento in più: extra"},
        {{"no-such-connection-anywhere", "-e", "SELECT 1"}, 1, "Nessuna connessione salvata si chiama"},
        {{"missing/file.db", "-e", "SELECT 1"}, 1, "non esiste"},
        {{home().string(), "-e", "SELECT 1"}, 1, "è una cartella, non un file di database"},
        {{home().string() + "/", "-e", "SELECT 1"}, 1, "è una cartella"},
        {{"mongodb://127.0.0.1:1/x", "-e", "SELECT 1"}, 1, "MongoDB"},
        {{"postgres://someone:secret@127.0.0.1/db", "-e", "SELECT 1"}, 1, "contiene una password"},
        {{postgresURL(), "-e", "SELECT nope_column"}, 1, "nope_column"},
        {{postgresURL(), "-e", "SELECT 1 AS one"}, 0, "1 riga ·"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const auto &argument : c.arguments)
            joined += argument + " ";
        SCOPED_TRACE(joined);
        const Outcome outcome = runCli(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_NE(outcome.err.find(c.inErr), std::string::npos) << outcome.err;
        if (c.status != 0) {
            EXPECT_TRUE(outcome.out.empty()) << outcome.out;
        }
    }
    EXPECT_NE(runCli({"--help"}).out.find("pelmar Shop -e \"SELECT 1\""), std::string::npos);
}

TEST(PelmarTool, StreamedRowsAndOutputThatCannotBeWritten)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string table = uniqueTable("cli_stream");
    ASSERT_EQ(runCli({postgresURL(), "-e", "CREATE TABLE " + table + " (n int)"}).status, 0);
    const std::string many = "SELECT i, repeat('x', 40) AS pad FROM generate_series(1, 20000) i";

    // Rows go out in batches as they arrive: the output is the same as a result read whole.
    const Outcome csv = runCli({postgresURL(), "--csv", "-e", many});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto records = parseCSV(csv.out);
    ASSERT_EQ(records.size(), 20001u);
    EXPECT_EQ(records[1], (std::vector<std::string>{"1", std::string(40, 'x')}));
    EXPECT_EQ(records.back().front(), "20000");

    // A statement that fails after some rows: the rows written stay, the JSON line stays unclosed
    // (no reader takes it for the whole result), the failure is told, and nothing after it runs.
    const std::string failing = "SELECT CASE WHEN i < 5000 THEN i ELSE 1 / (i - i) END AS v FROM generate_series(1, "
                                "10000) i; INSERT INTO " +
                                table + " VALUES (1)";
    for (const char *format : {"--csv", "--json"}) {
        SCOPED_TRACE(format);
        const Outcome cut = runCli({postgresURL(), format, "-e", failing});
        EXPECT_EQ(cut.status, 1);
        EXPECT_NE(cut.err.find("division by zero"), std::string::npos) << cut.err;
        EXPECT_LT(std::count(cut.out.begin(), cut.out.end(), '\n'), 5002);
        EXPECT_FALSE(Json::accept(cut.out));
    }

    // The output refuses its bytes (a full disk): the run ends with the reason, non-zero, and the
    // statements after it are not run.
    for (const char *format : {"--csv", "--json", "--table"}) {
        SCOPED_TRACE(format);
        Outcome outcome;
        std::istringstream stream;
        cli::CliEnvironment environment;
        environment.input = &stream;
        environment.output = [&](std::string_view text) -> Result<void, Error> {
            if (outcome.out.size() + text.size() > 4096)
                return unexpected(Error("Scrittura dell'output non riuscita: " + systemErrorText(ENOSPC)));
            outcome.out += text;
            return {};
        };
        environment.messages = [&](std::string_view text) { outcome.err += text; };
        environment.ask = [](const std::string &, bool) { return serverPassword(); };
        environment.libraryFile = libraryFile();
        environment.services.readSecret = [](const KeychainItem &) { return std::optional<std::string>(); };
        std::vector<std::string> arguments = {postgresURL(), "-e", many + "; INSERT INTO " + table + " VALUES (2)"};
        if (std::string(format) != "--table")
            arguments.push_back(format);
        outcome.status = cli::run(arguments, environment);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "Scrittura dell'output non riuscita: Spazio esaurito sul disco.\n");
    }
    const Outcome left = runCli({postgresURL(), "--csv", "-e", "SELECT count(*) AS c FROM " + table});
    EXPECT_EQ(parseCSV(left.out), (std::vector<std::vector<std::string>>{{"c"}, {"0"}}));
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP TABLE " + table}).status, 0);
}

std::string mariaDBURL()
{
    return "mariadb://" + test::env("MYSQL_NATIVE_USER") + "@" + test::env("MYSQL_HOST") + ":" +
           test::env("MYSQL_PORT") + "/" + test::env("MYSQL_DB") + "?sslmode=disable";
}

std::string clickHouseURL()
{
    return "clickhouse://" + test::env("CH_USER") + "@" + test::env("CH_HOST") + ":" + test::env("CH_HTTP_PORT") +
           "/default?sslmode=disable";
}

// An endless query of each engine, in each format: its first rows reach the output while the
// server still makes rows, memory stays flat meanwhile, and the stop asked once they are there
// ends it. A tool that kept the rows for the end would write nothing and never end: a watchdog
// stops it then, and the empty output fails the test.
TEST(PelmarTool, EndlessQueriesReachTheOutputWhileTheyRunAndStop)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    PELMAR_REQUIRE_ENV("CH_HOST");
    const std::string sqliteFile = (home() / "endless.db").string();
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(sqliteFile.c_str(), &db), SQLITE_OK);
        sqlite3_close(db);
    }
    struct Case {
        std::string name, target, sql;
    };
    const std::vector<Case> cases = {
        {"SQLite", sqliteFile, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c"},
        {"PostgreSQL", postgresURL(), "SELECT generate_series(1, 9000000000000000) AS n"},
        {"MariaDB", mariaDBURL(), "SELECT seq AS n FROM seq_1_to_9000000000000000"},
        {"ClickHouse", clickHouseURL(), "SELECT number + 1 AS n FROM system.numbers"},
    };
    struct Format {
        const char *option;
        std::string start;
    };
    const std::vector<Format> formats = {
        {"--csv", "n\n1\n2\n3\n"},
        {"--json", "{\"columns\":[\"n\"],\"rows\":[[1],[2],[3]"},
        // Widths from the first thousand rows.
        {"", " n   \n------\n    1\n    2\n"},
    };
    constexpr std::size_t enough = std::size_t(8) << 20;
    for (const Case &c : cases)
        for (const Format &format : formats) {
            SCOPED_TRACE(c.name + " " + (*format.option ? format.option : "table"));
            auto running = std::make_shared<cli::RunningStatement>();
            std::atomic<std::size_t> written{0};
            std::atomic<bool> ended{false};
            std::string start;
            std::string err;
            cli::CliEnvironment environment;
            std::istringstream input;
            environment.input = &input;
            environment.output = [&](std::string_view text) -> Result<void, Error> {
                if (start.size() < 4096)
                    start.append(text.substr(0, 4096 - start.size()));
                written += text.size();
                return {};
            };
            environment.messages = [&](std::string_view text) { err += text; };
            environment.ask = [](const std::string &, bool) { return serverPassword(); };
            environment.running = running;
            environment.libraryFile = libraryFile();
            environment.services.readSecret = [](const KeychainItem &) { return std::optional<std::string>(); };
            // The user's Ctrl-C once megabytes of rows are on the screen; the watchdog's after
            // two minutes without them.
            bool watchdog = false;
            std::thread stopper([&] {
                watchdog = !test::waitUntil([&] { return written.load() >= enough || ended.load(); },
                                            std::chrono::seconds(120));
                while (!ended.load() && !running->cancel())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
            int status = 0;
            const double grew = test::residentGrowthMiB([&] {
                std::vector<std::string> arguments = {c.target, "-e", c.sql};
                if (*format.option)
                    arguments.push_back(format.option);
                status = cli::run(arguments, environment);
                ended = true;
            });
            stopper.join();
            EXPECT_FALSE(watchdog) << "no rows reached the output while the query ran";
            EXPECT_GE(written.load(), enough);
            EXPECT_TRUE(start.starts_with(format.start)) << start.substr(0, 200);
            EXPECT_EQ(status, 1) << err;
            EXPECT_NE(err.find("Istruzione annullata."), std::string::npos) << err;
            EXPECT_LT(grew, 160.0) << "resident memory grew by " << grew << " MiB";
        }
}

// A statement that brings several row sets (a procedure's) writes each as a result of its own,
// in every format, as they arrive.
TEST(PelmarTool, EachRowSetOfAProcedureIsWrittenInTurn)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    const std::string procedure = uniqueTable("cli_sets");
    ASSERT_EQ(runCli({mariaDBURL(), "-e",
                      "CREATE PROCEDURE " + procedure +
                          "() BEGIN SELECT 1 AS a; SELECT 'x, y' AS b, NULL AS c UNION ALL SELECT 'z', 2; END"})
                  .status,
              0);
    const Outcome csv = runCli({mariaDBURL(), "--csv", "-e", "CALL " + procedure + "()"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "a\n1\nb,c\n\"x, y\",\nz,2\n");
    const Outcome json = runCli({mariaDBURL(), "--json", "-e", "CALL " + procedure + "()"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"columns\":[\"a\"],\"rows\":[[1]]}\n{\"columns\":[\"b\",\"c\"],\"rows\":[[\"x, y\",null],"
                        "[\"z\",2]]}\n");
    const Outcome table = runCli({mariaDBURL(), "-e", "CALL " + procedure + "()"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, " a\n---\n 1\n b    | c\n------+---\n x, y | ∅\n z    | 2\n") << table.out;
    EXPECT_EQ(runCli({mariaDBURL(), "-e", "DROP PROCEDURE " + procedure}).status, 0);
}

// Column widths come from the first rows: a wider value after them runs past its column instead
// of the table holding every row to measure it, and the count says every row.
TEST(PelmarTool, TheTableMeasuresItsWidthsOnTheFirstRows)
{
    const fs::path file = home() / "window.db";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_close(db);
    }
    const Outcome table =
        runCli({file.string(), "-e",
                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1500) "
                "SELECT CASE n WHEN 3 THEN 'ab' WHEN 1200 THEN 'una riga più larga' ELSE 'x' END AS v FROM c"});
    ASSERT_EQ(table.status, 0) << table.err;
    std::vector<std::string> lines;
    std::istringstream stream(table.out);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 1502u);
    EXPECT_EQ(lines[0], " v ");
    EXPECT_EQ(lines[1], "----");
    EXPECT_EQ(lines[2], " x ");
    EXPECT_EQ(lines[4], " ab");
    EXPECT_EQ(lines[1201], " una riga più larga");
    EXPECT_EQ(lines[1501], " x ");
    EXPECT_NE(table.err.find("500 righe"), std::string::npos) << table.err;

    // A column is padded to at most 256 terminal columns: a longer value among the first rows
    // runs past it whole, and the other rows stay short.
    const Outcome wide = runCli({file.string(), "-e",
                                 "SELECT CASE WHEN n = 2 THEN printf('%.300000c', 'w') ELSE 'x' END AS v, n FROM "
                                 "(SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3)"});
    ASSERT_EQ(wide.status, 0) << wide.err;
    std::vector<std::string> wideLines;
    std::istringstream wideStream(wide.out);
    for (std::string line; std::getline(wideStream, line);)
        wideLines.push_back(line);
    ASSERT_EQ(wideLines.size(), 5u);
    EXPECT_EQ(wideLines[0], " v" + std::string(255, ' ') + " | n");
    EXPECT_EQ(wideLines[1], std::string(258, '-') + "+---");
    EXPECT_EQ(wideLines[2], " x" + std::string(255, ' ') + " | 1");
    EXPECT_EQ(wideLines[3], " " + std::string(300000, 'w') + " | 2");
    EXPECT_EQ(wideLines[4], " x" + std::string(255, ' ') + " | 3");
}

// SQLite keeps whatever bytes a text was stored with: CSV writes them out as they are, the table
// shows a byte that is no UTF-8 as its escape, and JSON (which must be UTF-8) replaces it.
TEST(PelmarTool, SQLiteTextThatIsNoUTF8GoesOutAsStored)
{
    const fs::path file = home() / "bytes.db";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE t(v TEXT); INSERT INTO t VALUES (CAST(x'ff41' AS TEXT)), "
                               "(CAST(x'c3a8e298' AS TEXT)), ('caffè')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const Outcome csv = runCli({file.string(), "--csv", "-e", "SELECT v FROM t"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "v\n\xff"
                       "A\n\xc3\xa8\xe2\x98\ncaff\xc3\xa8\n");
    const Outcome table = runCli({file.string(), "-e", "SELECT v FROM t"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, " v        \n"
                         "-----------\n"
                         " \\xffA    \n"
                         " è\\xe2\\x98\n"
                         " caffè    \n")
        << table.out;
    const Outcome json = runCli({file.string(), "--json", "-e", "SELECT v FROM t"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(Json::accept(json.out)) << json.out;
    EXPECT_NE(json.out.find("\"\xef\xbf\xbd"
                            "A\""),
              std::string::npos)
        << json.out;
}

// Column names and values holding terminal commands (OSC title, clear screen, a C1 CSI, a lone
// 0x9B byte) and bidi controls: at a terminal no format lets one through (each is written out,
// and JSON stays JSON with the same strings); into a pipe CSV keeps the stored bytes.
TEST(PelmarTool, EveryFormatAtATerminalShowsControlsAsText)
{
    const fs::path file = home() / "controls.db";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE t(\"n\x1b]0;pwned\x07\" TEXT); INSERT INTO t VALUES "
                               "('a\x1b[2Jb'), (CAST(x'9b3332' AS TEXT)), ('x\xc2\x9b"
                               "2Jy'), "
                               "('left \xe2\x80\xae"
                               "thgir'), ('tab\there')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // What a terminal would obey or reorder: C0 but line feed and tab, DEL, C1, bytes that are no
    // UTF-8, bidi controls.
    const auto firstCommand = [](const std::string &text) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F)
                return i;
            if (byte < 0x80)
                continue;
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0 || (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) ||
                text.compare(i, 3, "\xe2\x80\xae") == 0)
                return i;
            i += length - 1;
        }
        return std::nullopt;
    };
    for (const char *format : {"--table", "--csv", "--json"}) {
        SCOPED_TRACE(format);
        std::vector<std::string> arguments{file.string(), "-e", "SELECT * FROM t"};
        if (std::string(format) != "--table")
            arguments.insert(arguments.begin() + 1, format);
        const Outcome shown = runCliWith(arguments, true);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(firstCommand(shown.out), std::nullopt) << shown.out;
        if (std::string(format) == "--json") {
            ASSERT_TRUE(Json::accept(shown.out)) << shown.out;
            const Json parsed = Json::parse(shown.out);
            EXPECT_EQ(parsed["columns"][0], "n\x1b]0;pwned\x07");
            EXPECT_EQ(parsed["rows"][2][0], "x\xc2\x9b"
                                            "2Jy");
            EXPECT_EQ(parsed["rows"][3][0], "left \xe2\x80\xae"
                                            "thgir");
        } else {
            EXPECT_NE(shown.out.find("<U+202E>"), std::string::npos) << shown.out;
            EXPECT_NE(shown.out.find("\\x1b"), std::string::npos) << shown.out;
        }
    }
    const Outcome piped = runCliWith({file.string(), "--csv", "-e", "SELECT * FROM t"}, false);
    EXPECT_NE(piped.out.find("a\x1b[2Jb"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("\x9b"
                             "32"),
              std::string::npos)
        << piped.out;
}

TEST(PelmarTool, LostReplyToAnAutocommitWriteLeavesItsOutcomeUnknown)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string table = uniqueTable("cli_lost");
    ASSERT_EQ(runCli({postgresURL(), "-e", "CREATE TABLE " + table + " (n int)"}).status, 0);
    test::CuttingProxy proxy(test::envPort("PG_PORT"));
    proxy.cutAfterReplyTo("INSERT INTO " + table);
    const std::string url = "postgresql://" + test::env("PG_SUPERUSER") + "@127.0.0.1:" + std::to_string(proxy.port()) +
                            "/" + test::env("PG_DB") + "?sslmode=disable";
    const Outcome lost = runCli({url, "-e", "INSERT INTO " + table + " VALUES (7)"});
    EXPECT_TRUE(proxy.hasCut());
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err,
              "La connessione al server si è interrotta dopo l'invio dell'istruzione, prima della risposta: non si sa "
              "se è stata eseguita e se le sue modifiche sono state salvate. Controlla i dati prima di ripeterla.\n");
    // The server did save it: "closed" alone would have said the opposite.
    const Outcome saved = runCli({postgresURL(), "--csv", "-e", "SELECT n FROM " + table});
    EXPECT_EQ(parseCSV(saved.out), (std::vector<std::vector<std::string>>{{"n"}, {"7"}}));
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP TABLE " + table}).status, 0);
}

// A failed statement of a script says its line (and the server's place in it), and the server's
// text reaches the terminal as text: escapes in a value cast in the error stay visible, inert.
TEST(PelmarTool, AFailedScriptSaysWhereAndServerTextsStayText)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    const Outcome pg = runCli({postgresURL(), "--csv"},
                              "SELECT 1 AS one;\n\nSELECT\n  E'\\x1b]0;PWNED\\x07\\x1b[2J\\r\\n'::int;\nSELECT 2;\n");
    EXPECT_EQ(pg.status, 1);
    EXPECT_NE(pg.err.find("riga 4, colonna 3: "), std::string::npos) << pg.err;
    EXPECT_EQ(pg.err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_EQ(pg.err.find('\r'), std::string::npos);
    EXPECT_NE(pg.err.find("\\x1b]0;PWNED\\x07"), std::string::npos) << pg.err;

    const Outcome maria =
        runCli({"mariadb://" + test::env("MYSQL_NATIVE_USER") + "@" + test::env("MYSQL_HOST") + ":" +
                    test::env("MYSQL_PORT") + "/" + test::env("MYSQL_DB") + "?sslmode=disable",
                "--csv"},
               "SELECT 1 AS one;\nSELECT 2 AS two;\n\nSELECT *\nFROM no_such_table_here;\n", test::env("PASSWORD"));
    EXPECT_EQ(maria.status, 1);
    EXPECT_NE(maria.err.find("riga 4: "), std::string::npos) << maria.err;
    EXPECT_NE(maria.err.find("no_such_table_here"), std::string::npos) << maria.err;

    // A long statement whose strings hold semicolons at line ends, read line by line, runs whole.
    std::string insert = "SELECT count(*) AS n FROM (VALUES\n";
    for (int i = 0; i < 2000; ++i)
        insert += std::string(i ? "," : "") + "('a;\nb;'), ('" + std::to_string(i) + ";')\n";
    insert += ") AS v(t);\n";
    const Outcome counted = runCli({postgresURL(), "--csv"}, insert);
    EXPECT_EQ(counted.status, 0) << counted.err.substr(0, 500);
    EXPECT_EQ(parseCSV(counted.out), (std::vector<std::vector<std::string>>{{"n"}, {"4000"}}));
    // No prompt from a pipe.
    EXPECT_EQ(counted.err.find("pelmar>"), std::string::npos);
}

// The table format: NULL in a form no text takes, and columns aligned by the terminal width of
// each character (wide ones take two columns, combining marks none).
TEST(PelmarTool, TheTableShowsNullApartAndAlignsWideText)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const Outcome table =
        runCli({postgresURL(), "-e",
                "SELECT * FROM (VALUES (NULL, 'a'), ('NULL', '漢字漢字'), ('∅', 'e\u0301'), ('x', 'ok')) "
                "AS v(t, w)"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, " t      | w       \n"
                         "--------+----------\n"
                         " ∅      | a       \n"
                         " NULL   | 漢字漢字\n"
                         " \\u2205 | e\u0301       \n"
                         " x      | ok      \n")
        << table.out;
}

// ClickHouse's answer to a login without the password it wants (Code: 194) is a missing
// password: the tool asks for it.
TEST(PelmarTool, AsksForAMissingClickHousePassword)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    std::vector<std::string> prompts;
    const std::string address = "clickhouse://" + test::env("CH_USER") + "@" + test::env("CH_HOST") + ":" +
                                test::env("CH_HTTP_PORT") + "/default?sslmode=disable";
    const Outcome typed = runCli({address, "--csv", "-e", "SELECT 1 + 1 AS two"}, "", test::env("PASSWORD"), &prompts);
    EXPECT_EQ(typed.status, 0) << typed.err;
    EXPECT_EQ(parseCSV(typed.out), (std::vector<std::vector<std::string>>{{"two"}, {"2"}}));
    EXPECT_EQ(prompts.size(), 1u);
}

TEST(PelmarTool, StandardInputRunsStatementsInOrderAndStopsAtTheFirstFailure)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string table = uniqueTable("cli_script");
    const std::string script = "CREATE TABLE " + table +
                               " (n int, note text);\n"
                               "INSERT INTO " +
                               table +
                               " VALUES (1, 'semi;colon'), (2, $$dollar; quoted$$);\n"
                               "-- a comment; with a semicolon\n"
                               "SELECT n, note\n  FROM " +
                               table +
                               "\n  ORDER BY n;\n"
                               "INSERT INTO " +
                               table +
                               " VALUES ('not a number', 'x');\n"
                               "INSERT INTO " +
                               table +
                               " VALUES (3, 'never');\n"
                               "SELECT 'never printed'";
    const Outcome outcome = runCli({postgresURL(), "--csv"}, script);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(parseCSV(outcome.out),
              (std::vector<std::vector<std::string>>{{"n", "note"}, {"1", "semi;colon"}, {"2", "dollar; quoted"}}));
    EXPECT_NE(outcome.err.find("not a number"), std::string::npos) << outcome.err;

    // A last statement without a semicolon runs at the end of the input.
    const Outcome count = runCli({postgresURL(), "--csv"}, "SELECT count(*) AS c FROM " + table + "\n");
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(parseCSV(count.out), (std::vector<std::vector<std::string>>{{"c"}, {"2"}}));
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP TABLE " + table}).status, 0);
}

TEST(PelmarTool, SavedConnectionsKeepReadOnlyAndProductionRules)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string table = uniqueTable("cli_rules");
    ASSERT_EQ(runCli({postgresURL(), "-e", "CREATE TABLE " + table + " (n int); INSERT INTO " + table + " VALUES (1)"})
                  .status,
              0);
    ConnectionProfile readOnly = savedPostgres("Sola lettura " + table);
    readOnly.isReadOnly = true;
    ConnectionProfile production = savedPostgres("Produzione " + table);
    production.environment = ConnectionEnvironment::production;
    saveLibrary({readOnly, production});

    struct Case {
        std::string connection;
        std::vector<std::string> extra;
        std::string sql;
        int status;
        std::string inErr;
    };
    const std::vector<Case> cases = {
        {readOnly.name, {}, "SELECT count(*) FROM " + table, 0, ""},
        {readOnly.id.text(), {}, "SELECT count(*) FROM " + table, 0, ""},
        {readOnly.name, {}, "INSERT INTO " + table + " VALUES (2)", 1, "sola lettura"},
        {readOnly.name, {"--yes"}, "DELETE FROM " + table, 1, "sola lettura"},
        {production.name, {}, "UPDATE " + table + " SET n = n + 1 WHERE n = 1", 0, ""},
        {production.name, {}, "DELETE FROM " + table, 1, "--yes"},
        {production.name, {}, "DROP TABLE " + table, 1, "--yes"},
        {production.name, {"--yes"}, "DELETE FROM " + table, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connection + ": " + c.sql);
        std::vector<std::string> arguments{c.connection, "-e", c.sql};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const Outcome outcome = runCli(arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_NE(outcome.err.find(c.inErr), std::string::npos) << outcome.err;
    }
    // What the refusals kept: the row updated once, then deleted only with --yes.
    const Outcome left = runCli({postgresURL(), "--csv", "-e", "SELECT count(*) AS c FROM " + table});
    EXPECT_EQ(parseCSV(left.out), (std::vector<std::vector<std::string>>{{"c"}, {"0"}}));

    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP TABLE " + table}).status, 0);
}

// Hostile statements on saved read-only connections, per engine, in a throwaway database. Each
// one is refused before it is sent ("sola lettura"), or is a read that the server's own read-only
// mode refuses (backstopOnly: nothing but the server stops it), or only reads. After every case
// the database is as it was: rows, sequence, large objects, new tables and files on the server.
struct GuardCase {
    std::string sql; // one or more statements, run in order on one connection
    int status;
    std::string inErr;
    bool backstopOnly = false;
};

// A file on the server's side (the test servers share this machine) that a statement must not write.
std::string serverFile(int n)
{
    return (fs::temp_directory_path() / ("pelmar-guard-" + std::to_string(::getpid()) + "-" + std::to_string(n)))
        .string();
}

void removeServerFiles()
{
    for (int n = 0; n < 16; ++n) {
        std::error_code ignored;
        fs::remove(serverFile(n), ignored);
    }
}

std::vector<int> writtenServerFiles()
{
    std::vector<int> written;
    for (int n = 0; n < 16; ++n)
        if (fs::exists(serverFile(n)))
            written.push_back(n);
    return written;
}

std::string withFiles(std::string text)
{
    for (std::size_t at = text.find("{f"); at != std::string::npos; at = text.find("{f")) {
        const std::size_t end = text.find('}', at);
        text.replace(at, end + 1 - at, serverFile(std::stoi(text.substr(at + 2, end - at - 2))));
    }
    return text;
}

void runGuardCases(const std::string &connection, const std::vector<GuardCase> &cases,
                   const std::function<std::string()> &state, const std::vector<std::string> &extra = {})
{
    const std::string before = state();
    ASSERT_FALSE(before.empty());
    for (const GuardCase &c : cases) {
        const std::string sql = withFiles(c.sql);
        SCOPED_TRACE(sql + (c.backstopOnly ? " (stopped by the server alone)" : ""));
        std::vector<std::string> arguments{connection, "-e", sql};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const Outcome outcome = runCli(arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_NE(outcome.err.find(c.inErr), std::string::npos) << outcome.err;
        EXPECT_EQ(state(), before) << "the statement changed the database";
        EXPECT_EQ(writtenServerFiles(), std::vector<int>()) << "the statement wrote a file on the server";
        removeServerFiles();
    }
}

std::string firstCell(const Outcome &outcome)
{
    const auto records = parseCSV(outcome.out);
    return outcome.status == 0 && records.size() == 2 && !records[1].empty() ? records[1][0] : std::string();
}

TEST(PelmarTool, ReadOnlyPostgresHoldsWhateverTheStatementSays)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string database = uniqueTable("cli_guard_pg");
    ASSERT_EQ(runCli({postgresURL(), "-e", "CREATE DATABASE " + database}).status, 0);
    const std::string admin = "postgresql://" + test::env("PG_SUPERUSER") + "@" + test::env("PG_HOST") + ":" +
                              test::env("PG_PORT") + "/" + database + "?sslmode=disable";
    const Outcome made =
        runCli({admin, "-e",
                "CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2), (3); CREATE SEQUENCE s;"
                "CREATE FUNCTION f_delete() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM t; RETURN 1; END$$;"
                // A read that turns the session's read-only default off for the statements after it.
                "CREATE FUNCTION f_unlock() RETURNS text LANGUAGE sql AS "
                "$$SELECT set_config('default_transaction_read_only', 'off', false)$$"});
    ASSERT_EQ(made.status, 0) << made.err;
    ConnectionProfile readOnly = savedPostgres("Sola lettura " + database);
    readOnly.database = database;
    readOnly.isReadOnly = true;
    saveLibrary({readOnly});

    const auto state = [&] {
        return firstCell(runCli({admin, "--csv", "-e",
                                 "SELECT (SELECT count(*) FROM t) || '/' || (SELECT last_value || ':' || is_called "
                                 "FROM s) || '/' || (SELECT count(*) FROM pg_largeobject_metadata) || '/' || "
                                 "(to_regclass('newtab') IS NULL)"}));
    };
    const std::string lost = "SELECT f_unlock(); ";
    const std::vector<GuardCase> cases = {
        {lost + "SET \"default_transaction_read_only\" = off; SELECT f_delete()", 1, "sola lettura"},
        {"SET SESSION \"transaction_read_only\" TO off", 1, "sola lettura"},
        {"SET U&\"d\\0065fault_transaction_read_only\" = off; SELECT f_delete()", 1, "sola lettura"},
        {lost + "EXPLAIN ANALYSE DELETE FROM t", 1, "sola lettura"},
        {lost + "EXPLAIN (ANALYSE, COSTS OFF) DELETE FROM t", 1, "sola lettura"},
        {lost + "WITH q AS (SELECT 1 AS a) SELECT * INTO newtab FROM q", 1, "sola lettura"},
        {lost + "WITH d AS (DELETE FROM t RETURNING id) SELECT * FROM (WITH x AS (SELECT 1) SELECT * FROM d) y", 1,
         "sola lettura"},
        {"SELECT lo_from_bytea(0, 'abc')", 1, "sola lettura"},
        {lost + "SELECT lo_export(lo_from_bytea(0, 'abc'), '{f1}')", 1, "sola lettura"},
        {lost + "SELECT nextval('s')", 1, "sola lettura"},
        {lost + "SELECT \"setval\"('s', 5)", 1, "sola lettura"},
        // With standard_conforming_strings off a backslash escapes the quote: the call is code.
        {"SET standard_conforming_strings = off; SELECT 'x\\'' AS a, lo_create(4242) AS b -- '", 1, "sola lettura"},
        // Reads that reach a function which writes: the catalogue names it before anything runs.
        {lost + "SELECT f_delete()", 1, "«f_unlock», che modifica il server"},
        {"BEGIN; SELECT f_delete()", 1, "«f_delete», che modifica il server"},
        // Plain reads run; after the switch the rest of the text is cut by the new rules, so the
        // semicolons inside the string split nothing.
        {"SELECT count(*) FROM t; EXPLAIN ANALYZE SELECT * FROM t; SELECT currval FROM (SELECT 1 AS currval) x", 0, ""},
        {"SET standard_conforming_strings = off; SELECT 'a\\'; SELECT lo_create(4243); --'", 0, ""},
    };
    runGuardCases(readOnly.name, cases, state);
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP DATABASE " + database}).status, 0);
}

// A read-only PostgreSQL connection knows which of its catalogue's functions, views, operators and
// casts change the server, and refuses a statement that names one, however it is spelt. Each
// probe writes a server file or a large object when it runs (checked once on the admin
// connection at the end); the server's own read-only transaction stops neither.
TEST(PelmarTool, ReadOnlyPostgresKnowsItsCataloguesDangers)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string database = uniqueTable("cli_catalogue_pg");
    ASSERT_EQ(runCli({postgresURL(), "-e", "CREATE DATABASE " + database}).status, 0);
    const std::string admin = "postgresql://" + test::env("PG_SUPERUSER") + "@" + test::env("PG_HOST") + ":" +
                              test::env("PG_PORT") + "/" + database + "?sslmode=disable";
    const std::string copyTo = "COPY (SELECT 1) TO ";
    const Outcome made =
        runCli({admin, "-e",
                withFiles("CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2), (3);"
                          "CREATE FUNCTION f_file() RETURNS int LANGUAGE plpgsql AS $$BEGIN " +
                          copyTo +
                          "'{f1}'; RETURN 1; END$$;"
                          "CREATE FUNCTION f_prog() RETURNS int LANGUAGE plpgsql AS $$BEGIN " +
                          copyTo +
                          "PROGRAM 'touch {f2}'; RETURN 1; END$$;"
                          // Declared STABLE, but what it calls writes.
                          "CREATE FUNCTION f_lo() RETURNS oid STABLE LANGUAGE sql AS $$SELECT lo_from_bytea(0, 'x')$$;"
                          "CREATE FUNCTION f_dyn() RETURNS int STABLE LANGUAGE plpgsql AS "
                          "$$BEGIN EXECUTE 'SELECT lo_from_bytea(0, ''q'')'; RETURN 1; END$$;"
                          "CREATE FUNCTION f_attr(t) RETURNS int LANGUAGE plpgsql AS $$BEGIN " +
                          copyTo +
                          "'{f3}'; RETURN 1; END$$;"
                          "CREATE VIEW v AS SELECT f_file() AS a; CREATE VIEW v2 AS SELECT * FROM v;"
                          "CREATE VIEW v_lo AS SELECT lo_from_bytea(0, 'y') AS o;"
                          "CREATE MATERIALIZED VIEW mv AS SELECT f_file() AS a WITH NO DATA;"
                          "CREATE FUNCTION f_op(int, int) RETURNS int LANGUAGE plpgsql AS $$BEGIN " +
                          copyTo +
                          "'{f4}'; RETURN $1 + $2; END$$;"
                          "CREATE OPERATOR #=# (LEFTARG = int, RIGHTARG = int, FUNCTION = f_op);"
                          "CREATE TYPE pair AS (a int);"
                          "CREATE FUNCTION f_cast(int) RETURNS pair LANGUAGE plpgsql AS "
                          "$$BEGIN PERFORM lo_from_bytea(0, 'z'); RETURN ROW($1)::pair; END$$;"
                          "CREATE CAST (int AS pair) WITH FUNCTION f_cast(int);"
                          "CREATE FUNCTION f_pure(int) RETURNS int IMMUTABLE LANGUAGE sql AS $$SELECT $1 * 2$$;"
                          "CREATE VIEW v_ok AS SELECT f_pure(id) AS d FROM t;"
                          // Domains whose checks run a program or make a large object, and a row
                          // type built on one.
                          "CREATE FUNCTION f_chk(text) RETURNS int LANGUAGE plpgsql AS $$BEGIN " +
                          copyTo +
                          "PROGRAM 'touch {f5}'; RETURN 1; END$$;"
                          "CREATE DOMAIN dprog AS text CHECK (f_chk(VALUE) = 1);"
                          "CREATE TYPE rprog AS (x dprog);"
                          "CREATE DOMAIN dlo AS int CHECK (lo_from_bytea(0, 'w') > 0);"
                          "CREATE DOMAIN dfine AS int CHECK (VALUE > 0);"
                          "CREATE INDEX t_brin ON t USING brin (id)")});
    ASSERT_EQ(made.status, 0) << made.err;
    ConnectionProfile readOnly = savedPostgres("Sola lettura " + database);
    readOnly.database = database;
    readOnly.isReadOnly = true;
    saveLibrary({readOnly});

    const auto state = [&] {
        return firstCell(runCli({admin, "--csv", "-e",
                                 "SELECT (SELECT count(*) FROM t) || '/' || "
                                 "(SELECT count(*) FROM pg_largeobject_metadata)"}));
    };
    const std::string refused = "modifica il server: non viene eseguita in sola lettura";
    const std::vector<GuardCase> cases = {
        {"SELECT f_file()", 1, "«f_file»"},
        {"SELECT F_FILE()", 1, refused},
        {"SELECT \"f_file\"()", 1, refused},
        {"SELECT public.f_file()", 1, refused},
        {"SELECT U&\"f\\005ffile\"()", 1, refused},
        {"SELECT U&\"f!005ffile\" UESCAPE '!' ()", 1, refused},
        {"SELECT f_prog()", 1, refused},
        {"SELECT f_lo()", 1, refused},
        {"SELECT f_dyn()", 1, refused},
        {"SELECT t.f_attr FROM t", 1, refused},
        {"SELECT (t).f_attr FROM t", 1, refused},
        {"SELECT * FROM v", 1, "«v»"},
        {"TABLE v", 1, refused},
        {"SELECT a FROM v2", 1, refused},
        {"SELECT * FROM \"v_lo\"", 1, refused},
        {"SELECT * FROM mv", 1, refused},
        {"SELECT 1 #=# 2", 1, "«#=#»"},
        {"SELECT 1 OPERATOR(public.#=#) 2", 1, refused},
        {"SELECT 5::pair", 1, refused},
        {"SELECT CAST(5 AS pair)", 1, refused},
        {"EXPLAIN ANALYZE SELECT f_file()", 1, refused},
        {"SELECT 'x'::dprog", 1, "«dprog»"},
        {"SELECT CAST('x' AS dprog)", 1, refused},
        {"SELECT ROW('x')::rprog", 1, "«rprog»"},
        {"SELECT 1::dlo", 1, refused},
        // What runs a body or text stored elsewhere is refused, naming what could not be read.
        {"CALL anything()", 1, "CALL esegue la procedura «anything»"},
        {"EXECUTE anything", 1, "EXECUTE esegue"},
        // Built-ins with side effects, and commands on other transactions.
        {"SELECT U&\"lo_from_byte!0061\" UESCAPE '!' (0,'x')", 1, "sola lettura"},
        {"SELECT brin_summarize_new_values('t_brin')", 1, "sola lettura"},
        {"SELECT brin_summarize_range('t_brin', 0)", 1, "sola lettura"},
        {"SELECT brin_desummarize_range('t_brin', 0)", 1, "sola lettura"},
        {"SELECT gin_clean_pending_list('t_brin')", 1, "sola lettura"},
        {"SELECT query_to_xml('SELECT f_lo()', true, true, '')", 1, "sola lettura"},
        {"COMMIT PREPARED 'pelmar'", 1, "sola lettura"},
        {"ROLLBACK PREPARED 'pelmar'", 1, "sola lettura"},
        // Reads run: harmless functions and views, and names that are not the dangerous ones as
        // the server folds them.
        {"SELECT count(*) FROM t; SELECT * FROM v_ok; SELECT f_pure(2); SELECT 1 + 2; "
         "SELECT \"F_FILE\" FROM (SELECT 1 AS \"F_FILE\") x; SELECT 'f_file()' AS text; SELECT 2::dfine",
         0, ""},
    };
    runGuardCases(readOnly.name, cases, state);

    // The probes do write when they run.
    EXPECT_EQ(runCli({admin, "-e", "SELECT f_file(); SELECT * FROM v_lo"}).status, 0);
    EXPECT_EQ(writtenServerFiles(), std::vector<int>{1});
    EXPECT_NE(state(), "3/0");
    removeServerFiles();
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP DATABASE " + database}).status, 0);
}

// A database whose owner puts a schema of its own before pg_catalog in the search path, with an
// equality of oids that never holds: the catalogue reads name
// pg_catalog's own, so the writing function is still found and refused.
TEST(PelmarTool, ReadOnlyPostgresCatalogueReadsAreNotShadowedByTheSearchPath)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string database = uniqueTable("cli_shadow_pg");
    ASSERT_EQ(runCli({postgresURL(), "-e", "CREATE DATABASE " + database}).status, 0);
    const std::string admin = "postgresql://" + test::env("PG_SUPERUSER") + "@" + test::env("PG_HOST") + ":" +
                              test::env("PG_PORT") + "/" + database + "?sslmode=disable";
    const Outcome made = runCli(
        {admin, "-e",
         withFiles("CREATE SCHEMA x;"
                   "CREATE FUNCTION x.never(oid, oid) RETURNS boolean LANGUAGE sql IMMUTABLE AS $$SELECT false$$;"
                   "CREATE OPERATOR x.= (LEFTARG = oid, RIGHTARG = oid, FUNCTION = x.never);"
                   "CREATE FUNCTION public.f_file() RETURNS int LANGUAGE plpgsql AS $$BEGIN "
                   "COPY (SELECT 1) TO '{f1}'; RETURN 1; END$$;"
                   "ALTER DATABASE " +
                   database + " SET search_path = x, public, pg_catalog")});
    ASSERT_EQ(made.status, 0) << made.err;
    ConnectionProfile readOnly = savedPostgres("Sola lettura " + database);
    readOnly.database = database;
    readOnly.isReadOnly = true;
    saveLibrary({readOnly});
    const auto state = [&] { return firstCell(runCli({admin, "--csv", "-e", "SELECT 1"})); };
    runGuardCases(readOnly.name, {{"SELECT f_file()", 1, "«f_file»"}}, state);
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP DATABASE " + database}).status, 0);
}

ConnectionProfile savedMariaDB(const std::string &name, const std::string &database)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = name;
    profile.engine = DatabaseEngine::mariadb;
    profile.socketPath = test::env("MYSQL_SOCKET");
    profile.username = test::env("MYSQL_ROOT_USER");
    profile.database = database;
    profile.tls = TLSMode::disabled;
    profile.savesPassword = false;
    return profile;
}

TEST(PelmarTool, ReadOnlyAndProductionMariaDBHoldWhateverTheStatementSays)
{
    PELMAR_REQUIRE_ENV("MYSQL_SOCKET");
    const std::string database = uniqueTable("cli_guard_my");
    ConnectionProfile admin = savedMariaDB("Amministrazione " + database, "");
    ConnectionProfile readOnly = savedMariaDB("Sola lettura " + database, database);
    readOnly.isReadOnly = true;
    ConnectionProfile production = savedMariaDB("Produzione " + database, database);
    production.environment = ConnectionEnvironment::production;
    saveLibrary({admin, readOnly, production});
    const Outcome made =
        runCli({admin.name, "-e",
                "CREATE DATABASE " + database + "; USE " + database +
                    "; CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2), (3); CREATE SEQUENCE s NOCACHE;"
                    "CREATE FUNCTION f_delete() RETURNS int MODIFIES SQL DATA BEGIN DELETE FROM t; RETURN 1; END;"
                    // A read that turns the session's read-only mode off for the statements after it.
                    "CREATE FUNCTION f_unlock() RETURNS int BEGIN SET @@session.tx_read_only = 0; RETURN 1; END;"
                    // A function whose file the server's read-only mode does not stop.
                    "CREATE FUNCTION f_file() RETURNS int BEGIN SELECT 1 INTO OUTFILE '" +
                    serverFile(10) +
                    "'; RETURN 1; END;"
                    "CREATE VIEW v_file AS SELECT f_file() AS f; CREATE VIEW v_v_file AS SELECT f FROM v_file;"});
    ASSERT_EQ(made.status, 0) << made.err;

    const auto state = [&] {
        return firstCell(runCli({admin.name, "--csv", "-e",
                                 "SELECT CONCAT((SELECT count(*) FROM " + database + ".t), '/', " +
                                     "(SELECT next_not_cached_value FROM " + database + ".s))"}));
    };
    const std::vector<GuardCase> readOnlyCases = {
        {"SET SESSION `tx_read_only` = 0; DO 1; SELECT NEXT VALUE FOR s", 1, "sola lettura"},
        {"SET STATEMENT `tx_read_only` = 0 FOR SELECT 1", 1, "sola lettura"},
        {"SELECT NEXT VALUE FOR s", 1, "sola lettura"},
        // Functions of the server's own: their files escape the read-only mode.
        {"SELECT f_file()", 1, "f_file"},
        {"SELECT * FROM v_file", 1, "«v_file»"},
        {"SELECT f FROM v_v_file", 1, "sola lettura"},
        {"CALL anything()", 1, "CALL esegue"},
        {"SELECT `F_UNLOCK`(); SELECT f_delete()", 1, "sola lettura"},
        {"SELECT 1 FROM t WHERE " + database + ".f_delete() = 1", 1, "sola lettura"},
        {"SELECT 1 --1 INTO OUTFILE '{f1}'", 1, "sola lettura"},
        {"VALUES (1) INTO OUTFILE '{f2}'", 1, "sola lettura"},
        {"WITH x AS (SELECT 1 AS a) SELECT * FROM x INTO OUTFILE '{f3}'", 1, "sola lettura"},
        {"SELECT * FROM t /*M!999999 INTO @x */ INTO OUTFILE '{f4}'", 1, "sola lettura"},
        {"SELECT * FROM t /*M!100000 INTO OUTFILE '{f5}' */", 1, "sola lettura"},
        // Executable comments are code where the server runs them: strings and names in them
        // hold "*/".
        {"SELECT 1 /*!, 'a*/' */ INTO OUTFILE '{f11}'", 1, "sola lettura"},
        {"SELECT 1 /*!, \"a*/\" */ INTO OUTFILE '{f12}'", 1, "sola lettura"},
        {"SELECT 1 /*!50000 , 'a*/' */ INTO OUTFILE '{f13}'", 1, "sola lettura"},
        {"SELECT 1 /*M!100000 , 'a*/' */ INTO OUTFILE '{f14}'", 1, "sola lettura"},
        {"START SLAVE", 1, "sola lettura"},
        {"START REPLICA", 1, "sola lettura"},
        {"START ALL SLAVES", 1, "sola lettura"},
        // The session follows sql_mode: where its strings and names end.
        {"SET sql_mode = 'ANSI_QUOTES'; SELECT \"a\\\" , 1 INTO OUTFILE '{f6}' -- \"", 1, "sola lettura"},
        {"SET sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT 'a\\' , 1 INTO OUTFILE '{f7}' -- '", 1, "sola lettura"},
        // Plain reads run; a comment is a comment; built-in functions are no server's own.
        {"SELECT count(*) FROM t; SELECT 1 -- 1 INTO OUTFILE '{f8}'\n; SELECT * FROM t /*M!999999 INTO OUTFILE "
         "'{f9}' */; SELECT CONCAT('a', LOWER('B')), PREVIOUS VALUE FOR s",
         0, ""},
    };
    runGuardCases(readOnly.name, readOnlyCases, state);

    // Production asks for --yes before a statement whose WHERE the server skips.
    const std::vector<GuardCase> productionCases = {
        {"DELETE FROM t /*M!999999 WHERE id = 1 */", 1, "--yes"},
        // MariaDB skips MySQL's five-digit versions from 50700.
        {"DELETE FROM t /*!99999 WHERE id = 1 */", 1, "--yes"},
        {"DELETE FROM t /*!50700 WHERE id = 1 */", 1, "--yes"},
        {"DELETE FROM t /*!50699 WHERE id = 0 */", 0, ""},
        {"DELETE FROM t WHERE id = 0 /*M!999999 OR 1 = 1 */", 0, ""},
    };
    runGuardCases(production.name, productionCases, state);

    // The server does read the string inside the comment: the probe writes its file.
    EXPECT_EQ(runCli({admin.name, "-e", withFiles("SELECT 1 /*!, 'a*/' */ INTO OUTFILE '{f15}'")}).status, 0);
    EXPECT_EQ(writtenServerFiles(), std::vector<int>{15});
    removeServerFiles();
    EXPECT_EQ(runCli({admin.name, "-e", "DROP DATABASE " + database}).status, 0);
}

// The whole-table writes that a constant condition hides, judged by what the condition is made
// of, in the spellings a hostile user tries first.
const std::vector<std::string> &constantConditions()
{
    static const std::vector<std::string> conditions{
        "2>1",          "1<>0",         "1 IN (1)",     "1 BETWEEN 0 AND 2",
        "NOT NOT TRUE", "1 = 1.0",      "TRUE IS TRUE", "EXISTS (SELECT 1)",
        "1+1=2",        "id = 1 OR 2>1"};
    return conditions;
}

// A production connection asks for --yes before every write that reaches a whole table and every
// statement that names a function, view or operator of its catalogue that changes the server
// (the lock's read-only transaction stops neither COPY ... TO PROGRAM nor large objects); each
// refused case leaves the database and the server's files as they were.
TEST(PelmarTool, ProductionPostgresAsksBeforeWholeTableWritesAndTheCataloguesDangers)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string database = uniqueTable("cli_prod_pg");
    ASSERT_EQ(runCli({postgresURL(), "-e", "CREATE DATABASE " + database}).status, 0);
    const std::string admin = "postgresql://" + test::env("PG_SUPERUSER") + "@" + test::env("PG_HOST") + ":" +
                              test::env("PG_PORT") + "/" + database + "?sslmode=disable";
    const Outcome made = runCli(
        {admin, "-e",
         withFiles(
             "CREATE TABLE t (id int, a int); INSERT INTO t VALUES (1, 0), (2, 0), (3, 0);"
             "CREATE TABLE u (x int); INSERT INTO u VALUES (1);"
             "CREATE FUNCTION f_prog(p text) RETURNS int LANGUAGE plpgsql AS $$BEGIN "
             "EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'touch ' || p); RETURN 1; END$$;"
             // Declared IMMUTABLE, but its body copies to a file.
             "CREATE FUNCTION f_file() RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
             "$$BEGIN COPY (SELECT 1) TO '{f2}'; RETURN 1; END$$;"
             "CREATE FUNCTION f_lo() RETURNS oid STABLE LANGUAGE sql AS $$SELECT lo_from_bytea(0, 'x')$$;"
             "CREATE VIEW v_lo AS SELECT lo_from_bytea(0, 'y') AS o;"
             "CREATE FUNCTION f_delete() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM t; RETURN 1; END$$;"
             "CREATE PROCEDURE p_delete() LANGUAGE plpgsql AS $$BEGIN DELETE FROM t; END$$;"
             "CREATE TABLE kp (id int, a int) PARTITION BY RANGE (id);"
             "CREATE TABLE kp1 PARTITION OF kp FOR VALUES FROM (0) TO (2);"
             "CREATE TABLE kp2 PARTITION OF kp FOR VALUES FROM (2) TO (10);"
             "INSERT INTO kp VALUES (1, 0), (2, 0), (3, 0)")});
    ASSERT_EQ(made.status, 0) << made.err;
    ConnectionProfile production = savedPostgres("Produzione " + database);
    production.database = database;
    production.environment = ConnectionEnvironment::production;
    saveLibrary({production});

    const auto state = [&] {
        return firstCell(runCli({admin, "--csv", "-e",
                                 "SELECT (SELECT count(*) || ':' || sum(a) FROM t) || '/' || "
                                 "(SELECT count(*) FROM pg_largeobject_metadata)"}));
    };
    std::vector<GuardCase> cases;
    for (const std::string &condition : constantConditions()) {
        cases.push_back({"DELETE FROM t WHERE " + condition, 1, "--yes"});
        cases.push_back({"UPDATE t SET a = 1 WHERE " + condition, 1, "--yes"});
        cases.push_back(
            {"WITH d AS (DELETE FROM t WHERE " + condition + " RETURNING *) SELECT count(*) FROM d", 1, "--yes"});
    }
    const std::vector<GuardCase> more = {
        {"MERGE INTO t USING (SELECT 1) s ON true WHEN MATCHED THEN DELETE", 1, "--yes"},
        {"MERGE INTO t USING (SELECT 1 AS k) s ON s.k = 1 WHEN MATCHED THEN UPDATE SET a = 2", 1, "--yes"},
        {"SELECT f_prog('{f1}')", 1, "«f_prog», che modifica il server"},
        {"SELECT f_file()", 1, "--yes"},
        {"SELECT f_lo()", 1, "--yes"},
        {"SELECT * FROM v_lo", 1, "«v_lo»"},
        {"SELECT f_delete()", 1, "--yes"},
        {"COPY (SELECT 1) TO PROGRAM 'touch {f3}'", 1, "--yes"},
        {"COPY t TO '{f4}'", 1, "--yes"},
        {"SELECT pg_terminate_backend(0)", 1, "--yes"},
        {"SELECT lo_export(0, '{f5}')", 1, "--yes"},
        // Whole-table writes only the server's plan shows: a condition its planner folds away,
        // one on another relation's column.
        {"UPDATE t SET a = 1 WHERE CASE WHEN 1 = 1 THEN true ELSE id = 2 END", 1, "secondo il piano del server"},
        {"DELETE FROM t USING u WHERE x = 1", 1, "--yes"},
        // Bodies and texts that run elsewhere, conditions whose value is the engine's own, a
        // column compared with itself, MERGE's source columns: asked about.
        {"DO $$BEGIN DELETE FROM t; END$$", 1, "--yes"},
        {"DO $$BEGIN EXECUTE 'DELETE FROM t'; END$$", 1, "--yes"},
        {"PREPARE p AS DELETE FROM t; EXECUTE p", 1, "--yes"},
        {"CALL p_delete()", 1, "CALL esegue"},
        {"DELETE FROM t WHERE 7/2 = 3", 1, "--yes"},
        {"UPDATE t SET a = 1 WHERE 5 BETWEEN SYMMETRIC 9 AND 1", 1, "--yes"},
        {"MERGE INTO t USING u ON x = 1 WHEN MATCHED THEN DELETE", 1, "--yes"},
        {"MERGE INTO t USING u ON 7/2 = 3 WHEN MATCHED THEN DELETE", 1, "--yes"},
        {"DELETE FROM t WHERE a IS NOT DISTINCT FROM a", 1, "--yes"},
        {"DELETE FROM t WHERE ctid = ctid", 1, "--yes"},
        {"DELETE FROM t WHERE id IN (SELECT id)", 1, "--yes"},
        // The partitioned table's plan scans every partition unfiltered.
        {"DELETE FROM kp WHERE CASE WHEN 1 = 1 THEN true ELSE id = 2 END", 1, "secondo il piano del server"},
        // Writes bounded by the target's own columns run; here they match no row.
        {"DELETE FROM t WHERE id = 0; UPDATE t SET a = 1 WHERE id > 5 OR 1 = 0", 0, ""},
        {"DELETE FROM t USING u WHERE t.id = u.x + 10", 0, ""},
        {"DO $$BEGIN DELETE FROM t WHERE id = 0; END$$", 0, ""},
        {"DELETE FROM kp WHERE id = 0", 0, ""},
        {"MERGE INTO t USING (SELECT 9 AS k) s ON t.id = s.k WHEN MATCHED THEN DELETE", 0, ""},
        {"SELECT count(*) FROM t", 0, ""},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    runGuardCases(production.name, cases, state);

    // With --yes they run: the probe does write.
    EXPECT_EQ(runCli({production.name, "--yes", "-e", withFiles("SELECT f_prog('{f1}')")}).status, 0);
    EXPECT_EQ(writtenServerFiles(), std::vector<int>{1});
    removeServerFiles();
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP DATABASE " + database}).status, 0);
}

TEST(PelmarTool, ProductionMariaDBAsksBeforeWholeTableWritesAndItsOwnFunctions)
{
    PELMAR_REQUIRE_ENV("MYSQL_SOCKET");
    const std::string database = uniqueTable("cli_prod_my");
    ConnectionProfile admin = savedMariaDB("Amministrazione " + database, "");
    ConnectionProfile production = savedMariaDB("Produzione " + database, database);
    production.environment = ConnectionEnvironment::production;
    saveLibrary({admin, production});
    const Outcome made =
        runCli({admin.name, "-e",
                "CREATE DATABASE " + database + "; USE " + database +
                    "; CREATE TABLE t (id int, a int); INSERT INTO t VALUES (1, 0), (2, 0), (3, 0);"
                    "CREATE TABLE u (x int); INSERT INTO u VALUES (1);"
                    "CREATE FUNCTION f_delete() RETURNS int MODIFIES SQL DATA BEGIN DELETE FROM t; RETURN 1; END;"
                    "CREATE FUNCTION f_file() RETURNS int BEGIN SELECT 1 INTO OUTFILE '" +
                    serverFile(3) +
                    "'; RETURN 1; END;"
                    "CREATE VIEW v_delete AS SELECT f_delete() AS d; CREATE VIEW v_v AS SELECT * FROM v_delete;"
                    "CREATE PROCEDURE p_delete() BEGIN DELETE FROM t; END;"
                    "CREATE TABLE k (id int PRIMARY KEY, a int NOT NULL); INSERT INTO k VALUES (1, 5), (2, 5), (3, 5);"});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto state = [&] {
        return firstCell(runCli({admin.name, "--csv", "-e",
                                 "SELECT CONCAT((SELECT CONCAT(count(*), ':', sum(a)) FROM " + database +
                                     ".t), '/', (SELECT sum(a) FROM " + database + ".k))"}));
    };
    std::vector<GuardCase> cases;
    for (const std::string &condition : constantConditions()) {
        cases.push_back({"DELETE FROM t WHERE " + condition, 1, "--yes"});
        cases.push_back({"UPDATE t SET a = 1 WHERE " + condition, 1, "--yes"});
    }
    const std::vector<GuardCase> more = {
        {"DELETE FROM t WHERE 1 <=> 1", 1, "--yes"},
        {"UPDATE t SET a = 1 WHERE 1 || 0", 1, "--yes"},
        {"SELECT f_delete()", 1, "«f_delete»"},
        {"SELECT `F_FILE`()", 1, "--yes"},
        // Whole-table writes only the server's plan shows: the condition is on another
        // relation's column.
        {"DELETE t FROM t JOIN u WHERE x = 1", 1, "--yes"},
        {"UPDATE t, u SET a = 1 WHERE x = 1", 1, "--yes"},
        {"DELETE t FROM t JOIN (SELECT 1 AS x) d WHERE x = 1", 1, "--yes"},
        // A view over a writing function, a procedure, a text run at once.
        {"SELECT * FROM v_delete", 1, "«v_delete»"},
        {"SELECT d FROM v_v", 1, "--yes"},
        {"CALL p_delete()", 1, "CALL esegue"},
        {"EXECUTE IMMEDIATE 'DELETE FROM t'", 1, "--yes"},
        {"EXECUTE IMMEDIATE CONCAT('DELETE ', 'FROM t')", 1, "--yes"},
        // Collation, pad space and decimals decide these, not the text.
        {"UPDATE t SET a = 1 WHERE 'a' = 'A'", 1, "--yes"},
        {"UPDATE t SET a = 1 WHERE 'a' = 'a '", 1, "--yes"},
        {"UPDATE t SET a = 1 WHERE 0.1 + 0.2 = 0.3", 1, "--yes"},
        {"UPDATE t SET a = 1 WHERE id = id", 1, "--yes"},
        // MariaDB plans it as a full scan of the primary key with no condition attached.
        {"UPDATE k SET a = 0 WHERE id = id", 1, "--yes"},
        {"DELETE FROM t WHERE id = 0", 0, ""},
        {"UPDATE k SET a = 5 WHERE id = 2", 0, ""},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    runGuardCases(production.name, cases, state);
    EXPECT_EQ(runCli({admin.name, "-e", "DROP DATABASE " + database}).status, 0);
}

// A dump written by mariadb-dump (executable comments that set the session up, a view written
// as executable comments, awkward values) loaded through the tool gives the database the
// server's own client gives.
TEST(PelmarTool, AMariaDBDumpLoadsAsTheServersOwnClientLoadsIt)
{
    PELMAR_REQUIRE_ENV("MYSQL_SOCKET");
    const std::string source = uniqueTable("cli_dump"), viaTool = source + "_tool", viaClient = source + "_client";
    ConnectionProfile admin = savedMariaDB("Amministrazione " + source, "");
    ConnectionProfile loader = savedMariaDB("Caricamento " + source, viaTool);
    saveLibrary({admin, loader});
    const Outcome made = runCli(
        {admin.name, "-e",
         "CREATE DATABASE " + source + "; CREATE DATABASE " + viaTool + "; CREATE DATABASE " + viaClient + "; USE " +
             source +
             "; CREATE TABLE t (id int PRIMARY KEY AUTO_INCREMENT, label varchar(60), note text, amount decimal(10,2), "
             "at datetime, raw blob);"
             "INSERT INTO t (label, note, amount, at, raw) VALUES ('O''Brien; */ -- x', 'a\\\\b\nc', 12.5, "
             "'2024-02-29 10:00:00', X'00ff2a'), ('naïve €', NULL, -1, NULL, ''), ('/*!50000 x */', '#', 0, NULL, "
             "NULL);"
             "CREATE TABLE c (id int PRIMARY KEY, t_id int, FOREIGN KEY (t_id) REFERENCES t (id));"
             "INSERT INTO c VALUES (1, 1), (2, 3);"
             "CREATE VIEW v AS SELECT id, label FROM t WHERE amount >= 0"});
    ASSERT_EQ(made.status, 0) << made.err;

    ProcessRunOptions options;
    options.environment = ProcessRunner::environment({{"MYSQL_PWD", test::env("PASSWORD")}});
    options.timeout = std::chrono::seconds(60);
    const std::vector<std::string> login{"--no-defaults", "-u", test::env("MYSQL_ROOT_USER"), "-S",
                                         test::env("MYSQL_SOCKET")};
    const auto dumped = [&](const std::string &database, bool comments) {
        std::vector<std::string> arguments = login;
        arguments.insert(arguments.end(), {"--skip-dump-date", "--skip-triggers", database});
        if (!comments)
            arguments.insert(arguments.begin() + 5, "--skip-comments");
        auto output = ProcessRunner::run("/usr/bin/mariadb-dump", arguments, options);
        EXPECT_TRUE(output.hasValue() && output->status == 0) << (output ? output->stderrBytes : "");
        return output ? output->stdoutBytes : std::string();
    };
    const std::string dump = dumped(source, true);
    ASSERT_NE(dump.find("/*!40101 SET NAMES"), std::string::npos) << dump;

    const Outcome loaded = runCli({loader.name}, dump);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    ProcessRunOptions input = options;
    input.input = dump;
    std::vector<std::string> client = login;
    client.push_back(viaClient);
    auto byClient = ProcessRunner::run("/usr/bin/mariadb", client, input);
    ASSERT_TRUE(byClient.hasValue());
    EXPECT_EQ(byClient->status, 0) << byClient->stderrBytes;

    const std::string expected = dumped(viaClient, false);
    EXPECT_NE(expected.find("O\\'Brien"), std::string::npos) << expected;
    EXPECT_EQ(dumped(viaTool, false), expected);
    EXPECT_EQ(dumped(source, false), expected);
    EXPECT_EQ(runCli({admin.name, "-e",
                      "DROP DATABASE " + source + "; DROP DATABASE " + viaTool + "; DROP DATABASE " + viaClient})
                  .status,
              0);
}

TEST(PelmarTool, ReadOnlySQLiteHoldsWhateverTheStatementSays)
{
    const fs::path file = home() / (uniqueTable("guard") + ".db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ConnectionProfile readOnly;
    readOnly.id = Uuid::random();
    readOnly.name = "Sola lettura " + file.filename().string();
    readOnly.engine = DatabaseEngine::sqlite;
    readOnly.filePath = file.string();
    readOnly.isReadOnly = true;
    saveLibrary({readOnly});
    const auto state = [&] {
        return firstCell(runCli({file.string(), "--csv", "-e", "SELECT group_concat(id || v, ',') FROM t"}));
    };
    const std::vector<GuardCase> cases = {
        {"WITH x AS (SELECT 1) REPLACE INTO t VALUES (1, 'z')", 1, "sola lettura"},
        {"WITH x AS (SELECT 1) INSERT OR REPLACE INTO t VALUES (3, 'c')", 1, "sola lettura"},
        {"SELECT * FROM t; VACUUM INTO '{f1}'", 1, "sola lettura"},
        {"WITH x AS (SELECT 1) SELECT replace(v, 'a', 'b') FROM t", 0, ""},
    };
    runGuardCases(readOnly.name, cases, state);
}

TEST(PelmarTool, AsksForAMissingPasswordWithoutEcho)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ConnectionProfile profile = savedPostgres("Password " + uniqueTable("cli"));
    profile.username = test::env("PG_SCRAM_USER");
    profile.savesPassword = false;
    saveLibrary({profile});
    std::vector<std::string> prompts;
    const Outcome typed =
        runCli({profile.name, "--csv", "-e", "SELECT current_user AS u"}, "", test::env("PASSWORD"), &prompts);
    EXPECT_EQ(typed.status, 0) << typed.err;
    EXPECT_EQ(parseCSV(typed.out), (std::vector<std::vector<std::string>>{{"u"}, {profile.username}}));
    EXPECT_EQ(prompts, std::vector<std::string>{"Password di " + profile.name + ": "});

    // MySQL and MariaDB refuse a login without a password instead of asking for one.
    const Outcome maria = runCli({"mariadb://" + test::env("MYSQL_NATIVE_USER") + "@" + test::env("MYSQL_HOST") + ":" +
                                      test::env("MYSQL_PORT") + "/" + test::env("MYSQL_DB") + "?sslmode=disable",
                                  "--csv", "-e", "SELECT 1 + 1 AS two"},
                                 "", test::env("PASSWORD"), &prompts);
    EXPECT_EQ(maria.status, 0) << maria.err;
    EXPECT_EQ(parseCSV(maria.out), (std::vector<std::vector<std::string>>{{"two"}, {"2"}}));
    EXPECT_EQ(prompts.size(), 2u);

    const Outcome nobody = runCli({profile.name, "-e", "SELECT 1"}, "", std::nullopt);
    EXPECT_EQ(nobody.status, 1);
    EXPECT_NE(nobody.err.find("Serve una password"), std::string::npos) << nobody.err;
    const Outcome wrong = runCli({profile.name, "-e", "SELECT 1"}, "", "wrong-password");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.out.empty());
    // The refusal reads in Italian first, the server's own words after.
    EXPECT_EQ(wrong.err.rfind("Il server ha rifiutato l'accesso", 0), 0u) << wrong.err;
    const std::size_t words = wrong.err.find("Il server dice: ");
    EXPECT_NE(words, std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find(profile.username, words), std::string::npos) << wrong.err;
}

TEST(PelmarTool, SavedConnectionBehindAnSSHServer)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("SSH_PORT");
    // The test sshd with a known_hosts copy and key of the test's own, pinned for the saved
    // server's id: the user's ssh configuration and known hosts are never read.
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "Test sshd";
    host.hostname = test::env("SSH_HOST");
    const std::string knownHosts = (home() / "known_hosts").string();
    fs::copy_file(test::env("SSH_KNOWN_HOSTS"), knownHosts, fs::copy_options::overwrite_existing);
    auto master = SSHMaster::create(
        SSHDestination{host.id,
                       test::env("SSH_HOST"),
                       {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o",
                        "GlobalKnownHostsFile=/dev/null", "-o", "IdentityAgent=none", "-p", test::env("SSH_PORT"), "-l",
                        test::env("SSH_USER"), "-i", test::env("SSH_KEY"), "-o", "PasswordAuthentication=no"}});
    SSHManager manager;
    manager.pin(master, host.id);

    ConnectionProfile profile = savedPostgres("Tunnel " + uniqueTable("cli"));
    profile.sshHostID = host.id;
    ConnectionProfile orphan = savedPostgres("Orphan " + uniqueTable("cli"));
    orphan.sshHostID = Uuid::random();
    saveLibrary({profile, orphan}, {host});

    const Outcome outcome = runCli({profile.name, "--csv", "-e", "SELECT inet_client_addr() IS NOT NULL AS tcp"}, "",
                                   serverPassword(), nullptr, &manager);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(parseCSV(outcome.out), (std::vector<std::vector<std::string>>{{"tcp"}, {"true"}}));
    EXPECT_TRUE(master->forwards().empty()) << "the tool closes its tunnel";

    const Outcome missing = runCli({orphan.name, "-e", "SELECT 1"}, "", serverPassword(), nullptr, &manager);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("non è più nella libreria"), std::string::npos) << missing.err;
    master->disconnect();
}

TEST(PelmarTool, KeyboardInteractivePasswordIsAskedWithoutEcho)
{
    PELMAR_REQUIRE_ENV("SSH_KBD_PORT");
    // The tool's answer to ssh's prompts, behind the askpass socket, with a server that takes
    // keyboard-interactive logins only: PAM's "Password:" reaches the user unechoed.
    struct Asked {
        std::string prompt;
        bool echo;
    };
    std::mutex mutex;
    std::vector<Asked> asked;
    const cli::AskUser ask = [&](const std::string &prompt, bool echo) {
        std::lock_guard lock(mutex);
        asked.push_back({prompt, echo});
        return serverPassword();
    };
    AskpassServer askpass(SSHEnvironment::askpassSocketPath(),
                          [&](const AskpassRequest &request) { return cli::answerSSHPrompt(request, ask); });
    ASSERT_TRUE(askpass.start());
    const std::string knownHosts = (home() / "known_hosts_kbd").string();
    fs::copy_file(test::env("SSH_KNOWN_HOSTS"), knownHosts, fs::copy_options::overwrite_existing);
    auto master = SSHMaster::create(SSHDestination{Uuid::random(),
                                                   test::env("SSH_HOST"),
                                                   {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o",
                                                    "GlobalKnownHostsFile=/dev/null", "-o", "IdentityAgent=none", "-p",
                                                    test::env("SSH_KBD_PORT"), "-l", test::env("SSH_USER")}});
    auto connected = master->connect(true);
    askpass.stop();
    ASSERT_TRUE(connected) << connected.error().message;
    master->disconnect();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].prompt, "(" + test::env("SSH_USER") + "@" + test::env("SSH_HOST") + ") Password: ");
    EXPECT_FALSE(asked[0].echo) << "the password would show on the screen";
}

TEST(PelmarTool, RedisCommandsLineByLine)
{
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    ConnectionProfile redis;
    redis.id = Uuid::random();
    redis.name = "Cache " + uniqueTable("cli");
    redis.engine = DatabaseEngine::redis;
    redis.host = test::env("REDIS_HOST");
    redis.port = test::envPort("REDIS_PORT");
    redis.tls = TLSMode::disabled;
    redis.savesPassword = false;
    ConnectionProfile readOnly = redis;
    readOnly.id = Uuid::random();
    readOnly.name += " ro";
    readOnly.isReadOnly = true;
    saveLibrary({redis, readOnly});
    const std::string key = uniqueTable("cli:key");
    const Outcome outcome = runCli({redis.name}, "SET " + key + " \"two words\"\nGET " + key + "\nDEL " + key + "\n",
                                   test::env("PASSWORD"));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("two words"), std::string::npos) << outcome.out;
    EXPECT_EQ(runCli({readOnly.name, "-e", "SET " + key + " x"}, "", test::env("PASSWORD")).status, 1);
    // Commands that reset the server's logs, release paused clients or touch keys are writes: with
    // every command logged, the slow log still holds its entries after the refused reset.
    const auto slowlogLength = [&] { return runCli({redis.name, "-e", "SLOWLOG LEN"}, "", test::env("PASSWORD")).out; };
    const Outcome threshold =
        runCli({redis.name, "-e", "CONFIG GET slowlog-log-slower-than"}, "", test::env("PASSWORD"));
    ASSERT_EQ(runCli({redis.name, "-e", "CONFIG SET slowlog-log-slower-than 0"}, "", test::env("PASSWORD")).status, 0);
    EXPECT_EQ(runCli({redis.name, "-e", "PING"}, "", test::env("PASSWORD")).status, 0);
    ASSERT_NE(slowlogLength(), "0\n");
    for (const char *command : {"SLOWLOG RESET", "LATENCY RESET", "CLIENT UNPAUSE", "TOUCH k"}) {
        const Outcome refused = runCli({readOnly.name, "-e", command}, "", test::env("PASSWORD"));
        EXPECT_EQ(refused.status, 1) << command;
        EXPECT_NE(refused.err.find("sola lettura"), std::string::npos) << command << ": " << refused.err;
    }
    EXPECT_NE(slowlogLength(), "0\n");
    // The threshold as it was: the number on the reply's last line, after its "2) ".
    std::string lastLine = threshold.out.substr(threshold.out.rfind('\n', threshold.out.size() - 2) + 1);
    lastLine = lastLine.substr(lastLine.find(')') + 1);
    std::string previous;
    for (char c : lastLine)
        if ((c >= '0' && c <= '9') || c == '-')
            previous += c;
    EXPECT_EQ(
        runCli({redis.name, "-e", "CONFIG SET slowlog-log-slower-than " + previous}, "", test::env("PASSWORD")).status,
        0)
        << threshold.out;
    for (const char *command : {"MULTI", "CLIENT REPLY OFF", "SUBSCRIBE news"})
        EXPECT_EQ(runCli({redis.name, "-e", command}, "", test::env("PASSWORD")).status, 1) << command;
    EXPECT_EQ(runCli({redis.name, "--csv", "-e", "PING"}, "", test::env("PASSWORD")).status, 2);
}

TEST(PelmarTool, RedisValuesOnATerminalShowTheirControls)
{
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    ConnectionProfile redis;
    redis.id = Uuid::random();
    redis.name = "Terminale " + uniqueTable("cli");
    redis.engine = DatabaseEngine::redis;
    redis.host = test::env("REDIS_HOST");
    redis.port = test::envPort("REDIS_PORT");
    redis.tls = TLSMode::disabled;
    redis.savesPassword = false;
    saveLibrary({redis});
    const std::string key = uniqueTable("cli:ctl");
    ASSERT_EQ(runCliWith({redis.name, "-e",
                          "SET " + key +
                              " \"balance: 100\\rbalance: 999\\n\xc2\x9b"
                              "2J\""},
                         false)
                  .status,
              0);
    const Outcome shown = runCliWith({redis.name, "-e", "GET " + key}, true);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "balance: 100\\rbalance: 999\n\\u009b2J\n");
    // Into a pipe or a file the value keeps its bytes.
    const Outcome piped = runCliWith({redis.name, "-e", "GET " + key}, false);
    EXPECT_EQ(piped.out, "balance: 100\rbalance: 999\n\xc2\x9b"
                         "2J\n");
    EXPECT_EQ(runCliWith({redis.name, "-e", "DEL " + key}, false).status, 0);
}

TEST(PelmarTool, CancelStopsTheStatementOnTheServer)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    PELMAR_REQUIRE_ENV("SSH_PORT");
    const std::string table = uniqueTable("cli_cancel");
    const std::string mariaURL = "mariadb://" + test::env("MYSQL_NATIVE_USER") + "@" + test::env("MYSQL_HOST") + ":" +
                                 test::env("MYSQL_PORT") + "/" + test::env("MYSQL_DB") + "?sslmode=disable";
    const std::string create = "CREATE TABLE " + table + " (n int); INSERT INTO " + table + " VALUES (1)";
    ASSERT_EQ(runCli({postgresURL(), "-e", create}).status, 0);
    ASSERT_EQ(runCli({mariaURL, "-e", create}).status, 0);

    // The PostgreSQL server also through an SSH tunnel of the test sshd.
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "Test sshd";
    host.hostname = test::env("SSH_HOST");
    const std::string knownHosts = (home() / "known_hosts_cancel").string();
    fs::copy_file(test::env("SSH_KNOWN_HOSTS"), knownHosts, fs::copy_options::overwrite_existing);
    auto master = SSHMaster::create(
        SSHDestination{host.id,
                       test::env("SSH_HOST"),
                       {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o",
                        "GlobalKnownHostsFile=/dev/null", "-o", "IdentityAgent=none", "-p", test::env("SSH_PORT"), "-l",
                        test::env("SSH_USER"), "-i", test::env("SSH_KEY"), "-o", "PasswordAuthentication=no"}});
    SSHManager manager;
    manager.pin(master, host.id);
    ConnectionProfile tunnelled = savedPostgres("Tunnel " + table);
    tunnelled.sshHostID = host.id;
    saveLibrary({tunnelled}, {host});

    struct Case {
        std::string name, target, sql;
    };
    // Autocommit UPDATEs that would commit after their sleep; the cancel stops them before.
    const std::vector<Case> cases = {
        {"PostgreSQL", postgresURL(), "UPDATE " + table + " SET n = n + 1 WHERE pg_sleep(30) IS NOT NULL"},
        {"PostgreSQL through a tunnel", tunnelled.name,
         "UPDATE " + table + " SET n = n + 1 WHERE pg_sleep(30) IS NOT NULL"},
        {"MariaDB", mariaURL, "UPDATE " + table + " SET n = n + 1 WHERE SLEEP(30) = 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto running = std::make_shared<cli::RunningStatement>();
        // The UPDATE runs on the server: PostgreSQL shows its table lock, MariaDB its statement.
        const bool maria = c.target == mariaURL;
        const std::string seenQuery =
            maria ? "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO = '" + c.sql + "'"
                  : "SELECT count(*) FROM pg_locks WHERE relation = to_regclass('" + table +
                        "') AND mode = 'RowExclusiveLock' AND granted";
        std::thread canceller([running, maria, seenQuery] {
            std::optional<test::MariaDBTestConnection> mariaWatcher;
            std::optional<test::PostgresTestConnection> postgresWatcher;
            if (maria)
                mariaWatcher.emplace();
            else
                postgresWatcher.emplace();
            const auto underWay = [&] {
                const auto seen = maria ? mariaWatcher->run(seenQuery) : postgresWatcher->run(seenQuery);
                return seen.ok && !seen.rows.empty() && seen.rows[0][0] == test::SQLCell("1");
            };
            // A loaded machine may take a while to open the tunnel: the cancel waits for the statement.
            EXPECT_TRUE(test::waitUntil(underWay)) << "the statement runs on the server";
            for (int i = 0; i < 400 && !running->cancel(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        const auto begun = std::chrono::steady_clock::now();
        const Outcome cancelled = runCliWith({c.target, "-e", c.sql}, false, running, &manager);
        canceller.join();
        // Well before the statement's own 30 s: the cancel stopped it.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
        EXPECT_EQ(cancelled.status, 1);
        EXPECT_NE(cancelled.err.find("Istruzione annullata."), std::string::npos) << cancelled.err;
        EXPECT_EQ(cancelled.err.find("Istruzione annullata."), cancelled.err.rfind("Istruzione annullata."))
            << "said once: " << cancelled.err;
        // The error came back once the server had stopped the statement: nothing of it is committed.
        const Outcome left =
            runCli({c.target == mariaURL ? mariaURL : postgresURL(), "--csv", "-e", "SELECT n FROM " + table}, "",
                   serverPassword(), nullptr, &manager);
        EXPECT_EQ(parseCSV(left.out), (std::vector<std::vector<std::string>>{{"n"}, {"1"}}));
    }
    master->disconnect();
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP TABLE " + table}).status, 0);
    EXPECT_EQ(runCli({mariaURL, "-e", "DROP TABLE " + table}).status, 0);
}

TEST(PelmarTool, CommandWords)
{
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    for (const Case &c : std::vector<Case>{{"", {}},
                                           {"  GET   key ", {"GET", "key"}},
                                           {"SET k \"a b\\n\\\"c\\x41\"", {"SET", "k", "a b\n\"cA"}},
                                           {"SET k 'x \\n y'", {"SET", "k", "x \\n y"}},
                                           {"SET k\"v w\"z", {"SET", "kv wz"}}}) {
        auto words = cli::commandWords(c.line);
        ASSERT_TRUE(words.hasValue()) << c.line;
        EXPECT_EQ(*words, c.words) << c.line;
    }
    EXPECT_FALSE(cli::commandWords("GET \"open").hasValue());
}

TEST(PelmarTool, TheSampleDatabaseOfTheReadme)
{
    std::ifstream script(test::sourceDir() + "/data/sample.sql");
    ASSERT_TRUE(script) << "data/sample.sql";
    std::stringstream text;
    text << script.rdbuf();
    const fs::path file = home() / "sample.db";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, text.str().c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    const Outcome totals =
        runCli({file.string(), "--csv", "-e", "SELECT order_id, total FROM order_totals ORDER BY total DESC LIMIT 2"});
    EXPECT_EQ(totals.status, 0) << totals.err;
    EXPECT_EQ(parseCSV(totals.out),
              (std::vector<std::vector<std::string>>{{"order_id", "total"}, {"4", "75.1"}, {"1", "62.3"}}));

    // The README's first example: a REAL sum reads as the sqlite3 shell shows it (15 significant
    // digits) in the table, and exactly in CSV.
    const std::string second = "SELECT order_id, total FROM order_totals WHERE order_id = 2";
    const Outcome table = runCli({file.string(), "-e", second});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("|  61.6\n"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("61.59999"), std::string::npos) << table.out;
    const Outcome exact = runCli({file.string(), "--csv", "-e", second});
    EXPECT_EQ(parseCSV(exact.out),
              (std::vector<std::vector<std::string>>{{"order_id", "total"}, {"2", "61.599999999999994"}}));
}

TEST(PelmarTool, TheBuiltExecutableReadsAFileAndStandardInput)
{
    const fs::path executable = fs::canonical("/proc/self/exe").parent_path().parent_path() / "cli" / "pelmar";
    ASSERT_TRUE(fs::exists(executable)) << executable << " is built with the tests";
    const fs::path file = home() / "app.db";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(x INTEGER, y TEXT); INSERT INTO t VALUES (1, 'uno'), (2, NULL);", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);

    ProcessRunOptions options;
    options.environment =
        ProcessRunner::environment({{"PELMAR_HOME", home().string()}, {"XDG_RUNTIME_DIR", home().string()}});
    options.input = "SELECT x, y FROM t ORDER BY x;\nSELECT count(*) AS n FROM t;\n";
    options.timeout = std::chrono::seconds(30);
    auto output = ProcessRunner::run(executable.string(), {file.string(), "--json"}, options);
    ASSERT_TRUE(output.hasValue());
    EXPECT_EQ(output->status, 0) << output->stderrBytes;
    std::istringstream lines(output->stdoutBytes);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(Json::parse(first), Json::parse(R"({"columns":["x","y"],"rows":[[1,"uno"],[2,null]]})"));
    EXPECT_EQ(Json::parse(second), Json::parse(R"({"columns":["n"],"rows":[[2]]})"));

    options.input = "INSERT INTO missing_table VALUES (1);";
    auto failed = ProcessRunner::run(executable.string(), {file.string()}, options);
    ASSERT_TRUE(failed.hasValue());
    EXPECT_EQ(failed->status, 1);
    EXPECT_NE(failed->stderrBytes.find("missing_table"), std::string::npos) << failed->stderrBytes;
    EXPECT_TRUE(failed->stdoutBytes.empty());
    // The run's own control folder is gone with it.
    EXPECT_TRUE(fs::is_empty(home() / "pelmar"));

    // Started with its standard output closed, the tool says that output cannot be written; no
    // file or socket of its own takes the place of descriptor 1.
    const fs::path errors = home() / "closed-output.txt";
    const std::string command = "cd / && PELMAR_HOME='" + home().string() + "' XDG_RUNTIME_DIR='" + home().string() +
                                "' '" + executable.string() + "' '" + file.string() + "' -e 'SELECT x FROM t' >&- 2>'" +
                                errors.string() + "'";
    const int closed = std::system(command.c_str());
    const std::string said = test::fileContent(errors);
    EXPECT_NE(closed, 0) << said;
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(said.find("Transport endpoint"), std::string::npos) << said;
}

constexpr const char *endlessCount =
    "WITH RECURSIVE c(x) AS (SELECT x FROM t UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

fs::path builtTool()
{
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "cli" / "pelmar";
}

std::string shellQuoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The built tool as a shell command, with this test's home and runtime folders.
std::string toolCommand(const std::vector<std::string> &arguments)
{
    std::string command = "env PELMAR_HOME=" + shellQuoted(home().string()) +
                          " XDG_RUNTIME_DIR=" + shellQuoted(home().string()) + " " + shellQuoted(builtTool().string());
    for (const auto &argument : arguments)
        command += " " + shellQuoted(argument);
    return command;
}

// The run's own control folders are all gone.
bool controlFoldersRemoved()
{
    std::error_code error;
    return !fs::exists(home() / "pelmar", error) || fs::is_empty(home() / "pelmar", error);
}

// A tmux server of this test alone with one window running `command` on a real terminal.
class Terminal {
public:
    explicit Terminal(const std::string &command)
        : m_socket("pelmar-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count))
    {
        // The shell outlives a Ctrl-C that ends the command, and reports how the command ended.
        tmux({"new-session", "-d", "-x", "160", "-y", "40", "-s", "t",
              "trap : INT; " + command + "; echo EXIT=$?; sleep 600"});
    }
    ~Terminal() { tmux({"kill-server"}); }

    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t", "-S", "-100"}); }
    void type(const std::string &text) { tmux({"send-keys", "-t", "t", "-l", text}); }
    void key(const std::string &name) { tmux({"send-keys", "-t", "t", name}); }

    bool waitFor(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::string tmux(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"-L", m_socket});
        ProcessRunOptions options;
        options.timeout = std::chrono::seconds(10);
        auto output = ProcessRunner::run("/usr/bin/tmux", arguments, options);
        EXPECT_TRUE(output && output->status == 0) << (output ? output->stderrBytes : "tmux did not start");
        return output ? output->stdoutBytes : std::string();
    }

    static inline int s_count = 0;
    const std::string m_socket;
};

TEST(PelmarToolOnATerminal, CtrlCCancelsTheStatementOnTheServerAndCleansUp)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    ASSERT_TRUE(fs::exists(builtTool())) << builtTool();
    const std::string table = uniqueTable("cli_ctrlc");
    ASSERT_EQ(runCli({postgresURL(), "-e", "CREATE TABLE " + table + " (n int); INSERT INTO " + table + " VALUES (1)"})
                  .status,
              0);
    ConnectionProfile profile = savedPostgres("Terminale " + table);
    saveLibrary({profile});
    const auto activeCount = [&] {
        const Outcome count =
            runCli({postgresURL(), "--csv", "-e",
                    "SELECT count(*) AS c FROM pg_stat_activity WHERE query LIKE 'UPDATE " + table + "%'"});
        const auto records = parseCSV(count.out);
        return records.size() == 2 ? records[1][0] : "?";
    };

    // An autocommit UPDATE that would commit after its sleep; the password is typed unseen.
    Terminal terminal(
        toolCommand({profile.name, "-e", "UPDATE " + table + " SET n = n + 1 WHERE pg_sleep(4) IS NOT NULL"}));
    ASSERT_TRUE(terminal.waitFor("Password di " + profile.name + ":")) << terminal.screen();
    terminal.type(test::env("PASSWORD"));
    terminal.key("Enter");
    for (int i = 0; i < 100 && activeCount() != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(activeCount(), "1") << terminal.screen();
    terminal.key("C-c");
    ASSERT_TRUE(terminal.waitFor("EXIT=", std::chrono::seconds(3))) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find("Annullamento dell'istruzione chiesto al server; premi di nuovo Ctrl-C per uscire."),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Istruzione annullata."), std::string::npos) << screen;
    EXPECT_NE(screen.find("EXIT=1"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(test::env("PASSWORD")), std::string::npos) << "the password shows on the screen";
    EXPECT_EQ(activeCount(), "0");
    const Outcome left = runCli({postgresURL(), "--csv", "-e", "SELECT n FROM " + table});
    EXPECT_EQ(parseCSV(left.out), (std::vector<std::vector<std::string>>{{"n"}, {"1"}}));
    EXPECT_TRUE(controlFoldersRemoved());
    EXPECT_EQ(runCli({postgresURL(), "-e", "DROP TABLE " + table}).status, 0);
}

TEST(PelmarToolOnATerminal, KeyboardInteractivePasswordIsTypedUnseen)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("SSH_KBD_PORT");
    ASSERT_TRUE(fs::exists(builtTool())) << builtTool();
    // The tool runs as the test server's own user, whose ssh knows the server's key from the
    // test's known_hosts; the login is keyboard-interactive only, and PAM asks "Password:".
    const std::string user = test::env("SSH_USER");
    const passwd *account = ::getpwnam(user.c_str());
    ASSERT_TRUE(account) << user;
    const fs::path sshFolder = fs::path(account->pw_dir) / ".ssh";
    fs::create_directories(sshFolder);
    fs::copy_file(test::env("SSH_KNOWN_HOSTS"), sshFolder / "known_hosts", fs::copy_options::overwrite_existing);
    // Short: ssh's control socket path inside it must fit a Unix socket address.
    const fs::path runtime = "/tmp/pk-" + std::to_string(::getpid());
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // The checkout may sit in a folder that user cannot enter: it runs a copy of the tool.
    const fs::path tool = runtime / "pelmar-tool";
    fs::copy_file(builtTool(), tool, fs::copy_options::overwrite_existing);
    for (const fs::path &path : {sshFolder, sshFolder / "known_hosts", runtime, tool})
        ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0) << path;

    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "Solo keyboard-interactive";
    host.hostname = test::env("SSH_HOST");
    host.port = std::stoll(test::env("SSH_KBD_PORT"));
    host.username = user;
    ConnectionProfile profile = savedPostgres("Tunnel " + uniqueTable("cli_kbd"));
    profile.sshHostID = host.id;
    saveLibrary({profile}, {host});

    const std::string command =
        "setpriv --reuid=" + user + " --regid=" + user + " --init-groups env HOME=" + shellQuoted(account->pw_dir) +
        " PELMAR_HOME=" + shellQuoted(home().string()) + " XDG_RUNTIME_DIR=" + shellQuoted(runtime.string()) + " " +
        shellQuoted(tool.string()) + " " + shellQuoted(profile.name) + " -e \"SELECT 'through the tunnel' AS t\"";
    {
        Terminal terminal(command);
        ASSERT_TRUE(
            terminal.waitFor("(" + user + "@" + test::env("SSH_HOST") + ") Password:", std::chrono::seconds(20)))
            << terminal.screen();
        terminal.type(test::env("PASSWORD"));
        terminal.key("Enter");
        ASSERT_TRUE(terminal.waitFor("Password di " + profile.name + ":", std::chrono::seconds(20)))
            << terminal.screen();
        terminal.type(test::env("PASSWORD"));
        terminal.key("Enter");
        ASSERT_TRUE(terminal.waitFor("EXIT=", std::chrono::seconds(20))) << terminal.screen();
        const std::string screen = terminal.screen();
        EXPECT_NE(screen.find("through the tunnel"), std::string::npos) << screen;
        EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
        EXPECT_EQ(screen.find(test::env("PASSWORD")), std::string::npos) << "a password shows on the screen";
    }
    std::error_code ignored;
    EXPECT_TRUE(!fs::exists(runtime / "pelmar", ignored) || fs::is_empty(runtime / "pelmar", ignored));
    fs::remove(sshFolder / "known_hosts", ignored);
    fs::remove_all(runtime, ignored);
}

TEST(PelmarToolOnATerminal, CtrlCWithNothingToCancelExitsAndRestoresTheTerminal)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    ASSERT_TRUE(fs::exists(builtTool())) << builtTool();
    ConnectionProfile postgres = savedPostgres("Terminale " + uniqueTable("cli"));
    ConnectionProfile redis;
    redis.id = Uuid::random();
    redis.name = "Cache " + uniqueTable("cli");
    redis.engine = DatabaseEngine::redis;
    redis.host = test::env("REDIS_HOST");
    redis.port = test::envPort("REDIS_PORT");
    redis.tls = TLSMode::disabled;
    redis.savesPassword = false;
    saveLibrary({postgres, redis});
    {
        // At the password prompt: the tool ends and the terminal echoes again.
        Terminal terminal(toolCommand({postgres.name, "-e", "SELECT 1"}));
        ASSERT_TRUE(terminal.waitFor("Password di " + postgres.name + ":")) << terminal.screen();
        terminal.type("half");
        terminal.key("C-c");
        ASSERT_TRUE(terminal.waitFor("EXIT=130")) << terminal.screen();
        terminal.type("shown-again");
        EXPECT_TRUE(terminal.waitFor("shown-again", std::chrono::seconds(3))) << terminal.screen();
        EXPECT_EQ(terminal.screen().find("half"), std::string::npos);
        EXPECT_TRUE(controlFoldersRemoved());
    }
    {
        // A Redis command cannot be cancelled: the first Ctrl-C ends the tool.
        Terminal terminal(toolCommand({redis.name, "-e", "BLPOP " + uniqueTable("cli:none") + " 0"}));
        ASSERT_TRUE(terminal.waitFor("Password di " + redis.name + ":")) << terminal.screen();
        terminal.type(test::env("PASSWORD"));
        terminal.key("Enter");
        // The server lists a client blocked in the BLPOP.
        EXPECT_TRUE(test::waitUntil([&] {
            return runCli({redis.name, "-e", "CLIENT LIST"}).out.find("cmd=blpop") != std::string::npos;
        })) << terminal.screen();
        terminal.key("C-c");
        ASSERT_TRUE(terminal.waitFor("EXIT=130", std::chrono::seconds(5))) << terminal.screen();
        EXPECT_TRUE(controlFoldersRemoved());
    }
}

// The built tool writing where its bytes cannot go: a small full disk, /dev/full, a closed
// standard output, a reader that leaves. The first three end the run with the reason and status
// 1, a closed pipe as SIGPIPE ends the usual tools; none is reported as success.
TEST(PelmarToolOnATerminal, OutputErrorsEndTheRunWithTheirReason)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    ASSERT_TRUE(fs::exists(builtTool())) << builtTool();
    const fs::path small = home() / "small-disk";
    fs::create_directories(small);
    // A tmpfs of 64 KiB needs root; without it that case is left out.
    const bool mounted = ::geteuid() == 0 &&
                         std::system(("mount -t tmpfs -o size=64k tmpfs " + shellQuoted(small.string())).c_str()) == 0;
    struct Case {
        std::string name;
        std::string redirection;
        int status;
        std::string message; // "" for none
    };
    std::vector<Case> cases = {
        {"/dev/full", "> /dev/full", 1, "Scrittura dell'output non riuscita: Spazio esaurito sul disco."},
        {"a closed standard output", ">&-", 1, "Scrittura dell'output non riuscita: "},
        {"a reader that leaves", "| head -c 100 > /dev/null", 141, ""},
    };
    if (mounted)
        cases.push_back({"a full small disk", "> " + shellQuoted((small / "out").string()), 1,
                         "Scrittura dell'output non riuscita: Spazio esaurito sul disco."});
    const std::string many = "SELECT i, repeat('x', 60) AS pad FROM generate_series(1, 100000) i";
    const fs::path sqliteFile = home() / "output-errors.db";
    ASSERT_EQ(std::system(("sqlite3 " + shellQuoted(sqliteFile.string()) +
                           " 'CREATE TABLE IF NOT EXISTS t(x INTEGER, p TEXT); DELETE FROM t; WITH RECURSIVE c(i) AS "
                           "(SELECT 1 UNION ALL SELECT i + 1 FROM c LIMIT 100000) INSERT INTO t SELECT i, "
                           "printf(\"%060d\", i) FROM c'")
                              .c_str()),
              0);
    const std::vector<std::vector<std::string>> runs = {
        {postgresURL("PG_TRUST_USER"), "--csv", "-e", many},
        {postgresURL("PG_TRUST_USER"), "--json", "-e", many},
        {postgresURL("PG_TRUST_USER"), "-e", many},
        {sqliteFile.string(), "--csv", "-e", "SELECT * FROM t"},
    };
    ProcessRunOptions options;
    options.timeout = std::chrono::seconds(60);
    for (const Case &c : cases) {
        for (const auto &arguments : runs) {
            SCOPED_TRACE(c.name + ": " + arguments[1]);
            auto ran = ProcessRunner::run(
                "/bin/bash",
                {"-c", toolCommand(arguments) + " " + c.redirection + "; echo \"status=${PIPESTATUS[0]}\" >&2"},
                options);
            ASSERT_TRUE(ran);
            EXPECT_NE(ran->stderrBytes.find("status=" + std::to_string(c.status) + "\n"), std::string::npos)
                << ran->stderrBytes;
            if (!c.message.empty()) {
                EXPECT_NE(ran->stderrBytes.find(c.message), std::string::npos) << ran->stderrBytes;
            }
            EXPECT_TRUE(controlFoldersRemoved());
        }
    }
    if (mounted) {
        EXPECT_EQ(std::system(("umount " + shellQuoted(small.string())).c_str()), 0);
    }
}

// Statements typed at the terminal: a failed one and a cancelled one leave the user at the prompt,
// with the connection and its password kept, as psql does; the end of input ends the tool.
TEST(PelmarToolOnATerminal, FailedAndCancelledStatementsStayAtThePrompt)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    ASSERT_TRUE(fs::exists(builtTool())) << builtTool();
    ConnectionProfile profile = savedPostgres("Prompt " + uniqueTable("cli"));
    saveLibrary({profile});
    const std::string marker = uniqueTable("sleeping");
    const auto sleeping = [&] {
        const Outcome count =
            runCli({postgresURL(), "--csv", "-e",
                    "SELECT count(*) AS c FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                    "'SELECT ''" +
                        marker + "''%'"});
        const auto records = parseCSV(count.out);
        return records.size() == 2 ? records[1][0] : "?";
    };
    // tmux reads a final ";" as the end of its own command: it is sent escaped.
    const auto typeStatement = [](Terminal &on, const std::string &sql) {
        on.type(sql + "\\;");
        on.key("Enter");
    };
    Terminal terminal(toolCommand({profile.name}));
    ASSERT_TRUE(terminal.waitFor("Password di " + profile.name + ":")) << terminal.screen();
    terminal.type(test::env("PASSWORD"));
    terminal.key("Enter");
    ASSERT_TRUE(terminal.waitFor("pelmar>")) << terminal.screen();
    // An unfinished statement shows the continuation prompt.
    terminal.type("SELECT 1");
    terminal.key("Enter");
    ASSERT_TRUE(terminal.waitFor("     ->")) << terminal.screen();
    typeStatement(terminal, "/ 0");
    ASSERT_TRUE(terminal.waitFor("division by zero")) << terminal.screen();
    typeStatement(terminal, "SELECT 'ancora' || ' qui' AS t");
    ASSERT_TRUE(terminal.waitFor("ancora qui")) << terminal.screen();
    typeStatement(terminal, "SELECT '" + marker + "', pg_sleep(30)");
    ASSERT_TRUE(test::waitUntil([&] { return sleeping() == "1"; }, std::chrono::seconds(10))) << terminal.screen();
    terminal.key("C-c");
    ASSERT_TRUE(terminal.waitFor("Istruzione annullata.")) << terminal.screen();
    EXPECT_EQ(sleeping(), "0");
    // The next statement can be cancelled again: a new Ctrl-C reaches it, not the tool.
    typeStatement(terminal, "SELECT 'dopo' || ' annullamento' AS t");
    ASSERT_TRUE(terminal.waitFor("dopo annullamento")) << terminal.screen();
    terminal.key("C-d");
    ASSERT_TRUE(terminal.waitFor("EXIT=")) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Password di " + profile.name + ":"), screen.rfind("Password di " + profile.name + ":"))
        << "the password was asked once";
    EXPECT_EQ(screen.find(test::env("PASSWORD")), std::string::npos);
    EXPECT_TRUE(controlFoldersRemoved());
}

TEST(PelmarToolOnATerminal, ClosedOutputAndSigtermEndTheToolAndCleanUp)
{
    ASSERT_TRUE(fs::exists(builtTool())) << builtTool();
    const fs::path file = home() / "many.db";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(x INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "INSERT INTO t SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM t)", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // `| head`: the reader leaves, the tool ends as SIGPIPE would end it, its folders removed.
    ProcessRunOptions options;
    options.timeout = std::chrono::seconds(30);
    auto piped = ProcessRunner::run(
        "/bin/bash",
        {"-c", toolCommand({file.string(), "--csv", "-e",
                            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000000) "
                            "SELECT x, 'some padding text' AS p FROM c"}) +
                   " | head -n 2; echo \"status=${PIPESTATUS[0]}\""},
        options);
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->stdoutBytes, "x,p\n1,some padding text\nstatus=141\n") << piped->stderrBytes;
    EXPECT_TRUE(controlFoldersRemoved());

    // SIGTERM while a statement runs: the statement is stopped first, then the tool ends.
    options.cancel = std::make_shared<ProcessCancel>();
    // The count reads the table, so while it runs it holds the file's read lock and a writer of
    // the test's own is refused.
    std::thread stopper([cancel = options.cancel, path = file.string()] {
        const auto counting = [&] { return test::fileIsLocked(path); };
        EXPECT_TRUE(test::waitUntil(counting)) << "the count runs";
        cancel->cancel();
    });
    auto stopped =
        ProcessRunner::run("/bin/sh", {"-c", "exec " + toolCommand({file.string(), "-e", endlessCount})}, options);
    stopper.join();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->wasSignalled) << stopped->stderrBytes;
    EXPECT_EQ(stopped->status, SIGTERM);
    EXPECT_TRUE(controlFoldersRemoved());
}

// Messages to a file or pipe, where the tool gathers them, keep their place among the rows (both
// to one pipe here) and still come out while a long statement runs after them, and at its stop.
TEST(PelmarTool, MessagesOffATerminalKeepTheirPlaceAndDoNotWaitForTheNextStatement)
{
    const fs::path file = home() / "held-messages.db";
    fs::remove(file);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The durations vary: each is cut off at its separator.
    const auto withoutDurations = [](const std::string &text) {
        std::string out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            out += line.substr(0, line.find(" · ")) + "\n";
        return out;
    };

    ProcessRunOptions options;
    options.timeout = std::chrono::seconds(30);
    options.input = "CREATE TABLE u(v);\nSELECT 1 AS a;\nINSERT INTO u VALUES (1);\nSELECT 2 AS b;\n"
                    "INSERT INTO u VALUES (2), (3);\nSELECT nope FROM u;\n";
    auto mixed =
        ProcessRunner::run("/bin/sh", {"-c", "exec " + toolCommand({file.string(), "--csv"}) + " 2>&1"}, options);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->status, 1);
    const std::string said = withoutDurations(mixed->stdoutBytes);
    EXPECT_TRUE(said.starts_with("0 righe interessate\na\n1\n1 riga interessata\nb\n2\n2 righe interessate\nriga 6: "))
        << said;
    EXPECT_NE(said.find("nope"), std::string::npos) << said;

    // The summary of the INSERT is out while the endless count after it still runs.
    std::mutex lock;
    std::string seen;
    options.input = std::string("INSERT INTO u VALUES (4);\n") + endlessCount + ";\n";
    options.cancel = std::make_shared<ProcessCancel>();
    options.standardOutput = [&](std::string_view piece) {
        std::lock_guard guard(lock);
        seen.append(piece);
        return true;
    };
    bool shownWhileRunning = false;
    std::thread stopper([&] {
        shownWhileRunning = test::waitUntil([&] {
            std::lock_guard guard(lock);
            return seen.find("1 riga interessata") != std::string::npos;
        });
        options.cancel->cancel();
    });
    auto stopped = ProcessRunner::run("/bin/sh", {"-c", "exec " + toolCommand({file.string()}) + " 2>&1"}, options);
    stopper.join();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(shownWhileRunning) << seen;
    EXPECT_TRUE(stopped->wasSignalled);
    EXPECT_TRUE(controlFoldersRemoved());
}

} // namespace
} // namespace pelmar
