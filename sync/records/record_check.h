// The check of every record that arrives from the cloud store, before the ledger or the library
// sees it: synced records are outside input. A record is refused with an Italian reason when its
// name, size, JSON, identity, names, paths, addresses or icon are not what this program writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "sync/catalog/remote_item.h"

namespace pelmar::RecordCheck {

inline constexpr std::size_t maxRecordNameBytes = 128;
// A saved query's statement is at most 256 KiB; the rest of a payload is small.
inline constexpr std::size_t maxPayloadBytes = 1024 * 1024;
inline constexpr std::size_t maxIconBytes = 1024 * 1024;
inline constexpr std::size_t maxNameBytes = 1024;
inline constexpr std::size_t maxPreferenceTextBytes = 256;

// The reason to refuse the item, or absent when it can be applied.
std::optional<std::string> refusalReason(const RemoteItem &item);

} // namespace pelmar::RecordCheck
