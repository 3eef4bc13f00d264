// Which connection the tool's target names: a connection URL, a saved connection (by id or by
// name) of the library file, or a SQLite or DuckDB file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::cli {

struct ResolvedTarget {
    ConnectionProfile profile;
    // The SSH server the saved connection goes through.
    std::optional<SSHHostProfile> host;
    bool operator==(const ResolvedTarget &) const = default;
};

// The library file is only read, never written. A URL that carries a password is refused: a
// password on the command line is visible to every user of the computer.
Result<ResolvedTarget, Error> resolveTarget(const std::string &target, const std::filesystem::path &libraryFile);

} // namespace pelmar::cli
