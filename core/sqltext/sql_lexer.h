// The tokenizer behind every SQL text tool: cuts text into tokens that tile it exactly, by the
// lexical rules of one SQL flavour. It never rejects input.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sql/sql_flavor.h"
#include "core/sqltext/sql_token.h"

namespace pelmar {

struct SQLLexer {
    SQLFlavor flavor = SQLFlavor::postgresql;
    SQLTextRules rules = {};
    // mysql: how a /*! … */ or /*M! … */ comment whose reading the rules cannot decide (no server
    // version) is lexed: its body as code, or the whole as one comment.
    bool undecidedCommentsAsCode = true;

    // The nine operators that form one token of two units; no operator token is longer.
    static constexpr std::u16string_view twoCharacterOperators[] = {u"<=", u">=", u"<>", u"!=", u"||",
                                                                    u"::", u"->", u"<<", u">>"};

    SQLTokens tokenize(std::u16string_view text) const;

    static constexpr bool isIdentifierStart(char16_t unit)
    {
        return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || unit == u'_' || unit >= 128;
    }
    static constexpr bool isIdentifierPart(char16_t unit)
    {
        return isIdentifierStart(unit) || (unit >= u'0' && unit <= u'9') || unit == u'$';
    }
};

namespace sqltext {

// A MySQL or MariaDB comment whose body the server may run: /*! … */ or /*M! … */, with the
// version number that follows the mark.
struct ExecutableCommentMark {
    bool mariaDBForm = false;   // /*M!
    std::optional<long> version;
    std::size_t length = 0;     // the mark and its version digits
};

// The mark at `start` of `text`, when one starts there. The version takes five digits, and a
// sixth when one follows on MariaDB, on MySQL from 8.1 and on an unknown server.
std::optional<ExecutableCommentMark> executableCommentMark(std::u16string_view text, std::size_t start,
                                                           const SQLTextRules &rules);

// Whether the connected server runs the comment's body as code: MySQL skips /*M! and a version
// above its own; MariaDB also skips /*! with the five-digit versions 50700 to 99999, which it
// takes for MySQL's. Absent where the rules do not know the server and the two would differ.
std::optional<bool> executableCommentRuns(const ExecutableCommentMark &mark, const SQLTextRules &rules);

// Whether the text holds an executable comment whose reading depends on the server that is not
// known: such a text is judged both ways.
bool hasUndecidedExecutableComment(std::u16string_view text, const SQLTextRules &rules);

// A token without its text. The tools that scan a whole editor text on every keystroke use it
// so that only the tokens they keep pay for a copy of their text.
struct RawToken {
    SQLToken::Kind kind = SQLToken::Kind::word;
    std::size_t location = 0;
    std::size_t length = 0;
    bool isClosed = true;

    std::size_t end() const { return location + length; }
};

// Walks the tokens of one text in order; SQLLexer::tokenize is built on it.
class SQLScanner {
public:
    SQLScanner(SQLFlavor flavor, std::u16string_view text, const SQLTextRules &rules = {},
               bool undecidedCommentsAsCode = true)
        : m_flavor(flavor), m_rules(rules), m_text(text), m_undecidedCommentsAsCode(undecidedCommentsAsCode)
    {
    }

    // The next token, or false at the end of the text.
    bool next(RawToken &token);
    // The next token that is neither white space nor a comment, or false at the end of the text;
    // the state after it is as after the same tokens read one by one.
    bool nextSignificant(RawToken &token);
    // The last token lies inside the body of an executable comment that runs (its mark and
    // closing "*/" are comment tokens, the body between them code).
    bool insideExecutableComment() const { return m_insideExecutableComment; }
    // An executable comment whose reading the rules could not decide has been met.
    bool metUndecidedComment() const { return m_metUndecidedComment; }

private:
    friend struct pelmar::SQLLexer;
    bool advance(RawToken &token);
    std::size_t quotedEnd(std::size_t start, char16_t quote, bool backslashEscapes, bool &closed) const;
    std::size_t dollarEnd(std::size_t start, SQLToken::Kind &kind, bool &closed) const;
    std::size_t blockCommentEnd(std::size_t start, bool &closed, int nestingAllowed) const;
    std::size_t slashEnd(std::size_t start, SQLToken::Kind &kind, bool &closed);
    bool escapeStringBefore(std::size_t quote) const;

    SQLFlavor m_flavor;
    SQLTextRules m_rules;
    std::u16string_view m_text;
    bool m_undecidedCommentsAsCode = true;
    std::size_t m_position = 0;
    bool m_insideExecutableComment = false;
    bool m_metUndecidedComment = false;
    bool m_hasPrevious = false;
    RawToken m_previous;
};

// The units of a token or statement as a string, with lone surrogates replaced by U+FFFD.
std::u16string copyText(std::u16string_view text);
// The same into `out`, reusing its room.
void assignText(std::u16string &out, std::u16string_view text);
// Whether the text holds any surrogate unit, paired or not.
bool containsSurrogate(std::u16string_view text);

// SQL words compare by their upper-cased text. Only ASCII letters fold: every word of the fixed
// lists is ASCII, and folding others (the long s, ligatures) would make a name equal a keyword.
bool equalsUpper(std::u16string_view word, std::string_view upperAscii);
std::u16string upperAscii(std::u16string_view text);
std::string upperAsciiNarrow(std::u16string_view text);

// Space, tab, line breaks and the other Unicode white space that trimming removes.
bool isTrimmedSpace(char16_t unit);
std::u16string_view trimSpaceAndLineBreaks(std::u16string_view text, std::size_t *leading = nullptr);

} // namespace sqltext
} // namespace pelmar
