// The schema member of stored payloads: "pelmarSchema":1 appended as the last member of the
// catalog's JSON when a record is built, and taken off again when one is read, so that every
// payload the rest of the program sees, stores or fingerprints is the catalog's own bytes.
#pragma once

#include <string>
#include <string_view>

namespace pelmar::RecordSchema {

inline constexpr int current = 1;

struct Stripped {
    std::string payload;
    int schema = 0;

    bool operator==(const Stripped &) const = default;
};

std::string appending(std::string_view payload);
// The stored payload unchanged with schema 0 whenever it does not end in the member.
Stripped stripping(std::string_view stored);

} // namespace pelmar::RecordSchema
