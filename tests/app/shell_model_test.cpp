// The shell's models without windows: registered defaults, the application model's state rules,
// version texts and feedback mail, the settings router, quit question and bounded shut-down,
// and the menu entries' enabled state.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/kit/about_model.h"
#include "app/kit/app_model.h"
#include "app/kit/menu_commands.h"
#include "app/shell/quit_guard.h"
#include "app/workspace/pending_work.h"
#include "app/shell/registered_defaults.h"
#include "app/shell/settings_router.h"
#include "core/base/json.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/session/ssh_environment.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Each test gets a fresh fixture and so its own empty directory. A model local to the test body is
// destroyed before the fixture removes that directory.
struct ModelFixture : ::testing::Test {
    QTemporaryDir home;
    // The paths depend only on the directory, so two calls name the same files. A test can
    // therefore give one result to the model and use another to read what the model wrote.
    AppModel::Files files() const
    {
        const std::filesystem::path root = home.path().toStdString();
        return {root / "data/library.json", root / "config/settings.json", root / "data/Icons"};
    }
    // Each call wraps a new in-memory store, so models in different tests share no secrets and the
    // system's own secret store is not touched.
    Keychain keychain() { return Keychain(std::make_shared<InMemorySecretStore>()); }
};

TEST_F(ModelFixture, DefaultsAreRegisteredTypedAndNeverWritten)
{
    AppModel model(files(), keychain());
    SettingsStore &settings = model.settings();
    // The count is pinned, so adding or removing a registered default means changing this number
    // as well.
    EXPECT_EQ(registeredDefaults().size(), 25u);
    EXPECT_EQ(settings.integer("monitorInterval"), 60);
    EXPECT_EQ(settings.integer("pageSize"), 300);
    EXPECT_EQ(settings.integer("mailPort"), 465);
    EXPECT_EQ(settings.number("editorFontSize"), 13.0);
    // The comparison is exact and so also checks the type. 0.33 passed through a float would come
    // back as a slightly different double and fail, while 13.0 above would survive that.
    EXPECT_EQ(settings.number("gridDensity"), 0.33);
    EXPECT_EQ(settings.text("appearance"), "dark");
    EXPECT_EQ(settings.text("mailSecurity"), "tls");
    EXPECT_EQ(settings.boolean("showMenuBarExtra"), true);
    EXPECT_EQ(settings.boolean("iCloudSync"), false);
    // The reads above returned 60 for this key although nothing was stored. isStored() tells a
    // value the user set from one supplied by the defaults.
    EXPECT_FALSE(settings.isStored("monitorInterval"));
    // Settings without a registered value fall back at their readers.
    EXPECT_FALSE(settings.value("librarySection").has_value());

    ASSERT_TRUE(settings.set("monitorInterval", 30).hasValue());
    EXPECT_EQ(settings.integer("monitorInterval"), 30);
    // Removing a stored value uncovers the registered one, so the reads go 60, 30 and 60 again.
    ASSERT_TRUE(settings.remove("monitorInterval").hasValue());
    EXPECT_EQ(settings.integer("monitorInterval"), 60);

    // The file holds what the user set, not the registered values.
    ASSERT_TRUE(settings.set("pageSize", 500).hasValue());
    // The file is read straight after set() with no wait, so the store must have written it by the
    // time set() returns.
    std::ifstream file(files().settings);
    const Json stored = Json::parse(file);
    // A size of one covers the earlier removal too: monitorInterval must have left the file, not
    // been written back as 60.
    EXPECT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored.value("pageSize", 0), 500);
}

TEST_F(ModelFixture, StartRunsOnceAndShutDownStopsTheAskpassServer)
{
    const auto runtime = std::filesystem::path(home.path().toStdString()) / "run";
    // The control folder is static state of SSHEnvironment, not part of the model. It is set
    // before start() so that the askpass socket is created inside the temporary directory.
    SSHEnvironment::setControlFolder(runtime.string());
    {
        AppModel model(files(), keychain());
        model.start();
        ASSERT_TRUE(model.askpassListening());
        // The path is kept in a variable because the same path is checked again after shut-down,
        // when the socket must be gone.
        const auto socket = SSHEnvironment::askpassSocketPath();
        EXPECT_TRUE(std::filesystem::exists(socket));
        // On Linux /proc/self/exe links to the running binary. start() must therefore have
        // registered this very program as the askpass helper, which here is the test executable.
        EXPECT_EQ(SSHEnvironment::askpassExecutable(), std::filesystem::read_symlink("/proc/self/exe").string());
        model.start(); // a second start creates nothing
        EXPECT_TRUE(model.askpassListening());
        auto done = model.shutDown();
        // This blocks the thread without running an event loop. Shut-down must be able to finish
        // without events delivered to this thread, otherwise the test would hang here.
        done.waitForFinished();
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    // Both settings are static and outlive the model. They are cleared once the model is gone, so
    // that later tests in the same process do not inherit a folder that is deleted with this
    // fixture.
    SSHEnvironment::setAskpassExecutable(std::nullopt);
    SSHEnvironment::setControlFolder(std::nullopt);
}

TEST_F(ModelFixture, SectionRequestsAndHostLookups)
{
    AppModel model(files(), keychain());
    const Uuid server = Uuid::random();
    QSignalSpy changes(&model, &AppModel::hostSectionRequestsChanged);
    model.requestFilesSection(server);
    model.requestFilesSection(server); // the same request again tells nobody
    EXPECT_EQ(changes.count(), 1);
    // Taking a request also consumes it. The first call returns the section and the second finds
    // nothing, so a window opened later does not jump there again.
    EXPECT_EQ(model.takeSectionRequest(server), HostSection::files);
    EXPECT_FALSE(model.takeSectionRequest(server).has_value());

    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "web";
    host.hostname = "10.0.0.1";
    host.username = "deploy";
    SSHFileAccess own;
    own.id = Uuid::random();
    own.username = "www-data";
    SSHFileAccess shared;
    shared.id = Uuid::random();
    // The login without a user name is put first, so finding own.id takes a search past the first
    // entry of the list.
    host.fileAccesses = {shared, own};
    model.library().saveHost(host);

    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "shop";
    profile.sshHostID = host.id;
    model.library().saveConnection(profile);
    ConnectionProfile orphan;
    orphan.id = Uuid::random();
    // No host is saved under this identity, which makes the connection's reference dangle.
    orphan.sshHostID = Uuid::random();
    model.library().saveConnection(orphan);

    EXPECT_EQ(model.host(host.id)->id, host.id);
    // Only a login with a user name of its own has a server profile of its own.
    const auto login = model.host(own.id);
    ASSERT_TRUE(login.has_value());
    EXPECT_TRUE(login->fileLogin.has_value());
    EXPECT_FALSE(model.host(shared.id).has_value());
    EXPECT_FALSE(model.host(std::nullopt).has_value());
    EXPECT_FALSE(model.host(Uuid::random()).has_value());

    const auto found = model.connection(profile.id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->host->id, host.id);
    // A connection whose host cannot be found is still returned, with its host empty. An unknown
    // connection identity returns nothing at all, as the next line checks, so callers have to test
    // the two levels separately.
    EXPECT_FALSE(model.connection(orphan.id)->host.has_value());
    EXPECT_FALSE(model.connection(Uuid::random()).has_value());
}

TEST_F(ModelFixture, WindowFramesFollowChangedIdentities)
{
    AppModel model(files(), keychain());
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random(), d = Uuid::random();
    SettingsStore &settings = model.settings();
    // One identity can own a frame for more than one kind of window. Both kinds are stored under
    // the same identity, so a move that handled only one of them would fail below.
    ASSERT_TRUE(settings.set(AppModel::windowFrameKey("workspace", a), "10 10 800 600").hasValue());
    ASSERT_TRUE(settings.set(AppModel::windowFrameKey("host", a), "20 20 900 700").hasValue());
    // Each pair runs from the old identity to the new one. Nothing is stored for c, so its pair
    // must be passed over without creating an entry for d, not even an empty one.
    model.moveWindowFrames({{a, b}, {c, d}});
    EXPECT_EQ(settings.text(AppModel::windowFrameKey("workspace", b)), "10 10 800 600");
    EXPECT_EQ(settings.text(AppModel::windowFrameKey("host", b)), "20 20 900 700");
    EXPECT_FALSE(settings.isStored(AppModel::windowFrameKey("workspace", a)));
    EXPECT_FALSE(settings.isStored(AppModel::windowFrameKey("host", a)));
    EXPECT_FALSE(settings.isStored(AppModel::windowFrameKey("workspace", d)));
    // This pins the key as it is written to the settings: a prefix, the window kind and the
    // upper-case identity, joined by dots. With a changed format, frames saved earlier would no
    // longer be found.
    EXPECT_EQ(AppModel::windowFrameKey("host", thisMacID()),
              "PelmarWindowFrame.host.00000000-0000-4000-8000-00000000AC01");
}

// Records what the model asks of the sync controller.
struct RecordingSync : SyncController {
    // The model reads these flags through the overrides below. They are plain members so that a
    // test can put the controller into a state directly, without going through start() or stop().
    bool running = false, starting = false, pendingMerge = false;
    int starts = 0, stops = 0, localChanges = 0;
    bool isRunning() const override { return running; }
    bool isStarting() const override { return starting; }
    bool hasPendingMerge() const override { return pendingMerge; }
    void start() override
    {
        ++starts;
        // The flag changes within the call, so the model sees a running controller as soon as
        // start() returns, with no starting phase in between.
        running = true;
    }
    void stop() override
    {
        ++stops;
        // Only running is cleared. A pendingMerge set by a test stays set after a stop until the
        // test resets it.
        running = false;
    }
    void localChanged() override { ++localChanges; }
    bool isAvailable() const override { return true; }
    bool isSyncing() const override { return false; }
    std::optional<std::chrono::system_clock::time_point> lastSync() const override { return std::nullopt; }
    std::optional<std::string> unavailableReason() const override { return std::nullopt; }
    std::optional<std::string> lastError() const override { return std::nullopt; }
    void syncNow() override {}
};

TEST_F(ModelFixture, SyncFollowsItsSetting)
{
    RecordingSync *sync = nullptr;
    // The factory gives ownership to the model and keeps a bare pointer for the test. That pointer
    // is valid only while the model lives. It is declared before the model, so the captured
    // reference cannot outlive it.
    AppModel model(files(), keychain(), [&sync](AppModel &) {
        auto controller = std::make_unique<RecordingSync>();
        sync = controller.get();
        return controller;
    });
    model.setUpSync();
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->starts, 0); // off by default
    // The start is expected on the next line without running an event loop, so the model has to
    // react to a changed setting within the set() call.
    ASSERT_TRUE(model.settings().set("iCloudSync", true).hasValue());
    EXPECT_EQ(sync->starts, 1);
    // Any other change while running only sends local changes.
    ASSERT_TRUE(model.settings().set("pageSize", 200).hasValue());
    EXPECT_EQ(sync->starts, 1);
    // Only a lower bound is checked, because the counter also holds calls made before this change.
    EXPECT_GE(sync->localChanges, 1);
    // Turned off remotely: the setting goes back to false and the controller stops.
    sync->onTurnedOffRemotely();
    EXPECT_EQ(model.settings().boolean("iCloudSync"), false);
    EXPECT_EQ(sync->stops, 1);
    // A waiting non-preview merge stops too; with nothing running only local changes are noted.
    sync->pendingMerge = true;
    model.applySyncSetting();
    EXPECT_EQ(sync->stops, 2);
    sync->pendingMerge = false;
    // Earlier steps have already raised this counter by an amount the test does not fix, so only
    // the difference made by the next call is compared.
    const int before = sync->localChanges;
    model.applySyncSetting();
    EXPECT_EQ(sync->stops, 2);
    EXPECT_EQ(sync->localChanges, before + 1);
    // Identity changes move the window frames.
    const Uuid from = Uuid::random(), to = Uuid::random();
    ASSERT_TRUE(model.settings().set(AppModel::windowFrameKey("workspace", from), "x").hasValue());
    // The callback must lead to the same move as moveWindowFrames(), so that a stored frame
    // follows an identity changed by sync.
    sync->onIDsChanged({{from, to}});
    EXPECT_EQ(model.settings().text(AppModel::windowFrameKey("workspace", to)), "x");
}

TEST(AboutTexts, VersionTexts)
{
    // The build is read as a signed whole number, and text that is not one or does not fit counts
    // as 0. A version already ending in a dot and that number is shown alone. So "abc" becomes 0,
    // which gives "2.1 (0)" for 2.1, while "+7" is shown as 7. An empty version is shown as a
    // question mark.
    const struct {
        QString version;
        QString build;
        QString shown;
    } cases[] = {
        {"2.0", "15", "2.0 (15)"},
        {"2.0.15", "15", "2.0.15"},
        {"2.1", "abc", "2.1 (0)"},
        // The build suffix test runs on the text: "2.0" already ends with ".0".
        {"2.0", "abc", "2.0"},
        {"2.0", "0", "2.0"},
        {"2.0.0", "0", "2.0.0"},
        {"2.0", "+7", "2.0 (7)"},
        {"2.0", "-3", "2.0 (-3)"},
        {"2.1", "1 2", "2.1 (0)"},
        {"2.1", "99999999999999999999", "2.1 (0)"},
        {"", "", "? (0)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appVersionText(c.version, c.build), c.shown)
            << c.version.toStdString() << "/" << c.build.toStdString();
    // The same rule with the build already given as a number: 1.4 does not end in ".210", so the
    // build is added in brackets, while 1.4.210 does and stays as it is.
    EXPECT_EQ(displayVersion("1.4", 210), "1.4 (210)");
    EXPECT_EQ(displayVersion("1.4.210", 210), "1.4.210");
    EXPECT_TRUE(aboutTexts().version.startsWith("Versione "));
}

TEST(AboutTexts, FeedbackMailCarriesTheVersions)
{
    const QUrl url = feedbackMailURL();
    ASSERT_FALSE(url.isEmpty());
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_EQ(url.path(), feedbackAddress());
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Pelmar: segnalazione o feedback");
    // Full decoding is needed because QUrlQuery's default form keeps line breaks as percent
    // escapes, and the comparison with "\n" below would then fail.
    const QString body = query.queryItemValue("body", QUrl::FullyDecoded);
    // The two leading line breaks keep the top of the mail empty for the user's own text, with the
    // version details below the separator.
    EXPECT_TRUE(body.startsWith("\n\n---\nPelmar " + appVersionText() + "\n")) << body.toStdString();
    EXPECT_FALSE(body.endsWith("\n"));
}

TEST(SettingsRouter, WritesOnlyChangesAndStartsOnGeneral)
{
    SettingsRouter router;
    EXPECT_EQ(router.tab(), "general");
    QSignalSpy spy(&router, &SettingsRouter::tabChanged);
    router.setTab("mail");
    router.setTab("about");
    router.setTab("about");
    // Three calls make two changes: general to mail, then mail to about. Setting about again emits
    // nothing.
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(SettingsRouter::tabs().size(), 9);
    EXPECT_EQ(SettingsRouter::tabs().last(), "about");
}

// One rule for every occasion: what each one would lose, and only that, is asked about.
TEST(PendingWorkRule, QuestionTextsByOccasion)
{
    using O = PendingWorkOccasion;
    // Only the first two counters are set and no places are given, so these messages end without
    // the part that says where the work is.
    const auto quit = [](int staged, int queries) { return pendingWorkQuestion({staged, queries}, O::quit); };
    EXPECT_FALSE(quit(0, 0).has_value());
    EXPECT_EQ(quit(1, 0)->message, "Una tabella ha modifiche non applicate.");
    EXPECT_EQ(quit(2, 0)->message, "2 tabelle hanno modifiche non applicate.");
    EXPECT_EQ(quit(3, 0)->message, "3 tabelle hanno modifiche non applicate.");
    EXPECT_EQ(quit(1, 0)->cancel, "Annulla");
    EXPECT_EQ(quit(1, 0)->confirm, "Esci e perdi le modifiche");
    EXPECT_EQ(quit(1, 0)->informative,
              "Uscendo, le modifiche si perdono. Per salvarle torna alla tabella e usa Rivedi (Ctrl+S).");
    // Unsaved query texts are work too.
    EXPECT_EQ(quit(0, 1)->message, "Una query non è mai stata eseguita né salvata.");
    // Each kind of work has its own sentence, with singular or plural chosen by its own count: one
    // table beside twelve queries. Tables come before queries.
    EXPECT_EQ(quit(1, 12)->message,
              "Una tabella ha modifiche non applicate. 12 query non sono mai state eseguite né salvate.");
    EXPECT_EQ(quit(0, 1)->confirm, "Esci e perdi la query");
    EXPECT_EQ(quit(0, 2)->confirm, "Esci e perdi le query");
    EXPECT_EQ(quit(1, 12)->confirm, "Esci e perdi le modifiche e le query");

    // The ampersand must reach the title as a single character, neither doubled as for a button
    // mnemonic nor escaped as markup.
    const auto window = pendingWorkQuestion({0, 1}, O::closeWindow, QStringLiteral("Negozio & co"));
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, "Chiudere «Negozio & co»?");
    EXPECT_EQ(window->confirm, "Chiudi e perdi la query");
    // The third counter stands for documents and the fourth, used on the next line, for a value
    // being edited. Their order in the braces matters, since swapping them would change the
    // wording.
    EXPECT_EQ(pendingWorkQuestion({0, 0, 2, 0}, O::closeWindow)->confirm, "Chiudi e perdi i documenti");
    EXPECT_EQ(pendingWorkQuestion({1, 0, 0, 1}, O::quit)->confirm, "Esci e perdi le modifiche e il valore");
    EXPECT_EQ(pendingWorkQuestion({1, 0}, O::reconnect)->confirm, "Riconnetti e perdi le modifiche");
    EXPECT_EQ(pendingWorkQuestion({1, 0}, O::switchDatabase, QStringLiteral("crm"))->confirm,
              "Cambia database e perdi le modifiche");
    EXPECT_EQ(pendingWorkQuestion({1, 0}, O::closeTab, QStringLiteral("clienti"))->title, "Chiudere «clienti»?");

    // A reconnection and a database switch carry the query tabs and their texts.
    EXPECT_FALSE(pendingWorkQuestion({0, 3}, O::reconnect));
    EXPECT_FALSE(pendingWorkQuestion({0, 3}, O::switchDatabase));
    EXPECT_EQ(pendingWorkQuestion({2, 3}, O::reconnect)->message, "2 tabelle hanno modifiche non applicate.");
    EXPECT_EQ(pendingWorkQuestion({1, 0}, O::switchDatabase, QStringLiteral("crm"))->title, "Passare a «crm»?");
    // Counts in the one number format.
    EXPECT_EQ(quit(12000, 0)->message, "12.000 tabelle hanno modifiche non applicate.");
}

// The question names where the work is: the tabs, and on quitting the windows they are in; a
// reconnection leaves out the tabs whose text it carries; hostile names are shown bounded and with
// their hidden characters made visible; past four places the rest are counted.
TEST(PendingWorkRule, TheQuestionNamesTheWindowsAndTabsThatHoldTheWork)
{
    using O = PendingWorkOccasion;
    // The last field of a place is true when it holds only query text. That mark lets a
    // reconnection drop the tab's name together with its query count.
    const auto tabWork = [](int staged, int queries, const char *name) {
        PendingWork work{staged, queries};
        work.places.push_back({QString::fromUtf8(name), QString(), staged == 0});
        return work;
    };
    PendingWork shop = tabWork(1, 0, "clienti");
    // Adding sums the counters and appends the places in order, so the message lists «clienti»
    // before «Query 2».
    shop += tabWork(0, 1, "Query 2");
    const auto close = pendingWorkQuestion(shop, O::closeWindow, QStringLiteral("Negozio"));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->message, "Una tabella ha modifiche non applicate. Una query non è mai stata eseguita né salvata. "
                              "Dove: «clienti», «Query 2».");
    EXPECT_EQ(close->confirm, "Chiudi e perdi le modifiche e la query");

    // Added up over the windows, this makes one table, 1 + 1 = 2 queries and one document. Tabs
    // are listed in brackets after their window, and a window with work but no named tab stands
    // alone.
    PendingWork program = inWindow(shop, QStringLiteral("Negozio — shop"));
    program += inWindow(tabWork(0, 1, "Query 1"), QStringLiteral("Magazzino"));
    program += inWindow(PendingWork{0, 0, 1, 0}, QStringLiteral("Documenti"));
    // A window without work must add neither a count nor a name, so «Vuota» does not appear in the
    // message below.
    program += inWindow(PendingWork{}, QStringLiteral("Vuota"));
    EXPECT_EQ(pendingWorkQuestion(program, O::quit)->message,
              "Una tabella ha modifiche non applicate. 2 query non sono mai state eseguite né salvate. "
              "Un documento in modifica non è stato salvato. "
              "Dove: «Negozio — shop» («clienti», «Query 2»), «Magazzino» («Query 1»), «Documenti».");
    EXPECT_EQ(pendingWorkQuestion(program, O::quit)->confirm, "Esci e perdi le modifiche, le query e il documento");

    // The same work as before, asked about for a reconnection: the query's sentence and the name
    // «Query 2» both disappear, leaving only the staged table.
    EXPECT_EQ(pendingWorkQuestion(shop, O::reconnect)->message, "Una tabella ha modifiche non applicate. Dove: «clienti».");

    // Six places are added and four are named, so the message ends with the remaining 6 - 4 = 2 as
    // a number.
    PendingWork many;
    for (const char *name : {"a", "b", "c", "d", "e", "f"})
        many += tabWork(1, 0, name);
    EXPECT_EQ(pendingWorkQuestion(many, O::quit)->message,
              "6 tabelle hanno modifiche non applicate. Dove: «a», «b», «c», «d» e altri 2.");

    // U+202E makes the text after it display from right to left, so this name would look as if it
    // ended in "exe.png". With the 200 letters added it is 212 characters long, more than the 160
    // allowed below for the whole message.
    const QString hostile = QStringLiteral("evil\u202Egnp.exe") + QString(200, QLatin1Char('x'));
    PendingWork odd = tabWork(1, 0, "");
    odd.places.front().name = QString(hostile).replace(QStringLiteral("\\u202E"), QString(QChar(0x202E)));
    const QString message = pendingWorkQuestion(odd, O::quit)->message;
    EXPECT_FALSE(message.contains(QChar(0x202E))) << message.toStdString();
    EXPECT_LT(message.size(), 160) << message.toStdString();
}

// A transaction opened by hand is pending work in the same wording: each occasion that ends its
// connection says it is rolled back and how to keep its changes; a database switch refuses
// instead of asking, so it loses none; beside other work it is one more thing lost.
TEST(PendingWorkRule, AHandOpenedTransactionIsAskedAboutOnEveryOccasionThatEndsIt)
{
    using O = PendingWorkOccasion;
    PendingWork open;
    open.openTransactions = 1;
    open.places.push_back({QStringLiteral("Query 1"), QString(), false});
    // On quitting the question also names the window, so that case uses this wrapped copy. The
    // bare work stays unchanged and serves the occasions that concern one tab or one window.
    const PendingWork inShop = inWindow(open, QStringLiteral("Negozio"));
    struct Case {
        O occasion;
        const PendingWork *work;
        const char *confirm;
        const char *informative;
    };
    const Case cases[] = {
        {O::closeTab, &open, "Chiudi e perdi la transazione",
         "Chiudendo la scheda la transazione si annulla (ROLLBACK). Per salvarne le modifiche esegui COMMIT nella "
         "scheda."},
        {O::closeWindow, &open, "Chiudi e perdi la transazione",
         "Chiudendo la finestra, la transazione aperta si annulla (ROLLBACK) con la connessione. Per salvarne le "
         "modifiche torna alla scheda ed esegui COMMIT."},
        {O::quit, &inShop, "Esci e perdi la transazione",
         "Uscendo, la transazione aperta si annulla (ROLLBACK) con la connessione. Per salvarne le modifiche torna "
         "alla scheda ed esegui COMMIT."},
        {O::reconnect, &open, "Riconnetti e perdi la transazione",
         "Riconnettendo, la transazione aperta si annulla (ROLLBACK) con la vecchia connessione."},
    };
    for (const Case &c : cases) {
        // The rows share the same expectation lines, so the trace tells which one failed.
        SCOPED_TRACE(c.confirm);
        const auto question = pendingWorkQuestion(*c.work, c.occasion, QStringLiteral("Query 1"));
        ASSERT_TRUE(question);
        EXPECT_EQ(question->confirm, c.confirm);
        EXPECT_EQ(question->informative, c.informative);
        EXPECT_EQ(question->cancel, "Annulla");
    }
    EXPECT_EQ(pendingWorkQuestion(open, O::closeWindow)->message,
              "Una transazione aperta non è stata confermata con COMMIT. Dove: «Query 1».");
    EXPECT_EQ(pendingWorkQuestion(inShop, O::quit)->message,
              "Una transazione aperta non è stata confermata con COMMIT. Dove: «Negozio» («Query 1»).");
    EXPECT_FALSE(pendingWorkQuestion(open, O::switchDatabase));

    // A window that names no tab for it is named itself; beside staged edits both are lost.
    PendingWork unnamed;
    unnamed.openTransactions = 1;
    // The work names no tab, so its place in the list is the window itself.
    PendingWork program = inWindow(unnamed, QStringLiteral("Magazzino"));
    PendingWork staged{1, 0};
    staged.places.push_back({QStringLiteral("clienti"), QString(), false});
    program += inWindow(staged, QStringLiteral("Negozio"));
    program += inWindow(unnamed, QStringLiteral("Ordini"));
    const auto quit = pendingWorkQuestion(program, O::quit);
    ASSERT_TRUE(quit);
    // Sentences follow the kind of work, but places keep the order in which they were added. The
    // table's sentence therefore comes first although its window is named second. The two
    // transactions come from different windows.
    EXPECT_EQ(quit->message, "Una tabella ha modifiche non applicate. 2 transazioni aperte non sono state confermate "
                             "con COMMIT. Dove: «Magazzino», «Negozio» («clienti»), «Ordini».");
    EXPECT_EQ(quit->confirm, "Esci e perdi le modifiche e le transazioni");
    // With two kinds of work the advice is joined from one part for each: the staged edits open
    // the text and the transactions, in the plural, close it.
    EXPECT_TRUE(quit->informative.endsWith("Uscendo, le transazioni aperte si annullano (ROLLBACK) con le "
                                           "connessioni. Per salvarne le modifiche torna alle schede ed esegui "
                                           "COMMIT."))
        << quit->informative.toStdString();
    EXPECT_TRUE(quit->informative.startsWith("Uscendo, le modifiche si perdono.")) << quit->informative.toStdString();
}

// A statement or a console command still running is asked about on the occasions that stop it
// (closing a tab or the window, quitting), in the same wording; a reconnection and a database
// switch are asked for while the user sees the run, so they do not ask about it.
TEST(PendingWorkRule, ARunningStatementIsAskedAboutWhereClosingStopsIt)
{
    using O = PendingWorkOccasion;
    PendingWork one;
    one.runningStatements = 1;
    one.places.push_back({QStringLiteral("Query 1"), QString(), false});
    PendingWork two;
    two.runningStatements = 2;
    PendingWork command;
    command.runningCommands = 1;
    // The copy keeps the tab of the running statement, so the transaction and the statement share
    // one place and «Query 1» is named once.
    PendingWork withTransaction = one;
    withTransaction.openTransactions = 1;
    struct Case {
        const PendingWork *work;
        O occasion;
        const char *message;
        const char *confirm;
        const char *informative;
    };
    const Case cases[] = {
        {&one, O::closeTab, "Un'istruzione è ancora in esecuzione. Dove: «Query 1».",
         "Chiudi e perdi l'istruzione in esecuzione",
         "Chiudendo la scheda l'istruzione si interrompe: una scrittura può restare a metà o non avvenire. Per "
         "lasciarla finire scegli Annulla e attendi la fine dell'esecuzione."},
        {&two, O::quit, "2 istruzioni sono ancora in esecuzione.", "Esci e perdi le istruzioni in esecuzione",
         "Uscendo, le istruzioni si interrompono: una scrittura può restare a metà o non avvenire. Per lasciarle "
         "finire scegli Annulla e attendi la fine dell'esecuzione."},
        {&command, O::closeWindow, "Un comando della console è ancora in esecuzione.",
         "Chiudi e perdi il comando in esecuzione",
         "Chiudendo la finestra il comando si interrompe e la sua risposta si perde. Per averla attendi che la "
         "console risponda."},
        {&withTransaction, O::closeWindow,
         "Una transazione aperta non è stata confermata con COMMIT. Un'istruzione è ancora in esecuzione. Dove: "
         "«Query 1».",
         "Chiudi e perdi la transazione e l'istruzione in esecuzione",
         "Chiudendo la finestra, la transazione aperta si annulla (ROLLBACK) con la connessione. Per salvarne le "
         "modifiche torna alla scheda ed esegui COMMIT. Chiudendo la finestra l'istruzione si interrompe: una "
         "scrittura può restare a metà o non avvenire. Per lasciarla finire scegli Annulla e attendi la fine "
         "dell'esecuzione."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const auto question = pendingWorkQuestion(*c.work, c.occasion, QStringLiteral("Negozio"));
        ASSERT_TRUE(question);
        EXPECT_EQ(question->message, c.message);
        EXPECT_EQ(question->confirm, c.confirm);
        EXPECT_EQ(question->informative, c.informative);
    }
    for (const O occasion : {O::reconnect, O::switchDatabase}) {
        // The counter is not zero, yet there is no question: work that the occasion does not ask
        // about has to count as no work at all.
        EXPECT_FALSE(pendingWorkQuestion(one, occasion, QStringLiteral("crm")));
        EXPECT_FALSE(pendingWorkQuestion(command, occasion, QStringLiteral("crm")));
    }
    // On quitting, the window holding only a console command is named itself.
    EXPECT_EQ(pendingWorkQuestion(inWindow(command, QStringLiteral("Cache")), O::quit)->message,
              "Un comando della console è ancora in esecuzione. Dove: «Cache».");
}

TEST(QuitGuard, ShutDownEndsOnceAtTheLimitWhenWorkHangs)
{
    QObject context;
    // Started but not finished, this stands for work that hangs. It has to stay alive during the
    // wait, because a QPromise destroyed unfinished cancels and finishes its future, which would
    // end the work early.
    QPromise<void> hanging;
    hanging.start();
    int finished = 0;
    QElapsedTimer clock;
    clock.start();
    finishWithin(&context, hanging.future(), std::chrono::milliseconds(200), [&] { ++finished; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished > 0; }, 5000));
    // The bound is lower than the 200 ms limit because Qt timers can fire a little early, a coarse
    // one by up to 5 percent, which is 10 ms here. It still proves that the callback did not run
    // at once.
    EXPECT_GE(clock.elapsed(), 150);
    hanging.finish(); // the late end does nothing
    // Posted after the end's own delivery, so handled after it.
    bool delivered = false;
    QMetaObject::invokeMethod(
        &context, [&] { delivered = true; }, Qt::QueuedConnection);
    // The event loop has to run here. Without it a second callback queued by the late end would go
    // unnoticed and the count below would prove nothing.
    PELMAR_WAIT_UNTIL(delivered, 5000);
    EXPECT_EQ(finished, 1);

    // Work that ends first finishes at once, and the limit does nothing later.
    QPromise<void> quick;
    quick.start();
    int early = 0;
    finishWithin(&context, quick.future(), std::chrono::milliseconds(300), [&] { ++early; });
    // A timer of the same length started after the limit's fires after it.
    bool limitPassed = false;
    // This has to come after finishWithin(), because the order of the two timers is what makes the
    // later check meaningful.
    QTimer::singleShot(std::chrono::milliseconds(300), Qt::PreciseTimer, &context, [&] { limitPassed = true; });
    quick.finish();
    EXPECT_TRUE(QTest::qWaitFor([&] { return early > 0; }, 5000));
    PELMAR_WAIT_UNTIL(limitPassed, 5000);
    // Checked only after the limit has passed, so a limit still active after the work ended would
    // show up as 2.
    EXPECT_EQ(early, 1);
}

TEST(MenuCommands, EntriesAreEnabledByTheirState)
{
    MenuCommands menus;
    // Nothing is available until an area gives the entry its action.
    for (const auto &entry : menus.entries())
        if (!entry.id.isEmpty()) {
            EXPECT_FALSE(entry.enabled) << entry.id.toStdString();
            // A disabled entry carries a reason, and entries without an action share the same one.
            EXPECT_EQ(entry.reason, MenuCommands::unavailableReason());
        }
    int opened = 0;
    // Setting an action is enough to enable an entry and clear its reason. setAvailable() is not
    // needed first.
    menus.setAction("window.library", [&] { ++opened; });
    EXPECT_TRUE(menus.isEnabled("window.library"));
    EXPECT_TRUE(menus.entry("window.library")->reason.isEmpty());
    EXPECT_TRUE(menus.trigger("window.library"));
    EXPECT_EQ(opened, 1);
    // This entry still has no action, so trigger() returns false to report that nothing ran.
    EXPECT_FALSE(menus.trigger("file.newConnection"));
    menus.setAction("file.newConnection", [] {});
    // An entry needs both an action and availability. Here the action is set, but the entry is
    // disabled again and shows the reason given instead of the shared one.
    menus.setAvailable("file.newConnection", false, "Apri la libreria.");
    EXPECT_FALSE(menus.isEnabled("file.newConnection"));
    EXPECT_EQ(menus.entry("file.newConnection")->reason, "Apri la libreria.");
    // This entry and the next two share the N key and differ only in their modifiers, so a change
    // to one must not make it equal to another.
    EXPECT_EQ(menus.entry("file.newConnection")->shortcut, QKeySequence(Qt::CTRL | Qt::Key_N));
    EXPECT_EQ(menus.entry("file.newHost")->shortcut, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    EXPECT_EQ(menus.entry("file.quickConnect")->shortcut, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N));
    EXPECT_EQ(menus.entry("window.library")->shortcut, QKeySequence(Qt::CTRL | Qt::Key_0));
}

} // namespace
