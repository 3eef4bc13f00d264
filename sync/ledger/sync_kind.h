// SyncKind: the kinds of synced items, their record types and the record names built from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelmar {

enum class SyncKind { connection, host, group, folder, savedQuery, preferences };

inline constexpr SyncKind allSyncKinds[] = {SyncKind::connection, SyncKind::host,       SyncKind::group,
                                            SyncKind::folder,     SyncKind::savedQuery, SyncKind::preferences};

// "connection", "host", "group", "folder", "savedQuery", "preferences": the prefix of a record name.
std::string_view rawValue(SyncKind kind);
// Exact, case-sensitive match of a raw value.
std::optional<SyncKind> syncKindFromRawValue(std::string_view text);

namespace SyncKinds {

// "Connection", "Host", "Group", "QueryFolder", "SavedQuery", "Preferences".
std::string_view recordType(SyncKind kind);
// Raw value, ".", identity.
std::string recordName(SyncKind kind, std::string_view id);
// The kind before the first "." and the text after it; absent without "." or a known kind.
std::optional<std::pair<SyncKind, std::string>> parse(std::string_view recordName);

// The one name of the preferences item.
inline constexpr std::string_view preferencesRecordName = "preferences.global";

} // namespace SyncKinds

} // namespace pelmar
