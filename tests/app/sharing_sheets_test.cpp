// Sharing between two users through the real sheets, offscreen: two homes, two application models
// and their library windows, one share location (a folder, and the WebDAV server of the test
// services). The sharer opens "Condividi" from a connection's menu, chooses the cloud and its
// location in the sheet, creates the invitation and copies it; the other user hands the link to
// the program, accepts it, sees the database in "Condivisi con te", gets the sharer's change with
// "Aggiorna", leaves, and loses it when the sharer stops sharing. A record changed on the way is
// refused and said; a share file with passwords is sealed and opens only with its passphrase.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/library/library_window.h"
#include "app/sharing/import_share_sheet.h"
#include "app/sharing/share_sheet.h"
#include "app/sharing/shares_model.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "core/paths/app_paths.h"
#include "core/secrets/in_memory_secret_store.h"
#include "sync/shares/sealed_share_file.h"
#include "sync/store/webdav_transport.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

// Upper limit in milliseconds for the waits that are given it. A wait ends as soon as its
// condition holds, so only a failing one lasts the full 20 seconds.
constexpr int patience = 20000;

// One user: a home, a keyring, the program's model and its library window.
struct User {
    // Members are destroyed in reverse order, so the home folder outlives the model and the window
    // that use it, and `events` outlives the window connected to it.
    QTemporaryDir home;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<AppModel> app;
    AppEvents events;
    std::unique_ptr<LibraryWindow> window;

    // The model comes first because the window is built on a reference to it. Nothing else here
    // works before start() has run, since the lookups go through `window`.
    void start()
    {
        const fs::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(secrets));
        window = std::make_unique<LibraryWindow>(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
        window->resize(1100, 760);
        window->show();
    }
    // Undoes start() backwards: the window goes while its model still exists, then the share work
    // is ended, then the model is released. `app` is checked because TearDown also runs when SetUp
    // failed before starting the users.
    void stop()
    {
        window.reset();
        if (app)
            app->shares().end();
        app.reset();
    }

    // Finds a widget by object name, but only one the user could see. Hidden widgets with the same
    // name are passed over, so nullptr means "not on screen", and the tests use it to check that
    // something has disappeared.
    template <typename T> T *child(const QString &name) const
    {
        for (T *found : window->findChildren<T *>(name))
            if (found->isVisible())
                return found;
        return nullptr;
    }
    // The outcome of the wait is dropped because the pointer already tells it: nullptr after
    // `patience` means the widget never became visible.
    template <typename T> T *waitFor(const QString &name) const
    {
        T *found = nullptr;
        (void)QTest::qWaitFor([&] { return (found = child<T>(name)) != nullptr; }, patience);
        return found;
    }
    // Waits until the sharing model has no work under way. The tests call it after saving a
    // changed connection, so that the change has been written to the share location before the
    // other user refreshes or a file is read.
    bool idle() const
    {
        return QTest::qWaitFor([&] { return !app->shares().isWorking(); }, patience);
    }

    // Picks the sidebar row by its text, since its position depends on the other rows. The click
    // is sent to the viewport, which is the widget that receives an item view's mouse events.
    void showAllDatabases()
    {
        auto *sidebar = window->findChild<QListView *>(QStringLiteral("library.sidebar"));
        for (int row = sidebar->model()->rowCount() - 1; row >= 0; --row)
            if (sidebar->model()->index(row, 0).data().toString() == "Tutti") {
                QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {},
                                  sidebar->visualRect(sidebar->model()->index(row, 0)).center());
                return;
            }
    }

    // The connection's menu in the list, and its entry `entry` chosen.
    void chooseInConnectionMenu(const QString &name, const QString &entry)
    {
        // The table is looked up as a visible widget, so the section with all databases and the
        // list view both have to be showing first.
        showAllDatabases();
        // Triggered only when the list is not already the current view, so that a checked action
        // is never triggered again.
        if (auto *list = window->findChild<QAction *>(QStringLiteral("library.viewList")); list && !list->isChecked())
            list->trigger();
        auto *table = waitFor<QTableView>(QStringLiteral("library.connectionTable"));
        ASSERT_NE(table, nullptr);
        int row = -1;
        for (int i = 0; i < table->model()->rowCount(); ++i)
            if (table->model()->index(i, 0).data().toString() == name)
                row = i;
        ASSERT_GE(row, 0);
        bool chosen = false;
        // Set before the menu is asked for, because the menu can hold sendEvent below until it
        // closes. The choice must therefore be made from inside that wait: the timer fires there,
        // finds the open popup and picks the entry. `chosen` is captured by reference and checked
        // as soon as sendEvent returns.
        QTimer::singleShot(0, [&] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                for (QAction *action : menu->actions())
                    if (action->text() == entry && action->isEnabled()) {
                        chosen = true;
                        // The menu is closed before the action runs, so that a sheet opened by the
                        // action does not come up beneath a popup that still holds the input.
                        menu->close();
                        action->trigger();
                        return;
                    }
                // With no matching entry the menu still has to be closed, or the test would hang
                // in it.
                menu->close();
            }
        });
        // Positions are relative to the viewport, as visualRect gives them; the context menu event
        // needs the same point in screen coordinates too. The row is clicked first so that it is
        // selected when the menu opens.
        const QPoint at = table->visualRect(table->model()->index(row, 0)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
        QApplication::sendEvent(table->viewport(), &event);
        // A failed ASSERT leaves only this helper, not the test. Callers notice because the sheet
        // they wait for then never appears.
        ASSERT_TRUE(chosen) << entry.toStdString() << " was not in the menu, or not enabled";
    }

    QString labelText(const QString &name) const
    {
        // An empty result covers both a label that is hidden or absent and one without text, so
        // the tests read it as "nothing is said".
        auto *label = child<QLabel>(name);
        return label ? label->text() : QString();
    }
    std::vector<QString> receivedAddresses() const
    {
        // Collects the address labels of the visible rows in the strip of received shares. A label
        // counts as an address when it contains a dot: "db.interno" is taken, "Ordini" is not.
        // Test data must keep to that, or the counts of 1 expected below no longer hold. Without a
        // visible strip the result is empty.
        std::vector<QString> out;
        if (auto *strip = child<QWidget>(QStringLiteral("library.receivedShares")))
            for (QWidget *row : strip->findChildren<QWidget *>(QStringLiteral("receivedShares.row")))
                if (row->isVisible())
                    for (QLabel *label : row->findChildren<QLabel *>())
                        if (label->text().contains(QLatin1Char('.')))
                            out.push_back(label->text());
        return out;
    }
};

void typeInto(QLineEdit *field, const QString &text)
{
    // Types key by key instead of calling setText, so the field reacts as it does to a user.
    // Selecting everything first makes the text replace an earlier entry, which the repeated
    // passphrase attempts rely on.
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
}

void click(QAbstractButton *button)
{
    ASSERT_NE(button, nullptr);
    // A click on a disabled button would be ignored without a word, and the failure would show up
    // only in some later wait.
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
}

// Answers the next file dialog that opens by typing `path` into it and pressing Return.
void answerFileDialog(const QString &path)
{
    // Has to be called before the click that opens the dialog, because that click may not return
    // until the dialog is closed. The timer looks for a visible file dialog every 20 ms, up to
    // 1000 times, so for about 20 seconds. If none comes it gives up silently, and the caller's
    // own wait reports the failure.
    auto *poll = new QTimer;
    poll->setInterval(20);
    // The counter is shared because the lambda holds its captures as constants: it can change what
    // the pointer points to, but not a plain captured int.
    auto tries = std::make_shared<int>(1000);
    QObject::connect(poll, &QTimer::timeout, [poll, path, tries] {
        QFileDialog *dialog = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *candidate = qobject_cast<QFileDialog *>(widget); candidate && candidate->isVisible())
                dialog = candidate;
        if (!dialog && --*tries > 0)
            return;
        // Stopped before the dialog is answered, so that events processed while typing cannot make
        // the timer answer a second time.
        poll->stop();
        poll->deleteLater();
        if (!dialog)
            return;
        // "fileNameEdit" is the object name inside Qt's own file dialog; a native dialog would
        // have no such child.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
    poll->start();
}

ConnectionProfile orders()
{
    // Each call makes a new id, so a test keeps the returned profile to refer to the same database
    // later. savesPassword only marks that a password exists: a test that needs one puts it in the
    // user's secrets itself.
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Ordini";
    profile.host = "db.interno";
    profile.port = 5432;
    profile.username = "anna";
    profile.database = "ordini";
    profile.savesPassword = true;
    return profile;
}

// Where a test's shares are kept. `name` ends up in the test's name, so it may hold only letters,
// digits and underscores.
struct Place {
    const char *name;
    bool webdav;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; otherwise
// it would print the bytes of the struct.
void PrintTo(const Place &place, std::ostream *out)
{
    *out << place.name;
}

// Alice shares and Bob receives. They have separate homes, keyrings and models, so whatever Bob
// learns must come through the link and the share location.
class SharingSheets : public ::testing::TestWithParam<Place> {
protected:
    User alice, bob;
    test::TemporaryFolder folder;
    QString davURL, davUser, davPassword;

    void SetUp() override
    {
        // Each WebDAV run makes its own uniquely named folder on the server, so it cannot meet
        // shares left by another run. The address is joined as root.url + name + "/", so DAV_URL
        // has to end with a slash.
        if (GetParam().webdav) {
            PELMAR_REQUIRE_ENV("DAV_URL");
            WebDavSettings root{test::env("DAV_URL"), test::env("DAV_USER"), test::env("PASSWORD"), {}};
            auto top = WebDavTransport::create(root);
            ASSERT_TRUE(top) << errorMessage(top.error());
            const std::string name = test::uniqueName("shares");
            ASSERT_TRUE(top.value()->makeFolder(name));
            davURL = QString::fromStdString(root.url + name + "/");
            davUser = QString::fromStdString(root.user);
            davPassword = QString::fromStdString(root.password);
        }
        alice.start();
        bob.start();
    }
    void TearDown() override
    {
        bob.stop();
        alice.stop();
    }

    ShareSheet *openShareSheet(const QString &name)
    {
        // Returns nullptr when the entry could not be chosen or the sheet did not appear, so every
        // caller checks the result before using it.
        alice.chooseInConnectionMenu(name, "Condividi");
        return alice.waitFor<ShareSheet>(QStringLiteral("share.sheet"));
    }

    // The share location chosen in the sheet's own form, as the sharer does the first time.
    void chooseLocation(ShareSheet *sheet)
    {
        auto *kind = sheet->findChild<QComboBox *>(QStringLiteral("settings.shareLocation"));
        ASSERT_NE(kind, nullptr);
        ASSERT_TRUE(kind->isVisible());
        const int index = kind->findData(GetParam().webdav ? "webdav" : "folder");
        // setCurrentIndex does not emit activated, the signal Qt reserves for a choice made by the
        // user, so it is emitted by hand. The entry is found by its data and not by its visible
        // text.
        kind->setCurrentIndex(index);
        emit kind->activated(index);
        if (GetParam().webdav) {
            typeInto(sheet->findChild<QLineEdit *>(QStringLiteral("settings.shareURL")), davURL);
            typeInto(sheet->findChild<QLineEdit *>(QStringLiteral("settings.shareUser")), davUser);
            typeInto(sheet->findChild<QLineEdit *>(QStringLiteral("settings.sharePassword")), davPassword);
            click(sheet->findChild<QPushButton *>(QStringLiteral("settings.shareUseServer")));
        } else {
            // The answer is prepared before the click, since the button opens the dialog that it
            // must fill in.
            answerFileDialog(QString::fromStdString(folder.path.string()));
            click(sheet->findChild<QPushButton *>(QStringLiteral("settings.shareChooseFolder")));
        }
    }

    // Cloud, location, "Crea l'invito": the link the sheet shows once the share is made.
    QString invite(ShareSheet *sheet, bool chooseTheLocation)
    {
        // Goes through the sheet up to a copied link. Pass true for `chooseTheLocation` while the
        // sharer has no location yet. The checks are EXPECT because a function that returns a
        // value cannot use ASSERT.
        QTest::mouseClick(sheet->findChild<QWidget *>(QStringLiteral("share.cardCloud")), Qt::LeftButton);
        if (chooseTheLocation)
            chooseLocation(sheet);
        auto *invite = sheet->findChild<QPushButton *>(QStringLiteral("share.invite"));
        // The button is there from the start but becomes visible only when the sheet has a
        // location to share to, which may take a while on a server.
        EXPECT_TRUE(QTest::qWaitFor([&] { return invite->isVisible(); }, patience));
        click(invite);
        auto *link = sheet->findChild<QLineEdit *>(QStringLiteral("share.link"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return link->isVisible() && !link->text().isEmpty(); }, patience))
            << sheet->findChild<QLabel *>(QStringLiteral("share.problem"))->text().toStdString();
        click(sheet->findChild<QPushButton *>(QStringLiteral("share.copy")));
        // Taken from the clipboard and not from the field, so the copy button is tested on the
        // way.
        return QApplication::clipboard()->text();
    }

    // The link handed to the other user's program (as the desktop's scheme handler does), accepted.
    void acceptOnBob(const QString &link)
    {
        emit bob.events.incomingLink(link);
        auto *sheet = bob.waitFor<QDialog>(QStringLiteral("acceptShare.sheet"));
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->findChild<QLineEdit *>(QStringLiteral("acceptShare.link"))->text(), link);
        // Only the start is compared; what follows "da" is left open.
        EXPECT_TRUE(bob.labelText(QStringLiteral("acceptShare.summary")).startsWith("«Ordini», da "));
        auto *password = sheet->findChild<QLineEdit *>(QStringLiteral("acceptShare.password"));
        // A folder needs no credentials, while for a WebDAV location the receiver is asked for the
        // server's password.
        EXPECT_EQ(password->isVisible(), GetParam().webdav);
        if (GetParam().webdav)
            typeInto(password, davPassword);
        click(sheet->findChild<QPushButton *>(QStringLiteral("acceptShare.accept")));
        // The sheet closing is the sign of success. If it stays open, its problem label gives the
        // reason in the failure message.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !bob.child<QDialog>(QStringLiteral("acceptShare.sheet")); }, patience))
            << bob.labelText(QStringLiteral("acceptShare.problem")).toStdString();
    }
};

TEST_P(SharingSheets, ShareAcceptSeeTheChangeLeaveAndStop)
{
    ConnectionProfile shared = orders();
    alice.app->library().saveConnection(shared);
    (void)alice.secrets->add(KeychainItem::connectionPassword(shared.id).account(), "p", "segreta");

    ShareSheet *sheet = openShareSheet("Ordini");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("share.title"))->text(), "Condividi «Ordini»");
    const QString link = invite(sheet, true);
    EXPECT_TRUE(link.startsWith("pelmar://share/accept?")) << link.toStdString();
    // The sharer's stored password must not appear in the link.
    EXPECT_EQ(link.indexOf("segreta"), -1);
    EXPECT_TRUE(alice.child<QWidget>(QStringLiteral("share.alreadyShared")));

    // "Invia per e-mail" hands the desktop a mail that carries the link.
    // The desktop's mail program stands in as the journeys' file manager does for folders.
    journeys::FileManager mail;
    // Sends mailto addresses to the `open` slot of `mail`, so no real mail program starts. The
    // handler is removed right after the click because `mail` is a local object.
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &mail, "open");
    click(sheet->findChild<QPushButton *>(QStringLiteral("share.mail")));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    EXPECT_EQ(mail.shown.scheme(), "mailto");
    // The body is fetched still encoded and decoded exactly once. An escape that belongs to the
    // link itself, such as %3D, travels as %253D and comes back as %3D, so the link can be found
    // unchanged.
    EXPECT_TRUE(QUrl::fromPercentEncoding(
                    QUrlQuery(mail.shown).queryItemValue(QStringLiteral("body"), QUrl::FullyEncoded).toUtf8())
                    .contains(link))
        << mail.shown.toString().toStdString();
    click(sheet->findChild<QPushButton *>(QStringLiteral("share.close")));

    bob.showAllDatabases();
    EXPECT_EQ(bob.child<QWidget>(QStringLiteral("library.receivedShares")), nullptr) << "nothing received yet";
    acceptOnBob(link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bob.receivedAddresses().size() == 1; }, patience));
    EXPECT_TRUE(bob.receivedAddresses().front().contains("db.interno")) << bob.receivedAddresses().front().toStdString();
    // The count above the list is of what it shows: the received database, with an empty library.
    EXPECT_EQ(bob.child<QLabel>(QStringLiteral("library.subtitle"))->text(), "1 database");
    // No password travels, and the received database opens from the lookups the windows use.
    EXPECT_EQ(bob.secrets->find(KeychainItem::connectionPassword(shared.id).account()).value(), std::nullopt);
    ASSERT_TRUE(bob.app->profile(shared.id));
    EXPECT_EQ(bob.app->profile(shared.id)->host, "db.interno");

    // The sharer moves the database; the other user's "Aggiorna" brings the change.
    shared.host = "db.nuovo";
    alice.app->library().saveConnection(shared);
    // Saving alone publishes the change, with no sheet open. Without this wait Bob could refresh
    // before the change is in the share location.
    ASSERT_TRUE(alice.idle());
    click(bob.child<QToolButton>(QStringLiteral("receivedShares.refresh")));
    // The count is checked together with the address, so that the change must update the row and
    // not add a second one.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bob.receivedAddresses().size() == 1 && bob.receivedAddresses().front().contains("db.nuovo"); },
        patience));

    // "Lascia": gone for this user only, and the strip with it.
    click(bob.child<QPushButton>(QStringLiteral("receivedShares.leave")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob.child<QWidget>(QStringLiteral("library.receivedShares")); }, patience));
    EXPECT_FALSE(bob.app->profile(shared.id));

    // Accepted again, then the sharer stops: it goes for everyone.
    acceptOnBob(link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bob.receivedAddresses().size() == 1; }, patience));
    sheet = openShareSheet("Ordini");
    QTest::mouseClick(sheet->findChild<QWidget *>(QStringLiteral("share.cardCloud")), Qt::LeftButton);
    click(sheet->findChild<QPushButton *>(QStringLiteral("share.stop")));
    // The invite button coming back shows that the sheet treats the database as not shared again,
    // so the stop has completed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->findChild<QPushButton *>(QStringLiteral("share.invite"))->isVisible(); },
                                patience))
        << sheet->findChild<QLabel *>(QStringLiteral("share.problem"))->text().toStdString();
    EXPECT_TRUE(alice.app->shares().sharedIDs().empty());
    // The refresh makes Bob's program look at the location again and find the share ended.
    click(bob.child<QToolButton>(QStringLiteral("receivedShares.refresh")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob.child<QWidget>(QStringLiteral("library.receivedShares")); }, patience));
}

INSTANTIATE_TEST_SUITE_P(Places, SharingSheets, ::testing::Values(Place{"folder", false}, Place{"webdav", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// GoogleTest binds parameters to a suite by name. A class of its own lets the tests below run on a
// folder only, while those of SharingSheets run on both places.
class SharingSheetsOnAFolder : public SharingSheets {};

TEST_P(SharingSheetsOnAFolder, ChangedRecordIsRefusedAndSaid)
{
    ConnectionProfile shared = orders();
    alice.app->library().saveConnection(shared);
    ShareSheet *sheet = openShareSheet("Ordini");
    ASSERT_NE(sheet, nullptr);
    const QString link = invite(sheet, true);
    click(sheet->findChild<QPushButton *>(QStringLiteral("share.close")));
    // This second change gives the log a later operation than the invitation. That one is altered
    // below, so the earlier state remains for Bob to fall back on.
    shared.host = "db.nuovo";
    alice.app->library().saveConnection(shared);
    ASSERT_TRUE(alice.idle());

    // Someone who can write to the folder changes the sharer's last operation.
    std::vector<fs::path> operations;
    for (const auto &entry : fs::recursive_directory_iterator(folder.path))
        if (entry.is_regular_file() && entry.path().string().find("/log/") != std::string::npos)
            operations.push_back(entry.path());
    // Directory iteration has no fixed order. Sorted by path, the last file is taken as the latest
    // operation.
    std::sort(operations.begin(), operations.end());
    ASSERT_FALSE(operations.empty());
    std::string bytes = *AppPaths::readOutsideFile(operations.back());
    const std::size_t at = bytes.find("SharedDatabase");
    ASSERT_NE(at, std::string::npos);
    // One letter differs and the length stays at 14 characters, so the file keeps its size and
    // only its content is no longer what the owner signed.
    bytes.replace(at, 14, "SharedDatabasf");
    // The file may be read-only. Without write permission the stream below would fail silently and
    // Bob would read the unaltered record.
    fs::permissions(operations.back(), fs::perms::owner_write, fs::perm_options::add);
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // Bob reads them.
    std::ofstream(operations.back(), std::ios::binary | std::ios::trunc) << bytes;

    bob.showAllDatabases();
    // Accepting still succeeds and its sheet closes; the refusal is reported afterwards, in the
    // strip of received shares.
    acceptOnBob(link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob.labelText(QStringLiteral("receivedShares.refusals")).isEmpty(); },
                                patience));
    EXPECT_TRUE(bob.labelText(QStringLiteral("receivedShares.refusals")).startsWith("«Ordini» non si è potuto ricevere: "))
        << bob.labelText(QStringLiteral("receivedShares.refusals")).toStdString();
    // The forged change is not taken: what the owner signed before stands.
    ASSERT_EQ(bob.receivedAddresses().size(), 1u);
    // "db.interno" comes from the first operation, "db.nuovo" from the altered one.
    EXPECT_TRUE(bob.receivedAddresses().front().contains("db.interno"));
}

// Covers every TEST_P of this suite, including those defined further down, because instantiation
// happens when the tests are registered at run time.
INSTANTIATE_TEST_SUITE_P(Folder, SharingSheetsOnAFolder, ::testing::Values(Place{"folder", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(SharingSheetsOnAFolder, DeletingTheSharedConnectionEndsTheShareForEveryone)
{
    const ConnectionProfile shared = orders();
    alice.app->library().saveConnection(shared);
    ShareSheet *sheet = openShareSheet("Ordini");
    ASSERT_NE(sheet, nullptr);
    const QString link = invite(sheet, true);
    click(sheet->findChild<QPushButton *>(QStringLiteral("share.close")));
    bob.showAllDatabases();
    acceptOnBob(link);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bob.receivedAddresses().size() == 1; }, patience));

    // The connection is deleted straight from the library, with no share sheet open, so the
    // sharing model has to notice and end the share itself.
    alice.app->library().deleteConnections({shared.id});
    ASSERT_TRUE(QTest::qWaitFor([&] { return alice.app->shares().sharedIDs().empty(); }, patience));
    click(bob.child<QToolButton>(QStringLiteral("receivedShares.refresh")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob.child<QWidget>(QStringLiteral("library.receivedShares")); }, patience));
    EXPECT_FALSE(bob.app->profile(shared.id));
}

TEST_P(SharingSheetsOnAFolder, SealedFileOpensOnlyWithItsPassphrase)
{
    const ConnectionProfile shared = orders();
    alice.app->library().saveConnection(shared);
    // Asserted because the later check, that the file does not show this password, would prove
    // nothing if it had never been stored.
    ASSERT_TRUE(alice.secrets->add(KeychainItem::connectionPassword(shared.id).account(), "p", "segreta-di-anna"));
    ShareSheet *sheet = openShareSheet("Ordini");
    ASSERT_NE(sheet, nullptr);
    auto *passwords = sheet->findChild<QCheckBox *>(QStringLiteral("share.includePasswords"));
    EXPECT_FALSE(sheet->findChild<QLineEdit *>(QStringLiteral("share.passphrase"))->isVisible());
    // Aims at the box on the left edge, because the check box may be wider than the part of it
    // that reacts to clicks, and its centre could miss.
    QTest::mouseClick(passwords, Qt::LeftButton, {}, QPoint(6, passwords->height() / 2));
    ASSERT_TRUE(passwords->isChecked());
    typeInto(sheet->findChild<QLineEdit *>(QStringLiteral("share.passphrase")), "cavallo batteria");
    // The last letter is missing: "batteri" against "batteria".
    typeInto(sheet->findChild<QLineEdit *>(QStringLiteral("share.passphraseRepeat")), "cavallo batteri");
    // No file dialog answer is prepared here: the mismatch has to stop the save before a dialog
    // opens.
    click(sheet->findChild<QPushButton *>(QStringLiteral("share.save")));
    EXPECT_EQ(alice.labelText(QStringLiteral("share.problem")), "⚠ Le due frasi segrete non coincidono.");

    typeInto(sheet->findChild<QLineEdit *>(QStringLiteral("share.passphraseRepeat")), "cavallo batteria");
    const fs::path path = folder.path / "ordini.pelmar";
    answerFileDialog(QString::fromStdString(path.string()));
    click(sheet->findChild<QPushButton *>(QStringLiteral("share.save")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alice.child<QDialog>(QStringLiteral("share.sheet")); }, patience))
        << alice.labelText(QStringLiteral("share.problem")).toStdString();
    const std::string bytes = *AppPaths::readOutsideFile(path);
    EXPECT_TRUE(SealedShareFile::isSealed(bytes));
    // The password is in the file, as the import below proves, but must not be readable in its
    // bytes.
    EXPECT_EQ(bytes.find("segreta-di-anna"), std::string::npos);

    // The other user opens the file: the sheet asks the passphrase before it shows anything.
    emit bob.events.incomingLink(QString::fromStdString(path.string()));
    // The signal that carries invitation links also takes the path of a share file, and here it
    // opens the import sheet.
    auto *import = bob.waitFor<ImportShareSheet>(QStringLiteral("importShare.sheet"));
    ASSERT_NE(import, nullptr);
    // Counts hidden rows too, so the sheet must not even have built them before the passphrase is
    // given.
    EXPECT_TRUE(import->findChildren<QWidget *>(QStringLiteral("importShare.row")).isEmpty());
    auto *importButton = import->findChild<QPushButton *>(QStringLiteral("importShare.import"));
    EXPECT_FALSE(importButton->isEnabled());
    auto *passphrase = import->findChild<QLineEdit *>(QStringLiteral("importShare.passphrase"));
    typeInto(passphrase, "cavallo batteria!");
    // The wrong phrase is submitted with Return and the right one with the button, so both ways
    // are covered.
    QTest::keyClick(passphrase, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob.labelText(QStringLiteral("importShare.passphraseProblem")).isEmpty(); },
                                patience));
    // One error: the reason, not "cannot be opened" above it as well.
    EXPECT_EQ(bob.labelText(QStringLiteral("importShare.passphraseProblem")),
              "La frase segreta è sbagliata, o il file è stato modificato.");
    typeInto(passphrase, "cavallo batteria");
    click(import->findChild<QPushButton *>(QStringLiteral("importShare.open")));
    // The import button becoming enabled is the sign that the file was opened and its content
    // read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return importButton->isEnabled(); }, patience));
    EXPECT_FALSE(passphrase->isVisible());
    EXPECT_TRUE(bob.child<QLabel>(QStringLiteral("importShare.key")));
    click(importButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bob.app->library().connections().size() == 1; }, patience));
    const Uuid imported = bob.app->library().connections().front().id;
    // An imported database is a new one with its own id, unlike an accepted share, which Bob looks
    // up under the sharer's id.
    EXPECT_NE(imported, shared.id);
    // Waited for separately, because the connection can be in the library before its password is
    // stored. The password is filed under the new id.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bob.secrets->find(KeychainItem::connectionPassword(imported).account()).value() == "segreta-di-anna"; },
        patience));
}

} // namespace
