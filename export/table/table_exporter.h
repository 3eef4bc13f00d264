// TableExporter: copies the rows of chosen tables of one SQL session into files (one CSV or JSON
// file per table, or one SQL script or workbook), reading every table in pages that never overlap
// (table_pages.h) so that at most one page is held, with progress and cancel shared with the screen.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/query/db_object.h"
#include "core/query/table_structure.h"
#include "core/session/sql_session.h"

namespace pelmar {

enum class ExportFormat { xlsx, csv, sql, json };

std::string exportFormatRawValue(ExportFormat format);
std::optional<ExportFormat> exportFormatFromRawValue(std::string_view raw);
std::string exportFormatTitle(ExportFormat format);

struct ExportOptions {
    ExportFormat format = ExportFormat::csv;
    bool includeStructure = false;
    std::string csvDelimiter = ",";
    bool csvByteOrderMark = false;
    std::int64_t batchSize = 2000;
};

// Written by the run, read by the screen; the cancel flag only ever goes from false to true.
class ExportProgress {
public:
    struct Snapshot {
        std::string table;
        std::int64_t tableIndex = 0;
        std::int64_t tableCount = 0;
        std::int64_t rows = 0;
        bool operator==(const Snapshot &) const = default;
    };

    Snapshot snapshot() const;
    bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }
    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }

    void setTableCount(std::int64_t count);
    void beginTable(std::string name, std::int64_t index);
    void addRows(std::int64_t rows);

private:
    mutable std::mutex m_mutex;
    Snapshot m_state;
    std::atomic<bool> m_cancelled{false};
};

struct ExportSummary {
    std::int64_t tables = 0;
    std::int64_t rows = 0;
    std::vector<std::string> files;
    std::int64_t truncatedCells = 0;
    // Relations others wrote to while they were exported (their rows are those met along the way).
    std::vector<std::string> changedWhileRead;
};

// A failed run's error, or the run's cancellation (which screens treat as a return to the form).
struct ExportError {
    ErrorText message;
    bool cancelled = false;

    static ExportError cancellation() { return {{"Esportazione interrotta.", {}, {}}, true}; }
    ErrorText text() const { return message; }
};

// The name of a per-table file: slashes, colons, backslashes and NUL become "_".
std::string exportFileName(std::string_view table, std::string_view extension);

class TableExporter {
public:
    explicit TableExporter(SQLSession &session) : m_session(session) {}

    // `destination` is a folder for csv and json, the file for sql and xlsx. A failed or cancelled
    // run removes the file it was writing (the whole script); files of finished tables stay.
    Result<ExportSummary, ExportError> exportTables(const std::vector<DBObjectRef> &tables,
                                                    const std::string &destination, const ExportOptions &options,
                                                    ExportProgress &progress);

    // Each table after the exported tables it references (cycles broken where the walk meets them).
    static std::vector<DBObjectRef> orderedByForeignKeys(const std::vector<DBObjectRef> &tables,
                                                         const std::vector<TableStructure> &structures);

private:
    SQLSession &m_session;
};

} // namespace pelmar
