// The cloud sync status row: its text by the first rule that applies, its colour, spinner and
// button, relative dates in Italian, and the row on the General page following the controller.
#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/settings/cloud_sync_status.h"
#include "app/settings/settings_pages.h"
#include "app/settings/settings_pages_model.h"
#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace std::chrono;
using namespace std::chrono_literals;

// A controller whose state the test sets, counting the syncs asked of it.
struct StateSync : SyncController {
    // As built, sync is available but off, with nothing pending, so a test sets just the fields it
    // is about. Writing a field tells nobody: the test must call onStateChanged() itself for the
    // row to follow.
    bool available = true, running = false, starting = false, syncing = false, merge = false;
    std::optional<system_clock::time_point> last;
    std::optional<std::string> reason, error;
    int syncs = 0;
    // Records a damaged library file left unread, and guards taken away elsewhere.
    std::size_t unread = 0, guards = 0;
    // Count the clicks that reach the controller. The two opposite choices, releasing the records
    // and accepting the guards, are not overridden here and so leave no count.
    int restores = 0, kept = 0;
    std::size_t unreadRecords() const override { return unread; }
    void restoreUnreadRecords() override { ++restores; }
    std::size_t heldGuards() const override { return guards; }
    void keepHeldGuards() override { ++kept; }
    bool isRunning() const override { return running; }
    bool isStarting() const override { return starting; }
    bool hasPendingMerge() const override { return merge; }
    // Starting and stopping do nothing, so turning the setting on or off does not change
    // `running`; the test has to set it alongside.
    void start() override {}
    void stop() override {}
    void localChanged() override {}
    bool isAvailable() const override { return available; }
    bool isSyncing() const override { return syncing; }
    std::optional<system_clock::time_point> lastSync() const override { return last; }
    std::optional<std::string> unavailableReason() const override { return reason; }
    std::optional<std::string> lastError() const override { return error; }
    void syncNow() override { ++syncs; }
};

// Expected texts are in Italian, so the default locale is set for the test. That default belongs
// to the whole process: the one found when the fixture is built is kept and put back, or later
// tests would run in Italian.
struct ItalianLocale : ::testing::Test {
    QLocale before;
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy)); }
    void TearDown() override { QLocale::setDefault(before); }
};

using SyncStatusRules = ItalianLocale;

TEST_F(SyncStatusRules, FirstRuleWinsWithColourSpinnerAndButton)
{
    // The same instant is used to set the last sync and to compute the face, so the distance
    // between the two is exactly the one written in the case.
    const auto now = system_clock::now();
    struct Case {
        const char *what;
        std::function<void(StateSync &)> set;
        QString text;
        bool error, spinner, button, enabled;
    };
    const QString notAvailable = "Non disponibile in questa build: manca la capacità cloud nella firma dell'app.";
    // Several cases set two fields that ask for different texts, which fixes the order of the
    // rules: unavailable wins over an error, an error over a pending merge, and a pending merge
    // over syncing. In that last one the spinner and the button still follow the sync, and only
    // the text comes from the merge.
    const std::vector<Case> cases = {
        {"not available beats an error, drawn red",
         [](StateSync &s) { s.available = false; s.error = "Rete assente"; }, notAvailable, true, false, false, false},
        {"an error beats a pending merge", [](StateSync &s) { s.error = "Quota piena"; s.merge = true; }, "Quota piena",
         true, false, false, false},
        {"the reason as it stands",
         [](StateSync &s) { s.reason = "Nessun account cloud su questo computer."; },
         "Nessun account cloud su questo computer.", false, false, false, false},
        {"a pending merge next to the spinner", [](StateSync &s) { s.merge = true; s.syncing = true; s.running = true; },
         "Scegli cosa unire nella finestra «Unisci con il cloud».", false, true, true, false},
        {"starting: spinner, no button", [](StateSync &s) { s.starting = true; }, "Sincronizzazione…", false, true,
         false, false},
        {"running and syncing: the button disabled",
         [](StateSync &s) { s.running = true; s.syncing = true; }, "Sincronizzazione…", false, true, true, false},
        {"synchronised yesterday", [now](StateSync &s) { s.running = true; s.last = now - 26h; }, "Aggiornato ieri",
         false, false, true, true},
        {"running, never synchronised", [](StateSync &s) { s.running = true; }, "In attesa del cloud", false, false,
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new controller for each case, so that no field set by one carries over to the next.
        StateSync sync;
        c.set(sync);
        const CloudSyncStatusFace face = cloudSyncStatusFace(sync, now);
        EXPECT_EQ(face.text, c.text);
        EXPECT_EQ(face.isError, c.error);
        EXPECT_EQ(face.showsSpinner, c.spinner);
        EXPECT_EQ(face.showsButton, c.button);
        // With no button in the face, whether it would be enabled has no meaning, so that column
        // of the table is ignored.
        if (c.button) {
            EXPECT_EQ(face.buttonEnabled, c.enabled);
        }
    }
}

TEST_F(SyncStatusRules, RelativeDatesUseWholeUnitNamesAndNamedDays)
{
    const auto now = system_clock::now();
    // The odd 5 seconds are dropped: 2 minutes and 5 seconds read as 2 minutes. One hour takes the
    // singular, 25 hours become the named day instead of a count, and a time ahead of now changes
    // from "fa" to "tra".
    EXPECT_EQ(relativeDateText(now - 2min - 5s, now), "2 minuti fa");
    EXPECT_EQ(relativeDateText(now - 1h, now), "1 ora fa");
    EXPECT_EQ(relativeDateText(now - 25h, now), "ieri");
    EXPECT_EQ(relativeDateText(now + 3h, now), "tra 3 ore");
}

// Adds an app whose sync controller is the fake one. The function given to the app makes it when
// setUpSync() asks for it, so `sync` is null until then. The app owns the controller, and `sync`
// is a plain pointer to it, valid as long as the app keeps it.
struct SyncRowFixture : ItalianLocale {
    QTemporaryDir home;
    StateSync *sync = nullptr;
    std::unique_ptr<AppModel> app;
    void SetUp() override
    {
        // Overriding SetUp() replaces the base's, so it must be called here for the Italian locale
        // to be set. TearDown() is inherited and restores it.
        ItalianLocale::SetUp();
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()), [this](AppModel &) {
                                             auto controller = std::make_unique<StateSync>();
                                             // Taken before the return, which hands ownership over
                                             // and leaves the local pointer empty.
                                             sync = controller.get();
                                             return controller;
                                         });
    }
};

TEST_F(SyncRowFixture, GeneralPageShowsTheRowWhileOnOrUnavailableAndFollowsTheController)
{
    SettingsPagesModel pages(*app);
    {
        // No controller: no row at all.
        std::unique_ptr<QWidget> page(SettingsPages::build(QStringLiteral("general"), pages, nullptr));
        auto *row = page->findChild<CloudSyncStatus *>();
        ASSERT_NE(row, nullptr);
        // The row exists even without a controller and is merely hidden. The page is never shown
        // in this test, so isVisible() would be false in any case; isHidden() tells what the row
        // itself was set to.
        EXPECT_TRUE(row->isHidden());
    }
    app->setUpSync();
    ASSERT_NE(sync, nullptr);
    // Built anew, since the first page was made when there was no controller to follow.
    std::unique_ptr<QWidget> page(SettingsPages::build(QStringLiteral("general"), pages, nullptr));
    auto *row = page->findChild<CloudSyncStatus *>();
    auto *text = page->findChild<QLabel *>(QStringLiteral("settings.syncStatus"));
    auto *button = page->findChild<QPushButton *>(QStringLiteral("settings.syncNow"));
    ASSERT_TRUE(row && text && button);
    EXPECT_TRUE(row->isHidden()); // available and off

    pages.set("iCloudSync", true);
    // The setting brings the row into sight, while this flag makes its text that of a running
    // sync. No last sync is set, hence "In attesa del cloud".
    sync->running = true;
    sync->onStateChanged();
    // Lets a refresh that was queued reach the row before it is read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(row->isHidden());
    EXPECT_EQ(text->text(), "In attesa del cloud");
    EXPECT_FALSE(button->isHidden());
    // click() does nothing on a disabled button, so this is asserted first: otherwise a missing
    // sync would not say why.
    ASSERT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(sync->syncs, 1);

    // While a sync runs the button stays in place but disabled, so a second one cannot be asked
    // for.
    sync->syncing = true;
    sync->onStateChanged();
    QCoreApplication::processEvents();
    EXPECT_EQ(text->text(), "Sincronizzazione…");
    EXPECT_FALSE(button->isEnabled());

    // Off again but unavailable: the reason stays in sight.
    sync->syncing = false;
    // The fields change before the setting is written, so a refresh set off by either finds the
    // final state.
    sync->running = false;
    sync->available = false;
    pages.set("iCloudSync", false);
    sync->onStateChanged();
    QCoreApplication::processEvents();
    EXPECT_FALSE(row->isHidden());
    EXPECT_TRUE(text->text().startsWith("Non disponibile"));
    EXPECT_TRUE(button->isHidden());
}

// The row offers the user's choices while sync holds something for them: records a damaged
// library file left unread, guards taken away elsewhere; each button reaches the controller.
TEST_F(SyncRowFixture, TheRowOffersTheChoicesOfWhatSyncHoldsForTheUser)
{
    SettingsPagesModel pages(*app);
    app->setUpSync();
    ASSERT_NE(sync, nullptr);
    pages.set("iCloudSync", true);
    sync->running = true;
    std::unique_ptr<QWidget> page(SettingsPages::build(QStringLiteral("general"), pages, nullptr));
    // Two pairs of opposite choices: restore or release the unread records, accept or keep the
    // guards. A pair is shown when its own count is above zero.
    auto *restore = page->findChild<QPushButton *>(QStringLiteral("settings.syncRestoreUnread"));
    auto *release = page->findChild<QPushButton *>(QStringLiteral("settings.syncReleaseUnread"));
    auto *accept = page->findChild<QPushButton *>(QStringLiteral("settings.syncAcceptGuards"));
    auto *keep = page->findChild<QPushButton *>(QStringLiteral("settings.syncKeepGuards"));
    ASSERT_TRUE(restore && release && accept && keep);
    sync->onStateChanged();
    QCoreApplication::processEvents();
    // isVisibleTo() asks whether the button would show if the page did, which also takes in a
    // hidden parent between the two. The page itself is never shown here.
    EXPECT_FALSE(restore->isVisibleTo(page.get()));
    EXPECT_FALSE(keep->isVisibleTo(page.get()));

    sync->unread = 3;
    sync->guards = 1;
    sync->onStateChanged();
    QCoreApplication::processEvents();
    EXPECT_TRUE(restore->isVisibleTo(page.get()) && release->isVisibleTo(page.get()));
    EXPECT_TRUE(accept->isVisibleTo(page.get()) && keep->isVisibleTo(page.get()));
    // One button of each pair is clicked, and the separate counters show that neither click
    // reached the other's action.
    restore->click();
    keep->click();
    EXPECT_EQ(sync->restores, 1);
    EXPECT_EQ(sync->kept, 1);

    // Taking records back reads the store: only while sync runs.
    sync->running = false;
    sync->onStateChanged();
    QCoreApplication::processEvents();
    EXPECT_FALSE(restore->isEnabled());
}

} // namespace
