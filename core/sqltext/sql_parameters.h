// Named placeholders (:name) in SQL text: finding them on the lexer's tokens and replacing them by
// literals built from the values the user typed.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/sql/sql_dialect.h"
#include "core/sql/sql_flavor.h"
#include "core/sqltext/utf16_range.h"

namespace pelmar {

struct SQLParameters {
    struct Use {
        std::u16string name; // as written, case kept
        UTF16Range range;    // from the colon to the end of the name

        bool operator==(const Use &) const = default;
    };

    enum class Kind { automatic, text, number, null, raw };
    static constexpr std::array<Kind, 5> allKinds{Kind::automatic, Kind::text, Kind::number, Kind::null, Kind::raw};
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view text);

    struct Value {
        std::u16string text; // as the user typed it
        Kind kind = Kind::automatic;

        // Both keys are required; a kind outside the five is an error.
        static Result<Value, JsonError> fromJson(const Json &object);
        Json toJson() const;
        bool operator==(const Value &) const = default;
    };

    // The query tab names the parameter in its own message; the problem carries no text.
    struct Problem {
        enum class Case { notANumber };
        Case problem = Case::notANumber;
        std::u16string name;

        bool operator==(const Problem &) const = default;
    };

    // An optional minus, an integer part without leading zeros, an optional fraction and exponent.
    static constexpr std::u16string_view numberPattern = u"^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?$";

    SQLFlavor flavor = SQLFlavor::postgresql;

    std::vector<Use> uses(std::u16string_view text) const;
    // Distinct names in order of first appearance; names differing in case are distinct.
    std::vector<std::u16string> names(std::u16string_view text) const;
    // Placeholders with a value are replaced; the others stay as written.
    Result<std::u16string, Problem> substitute(std::u16string_view text, const std::map<std::u16string, Value> &values,
                                               const SQLDialect &dialect) const;
};

} // namespace pelmar
