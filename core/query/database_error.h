// DatabaseError: an error the server reported for one statement, with the server's own texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace pelmar {

struct DatabaseError {
    std::string message{};                  // the server's primary message
    std::optional<std::string> code{};      // SQLSTATE or the engine's error number, as text
    std::optional<std::string> detail{};    // the server's detail text
    std::optional<std::string> hint{};      // the server's hint text
    std::optional<std::int64_t> position{}; // as the server reports it (PostgreSQL: 1-based character index)

    // The message, then the detail and the hint; code and position are not part of the text.
    ErrorText text() const { return {message, detail.value_or(std::string()), hint.value_or(std::string())}; }

    bool operator==(const DatabaseError &) const = default;
};

} // namespace pelmar
