// The registered defaults and their registration in one call.
#include "app/shell/registered_defaults.h"

#include "core/settings/settings_store.h"

namespace pelmar::app {

const std::vector<RegisteredDefault> &registeredDefaults()
{
    static const std::vector<RegisteredDefault> defaults = {
        {"pageSize", 300},
        {"editorRowLimit", 10000},
        {"monitorInterval", 60},
        {"monitorNotifications", true},
        {"showMenuBarExtra", true},
        {"monitorLocalHost", false},
        {"editorFontSize", 13.0},
        {"libraryViewMode", "grid"},
        {"confirmProductionWrites", true},
        {"lockProductionWrites", true},
        {"unlockNeedsAuthentication", false},
        {"confirmDangerousStatements", true},
        {"safetyCopies", true},
        {"appearance", "dark"},
        {"completionMode", "automatic"},
        {"completionAcceptsReturn", true},
        {"completionAddsSpace", true},
        {"formatterUppercaseKeywords", true},
        // Compact enough for a screenful of rows (26 px each); the settings widen it.
        {"gridDensity", 0.33},
        {"editorHighlightsCurrentLine", false},
        {"iCloudSync", false},
        {"mailAlerts", false},
        {"mailOnRecovery", true},
        {"mailPort", 465},
        {"mailSecurity", "tls"},
    };
    return defaults;
}

void registerDefaults(SettingsStore &settings)
{
    std::map<std::string, Json> values;
    for (const auto &entry : registeredDefaults())
        values.emplace(entry.key, entry.value);
    settings.registerDefaults(values);
    // What the settings pages offer: a hand-edited or synced file outside it reads as its bound.
    settings.registerRanges({
        {"pageSize", {100, 5000}},
        {"editorRowLimit", {100, 200000}},
        {"monitorInterval", {15, 3600}},
        {"editorFontSize", {10, 20}},
        {"gridDensity", {0, 1}},
        {"mailPort", {1, 65535}},
    });
}

} // namespace pelmar::app
