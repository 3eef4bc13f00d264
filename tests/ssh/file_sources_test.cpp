// The file sources of the browser: this computer's (links, the trash, refusals) and the server's
// over the real sftp-server (one opening for concurrent callers, a lost channel retried once, a
// refused request not retried, closing during an opening, links resolved, hostile names).
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ssh/files/local_files.h"
#include "ssh/files/remote_files.h"
#include "ssh/transfer/local_trash.h"
#include "tests/support/small_disk.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

constexpr const char *sftpServer = "/usr/lib/openssh/sftp-server";

void writeFile(const fs::path &path, const std::string &data)
{
    // The temporary stream closes at the end of the statement, so the content is in place before
    // the next step reads it.
    std::ofstream(path, std::ios::binary) << data;
}

// A tree with a file, a hidden file, a folder, a link to it, a link to the file and a broken link.
void makeTree(const fs::path &root)
{
    fs::create_directories(root / "folder");
    writeFile(root / "file.txt", "12345");
    writeFile(root / ".hidden", "");
    fs::create_symlink(root / "folder", root / "to-folder");
    fs::create_symlink(root / "file.txt", root / "to-file");
    // The target is never created: lstat finds the link while stat fails, which is the case that
    // listings and exists() must handle.
    fs::create_symlink(root / "missing", root / "broken");
}

// The pointer leads into the given vector and is good only while that vector lives unchanged. A
// name that is not there gives null.
const FileItem *find(const std::vector<FileItem> &items, const std::string &name)
{
    for (const auto &item : items)
        if (item.name == name)
            return &item;
    return nullptr;
}

TEST(FileItemTest, PermissionTextAndFreeNames)
{
    struct Case {
        std::optional<std::uint32_t> mode;
        std::string text;
    };
    // The set-user-id, set-group-id and sticky bits are not shown: 04755 reads like 0755, and
    // 07000 is nine dashes. An unknown mode gives an empty text, so it cannot be taken for a mode
    // without rights.
    for (const auto &c : {Case{0755, "rwxr-xr-x"}, Case{04755, "rwxr-xr-x"}, Case{0640, "rw-r-----"},
                          Case{07000, "---------"}, Case{std::nullopt, ""}}) {
        FileItem item;
        item.permissions = c.mode;
        EXPECT_EQ(item.permissionString(), c.text);
    }
    // Numbering starts at 2 and takes the first free number: the plain name and 2 are taken, so 3
    // is next.
    EXPECT_EQ(uniqueName("nuova cartella", {"nuova cartella", "nuova cartella 2"}), "nuova cartella 3");
    // The plain name is free and wins, even though numbered ones exist.
    EXPECT_EQ(uniqueName("nuova cartella", {"nuova cartella 2", "nuova cartella 3"}), "nuova cartella");
    EXPECT_EQ(uniqueName("x", {}), "x");
    // Names are compared exactly, so a different case or a missing accent is another name and
    // causes no clash.
    EXPECT_EQ(uniqueName("Caffè", {"caffè", "Caffe"}), "Caffè");
    // These are empty, stand for the folder itself or its parent, or hold a slash that would lead
    // into another folder.
    for (const char *bad : {"", ".", "..", "a/b", "../x"})
        EXPECT_FALSE(isAcceptableItemName(bad)) << bad;
    // The length is given because a plain literal would end at the zero byte and test the harmless
    // name "a".
    EXPECT_FALSE(isAcceptableItemName(std::string("a\0b", 3)));
    EXPECT_TRUE(isAcceptableItemName(".env"));
}

TEST(LocalFilesTest, ListsLinksAndRefusesWhatWouldReplace)
{
    TemporaryFolder temp;
    makeTree(temp.path);
    LocalFiles files;
    auto listed = files.list(temp.path.string());
    ASSERT_TRUE(listed) << errorMessage(listed.error());
    // The folder, the two files and the three links; the entries "." and ".." are left out.
    ASSERT_EQ(listed.value().size(), 6u);
    const auto *file = find(listed.value(), "file.txt");
    EXPECT_EQ(file->size, 5);
    EXPECT_FALSE(file->isDirectory);
    EXPECT_EQ(file->path, (temp.path / "file.txt").string());
    EXPECT_TRUE(file->owner.has_value());
    EXPECT_TRUE(find(listed.value(), ".hidden"));
    const auto *toFolder = find(listed.value(), "to-folder");
    // A link to a folder carries both marks, so it can be opened like a folder and still be told
    // from one. Like a folder it has no size.
    EXPECT_TRUE(toFolder->isDirectory && toFolder->isSymlink);
    EXPECT_FALSE(toFolder->size);
    const auto *broken = find(listed.value(), "broken");
    EXPECT_TRUE(broken->isSymlink);
    EXPECT_FALSE(broken->isDirectory);
    // The size is that of the file behind the link, 5 bytes, and not the length of the path stored
    // in the link.
    EXPECT_EQ(find(listed.value(), "to-file")->size, 5);

    // A broken link is present, as it is on the server.
    EXPECT_TRUE(files.exists((temp.path / "broken").string()).value());
    EXPECT_FALSE(files.exists((temp.path / "nothing").string()).value());

    // The parent "no" does not exist and is not created along the way.
    EXPECT_FALSE(files.makeFolder((temp.path / "no/such").string()));
    EXPECT_TRUE(files.makeFolder((temp.path / "new").string()));
    // The target name is held by a link. A plain rename would replace it without a word, so the
    // move has to refuse a taken name, and the source must still have its content.
    auto moved = files.move((temp.path / "file.txt").string(), (temp.path / "to-file").string());
    EXPECT_FALSE(moved);
    EXPECT_EQ(test::fileContent(temp.path / "file.txt"), "12345");
    // An empty folder is a success with no items, unlike the missing folder on the next line,
    // which is an error.
    EXPECT_TRUE(files.list((temp.path / "new").string()).value().empty());
    EXPECT_FALSE(files.list((temp.path / "nothing").string()));
}

// Runs `work` as an ordinary user (a child that gives up root when the tests run as root, since
// root enters and writes any folder); whether it returned true.
bool asOrdinaryUser(const std::vector<fs::path> &owned, const std::function<bool()> &work)
{
    // The work runs in a forked child, so what it changes in memory is lost to the test; its
    // effects on disk and the returned bool are what come back.
    const bool root = ::geteuid() == 0;
    const uid_t user = 65534;
    // The trees are handed over first, since the child could not write into folders that belong to
    // root. With lchown the links change hands themselves, and the iterator does not follow links
    // to folders.
    if (root)
        for (const auto &top : owned) {
            ::lchown(top.c_str(), user, user);
            for (const auto &entry : fs::recursive_directory_iterator(top))
                ::lchown(entry.path().c_str(), user, user);
        }
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The group is dropped before the user, because after setuid the right to change it is
        // gone. Status 3, like any non-zero status, ends up as false.
        if (root && (::setgid(user) != 0 || ::setuid(user) != 0))
            ::_exit(3);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The word struct is needed because a function named stat exists too. The result describes a link
// itself, and a path that cannot be read gives all zeros.
struct stat statOf(const fs::path &path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// A copy takes the dates and modes of what it copies, a read-only folder included (it is filled
// before it takes its mode), and links stay links.
TEST(LocalFilesTest, CopiesKeepDatesModesAndReadOnlyFolders)
{
    TemporaryFolder from, to;
    fs::create_directories(from.path / "docs/locked");
    writeFile(from.path / "docs/locked/inner.txt", "inner");
    writeFile(from.path / "docs/top.txt", "top");
    // A relative target, so the copy can be checked for holding the same text and not a path back
    // into the source.
    fs::create_symlink("top.txt", from.path / "docs/link");
    const timespec old[2] = {{978307200, 0}, {978307200, 0}}; // 2001-01-01
    // The dates are set after the whole tree exists, because creating an entry gives its folder a
    // new modification time. The chmod calls that follow leave that time alone.
    for (const char *path : {"docs/locked/inner.txt", "docs/top.txt", "docs/locked", "docs"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (from.path / path).c_str(), old, 0), 0);
    // Without the write bit an ordinary user cannot create anything in this folder. Root could,
    // which is why the copy runs through asOrdinaryUser.
    ASSERT_EQ(::chmod((from.path / "docs/locked").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((from.path / "docs/top.txt").c_str(), 0640), 0);
    const std::string source = (from.path / "docs").string(), target = (to.path / "docs").string();
    EXPECT_TRUE(asOrdinaryUser({from.path, to.path}, [&] { return bool(LocalFiles::copy(source, target)); }));
    EXPECT_EQ(test::fileContent(to.path / "docs/locked/inner.txt"), "inner");
    EXPECT_EQ(test::fileContent(to.path / "docs/top.txt"), "top");
    EXPECT_TRUE(fs::is_symlink(to.path / "docs/link"));
    EXPECT_EQ(fs::read_symlink(to.path / "docs/link"), "top.txt");
    EXPECT_EQ(statOf(to.path / "docs/locked").st_mode & 07777, 0555u);
    EXPECT_EQ(statOf(to.path / "docs/top.txt").st_mode & 07777, 0640u);
    // The folders are checked as well: their date survives only if it is set after their contents
    // are written.
    for (const char *path : {"docs/locked/inner.txt", "docs/top.txt", "docs/locked", "docs"})
        EXPECT_EQ(statOf(to.path / path).st_mtim.tv_sec, 978307200) << path;
    ::chmod((from.path / "docs/locked").c_str(), 0755);
    ::chmod((to.path / "docs/locked").c_str(), 0755);
}

// A move to another disk whose source cannot be removed: the copy arrives whole under its own
// name, the source stays whole, and the failure says that only the removal failed.
TEST(LocalFilesTest, AMoveToAnotherDiskWhoseSourceCannotGoKeepsBothAndSaysSo)
{
    test::SmallDisk small(1 << 20);
    // An empty path means the disk could not be set up, and the test is skipped instead of
    // failing.
    if (small.path().empty())
        GTEST_SKIP() << "a disk of its own needs root";
    const fs::path disk = small.path();
    fs::create_directories(disk / "in/docs");
    writeFile(disk / "in/docs/a.txt", "a");
    // The files are written first, then the disk is locked. A read-only disk refuses the removal
    // even to root, which folder modes would not do.
    ASSERT_TRUE(small.makeReadOnly());
    TemporaryFolder out;
    LocalFiles files;
    // The two paths lie on different file systems, where a rename is impossible, so the move has
    // to copy and then remove.
    auto moved = files.move((disk / "in/docs").string(), (out.path / "docs").string());
    ASSERT_FALSE(moved);
    EXPECT_NE(errorMessage(moved.error()).find("«docs» è arrivato, ma «docs» è rimasto dov'era"), std::string::npos)
        << errorMessage(moved.error());
    EXPECT_EQ(test::fileContent(out.path / "docs/a.txt"), "a");
    EXPECT_EQ(test::fileContent(disk / "in/docs/a.txt"), "a");
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(out.path))
        names.push_back(entry.path().filename().string());
    // The exact list also shows that no temporary name used during the copy is left beside the
    // result.
    EXPECT_EQ(names, std::vector<std::string>{"docs"});
}

TEST(LocalFilesTest, DeleteMovesToTheTrash)
{
    TemporaryFolder temp;
    const std::string trash = (temp.path / "data").string();
    // The home trash moves under the temporary folder, so the user's real trash is not touched.
    // The variable is removed again before the first assertion, so a failing check cannot leave it
    // set for later tests.
    setenv("XDG_DATA_HOME", trash.c_str(), 1);
    fs::create_directories(temp.path / "work/tree");
    writeFile(temp.path / "work/tree/a.txt", "a");
    LocalFiles files;
    auto removed = files.remove((temp.path / "work/tree").string());
    unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(removed) << errorMessage(removed.error());
    EXPECT_FALSE(fs::exists(temp.path / "work/tree"));
    // The trash keeps a pair per item: the content under files and a record with the same name
    // under info, ending in .trashinfo.
    EXPECT_EQ(test::fileContent(temp.path / "data/Trash/files/tree/a.txt"), "a");
    EXPECT_TRUE(fs::exists(temp.path / "data/Trash/info/tree.trashinfo"));
}

// An item on another file system than the home trash goes to the trash at that file system's
// top ($topdir/.Trash-$uid), recorded by its path under the top.
TEST(LocalFilesTest, AnItemOnAnotherDiskGoesToThatDisksTrash)
{
    TemporaryFolder temp;
    struct stat here {}, there {};
    // Device numbers tell file systems apart. If the temporary folder is itself on /dev/shm, the
    // home trash would serve the item and there would be nothing to test.
    if (::stat(temp.path.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // The folder /dev/shm is shared with other programs, and the same name is looked for in the
    // trash later, so it has to be unique.
    const std::string name = test::uniqueName("pelmar-trash");
    const fs::path item = fs::path("/dev/shm") / name;
    fs::create_directories(item);
    writeFile(item / "a.txt", "a");
    setenv("XDG_DATA_HOME", (temp.path / "data").c_str(), 1);
    LocalFiles files;
    auto removed = files.remove(item.string());
    unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(removed) << errorMessage(removed.error());
    const fs::path trash = "/dev/shm/.Trash-" + std::to_string(::getuid());
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(test::fileContent(trash / "files" / name / "a.txt"), "a");
    // The line breaks around the text make the match cover the whole line, so an absolute path
    // ending in the same name would not pass.
    EXPECT_NE(test::fileContent(trash / "info" / (name + ".trashinfo")).find("\nPath=" + name + "\n"), std::string::npos);
    struct stat own {};
    ASSERT_EQ(::lstat(trash.c_str(), &own), 0);
    EXPECT_EQ(own.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(temp.path / "data/Trash/files" / name));
    // Just this test's two entries are removed, since the trash at that top may hold other items
    // of the user.
    fs::remove_all(trash / "files" / name);
    fs::remove(trash / "info" / (name + ".trashinfo"));
}

// Which trash a disk's top folder gives: the administrator's shared $top/.Trash (a real folder
// with the sticky bit) holds a folder per user; anything else about it, or a user folder there
// that is not the user's own, leaves $top/.Trash-$uid. The chosen folder is private.
TEST(LocalFilesTest, AnotherDisksTrashFollowsTheSharedFolderOnlyWhenItIsSafe)
{
    const std::string uid = std::to_string(::getuid());
    struct Case {
        const char *name;
        // Builds the state of the disk's top before topFolderTrash looks at it.
        std::function<void(const fs::path &top)> prepare;
        std::string expected; // under the top
    };
    const auto sharedFolder = [](const fs::path &top, fs::perms mode) {
        fs::create_directory(top / ".Trash");
        // The mode is set in a step of its own because the umask would take bits away from a
        // folder as it is created.
        fs::permissions(top / ".Trash", mode);
    };
    // Mode 01777: everyone may create entries, but the sticky bit keeps users from removing or
    // renaming those of others.
    const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
    const std::vector<Case> cases = {
        {"no shared folder", [](const fs::path &) {}, ".Trash-" + uid},
        {"a sticky shared folder", [&](const fs::path &top) { sharedFolder(top, sticky); }, ".Trash/" + uid},
        {"the user's folder there already",
         [&](const fs::path &top) {
             sharedFolder(top, sticky);
             fs::create_directory(top / ".Trash" / uid);
         },
         ".Trash/" + uid},
        {"a shared folder without the sticky bit", [&](const fs::path &top) { sharedFolder(top, fs::perms::all); },
         ".Trash-" + uid},
        {"a link to a sticky folder",
         [&](const fs::path &top) {
             // The folder behind the link has the right mode, so what rules it out is the link
             // itself.
             fs::create_directory(top / "elsewhere");
             fs::permissions(top / "elsewhere", sticky);
             fs::create_directory_symlink(top / "elsewhere", top / ".Trash");
         },
         ".Trash-" + uid},
        {"a file where the user's folder goes",
         [&](const fs::path &top) {
             sharedFolder(top, sticky);
             // The shared folder is fine here, but the name for the user is held by a plain file,
             // so the choice falls back to the folder at the top.
             writeFile(top / ".Trash" / uid, "x");
         },
         ".Trash-" + uid},
        {"a link where the user's folder goes",
         [&](const fs::path &top) {
             sharedFolder(top, sticky);
             // The target belongs to the user, and a link to it is still not accepted as the
             // user's folder.
             fs::create_directory(top / "mine");
             fs::create_directory_symlink(top / "mine", top / ".Trash" / uid);
         },
         ".Trash-" + uid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        c.prepare(temp.path);
        auto trash = topFolderTrash(temp.path.string());
        ASSERT_TRUE(trash) << errorMessage(trash.error());
        EXPECT_EQ(trash.value(), (temp.path / c.expected).string());
        struct stat own {};
        // The path must exist as soon as the call returns, so a missing folder has been created by
        // then. Using lstat makes a link fail the check for a real folder.
        ASSERT_EQ(::lstat(trash.value().c_str(), &own), 0);
        EXPECT_TRUE(S_ISDIR(own.st_mode));
        EXPECT_EQ(own.st_uid, ::getuid());
    }
    // The user's own folder at the top that is someone else's is refused, never used.
    if (::getuid() == 0) {
        // Giving a folder to another user needs root, so this part runs under root alone.
        TemporaryFolder temp;
        fs::create_directory(temp.path / (".Trash-" + uid));
        ASSERT_EQ(::chown((temp.path / (".Trash-" + uid)).c_str(), 65534, 65534), 0);
        EXPECT_FALSE(topFolderTrash(temp.path.string()));
        sharedFolder(temp.path, sticky);
        fs::create_directory(temp.path / ".Trash" / uid);
        // Now both candidates belong to someone else: the shared one is passed over, the one at
        // the top is refused, and nothing remains to choose.
        ASSERT_EQ(::chown((temp.path / ".Trash" / uid).c_str(), 65534, 65534), 0);
        EXPECT_FALSE(topFolderTrash(temp.path.string())) << "the other's folder at the top is still refused";
    }
}

RemoteFiles::Opener pipesOpener(std::atomic<int> &openings)
{
    // The counter is held by reference and must outlive the RemoteFiles that owns this opener. It
    // counts attempts, failed ones included, and is atomic because the opening may run on either
    // calling thread.
    return [&openings](SFTPCancellation *cancel) {
        ++openings;
        return SFTPClient::start(sftpServer, {}, std::nullopt, cancel);
    };
}

TEST(RemoteFilesTest, ListsWithLinksResolvedAndMapsTheContract)
{
    TemporaryFolder temp;
    makeTree(temp.path);
    std::atomic<int> openings{0};
    RemoteFiles files(pipesOpener(openings));

    // Concurrent first uses share one opening.
    Result<std::vector<FileItem>, SFTPError> first = unexpected(SFTPError::badMessage());
    Result<std::vector<FileItem>, SFTPError> second = unexpected(SFTPError::badMessage());
    std::thread other([&] { second = files.list(temp.path.string()); });
    first = files.list(temp.path.string());
    // The second result and the count may be read only after the join, when the other thread has
    // finished writing.
    other.join();
    ASSERT_TRUE(first) << errorMessage(first.error());
    ASSERT_TRUE(second);
    EXPECT_EQ(openings.load(), 1);

    const auto &items = first.value();
    EXPECT_EQ(items.size(), 6u);
    const auto *toFolder = find(items, "to-folder");
    EXPECT_TRUE(toFolder->isDirectory && toFolder->isSymlink);
    EXPECT_FALSE(toFolder->size);
    const auto *broken = find(items, "broken");
    EXPECT_TRUE(broken->isSymlink);
    EXPECT_FALSE(broken->isDirectory);
    // With no target to ask, the link's own attributes remain, and they include a size. A link to
    // a folder has none.
    EXPECT_TRUE(broken->size.has_value());
    EXPECT_EQ(find(items, "to-file")->size, 5);
    EXPECT_EQ(find(items, "file.txt")->path, (temp.path / "file.txt").string());
    EXPECT_EQ(find(items, "folder")->permissions, std::uint32_t(fs::status(temp.path / "folder").permissions()) & 07777);

    auto home = files.home();
    ASSERT_TRUE(home);
    EXPECT_EQ(home.value().front(), '/');
    EXPECT_TRUE(files.exists((temp.path / "broken").string()).value());
    EXPECT_FALSE(files.exists((temp.path / "nothing").string()).value());
    // The name is taken by a link, so the move is refused; the next line moves the same file to a
    // free name, which shows that the source was left in place.
    EXPECT_FALSE(files.move((temp.path / "file.txt").string(), (temp.path / "to-file").string()));
    EXPECT_TRUE(files.move((temp.path / "file.txt").string(), (temp.path / "renamed.txt").string()));
    EXPECT_TRUE(files.makeFolder((temp.path / "made").string()));
    EXPECT_TRUE(fs::is_directory(temp.path / "made"));
    // The folder gets a file first, so the removal has to deal with contents and not just an empty
    // folder.
    writeFile(temp.path / "folder/inner", "x");
    EXPECT_TRUE(files.remove((temp.path / "folder").string()));
    EXPECT_FALSE(fs::exists(temp.path / "folder"));

    // A refused listing is the server's answer, not a lost channel: no retry.
    auto refused = files.list((temp.path / "nothing").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().statusCode(), noSuchFileStatus);
    // Still one opening after all the calls above: they shared the first channel, and the refusal
    // did not open another.
    EXPECT_EQ(openings.load(), 1);
}

// A peer that stalls every request; the test kills it to lose the channel under a request.
struct StallingPeers {
    // Holds one pid file per stalling peer, named peer0, peer1 and so on by order of opening.
    TemporaryFolder temp;
    // Counts the openings of both kinds, stalling and real.
    std::atomic<int> started{0};
    int realAfter = 1; // openings that stall before a real server answers

    RemoteFiles::Opener opener()
    {
        return [this](SFTPCancellation *cancel) -> Result<std::shared_ptr<SFTPClient>, SFTPError> {
            // The number before the increment, so the first opening is 0. With realAfter at 1,
            // opening 0 stalls and opening 1 gets the real server.
            const int n = started++;
            if (n >= realAfter)
                return SFTPClient::start(sftpServer, {}, std::nullopt, cancel);
            const std::string pidFile = (temp.path / ("peer" + std::to_string(n))).string();
            return SFTPClient::start("/usr/bin/python3",
                                     {test::sourceDir() + "/tests/peers/sftp_scripted_peer.py", "stall", pidFile},
                                     std::nullopt, cancel);
        };
    }

    // Kills the stalling peers once a request reached each.
    void killWhenAsked(int count)
    {
        for (int n = 0; n < count; ++n) {
            const fs::path pidFile = temp.path / ("peer" + std::to_string(n));
            // The peer must have received a request before it dies; killed sooner, it would test a
            // failed opening and not a channel lost during a request. The .requests file appears
            // when that point is reached.
            ASSERT_TRUE(test::waitUntil([&] { return fs::exists(pidFile.string() + ".requests"); }));
            ::kill(std::stoi(test::fileContent(pidFile)), SIGKILL);
        }
    }
};

// A server that never answers the STAT of a link: the listing ends after the files' patience,
// the link shown as a link alone.
TEST(RemoteFilesTest, AnUnansweredLinkTargetDoesNotHoldTheListing)
{
    TemporaryFolder temp;
    const std::string pidFile = (temp.path / "peer").string();
    RemoteFiles files([&](SFTPCancellation *cancel) {
        return SFTPClient::start("/usr/bin/python3",
                                 {test::sourceDir() + "/tests/peers/sftp_scripted_peer.py", "stall-data", pidFile},
                                 std::nullopt, cancel);
    });
    // Set before the listing starts, and short so that the test waits a fifth of a second for the
    // link that gets no answer.
    files.linkPatience = std::chrono::milliseconds(200);
    auto listed = files.list("dir");
    ASSERT_TRUE(listed) << errorMessage(listed.error());
    ASSERT_EQ(listed.value().size(), 2u);
    const FileItem *link = find(listed.value(), "link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isSymlink);
    EXPECT_FALSE(link->isDirectory);
    // One line means that one request was left waiting; 17 is the SFTP number for STAT, the
    // request that follows a link.
    EXPECT_EQ(test::fileContent(pidFile + ".requests"), "17\n");
}

TEST(RemoteFilesTest, ALostChannelIsRetriedOnceOnAFreshOne)
{
    TemporaryFolder work;
    writeFile(work.path / "a", "");
    {
        StallingPeers peers;
        RemoteFiles files(peers.opener());
        // The listing blocks this thread until the channel is lost, so the kill has to come from
        // another one.
        std::thread killer([&] { peers.killWhenAsked(1); });
        auto listed = files.list(work.path.string());
        killer.join();
        ASSERT_TRUE(listed) << errorMessage(listed.error());
        EXPECT_EQ(listed.value().size(), 1u);
        // The stalled opening and the fresh one that gave the answer.
        EXPECT_EQ(peers.started.load(), 2);
    }
    {
        StallingPeers peers;
        // Now the retry stalls as well. Its channel is killed too, and the loss is reported to the
        // caller with no third opening.
        peers.realAfter = 2;
        RemoteFiles files(peers.opener());
        std::thread killer([&] { peers.killWhenAsked(2); });
        auto listed = files.list(work.path.string());
        killer.join();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, SFTPError::Kind::connectionLost);
        EXPECT_EQ(peers.started.load(), 2);
    }
}

TEST(RemoteFilesTest, ClosingEndsAnOpeningUnderWay)
{
    std::atomic<bool> entered{false};
    // A second reference to the client, kept so that the test can see what becomes of a channel
    // the caller never receives.
    std::shared_ptr<SFTPClient> late;
    RemoteFiles files([&](SFTPCancellation *cancel) -> Result<std::shared_ptr<SFTPClient>, SFTPError> {
        entered = true;
        // The opening outlives the close: its channel comes up after it.
        EXPECT_TRUE(test::waitUntil([&] { return cancel->isCancelled(); }));
        // Started without the cancellation, which has already fired by now, so that the channel
        // does come up late.
        auto client = SFTPClient::start(sftpServer, {}, std::nullopt);
        late = client ? client.value() : nullptr;
        return client;
    });
    Result<std::shared_ptr<SFTPClient>, SFTPError> opened = unexpected(SFTPError::badMessage());
    std::thread opener([&] { opened = files.client(); });
    // Without this wait the close could run before the opening has begun, which is a different
    // case.
    ASSERT_TRUE(test::waitUntil([&] { return entered.load(); }));
    files.close();
    opener.join();
    ASSERT_FALSE(opened);
    // The opener returned a working client, but the close came first, so the caller is told of a
    // cancellation.
    EXPECT_TRUE(opened.error().isCancelled());
    ASSERT_TRUE(late);
    // The late channel must be shut down and not left running. Its end may take a moment, so the
    // check waits.
    EXPECT_TRUE(test::waitUntil([&] { return !late->isAlive(); }));
}

TEST(RemoteFilesTest, NamesThatWouldLeaveTheirFolderAreNotListed)
{
    RemoteFiles files([](SFTPCancellation *cancel) {
        return SFTPClient::start("/usr/bin/python3",
                                 {test::sourceDir() + "/tests/peers/sftp_scripted_peer.py", "hostile-names"},
                                 std::nullopt, cancel);
    });
    auto listed = files.list("dir");
    ASSERT_TRUE(listed) << errorMessage(listed.error());
    std::vector<std::string> names;
    for (const auto &item : listed.value()) {
        names.push_back(item.name);
        // The path is the folder as given plus the name, so a relative folder yields relative
        // paths.
        EXPECT_EQ(item.path, "dir/" + item.name);
    }
    // Refused names are left out while the listing still succeeds. A leading dash is an ordinary
    // name here, and the byte E9, which is not valid UTF-8 at the end of a name, is kept as the
    // server sent it.
    EXPECT_EQ(names, (std::vector<std::string>{"good", "-dash", "caf\xE9"}));
}

} // namespace
} // namespace pelmar
