// The Redis window against the real Redis of scripts/test-services, driven through its widgets:
// binary keys and values, listing with "Carica altre chiavi", renames that would overwrite, saves
// that keep the expiry, the console (SELECT followed, connection-changing and blocking commands
// refused), every type's table beside what redis-cli reads, values that belong to the selected
// key, the new-key sheet with its guard question over it, deletes and read-only connections.
#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/database_window/workspace_window.h"
#include "app/editor/definition_view.h"
#include "app/grid/json_text_view.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/redis/new_redis_key_sheet.h"
#include "app/redis/redis_console_view.h"
#include "app/redis/redis_key_list_model.h"
#include "app/redis/redis_string_editor_model.h"
#include "app/redis/redis_value_view.h"
#include "app/redis/redis_workspace_model.h"
#include "app/redis/redis_workspace_view.h"
#include "app/workspace/write_guard_prompt.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/hostile_peers.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"

namespace pelmar::app {
namespace {

// redis-cli on the test server's database `db`; commands go in on standard input, where
// double-quoted arguments take \xNN escapes, so that keys of any bytes can be named.
QString redisCli(int db, const QByteArray &commands)
{
    // Each call starts its own process, so no state carries over from one call to the next: the
    // database is chosen anew by -n, and a SELECT inside the commands ends with that call.
    QProcess cli;
    // The arguments go to the program as a list, with no shell to quote for. The --no-raw option
    // keeps redis-cli's formatted replies although its output is a pipe: strings come back quoted
    // and escaped, numbers as "(integer) 1". The expectations below compare exactly that form.
    cli.start(QStringLiteral("redis-cli"),
              {QStringLiteral("-h"), QString::fromStdString(test::env("REDIS_HOST")), QStringLiteral("-p"),
               QString::number(test::envPort("REDIS_PORT")), QStringLiteral("-a"),
               QString::fromStdString(test::env("PASSWORD")), QStringLiteral("--no-auth-warning"),
               QStringLiteral("--no-raw"), QStringLiteral("-n"), QString::number(db)});
    cli.write(commands);
    // Closing standard input is what makes redis-cli leave after the last command. With the
    // channel left open it would wait for more, and waitForFinished would run into its 20 seconds.
    cli.closeWriteChannel();
    // ADD_FAILURE records the failure and goes on, because a fatal ASSERT cannot be used in a
    // function that returns a value. The caller then gets whatever had been printed so far.
    if (!cli.waitForFinished(20000))
        ADD_FAILURE() << "redis-cli did not finish";
    // Replies to several commands come back joined by line breaks, in the order of the commands.
    // Trimming drops the last break, so "GET uno\nGET due\n" compares equal to "\"1\"\n\"2\"".
    return QString::fromUtf8(cli.readAllStandardOutput()).trimmed();
}

// SetUp prepares an empty database and a profile but opens nothing. A test first writes its keys
// with redisCli, changes the profile if it needs to, and then calls open() or openOnPeer(). An
// ASSERT inside a helper returns from that helper alone, which is why tests wrap such calls in
// ASSERT_NO_FATAL_FAILURE.
struct RedisWindow : ::testing::Test {
    // Every test empties this database first; CTest runs them one at a time (tests/CMakeLists.txt).
    static constexpr int db = 9;
    // Members are destroyed in reverse order, so the directory declared first goes last, after the
    // app whose files live in it.
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    // The window is built on a reference to *app, so it is declared after app and must go before
    // it.
    std::unique_ptr<WorkspaceWindow> window;
    // open() and openOnPeer() save this profile to the library, so a test that wants a read-only
    // or production connection sets the field before calling them.
    ConnectionProfile profile;

    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("REDIS_PORT");
        const std::filesystem::path root = home.path().toStdString();
        // Library, settings and icons are paths under this test's own directory and the secrets
        // are kept in memory, so what one test stores is not there for the next.
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        // The flush comes before any window exists. Keys left by an earlier test would otherwise
        // turn up in the first listing and upset the exact key lists and counts expected below.
        redisCli(db, "FLUSHDB\n");
        profile.id = Uuid::random();
        profile.name = "Cache";
        profile.engine = DatabaseEngine::redis;
        profile.host = test::env("REDIS_HOST");
        profile.port = test::envPort("REDIS_PORT");
        // The profile holds the database as text, here "9", while the model reports it as a
        // number; open() compares the latter with db.
        profile.database = std::to_string(db);
        profile.tls = TLSMode::disabled;
    }
    void TearDown() override
    {
        // The window is null when a test ended before opening one, for example on a failed check
        // during its preparation.
        if (window)
            window->close();
        // The window is destroyed here, while app is still alive.
        window.reset();
    }

    // Opens the window and waits for the first listing.
    void open()
    {
        // The profile and its password are stored first because the window receives nothing but
        // the profile's id and has to find both through app.
        app->library().saveConnection(profile);
        ASSERT_TRUE(
            app->keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(profile.id)).hasValue());
        // The last argument is the callback for opening other windows; here it does nothing, so
        // the test stays with this one window.
        window = std::make_unique<WorkspaceWindow>(*app, profile.id, [](WindowKind, const std::optional<Uuid> &) {});
        window->resize(1200, 700);
        // The window has to be shown, since isVisible() is false for every widget inside a hidden
        // window and many checks below rely on it.
        window->show();
        // The Redis view is not there as soon as the window is made. Waiting for it comes before
        // the next line, because model() dereferences a workspace that must exist by then.
        PELMAR_WAIT_UNTIL(view(), 20000);
        // Tests read the listed keys right after open() returns, so the wait covers both the end
        // of the scan and the database the listing belongs to.
        PELMAR_WAIT_UNTIL(!model().isScanning() && model().database() == db, 20000);
    }
    // Looked up in the widget tree at each call, so it gives null until the view has been made,
    // which is what the waits in open() and openOnPeer() test for.
    RedisWorkspaceView *view() const { return window->findChild<RedisWorkspaceView *>(); }
    RedisWorkspaceModel &model() const
    {
        // The cast gives null for a workspace of another kind, and the result is dereferenced
        // unchecked. Call this once view() has been seen.
        return *dynamic_cast<RedisWorkspaceModel *>(window->model().engineWorkspace());
    }
    // Opens the window on a hostile peer instead of the test server.
    void openOnPeer(const test::RedisHostilePeer &peer)
    {
        // A port of zero means the peer is not listening, so there is nothing to connect to.
        ASSERT_GT(peer.port(), 0);
        profile.host = "127.0.0.1";
        profile.port = peer.port();
        // These peers are addressed at database 0, so the checks that use db do not apply to tests
        // opened this way.
        profile.database = "0";
        app->library().saveConnection(profile);
        window = std::make_unique<WorkspaceWindow>(*app, profile.id, [](WindowKind, const std::optional<Uuid> &) {});
        window->show();
        // Waits for the view and not for a listing, because some peers stall or refuse the scan.
        // Each test waits for the state it expects.
        PELMAR_WAIT_UNTIL(view(), 20000);
    }
    // Finds a descendant at any depth by object name and type, and gives null when there is none.
    // Looking it up at each use also follows widgets that are made anew, such as the console's.
    template <typename T> T *child(const char *name) const { return window->findChild<T *>(QString::fromLatin1(name)); }

    QStringList listedKeys() const
    {
        QStringList keys;
        auto *list = child<QListView>("redis.keys");
        // Reads the display text in row order, so the result shows the order on screen and has
        // binary names in their escaped form.
        for (int row = 0; row < list->model()->rowCount(); ++row)
            keys << list->model()->index(row, 0).data().toString();
        return keys;
    }
    void clickKey(const QString &display)
    {
        auto *list = child<QListView>("redis.keys");
        const QStringList keys = listedKeys();
        // The row is found by the text on screen, so a binary key is named by its escapes. indexOf
        // gives -1 for a key not listed, and the assertion then stops before an invalid index is
        // used.
        const auto row = keys.indexOf(display);
        ASSERT_GE(row, 0) << display.toStdString();
        const QModelIndex index = list->model()->index(int(row), 0);
        // A row outside the viewport has a rectangle outside it too, and a click there would hit
        // nothing. Scrolling first brings the row's centre into reach.
        list->scrollTo(index);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    }
    // Types into a line edit, replacing what it holds, and presses Return.
    static void typeAndReturn(QLineEdit *field, const QString &text)
    {
        field->setFocus();
        field->selectAll();
        // Select all and Backspace empty the field even when the new text is empty. Key events are
        // used throughout because setText does not emit textEdited, which typing does.
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }
    void runConsole(const QString &line)
    {
        auto *input = child<QLineEdit>("redis.console.input");
        // The count is taken before Return is pressed, so even an entry added at once is noticed.
        // On return, console().back() is this line's entry.
        const std::size_t before = model().console().size();
        typeAndReturn(input, line);
        // The field empties on Return, before any reply has been waited for.
        EXPECT_TRUE(input->text().isEmpty());
        // Refused and failing commands add an entry as well, so this ends for them too. A command
        // that brings up the guard question adds none until it is answered; tests of those use
        // typeAndReturn and press the button themselves.
        PELMAR_WAIT_UNTIL(model().console().size() > before, 10000);
    }
    // The console shown, with one entry in its transcript.
    void runConsoleOnce()
    {
        // The console's input field has to exist before runConsole can type into it.
        showConsole(true);
        runConsole(QStringLiteral("PING"));
    }
    void showConsole(bool on)
    {
        QAction *toggle = child<QAction>("redis.consoleAction");
        // trigger() flips the action, so it is called only when the state differs. Calling
        // showConsole(true) twice thus leaves the console open.
        if (toggle->isChecked() != on)
            toggle->trigger();
        // The console view is in the window's tree only while it is shown. A pointer to one of its
        // widgets must therefore be fetched again after the console is switched off and on.
        PELMAR_WAIT_UNTIL((child<RedisConsoleView>("redis.console") != nullptr) == on, 5000);
    }
    // Dereferences the editor without a check, so the waits below put editorShown() first in their
    // conditions.
    QString editorText() const { return child<JsonTextView>("redis.value.editor")->toPlainText(); }
    bool editorShown() const
    {
        // Handles an editor that does not exist as well as one that is hidden, for instance while
        // a list's table is shown.
        auto *editor = child<JsonTextView>("redis.value.editor");
        return editor && editor->isVisible();
    }
    QStringList tableRows() const
    {
        QStringList rows;
        auto *table = child<QTableView>("redis.value.table");
        // Joins the first two columns of each row, so a whole table compares as a list of strings
        // such as "1.5 | bob". A null table is not handled: the value view must exist.
        for (int row = 0; row < table->model()->rowCount(); ++row)
            rows << table->model()->index(row, 0).data().toString() + QStringLiteral(" | ") +
                        table->model()->index(row, 1).data().toString();
        return rows;
    }
    QString banner() const
    {
        auto *banner = child<ErrorBanner>("redis.errorBanner");
        // An empty string stands for a hidden banner, so a single comparison checks both that it
        // is shown and what it says.
        return banner->isVisible() ? banner->message() : QString();
    }
    void confirmGuard(QWidget &host)
    {
        QDialog *prompt = nullptr;
        // The prompt is searched for again at each poll, as it appears some time after the click
        // that asks for it. The search starts at host, since the question belongs to the window in
        // some tests and to the new-key sheet in another.
        PELMAR_WAIT_UNTIL(
            (prompt = host.findChild<QDialog *>(QStringLiteral("writeGuard.prompt"))) && prompt->isVisible(), 5000);
        QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    }
};

// The key is written before the window opens, so the first listing must bring it without any
// action.
TEST_F(RedisWindow, ARedisConnectionOpensTheRedisScreen)
{
    redisCli(db, "SET saluto ciao\n");
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_FALSE(child<QWidget>("workspace.connected.title")->isVisible());
    auto *databases = child<QListWidget>("redis.databases");
    // Sixteen is the number of databases Redis has by default. The rows start at database 0, so
    // row 9 is database 9.
    EXPECT_EQ(databases->count(), 16);
    EXPECT_EQ(databases->currentRow(), db);
    EXPECT_EQ(listedKeys(), QStringList{"saluto"});
    EXPECT_EQ(child<QLabel>("redis.count")->text(), QStringLiteral("1 chiave"));
    // One key fits into the first scan, which then reaches its end, so there is nothing more to
    // offer.
    EXPECT_FALSE(child<QPushButton>("redis.more")->isVisible());
    EXPECT_TRUE(child<QWidget>("redis.value.noSelection")->isVisible());
    // The menu's "Aggiorna" lists the keys again.
    redisCli(db, "SET altro 1\n");
    // The action is checked before the call below, since it may be unset, as runCurrent is on this
    // screen.
    ASSERT_TRUE(window->workspaceActions().refresh);
    window->workspaceActions().refresh();
    PELMAR_WAIT_UNTIL(listedKeys().size() == 2, 10000);
    EXPECT_FALSE(window->workspaceActions().runCurrent);
}

// Uses one key that is not valid UTF-8 and one that is plain text, and checks that each way of
// touching the binary key (list, name field, TTL) reaches the same bytes on the server.
TEST_F(RedisWindow, NonUTF8KeysAndValuesKeepTheirBytes)
{
    // The doubled backslashes are for C++; redis-cli receives \xff and turns it into one byte. The
    // key is thus six bytes: ff, fe, c, l, c3, a9.
    redisCli(db, "SET \"\\xff\\xfecl\\xc3\\xa9\" \"\\x00\\x01bin\"\nSET testo \"riga\\tuno\"\n");
    ASSERT_NO_FATAL_FAILURE(open());
    const QString escaped = QStringLiteral("\\xff\\xfecl\\xc3\\xa9");
    // The last two bytes would be a valid "é" by themselves. They are shown as codes all the same,
    // because the name as a whole is not valid UTF-8.
    ASSERT_TRUE(listedKeys().contains(escaped));
    ASSERT_NO_FATAL_FAILURE(clickKey(escaped));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == QStringLiteral("\\x00\\x01bin"), 10000);
    auto *name = child<QLineEdit>("redis.value.name");
    EXPECT_EQ(name->text(), escaped);
    EXPECT_FALSE(name->isEnabled());
    EXPECT_EQ(name->toolTip(),
              QStringLiteral("Un nome binario si rinomina dalla console: qui è mostrato con i codici dei byte."));
    // Text typed over an escaped display could not be told from the escapes themselves, so a
    // binary value is shown without being editable, and Save and Revert stay off.
    EXPECT_TRUE(child<JsonTextView>("redis.value.editor")->isReadOnly());
    EXPECT_TRUE(child<QLabel>("redis.value.binaryNote")->isVisible());
    EXPECT_FALSE(child<QPushButton>("redis.value.save")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("redis.value.revert")->isEnabled());

    // The TTL field addresses the key by its own bytes.
    typeAndReturn(child<QLineEdit>("redis.value.ttl"), QStringLiteral("600"));
    // Waits for the model's own picture of the key, which is refreshed after the expiry is set,
    // before asking the server directly.
    PELMAR_WAIT_UNTIL(model().selectedInfo() && model().selectedInfo()->ttl > 0, 10000);
    // redis-cli prints "(integer) 600" and section takes the part after the space. The bound of
    // 500 leaves room for the seconds that pass in between.
    EXPECT_GT(redisCli(db, "TTL \"\\xff\\xfecl\\xc3\\xa9\"\n").section(' ', 1).toInt(), 500);
    EXPECT_EQ(redisCli(db, "GET \"\\xff\\xfecl\\xc3\\xa9\"\n"), QStringLiteral("\"\\x00\\x01bin\""));
    // The timer shows in the row, with its tooltip.
    auto *list = child<QListView>("redis.keys");
    // The row is looked up anew instead of being kept from before, as setting the expiry may have
    // refreshed the list.
    const QModelIndex row = list->model()->index(int(listedKeys().indexOf(escaped)), 0);
    EXPECT_TRUE(row.data(Qt::ToolTipRole).toString().startsWith(QStringLiteral("Scade tra ")));

    // A plain value with a tab is editable.
    ASSERT_NO_FATAL_FAILURE(clickKey(QStringLiteral("testo")));
    // A tab is a control character like the bytes 00 and 01 above, but it belongs to ordinary
    // text, so it must not make the value binary.
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == QStringLiteral("riga\tuno"), 10000);
    EXPECT_FALSE(child<JsonTextView>("redis.value.editor")->isReadOnly());
    EXPECT_FALSE(child<QLabel>("redis.value.binaryNote")->isVisible());
}

// Needs more keys than one batch lists, so that paging, scrolling, merging and sorting can all be
// checked on the same list.
TEST_F(RedisWindow, MoreKeysListEveryKeyOnceInOrder)
{
    // DEBUG POPULATE makes k:0 to k:1199, and the three SETs bring the total to 1,203. The names
    // a2, a10 and B1 are there for the order checks at the end.
    redisCli(db, "DEBUG POPULATE 1200 k\nSET a10 x\nSET a2 x\nSET B1 x\n");
    ASSERT_NO_FATAL_FAILURE(open());
    const auto first = listedKeys().size();
    EXPECT_GE(first, 200);
    // If the first batch already held everything there would be no button to press, and the rest
    // of the test would prove nothing.
    EXPECT_LT(first, 1203);
    EXPECT_TRUE(child<QLabel>("redis.moreAvailable")->isVisible());
    auto *more = child<QPushButton>("redis.more");
    // The rows in view stay in view when a batch arrives.
    auto *list = child<QListView>("redis.keys");
    list->scrollTo(list->model()->index(int(first) - 1, 0));
    const int scrolled = list->verticalScrollBar()->value();
    // Guards the comparison below: a list still at the top would keep its value of 0 whether or
    // not the position is preserved.
    EXPECT_GT(scrolled, 0);
    // While a batch is on its way the button is off and the footer shows the scan running.
    redisCli(db, "CLIENT PAUSE 500 ALL\n");
    // The server holds every command for half a second, so the two checks after this click see the
    // state before any reply can have come.
    QTest::mouseClick(more, Qt::LeftButton);
    EXPECT_FALSE(more->isEnabled());
    EXPECT_TRUE(child<QWidget>("redis.busy")->isVisible());
    PELMAR_WAIT_UNTIL(!model().isScanning() && listedKeys().size() > first, 10000);
    // New keys are sorted in among the old ones, so rows can be inserted above those in view; the
    // scroll value still has to be the same.
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
    // The limit of 50 ends the loop even if the button never goes away. At 200 keys or more a
    // press, the keys that remain need only a few.
    for (int press = 0; press < 50 && more->isVisible(); ++press) {
        const auto before = listedKeys().size();
        QTest::mouseClick(more, Qt::LeftButton);
        // SCAN returns the cursor "0" when its iteration is complete. The last batch may bring no
        // new key, so the end of the iteration counts as progress too.
        PELMAR_WAIT_UNTIL(!model().isScanning() && (listedKeys().size() > before || model().cursor() == "0"), 10000);
        // A press must add at least 200 keys, so a list of 400 has to reach 600, unless the
        // iteration ended first.
        EXPECT_TRUE(listedKeys().size() >= before + 200 || model().cursor() == "0");
    }
    QStringList keys = listedKeys();
    ASSERT_EQ(keys.size(), 1203);
    // SCAN may return the same key more than once. A set drops repeats, so an equal size shows
    // that the list holds none.
    EXPECT_EQ(std::set<QString>(keys.begin(), keys.end()).size(), 1203u);
    EXPECT_FALSE(more->isVisible());
    // The number is written the Italian way, with a point between the thousands.
    EXPECT_EQ(child<QLabel>("redis.count")->text(), QStringLiteral("1.203 chiavi"));
    // Natural order: a2 before a10 before B1, digits by value.
    EXPECT_LT(keys.indexOf("a2"), keys.indexOf("a10"));
    // Comparing bytes would put B1 first, since capitals come before small letters there, and
    // would put a10 before a2.
    EXPECT_LT(keys.indexOf("a10"), keys.indexOf("B1"));
    EXPECT_LT(keys.indexOf("k:9"), keys.indexOf("k:10"));
    // Continuing after the end starts the iteration again: every key comes back, none twice.
    model().scan(false);
    PELMAR_WAIT_UNTIL(!model().isScanning(), 10000);
    keys = listedKeys();
    // scan(false) keeps the keys already listed and adds to them. Starting over returns names that
    // are in the list, so without merging the count would go past 1,203.
    EXPECT_EQ(keys.size(), 1203);
}

// First tries a name that is taken, then one that is free, so the refusal is shown to come from
// the existing key and not from renaming as such.
TEST_F(RedisWindow, RenameOntoAnExistingKeyChangesNothing)
{
    redisCli(db, "SET uno 1\nSET due 2\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("uno"));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "1", 10000);
    typeAndReturn(child<QLineEdit>("redis.value.name"), QStringLiteral("due"));
    PELMAR_WAIT_UNTIL(banner() == QStringLiteral("Esiste già una chiave con questo nome: niente è stato rinominato."),
                      10000);
    // Redis's plain RENAME overwrites the target. Both values are read back to show that neither
    // key was lost.
    EXPECT_EQ(redisCli(db, "GET uno\nGET due\n"), QStringLiteral("\"1\"\n\"2\""));
    // After a refusal the selection stays on the old name, so the user can correct the new one at
    // once.
    EXPECT_EQ(model().selectedKey(), std::optional<std::string>("uno"));
    QTest::mouseClick(child<ErrorBanner>("redis.errorBanner")->findChild<QToolButton *>(), Qt::LeftButton);
    EXPECT_TRUE(banner().isEmpty());

    typeAndReturn(child<QLineEdit>("redis.value.name"), QStringLiteral("tre"));
    // The renamed key takes its sorted place and stays selected with its value shown; the four
    // conditions are awaited together because the new listing and the value come in separately.
    PELMAR_WAIT_UNTIL(listedKeys() == (QStringList{"due", "tre"}) && editorShown() && editorText() == "1", 10000);
    EXPECT_EQ(child<QLineEdit>("redis.value.name")->text(), QStringLiteral("tre"));
    EXPECT_EQ(redisCli(db, "EXISTS uno\nGET tre\n"), QStringLiteral("(integer) 0\n\"1\""));
}

// A production profile brings up the guard question on a write, which gives the test a moment to
// look at the window while a save is pending.
TEST_F(RedisWindow, SavingKeepsTheExpiryAndWaitsForTheGuard)
{
    // The environment must be set before open() saves the profile. With this setting off, the
    // write goes ahead once the question is confirmed.
    ASSERT_TRUE(app->settings().set("lockProductionWrites", false));
    profile.environment = ConnectionEnvironment::production;
    redisCli(db, "SET sessione vecchio EX 1000\nSET altra intatta\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("sessione"));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "vecchio", 10000);
    auto *editor = child<JsonTextView>("redis.value.editor");
    auto *save = child<QPushButton>("redis.value.save");
    // What the editor holds is still what was read, so there is nothing to save yet.
    EXPECT_FALSE(save->isEnabled());
    editor->setFocus();
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("nuovo"));
    EXPECT_TRUE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    // While the production question waits, the save is running: its button is off.
    QDialog *prompt = nullptr;
    PELMAR_WAIT_UNTIL(
        (prompt = window->findChild<QDialog *>(QStringLiteral("writeGuard.prompt"))) && prompt->isVisible(), 5000);
    // A second press here would start a second save of the same value while the first is still
    // waiting for its answer.
    EXPECT_FALSE(save->isEnabled());
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    // Asks the server itself on every poll, so the result does not rest on what the window
    // believes.
    PELMAR_WAIT_UNTIL(redisCli(db, "GET sessione\n") == QStringLiteral("\"nuovo\""), 10000);
    // A plain SET removes a key's expiry and TTL would then answer -1. A value over 900 shows that
    // the original 1,000 seconds are still running down.
    EXPECT_GT(redisCli(db, "TTL sessione\n").section(' ', 1).toInt(), 900);
    // Once saved, the new text is the one to compare against, so Save goes off again without a new
    // selection.
    PELMAR_WAIT_UNTIL(!model().isSaving() && !save->isEnabled(), 10000);
    EXPECT_EQ(redisCli(db, "GET altra\n"), QStringLiteral("\"intatta\""));
}

// A value typed and not saved is asked about when the window closes; reverted, nothing is asked.
TEST_F(RedisWindow, ClosingWithAnEditedValueAsksFirst)
{
    redisCli(db, "SET nota prima\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("nota"));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "prima", 10000);
    auto *editor = child<JsonTextView>("redis.value.editor");
    editor->setFocus();
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("dopo"));

    const auto question = [&] {
        return test::waitForShownChild<QMessageBox>(window.get(), QStringLiteral("workspace.closeQuestion"), 5000);
    };
    // Closing through the native window handle sends the close event the way the title bar does.
    // The answer comes later by way of the message box, so nothing is read from the call itself.
    window->windowHandle()->close();
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->windowTitle().startsWith(QStringLiteral("Chiudere «")));
    EXPECT_EQ(box->text(), QStringLiteral("Il valore modificato della chiave non è stato salvato."));
    EXPECT_EQ(box->informativeText(), QStringLiteral("Il testo si perde. Per conservarlo torna alla chiave e usa Salva."));
    bool cancelled = false;
    for (QAbstractButton *button : box->buttons())
        if (button->text() == QStringLiteral("Annulla")) {
            QTest::mouseClick(button, Qt::LeftButton);
            cancelled = true;
        }
    ASSERT_TRUE(cancelled);
    // The old box has to be gone before the window is examined; a leftover one could also be taken
    // for a new question.
    PELMAR_WAIT_UNTIL(!window->findChild<QMessageBox *>(QStringLiteral("workspace.closeQuestion")), 5000);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(editorText(), QStringLiteral("dopo"));

    QTest::mouseClick(child<QPushButton>("redis.value.revert"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(editorText() == QStringLiteral("prima"), 5000);
    // This time the event is sent directly, because its accepted flag then tells at once whether
    // the window agreed to close without asking.
    QCloseEvent event;
    QApplication::sendEvent(window.get(), &event);
    EXPECT_TRUE(event.isAccepted());
    // Typing and reverting happened in the window alone; the server's value was not touched.
    EXPECT_EQ(redisCli(db, "GET nota\n"), QStringLiteral("\"prima\""));
}

// A console command the server has not answered yet is asked about when the window closes:
// "Annulla" keeps the window and the command waiting, going on closes the window. The server holds
// the command with its writes paused.
TEST_F(RedisWindow, ClosingWithAConsoleCommandInFlightAsksFirst)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    // Its destructor lifts the pause however the test ends, including an early return from an
    // ASSERT. Otherwise the pause would go on holding writes, and the next test's FLUSHDB would
    // wait for it.
    struct Unpause {
        ~Unpause() { redisCli(0, "CLIENT UNPAUSE\n"); }
    } unpause;
    // Only writes are held, for 120,000 milliseconds, which is longer than all the waits of this
    // test together. Reads are still answered, so the window itself keeps working.
    redisCli(db, "CLIENT PAUSE 120000 WRITE\n");
    auto *input = child<QLineEdit>("redis.console.input");
    // Typed directly and not through runConsole, which would wait for an entry that cannot come
    // while writes are paused.
    typeAndReturn(input, QStringLiteral("SET sospesa 1"));
    ASSERT_TRUE(model().isConsoleBusy());

    const auto question = [&] {
        return test::waitForShownChild<QMessageBox>(window.get(), QStringLiteral("workspace.closeQuestion"), 5000);
    };
    const auto press = [](QMessageBox *box, const QString &text) {
        EXPECT_TRUE(test::clickButtonReading(box, text)) << "no button " << text.toStdString();
    };
    window->windowHandle()->close();
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Un comando della console è ancora in esecuzione."));
    EXPECT_EQ(box->informativeText(), QStringLiteral("Chiudendo la finestra il comando si interrompe e la sua risposta "
                                                     "si perde. Per averla attendi che la console risponda."));
    press(box, QStringLiteral("Annulla"));
    PELMAR_WAIT_UNTIL(!window->findChild<QMessageBox *>(QStringLiteral("workspace.closeQuestion")), 5000);
    EXPECT_TRUE(window->isVisible());
    // Cancelling concerns the window alone: the command is still waiting for its reply.
    EXPECT_TRUE(model().isConsoleBusy());

    window->windowHandle()->close();
    box = question();
    ASSERT_TRUE(box);
    press(box, QStringLiteral("Chiudi e perdi il comando in esecuzione"));
    // The window must close although the server still holds the command, so closing may not wait
    // for the reply.
    PELMAR_WAIT_UNTIL(!window->isVisible(), 5000);
}

// The console and the rest of the window share one connection. A command that changes the
// connection therefore either has to be followed by the whole window, like SELECT, or has to be
// refused.
TEST_F(RedisWindow, ConsoleSelectMovesTheWindowAndTransactionsAreRefused)
{
    // SetUp empties database 9 alone, so database 3 is flushed here. The key comune exists in both
    // with different values, which shows from which database the editor was filled.
    redisCli(3, "FLUSHDB\nSET nel3 x\nSET comune \"in 3\"\n");
    redisCli(db, "SET comune \"in 9\"\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("comune"));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "in 9", 10000);
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("SELECT 3")));
    // The scan may have ended before the new one starts, so the wait also asks for the new
    // database and its exact keys.
    PELMAR_WAIT_UNTIL(
        model().database() == 3 && !model().isScanning() && listedKeys() == (QStringList{"comune", "nel3"}), 10000);
    // The key stays selected, and what is shown for it is read in the new database.
    ASSERT_NO_FATAL_FAILURE(showConsole(false));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "in 3", 10000);
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    // The database list follows a change made from the console, not only a click of its own.
    EXPECT_EQ(child<QListWidget>("redis.databases")->currentRow(), 3);
    EXPECT_EQ(child<QLabel>("redis.console.prompt")->text(), QStringLiteral("db3>"));
    EXPECT_TRUE(child<QPlainTextEdit>("redis.console.transcript")->toPlainText().startsWith("db3> SELECT 3\nOK"));
    // SELECT of a database the server lacks: its error, and the window stays.
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("SELECT 99")));
    EXPECT_TRUE(model().console().back().isError);
    // The server refuses the index, so the window must not move to it. Had it followed the typed
    // number, it would show one database while the connection was in another.
    EXPECT_EQ(model().database(), 3);

    // Each line would change the connection or hold it up for everyone using it: MULTI queues
    // later commands, SUBSCRIBE and HELLO change how it talks, RESET drops its login, CLIENT REPLY
    // OFF silences it, and BLPOP with 0 waits without limit.
    const struct {
        const char *line;
        const char *starts;
    } refused[] = {{"MULTI", "(rifiutato) MULTI"},
                   {"WATCH nel3", "(rifiutato) WATCH"},
                   {"SUBSCRIBE canale", "(rifiutato) SUBSCRIBE"},
                   {"HELLO 3", "(rifiutato) HELLO"},
                   {"RESET", "(rifiutato) RESET"},
                   {"CLIENT REPLY OFF", "(rifiutato) CLIENT"},
                   {"BLPOP coda 0", "(rifiutato) BLPOP"},
                   {"XREAD BLOCK 0 STREAMS s $", "(rifiutato) XREAD"}};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.line);
        // A refusal still makes an entry in the transcript, so runConsole can wait for it as for
        // any reply.
        ASSERT_NO_FATAL_FAILURE(runConsole(QString::fromLatin1(c.line)));
        EXPECT_TRUE(model().console().back().isError);
        EXPECT_TRUE(model().console().back().output.startsWith(QString::fromLatin1(c.starts)))
            << model().console().back().output.toStdString();
    }
    // The shared connection is in no transaction: a write runs at once.
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("SET dopo \"a b\"")));
    // Inside a transaction the answer would be QUEUED, and redis-cli, as another client, would not
    // see the key.
    EXPECT_EQ(model().console().back().output, QStringLiteral("OK"));
    EXPECT_EQ(redisCli(3, "GET dopo\n"), QStringLiteral("\"a b\""));
    // A non-blocking XREAD runs.
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("XREAD STREAMS s 0")));
    // Without BLOCK the server answers at once even though the stream s does not exist, so the
    // refusal of XREAD depends on its arguments and not on its name.
    EXPECT_FALSE(model().console().back().isError);

    // "Pulisci" empties the transcript; switching away and back keeps it otherwise.
    ASSERT_NO_FATAL_FAILURE(showConsole(false));
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    EXPECT_TRUE(child<QLineEdit>("redis.console.input")->text().isEmpty());
    // The transcript lives in the model, so it survives the console view being taken away and made
    // again.
    EXPECT_FALSE(child<QPlainTextEdit>("redis.console.transcript")->toPlainText().isEmpty());
    QTest::mouseClick(child<QPushButton>("redis.console.clear"), Qt::LeftButton);
    EXPECT_TRUE(model().console().empty());
    EXPECT_TRUE(child<QPlainTextEdit>("redis.console.transcript")->toPlainText().isEmpty());
}

// Each key is created in the sheet, added to in the console, read in the table and compared with
// redis-cli, so the window's writing and reading are both checked against another client.
TEST_F(RedisWindow, EveryTypeShowsWhatTheServerHolds)
{
    // This string serves as somewhere else to click: leaving a key and coming back to it makes the
    // window read the value again.
    redisCli(db, "SET accanto x\n");
    ASSERT_NO_FATAL_FAILURE(open());
    // One round of the loop: the first element goes in through the sheet, more through the
    // console; rows is what the table must show and expected is what redis-cli must print for
    // check.
    struct Case {
        const char *name;
        int type; // index in the sheet's picker
        const char *first;
        const char *more; // console line that adds to it
        QStringList rows;
        const char *check;
        const char *expected;
    };
    // The set adds an element it already has, so it stays at one row. The sorted set shows the
    // score the sheet gives, 0, and a fractional one. The hash puts its first value under the
    // field campo and holds a line break that must come through whole.
    const Case cases[] = {
        {"lista",
         1,
         "alfa",
         "RPUSH lista \"beta gamma\"",
         {"0 | alfa", "1 | beta gamma"},
         "LRANGE lista 0 -1",
         "1) \"alfa\"\n2) \"beta gamma\""},
        {"insieme", 2, "solo", "SADD insieme solo", {"0 | solo"}, "SMEMBERS insieme", "1) \"solo\""},
        {"classifica",
         3,
         "alice",
         "ZADD classifica 1.5 bob",
         {"0 | alice", "1.5 | bob"},
         "ZRANGE classifica 0 -1 WITHSCORES",
         "1) \"alice\"\n2) \"0\"\n3) \"bob\"\n4) \"1.5\""},
        {"scheda",
         4,
         "42",
         "HSET scheda altro \"riga\\nnuova\"",
         {"campo | 42", "altro | riga\nnuova"},
         "HGETALL scheda",
         "1) \"campo\"\n2) \"42\"\n3) \"altro\"\n4) \"riga\\nnuova\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clicks the toolbar's button for the action instead of triggering the action, so the
        // button itself is tested along with it.
        QTest::mouseClick(child<QToolBar>("redis.toolbar")->widgetForAction(child<QAction>("redis.newKeyAction")),
                          Qt::LeftButton);
        NewRedisKeySheet *sheet = nullptr;
        PELMAR_WAIT_UNTIL((sheet = view()->newKeySheet()) && sheet->isVisible(), 5000);
        auto *create = sheet->findChild<QPushButton *>("redis.newKey.create");
        // No name has been typed yet, so there is nothing to create.
        EXPECT_FALSE(create->isEnabled());
        QTest::keyClicks(sheet->findChild<QLineEdit *>("redis.newKey.name"), QString::fromLatin1(c.name));
        sheet->findChild<QComboBox *>("redis.newKey.type")->setCurrentIndex(c.type);
        // The cases use the picker's indexes 1 to 4, which are the collections; for these the
        // value becomes the first element, and the label has to say so.
        EXPECT_EQ(sheet->findChild<QLabel *>("redis.newKey.valueLabel")->text(), QStringLiteral("Primo elemento"));
        QTest::keyClicks(sheet->findChild<QPlainTextEdit *>("redis.newKey.value"), QString::fromLatin1(c.first));
        QTest::mouseClick(create, Qt::LeftButton);
        // The sheet goes away once the key is made. On a refusal it stays, as the guard question's
        // test shows.
        PELMAR_WAIT_UNTIL(!view()->newKeySheet(), 10000);
        PELMAR_WAIT_UNTIL(model().selectedKey() == std::optional<std::string>(c.name) && model().shownValue(), 10000);
        ASSERT_NO_FATAL_FAILURE(showConsole(true));
        ASSERT_NO_FATAL_FAILURE(runConsole(QString::fromLatin1(c.more)));
        EXPECT_FALSE(model().console().back().isError) << model().console().back().output.toStdString();
        ASSERT_NO_FATAL_FAILURE(showConsole(false));
        // Selecting the key again reads its value afresh.
        ASSERT_NO_FATAL_FAILURE(clickKey(QStringLiteral("accanto")));
        ASSERT_NO_FATAL_FAILURE(clickKey(QString::fromLatin1(c.name)));
        (void)QTest::qWaitFor(
            [&] { return child<QTableView>("redis.value.table")->isVisible() && tableRows() == c.rows; }, 10000);
        // The wait above does not fail by itself. These checks do, and they print the rows
        // actually shown, which a timeout would not.
        EXPECT_TRUE(child<QTableView>("redis.value.table")->isVisible());
        EXPECT_EQ(tableRows(), c.rows);
        EXPECT_EQ(redisCli(db, QByteArray(c.check) + "\n"), QString::fromLatin1(c.expected));
    }
    // A stream, written from the console, lists its entries with their fields.
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    // The entry's id is given outright, since one chosen by the server would depend on the clock
    // and could not be compared below.
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("XADD eventi 1-1 tipo accesso utente anna")));
    ASSERT_NO_FATAL_FAILURE(showConsole(false));
    // A key written in the console is listed by the next listing.
    QTest::mouseClick(child<QToolBar>("redis.toolbar")->widgetForAction(child<QAction>("redis.refreshAction")),
                      Qt::LeftButton);
    PELMAR_WAIT_UNTIL(listedKeys().contains("eventi"), 10000);
    ASSERT_NO_FATAL_FAILURE(clickKey(QStringLiteral("eventi")));
    QTreeWidget *stream = nullptr;
    PELMAR_WAIT_UNTIL((stream = child<QTreeWidget>("redis.value.stream")) && stream->isVisible() &&
                          stream->topLevelItemCount() == 1,
                      10000);
    QTreeWidgetItem *entry = stream->topLevelItem(0);
    EXPECT_EQ(entry->text(0), QStringLiteral("1-1"));
    // This must stop the test on a mismatch, because the next line dereferences the second child.
    ASSERT_EQ(entry->childCount(), 2);
    EXPECT_EQ(entry->child(1)->text(0) + "=" + entry->child(1)->text(1), QStringLiteral("utente=anna"));
    EXPECT_EQ(redisCli(db, "XLEN eventi\n"), QStringLiteral("(integer) 1"));
}

// The window learns a key's type when listing and reads its value later. Between the two, another
// client may change the key, and what was on screen before must not stand in for it.
TEST_F(RedisWindow, AValueShownBelongsToTheSelectedKey)
{
    redisCli(db, "SET primo \"testo del primo\"\nRPUSH secondo a b\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("primo"));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "testo del primo", 10000);
    // The list becomes a string behind the window's back: its listed type fails to read it.
    redisCli(db, "DEL secondo\nSET secondo stringa\n");
    ASSERT_NO_FATAL_FAILURE(clickKey("secondo"));
    // The key is read as the list it was, and Redis answers a list command on a string with an
    // error. The banner shows it and no value arrives.
    PELMAR_WAIT_UNTIL(!model().isLoadingValue() && !banner().isEmpty(), 10000);
    EXPECT_EQ(child<QLineEdit>("redis.value.name")->text(), QStringLiteral("secondo"));
    EXPECT_FALSE(editorShown()) << "the first key's text under the second key's name";
    EXPECT_TRUE(child<QWidget>("redis.value.notFound")->isVisible());

    // An edit of one key is never written into another.
    ASSERT_NO_FATAL_FAILURE(clickKey("primo"));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "testo del primo", 10000);
    auto *editor = child<JsonTextView>("redis.value.editor");
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral(" cambiato"));
    redisCli(db, "DEL secondo\nSET secondo altro\n");
    // scan(true) lists anew, which brings the current type of secondo. Without it the click would
    // try to read a list again.
    model().scan(true);
    PELMAR_WAIT_UNTIL(!model().isScanning(), 10000);
    ASSERT_NO_FATAL_FAILURE(clickKey("secondo"));
    // The unsaved " cambiato" belonged to primo; the new value replaces the editor's text and the
    // edit is not carried along.
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "altro", 10000);
    EXPECT_FALSE(child<QPushButton>("redis.value.save")->isEnabled());
    EXPECT_EQ(redisCli(db, "GET primo\nGET secondo\n"), QStringLiteral("\"testo del primo\"\n\"altro\""));
}

// Two reads are set off before the first can be answered, so the first reply arrives when another
// key is already selected.
TEST_F(RedisWindow, ALateValueOfAnEarlierSelectionIsDropped)
{
    redisCli(db, "SET prima \"valore della prima\"\nSET seconda \"valore della seconda\"\n");
    ASSERT_NO_FATAL_FAILURE(open());
    // Every text the editor takes, with the key selected when it took it.
    QStringList shown;
    QObject::connect(&view()->valueView()->editor(), &RedisStringEditorModel::textReplaced, view(), [&] {
        // Each entry pairs the selected key with the text taken, such as "seconda=valore della
        // seconda", so a value shown even briefly under the wrong name would be recorded.
        shown << QString::fromStdString(model().selectedKey().value_or("")) + "=" +
                     view()->valueView()->editor().text();
    });
    // With the server paused, both reads wait; their replies then arrive in order.
    redisCli(db, "CLIENT PAUSE 700 ALL\n");
    ASSERT_NO_FATAL_FAILURE(clickKey("prima"));
    ASSERT_NO_FATAL_FAILURE(clickKey("seconda"));
    // Confirms that the pause still holds the replies; if the first value had already come,
    // nothing would arrive late.
    EXPECT_TRUE(model().isLoadingValue());
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "valore della seconda", 10000);
    // Exactly one entry: the first key's reply was dropped when it came and not shown for a moment
    // and then replaced.
    EXPECT_EQ(shown, QStringList{"seconda=valore della seconda"});
    EXPECT_EQ(child<QLineEdit>("redis.value.name")->text(), QStringLiteral("seconda"));
}

// The sheet can cover the window, so a question placed on the window could end up behind it. The
// question has to be the sheet's own child.
TEST_F(RedisWindow, TheNewKeySheetAsksItsGuardQuestionOverItself)
{
    ASSERT_TRUE(app->settings().set("lockProductionWrites", false));
    profile.environment = ConnectionEnvironment::production;
    redisCli(db, "SET esiste gia\n");
    ASSERT_NO_FATAL_FAILURE(open());
    view()->showNewKeySheet();
    NewRedisKeySheet *sheet = view()->newKeySheet();
    ASSERT_TRUE(sheet);
    PELMAR_WAIT_UNTIL(sheet->isVisible(), 5000);
    auto *name = sheet->findChild<QLineEdit *>("redis.newKey.name");
    auto *create = sheet->findChild<QPushButton *>("redis.newKey.create");
    QTest::keyClicks(name, QStringLiteral("esiste"));
    QTest::keyClicks(sheet->findChild<QPlainTextEdit *>("redis.newKey.value"), QStringLiteral("nuovo"));
    QTest::mouseClick(create, Qt::LeftButton);
    QDialog *prompt = nullptr;
    PELMAR_WAIT_UNTIL(
        (prompt = sheet->findChild<QDialog *>(QStringLiteral("writeGuard.prompt"))) && prompt->isVisible(), 5000);
    EXPECT_EQ(prompt->parentWidget(), sheet);
    // Limited to direct children, because a full search from the window could also find the prompt
    // inside the sheet.
    EXPECT_FALSE(window->findChild<QDialog *>(QStringLiteral("writeGuard.prompt"), Qt::FindDirectChildrenOnly));
    EXPECT_FALSE(create->isEnabled()) << "a second creation while the first runs";
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    // An existing string is not overwritten, and the sheet stays.
    PELMAR_WAIT_UNTIL(banner() == QStringLiteral("Esiste già una chiave con questo nome: niente è stato scritto."),
                      10000);
    EXPECT_TRUE(sheet->isVisible());
    // After the refusal the sheet is usable again, so the name can be changed without typing the
    // value a second time.
    EXPECT_TRUE(create->isEnabled());
    EXPECT_EQ(redisCli(db, "GET esiste\n"), QStringLiteral("\"gia\""));

    name->selectAll();
    // Typing replaces the selected name; the value "nuovo" from the first try is still in the
    // sheet and is the one written below.
    QTest::keyClicks(name, QStringLiteral("fresca"));
    // Return in the name field creates the key just as the button does, and passes through the
    // same question.
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_NO_FATAL_FAILURE(confirmGuard(*sheet));
    PELMAR_WAIT_UNTIL(!view()->newKeySheet(), 10000);
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "nuovo", 10000);
    EXPECT_EQ(child<QLineEdit>("redis.value.name")->text(), QStringLiteral("fresca"));
    EXPECT_EQ(redisCli(db, "GET fresca\n"), QStringLiteral("\"nuovo\""));
    // The count is of two keys, esiste and fresca. count() is asked first because at() would throw
    // while the database has no entry.
    PELMAR_WAIT_UNTIL(model().keyspace().count(db) && model().keyspace().at(db) == 2, 10000);
}

// A name of a hundred thousand characters is asked about by its first 80, and deleted whole.
TEST_F(RedisWindow, TheDeleteQuestionCutsAHugeName)
{
    const QByteArray name(100'000, 'k');
    redisCli(db, "SET " + name + " x\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey(QString::fromLatin1(name)));
    PELMAR_WAIT_UNTIL(editorShown(), 10000);
    QTest::mouseClick(child<QToolButton>("redis.value.delete"), Qt::LeftButton);
    QMessageBox *question = nullptr;
    PELMAR_WAIT_UNTIL((question = child<QMessageBox>("redis.deleteQuestion")) && question->isVisible(), 5000);
    // The question shows 80 characters and an ellipsis, so the dialog keeps a usable size whatever
    // the name's length.
    EXPECT_EQ(question->text(), QStringLiteral("Eliminare la chiave «") + QString(80, u'k') + QStringLiteral("…»?"));
    QTest::mouseClick(question->findChild<QPushButton *>("redis.deleteQuestion.delete"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(listedKeys().isEmpty(), 10000);
    // The full name is sent back to the server, so a deletion by the shortened name would be
    // noticed.
    EXPECT_EQ(redisCli(db, "EXISTS " + name + "\n"), QStringLiteral("(integer) 0"));
}

// The console marks a command on its way, and Up and Down bring back the lines typed before;
// KEYS * of many keys shows its first thousand and counts the rest.
TEST_F(RedisWindow, TheConsoleRecallsLinesMarksItsWorkAndBoundsLongReplies)
{
    QByteArray many;
    for (int i = 0; i < 1500; ++i)
        many += "SET chiave:" + QByteArray::number(i) + " v\n";
    redisCli(db, many);
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    auto *input = child<QLineEdit>("redis.console.input");
    input->setText(QStringLiteral("KEYS *"));
    const std::size_t before = model().console().size();
    // Return is pressed here directly because runConsole waits for the reply, and the busy mark
    // has to be seen before it.
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(model().isConsoleBusy());
    EXPECT_TRUE(child<QLabel>("redis.console.busy")->isVisible());
    PELMAR_WAIT_UNTIL(model().console().size() > before, 10000);
    EXPECT_FALSE(child<QLabel>("redis.console.busy")->isVisible());
    const QString output = model().console().back().output;
    // A thousand elements on a line each and one closing note make 1,001 lines, hence 1,000 line
    // breaks; the note counts 1500 - 1000 = 500 left out.
    EXPECT_EQ(output.count(QLatin1Char('\n')), 1000);
    EXPECT_TRUE(output.endsWith(QStringLiteral("(altri 500 elementi non mostrati)"))) << output.right(80).toStdString();
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("DBSIZE")));
    // An unfinished line stands in the field before Up is pressed, so the last step can show that
    // it is not lost.
    input->setText(QStringLiteral("GET"));
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text(), QStringLiteral("DBSIZE"));
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text(), QStringLiteral("KEYS *"));
    // At the oldest line a further Up stays where it is; it neither empties the field nor goes
    // round to the newest.
    QTest::keyClick(input, Qt::Key_Up);
    EXPECT_EQ(input->text(), QStringLiteral("KEYS *"));
    QTest::keyClick(input, Qt::Key_Down);
    EXPECT_EQ(input->text(), QStringLiteral("DBSIZE"));
    QTest::keyClick(input, Qt::Key_Down);
    EXPECT_EQ(input->text(), QStringLiteral("GET")) << "back to what was being typed";
}

// Deletes the only key, so one action leads to the empty list, a count of zero, no selection and a
// database without an entry.
TEST_F(RedisWindow, DeletingAsksAndUpdatesTheCounts)
{
    redisCli(db, "SET sola x\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("sola"));
    PELMAR_WAIT_UNTIL(editorShown(), 10000);
    QTest::mouseClick(child<QToolButton>("redis.value.delete"), Qt::LeftButton);
    QMessageBox *question = nullptr;
    PELMAR_WAIT_UNTIL((question = child<QMessageBox>("redis.deleteQuestion")) && question->isVisible(), 5000);
    EXPECT_EQ(question->text(), QStringLiteral("Eliminare la chiave «sola»?"));
    QTest::mouseClick(question->findChild<QPushButton *>("redis.deleteQuestion.delete"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(listedKeys().isEmpty() && child<QWidget>("redis.empty")->isVisible(), 10000);
    EXPECT_EQ(redisCli(db, "EXISTS sola\n"), QStringLiteral("(integer) 0"));
    EXPECT_EQ(child<QLabel>("redis.count")->text(), QStringLiteral("0 chiavi"));
    EXPECT_TRUE(child<QWidget>("redis.value.noSelection")->isVisible());
    // Redis leaves a database without keys out of its keyspace report, so the entry has to
    // disappear and not become 0.
    PELMAR_WAIT_UNTIL(!model().keyspace().count(db), 10000);

    // A pattern that matches nothing.
    typeAndReturn(child<QLineEdit>("redis.pattern"), QStringLiteral("user:*"));
    PELMAR_WAIT_UNTIL(!model().isScanning(), 10000);
    EXPECT_TRUE(child<QWidget>("redis.empty")->findChildren<QLabel *>().size() >= 2);
    bool found = false;
    // The notice is made of several labels, so all are looked through for the one that names the
    // pattern.
    for (QLabel *label : child<QWidget>("redis.empty")->findChildren<QLabel *>())
        found |= label->text() == QStringLiteral("Nessuna chiave corrisponde a «user:*».");
    EXPECT_TRUE(found);
}

// Checks both sides of the limit: the fields and buttons are off, and the console, where anything
// can be typed, refuses a write and still runs a read.
TEST_F(RedisWindow, AReadOnlyConnectionRefusesWritesAndRunsReads)
{
    profile.isReadOnly = true;
    // redis-cli is a connection of its own and is not bound by the profile, so it can prepare the
    // key.
    redisCli(db, "SET protetta valore\n");
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_FALSE(child<QAction>("redis.newKeyAction")->isEnabled());
    EXPECT_TRUE(child<QAction>("redis.refreshAction")->isEnabled());
    ASSERT_NO_FATAL_FAILURE(clickKey("protetta"));
    PELMAR_WAIT_UNTIL(editorShown() && editorText() == "valore", 10000);
    EXPECT_FALSE(child<QLineEdit>("redis.value.name")->isEnabled());
    EXPECT_FALSE(child<QLineEdit>("redis.value.ttl")->isEnabled());
    EXPECT_FALSE(child<QToolButton>("redis.value.delete")->isEnabled());
    EXPECT_TRUE(child<JsonTextView>("redis.value.editor")->isReadOnly());
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("DEL protetta")));
    EXPECT_EQ(model().console().back().output, QStringLiteral("(bloccato) connessione in sola lettura"));
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("GET protetta")));
    EXPECT_EQ(model().console().back().output, QStringLiteral("\"valore\""));
    // Shows that DEL did not reach the server, not just that a refusal was printed.
    EXPECT_EQ(redisCli(db, "EXISTS protetta\n"), QStringLiteral("(integer) 1"));
}

// Reading a text as JSON costs time on long values, so the editor counts its analyses, and the
// test checks that one change of text leads to one of them.
TEST_F(RedisWindow, JsonValuesAreTaggedAndFormattedOncePerRevision)
{
    // After both levels of escaping the stored value is {"b":1,"a":[1,2]} with two spaces before
    // and after it.
    redisCli(db, "SET doc \"  {\\\"b\\\":1,\\\"a\\\":[1,2]}  \"\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("doc"));
    auto *format = child<QPushButton>("redis.value.format");
    // The button shows once the text has been found to be JSON, so this also waits for the first
    // analysis and makes the count taken below stable.
    PELMAR_WAIT_UNTIL(editorShown() && format->isVisible(), 10000);
    EXPECT_TRUE(child<QLabel>("redis.value.jsonTag")->isVisible());
    RedisStringEditorModel &editor = view()->valueView()->editor();
    const int analyses = editor.analyses();
    QTest::mouseClick(format, Qt::LeftButton);
    // Indented only: the members keep their order.
    PELMAR_WAIT_UNTIL(editorText() == QStringLiteral("{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}") &&
                          editor.facts().has_value(),
                      10000);
    // The text already has the form the button would give it, so the button is no longer offered.
    EXPECT_FALSE(format->isVisible());
    EXPECT_TRUE(child<QPushButton>("redis.value.save")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("redis.value.revert")->isEnabled());
    EXPECT_EQ(editor.analyses(), analyses + 1);
    // Keystrokes in a row are read once, after the pause.
    auto *text = child<JsonTextView>("redis.value.editor");
    text->setFocus();
    text->moveCursor(QTextCursor::End);
    const int before = editor.analyses();
    QTest::keyClicks(text, QStringLiteral("   "));
    PELMAR_WAIT_UNTIL(editor.facts().has_value(), 10000);
    // Three spaces typed quickly cost one analysis, not three.
    EXPECT_EQ(editor.analyses(), before + 1);
    // Formatting and typing changed the editor alone; without Save the server keeps the original
    // spacing.
    EXPECT_EQ(redisCli(db, "GET doc\n"), QStringLiteral("\"  {\\\"b\\\":1,\\\"a\\\":[1,2]}  \""));
}

// The guard also stands before the console, where a single line can empty the database, and does
// so without a production profile.
TEST_F(RedisWindow, ADangerousConsoleCommandAsksFirstAndDecliningSendsNothing)
{
    redisCli(db, "SET resta x\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    typeAndReturn(child<QLineEdit>("redis.console.input"), QStringLiteral("FLUSHDB"));
    QDialog *prompt = nullptr;
    PELMAR_WAIT_UNTIL(
        (prompt = window->findChild<QDialog *>(QStringLiteral("writeGuard.prompt"))) && prompt->isVisible(), 5000);
    EXPECT_TRUE(prompt->findChild<QLabel *>(QStringLiteral("writeGuard.message"))
                    ->text()
                    .startsWith(QStringLiteral("FLUSHDB può cancellare o sostituire tutti i dati di un database o del "
                                               "server.")));
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.cancel")), Qt::LeftButton);
    // The declined command gets an entry of its own, so the transcript shows that it was not run.
    PELMAR_WAIT_UNTIL(!model().console().empty(), 5000);
    EXPECT_EQ(model().console().back().output, QStringLiteral("(annullato)"));
    EXPECT_TRUE(model().console().back().isError);
    EXPECT_EQ(redisCli(db, "EXISTS resta\n"), QStringLiteral("(integer) 1"));
}

// Scripts run any command: EVAL and FCALL ask as FLUSHDB does, under a title that names a command;
// SYNC and PSYNC, which take the connection over, are refused like MONITOR.
TEST_F(RedisWindow, ScriptsAskFirstAndTheReplicationStreamIsRefused)
{
    redisCli(db, "SET resta x\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(showConsole(true));
    // The second line is in small letters, because Redis accepts command names in any case and the
    // check has to as well. The script hash and function need not exist, as none of the three
    // lines is sent.
    for (const QString &line : {QStringLiteral("EVAL \"return redis.call('FLUSHALL')\" 0"),
                                QStringLiteral("evalsha 0123456789abcdef0123456789abcdef01234567 0"),
                                QStringLiteral("FCALL wipe 0")}) {
        SCOPED_TRACE(line.toStdString());
        const std::size_t before = model().console().size();
        typeAndReturn(child<QLineEdit>("redis.console.input"), line);
        QDialog *prompt = nullptr;
        PELMAR_WAIT_UNTIL(
            (prompt = window->findChild<QDialog *>(QStringLiteral("writeGuard.prompt"))) && prompt->isVisible(), 5000);
        EXPECT_EQ(prompt->findChild<QLabel *>(QStringLiteral("writeGuard.title"))->text(),
                  QStringLiteral("Eseguire un comando pericoloso?"));
        EXPECT_TRUE(prompt->findChild<QLabel *>(QStringLiteral("writeGuard.message"))
                        ->text()
                        .contains(QStringLiteral("esegue uno script che può scrivere o cancellare qualsiasi dato")));
        QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.cancel")), Qt::LeftButton);
        PELMAR_WAIT_UNTIL(model().console().size() > before, 5000);
        EXPECT_EQ(model().console().back().output, QStringLiteral("(annullato)"));
        // The next round looks for a prompt by the same name, so this one must be hidden first or
        // it would be taken for the new one.
        PELMAR_WAIT_UNTIL(!prompt->isVisible(), 5000);
    }
    EXPECT_EQ(redisCli(db, "EXISTS resta\n"), QStringLiteral("(integer) 1"));
    for (const QString &line : {QStringLiteral("SYNC"), QStringLiteral("PSYNC ? -1")}) {
        ASSERT_NO_FATAL_FAILURE(runConsole(line));
        EXPECT_TRUE(model().console().back().output.startsWith(QStringLiteral("(rifiutato)"))) << line.toStdString();
    }
    // The connection still answers.
    ASSERT_NO_FATAL_FAILURE(runConsole(QStringLiteral("GET resta")));
    EXPECT_EQ(model().console().back().output, QStringLiteral("\"x\""));
}

// The stored bytes are the truth: a value of a no-break space, CR LF and a line separator is no
// edit when shown, and saving a real edit changes the bytes only where the user typed.
TEST_F(RedisWindow, AValueOfOddCharactersChangesOnlyWhereTyped)
{
    // In the stored bytes, c2 a0 is the no-break space and e2 80 a8 the line separator.
    redisCli(db, "SET odd \"a\\xc2\\xa0b\\r\\nc\\xe2\\x80\\xa8d\"\n");
    const QString stored = redisCli(db, "GET odd\n");
    // Makes sure the value was stored as intended, since a mistake in the escaping would leave the
    // test with nothing odd to check.
    ASSERT_EQ(stored, QStringLiteral("\"a\\xc2\\xa0b\\r\\nc\\xe2\\x80\\xa8d\""));
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("odd"));
    PELMAR_WAIT_UNTIL(editorShown() && !model().isLoadingValue(), 10000);
    auto *save = child<QPushButton>("redis.value.save");
    // The editor looks at its text after a pause in typing. Waiting twice that long lets a delayed
    // check run, so a false edit would have turned Save on by now.
    QTest::qWait(RedisStringEditorModel::typingPause * 2);
    EXPECT_FALSE(save->isEnabled()) << "nothing typed, nothing to save";
    EXPECT_EQ(model().pendingWork().unsavedValues, 0);
    auto *text = child<JsonTextView>("redis.value.editor");
    text->setFocus();
    text->moveCursor(QTextCursor::End);
    QTest::keyClicks(text, QStringLiteral("X"));
    PELMAR_WAIT_UNTIL(save->isEnabled(), 5000);
    QTest::mouseClick(save, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(redisCli(db, "GET odd\n") != stored, 10000);
    // A Qt text document gives back a no-break space as a plain space and a line separator as a
    // line break. Saving its plain text would alter those bytes; here the X is the one difference.
    EXPECT_EQ(redisCli(db, "GET odd\n"), QStringLiteral("\"a\\xc2\\xa0b\\r\\nc\\xe2\\x80\\xa8dX\""));
}

// A key gone between the listing and the read is missing, never an empty value to save.
TEST_F(RedisWindow, AKeyGoneSinceTheListingIsMissing)
{
    redisCli(db, "SET breve x\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(listedKeys().contains(QStringLiteral("breve")));
    redisCli(db, "DEL breve\n");
    ASSERT_NO_FATAL_FAILURE(clickKey("breve"));
    PELMAR_WAIT_UNTIL(!model().isLoadingValue() && model().shownValue(), 10000);
    // A missing key is a value of its own kind in the model, distinct from an empty string, which
    // would open an editor ready to save.
    EXPECT_TRUE(model().shownValue()->isNone());
    EXPECT_TRUE(child<QWidget>("redis.value.notFound")->isVisible());
    EXPECT_FALSE(editorShown());
    // Looking at the missing key must not bring it back.
    EXPECT_EQ(redisCli(db, "EXISTS breve\n"), QStringLiteral("(integer) 0"));
}

// The new-key sheet's write never changes a key that exists, of any type.
TEST_F(RedisWindow, ANewKeyNeverChangesAnExistingOne)
{
    // One key of each type, since each is written by another command and most of them, such as
    // HSET or RPUSH, would add to an existing key without complaint.
    redisCli(db, "HSET h:user campo OLD\nZADD board 9000 alice\nRPUSH coda uno\nSADD insieme a\nSET testo vecchio\n");
    const QByteArray read = "HGETALL h:user\nZRANGE board 0 -1 WITHSCORES\nLRANGE coda 0 -1\nSMEMBERS insieme\nGET testo\n";
    const QString before = redisCli(db, read);
    ASSERT_NO_FATAL_FAILURE(open());
    const struct {
        const char *name;
        RedisKeyType type;
    } cases[] = {{"h:user", RedisKeyType::hash}, {"board", RedisKeyType::zset}, {"coda", RedisKeyType::list},
                 {"insieme", RedisKeyType::set}, {"testo", RedisKeyType::string}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<bool> result;
        // Calls the model directly, so the refusal is shown to lie in the write itself and not in
        // the sheet's fields.
        model().createKey(QString::fromLatin1(c.name), c.type, QStringLiteral("NEW"), [&](bool ok) { result = ok; });
        PELMAR_WAIT_UNTIL(result.has_value(), 10000);
        // The optional tells an answer of false from no answer yet, so the wait above ends on
        // either result.
        EXPECT_FALSE(*result);
        EXPECT_TRUE(banner().startsWith(QStringLiteral("Esiste già una chiave con questo nome"))) << banner().toStdString();
    }
    EXPECT_EQ(redisCli(db, read), before);
    // A name that is free is made, by the same road.
    std::optional<bool> result;
    model().createKey(QStringLiteral("nuova"), RedisKeyType::hash, QStringLiteral("NEW"), [&](bool ok) { result = ok; });
    PELMAR_WAIT_UNTIL(result.has_value(), 10000);
    EXPECT_TRUE(*result);
    // A hash made from a single value holds it under the field campo, as in the sheet.
    EXPECT_EQ(redisCli(db, "HGET nuova campo\n"), QStringLiteral("\"NEW\""));
}

// Every write of the window runs only while the key still holds what was read: a key turned into
// another type, given other bytes or deleted after its value was read is refused with its Italian
// text and left as the other client left it; an unchanged key is written.
TEST_F(RedisWindow, EveryWriteRefusesAKeyChangedSinceItWasRead)
{
    // Five writes are each tried against four states of the key, on twenty keys in all, so no case
    // works on what an earlier one left behind.
    enum class Write { save, expire, persist, rename, remove };
    enum class Change { none, type, bytes, deleted };
    const struct {
        Write write;
        const char *name;
    } writes[] = {{Write::save, "save"},
                  {Write::expire, "expire"},
                  {Write::persist, "persist"},
                  {Write::rename, "rename"},
                  {Write::remove, "remove"}};
    // Runs as another client after the window has read the value. HSET and EXPIRE, and KEEPTTL for
    // the new bytes, leave a long expiry on the changed key, which the TTL check at the end
    // depends on.
    const struct {
        Change change;
        const char *name;
        const char *commands; // %1 is the key
    } changes[] = {{Change::none, "none", ""},
                   {Change::type, "type", "DEL %1\nHSET %1 campo altro\nEXPIRE %1 5000\n"},
                   {Change::bytes, "bytes", "SET %1 altro KEEPTTL\n"},
                   {Change::deleted, "deleted", "DEL %1\n"}};
    const auto keyOf = [](const char *write, const char *change) {
        // Gives names such as k:save:none; the target of a rename adds :nuovo, which no other case
        // uses.
        return QStringLiteral("k:%1:%2").arg(QLatin1String(write), QLatin1String(change));
    };
    QByteArray setup;
    for (const auto &w : writes)
        for (const auto &c : changes)
            setup += "SET " + keyOf(w.name, c.name).toUtf8() + " valore EX 5000\n";
    redisCli(db, setup);
    ASSERT_NO_FATAL_FAILURE(open());
    for (const auto &w : writes)
        for (const auto &c : changes) {
            const QString key = keyOf(w.name, c.name);
            const QString target = key + QStringLiteral(":nuovo");
            SCOPED_TRACE(key.toStdString());
            // The listing a rename starts has ended: the key is listed and its value read.
            PELMAR_WAIT_UNTIL(!model().isScanning(), 10000);
            model().setSelectedKey(key.toStdString());
            // The value must have been read before the change is made. If the read came later, the
            // window would know the changed key and rightly write to it.
            PELMAR_WAIT_UNTIL(model().shownValue() && !model().isLoadingValue() && !model().isScanning(), 10000);
            if (*c.commands)
                redisCli(db, QString::fromLatin1(c.commands).arg(key).toUtf8());
            // TYPE and DUMP cover the key's kind and content, and EXISTS shows whether a refused
            // rename made its target. DUMP does not include the expiry, so that is checked apart.
            const QByteArray state = ("TYPE " + key + "\nDUMP " + key + "\nEXISTS " + target + "\n").toUtf8();
            const QString before = redisCli(db, state);
            // An error left from the case before would end the wait for this one's error too
            // early.
            model().clearError();
            switch (w.write) {
            case Write::save: model().saveString(QStringLiteral("scritto")); break;
            case Write::expire: model().applyTTL(100); break;
            // No number of seconds means removing the expiry.
            case Write::persist: model().applyTTL(std::nullopt); break;
            case Write::rename: model().rename(target); break;
            case Write::remove: model().deleteSelected(); break;
            }
            if (c.change == Change::none) {
                // Each write has its own trace on the server: the new text, a TTL from 1 to 100,
                // -1 for a key without expiry, the target's existence, or the key's absence.
                const auto written = [&] {
                    const QString now = w.write == Write::save ? redisCli(db, "GET " + key.toUtf8() + "\n")
                                        : w.write == Write::expire || w.write == Write::persist
                                            ? redisCli(db, "TTL " + key.toUtf8() + "\n")
                                        : w.write == Write::rename ? redisCli(db, "EXISTS " + target.toUtf8() + "\n")
                                                                   : redisCli(db, "EXISTS " + key.toUtf8() + "\n");
                    switch (w.write) {
                    case Write::save: return now == QStringLiteral("\"scritto\"");
                    // The lower bound excludes -1 and -2, which Redis answers for a key without
                    // expiry and for a missing key.
                    case Write::expire: return now.section(' ', 1).toInt() <= 100 && now.section(' ', 1).toInt() > 0;
                    case Write::persist: return now == QStringLiteral("(integer) -1");
                    case Write::rename: return now == QStringLiteral("(integer) 1");
                    case Write::remove: return now == QStringLiteral("(integer) 0");
                    }
                    return false;
                };
                PELMAR_WAIT_UNTIL(written(), 10000);
                // What the write starts after it (a rename selects the new name and lists again, a
                // save reads the value again) has ended, so that no later read takes the next
                // key's change for what the window read.
                PELMAR_WAIT_UNTIL(!model().isSaving() && !model().isScanning() && !model().isLoadingValue() &&
                                      (w.write != Write::rename || model().selectedKey() == target.toStdString()),
                                  10000);
                EXPECT_FALSE(model().error().has_value()) << model().error()->toStdString();
                continue;
            }
            PELMAR_WAIT_UNTIL(model().error().has_value() && !model().isSaving(), 10000);
            // A key that is gone has its own text, as there is nothing to reload; for the other
            // two changes the user is told to read the key again.
            const QString expected = c.change == Change::deleted
                                         ? QStringLiteral("La chiave non esiste più: niente è stato scritto.")
                                         : QStringLiteral("La chiave è cambiata sul server dopo che è stata letta: "
                                                          "niente è stato scritto. Ricaricala e ripeti la modifica.");
            EXPECT_EQ(*model().error(), expected);
            EXPECT_EQ(redisCli(db, state), before);
            if (c.change != Change::deleted) {
                // A refused write must leave the 5,000 seconds running. Had it gone through,
                // expire would have left at most 100 and persist -1, both below the bound.
                EXPECT_GT(redisCli(db, "TTL " + key.toUtf8() + "\n").section(' ', 1).toInt(), 1000);
            }
        }
}

// A listing the server refuses (a cluster's MOVED, here) says that it failed, never that the
// database is empty; a refresh that fails keeps the keys it had listed in sight.
TEST_F(RedisWindow, AFailedListingSaysSoAndKeepsTheKeysListed)
{
    // Gives an empty string while the notice is missing or hidden, so the waits below can poll it
    // from the start.
    const auto noticeTexts = [this] {
        QStringList texts;
        if (auto *notice = child<QWidget>("redis.empty"); notice && notice->isVisible())
            for (auto *label : notice->findChildren<QLabel *>())
                texts << label->text();
        return texts.join(QLatin1Char('\n'));
    };
    {
        // This peer refuses from the first listing on. The braces end its life before the second
        // peer starts.
        test::RedisHostilePeer peer(std::vector<std::string>{"--moved"});
        ASSERT_NO_FATAL_FAILURE(openOnPeer(peer));
        PELMAR_WAIT_UNTIL(!model().isScanning() && model().listingProblem().has_value(), 20000);
        EXPECT_TRUE(model().keys().empty());
        PELMAR_WAIT_UNTIL(noticeTexts().contains(QStringLiteral("Elenco non riuscito")), 5000);
        // An empty list of keys looks the same for a failed listing and an empty database, so the
        // notice has to tell them apart by the recorded problem.
        EXPECT_FALSE(noticeTexts().contains(QStringLiteral("Il database è vuoto."))) << noticeTexts().toStdString();
        EXPECT_TRUE(noticeTexts().contains(QStringLiteral("MOVED"))) << noticeTexts().toStdString();
        EXPECT_TRUE(banner().contains(QStringLiteral("MOVED"))) << banner().toStdString();
        // The window is closed while its peer is still there, and removed before the second one is
        // opened.
        window->close();
        window.reset();
    }
    test::RedisHostilePeer peer(std::vector<std::string>{"--moved-later"});
    ASSERT_NO_FATAL_FAILURE(openOnPeer(peer));
    // This peer answers its first listing with two keys and refuses a later one, so the refresh
    // has something to lose.
    PELMAR_WAIT_UNTIL(!model().isScanning() && listedKeys().size() == 2, 20000);
    EXPECT_FALSE(model().listingProblem().has_value());
    model().refresh();
    PELMAR_WAIT_UNTIL(!model().isScanning() && model().listingProblem().has_value(), 20000);
    EXPECT_EQ(listedKeys(), (QStringList{QStringLiteral("due"), QStringLiteral("uno")}));
    EXPECT_TRUE(banner().contains(QStringLiteral("MOVED"))) << banner().toStdString();
    // Closed here because the peer goes at the end of this function, before TearDown would close
    // the window.
    window->close();
}

// Formatting only indents: repeated members and their order stay; the numbers keep their text.
TEST_F(RedisWindow, FormattingJsonKeepsEveryMemberInItsOrder)
{
    // The value has a member twice, a number with a closing zero and one too large for a signed
    // 64-bit integer. Reading them into objects and doubles would drop or change each of the
    // three.
    redisCli(db, "SET doc \"{\\\"z\\\":1.50,\\\"a\\\":1,\\\"a\\\":2,\\\"e\\\":{},\\\"n\\\":12345678901234567890}\"\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("doc"));
    auto *format = child<QPushButton>("redis.value.format");
    PELMAR_WAIT_UNTIL(editorShown() && format->isVisible(), 10000);
    QTest::mouseClick(format, Qt::LeftButton);
    const QString formatted = QStringLiteral(
        "{\n  \"z\": 1.50,\n  \"a\": 1,\n  \"a\": 2,\n  \"e\": {},\n  \"n\": 12345678901234567890\n}");
    PELMAR_WAIT_UNTIL(editorText() == formatted, 10000);
    QTest::mouseClick(child<QPushButton>("redis.value.save"), Qt::LeftButton);
    // The length is compared instead of the text, which redis-cli would print escaped. Indenting
    // takes the value from 54 bytes to 75.
    PELMAR_WAIT_UNTIL(redisCli(db, "STRLEN doc\n") == QStringLiteral("(integer) %1").arg(formatted.toUtf8().size()),
                      10000);
}

// A long string shows its first megabyte read-only with its size until "Carica tutto" reads it
// whole; nothing is written meanwhile.
TEST_F(RedisWindow, ALongStringShowsItsStartUntilLoadedWhole)
{
    // The length is 3 × 1,048,576 bytes, well past the part that is read at first.
    redisCli(db, "SET lungo " + QByteArray(3145728, 'z') + "\n");
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(clickKey("lungo"));
    PELMAR_WAIT_UNTIL(editorShown() && !model().isLoadingValue(), 10000);
    auto *loadWhole = child<QPushButton>("redis.value.loadWhole");
    EXPECT_TRUE(loadWhole->isVisible());
    EXPECT_TRUE(child<JsonTextView>("redis.value.editor")->isReadOnly());
    // Saving from here would replace the whole value with its beginning, so the editor is
    // read-only and Save stays off until the rest is loaded.
    EXPECT_FALSE(child<QPushButton>("redis.value.save")->isEnabled());
    // The letter z takes one byte, so the number of characters shown equals the limit, which is in
    // bytes.
    EXPECT_EQ(editorText().size(), qsizetype(KeyValueSession::stringPrefixBytes));
    EXPECT_TRUE(child<QLabel>("redis.value.size")->text().startsWith(QStringLiteral("Mostrato l'inizio")))
        << child<QLabel>("redis.value.size")->text().toStdString();
    QTest::mouseClick(loadWhole, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!loadWhole->isVisible() && !model().isLoadingValue(), 20000);
    EXPECT_FALSE(child<JsonTextView>("redis.value.editor")->isReadOnly());
    EXPECT_EQ(editorText().size(), 3145728);
    EXPECT_EQ(redisCli(db, "STRLEN lungo\n"), QStringLiteral("(integer) 3145728"));
}

// A server that claims 2,147,483,647 databases and whose SCAN never ends: the window lists its
// first 1,024 databases, and a scan stops after its bounded number of requests, its cursor kept
// for the next "more keys".
TEST_F(RedisWindow, AServerOfEndlessScansAndCountlessDatabasesStaysBounded)
{
    test::RedisHostilePeer peer;
    ASSERT_NO_FATAL_FAILURE(openOnPeer(peer));
    // Both limits have to take hold: the list of databases stops at its bound, and the scan ends
    // although the server does not end it.
    PELMAR_WAIT_UNTIL(model().databaseCount() == RedisWorkspaceModel::listedDatabaseLimit && !model().isScanning(),
                      30000);
    EXPECT_EQ(child<QListWidget>("redis.databases")->count(), RedisWorkspaceModel::listedDatabaseLimit);
    EXPECT_TRUE(model().keys().empty());
    // A cursor other than "0" means the iteration is unfinished, so the next request can go on
    // from here even though no key has been found.
    EXPECT_EQ(model().cursor(), "7");
    bool scanned = false;
    model().scan(false, [&] { scanned = true; });
    // The callback shows that the second scan ran to its own limit. Testing isScanning() alone
    // could be satisfied by the first one.
    PELMAR_WAIT_UNTIL(scanned && !model().isScanning(), 30000);
    window->close();
}

// A server that never answers a SCAN: the list shows its progress with a Stop, and Stop ends the
// scan at once (the window's read deadline is 30 seconds), with no error, the window still usable.
TEST_F(RedisWindow, StopEndsAScanOfAServerThatStalls)
{
    test::RedisHostilePeer peer(true);
    ASSERT_NO_FATAL_FAILURE(openOnPeer(peer));
    // Fetched once and used in both rounds, since the button belongs to the list and is hidden,
    // not removed, between scans.
    auto *stop = child<QPushButton>("redis.stopScan");
    // The first scan, then the one of a refresh on the connection the stop dropped.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PELMAR_WAIT_UNTIL(model().isScanning() && stop->isVisible(), 10000);
        EXPECT_TRUE(child<QProgressBar>("redis.busy")->isVisible());
        // The scan's request has reached the server and waits there.
        QTest::qWait(300);
        const auto start = std::chrono::steady_clock::now();
        QTest::mouseClick(stop, Qt::LeftButton);
        PELMAR_WAIT_UNTIL(!model().isScanning(), 10000);
        // Ten seconds is well below the read deadline of 30, so a scan that ends in time was ended
        // by Stop and not by the deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(stop->isVisible());
        EXPECT_FALSE(model().error().has_value()) << model().error()->toStdString();
        // "0" also marks a completed iteration, so the cursor alone cannot tell a stopped scan
        // from a finished one; the listing problem below does.
        EXPECT_EQ(model().cursor(), "0");
        // The stopped listing is not an empty database.
        ASSERT_TRUE(model().listingProblem().has_value());
        EXPECT_TRUE(model().listingProblem()->startsWith(QStringLiteral("Elenco interrotto")));
        // Starts the scan that the second round stops. After that round it leaves one more in
        // flight, so the window is also closed during a scan.
        model().refresh();
    }
    window->close();
}

// Switches the appearance with the window open and a transcript on screen, as text already drawn
// keeps its old colours unless it is drawn again.
TEST_F(RedisWindow, TheWindowFollowsTheAppearanceLive)
{
    const bool wasDark = darkAppearanceInUse();
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(runConsoleOnce());
    const auto transcriptBackground = [this] { return child<RedisConsoleView>("redis.console")->styleSheet(); };
    // Goes to the other appearance first and then back, so both steps are real changes and the
    // application ends as it began.
    for (const bool dark : {!wasDark, wasDark}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        applyAppearance(dark ? Appearance::dark : Appearance::light);
        const QString background = EditorColors::background.resolve(dark).name();
        // The style sheet is read again at each poll, because it is rewritten some time after the
        // appearance changes.
        PELMAR_WAIT_UNTIL(transcriptBackground().contains(background), 5000);
        // The transcript's command is drawn again in the appearance's green.
        auto *transcript = child<QPlainTextEdit>("redis.console.transcript");
        QTextCursor cursor(transcript->document());
        // The prompt "db9> " takes five characters, and a cursor reports the format of the
        // character before it. Position 6 therefore gives the colour of the P in PING.
        cursor.setPosition(QStringLiteral("db9> ").size() + 1);
        EXPECT_EQ(cursor.charFormat().foreground().color(), EditorColors::green.resolve(dark));
    }
}

} // namespace
} // namespace pelmar::app
