// ResultWriter: prints statement results as an aligned table, CSV (RFC 4180) or JSON, into a
// buffer that goes out to its sink in large blocks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/query/query_result.h"

namespace pelmar::cli {

enum class OutputFormat { table, csv, json };

// Text for a terminal: line feeds (and tabs) kept, a carriage return written as \r, every other
// C0 control and DEL as \xHH, and the C1 controls U+0080..U+009F (which some terminals obey, like
// U+009B as the start of a sequence) as \u00HH, so that nothing in a value can hide or rewrite
// what is on the screen.
std::string terminalText(std::string_view text);

class ResultWriter {
public:
    using Sink = std::function<void(std::string_view)>;

    ResultWriter(OutputFormat format, Sink sink) : m_format(format), m_sink(std::move(sink)) {}
    ~ResultWriter() { flush(); }
    ResultWriter(const ResultWriter &) = delete;
    ResultWriter &operator=(const ResultWriter &) = delete;

    // The rows of a result with columns. Table: a header, a rule and one line per row. CSV: a
    // header line and one line per row, NULL as an empty field. JSON: one line per result,
    // {"columns": [names], "rows": [[values]]}, NULL as null, numbers and JSON values unquoted.
    void write(const QueryResult &result);
    void flush();

    // One CSV field, quoted when it holds a comma, a quote, a line break or leading/trailing blanks.
    static void appendCSVField(std::string &out, std::string_view text);
    // The text of a cell as the table and CSV show it; absent for NULL.
    static std::optional<std::string> plainText(const DBValue &value);

private:
    void writeTable(const QueryResult &result);
    void writeCSV(const QueryResult &result);
    void writeJSON(const QueryResult &result);
    void maybeFlush()
    {
        if (m_buffer.size() >= flushSize)
            flush();
    }

    static constexpr std::size_t flushSize = 1 << 20;
    const OutputFormat m_format;
    const Sink m_sink;
    std::string m_buffer;
};

} // namespace pelmar::cli
