// ConditionShape: hand-written conditions that stay one expression inside their parentheses, and
// the texts that would end the statement around them, with or without a semicolon.
#include <gtest/gtest.h>

#include "core/safety/condition_shape.h"

namespace pelmar {
namespace {

using F = SQLFlavor;
using S = ConditionShape;

// One row of the table: the text, judged under its flavor and rules, must give exactly this shape.
// The rules come last with a default, so a row names them only when the server's settings change
// where a string ends.
struct Case {
    F flavor;
    std::string text;
    S shape;
    SQLTextRules rules = {};
};

TEST(ConditionShapeTest, JudgesTheConditionAsTheServerReadsIt)
{
    // With backslash escapes off, the string in 'a\' ) ends at the quote after the backslash, so
    // the parenthesis and semicolon behind it are code and the row expects severalStatements.
    // Under the default MySQL rules the same quote would be escaped and the text would still be
    // inside the string.
    SQLTextRules noBackslashes;
    noBackslashes.backslashEscapes = false;
    // A semicolon outranks a stray parenthesis: "1=1); DELETE FROM t; --" closes the surrounding
    // parentheses first, yet expects severalStatements. Balanced counts are not enough either: "n
    // = 1) OR (n = 2" has one of each, but its depth falls below zero at the first one.
    const std::vector<Case> cases = {
        // One expression, whatever it holds inside strings, quoted names, comments and parentheses.
        {F::postgresql, "n = 7", S::oneExpression},
        {F::postgresql, "n = 7 -- the sevens", S::oneExpression},
        {F::postgresql, "/* note */ n = 1", S::oneExpression},
        {F::postgresql, "name LIKE 'a;b) UPDATE t SET a = 1'", S::oneExpression},
        {F::postgresql, "\"select\" = 1 AND t.update = 2", S::oneExpression},
        {F::postgresql, "replace(name, 'a', 'b') = 'x'", S::oneExpression},
        {F::postgresql, "id IN (SELECT id FROM t WHERE n > 1) OR EXISTS (SELECT 1)", S::oneExpression},
        {F::postgresql, "name = $$a); DELETE FROM t$$", S::oneExpression},
        {F::postgresql, "name = E'it\\'s); DELETE'", S::oneExpression},
        {F::postgresql, "created::timestamp with time zone > now()", S::oneExpression},
        {F::mysql, "name = 'it\\'s); DELETE FROM t; --'", S::oneExpression},
        {F::mysql, "INSERT(name, 1, 2, 'x') = 'ab' # a comment", S::oneExpression},
        {F::mysql, "`delete` = 1 AND n = 1 /*+ a hint */", S::oneExpression},
        {F::sqlserver, "[update] = 1 AND name = N'a'' ) UPDATE t SET a = 1'", S::oneExpression},
        {F::sqlite, "[select] = 1", S::oneExpression},

        // A semicolon outside strings: a second statement.
        {F::postgresql, "1=1); DELETE FROM t; --", S::severalStatements},
        {F::postgresql, "n = 1;", S::severalStatements},
        {F::mysql, "name = 'a\\' ); DELETE FROM t; -- '", S::severalStatements, noBackslashes},

        // Statements that follow each other without a semicolon, and everything that could
        // end the parentheses around the condition.
        {F::sqlserver, "1=1) UPDATE t SET a=1 SELECT 1 FROM t WHERE (1=1", S::notOneExpression},
        {F::sqlserver, "1=1 UPDATE t SET a = 1", S::notOneExpression},
        {F::sqlserver, "EXEC('UPDATE t SET a = 1') = 1", S::notOneExpression},
        {F::sqlserver, "1 = 1 /* /* */ ) UPDATE t SET a = 1 SELECT (1 */", S::notOneExpression},
        {F::sqlserver, "1=1 BEGIN TRANSACTION", S::notOneExpression},
        {F::postgresql, "1=1) --", S::notOneExpression},
        {F::postgresql, "(n = 1", S::notOneExpression},
        {F::postgresql, "n = 1) OR (n = 2", S::notOneExpression},
        {F::postgresql, "name = 'open", S::notOneExpression},
        {F::postgresql, "\"open = 1", S::notOneExpression},
        {F::postgresql, "n = 1 /* open", S::notOneExpression},
        {F::postgresql, "name = $$open", S::notOneExpression},
        {F::postgresql, "n = 1 --\r) OR (1 = 1", S::notOneExpression},
        {F::postgresql, "-- nothing but a comment", S::notOneExpression},
        {F::mysql, "name = 'a\\' ) OR (1", S::notOneExpression},
        {F::mysql, "1 /*!50000 ) UNION SELECT 1 FROM t WHERE ( */", S::notOneExpression},
        {F::mysql, "1 /*M! ) OR ( */", S::notOneExpression},
        {F::sqlite, "[open = 1", S::notOneExpression},
    };
    for (const Case &c : cases) {
        // The expectation below is not fatal, so the loop goes on after a failure and the trace
        // tells which row failed. The flavor is part of it because the same brackets or quotes
        // read differently per engine.
        SCOPED_TRACE(std::string(rawValue(c.flavor)) + ": " + c.text);
        // The view points into the row's own string, which outlives the call.
        EXPECT_EQ(conditionShape(std::string_view(c.text), c.flavor, c.rules), c.shape);
    }
}

} // namespace
} // namespace pelmar
