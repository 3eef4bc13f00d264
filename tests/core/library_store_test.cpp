// LibraryStore on a temporary folder: loading and rescue, saves, batches, backups, and the edits.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "core/library/library_store.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/kill_loop.h"
#include "tests/support/small_disk.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// Gives the entry names in byte order, because a directory walk has no fixed order and the tests
// compare the result with literal lists. Every std::filesystem call here takes an error code, so a
// folder that doesn't exist yields an empty list instead of throwing. Subfolders are listed too,
// by their own name and without their contents.
std::vector<std::string> namesIn(const fs::path &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Takes the date part of the ISO 8601 text, the first ten characters: "2023-11-14T22:13:20Z" gives
// "2023-11-14". The backup tests build the expected file name from it.
std::string today()
{
    return Timestamp::now().iso8601().substr(0, 10);
}

// Each call makes a distinct record, even for a repeated name, since the id is random. The
// creation time is a fixed whole second, so a profile kept by a test still compares equal to the
// one read back from the file. A test that needs the stamp given at saving must build its profile
// by hand.
ConnectionProfile connectionNamed(const std::string &name)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = name;
    profile.engine = DatabaseEngine::postgresql;
    profile.host = "db.example";
    profile.username = "app";
    profile.createdAt = Timestamp::fromUnixSeconds(1700000000);
    return profile;
}

// A store over a fresh folder, with an in-memory keychain and a write counter.
struct Fixture {
    // The order of these members matters. The paths are derived from root and the keychain from
    // secrets, so those must be initialised first; destruction runs backwards, so the store goes
    // before the keychain it uses and before its temporary folder.
    test::TemporaryFolder root;
    fs::path folder = root.path / "Pelmar";
    fs::path file = folder / "library.json";
    fs::path icons = folder / "Icons";
    // Held by the fixture and not by the store, so the secrets outlive a reopen and a test can
    // count what remains in them directly.
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    Keychain keychain{secrets};
    // Counts calls of the change callback. A save that reaches the disk adds one and a failed save
    // adds none, while an outside change that is read in adds one too. Reopening doesn't reset it,
    // so tests compare with a saved value or set it back to zero.
    int writes = 0;
    std::unique_ptr<LibraryStore> store;

    Fixture() { reopen(); }
    // The new store is built while the old one still exists, and the old one is destroyed on
    // assignment. The callback is set after construction, so whatever the constructor does to the
    // file, such as a rescue, isn't counted in writes.
    void reopen()
    {
        store = std::make_unique<LibraryStore>(file, keychain, icons);
        store->setOnChange([this] { ++writes; });
    }
    // The content spells the icon's own name, so a test can tell from a copied file which icon it
    // came from. The folder is made here because a new fixture has none.
    void writeIcon(const std::string &name)
    {
        fs::create_directories(icons);
        std::ofstream(icons / name) << "png:" << name;
    }
};

} // namespace

TEST(LibraryStore, MissingFileStartsEmptyAndTheFirstSaveMakesNoBackup)
{
    Fixture f;
    EXPECT_EQ(f.store->snapshot(), LibrarySnapshot{});
    EXPECT_FALSE(f.store->loadIssue());
    // Opening a store must leave the disk as it was: the library's folder appears with the first
    // save.
    EXPECT_FALSE(fs::exists(f.folder));

    const ConnectionProfile profile = connectionNamed("Vendite");
    f.store->saveConnection(profile);
    EXPECT_EQ(f.writes, 1);
    EXPECT_TRUE(fs::exists(f.file));
    // A backup is a copy of the library as it was before the day's first save. Here there was no
    // earlier file, so there is nothing to copy and not even the folder is made.
    EXPECT_FALSE(fs::exists(f.folder / "Backups"));
    const std::string written = test::fileContent(f.file);
    // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z. The space after the colon and,
    // below, the two-space indent pin the pretty form of the file.
    EXPECT_NE(written.find("\"createdAt\": \"2023-11-14T22:13:20Z\""), std::string::npos) << written;
    EXPECT_NE(written.find("\n  \"connections\": ["), std::string::npos);

    // A temporary file a crash left mid-write is removed at the next open.
    const fs::path leftOver = f.folder / ".library.json.tmp-0A1B2C3D";
    std::ofstream(leftOver) << "{\"conn";
    // The age decides whether the file is removed. A temporary made a moment ago could belong to a
    // save still under way in another process, so the test sets this one back an hour to make it
    // stale.
    fs::last_write_time(leftOver, fs::file_time_type::clock::now() - std::chrono::hours(1));
    f.reopen();
    EXPECT_EQ(f.store->connections(), std::vector<ConnectionProfile>{profile});
    EXPECT_FALSE(fs::exists(leftOver));
}

// The file is the snapshot's pretty JSON, byte for byte, whatever the records hold and however
// many times one of them changes: each save writes again only the parts of records that changed,
// and those parts must read as the whole document would.
TEST(LibraryStore, TheFileIsTheSnapshotsDocumentAcrossEditsOfSingleRecords)
{
    Fixture f;
    // Compares the bytes on disk with a full serialisation of the current snapshot, made apart
    // from the store's own way of saving. A part reused from an earlier save that no longer
    // matches its record would show up here, and the trace names the step.
    const auto expectDocument = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(test::fileContent(f.file), prettyJSON(f.store->snapshot().toJson(JsonDateForm::iso8601)));
    };
    f.store->saveConnection(connectionNamed("Sola"));
    expectDocument("one connection, no servers or groups");

    // Holds quotes, a backslash, line breaks, a control character, bytes that aren't valid UTF-8
    // and a text direction mark. The spaces after the hex escapes end them, since a hex escape
    // takes in as many hex digits as follow it.
    ConnectionProfile odd = connectionNamed("«Vendite» \"q\"\\\n\t\x01 \xff\xfe \u202e end");
    // The three zero bytes are added as a counted string, because a string built from a plain
    // literal would end at the first of them.
    odd.notes = std::string("riga 1\nriga 2\n") + std::string(3, '\0');
    odd.color = "#FF0000";
    SSHHostProfile server;
    server.id = Uuid::random();
    // The name looks like the start of an indented JSON member. If parts of the file were located
    // by searching its text, this would mislead the search; escaped correctly it stays inside one
    // string.
    server.name = "Bastione\n  \"x\": 1";
    server.hostname = "bastion.example";
    server.fileAccesses = {{Uuid::random(), "File", "deploy", std::string("~/.ssh/id"), std::nullopt}};
    odd.sshHostID = server.id;
    // One write must carry 52 new records: the server, the odd connection and the fifty numbered
    // ones.
    f.store->batch([&] {
        f.store->saveHost(server);
        f.store->saveConnection(odd);
        for (int i = 0; i < 50; ++i)
            f.store->saveConnection(connectionNamed("Database " + std::to_string(i)));
    });
    const ConnectionGroup group = f.store->addGroup("Gruppo «1»\n");
    f.store->moveConnections({odd.id}, group.id);
    expectDocument("odd texts, a server with its logins, a group");

    // Read back from the store because the move has just set its group. Saving the older local
    // copy would take the connection out of the group again.
    odd = *f.store->connection(odd.id);
    odd.name = "Rinominata";
    f.store->saveConnection(odd);
    expectDocument("one connection renamed");
    // Empties a nested list that had one entry, so the server's part has to be written again
    // although its own plain fields are unchanged.
    server.fileAccesses.clear();
    f.store->saveHost(server);
    expectDocument("a server's logins taken away");
    f.store->deleteConnections({odd.id});
    f.store->deleteGroup(group.id);
    expectDocument("a connection and the group deleted");
    f.store->deleteHosts({server.id});
    f.reopen();
    // After the reopen the records come from the file and not from earlier edits, and the first
    // save made from them must still give the same bytes as a full serialisation.
    f.store->markConnected(f.store->connections().front().id);
    expectDocument("reopened, one connection marked");
}

TEST(LibraryStore, UndecodableFileIsMovedAsideBeforeAnythingIsWritten)
{
    // A well-formed id, so that the two record samples below fail because of their other fields
    // and not because of the id.
    const std::string id = Uuid::random().text();
    // Five ways to fail: no content at all, a cut object, a list where an object belongs, a record
    // without an engine, and a complete record whose date has a fraction of a second, a form the
    // library's dates don't accept.
    for (const std::string &content :
         {std::string(""), std::string("{"), std::string("[]"),
          std::string("{\"connections\":[{\"id\":\"" + id + "\"}]}"),
          std::string("{\"connections\":[{\"id\":\"" + id +
                      "\",\"engine\":\"mysql\",\"createdAt\":\"2024-01-01T00:00:00.5Z\"}]}")}) {
        Fixture f;
        fs::create_directories(f.folder);
        // The stream is a temporary that is destroyed at the end of the statement, so the content
        // is flushed and the file closed before the store opens it. The other one-line writes in
        // these tests rely on the same thing.
        std::ofstream(f.file) << content;
        f.reopen();
        EXPECT_EQ(f.store->snapshot(), LibrarySnapshot{}) << content;
        ASSERT_TRUE(f.store->loadIssue()) << content;
        // One entry means that the old file was renamed away and that no empty library was put in
        // its place. A new file appears with the next edit.
        const std::vector<std::string> names = namesIn(f.folder);
        ASSERT_EQ(names.size(), 1u) << content;
        // The time in the rescue name has dashes where ISO 8601 has colons. The name can't be
        // foretold to the second, so its shape is checked here and the real name is used in the
        // checks that follow.
        EXPECT_TRUE(
            std::regex_match(names[0], std::regex(R"(library-unreadable-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.json)")))
            << names[0];
        EXPECT_EQ(*f.store->loadIssue(), "La libreria non era leggibile ed è stata spostata in " + names[0] + ".");
        EXPECT_EQ(test::fileContent(f.folder / names[0]), content);

        // The next save creates a new library beside the rescued file. It must change neither the
        // rescued bytes nor the notice, which stays set after a good save so the user can still
        // read it.
        f.store->saveConnection(connectionNamed("Nuova"));
        EXPECT_EQ(f.writes, 1);
        EXPECT_EQ(test::fileContent(f.folder / names[0]), content);
        EXPECT_EQ(*f.store->loadIssue(), "La libreria non era leggibile ed è stata spostata in " + names[0] + ".");
    }
}

TEST(LibraryStore, UnreadableFileIsNeverWrittenOver)
{
    Fixture f;
    // A folder in the file's place reads as an error, not as a missing file.
    fs::create_directories(f.file / "keep");
    std::ofstream(f.file / "keep" / "data") << "precious";
    f.reopen();
    EXPECT_EQ(f.store->snapshot(), LibrarySnapshot{});
    ASSERT_TRUE(f.store->loadIssue());
    // Content that was read but doesn't decode is moved aside at once. An entry that can't be read
    // at all stays where it is until the user agrees, and saving is suspended in the meantime.
    EXPECT_TRUE(f.store->waitsForRescueConsent());
    EXPECT_NE(f.store->loadIssue()->find("non vengono salvate"), std::string::npos) << *f.store->loadIssue();
    EXPECT_TRUE(fs::exists(f.file / "keep" / "data"));

    // As the text says, edits stay in memory and nothing is written or moved.
    const ConnectionProfile added = connectionNamed("Nuova");
    f.store->saveConnection(added);
    EXPECT_EQ(f.writes, 0);
    EXPECT_EQ(f.store->connections().size(), 1u);
    EXPECT_TRUE(fs::is_directory(f.file));
    // The single name shows that neither a rescue copy nor a temporary was made by the edit above.
    EXPECT_EQ(namesIn(f.folder), std::vector<std::string>{"library.json"});

    // Once the user agrees, the unreadable entry goes aside whole and the library takes its place.
    ASSERT_TRUE(f.store->moveUnreadableFileAside());
    EXPECT_FALSE(f.store->waitsForRescueConsent());
    // Giving consent also writes the library, with the edits made while saving was suspended.
    // Without that write the connection added above would exist in memory alone until the next
    // edit.
    EXPECT_EQ(f.writes, 1);
    bool kept = false;
    // The entry was a folder, so the file inside it must still be found under the new name with
    // its content unchanged.
    for (const std::string &name : namesIn(f.folder))
        if (name.starts_with("library-unreadable-"))
            kept = test::fileContent(f.folder / name / "keep" / "data") == "precious";
    EXPECT_TRUE(kept);
    EXPECT_TRUE(fs::is_regular_file(f.file));
    f.reopen();
    EXPECT_EQ(f.store->connections(), std::vector<ConnectionProfile>{added});
}

TEST(LibraryStore, BatchesWriteOnceAtTheOutermostEnd)
{
    Fixture f;
    f.store->batch([&] {
        f.store->saveConnection(connectionNamed("a"));
        f.store->batch([&] {
            f.store->saveConnection(connectionNamed("b"));
            f.store->addGroup("g");
        });
        // The inner batch has ended, but its end must not write: the outer one is still open and
        // has one more edit to come.
        EXPECT_EQ(f.writes, 0);
        EXPECT_FALSE(fs::exists(f.file));
        f.store->saveConnection(connectionNamed("c"));
    });
    EXPECT_EQ(f.writes, 1);
    f.reopen();
    // The counter survives a reopen, so it is cleared here to measure just the calls below.
    f.writes = 0;
    EXPECT_EQ(f.store->connections().size(), 3u);
    // An empty batch and a remote deletion of an unknown group change nothing, so neither may
    // touch the file or call the callback.
    f.store->batch([] {});
    f.store->applyRemoteDeletions({}, {}, {Uuid::random()});
    EXPECT_EQ(f.writes, 0);
}

TEST(LibraryStore, FailedWriteKeepsTheOldFileAndTheChangeInMemory)
{
    Fixture f;
    f.store->saveConnection(connectionNamed("prima"));
    const std::string before = test::fileContent(f.file);

    // A file-size limit below the new library's size makes the write fail, even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    rlimit small = original;
    // Ten bytes above the old size leaves room for a copy of the old library, while the new one,
    // with a name of 500 characters, can't fit. Just the soft limit is lowered, so the process may
    // raise it again afterwards.
    small.rlim_cur = before.size() + 10;
    ::setrlimit(RLIMIT_FSIZE, &small);
    f.store->saveConnection(connectionNamed(std::string(500, 'x')));
    ::setrlimit(RLIMIT_FSIZE, &original);

    // Still the one from the first save. The callback stands for a write that succeeded, so a
    // failed save doesn't call it even though the edit stays in memory.
    EXPECT_EQ(f.writes, 1);
    EXPECT_EQ(f.store->connections().size(), 2u);
    EXPECT_EQ(test::fileContent(f.file), before);
    ASSERT_TRUE(f.store->loadIssue());
    EXPECT_EQ(*f.store->loadIssue(),
              "Impossibile salvare la libreria: Il file supera la dimensione massima consentita.");
    const std::vector<std::string> leftovers = namesIn(f.folder);
    EXPECT_EQ(std::count_if(leftovers.begin(), leftovers.end(),
                            [](const std::string &n) { return n.find(".tmp") != std::string::npos; }),
              0);

    const std::string issue = *f.store->loadIssue();
    // No ids are given, so no record changes, but the call still saves. That makes it a plain way
    // to write out what the failed save left in memory, and the reopen below finds both
    // connections.
    f.store->setFavorite(true, {});
    EXPECT_EQ(f.writes, 2);
    // A later good save doesn't clear the notice: the text of the failure remains.
    EXPECT_EQ(*f.store->loadIssue(), issue);
    f.reopen();
    EXPECT_EQ(f.store->connections().size(), 2u);
}

TEST(LibraryStore, DailyBackupsKeepTheFourteenNewest)
{
    Fixture f;
    f.store->saveConnection(connectionNamed("uno"));
    // The second save of the day finds this content on disk and copies it to the backup. The third
    // save must leave that copy alone, so the backup ends up with "uno" and without "due".
    const std::string firstOfDay = test::fileContent(f.file);
    f.store->saveConnection(connectionNamed("due"));
    f.store->saveConnection(connectionNamed("tre"));
    const fs::path backups = f.folder / "Backups";
    EXPECT_EQ(namesIn(backups), std::vector<std::string>{"library-" + today() + ".json"});
    EXPECT_EQ(test::fileContent(backups / ("library-" + today() + ".json")), firstOfDay);

    struct Case {
        int oldBackups;
        bool todayPresent;
        std::size_t expectedDated;
    };
    // With 14 old files today's makes 15, so the oldest goes and 14 remain. With 20 old ones, 13
    // of them stay beside today's. When today's backup is already there, nothing is made or
    // pruned, so 20 + 1 = 21 stay. With 3 there is no surplus and the total is 4.
    for (const Case &c : {Case{14, false, 14}, Case{20, false, 14}, Case{20, true, 21}, Case{3, false, 4}}) {
        fs::remove_all(backups);
        fs::create_directories(backups);
        std::vector<std::string> old;
        for (int day = 1; day <= c.oldBackups; ++day) {
            char name[40];
            std::snprintf(name, sizeof name, "library-2020-01-%02d.json", day);
            old.push_back(name);
            std::ofstream(backups / name) << day;
        }
        // A file that isn't a dated backup must neither be deleted nor take one of the fourteen
        // places, so it is taken out of the list before the count.
        std::ofstream(backups / "notes.txt") << "mine";
        if (c.todayPresent)
            std::ofstream(backups / ("library-" + today() + ".json")) << "earlier";
        // Saves without altering a record, which is enough to set off the day's backup and the
        // pruning.
        f.store->setFavorite(false, {});
        std::vector<std::string> names = namesIn(backups);
        EXPECT_TRUE(std::count(names.begin(), names.end(), "notes.txt")) << c.oldBackups;
        std::erase(names, "notes.txt");
        EXPECT_EQ(names.size(), c.expectedDated) << c.oldBackups;
        // Dated names sort by date as plain text, so today's comes after those of 2020.
        EXPECT_EQ(names.back(), "library-" + today() + ".json");
        if (!c.todayPresent) {
            // The newest old ones survive.
            const std::size_t keptOld = c.expectedDated - 1;
            // The survivors are the tail of the old list. With 14 old files, 14 - 1 = 13 are kept,
            // days 02 to 14; with 20, days 08 to 20.
            EXPECT_EQ(std::vector<std::string>(names.begin(), names.end() - 1),
                      std::vector<std::string>(old.end() - static_cast<long>(keptOld), old.end()));
        }
    }
}

TEST(LibraryStore, UpsertsLookupsAndGroups)
{
    Fixture f;
    ConnectionProfile a = connectionNamed("a"), b = connectionNamed("b");
    f.store->saveConnection(a);
    f.store->saveConnection(b);
    a.name = "a2";
    // The id is already known, so the save replaces the record at its place: the count stays two
    // and "a2" is still first.
    f.store->saveConnection(a);
    ASSERT_EQ(f.store->connections().size(), 2u);
    EXPECT_EQ(f.store->connections()[0].name, "a2");
    EXPECT_EQ(f.store->connection(b.id), b);
    EXPECT_FALSE(f.store->connection(std::nullopt));
    EXPECT_FALSE(f.store->connection(Uuid::random()));

    EXPECT_EQ(f.store->addGroup("prima").sortIndex, 0);
    LibrarySnapshot snapshot = f.store->snapshot();
    // The indexes are out of order, have gaps and hold 0 twice. This replaces the whole list, so
    // the group "prima" made above is gone.
    snapshot.groups = {
        {Uuid::random(), "x", 7}, {Uuid::random(), "y", 0}, {Uuid::random(), "z", 3}, {Uuid::random(), "w", 0}};
    f.store->replaceSnapshot(snapshot);
    const ConnectionGroup added = f.store->addGroup("nuovo");
    // A new group goes one past the highest index in use, 7 + 1 = 8, and not to the number of
    // groups, which would be 4 and would put it before "x".
    EXPECT_EQ(added.sortIndex, 8);
    std::vector<std::string> order;
    for (const ConnectionGroup &group : f.store->groups())
        order.push_back(group.name);
    // Groups are listed by index, not in stored order. "y" and "w" share 0 and keep the order they
    // were stored in.
    EXPECT_EQ(order, (std::vector<std::string>{"y", "w", "z", "x", "nuovo"}));

    SSHHostProfile server;
    server.id = Uuid::random();
    server.groupID = added.id;
    f.store->saveHost(server);
    // The random id matches no connection. It must be passed over without keeping the known one
    // from being moved.
    f.store->moveConnections({a.id, Uuid::random()}, added.id);
    EXPECT_EQ(f.store->connection(a.id)->groupID, added.id);
    // Deleting a group deletes none of its members: the connection and the server stay and lose
    // their reference to it.
    f.store->deleteGroup(added.id);
    EXPECT_FALSE(f.store->group(added.id));
    EXPECT_FALSE(f.store->connection(a.id)->groupID);
    EXPECT_FALSE(f.store->host(server.id)->groupID);
    EXPECT_EQ(f.store->groups().size(), 4u);

    const int writes = f.writes;
    f.store->markConnected(Uuid::random());
    // Marking an unknown connection changes nothing and doesn't save. Compare the favourite call
    // with no ids further down, which saves all the same.
    EXPECT_EQ(f.writes, writes);
    f.store->markConnected(a.id);
    EXPECT_EQ(f.writes, writes + 1);
    EXPECT_TRUE(f.store->connection(a.id)->lastConnectedAt);
    f.store->setFavorite(true, {});
    EXPECT_EQ(f.writes, writes + 2);
    f.store->setFavorite(true, {b.id});
    EXPECT_TRUE(f.store->connection(b.id)->isFavorite);
    EXPECT_FALSE(f.store->connection(a.id)->isFavorite);
    f.store->replaceSnapshot(f.store->snapshot());
    // The four writes are the known mark, the favourite call without ids, the one for b, and the
    // replacement by an equal snapshot, which saves without comparing.
    EXPECT_EQ(f.writes, writes + 4);
}

TEST(LibraryStore, DeletesTakeTheirSecretsAndIconsButNothingOutsideTheIconsFolder)
{
    Fixture f;
    ConnectionProfile withIcon = connectionNamed("icona");
    withIcon.icon = withIcon.id.text() + "-ABCDEF12.png";
    f.writeIcon(*withIcon.icon);
    ConnectionProfile goneIcon = connectionNamed("senza file");
    goneIcon.icon = "missing.png";
    ConnectionProfile escaping = connectionNamed("fuori");
    // Joined to the icons folder this path leads to the library file itself, and ".." leads to the
    // folder that holds it. Deleting such a connection must not follow either of them.
    escaping.icon = "../library.json";
    ConnectionProfile dots = connectionNamed("punti");
    dots.icon = "..";
    for (const ConnectionProfile &p : {withIcon, goneIcon, escaping, dots}) {
        f.store->saveConnection(p);
        ASSERT_TRUE(f.keychain.save("pw-" + p.name, KeychainItem::connectionPassword(p.id)));
    }
    // One call covers an icon that exists, one whose file is gone and the two that lead outside. A
    // missing file or a refused path must not stop the records and passwords of the others from
    // going.
    f.store->deleteConnections({withIcon.id, goneIcon.id, escaping.id, dots.id});
    EXPECT_TRUE(f.store->connections().empty());
    EXPECT_FALSE(fs::exists(f.icons / *withIcon.icon));
    EXPECT_TRUE(fs::exists(f.file));
    EXPECT_TRUE(fs::exists(f.icons));
    EXPECT_TRUE(f.secrets->items().empty());

    // A server goes with its secrets and its logins' secrets; its connections stay, detached.
    SSHHostProfile server;
    server.id = Uuid::random();
    server.fileAccesses.push_back({Uuid::random(), "deploy", "www", std::nullopt, std::nullopt});
    f.store->saveHost(server);
    ConnectionProfile tunnelled = connectionNamed("via ssh");
    tunnelled.sshHostID = server.id;
    // The login belongs to the server, so the connection refers to the server twice: directly, and
    // through one of its logins.
    tunnelled.fileAccessID = server.fileAccesses[0].id;
    f.store->saveConnection(tunnelled);
    EXPECT_EQ(f.store->connections(server.id).size(), 1u);
    ASSERT_TRUE(f.keychain.save("db", KeychainItem::connectionPassword(tunnelled.id)));
    // Two owners with three secrets each make six, and the connection's own password is the
    // seventh. After the server is deleted just that seventh may remain.
    for (const Uuid &owner : {server.id, server.fileAccesses[0].id}) {
        ASSERT_TRUE(f.keychain.save("p", KeychainItem::sshPassword(owner)));
        ASSERT_TRUE(f.keychain.save("k", KeychainItem::sshPassphrase(owner)));
        ASSERT_TRUE(f.keychain.save("s", KeychainItem::sudoPassword(owner)));
    }
    f.store->deleteHosts({server.id});
    EXPECT_TRUE(f.store->hosts().empty());
    ASSERT_EQ(f.store->connections().size(), 1u);
    EXPECT_FALSE(f.store->connections()[0].sshHostID);
    // Deleting the server clears the connection's reference to it but leaves the login id as it
    // was. Code that reads this id can't assume that the login still exists.
    EXPECT_EQ(f.store->connections()[0].fileAccessID, tunnelled.fileAccessID);
    EXPECT_EQ(f.secrets->items().size(), 1u);
    EXPECT_EQ(f.keychain.read(KeychainItem::connectionPassword(tunnelled.id)), "db");
}

TEST(LibraryStore, DuplicateCopiesPasswordAndIcon)
{
    Fixture f;
    ConnectionProfile source = connectionNamed("Vendite");
    source.icon = source.id.text() + "-00000000.png";
    source.lastConnectedAt = Timestamp::fromUnixSeconds(1700000000);
    source.isFavorite = true;
    f.writeIcon(*source.icon);
    f.store->saveConnection(source);
    ASSERT_TRUE(f.keychain.save("segreto", KeychainItem::connectionPassword(source.id)));

    // Cut to whole seconds, so that a copy stamped within the same second without its fraction
    // doesn't count as older than this.
    const Timestamp before = Timestamp::now().wholeSeconds();
    const auto copy = f.store->duplicateConnection(source.id);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->id, source.id);
    EXPECT_EQ(copy->name, "Vendite copia");
    EXPECT_GE(copy->createdAt, before);
    // The copy has not been connected to yet, so this field is cleared, while the star is carried
    // over from the source.
    EXPECT_FALSE(copy->lastConnectedAt);
    EXPECT_TRUE(copy->isFavorite);
    EXPECT_EQ(f.store->connections().back(), *copy);
    ASSERT_TRUE(copy->icon);
    // The icon is a second file named after the copy's own id plus eight hex digits. If both
    // records shared one file, deleting either connection would take the icon of the other.
    EXPECT_TRUE(std::regex_match(*copy->icon, std::regex(copy->id.text() + "-[0-9A-F]{8}\\.png")));
    EXPECT_EQ(test::fileContent(f.icons / *copy->icon), "png:" + *source.icon);
    EXPECT_TRUE(fs::exists(f.icons / *source.icon));
    EXPECT_EQ(f.keychain.read(KeychainItem::connectionPassword(copy->id)), "segreto");

    // An empty name makes the copy take the host as its base, which gives "h copia".
    ConnectionProfile noFile = connectionNamed("");
    noFile.host = "h";
    noFile.icon = "missing.png";
    f.store->saveConnection(noFile);
    const auto second = f.store->duplicateConnection(noFile.id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "h copia");
    // With no file to copy the icon is dropped, so the new record doesn't point to a file that
    // isn't there. The source has no password either, and that too is no reason to fail.
    EXPECT_FALSE(second->icon);
    EXPECT_FALSE(f.keychain.read(KeychainItem::connectionPassword(second->id)));

    ConnectionProfile outside = connectionNamed("x");
    // The library file does exist at this path, so the copy would succeed if the path were
    // followed. The duplicate must come out without an icon.
    outside.icon = "../library.json";
    f.store->saveConnection(outside);
    EXPECT_FALSE(f.store->duplicateConnection(outside.id)->icon);
    EXPECT_FALSE(f.store->duplicateConnection(Uuid::random()));
}

TEST(LibraryStore, SyncOperationsKeepThisComputersFields)
{
    Fixture f;
    ConnectionProfile local = connectionNamed("locale");
    local.lastConnectedAt = Timestamp::fromUnixSeconds(1700000100);
    local.isMonitored = true;
    SSHHostProfile server;
    server.id = Uuid::random();
    server.isMonitored = true;
    f.store->saveConnection(local);
    f.store->saveHost(server);

    // The same id as the local record but with other values for the last connection and for
    // monitoring. The merge must take the name from this one and leave those two fields as they
    // are here.
    ConnectionProfile incoming = local;
    incoming.name = "remota";
    incoming.lastConnectedAt.reset();
    incoming.isMonitored = false;
    // Unknown on this computer, so there are no local values to keep. The last connection and the
    // monitoring flag it arrives with describe another computer and must be dropped, not stored.
    ConnectionProfile fresh = connectionNamed("nuova");
    fresh.lastConnectedAt = Timestamp::fromUnixSeconds(1);
    fresh.isMonitored = true;
    SSHHostProfile incomingServer = server;
    incomingServer.isMonitored = false;
    incomingServer.name = "srv";
    const ConnectionGroup group{Uuid::random(), "g", 1};
    const int writes = f.writes;
    // Two connections, a server and a group go in with a single write and a single callback.
    f.store->merge({incoming, fresh}, {incomingServer}, {group});
    EXPECT_EQ(f.writes, writes + 1);
    ASSERT_EQ(f.store->connections().size(), 2u);
    EXPECT_EQ(f.store->connections()[0].name, "remota");
    EXPECT_EQ(f.store->connections()[0].lastConnectedAt, local.lastConnectedAt);
    EXPECT_TRUE(f.store->connections()[0].isMonitored);
    EXPECT_FALSE(f.store->connections()[1].lastConnectedAt);
    EXPECT_FALSE(f.store->connections()[1].isMonitored);
    EXPECT_EQ(f.store->hosts()[0].name, "srv");
    EXPECT_TRUE(f.store->hosts()[0].isMonitored);
    EXPECT_EQ(f.store->group(group.id), group);

    ASSERT_TRUE(f.keychain.save("a", KeychainItem::connectionPassword(local.id)));
    // Not in the library. A deletion that arrives for it must leave its secret in place: the
    // secrets are removed for the records that were really deleted here.
    const Uuid absent = Uuid::random();
    ASSERT_TRUE(f.keychain.save("b", KeychainItem::connectionPassword(absent)));
    f.store->applyRemoteDeletions({local.id, absent}, {}, {});
    EXPECT_EQ(f.writes, writes + 2);
    EXPECT_EQ(f.store->connections().size(), 1u);
    EXPECT_FALSE(f.keychain.read(KeychainItem::connectionPassword(local.id)));
    EXPECT_EQ(f.keychain.read(KeychainItem::connectionPassword(absent)), "b");
    // The server is unknown but the group is known, so the call does change the library and saves
    // once.
    f.store->applyRemoteDeletions({}, {Uuid::random()}, {group.id});
    EXPECT_EQ(f.writes, writes + 3);
    EXPECT_FALSE(f.store->group(group.id));
}

TEST(LibraryStore, FullDiskDuringTheDaysFirstSaveLeavesNoTornBackup)
{
    test::SmallDisk disk(256 * 1024);
    ASSERT_FALSE(disk.path().empty()) << "a tmpfs needs root";
    const fs::path folder = disk.path() / "Pelmar";
    const fs::path file = folder / "library.json";
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    ConnectionProfile big = connectionNamed("grande");
    // A note of 60 KiB makes one copy of the library much larger than the 20 KiB given to the fill
    // below, while the whole disk of 256 KiB easily holds the first save.
    big.notes = std::string(60 * 1024, 'n');
    {
        // The block closes this store before the disk is filled. It has made the first save on an
        // empty folder, so there is no backup of the day yet.
        LibraryStore store(file, Keychain(secrets), folder / "Icons");
        store.saveConnection(big);
        ASSERT_FALSE(store.loadIssue());
    }
    const std::string before = test::fileContent(file);
    // Less room than one more copy of the library: the backup and the write both run out.
    disk.fill(disk.path() / "filler", 20 * 1024);

    LibraryStore store(file, Keychain(secrets), folder / "Icons");
    store.saveConnection(connectionNamed("seconda"));
    ASSERT_TRUE(store.loadIssue());
    EXPECT_EQ(*store.loadIssue(), "Impossibile salvare la libreria: Spazio esaurito sul disco.");
    EXPECT_EQ(test::fileContent(file), before);
    // No backup under the day's name, and no temporary left.
    EXPECT_TRUE(namesIn(folder / "Backups").empty()) << namesIn(folder / "Backups").front();
    for (const std::string &name : namesIn(folder))
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;

    // With room again the day's backup is the library as it was, whole.
    fs::remove(disk.path() / "filler");
    // The failed edit stayed in memory, so this save writes both new connections. The library then
    // holds three: "grande", "seconda" and "terza".
    store.saveConnection(connectionNamed("terza"));
    // The space is back and the save succeeded, yet the earlier notice is still there. A newly
    // opened store has none.
    EXPECT_EQ(*store.loadIssue(), "Impossibile salvare la libreria: Spazio esaurito sul disco.");
    EXPECT_EQ(test::fileContent(folder / "Backups" / ("library-" + today() + ".json")), before);
    LibraryStore reopened(file, Keychain(secrets), folder / "Icons");
    EXPECT_FALSE(reopened.loadIssue());
    EXPECT_EQ(reopened.connections().size(), 3u);
}

TEST(LibraryStore, SavesKilledAtAnyMomentLeaveADecodableLibraryWithEverySavedRecord)
{
    test::TemporaryFolder root;
    const fs::path folder = root.path / "Pelmar";
    const fs::path file = folder / "library.json";
    std::set<std::string> saved;
    test::killRepeatedly(
        40,
        [&](int reportFd) {
            LibraryStore store(file, Keychain(std::make_shared<InMemorySecretStore>()), folder / "Icons");
            for (;;) {
                ConnectionProfile profile = connectionNamed("k");
                // The long note makes the file grow by about 2 KB with each save, so the writes
                // take longer as the rounds go on and a kill is more likely to land inside one.
                profile.notes = std::string(2000, 'z');
                store.saveConnection(profile);
                if (store.loadIssue())
                    ::_exit(2);
                // The id is reported after the save has returned, so a reported record must be on
                // disk. A kill between the two lines leaves a record that was saved but not
                // reported, which the check below allows.
                test::report(reportFd, profile.id.text());
            }
        },
        [&](const std::set<std::string> &reported, int round) {
            // Kept outside the lambda for the count after the last round.
            saved = reported;
            // Opening the library is itself the check that the file decodes: a torn one would set
            // the notice. Records beyond the reported ones are accepted, missing ones are not.
            LibraryStore store(file, Keychain(std::make_shared<InMemorySecretStore>()), folder / "Icons");
            ASSERT_FALSE(store.loadIssue()) << *store.loadIssue();
            std::set<std::string> present;
            for (const ConnectionProfile &profile : store.connections())
                present.insert(profile.id.text());
            for (const std::string &id : reported)
                ASSERT_TRUE(present.count(id)) << "lost " << id << " in round " << round;
        },
        1);
    // Every round got at least one save through before its kill, however loaded the machine.
    EXPECT_GE(saved.size(), 40u);
    // Whatever the kills left behind is cleaned at the next open once it is stale.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // A kill can interrupt the write of the library or that of the backup, so both folders may
    // hold temporaries. They are set back an hour because the opening below leaves recent ones
    // alone.
    for (const fs::path &dir : {folder, folder / "Backups"})
        for (const std::string &name : namesIn(dir))
            if (name.find(".tmp-") != std::string::npos)
                fs::last_write_time(dir / name, old);
    LibraryStore store(file, Keychain(std::make_shared<InMemorySecretStore>()), folder / "Icons");
    for (const fs::path &dir : {folder, folder / "Backups"})
        for (const std::string &name : namesIn(dir))
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST(LibraryStore, OpeningRemovesOnlyItsOwnStaleTemporaries)
{
    Fixture f;
    f.store->saveConnection(connectionNamed("uno"));
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string name;
        bool stale;
        bool removed;
    };
    // The name must match exactly: a leading dot, the library's file name, ".tmp-" and eight hex
    // digits. Ten digits, another file's name or a missing dot each keep a file from being
    // removed, even when it is old.
    const Case cases[] = {
        {".library.json.tmp-0a1b2c3d", true, true},
        {".library.json.tmp-99999999", false, false}, // a write under way
        {".library.json.tmp-0a1b2c3d4e", true, false},
        {".settings.json.tmp-0a1b2c3d", true, false},
        {"library.json.tmp-0a1b2c3d", true, false},
    };
    for (const Case &c : cases) {
        std::ofstream(f.folder / c.name) << std::string(1000, 'x');
        if (c.stale)
            fs::last_write_time(f.folder / c.name, old);
    }
    // A link of that name is not a file of ours, and what it names stays.
    std::ofstream(f.root.path / "elsewhere") << "other";
    // The name fits the pattern, so the kind of entry has to be checked as well. Both the link and
    // the file it points to must be there after the opening.
    fs::create_symlink(f.root.path / "elsewhere", f.folder / ".library.json.tmp-11111111");
    fs::create_directories(f.folder / "Backups");
    // A backup's temporary carries the name of the dated backup and not that of the library, and
    // it lies in the backup folder, so the cleaning has to cover that folder with its own pattern.
    std::ofstream(f.folder / "Backups" / (".library-" + today() + ".json.tmp-0a1b2c3d")) << "half";
    fs::last_write_time(f.folder / "Backups" / (".library-" + today() + ".json.tmp-0a1b2c3d"), old);

    f.reopen();
    for (const Case &c : cases)
        EXPECT_EQ(fs::exists(f.folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(f.folder / ".library.json.tmp-11111111"));
    EXPECT_EQ(test::fileContent(f.root.path / "elsewhere"), "other");
    EXPECT_TRUE(namesIn(f.folder / "Backups").empty());
    EXPECT_EQ(f.store->connections().size(), 1u);
}

TEST(LibraryStore, LinkedLibraryIsWrittenThroughToItsTarget)
{
    Fixture f;
    fs::create_directories(f.folder);
    fs::create_directories(f.root.path / "Sync");
    // The target's name differs from the library's, so a temporary or a backup named after the
    // wrong one of the two would be noticed.
    const fs::path target = f.root.path / "Sync" / "shared-library.json";
    const ConnectionProfile first = connectionNamed("prima");
    {
        LibraryStore other(target, f.keychain, f.icons);
        other.saveConnection(first);
    }
    // The link is relative, so it is resolved from the folder that holds it: "../Sync" seen from
    // "Pelmar". Resolving it from the working directory of the process would miss the target.
    fs::create_symlink("../Sync/shared-library.json", f.file);
    f.reopen();
    ASSERT_EQ(f.store->connections(), std::vector<ConnectionProfile>{first});
    const std::string before = test::fileContent(target);

    const ConnectionProfile second = connectionNamed("seconda");
    f.store->saveConnection(second);
    EXPECT_FALSE(f.store->loadIssue());
    // A save that renamed its new file over this path would replace the link with a plain file and
    // leave the target out of date. The write must go to the target, with the link's text
    // unchanged.
    ASSERT_TRUE(fs::is_symlink(f.file));
    EXPECT_EQ(fs::read_symlink(f.file), "../Sync/shared-library.json");
    LibraryStore fromTarget(target, f.keychain, f.icons);
    EXPECT_EQ(fromTarget.connections(), (std::vector<ConnectionProfile>{first, second}));
    // The backup holds the target's content as it was; no temporary is left beside either.
    EXPECT_EQ(test::fileContent(f.folder / "Backups" / ("library-" + today() + ".json")), before);
    for (const fs::path &dir : {f.folder, f.root.path / "Sync"})
        for (const std::string &name : namesIn(dir))
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST(LibraryStore, FieldsOfANewerVersionSurviveALoadAndASave)
{
    Fixture f;
    const std::string connection = Uuid::random().text(), dropped = Uuid::random().text();
    const std::string host = Uuid::random().text(), access = Uuid::random().text(), group = Uuid::random().text();
    fs::create_directories(f.folder);
    // An unknown field is placed at each level: the document, a connection, a server, a login
    // within it and a group. The raw string is closed and reopened around the ids, and the null
    // port counts as no port.
    std::ofstream(f.file) << R"({"version": 3, "future": {"a": [1, 2]},
        "connections": [{"id": ")" << connection << R"(", "engine": "postgresql", "name": "c", "shard": 7, "port": null},
                        {"id": ")" << dropped << R"(", "engine": "mysql", "shard": 8}],
        "hosts": [{"id": ")" << host << R"(", "hostname": "h", "zone": "eu",
                   "fileAccesses": [{"id": ")" << access << R"(", "name": "www", "username": "www", "quota": 5}]}],
        "groups": [{"id": ")" << group << R"(", "name": "g", "sortIndex": 0, "colour": "red"}]})";
    f.reopen();
    ASSERT_FALSE(f.store->loadIssue());
    EXPECT_EQ(f.store->snapshot().version, 3);

    // Edits of other fields, of the same records, and a removal.
    ConnectionProfile edited = *f.store->connection(Uuid::parse(connection));
    edited.name = "rinominata";
    edited.port = 6543;
    f.store->saveConnection(edited);
    // The fields unknown to this version must go with their record. If they were matched by
    // position, a removal could hand them to another record.
    f.store->deleteConnections({*Uuid::parse(dropped)});
    f.store->addGroup("altro");

    const auto written = parseJSON(test::fileContent(f.file));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["version"], 3);
    EXPECT_EQ((*written)["future"], Json::parse(R"({"a": [1, 2]})"));
    ASSERT_EQ((*written)["connections"].size(), 1u);
    EXPECT_EQ((*written)["connections"][0]["shard"], 7);
    EXPECT_EQ((*written)["connections"][0]["name"], "rinominata");
    // The port was null in the file. A field this version does know takes the edited value, so
    // what is carried over from the old document must not win over the edit.
    EXPECT_EQ((*written)["connections"][0]["port"], 6543);
    EXPECT_EQ((*written)["hosts"][0]["zone"], "eu");
    EXPECT_EQ((*written)["hosts"][0]["fileAccesses"][0]["quota"], 5);
    EXPECT_EQ((*written)["groups"][0]["colour"], "red");
    // The new group must not inherit an unknown field from the group beside it.
    EXPECT_FALSE((*written)["groups"][1].contains("colour"));
    // And again after another load.
    f.reopen();
    // The second load starts from a file this store has written, so this shows that the unknown
    // fields aren't lost on a second pass.
    f.store->setFavorite(true, {*Uuid::parse(connection)});
    const auto again = parseJSON(test::fileContent(f.file));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["connections"][0]["shard"], 7);
    EXPECT_EQ((*again)["future"], Json::parse(R"({"a": [1, 2]})"));
}

TEST(LibraryStore, AReadingStartedAheadLoadsAsTheStoresOwnRead)
{
    const std::string id = Uuid::random().text();
    // Dated: a record without a date is dated when it is read, so two reads a second apart differ.
    const std::string decodable = R"({"future": 1, "connections": [{"id": ")" + id +
                                  R"(", "engine": "postgresql", "name": "c", "createdAt": "2024-01-02T03:04:05Z"}]})";
    for (const std::string &content : {decodable, std::string("{")}) {
        // Two folders get the same content: one store reads its file by itself, the other is
        // handed a reading already begun. Both are then compared step by step.
        Fixture own, ahead;
        for (Fixture *f : {&own, &ahead}) {
            fs::create_directories(f->folder);
            std::ofstream(f->file) << content;
        }
        own.reopen();
        LibraryReadAhead reading(ahead.file);
        LibraryStore store(ahead.file, ahead.keychain, ahead.icons, &reading);
        EXPECT_EQ(store.snapshot(), own.store->snapshot()) << content;
        // Just the presence of a notice is compared, because its text names the rescue file, which
        // carries the time. The next line compares the number of entries for the same reason.
        EXPECT_EQ(store.loadIssue().has_value(), own.store->loadIssue().has_value()) << content;
        EXPECT_EQ(namesIn(ahead.folder).size(), namesIn(own.folder).size()) << content;
        store.saveConnection(connectionNamed("nuova"));
        own.store->saveConnection(connectionNamed("nuova"));
        const auto written = parseJSON(test::fileContent(ahead.file));
        ASSERT_TRUE(written) << content;
        // The decodable content has an unknown field that must come through the reading and the
        // save. After the content "{" the library starts empty, so the field must not be there.
        EXPECT_EQ(written->contains("future"), content == decodable) << "the unknown fields survive";
    }

    // A reading of another file is left alone: the store reads its own.
    Fixture f;
    fs::create_directories(f.folder);
    std::ofstream(f.file) << decodable;
    // This path names a file that doesn't exist. If the store took this reading for its own, it
    // would start empty and the count below would be zero.
    LibraryReadAhead other(f.folder / "altra.json");
    LibraryStore store(f.file, f.keychain, f.icons, &other);
    EXPECT_EQ(store.connections().size(), 1u);
}

TEST(LibraryStore, RecordsMadeWithoutACreationTimeAreStampedWhenSaved)
{
    Fixture f;
    // Whole seconds again, so that a stamp without a fraction in the same second passes the
    // comparison.
    const Timestamp before = Timestamp::now().wholeSeconds();
    ConnectionProfile profile;
    profile.id = Uuid::random();
    SSHHostProfile host;
    host.id = Uuid::random();
    f.store->saveConnection(profile);
    f.store->saveHost(host);
    // The stamp is put on the stored copy. The local profile still has no time, which is what the
    // second save below depends on.
    const Timestamp stamped = f.store->connection(profile.id)->createdAt;
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, Timestamp::now());
    EXPECT_GE(f.store->host(host.id)->createdAt, before);
    // (The epoch's date, not its year alone, which a random id may spell.)
    EXPECT_EQ(test::fileContent(f.file).find("1970-01-01"), std::string::npos);
    // A later save of the same record without one keeps the first stamp; a given time stays.
    f.store->saveConnection(profile);
    // For a known id that arrives without a time the stored one is kept. A new stamp at each save
    // would make the creation time move with the edits.
    EXPECT_EQ(f.store->connection(profile.id)->createdAt, stamped);
    profile.createdAt = Timestamp::fromUnixSeconds(1700000000);
    f.store->saveConnection(profile);
    EXPECT_EQ(f.store->connection(profile.id)->createdAt, Timestamp::fromUnixSeconds(1700000000));
}

} // namespace pelmar

namespace pelmar {

namespace {

// Sorted, so that the tests state which connections exist without depending on the order the
// library keeps them in.
std::vector<std::string> connectionNames(const LibraryStore &store)
{
    std::vector<std::string> names;
    for (const ConnectionProfile &profile : store.connections())
        names.push_back(profile.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Rewrites the file in place, as a simple editor would, so it keeps its identity on disk where a
// rename would give it a new one. The text to replace must not be empty.
void replaceInFile(const fs::path &file, const std::string &from, const std::string &to)
{
    std::string text = test::fileContent(file);
    // The search goes on after the inserted text, so a replacement that contains the searched text
    // isn't found again: turning "a" into "aa" ends after one pass.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    std::ofstream(file, std::ios::trunc) << text;
}

} // namespace

// Another program, a second copy of Pelmar or a restore by hand changes the file while this store
// holds it: the next edit lands on the file as it is now, and nothing written outside is lost.
TEST(LibraryStore, AChangeMadeOutsideIsReadBeforeTheNextEditAndNeverLost)
{
    Fixture f;
    const ConnectionProfile first = connectionNamed("Primo");
    f.store->saveConnection(first);

    // Opened on the same file, it loads "Primo" and then adds a connection that the first store
    // knows nothing about.
    LibraryStore second(f.file, f.keychain, f.icons);
    second.saveConnection(connectionNamed("Secondo"));
    // A rename by hand, in the same second and of the same size as what the store wrote last.
    replaceInFile(f.file, "\"Primo\"", "\"Prima\"");

    // The edit names its record by id. The store first reads the file anew, then sets the star on
    // the renamed record, so both the outside changes and the edit are kept.
    f.store->setFavorite(true, {first.id});
    EXPECT_EQ(connectionNames(*f.store), (std::vector<std::string>{"Prima", "Secondo"}));
    ASSERT_TRUE(f.store->loadIssue());
    EXPECT_NE(f.store->loadIssue()->find("cambiato fuori da Pelmar"), std::string::npos) << *f.store->loadIssue();

    LibraryStore reread(f.file, f.keychain, f.icons);
    EXPECT_EQ(connectionNames(reread), (std::vector<std::string>{"Prima", "Secondo"}));
    EXPECT_TRUE(reread.connection(first.id)->isFavorite);
    // With nothing changed outside, an edit does not read the file again.
    EXPECT_FALSE(f.store->reloadIfChangedOutside());
}

// A change made outside while a batch runs (an import) neither drops the batch's edits nor is
// lost: the batch writes its own, and the outside version is kept beside the library.
TEST(LibraryStore, AnOutsideChangeDuringABatchKeepsBothVersions)
{
    Fixture f;
    f.store->saveConnection(connectionNamed("Primo"));
    f.store->batch([&] {
        f.store->saveConnection(connectionNamed("Dal lotto 1"));
        // Written as an editor writes: a new file renamed over the old one.
        std::string text = test::fileContent(f.file);
        // Seven is the length of "Primo" with its two quotes.
        text.replace(text.find("\"Primo\""), 7, "\"Prima\"");
        std::ofstream(f.folder / "edited.json") << text;
        fs::rename(f.folder / "edited.json", f.file);
        f.store->saveConnection(connectionNamed("Dal lotto 2"));
    });
    // Within a batch the version in memory wins, so the old name stays. Reading the file in the
    // middle would have dropped "Dal lotto 1", which was not yet written.
    EXPECT_EQ(connectionNames(*f.store), (std::vector<std::string>{"Dal lotto 1", "Dal lotto 2", "Primo"}));
    bool kept = false;
    for (const std::string &name : namesIn(f.folder))
        if (name.starts_with("library-outside-"))
            kept = test::fileContent(f.folder / name).find("\"Prima\"") != std::string::npos;
    EXPECT_TRUE(kept) << ::testing::PrintToString(namesIn(f.folder));
}

TEST(LibraryStore, AnOutsideChangeThatDoesNotDecodeIsMovedAsideBeforeTheNextWrite)
{
    Fixture f;
    f.store->saveConnection(connectionNamed("Primo"));
    // Valid at the start and then broken off, so that no connection can be recovered from it.
    std::ofstream(f.file, std::ios::trunc) << "{\"connections\": [ torn";

    f.store->saveConnection(connectionNamed("Secondo"));
    // An outside file that can't be decoded doesn't empty the library: the records in memory stay
    // and the edit is added to them. The broken file goes aside before the new one is written.
    EXPECT_EQ(connectionNames(*f.store), (std::vector<std::string>{"Primo", "Secondo"}));
    bool kept = false;
    for (const std::string &name : namesIn(f.folder))
        if (name.starts_with("library-unreadable-"))
            kept = test::fileContent(f.folder / name) == "{\"connections\": [ torn";
    EXPECT_TRUE(kept) << ::testing::PrintToString(namesIn(f.folder));
    LibraryStore reread(f.file, f.keychain, f.icons);
    EXPECT_EQ(connectionNames(reread), (std::vector<std::string>{"Primo", "Secondo"}));
}

// A library file made by something else while there was none (a restore by hand, a second copy)
// is never written over unread: an edit outside a batch reads it first and lands on it; one made
// while a batch runs is kept beside the library, as a change would be.
TEST(LibraryStore, AFileMadeOutsideWhileThereWasNoneIsReadOrKeptNeverWrittenOver)
{
    for (const bool inBatch : {false, true}) {
        SCOPED_TRACE(inBatch ? "during a batch" : "before an edit");
        Fixture f;
        ASSERT_FALSE(fs::exists(f.file));
        // Builds a proper library under another name and renames it into place, so the file
        // appears complete in one step.
        const auto makeOutside = [&] {
            LibraryStore other(f.folder / "elsewhere.json", f.keychain, f.icons);
            other.saveConnection(connectionNamed("Fatta fuori"));
            fs::rename(f.folder / "elsewhere.json", f.file);
        };
        if (inBatch) {
            f.store->batch([&] {
                f.store->saveConnection(connectionNamed("Nostra"));
                makeOutside();
            });
        } else {
            makeOutside();
            // This store opened when there was no file, so its memory is empty. The save must
            // notice the new file and read it first, or "Fatta fuori" would be lost.
            f.store->saveConnection(connectionNamed("Nostra"));
        }
        LibraryStore reread(f.file, f.keychain, f.icons);
        bool kept = false;
        for (const std::string &name : namesIn(f.folder))
            if (name.starts_with("library-outside-"))
                kept = test::fileContent(f.folder / name).find("\"Fatta fuori\"") != std::string::npos;
        if (inBatch) {
            // The batch had begun before the file appeared, so its own version becomes the library
            // and the other one lives on in the copy put beside it.
            EXPECT_EQ(connectionNames(reread), (std::vector<std::string>{"Nostra"}));
            EXPECT_TRUE(kept) << ::testing::PrintToString(namesIn(f.folder));
            ASSERT_TRUE(f.store->loadIssue());
            EXPECT_NE(f.store->loadIssue()->find("creato fuori da Pelmar"), std::string::npos) << *f.store->loadIssue();
        } else {
            EXPECT_EQ(connectionNames(reread), (std::vector<std::string>{"Fatta fuori", "Nostra"}));
        }
    }
}

// Another program keeps renaming its own library over the file while this store saves: after
// each save, a file at the name that is not the store's own write is seen as changed outside,
// never taken for the store's (the store knows its write by the file it wrote, not by a look at
// the name after the rename); whatever the store replaced of the other program's is kept.
TEST(LibraryStore, AWriteByAnotherProgramRightAfterASaveIsNeverTakenForTheSave)
{
    Fixture f;
    f.store->saveConnection(connectionNamed("Primo"));
    // Made once by a real store, so the content decodes when the store under test reads it back
    // in.
    const std::string theirs = [&] {
        LibraryStore other(f.folder / "theirs.json", f.keychain, f.icons);
        other.saveConnection(connectionNamed("Fuori"));
        return test::fileContent(f.folder / "theirs.json");
    }();
    // The other program pauses when asked and says which request it paused for.
    std::atomic<int> pauseAsked{0}, pausedFor{0};
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (std::uint64_t n = 0; !done; ++n) {
            if (const int asked = pauseAsked; asked != 0) {
                pausedFor = asked;
                std::this_thread::yield();
                continue;
            }
            // Four names are used in turn, and each file is written completely before it is
            // renamed over the library, so no partial content of theirs appears under the
            // library's name.
            const fs::path temporary = f.folder / ("theirs-" + std::to_string(n % 4));
            std::ofstream(temporary, std::ios::trunc) << theirs;
            // The error code keeps a failed rename from throwing, as an exception leaving the
            // thread's function would end the whole program.
            std::error_code error;
            fs::rename(temporary, f.file, error);
        }
    });
    int seenOutside = 0;
    for (int i = 0; i < 150; ++i) {
        const std::string ours = "Nostro " + std::to_string(i);
        f.store->saveConnection(connectionNamed(ours));
        // The other program runs freely during the save and is stopped after it. From the answer
        // until the request is reset the file stays still, so the two looks below see the same
        // content.
        pauseAsked = i + 1;
        while (pausedFor != i + 1)
            std::this_thread::yield();
        // Their library has no "Nostro" connection, so finding this round's name, quotes included,
        // means the file is the one just saved.
        const bool isOurs = test::fileContent(f.file).find("\"" + ours + "\"") != std::string::npos;
        const bool changed = f.store->reloadIfChangedOutside();
        // The comparison works both ways: an outside file must be noticed, and the store's own
        // file must not be reported as changed.
        EXPECT_EQ(changed, !isOurs) << i;
        seenOutside += changed ? 1 : 0;
        pauseAsked = 0;
    }
    // A paused thread also comes back to the loop's condition, so it ends whether or not a pause
    // was still being asked for.
    done = true;
    other.join();
    // Recorded and not checked, because how often the other program gets in after a save depends
    // on the scheduling.
    RecordProperty("seen_outside", seenOutside);
}

// Two records with one id would act as one (a star on one stars both, a delete removes both): the
// later one gets an id of its own at load, and the user is told.
TEST(LibraryStore, RecordsSharingAnIdAreSeparatedAtLoad)
{
    Fixture f;
    const ConnectionProfile first = connectionNamed("Primo");
    const ConnectionProfile second = connectionNamed("Secondo");
    f.store->saveConnection(first);
    f.store->saveConnection(second);
    // Writes the first id over the second one, which gives a file that decodes well but holds two
    // records under one id.
    replaceInFile(f.file, second.id.text(), first.id.text());

    f.reopen();
    ASSERT_EQ(f.store->connections().size(), 2u);
    EXPECT_NE(f.store->connections()[0].id, f.store->connections()[1].id);
    ASSERT_TRUE(f.store->loadIssue());
    EXPECT_NE(f.store->loadIssue()->find("«Secondo»"), std::string::npos) << *f.store->loadIssue();
    // The earlier record keeps the id, so the passwords and references filed under it stay with
    // "Primo".
    EXPECT_EQ(f.store->connection(first.id)->name, "Primo");

    // The star and the deletion both go to the shared id. Had the records still been one to the
    // store, the second would have been starred and deleted along with the first.
    f.store->setFavorite(true, {first.id});
    f.store->deleteConnections({first.id});
    EXPECT_EQ(connectionNames(*f.store), std::vector<std::string>{"Secondo"});
    // The separation was written: the next start finds the same ids.
    const Uuid separated = f.store->connections()[0].id;
    f.reopen();
    // An id given in memory alone would be a different random one at each start, and anything
    // filed under it would be lost.
    EXPECT_EQ(f.store->connections()[0].id, separated);
    EXPECT_FALSE(f.store->connections()[0].isFavorite);
}

TEST(LibraryStore, ABatchTellsItsObserverOnceAtTheOutermostEnd)
{
    Fixture f;
    // The observer is separate from the change callback the fixture sets. Both have to be told
    // once for the 3000 saves and the nested batch, not once per edit.
    int told = 0;
    f.store->setObserver([&] { ++told; });
    f.store->batch([&] {
        for (int i = 0; i < 3000; ++i)
            f.store->saveConnection(connectionNamed("c" + std::to_string(i)));
        f.store->batch([&] { f.store->addGroup("g"); });
        EXPECT_EQ(told, 0);
    });
    EXPECT_EQ(told, 1);
    EXPECT_EQ(f.writes, 1);
}

// A file that decodes only in part (a record of a newer version, one edited by hand, a torn
// write): the records that decode stay in the library, the file goes aside whole, and the store
// says how much it could not read, so that nothing takes the rest for deleted.
TEST(LibraryStore, AFileThatDecodesInPartKeepsTheRecordsThatDecode)
{
    // Each case damages a good file with one function and states what must remain: the names of
    // the connections, the number of groups and a piece of the notice.
    const struct {
        const char *what;
        std::function<std::string(const std::string &)> damage;
        std::vector<std::string> kept;
        std::size_t groups;
        const char *notice;
    } cases[] = {
        {"an engine this version does not know",
         [](const std::string &text) {
             Json document = *parseJSON(text);
             // "Uno" was saved first and so is the first entry. Spoiling its engine leaves "Due"
             // as the one connection that decodes.
             document["connections"][0]["engine"] = "oracle";
             return prettyJSON(document);
         },
         {"Due"},
         1,
         "un elemento non è stato letto"},
        {"a group without its sort index",
         [](const std::string &text) {
             Json document = *parseJSON(text);
             // The damage is in a group, so both connections stay. One record that can't be read
             // counts as one item in the notice, whichever list it is in.
             document["groups"][0].erase("sortIndex");
             return prettyJSON(document);
         },
         {"Due", "Uno"},
         0,
         "un elemento non è stato letto"},
        {"two records of a newer version",
         [](const std::string &text) {
             Json document = *parseJSON(text);
             // Each of the two connections gets a value this version doesn't know, in a different
             // field. None remains, and the notice changes from the singular to the plural with
             // the number 2.
             document["connections"][0]["engine"] = "oracle";
             document["connections"][1]["tls"] = "quantum";
             return prettyJSON(document);
         },
         {},
         1,
         "2 elementi non sono stati letti"},
        {"cut short",
         [](const std::string &text) { return text.substr(0, text.size() / 2); },
         {},
         0,
         "è troncato o danneggiato"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // A batch writes the sound file in one go, so the damage starts from a single complete
        // save.
        f.store->batch([&] {
            f.store->saveConnection(connectionNamed("Uno"));
            f.store->saveConnection(connectionNamed("Due"));
            f.store->addGroup("Gruppo");
        });
        const std::string damaged = c.damage(test::fileContent(f.file));
        std::ofstream(f.file, std::ios::trunc) << damaged;
        f.reopen();
        std::vector<std::string> names = connectionNames(*f.store);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.kept);
        EXPECT_EQ(f.store->groups().size(), c.groups);
        ASSERT_TRUE(f.store->readInPart());
        EXPECT_NE(f.store->readInPart()->find(c.notice), std::string::npos) << *f.store->readInPart();
        bool keptAside = false;
        for (const std::string &name : namesIn(f.folder))
            if (name.starts_with("library-unreadable-")) {
                // The rescued file must equal the damaged text byte for byte, including the
                // records that were read, and the notice has to give its name so the user can find
                // it.
                keptAside = test::fileContent(f.folder / name) == damaged;
                EXPECT_NE(f.store->readInPart()->find(name), std::string::npos) << *f.store->readInPart();
            }
        EXPECT_TRUE(keptAside);
        // What was read is the library now, and reads whole at the next start.
        f.reopen();
        names = connectionNames(*f.store);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.kept);
        // The opening has already written the records it could read as the new library, so the
        // second start finds a whole file and has no notice to give.
        EXPECT_FALSE(f.store->readInPart());
    }
}

// A change made outside and read again reaches whoever mirrors the library at once, as one made
// here does.
TEST(LibraryStore, AChangeReadFromOutsideIsToldAsAChange)
{
    Fixture f;
    f.store->saveConnection(connectionNamed("Prima"));
    ASSERT_EQ(f.writes, 1);
    Json document = *parseJSON(test::fileContent(f.file));
    document["connections"][0]["name"] = "Cambiata fuori";
    // Written in place by something other than the store, with the same records and one changed
    // name.
    std::ofstream(f.file, std::ios::trunc) << prettyJSON(document);
    ASSERT_TRUE(f.store->reloadIfChangedOutside());
    // The counter goes up although the store itself wrote nothing, because listeners must learn of
    // the new content too. The second call finds no further change and stays silent.
    EXPECT_EQ(f.writes, 2);
    EXPECT_EQ(connectionNames(*f.store), std::vector<std::string>{"Cambiata fuori"});
    EXPECT_FALSE(f.store->reloadIfChangedOutside());
    EXPECT_EQ(f.writes, 2);
}

} // namespace pelmar

namespace pelmar {
namespace {

// A secret store that refuses to write the accounts `refuses` picks, and reads them as absent
// (as a queued store whose write failed on its worker does).
struct RefusingSecretStore : InMemorySecretStore {
    // Empty by default, and then no account is refused. A test sets it after saving the secrets
    // that should be present.
    std::function<bool(const std::string &)> refuses;
    Result<bool, KeychainError> update(const std::string &account, std::string_view secret) override
    {
        // False is what an update gives for an account that isn't there, so the refused write
        // isn't reported as an error at this point.
        if (refuses && refuses(account))
            return false;
        return InMemorySecretStore::update(account, secret);
    }
    Result<void, KeychainError> add(const std::string &account, const std::string &label,
                                    std::string_view secret) override
    {
        // Returns without an error and stores nothing, so the loss can be found by reading the
        // secret back and not from the result of the call.
        if (refuses && refuses(account))
            return {};
        return InMemorySecretStore::add(account, label, secret);
    }
};

} // namespace

// Sync moves a connection elsewhere while the secret store refuses the held-back copy: the
// password is not lost (kept for the run, out of use), the user is told, and agreeing to the new
// address puts it back in use.
TEST(LibraryStore, AHeldBackSecretTheStoreRefusesIsKeptAndTold)
{
    test::TemporaryFolder root;
    auto secrets = std::make_shared<RefusingSecretStore>();
    const Keychain keychain(secrets);
    LibraryStore store(root.path / "library.json", keychain, root.path / "Icons");
    ConnectionProfile profile = connectionNamed("Vendite");
    store.saveConnection(profile);
    ASSERT_TRUE(keychain.save("s3cret", KeychainItem::connectionPassword(profile.id)));
    // Set after the password was saved. Just the accounts ending in ".held" are refused, so the
    // password in use can still be written and deleted as usual.
    secrets->refuses = [](const std::string &account) { return account.ends_with(".held"); };

    profile.host = "elsewhere.example";
    // The host differs from the stored one, so the merge takes the password out of use and returns
    // the ids it did this for. Otherwise the next connection would send the password to an address
    // the user hasn't agreed to.
    const auto held = store.merge({profile}, {}, {});
    EXPECT_EQ(held, std::set<Uuid>{profile.id});
    EXPECT_FALSE(keychain.read(KeychainItem::connectionPassword(profile.id))) << "still in use at the new address";
    EXPECT_TRUE(store.holdsSecretsBack(profile.id));
    ASSERT_TRUE(store.loadIssue());
    EXPECT_NE(store.loadIssue()->find("«Vendite»"), std::string::npos) << *store.loadIssue();

    // The copy couldn't be stored, so the password comes back from what this store object holds in
    // memory. It is saved under its normal account again, which the rule above doesn't refuse.
    store.releaseHeldSecrets(profile.id);
    EXPECT_EQ(keychain.read(KeychainItem::connectionPassword(profile.id)), "s3cret");
    EXPECT_FALSE(store.holdsSecretsBack(profile.id));
}

// A duplicate whose password copy the secret store refuses is made, and the user is told.
TEST(LibraryStore, ADuplicateWithoutItsPasswordSaysSo)
{
    test::TemporaryFolder root;
    auto secrets = std::make_shared<RefusingSecretStore>();
    const Keychain keychain(secrets);
    LibraryStore store(root.path / "library.json", keychain, root.path / "Icons");
    const ConnectionProfile profile = connectionNamed("Vendite");
    store.saveConnection(profile);
    ASSERT_TRUE(keychain.save("s3cret", KeychainItem::connectionPassword(profile.id)));
    const std::string source = KeychainItem::connectionPassword(profile.id).account();
    // The copy's id is random and can't be known in advance, so the rule refuses all accounts but
    // the source's. The source stays readable, and the write for the copy is what fails.
    secrets->refuses = [source](const std::string &account) { return account != source; };
    const auto copy = store.duplicateConnection(profile.id);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(store.loadIssue());
    EXPECT_NE(store.loadIssue()->find("«Vendite copia» è stata creata senza la password"), std::string::npos)
        << *store.loadIssue();

    // With the store working the copy takes the password, and nothing is said.
    secrets->refuses = nullptr;
    // The notice would otherwise remain from the first duplicate, since a later success doesn't
    // clear it, and the last check would then fail.
    store.setLoadIssue(std::nullopt);
    const auto second = store.duplicateConnection(profile.id);
    ASSERT_TRUE(second);
    EXPECT_EQ(keychain.read(KeychainItem::connectionPassword(second->id)), "s3cret");
    EXPECT_FALSE(store.loadIssue());
}

} // namespace pelmar
