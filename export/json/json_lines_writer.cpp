// The JSON export writer: DBValue to JSON by case, rows serialized one at a time.
#include "export/json/json_lines_writer.h"

#include "core/base/json_grammar.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <map>

namespace pelmar {

namespace {

std::string base64(std::span<const std::uint8_t> bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// A finite double read from the whole text in the C locale, for texts of at most 15 characters.
std::optional<double> shortFiniteNumber(std::string_view text)
{
    if (text.empty() || text.size() > 15 || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    std::string copy(text);
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char *end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

nlohmann::json jsonValue(const DBValue &value)
{
    switch (value.kind()) {
    case DBValueKind::null: return nullptr;
    case DBValueKind::boolean: return value.boolValue();
    case DBValueKind::bytes: return base64(value.bytesValue());
    case DBValueKind::number: {
        auto number = shortFiniteNumber(value.payload());
        if (!number)
            return std::string(value.payload());
        // Whole numbers are written without a fraction (12, not 12.0).
        if (std::trunc(*number) == *number && std::fabs(*number) < 9.0e15)
            return std::int64_t(*number);
        return *number;
    }
    case DBValueKind::json: {
        auto parsed = nlohmann::json::parse(value.payload(), nullptr, false);
        if (parsed.is_discarded())
            return std::string(value.payload());
        return parsed;
    }
    case DBValueKind::text:
    case DBValueKind::temporal: break;
    }
    return std::string(value.payload());
}

} // namespace

Result<JSONLinesWriter> JSONLinesWriter::create(const std::string &path, std::vector<std::string> columns)
{
    auto file = OutputFile::create(path);
    if (!file)
        return unexpected(file.error());
    return JSONLinesWriter(std::move(*file), std::move(columns));
}

std::string JSONLinesWriter::objectText(std::span<const std::string> columns, std::span<const DBValue> row)
{
    // Keys come out in byte order, which for UTF-8 is code point order; a repeated column name
    // keeps its last value.
    std::map<std::string_view, const DBValue *> object;
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i)
        object[columns[i]] = &row[i];
    std::string out = "{";
    for (const auto &[name, value] : object) {
        if (out.size() > 1)
            out += ',';
        // Invalid UTF-8 in a text becomes U+FFFD rather than failing the row.
        out += nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ':';
        // A JSON value goes as the server wrote it: a parse and a dump would round its numbers
        // (1.10, 1e400) to doubles. Its line breaks lie between tokens and become blanks.
        if (value->kind() == DBValueKind::json && isJSONText(value->payload())) {
            for (char c : value->payload())
                out += c == '\n' || c == '\r' ? ' ' : c;
            continue;
        }
        out += jsonValue(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return out + "}";
}

Result<void> JSONLinesWriter::write(std::span<const DBValue> row)
{
    m_buffer += m_first ? "  " : ",\n  ";
    m_buffer += objectText(m_columns, row);
    m_first = false;
    if (m_buffer.size() > flushThreshold)
        return flush();
    return {};
}

Result<void> JSONLinesWriter::flush()
{
    return flushBuffer(m_file, m_buffer);
}

Result<void> JSONLinesWriter::finish()
{
    m_buffer += "\n]\n";
    auto flushed = flush();
    if (!flushed)
        return flushed;
    return m_file.close();
}

} // namespace pelmar
