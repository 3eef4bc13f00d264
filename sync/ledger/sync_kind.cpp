// The kinds of synced items.
#include "sync/ledger/sync_kind.h"

#include "core/base/raw_value.h"

namespace pelmar {

// Gives each kind its two spellings, the raw value and the record type, and builds and splits
// record names of the form kind, dot, identity. parse undoes recordName: no raw value holds a dot,
// so the first dot ends the kind even when the identity has dots of its own. A raw value with a
// dot would break that.
std::string_view rawValue(SyncKind kind)
{
    switch (kind) {
    case SyncKind::connection: return "connection";
    case SyncKind::host: return "host";
    case SyncKind::group: return "group";
    case SyncKind::folder: return "folder";
    case SyncKind::savedQuery: return "savedQuery";
    case SyncKind::preferences: return "preferences";
    }
    return "";
}

std::optional<SyncKind> syncKindFromRawValue(std::string_view text)
{
    return enumFromRawValue<SyncKind>(allSyncKinds, text);
}

namespace SyncKinds {

std::string_view recordType(SyncKind kind)
{
    switch (kind) {
    case SyncKind::connection: return "Connection";
    case SyncKind::host: return "Host";
    case SyncKind::group: return "Group";
    case SyncKind::folder: return "QueryFolder";
    case SyncKind::savedQuery: return "SavedQuery";
    case SyncKind::preferences: return "Preferences";
    }
    return "";
}

std::string recordName(SyncKind kind, std::string_view id)
{
    std::string name(rawValue(kind));
    name += '.';
    name += id;
    return name;
}

std::optional<std::pair<SyncKind, std::string>> parse(std::string_view recordName)
{
    const auto dot = recordName.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    // "host.a.b" gives host and "a.b", and "host." gives host with an empty identity; "Host.a"
    // gives nothing, as case counts.
    const auto kind = syncKindFromRawValue(recordName.substr(0, dot));
    if (!kind)
        return std::nullopt;
    return std::pair{*kind, std::string(recordName.substr(dot + 1))};
}

} // namespace SyncKinds

} // namespace pelmar
