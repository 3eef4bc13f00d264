// DocumentRow: one MongoDB document as DocumentSession::find returns it, prepared for a grid.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct DocumentRow {
    // Field texts in `fields` are cut after this many characters and then ended with "…".
    static constexpr std::size_t fieldTextLimit = 300;
    // A field's text as `fields` holds it: unchanged up to fieldTextLimit characters (grapheme
    // clusters, so that no letter, emoji or combining mark is split), else its first
    // fieldTextLimit characters followed by "…".
    static std::string fieldText(std::string_view text);

    std::string idJSON = "null";               // the _id value as Extended JSON; "null" without one
    std::string json;                          // the whole document as Extended JSON
    std::map<std::string, std::string> fields; // top-level field -> its value as Extended JSON, cut
    std::vector<std::string> fieldOrder;       // top-level field names in document order
    // The document's BSON bytes as the server sent them: what an edit is judged against.
    std::string bson;

    bool operator==(const DocumentRow &) const = default;
};

} // namespace pelmar

template <> struct std::hash<pelmar::DocumentRow> {
    std::size_t operator()(const pelmar::DocumentRow &row) const noexcept;
};
