// The table exporter: the page loop, the per-format writers and the foreign-key order.
#include "export/table/table_exporter.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "core/base/ascii.h"
#include "core/sql/filter_rule.h"
#include "export/csv/csv_writer.h"
#include "export/json/json_lines_writer.h"
#include "export/sql/sql_script_writer.h"
#include "export/table/table_pages.h"
#include "export/xlsx/xlsx_writer.h"

namespace pelmar {

namespace fs = std::filesystem;

// The same text serves as the file extension of CSV and JSON exports and as the value
// exportFormatFromRawValue reads back, so changing a string changes both.
std::string exportFormatRawValue(ExportFormat format)
{
    // There is no default label, so that a compiler checking enum switches can point out a format
    // added without a case; the return below is reached only by a value outside the enumerators.
    switch (format) {
    case ExportFormat::xlsx: return "xlsx";
    case ExportFormat::csv: return "csv";
    case ExportFormat::sql: return "sql";
    case ExportFormat::json: return "json";
    }
    return "csv";
}

std::optional<ExportFormat> exportFormatFromRawValue(std::string_view raw)
{
    // Compares against the text of each format in turn, so the two directions can't drift apart,
    // but a new format has to be added to this list too or its text is refused. The match is
    // exact: "csv" is found, "CSV" gives nullopt.
    for (auto format : {ExportFormat::xlsx, ExportFormat::csv, ExportFormat::sql, ExportFormat::json})
        if (exportFormatRawValue(format) == raw)
            return format;
    return std::nullopt;
}

std::string exportFormatTitle(ExportFormat format)
{
    switch (format) {
    case ExportFormat::xlsx: return "Excel (XLSX)";
    case ExportFormat::csv: return "CSV";
    case ExportFormat::sql: return "SQL (INSERT)";
    case ExportFormat::json: return "JSON";
    }
    return "CSV";
}

ExportProgress::Snapshot ExportProgress::snapshot() const
{
    // The state is copied whole under the lock, so a reader never sees the name of one table with
    // the index of another.
    std::lock_guard lock(m_mutex);
    return m_state;
}

void ExportProgress::setTableCount(std::int64_t count)
{
    std::lock_guard lock(m_mutex);
    m_state.tableCount = count;
}

void ExportProgress::beginTable(std::string name, std::int64_t index)
{
    // Name and index change under one lock. The row count is left alone, because it runs on over
    // all the tables of the export.
    std::lock_guard lock(m_mutex);
    m_state.table = std::move(name);
    m_state.tableIndex = index;
}

void ExportProgress::addRows(std::int64_t rows)
{
    // Takes the rows of one page, not a total: pages of 500 and 200 rows bring the count to 700.
    std::lock_guard lock(m_mutex);
    m_state.rows += rows;
}

// Turns a table name into a single path component: "a/b" with "csv" gives "a_b.csv". A separator
// left in place would point into another folder, and a NUL would cut the name short where it is
// passed on as a C string. Different tables can end up with the same result, which the caller has
// to sort out.
std::string exportFileName(std::string_view table, std::string_view extension)
{
    std::string name(table);
    for (char &c : name)
        if (c == '/' || c == ':' || c == '\\' || c == '\0')
            c = '_';
    return name + "." + std::string(extension);
}

// Depth-first walk that appends a table only after the tables its foreign keys refer to, so that
// rows can be inserted in the returned order. With orders referring to customers, the input
// (orders, customers) comes back as (customers, orders). Each input table appears exactly once,
// and tables without keys among them keep their relative order unless a reference pulls one
// forward.
std::vector<DBObjectRef> TableExporter::orderedByForeignKeys(const std::vector<DBObjectRef> &tables,
                                                             const std::vector<TableStructure> &structures)
{
    // Names are matched without regard to ASCII case and without the schema; emplace keeps the
    // first index when two tables share a name.
    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < tables.size(); ++i)
        byName.emplace(asciiLowercased(tables[i].name), i);
    std::vector<char> visited(tables.size(), 0), inProgress(tables.size(), 0);
    std::vector<DBObjectRef> order;
    // A std::function, because the lambda has to call itself.
    std::function<void(std::size_t)> visit = [&](std::size_t t) {
        // The inProgress test ends cycles. When A and B refer to each other, visiting A goes to B,
        // B finds A in progress and is appended first, then A: the order is B, A, and B's
        // reference to A is the one left unmet.
        if (visited[t] || inProgress[t])
            return;
        inProgress[t] = 1;
        // The structures may be fewer than the tables; a table without one counts as having no
        // keys.
        if (t < structures.size()) {
            for (const auto &key : structures[t].foreignKeys) {
                auto found = byName.find(asciiLowercased(key.referencedTable));
                // A key to a table outside the export has nothing to wait for, and a table's key
                // to itself puts no order between tables.
                if (found != byName.end() && found->second != t)
                    visit(found->second);
            }
        }
        inProgress[t] = 0;
        visited[t] = 1;
        order.push_back(tables[t]);
    };
    for (std::size_t t = 0; t < tables.size(); ++t)
        visit(t);
    return order;
}

namespace {

ExportError failure(const ErrorText &text)
{
    return {text, false};
}

// PostgreSQL: the last value each column's sequence handed out, absent where it handed out none
// or cannot be read. The read never fails a statement, so that it may run inside the user's
// transaction.
std::vector<std::optional<std::int64_t>> sequencesHandedOut(SQLSession &session, const DBObjectRef &table,
                                                            const std::vector<std::string> &columns)
{
    // One slot per column from the start, so the result stays pairwise with `columns` whichever
    // reads are skipped.
    std::vector<std::optional<std::int64_t>> values(columns.size());
    if (session.dialect().flavor != SQLFlavor::postgresql || columns.empty())
        return values;
    const SQLDialect dialect = session.dialect();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // The table name is quoted twice on purpose: pg_get_serial_sequence parses its first
        // argument as an SQL identifier, so the quoted, qualified name travels inside a string
        // literal. The second argument is taken as the plain column name, without case folding,
        // and needs only the literal.
        const std::string sequence = "pg_catalog.pg_get_serial_sequence(" +
                                     dialect.quoteLiteral(dialect.qualifiedName(table)) + ", " +
                                     dialect.quoteLiteral(columns[i]) + ")::pg_catalog.regclass";
        // The CASE asks for the privilege before it touches the sequence, since reading one
        // without it would raise an error and abort an open transaction. Either USAGE or SELECT is
        // enough. A column that owns no sequence makes s NULL and the result NULL.
        auto read = session.execute(
            "SELECT CASE WHEN s IS NOT NULL AND pg_catalog.has_sequence_privilege(s, 'USAGE, SELECT') THEN "
            "pg_catalog.pg_sequence_last_value(s)::pg_catalog.text END FROM (SELECT " +
                sequence + " AS s) q",
            2);
        if (!read || read->rows.size() != 1 || read->rows[0].empty())
            continue;
        const std::optional<std::string> text = read->rows[0][0].stringValue();
        std::int64_t value = 0;
        // A NULL has no text, and a number that doesn't fit 64 bits makes from_chars report an
        // error; both leave the slot absent.
        if (text && std::from_chars(text->data(), text->data() + text->size(), value).ec == std::errc())
            values[i] = value;
    }
    return values;
}

// The writer of the table being exported, and the file it writes until the table is done.
struct TableOutput {
    // At most one of the two writers is set, and only for CSV and JSON; for a workbook or a script
    // all three members stay empty and discard() has nothing to do.
    std::optional<CSVWriter> csv;
    std::optional<JSONLinesWriter> json;
    std::string path;

    // Drops the unfinished file of the current table. The writers are destroyed before the file is
    // removed, and a failing removal is ignored because an earlier error is already on its way to
    // the caller. Calling it again does nothing.
    void discard()
    {
        csv.reset();
        json.reset();
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        path.clear();
    }
};

// A MySQL script's rows are read in a '+00:00' session, as its preamble replays them: TIMESTAMP
// values go out as UTC text and come back as the same instants in a session of any zone. The
// session's own zone is put back when the export ends, however it ends.
class UTCSession {
public:
    // Building the object changes nothing in the session; only enter() does. The session is held
    // by reference and has to outlive it.
    explicit UTCSession(SQLSession &session) : m_session(session) {}
    ~UTCSession()
    {
        // Runs only when enter() succeeded. A destructor can't report a failure, so the result is
        // dropped.
        if (m_saved)
            (void)m_session.execute("SET time_zone = " + m_session.dialect().quoteLiteral(*m_saved), std::nullopt);
    }
    // A copy would restore the zone a second time, possibly while the other object still needs
    // UTC.
    UTCSession(const UTCSession &) = delete;
    UTCSession &operator=(const UTCSession &) = delete;

    // Reads the current zone, switches to '+00:00' and only then remembers the old one. Call it
    // once per object: a second call would read '+00:00' as the zone to go back to.
    Result<void, ErrorText> enter()
    {
        auto zone = m_session.execute("SELECT @@SESSION.time_zone", 1);
        if (!zone || zone->rows.size() != 1 || zone->rows[0].size() != 1 || !zone->rows[0][0].stringValue())
            return unexpected(ErrorText{"Impossibile leggere il fuso orario della sessione.",
                                        zone ? std::string() : errorMessage(zone.error()),
                                        {}});
        const std::string saved = *zone->rows[0][0].stringValue();
        auto set = m_session.execute("SET time_zone = '+00:00'", std::nullopt);
        if (!set)
            return unexpected(ErrorText{
                "Impossibile impostare il fuso orario +00:00 per l'esportazione.", errorMessage(set.error()), {}});
        // Set last, so that when either statement fails the destructor has nothing to undo.
        m_saved = saved;
        return {};
    }

private:
    SQLSession &m_session;
    std::optional<std::string> m_saved;
};

} // namespace

// Reads the structures, fixes the table order, opens the output, then runs the page loop table by
// table. `destination` is one file for XLSX and SQL and a folder for CSV and JSON, with one file
// per table. On failure or cancellation no summary is returned: the script or the current table's
// file is removed, while CSV and JSON files already finished stay in the folder.
Result<ExportSummary, ExportError> TableExporter::exportTables(const std::vector<DBObjectRef> &tables,
                                                               const std::string &destination,
                                                               const ExportOptions &options, ExportProgress &progress)
{
    const SQLDialect dialect = m_session.dialect();
    // A batch size of 0 or below becomes 1, so that each page asks for at least one row.
    const std::int64_t batchSize = std::max<std::int64_t>(options.batchSize, 1);

    std::vector<TableStructure> structures;
    for (const auto &table : tables) {
        auto structure = m_session.structure(table);
        // An unreadable structure becomes an empty one instead of stopping the export, which keeps
        // `structures` index for index with `tables`. Such a table simply has no known keys,
        // types, generated or auto-increment columns.
        structures.push_back(structure ? std::move(structure).value() : TableStructure{});
    }

    const bool script = options.format == ExportFormat::sql;
    std::vector<DBObjectRef> list = tables;
    // A view's definition reads the tables it selects from: in a script with structure the views
    // come after every table.
    const auto isView = [](const DBObjectRef &object) {
        return object.kind == DBObjectKind::view || object.kind == DBObjectKind::materializedView;
    };
    if (script) {
        list = orderedByForeignKeys(tables, structures);
        // The partition is stable, so the foreign-key order survives within the tables and within
        // the views. Without structure no view is recreated and the order needs no change.
        if (options.includeStructure)
            std::stable_partition(list.begin(), list.end(), [&](const DBObjectRef &object) { return !isView(object); });
        // The loop below looks up structures by position in `list`, so they have to follow the new
        // order. Every entry of `list` comes from `tables`, so the search always finds one.
        std::vector<TableStructure> reordered;
        for (const auto &table : list)
            reordered.push_back(
                structures[std::size_t(std::find(tables.begin(), tables.end(), table) - tables.begin())]);
        structures = std::move(reordered);
    }
    progress.setTableCount(std::int64_t(list.size()));

    // Declared at function level so that the zone holds for all the reads and is put back on every
    // return. It stays idle unless the script is for MySQL. A failure to enter returns before any
    // output is opened, so there is nothing to clean up.
    UTCSession utc(m_session);
    if (script && dialect.flavor == SQLFlavor::mysql)
        if (auto entered = utc.enter(); !entered)
            return unexpected(failure(entered.error()));

    ExportSummary summary;
    // Which of these two is filled decides the path taken further down: the script, the workbook,
    // or, with both empty, a CSV or JSON file per table.
    std::optional<SQLScriptWriter> scriptWriter;
    std::optional<XLSXWriter> workbook;
    if (options.format == ExportFormat::xlsx) {
        auto writer = XLSXWriter::create(destination);
        if (!writer)
            return unexpected(failure(writer.error().text()));
        workbook.emplace(std::move(writer).value());
        summary.files.push_back(destination);
    } else if (script) {
        auto writer = SQLScriptWriter::create(destination, dialect, 500, 1048576, m_session.engine());
        if (!writer)
            return unexpected(failure(writer.error().text()));
        scriptWriter.emplace(std::move(writer).value());
        // With structure included the header announces that tables are replaced, otherwise that
        // they are given rows.
        scriptWriter->begin(m_session.currentDatabase(), options.includeStructure);
        summary.files.push_back(destination);
    } else {
        std::error_code folderError;
        // A folder that already exists is no error here.
        fs::create_directories(destination, folderError);
        if (folderError)
            return unexpected(
                failure({"Impossibile creare la cartella " + destination + ".", folderError.message(), {}}));
    }

    std::set<std::string> usedNames;
    TableOutput output;
    // The way out for every failure from here on, because it cleans up before it returns the
    // error. The workbook needs no removal, as nothing of it is at the destination before
    // finish().
    auto fail = [&](ExportError error) -> Result<ExportSummary, ExportError> {
        output.discard();
        // A script that stops part way would replay as a shorter copy: it goes too.
        if (scriptWriter) {
            // The writer is destroyed before its file is removed.
            scriptWriter.reset();
            std::error_code ignored;
            fs::remove(destination, ignored);
        }
        return unexpected(std::move(error));
    };

    for (std::size_t index = 0; index < list.size(); ++index) {
        if (progress.isCancelled())
            return fail(ExportError::cancellation());
        const DBObjectRef &table = list[index];
        progress.beginTable(table.name, std::int64_t(index) + 1);
        const TableStructure &structure = structures[index];
        output = TableOutput{};
        // Tells the first page, which opens the table's output, from the later ones, which only
        // add rows.
        bool started = false;
        std::vector<std::string> autoIncrement;
        for (const auto &column : structure.columns)
            if (column.isAutoIncrement)
                autoIncrement.push_back(column.name);

        // Read before the rows: a failing catalogue query inside the read's transaction would
        // end it.
        std::optional<std::string> definition;
        if (script && options.includeStructure) {
            auto text = m_session.definition(table);
            if (text)
                definition = std::move(text).value();
            // A view is made again by its definition alone: its rows are the tables' rows, and
            // inserted through it they would land in those tables a second time.
            if (isView(table)) {
                // For a view the definition is all there is to write, so a missing or empty one
                // ends the export. The error detail is filled only when the read itself failed.
                if (!definition || definition->empty())
                    return fail(failure({"Impossibile leggere la definizione della vista " + table.displayName() + ".",
                                         text ? std::string() : errorMessage(text.error()),
                                         {}}));
                // No columns and no rows: the view is just its definition, between the same
                // beginTable and finishTable calls a table gets.
                if (auto begun = scriptWriter->beginTable(table, {}, definition, false); !begun)
                    return fail(failure(begun.error().text()));
                if (auto ended = scriptWriter->finishTable(); !ended)
                    return fail(failure(ended.error().text()));
                ++summary.tables;
                continue;
            }
        }
        // A script leaves out generated columns: the server computes them again and refuses
        // values written for them.
        std::vector<std::size_t> written;
        // `written` holds positions in the page's rows; names and types run parallel to it. All
        // are filled on the first page and reused for the rest. With columns id, price and a
        // generated total, `written` is {0, 1} and the row (7, 10, 20) goes out as (7, 10).
        std::vector<std::string> writtenNames;
        std::vector<std::string> writtenTypes;
        std::vector<DBValue> writtenRow;
        // Receives the pages of one table in turn and keeps its state in the captured variables
        // around it. It returns its errors without cleaning up, which is left to the fail() call
        // after the read.
        auto handlePage = [&](const TablePage &page) -> Result<void, ExportError> {
            const std::vector<std::string> &columnNames = page.columns;
            if (!started && script) {
                for (std::size_t c = 0; c < columnNames.size(); ++c) {
                    const auto column =
                        std::find_if(structure.columns.begin(), structure.columns.end(),
                                     [&](const ColumnInfo &info) { return info.name == columnNames[c]; });
                    // A column the structure doesn't know is kept, with an empty type, since
                    // nothing says that it is generated. An unreadable structure therefore leaves
                    // no column out.
                    if (column == structure.columns.end() || !column->attributes.isGenerated()) {
                        written.push_back(c);
                        writtenNames.push_back(columnNames[c]);
                        writtenTypes.push_back(column == structure.columns.end() ? std::string() : column->dataType);
                    }
                }
            }
            if (!started && workbook) {
                started = true;
                if (auto begun = workbook->beginSheet(table.name, columnNames); !begun)
                    return unexpected(failure(begun.error().text()));
            }
            if (!started && script) {
                // Setting `started` here, as in the workbook branch, keeps the block below for CSV
                // and JSON alone.
                started = true;
                if (auto begun =
                        scriptWriter->beginTable(table, writtenNames, definition, !autoIncrement.empty(), writtenTypes);
                    !begun)
                    return unexpected(failure(begun.error().text()));
            }
            if (!started) {
                started = true;
                // Two tables of the same name (in two schemas) get told apart by a number.
                std::string extension = exportFormatRawValue(options.format);
                std::string name = exportFileName(table.name, extension);
                // Compares finished file names, after the replacement of characters, so "a/b" and
                // "a:b" are told apart too: a_b.csv and a_b-2.csv. A third table called orders
                // gets orders-3.csv.
                for (int n = 2; usedNames.count(name); ++n)
                    name = exportFileName(table.name + "-" + std::to_string(n), extension);
                usedNames.insert(name);
                // Set before the writer is created, so that discard() also removes what a failed
                // creation may have left.
                output.path = (fs::path(destination) / name).string();
                if (options.format == ExportFormat::csv) {
                    auto writer = CSVWriter::create(output.path, options.csvDelimiter, options.csvByteOrderMark);
                    if (!writer)
                        return unexpected(failure(writer.error().text()));
                    output.csv.emplace(std::move(writer).value());
                    // With the table's types each column gets one form of its bytes.
                    if (!structure.columns.empty()) {
                        // One flag per column of the page, in the page's order; a column the
                        // structure doesn't know counts as not binary.
                        std::vector<bool> binary;
                        for (const auto &name : columnNames) {
                            const auto column = std::find_if(structure.columns.begin(), structure.columns.end(),
                                                             [&](const ColumnInfo &info) { return info.name == name; });
                            binary.push_back(column != structure.columns.end() && isBinaryColumnType(column->dataType));
                        }
                        output.csv->setBinaryColumns(std::move(binary));
                    }
                    std::vector<std::optional<std::string>> header(columnNames.begin(), columnNames.end());
                    if (auto written = output.csv->write(header); !written)
                        return unexpected(failure(written.error().text()));
                } else {
                    auto writer = JSONLinesWriter::create(output.path, columnNames);
                    if (!writer)
                        return unexpected(failure(writer.error().text()));
                    output.json.emplace(std::move(writer).value());
                }
            }
            for (const auto &row : page.rows) {
                // The sizes differ when a generated column was left out; otherwise the page's row
                // is passed on without a copy. A position beyond the end of a short row is written
                // as NULL, so that the values still match the column list.
                if (scriptWriter && written.size() != row.size()) {
                    writtenRow.clear();
                    for (std::size_t c : written)
                        writtenRow.push_back(c < row.size() ? row[c] : DBValue::null());
                }
                // The span may point into writtenRow, which the next row overwrites, so it is good
                // for this row only.
                const std::span<const DBValue> kept =
                    scriptWriter && written.size() != row.size() ? std::span<const DBValue>(writtenRow) : row;
                // Workbook and script are tested first because they serve the whole export;
                // without them the first page has opened either the CSV or the JSON writer.
                auto done = workbook       ? workbook->writeRow(row)
                            : scriptWriter ? scriptWriter->writeRow(kept)
                            : output.csv   ? output.csv->writeValues(row)
                                           : output.json->write(row);
                if (!done)
                    return unexpected(failure(done.error().text()));
            }
            // Counted once the whole page is written, so a page that fails half way adds nothing
            // to the progress.
            summary.rows += std::int64_t(page.rows.size());
            progress.addRows(std::int64_t(page.rows.size()));
            return {};
        };
        auto read = forEachTablePage(m_session, table, structure, batchSize, progress, handlePage);
        if (!read)
            return fail(std::move(read).error());
        if (read->changedWhileRead)
            summary.changedWhileRead.push_back(table.displayName());

        if (scriptWriter) {
            // The sequences are reset after the last row and before finishTable() closes the
            // table. On other flavours the values are all absent and resetSequences writes
            // nothing.
            scriptWriter->resetSequences(table, autoIncrement, sequencesHandedOut(m_session, table, autoIncrement));
            if (auto ended = scriptWriter->finishTable(); !ended)
                return fail(failure(ended.error().text()));
        } else if (!workbook) {
            // Relies on handlePage having run at least once, also for a table without rows, since
            // that is where the writer is opened.
            auto closed = output.csv ? output.csv->close() : output.json->finish();
            if (!closed)
                return fail(failure(closed.error().text()));
            summary.files.push_back(output.path);
            // The finished file is no longer discard()'s to remove. Without this, a cancellation
            // noticed at the top of the next round, before `output` is replaced, would delete it.
            output.path.clear();
        }
        ++summary.tables;
    }
    if (workbook) {
        // The workbook reaches its destination only when it is finished.
        if (auto finished = workbook->finish(); !finished)
            return fail(failure(finished.error().text()));
        summary.truncatedCells = workbook->truncatedCells();
    }
    if (scriptWriter) {
        // A script whose epilogue can't be written is removed like one that stopped earlier.
        if (auto finished = scriptWriter->finish(); !finished)
            return fail(failure(finished.error().text()));
    }
    return summary;
}

} // namespace pelmar
