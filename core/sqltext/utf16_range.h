// A span of text in UTF-16 code units, as the SQL editor and the SQL text tools exchange them.
#pragma once

#include <cstdint>

namespace pelmar {

struct UTF16Range {
    std::int64_t location = 0;
    std::int64_t length = 0;

    std::int64_t end() const { return location + length; }
    bool operator==(const UTF16Range &) const = default;
};

} // namespace pelmar
