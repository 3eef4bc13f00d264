// The query store on real SQLite files: recording and folding, masking, pruning, search, folders
// and saved queries, an older file, a damaged file, two writers at once, a process killed mid-write.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "core/query_library/query_library.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

using test::TemporaryFolder;

const Uuid connectionA = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid connectionB = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");

HistoryRecording run(std::string statement, Uuid connection = connectionA, double at = 1000.0)
{
    HistoryRecording recording;
    recording.statement = std::move(statement);
    recording.connectionID = connection;
    recording.connectionName = "Shop";
    recording.engine = "postgresql";
    recording.database = "shop";
    recording.executedAt = Timestamp(Timestamp::TimePoint(std::chrono::seconds(static_cast<long>(at))));
    return recording;
}

std::vector<HistoryEntry> all(QueryLibrary &store, std::optional<Uuid> connection = std::nullopt)
{
    auto entries = store.searchHistory(connection, "", -1);
    EXPECT_TRUE(entries.hasValue());
    return entries ? entries.value() : std::vector<HistoryEntry>{};
}

TEST(QueryLibraryMasking, PasswordLiteralsAndUrls)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"ALTER USER bob WITH PASSWORD 'secret'", "ALTER USER bob WITH PASSWORD '•••'"},
        {"alter role bob password 'it''s'", "alter role bob password '•••'"},
        {"CREATE ROLE r ENCRYPTED PASSWORD 'x1'", "CREATE ROLE r ENCRYPTED PASSWORD '•••'"},
        {"CREATE USER u IDENTIFIED BY 'pw'", "CREATE USER u IDENTIFIED BY '•••'"},
        {"CREATE USER u IDENTIFIED WITH mysql_native_password BY 'pw'",
         "CREATE USER u IDENTIFIED WITH mysql_native_password BY '•••'"},
        {"SET PASSWORD = 'pw'", "SET PASSWORD = '•••'"},
        {"SET PASSWORD FOR u = PASSWORD('pw')", "SET PASSWORD FOR u = PASSWORD('•••')"},
        {"ALTER LOGIN sa WITH PASSWORD = N'pw'", "ALTER LOGIN sa WITH PASSWORD = N'•••'"},
        // MySQL reads "pw" as a string, and an unclosed literal is still what the user typed.
        {"ALTER USER x PASSWORD \"pw\"", "ALTER USER x PASSWORD \"•••\""},
        {"ALTER USER x PASSWORD 'never closed", "ALTER USER x PASSWORD '•••"},
        {"SELECT 'password' AS word", "SELECT 'password' AS word"},
        {"SELECT dblink('postgres://bob:s3cret@db/x')", "SELECT dblink('postgres://bob:•••@db/x')"},
        {"-- mysql://root:pw@localhost:3306/app", "-- mysql://root:•••@localhost:3306/app"},
        {"SELECT 'https://example.com/a:b@c'", "SELECT 'https://example.com/a:b@c'"},
        {"SELECT 1", "SELECT 1"},
    };
    for (const Case &item : cases)
        EXPECT_EQ(QueryLibrary::redact(item.in), item.out) << item.in;
}

TEST(QueryLibraryHistory, FoldsRepeatsOfTheSameOutcomeOnly)
{
    TemporaryFolder folder;
    QueryLibrary store(folder.path / "queries.sqlite");
    int changes = 0;
    store.setChangeHandler([&](QueryLibrary::Change change) { changes += change == QueryLibrary::Change::history; });

    auto first = run("  SELECT 1\n", connectionA, 1000);
    first.rowCount = 1;
    ASSERT_TRUE(store.record(first));
    auto second = run("SELECT 1", connectionA, 1010);
    second.rowCount = 5;
    second.duration = 0.25;
    second.database = "other"; // the row keeps its first database
    ASSERT_TRUE(store.record(second));
    auto entries = all(store);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].runs, 2);
    EXPECT_EQ(entries[0].rowCount, 5);
    EXPECT_EQ(entries[0].duration, 0.25);
    EXPECT_EQ(entries[0].database, "shop");
    EXPECT_EQ(entries[0].statement, "SELECT 1");
    EXPECT_EQ(entries[0].executedAt.unixSeconds(), 1010);

    auto failed = run("SELECT 1", connectionA, 1020);
    failed.error = "boom";
    ASSERT_TRUE(store.record(failed));
    auto failedAgain = run("SELECT 1", connectionA, 1030);
    failedAgain.error = "bang";
    ASSERT_TRUE(store.record(failedAgain));
    ASSERT_TRUE(store.record(run("SELECT 1", connectionB, 1040)));
    ASSERT_TRUE(store.record(run("SELECT 2", connectionA, 1050)));
    ASSERT_TRUE(store.record(run("SELECT 1", connectionA, 1060)));
    entries = all(store, connectionA);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].error, "bang");
    EXPECT_EQ(entries[2].runs, 2);
    EXPECT_EQ(all(store, connectionB).size(), 1u);

    // Blank statements and oversized ones are not recorded and announce nothing.
    const int before = changes;
    ASSERT_TRUE(store.record(run(" \n\t ")));
    ASSERT_TRUE(store.record(run(std::string(QueryLibrary::maxStatementBytes + 1, 'x'))));
    EXPECT_EQ(changes, before);
    ASSERT_TRUE(store.record(run(std::string(QueryLibrary::maxStatementBytes, 'x'), connectionB, 2000)));
    EXPECT_EQ(all(store, connectionB).size(), 2u);
}

TEST(QueryLibraryHistory, MaskedPasswordsNeverReachTheFile)
{
    TemporaryFolder folder;
    const auto file = folder.path / "queries.sqlite";
    {
        QueryLibrary store(file);
        ASSERT_TRUE(store.record(run("ALTER USER bob PASSWORD 'hunter2hunter2'", connectionA, 1)));
        SavedQuery query{Uuid::random(), std::nullopt, "url", "SELECT 1 -- postgres://bob:hunter2hunter2@h/db",
                         std::nullopt, std::nullopt, std::nullopt, Timestamp(), Timestamp()};
        ASSERT_TRUE(store.record(run(query.statement, connectionA, 2)));
        EXPECT_EQ(all(store)[0].statement, "SELECT 1 -- postgres://bob:•••@h/db");
    }
    for (const char *suffix : {"", "-wal"})
        EXPECT_EQ(test::fileContent(file.string() + suffix).find("hunter2"), std::string::npos) << suffix;
}

TEST(QueryLibraryHistory, PrunesByAgeAndCountEveryTwoHundredRecordings)
{
    TemporaryFolder folder;
    const auto file = folder.path / "queries.sqlite";
    const double now = 100000000.0;
    {
        // 20,100 recent rows and one older than a year, written straight into the file.
        QueryLibrary store(file);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int index = 0; index < 20100; ++index) {
            const std::string sql = "INSERT INTO history VALUES ('" + Uuid::random().text() + "', '" +
                                    connectionB.text() + "', 'B', 'sqlite', '', 'SELECT " + std::to_string(index) +
                                    "', " + std::to_string(now - 1000 + index * 0.01) + ", NULL, NULL, NULL, 1, NULL)";
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db, ("INSERT INTO history VALUES ('" + Uuid::random().text() + "', '" + connectionB.text() +
                          "', 'B', 'sqlite', '', 'old', " + std::to_string(now - 31536001) +
                          ", NULL, NULL, NULL, 1, NULL)")
                             .c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    QueryLibrary store(file);
    for (int index = 0; index < 199; ++index)
        ASSERT_TRUE(store.record(run("SELECT " + std::to_string(index % 2), connectionA, now - 199 + index)));
    EXPECT_EQ(all(store).size(), 20100u + 1 + 199);
    ASSERT_TRUE(store.record(run("SELECT final", connectionA, now + 1)));
    auto entries = all(store);
    ASSERT_EQ(entries.size(), 20000u);
    EXPECT_EQ(entries[0].statement, "SELECT final");
    for (const HistoryEntry &entry : entries)
        ASSERT_NE(entry.statement, "old");
}

TEST(QueryLibraryHistory, SearchDeleteClearAndMove)
{
    TemporaryFolder folder;
    QueryLibrary store(folder.path / "queries.sqlite");
    ASSERT_TRUE(store.record(run("select name from users", connectionA, 1)));
    ASSERT_TRUE(store.record(run("SELECT 100% FROM t", connectionA, 2)));
    ASSERT_TRUE(store.record(run("SELECT x_y FROM t", connectionA, 3)));
    auto other = run("SELECT 1", connectionB, 4);
    other.database = "Archive";
    ASSERT_TRUE(store.record(other));

    struct Case {
        std::optional<Uuid> connection;
        const char *text;
        int limit;
        std::size_t count;
    };
    const Case cases[] = {
        {std::nullopt, "   ", -1, 4},  {std::nullopt, "USERS", -1, 1}, {std::nullopt, "%", -1, 1},
        {std::nullopt, "_", -1, 1},    {std::nullopt, "archive", -1, 1}, {connectionA, "select", -1, 3},
        {connectionA, "select", 2, 2}, {std::nullopt, "", 0, 0},
    };
    for (const Case &item : cases) {
        auto found = store.searchHistory(item.connection, item.text, item.limit);
        ASSERT_TRUE(found);
        EXPECT_EQ(found.value().size(), item.count) << item.text << " " << item.limit;
    }
    EXPECT_EQ(all(store)[0].statement, "SELECT 1"); // newest first

    ASSERT_TRUE(store.moveHistory(connectionB, connectionA));
    EXPECT_EQ(all(store, connectionA).size(), 4u);
    EXPECT_EQ(all(store, connectionA)[0].connectionName, "Shop");
    ASSERT_TRUE(store.record(run("SELECT 1", connectionA, 5)));
    EXPECT_EQ(all(store, connectionA)[0].runs, 2);

    ASSERT_TRUE(store.deleteHistoryEntry(all(store)[0].id));
    ASSERT_TRUE(store.deleteHistoryEntry(Uuid::random()));
    EXPECT_EQ(all(store).size(), 3u);
    ASSERT_TRUE(store.clearHistory(connectionB));
    EXPECT_EQ(all(store).size(), 3u);
    ASSERT_TRUE(store.clearHistory(std::nullopt));
    EXPECT_TRUE(all(store).empty());
}

SavedQuery saved(std::string name, std::string statement, std::optional<Uuid> folder = std::nullopt)
{
    return SavedQuery{Uuid::random(), folder, std::move(name), std::move(statement), std::nullopt, std::nullopt,
                      std::string("postgresql"), Timestamp::fromUnixSeconds(100), Timestamp::fromUnixSeconds(100)};
}

TEST(QueryLibrarySaved, SaveLinksFoldersMoveUpDeleteUnlinks)
{
    TemporaryFolder folder;
    QueryLibrary store(folder.path / "queries.sqlite");
    int libraryChanges = 0;
    store.setChangeHandler([&](QueryLibrary::Change change) { libraryChanges += change == QueryLibrary::Change::library; });
    ASSERT_TRUE(store.record(run("SELECT * FROM orders", connectionA, 1)));
    ASSERT_TRUE(store.record(run("SELECT * FROM orders", connectionB, 2)));

    SavedQueryFolder top{Uuid::random(), std::nullopt, "Top"};
    SavedQueryFolder middle{Uuid::random(), top.id, "middle"};
    SavedQueryFolder leaf{Uuid::random(), middle.id, "Leaf"};
    for (const auto &item : {top, middle, leaf})
        ASSERT_TRUE(store.saveFolder(item));

    SavedQuery orders = saved("orders", "\n SELECT * FROM orders \n", middle.id);
    orders.connectionID = connectionA;
    ASSERT_TRUE(store.save(orders));
    auto history = all(store);
    EXPECT_FALSE(history[0].savedQueryID); // connection B is not linked
    EXPECT_EQ(history[1].savedQueryID, orders.id);
    EXPECT_EQ(history[1].savedQuery(store.savedQueries().value())->id, orders.id);

    // Upsert keeps the first creation time.
    SavedQuery renamed = orders;
    renamed.name = "Ordini";
    renamed.createdAt = Timestamp::fromUnixSeconds(999);
    renamed.updatedAt = Timestamp::fromUnixSeconds(500);
    ASSERT_TRUE(store.save(renamed));
    ASSERT_TRUE(store.save(saved("alpha", "SELECT 2", leaf.id)));
    auto list = store.savedQueries().value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "alpha");
    EXPECT_EQ(list[1].name, "Ordini");
    EXPECT_EQ(list[1].statement, "\n SELECT * FROM orders \n");
    EXPECT_EQ(list[1].createdAt.unixSeconds(), 100);
    EXPECT_EQ(list[1].updatedAt.unixSeconds(), 500);
    EXPECT_EQ(list[1].connectionID, connectionA);
    EXPECT_FALSE(list[1].database);

    ASSERT_TRUE(store.deleteFolder(middle.id));
    auto folders = store.folders().value();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].name, "Leaf");
    EXPECT_EQ(folders[0].parentID, top.id);
    EXPECT_EQ(store.savedQueries().value()[1].folderID, top.id);
    ASSERT_TRUE(store.deleteFolder(top.id));
    EXPECT_FALSE(store.folders().value()[0].parentID);

    ASSERT_TRUE(store.deleteSavedQuery(orders.id));
    ASSERT_TRUE(store.deleteSavedQuery(Uuid::random()));
    EXPECT_EQ(all(store).size(), 2u);
    EXPECT_FALSE(all(store)[1].savedQueryID);
    EXPECT_EQ(libraryChanges, 3 + 3 + 2 + 2);
}

TEST(QueryLibraryRecords, SavedQueryOfAnEntryPrefersTheMostSpecific)
{
    HistoryEntry entry;
    entry.connectionID = connectionA;
    entry.database = "shop";
    entry.statement = "SELECT 1";
    SavedQuery everywhere = saved("a", "  SELECT 1\n");
    SavedQuery onConnection = saved("b", "SELECT 1");
    onConnection.connectionID = connectionA;
    SavedQuery onDatabase = saved("c", "SELECT 1");
    onDatabase.database = "shop";
    SavedQuery elsewhere = saved("d", "SELECT 1");
    elsewhere.database = "other";
    SavedQuery otherText = saved("e", "select 1");

    EXPECT_EQ(entry.savedQuery({elsewhere, everywhere, onConnection, onDatabase})->id, onDatabase.id);
    EXPECT_EQ(entry.savedQuery({everywhere, onConnection})->id, onConnection.id);
    EXPECT_EQ(entry.savedQuery({everywhere})->id, everywhere.id);
    EXPECT_FALSE(entry.savedQuery({elsewhere, otherText}));
    EXPECT_FALSE(entry.savedQuery({}));
    entry.savedQueryID = otherText.id;
    EXPECT_EQ(entry.savedQuery({everywhere, otherText})->id, otherText.id);
    entry.savedQueryID = Uuid::random();
    EXPECT_EQ(entry.savedQuery({everywhere})->id, everywhere.id);
}

TEST(QueryLibraryRecords, DragTextNamesOneSavedQuery)
{
    const Uuid id = Uuid::random();
    EXPECT_EQ(savedQueryDragText(id), "pelmar-saved:" + id.text());
    EXPECT_EQ(savedQueryFromDragText(savedQueryDragText(id)), id);
    EXPECT_EQ(savedQueryFromDragText("pelmar-saved:" + id.lowercaseText()), id);
    for (std::string text : {std::string("SELECT 1"), std::string("pelmar-saved:"), "pelmar-saved:" + id.text() + "x",
                             " pelmar-saved:" + id.text()})
        EXPECT_FALSE(savedQueryFromDragText(text)) << text;
}

TEST(QueryLibraryFile, MigratesAnOlderFileAndSetsAsideADamagedOne)
{
    TemporaryFolder folder;
    const auto file = folder.path / "queries.sqlite";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE saved (id TEXT PRIMARY KEY, folder_id TEXT, name TEXT NOT NULL, "
                               "statement TEXT NOT NULL, connection_id TEXT, engine TEXT, created_at REAL NOT NULL, "
                               "updated_at REAL NOT NULL);"
                               "INSERT INTO saved VALUES ('11111111-1111-4111-8111-111111111111', NULL, 'old', "
                               "'SELECT 1', NULL, 'mysql', 10, 20);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    {
        QueryLibrary store(file);
        EXPECT_FALSE(store.takeProblem());
        auto list = store.savedQueries();
        ASSERT_TRUE(list);
        ASSERT_EQ(list.value().size(), 1u);
        EXPECT_EQ(list.value()[0].name, "old");
        EXPECT_FALSE(list.value()[0].database);
        SavedQuery bound = saved("new", "SELECT 2");
        bound.database = "shop";
        ASSERT_TRUE(store.save(bound));
        EXPECT_EQ(store.savedQueries().value()[0].database, "shop");
    }

    const auto damaged = folder.path / "damaged" / "queries.sqlite";
    std::filesystem::create_directories(damaged.parent_path());
    std::ofstream(damaged) << std::string(8192, 'z');
    QueryLibrary store(damaged);
    auto problem = store.takeProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("messo da parte"), std::string::npos) << *problem;
    EXPECT_FALSE(store.takeProblem());
    ASSERT_TRUE(store.record(run("SELECT 1")));
    EXPECT_EQ(all(store).size(), 1u);
    int aside = 0;
    for (const auto &item : std::filesystem::directory_iterator(damaged.parent_path()))
        if (item.path().filename().string().starts_with("queries.sqlite.illeggibile-")) {
            ++aside;
            EXPECT_EQ(test::fileContent(item.path()), std::string(8192, 'z'));
        }
    EXPECT_EQ(aside, 1);
}

TEST(QueryLibraryFile, FailuresAreReportedNotSwallowed)
{
    TemporaryFolder folder;
    const auto file = folder.path / "queries.sqlite";
    QueryLibrary store(file);
    ASSERT_TRUE(store.record(run("SELECT 1")));
    // Another process holds the write lock past the busy timeout.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto cleared = store.clearHistory(std::nullopt);
    EXPECT_FALSE(cleared);
    if (!cleared) {
        EXPECT_NE(errorMessage(cleared.error()).find("non è stata svuotata"), std::string::npos);
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(all(store).size(), 1u);

    // A store whose folder cannot be made reads nothing and writes nothing, and says so.
    std::ofstream(folder.path / "plain") << "x";
    QueryLibrary broken(folder.path / "plain" / "queries.sqlite");
    EXPECT_TRUE(broken.takeProblem());
    EXPECT_FALSE(broken.record(run("SELECT 1")));
    EXPECT_FALSE(broken.searchHistory(std::nullopt, "", -1));
    EXPECT_FALSE(broken.save(saved("x", "SELECT 1")));
}

TEST(QueryLibraryFile, TwoWritersAtOnceLoseNothing)
{
    TemporaryFolder folder;
    const auto file = folder.path / "queries.sqlite";
    QueryLibrary first(file);
    QueryLibrary second(file);
    std::atomic<int> failures = 0;
    auto write = [&](QueryLibrary &store, Uuid connection) {
        for (int index = 0; index < 300; ++index)
            if (!store.record(run("SELECT " + std::to_string(index), connection, 1000 + index)))
                ++failures;
    };
    std::thread a(write, std::ref(first), connectionA);
    std::thread b(write, std::ref(second), connectionB);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(all(first, connectionA).size(), 300u);
    EXPECT_EQ(all(first, connectionB).size(), 300u);
}

TEST(QueryLibraryFile, AProcessKilledWhileRecordingLeavesAUsableFile)
{
    TemporaryFolder folder;
    const auto file = folder.path / "queries.sqlite";
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            QueryLibrary store(file);
            for (int index = 0;; ++index)
                (void)store.record(run("SELECT " + std::to_string(index), connectionA, 1000 + index));
        }
        ::usleep(30000 + round * 10000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QueryLibrary store(file);
        EXPECT_FALSE(store.takeProblem());
        auto before = all(store).size();
        ASSERT_TRUE(store.record(run("SELECT after " + std::to_string(round), connectionB, 1 + round)));
        EXPECT_EQ(all(store).size(), before + 1);
    }
}

// The ways a library file fails to open. Only a file that is not a database or is damaged is
// moved aside; one that is busy under another program's lock, that cannot be written, or is
// another user's stays where it is with its journal (what another program committed in its live
// WAL survives), and the problem names the cause.
TEST(QueryLibraryFile, OnlyAFileThatIsNoDatabaseOrIsDamagedIsMovedAside)
{
    using Undo = std::function<void()>;
    struct Case {
        const char *name;
        // Makes the file's situation; returns what ends it once the store has opened.
        std::function<Undo(const std::filesystem::path &)> arrange;
        bool movedAside;
        const char *cause; // words of the problem
        bool inAnotherUsersProcess = false;
        int rowsKept = 0; // history rows the file holds afterwards, when it stays
    };
    const auto withOneEntry = [](const std::filesystem::path &file) {
        QueryLibrary store(file);
        EXPECT_TRUE(store.record(run("SELECT 'before'")));
    };
    const auto limitFileSize = [](rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit original{};
        ::getrlimit(RLIMIT_FSIZE, &original);
        rlimit small = original;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
        return Undo([original] { ::setrlimit(RLIMIT_FSIZE, &original); });
    };
    const std::vector<Case> cases = {
        {"busy under another program's exclusive lock, its commit in the live WAL",
         [&](const std::filesystem::path &file) {
             withOneEntry(file);
             sqlite3 *other = nullptr;
             sqlite3_open(file.c_str(), &other);
             EXPECT_EQ(sqlite3_exec(other,
                                    "PRAGMA locking_mode = EXCLUSIVE; INSERT INTO history (id, connection_id, "
                                    "connection_name, engine, database, statement, executed_at) VALUES "
                                    "('other', 'c', 'n', 'e', 'd', 'SELECT 2', 1)",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             return Undo([other] { sqlite3_close(other); });
         },
         false, "occupato da un altro programma", false, 2},
        // A file-size limit fails the write even for root (a full disk fails it the same way,
        // with its own words).
        {"a write that fails",
         [&](const std::filesystem::path &file) {
             std::ofstream{file};
             return limitFileSize(0);
         },
         false, "errore di lettura o scrittura"},
        {"another user's file",
         [&](const std::filesystem::path &file) {
             withOneEntry(file);
             ::chmod(file.c_str(), 0644);
             ::chmod(file.parent_path().c_str(), 0755);
             return Undo([] {});
         },
         false, "di un altro utente", true, 1},
        {"not a database",
         [&](const std::filesystem::path &file) {
             std::ofstream(file) << std::string(8192, 'z');
             return Undo([] {});
         },
         true, "messo da parte"},
        {"a damaged database",
         [&](const std::filesystem::path &file) {
             withOneEntry(file);
             std::fstream damaged(file, std::ios::in | std::ios::out | std::ios::binary);
             damaged.seekp(100);
             damaged << std::string(3000, '\xa5');
             return Undo([] {});
         },
         true, "messo da parte"},
    };
    // Root makes another user's process; the test run is root. Another user is nobody.
    const bool root = ::geteuid() == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inAnotherUsersProcess && !root)
            continue;
        TemporaryFolder folder;
        const auto file = folder.path / "queries.sqlite";
        const Undo undo = c.arrange(file);
        std::string problem;
        bool recorded = false;
        if (c.inAnotherUsersProcess) {
            int channel[2];
            ASSERT_EQ(::pipe(channel), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(channel[0]);
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(3);
                QueryLibrary store(file);
                std::string report = store.takeProblem().value_or("");
                report += '\n';
                report += store.record(run("SELECT 'child'")) ? '1' : '0';
                ssize_t written = ::write(channel[1], report.data(), report.size());
                ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 4);
            }
            ::close(channel[1]);
            std::string report;
            char buffer[4096];
            for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
                report.append(buffer, static_cast<std::size_t>(got));
            ::close(channel[0]);
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            const auto cut = report.rfind('\n');
            ASSERT_TRUE(cut != std::string::npos && cut + 1 < report.size()) << report;
            problem = report.substr(0, cut);
            recorded = report[cut + 1] == '1';
        } else {
            QueryLibrary store(file);
            problem = store.takeProblem().value_or("");
            undo();
            recorded = store.record(run("SELECT 'after'")).hasValue();
        }
        EXPECT_NE(problem.find(c.cause), std::string::npos) << problem;
        int aside = 0;
        for (const auto &item : std::filesystem::directory_iterator(folder.path))
            if (item.path().filename().string().find(".illeggibile-") != std::string::npos)
                ++aside;
        if (c.movedAside) {
            EXPECT_GE(aside, 1);
            EXPECT_TRUE(recorded) << "a new file is started in its place";
            continue;
        }
        EXPECT_EQ(aside, 0);
        EXPECT_FALSE(recorded) << "nothing is written into a file that failed to open";
        if (c.rowsKept > 0) {
            sqlite3 *reader = nullptr;
            ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            int rows = -1;
            sqlite3_exec(
                reader, "SELECT count(*) FROM history",
                [](void *count, int, char **values, char **) {
                    *static_cast<int *>(count) = std::atoi(values[0]);
                    return 0;
                },
                &rows, nullptr);
            sqlite3_close(reader);
            EXPECT_EQ(rows, c.rowsKept) << "the file keeps every committed entry";
        } else {
            EXPECT_TRUE(std::filesystem::exists(file));
        }
    }
}

} // namespace
} // namespace pelmar
