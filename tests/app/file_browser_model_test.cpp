// The file browser's model with its server side on the real sftp-server over pipes (and once
// through the test sshd): remembered folders, new folder, rename, delete, copies and moves both
// ways with the conflict question, a move that skips files, previews in a private folder,
// permission changes and closing.
#include <QTest>

#include <filesystem>
#include <limits>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/files/file_browser_model.h"
#include "core/settings/settings_store.h"
#include "ssh/files/local_files.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_manager.h"
#include "tests/app/file_browser_fixture.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;

using filetest::writeFile;

// Reads the bytes as they are, with no newline translation. A file that cannot be opened gives an
// empty string, so comparing against a non-empty text also fails when the file is missing.
std::string content(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    // The empty braces stand for the end-of-stream iterator, so the string takes everything up to
    // the end of the file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The random id keeps hosts apart: the settings keys ("files.<id>.remote", "files.<id>.local") and
// the pin in the process-wide SSHManager both go by it.
SSHHostProfile testHost()
{
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "prova";
    host.hostname = "127.0.0.1";
    return host;
}

// Gives each test a fresh pair of folders, one playing the server and one this computer, with a
// model opened on both. Since both are on the local disk, tests prepare and check the server side
// with plain file calls. Member order matters: `temp` comes before the folders and the settings
// file because their initialisers use its path.
struct FileBrowserModelTest : ::testing::Test {
    test::TemporaryFolder temp;
    fs::path server = temp.path / "server";
    fs::path computer = temp.path / "computer";
    SettingsStore settings{temp.path / "settings.json"};
    SSHHostProfile host = testHost();
    // Shared with the connect function inside the file source, which adds one per channel. The
    // queue's own connections are not counted here.
    std::shared_ptr<std::atomic<int>> openings = std::make_shared<std::atomic<int>>(0);
    // Questions are recorded in the order the model asks them, while `answers` is used up from the
    // front, one per question. Tests set the answers before the transfer that will need them.
    std::vector<ConflictQuestion> asked;
    std::vector<ConflictAnswer> answers;
    std::vector<DeleteQuestion> deleteAsked;
    bool deleteAnswer = true;
    std::unique_ptr<FileBrowserModel> model;

    // The data folder is redirected so that deleted local items land in data/Trash under the
    // temporary folder, where the tests look for them, instead of in the user's own trash. It has
    // to be set before a model does any work.
    void SetUp() override
    {
        fs::create_directories(server);
        fs::create_directories(computer);
        setenv("XDG_DATA_HOME", (temp.path / "data").c_str(), 1);
    }
    // The model goes first: its question callbacks hold this fixture's address, and its work
    // relies on the redirected data folder and on the temporary folder still being there.
    void TearDown() override
    {
        model.reset();
        unsetenv("XDG_DATA_HOME");
    }

    // Takes the pipe-backed services of the shared fixture and adds the two questions, answered
    // from the fixture's members instead of by a dialog.
    FileBrowserModel::Services services()
    {
        FileBrowserModel::Services s = filetest::pipesServices(temp.path / "previews", openings);
        s.confirmDelete = [this](const DeleteQuestion &q) {
            deleteAsked.push_back(q);
            return deleteAnswer;
        };
        s.askConflict = [this](const ConflictQuestion &q) {
            asked.push_back(q);
            // With no answer prepared, the default one is given, which the model takes as a
            // cancel: nothing is queued.
            if (answers.empty())
                return ConflictAnswer{};
            auto answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
        return s;
    }

    // Writes the remembered folders, then builds and starts the model and waits for both listings.
    // The keys use the access's id when there is one and the host's otherwise, so a test that
    // opens with an access gets remembered folders under that id too.
    void open(std::optional<SSHFileAccess> access = {})
    {
        const std::string key = (access ? access->id : host.id).text();
        (void)settings.set("files." + key + ".remote", Json(server.string()));
        (void)settings.set("files." + key + ".local", Json(computer.string()));
        // The folders must be in the settings by now, because start() takes the panes to them.
        model = std::make_unique<FileBrowserModel>(settings, host, access, services());
        model->start();
        ASSERT_TRUE(settled());
    }
    bool settled() { return filetest::settled(*model); }
    // Looks the name up in what the pane has listed, not on the disk, so a file written after the
    // last listing needs refresh() first. It returns a copy, which stays usable after the pane
    // reloads. An unlisted name records a failure and gives an empty item, and the test goes on.
    FileItem item(FileSide side, const std::string &name)
    {
        auto &pane = model->pane(side);
        for (const auto &i : pane.raw())
            if (i.name == name)
                return i;
        ADD_FAILURE() << name << " is not listed";
        return {};
    }
    // Keeps the order of the names given, which the tests rely on when they index into the result.
    std::vector<FileItem> items(FileSide side, std::initializer_list<const char *> names)
    {
        std::vector<FileItem> found;
        for (const char *name : names)
            found.push_back(item(side, name));
        return found;
    }
    // Brings both panes up to date after a test has changed the folders directly on disk, which
    // the model did not do itself.
    void refresh()
    {
        model->remote().reload();
        model->local().reload();
        ASSERT_TRUE(settled());
    }
};

TEST_F(FileBrowserModelTest, StartsInTheRememberedFoldersAndRemembersNewOnes)
{
    open();
    EXPECT_EQ(model->remote().path(), server.string());
    EXPECT_EQ(model->local().path(), computer.string());
    fs::create_directories(server / "sub");
    model->remote().navigate((server / "sub").string(), true);
    ASSERT_TRUE(settled());
    // The folder just navigated to is written under the host's key, replacing the one open() put
    // there.
    model->rememberFolders();
    EXPECT_EQ(settings.text("files." + host.id.text() + ".remote"), (server / "sub").string());

    // An access's own folder wins over the remembered one; a default computer folder too.
    SSHFileAccess access;
    // open() will store `server` and `computer` as the remembered folders under this access's id.
    // The expected "sub" and "chosen" differ from both, so the checks show which source won.
    access.id = Uuid::random();
    access.username = "";
    access.remoteFolder = (server / "sub").string();
    fs::create_directories(temp.path / "chosen");
    FileBrowserModel::setDefaultLocalFolder(settings, (temp.path / "chosen").string(), access.id);
    // open() builds the new model before its assignment would destroy the old one. Resetting here
    // keeps two models from living on the same settings at once.
    model.reset();
    open(access);
    EXPECT_EQ(model->remote().path(), (server / "sub").string());
    EXPECT_EQ(model->local().path(), (temp.path / "chosen").string());
}

TEST_F(FileBrowserModelTest, NewFolderRenameAndDelete)
{
    // The plain name and number 2 are both taken, so the new folder must come out as "nuova
    // cartella 3".
    fs::create_directories(server / "nuova cartella");
    fs::create_directories(server / "nuova cartella 2");
    open();
    model->newFolder(FileSide::remote);
    // The token reaches 1 when the pane first asks for a name to be edited, and renameTarget()
    // then holds the path of the new folder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->remote().renameToken() == 1; }, 30000));
    EXPECT_TRUE(fs::is_directory(server / "nuova cartella 3"));
    EXPECT_EQ(model->remote().renameTarget(), (server / "nuova cartella 3").string());

    writeFile(server / "a.txt", "a");
    // a.txt was written behind the model's back, and item() would not find it without a new
    // listing.
    refresh();
    // Trimmed; an existing name is refused with a notice; "/" and the same name do nothing.
    model->rename(item(FileSide::remote, "a.txt"), "  b.txt \n", FileSide::remote);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(fs::exists(server / "b.txt"));
    model->rename(item(FileSide::remote, "b.txt"), "nuova cartella", FileSide::remote);
    ASSERT_TRUE(settled());
    EXPECT_EQ(model->message(), QString("«nuova cartella» esiste già."));
    // Cleared so that a later notice cannot be confused with this one.
    model->setMessage(std::nullopt);
    model->rename(item(FileSide::remote, "b.txt"), "x/y", FileSide::remote);
    model->rename(item(FileSide::remote, "b.txt"), "..", FileSide::remote);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(fs::exists(server / "b.txt"));

    // The server asks first; "Annulla" deletes nothing. This computer's items go to the trash.
    deleteAnswer = false;
    // Three items raise a single question that gives their number; further down, a single item is
    // asked about by name.
    model->remove(items(FileSide::remote, {"b.txt", "nuova cartella", "nuova cartella 2"}), FileSide::remote);
    ASSERT_TRUE(settled());
    ASSERT_EQ(deleteAsked.size(), 1u);
    EXPECT_EQ(deleteAsked[0].message, QString("Eliminare 3 elementi dal server?"));
    EXPECT_TRUE(fs::exists(server / "b.txt"));
    deleteAnswer = true;
    model->remove(items(FileSide::remote, {"b.txt"}), FileSide::remote);
    ASSERT_TRUE(settled());
    EXPECT_EQ(deleteAsked[1].message, QString("Eliminare «b.txt» dal server?"));
    EXPECT_FALSE(fs::exists(server / "b.txt"));

    writeFile(computer / "mine.txt", "m");
    refresh();
    model->remove(items(FileSide::local, {"mine.txt"}), FileSide::local);
    ASSERT_TRUE(settled());
    // Still the two questions from the server side: removing a local item asked nothing, since it
    // can be brought back from the trash.
    EXPECT_EQ(deleteAsked.size(), 2u);
    EXPECT_FALSE(fs::exists(computer / "mine.txt"));
    EXPECT_EQ(content(temp.path / "data/Trash/files/mine.txt"), "m");
}

TEST_F(FileBrowserModelTest, CopiesBothWaysWithTheConflictQuestion)
{
    writeFile(server / "a.txt", "new a");
    writeFile(server / "b.txt", "new b");
    writeFile(server / "c.txt", "new c");
    writeFile(computer / "a.txt", "old a");
    writeFile(computer / "b.txt", "old b");
    open();
    // These copies of the items serve two transfers in a row, the cancelled one and the one that
    // keeps both.
    const auto three = items(FileSide::remote, {"a.txt", "b.txt", "c.txt"});

    // Cancel: nothing queued.
    model->transfer(three, FileSide::remote, std::nullopt, std::nullopt, false);
    // One question covers the whole batch. Of the three names, a.txt and b.txt exist at the
    // destination and c.txt does not, hence "2 elementi".
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, QString("2 elementi esistono già in «computer»."));
    EXPECT_TRUE(asked[0].offersApplyToAll);
    EXPECT_TRUE(model->queue()->items().empty());

    // Keep both, for all.
    answers = {{ConflictChoice::keepBoth, true}};
    // The two conflicting names get a number before the extension, and c.txt keeps its own. The
    // folder then holds five files: a, b, "a 2", "b 2" and c, the count waited for below.
    model->transfer(three, FileSide::remote, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(settled());
    EXPECT_EQ(content(computer / "a.txt"), "old a");
    EXPECT_EQ(content(computer / "a 2.txt"), "new a");
    EXPECT_EQ(content(computer / "b 2.txt"), "new b");
    EXPECT_EQ(content(computer / "c.txt"), "new c");
    // The finished downloads reloaded the pane that shows their folder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->local().raw().size() == 5u; }, 30000));

    // Name by name: replace a, skip b.
    asked.clear();
    // The first answer goes to the question about the batch; not being for all, it leads to one
    // question per name. The second then replaces a.txt and the third skips b.txt, so three
    // questions are asked in total.
    answers = {{ConflictChoice::replace, false}, {ConflictChoice::replace, false}, {ConflictChoice::skip, false}};
    model->transfer(items(FileSide::remote, {"a.txt", "b.txt"}), FileSide::remote, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(settled());
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].message, QString("«a.txt» esiste già in «computer»."));
    // A question about one name does not offer to apply the answer to the rest.
    EXPECT_FALSE(asked[1].offersApplyToAll);
    EXPECT_EQ(content(computer / "a.txt"), "new a");
    EXPECT_EQ(content(computer / "b.txt"), "old b");

    // Up to the server: replace for all, and a conflict-free copy asks nothing.
    writeFile(computer / "up.txt", "up");
    writeFile(computer / "c.txt", "newer c");
    refresh();
    asked.clear();
    answers = {{ConflictChoice::replace, true}};
    model->transfer(items(FileSide::local, {"c.txt", "up.txt"}), FileSide::local, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(settled());
    // Two items went up but c.txt alone was already on the server, so there was one question.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(content(server / "c.txt"), "newer c");
    EXPECT_EQ(content(server / "up.txt"), "up");
    // Finished items stay in the queue, so this looks at what the earlier rounds queued as well as
    // the last upload.
    for (const auto &queued : model->queue()->items())
        EXPECT_EQ(queued.state.kind, SFTPTransferQueue::State::Kind::done) << queued.state.message;
}

TEST_F(FileBrowserModelTest, AMoveKeepsTheSourcesOfSkippedFiles)
{
    writeFile(server / "dir/kept.txt", "server kept");
    writeFile(server / "dir/moved.txt", "moved");
    writeFile(computer / "dir/kept.txt", "computer kept");
    open();
    // Expanding makes the pane list the names inside "dir", and the conflict over kept.txt can be
    // found from that listing.
    model->local().expand((computer / "dir").string());
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->local().shows((computer / "dir").string()); }, 30000));
    answers = {{ConflictChoice::skip, true}};
    // Into the expanded folder: its names come from the pane.
    model->transfer(items(FileSide::remote, {"dir"}), FileSide::remote, FileSide::local, computer.string(), true);
    // Checked without waiting: the move is registered before transfer() returns. The sources
    // cannot go until the copies have ended, so it stays pending until then.
    ASSERT_EQ(model->pendingMoves().size(), 1u);
    ASSERT_TRUE(settled());
    // The pending move is waited for on its own, because settled() does not look at
    // pendingMoves().
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->pendingMoves().empty(); }, 30000));
    EXPECT_EQ(content(computer / "dir/moved.txt"), "moved");
    EXPECT_EQ(content(computer / "dir/kept.txt"), "computer kept");
    // The copied file has left the source folder, while the skipped one is still there with its
    // own content. "dir" therefore survives on the server: removing it whole would lose kept.txt.
    EXPECT_FALSE(fs::exists(server / "dir/moved.txt"));
    EXPECT_EQ(content(server / "dir/kept.txt"), "server kept");
}

TEST_F(FileBrowserModelTest, WithinOneSideNestingReplaceAndRefusals)
{
    writeFile(computer / "site/index.html", "i");
    writeFile(computer / "a.txt", "new");
    writeFile(computer / "sub/a.txt", "old");
    writeFile(server / "s.txt", "s");
    fs::create_directories(server / "other");
    open();

    // The refusal is there as soon as the call returns, and "site/old" does not have to exist for
    // it: the destination's path already lies inside the item.
    model->transfer(items(FileSide::local, {"site"}), FileSide::local, FileSide::local, (computer / "site/old").string(),
                    true);
    EXPECT_EQ(model->message(), FileBrowserModel::nestedText());
    model->setMessage(std::nullopt);
    // Into itself through a link, on either side: refused before anything is made.
    fs::create_directory_symlink(computer / "site", computer / "way");
    fs::create_directory_symlink(server / "other", server / "loop");
    // Tells whether the transfer was refused as nested. The message is cleared first so that an
    // earlier refusal cannot count for this one, and the wait lets work on either side end before
    // the message is read.
    const auto nestedThroughLink = [&](FileSide side, const char *name, const fs::path &into, bool move) {
        model->setMessage(std::nullopt);
        model->transfer(items(side, {name}), side, side, into.string(), move);
        EXPECT_TRUE(settled());
        return model->message() == FileBrowserModel::nestedText();
    };
    EXPECT_TRUE(nestedThroughLink(FileSide::local, "site", computer / "way", false));
    EXPECT_TRUE(nestedThroughLink(FileSide::local, "site", computer / "way", true));
    EXPECT_TRUE(nestedThroughLink(FileSide::remote, "other", server / "loop", true));
    // "way" leads to "site", so a transfer that went through would have shown up as site/site;
    // likewise other/other on the server.
    EXPECT_FALSE(fs::exists(computer / "site/site"));
    EXPECT_TRUE(fs::exists(computer / "site/index.html"));
    EXPECT_FALSE(fs::exists(server / "other/other"));
    // The links go and the panes are read again, so the steps below start from plain folders.
    fs::remove(computer / "way");
    fs::remove(server / "loop");
    model->local().reload();
    model->remote().reload();
    ASSERT_TRUE(settled());
    model->setMessage(std::nullopt);
    // Onto its own folder: nothing, silently.
    model->transfer(items(FileSide::local, {"a.txt"}), FileSide::local, FileSide::local, computer.string(), true);
    EXPECT_FALSE(model->message());

    // A replace puts the new item in place before the old one goes (to the trash here).
    answers = {{ConflictChoice::replace, true}};
    model->transfer(items(FileSide::local, {"a.txt"}), FileSide::local, FileSide::local, (computer / "sub").string(),
                    true);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(model->message()) << model->message()->toStdString();
    EXPECT_EQ(content(computer / "sub/a.txt"), "new");
    EXPECT_FALSE(fs::exists(computer / "a.txt"));
    // The directory iterator also returns names that begin with a dot, so a hidden temporary item
    // left by the replace would make this list longer.
    std::vector<std::string> leftovers;
    for (const auto &e : fs::directory_iterator(computer / "sub"))
        leftovers.push_back(e.path().filename().string());
    EXPECT_EQ(leftovers, (std::vector<std::string>{"a.txt"}));
    // The old one is in the trash under its own name and path, so that restoring it brings it
    // back as it was.
    EXPECT_EQ(content(temp.path / "data/Trash/files/a.txt"), "old");
    // The newline in front ties "Path=" to the start of a line. The path must be where the item
    // used to be, sub/a.txt, and not a temporary name it had during the replace.
    EXPECT_NE(content(temp.path / "data/Trash/info/a.txt.trashinfo").find("\nPath=" + (computer / "sub/a.txt").string()),
              std::string::npos);

    // A copy within the server is refused; a move within it goes.
    model->transfer(items(FileSide::remote, {"s.txt"}), FileSide::remote, FileSide::remote, (server / "other").string(),
                    false);
    ASSERT_TRUE(settled());
    EXPECT_EQ(model->message(), FileBrowserModel::serverCopyText());
    EXPECT_TRUE(fs::exists(server / "s.txt"));
    model->transfer(items(FileSide::remote, {"s.txt"}), FileSide::remote, FileSide::remote, (server / "other").string(),
                    true);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(fs::exists(server / "other/s.txt"));

    // A destination that cannot be listed stops: no "replace all" behind the user's back.
    model->setMessage(std::nullopt);
    model->transfer(items(FileSide::local, {"site"}), FileSide::local, FileSide::remote, (server / "missing").string(),
                    false);
    ASSERT_TRUE(settled());
    // A notice must appear and the queue must stay empty: without a listing of the destination the
    // model cannot know which names conflict.
    EXPECT_TRUE(model->message());
    EXPECT_TRUE(model->queue()->items().empty());
}

// "Sostituisci" onto another disk with a copy that fails part way (a pipe cannot be copied): the
// old folder stays whole where it was, nothing hidden is left beside it, and the source stays.
TEST_F(FileBrowserModelTest, AReplaceThatFailsKeepsTheOldTargetWhole)
{
    // Two different device numbers mean two file systems. Between them a move cannot be a simple
    // rename and has to copy, which is the path that can fail halfway.
    struct stat here {}, there {};
    if (::stat(temp.path.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const fs::path disk = fs::path("/dev/shm") / test::uniqueName("pelmar-replace");
    // Fifty files, old0.txt to old49.txt, let the count at the end show even a partial removal of
    // the old folder.
    for (int i = 0; i < 50; ++i)
        writeFile(disk / "docs" / ("old" + std::to_string(i) + ".txt"), std::to_string(i));
    writeFile(computer / "docs/new.txt", "n");
    // The pipe sits beside an ordinary file, so the folder has something that can be copied and
    // something that cannot.
    ASSERT_EQ(::mkfifo((computer / "docs/zpipe").c_str(), 0600), 0);
    open();
    answers = {{ConflictChoice::replace, true}};
    model->transfer(items(FileSide::local, {"docs"}), FileSide::local, FileSide::local, disk.string(), true);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model->message());
    // Hidden names are listed too, so "docs" standing alone means that no half-made copy or
    // set-aside folder remains.
    std::vector<std::string> beside;
    for (const auto &e : fs::directory_iterator(disk))
        beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"docs"});
    int kept = 0;
    for (const auto &e : fs::directory_iterator(disk / "docs"))
        kept += e.path().filename().string().starts_with("old") ? 1 : 0;
    EXPECT_EQ(kept, 50);
    EXPECT_EQ(content(computer / "docs/new.txt"), "n");
    // This folder is outside the fixture's temporary one, so the test removes it itself.
    fs::remove_all(disk);
}

// "Sostituisci" when the trash refuses the old item (its folder of files is a file): the new item
// ends under its own name, the old one beside it under a visible name the message gives, nothing
// hidden left and nothing lost; a folder as a file alike.
TEST_F(FileBrowserModelTest, AReplaceWhoseTrashFailsKeepsBothInSight)
{
    // With an ordinary file where the trash keeps its items, no item can be put there. It has to
    // be in place before the first replace.
    writeFile(temp.path / "data/Trash/files", "not a folder");
    writeFile(computer / "a.txt", "new");
    writeFile(computer / "sub/a.txt", "old");
    writeFile(computer / "docs/n.txt", "n");
    writeFile(computer / "sub/docs/o.txt", "o");
    open();
    // `name` is the item moved, `kept` the visible name the old one ends under. `newFile` and
    // `oldFile` are paths below "sub" that show which content ended where: for the folder,
    // docs/n.txt is the new one and "docs 2/o.txt" the old.
    struct Case {
        const char *name;
        const char *kept;
        const char *newFile;
        const char *oldFile;
    };
    for (const Case &c : {Case{"a.txt", "a 2.txt", "a.txt", "a 2.txt"}, Case{"docs", "docs 2", "docs/n.txt", "docs 2/o.txt"}}) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the name looked for cannot come from the previous case's
        // notice.
        model->setMessage(std::nullopt);
        answers = {{ConflictChoice::replace, true}};
        model->transfer(items(FileSide::local, {c.name}), FileSide::local, FileSide::local, (computer / "sub").string(),
                        true);
        ASSERT_TRUE(settled());
        ASSERT_TRUE(model->message());
        EXPECT_TRUE(model->message()->contains(QString::fromStdString(std::string("«") + c.kept + "»")))
            << model->message()->toStdString();
        EXPECT_TRUE(fs::exists(computer / "sub" / c.newFile));
        EXPECT_TRUE(fs::exists(computer / "sub" / c.oldFile));
        EXPECT_FALSE(fs::exists(computer / c.name));
    }
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(computer / "sub"))
        names.push_back(e.path().filename().string());
    // A directory is read in no particular order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a 2.txt", "a.txt", "docs", "docs 2"}));
    EXPECT_EQ(content(computer / "sub/a.txt"), "new");
    EXPECT_EQ(content(computer / "sub/a 2.txt"), "old");
}

// A move within one side into the folder the item is already in, reached through a link or
// "..", on either side: nothing to do, and the file stays as it is, nothing hidden beside it.
TEST_F(FileBrowserModelTest, AMoveIntoItsOwnFolderByAnotherRoadLeavesItAsItIs)
{
    for (const auto &root : {computer, server}) {
        writeFile(root / "X/f.txt", "only copy");
        fs::create_directories(root / "X/sub");
        // The link's target is relative and is resolved from the folder that holds the link, so Xl
        // leads to the X beside it on both sides.
        fs::create_directory_symlink("X", root / "Xl");
    }
    open();
    // Two sides by two roads, four cases. The file must come through each of them untouched, since
    // the next case on that side uses it again.
    for (const FileSide side : {FileSide::local, FileSide::remote})
        for (const char *into : {"Xl", "X/sub/.."}) {
            const fs::path root = side == FileSide::local ? computer : server;
            SCOPED_TRACE(std::string(side == FileSide::local ? "computer " : "server ") + into);
            // If the model took the file for a conflict with itself, this answer would let it
            // replace its own source, so the check on the content would have something to catch.
            answers = {{ConflictChoice::replace, true}};
            model->setMessage(std::nullopt);
            // The item is made from the disk because the panes are open one level up, on the root.
            // This works for the server side too, whose folder is on the same disk.
            model->transfer({LocalFiles::item((root / "X").string(), "f.txt")}, side, side, (root / into).string(),
                            true);
            ASSERT_TRUE(settled());
            EXPECT_FALSE(model->message()) << model->message()->toStdString();
            EXPECT_EQ(content(root / "X/f.txt"), "only copy");
            std::vector<std::string> names;
            for (const auto &e : fs::directory_iterator(root / "X"))
                names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "sub"}));
        }
}

// "Sostituisci" from another disk when the source cannot be removed (its folder is immutable):
// the replace is finished (the new folder in place, the old one in the trash), nothing hidden is
// left, and the notice names only the removal that failed.
TEST_F(FileBrowserModelTest, AReplaceFromAnotherDiskWhoseSourceCannotGoIsFinished)
{
    struct stat here {
    }, there{};
    if (::stat(temp.path.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const fs::path disk = fs::path("/dev/shm") / test::uniqueName("pelmar-locked");
    writeFile(disk / "in/docs/new1.txt", "n1");
    writeFile(disk / "in/docs/sub/new2.txt", "n2");
    // Immutable: nothing in it can be removed, by root either (which has no other refusal).
    const std::string locked = (disk / "in/docs").string();
    // Cleans up however the test ends, by a skip or a failed assertion as well. The flag must come
    // off first, since nothing can be removed from an immutable folder. The error code keeps
    // remove_all from throwing out of the destructor.
    struct Unlock {
        std::string path;
        fs::path disk;
        ~Unlock()
        {
            (void)std::system(("chattr -i '" + path + "' 2>/dev/null").c_str());
            std::error_code ignored;
            fs::remove_all(disk, ignored);
        }
    } unlock{locked, disk};
    // The flag is set on "docs" alone, not on what is below it: the entries directly inside cannot
    // be removed, which is why new1.txt is the one checked at its source. Where the command fails,
    // for lack of rights or support, the test is skipped.
    if (std::system(("chattr +i '" + locked + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no immutable folders here";
    writeFile(computer / "out/docs/old.txt", "old");
    open();
    answers = {{ConflictChoice::replace, true}};
    model->transfer({LocalFiles::item((disk / "in").string(), "docs")}, FileSide::local, FileSide::local,
                    (computer / "out").string(), true);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(model->message());
    EXPECT_TRUE(model->message()->contains(QStringLiteral("è rimasto dov'era"))) << model->message()->toStdString();
    EXPECT_EQ(content(computer / "out/docs/new1.txt"), "n1");
    EXPECT_EQ(content(computer / "out/docs/sub/new2.txt"), "n2");
    // The new folder takes the place of the old one instead of being merged into it, so the old
    // file is now found in the trash.
    EXPECT_FALSE(fs::exists(computer / "out/docs/old.txt"));
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(computer / "out"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"docs"});
    EXPECT_EQ(content(temp.path / "data/Trash/files/docs/old.txt"), "old");
    EXPECT_EQ(content(disk / "in/docs/new1.txt"), "n1");

    // The next operation that succeeds clears that notice: it would read as its own.
    model->newFolder(FileSide::local);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(fs::is_directory(computer / "nuova cartella")) << model->local().path();
    EXPECT_FALSE(model->message()) << model->message()->toStdString();
}

TEST_F(FileBrowserModelTest, PreviewsGoToAPrivateFolderThatCloseRemoves)
{
    writeFile(server / "one.txt", "1");
    writeFile(server / "two.txt", "22");
    fs::create_directories(server / "folder");
    open();
    std::optional<std::vector<std::string>> shown;
    // The folder between the two files has no preview, so three items give two paths in the order
    // asked, and index 1 is two.txt.
    model->preview(items(FileSide::remote, {"one.txt", "folder", "two.txt"}), FileSide::remote,
                   [&](std::vector<std::string> paths) { shown = paths; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.has_value(); }, 30000));
    ASSERT_EQ(shown->size(), 2u);
    EXPECT_EQ(content((*shown)[1]), "22");
    // The copies sit two levels down from a private parent. Both levels must have mode 0700, and
    // lstat would show a link as itself instead of following it.
    const fs::path folder = fs::path((*shown)[0]).parent_path();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The sizes are changed on these copies, while the real files hold 1 and 2 bytes. The limit is
    // thus applied to the listed sizes, before any download; the two add up to 210,000,000.
    auto big = items(FileSide::remote, {"one.txt", "two.txt"});
    big[0].size = 150'000'000;
    big[1].size = 60'000'000;
    shown.reset();
    model->preview(big, FileSide::remote, [&](std::vector<std::string> paths) { shown = paths; });
    // No waiting here: a refused preview calls back before preview() returns, with an empty list.
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->empty());
    EXPECT_EQ(model->message(), FileBrowserModel::tooLargeForPreviewText());
    // Sizes at the largest value an item holds: their sum stays there instead of wrapping below
    // the limit.
    big[0].size = big[1].size = std::numeric_limits<std::int64_t>::max();
    // Added in plain 64-bit arithmetic, the two largest values would wrap to -2 and pass as a tiny
    // preview.
    shown.reset();
    model->preview(big, FileSide::remote, [&](std::vector<std::string> paths) { shown = paths; });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->empty());
    EXPECT_EQ(model->message(), FileBrowserModel::tooLargeForPreviewText());

    // Closing closes the channel (the next listing opens another) and removes the copies.
    EXPECT_EQ(openings->load(), 1);
    // One channel had served the file source up to here. Closing drops it without ending the
    // model: the reload below opens a second and the pane works again.
    model->closeConnection();
    EXPECT_FALSE(fs::exists(folder));
    model->remote().reload();
    ASSERT_TRUE(settled());
    EXPECT_EQ(openings->load(), 2);
}

TEST_F(FileBrowserModelTest, PermissionChangesOnThisComputer)
{
    writeFile(computer / "tree/plain", "p");
    ::chmod((computer / "tree/plain").c_str(), 0600);
    open();
    // The folder gets 0750 as asked. The file inside had no execute bit, so it is not given any:
    // 0750 without them is 0640, as the last checks expect.
    PermissionChange change;
    change.mode = 0750;
    change.recursive = true;
    // The outer optional tells whether the callback has run, the inner one holds the error. An
    // empty inner value therefore means the change succeeded.
    std::optional<std::optional<QString>> result;
    model->applyPermissions(change, items(FileSide::local, {"tree"}), FileSide::local,
                            [&](std::optional<QString> error) { result = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 30000));
    EXPECT_FALSE(*result);
    EXPECT_EQ(fs::status(computer / "tree/plain").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(computer / "tree").permissions(), fs::perms(0750));
}

// Runs the model over a real SSH connection. No file source or queue connection is put in the
// services, so the server side goes through the pinned master. The steps upload a file, bring it
// back down and then clear the shared home of what they made.
TEST(FileBrowserThroughServerTest, BrowsesAndCopiesThroughTheTestServer)
{
    test::SSHTestServer sshServer;
    ASSERT_TRUE(sshServer.load());
    const std::string folder = test::freshFolder("FileBrowserThroughServer");
    auto master = SSHMaster::create(sshServer.keyDestination(sshServer.knownHostsCopy(folder)));
    SSHHostProfile host = testHost();
    // The pin ties this host's id to the test connection, and must be there before the model
    // starts to look for one.
    SSHManager::shared().pin(master, host.id);
    test::TemporaryFolder temp;
    SettingsStore settings{temp.path / "settings.json"};
    (void)settings.set("files." + host.id.text() + ".local", Json(temp.path.string()));
    writeFile(temp.path / "up.txt", "through ssh");
    FileBrowserModel::Services services;
    services.previewRoot = (temp.path / "previews").string();
    services.confirmDelete = [](const DeleteQuestion &) { return true; };
    FileBrowserModel model(settings, host, std::nullopt, services);
    model.start();
    // Twice the fixture's usual wait, as every step passes through the SSH connection.
    auto settledModel = [&] { return filetest::settled(model, 60000); };
    ASSERT_TRUE(settledModel());
    ASSERT_FALSE(model.remote().error()) << model.remote().error()->toStdString();
    const std::string home = model.remote().path();
    // No server folder was remembered for this host, so the pane opens in the home the server
    // reports, as an absolute path.
    EXPECT_EQ(home.front(), '/');

    // The new folder is made inside a folder of this run's own: the home is shared.
    const std::string own = filetest::ownRemoteFolder(model, "pelmar-browser");
    ASSERT_FALSE(own.empty());
    model.remote().navigate(own, true);
    ASSERT_TRUE(settledModel());
    model.newFolder(FileSide::remote);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.remote().renameToken() == 1; }, 60000));
    // The target can be read because the token waited for above has announced it.
    const std::string made = *model.remote().renameTarget();
    model.remote().navigate(made, true);
    ASSERT_TRUE(settledModel());
    FileItem up;
    for (const auto &i : model.local().raw())
        if (i.name == "up.txt")
            up = i;
    // With neither side nor folder given, the file goes to the folder open in the other pane, here
    // the new one on the server.
    model.transfer({up}, FileSide::local, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(settledModel());
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.remote().raw().size() == 1u; }, 60000));
    // "through ssh" is 11 bytes long.
    EXPECT_EQ(model.remote().raw()[0].size, 11);

    // And back down under another name's conflict-free folder.
    fs::create_directories(temp.path / "down");
    model.transfer(model.remote().raw(), FileSide::remote, FileSide::local, (temp.path / "down").string(), false);
    ASSERT_TRUE(settledModel());
    EXPECT_EQ(content(temp.path / "down/up.txt"), "through ssh");

    // Twice up, from the new folder to this run's own and then to the home, because the item to
    // remove is taken from the home's listing.
    model.remote().goUp();
    ASSERT_TRUE(settledModel());
    model.remote().goUp();
    ASSERT_TRUE(settledModel());
    // Finds this run's folder by its full path and removes it with the new folder and the upload
    // inside, so the shared home keeps nothing of this test.
    model.remove({*[&] {
                     for (const auto &i : model.remote().raw())
                         if (i.path == own)
                             return std::optional<FileItem>(i);
                     return std::optional<FileItem>();
                 }()},
                 FileSide::remote);
    ASSERT_TRUE(settledModel());
    // The model lets go of its channels before the connection that carries them is closed.
    model.closeConnection();
    master->disconnect();
}

} // namespace
} // namespace pelmar::app
