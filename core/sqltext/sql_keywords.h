// The fixed SQL vocabularies: the keywords the formatter upper-cases and completion offers, and
// the built-in function names offered per flavour.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/sql/sql_flavor.h"

namespace pelmar::SQLKeywords {

// Upper-case ASCII words; built once, shared, never changed.
const std::unordered_set<std::string> &keywords();
// Whether an upper-cased word is one of keywords(), for the tools that ask once per token.
bool isKeyword(std::string_view upperWord);

// Whether completion offers the keyword in the flavour: a word of one engine's own syntax
// (MySQL's AUTO_INCREMENT, PostgreSQL's ILIKE) is offered only there.
bool offeredIn(std::string_view keyword, SQLFlavor flavor);

// The common names followed by the flavour's own; cql has only its own list.
std::vector<std::string_view> functions(SQLFlavor flavor);

} // namespace pelmar::SQLKeywords
