// Screenshots of the assistant's settings pane over a stand-in model hub: a catalogue download in
// progress, and the downloaded model installed and in use with the user's own model beside it.
#include <QTemporaryDir>

#include <filesystem>

#include "app/assistant/assistant_settings_pane.h"
#include "app/assistant/local_models_model.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "core/assistant/assistant_settings.h"
#include "core/settings/settings_store.h"
#include "tests/assistant/hub_peer.h"
#include "tests/support/tiny_model.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using pelmar::screenshots::save;
using pelmar::screenshots::waitFor;
using pelmar::test::HubPeer;

// Drives one settings pane through a model download against a local hub. The hub is told to hold
// the file partway, which keeps the progress row still for the first picture; releasing it lets
// the download finish for the second. Settings, hub addresses, memory and disk capacity are fixed
// before the pane is built, so the pictures do not depend on the machine.
bool renderAssistantSettings(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    SettingsStore settings(root / "settings.json");
    const auto model = LocalModel::catalogue()[0];
    const std::string file = "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf";
    // The size matters with the hold below: 150000 of 400000 bytes leaves the download visibly
    // unfinished.
    const std::string weights(400000, 'w');
    HubPeer hub;
    hub.setListing(200, HubPeer::listingFor(file, weights));
    // The path follows the hub's layout of model id, "resolve/main" and file name. The name must
    // match the one in the listing.
    hub.setFile("/" + model.id + "/resolve/main/" + file, weights);
    (void)settings.set(LocalModelStore::hubAddressKey, hub.address());
    (void)settings.set(AssistantSettings::ollamaAddressKey, "http://127.0.0.1:9");

    LocalModelsModel models(settings, root / "support", root / "home");
    // The cast comes before the shift because 16 << 30 (16 GiB) does not fit a 32-bit int.
    models.setMemory(std::int64_t(16) << 30);
    models.setCapacityProbe([](const std::filesystem::path &) { return std::optional<std::int64_t>(std::int64_t(200) << 30); });
    AssistantSettingsPane pane(models);
    pane.resize(760, 860);
    bool ok = true;

    // Must come before the download starts, or the file could arrive whole before the first
    // picture.
    hub.holdNextFileAfter(150000);
    models.download(model);
    // The emptiness test comes first because begin() of an empty map may not be dereferenced.
    waitFor([&] { return !models.downloads().empty() && models.downloads().begin()->second.received > 0; });
    pane.show();
    waitFor([&] { return pane.findChild<QWidget *>("assistant.progress") != nullptr; });
    ok &= save(&pane, folder, QStringLiteral("assistant-settings-downloading"), dark);

    hub.release();
    waitFor([&] { return models.downloads().empty(); });
    // The user's own model is a folder placed directly in the store's models folder, so refresh()
    // below is what brings it into the list.
    const auto own = models.store().modelsFolder() / "qwen2.5-coder-1.5b";
    std::filesystem::create_directories(own);
    ok &= pelmar::test::writeTinyModel(own / "qwen2.5-coder-1.5b-q4_k_m.gguf");
    models.use(model.id);
    models.refresh();
    waitFor([&] { return pane.findChild<QWidget *>("inUse") != nullptr; });
    ok &= save(&pane, folder, QStringLiteral("assistant-settings-installed"), dark);
    return ok;
}

static pelmar::screenshots::SceneRegistration registration(renderAssistantSettings);

} // namespace
