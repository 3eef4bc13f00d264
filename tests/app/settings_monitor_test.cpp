// The monitoring page's list of monitored items over the real monitor center: the empty text,
// this computer added by its switch, the rows' states following the health table, and the two
// buttons.
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/monitor/monitor_center.h"
#include "app/settings/settings_pages.h"
#include "app/settings/settings_pages_model.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::monitor;
using Tone = MonitoredItemRow::Tone;

// Checks the list of monitored items on two sides at once: the rows SettingsPagesModel computes
// and the labels of the page built on it. A real AppModel lies underneath, so changes go in
// through a settings switch, a saved connection and health changes handed to the monitor center,
// and are then read back from both sides. The library and settings files live in a temporary
// folder and the secrets in memory, so a test starts with nothing monitored.
struct MonitorPageFixture : ::testing::Test {
    // Declared before the app, so it is destroyed after it: the folder is still there while the
    // app goes.
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
};

// Searches the page afresh at each call, by the object name the state labels share, so no pointer
// is kept to a label that a refresh may replace.
std::vector<QString> states(QWidget *page)
{
    std::vector<QString> out;
    for (QLabel *label : page->findChildren<QLabel *>(QStringLiteral("settings.monitoredState")))
        out.push_back(label->text());
    return out;
}

TEST_F(MonitorPageFixture, ItemsFollowTheLibraryTheSwitchAndTheHealthTable)
{
    SettingsPagesModel pages(*app);
    std::unique_ptr<QWidget> page(SettingsPages::build(QStringLiteral("monitor"), pages, nullptr));
    ASSERT_TRUE(page);
    EXPECT_TRUE(pages.monitoredItems().empty());
    EXPECT_TRUE(page->findChild<QLabel *>(QStringLiteral("settings.monitoredNone")));

    // This computer appears with its switch, waiting for its first sample.
    pages.set("monitorLocalHost", true);
    ASSERT_EQ(pages.monitoredItems(), (std::vector<MonitoredItemRow>{{"Questo computer", "In attesa", Tone::waiting}}));
    EXPECT_FALSE(page->findChild<QLabel *>(QStringLiteral("settings.monitoredNone")));
    EXPECT_EQ(states(page.get()), std::vector<QString>{"In attesa"});

    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio";
    shop.isMonitored = true;
    app->library().saveConnection(shop);
    const MonitorTarget target = MonitorTarget::connection(shop.id);
    // Hands the sample straight to the center, with the state it replaces as second argument, so
    // no engine or network is needed. The next call passes degraded there, the state set here.
    app->monitor().notifyHealthChange(HealthSample(target, SampleClock::now(), HealthState::degraded), HealthState::unknown);
    auto rows = pages.monitoredItems();
    ASSERT_EQ(rows.size(), 2u);
    // The connection comes first although this computer was added before it, so index 0 is the
    // shop from here on.
    EXPECT_EQ(rows[0], (MonitoredItemRow{"Negozio", QString::fromStdString(healthStateTitle(HealthState::degraded)),
                                         Tone::degraded}));
    app->monitor().notifyHealthChange(HealthSample(target, SampleClock::now(), HealthState::down), HealthState::degraded);
    EXPECT_EQ(pages.monitoredItems()[0].tone, Tone::down);
    // Read with no event turn in between: the label must already have changed when the
    // notification returns.
    EXPECT_EQ(states(page.get()).front(), QString::fromStdString(healthStateTitle(HealthState::down)));

    // The test notification follows its switch; checking before the monitor has started does nothing.
    auto *test = page->findChild<QPushButton *>(QStringLiteral("settings.testNotification"));
    ASSERT_TRUE(test);
    EXPECT_TRUE(test->isEnabled());
    pages.set("monitorNotifications", false);
    EXPECT_FALSE(test->isEnabled());
    auto *check = page->findChild<QPushButton *>(QStringLiteral("settings.checkNow"));
    ASSERT_TRUE(check);
    // With no engine there is nothing to ask for a check, so the click must leave the row as it
    // was, still down.
    EXPECT_EQ(app->monitor().engine(), nullptr);
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(pages.monitoredItems()[0].tone, Tone::down);
}

} // namespace
