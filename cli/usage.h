// The command-line tool's usage text.
#pragma once

#include <string_view>

namespace pelmar::cli {

inline constexpr std::string_view usageLine =
    "pelmar Shop · pelmar Shop -e \"SELECT 1\" · pelmar postgres://utente@server/db · pelmar app.db";

} // namespace pelmar::cli
