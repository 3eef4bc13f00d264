// Helpers shared by the SQL text tool tests: readable UTF-8 forms of UTF-16 values for messages.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "core/sql/sql_flavor.h"
#include "core/sqltext/sql_token.h"

namespace pelmar::test {

inline std::string utf8(std::u16string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

inline const char *kindName(SQLToken::Kind kind)
{
    switch (kind) {
    case SQLToken::Kind::word: return "word";
    case SQLToken::Kind::quotedIdentifier: return "quoted";
    case SQLToken::Kind::string: return "string";
    case SQLToken::Kind::number: return "number";
    case SQLToken::Kind::comment: return "comment";
    case SQLToken::Kind::punctuation: return "punct";
    case SQLToken::Kind::operator_: return "op";
    case SQLToken::Kind::whitespace: return "ws";
    }
    return "?";
}

} // namespace pelmar::test

namespace pelmar {
inline void PrintTo(const SQLToken &token, std::ostream *out)
{
    *out << test::kindName(token.kind) << "[" << token.location << "+" << token.range().length << "]'"
         << test::utf8(token.text) << "'" << (token.isClosed ? "" : " open");
}
inline void PrintTo(SQLFlavor flavor, std::ostream *out)
{
    *out << rawValue(flavor);
}
} // namespace pelmar
