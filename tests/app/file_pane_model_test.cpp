// One file pane over this computer's files: history, going up, reloads that keep or drop
// expanded folders, the rename request of a new folder, and failed loads.
#include <QTest>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/files/file_pane_item_model.h"
#include "app/files/file_pane_model.h"
#include "ssh/files/local_files.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;

// Drives a pane model over real folders in a temporary directory. Loads finish in the background,
// so each step starts one, waits through the event loop and only then reads the model. settled()
// tells only that loading has ended, not that it worked, so go() also compares the path, and the
// tests of failed loads wait for the error instead. The root text is taken from the temporary
// folder and has to be declared after it.
struct FilePaneModelTest : ::testing::Test {
    test::TemporaryFolder temp;
    std::string root = temp.path.string();
    FilePaneModel pane{FileSide::local, std::make_shared<LocalFiles>(), false};

    bool settled()
    {
        return QTest::qWaitFor([&] { return !pane.isLoading(); }, 30000);
    }
    void go(const std::string &folder, bool history = true)
    {
        pane.navigate(folder, history);
        ASSERT_TRUE(settled());
        ASSERT_EQ(pane.path(), folder);
    }
};

TEST_F(FilePaneModelTest, HistoryBackForwardAndUp)
{
    for (const char *name : {"A", "B", "C", "D"})
        fs::create_directories(temp.path / name);
    const std::string a = root + "/A", b = root + "/B", c = root + "/C", d = root + "/D";
    go(a);
    go(b);
    go(c);
    // The oldest folder comes first, and the current one, C, is not in the list.
    EXPECT_EQ(pane.back(), (std::vector<std::string>{a, b}));
    pane.goBack();
    ASSERT_TRUE(settled());
    pane.goBack();
    ASSERT_TRUE(settled());
    EXPECT_EQ(pane.path(), a);
    // The folder left last is at the end: going back from C and then from B gives C, B, so B is
    // the next one forward.
    EXPECT_EQ(pane.forward(), (std::vector<std::string>{c, b}));
    go(d);
    // Going to a new folder from A puts A on the back list and drops the whole forward list.
    EXPECT_EQ(pane.back(), (std::vector<std::string>{a}));
    EXPECT_TRUE(pane.forward().empty());

    pane.goUp();
    ASSERT_TRUE(settled());
    EXPECT_EQ(pane.path(), root);
    // Going up remembers the folder it came from, so that it can be selected in the parent's
    // listing.
    EXPECT_EQ(pane.pendingSelection, d);
    go("/");
    EXPECT_FALSE(pane.canGoUp());
    const int version = pane.version();
    pane.goUp();
    // An unchanged version shows that going up from the top folder does nothing at all.
    EXPECT_EQ(pane.version(), version);
}

TEST_F(FilePaneModelTest, ReloadKeepsExpandedFoldersThatStillList)
{
    fs::create_directories(temp.path / "www/html");
    std::ofstream(temp.path / "www/html/index.html") << "x";
    std::ofstream(temp.path / ".env") << "x";
    go(root);
    EXPECT_EQ(pane.items().size(), 1u); // .env is hidden
    // The names hold each listed entry, hidden ones too, while the items hold only what is shown.
    EXPECT_TRUE(pane.names(root)->count(".env"));
    pane.expand(root + "/www");
    // The inner folder is expanded only after the outer one is shown, since each expansion loads
    // on its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.shows(root + "/www"); }, 30000));
    pane.expand(root + "/www/html");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.shows(root + "/www/html"); }, 30000));
    EXPECT_EQ(pane.children().at(root + "/www/html").size(), 1u);

    std::ofstream(temp.path / "www/html/new.html") << "x";
    pane.reload();
    ASSERT_TRUE(settled());
    // A reload lists the expanded folders again as well, not just the top one: the count goes from
    // 1 to 2.
    EXPECT_EQ(pane.children().at(root + "/www/html").size(), 2u);
    fs::remove_all(temp.path / "www/html");
    pane.reload();
    ASSERT_TRUE(settled());
    // A folder that is gone leaves the expanded set without an error for the pane, and its parent
    // stays expanded.
    EXPECT_FALSE(pane.expanded().count(root + "/www/html"));
    EXPECT_TRUE(pane.expanded().count(root + "/www"));
    EXPECT_FALSE(pane.error());

    const int version = pane.version();
    pane.setSortKey(pane.sortKey());
    // Setting the same key again still counts as one change of version.
    EXPECT_EQ(pane.version(), version + 1);
    pane.setShowHidden(true);
    // No wait is needed here: the entries already listed are arranged again, now "www" and ".env".
    EXPECT_EQ(pane.items().size(), 2u);
}

TEST_F(FilePaneModelTest, ARenameIsRequestedOnceWhenTheFolderIsListed)
{
    go(root);
    const std::string made = root + "/nuova cartella";
    pane.pendingRename = made;
    pane.reload();
    ASSERT_TRUE(settled());
    // The folder is not there yet, so the request stays pending through this reload instead of
    // being dropped.
    EXPECT_EQ(pane.renameToken(), 0);
    fs::create_directories(made);
    pane.reload();
    ASSERT_TRUE(settled());
    EXPECT_EQ(pane.renameToken(), 1);
    EXPECT_EQ(pane.renameTarget(), made);
    pane.reload();
    ASSERT_TRUE(settled());
    // The request was used up by the reload that found the folder; a further one must not start
    // the rename again.
    EXPECT_EQ(pane.renameToken(), 1);
}

// Names with a line feed or a reordering mark are written out in the outline, never drawn; a
// rename starts from the name itself.
TEST_F(FilePaneModelTest, NamesWithControlCharactersAreShownWrittenOut)
{
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {{"two\nlines", "two<U+000A>lines"},
                          {"tab\there", "tab<U+0009>here"},
                          {"txt.\u202Eexe", "txt.<U+202E>exe"},
                          {"plain", "plain"}};
    for (const auto &c : cases)
        std::ofstream(temp.path / c.name) << "x";
    go(root);
    FilePaneItemModel outline(pane, "local");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        // Rows are looked up by the real path, not by the text shown.
        const QModelIndex index = outline.indexOf(root + "/" + c.name);
        ASSERT_TRUE(index.isValid());
        EXPECT_EQ(index.data(Qt::DisplayRole).toString().toStdString(), c.shown);
        EXPECT_EQ(index.data(Qt::ToolTipRole).toString().toStdString(), c.shown);
        // An editor that started from the shown text would write "<U+000A>" into the file's name.
        EXPECT_EQ(index.data(Qt::EditRole).toString().toStdString(), c.name);
    }
}

TEST_F(FilePaneModelTest, FailedLoadsKeepWhatWasShown)
{
    FilePaneModel first{FileSide::local, std::make_shared<LocalFiles>(), false};
    first.navigate(root + "/missing", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.error().has_value(); }, 30000));
    // With nothing shown before, the pane takes the path that failed. Below, a pane that already
    // has a listing keeps its path and items instead.
    EXPECT_EQ(first.path(), root + "/missing");

    std::ofstream(temp.path / "kept") << "x";
    go(root);
    pane.navigate(root + "/missing", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane.error().has_value(); }, 30000));
    EXPECT_EQ(pane.path(), root);
    EXPECT_EQ(pane.items().size(), 1u);
    // The shown folder again while an error is shown loads it again.
    pane.navigate(root, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pane.error().has_value(); }, 30000));

    // A start at a folder that does not exist opens the home folder.
    FilePaneModel started{FileSide::local, std::make_shared<LocalFiles>(), false};
    started.start(root + "/missing");
    // The path is checked too, because a pane that is not loading may not have reached a folder
    // yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !started.path().empty() && !started.isLoading(); }, 30000));
    EXPECT_EQ(started.path(), LocalFiles().home().value());
}

} // namespace
} // namespace pelmar::app
