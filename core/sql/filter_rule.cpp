// Filter operators' raw values and labels.
#include "core/sql/filter_rule.h"

#include "core/base/raw_value.h"

namespace pelmar {

namespace {

// Keeps an operator's raw value and label in one table row, which both text functions read through
// the same lookup.
struct OperatorTexts {
    std::string_view raw;
    const char *label;
};

const OperatorTexts &textsOf(FilterOperator op)
{
    static const OperatorTexts texts[] = {
        {"equals", "="},
        {"notEquals", "≠"},
        {"less", "<"},
        {"lessOrEqual", "≤"},
        {"greater", ">"},
        {"greaterOrEqual", "≥"},
        {"contains", "contiene"},
        {"notContains", "non contiene"},
        {"beginsWith", "inizia con"},
        {"endsWith", "finisce con"},
        {"isNull", "è NULL"},
        {"isNotNull", "non è NULL"},
        {"inList", "in elenco"},
    };
    // The enumerator's number is the row index, so the rows must stay in the order of
    // FilterOperator: lessOrEqual is 3 and gets the fourth row, "≤". A new operator needs its row
    // at the same position.
    return texts[static_cast<int>(op)];
}

} // namespace

std::string_view rawValue(FilterOperator op)
{
    return textsOf(op).raw;
}

std::optional<FilterOperator> filterOperatorFromRawValue(std::string_view text)
{
    return enumFromRawValue<FilterOperator>(allFilterOperators, text);
}

std::string label(FilterOperator op)
{
    return textsOf(op).label;
}

} // namespace pelmar
