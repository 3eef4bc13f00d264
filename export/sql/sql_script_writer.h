// SQLScriptWriter: tables of values as one SQL script that a server of the same flavour runs
// to recreate the data: header, a preamble that opens a transaction, per table an optional DROP
// and CREATE block and multi-row INSERT statements bounded in rows and bytes, and an epilogue.
// Where DDL is not transactional (MySQL, ClickHouse) a replaced table is loaded under another
// name and renamed over the old one after its last row, so that a replay that fails keeps it.
// DROP, CREATE and INSERT name a table the same way (scriptName): where the schema is the
// database (MySQL, ClickHouse, Cassandra) without it, so that the script fills the database it
// is run in and fails, before it changes anything, where none is chosen.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/library/database_engine.h"
#include "core/query/db_object.h"
#include "core/query/db_value.h"
#include "core/sql/sql_dialect.h"
#include "export/file/output_file.h"

namespace pelmar {

class SQLScriptWriter {
public:
    static constexpr std::size_t flushThreshold = 262144;

    // `engine` picks the script's own rules where engines share a flavour (DuckDB writes the
    // PostgreSQL flavour with its own opening lines and literals); absent, the flavour's.
    static Result<SQLScriptWriter> create(const std::string &path, const SQLDialect &dialect,
                                          std::size_t rowsPerStatement = 500,
                                          std::size_t maximumStatementBytes = 1048576,
                                          std::optional<DatabaseEngine> engine = std::nullopt);

    // The header lines, the first saying what running the script does to the tables it names
    // (replaced, with `replacesTables`, or given rows), and the flavour's preamble.
    void begin(std::string_view subject, bool replacesTables = false);
    // Writes the DROP only when `createStatement` is a CREATE TABLE of this very table, whose
    // name it then writes as scriptName(); any other definition goes as it is, without a DROP.
    // `columnTypes`, when given, holds the engine's type of each column, for the literals of
    // nested values.
    Result<void> beginTable(const DBObjectRef &table, std::vector<std::string> columns,
                            const std::optional<std::string> &createStatement, bool hasAutoIncrement,
                            std::vector<std::string> columnTypes = {});
    Result<void> writeRow(std::span<const DBValue> row);
    // postgresql: one setval per column after the table's rows; nothing on other flavours.
    // `handedOut`, pairwise with `columns` where given: the last value the column's sequence
    // handed out, which the restored sequence goes on after even when its row is gone.
    void resetSequences(const DBObjectRef &table, std::span<const std::string> columns,
                        std::span<const std::optional<std::int64_t>> handedOut = {});
    Result<void> finishTable();
    Result<void> finish();

    // The dialect the script's literals are written in: the flavour's, with the string escapes
    // that the script's own preamble sets.
    const SQLDialect &dialect() const { return m_dialect; }

    static std::string literal(const DBValue &value, const SQLDialect &dialect,
                               std::optional<DatabaseEngine> engine = std::nullopt, std::string_view type = {});
    // The name every statement of the script gives the table.
    static std::string scriptName(const DBObjectRef &table, const SQLDialect &dialect);
    // The definition with its table's name written as scriptName(), or absent when it is not a
    // plain CREATE TABLE of that table.
    // With `writtenName`, that name is written instead.
    static std::optional<std::string> renamedCreate(std::string_view createStatement, const DBObjectRef &table,
                                                    const SQLDialect &dialect,
                                                    const std::optional<std::string> &writtenName = std::nullopt);
    static std::string insertStatement(const DBObjectRef &table, std::span<const std::string> columns,
                                       std::span<const DBValue> row, const SQLDialect &dialect);
    // (sequence, column) of every nextval default in a PostgreSQL definition, in order.
    static std::vector<std::pair<std::string, std::string>> identitySequences(std::string_view createStatement);
    // A table's definition cut in two: the statements before its first trigger, joined again
    // with ";", and from that trigger on the rest, statement by statement, without semicolons.
    static std::pair<std::string, std::vector<std::string>> splitTriggers(const std::string &createStatement,
                                                                          const SQLDialect &dialect);

private:
    SQLScriptWriter(OutputFile file, SQLDialect dialect, std::size_t rowsPerStatement, std::size_t maximumBytes,
                    std::optional<DatabaseEngine> engine);
    std::string tuple(std::span<const DBValue> row) const;
    void flushInsert();

    OutputFile m_file;
    SQLDialect m_dialect;
    std::optional<DatabaseEngine> m_engine;
    std::vector<std::string> m_columnTypes;
    std::size_t m_rowsPerStatement;
    std::size_t m_maximumStatementBytes;
    std::string m_buffer;
    std::optional<DBObjectRef> m_table;
    std::string m_tableName;
    std::vector<std::string> m_columns;
    std::vector<std::string> m_pendingValues;
    std::size_t m_pendingBytes = 0;
    bool m_overridingIdentity = false;
    std::vector<std::string> m_afterRows; // the table's triggers, made once its rows are in
    // The table a table loaded under another name replaces once its rows are in.
    std::optional<std::string> m_swapInto;
};

} // namespace pelmar
