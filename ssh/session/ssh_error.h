// SSHError: an ssh failure with one Italian message, and the mapping of ssh's standard error to it.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace pelmar {

struct SSHError {
    std::string message;

    ErrorText text() const { return {message, {}, {}}; }
    bool operator==(const SSHError &) const = default;

    // The user text for what ssh wrote on standard error, `host` naming the server.
    static std::string messageForStandardError(std::string_view standardError, std::string_view host);
};

} // namespace pelmar
