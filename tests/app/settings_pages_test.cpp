// The settings pages: their rules over the real settings store and secret store, the window's
// controls writing their keys at once, and the mail test, also asked just before quitting.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "tests/support/busy_thread_pool.h"
#include "tests/support/freed_memory_poison.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"

#include "app/settings/settings_pages_model.h"
#include "app/kit/app_model.h"
#include "app/shell/settings_router.h"
#include "app/shell/settings_window.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// A secret store whose writes are refused, as a locked keyring refuses them.
struct RefusingStore : InMemorySecretStore {
    // Only adding is refused. Reading is inherited from the empty in-memory store, so a load still
    // completes and the failure shows up at the save.
    Result<void, KeychainError> add(const std::string &, const std::string &, std::string_view) override
    {
        return unexpected(KeychainError{-1, "portachiavi bloccato"});
    }
};

// Gives a test an app over its own temporary folder. A test may call make() again to swap the
// secret store: the files on disk stay, while the secrets are those of the new store. The new app
// is built before the assignment destroys the old one, and a pages model built on the old app must
// be gone by then.
struct SettingsFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    void make(std::shared_ptr<SecretStore> store = std::make_shared<InMemorySecretStore>())
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::move(store)));
    }
    void SetUp() override { make(); }
};

TEST_F(SettingsFixture, SafetyAndMailRules)
{
    SettingsPagesModel pages(*app);
    // In an empty folder the defaults apply, and they raise no warning: the production lock is on,
    // so its authentication switch can be used.
    EXPECT_FALSE(pages.showsSafetyWarning());
    EXPECT_TRUE(pages.unlockNeedsAuthenticationEnabled());
    // With the lock off there is nothing to unlock, so the authentication switch is disabled as
    // well as the warning shown.
    pages.set("lockProductionWrites", false);
    EXPECT_TRUE(pages.showsSafetyWarning());
    EXPECT_FALSE(pages.unlockNeedsAuthenticationEnabled());
    pages.set("lockProductionWrites", true);
    pages.set("unlockNeedsAuthentication", true); // never part of the warning
    EXPECT_FALSE(pages.showsSafetyWarning());
    // One protection switched off is enough for the warning, even with the production lock back
    // on.
    pages.set("confirmDangerousStatements", false);
    EXPECT_TRUE(pages.showsSafetyWarning());

    // The port follows the security only from its default.
    const struct {
        QString security;
        long long portBefore;
        long long portAfter;
    } steps[] = {{"startTLS", 465, 587}, {"none", 587, 25}, {"tls", 25, 465}, {"startTLS", 2525, 2525}};
    // The order of the steps matters, since each starts from the security the one before it left.
    // After the first, startTLS is set and 587 is its default, so "none" moves the port to 25;
    // from there "tls" moves it to 465. In the last step 2525 is not the default of "tls", so the
    // port stays 2525.
    for (const auto &step : steps) {
        pages.setInteger("mailPort", step.portBefore);
        pages.setMailSecurity(step.security);
        EXPECT_EQ(app->settings().integer("mailPort"), step.portAfter) << step.security.toStdString();
    }
    pages.setMailSecurity("none");
    EXPECT_TRUE(pages.mailFooterIsWarning());
    // The sentence needs a user name, no encryption and a server elsewhere. Changing the host to
    // the loopback address is enough to remove it.
    pages.setText("mailUsername", "alert");
    pages.setText("mailHost", "smtp.esempio.it");
    EXPECT_TRUE(pages.mailServerFooter().contains("solo verso un server su questo computer"));
    pages.setText("mailHost", "127.0.0.1");
    EXPECT_FALSE(pages.mailServerFooter().contains("solo verso un server su questo computer"));
    // The untouched interval reads as one minute, in the singular. 45 is less than a minute, so it
    // is written in seconds. The space closing the expected text makes sure the whole unit word
    // matches.
    EXPECT_TRUE(pages.monitorFooter().startsWith("Ogni 1 minuto "));
    pages.setInteger("monitorInterval", 45);
    EXPECT_TRUE(pages.monitorFooter().startsWith("Ogni 45 secondi "));
}

TEST_F(SettingsFixture, MailPasswordIsKeptInTheSecretStoreAndARefusalIsShown)
{
    {
        // This block ends the first pages model before make() replaces the app it was built on.
        SettingsPagesModel pages(*app);
        pages.loadMailPassword();
        // The load ends later, and an empty password alone cannot tell "not read yet" from "none
        // stored". Waiting here also keeps the load from finishing after the edit below.
        ASSERT_TRUE(QTest::qWaitFor([&] { return pages.mailPasswordLoaded(); }, 5000));
        EXPECT_TRUE(pages.mailPassword().isEmpty());
        pages.setMailPassword("posta-segreta");
        pages.saveMailPassword();
        // The save also ends later, so the wait polls the keychain itself rather than the page.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return app->keychain().read(KeychainItem::mailPassword()).has_value(); }, 5000));
        EXPECT_EQ(app->keychain().read(KeychainItem::mailPassword()), "posta-segreta");
        EXPECT_TRUE(pages.mailPasswordProblem().isEmpty());
    }
    // The same files with a new, empty store that refuses additions: the load succeeds and the
    // save must report the refusal.
    make(std::make_shared<RefusingStore>());
    SettingsPagesModel pages(*app);
    pages.loadMailPassword();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.mailPasswordLoaded(); }, 5000));
    pages.setMailPassword("nuova");
    pages.saveMailPassword();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pages.mailPasswordProblem().isEmpty(); }, 5000));
    EXPECT_TRUE(pages.mailPasswordProblem().startsWith("Password non salvata"));
}

TEST_F(SettingsFixture, ClearingTheHistoryKeepsSavedQueriesAndReportsALockedFile)
{
    SettingsPagesModel pages(*app);
    // The test writes through the app's own store, and later reads the outcome there too.
    auto store = app->queryLibrary();
    HistoryRecording run;
    run.statement = "SELECT 1";
    run.connectionID = Uuid::random();
    // One run in the history and one saved query with the same statement: the clear must tell them
    // apart and take the run alone.
    ASSERT_TRUE(store->record(run));
    ASSERT_TRUE(store->save(SavedQuery{Uuid::random(), std::nullopt, "uno", "SELECT 1", std::nullopt, std::nullopt,
                                       std::nullopt, Timestamp::now(), Timestamp::now()}));

    // Another program holds the file's write lock past the busy timeout: the clear says it failed.
    const std::filesystem::path file = std::filesystem::path(home.path().toStdString()) / "queries.sqlite";
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything, so this second
    // connection blocks the clear while leaving the data as it was.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    pages.clearHistory();
    // The call returns with the clear still under way. The wait below must be longer than the
    // store's busy timeout, because the failure is known only once that has run out.
    EXPECT_TRUE(pages.clearHistoryRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pages.clearHistoryRunning(); }, 15000));
    EXPECT_TRUE(pages.clearHistoryProblem().contains("non è stata svuotata"))
        << pages.clearHistoryProblem().toStdString();
    // The lock has to go before the second attempt, or that would fail too. The run still being in
    // the history shows that the failed clear removed nothing.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(store->searchHistory(std::nullopt, "", -1).value().size(), 1u);

    pages.clearHistory();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pages.clearHistoryRunning(); }, 15000));
    // A clear that succeeds also takes away the message left by the failed one.
    EXPECT_TRUE(pages.clearHistoryProblem().isEmpty());
    EXPECT_TRUE(store->searchHistory(std::nullopt, "", -1).value().empty());
    EXPECT_EQ(store->savedQueries().value().size(), 1u);
}

TEST_F(SettingsFixture, WindowControlsWriteTheirKeys)
{
    SettingsRouter router;
    // Set before the window is built, so that it opens on the page whose controls are looked up
    // below.
    router.setTab("safety");
    SettingsWindow window(router, app.get());
    window.show();
    // isVisible() is false for any widget whose window is not shown, so without this wait the
    // check that the warning is hidden would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *lock = window.findChild<QCheckBox *>("settings.lockProductionWrites");
    auto *unlock = window.findChild<QCheckBox *>("settings.unlockNeedsAuthentication");
    auto *warning = window.findChild<QLabel *>("settings.safetyWarning");
    ASSERT_TRUE(lock && unlock && warning);
    EXPECT_TRUE(lock->isChecked());
    EXPECT_FALSE(warning->isVisible());
    lock->click();
    // Checked with no event turn after the click: the key is written, and the other switch
    // disabled, before click() returns. The warning is read after one turn.
    EXPECT_EQ(app->settings().boolean("lockProductionWrites"), false);
    EXPECT_FALSE(unlock->isEnabled());
    QCoreApplication::processEvents();
    EXPECT_TRUE(warning->isVisible());
    // A change made elsewhere shows at once.
    ASSERT_TRUE(app->settings().set("lockProductionWrites", true).hasValue());
    // This change comes from the store, not from a click, so the check box has to be told of it;
    // the wait allows for that to take some event turns.
    PELMAR_WAIT_UNTIL(lock->isChecked(), 5000);

    router.setTab("general");
    auto *pageSize = window.findChild<QComboBox *>("settings.pageSize");
    ASSERT_NE(pageSize, nullptr);
    EXPECT_EQ(pageSize->currentText(), "300");
    // 777 is not among the choices, so the box must show no selection rather than keep 300, which
    // would misstate what is stored.
    ASSERT_TRUE(app->settings().set("pageSize", 777).hasValue());
    PELMAR_WAIT_UNTIL(pageSize->currentIndex() == -1, 5000); // another stored value marks no option
}

} // namespace

namespace {

TEST_F(SettingsFixture, TheMailTestGoesThroughTheRealSink)
{
    // The test needs a running mail server, named by the environment, that leaves the messages it
    // receives as files under SMTP_OUTDIR.
    PELMAR_REQUIRE_ENV("SMTP_PORT");
    PELMAR_REQUIRE_ENV("SMTP_OUTDIR");
    SettingsPagesModel pages(*app);
    EXPECT_FALSE(pages.mailTestEnabled()); // no server, no recipients
    EXPECT_EQ(pages.mailTestReason(), "Scrivi il server SMTP e i destinatari.");
    // The process id marks this run's mail, so a message left in the folder by another run is not
    // taken for it.
    const std::string to = "ops-" + std::to_string(::getpid()) + "@esempio.it";
    pages.setText("mailHost", QString::fromStdString(test::env("SMTP_HOST")));
    pages.setInteger("mailPort", std::stoll(test::env("SMTP_PORT")));
    pages.setMailSecurity("none");
    pages.setText("mailTo", QString::fromStdString(to));
    pages.setText("mailFrom", "pelmar@esempio.it");
    ASSERT_TRUE(pages.mailTestEnabled());
    pages.sendMailTest();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pages.mailTestRunning(); }, 40000));
    EXPECT_FALSE(pages.mailTestFailed()) << pages.mailTestResult().toStdString();
    bool delivered = false;
    // The name of the delivered file is not known, so the whole folder is searched for the
    // recipient's address.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(test::env("SMTP_OUTDIR"))) {
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        // The |= keeps a match already found when later files do not contain the address.
        delivered |= text.find(to) != std::string::npos;
    }
    EXPECT_TRUE(delivered);
    // A refused server shows its text in red.
    pages.setInteger("mailPort", 1);
    pages.sendMailTest();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pages.mailTestRunning(); }, 40000));
    EXPECT_TRUE(pages.mailTestFailed());
    EXPECT_FALSE(pages.mailTestResult().isEmpty());
}

// The mail test is sent off the GUI thread. Asked just before the application quits (the pool
// still busy, so that nothing of it has run yet), the send must not reach a monitor that has gone:
// it belongs to the mail alerts, which wait for it when they go, and the mail arrives.
TEST_F(SettingsFixture, AMailTestAskedJustBeforeQuittingEndsWithTheMonitor)
{
    PELMAR_REQUIRE_ENV("SMTP_PORT");
    PELMAR_REQUIRE_ENV("SMTP_OUTDIR");
    // Held by pointer so that the test can destroy it at a chosen moment, ahead of the app it
    // refers to.
    auto pages = std::make_unique<SettingsPagesModel>(*app);
    const std::string to = "quit-" + std::to_string(::getpid()) + "@esempio.it";
    pages->setText("mailHost", QString::fromStdString(test::env("SMTP_HOST")));
    pages->setInteger("mailPort", std::stoll(test::env("SMTP_PORT")));
    pages->setMailSecurity("none");
    pages->setText("mailTo", QString::fromStdString(to));
    pages->setText("mailFrom", "pelmar@esempio.it");
    ASSERT_TRUE(pages->mailTestEnabled());
    // Declared outside the block, so it stays in force while the model and the app are destroyed
    // and until the pool has finished.
    test::FreedMemoryPoison poison;
    {
        test::BusyThreadPool busy;
        ASSERT_TRUE(busy.isBusy());
        pages->sendMailTest();
        EXPECT_TRUE(pages->mailTestRunning());
        // Both go while the send is still pending, in the order of a real quit: first the model,
        // which refers to the app, then the app.
        pages.reset();
        app.reset();
    }
    // Waits for whatever is left in the shared pool, so that the folder is read after the work has
    // ended.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30'000));
    bool delivered = false;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(test::env("SMTP_OUTDIR"))) {
        std::ifstream file(entry.path());
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        delivered |= text.find(to) != std::string::npos;
    }
    EXPECT_TRUE(delivered) << "the mail asked before quitting was sent";
}

} // namespace
