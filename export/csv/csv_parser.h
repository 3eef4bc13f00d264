// CSVParser: UTF-8 text split into records piece by piece, with one set of rules for a whole text
// and for a file read in pieces. Line ends are CR LF, LF or CR; a field that starts with a quote
// runs to the closing quote, two quotes inside standing for one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// A record's fields, and which of them were written in quotes: a quoted empty field is an empty
// text, where an unquoted one may stand for no value at all.
struct CSVRecord : std::vector<std::string> {
    using std::vector<std::string>::vector;
    CSVRecord(std::vector<std::string> fields) : std::vector<std::string>(std::move(fields)) {}

    // Pairwise with the fields; shorter when the last fields were not quoted.
    std::vector<bool> quoted;
    // The line of the text the record starts on, from 1 (a quoted line end counts as one).
    std::int64_t line = 0;
    // The line of a quote that the text ended before closing, 0 when every quote closed.
    std::int64_t unclosedQuoteLine = 0;

    bool isQuoted(std::size_t field) const { return field < quoted.size() && quoted[field]; }
    bool unclosedQuote() const { return unclosedQuoteLine > 0; }
};

class CSVParser {
public:
    explicit CSVParser(std::string delimiter) : m_delimiter(std::move(delimiter)) {}

    // The records that `text` completes, appended to `records`; the record still open, and the
    // few bytes whose meaning the next piece decides (a quote, a CR, part of the delimiter), wait
    // for it. `last`: no text follows, so the open record ends here.
    void feed(std::string_view text, bool last, std::vector<CSVRecord> &records);
    // The bytes held for the record still open.
    std::size_t pending() const;

private:
    std::string m_delimiter;
    CSVRecord m_row;
    std::string m_field;
    std::string m_tail;
    bool m_inQuotes = false;
    bool m_fieldQuoted = false;    // the open field began with a quote
    std::int64_t m_line = 1;       // the line being read
    std::int64_t m_recordLine = 1; // the line the open record started on
    std::int64_t m_quoteLine = 0;  // the line of the open field's quote
    bool m_afterCR = false;        // quoted text so far ended in CR: an LF next ends no other line

    void endField();
    void endRecord(std::vector<CSVRecord> &records);
    void countQuotedLines(std::string_view text);
};

} // namespace pelmar
