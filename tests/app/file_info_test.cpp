// The inspector of the file browser: the octal field's rules and what counts as a change, as
// model code; then the panel offscreen applying 0644 to a file and 0755 to a folder's contents.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/files/file_browser_view.h"
#include "app/files/file_info_model.h"
#include "app/files/file_info_panel.h"
#include "app/files/file_pane_item_model.h"
#include "tests/app/file_browser_fixture.h"
#include "core/settings/settings_store.h"
#include "ssh/files/remote_files.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;

// Checks the octal parser and formatter directly, then drives a whole browser view over a
// temporary tree whose files have known modes. The fixture writes the tree and the settings before
// it builds the view, so the first listing already holds both entries. The panel test selects a
// row, types a mode, clicks a button, waits until the model has stopped applying and reads the
// modes back from disk. Its steps build on each other: the last one expects the mode that the
// first one applied.
TEST(FileInfoModelTest, OctalTextsThatSetTheMode)
{
    struct Case {
        const char *text;
        std::optional<std::uint32_t> value;
    };
    // Three or four octal digits pass, with an optional sign, up to 07777. The sign counts: "-000"
    // is 0, while "-644" is negative and gives no value. "10000" is one above the limit, "0800"
    // has a digit that is not octal, and a leading space is not skipped.
    for (const auto &c : {Case{"644", 0644}, Case{"0755", 0755}, Case{"7777", 07777}, Case{"+644", 0644},
                          Case{"-000", 0}, Case{"-644", std::nullopt}, Case{"64", std::nullopt},
                          Case{"10000", std::nullopt}, Case{"0800", std::nullopt}, Case{"", std::nullopt},
                          Case{"rwx", std::nullopt}, Case{"+", std::nullopt}, Case{" 644", std::nullopt}}) {
        EXPECT_EQ(FileInfoModel::parseOctal(c.text), c.value) << c.text;
    }
    // The text is filled up to four digits, so 0644 keeps its leading zero and 02775 shows its
    // special bits as the 2.
    EXPECT_EQ(FileInfoModel::octalText(0644), "0644");
    EXPECT_EQ(FileInfoModel::octalText(02775), "2775");
}

// Members are destroyed in reverse order, so the view goes first, while the settings and the
// folder it was built on still exist.
struct FileInfoPanelTest : ::testing::Test {
    test::TemporaryFolder temp;
    fs::path computer = temp.path / "computer";
    // The settings file lies beside "computer", not in it, so it does not add to the two entries
    // that SetUp waits for.
    SettingsStore settings{temp.path / "settings.json"};
    std::unique_ptr<FileBrowserView> view;

    void SetUp() override
    {
        fs::create_directories(computer / "tree/sub");
        std::ofstream(computer / "file.txt") << "f";
        std::ofstream(computer / "tree/plain") << "p";
        std::ofstream(computer / "tree/sub/tool") << "t";
        // Set explicitly so that the umask has no say. Only "tool" gets an execute bit, the
        // difference that the folder test depends on.
        fs::permissions(computer / "file.txt", fs::perms(0600));
        fs::permissions(computer / "tree/plain", fs::perms(0600));
        fs::permissions(computer / "tree/sub/tool", fs::perms(0700));
        SSHHostProfile host;
        // The pane folders are stored under this id, so it has to be set before the keys are made.
        host.id = Uuid::random();
        (void)settings.set("files." + host.id.text() + ".remote", Json(temp.path.string()));
        (void)settings.set("files." + host.id.text() + ".local", Json(computer.string()));
        (void)settings.set("files.infoShown", Json(true));
        FileBrowserModel::Services services = filetest::pipesServices(temp.path / "previews");
        view = std::make_unique<FileBrowserView>(settings, host, std::nullopt, services);
        view->resize(1100, 700);
        view->show();
        // The window's activation gives the focus back to the server pane first.
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        // The two entries are "file.txt" and "tree"; select() can find their rows only once this
        // listing is in. A failed assertion in SetUp keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->model().local().raw().size() == 2u; }, 30000));
    }
    void select(const std::string &name)
    {
        auto *tree = view->findChild<QTreeView *>("files.local.outline");
        auto *model = static_cast<FilePaneItemModel *>(tree->model());
        tree->setFocus();
        // Replaces the earlier selection with the whole row, so the inspector has a single item to
        // show.
        tree->selectionModel()->setCurrentIndex(model->indexOf((computer / name).string()),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->model().activate(FileSide::local, false);
    }
    // Gives null when no child has this name and type. The tests use the result unchecked, so a
    // renamed widget has to be renamed here too.
    template <typename T> T *find(const char *name) { return view->findChild<T *>(QLatin1String(name)); }
};

TEST_F(FileInfoPanelTest, AppliesAModeToAFileAndToAFoldersContents)
{
    auto &info = view->info().model();
    EXPECT_TRUE(info.isEmpty());
    select("file.txt");
    ASSERT_FALSE(info.isEmpty());
    EXPECT_EQ(find<QLineEdit>("files.info.octal")->text(), "0600");
    // The field still equals the mode on disk, so there is nothing to apply.
    EXPECT_FALSE(find<QPushButton>("files.info.apply")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("files.info.owner")->isEnabled());

    auto *octal = find<QLineEdit>("files.info.octal");
    // Typing then replaces the old text; without it the new digits would be added to "0600".
    octal->selectAll();
    QTest::keyClicks(octal, "0644");
    // The number in the name is the bit's value: 0644 has the 4 for others, which 0600 lacked.
    EXPECT_TRUE(find<QCheckBox>("files.info.bit.4")->isChecked());
    EXPECT_TRUE(info.hasChanges());
    // A disabled button ignores clicks, and the wait below would then end at once with nothing
    // applied.
    ASSERT_TRUE(find<QPushButton>("files.info.apply")->isEnabled());
    ASSERT_TRUE(find<QPushButton>("files.info.apply")->isVisible());
    QTest::mouseClick(find<QPushButton>("files.info.apply"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !info.isApplying(); }, 30000));
    ASSERT_FALSE(info.error()) << info.error()->toStdString();
    EXPECT_EQ(fs::status(computer / "file.txt").permissions(), fs::perms(0644));
    // The inspector still shows this computer's file: the apply kept the pane active.
    EXPECT_EQ(view->model().active(), FileSide::local);

    select("tree");
    ASSERT_TRUE(find<QPushButton>("files.info.applyInside")->isVisible());
    octal->selectAll();
    QTest::keyClicks(octal, "0755");
    QTest::mouseClick(find<QPushButton>("files.info.applyInside"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !info.isApplying(); }, 30000));
    EXPECT_FALSE(info.error());
    EXPECT_EQ(fs::status(computer / "tree").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(computer / "tree/sub").permissions(), fs::perms(0755));
    // Files get execute bits only if they had one: "plain" was 0600, so 0755 becomes 0644, while
    // "tool" was 0700 and takes the full 0755. Folders take it whole.
    EXPECT_EQ(fs::status(computer / "tree/plain").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(computer / "tree/sub/tool").permissions(), fs::perms(0755));

    // A matrix cell rewrites the octal field; a change of selection starts the edits again.
    QTest::mouseClick(find<QCheckBox>("files.info.bit.2"), Qt::LeftButton);
    // The click adds the write bit for others: 0755 plus 2 is 0757. This edit is never applied,
    // and the next selection drops it.
    EXPECT_EQ(octal->text(), "0757");
    select("file.txt");
    // The pane reads its folder again after each apply: the file shows its new mode once that
    // listing is in (on a busy machine after the selection).
    EXPECT_TRUE(QTest::qWaitFor([&] { return octal->text() == "0644"; }, 10000)) << octal->text().toStdString();
    EXPECT_FALSE(info.hasChanges());
}

} // namespace
} // namespace pelmar::app
