// The token walk of PasswordMask.
#include "core/sqltext/password_mask.h"

#include <algorithm>
#include <optional>

#include "core/base/unicode.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar {
namespace {

constexpr std::u16string_view bullets = u"\u2022\u2022\u2022";

struct Replacement {
    std::size_t begin;
    std::size_t end;
    std::u16string text;
};

bool isWord(const SQLToken &t, std::string_view upper)
{
    return t.kind == SQLToken::Kind::word && sqltext::equalsUpper(t.text, upper);
}

bool isSymbol(const SQLToken &t, std::u16string_view text)
{
    return (t.kind == SQLToken::Kind::operator_ || t.kind == SQLToken::Kind::punctuation) && t.text == text;
}

// A word that only prefixes the literal after it: E'…', N'…', U&'…', B'…', X'…', _utf8mb4'…'.
bool isLiteralPrefix(const SQLToken &t)
{
    if (t.kind != SQLToken::Kind::word)
        return false;
    return isWord(t, "E") || isWord(t, "N") || isWord(t, "U") || (!t.text.empty() && t.text[0] == u'_');
}

// PASSWORD, and the words that end with it: OLD_PASSWORD, MASTER_PASSWORD, SOURCE_PASSWORD.
bool isPasswordWord(const SQLToken &t)
{
    return t.kind == SQLToken::Kind::word && t.text.size() >= 8 &&
           sqltext::equalsUpper(t.text.substr(t.text.size() - 8), "PASSWORD") &&
           (t.text.size() == 8 || t.text[t.text.size() - 9] == u'_');
}

bool isLiteral(const SQLToken &t)
{
    return t.kind == SQLToken::Kind::string || t.kind == SQLToken::Kind::quotedIdentifier;
}

// The literal's body, between its quotes (a dollar-quoted one's tags), and the mask of it.
Replacement maskLiteral(const SQLToken &t)
{
    const std::u16string_view text = t.text;
    std::size_t open = 1, close = t.isClosed && text.size() >= 2 ? 1 : 0;
    if (!text.empty() && text[0] == u'$') {
        const std::size_t tag = text.find(u'$', 1);
        open = tag == std::u16string_view::npos ? text.size() : tag + 1;
        close = t.isClosed ? open : 0;
    }
    open = std::min(open, text.size());
    const std::size_t bodyEnd = text.size() >= open + close ? text.size() - close : open;
    const std::size_t begin = std::size_t(t.location) + open;
    return {begin, std::size_t(t.location) + bodyEnd, std::u16string(bullets)};
}

// The password=value pairs of a connection string written inside a literal.
void maskConnectionString(const SQLToken &t, std::vector<Replacement> &out)
{
    const std::u16string_view text = t.text;
    std::size_t from = 0;
    while (true) {
        std::size_t at = std::u16string_view::npos;
        const auto wordUnit = [](char16_t c) {
            return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
        };
        for (std::size_t i = from; i + 8 <= text.size(); ++i)
            if (sqltext::equalsUpper(text.substr(i, 8), "PASSWORD") && (i == 0 || !wordUnit(text[i - 1]))) {
                at = i;
                break;
            }
        if (at == std::u16string_view::npos)
            return;
        std::size_t i = at + 8;
        while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
            ++i;
        if (i >= text.size() || text[i] != u'=') {
            from = at + 8;
            continue;
        }
        ++i;
        while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
            ++i;
        const std::size_t begin = i;
        std::size_t end = i;
        // A quoted value ('…' written '' inside the SQL literal, or \'…) runs to its closing quote.
        if (text.substr(i, 2) == u"''" || text.substr(i, 2) == u"\\'") {
            end = i + 2;
            while (end < text.size() && text.substr(end, 2) != u"''" && text.substr(end, 2) != u"\\'")
                ++end;
            end = std::min(text.size(), end + 2);
        } else {
            while (end < text.size() && text[end] != u' ' && text[end] != u'\t' && text[end] != u'\n' &&
                   text[end] != u'\'' && text[end] != u'"' && text[end] != u'$')
                ++end;
        }
        if (end > begin)
            out.push_back({std::size_t(t.location) + begin, std::size_t(t.location) + end, std::u16string(bullets)});
        from = std::max(end, at + 8);
    }
}

} // namespace

MaskedPasswords maskPasswords(std::string_view statement, SQLFlavor flavor, const SQLTextRules &rules)
{
    const std::u16string text = toUTF16(statement);
    const SQLTokens all = SQLLexer{flavor, rules}.tokenize(text);
    std::vector<const SQLToken *> tokens;
    for (const SQLToken &t : all)
        if (t.isSignificant())
            tokens.push_back(&t);

    std::vector<Replacement> replacements;
    // From the token at `i`, skips what may stand between a keyword and its password (=, (, a
    // literal prefix, FOR user of SET PASSWORD, PASSWORD( of MySQL) and masks the literal there.
    const auto maskAfter = [&](std::size_t i) {
        std::size_t k = i;
        if (k < tokens.size() && isWord(*tokens[k], "FOR")) {
            // SET PASSWORD FOR 'user'@'host' = …: the user name is no password.
            std::size_t guard = 0;
            while (k < tokens.size() && !isSymbol(*tokens[k], u"=") && ++guard < 16)
                ++k;
        }
        for (std::size_t guard = 0; k < tokens.size() && guard < 8; ++guard, ++k) {
            const SQLToken &t = *tokens[k];
            if (isLiteral(t)) {
                replacements.push_back(maskLiteral(t));
                return;
            }
            if (isSymbol(t, u"=") || isSymbol(t, u"(") || isSymbol(t, u"&") || isLiteralPrefix(t) ||
                isPasswordWord(t))
                continue;
            return;
        }
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const SQLToken &t = *tokens[i];
        if (t.kind == SQLToken::Kind::string)
            maskConnectionString(t, replacements);
        if (isPasswordWord(t)) {
            maskAfter(i + 1);
        } else if (isWord(t, "IDENTIFIED") && i + 1 < tokens.size()) {
            std::size_t k = i + 1;
            if (isWord(*tokens[k], "WITH") || isWord(*tokens[k], "VIA"))
                k += 2; // the plugin
            if (k < tokens.size() && (isWord(*tokens[k], "BY") || isWord(*tokens[k], "AS") ||
                                      isWord(*tokens[k], "USING"))) {
                // Oracle's IDENTIFIED BY word takes the password unquoted.
                if (k + 1 < tokens.size() && tokens[k + 1]->kind == SQLToken::Kind::word &&
                    !isLiteralPrefix(*tokens[k + 1]) && !isPasswordWord(*tokens[k + 1]))
                    replacements.push_back({std::size_t(tokens[k + 1]->location),
                                            std::size_t(tokens[k + 1]->location) + tokens[k + 1]->text.size(),
                                            std::u16string(bullets)});
                else
                    maskAfter(k + 1);
            }
        }
    }

    // Applied from the end; overlapping ones keep the first.
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement &a, const Replacement &b) { return a.begin < b.begin; });
    MaskedPasswords masked;
    std::u16string out;
    std::size_t at = 0;
    for (const Replacement &r : replacements) {
        if (r.begin < at || r.end > text.size())
            continue;
        out.append(text, at, r.begin - at);
        if (r.end > r.begin)
            masked.secrets.push_back(toUTF8(std::u16string_view(text).substr(r.begin, r.end - r.begin)));
        out += r.text;
        at = r.end;
    }
    out.append(text, at, std::u16string::npos);
    masked.text = toUTF8(out);
    return masked;
}

MaskedPasswords maskPasswordsInAnyReading(std::string_view statement)
{
    MaskedPasswords all{std::string(statement), {}};
    for (SQLFlavor flavor : {SQLFlavor::postgresql, SQLFlavor::mysql, SQLFlavor::sqlserver}) {
        MaskedPasswords once = maskPasswords(all.text, flavor);
        // The secrets as the original text holds them: a later reading sees the earlier masks.
        for (std::string &secret : once.secrets)
            if (secret != "\u2022\u2022\u2022" &&
                std::find(all.secrets.begin(), all.secrets.end(), secret) == all.secrets.end())
                all.secrets.push_back(std::move(secret));
        all.text = std::move(once.text);
    }
    return all;
}

} // namespace pelmar
