// Cuts a script into statements at the semicolons that end them, keeping the BEGIN … END bodies of
// routines whole, and finds the statement to run at a caret.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/sql_flavor.h"
#include "core/sqltext/sql_token.h"
#include "core/sqltext/utf16_range.h"

namespace pelmar {

struct SQLSplitter {
    struct Statement {
        // The source text trimmed of white space and line breaks, without its semicolon.
        std::u16string text;
        // From just after the previous splitting semicolon up to and including this one's.
        UTF16Range range;

        bool operator==(const Statement &) const = default;
    };

    static constexpr std::array<std::string_view, 4> routineWords{"TRIGGER", "PROCEDURE", "FUNCTION", "EVENT"};
    static constexpr std::array<std::string_view, 3> transactionWords{"TRAN", "TRANSACTION", "DISTRIBUTED"};
    static constexpr std::array<std::string_view, 5> loopEndWords{"IF", "LOOP", "WHILE", "REPEAT", "FOR"};

    SQLFlavor flavor = SQLFlavor::postgresql;
    SQLTextRules rules = {};

    std::vector<Statement> split(std::u16string_view script) const;
    std::optional<Statement> statement(std::int64_t caret, std::u16string_view script) const;

    // The upper-cased text of the next token after `index` that is not white space, when that
    // token is a word; empty otherwise.
    static std::u16string nextWord(std::size_t index, const SQLTokens &tokens);
};

} // namespace pelmar
