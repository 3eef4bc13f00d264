// The place of cloud data as the settings hold it.
#include "app/sync/store_place.h"

#include "core/settings/settings_store.h"

namespace pelmar::app {

// The kind is set only when its own address is there too: "webdav" with an empty url leaves
// place.kind at its default. The folder, url and user are filled in regardless of the kind.
StorePlace storedPlace(const SettingsStore &settings, const StorePlaceKeys &keys)
{
    StorePlace place;
    const std::string kind = settings.text(keys.location).value_or("");
    place.folder = settings.text(keys.folder).value_or("");
    place.url = settings.text(keys.url).value_or("");
    place.user = settings.text(keys.user).value_or("");
    if (kind == "folder" && !place.folder.empty())
        place.kind = StorePlace::Kind::folder;
    else if (kind == "webdav" && !place.url.empty())
        place.kind = StorePlace::Kind::webdav;
    return place;
}

} // namespace pelmar::app
