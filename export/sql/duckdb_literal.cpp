// DuckDB literals of nested values: a small reader of the JSON text guided by the column's type.
#include "export/sql/duckdb_literal.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/utf8.h"

namespace pelmar {

namespace {

constexpr int depthLimit = 64;

// A type as far as the literal needs it: which nesting it is and the types of its parts.
struct NestedType {
    enum class Kind { scalar, list, map, structure };
    Kind kind = Kind::scalar;
    std::vector<NestedType> parts; // list: element; map: key, value; struct: fields in order
    std::vector<std::string> names;
};

std::string_view trimmedView(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The pieces of `text` split at top-level commas (outside parentheses, brackets and quotes).
std::vector<std::string_view> topLevelPieces(std::string_view text)
{
    std::vector<std::string_view> pieces;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '(' || c == '[')
            ++depth;
        else if (c == ')' || c == ']')
            --depth;
        else if (c == ',' && depth == 0) {
            pieces.push_back(trimmedView(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    pieces.push_back(trimmedView(text.substr(start)));
    return pieces;
}

NestedType parseType(std::string_view text, int depth)
{
    NestedType type;
    text = trimmedView(text);
    if (depth > depthLimit || text.empty())
        return type;
    // A trailing [] or [n] makes a list (or array) of what comes before.
    if (text.back() == ']') {
        int level = 0;
        for (std::size_t i = text.size(); i-- > 0;) {
            if (text[i] == ']')
                ++level;
            else if (text[i] == '[' && --level == 0) {
                type.kind = NestedType::Kind::list;
                type.parts.push_back(parseType(text.substr(0, i), depth + 1));
                return type;
            }
        }
        return type;
    }
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')')
        return type;
    const std::string head = asciiUppercased(trimmedView(text.substr(0, open)));
    const std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    if (head == "MAP") {
        type.kind = NestedType::Kind::map;
        for (auto piece : topLevelPieces(inside))
            type.parts.push_back(parseType(piece, depth + 1));
    } else if (head == "STRUCT") {
        type.kind = NestedType::Kind::structure;
        for (auto piece : topLevelPieces(inside)) {
            // "name" TYPE or name TYPE
            std::size_t end = 0;
            if (!piece.empty() && piece.front() == '"') {
                end = 1;
                while (end < piece.size() && !(piece[end] == '"' && (end + 1 >= piece.size() || piece[end + 1] != '"')))
                    end += piece[end] == '"' ? 2 : 1;
                ++end;
            } else {
                while (end < piece.size() && piece[end] != ' ')
                    ++end;
            }
            type.names.emplace_back(piece.substr(0, end));
            type.parts.push_back(parseType(piece.substr(std::min(end, piece.size())), depth + 1));
        }
    }
    return type;
}

class Converter {
public:
    explicit Converter(std::string_view text) : m_text(text) {}

    bool value(const NestedType *type, std::string &out, int depth)
    {
        skip();
        if (depth > depthLimit || m_at >= m_text.size())
            return false;
        const char c = m_text[m_at];
        if (c == '[')
            return array(type && type->kind == NestedType::Kind::list ? &type->parts[0] : nullptr, out, depth);
        if (c == '{')
            return object(type, out, depth);
        if (c == '"') {
            std::string text;
            if (!string(text))
                return false;
            out += quoted(text);
            return true;
        }
        // Every scalar goes as a string that the cast reads in its type: a list of 1.5 and 'inf'
        // would otherwise be typed by its first element.
        for (std::string_view word : {"true", "false", "null"})
            if (m_text.substr(m_at).starts_with(word)) {
                out += word == "null" ? "NULL" : "'" + std::string(word) + "'";
                m_at += word.size();
                return true;
            }
        const std::size_t start = m_at;
        while (m_at < m_text.size() &&
               (std::isdigit(static_cast<unsigned char>(m_text[m_at])) || m_text[m_at] == '-' || m_text[m_at] == '+' ||
                m_text[m_at] == '.' || m_text[m_at] == 'e' || m_text[m_at] == 'E'))
            ++m_at;
        if (m_at == start)
            return false;
        out += "'";
        out += m_text.substr(start, m_at - start);
        out += "'";
        return true;
    }
    bool atEnd()
    {
        skip();
        return m_at == m_text.size();
    }

private:
    static std::string quoted(const std::string &text)
    {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'')
                out += '\'';
            out += c;
        }
        return out + "'";
    }
    void skip()
    {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\t' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool take(char c)
    {
        skip();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool array(const NestedType *element, std::string &out, int depth)
    {
        ++m_at;
        out += '[';
        if (take(']')) {
            out += ']';
            return true;
        }
        for (bool first = true;; first = false) {
            if (!first)
                out += ", ";
            if (!value(element, out, depth + 1))
                return false;
            if (take(']'))
                break;
            if (!take(','))
                return false;
        }
        out += ']';
        return true;
    }
    bool object(const NestedType *type, std::string &out, int depth)
    {
        ++m_at;
        const bool map = type && type->kind == NestedType::Kind::map;
        out += map ? "MAP {" : "{";
        if (take('}')) {
            out += '}';
            return true;
        }
        for (std::size_t index = 0;; ++index) {
            if (index)
                out += ", ";
            skip();
            std::string key;
            if (m_at >= m_text.size() || m_text[m_at] != '"' || !string(key) || !take(':'))
                return false;
            out += quoted(key) + ": ";
            const NestedType *part = nullptr;
            if (map && type->parts.size() == 2)
                part = &type->parts[1];
            else if (type && type->kind == NestedType::Kind::structure)
                for (std::size_t i = 0; i < type->names.size(); ++i) {
                    std::string name = type->names[i];
                    if (name.size() >= 2 && name.front() == '"')
                        name = name.substr(1, name.size() - 2);
                    if (name == key)
                        part = &type->parts[i];
                }
            if (!value(part, out, depth + 1))
                return false;
            if (take('}'))
                break;
            if (!take(','))
                return false;
        }
        out += '}';
        return true;
    }
    // A JSON string at m_at, its escapes decoded to UTF-8.
    bool string(std::string &out)
    {
        ++m_at;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size())
                return false;
            const char e = m_text[m_at++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                std::uint32_t code = 0;
                if (!hex4(code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00 && m_text.substr(m_at).starts_with("\\u")) {
                    m_at += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low) || low < 0xDC00 || low >= 0xE000)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                // A surrogate without its pair is no character.
                if (code >= 0xD800 && code < 0xE000)
                    return false;
                appendUTF8(out, char32_t(code));
                break;
            }
            default: out += e; break;
            }
        }
        return false;
    }
    bool hex4(std::uint32_t &code)
    {
        if (m_at + 4 > m_text.size())
            return false;
        for (int i = 0; i < 4; ++i) {
            const char h = m_text[m_at++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= std::uint32_t(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= std::uint32_t(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= std::uint32_t(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace

std::optional<std::string> duckdbNestedLiteral(std::string_view json, std::string_view type)
{
    const NestedType nested = parseType(type, 0);
    Converter converter(json);
    std::string out;
    if (!converter.value(&nested, out, 0) || !converter.atEnd())
        return std::nullopt;
    if (!trimmedView(type).empty())
        out = "CAST(" + out + " AS " + std::string(trimmedView(type)) + ")";
    return out;
}

} // namespace pelmar
