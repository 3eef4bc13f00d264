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

bool endsWithUpper(std::u16string_view text, std::string_view upper)
{
    return text.size() >= upper.size() && sqltext::equalsUpper(text.substr(text.size() - upper.size()), upper);
}

// A name whose value is a secret in some engine's syntax: any word ending in PASSWORD (RMTPASSWORD,
// MEDIAPASSWORD, PGPASSWORD) or PASSWD, PWD, SECRET (CREATE CREDENTIAL … SECRET =, DuckDB's
// CREATE SECRET (… SECRET '…')), TOKEN (SESSION_TOKEN, hf_token), SECRET_ACCESS_KEY, ACCOUNT_KEY,
// PRIVATE_KEY, CONNECTION_STRING, KEY_SOURCE, AUTHORIZATION; a leading @ (SQL Server's named
// arguments) is no part of the name.
bool isSecretName(std::u16string_view name)
{
    while (!name.empty() && name.front() == u'@')
        name.remove_prefix(1);
    if (name.empty())
        return false;
    for (std::string_view end :
         {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "SECRET_ACCESS_KEY", "ACCOUNT_KEY", "ACCOUNTKEY", "PRIVATE_KEY",
          "CONNECTION_STRING", "KEY_SOURCE", "AUTHORIZATION", "SHAREDACCESSSIGNATURE"})
        if (endsWithUpper(name, end))
            return true;
    return sqltext::equalsUpper(name, "PWD") || endsWithUpper(name, "_PWD") || endsWithUpper(name, "_AUTH");
}

bool isSecretWord(const SQLToken &t)
{
    return t.kind == SQLToken::Kind::word && isSecretName(t.text);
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

// The key=value pairs of a connection string, an environment or a command line written inside a
// literal whose key names a secret (password=…, PGPASSWORD=…, MYSQL_PWD=…, --password=…,
// AccountKey=…): the value is masked.
void maskConnectionString(const SQLToken &t, std::vector<Replacement> &out)
{
    const std::u16string_view text = t.text;
    const auto keyUnit = [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
               c == u'-';
    };
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    for (std::size_t equals = text.find(u'='); equals != std::u16string_view::npos;
         equals = text.find(u'=', equals + 1)) {
        std::size_t keyEnd = equals;
        while (keyEnd > 0 && blank(text[keyEnd - 1]))
            --keyEnd;
        std::size_t keyBegin = keyEnd;
        while (keyBegin > 0 && keyUnit(text[keyBegin - 1]))
            --keyBegin;
        if (keyBegin == keyEnd || !isSecretName(text.substr(keyBegin, keyEnd - keyBegin)))
            continue;
        std::size_t i = equals + 1;
        while (i < text.size() && blank(text[i]))
            ++i;
        const std::size_t begin = i;
        std::size_t end = i;
        // A quoted value ('…' written '' inside the SQL literal, \'…, or "…") runs to its closing quote.
        if (text.substr(i, 2) == u"''" || text.substr(i, 2) == u"\\'") {
            end = i + 2;
            while (end < text.size() && text.substr(end, 2) != u"''" && text.substr(end, 2) != u"\\'")
                ++end;
            end = std::min(text.size(), end + 2);
        } else if (i < text.size() && text[i] == u'"') {
            const std::size_t closing = text.find(u'"', i + 1);
            end = closing == std::u16string_view::npos ? text.size() : closing + 1;
        } else {
            while (end < text.size() && text[end] != u' ' && text[end] != u'\t' && text[end] != u'\n' &&
                   text[end] != u'\r' && text[end] != u'\'' && text[end] != u'"' && text[end] != u'$' &&
                   text[end] != u';' && text[end] != u'&')
                ++end;
        }
        if (end > begin)
            out.push_back({std::size_t(t.location) + begin, std::size_t(t.location) + end, std::u16string(bullets)});
        equals = std::max(equals, end == 0 ? 0 : end - 1);
    }
}

// Calls whose arguments at fixed places are secrets, by name: SQL Server's procedures (also run
// without parentheses after EXEC), ClickHouse's table functions and table engines, and the
// encryption functions that take a key or a passphrase.
struct PositionalSecrets {
    std::string_view name;
    std::initializer_list<int> positions;
};
constexpr PositionalSecrets positionalSecrets[] = {
    {"SP_ADDLOGIN", {1}},
    {"SP_PASSWORD", {0, 1}},
    {"SP_SETAPPROLE", {1}},
    {"SP_ADDAPPROLE", {1}},
    {"SP_APPROLEPASSWORD", {1}},
    {"SP_ADDLINKEDSRVLOGIN", {4}},
    {"SP_CHANGE_USERS_LOGIN", {3}},
    {"MYSQL", {4}},
    {"POSTGRESQL", {4}},
    {"MONGODB", {4}},
    {"REMOTE", {3, 4}},
    {"REMOTESECURE", {3, 4}},
    {"S3", {2}},
    {"S3CLUSTER", {3}},
    {"GCS", {2}},
    {"OSS", {2}},
    {"COSN", {2}},
    {"AZUREBLOBSTORAGE", {4}},
    {"CRYPT", {0}},
    {"PGP_SYM_ENCRYPT", {1}},
    {"PGP_SYM_DECRYPT", {1}},
    {"PGP_SYM_ENCRYPT_BYTEA", {1}},
    {"PGP_SYM_DECRYPT_BYTEA", {1}},
    {"ENCRYPT", {1}},
    {"DECRYPT", {1}},
    {"AES_ENCRYPT", {1}},
    {"AES_DECRYPT", {1}},
    {"DES_ENCRYPT", {1}},
    {"DES_DECRYPT", {1}},
    {"ENCRYPTBYPASSPHRASE", {0}},
    {"DECRYPTBYPASSPHRASE", {0}},
};

const PositionalSecrets *positionalSecretsOf(const SQLToken &t)
{
    if (t.kind != SQLToken::Kind::word)
        return nullptr;
    // A qualified name (master.dbo.sp_addlogin) is read by its last part.
    for (const PositionalSecrets &entry : positionalSecrets)
        if (sqltext::equalsUpper(t.text, entry.name))
            return &entry;
    return nullptr;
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
    // MySQL's … BY 'new' REPLACE 'current', SET PASSWORD … = 'new' REPLACE 'current' (Oracle's
    // IDENTIFIED BY new REPLACE current, unquoted): the current password after REPLACE at `k`.
    const auto maskReplaced = [&](std::size_t k) {
        if (k + 1 >= tokens.size() || !isWord(*tokens[k], "REPLACE"))
            return;
        std::size_t at = k + 1;
        if (isLiteralPrefix(*tokens[at]) && at + 1 < tokens.size() && isLiteral(*tokens[at + 1]))
            ++at;
        const SQLToken &old = *tokens[at];
        if (isLiteral(old))
            replacements.push_back(maskLiteral(old));
        else if (old.kind == SQLToken::Kind::word)
            replacements.push_back(
                {std::size_t(old.location), std::size_t(old.location) + old.text.size(), std::u16string(bullets)});
    };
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
                maskReplaced(k + 1);
                return;
            }
            // SQL Server's PASSWORD = 0x0200… HASHED: the hash after its 0x (the lexer reads the
            // number 0 and the word x0200…).
            if (t.kind == SQLToken::Kind::number && t.text == u"0" && k + 1 < tokens.size()) {
                const SQLToken &hex = *tokens[k + 1];
                if (hex.kind == SQLToken::Kind::word && hex.location == t.location + 1 && hex.text.size() > 1 &&
                    (hex.text[0] == u'x' || hex.text[0] == u'X'))
                    replacements.push_back({std::size_t(hex.location) + 1, std::size_t(hex.location) + hex.text.size(),
                                            std::u16string(bullets)});
                return;
            }
            if (isSymbol(t, u"=") || isSymbol(t, u"(") || isSymbol(t, u"&") || isSymbol(t, u":") ||
                isLiteralPrefix(t) || isPasswordWord(t))
                continue;
            return;
        }
    };
    // The arguments of a call from the token at `i`: in parentheses, or (EXEC sp_… 'a', 'b') a
    // list of values separated by commas; those at the call's secret places are masked when they
    // are literals (N'…' too).
    const auto maskArguments = [&](std::size_t i, const PositionalSecrets &call) {
        const bool parenthesised = i < tokens.size() && isSymbol(*tokens[i], u"(");
        // Only a procedure is called without parentheses.
        if (!parenthesised && !(call.name.size() > 3 && call.name.substr(0, 3) == "SP_"))
            return;
        if (parenthesised)
            ++i;
        const auto isValue = [](const SQLToken &t) {
            return t.kind == SQLToken::Kind::word || t.kind == SQLToken::Kind::number || isLiteral(t);
        };
        int position = 0, depth = 0;
        const SQLToken *previous = nullptr;
        for (std::size_t guard = 0; i < tokens.size() && guard < 4096; ++guard, ++i) {
            const SQLToken &t = *tokens[i];
            // Without parentheses the list ends where a value follows a value (the next statement).
            if (!parenthesised && depth == 0 && previous && isValue(t) && isValue(*previous) &&
                !isLiteralPrefix(*previous))
                return;
            previous = &t;
            if (isSymbol(t, u"(") || isSymbol(t, u"[") || isSymbol(t, u"{")) {
                ++depth;
            } else if (isSymbol(t, u")") || isSymbol(t, u"]") || isSymbol(t, u"}")) {
                if (depth == 0)
                    return;
                --depth;
            } else if (depth == 0 && isSymbol(t, u",")) {
                ++position;
            } else if (depth == 0 && isSymbol(t, u";")) {
                return;
            } else if (depth == 0 && isLiteral(t) &&
                       std::find(call.positions.begin(), call.positions.end(), position) != call.positions.end()) {
                replacements.push_back(maskLiteral(t));
            }
        }
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const SQLToken &t = *tokens[i];
        if (t.kind == SQLToken::Kind::string)
            maskConnectionString(t, replacements);
        // A string that names a secret as the key of a pair ({'password': '…'}, MAP {'Authorization': '…'}).
        if (t.kind == SQLToken::Kind::string && t.isClosed && t.text.size() >= 2 &&
            isSecretName(t.text.substr(1, t.text.size() - 2)) && i + 2 < tokens.size() &&
            (isSymbol(*tokens[i + 1], u":") || isSymbol(*tokens[i + 1], u"=")) && isLiteral(*tokens[i + 2])) {
            replacements.push_back(maskLiteral(*tokens[i + 2]));
            continue;
        }
        if (const PositionalSecrets *call = positionalSecretsOf(t)) {
            maskArguments(i + 1, *call);
            continue;
        }
        if (isPasswordWord(t) || isSecretWord(t)) {
            maskAfter(i + 1);
        } else if (isWord(t, "IDENTIFIED") && i + 1 < tokens.size()) {
            std::size_t k = i + 1;
            if (isWord(*tokens[k], "WITH") || isWord(*tokens[k], "VIA"))
                k += 2; // the plugin
            if (k < tokens.size() &&
                (isWord(*tokens[k], "BY") || isWord(*tokens[k], "AS") || isWord(*tokens[k], "USING"))) {
                // Oracle's IDENTIFIED BY word takes the password unquoted.
                if (k + 1 < tokens.size() && tokens[k + 1]->kind == SQLToken::Kind::word &&
                    !isLiteralPrefix(*tokens[k + 1]) && !isPasswordWord(*tokens[k + 1])) {
                    replacements.push_back({std::size_t(tokens[k + 1]->location),
                                            std::size_t(tokens[k + 1]->location) + tokens[k + 1]->text.size(),
                                            std::u16string(bullets)});
                    maskReplaced(k + 2);
                } else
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
