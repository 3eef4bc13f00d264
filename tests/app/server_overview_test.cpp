// The server overview: its tiles' values, levels and texts from a snapshot (thresholds strict,
// missing figures degraded in place), and the pane offscreen in its three states, "Riprova"
// starting an interactive read, the history card from two points on and the chart's series.
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/server/host_model.h"
#include "app/server/host_overview_content.h"
#include "app/server/host_overview_view.h"
#include "app/server/host_volumes_view.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/app/history_chart_lines.h"
#include "tests/support/canned_facts.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace std::string_literals;
using namespace pelmar::app;

// The long long literal makes the constant 64 bits wide, so 16 * GiB below (17,179,869,184) does
// not overflow an int.
constexpr std::int64_t GiB = 1ll << 30;

// A level is left only above its limit: 90 is still a warning and 75 still normal. The same limits
// hold for the CPU, given in percent, and for memory and volumes, worked out as fractions. The
// second argument of overviewContent is the number of history points.
TEST(HostOverviewContent, GaugesAndVolumesFollowStrictThresholds)
{
    const struct {
        std::optional<double> cpuPercent;
        UsageLevel level;
        // Serves twice: as the expected text and as the message that names the row when the level
        // is wrong.
        const char *text;
    } gauges[] = {
        {91, UsageLevel::critical, "91%"},
        {90, UsageLevel::warning, "90%"},
        {75, UsageLevel::normal, "75%"},
        {std::nullopt, UsageLevel::missing, "—"},
    };
    for (const auto &g : gauges) {
        HostSnapshot snapshot;
        snapshot.cpuPercent = g.cpuPercent;
        snapshot.cpuCount = 8;
        const OverviewContent content = overviewContent(snapshot, 0);
        EXPECT_EQ(content.cpu.level, g.level) << g.text;
        EXPECT_EQ(content.cpu.valueText, g.text);
        // The core count comes from cpuCount alone, so it shows in the last row too, where the
        // percentage is missing.
        EXPECT_EQ(content.cpu.detail, "8 core");
    }
    HostSnapshot snapshot;
    snapshot.memoryTotal = 16 * GiB;
    snapshot.memoryAvailable = 4 * GiB;
    // Mount point, size, used and free: 95 of 100 is critical, 80 is a warning, and 75, right on
    // the limit, is normal.
    snapshot.disks = {{"/", 100, 95, 5}, {"/srv", 100, 80, 20}, {"/var", 100, 75, 25}, {"/vuoto", 0, 0, 0}};
    const OverviewContent content = overviewContent(snapshot, 1);
    // (16 - 4) / 16 is 0.75, which a double holds exactly, so plain equality works. It is also the
    // limit itself, hence the normal level.
    EXPECT_EQ(content.memory.value, 0.75);
    EXPECT_EQ(content.memory.level, UsageLevel::normal);
    EXPECT_EQ(content.memory.detail, "12 GB di 16 GB");
    ASSERT_EQ(content.volumes.size(), 4u);
    EXPECT_EQ(content.volumes[0].level, UsageLevel::critical);
    EXPECT_EQ(content.volumes[1].level, UsageLevel::warning);
    EXPECT_EQ(content.volumes[2].level, UsageLevel::normal);
    // A volume of no size has no figures to show.
    EXPECT_EQ(content.volumes[3].fraction, 0);
    // A size of zero allows no division. The level, not the fraction of 0, is what tells this
    // volume apart from an empty disk.
    EXPECT_EQ(content.volumes[3].level, UsageLevel::missing);
    EXPECT_EQ(content.volumes[3].spaceText, "—");
    // The volumes keep the snapshot's order, which the checks by index above rely on.
    EXPECT_EQ(content.volumes[1].mountPoint, "/srv");
    EXPECT_FALSE(content.showsHistory);
    // A line needs two points, so the card appears with the second.
    EXPECT_TRUE(overviewContent(snapshot, 2).showsHistory);
    // No memory total: no figure.
    EXPECT_EQ(overviewContent(HostSnapshot{}, 0).memory.value, std::nullopt);
    EXPECT_EQ(overviewContent(HostSnapshot{}, 0).memory.valueText, "—");
}

TEST(HostOverviewContent, LoadAndUptimeTexts)
{
    // Two decimals each, two spaces between. With no figures the function gives an empty string;
    // the dash on the tile is put in by overviewContent, as the "load=" case below shows.
    EXPECT_EQ(loadText({0.5, 1, 2.25}), "0.50  1.00  2.25");
    EXPECT_EQ(loadText({}), "");
    const struct {
        double seconds;
        // A unit that comes to zero is left out: 90000 is 86400 + 3600, one day and one hour,
        // while 86400 is the day alone. Zero seconds still gives a text, never a blank.
        const char *text;
    } uptimes[] = {{90000, "1 g 1 h"}, {86400, "1 g"}, {7200, "2 h"}, {3720, "1 h 2 min"}, {59, "59 s"}, {0, "0 s"}};
    for (const auto &u : uptimes)
        EXPECT_EQ(uptimeText(u.seconds), u.text) << u.seconds;
}

// The library, settings and icons are placed in a temporary folder and secrets stay in memory, so
// a run keeps away from the user's own. The folder is declared first and so destroyed last, after
// the model that was given paths inside it.
struct OverviewFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    // The states are pages of one stacked widget, so the object name of the current page says
    // which one is up. The first QStackedWidget found under the view is used without a null check:
    // it has to exist and be the one that holds the states.
    static QString page(HostOverviewView &view)
    {
        return view.findChild<QStackedWidget *>()->currentWidget()->objectName();
    }
};

TEST_F(OverviewFixture, TheThreeStatesTheRetryAndTheHistory)
{
    HostModelServices services;
    // The machine does not answer the first read.
    auto machine = std::make_shared<test::CannedFacts>(
        "hostname=db\ncpus=4\ncpu=12.5\nmem_total=100\nmem_available=40\nload=0.5 1 2.25\nuptime=7200\n"
        "disk=/|100|80|20\n",
        1);
    // The executor passed in is ignored and the canned machine answers in its place, so the
    // figures are those above whatever computer runs the test.
    services.wrapExecutor = [machine](std::shared_ptr<const CommandExecutor>) { return machine; };
    // The loop's second read is an hour away, so the reads counted below are only those the test
    // itself causes.
    services.pollInterval = std::chrono::hours(1);
    HostModel model(*app, thisMacID(), services);
    HostOverviewView view(model);
    view.resize(900, 700);
    // Building the view reads nothing; the loop starts when it is shown.
    EXPECT_EQ(page(view), "host.overview.loading");
    EXPECT_FALSE(model.isPolling());

    view.show();
    EXPECT_TRUE(model.isPolling());
    EXPECT_EQ(page(view), "host.overview.loading");
    // The read must already be counted as running when show() returns. Otherwise this wait would
    // pass at once, with the page still on loading.
    PELMAR_WAIT_UNTIL(model.runningReads() == 0, 10000);
    EXPECT_EQ(page(view), "host.overview.unreachable");
    auto *error = view.findChild<QLabel *>("host.overview.error");
    EXPECT_TRUE(error->text().contains("nessuna risposta")) << error->text().toStdString();
    // With QLabel's default, Qt::AutoText, an error that holds tags could be drawn as rich text.
    // Plain text shows them as characters.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);

    QTest::mouseClick(view.findChild<QPushButton *>("host.overview.retry"), Qt::LeftButton);
    // The click starts the read directly, so it is counted before the event loop runs again.
    EXPECT_EQ(model.runningReads(), 1);
    PELMAR_WAIT_UNTIL(model.runningReads() == 0, 10000);
    EXPECT_EQ(page(view), "host.overview.dashboard");
    EXPECT_FALSE(view.findChild<QWidget *>("host.overview.history")->isVisible()) << "one point: no card";
    // The tile rounds 12.5 up to 13; the chart below keeps 12.5.
    EXPECT_EQ(view.findChild<GaugeTile *>("host.overview.cpu")->valueText(), "13%");
    // Used memory is what is not available: (100 - 40) / 100.
    EXPECT_EQ(view.findChild<GaugeTile *>("host.overview.memory")->valueText(), "60%");

    // An error after a read leaves the facts on screen.
    model.setError(QStringLiteral("Il server non risponde"));
    // An error alone does not choose the page: the unreachable one came up earlier because no
    // facts had been read yet.
    EXPECT_EQ(page(view), "host.overview.dashboard");

    // Leaving the screen stops the loop; coming back reads at once: two points bring the card.
    view.hide();
    EXPECT_FALSE(model.isPolling());
    view.show();
    EXPECT_TRUE(model.isPolling());
    // The failed first read left no point, so the retry gave the first and this read gives the
    // second. Waiting for the size too keeps the wait from ending before the new point is in.
    PELMAR_WAIT_UNTIL(model.history().size() == 2 && model.runningReads() == 0, 10000);
    EXPECT_TRUE(view.findChild<QWidget *>("host.overview.history")->isVisible());
    QLineSeries *cpu = historyLine(view, "CPU");
    QLineSeries *memory = historyLine(view, "Memoria");
    ASSERT_TRUE(cpu && memory);
    ASSERT_EQ(cpu->count(), 2);
    EXPECT_EQ(cpu->at(1).y(), 12.5);
    // The memory line is in percent like the CPU's: 60, not the fraction 0.6.
    EXPECT_EQ(memory->at(1).y(), 60);
    auto *volumes = view.findChild<VolumeListView *>("host.overview.volumeList");
    ASSERT_NE(volumes, nullptr);
    ASSERT_EQ(volumes->model()->rowCount(), 1);
    // The row's data is a fraction, 80 used of 100, not a percentage.
    EXPECT_EQ(volumes->model()->index(0, 0).data(VolumeListModel::fractionRole).toDouble(), 0.8);
    EXPECT_EQ(volumes->height(), volumes->rowHeight()) << "one row, one row's height";
    // Stops the loop while model and view are both alive. The view, declared later, is then
    // destroyed before the model it refers to.
    view.hide();
}

// What a server says of itself reaches the screen only through the overview's content: each
// hostile figure and text below shows as "—", clamped or cleaned, never as it came.
TEST(HostOverviewContent, HostileFactsShowWithinWhatAMachineCanHave)
{
    // Goes through the parser and the content together, so a case holds whichever of the two stops
    // the bad figure.
    const auto parsed = [](std::string text) { return overviewContent(HostProbe::parse(text), 0); };
    const struct {
        const char *facts;
        // Each row looks at different tiles and so brings its own checks. An ASSERT inside returns
        // only from its lambda, which is enough to protect the indexing after it.
        std::function<void(const OverviewContent &)> check;
    } cases[] = {
        {"cpus=-4", [](const OverviewContent &c) { EXPECT_EQ(c.cpu.detail, "—"); }},
        {"cpus=0", [](const OverviewContent &c) { EXPECT_EQ(c.cpu.detail, "—"); }},
        {"cpus=99999999999", [](const OverviewContent &c) { EXPECT_EQ(c.cpu.detail, "—"); }},
        {"cpus=4", [](const OverviewContent &c) { EXPECT_EQ(c.cpu.detail, "4 core"); }},
        {"cpu=-400", [](const OverviewContent &c) { EXPECT_EQ(c.cpu.valueText, "0%"); }},
        {"cpu=400", [](const OverviewContent &c) { EXPECT_EQ(c.cpu.valueText, "100%"); }},
        {"cpu=nan", [](const OverviewContent &c) { EXPECT_EQ(c.cpu.valueText, "—"); }},
        // Memory: an available figure beyond the total, negative, or missing; a total no machine has.
        {"mem_total=1024\nmem_available=5120",
         [](const OverviewContent &c) {
             // 1024 - 5120 would be a negative use. Figures that contradict each other count as
             // missing; they are not clamped to 0% as cpu=-400 is.
             EXPECT_EQ(c.memory.valueText, "—");
             EXPECT_EQ(c.memory.level, UsageLevel::missing);
         }},
        {"mem_total=1073741824\nmem_available=-4096",
         [](const OverviewContent &c) {
             EXPECT_EQ(c.memory.valueText, "—");
             // Only the available figure is dropped. The total, 1073741824 bytes, is plausible and
             // stays.
             EXPECT_EQ(c.memory.detail, "— di 1 GB");
         }},
        {"mem_total=1073741824",
         [](const OverviewContent &c) {
             EXPECT_EQ(c.memory.valueText, "—") << "a missing available figure is no full memory";
             // Reading the absent figure as 0 would show 100% and a critical level.
             EXPECT_EQ(c.memory.level, UsageLevel::missing);
         }},
        {"mem_total=9223372036854775807\nmem_available=0",
         [](const OverviewContent &c) {
             EXPECT_EQ(c.memory.valueText, "—");
             // Here the total itself is refused, so the "di" part goes as well.
             EXPECT_EQ(c.memory.detail, "—");
         }},
        {"mem_total=4611686018427387904\nmem_available=0",
         [](const OverviewContent &c) { EXPECT_EQ(c.memory.detail, "—") << "4 EiB of memory"; }},
        // Load: a 309-digit figure, negative, not a number; more than three figures.
        {"load=1e308 -1 nan", [](const OverviewContent &c) { EXPECT_EQ(c.load.value, "—  —  —"); }},
        {"load=0.5 1 2 3 4", [](const OverviewContent &c) { EXPECT_EQ(c.load.value, "0.50  1.00  2.00"); }},
        {"load=", [](const OverviewContent &c) { EXPECT_EQ(c.load.value, "—"); }},
        // Uptime: a boot in the future, centuries ago.
        {"uptime=-3600",
         [](const OverviewContent &c) {
             EXPECT_EQ(c.uptime.value, "—");
             EXPECT_EQ(c.uptime.detail, "—");
         }},
        {"uptime=1e12", [](const OverviewContent &c) { EXPECT_EQ(c.uptime.value, "—"); }},
        // Unreadable: a decimal comma, not a number, nothing at all.
        {"uptime=12345,67",
         [](const OverviewContent &c) {
             // The number is not read up to the comma: 12345 seconds would have shown as "3 h 25
             // min".
             EXPECT_EQ(c.uptime.value, "—");
             EXPECT_EQ(c.uptime.detail, "—");
         }},
        {"uptime=nan", [](const OverviewContent &c) { EXPECT_EQ(c.uptime.value, "—"); }},
        {"os=Linux", [](const OverviewContent &c) { EXPECT_EQ(c.uptime.value, "—"); }},
        // Volumes: negative free space, used beyond the size, a size past any disk.
        {"disk=/a|1024|5|-4096",
         [](const OverviewContent &c) {
             ASSERT_EQ(c.volumes.size(), 1u);
             EXPECT_EQ(c.volumes[0].spaceText, "—") << "no negative free space";
             // Each figure is judged on its own: the free space is refused and its text goes,
             // while 5 of 1024 still gives a fraction.
             EXPECT_EQ(c.volumes[0].fraction, 5.0 / 1024) << "the used figure still fits";
         }},
        {"disk=/b|1024|4096|0",
         [](const OverviewContent &c) {
             ASSERT_EQ(c.volumes.size(), 1u);
             // 4096 of 1024 would be a fraction of 4. It is treated as missing, not clamped to a
             // full disk.
             EXPECT_EQ(c.volumes[0].level, UsageLevel::missing);
             EXPECT_EQ(c.volumes[0].fraction, 0);
         }},
        {"disk=/c|9223372036854775807|0|0",
         [](const OverviewContent &c) {
             ASSERT_EQ(c.volumes.size(), 1u);
             EXPECT_EQ(c.volumes[0].spaceText, "—");
             EXPECT_EQ(c.volumes[0].level, UsageLevel::missing);
         }},
    };
    for (const auto &c : cases) {
        // The lines inside a lambda do not tell which row ran, so the trace adds its facts to a
        // failure.
        SCOPED_TRACE(c.facts);
        c.check(parsed(c.facts));
    }

    // Texts: control, bidi and zero-width characters dropped, bad bytes replaced, lengths bounded.
    const struct {
        // A std::string and not a const char *, because the first row holds a NUL, which the s
        // suffix keeps as a character instead of the end of the text.
        std::string raw;
        // Only the ESC of a colour sequence is dropped; the "[31m" after it is printable and
        // stays. In the last row 1,048,576 dropped characters come before "tail", and just the cut
        // mark is left: the bound also covers characters that are not kept.
        QString shown;
    } texts[] = {
        {"db\x1b[31m\x07\0x"s + "\xe2\x80\xae" + "txt.exe", QStringLiteral("db[31mxtxt.exe")},
        {"\xe2\x81\xa6left\xe2\x81\xa9\xe2\x80\x8b", QStringLiteral("left")},
        {"a\xffz", QString::fromUtf8("a\xef\xbf\xbdz")},
        {"line\nbreak\r\ttab\xe2\x80\xa8", QStringLiteral("linebreaktab")},
        {"  spaced  ", QStringLiteral("spaced")},
        {std::string(200, 'h'), QString(factTextLimit, u'h') + QStringLiteral("…")},
        {std::string(1 << 20, '\x1b') + "tail", QStringLiteral("…")},
    };
    for (const auto &t : texts)
        EXPECT_EQ(shownFactText(t.raw), t.shown) << t.raw.substr(0, 40);
    const OverviewContent mount = parsed("disk=/mnt/\xe2\x80\xae"
                                         "gpj.exe|100|10|90");
    ASSERT_EQ(mount.volumes.size(), 1u);
    // With the override still in it, "gpj.exe" would be drawn right to left and read as "exe.jpg".
    EXPECT_EQ(mount.volumes[0].mountPoint, "/mnt/gpj.exe");
}

// The window title takes the server's host name and distribution through the same layer.
TEST_F(OverviewFixture, TheSubtitleShowsTheServersNamesCleaned)
{
    HostModelServices services;
    // The literal is split before 01 because a hex escape takes in every hex digit that follows:
    // joined, \xae01 would be a single escape, out of range for a char.
    auto machine = std::make_shared<test::CannedFacts>("hostname=db\x1b]0;evil\x07\xe2\x80\xae"
                                                       "01\ndistro=Debian\x1b[2J " +
                                                       std::string(500, 'x') + "\n");
    services.wrapExecutor = [machine](std::shared_ptr<const CommandExecutor>) { return machine; };
    services.pollInterval = std::chrono::hours(1);
    HostModel model(*app, thisMacID(), services);
    model.refresh(false);
    // No view is shown here, so the read comes from refresh() and the first snapshot marks its
    // arrival.
    PELMAR_WAIT_UNTIL(model.snapshot().has_value(), 10000);
    const QString subtitle = model.subtitle();
    EXPECT_TRUE(subtitle.startsWith(QStringLiteral("db]0;evil01 · Debian[2J x"))) << subtitle.toStdString();
    for (const QChar c : subtitle)
        EXPECT_FALSE(c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) << int(c.unicode());
    // Each name has at most factTextLimit characters plus a cut mark. The 5 are the two marks and
    // the three characters of " · ".
    EXPECT_LE(subtitle.size(), 2 * factTextLimit + 5);
}

// 10,000 volumes: one model of rows, a view one first screen tall, no widget per volume; a read
// that changes one figure tells only that row, and one of another count resets once.
TEST_F(OverviewFixture, TenThousandVolumesFillAModelNotWidgets)
{
    std::string facts = "hostname=big\ncpus=4\nmem_total=100\nmem_available=40\n";
    // Used and free add up to the size of 1000: v7 gets 7 and 993, the line searched for further
    // down.
    for (int i = 0; i < 10000; ++i)
        facts += "disk=/srv/v" + std::to_string(i) + "|1000|" + std::to_string(i % 1000) + "|" +
                 std::to_string(1000 - i % 1000) + "\n";
    HostModelServices services;
    auto machine = std::make_shared<test::CannedFacts>(facts);
    services.wrapExecutor = [machine](std::shared_ptr<const CommandExecutor>) { return machine; };
    services.pollInterval = std::chrono::hours(1);
    HostModel model(*app, thisMacID(), services);
    HostOverviewView view(model);
    view.resize(900, 700);
    view.show();
    PELMAR_WAIT_UNTIL(model.runningReads() == 0 && model.snapshot(), 20000);
    ASSERT_EQ(page(view), "host.overview.dashboard");
    auto *list = view.findChild<VolumeListView *>("host.overview.volumeList");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->model()->rowCount(), 10000);
    // The height follows the rows up to firstScreenRows of them, so 10,000 rows stand as tall as
    // that limit.
    EXPECT_EQ(list->height(), VolumeListView::firstScreenRows * list->rowHeight());
    // The list lays its rows out in the event loop after the model's reset.
    PELMAR_WAIT_UNTIL(list->verticalScrollBar()->maximum() > 0, 20000);
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0) << "the rest scrolls inside the list";
    const auto widgets = view.findChildren<QWidget *>().size();
    EXPECT_LT(widgets, 200) << "no widget per volume";
    // Handles what the first read left in the queue before the counters are connected, so that it
    // is not counted as an effect of the second.
    QApplication::processEvents();

    // The same volumes with one figure changed: that row is told, nothing reset.
    int resets = 0;
    std::vector<int> changedRows;
    QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(list->model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex &from, const QModelIndex &to) {
                         changedRows = {from.row(), to.row()};
                     });
    const std::size_t at = facts.find("disk=/srv/v7|1000|7|993");
    ASSERT_NE(at, std::string::npos);
    // The bar after v7 keeps v70 and v700 from matching. Old and new line are both 23 characters
    // long.
    facts.replace(at, 23, "disk=/srv/v7|1000|8|992");
    machine->setOutput(facts);
    model.refresh(false);
    PELMAR_WAIT_UNTIL(model.runningReads() == 0, 20000);
    // A reset makes a view drop its selection and indexes and lay its rows out again, too much for
    // one changed figure.
    EXPECT_EQ(resets, 0);
    // First and last row of the signal are the same, so it covers row 7 alone.
    EXPECT_EQ(changedRows, (std::vector<int>{7, 7}));
    EXPECT_EQ(view.findChildren<QWidget *>().size(), widgets);

    // Fewer volumes: one reset, a shorter list.
    machine->setOutput("hostname=big\ndisk=/|1000|10|990\ndisk=/srv|1000|10|990\n");
    model.refresh(false);
    PELMAR_WAIT_UNTIL(model.runningReads() == 0, 20000);
    // The counter has run since before the second read, so this is one reset over both.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(list->height(), 2 * list->rowHeight());
    view.hide();
}

} // namespace
