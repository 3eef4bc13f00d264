// The monitor menu: detail lines and the tray icon as tables, the rows of a real application
// model fed through its health-change handler (in every state, with a target that has no sample
// yet), the history store beside the library, the empty panel, a click that opens the target's
// window, and a check asked just before the application quits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <fstream>

#include "app/monitor/health_notification.h"
#include "app/monitor/monitor_center.h"
#include "app/monitor/monitor_menu.h"
#include "app/monitor/monitor_menu_model.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/shell/stores_ahead.h"
#include "monitor/alerts/mail_alerts.h"
#include "monitor/engine/monitor_history.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/busy_thread_pool.h"
#include "tests/support/freed_memory_poison.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::monitor;

// Checks what the monitor menu shows, mostly with hand-made readings in place of real checks.
// sample() stamps a reading with the current time and leaves measurements and message for the test
// to fill in; notifyHealthChange() hands it to the monitor centre, and the menu model turns the
// centre's health table into rows and one icon. The first tests call the text and icon functions
// directly, as tables. Later ones build an application model on temporary files, and some start
// the engine or open the stores themselves, where the order in which objects are destroyed
// matters.
HealthSample sample(const MonitorTarget &target, HealthState state)
{
    return HealthSample(target, SampleClock::now(), state);
}

TEST(MonitorMenuModel, DetailLines)
{
    // The target plays no part in the text; only state, measurements and message do.
    const auto target = MonitorTarget::host(Uuid::random());
    auto server = sample(target, HealthState::up);
    // The fraction is dropped, not rounded: 12.9 is shown as 12%. The load set below does not
    // appear in the line.
    server.cpuPercent = 12.9;
    server.memoryPercent = 40.2;
    server.diskPercent = 71.0;
    server.load = 3.3;
    auto slow = sample(target, HealthState::degraded);
    // With both a latency and a message the line carries the two together, the milliseconds
    // without their fraction.
    slow.latencyMilliseconds = 2412.4;
    slow.message = "Risposta lenta";
    auto downWithMessage = sample(target, HealthState::down);
    downWithMessage.message = "Connessione rifiutata";
    auto odd = sample(target, HealthState::up);
    // A measurement that is not a number must not be printed. As it is the only one here, the line
    // falls back to the plain text for a target that is up.
    odd.cpuPercent = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<HealthSample> sample;
        QString line;
    };
    // No sample at all and a sample of unknown state are different cases with different texts: the
    // first has never been checked, the second could not be verified. A message, where there is
    // one, replaces the standard text of a target that is down.
    const std::vector<Case> cases = {
        {std::nullopt, "In attesa del primo controllo"},          {server, "CPU 12% · Mem 40% · Disco 71%"},
        {sample(target, HealthState::up), "Raggiungibile"},       {slow, "2412 ms · Risposta lenta"},
        {sample(target, HealthState::down), "Non raggiungibile"}, {downWithMessage, "Connessione rifiutata"},
        {sample(target, HealthState::unknown), "Non verificato"}, {odd, "Raggiungibile"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MonitorMenuModel::detailLine(c.sample), c.line);

    using S = HealthState;
    using I = MonitorMenuModel::Icon;
    // The worst state decides, wherever it stands in the list: down gives the alert, otherwise
    // degraded gives the warning. An empty list and an unknown state both leave the normal icon.
    EXPECT_EQ(MonitorMenuModel::iconFor({}), I::app);
    EXPECT_EQ(MonitorMenuModel::iconFor({S::up, S::unknown}), I::app);
    EXPECT_EQ(MonitorMenuModel::iconFor({S::up, S::degraded}), I::warning);
    EXPECT_EQ(MonitorMenuModel::iconFor({S::degraded, S::down, S::up}), I::alert);
}

TEST(HealthNotification, WhichChangesNotifyAndTheirTexts)
{
    const auto target = MonitorTarget::connection(Uuid::random());
    auto slow = sample(target, HealthState::degraded);
    slow.message = "Risposta lenta";
    auto refused = sample(target, HealthState::down);
    refused.message = "connessione rifiutata";
    struct Case {
        HealthSample sample;
        HealthState previous;
        std::optional<HealthNotification> expected;
    };
    using S = HealthState;
    // Coming from unknown, only down notifies; the first result of a target that is up or merely
    // slow stays silent, and so does a change to unknown. Recovery is announced after down. The
    // flag is true in the rows for down and false in the others.
    const std::vector<Case> cases = {
        {sample(target, S::up), S::unknown, std::nullopt},
        {refused, S::unknown, HealthNotification{"Negozio", "Non raggiungibile: connessione rifiutata", true}},
        {sample(target, S::down), S::up, HealthNotification{"Negozio", "Non raggiungibile: ", true}},
        {sample(target, S::up), S::down, HealthNotification{"Negozio", "Di nuovo raggiungibile", false}},
        {slow, S::up, HealthNotification{"Negozio", "Risposta lenta", false}},
        {sample(target, S::degraded), S::up, HealthNotification{"Negozio", "Sotto stress", false}},
        {sample(target, S::unknown), S::degraded, std::nullopt},
        {sample(target, S::degraded), S::unknown, std::nullopt},
    };
    // The two raw states are printed with a failure, since the rows of the table have no names.
    for (const auto &c : cases)
        EXPECT_EQ(HealthNotification::of("Negozio", c.sample, c.previous), c.expected)
            << rawValue(c.previous) << " -> " << rawValue(c.sample.state);
}

// Keeps the temporary folder for the whole test. Models are locals of the tests, so they are
// destroyed before the folder is removed.
struct MenuFixture : ::testing::Test {
    QTemporaryDir home;
    // Gives the same paths at each call, in the subfolders data and config. Tests use this to work
    // out where the model puts its databases beside the library.
    AppModel::Files files() const
    {
        const std::filesystem::path root = home.path().toStdString();
        return {root / "data/library.json", root / "config/settings.json", root / "data/Icons"};
    }
    // Each call makes a new, empty store in memory, so no secret passes from one model to another.
    Keychain keychain() { return Keychain(std::make_shared<InMemorySecretStore>()); }
};

TEST_F(MenuFixture, RowsFollowTheHealthTable)
{
    AppModel model(files(), keychain());
    MonitorCenter &center = model.monitor();
    // The order matters below: indices 0 to 4 are the connections as listed, 5 is this computer.
    // Samples, rows and clicks are all addressed by these indices.
    std::vector<MonitorTarget> targets;
    for (const char *name : {"Negozio", "Magazzino", "Cache", "Ordini", "Nuovo"}) {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = name;
        profile.isMonitored = true;
        model.library().saveConnection(profile);
        targets.push_back(MonitorTarget::connection(profile.id));
    }
    // Its monitored flag is not set, so it must get neither a row nor a place in the health table.
    ConnectionProfile quiet;
    quiet.id = Uuid::random();
    quiet.name = "Non monitorato";
    model.library().saveConnection(quiet);
    ASSERT_TRUE(model.settings().set("monitorLocalHost", true).hasValue());
    targets.push_back(MonitorTarget::host(thisMacID()));

    MonitorMenuModel menu(center);
    // Attached before the first change is fed in, so that every one of them is counted.
    QSignalSpy changes(&menu, &MonitorMenuModel::changed);
    EXPECT_FALSE(menu.canCheckNow()); // no engine before start
    const HealthState states[] = {HealthState::up, HealthState::degraded, HealthState::down, HealthState::unknown};
    // Gives Negozio up, Magazzino degraded, Cache down and Ordini unknown. Index 4, Nuovo, is left
    // out on purpose and stays without a sample.
    for (std::size_t i = 0; i < 4; ++i)
        center.notifyHealthChange(sample(targets[i], states[i]), HealthState::unknown);
    center.notifyHealthChange(localHostSample(targets[5]), HealthState::unknown);
    // A change of a target that is not monitored is not kept.
    center.notifyHealthChange(sample(MonitorTarget::connection(quiet.id), HealthState::down), HealthState::unknown);
    // Four connections and the local host make five. The change of the unmonitored connection must
    // not even signal. The icon is the alert because Cache is down.
    EXPECT_EQ(changes.count(), 5);
    EXPECT_EQ(menu.icon(), MonitorMenuModel::Icon::alert);

    const auto rows = menu.rows();
    // Five connections and this computer: a monitored target has its row whether or not a sample
    // has come.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].name, "Negozio");
    EXPECT_EQ(rows[0].state, HealthState::up);
    EXPECT_FALSE(rows[0].time.isEmpty());
    EXPECT_EQ(rows[4].name, "Nuovo");
    // No sample means no state, as opposed to the state unknown, and therefore neither a time nor
    // a tooltip.
    EXPECT_FALSE(rows[4].state.has_value());
    EXPECT_EQ(rows[4].detail, "In attesa del primo controllo");
    EXPECT_TRUE(rows[4].time.isEmpty());
    EXPECT_TRUE(rows[4].tooltip.isEmpty());
    EXPECT_EQ(rows[5].name, "Questo computer");

    // The panel: a click on a row opens that target; the history file lies beside the library.
    std::optional<MonitorTarget> opened;
    MonitorMenu::Actions actions;
    // Only this action is given, as the test clicks nothing but a row.
    actions.openTarget = [&](const MonitorTarget &target) { opened = target; };
    auto *panel = new MonitorMenu(menu, actions);
    panel->show();
    const auto rowWidgets = panel->findChildren<QWidget *>(QStringLiteral("monitor.row"));
    ASSERT_EQ(rowWidgets.size(), 6);
    // The widgets are expected in the order of the rows, so the last one stands for this computer.
    QTest::mouseClick(rowWidgets[5], Qt::LeftButton);
    EXPECT_EQ(opened, targets[5]);
    // The engine was never started in this test, yet the history file exists: it comes with the
    // model, not with the first check.
    EXPECT_TRUE(std::filesystem::exists(files().library.parent_path() / "monitor.sqlite"));

    // Switching monitoring off empties the health table and the panel.
    ASSERT_TRUE(model.settings().set("monitorLocalHost", false).hasValue());
    for (const auto &target : targets) {
        // The local host is switched by the setting just changed, not by a profile, so there is
        // nothing to look up for it.
        if (target.isHost())
            continue;
        // The loop works on copies, so each changed profile has to be saved back to take effect.
        for (auto profile : model.library().connections())
            if (profile.id == target.id()) {
                profile.isMonitored = false;
                model.library().saveConnection(profile);
            }
    }
    // Makes the centre go over what is monitored again; with nothing left, the samples kept so far
    // must go as well, and the icon with them.
    center.configure();
    EXPECT_TRUE(center.health().empty());
    EXPECT_EQ(menu.icon(), MonitorMenuModel::Icon::app);
    // A second panel, built on the now empty model: it has a label in place of rows, and needs no
    // actions.
    MonitorMenu empty(menu, {});
    auto *text = empty.findChild<QLabel *>(QStringLiteral("monitor.empty"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), MonitorMenuModel::emptyText());
}

TEST_F(MenuFixture, AlertItemsNameTheMachineBehindTheTarget)
{
    AppModel model(files(), keychain());
    SSHHostProfile aliased;
    aliased.id = Uuid::random();
    aliased.name = "web";
    // The name, alias and host name all differ, so the expectations show which one is used where:
    // the alias serves as the address, the name as the label.
    aliased.configAlias = "web-alias";
    aliased.hostname = "web.example";
    model.library().saveHost(aliased);
    ConnectionProfile orphan;
    orphan.id = Uuid::random();
    orphan.name = "Ordini";
    orphan.engine = DatabaseEngine::postgresql;
    orphan.host = "db.example";
    orphan.port = 6543;
    orphan.database = "shop";
    orphan.sshHostID = Uuid::random(); // a server that was deleted
    model.library().saveConnection(orphan);
    // A copy of the orphan under a new id, so it has the same database address and differs only in
    // pointing to a server that exists.
    ConnectionProfile through = orphan;
    through.id = Uuid::random();
    through.sshHostID = aliased.id;
    model.library().saveConnection(through);

    // The pair holds what the alert says and the machine behind the target. For a server the
    // machine is the server itself, at port 22, the standard SSH port.
    auto [server, serverMachine] =
        model.monitor().alertItem(sample(MonitorTarget::host(aliased.id), HealthState::down));
    EXPECT_EQ(server.kind, AlertItem::Kind::server);
    EXPECT_EQ(server.address, std::optional<std::string>("web-alias"));
    EXPECT_EQ(serverMachine, (AlertMachine{"web-alias", 22, "web-alias"}));

    // The same connection without any SSH server: now the database's own host and port are both
    // the address and the machine, and no server is named.
    ConnectionProfile direct = orphan;
    direct.id = Uuid::random();
    direct.sshHostID.reset();
    model.library().saveConnection(direct);
    auto [item, machine] = model.monitor().alertItem(sample(MonitorTarget::connection(direct.id), HealthState::down));
    EXPECT_EQ(item.name, "Ordini");
    EXPECT_EQ(item.detail, std::optional<std::string>("shop"));
    EXPECT_EQ(item.address, std::optional<std::string>("db.example:6543"));
    EXPECT_FALSE(item.viaServer.has_value());
    EXPECT_EQ(machine, (AlertMachine{"db.example", 6543, std::nullopt}));

    // A connection through a server: the machine is the SSH server, web-alias at port 22, and not
    // db.example, which is reached from there.
    auto [via, viaMachine] =
        model.monitor().alertItem(sample(MonitorTarget::connection(through.id), HealthState::down));
    EXPECT_EQ(via.viaServer, std::optional<std::string>("web"));
    EXPECT_EQ(viaMachine, (AlertMachine{"web-alias", 22, "web-alias"}));

    // An id the library does not know still gives an item, with a dash for its name, but no
    // machine.
    auto [gone, goneMachine] =
        model.monitor().alertItem(sample(MonitorTarget::connection(Uuid::random()), HealthState::down));
    EXPECT_EQ(gone.name, "—");
    EXPECT_FALSE(goneMachine.has_value());
    // This computer has no other machine behind it, so there is nothing to check separately.
    EXPECT_FALSE(model.monitor().alertItem(sample(MonitorTarget::host(thisMacID()), HealthState::down)).second);
}

// A monitored connection whose SSH server was deleted goes down: its alert mail says the server
// is missing, where it would name the database's own address, and nothing probes the database's
// machine straight, as the connection never goes there but through the server.
TEST_F(MenuFixture, AnAlertForAConnectionWhoseServerIsMissingSaysSoAndProbesNothing)
{
    AppModel model(files(), keychain());
    ConnectionProfile orphan;
    orphan.id = Uuid::random();
    orphan.name = "Ordini";
    orphan.engine = DatabaseEngine::postgresql;
    // Host and port are distinctive, so that the search through the finished mail cannot hit them
    // by chance.
    orphan.host = "db.interno.example";
    orphan.port = 6543;
    orphan.database = "shop";
    orphan.isMonitored = true;
    orphan.sshHostID = Uuid::random();
    model.library().saveConnection(orphan);
    // What the monitor's own check finds for it.
    HealthSample found = sample(MonitorTarget::connection(orphan.id), HealthState::down);
    found.message = "Connessione non riuscita";
    auto [item, machine] = model.monitor().alertItem(found);
    EXPECT_FALSE(machine.has_value());

    // Written on the batch's thread, read once the send is over.
    std::vector<std::string> probed;
    // This and the list of probed addresses are captured by reference below, so they are declared
    // outside the block and outlive the alerts object that uses them.
    std::optional<smtp::MailMessage> mailed;
    {
        // Every service is replaced: no mail leaves, no machine is contacted, and each replacement
        // records or returns what the test needs.
        MailAlerts::Services services;
        services.settings = [] {
            MailSettings settings;
            settings.mailAlerts = true;
            settings.host = "smtp.example";
            settings.to = "ops@example.org";
            return settings;
        };
        // Returns at once, so the test does not sit through the real delay.
        services.pause = [](MailAlerts::Clock::duration, std::stop_token) {};
        services.machineCheck = [&](const std::string &address, std::optional<int>) {
            probed.push_back(address);
            return MachineCheck{address, std::nullopt, std::nullopt, std::nullopt};
        };
        // Keeps the message for inspection and answers with 250, the SMTP code for success, so the
        // batch ends without an error.
        services.send = [&](const smtp::MailMessage &message, const smtp::SMTPConfiguration &, std::stop_token) {
            mailed = message;
            return Result<std::string, smtp::SMTPError>(std::string("250 ok"));
        };
        MailAlerts alerts(services);
        alerts.record(item, machine, HealthState::up);
        // A result alone is not enough: the sending must also be over before the block destroys
        // the object and the test reads what the other thread wrote.
        PELMAR_WAIT_UNTIL(alerts.lastResult().has_value() && !alerts.isSending(), 30000);
    }
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(probed.empty()) << probed.front();
    ASSERT_TRUE(mailed && mailed->html);
    // The plain and the HTML version are built for different readers and must both leave the
    // address out, name the missing server and still give the database's name.
    for (const std::string *text : {&mailed->body, &*mailed->html}) {
        EXPECT_EQ(text->find("db.interno.example"), std::string::npos) << *text;
        EXPECT_EQ(text->find("6543"), std::string::npos);
        EXPECT_NE(text->find("Il server SSH di questa connessione non c'è più"), std::string::npos) << *text;
        EXPECT_NE(text->find("shop"), std::string::npos);
    }
}

// The program opens the monitor's history and the query history on a thread of its own while Qt
// sets up: the model takes those stores (each once) and they keep what it records; stores of
// other files are not handed out.
// Each action's symbol stands out from the menu in both appearances: the style's close cross
// was dark grey on the dark menu.
TEST_F(MenuFixture, TheActionsSymbolsStandOutInBothAppearances)
{
    AppModel model(files(), keychain());
    MonitorMenuModel menu(model.monitor());
    // The palette belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QPalette before = QGuiApplication::palette();
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Set before the panel is built, since the panel and its symbols take their colours from
        // it.
        QApplication::setPalette(paletteFor(dark));
        MonitorMenu panel(menu, {});
        const QColor background = panel.palette().color(QPalette::Window);
        const auto symbols = panel.findChildren<QLabel *>(QStringLiteral("monitor.action.symbol"));
        ASSERT_EQ(symbols.size(), 3);
        for (const QLabel *symbol : symbols) {
            const QImage image = symbol->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
            ASSERT_FALSE(image.isNull());
            // The symbol's drawn pixels, over the menu's background, against that background.
            double difference = 0;
            int drawn = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb pixel = image.pixel(x, y);
                    // Pixels less than half opaque are mostly background, such as the smoothed
                    // edges of a line, and would pull the average down.
                    if (qAlpha(pixel) < 128)
                        continue;
                    ++drawn;
                    // Lightness runs from 0 to 255 and the difference is taken without sign, so a
                    // light symbol on dark and a dark one on light are measured alike.
                    difference += std::abs(QColor(pixel).lightness() - background.lightness());
                }
            // A symbol with nothing drawn would lead to a division by zero below, besides being a
            // failure of its own.
            ASSERT_GT(drawn, 0);
            // The average distance has to exceed 60: a symbol of lightness 80 on a background of
            // 50 would reach only 30 and fail.
            EXPECT_GT(difference / drawn, 60) << symbol->parentWidget()->accessibleName().toStdString();
        }
    }
    QApplication::setPalette(before);
}

TEST_F(MenuFixture, TheStoresOpenedAheadAreTheOnesTheModelKeeps)
{
    AppModel::Files files = this->files();
    const std::filesystem::path folder = files.library.parent_path();
    // Opened for another folder: asked for this folder's files it must return null, not a store
    // that writes elsewhere.
    StoresAhead elsewhere(folder / "altrove");
    EXPECT_EQ(elsewhere.takeMonitorHistory(folder / "monitor.sqlite"), nullptr);
    EXPECT_EQ(elsewhere.takeQueries(folder / "queries.sqlite"), nullptr);

    StoresAhead ahead(folder);
    // The model gets a plain pointer, so `ahead` is declared before the model and outlives it.
    files.storesAhead = &ahead;
    const MonitorTarget target = MonitorTarget::connection(Uuid::random());
    SavedQuery query;
    query.id = Uuid::random();
    query.name = "Ordini del giorno";
    query.statement = "SELECT 1";
    {
        AppModel model(files, keychain());
        model.monitor().history().insert(sample(target, HealthState::up));
        ASSERT_TRUE(model.queryLibrary()->save(query));
        // Each store is handed out once. Null here means that the model already has it, rather
        // than having opened the file a second time on its own.
        EXPECT_EQ(ahead.takeMonitorHistory(folder / "monitor.sqlite"), nullptr) << "not taken by the model";
        EXPECT_EQ(ahead.takeQueries(folder / "queries.sqlite"), nullptr) << "not taken by the model";
    }
    // The model is gone by now, so these fresh objects read what really reached the files: the one
    // sample of the last hour and the one saved query.
    EXPECT_EQ(MonitorHistory(folder / "monitor.sqlite").samples(target, SampleClock::now() - std::chrono::hours(1)).size(),
              1u);
    const auto saved = QueryLibrary(folder / "queries.sqlite").savedQueries();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().name, "Ordini del giorno");
}

TEST_F(MenuFixture, AnUnusableHistoryIsReportedOnce)
{
    const auto file = files().library.parent_path() / "monitor.sqlite";
    // No model has been built yet, so the folder has to be made before a file can be written into
    // it.
    std::filesystem::create_directories(file.parent_path());
    {
        // The block closes the stream, so the bytes are on disk before the model opens the file. A
        // page of x characters lacks the header that every SQLite database starts with.
        std::ofstream out(file, std::ios::binary);
        out << std::string(4096, 'x');
    }
    AppModel model(files(), keychain());
    // Attached before start(), and wait() needs the signal to arrive after it: the problem is
    // reported through the event loop.
    QSignalSpy problems(&model.monitor(), &MonitorCenter::historyProblem);
    model.monitor().start();
    ASSERT_TRUE(problems.wait(5000));
    EXPECT_TRUE(problems.at(0).at(0).toString().contains(QStringLiteral("storico del monitor")));
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Negozio";
    profile.isMonitored = true;
    model.library().saveConnection(profile);
    // A change that would normally be recorded, sent while the history cannot be used: it must not
    // raise the same report again.
    model.monitor().notifyHealthChange(sample(MonitorTarget::connection(profile.id), HealthState::down),
                                       HealthState::unknown);
    PELMAR_WAIT_FOR_POSTED(5000); // what the change posted has been handled
    EXPECT_EQ(problems.count(), 1);
    // Only the history is lost; the engine is there and monitoring goes on without it.
    EXPECT_TRUE(model.monitor().engine() != nullptr);
}

// "Controlla ora" runs its pass off the GUI thread. Asked just before the application quits, the
// pass must not start on a monitor that has gone: it belongs to the engine, which stops and waits
// for it when it goes.
TEST_F(MenuFixture, ACheckAskedJustBeforeQuittingEndsWithTheMonitor)
{
    // Held by pointer so that the test can destroy the model at a chosen moment, while the pool is
    // still occupied.
    auto model = std::make_unique<AppModel>(files(), keychain());
    (void)model->settings().set("monitorLocalHost", true);
    model->monitor().start();
    ASSERT_TRUE(model->monitor().engine() != nullptr);
    // Declared outside the block, so it stays in force after the model has gone and until the pool
    // has finished.
    test::FreedMemoryPoison poison;
    {
        // With the global pool's threads occupied, a pass asked for now cannot start there right
        // away. The model is destroyed in that gap, and only the end of the block frees the
        // threads.
        test::BusyThreadPool busy;
        ASSERT_TRUE(busy.isBusy());
        model->monitor().checkNow();
        model.reset();
    }
    // Lets whatever was still queued run to its end inside the test, where a pass touching the
    // destroyed monitor would show.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30'000));
}

} // namespace
