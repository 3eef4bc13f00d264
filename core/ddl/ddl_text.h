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

} // namespace pelmar::ddltext
