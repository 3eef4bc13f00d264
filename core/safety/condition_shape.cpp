// The token pass of ConditionShape.
#include "core/safety/condition_shape.h"

#include <algorithm>
#include <array>

#include "core/base/unicode.h"
#include "core/safety/statement_verbs.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar {
namespace {

using Kind = SQLToken::Kind;

// Words that start a statement of their own (in a SQL Server batch, a block, or after a
// semicolon elsewhere). None of them can stand at the outermost level of a condition, except as
// a function called by that name (REPLACE(a, b, c), MySQL's INSERT(s, p, n, t)) or part of a
// qualified name (t.update); a column named so is written quoted.
bool isStatementWord(std::string_view word)
{
    return verbHas(word, StatementVerb::breaksCondition);
}

// EXEC('...') runs its text as a batch: followed by "(" these are no function call.
constexpr std::array<std::string_view, 2> runsText{"EXEC", "EXECUTE"};

template <std::size_t N> bool isIn(const std::array<std::string_view, N> &list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool isPunctuation(const SQLToken &token, char16_t c)
{
    return token.kind == Kind::punctuation && token.text.size() == 1 && token.text[0] == c;
}

// Whether the server could read the comment otherwise than the lexer did.
bool isAmbiguousComment(const SQLToken &token, SQLFlavor flavor)
{
    const std::u16string_view text = token.text;
    if (text.starts_with(u"/*")) {
        // Nesting differs between engines that share a flavour: a "/*" inside could end the
        // comment later (or earlier) on the server than here.
        const std::u16string_view body = text.substr(2, text.size() >= 4 ? text.size() - 4 : 0);
        if (body.find(u"/*") != std::u16string_view::npos)
            return true;
        // MySQL and MariaDB run the text of /*! ... */ and /*M! ... */.
        return flavor == SQLFlavor::mysql && (text.starts_with(u"/*!") || text.starts_with(u"/*M!"));
    }
    // A line comment ends here at a line feed only; PostgreSQL also ends it at a carriage return.
    return text.find(u'\r') != std::u16string_view::npos;
}

} // namespace

ConditionShape conditionShape(std::u16string_view text, SQLFlavor flavor, const SQLTextRules &rules)
{
    const SQLLexer lexer{flavor, rules};
    const SQLTokens lexed = lexer.tokenize(text);
    std::vector<const SQLToken *> tokens;
    tokens.reserve(lexed.size());
    for (const SQLToken &token : lexed) {
        if (isPunctuation(token, u';'))
            return ConditionShape::severalStatements;
        if (token.isSignificant())
            tokens.push_back(&token);
    }
    bool shapeless = tokens.empty();
    for (const SQLToken &token : lexed)
        if (!token.isClosed || (token.kind == Kind::comment && isAmbiguousComment(token, flavor)))
            shapeless = true;
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size() && !shapeless; ++i) {
        const SQLToken &token = *tokens[i];
        if (isPunctuation(token, u'(')) {
            ++depth;
            continue;
        }
        if (isPunctuation(token, u')')) {
            if (--depth < 0)
                shapeless = true;
            continue;
        }
        if (depth != 0 || token.kind != Kind::word)
            continue;
        const std::string word = sqltext::upperAsciiNarrow(token.text);
        if (!isStatementWord(word))
            continue;
        const bool call = i + 1 < tokens.size() && isPunctuation(*tokens[i + 1], u'(') && !isIn(runsText, word);
        const bool qualified = (i > 0 && isPunctuation(*tokens[i - 1], u'.')) ||
                               (i + 1 < tokens.size() && isPunctuation(*tokens[i + 1], u'.'));
        if (!call && !qualified)
            shapeless = true;
    }
    if (shapeless || depth != 0)
        return ConditionShape::notOneExpression;
    return ConditionShape::oneExpression;
}

ConditionShape conditionShape(std::string_view text, SQLFlavor flavor, const SQLTextRules &rules)
{
    return conditionShape(std::u16string_view(toUTF16(text)), flavor, rules);
}

} // namespace pelmar
