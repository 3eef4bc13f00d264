// The server overview: its tiles' values, levels and texts from a snapshot (thresholds strict,
// missing figures degraded in place), and the pane offscreen in its three states, "Riprova"
// starting an interactive read, the history card from two points on and the chart's series.
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/server/host_model.h"
#include "app/server/host_overview_content.h"
#include "app/server/host_overview_view.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/app/history_chart_lines.h"
#include "tests/support/canned_facts.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

constexpr std::int64_t GiB = 1ll << 30;

TEST(HostOverviewContent, GaugesAndVolumesFollowStrictThresholds)
{
    const struct {
        std::optional<double> cpuPercent;
        UsageLevel level;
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
        EXPECT_EQ(content.cpu.detail, "8 core");
    }
    HostSnapshot snapshot;
    snapshot.memoryTotal = 16 * GiB;
    snapshot.memoryAvailable = 4 * GiB;
    snapshot.disks = {{"/", 100, 95, 5}, {"/srv", 100, 80, 20}, {"/var", 100, 75, 25}, {"/vuoto", 0, 0, 0}};
    const OverviewContent content = overviewContent(snapshot, 1);
    EXPECT_EQ(content.memory.value, 0.75);
    EXPECT_EQ(content.memory.level, UsageLevel::normal);
    EXPECT_EQ(content.memory.detail, "12 GB di 16 GB");
    ASSERT_EQ(content.volumes.size(), 4u);
    EXPECT_EQ(content.volumes[0].level, UsageLevel::critical);
    EXPECT_EQ(content.volumes[1].level, UsageLevel::warning);
    EXPECT_EQ(content.volumes[2].level, UsageLevel::normal);
    EXPECT_EQ(content.volumes[3].fraction, 0);
    EXPECT_EQ(content.volumes[3].level, UsageLevel::normal);
    EXPECT_EQ(content.volumes[1].mountPoint, "/srv");
    EXPECT_FALSE(content.showsHistory);
    EXPECT_TRUE(overviewContent(snapshot, 2).showsHistory);
    // No memory total: 0 %.
    EXPECT_EQ(overviewContent(HostSnapshot{}, 0).memory.value, 0);
}

TEST(HostOverviewContent, LoadAndUptimeTexts)
{
    EXPECT_EQ(loadText({0.5, 1, 2.25}), "0.50  1.00  2.25");
    EXPECT_EQ(loadText({}), "");
    const struct {
        double seconds;
        const char *text;
    } uptimes[] = {{90000, "1 g 1 h"}, {86400, "1 g"}, {7200, "2 h"}, {3720, "1 h 2 min"}, {59, "59 s"}, {0, "0 s"}};
    for (const auto &u : uptimes)
        EXPECT_EQ(uptimeText(u.seconds), u.text) << u.seconds;
}

struct OverviewFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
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
    services.wrapExecutor = [machine](std::shared_ptr<const CommandExecutor>) { return machine; };
    services.pollInterval = std::chrono::hours(1);
    HostModel model(*app, thisMacID(), services);
    HostOverviewView view(model);
    view.resize(900, 700);
    EXPECT_EQ(page(view), "host.overview.loading");
    EXPECT_FALSE(model.isPolling());

    view.show();
    EXPECT_TRUE(model.isPolling());
    EXPECT_EQ(page(view), "host.overview.loading");
    PELMAR_WAIT_UNTIL(model.runningReads() == 0, 10000);
    EXPECT_EQ(page(view), "host.overview.unreachable");
    auto *error = view.findChild<QLabel *>("host.overview.error");
    EXPECT_TRUE(error->text().contains("nessuna risposta")) << error->text().toStdString();
    EXPECT_EQ(error->textFormat(), Qt::PlainText);

    QTest::mouseClick(view.findChild<QPushButton *>("host.overview.retry"), Qt::LeftButton);
    EXPECT_EQ(model.runningReads(), 1);
    PELMAR_WAIT_UNTIL(model.runningReads() == 0, 10000);
    EXPECT_EQ(page(view), "host.overview.dashboard");
    EXPECT_FALSE(view.findChild<QWidget *>("host.overview.history")->isVisible()) << "one point: no card";
    EXPECT_EQ(view.findChild<GaugeTile *>("host.overview.cpu")->valueText(), "13%");
    EXPECT_EQ(view.findChild<GaugeTile *>("host.overview.memory")->valueText(), "60%");

    // An error after a read leaves the facts on screen.
    model.setError(QStringLiteral("Il server non risponde"));
    EXPECT_EQ(page(view), "host.overview.dashboard");

    // Leaving the screen stops the loop; coming back reads at once: two points bring the card.
    view.hide();
    EXPECT_FALSE(model.isPolling());
    view.show();
    EXPECT_TRUE(model.isPolling());
    PELMAR_WAIT_UNTIL(model.history().size() == 2 && model.runningReads() == 0, 10000);
    EXPECT_TRUE(view.findChild<QWidget *>("host.overview.history")->isVisible());
    QLineSeries *cpu = historyLine(view, "CPU");
    QLineSeries *memory = historyLine(view, "Memoria");
    ASSERT_TRUE(cpu && memory);
    ASSERT_EQ(cpu->count(), 2);
    EXPECT_EQ(cpu->at(1).y(), 12.5);
    EXPECT_EQ(memory->at(1).y(), 60);
    ASSERT_EQ(view.findChildren<UsageBar *>().size(), 1);
    EXPECT_EQ(view.findChildren<UsageBar *>()[0]->fraction(), 0.8);
    view.hide();
}

} // namespace
