// The folder synchronisation: the plan's texts, and the sheet of a file browser whose server side
// is the real sftp-server: "Simula" lists exactly the planner's plan, "Sincronizza" makes the two
// trees equal, and a plan that deletes is shown and asked about first.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>

#include "app/files/file_browser_view.h"
#include "app/files/sync_sheet.h"
#include "core/base/unicode.h"
#include "core/process/process_runner.h"
#include "core/settings/settings_store.h"
#include "tests/app/file_browser_fixture.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using filetest::writeFile;

// Checks the folder synchronisation at two levels. The text tests need no widgets: step() builds
// single plan entries, and the wording made from them and from SyncSettings is compared literally.
// The sheet tests share a fixture that fills two small trees, opens a FileBrowserView on them and
// drives the sheet by its buttons. Each run goes from the command to the computed plan, then to
// the queue, and only after the view has settled are the trees compared on disk.
SyncAction step(SyncAction::Kind kind, std::int64_t size = 0, SyncAction::Reason reason = SyncAction::Reason::missing)
{
    return SyncAction{kind, "a/b.txt", size, reason};
}

TEST(SyncPlanTextTest, TheDescriptionPutsTheSettingsIntoWords)
{
    // Only the direction is set, so the other sentences show the defaults: newer files at the
    // destination stay, and .DS_Store and .git are excluded.
    SyncSettings toComputer;
    toComputer.direction = "toMac";
    EXPECT_EQ(SyncPlanText::description(toComputer, false, "/srv/www/sito", "/Volumes/Dati/sito-locale"),
              "La cartella «sito-locale» del computer viene aggiornata con la cartella «sito» del server. I file più "
              "recenti nella destinazione restano. Non viene eliminato nulla. Esclusi: .DS_Store, .git.");
    // A default SyncSettings works both ways. Passing true for deletion changes nothing here,
    // because a two-way run deletes nothing; skipMatching = false drops the sentence on
    // exclusions.
    SyncSettings both;
    both.priority = "mac";
    both.recentOnly = true;
    both.skipMatching = false;
    EXPECT_EQ(SyncPlanText::description(both, true, "/srv/www/sito", "/Volumes/Dati/sito-locale"),
              "La cartella «sito» del server e la cartella «sito-locale» del computer diventano uguali nei due sensi: "
              "ciò che manca da una parte viene copiato, e se un file è diverso vince quello del computer. Non viene "
              "eliminato nulla. Solo i file modificati negli ultimi 7 giorni.");
    // An exclusion list of blanks and commas yields no names, so its sentence disappears although
    // skipMatching is untouched. The folder names come from the last path component:
    // "/home/ada/sito/" gives «sito», while "/" stands for itself.
    SyncSettings toServer;
    toServer.direction = "toServer";
    toServer.skipNewer = false;
    toServer.excluded = " , ,, ";
    toServer.recentOnly = true;
    toServer.recentDays = -3;
    EXPECT_EQ(SyncPlanText::description(toServer, true, "/", "/home/ada/sito/"),
              "La cartella «/» del server viene aggiornata con la cartella «sito» del computer. I file diversi vengono "
              "sostituiti. I file che non ci sono nella sorgente vengono eliminati (sul computer nel Cestino, sul "
              "server per sempre). Solo i file modificati negli ultimi -3 giorni.");
    // Unrecognised words fall back instead of failing: the direction to two-way, the priority to
    // the most recent file.
    SyncSettings unknown;
    unknown.direction = "sideways";
    unknown.priority = "loudest";
    EXPECT_FALSE(unknown.isOneWay());
    EXPECT_TRUE(SyncPlanText::description(unknown, true, "/a", "/b").contains("vince il più recente"));
}

TEST(SyncPlanTextTest, TheSummaryCountsAndTheReasonsNameTheirSide)
{
    using K = SyncAction::Kind;
    // Sizes are added per direction: 0 + 2000 bytes give one "2 kB" for both downloads.
    EXPECT_EQ(SyncPlanText::summary({step(K::download, 0), step(K::download, 2000)}), "2 da scaricare (2 kB)");
    // Folders to create are counted together whichever side they are on, and deletions carry no
    // size.
    EXPECT_EQ(SyncPlanText::summary({step(K::makeLocalFolder), step(K::makeRemoteFolder), step(K::deleteRemote)}),
              "2 cartelle da creare · 1 da eliminare");
    // The parts keep a fixed order, uploads, downloads, folders, and 1500 bytes round up to "2
    // kB". The text for zero bytes is taken from byteCountText, so its wording is not fixed here.
    EXPECT_EQ(SyncPlanText::summary({step(K::upload, 1500), step(K::download, 0), step(K::makeLocalFolder)}),
              QString("1 da caricare (2 kB) · 1 da scaricare (%1) · 1 cartella da creare")
                  .arg(QString::fromStdString(byteCountText(0))));
    // A missing file is described by the side that lacks it, an extra one by the side that has it;
    // the other two reasons name no side.
    EXPECT_EQ(SyncPlanText::reason(step(K::upload)), "manca sul server");
    EXPECT_EQ(SyncPlanText::reason(step(K::deleteLocal, 0, SyncAction::Reason::extra)), "solo sul computer");
    EXPECT_EQ(SyncPlanText::reason(step(K::download, 0, SyncAction::Reason::newer)), "più recente");
    EXPECT_EQ(SyncPlanText::reason(step(K::download, 0, SyncAction::Reason::differs)), "diverso");
}

// Member order matters: both paths and the settings file are built from temp, so temp must stay
// first. The view comes last and is therefore destroyed before the settings and the folder.
struct SyncSheetTest : ::testing::Test {
    test::TemporaryFolder temp;
    fs::path server = temp.path / "server";
    fs::path computer = temp.path / "computer";
    SettingsStore settings{temp.path / "settings.json"};
    SSHHostProfile host;
    std::unique_ptr<FileBrowserView> view;

    void SetUp() override
    {
        // Apart from .git, no file exists on both sides, so a two-way run has to copy in both
        // directions and has no conflict to settle.
        writeFile(server / "index.html", "<h1>server</h1>");
        writeFile(server / "css/site.css", "body{}");
        writeFile(server / ".git/HEAD", "ref");
        writeFile(computer / "notes.txt", "dal computer");
        writeFile(computer / "img/logo.svg", "<svg/>");
        // The id is part of the settings keys below, so it must be set before them, and the keys
        // are written before the view is built.
        host.id = Uuid::random();
        host.name = "prova";
        (void)settings.set("files." + host.id.text() + ".remote", Json(server.string()));
        (void)settings.set("files." + host.id.text() + ".local", Json(computer.string()));
        view = std::make_unique<FileBrowserView>(settings, host, std::nullopt,
                                                 filetest::pipesServices(temp.path / "previews"));
        view->resize(1000, 640);
        view->show();
        ASSERT_TRUE(filetest::settled(view->model()));
    }

    // Waits for the sheet to exist and be visible. EXPECT is used because gtest's ASSERT macros
    // cannot return a value; after a timeout the result may be null, which callers check.
    SyncSheet *openSheet()
    {
        view->model().perform(FileCommand::sync);
        SyncSheet *sheet = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (sheet = view->findChild<SyncSheet *>()) && sheet->isVisible(); }));
        return sheet;
    }

    // findChild matches both the type and the object name and gives null if either differs, so
    // renaming a widget means changing its string here.
    template <typename T>
    static T *child(QWidget *sheet, const char *name)
    {
        return sheet->findChild<T *>(QLatin1String(name));
    }

    // Empty only when names and contents agree outside .git. Errors from diff are appended and a
    // failed launch returns "no diff", so neither can pass for equality.
    std::string differences()
    {
        auto output = ProcessRunner::run("/usr/bin/diff", {"-r", "-x", ".git", server.string(), computer.string()});
        EXPECT_TRUE(output);
        return output ? output->stdoutBytes + output->stderrBytes : "no diff";
    }
};

TEST_F(SyncSheetTest, SimulaListsThePlannersPlanAndSincronizzaMakesTheFoldersEqual)
{
    SyncSheet *sheet = openSheet();
    ASSERT_TRUE(sheet);
    // Both arrows lit mean two-way, the mode in which the option to delete extras stays hidden.
    EXPECT_TRUE(child<QToolButton>(sheet, "syncSheet.toComputer")->property("lit").toBool());
    EXPECT_TRUE(child<QToolButton>(sheet, "syncSheet.toServer")->property("lit").toBool());
    EXPECT_FALSE(child<QCheckBox>(sheet, "syncSheet.deleteExtras")->isVisible());
    EXPECT_TRUE(child<QCheckBox>(sheet, "syncSheet.skipMatching")->isChecked());

    QTest::mouseClick(child<QPushButton>(sheet, "syncSheet.simulate"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->model().actions().has_value(); }, 30000));
    auto *plan = child<QTreeWidget>(sheet, "syncSheet.plan");
    ASSERT_TRUE(QTest::qWaitFor([&] { return plan->isVisible(); }));

    // What the planner makes of the same two walks.
    auto client = view->model().remoteFiles().client();
    ASSERT_TRUE(client);
    // These names and the plan arguments below repeat the sheet's defaults; if a default changes,
    // they must change with it or the two plans differ.
    const std::vector<std::string> excluded{".DS_Store", ".git"};
    auto remote = SFTPSync::remoteFiles(*client.value(), server.string(), excluded);
    auto local = SFTPSync::localFiles(computer.string(), excluded);
    ASSERT_TRUE(remote && local);
    const auto expected = SFTPSync::plan(remote.value(), local.value(), SyncDirection::both, SyncPriority::newest, true,
                                         false, SyncComparison::dateAndSize, std::nullopt);
    // Must be an ASSERT: the loop indexes expected by row number and would run past its end if the
    // tree had more rows.
    ASSERT_EQ(plan->topLevelItemCount(), int(expected.size()));
    for (int row = 0; row < plan->topLevelItemCount(); ++row) {
        EXPECT_EQ(plan->topLevelItem(row)->data(0, Qt::UserRole).toString().toStdString(), expected[std::size_t(row)].id());
        EXPECT_EQ(plan->topLevelItem(row)->checkState(0), Qt::Checked);
    }
    EXPECT_EQ(child<QLabel>(sheet, "syncSheet.summary")->text(), SyncPlanText::summary(expected));

    // One row unticked: the button counts; ticked again, it runs the whole plan.
    plan->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    auto *run = child<QPushButton>(sheet, "syncSheet.run");
    // The number appears only for a partial selection; with every row ticked the button returns to
    // the bare word.
    EXPECT_EQ(run->text(), QString("Sincronizza %1").arg(expected.size() - 1));
    plan->topLevelItem(0)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(run->text(), "Sincronizza");
    QTest::mouseClick(run, Qt::LeftButton);
    // Waits until the sheet is no longer a child of the view, not merely hidden. From here on
    // sheet, plan and run must not be used.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->findChild<SyncSheet *>(); }, 10000));
    ASSERT_TRUE(filetest::settled(view->model()));
    // The whole plan enters the queue as one item, however many rows it has.
    EXPECT_EQ(view->model().queue()->items().size(), 1u);
    EXPECT_EQ(differences(), "");
    // differences() skips .git, so the exclusion needs its own check.
    EXPECT_FALSE(fs::exists(computer / ".git")) << "excluded names stay where they are";
}

TEST_F(SyncSheetTest, APlanThatDeletesIsShownAndAskedAboutFirst)
{
    SyncSheet *sheet = openSheet();
    ASSERT_TRUE(sheet);
    // Server to computer only, deleting the computer's extras.
    QTest::mouseClick(child<QToolButton>(sheet, "syncSheet.toServer"), Qt::LeftButton);
    // With both arrows lit, switching off the one to the server leaves server to computer, and the
    // setting is stored at once.
    EXPECT_EQ(settings.text("files.sync.direction"), "toMac");
    QTest::mouseClick(child<QToolButton>(sheet, "syncSheet.toComputer"), Qt::LeftButton);
    EXPECT_EQ(settings.text("files.sync.direction"), "toMac") << "the last lit arrow stays lit";
    auto *deleteExtras = child<QCheckBox>(sheet, "syncSheet.deleteExtras");
    ASSERT_TRUE(QTest::qWaitFor([&] { return deleteExtras->isVisible(); }));
    // The space key toggles the focused box wherever its indicator lies, whereas mouseClick aims
    // at the widget's centre.
    deleteExtras->setFocus();
    QTest::keyClick(deleteExtras, Qt::Key_Space);
    EXPECT_TRUE(child<QLabel>(sheet, "syncSheet.description")->text().contains("vengono eliminati"));

    QTest::mouseClick(child<QPushButton>(sheet, "syncSheet.sync"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->model().actions().has_value(); }, 30000));
    // With deletions in the plan, the first button only computes and shows it; the separate run
    // button has to follow.
    EXPECT_TRUE(view->model().queue()->items().empty()) << "nothing is queued before the review";
    EXPECT_TRUE(child<QLabel>(sheet, "syncSheet.summary")->text().contains("da eliminare"));

    // The question first: "Annulla" queues nothing; confirmed, the computer's folder becomes the server's.
    auto answer = [&](const char *title) {
        // Scheduled before the click, so that it can still run if the click blocks in the
        // question's own event loop. title is captured by value because the parameter ends with
        // the call.
        QTimer::singleShot(0, [&, title] {
            ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->findChild<QMessageBox *>("syncSheet.deleteQuestion"); }));
            for (QAbstractButton *button : sheet->findChild<QMessageBox *>("syncSheet.deleteQuestion")->buttons())
                if (button->text() == title)
                    button->click();
        });
        QTest::mouseClick(child<QPushButton>(sheet, "syncSheet.run"), Qt::LeftButton);
    };
    // Cancelling must leave the sheet and its plan in place, since the next answer presses the
    // same run button again.
    answer("Annulla");
    EXPECT_TRUE(view->model().queue()->items().empty());
    answer("Sincronizza ed elimina");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->findChild<SyncSheet *>(); }, 10000));
    ASSERT_TRUE(filetest::settled(view->model()));
    EXPECT_EQ(differences(), "");
}

TEST_F(SyncSheetTest, IdenticalFoldersQueueNothing)
{
    fs::remove_all(computer);
    fs::copy(server, computer, fs::copy_options::recursive);
    // The copies get new modification times; without carrying over the originals, a comparison by
    // date and size could find differences in identical files.
    for (const auto &entry : fs::recursive_directory_iterator(server))
        fs::last_write_time(computer / fs::relative(entry.path(), server), fs::last_write_time(entry.path()));
    // The view listed the old computer folder during SetUp, so it has to read the replaced one
    // before the sheet opens.
    view->model().local().reload();
    ASSERT_TRUE(filetest::settled(view->model()));
    SyncSheet *sheet = openSheet();
    ASSERT_TRUE(sheet);
    QTest::mouseClick(child<QPushButton>(sheet, "syncSheet.sync"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->model().actions().has_value(); }, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return child<QLabel>(sheet, "syncSheet.equal")->isVisible(); }));
    EXPECT_FALSE(child<QPushButton>(sheet, "syncSheet.run")->isEnabled());
    // The sheet keeps this height even with no rows to list, and it exceeds the 640 given to the
    // view.
    EXPECT_EQ(sheet->height(), 720);
    EXPECT_TRUE(view->model().queue()->items().empty());
    QTest::mouseClick(child<QPushButton>(sheet, "syncSheet.cancel"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->findChild<SyncSheet *>(); }));
}

} // namespace
} // namespace pelmar::app
