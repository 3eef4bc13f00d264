// The copy forms of grid rows, and a small JSON reader/writer that keeps number tokens as text so
// that nothing passes through a double on its way to the pasteboard.
#include "app/grid/row_copies.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/base/ascii.h"
#include "core/base/json_string.h"
#include "core/query/text_rules.h"

namespace pelmar::app {

namespace {

// Turns grid rows and single values into text to copy: tab-separated, CSV or indented JSON. The
// JSON forms pass through a tree of Node: valueNode makes one from a cell, using Reader for cells
// that hold JSON and numberNode for numbers, and write prints the tree. A scalar node already
// holds finished JSON text, quotes and escapes included, so write copies it unchanged. Rows and
// parsed objects both add members through setMember, which keeps keys sorted and unique. The
// tab-separated and CSV forms skip the tree and append fields straight to the output.
struct Node {
    enum class Type { scalar, array, object } type = Type::scalar;
    std::string scalar; // the JSON text of a number, string or literal
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members; // sorted by key, unique

    // Finds the place by binary search, which relies on the members being sorted already. A
    // repeated key replaces the earlier value: adding b=1, a=2, b=3 leaves a=2, b=3.
    void setMember(std::string key, Node value)
    {
        auto at = std::lower_bound(members.begin(), members.end(), key,
                                   [](const auto &member, const std::string &k) { return member.first < k; });
        if (at != members.end() && at->first == key)
            at->second = std::move(value);
        else
            members.emplace(at, std::move(key), std::move(value));
    }
};

// The text must already be valid JSON, since write does not quote or escape it.
Node scalarNode(std::string text)
{
    Node node;
    node.scalar = std::move(text);
    return node;
}

// Writes one code point as one to four UTF-8 bytes. U+20AC takes the three-byte branch and gives
// E2 82 AC. The caller replaces surrogates beforehand; this function would encode them as they
// are.
void appendCodePoint(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A JSON number text as a JSON integer when it is a whole number below 10^15 in magnitude,
// decided on its decimal digits.
std::optional<std::string> smallIntegerForm(std::string_view t)
{
    // Expects text that isJSONNumber has accepted; the steps below lean on that grammar, for
    // example that something follows an "e".
    const bool negative = !t.empty() && t[0] == '-';
    std::size_t i = negative ? 1 : 0;
    std::string digits;
    // Counts the digits left of the decimal point. The exponent then shifts it, so "12.5e1" has
    // digits "125" and point 2 + 1 = 3, which is the whole number 125.
    long long point = 0;
    while (i < t.size() && isDigit(t[i])) {
        digits += t[i++];
        ++point;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i]))
            digits += t[i++];
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool negativeExponent = t[i] == '-';
        if (t[i] == '+' || t[i] == '-')
            ++i;
        // The cap stops a very long exponent from overflowing the integer. A number that large or
        // small is not near the 15-digit limit in ordinary input, so its exact exponent does not
        // matter here.
        long long exponent = 0;
        while (i < t.size())
            exponent = std::min<long long>(exponent * 10 + (t[i++] - '0'), 1'000'000);
        point += negativeExponent ? -exponent : exponent;
    }
    const std::size_t firstSignificant = digits.find_first_not_of('0');
    // All digits are zero, so "-0", "0.00" and "0e9" all become "0" and the sign is dropped.
    if (firstSignificant == std::string::npos)
        return std::string("0");
    // A nonzero digit right of the point means a fraction, and the caller keeps the original text.
    // For "5e-3" the point is -2, so the check starts at the first digit.
    for (std::size_t d = std::size_t(std::max<long long>(point, 0)); d < digits.size(); ++d)
        if (digits[d] != '0')
            return std::nullopt;
    // Leading zeros do not count towards the length. 999999999999999 has 15 digits and passes;
    // 1000000000000000 has 16 and is left as written.
    if (point - static_cast<long long>(firstSignificant) > 15)
        return std::nullopt;
    // A nonzero digit at or past the point returned above, so the point lies past it.
    const std::size_t end = std::min(std::size_t(point), digits.size());
    // Cuts leading zeros and fractional zeros, then pads up to the point: "1.5e3" has digits "15"
    // and point 4, giving "1500".
    std::string whole = digits.substr(firstSignificant, end - firstSignificant);
    whole.resize(std::size_t(point) - firstSignificant, '0');
    return (negative ? "-" : "") + whole;
}

// A decimal text that is a JSON number but for a leading "+", leading zeros, or a bare point at
// either end ("+5", "007", ".5", "5."), rewritten as one; absent for anything else.
std::optional<std::string> asJSONNumber(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-')
            out += '-';
        ++i;
    }
    std::size_t digits = i;
    while (digits < text.size() && isDigit(text[digits]))
        ++digits;
    std::string_view whole = text.substr(i, digits - i);
    // Stops at one digit, so "000" keeps a single "0".
    while (whole.size() > 1 && whole.front() == '0')
        whole.remove_prefix(1);
    out += whole.empty() ? std::string_view("0") : whole;
    std::string_view rest = text.substr(digits);
    if (!rest.empty() && rest.front() == '.') {
        std::size_t end = 1;
        while (end < rest.size() && isDigit(rest[end]))
            ++end;
        if (end == 1 && whole.empty())
            return std::nullopt; // a lone point
        // A point with no digits after it is dropped, since JSON does not allow it: "5.e3" becomes
        // "5e3".
        if (end > 1)
            out += rest.substr(0, end);
        rest.remove_prefix(end);
    } else if (whole.empty()) {
        return std::nullopt;
    }
    out += rest;
    // Whatever follows the mantissa was appended unread, so this check rejects trailing junk as
    // well as malformed exponents.
    if (!isJSONNumber(out))
        return std::nullopt;
    return out;
}

// Tries exact text first, then a rewritten form, and reads a double only when neither is a JSON
// number. Text that cannot be read as a finite number becomes a JSON string, so the output stays
// valid JSON.
Node numberNode(std::string_view text)
{
    // Declared outside the condition because text may come to view into it and is used further
    // down.
    std::optional<std::string> rewritten;
    if (!isJSONNumber(text) && (rewritten = asJSONNumber(text)))
        text = *rewritten;
    if (isJSONNumber(text)) {
        // A whole number is written plainly ("5.00" becomes "5"); other numbers keep their digits,
        // so "1.10" stays "1.10".
        if (auto integer = smallIntegerForm(text))
            return scalarNode(std::move(*integer));
        return scalarNode(std::string(text));
    }
    const std::optional<double> read = detail::readCNumber(text);
    if (!read || !std::isfinite(*read))
        return scalarNode(jsonString(text));
    // Below 1e15 in magnitude the cast to long long cannot overflow, and whole values print
    // without a point.
    if (std::trunc(*read) == *read && std::fabs(*read) < 1e15) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(*read));
        return scalarNode(buffer);
    }
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, *read);
    std::string out(buffer, written.ptr);
    // Shortest formatting can print a large whole double without a point or exponent.
    // 1125899906842624 then becomes "1125899906842624.0", which keeps it recognisable as a
    // floating value.
    if (out.find_first_of(".eE") == std::string::npos)
        out += ".0";
    return scalarNode(out);
}

// A recursive-descent reader of one JSON value, its nesting bounded.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // The whole text must be one value with only white space around it, so "1 2" fails. Failure is
    // absent throughout this class; there is no partial result.
    std::optional<Node> document()
    {
        auto node = value(0);
        skipSpace();
        if (!node || m_at != m_text.size())
            return std::nullopt;
        return node;
    }

private:
    static constexpr int maxDepth = 256;

    void skipSpace()
    {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool literal(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }
    std::optional<Node> value(int depth)
    {
        // Limits recursion so that deep nesting fails instead of exhausting the stack. The
        // outermost value has depth 0, so depth 256 is still read and 257 fails the whole
        // document.
        if (depth > maxDepth)
            return std::nullopt;
        skipSpace();
        if (m_at >= m_text.size())
            return std::nullopt;
        const char c = m_text[m_at];
        if (c == '{')
            return object(depth);
        if (c == '[')
            return array(depth);
        if (c == '"') {
            auto text = string();
            if (!text)
                return std::nullopt;
            // Decoded and then encoded again, so different escapes for the same character come out
            // in one form.
            return scalarNode(jsonString(*text));
        }
        for (std::string_view word : {"true", "false", "null"})
            if (literal(word))
                return scalarNode(std::string(word));
        // Collects any run of number characters and lets isJSONNumber judge it. Unlike numberNode,
        // an accepted number is kept exactly as written, so 1.50 inside a JSON cell stays 1.50.
        const std::size_t start = m_at;
        while (m_at < m_text.size() &&
               (isDigit(m_text[m_at]) || std::string_view("+-.eE").find(m_text[m_at]) != std::string_view::npos))
            ++m_at;
        const std::string_view number = m_text.substr(start, m_at - start);
        if (!isJSONNumber(number))
            return std::nullopt;
        return scalarNode(std::string(number));
    }
    std::optional<Node> array(int depth)
    {
        Node node;
        node.type = Node::Type::array;
        ++m_at;
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == ']') {
            ++m_at;
            return node;
        }
        while (true) {
            auto item = value(depth + 1);
            if (!item)
                return std::nullopt;
            node.items.push_back(std::move(*item));
            skipSpace();
            if (m_at >= m_text.size())
                return std::nullopt;
            // The character is consumed by this test whatever it is; the next check looks back at
            // it to require a comma.
            if (m_text[m_at++] == ']')
                return node;
            if (m_text[m_at - 1] != ',')
                return std::nullopt;
        }
    }
    std::optional<Node> object(int depth)
    {
        Node node;
        node.type = Node::Type::object;
        ++m_at;
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == '}') {
            ++m_at;
            return node;
        }
        while (true) {
            // After a comma the loop comes back here and demands a quote, so an object with a
            // trailing comma is refused.
            skipSpace();
            if (m_at >= m_text.size() || m_text[m_at] != '"')
                return std::nullopt;
            auto key = string();
            if (!key)
                return std::nullopt;
            skipSpace();
            if (m_at >= m_text.size() || m_text[m_at++] != ':')
                return std::nullopt;
            auto member = value(depth + 1);
            if (!member)
                return std::nullopt;
            // Object order is not kept, and a duplicate key takes the last value:
            // {"b":1,"a":2,"b":3} is written as a=2, b=3.
            node.setMember(std::move(*key), std::move(*member));
            skipSpace();
            if (m_at >= m_text.size())
                return std::nullopt;
            if (m_text[m_at++] == '}')
                return node;
            if (m_text[m_at - 1] != ',')
                return std::nullopt;
        }
    }
    std::optional<unsigned> hex4()
    {
        // Checked up front so the loop can read four characters without testing the end each time.
        if (m_at + 4 > m_text.size())
            return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            value <<= 4;
            if (isDigit(c))
                value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= unsigned(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    }
    // A string token, decoded to UTF-8; lone surrogates become U+FFFD.
    std::optional<std::string> string()
    {
        // Steps over the opening quote, which both callers have already seen.
        ++m_at;
        std::string out;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return out;
            }
            // Raw control characters are not allowed inside JSON strings; they must arrive
            // escaped.
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out += c;
                ++m_at;
                continue;
            }
            if (++m_at >= m_text.size())
                return std::nullopt;
            const char escape = m_text[m_at++];
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = hex4();
                if (!unit)
                    return std::nullopt;
                char32_t cp = *unit;
                // A high surrogate needs a low one directly after it. D83D followed by DE00 gives
                // 10000 + (3D shifted left by 10) + 200, all hexadecimal, which is 1F600.
                if (cp >= 0xD800 && cp <= 0xDBFF && m_text.substr(m_at, 2) == "\\u") {
                    const std::size_t back = m_at;
                    m_at += 2;
                    auto low = hex4();
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    else
                        m_at = back;
                }
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    cp = 0xFFFD;
                appendCodePoint(out, cp);
                break;
            }
            default: return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// Prints two spaces per level. The first line gets no indentation, because the caller has already
// placed the cursor; depth is the level at which the closing bracket lines up.
void write(const Node &node, int depth, std::string &out)
{
    const auto newline = [&](int level) {
        out += '\n';
        out.append(std::size_t(level) * 2, ' ');
    };
    switch (node.type) {
    case Node::Type::scalar: out += node.scalar; return;
    case Node::Type::array:
        if (node.items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            if (i)
                out += ',';
            newline(depth + 1);
            write(node.items[i], depth + 1, out);
        }
        newline(depth);
        out += ']';
        return;
    case Node::Type::object:
        if (node.members.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (std::size_t i = 0; i < node.members.size(); ++i) {
            if (i)
                out += ',';
            newline(depth + 1);
            out += jsonString(node.members[i].first);
            out += ": ";
            write(node.members[i].second, depth + 1, out);
        }
        newline(depth);
        out += '}';
        return;
    }
}

Node valueNode(const DBValue &value)
{
    switch (value.kind()) {
    case DBValueKind::null: return scalarNode("null");
    case DBValueKind::boolean: return scalarNode(value.boolValue() ? "true" : "false");
    case DBValueKind::number: return numberNode(value.payload());
    // A cell marked as JSON is nested as a real value when it parses. Otherwise its text is
    // written as a JSON string, so one bad cell does not spoil the output.
    case DBValueKind::json:
        if (auto parsed = Reader(value.payload()).document())
            return std::move(*parsed);
        return scalarNode(jsonString(value.payload()));
    default: return scalarNode(jsonString(value.stringValue().value_or(std::string())));
    }
}

// Keys come out in sorted order, not column order, and when two columns share a name the later one
// wins.
Node rowNode(const GridDataProvider &provider, int row)
{
    Node object;
    object.type = Node::Type::object;
    const auto &columns = provider.columns();
    for (std::size_t c = 0; c < columns.size(); ++c)
        object.setMember(columns[c].name, valueNode(provider.value(row, int(c))));
    return object;
}

void appendTSVField(std::string &out, const DBValue &value)
{
    // Marks where this field begins, so the replacement below leaves the separators already in the
    // output alone.
    const std::size_t start = out.size();
    switch (value.kind()) {
    // Null adds nothing, which makes it look the same as an empty text.
    case DBValueKind::null: return;
    case DBValueKind::text:
    case DBValueKind::number:
    case DBValueKind::json:
    case DBValueKind::temporal: out += value.payload(); break;
    default: out += *value.stringValue();
    }
    // memchr is vectorised; most fields hold neither character.
    for (const char special : {'\t', '\n'}) {
        char *at = out.data() + start;
        char *const end = out.data() + out.size();
        while ((at = static_cast<char *>(std::memchr(at, special, std::size_t(end - at)))) != nullptr)
            *at++ = ' ';
    }
}

} // namespace

namespace rowcopy {

std::string jsonValue(const DBValue &value)
{
    std::string out;
    write(valueNode(value), 0, out);
    return out;
}

// Parses and prints again, with keys sorted and spacing made uniform; absent when the text is not
// valid JSON. indent counts levels, not spaces: with 1, members start at four spaces and the
// closing brace at two.
std::optional<std::string> normalizedJSON(std::string_view text, int indent)
{
    auto node = Reader(text).document();
    if (!node)
        return std::nullopt;
    std::string out;
    write(*node, indent, out);
    return out;
}

std::string csvLine(const std::vector<std::optional<std::string>> &fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += ',';
        // An absent field leaves nothing between the commas, just as an empty string does.
        if (!fields[i])
            continue;
        const std::string &field = *fields[i];
        // Spaces at either end are quoted too, since some readers trim them.
        bool quoted = !field.empty() && (field.front() == ' ' || field.back() == ' ');
        for (std::size_t i = 0; i < field.size() && !quoted; ++i)
            quoted = field[i] == ',' || field[i] == '"' || field[i] == '\r' || field[i] == '\n';
        if (!quoted) {
            line += field;
            continue;
        }
        line += '"';
        for (const char c : field) {
            // A quote inside the field is doubled, so a"b is written as "a""b".
            if (c == '"')
                line += '"';
            line += c;
        }
        line += '"';
    }
    // Every line carries its own ending, so csvText can join lines without adding separators.
    line += "\r\n";
    return line;
}

} // namespace rowcopy

// Rows come out in ascending order because the set is sorted, whatever order they were picked in.
// Line feeds go between lines only, so the text has none at the end.
std::string tabSeparatedText(const GridDataProvider &provider, const std::set<int> &rows, bool includeHeaders)
{
    const auto &columns = provider.columns();
    std::string out;
    bool first = true;
    if (includeHeaders) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c)
                out += '\t';
            out += columns[c].name;
        }
        first = false;
    }
    std::size_t written = 0;
    for (const int row : rows) {
        if (!first)
            out += '\n';
        first = false;
        // After 64 rows, room for all of them at the same mean length: one allocation, no regrowth.
        if (++written == 64)
            out.reserve(out.size() / 64 * (rows.size() + 1) + out.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c)
                out += '\t';
            // A value the provider gives as shown takes precedence; a null pointer falls back to
            // the plain value. The CSV and JSON forms read only the plain value.
            if (const DBValue *shown = provider.shownValue(row, int(c)))
                appendTSVField(out, *shown);
            else
                appendTSVField(out, provider.value(row, int(c)));
        }
    }
    return out;
}

// Always starts with a header line, so an empty row set still yields the column names.
std::string csvText(const GridDataProvider &provider, const std::set<int> &rows)
{
    const auto &columns = provider.columns();
    std::vector<std::optional<std::string>> fields;
    for (const ResultColumn &column : columns)
        fields.emplace_back(column.name);
    std::string out = rowcopy::csvLine(fields);
    for (const int row : rows) {
        // The vector held the column names first; it is reused for each row to avoid allocating it
        // again.
        fields.clear();
        for (std::size_t c = 0; c < columns.size(); ++c)
            fields.push_back(provider.value(row, int(c)).stringValue());
        out += rowcopy::csvLine(fields);
    }
    return out;
}

std::map<std::string, std::string> jsonObject(const GridDataProvider &provider, int row)
{
    std::map<std::string, std::string> object;
    // The loop binds to a member of the temporary Node, which keeps the whole Node alive until the
    // loop ends.
    for (auto &[key, node] : rowNode(provider, row).members) {
        std::string text;
        write(node, 0, text);
        object[key] = std::move(text);
    }
    return object;
}

// Builds the tree for all rows before writing any text, so a large selection is held in memory
// twice for a while. No rows gives "[]".
std::string jsonText(const GridDataProvider &provider, const std::set<int> &rows)
{
    Node array;
    array.type = Node::Type::array;
    for (const int row : rows)
        array.items.push_back(rowNode(provider, row));
    std::string out;
    write(array, 0, out);
    return out;
}

} // namespace pelmar::app
