// Folder sync: the planner on small tables of items, the exclusion patterns, the local and server
// walks, and plans of fixture trees carried out through the real sftp-server and compared with
// diff -r.
#include <gtest/gtest.h>

// The choices of a case are written as designated initializers naming only what the case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/process/process_runner.h"
#include "ssh/sftp/sftp_open.h"
#include "ssh/sftp/sftp_sync.h"
#include "ssh/transfer/transfer_queue.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using Kind = SyncAction::Kind;
using Reason = SyncAction::Reason;

// Every date in the planner cases is an offset from this fixed instant, so the results rest on
// differences between dates and not on the clock of the machine.
const SFTPTime base = sftpTimeFromSeconds(1'700'000'000);

// Builds a plain file. An offset of nullopt leaves `modified` unset, which is how a case describes
// a server that gave no date, and fractions such as 1.5 let the cases probe the tolerance between
// two dates.
SyncFile file(const std::string &path, std::int64_t size, std::optional<double> secondsAfterBase)
{
    SyncFile f;
    f.path = path;
    f.size = size;
    // This tests for presence, not for zero: an offset of 0 is a real date, equal to `base`.
    if (secondsAfterBase)
        f.modified =
            base + std::chrono::duration_cast<SFTPTime::duration>(std::chrono::duration<double>(*secondsAfterBase));
    return f;
}

// Size and date keep their defaults, which is why folder steps in the expected tables carry a size
// of 0.
SyncFile folder(const std::string &path)
{
    SyncFile f;
    f.path = path;
    f.isDirectory = true;
    return f;
}

// Only the name and the link flag are set. What the link points to is not part of the item, so the
// planner has to decide without knowing it.
SyncFile link(const std::string &path)
{
    SyncFile f;
    f.path = path;
    f.isLink = true;
    return f;
}

// The plan as one line per step: "kind path size reason".
std::vector<std::string> table(const std::vector<SyncAction> &actions)
{
    // The lines keep the order of the plan, so comparing two tables checks the sequence of the
    // steps as well as their content.
    std::vector<std::string> lines;
    for (const auto &a : actions)
        lines.push_back(std::string(syncKindName(a.kind)) + " " + a.path + " " + std::to_string(a.size) + " " +
                        syncReasonName(a.reason));
    return lines;
}

// The planner settings of one case. A case that gives {} syncs both ways, lets the newer copy win,
// deletes nothing and compares date and size.
struct Choice {
    SyncDirection direction = SyncDirection::both;
    SyncPriority priority = SyncPriority::newest;
    bool skipNewer = false;
    bool deleteExtras = false;
    SyncComparison comparison = SyncComparison::dateAndSize;
    // Without a value the plan has no age limit.
    std::optional<SFTPTime> since;
};

// Runs the planner and renders its result. The server's list comes first and the Mac's second, as
// in SFTPSync::plan; swapping them would turn every upload into a download.
std::vector<std::string> planned(const std::vector<SyncFile> &remote, const std::vector<SyncFile> &local, Choice c)
{
    return table(
        SFTPSync::plan(remote, local, c.direction, c.priority, c.skipNewer, c.deleteExtras, c.comparison, c.since));
}

// Each case puts one item of the same name on both sides, so a result is either empty or a single
// copy step whose size is that of the copy being sent: with mac priority, 5 bytes on the server
// and 6 on the Mac give "upload f 6 differs".
TEST(SFTPSyncPlanTest, DecisionsForFilesOnBothSides)
{
    struct Case {
        const char *label;
        SyncFile remote, local;
        Choice choice;
        std::vector<std::string> expected;
    };
    // The cases pin the date tolerance between two values: 1.5 s apart counts as equal, 2 s apart
    // does not. An undated server copy of another size loses to the dated Mac copy. The reason is
    // "newer" only when the copy being sent has the later date; a copy sent because of direction
    // or priority alone says "differs".
    const Case cases[] = {
        {"1.5 s apart is the same", file("f", 5, 0), file("f", 5, 1.5), {}, {}},
        {"2 s apart, Mac newer", file("f", 5, 0), file("f", 5, 2), {}, {"upload f 5 newer"}},
        {"2 s apart, server newer", file("f", 5, 2), file("f", 5, 0), {}, {"download f 5 newer"}},
        {"no server date, same size", file("f", 5, std::nullopt), file("f", 5, 0), {}, {}},
        {"no server date, sizes differ", file("f", 6, std::nullopt), file("f", 5, 0), {}, {"upload f 5 newer"}},
        {"size ignores dates", file("f", 5, 0), file("f", 5, 9999), {.comparison = SyncComparison::size}, {}},
        {"date ignores sizes", file("f", 5, 0), file("f", 9, 1), {.comparison = SyncComparison::date}, {}},
        {"neither newer goes to the server copy", file("f", 5, 0), file("f", 6, 0.5), {}, {"download f 5 differs"}},
        {"skipNewer keeps a newer Mac copy",
         file("f", 5, 0),
         file("f", 5, 10),
         {.direction = SyncDirection::toMac, .skipNewer = true},
         {}},
        {"without skipNewer it is downloaded",
         file("f", 5, 0),
         file("f", 5, 10),
         {.direction = SyncDirection::toMac},
         {"download f 5 differs"}},
        {"server priority wins over a newer Mac",
         file("f", 5, 0),
         file("f", 5, 3600),
         {.priority = SyncPriority::server},
         {"download f 5 differs"}},
        {"mac priority", file("f", 5, 3600), file("f", 6, 0), {.priority = SyncPriority::mac}, {"upload f 6 differs"}},
        {"toServer, server newer, skipNewer",
         file("f", 5, 10),
         file("f", 6, 0),
         {.direction = SyncDirection::toServer, .skipNewer = true},
         {}},
        {"toServer, Mac newer",
         file("f", 5, 0),
         file("f", 6, 10),
         {.direction = SyncDirection::toServer},
         {"upload f 6 newer"}},
    };
    // The label is printed on failure, since all cases share this one assertion.
    for (const auto &c : cases)
        EXPECT_EQ(planned({c.remote}, {c.local}, c.choice), c.expected) << c.label;
}

TEST(SFTPSyncPlanTest, OneSidedItemsLinksAndOrder)
{
    // Identical trees give nothing in every direction and comparison.
    const std::vector<SyncFile> tree{folder("d"), file("d/a", 1, 0), file("b", 2, 5)};
    // Extras are to be deleted in all these runs, so an item wrongly taken as one-sided would show
    // up as a deletion and not go unnoticed.
    for (auto direction : {SyncDirection::toMac, SyncDirection::toServer, SyncDirection::both})
        for (auto comparison : {SyncComparison::dateAndSize, SyncComparison::date, SyncComparison::size})
            EXPECT_TRUE(
                planned(tree, tree, {.direction = direction, .deleteExtras = true, .comparison = comparison}).empty());

    // What an item found only on the Mac means depends on the direction: towards the Mac it is an
    // extra, and it is left alone unless extras are to be deleted.
    const std::vector<SyncFile> macOnly{folder("m"), file("m/x", 3, 0)};
    EXPECT_TRUE(planned({}, macOnly, {.direction = SyncDirection::toMac}).empty());
    // One step for the topmost folder stands for everything in it, so "m/x" gets no line of its
    // own.
    EXPECT_EQ(planned({}, macOnly, {.direction = SyncDirection::toMac, .deleteExtras = true}),
              (std::vector<std::string>{"deleteLocal m 0 extra"}));
    // When syncing both ways a one-sided item is missing on the other side and never an extra, so
    // asking for deletions changes nothing here and "m" is created on the server.
    EXPECT_EQ(planned({}, macOnly, {.direction = SyncDirection::both, .deleteExtras = true}),
              (std::vector<std::string>{"makeRemoteFolder m 0 missing", "upload m/x 3 missing"}));

    // The same collapsing on the server side, with a nested folder: four items give one deletion.
    const std::vector<SyncFile> oldTree{folder("old"), file("old/a", 1, 0), folder("old/b"), file("old/b/c", 4, 0)};
    EXPECT_EQ(planned(oldTree, {}, {.direction = SyncDirection::toServer, .deleteExtras = true}),
              (std::vector<std::string>{"deleteRemote old 0 extra"}));

    // A Mac link hides everything the server holds under its name.
    EXPECT_TRUE(planned({folder("lnk"), file("lnk/f", 1, 0)}, {link("lnk")}, {}).empty());
    // Deleting extras must not reach the server's folder either. Its name is taken on the Mac by
    // the link, so it does not count as one-sided.
    EXPECT_TRUE(planned({folder("lnk"), file("lnk/f", 1, 0)}, {link("lnk")},
                        {.direction = SyncDirection::toServer, .deleteExtras = true})
                    .empty());

    // A folder against a file: nothing for the name, its contents planned on their own.
    EXPECT_EQ(planned({file("x", 1, 0)}, {folder("x"), file("x/in", 2, 0)}, {}),
              (std::vector<std::string>{"upload x/in 2 missing"}));

    // Names match as bytes, as both file systems tell them apart: case matters, and so does the
    // normal form (an NFC name there and an NFD one here are two files).
    EXPECT_EQ(planned({file("README.txt", 1, 0)}, {file("Readme.txt", 1, 0)}, {}),
              (std::vector<std::string>{"upload Readme.txt 1 missing", "download README.txt 1 missing"}));
    // C3 A9 is the single character é, while 65 CC 81 is an e followed by a combining acute
    // accent. They look alike on screen but differ as bytes, so each is copied to the side that
    // lacks it.
    EXPECT_EQ(planned({file("caf\xC3\xA9", 1, 0)}, {file("cafe\xCC\x81", 1, 0)}, {}),
              (std::vector<std::string>{"download caf\xC3\xA9 1 missing", "upload cafe\xCC\x81 1 missing"}));

    // Order: folders, copies by path, longer deletions first.
    const std::vector<SyncFile> remote{folder("docs"),       folder("docs/img"), file("docs/img/a.png", 10, 0),
                                       file("z.txt", 20, 0), folder("x"),        folder("x/y")};
    // "x" and "x/y" exist on both sides, so they stay and only the files in them are extras.
    // Deleting longer paths first puts a child ahead of its parent, because a child's path always
    // extends that of the folder holding it.
    const std::vector<SyncFile> local{folder("x"), folder("x/y"), file("x/y/old.txt", 5, 0), file("x/q", 6, 0)};
    EXPECT_EQ(planned(remote, local, {.direction = SyncDirection::toMac, .deleteExtras = true}),
              (std::vector<std::string>{"makeLocalFolder docs 0 missing", "makeLocalFolder docs/img 0 missing",
                                        "download docs/img/a.png 10 missing", "download z.txt 20 missing",
                                        "deleteLocal x/y/old.txt 5 extra", "deleteLocal x/q 6 extra"}));

    // Numbers sort by value.
    EXPECT_EQ(planned({file("f10", 1, 0), file("f2", 1, 0)}, {}, {}),
              (std::vector<std::string>{"download f2 1 missing", "download f10 1 missing"}));

    // The id joins the kind and the path with a bar. Raw names are matched with their case, so
    // "Size" gives no value instead of falling back to a default.
    SyncAction action{Kind::deleteRemote, "tmp/a", 0, Reason::extra};
    EXPECT_EQ(action.id(), "deleteRemote|tmp/a");
    EXPECT_EQ(syncDirectionFromRaw("toServer"), SyncDirection::toServer);
    EXPECT_EQ(syncComparisonFromRaw("Size"), std::nullopt);
    EXPECT_EQ(rawValue(SyncPriority::mac), "mac");
}

TEST(SFTPSyncPlanTest, RecentFilterAndTwins)
{
    // The limit is 3600 s after `base`: "n/m/new" at 7200 s passes and "stale" at 0 s does not.
    // Deletions are not held back by it, as "gone" is also dated 0 s and is still removed from the
    // server.
    const SFTPTime since = base + std::chrono::hours(1);
    // A new empty folder is not created; a new file creates its missing folders.
    const std::vector<SyncFile> local{folder("empty"), folder("n"), folder("n/m"), file("n/m/new", 1, 7200),
                                      file("stale", 1, 0)};
    EXPECT_EQ(planned({file("gone", 3, 0)}, local,
                      {.direction = SyncDirection::toServer, .deleteExtras = true, .since = since}),
              (std::vector<std::string>{"makeRemoteFolder n 0 missing", "makeRemoteFolder n/m 0 missing",
                                        "upload n/m/new 1 missing", "deleteRemote gone 3 extra"}));

    // Two local names that are canonical twins are reported and left out.
    const std::vector<SyncFile> twins{file("caf\xC3\xA9", 1, 0), file("cafe\xCC\x81", 2, 0), file("plain", 1, 0)};
    // Both spellings are dropped, not just the second one, so neither can overwrite the other
    // where a file system takes the two names as one.
    EXPECT_EQ(planned({}, twins, {.direction = SyncDirection::toServer}),
              (std::vector<std::string>{"upload plain 1 missing"}));
    // The server list is empty here, so the reported pair comes from the Mac list, in the order
    // the two names were listed.
    EXPECT_EQ(SFTPSync::canonicalTwins({}, twins),
              (std::vector<SFTPSync::CanonicalTwin>{{"caf\xC3\xA9", "cafe\xCC\x81", false}}));
}

// Covers both halves of exclusion: splitting the text the user typed into patterns, then matching
// one pattern against a path.
TEST(SFTPSyncPlanTest, ExclusionPatterns)
{
    EXPECT_EQ(SFTPSync::excludedNames(".DS_Store, .git"), (std::vector<std::string>{".DS_Store", ".git"}));
    // E2 80 A8 is the Unicode line separator, which splits names like a comma, and C2 A0 is a
    // no-break space, which is trimmed. Empty entries are dropped but a repeated name is kept. The
    // literal is broken in two because a "d" right after \xA8 would be read as another hex digit
    // of the escape.
    EXPECT_EQ(SFTPSync::excludedNames(" a ;b\r\n\tc\xE2\x80\xA8"
                                      "d\xC2\xA0,,a"),
              (std::vector<std::string>{"a", "b", "c", "d", "a"}));
    // Text made up of separators and blanks gives no patterns at all, not one empty pattern.
    EXPECT_TRUE(SFTPSync::excludedNames(" ;, \n ").empty());
    EXPECT_TRUE(SFTPSync::excludedNames("").empty());

    struct Case {
        const char *pattern;
        const char *path;
        bool excluded;
    };
    // A pattern is tried on each component of the path, so "*.log" also excludes "old.log/inside"
    // through its folder, and "a/b" can never match because no component holds a slash. A star is
    // a wildcard at either end but an ordinary character in the middle: "a*b" matches only itself.
    // Case counts, but unlike the planner's name matching the two spellings of é are taken as
    // equal.
    const Case cases[] = {
        {"*.log", "app.log", true},
        {"*.log", "logs/app.log", true},
        {"*.log", "old.log/inside", true},
        {"build*", "build", true},
        {"build*", "x/build-old/y", true},
        {"node_modules", "a/node_modules/b", true},
        {"node_modules", "node_modules2", false},
        {"Thumbs.db", "thumbs.db", false},
        {"a/b", "a/b", false},
        {"a*b", "a*b", true},
        {"a*b", "axb", false},
        {"*", "anything/at/all", true},
        {"caf\xC3\xA9", "cafe\xCC\x81", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SFTPSync::isExcluded(c.path, {c.pattern}), c.excluded) << c.pattern << " " << c.path;
}

// Creates the parent folders as needed and replaces an existing file of the same name.
void writeFile(const fs::path &path, const std::string &data)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A later
    // setAge() therefore cannot have its date overwritten by a pending write.
    std::ofstream(path, std::ios::binary) << data;
}

// Despite the name, `seconds` is an absolute time counted from 1970. A link has its own date set,
// not that of its target.
void setAge(const fs::path &path, std::int64_t seconds)
{
    // The first entry is the access time and the second the modification time.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// diff -r of the two trees, the excluded names left out; empty when they are the same.
std::string differences(const fs::path &a, const fs::path &b, const std::vector<std::string> &excluded)
{
    // Links are compared as links; following them would compare their targets and could hide a
    // link that had turned into a folder.
    std::vector<std::string> arguments{"-r", "--no-dereference"};
    // Each pattern needs its own -x, and diff matches it against base names, much as the sync's
    // own patterns match single components.
    for (const auto &name : excluded) {
        arguments.push_back("-x");
        arguments.push_back(name);
    }
    arguments.push_back(a.string());
    arguments.push_back(b.string());
    auto output = ProcessRunner::run("/usr/bin/diff", arguments);
    EXPECT_TRUE(output);
    // Error output is joined in so that a complaint from diff, such as an unreadable folder, also
    // makes the result non-empty. If diff could not be run, the text returned keeps that from
    // passing as equal trees.
    return output ? output->stdoutBytes + output->stderrBytes : "diff failed";
}

// Talks to sftp-server directly, with no ssh in between. The result is null after a failed start,
// so callers assert on it before use.
std::shared_ptr<SFTPClient> startServer()
{
    auto client = SFTPClient::start("/usr/lib/openssh/sftp-server", {}, std::nullopt);
    // This has to be EXPECT: ASSERT returns from the function without a value, which only compiles
    // in a function returning void.
    EXPECT_TRUE(client);
    return client ? client.value() : nullptr;
}

// Gives the queue a way to open connections of its own. Each call starts another server process,
// so the queue never shares the client a test uses for its walks.
SFTPTransferQueue::Connect pipesConnect()
{
    return [](SFTPCancellation *cancel) { return SFTPClient::start("/usr/lib/openssh/sftp-server", {}, std::nullopt, cancel); };
}

// Carries a plan out as the file browser does: one sync item of a transfer queue of its own,
// local deletions going to a trash under `trashHome`. The item's end: done, or its failure.
SFTPTransferQueue::State carriedOut(const SFTPTransferQueue::Connect &connect, const fs::path &mac,
                                    const std::string &server, const std::vector<SyncAction> &plan,
                                    const std::vector<SyncFile> &remote, const std::vector<SyncFile> &local,
                                    const fs::path &trashHome)
{
    const char *before = ::getenv("XDG_DATA_HOME");
    // The value is copied because the pointer from getenv may no longer be valid after the setenv
    // below.
    const std::optional<std::string> previous = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", trashHome.c_str(), 1);
    // The queue is created only after the variable is set, so its work finds the trash under
    // `trashHome` and not in the home of whoever runs the tests.
    auto queue = SFTPTransferQueue::create(connect);
    const auto id = queue->enqueueSync(plan, mac.string(), server, remote, local);
    // A timeout is recorded without leaving the function, so the queue is still closed and the
    // environment restored.
    EXPECT_TRUE(queue->waitUntilIdle(std::chrono::seconds(120)));
    const auto item = queue->item(id);
    queue->close();
    // A variable that was unset before is removed again, since an empty value is not the same as
    // none.
    if (previous)
        ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    // An item the queue no longer knows is reported as a failure, so a lost item cannot pass for a
    // finished one.
    return item ? item->state : SFTPTransferQueue::State::failed("no item");
}

bool isDone(const SFTPTransferQueue::State &state)
{
    return state.kind == SFTPTransferQueue::State::Kind::done;
}

// Makes the server equal to a Mac folder, checks that planning again finds nothing, then brings
// the server's tree back to another Mac folder. Both passes delete extras while files matching the
// excluded pattern have to survive.
TEST(SFTPSyncCarryOutTest, FixtureTreesAreMadeEqual)
{
    test::TemporaryFolder temp;
    const fs::path mac = temp.path / "mac";
    const fs::path server = temp.path / "server";
    writeFile(mac / "docs/a.txt", "alpha");
    writeFile(mac / "docs/img/p.png", std::string(100000, 'p'));
    writeFile(mac / "same.txt", "same");
    writeFile(mac / "changed.txt", "new text");
    writeFile(mac / ".hidden", "h");
    writeFile(mac / "app.log", "local log");
    fs::create_directories(mac / "emptydir");
    // The Mac has a link here where the server has a real folder of the same name, so "link/under"
    // must neither be deleted nor replaced.
    fs::create_directory_symlink(mac / "docs", mac / "link");
    writeFile(server / "same.txt", "same");
    writeFile(server / "changed.txt", "old");
    writeFile(server / "extra/deep/x.txt", "x");
    writeFile(server / "extra/keep.log", "excluded, stays");
    writeFile(server / "link/under", "hidden by the Mac link");
    writeFile(server / "server.log", "server log");
    // Dates are set once everything is written, as writing would reset them. "same.txt" is 1 s
    // apart, within the tolerance, and gets no step; "changed.txt" is 100 s later on the Mac and
    // is uploaded.
    setAge(mac / "same.txt", 1'600'000'000);
    setAge(server / "same.txt", 1'600'000'001);
    setAge(server / "changed.txt", 1'600'000'000);
    setAge(mac / "changed.txt", 1'600'000'100);

    auto client = startServer();
    ASSERT_TRUE(client);
    // Both walks need the same patterns. A log left out on one side only would look missing or
    // extra to the planner.
    const auto excluded = SFTPSync::excludedNames("*.log");
    auto local = SFTPSync::localFiles(mac.string(), excluded);
    ASSERT_TRUE(local) << local.error().message;
    auto remote = SFTPSync::remoteFiles(*client, server.string(), excluded);
    ASSERT_TRUE(remote) << errorMessage(remote.error());
    auto plan = SFTPSync::plan(remote.value(), local.value(), SyncDirection::toServer, SyncPriority::newest, false,
                               true, SyncComparison::dateAndSize, std::nullopt);
    // "extra" is a single deletion although it holds an excluded log, because the walk leaves that
    // log out and the planner does not know of it.
    EXPECT_EQ(table(plan),
              (std::vector<std::string>{"makeRemoteFolder docs 0 missing", "makeRemoteFolder docs/img 0 missing",
                                        "makeRemoteFolder emptydir 0 missing", "upload .hidden 1 missing",
                                        "upload changed.txt 8 newer", "upload docs/a.txt 5 missing",
                                        "upload docs/img/p.png 100000 missing", "deleteRemote extra 0 extra"}));
    ASSERT_TRUE(isDone(carriedOut(pipesConnect(), mac, server.string(), plan, remote.value(), local.value(), temp.path / "data")));
    // The excluded log inside the deleted folder stays, with the folders that hold it.
    EXPECT_EQ(test::fileContent(server / "extra/keep.log"), "excluded, stays");
    EXPECT_FALSE(fs::exists(server / "extra/deep"));
    EXPECT_EQ(test::fileContent(server / "server.log"), "server log");
    EXPECT_EQ(test::fileContent(server / "link/under"), "hidden by the Mac link");
    // The trees still differ on purpose in the link and in the folder that kept its log, so these
    // are removed before diff runs. fs::remove takes away the link itself and leaves "docs" alone.
    fs::remove(mac / "link");
    fs::remove_all(server / "link");
    fs::remove_all(server / "extra");
    EXPECT_EQ(differences(mac, server, {"*.log"}), "");

    // A second plan finds nothing to do: dates and sizes came over.
    local = SFTPSync::localFiles(mac.string(), excluded);
    remote = SFTPSync::remoteFiles(*client, server.string(), excluded);
    ASSERT_TRUE(local && remote);
    EXPECT_TRUE(SFTPSync::plan(remote.value(), local.value(), SyncDirection::toServer, SyncPriority::newest, false,
                               true, SyncComparison::dateAndSize, std::nullopt)
                    .empty());

    // Back to a fresh Mac folder, deleting its extras.
    const fs::path other = temp.path / "other";
    // "stray" exists only here and so is an extra, but the log in it has to keep the folder alive.
    writeFile(other / "stray/file", "stray");
    writeFile(other / "stray/kept.log", "kept");
    local = SFTPSync::localFiles(other.string(), excluded);
    // The trailing slash must not change the relative paths; otherwise nothing would match between
    // the two lists.
    remote = SFTPSync::remoteFiles(*client, (server.string() + "/"), excluded);
    ASSERT_TRUE(local && remote);
    plan = SFTPSync::plan(remote.value(), local.value(), SyncDirection::toMac, SyncPriority::newest, false, true,
                          SyncComparison::dateAndSize, std::nullopt);
    ASSERT_TRUE(isDone(carriedOut(pipesConnect(), other, server.string(), plan, remote.value(), local.value(), temp.path / "data")));
    EXPECT_EQ(test::fileContent(other / "stray/kept.log"), "kept");
    fs::remove_all(other / "stray");
    EXPECT_EQ(differences(other, server, {"*.log"}), "");
}

TEST(SFTPSyncCarryOutTest, WalksListLinksWithoutFollowingThem)
{
    test::TemporaryFolder temp;
    const fs::path server = temp.path / "server";
    writeFile(server / "a/f", "1");
    writeFile(server / "-dash", "d");
    fs::create_directory_symlink(server / "a", server / "alink");
    fs::create_symlink(server / "a/f", server / "flink");
    auto client = startServer();
    ASSERT_TRUE(client);
    // The root is given with and without a trailing slash, and both must yield the same paths.
    for (const std::string &root : {server.string(), server.string() + "/"}) {
        auto remote = SFTPSync::remoteFiles(*client, root, {});
        ASSERT_TRUE(remote);
        // A set, because the order in which the server lists a folder is not part of what is
        // checked.
        std::set<std::string> paths;
        // Links get "@" and folders "/". The link test comes first, so a link would be marked as
        // one whatever its other flag says.
        for (const auto &item : remote.value())
            paths.insert(item.path + (item.isLink ? "@" : item.isDirectory ? "/" : ""));
        // Links are listed as links, never followed; a leading dash is a plain name.
        EXPECT_EQ(paths, (std::set<std::string>{"-dash", "a/", "a/f", "alink@", "flink@"}));
    }
    // The walk is cancelled before it starts and must return an error that says so, not a partial
    // or empty list that could be taken for the whole tree.
    SFTPCancellation cancel;
    cancel.cancel();
    auto cancelled = SFTPSync::remoteFiles(*client, server.string(), {}, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());

    // The local walk: hidden files, a link to a folder as one item, a linked root at its target.
    const fs::path mac = temp.path / "mac";
    writeFile(mac / ".h", "h");
    writeFile(mac / "d/in", "in");
    fs::create_directory_symlink(mac / "d", mac / "dl");
    // The root itself is a link this time. It is followed, while the link "dl" inside it is only
    // listed.
    fs::create_directory_symlink(mac, temp.path / "maclink");
    auto local = SFTPSync::localFiles((temp.path / "maclink").string(), {});
    ASSERT_TRUE(local);
    std::vector<std::string> paths;
    for (const auto &item : local.value())
        paths.push_back(item.path + (item.isLink ? "@" : item.isDirectory ? "/" : ""));
    // Order does count here: the whole top level comes before the contents of "d".
    EXPECT_EQ(paths, (std::vector<std::string>{".h", "d/", "dl@", "d/in"}));
    // A missing root is an error and not an empty list. An empty Mac list would turn the server's
    // files into extras when syncing to the server with deletions.
    EXPECT_FALSE(SFTPSync::localFiles((temp.path / "none").string(), {}));

    // A step whose path would leave the local root is refused.
    std::vector<SyncAction> hostile{{Kind::download, "../escape", 1, Reason::missing}};
    EXPECT_FALSE(isDone(carriedOut(pipesConnect(), mac, server.string(), hostile, {}, {}, temp.path / "data")));
    // "../escape" joined to the Mac root would end up here, next to the root and not inside it.
    EXPECT_FALSE(fs::exists(temp.path / "escape"));
}

// A server link over a local folder, and names with a leading dash or a line break on both
// sides: the folder survives a sync that deletes extras, and the names travel both ways.
TEST(SFTPSyncCarryOutTest, LinksAreNeverExtrasAndOddNamesTravel)
{
    test::TemporaryFolder temp;
    const fs::path server = temp.path / "server", mac = temp.path / "mac";
    writeFile(server / "releases/r1/app.txt", "r1");
    // On the server "current" is a link to a release; on the Mac it is a real folder holding a
    // file that exists nowhere else.
    fs::create_directory_symlink(server / "releases/r1", server / "current");
    writeFile(server / "-server.txt", "from the server");
    writeFile(mac / "current/config.local", "local settings");
    writeFile(mac / "-draft.txt", "draft");
    writeFile(mac / "two\nlines.txt", "two lines");
    auto client = startServer();
    ASSERT_TRUE(client);

    auto local = SFTPSync::localFiles(mac.string(), {});
    auto remote = SFTPSync::remoteFiles(*client, server.string(), {});
    ASSERT_TRUE(local && remote);
    auto toMac = SFTPSync::plan(remote.value(), local.value(), SyncDirection::toMac, SyncPriority::newest, false, true,
                                SyncComparison::dateAndSize, std::nullopt);
    // Searching backwards from position 0 can only match at the start, so this checks that no step
    // touches "current" or anything under it.
    for (const auto &action : toMac)
        EXPECT_NE(action.path.rfind("current", 0), 0u) << action.id();
    ASSERT_TRUE(isDone(carriedOut(pipesConnect(), mac, server.string(), toMac, remote.value(), local.value(), temp.path / "data")));
    EXPECT_EQ(test::fileContent(mac / "current/config.local"), "local settings");
    EXPECT_EQ(test::fileContent(mac / "-server.txt"), "from the server");
    EXPECT_FALSE(fs::exists(mac / "-draft.txt")) << "a local extra of a sync that deletes them";
    // Files in the trash lie under Trash/files in the data folder, which carriedOut() pointed at
    // "data".
    EXPECT_EQ(test::fileContent(temp.path / "data/Trash/files/-draft.txt"), "draft") << "kept in the trash";

    // The first sync moved both files to the trash as extras, so they are written again before the
    // other direction is tried.
    writeFile(mac / "-draft.txt", "draft");
    writeFile(mac / "two\nlines.txt", "two lines");
    local = SFTPSync::localFiles(mac.string(), {});
    remote = SFTPSync::remoteFiles(*client, server.string(), {});
    ASSERT_TRUE(local && remote);
    // Extras are kept this time; the point is what gets uploaded.
    auto toServer = SFTPSync::plan(remote.value(), local.value(), SyncDirection::toServer, SyncPriority::newest, false,
                                   false, SyncComparison::dateAndSize, std::nullopt);
    const auto done = carriedOut(pipesConnect(), mac, server.string(), toServer, remote.value(), local.value(),
                                 temp.path / "data");
    ASSERT_TRUE(isDone(done)) << done.message;
    // The Mac's folder must neither replace the server's link nor be written through it into the
    // release.
    EXPECT_TRUE(fs::is_symlink(server / "current"));
    EXPECT_EQ(test::fileContent(server / "releases/r1/app.txt"), "r1");
    EXPECT_EQ(test::fileContent(server / "-draft.txt"), "draft");
    EXPECT_EQ(test::fileContent(server / "two\nlines.txt"), "two lines");
    // "current" is left out because it is a folder on one side and a link on the other by design.
    EXPECT_EQ(differences(mac, server, {"current", "releases"}), "");
}

// Runs the sync over a real ssh connection. A first pass fills the server and a second one, going
// both ways, fetches what only the server had.
TEST(SFTPSyncCarryOutTest, BothWaysThroughTheTestServer)
{
    test::SSHTestServer sshServer;
    ASSERT_TRUE(sshServer.load());
    const std::string control = test::freshFolder("SFTPSyncThroughMaster");
    auto master = SSHMaster::create(sshServer.keyDestination(sshServer.knownHostsCopy(control)));
    auto opened = openSFTP(*master);
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto client = opened.value();
    // The root lies in the folder the login starts in, under a unique name so that runs do not
    // meet each other's files.
    const std::string remoteRoot = SFTPPath::join(client->realPath(".").value(), test::uniqueName("sync"));
    // An empty folder found only on the server. The first pass leaves it alone and the second has
    // to create it on the Mac.
    ASSERT_TRUE(client->makeDirectories(remoteRoot + "/srv/only"));

    test::TemporaryFolder temp;
    const fs::path mac = temp.path / "mac";
    writeFile(mac / "a/b/c.txt", "c");
    writeFile(mac / "top.bin", std::string(300000, 't'));
    writeFile(mac / ".git/config", "excluded");
    const auto excluded = SFTPSync::excludedNames(".git");

    for (auto direction : {SyncDirection::toServer, SyncDirection::both}) {
        // Both sides are listed anew for each pass, since the first one changes the server and a
        // plan from old lists would repeat its uploads.
        auto local = SFTPSync::localFiles(mac.string(), excluded);
        auto remote = SFTPSync::remoteFiles(*client, remoteRoot, excluded);
        ASSERT_TRUE(local && remote);
        auto plan = SFTPSync::plan(remote.value(), local.value(), direction, SyncPriority::newest, false, false,
                                   SyncComparison::dateAndSize, std::nullopt);
        // Captures `master` by reference, which holds because carriedOut() closes its queue before
        // returning and `master` lives until the end of the test.
        const auto connect = [&](SFTPCancellation *cancel) { return openSFTP(*master, cancel); };
        ASSERT_TRUE(isDone(carriedOut(connect, mac, remoteRoot, plan, remote.value(), local.value(), temp.path / "data")));
    }
    // The test server is this machine: its folder is compared with the local one directly.
    EXPECT_EQ(differences(mac, remoteRoot, {".git"}), "");
    EXPECT_TRUE(fs::is_directory(mac / "srv/only"));
    EXPECT_FALSE(fs::exists(fs::path(remoteRoot) / ".git"));

    // The order matters: removing the folder needs the open client, and the client runs over the
    // master's connection, so the master goes last.
    ASSERT_TRUE(client->removeItem(remoteRoot));
    client->close();
    master->disconnect();
}

} // namespace
} // namespace pelmar
