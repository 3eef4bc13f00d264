// The CSV writer: one file, records buffered up to a threshold and written in one call each.
#include "export/csv/csv_writer.h"

#include "core/base/ascii.h"
#include "core/base/hex.h"

namespace pelmar {

namespace {

void appendField(std::string &out, std::string_view text, std::string_view delimiter)
{
    // The empty text is quoted: an empty field is NULL, as the program's own import reads it.
    bool needsQuotes = text.empty() || text.find_first_of("\"\r\n") != std::string_view::npos ||
                       (!delimiter.empty() && text.find(delimiter) != std::string_view::npos);
    if (!needsQuotes)
        needsQuotes = text.front() == ' ' || text.back() == ' ';
    if (!needsQuotes) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

template <typename Fields, typename TextOf>
void appendLine(std::string &out, const Fields &fields, std::string_view delimiter, TextOf textOf)
{
    bool first = true;
    for (const auto &field : fields) {
        if (!first)
            out.append(delimiter);
        first = false;
        textOf(out, field);
    }
    out.append("\r\n");
}

} // namespace

bool isBinaryColumnType(std::string_view dataType)
{
    const std::string type = asciiLowercased(dataType);
    for (std::string_view word : {"blob", "binary", "bytea", "bytes", "image"})
        if (type.find(word) != std::string::npos)
            return true;
    return false;
}

Result<CSVWriter> CSVWriter::create(const std::string &path, std::string delimiter, bool byteOrderMark)
{
    auto file = OutputFile::create(path);
    if (!file)
        return unexpected(file.error());
    if (byteOrderMark) {
        auto written = file->write("\xEF\xBB\xBF");
        if (!written)
            return unexpected(written.error());
    }
    return CSVWriter(std::move(*file), std::move(delimiter));
}

std::string CSVWriter::quoted(std::string_view text, std::string_view delimiter)
{
    std::string out;
    appendField(out, text, delimiter);
    return out;
}

std::string CSVWriter::line(std::span<const std::optional<std::string>> fields, std::string_view delimiter)
{
    std::string out;
    appendLine(out, fields, delimiter, [delimiter](std::string &o, const std::optional<std::string> &field) {
        if (field)
            appendField(o, *field, delimiter);
    });
    return out;
}

std::string CSVWriter::line(std::span<const DBValue> values, std::string_view delimiter)
{
    std::string out;
    appendLine(out, values, delimiter, [delimiter](std::string &o, const DBValue &value) {
        if (auto text = value.stringValue())
            appendField(o, *text, delimiter);
    });
    return out;
}

Result<void> CSVWriter::write(std::span<const std::optional<std::string>> fields)
{
    appendLine(m_buffer, fields, m_delimiter, [this](std::string &o, const std::optional<std::string> &field) {
        if (field)
            appendField(o, *field, m_delimiter);
    });
    return afterRecord();
}

Result<void> CSVWriter::writeValues(std::span<const DBValue> values)
{
    std::size_t column = 0;
    appendLine(m_buffer, values, m_delimiter, [this, &column](std::string &o, const DBValue &value) {
        const std::size_t index = column++;
        if (!m_binaryColumns.empty() && value.kind() != DBValueKind::null && value.kind() != DBValueKind::boolean) {
            if (index < m_binaryColumns.size() && m_binaryColumns[index])
                appendField(o, "0x" + hexString(value.payload()), m_delimiter);
            else
                appendField(o, value.payload(), m_delimiter);
            return;
        }
        // Texts, numbers, JSON and temporal values are written from their payload without a copy.
        switch (value.kind()) {
        case DBValueKind::null: return;
        case DBValueKind::boolean:
        case DBValueKind::bytes: appendField(o, *value.stringValue(), m_delimiter); return;
        default: appendField(o, value.payload(), m_delimiter);
        }
    });
    return afterRecord();
}

Result<void> CSVWriter::afterRecord()
{
    if (m_buffer.size() > flushThreshold)
        return flush();
    return {};
}

Result<void> CSVWriter::flush()
{
    return flushBuffer(m_file, m_buffer);
}

Result<void> CSVWriter::close()
{
    auto flushed = flush();
    if (!flushed)
        return flushed;
    return m_file.close();
}

} // namespace pelmar
