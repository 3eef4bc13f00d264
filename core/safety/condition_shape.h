// ConditionShape: whether a hand-written SQL condition stays one expression once it is put
// between the parentheses of "WHERE (" … ")" in a statement built around it, judged on the SQL
// lexer's tokens before anything is sent. Statements can follow each other without a semicolon
// (every SQL Server batch), so a condition that escapes its parentheses could run a second
// statement on any engine; this check makes that impossible whatever the engine's own read-only
// form does.
#pragma once

#include <string_view>

#include "core/sql/sql_flavor.h"

namespace pelmar {

enum class ConditionShape {
    oneExpression,
    // A ";" outside strings, quoted names and comments.
    severalStatements,
    // Anything else that is not one expression: a ")" that closes what the condition did not
    // open, a "(" left open, a string, quoted name or comment left open, a comment the server
    // may read otherwise than the lexer (a "/*" inside a block comment, a carriage return in a
    // line comment, MySQL's versioned comments), a word at the outermost level that starts a
    // statement of its own, or nothing but comments.
    notOneExpression,
};

// The text as the connected server reads it: `rules` must be the reading session's own.
ConditionShape conditionShape(std::u16string_view text, SQLFlavor flavor, const SQLTextRules &rules = {});
ConditionShape conditionShape(std::string_view text, SQLFlavor flavor, const SQLTextRules &rules = {});

} // namespace pelmar
