// ConnectionGroup: a named library group with its sort position.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/json.h"
#include "core/base/uuid.h"

namespace pelmar {

struct ConnectionGroup {
    Uuid id;
    std::string name;
    std::int64_t sortIndex = 0;

    // Strict: every field is required.
    static Result<ConnectionGroup, JsonError> fromJson(const Json &object, JsonDateForm dates = JsonDateForm::iso8601);
    Json toJson() const;

    // The group as stored now (`current`) with the fields an editor changed between `opened` and
    // `edited` (the one rule of RecordEdits); `overlapped` tells a field changed on both sides.
    static ConnectionGroup withEditsOnto(const ConnectionGroup &opened, const ConnectionGroup &edited,
                                         const ConnectionGroup &current, bool *overlapped = nullptr);

    bool operator==(const ConnectionGroup &) const = default;
};

} // namespace pelmar

template <> struct std::hash<pelmar::ConnectionGroup> {
    std::size_t operator()(const pelmar::ConnectionGroup &group) const noexcept;
};
