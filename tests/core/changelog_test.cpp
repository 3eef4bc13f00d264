// The change log's files: creation and permissions, corrupt files, pruning by age and per
// database, undo marks, and records from several threads at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/changelog/change_log.h"
#include "core/paths/app_paths.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

} // namespace

// Readable failures instead of byte dumps.
void PrintTo(const ChangeLogEntry &e, std::ostream *out)
{
    *out << compactJSON(toJson(e));
}

namespace {

// Gives each test its own support folder under the system's temporary directory, so that paths
// from ChangeLog::fileURL resolve inside it. The random UUID in the name keeps runs at the same
// time from sharing files.
class ChangeLogFiles : public ::testing::Test {
protected:
    // Only the root is created here. The support folder and the ChangeLog folder below it are left
    // absent, so the first record has to make them itself.
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("pelmar-changelog-" + Uuid::random().text());
        fs::create_directories(m_root);
        AppPaths::setSupportFolderOverride(m_root / "support");
    }
    void TearDown() override
    {
        // The override is static and outlives the fixture object, so it is cleared before the
        // folder it points at is deleted.
        AppPaths::setSupportFolderOverride(std::nullopt);
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // An undoable entry whose date lies secondsAgo in the past. The date is cut to whole seconds
    // so that comparing an entry with its copy read from disk doesn't depend on fractions
    // surviving the text form.
    static ChangeLogEntry entry(const Uuid &connection, std::string database, int secondsAgo = 0)
    {
        ChangeLogEntry e{Uuid::random(),
                         Timestamp(Timestamp::now().timePoint() - std::chrono::seconds(secondsAgo)).wholeSeconds(),
                         connection,
                         std::move(database),
                         "public.t",
                         {"UPDATE \"public\".\"t\" SET \"a\" = '1' WHERE \"id\" = '7'"},
                         std::vector<std::string>{"UPDATE \"public\".\"t\" SET \"a\" = '0' WHERE \"id\" = '7'"},
                         std::nullopt};
        return e;
    }
    // Creates the folder first, because tests plant files before any log has written one. The
    // temporary stream closes at the end of its statement, so the content is complete when the
    // next line reads it.
    static void writeFile(const fs::path &file, const std::string &text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // The permission bits alone: the mask drops the file type that st_mode also carries.
    static unsigned mode(const fs::path &path)
    {
        // Zeroed so that a failed stat yields mode 0, which matches neither expected mode.
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 0777;
    }

    // Root of everything the test writes to disk; TearDown removes it whole.
    fs::path m_root;
};

TEST_F(ChangeLogFiles, FirstRecordCreatesAPrivateFileThatReadsBack)
{
    const Uuid connection = Uuid::random();
    const fs::path file = ChangeLog::fileURL(connection);
    EXPECT_EQ(file, m_root / "support" / "ChangeLog" / (connection.text() + ".json"));

    ChangeLogEntry first = entry(connection, "app");
    // An entry without undo statements carries the reason instead, which lets the checks below see
    // how an absent optional is written.
    first.undo.reset();
    first.undoProblem = "La tabella non ha una chiave primaria.";
    {
        // This log is gone before the file is examined, and the fresh one at the end of the test
        // can only know the entry from disk.
        ChangeLog log;
        log.record(first);
        EXPECT_EQ(log.entries(connection), std::vector<ChangeLogEntry>{first});
    }
    // Folder and file are open to their owner alone.
    EXPECT_EQ(mode(file.parent_path()), 0700u);
    EXPECT_EQ(mode(file), 0600u);
    const std::string text = test::fileContent(file);
    // The JSON is compact, on one line, and its keys keep a fixed order.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_LT(text.find("\"id\""), text.find("\"date\""));
    EXPECT_LT(text.find("\"statements\""), text.find("\"undoProblem\""));
    // The closing quote in the search text keeps undoProblem from matching. An absent undo is left
    // out of the object, not written as null.
    EXPECT_EQ(text.find("\"undo\""), std::string::npos);
    EXPECT_NE(text.find("\"connectionID\":\"" + connection.text() + "\""), std::string::npos);
    EXPECT_NE(text.find("\"date\":\"" + first.date.iso8601() + "\""), std::string::npos);

    ChangeLog fresh;
    EXPECT_EQ(fresh.entries(connection), std::vector<ChangeLogEntry>{first});
}

// A connection kept under the cloud's id at the first merge keeps its undo history: its entries
// join those already under the new id, newest first, in the new file alone.
TEST_F(ChangeLogFiles, EntriesFollowAConnectionToItsNewID)
{
    const Uuid before = Uuid::random();
    const Uuid after = Uuid::random();
    const Uuid unreadable = Uuid::random();
    const Uuid stays = Uuid::random();
    {
        // The dates interleave across the two ids: 30 and 10 seconds ago under before, 20 under
        // after. Appending one list to the other would therefore give the wrong order.
        ChangeLog log;
        log.record(entry(before, "app", 30));
        log.record(entry(after, "app", 20));
        log.record(entry(before, "app", 10));
        log.record(entry(stays, "app", 5));
        log.record(entry(unreadable, "app", 5));
    }
    // A folder stands where the new id's file goes: it is moved aside, and the entry is found
    // once, under the one id or the other.
    const Uuid blocked = Uuid::random();
    fs::create_directories(ChangeLog::fileURL(blocked));

    ChangeLog log;
    // Newest first, so moving[0] is the entry of 10 seconds ago and moving[1] the one of 30.
    // Reading here also means the log has already served the old id when follow runs.
    const auto moving = log.entries(before);
    ASSERT_EQ(moving.size(), 2u);
    // The last pair maps an id to itself: its entry must stay, not be removed as if it had moved
    // elsewhere.
    log.follow({{before, after}, {unreadable, blocked}, {stays, stays}});

    ChangeLog fresh;
    const auto joined = fresh.entries(after);
    ASSERT_EQ(joined.size(), 3u);
    for (std::size_t i = 0; i < joined.size(); ++i) {
        EXPECT_EQ(joined[i].connectionID, after) << i;
        if (i > 0) {
            EXPECT_FALSE(joined[i - 1].date < joined[i].date) << "newest first";
        }
    }
    // The entry already under the new id, 20 seconds old, sits between the two that moved.
    EXPECT_EQ(joined[0].id, moving[0].id);
    EXPECT_EQ(joined[2].id, moving[1].id);
    // The log that did the move must agree with what a new log reads from disk.
    EXPECT_EQ(log.entries(after), joined);
    EXPECT_FALSE(fs::exists(ChangeLog::fileURL(before)));
    EXPECT_TRUE(fresh.entries(before).empty());
    EXPECT_EQ(fresh.entries(unreadable).size() + fresh.entries(blocked).size(), 1u) << "never lost nor doubled";
    EXPECT_EQ(fresh.entries(stays).size(), 1u);
}

TEST_F(ChangeLogFiles, UndecodableFilesAreMovedAsideBeforeTheNextRecord)
{
    const std::string ok = "\"id\":\"" + Uuid::random().text() + "\",\"date\":\"2026-01-01T00:00:00Z\"";
    // Each content fails at a different depth: not JSON, an object where an array is due, missing
    // keys, a connection id that is no UUID, and a number among the statements.
    const std::string files[] = {
        "not json",
        "{}",
        "[{" + ok + "}]", // required keys missing
        "[{" + ok + ",\"connectionID\":\"x\",\"database\":\"a\",\"table\":\"t\",\"statements\":[]}]",
        "[{" + ok + ",\"connectionID\":\"" + Uuid::random().text() +
            "\",\"database\":\"a\",\"table\":\"t\",\"statements\":[1]}]",
    };
    for (const std::string &content : files) {
        SCOPED_TRACE(content);
        const Uuid connection = Uuid::random();
        const fs::path file = ChangeLog::fileURL(connection);
        writeFile(file, content);
        ChangeLog log;
        EXPECT_TRUE(log.entries(connection).empty());
        const ChangeLogEntry e = entry(connection, "a");
        log.record(e);
        EXPECT_EQ(ChangeLog().entries(connection), std::vector<ChangeLogEntry>{e});
        // The old content survives beside the new file, under a name no log is read from.
        std::vector<std::string> kept;
        // The suffix after the prefix isn't fixed, so the folder is searched. Comparing the whole
        // list demands exactly one copy, with its content unchanged.
        for (const fs::directory_entry &other : fs::directory_iterator(file.parent_path()))
            if (other.path().filename().string().starts_with(connection.text() + "-unreadable-")) {
                kept.push_back(test::fileContent(other.path()));
                EXPECT_EQ(other.path().extension(), ".json");
            }
        EXPECT_EQ(kept, std::vector<std::string>{content});
    }
}

TEST_F(ChangeLogFiles, StaleTemporaryFilesAreRemovedAtTheNextRead)
{
    const Uuid connection = Uuid::random();
    const fs::path file = ChangeLog::fileURL(connection);
    const fs::path folder = file.parent_path();
    // The writer's pattern is a dot, the file's name, .tmp- and eight characters; the case with
    // seven must be left alone.
    const std::string temporary = "." + file.filename().string() + ".tmp-";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // old sets the file's time back by an hour; removed says whether the read must delete it. Both
    // the name and the age have to match.
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {temporary + "A1B2C3D4", true, true},                           // left by a write that never finished
        {temporary + "E5F6A7B8", false, false},                         // a write that may still be running
        {temporary + "A1B2C3D", true, false},                           // not a name the writer makes
        {"." + connection.text() + "x.json.tmp-A1B2C3D4", true, false}, // another file's
        {"notes.txt", true, false},
    };
    for (const Case &c : cases) {
        writeFile(folder / c.name, "partial");
        if (c.old)
            fs::last_write_time(folder / c.name, old);
    }
    ChangeLog log;
    // The connection has no log file at all, yet reading it still clears its leftovers.
    EXPECT_TRUE(log.entries(connection).empty());
    for (const Case &c : cases)
        EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
}

TEST_F(ChangeLogFiles, PrunesByAgeAndByCountPerDatabase)
{
    const Uuid connection = Uuid::random();
    // 106 entries: 100 of a, aged 100 to 199 seconds, 5 of b, and one of A aged 31 days, which is
    // past the age limit.
    std::vector<ChangeLogEntry> stored;
    for (int i = 0; i < 100; ++i)
        stored.push_back(entry(connection, "a", 100 + i)); // newest first
    for (int i = 0; i < 5; ++i)
        stored.push_back(entry(connection, "b", 300 + i));
    stored.push_back(entry(connection, "A", 31 * 86400)); // another database (case matters), too old
    {
        ChangeLog writer;
        writer.pruneAndWrite(stored, connection);
    }
    // pruneAndWrite dropped only the old one; write it back by hand to see it survive a fresh start.
    OrderedJson json = OrderedJson::array();
    for (const ChangeLogEntry &e : stored)
        json.push_back(toJson(e));
    writeFile(ChangeLog::fileURL(connection), compactJSON(json));

    ChangeLog log;
    EXPECT_EQ(log.entries(connection).size(), 106u); // read as stored, nothing pruned
    const ChangeLogEntry newest = entry(connection, "a");
    // Recording is what prunes. The new entry makes 107; A goes by age, and a, now at 101, loses
    // its oldest to return to 100, which leaves 105.
    log.record(newest);
    const std::vector<ChangeLogEntry> kept = ChangeLog().entries(connection);
    ASSERT_EQ(kept.size(), 105u);
    EXPECT_EQ(kept.front(), newest);
    std::size_t a = 0, b = 0;
    for (const ChangeLogEntry &e : kept) {
        a += e.database == "a";
        b += e.database == "b";
        EXPECT_NE(e.database, "A");
        // Index 99 was built with the greatest age in a, 199 seconds.
        EXPECT_NE(e.id, stored[99].id); // the oldest of a
    }
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(b, 5u);
}

TEST_F(ChangeLogFiles, MarksUndoneOnceAndOnlyKnownEntries)
{
    const Uuid connection = Uuid::random();
    ChangeLog log;
    const ChangeLogEntry stranger = entry(connection, "a");
    // Marking an entry the log doesn't hold must not create a file.
    log.markUndone(stranger);
    EXPECT_FALSE(fs::exists(ChangeLog::fileURL(connection)));

    const ChangeLogEntry old = entry(connection, "a", 31 * 86400);
    // Written by hand because record would drop an entry this old. A new log then reads the file,
    // whatever the first one remembers.
    writeFile(ChangeLog::fileURL(connection), "[" + compactJSON(toJson(old)) + "]");
    ChangeLog reread;
    const ChangeLogEntry e = entry(connection, "a");
    reread.record(e); // the old entry goes at this write
    // With a file now in place, the unknown entry must still not be added: the count of 1 below
    // covers both it and the expired one.
    reread.markUndone(stranger);
    const auto before = test::fileContent(ChangeLog::fileURL(connection));
    reread.markUndone(e);
    const auto after = ChangeLog().entries(connection);
    ASSERT_EQ(after.size(), 1u);
    ASSERT_TRUE(after[0].undoneAt.has_value());
    // The undo statements are still there, but an entry marked undone can't be undone again.
    EXPECT_FALSE(after[0].canUndo());
    EXPECT_NE(before, test::fileContent(ChangeLog::fileURL(connection)));

    ChangeLogEntry empty = entry(connection, "a");
    // An empty list of statements still counts as undoable; only an absent one doesn't.
    empty.undo = std::vector<std::string>{};
    EXPECT_TRUE(empty.canUndo());
    empty.undo.reset();
    EXPECT_FALSE(empty.canUndo());
}

TEST_F(ChangeLogFiles, ConcurrentWritersLoseNothing)
{
    const Uuid connection = Uuid::random();
    const Uuid other = Uuid::random();
    ChangeLog log;
    // 8 threads of 30 make 240 records, split evenly by the parity of i, so 120 for each
    // connection.
    constexpr int threads = 8, perThread = 30;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // One database per thread keeps each at 15 entries per connection. With a single
                // shared database, the limit of 100 would prune 20 of the 120 and look like lost
                // writes.
                const ChangeLogEntry e = entry(i % 2 ? other : connection, "db" + std::to_string(t));
                log.record(e);
                // Multiples of five are both even and odd, so marks fall on both connections while
                // other threads record and read.
                if (i % 5 == 0)
                    log.markUndone(e);
                (void)log.entries(connection);
            }
        });
    for (std::thread &worker : workers)
        worker.join();
    for (const Uuid &id : {connection, other}) {
        const auto cached = log.entries(id);
        EXPECT_EQ(cached.size(), std::size_t(threads * perThread / 2));
        // Equal lists mean that the order and the undo marks on disk match the log's memory too,
        // not just the count.
        EXPECT_EQ(ChangeLog().entries(id), cached);
    }
}

} // namespace
} // namespace pelmar
