// Table, CSV and JSON printing of results.
#include "cli/result_writer.h"

#include "core/base/unicode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/display_text.h"
#include "core/base/json_string.h"
#include "core/base/utf8.h"

namespace pelmar::cli {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The code point of the valid sequence of `length` bytes at `at`.
char32_t codePointAt(std::string_view text, std::size_t at, std::size_t length)
{
    const auto byte = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(text[at + k])); };
    switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

void appendHex4(std::string &out, char32_t unit)
{
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hexDigits[(unit >> shift) & 0xF];
}

// A character that reorders or hides text (bidi controls, zero widths, separators) written out
// as <U+XXXX>, or, inside JSON, as its \u escape, which reads back as the same character.
void appendHidden(std::string &out, char32_t code, bool json)
{
    if (!json) {
        out += "<U+";
        std::string digits;
        for (char32_t rest = code; rest; rest >>= 4)
            digits.insert(digits.begin(), char(std::toupper(hexDigits[rest & 0xF])));
        while (digits.size() < 4)
            digits.insert(digits.begin(), '0');
        out += digits + ">";
        return;
    }
    if (code >= 0x10000) {
        const char32_t v = code - 0x10000;
        out += "\\u";
        appendHex4(out, 0xD800 + (v >> 10));
        out += "\\u";
        appendHex4(out, 0xDC00 + (v & 0x3FF));
        return;
    }
    out += "\\u";
    appendHex4(out, code);
}

// The escapes of a control character, or false for any other byte; `i` moves past a C1 pair.
bool appendControl(std::string &out, std::string_view text, std::size_t &i, bool keepLineBreaks)
{
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
    case '\n':
    case '\t':
        if (keepLineBreaks) {
            out += static_cast<char>(byte);
            return true;
        }
        out += byte == '\n' ? "\\n" : "\\t";
        return true;
    case '\r': out += "\\r"; return true;
    default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
        out += "\\x";
        out += hexDigits[byte >> 4];
        out += hexDigits[byte & 0xF];
        return true;
    }
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            out += "\\u00";
            out += hexDigits[next >> 4];
            out += hexDigits[next & 0xF];
            ++i;
            return true;
        }
    }
    return false;
}

// A table cell on one line: line breaks and tabs written as \n, \r and \t, every other control
// character (C0, DEL, C1) escaped, and a byte that starts no valid UTF-8 sequence (a text stored
// as it came) written as \xHH, so that neither a row break nor a terminal escape sequence
// reaches the screen.
std::string tableCell(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte >= 0x80 ? utf8SequenceLength(text, i) : 1;
        if (length == 0) {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xF];
            continue;
        }
        // U+2205 stands for NULL: a value's own one is escaped.
        if (length == 3 && text.substr(i, 3) == "\u2205") {
            out += "\\u2205";
            i += 2;
            continue;
        }
        if (appendControl(out, text, i, false))
            continue;
        if (length > 1) {
            if (const char32_t code = codePointAt(text, i, length); isHiddenOrReordering(code)) {
                appendHidden(out, code, false);
                i += length - 1;
                continue;
            }
        }
        // Any other valid sequence goes as it is.
        out.append(text.substr(i, length));
        i += length - 1;
    }
    return out;
}

std::size_t displayWidth(std::string_view text)
{
    return terminalColumns(text);
}

bool isValidJSON(std::string_view text)
{
    return Json::accept(text.begin(), text.end());
}

} // namespace

std::string terminalText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (appendControl(out, text, i, true))
            continue;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += text[i];
            continue;
        }
        // A byte that starts no valid sequence (a lone 0x9B is a terminal's CSI) goes as \xHH.
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xF];
            continue;
        }
        if (const char32_t code = codePointAt(text, i, length); isHiddenOrReordering(code))
            appendHidden(out, code, false);
        else
            out.append(text.substr(i, length));
        i += length - 1;
    }
    return out;
}

void ResultWriter::escapeJSONForTerminal(std::size_t from)
{
    // The text from `from` on is whole JSON values: every character that needs escaping for a
    // terminal (C1 controls, hidden and reordering ones) lies inside a string, where its \u
    // escape means the same.
    std::string out;
    const std::string_view text = std::string_view(m_buffer).substr(from);
    bool changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte < 0x80 ? 1 : utf8SequenceLength(text, i);
        if (length > 1) {
            const char32_t code = codePointAt(text, i, length);
            if ((code >= 0x80 && code <= 0x9F) || isHiddenOrReordering(code)) {
                if (!changed)
                    out.assign(text.substr(0, i));
                changed = true;
                appendHidden(out, code, true);
                i += length - 1;
                continue;
            }
        }
        // A byte that starts no sequence never reaches here: JSON strings are written as UTF-8.
        const std::size_t take = length == 0 ? 1 : length;
        if (changed)
            out.append(text.substr(i, take));
        i += take - 1;
    }
    if (changed) {
        m_buffer.resize(from);
        m_buffer += out;
    }
}

std::optional<std::string> ResultWriter::plainText(const DBValue &value)
{
    return value.stringValue();
}

namespace {

// The bytes that make a CSV field quoted wherever they stand: one look-up a byte, as every cell
// of a result passes here.
constexpr std::array<bool, 256> quotingBytes = [] {
    std::array<bool, 256> table{};
    table[','] = table['"'] = table['\r'] = table['\n'] = true;
    return table;
}();

} // namespace

void ResultWriter::appendCSVField(std::string &out, std::string_view text)
{
    bool quoted = !text.empty() && (text.front() == ' ' || text.back() == ' ');
    for (std::size_t i = 0; !quoted && i < text.size(); ++i)
        quoted = quotingBytes[static_cast<unsigned char>(text[i])];
    if (!quoted) {
        out.append(text);
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

void ResultWriter::write(const QueryResult &result)
{
    beginRows(result.columns);
    appendRows(result.rows);
    endRows();
    maybeFlush();
}

Result<void, Error> ResultWriter::flush()
{
    if (m_failure) {
        m_buffer.clear();
        return unexpected(*m_failure);
    }
    if (m_buffer.empty())
        return {};
    auto written = m_sink(m_buffer);
    m_buffer.clear();
    if (!written) {
        m_failure = written.error();
        return written;
    }
    return {};
}

void ResultWriter::appendTableRow(ResultRow row)
{
    std::vector<std::string> line(m_columnCount);
    for (std::size_t c = 0; c < m_columnCount && c < row.size(); ++c) {
        // Floating-point values read as the engine's own client shows them; CSV and JSON stay exact.
        const auto text = row[c].isNumber() && c < m_tableColumns.size() && m_tableColumns[c].shownDigits > 0
                              ? std::optional<std::string>(shownCellText(row[c], m_tableColumns[c]))
                              : plainText(row[c]);
        // A NULL in a form no text takes: a value's own controls are escaped, never U+2205.
        line[c] = text ? tableCell(*text) : "\u2205";
    }
    if (m_settled) {
        writeTableLine(line, true);
        return;
    }
    for (const std::string &cell : line)
        m_windowBytes += cell.size();
    m_window.push_back(std::move(line));
    if (m_window.size() >= windowRows || m_windowBytes >= windowBytes)
        settleTable();
}

void ResultWriter::writeTableLine(const std::vector<std::string> &cells, bool alignNumbers)
{
    for (std::size_t c = 0; c < m_columnCount; ++c) {
        m_buffer += c ? " | " : " ";
        const std::string_view text = c < cells.size() ? std::string_view(cells[c]) : std::string_view();
        const std::size_t width = m_widths[c];
        const std::string_view blanks = "                                                                ";
        std::size_t missing = width - std::min(width, displayWidth(text));
        const bool right = alignNumbers && m_tableColumns[c].isNumeric;
        if (!right)
            m_buffer.append(text);
        // The last column's blanks are written too: every line of the table is as wide.
        for (; missing > 0; missing -= std::min(missing, blanks.size()))
            m_buffer.append(blanks.substr(0, std::min(missing, blanks.size())));
        if (right)
            m_buffer.append(text);
    }
    m_buffer += '\n';
}

void ResultWriter::settleTable()
{
    if (m_settled)
        return;
    m_settled = true;
    m_widths.assign(m_columnCount, 0);
    std::vector<std::string> header(m_columnCount);
    for (std::size_t c = 0; c < m_columnCount; ++c) {
        header[c] = tableCell(m_tableColumns[c].name);
        m_widths[c] = displayWidth(header[c]);
    }
    for (const auto &line : m_window)
        for (std::size_t c = 0; c < m_columnCount; ++c)
            m_widths[c] = std::max(m_widths[c], displayWidth(line[c]));
    for (std::size_t &width : m_widths)
        width = std::min(width, widestColumn);
    // The header is left-aligned whatever its column holds.
    writeTableLine(header, false);
    for (std::size_t c = 0; c < m_columnCount; ++c) {
        m_buffer += c ? "-+-" : "-";
        m_buffer.append(m_widths[c], '-');
    }
    m_buffer += "-\n";
    for (const auto &line : m_window) {
        writeTableLine(line, true);
        maybeFlush();
    }
    m_window.clear();
    m_window.shrink_to_fit();
    m_windowBytes = 0;
}

void ResultWriter::beginRows(const std::vector<ResultColumn> &columns)
{
    m_columnCount = columns.size();
    m_firstRow = true;
    if (m_format == OutputFormat::table) {
        m_tableColumns = columns;
        m_settled = false;
        m_window.clear();
        m_windowBytes = 0;
    } else if (m_format == OutputFormat::csv) {
        for (std::size_t c = 0; c < m_columnCount; ++c) {
            if (c)
                m_buffer += ',';
            appendCSVField(m_buffer, m_terminal ? terminalText(columns[c].name) : columns[c].name);
        }
        m_buffer += '\n';
    } else {
        const std::size_t from = m_buffer.size();
        m_buffer += "{\"columns\":[";
        for (std::size_t c = 0; c < m_columnCount; ++c) {
            if (c)
                m_buffer += ',';
            appendJSONString(m_buffer, columns[c].name);
        }
        m_buffer += "],\"rows\":[";
        if (m_terminal)
            escapeJSONForTerminal(from);
    }
}

void ResultWriter::appendRows(const ResultRows &rows)
{
    for (const ResultRow &row : rows) {
        if (m_failure)
            return;
        if (m_format == OutputFormat::table)
            appendTableRow(row);
        else if (m_format == OutputFormat::csv)
            appendCSVRow(row);
        else
            appendJSONRow(row);
        maybeFlush();
    }
}

void ResultWriter::endRows()
{
    if (m_format == OutputFormat::table)
        settleTable();
    if (m_format == OutputFormat::json)
        m_buffer += "]}\n";
}

void ResultWriter::appendCSVRow(ResultRow row)
{
    for (std::size_t c = 0; c < m_columnCount; ++c) {
        if (c)
            m_buffer += ',';
        if (c >= row.size())
            continue;
        const DBValue &value = row[c];
        switch (value.kind()) {
        case DBValueKind::null: break;
        case DBValueKind::boolean: m_buffer += value.boolValue() ? "true" : "false"; break;
        case DBValueKind::bytes: appendCSVField(m_buffer, *value.stringValue()); break;
        default:
            // At a terminal no value may reach the screen as its commands.
            if (m_terminal)
                appendCSVField(m_buffer, terminalText(value.payload()));
            else
                appendCSVField(m_buffer, value.payload());
        }
    }
    m_buffer += '\n';
}

void ResultWriter::appendJSONRow(ResultRow row)
{
    const std::size_t from = m_buffer.size();
    m_buffer += m_firstRow ? "[" : ",[";
    m_firstRow = false;
    for (std::size_t c = 0; c < m_columnCount; ++c) {
        if (c)
            m_buffer += ',';
        if (c >= row.size()) {
            m_buffer += "null";
            continue;
        }
        const DBValue &value = row[c];
        switch (value.kind()) {
        case DBValueKind::null: m_buffer += "null"; break;
        case DBValueKind::boolean: m_buffer += value.boolValue() ? "true" : "false"; break;
        case DBValueKind::number:
            if (isJSONNumber(value.payload()))
                m_buffer.append(value.payload());
            else
                appendJSONString(m_buffer, value.payload());
            break;
        case DBValueKind::json:
            if (isValidJSON(value.payload())) {
                // Valid JSON has line breaks only between tokens: blanks keep the result on one line.
                for (char ch : value.payload())
                    m_buffer += (ch == '\n' || ch == '\r') ? ' ' : ch;
            } else
                appendJSONString(m_buffer, value.payload());
            break;
        case DBValueKind::bytes: appendJSONString(m_buffer, *value.stringValue()); break;
        default: appendJSONString(m_buffer, value.payload());
        }
    }
    m_buffer += ']';
    if (m_terminal)
        escapeJSONForTerminal(from);
}

} // namespace pelmar::cli
