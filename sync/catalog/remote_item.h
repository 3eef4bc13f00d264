// RemoteItem: one record received from the cloud store, as the catalog takes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelmar {

struct RemoteItem {
    std::string recordName;
    std::string payload; // the JSON payload without the schema member
    std::optional<std::filesystem::path> assetPath; // a local copy of the record's icon
    int schema = 0; // 0 when the record carried none

    bool operator==(const RemoteItem &) const = default;
};

} // namespace pelmar
