// StorePlaceKeys and StorePlace: the four settings that name a place for cloud data (its kind, a
// folder, a WebDAV address and its user), for the sync store and for the share location alike.
#pragma once

#include <string>

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

struct StorePlaceKeys {
    const char *location; // "folder" or "webdav"
    const char *folder;
    const char *url;
    const char *user;

    bool names(const std::string &key) const { return key == location || key == folder || key == url || key == user; }
};

inline constexpr StorePlaceKeys cloudSyncPlaceKeys{"cloudSyncLocation", "cloudSyncFolder", "cloudSyncURL", "cloudSyncUser"};
inline constexpr StorePlaceKeys sharePlaceKeys{"shareLocation", "shareFolder", "shareURL", "shareUser"};

struct StorePlace {
    enum class Kind { none, folder, webdav };
    Kind kind = Kind::none;
    std::string folder;
    std::string url;
    std::string user;
};

// The place the settings name now; `none` when no kind, or no folder or address for it, is stored.
StorePlace storedPlace(const SettingsStore &settings, const StorePlaceKeys &keys);

} // namespace pelmar::app
