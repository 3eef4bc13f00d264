// Placeholders are found on tokens, so colons in strings, names, comments and :: casts never count.
#include "core/sqltext/sql_parameters.h"

#include <memory>
#include <unordered_set>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "core/base/unicode.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar {
namespace {

using TokenKind = SQLToken::Kind;

std::u16string_view trimSpacesAndTabs(std::u16string_view text)
{
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t'))
        text.remove_suffix(1);
    return text;
}

bool looksLikeNumber(std::u16string_view text)
{
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        const icu::UnicodeString source(false, SQLParameters::numberPattern.data(),
                                        static_cast<int32_t>(SQLParameters::numberPattern.size()));
        return std::unique_ptr<icu::RegexPattern>(icu::RegexPattern::compile(source, 0, parseError, status));
    }();
    if (!pattern || text.empty())
        return false;
    const icu::UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status))
        return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

} // namespace

std::string_view SQLParameters::rawValue(Kind kind)
{
    switch (kind) {
    case Kind::automatic: return "automatic";
    case Kind::text: return "text";
    case Kind::number: return "number";
    case Kind::null: return "null";
    case Kind::raw: return "raw";
    }
    return {};
}

std::optional<SQLParameters::Kind> SQLParameters::kindFromRawValue(std::string_view text)
{
    for (Kind kind : allKinds)
        if (rawValue(kind) == text)
            return kind;
    return std::nullopt;
}

Result<SQLParameters::Value, JsonError> SQLParameters::Value::fromJson(const Json &object)
{
    JsonReader reader(object);
    Value value;
    value.text = toUTF16(reader.required<std::string>("text"));
    value.kind = reader.requiredRaw<Kind>("kind", kindFromRawValue, Kind::automatic);
    if (!reader.ok())
        return unexpected(*reader.error());
    return value;
}

Json SQLParameters::Value::toJson() const
{
    JsonWriter writer;
    writer.set("text", toUTF8(text));
    writer.set("kind", std::string(rawValue(kind)));
    return writer.take();
}

std::vector<SQLParameters::Use> SQLParameters::uses(std::u16string_view text) const
{
    std::vector<sqltext::RawToken> tokens;
    sqltext::SQLScanner scanner(flavor, text);
    sqltext::RawToken token;
    while (scanner.next(token))
        tokens.push_back(token);

    std::vector<Use> found;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const sqltext::RawToken &colon = tokens[i];
        if (colon.kind != TokenKind::operator_ || colon.length != 1 || text[colon.location] != u':')
            continue;
        const sqltext::RawToken &name = tokens[i + 1];
        if (name.kind != TokenKind::word || name.location != colon.location + 1)
            continue;
        if (i > 0 && tokens[i - 1].end() == colon.location) {
            const sqltext::RawToken &before = tokens[i - 1];
            // a:b, "x":y, 10:30, f(x):y and a[1]:b are slices, labels and times, not placeholders.
            if (before.kind == TokenKind::word || before.kind == TokenKind::quotedIdentifier ||
                before.kind == TokenKind::number)
                continue;
            if (before.kind == TokenKind::punctuation &&
                (text[before.location] == u')' || text[before.location] == u']'))
                continue;
        }
        found.push_back({sqltext::copyText(text.substr(name.location, name.length)),
                         {static_cast<std::int64_t>(colon.location), static_cast<std::int64_t>(name.length + 1)}});
    }
    return found;
}

std::vector<std::u16string> SQLParameters::names(std::u16string_view text) const
{
    std::vector<std::u16string> ordered;
    std::unordered_set<std::u16string> seen;
    for (Use &use : uses(text))
        if (seen.insert(use.name).second)
            ordered.push_back(std::move(use.name));
    return ordered;
}

Result<std::u16string, SQLParameters::Problem> SQLParameters::substitute(std::u16string_view text,
                                                                         const std::map<std::u16string, Value> &values,
                                                                         const SQLDialect &dialect) const
{
    if (values.empty())
        return std::u16string(text);
    std::u16string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (const Use &use : uses(text)) {
        const auto found = values.find(use.name);
        if (found == values.end())
            continue;
        const Value &value = found->second;
        const auto location = static_cast<std::size_t>(use.range.location);
        out.append(text.substr(cursor, location - cursor));
        const std::u16string_view trimmed = trimSpacesAndTabs(value.text);
        std::u16string replacement;
        switch (value.kind) {
        case Kind::automatic:
            replacement =
                looksLikeNumber(trimmed) ? std::u16string(trimmed) : toUTF16(dialect.quoteLiteral(toUTF8(value.text)));
            break;
        case Kind::text: replacement = toUTF16(dialect.quoteLiteral(toUTF8(value.text))); break;
        case Kind::number:
            if (!looksLikeNumber(trimmed))
                return unexpected(Problem{Problem::Case::notANumber, use.name});
            replacement = trimmed;
            break;
        case Kind::null: replacement = u"NULL"; break;
        case Kind::raw: replacement = value.text; break;
        }
        // A negative number right after a minus would turn the two into a line comment (5-:p with
        // -1 giving 5--1), so they are kept apart.
        if (value.kind != Kind::raw && !replacement.empty() && replacement.front() == u'-' && !out.empty() &&
            out.back() == u'-')
            out += u' ';
        out += replacement;
        cursor = static_cast<std::size_t>(use.range.end());
    }
    out.append(text.substr(cursor));
    return out;
}

} // namespace pelmar
