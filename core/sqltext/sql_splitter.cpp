// Statement splitting on the lexer's tokens: strings, names, comments and dollar-quoted bodies are
// single tokens, so only real semicolons split.
#include "core/sqltext/sql_splitter.h"

#include "core/sqltext/sql_lexer.h"

namespace pelmar {
namespace {

using Kind = SQLToken::Kind;
using sqltext::equalsUpper;
using sqltext::RawToken;

template <std::size_t N> bool isOneOf(std::u16string_view word, const std::array<std::string_view, N> &list)
{
    for (std::string_view entry : list)
        if (equalsUpper(word, entry))
            return true;
    return false;
}

// The blocks that keep semicolons from splitting: BEGIN … END and CASE … END.
enum class Block : unsigned char { begin, case_ };

// Words after which an END is an operand, not the end of a CASE expression.
constexpr std::array<std::string_view, 10> operandLeadWords{"WHEN", "THEN", "ELSE", "AND", "OR",
                                                            "NOT",  "CASE", "IS",   "IN",  "LIKE"};
// Words after which a BEGIN is a name (SELECT begin, ORDER BY begin, DECLARE begin INT).
constexpr std::array<std::string_view, 12> nameLeadWords{
    "SELECT", "DISTINCT", "BY", "WHERE", "SET", "AND", "OR", "NOT", "RETURN", "RETURNING", "WHEN", "DECLARE"};

struct StatementState {
    std::size_t start = 0;
    bool hasFirstWord = false;
    bool firstWordIsCreate = false;
    bool bodyMode = false;
    // A PostgreSQL rule: semicolons inside the parentheses of DO ( … ; … ) do not split.
    bool ruleMode = false;
    bool sawSignificant = false;
    std::vector<Block> blocks;
    // Parentheses open at this point; block words inside them are names or expressions.
    std::size_t openParentheses = 0;
    // The previous significant token.
    bool hasPrevious = false;
    RawToken previous;
    // The previous significant token was an END that closed a block.
    bool afterEnd = false;

    // The state at the start of the next statement, field by field: assigning a fresh record
    // clears it with a string instruction that costs more than the few fields it holds.
    void restartAt(std::size_t position)
    {
        start = position;
        hasFirstWord = firstWordIsCreate = bodyMode = ruleMode = sawSignificant = false;
        blocks.clear();
        openParentheses = 0;
        hasPrevious = afterEnd = false;
        previous = RawToken{};
    }
};

// `repair`: the script holds surrogates, so a statement's lone ones are replaced.
void appendStatement(std::vector<SQLSplitter::Statement> &out, std::u16string_view script, const StatementState &state,
                     std::size_t end, std::size_t rangeEnd, bool repair)
{
    const std::u16string_view trimmed = sqltext::trimSpaceAndLineBreaks(script.substr(state.start, end - state.start));
    if (!state.sawSignificant || trimmed.empty())
        return;
    out.push_back({repair ? sqltext::copyText(trimmed) : std::u16string(trimmed),
                   {static_cast<std::int64_t>(state.start), static_cast<std::int64_t>(rangeEnd - state.start)}});
}

} // namespace

std::u16string SQLSplitter::nextWord(std::size_t index, const SQLTokens &tokens)
{
    for (std::size_t i = index + 1; i < tokens.size(); ++i) {
        if (tokens[i].kind == Kind::whitespace)
            continue;
        return tokens[i].kind == Kind::word ? sqltext::upperAscii(tokens[i].text) : std::u16string();
    }
    return {};
}

std::vector<SQLSplitter::Statement> SQLSplitter::split(std::u16string_view script) const
{
    // One streaming pass: a large script never holds its whole token list. The look-ahead runs on
    // a copy of the scanner, and only for the block words of routine bodies.
    sqltext::SQLScanner scanner(flavor, script, rules);
    auto text = [&](const RawToken &token) { return script.substr(token.location, token.length); };
    auto isPunctuation = [&](const RawToken &token, char16_t unit) {
        return token.kind == Kind::punctuation && token.length == 1 && script[token.location] == unit;
    };
    // The next token that is neither white space nor a comment; kind whitespace when none is left.
    auto nextSignificant = [&] {
        sqltext::SQLScanner ahead = scanner;
        RawToken next;
        if (ahead.nextSignificant(next))
            return next;
        return RawToken{Kind::whitespace, script.size(), 0, true};
    };
    auto isWordOf = [&](const RawToken &token, const auto &list) {
        return token.kind == Kind::word && isOneOf(text(token), list);
    };
    // An operator between operands: "$" (a client delimiter in MySQL scripts) and ":" (a label)
    // do not count.
    auto isOperator = [&](const RawToken &token) {
        if (token.kind != Kind::operator_)
            return false;
        const char16_t unit = script[token.location];
        return unit != u'$' && unit != u':';
    };

    std::vector<Statement> statements;
    StatementState state;
    // One pass over the whole script instead of one per statement.
    const bool repair = sqltext::containsSurrogate(script);
    auto previousIs = [&](char16_t unit) { return state.hasPrevious && isPunctuation(state.previous, unit); };
    // Where a name can stand: after ".", "(", "," or an operator, or before FROM, AS, ",", ")",
    // "." or an operator (SELECT id, start, end FROM booking; new.end).
    auto inNamePosition = [&](const RawToken &next) {
        if (previousIs(u'.') || previousIs(u'(') || previousIs(u',') ||
            (state.hasPrevious && isOperator(state.previous)))
            return true;
        if (next.kind == Kind::punctuation && !isPunctuation(next, u';'))
            return true;
        if (isOperator(next))
            return true;
        return next.kind == Kind::word && (equalsUpper(text(next), "FROM") || equalsUpper(text(next), "AS"));
    };
    // BEGIN opens a block where a statement can start.
    auto opensBlock = [&](const RawToken &next) {
        if (isWordOf(next, transactionWords) || inNamePosition(next))
            return false;
        return !(state.hasPrevious && isWordOf(state.previous, nameLeadWords));
    };
    // END closes a BEGIN block as a statement of its own: right after the semicolon of the body's
    // last statement, or after BEGIN in an empty block. Transact-SQL needs no semicolons, so there
    // only the name positions are ruled out.
    auto closesBeginBlock = [&](const RawToken &next) {
        if (isWordOf(next, loopEndWords) || inNamePosition(next))
            return false;
        if (flavor == SQLFlavor::sqlserver)
            return true;
        return state.hasPrevious && (isPunctuation(state.previous, u';') ||
                                     (state.previous.kind == Kind::word && equalsUpper(text(state.previous), "BEGIN")));
    };
    // The END of a CASE follows an operand or a statement's semicolon: not ".", "(", ",", an
    // operator or a word that leads an operand (THEN end ELSE …); END IF inside a CASE statement
    // closes the IF.
    auto closesCase = [&](const RawToken &next) {
        if (isPunctuation(next, u'.') || isWordOf(next, loopEndWords))
            return false;
        if (!state.hasPrevious)
            return true;
        const RawToken &previous = state.previous;
        if (previous.kind == Kind::punctuation && !isPunctuation(previous, u')') && !isPunctuation(previous, u';'))
            return false;
        return !isOperator(previous) && !isWordOf(previous, operandLeadWords);
    };

    RawToken token;
    while (scanner.nextSignificant(token)) {
        if (isPunctuation(token, u';') && state.blocks.empty() && !(state.ruleMode && state.openParentheses > 0) &&
            !scanner.insideExecutableComment()) {
            appendStatement(statements, script, state, token.location, token.location + 1, repair);
            state.restartAt(token.location + 1);
            continue;
        }
        bool isEnd = false;
        if (token.kind == Kind::word) {
            const std::u16string_view word = text(token);
            if (!state.hasFirstWord) {
                state.hasFirstWord = true;
                state.firstWordIsCreate = equalsUpper(word, "CREATE");
                // A compound statement of its own (MariaDB): BEGIN NOT ATOMIC … END.
                if (equalsUpper(word, "BEGIN")) {
                    const RawToken next = nextSignificant();
                    state.bodyMode = next.kind == Kind::word && equalsUpper(text(next), "NOT");
                }
            }
            if (state.firstWordIsCreate && state.blocks.empty() && state.openParentheses == 0) {
                if (isOneOf(word, routineWords))
                    state.bodyMode = true;
                else if (flavor == SQLFlavor::postgresql && equalsUpper(word, "RULE"))
                    state.ruleMode = true;
            }
            if (state.bodyMode && state.openParentheses == 0 && !previousIs(u'.')) {
                if (equalsUpper(word, "BEGIN")) {
                    if (opensBlock(nextSignificant()))
                        state.blocks.push_back(Block::begin);
                } else if (equalsUpper(word, "CASE") && !state.blocks.empty() && !state.afterEnd) {
                    // CASE opens a block, except as the second word of the END CASE that closes one.
                    state.blocks.push_back(Block::case_);
                } else if (equalsUpper(word, "END") && !state.blocks.empty()) {
                    const RawToken next = nextSignificant();
                    if (state.blocks.back() == Block::case_ ? closesCase(next) : closesBeginBlock(next)) {
                        state.blocks.pop_back();
                        isEnd = true;
                    }
                }
            }
        } else if (isPunctuation(token, u'(')) {
            ++state.openParentheses;
        } else if (isPunctuation(token, u')')) {
            if (state.openParentheses > 0)
                --state.openParentheses;
        }
        state.afterEnd = isEnd;
        state.hasPrevious = true;
        // Field by field: a copy of the whole record would read across the scanner's fresh
        // narrower writes of it, which the processor cannot hand on and waits for.
        state.previous.kind = token.kind;
        state.previous.location = token.location;
        state.previous.length = token.length;
        state.previous.isClosed = token.isClosed;
        state.sawSignificant = true;
    }
    if (state.start < script.size())
        appendStatement(statements, script, state, script.size(), script.size(), repair);
    return statements;
}

std::optional<SQLSplitter::Statement> SQLSplitter::statement(std::int64_t caret, std::u16string_view script) const
{
    std::vector<Statement> statements = split(script);
    if (statements.empty())
        return std::nullopt;
    for (const Statement &s : statements)
        if (s.range.location <= caret && caret <= s.range.end())
            return s;
    const Statement *last = nullptr;
    for (const Statement &s : statements)
        if (s.range.location <= caret)
            last = &s;
    return last ? *last : statements.front();
}

} // namespace pelmar
