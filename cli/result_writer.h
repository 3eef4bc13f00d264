// ResultWriter: prints statement results as an aligned table, CSV (RFC 4180) or JSON, into a
// buffer that goes out to its sink in large blocks, row batch by row batch as a statement's rows
// arrive; the first failure of the sink is kept and ends writing. The table takes its column
// widths from the first rows (a window of them), so that what it holds stays bounded at any size
// of result: a later, wider value runs past its column, as a value wider than a column's ceiling
// does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/query/query_result.h"

namespace pelmar::cli {

enum class OutputFormat { table, csv, json };

// Text for a terminal: line feeds (and tabs) kept, a carriage return written as \r, every other
// C0 control and DEL as \xHH, the C1 controls U+0080..U+009F (which some terminals obey, like
// U+009B as the start of a sequence) as \u00HH, a byte that starts no UTF-8 sequence (a lone
// 0x9B) as \xHH, and characters that reorder or hide text (U+202E…) as <U+XXXX>, so that nothing
// in a value can hide or rewrite what is on the screen.
std::string terminalText(std::string_view text);

class ResultWriter {
public:
    // Writes the text whole or fails with the user text of the failure.
    using Sink = std::function<Result<void, Error>(std::string_view)>;

    // `terminal`: the output is a terminal, so that CSV and JSON escape what a terminal would
    // obey (the table always does): CSV fields as terminalText(), JSON with \u escapes.
    ResultWriter(OutputFormat format, Sink sink, bool terminal = false)
        : m_format(format), m_sink(std::move(sink)), m_terminal(terminal)
    {
    }
    ~ResultWriter() { (void)flush(); }
    ResultWriter(const ResultWriter &) = delete;
    ResultWriter &operator=(const ResultWriter &) = delete;

    // The rows of a result with columns. Table: a header, a rule and one line per row. CSV: a
    // header line and one line per row, NULL as an empty field. JSON: one line per result,
    // {"columns": [names], "rows": [[values]]}, NULL as null, numbers and JSON values unquoted.
    void write(const QueryResult &result);
    // Text as it stands (a command's reply).
    void writeText(std::string_view text)
    {
        m_buffer.append(text);
        maybeFlush();
    }
    // The first failure of the sink, if any; nothing is written after it.
    Result<void, Error> flush();
    const std::optional<Error> &failure() const { return m_failure; }

    // The same output as write(), in pieces: the columns, the rows in batches, the end of the
    // row set.
    void beginRows(const std::vector<ResultColumn> &columns);
    void appendRows(const ResultRows &rows);
    void endRows();
    // A row set cut short by its statement's failure: the rows written stay, and the JSON line
    // left open is ended unclosed, so that no reader takes it for the whole result and the next
    // result starts on a line of its own.
    void abandonRows()
    {
        if (m_format == OutputFormat::table)
            settleTable();
        if (m_format == OutputFormat::json)
            writeText("\n");
    }

    // The table's window: widths are measured on up to this many first rows, or on those that
    // fit in windowBytes of text, whichever ends first.
    static constexpr std::size_t windowRows = 1000;
    static constexpr std::size_t windowBytes = std::size_t(4) << 20;
    // No column is padded wider than this many terminal columns: a longer value runs past its
    // column whole, so that one long value among the first rows cannot pad every line to its
    // width (a 100 MB field would make each row 100 MB).
    static constexpr std::size_t widestColumn = 256;

    // One CSV field, quoted when it holds a comma, a quote, a line break or leading/trailing blanks.
    static void appendCSVField(std::string &out, std::string_view text);
    // The text of a cell as the table and CSV show it; absent for NULL.
    static std::optional<std::string> plainText(const DBValue &value);

private:
    void appendTableRow(ResultRow row);
    // Numbers right-aligned unless `alignNumbers` is false (the header).
    void writeTableLine(const std::vector<std::string> &cells, bool alignNumbers);
    // Measures the widths on the rows held, writes the header, the rule and those rows.
    void settleTable();
    void appendCSVRow(ResultRow row);
    void appendJSONRow(ResultRow row);
    // The JSON text appended from `from` on with C1, hidden and reordering characters as \u escapes.
    void escapeJSONForTerminal(std::size_t from);
    void maybeFlush()
    {
        if (m_buffer.size() >= flushSize)
            (void)flush();
    }

    static constexpr std::size_t flushSize = 1 << 20;
    const OutputFormat m_format;
    const Sink m_sink;
    const bool m_terminal;
    std::string m_buffer;
    std::optional<Error> m_failure;
    // Of the row set being written.
    std::size_t m_columnCount = 0;
    bool m_firstRow = true;
    // The table's columns, widths once settled, and the rows held until then.
    std::vector<ResultColumn> m_tableColumns;
    std::vector<std::size_t> m_widths;
    bool m_settled = false;
    std::vector<std::vector<std::string>> m_window;
    std::size_t m_windowBytes = 0;
};

} // namespace pelmar::cli
