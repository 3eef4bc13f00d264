// The CSV splitter. Only ASCII bytes are special and a UTF-8 continuation byte is never ASCII,
// so walking bytes meets the same delimiters, quotes and line ends as walking characters (a
// delimiter of several bytes is matched whole).
#include "export/csv/csv_parser.h"

namespace pelmar {

std::size_t CSVParser::pending() const
{
    std::size_t bytes = m_field.size() + m_tail.size();
    for (const std::string &field : m_row)
        bytes += field.size();
    return bytes;
}

void CSVParser::endField()
{
    if (m_fieldQuoted) {
        m_row.quoted.resize(m_row.size() + 1, false);
        m_row.quoted.back() = true;
    }
    m_row.push_back(std::move(m_field));
    m_field.clear();
    m_fieldQuoted = false;
}

void CSVParser::endRecord(std::vector<CSVRecord> &records)
{
    endField();
    m_row.line = m_recordLine;
    records.push_back(std::move(m_row));
    m_row = CSVRecord();
}

void CSVParser::countQuotedLines(std::string_view text)
{
    for (char c : text) {
        if (c == '\r' || (c == '\n' && !m_afterCR))
            ++m_line;
        m_afterCR = c == '\r';
    }
}

void CSVParser::feed(std::string_view piece, bool last, std::vector<CSVRecord> &records)
{
    std::string joined;
    std::string_view text = piece;
    if (!m_tail.empty()) {
        joined = std::move(m_tail) + std::string(piece);
        m_tail.clear();
        text = joined;
    }
    const std::string_view delimiter = m_delimiter;
    const std::size_t size = text.size();
    std::size_t i = 0;
    // What follows position `i` is not known yet: the bytes from there wait for the next piece.
    const auto wait = [&] {
        m_tail.assign(text.substr(i));
        i = size;
    };
    while (i < size) {
        const char c = text[i];
        if (m_inQuotes) {
            if (c != '"') {
                const std::size_t close = text.find('"', i);
                const std::size_t stop = close == std::string_view::npos ? size : close;
                m_field.append(text.substr(i, stop - i));
                countQuotedLines(text.substr(i, stop - i));
                i = stop;
                continue;
            }
            m_afterCR = false;
            if (i + 1 == size && !last) {
                wait();
                break;
            }
            if (i + 1 < size && text[i + 1] == '"') {
                m_field.push_back('"');
                i += 2;
                continue;
            }
            // The closing quote; what follows is read as outside quotes.
            m_inQuotes = false;
            ++i;
            continue;
        }
        if (c == '"' && m_field.empty()) {
            m_inQuotes = true;
            m_fieldQuoted = true;
            m_quoteLine = m_line;
            ++i;
        } else if (!delimiter.empty() && c == delimiter.front() && !last && size - i < delimiter.size() &&
                   delimiter.starts_with(text.substr(i))) {
            wait();
        } else if (!delimiter.empty() && text.compare(i, delimiter.size(), delimiter) == 0) {
            endField();
            i += delimiter.size();
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 == size && !last) {
                wait();
                break;
            }
            endRecord(records);
            ++m_line;
            m_recordLine = m_line;
            i += (c == '\r' && i + 1 < size && text[i + 1] == '\n') ? 2 : 1;
        } else {
            m_field.push_back(c);
            ++i;
        }
    }
    if (last && (!m_field.empty() || !m_row.empty() || m_fieldQuoted)) {
        if (m_inQuotes)
            m_row.unclosedQuoteLine = m_quoteLine;
        m_inQuotes = false;
        endRecord(records);
    }
}

} // namespace pelmar
