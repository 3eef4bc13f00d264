// CSVImportPlan: the records of a CSV file as INSERT statements for one table, run as one
// all-or-nothing transaction; when it fails, a second transaction that is always rolled back
// runs the failing batch record by record to name the file record the server refused. The
// records are read as the statements are sent, one batch ahead at most, so a file of any size
// is imported in bounded memory.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/query/db_object.h"
#include "core/session/session_error.h"
#include "core/session/sql_session.h"
#include "core/sql/sql_dialect.h"
#include "export/csv/csv_parser.h"
#include "export/csv/text_decoder.h"

namespace pelmar {

// The record the server refused (1-based, the header counting as record 1), with its error.
struct CSVImportError {
    std::int64_t fileRow = 0;
    ErrorText underlying;

    ErrorText text() const
    {
        return {"Riga " + std::to_string(fileRow) + " del file: " + underlying.description, underlying.failureReason,
                underlying.recoverySuggestion};
    }
};

// A failed import: the record that failed when it could be named, else the server's error.
struct ImportFailure {
    std::optional<CSVImportError> row;
    ErrorText message;

    ErrorText text() const { return row ? row->text() : message; }
};

struct CSVImportPlan {
    using Records = std::vector<std::vector<std::string>>;
    // The file's records from the first, one at a time: the next, or absent after the last.
    using RecordReader = std::function<Result<std::optional<CSVRecord>>()>;
    // Opens the records again from the first (the check after a failure reads them twice).
    using RecordOpener = std::function<Result<RecordReader>()>;

    struct Batch {
        std::string statement;
        std::vector<std::int64_t> fileRows;
    };

    DBObjectRef table;
    std::vector<std::optional<std::string>> targets;
    bool firstRowIsHeader = true;
    // An unquoted empty field is NULL; a quoted one ("") stays the empty text.
    bool emptyIsNull = true;
    std::int64_t rowsPerStatement = 500;
    // Target columns whose type holds no text: an empty field there is NULL whatever the option.
    std::set<std::string> nonTextColumns{};
    // Target columns of a binary type (isBinaryColumnType): a field 0x and hex digits, as the
    // export writes them, is their bytes; a 0x field that is not is refused; any other field is
    // its text's bytes.
    std::set<std::string> binaryColumns{};

    // The records of a CSV file read in pieces of `pieceSize` bytes (CSVReader), opened anew
    // at each call.
    static RecordOpener fileRecords(std::string path, TextEncoding encoding, std::string delimiter,
                                    std::size_t pieceSize);

    // Whether a column of the type, as the engine writes it, holds text (an empty field is then an
    // empty text rather than no value): character, text, binary, enumeration and name types.
    static bool holdsText(std::string_view dataType);

    // Header fields matched to table columns by their letters and digits, case ignored.
    static std::vector<std::optional<std::string>> automaticTargets(const std::vector<std::string> &headers,
                                                                    const std::vector<std::string> &columns);

    std::int64_t dataRowCount(const Records &rows) const;
    std::int64_t statementCount(const Records &rows) const;
    // The statements for a file of `dataRows` records to send.
    std::int64_t statementCount(std::int64_t dataRows) const;
    std::vector<Batch> batches(const Records &rows, const SQLDialect &dialect,
                               std::optional<std::int64_t> rowsPerStatementOverride = std::nullopt) const;

    // `progress` is called after each statement that succeeded.
    Result<void, ImportFailure> run(const Records &rows, SQLSession &session,
                                    const StatementCheck &progress = {}) const;
    // run() over records read as the statements go: the session is handed each statement once
    // the one before it ran, in one atomic unit; a record that cannot be read rolls it back.
    Result<void, ImportFailure> run(const RecordOpener &open, SQLSession &session,
                                    const StatementCheck &progress = {}) const;

private:
    bool hasMappedColumns() const;
};

} // namespace pelmar
