// CSVWriter: the buffered writer of the system's CSV files (records ended by CR LF, UTF-8, an
// optional byte-order mark), and the line builders the grid uses for copied rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/query/db_value.h"
#include "export/file/output_file.h"

namespace pelmar {

// Whether a column of the type, as the engine writes it, holds bytes rather than text: blob,
// binary and varbinary, bytea, bytes, image.
bool isBinaryColumnType(std::string_view dataType);

class CSVWriter {
public:
    // Records are written out once the buffer holds more than this many bytes.
    static constexpr std::size_t flushThreshold = 262144;

    // Creates (or replaces) the file, holding only the byte-order mark when asked for.
    static Result<CSVWriter> create(const std::string &path, std::string delimiter = ",", bool byteOrderMark = true);

    // A writer dropped without close() closes its file; records still buffered are not written.

    Result<void> write(std::span<const std::optional<std::string>> fields);
    // Without column types a bytes value goes as 0x and its hex. With them (one flag per column,
    // true for a binary type) the file holds one form per column that an import reads back: a
    // binary column's values always as 0x and their hex, whatever their bytes, and every other
    // column's values as their stored bytes, UTF-8 or not.
    void setBinaryColumns(std::vector<bool> binary) { m_binaryColumns = std::move(binary); }
    Result<void> writeValues(std::span<const DBValue> values);
    // Writes the buffer in one write; on failure the buffer stays as it was.
    Result<void> flush();
    Result<void> close();

    std::size_t bufferedBytes() const { return m_buffer.size(); }

    // The quoting rule of one field.
    static std::string quoted(std::string_view text, std::string_view delimiter);
    // One record: fields quoted as needed, joined by the delimiter, ended by CR LF (NULL is an
    // empty field, the empty text "").
    static std::string line(std::span<const std::optional<std::string>> fields, std::string_view delimiter = ",");
    static std::string line(std::span<const DBValue> values, std::string_view delimiter = ",");

private:
    CSVWriter(OutputFile file, std::string delimiter) : m_file(std::move(file)), m_delimiter(std::move(delimiter)) {}
    Result<void> afterRecord();

    OutputFile m_file;
    std::string m_delimiter;
    std::string m_buffer;
    std::vector<bool> m_binaryColumns;
};

} // namespace pelmar
