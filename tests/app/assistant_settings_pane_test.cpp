// The assistant's settings pane offscreen over a stand-in hub: the engine rows (a dimmed one
// cannot be chosen), a catalogue download clicked, its progress and "Annulla", the installed
// model used with "Usa" and deleted through the confirmation, "Riprendi" after a failure, the fit
// rules on the rows (too big for memory, no room on the disk, the recommendation), and the
// user's own model in the local picker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include "app/assistant/assistant_settings_pane.h"
#include "app/assistant/local_models_model.h"
#include "app/kit/notices.h"
#include "core/assistant/assistant_settings.h"
#include "core/settings/settings_store.h"
#include "tests/assistant/hub_peer.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/tiny_model.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

constexpr std::int64_t GiB = std::int64_t(1) << 30;

struct PaneFixture {
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    HubPeer hub;
    std::string weights = std::string(200000, 'w');
    std::unique_ptr<LocalModelsModel> models;
    std::unique_ptr<AssistantSettingsPane> pane;

    PaneFixture()
    {
        const auto model = LocalModel::catalogue()[0];
        const std::string file = "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf";
        hub.setListing(200, HubPeer::listingFor(file, weights));
        hub.setFile("/" + model.id + "/resolve/main/" + file, weights);
        (void)settings.set(LocalModelStore::hubAddressKey, hub.address());
        models = std::make_unique<LocalModelsModel>(settings, folder.path / "support", folder.path / "home");
        models->setMemory(16 * GiB);
        models->setCapacityProbe([](const std::filesystem::path &) { return std::optional<std::int64_t>(100 * GiB); });
        pane = std::make_unique<AssistantSettingsPane>(*models);
        pane->resize(760, 900);
        pane->show();
    }
    template <typename W> W *find(const QString &name) const { return pane->findChild<W *>(name); }
    bool shown(const QString &name) const
    {
        auto *widget = find<QWidget>(name);
        return widget && widget->isVisible();
    }
};

// The system engine is named as this computer's system model, in its row and in the reason its
// "why" button opens.
TEST(AssistantSettingsPane, TheSystemEngineIsNamedAsThisComputersSystemModel)
{
    PaneFixture f;
    const auto texts = [](const QWidget *widget) {
        QStringList all;
        for (const QLabel *label : widget->findChildren<QLabel *>())
            all << label->text();
        return all;
    };
    const QStringList row = texts(f.find<QWidget>("assistant.engineRow.apple"));
    EXPECT_TRUE(row.contains("Modello di sistema")) << row.join(" | ").toStdString();
    auto *why = f.find<InfoButton>("assistant.engine.apple.why");
    ASSERT_TRUE(why);
    QTest::mouseClick(why, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(why->popup() && why->popup()->isVisible(), 5000);
    const QStringList reason = texts(why->popup());
    EXPECT_TRUE(reason.contains("Questo computer non supporta il modello di sistema.")) << reason.join(" | ").toStdString();
    for (const QLabel *label : f.pane->findChildren<QLabel *>())
        EXPECT_FALSE(label->text().contains("Apple")) << label->text().toStdString();
    EXPECT_FALSE(reason.join(" ").contains("Apple"));
}

TEST(AssistantSettingsPane, DownloadWithProgressThenUseAndDeleteThroughTheConfirmation)
{
    PaneFixture f;
    EXPECT_FALSE(f.find<QRadioButton>("assistant.engine.apple")->isEnabled());
    EXPECT_FALSE(f.find<QRadioButton>("assistant.engine.local")->isEnabled()) << "no model yet";
    EXPECT_TRUE(f.shown("assistant.catalogue.1.recommended")) << "16 GB: the larger model is recommended";
    EXPECT_FALSE(f.shown("assistant.catalogue.0.recommended"));

    f.hub.holdNextFileAfter(50000);
    QTest::mouseClick(f.find<QPushButton>("assistant.catalogue.0.download"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(f.shown("assistant.catalogue.0.cancel"), 10000);
    PELMAR_WAIT_UNTIL(f.find<QProgressBar>("assistant.progress") &&
                          f.find<QProgressBar>("assistant.progress")->value() == 250,
                      10000);
    EXPECT_EQ(f.find<QLabel>("assistant.progress.amounts")->text(), "50 kB di 200 kB");
    EXPECT_EQ(f.find<QLabel>("assistant.progress.remaining")->text(), "Avvio del download…");
    EXPECT_FALSE(f.find<QPushButton>("assistant.folder.choose")->isEnabled()) << "no folder change during a download";

    f.hub.release();
    PELMAR_WAIT_UNTIL(f.shown("assistant.catalogue.0.use"), 15000);
    EXPECT_FALSE(f.shown("assistant.progress"));
    // The finished download became the chosen local model; "Usa" also chooses the local engine.
    EXPECT_EQ(AssistantSettings(f.settings).localModel(), LocalModel::catalogue()[0].id);
    QTest::mouseClick(f.find<QPushButton>("assistant.catalogue.0.use"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(f.find<QLabel>("inUse"), 5000);
    EXPECT_EQ(AssistantSettings(f.settings).engine(), AssistantEngineKind::local);
    EXPECT_TRUE(f.find<QRadioButton>("assistant.engine.local")->isChecked());
    ASSERT_TRUE(f.find<QComboBox>("assistant.localPicker"));
    EXPECT_EQ(f.find<QComboBox>("assistant.localPicker")->currentText(), "Ministral 3 3B");

    // Deleting asks first; "Annulla" keeps the model, "Elimina" removes it.
    const auto installed = f.models->store().modelsFolder() / LocalModel::catalogue()[0].id;
    ASSERT_TRUE(std::filesystem::exists(installed));
    for (const bool confirm : {false, true}) {
        QTimer::singleShot(0, [confirm, pane = f.pane.get()] {
            auto *box = waitForShownChild<QMessageBox>(pane, "assistant.deleteConfirm", 5000);
            ASSERT_TRUE(box);
            EXPECT_EQ(box->text(), "Eliminare Ministral 3 3B?");
            EXPECT_EQ(box->informativeText(), "Libera 200 kB sul disco. Potrai scaricarlo di nuovo.");
            for (auto *button : box->buttons())
                if (button->text() == (confirm ? "Elimina" : "Annulla"))
                    QTest::mouseClick(button, Qt::LeftButton);
        });
        QTest::mouseClick(f.find<QToolButton>("assistant.catalogue.0.delete"), Qt::LeftButton);
        EXPECT_EQ(std::filesystem::exists(installed), !confirm);
    }
    PELMAR_WAIT_UNTIL(f.shown("assistant.catalogue.0.download"), 5000);
    EXPECT_EQ(AssistantSettings(f.settings).localModel(), std::nullopt);
}

// A change that rebuilds the pane while it is on screen (here the memory, which moves the
// recommendation) shows the new rows at once: a paint before the next turn of the event loop
// found an empty pane.
TEST(AssistantSettingsPane, ARebuildOnScreenShowsItsRowsAtOnce)
{
    PaneFixture f;
    PELMAR_WAIT_UNTIL(f.shown("assistant.catalogue.1.recommended"), 5000);
    f.models->setMemory(8 * GiB);
    EXPECT_TRUE(f.shown("assistant.catalogue.0.recommended")) << "8 GB: the smaller model is recommended";
    EXPECT_TRUE(f.shown("assistant.catalogue.0.download"));
    EXPECT_FALSE(f.find<QWidget>("assistant.catalogue.1.recommended") &&
                 f.find<QWidget>("assistant.catalogue.1.recommended")->isVisibleTo(f.pane.get()));
}

TEST(AssistantSettingsPane, AFailedDownloadOffersResumeAndItsFilesCanBeDiscarded)
{
    PaneFixture f;
    f.hub.setFileStatus(404);
    QTest::mouseClick(f.find<QPushButton>("assistant.catalogue.0.download"), Qt::LeftButton);
    // Four attempts two seconds apart, then the interruption shows.
    PELMAR_WAIT_UNTIL(f.shown("assistant.catalogue.0.resume"), 30000);
    EXPECT_EQ(f.find<QLabel>("assistant.catalogue.0.interrupted")->text(),
              "\u26A0 Hugging Face ha risposto con il codice 404.");
    const auto partial = f.models->store().modelsFolder() / ".partial";
    EXPECT_TRUE(std::filesystem::exists(partial));
    QTest::mouseClick(f.find<QToolButton>("assistant.catalogue.0.discard"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(f.shown("assistant.catalogue.0.download"), 5000);
    PELMAR_WAIT_FOR_POOL(10000);
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(AssistantSettingsPane, FitRulesShapeTheRows)
{
    PaneFixture f;
    // 8 GB: the 8B model is too big, the 3B one recommended.
    f.models->setMemory(8 * GiB);
    PELMAR_WAIT_UNTIL(f.shown("assistant.catalogue.0.recommended"), 5000);
    EXPECT_FALSE(f.shown("assistant.catalogue.1.recommended"));
    EXPECT_FALSE(f.find<QPushButton>("assistant.catalogue.1.download")->isEnabled());
    EXPECT_TRUE(f.find<QPushButton>("assistant.catalogue.0.download")->isEnabled());
    // No room on the disk: the download is disabled with the free-space text beside it.
    f.models->setCapacityProbe([](const std::filesystem::path &) { return std::optional<std::int64_t>(1000000000); });
    PELMAR_WAIT_UNTIL(!f.find<QPushButton>("assistant.catalogue.0.download")->isEnabled(), 5000);
    // 4 GB: nothing fits and nothing is recommended.
    f.models->setMemory(4 * GiB);
    PELMAR_WAIT_UNTIL(!f.shown("assistant.catalogue.0.recommended"), 5000);
    EXPECT_FALSE(f.shown("assistant.catalogue.1.recommended"));
}

TEST(AssistantSettingsPane, OwnModelIsOfferedByTheLocalPickerAndChosenByClicks)
{
    PaneFixture f;
    const auto own = f.models->store().modelsFolder() / "tiny";
    std::filesystem::create_directories(own);
    ASSERT_TRUE(writeTinyModel(own / "tiny.gguf"));
    f.models->refresh();
    PELMAR_WAIT_UNTIL(f.find<QComboBox>("assistant.localPicker"), 5000);
    auto *picker = f.find<QComboBox>("assistant.localPicker");
    EXPECT_EQ(picker->itemText(0), "Scegli un modello");
    EXPECT_EQ(picker->itemText(1), "tiny (tuo)");
    ASSERT_TRUE(f.find<QRadioButton>("assistant.engine.local")->isEnabled());
    // A click anywhere on the row chooses its engine; on a dimmed row it does nothing.
    QTest::mouseClick(f.find<QWidget>("assistant.engineRow.local"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(AssistantSettings(f.settings).engine() == AssistantEngineKind::local, 5000);
    PELMAR_WAIT_UNTIL(f.find<QRadioButton>("assistant.engine.local")->isChecked(), 5000);
    QTest::mouseClick(f.find<QWidget>("assistant.engineRow.apple"), Qt::LeftButton);
    QTest::mouseClick(f.find<QRadioButton>("assistant.engine.apple"), Qt::LeftButton);
    EXPECT_EQ(AssistantSettings(f.settings).engine(), AssistantEngineKind::local);
    AssistantSettings(f.settings).setEngine(AssistantEngineKind::ollama);
    PELMAR_WAIT_UNTIL(!f.find<QRadioButton>("assistant.engine.local")->isChecked(), 5000);
    QTest::mouseClick(f.find<QRadioButton>("assistant.engine.local"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(AssistantSettings(f.settings).engine() == AssistantEngineKind::local, 5000);
    QTest::mouseClick(f.find<QPushButton>("assistant.other.use"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(AssistantSettings(f.settings).localModel() == own.string(), 5000);
    PELMAR_WAIT_UNTIL(f.find<QComboBox>("assistant.localPicker")->currentText() == "tiny (tuo)", 5000);
    // A second pane on the same models follows the choice at once.
    AssistantSettingsPane second(*f.models);
    second.show();
    EXPECT_TRUE(second.findChild<QRadioButton *>("assistant.engine.local")->isChecked());
    EXPECT_EQ(AssistantSettingsPane::remainingText(3600), "circa 1 h 0 min alla fine");
    EXPECT_EQ(AssistantSettingsPane::remainingText(86400), "circa 1 g 0 h alla fine");
    EXPECT_EQ(AssistantSettingsPane::remainingText(75), "circa 1 min 15 s alla fine");
}

} // namespace
