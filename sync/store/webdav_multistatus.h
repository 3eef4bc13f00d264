// The reader of a WebDAV PROPFIND reply (207 multistatus): for each response its path and
// whether it is a collection, with its size. The reply is outside input: the reader bounds the
// entries and the nesting and fails on a reply that does not close, instead of guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace pelmar {

struct MultistatusEntry {
    std::string href; // as sent, percent-encoded; a path or an absolute URL
    bool isCollection = false;
    std::uint64_t size = 0;
    // The entity tag, else the last modification, as the server wrote it (bounded).
    std::string version;
    std::optional<std::uint64_t> availableBytes;
    int status = 200; // of the propstat that carried the properties
};

Result<std::vector<MultistatusEntry>, std::string> parseMultistatus(std::string_view xml, std::size_t entryLimit = 200'000);

// The path of an href ("https://host/a/b%20c/" -> "/a/b c/"); no value for bad percent-escapes.
std::optional<std::string> hrefPath(std::string_view href);

} // namespace pelmar
