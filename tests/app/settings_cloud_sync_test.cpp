// Cloud sync in the desktop program: the General settings choosing a folder store with real
// clicks while the status row follows the real controller, and two homes whose libraries meet
// through one folder on the road a user's edits take (change notice, scan, send, watch, fetch).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/settings/settings_pages.h"
#include "app/settings/settings_pages_model.h"
#include "app/kit/app_model.h"
#include "app/sync/cloud_sync_controller.h"
#include "core/secrets/in_memory_secret_store.h"
#include "sync/store/webdav_transport.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// One computer: its own home with library, settings, ledger, device identity and icons.
struct Home {
    // Members are initialised in the order declared, and root reads dir, so dir must come first.
    // Destruction runs the other way: app goes while its folder is still on disk.
    QTemporaryDir dir;
    std::filesystem::path root = dir.path().toStdString();
    // Shared with the app's keychain, so a test can look up what the program really stored.
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<AppModel> app;

    Home()
    {
        app = std::make_unique<AppModel>(
            AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"}, Keychain(secrets),
            [this](AppModel &model) -> std::unique_ptr<SyncController> {
                // The factory reads root through this, so a Home must not be copied or moved once
                // built. The ledger, device identity, cache and icons all sit under that root,
                // which keeps two homes in one process apart.
                return std::make_unique<CloudSyncController>(
                    model, CloudSyncController::Places{root / "cloud-sync.json", root, root / "cache", root / "Icons"});
            });
        app->setUpSync();
    }
    // The destructor's body runs before any member is destroyed, so the shutdown can finish while
    // the app and its folder still exist.
    ~Home() { (void)app->shutDown().waitForFinished(); }
};

QString statusText(QWidget *page)
{
    // Looked up on each call, so a wait that repeats it reads the current text. The page must
    // contain the label: there is no null check.
    return page->findChild<QLabel *>(QStringLiteral("settings.syncStatus"))->text();
}

TEST(CloudSyncSettings, ChoosingAFolderStoreStartsSyncAndTheStatusRowFollows)
{
    // Set before the page is built, so that whatever it formats by the default locale is Italian
    // whatever the machine uses.
    QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
    Home home;
    QTemporaryDir cloud;
    // Declared after home and before page, so it is destroyed in between: the page goes first,
    // then this model, then the app it refers to.
    SettingsPagesModel pages(*home.app);
    std::unique_ptr<QWidget> page(SettingsPages::build(QStringLiteral("general"), pages, nullptr));
    page->resize(900, 900);
    page->show();

    QCheckBox *toggle = nullptr;
    for (auto *box : page->findChildren<QCheckBox *>())
        if (box->text() == QStringLiteral("Sincronizza con il cloud"))
            toggle = box;
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->isEnabled());
    // A check box reacts only on its indicator and text, while a layout may stretch it far wider.
    // A click in the middle could miss, so this one lands 8 pixels from the left edge.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
    // Turning sync on without a place to keep the data starts no exchange; the status row asks for
    // a place instead.
    PELMAR_WAIT_UNTIL(statusText(page.get()) == "Scegli nelle impostazioni dove tenere i dati sincronizzati.", 5000);

    auto *kind = page->findChild<QComboBox *>(QStringLiteral("settings.syncLocation"));
    ASSERT_NE(kind, nullptr);
    kind->setFocus();
    // One step down reaches "folder", and two reach "webdav" in the next test. The stored data is
    // checked, not the visible text, so a changed order shows up at once.
    QTest::keyClick(kind, Qt::Key_Down);
    ASSERT_EQ(kind->currentData().toString(), QStringLiteral("folder"));
    auto *choose = page->findChild<QPushButton *>(QStringLiteral("settings.syncChooseFolder"));
    ASSERT_TRUE(choose && choose->isVisible());
    // The click below opens a modal dialog and does not return until it closes. The answer
    // therefore has to be queued beforehand, and the dialog's own event loop runs it.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(cloud.path());
        // accept() is protected in QFileDialog, so it is called by name through the meta-object
        // system.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::mouseClick(choose, Qt::LeftButton);
    // The dialog has closed by the time the click returns, so the chosen path can be checked
    // without waiting.
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("settings.syncFolder"))->text(), cloud.path());

    PELMAR_WAIT_UNTIL(statusText(page.get()).startsWith(QStringLiteral("Aggiornato")), 20000);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(cloud.path().toStdString()) / "account.json"));
    auto *now = page->findChild<QPushButton *>(QStringLiteral("settings.syncNow"));
    ASSERT_TRUE(now && now->isVisible());
    QTest::mouseClick(now, Qt::LeftButton);
    // The text already says "Aggiornato" from the first exchange and would satisfy the wait alone,
    // so the button must be enabled as well.
    PELMAR_WAIT_UNTIL(statusText(page.get()).startsWith(QStringLiteral("Aggiornato")) && now->isEnabled(), 20000);
}

TEST(CloudSyncSettings, AWebDavServerKeepsItsPasswordInTheKeyringOnly)
{
    Home home;
    SettingsPagesModel pages(*home.app);
    std::unique_ptr<QWidget> page(SettingsPages::build(QStringLiteral("general"), pages, nullptr));
    page->show();
    auto *kind = page->findChild<QComboBox *>(QStringLiteral("settings.syncLocation"));
    kind->setFocus();
    QTest::keyClick(kind, Qt::Key_Down);
    QTest::keyClick(kind, Qt::Key_Down);
    ASSERT_EQ(kind->currentData().toString(), QStringLiteral("webdav"));
    auto *url = page->findChild<QLineEdit *>(QStringLiteral("settings.syncURL"));
    auto *user = page->findChild<QLineEdit *>(QStringLiteral("settings.syncUser"));
    auto *password = page->findChild<QLineEdit *>(QStringLiteral("settings.syncPassword"));
    auto *use = page->findChild<QPushButton *>(QStringLiteral("settings.syncUseServer"));
    auto *problem = page->findChild<QLabel *>(QStringLiteral("settings.syncLocationProblem"));
    ASSERT_TRUE(url && user && password && use && problem);

    QTest::keyClicks(url, QStringLiteral("ftp://cloud.example.org/dav/"));
    QTest::mouseClick(use, Qt::LeftButton);
    EXPECT_FALSE(problem->isHidden()) << "an address that is not http(s) is refused";
    // A refused address must leave no trace in the settings, not merely show the problem label.
    EXPECT_FALSE(home.app->settings().isStored(CloudSyncKeys::url));

    // keyClicks() adds to what the field holds, so the refused address is cleared first.
    url->clear();
    QTest::keyClicks(url, QStringLiteral("https://cloud.example.org/remote.php/dav/files/anna/Pelmar/"));
    QTest::keyClicks(user, QStringLiteral("anna"));
    QTest::keyClicks(password, QStringLiteral("parola-segreta-7"));
    QTest::mouseClick(use, Qt::LeftButton);
    EXPECT_TRUE(problem->isHidden()) << problem->text().toStdString();
    // The field is emptied once the password has been stored, so the page does not go on holding
    // it.
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_EQ(home.app->settings().text(CloudSyncKeys::user), "anna");
    // The keyring entry is named from the address and user together. Both must match what was
    // typed, character for character, or the lookup finds nothing.
    const auto account = webDavSecretAccount("https://cloud.example.org/remote.php/dav/files/anna/Pelmar/", "anna");
    EXPECT_EQ(home.secrets->find(account).value(), std::optional<std::string>("parola-segreta-7"));
    // The raw file is searched rather than one key, so the password is caught under whatever name
    // it might have been written.
    EXPECT_EQ(test::fileContent(home.root / "settings.json").find("parola-segreta-7"), std::string::npos);
}

// The switch is set last. With location and folder already stored, sync finds its place at the
// moment it is turned on.
void useFolder(Home &home, const QString &folder)
{
    (void)home.app->settings().set(CloudSyncKeys::location, "folder");
    (void)home.app->settings().set(CloudSyncKeys::folder, folder.toStdString());
    (void)home.app->settings().set("iCloudSync", true);
}

// Empty while the connection has not arrived. An empty optional never equals a name, so waits can
// compare the result directly with "Magazzino".
std::optional<std::string> nameIn(const Home &home, const Uuid &id)
{
    const auto profile = home.app->library().connection(id);
    return profile ? std::optional(profile->name) : std::nullopt;
}

// A folder named before it was made: turning sync on makes it, open to the user alone.
TEST(CloudSyncSettings, AFolderNotMadeYetIsMadeOwnerOnlyWhenSyncIsTurnedOn)
{
    QTemporaryDir cloud;
    Home home;
    // Only the parent folder exists at this point; "Pelmar" is left for the program to create.
    const std::filesystem::path folder = std::filesystem::path(cloud.path().toStdString()) / "Pelmar";
    useFolder(home, QString::fromStdString(folder.string()));
    PELMAR_WAIT_UNTIL(home.app->cloudSync()->isRunning() && std::filesystem::exists(folder / "account.json"), 20000);
    EXPECT_FALSE(home.app->cloudSync()->unavailableReason()) << *home.app->cloudSync()->unavailableReason();
    // The mask keeps the nine read, write and execute bits, which must be exactly 0700: a single
    // bit for group or others fails the comparison.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(CloudSyncTwoHomes, AConnectionMadeOnOneAppearsOnTheOtherAndEditsConverge)
{
    QTemporaryDir cloud;
    Home first, second;
    useFolder(first, cloud.path());
    PELMAR_WAIT_UNTIL(first.app->cloudSync()->isRunning(), 10000);
    // The second computer joins once the first one's data is in the folder.
    auto &firstSync = static_cast<CloudSyncController *>(first.app->cloudSync())->sync();
    // contains() has to come first because at() throws for a missing key. An entry alone is not
    // enough: its systemFields must be filled too before the second home joins.
    PELMAR_WAIT_UNTIL(firstSync.ledger().entries().contains("preferences.global") &&
                          firstSync.ledger().entries().at("preferences.global").systemFields,
                      20000);
    useFolder(second, cloud.path());
    PELMAR_WAIT_UNTIL(second.app->cloudSync()->isRunning(), 10000);

    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Magazzino";
    profile.host = "db.magazzino.example";
    profile.username = "app";
    first.app->library().saveConnection(profile);
    // Nothing calls syncNow() up to here, so saving on one side must be enough to carry the
    // connection to the other.
    PELMAR_WAIT_UNTIL(nameIn(second, profile.id) == "Magazzino", 30000);
    // And back with no one asking: the first computer, which made the store's zone after its
    // first fetch, hears of the second one's change through its watcher.
    ConnectionProfile back = profile;
    // A new id makes this a second connection. With the copied one, saving would overwrite
    // "Magazzino".
    back.id = Uuid::random();
    back.name = "Cassa";
    second.app->library().saveConnection(back);
    PELMAR_WAIT_UNTIL(nameIn(first, back.id) == "Cassa", 30000);

    // Both edit it at once; both end with the same library.
    ConnectionProfile onFirst = *first.app->library().connection(profile.id);
    // Each edit starts from that home's own copy, so both change the same shared version and truly
    // conflict.
    ConnectionProfile onSecond = *second.app->library().connection(profile.id);
    onFirst.name = "Magazzino (primo)";
    onSecond.name = "Magazzino (secondo)";
    first.app->library().saveConnection(onFirst);
    second.app->library().saveConnection(onSecond);
    // Each side asks for an exchange, as "Sincronizza ora" does, until both show the same.
    const auto settled = [&] {
        // Equal names alone could be a passing state with a change still queued. Both sides must
        // also be idle with nothing left to send, and the first must have completed an exchange.
        return !first.app->cloudSync()->isSyncing() && !second.app->cloudSync()->isSyncing() &&
               first.app->cloudSync()->lastSync() && nameIn(first, profile.id) == nameIn(second, profile.id) &&
               static_cast<CloudSyncController *>(first.app->cloudSync())->sync().engine()->state().pendingRecordZoneChanges().empty() &&
               static_cast<CloudSyncController *>(second.app->cloudSync())->sync().engine()->state().pendingRecordZoneChanges().empty();
    };
    // One side's upload may need a further exchange on the other, so the two take turns for up to
    // six rounds and stop early once settled. Running out of rounds is not a failure in itself;
    // the wait after the loop decides.
    for (int round = 0; round < 6 && !settled(); ++round)
        for (Home *side : {&first, &second}) {
            side->app->cloudSync()->syncNow();
            (void)QTest::qWaitFor([&] { return !side->app->cloudSync()->isSyncing(); }, 10000);
        }
    PELMAR_WAIT_UNTIL(settled(), 20000);
    const auto name = nameIn(first, profile.id);
    // Which edit wins is left open. What counts is that both homes hold the same one and that it
    // is one of the two names written.
    EXPECT_TRUE(name == "Magazzino (primo)" || name == "Magazzino (secondo)") << name.value_or("");
    EXPECT_FALSE(first.app->cloudSync()->lastError());
    EXPECT_FALSE(second.app->cloudSync()->lastError());
}

} // namespace
