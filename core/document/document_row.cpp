// The cut of field texts and the hash of document rows, over every field.
#include "core/document/document_row.h"

#include "core/base/hash.h"
#include "core/base/unicode.h"

namespace pelmar {

// Cuts long field texts where graphemePrefixEnd ends the prefix, and hashes a row over the same
// members that its equality compares, so that equal rows hash alike.
std::string DocumentRow::fieldText(std::string_view text)
{
    const std::optional<std::size_t> end = graphemePrefixEnd(text, fieldTextLimit);
    if (!end || *end >= text.size())
        return std::string(text);
    return std::string(text.substr(0, *end)) + "…";
}

} // namespace pelmar

std::size_t std::hash<pelmar::DocumentRow>::operator()(const pelmar::DocumentRow &row) const noexcept
{
    // A member added to DocumentRow belongs here too; the map iterates in key order, so insertion
    // order does not alter the hash.
    std::size_t seed = 0;
    pelmar::hashCombine(seed, row.idJSON);
    pelmar::hashCombine(seed, row.json);
    for (const auto &[field, text] : row.fields) {
        pelmar::hashCombine(seed, field);
        pelmar::hashCombine(seed, text);
    }
    pelmar::hashCombine(seed, row.fieldOrder);
    pelmar::hashCombine(seed, row.bson);
    return seed;
}
