// Small text rules shared by the DDL planners: trimming, letter case, referential actions.
#pragma once

#include <string>
#include <string_view>

namespace pelmar::ddltext {

// Without white space (blanks, tabs, line breaks) at either end.
std::string trimmed(std::string_view text);
// ASCII letters lowered.
std::string lowered(std::string_view text);
// One of CASCADE, SET NULL, SET DEFAULT, RESTRICT, NO ACTION in any letter case, single blanks.
bool isReferentialAction(std::string_view words);
// Only ASCII letters, digits and underscores, at least one.
bool isPlainWord(std::string_view text);
// One literal or name of SQL: a number (decimal, exponent, hexadecimal), a quoted string, a blob
// literal X'..', a double-quoted name or a bare word. A scan, so that a long value costs no stack.
bool isSingleSQLTerm(std::string_view text);
// Whether the opening parenthesis at the start closes at the very end, quotes and brackets seen:
// `(1) + (2)` starts and ends with one but is not wrapped in a pair.
bool isWhollyParenthesised(std::string_view text);

} // namespace pelmar::ddltext
