// The SQL script writer: layout, literals, batching of INSERT statements and buffering.
#include "export/sql/sql_script_writer.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/base/ascii.h"
#include "core/base/hex.h"
#include "core/base/unicode.h"
#include "core/query/non_finite.h"
#include "core/sqltext/sql_splitter.h"
#include "export/sql/duckdb_literal.h"

namespace pelmar {

namespace {

// The preamble sets how the replaying server reads string literals: PostgreSQL's
// standard_conforming_strings on (backslashes plain), MySQL's SQL_MODE without
// NO_BACKSLASH_ESCAPES (backslashes escape). Literals must be written for that reading, not
// for the source server's settings, or a backslash in the data changes on replay.
SQLDialect scriptDialect(SQLDialect dialect)
{
    if (dialect.flavor == SQLFlavor::postgresql)
        dialect.backslashEscapes = false;
    if (dialect.flavor == SQLFlavor::mysql)
        dialect.backslashEscapes = true;
    return dialect;
}

// The script's opening lines: each engine's own where it shares a flavour with others.
std::vector<std::string_view> preamble(SQLFlavor flavor, std::optional<DatabaseEngine> engine)
{
    if (engine == DatabaseEngine::duckdb)
        return {"BEGIN TRANSACTION;"};
    switch (flavor) {
    case SQLFlavor::postgresql:
        return {"SET client_encoding = 'UTF8';", "SET standard_conforming_strings = on;", "BEGIN;"};
    case SQLFlavor::mysql:
        return {"SET NAMES utf8mb4;", "SET @PELMAR_FOREIGN_KEY_CHECKS = @@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS = 0;",
                "SET @PELMAR_SQL_MODE = @@SQL_MODE, SQL_MODE = 'NO_AUTO_VALUE_ON_ZERO';",
                // TIMESTAMP values are written as UTC text.
                "SET @PELMAR_TIME_ZONE = @@TIME_ZONE, TIME_ZONE = '+00:00';", "START TRANSACTION;"};
    case SQLFlavor::sqlite: return {"PRAGMA foreign_keys = OFF;", "BEGIN TRANSACTION;"};
    case SQLFlavor::sqlserver: return {"BEGIN TRANSACTION;"};
    default: return {};
    }
}

std::vector<std::string_view> epilogue(SQLFlavor flavor, std::optional<DatabaseEngine> engine)
{
    if (engine == DatabaseEngine::duckdb)
        return {"COMMIT;"};
    switch (flavor) {
    case SQLFlavor::postgresql: return {"COMMIT;"};
    case SQLFlavor::mysql:
        return {"COMMIT;", "SET FOREIGN_KEY_CHECKS = @PELMAR_FOREIGN_KEY_CHECKS;", "SET SQL_MODE = @PELMAR_SQL_MODE;",
                "SET TIME_ZONE = @PELMAR_TIME_ZONE;"};
    case SQLFlavor::sqlite: return {"COMMIT;", "PRAGMA foreign_keys = ON;"};
    case SQLFlavor::sqlserver: return {"COMMIT TRANSACTION;"};
    default: return {};
    }
}

std::string isoNow()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string quotedColumns(std::span<const std::string> columns, const SQLDialect &dialect)
{
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i)
            out += ", ";
        out += dialect.quoteIdentifier(columns[i]);
    }
    return out;
}

std::string tuple(std::span<const DBValue> row, const SQLDialect &dialect)
{
    std::string out = "(";
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i)
            out += ", ";
        out += SQLScriptWriter::literal(row[i], dialect);
    }
    out += ")";
    return out;
}

// DuckDB reads '\xHH' escapes in a string cast to BLOB, byte by byte.
std::string duckdbBlobLiteral(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "'";
    out.reserve(bytes.size() * 4 + 9);
    for (std::uint8_t byte : bytes) {
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out + "'::BLOB";
}

// The flavours whose schema is the database the script is run in.
bool schemaIsDatabase(SQLFlavor flavor)
{
    return flavor == SQLFlavor::mysql || flavor == SQLFlavor::clickhouse || flavor == SQLFlavor::cql;
}

bool isNameByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) || c == '_' ||
           c == '$' || u >= 0x80;
}

// One name at `at`: bare, or quoted with `...`, "..." or [...] (the closing mark doubled inside,
// or after a backslash on clickhouse); the name unquoted, `at` past it.
std::optional<std::string> readName(std::string_view text, std::size_t &at, SQLFlavor flavor)
{
    if (at >= text.size())
        return std::nullopt;
    const char open = text[at];
    if (open == '`' || open == '"' || open == '[') {
        const char close = open == '[' ? ']' : open;
        std::string name;
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (flavor == SQLFlavor::clickhouse && text[i] == '\\' && open != '[' && i + 1 < text.size()) {
                name += text[++i];
                continue;
            }
            if (text[i] != close) {
                name += text[i];
                continue;
            }
            if (i + 1 < text.size() && text[i + 1] == close) {
                name += close;
                ++i;
                continue;
            }
            at = i + 1;
            return name;
        }
        return std::nullopt;
    }
    std::size_t end = at;
    while (end < text.size() && isNameByte(text[end]))
        ++end;
    if (end == at)
        return std::nullopt;
    std::string name(text.substr(at, end - at));
    at = end;
    return name;
}

std::size_t skipBlanks(std::string_view text, std::size_t at)
{
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}

// The next word at `at` when it is `word` (any letter case), `at` past it.
bool takeWord(std::string_view text, std::size_t &at, std::string_view word)
{
    const std::size_t from = skipBlanks(text, at);
    std::size_t end = from;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])))
        ++end;
    if (asciiLowercased(text.substr(from, end - from)) != word)
        return false;
    at = end;
    return true;
}

// " AS integer" or " AS smallint" for the sequence of a serial column of that type, as the
// server made it; empty for bigint, the type a sequence takes by itself.
std::string sequenceType(const std::string &createStatement, const std::string &quotedColumn)
{
    const std::string head = "    " + quotedColumn + " ";
    const std::size_t at = createStatement.find(head);
    if (at == std::string::npos)
        return {};
    const std::string_view rest = std::string_view(createStatement).substr(at + head.size());
    for (std::string_view type : {"integer ", "smallint "})
        if (rest.starts_with(type))
            return " AS " + std::string(type.substr(0, type.size() - 1));
    return {};
}

// Whether a statement of a table's definition makes one of its triggers.
bool makesTrigger(const std::string &statement)
{
    static const std::regex pattern(
        R"re(^CREATE\s+(OR\s+REPLACE\s+)?(CONSTRAINT\s+)?(DEFINER\s*=\s*\S+\s+)?TRIGGER\s)re", std::regex::icase);
    return std::regex_search(statement.substr(0, 400), pattern);
}

// The engines whose DDL commits by itself, so that a script failing in its INSERTs could not undo
// a DROP before them: their tables are loaded under another name and swapped in by rename only
// once every row is in. MySQL's foreign key names are unique in a database, so that a table
// that has any takes the plain DROP and CREATE there.
bool swapsInLoadedTables(const SQLDialect &dialect, std::string_view createStatement)
{
    if (dialect.flavor == SQLFlavor::clickhouse)
        return true;
    if (dialect.flavor != SQLFlavor::mysql)
        return false;
    return asciiLowercased(createStatement).find("foreign key") == std::string::npos;
}

// The name a table is loaded under: its own with a suffix, cut to MySQL's 64 characters.
std::string loadingName(const std::string &name)
{
    constexpr std::string_view suffix = "__pelmar_carico";
    constexpr std::size_t limit = 64 - suffix.size();
    std::size_t characters = 0, at = 0;
    while (at < name.size() && characters < limit) {
        ++at;
        while (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80)
            ++at;
        ++characters;
    }
    return name.substr(0, at) + std::string(suffix);
}

// ClickHouse's literal of an array (or of a tuple, which its JSON output prints as one) that came
// as JSON text: ClickHouse casts no string to an array. Absent for what has no such literal (an
// object, text that is no JSON).
std::optional<std::string> clickHouseArrayLiteral(std::string_view json, const SQLDialect &dialect)
{
    const auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return std::nullopt;
    std::function<std::optional<std::string>(const nlohmann::ordered_json &, int)> render =
        [&](const nlohmann::ordered_json &value, int depth) -> std::optional<std::string> {
        if (depth > 64)
            return std::nullopt;
        if (value.is_null())
            return "NULL";
        if (value.is_boolean())
            return value.get<bool>() ? "1" : "0";
        if (value.is_string())
            return dialect.quoteLiteral(value.get<std::string>());
        if (value.is_number())
            return value.dump();
        if (!value.is_array())
            return std::nullopt;
        std::string out = "[";
        for (const auto &item : value) {
            auto text = render(item, depth + 1);
            if (!text)
                return std::nullopt;
            out += (out.size() > 1 ? ", " : "") + *text;
        }
        return out + "]";
    };
    return render(parsed, 0);
}

// A non-finite number in the replaying engine's own spelling: ClickHouse and CQL read bare words
// and refuse a string for a float; SQLite has no word for infinity (a number too large for a
// double reads back as one) and keeps no NaN; PostgreSQL and DuckDB cast the quoted word.
std::string nonFiniteLiteral(std::string_view spelled, const SQLDialect &dialect)
{
    const bool nan = spelled == notANumberText, negative = spelled == negativeInfinityText;
    switch (dialect.flavor) {
    case SQLFlavor::clickhouse: return nan ? "nan" : negative ? "-inf" : "inf";
    case SQLFlavor::cql: return std::string(spelled);
    case SQLFlavor::sqlite: return nan ? "NULL" : negative ? "-9e999" : "9e999";
    default: return dialect.quoteLiteral(spelled);
    }
}

} // namespace

std::string SQLScriptWriter::scriptName(const DBObjectRef &table, const SQLDialect &dialect)
{
    if (schemaIsDatabase(dialect.flavor))
        return dialect.quoteIdentifier(table.name);
    return dialect.qualifiedName(table);
}

std::optional<std::string> SQLScriptWriter::renamedCreate(std::string_view createStatement, const DBObjectRef &table,
                                                          const SQLDialect &dialect,
                                                          const std::optional<std::string> &writtenName)
{
    std::size_t at = 0;
    if (!takeWord(createStatement, at, "create") || !takeWord(createStatement, at, "table"))
        return std::nullopt;
    std::size_t afterIf = at;
    if (takeWord(createStatement, afterIf, "if") && takeWord(createStatement, afterIf, "not") &&
        takeWord(createStatement, afterIf, "exists"))
        at = afterIf;
    at = skipBlanks(createStatement, at);
    const std::size_t nameBegin = at;
    std::vector<std::string> parts;
    for (;;) {
        auto part = readName(createStatement, at, dialect.flavor);
        if (!part)
            return std::nullopt;
        parts.push_back(std::move(*part));
        if (at >= createStatement.size() || createStatement[at] != '.')
            break;
        ++at;
    }
    // SQLite compares names without regard to ASCII letter case; the others as written.
    const bool folded = dialect.flavor == SQLFlavor::sqlite;
    const auto same = [&](const std::string &left, const std::string &right) {
        return folded ? asciiEqualsIgnoringCase(left, right) : left == right;
    };
    if (parts.size() > 2 || !same(parts.back(), table.name))
        return std::nullopt;
    if (parts.size() == 2) {
        const bool mainOfSQLite =
            folded && asciiEqualsIgnoringCase(parts.front(), "main") &&
            (!table.schema || table.schema->empty() || asciiEqualsIgnoringCase(*table.schema, "main"));
        if (!mainOfSQLite && (!table.schema || !same(parts.front(), *table.schema)))
            return std::nullopt;
    }
    return std::string(createStatement.substr(0, nameBegin)) + writtenName.value_or(scriptName(table, dialect)) +
           std::string(createStatement.substr(at));
}

std::pair<std::string, std::vector<std::string>> SQLScriptWriter::splitTriggers(const std::string &createStatement,
                                                                                const SQLDialect &dialect)
{
    const SQLSplitter splitter{dialect.flavor, dialect.textRules()};
    const auto statements = splitter.split(toUTF16(createStatement));
    std::string before;
    std::vector<std::string> after;
    for (const auto &statement : statements) {
        std::string text = toUTF8(statement.text);
        if (text.empty())
            continue;
        // From the first trigger on, everything waits for the rows: the triggers, and what the
        // definition says after them (which of them are off, the grants).
        if (!after.empty() || makesTrigger(text))
            after.push_back(std::move(text));
        else
            before += (before.empty() ? "" : ";\n\n") + text;
    }
    if (!before.empty())
        before += ';';
    return {std::move(before), std::move(after)};
}

SQLScriptWriter::SQLScriptWriter(OutputFile file, SQLDialect dialect, std::size_t rowsPerStatement,
                                 std::size_t maximumBytes, std::optional<DatabaseEngine> engine)
    : m_file(std::move(file)), m_dialect(scriptDialect(std::move(dialect))), m_engine(engine),
      m_rowsPerStatement(std::max<std::size_t>(rowsPerStatement, 1)), m_maximumStatementBytes(maximumBytes)
{
}

Result<SQLScriptWriter> SQLScriptWriter::create(const std::string &path, const SQLDialect &dialect,
                                                std::size_t rowsPerStatement, std::size_t maximumStatementBytes,
                                                std::optional<DatabaseEngine> engine)
{
    auto file = OutputFile::create(path);
    if (!file)
        return unexpected(file.error());
    return SQLScriptWriter(std::move(*file), dialect, rowsPerStatement, maximumStatementBytes, engine);
}

std::string SQLScriptWriter::tuple(std::span<const DBValue> row) const
{
    if (m_engine != DatabaseEngine::duckdb)
        return pelmar::tuple(row, m_dialect);
    std::string out = "(";
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i)
            out += ", ";
        out += literal(row[i], m_dialect, m_engine,
                       i < m_columnTypes.size() ? std::string_view(m_columnTypes[i]) : std::string_view());
    }
    out += ")";
    return out;
}

std::string SQLScriptWriter::literal(const DBValue &value, const SQLDialect &dialect,
                                     std::optional<DatabaseEngine> engine, std::string_view type)
{
    if (engine == DatabaseEngine::duckdb) {
        if (value.kind() == DBValueKind::bytes)
            return duckdbBlobLiteral(value.bytesValue());
        // Lists, structs and maps come as their JSON text: DuckDB casts no JSON text to them.
        if (value.kind() == DBValueKind::json && !asciiEqualsIgnoringCase(type, "JSON"))
            if (auto nested = duckdbNestedLiteral(value.payload(), type))
                return *nested;
    }
    if (dialect.flavor == SQLFlavor::clickhouse && value.kind() == DBValueKind::json)
        if (auto array = clickHouseArrayLiteral(value.payload(), dialect))
            return *array;
    switch (value.kind()) {
    case DBValueKind::null: return "NULL";
    case DBValueKind::boolean:
        if (dialect.flavor == SQLFlavor::postgresql)
            return value.boolValue() ? "TRUE" : "FALSE";
        return value.boolValue() ? "1" : "0";
    case DBValueKind::bytes:
        if (dialect.flavor == SQLFlavor::postgresql)
            return "'\\x" + hexString(value.bytesValue()) + "'";
        // ClickHouse before 20 reads no X'..' literal; its escapes fit String and FixedString.
        if (dialect.flavor == SQLFlavor::clickhouse)
            return dialect.bytesLiteral(value.bytesValue());
        return "X'" + hexString(value.bytesValue()) + "'";
    case DBValueKind::number:
        if (isDecimalNumber(value.payload())) {
            // A bare -0 reads as the integer or decimal 0 on PostgreSQL, MySQL and DuckDB: the
            // quoted text casts to a float's negative zero (and to 0 elsewhere).
            const std::string_view digits = value.payload();
            const bool negativeZero =
                digits.starts_with('-') && digits.find_first_not_of("0.", 1) >= digits.find_first_of("eE");
            if (negativeZero && dialect.flavor != SQLFlavor::clickhouse && dialect.flavor != SQLFlavor::cql &&
                dialect.flavor != SQLFlavor::sqlite)
                return dialect.quoteLiteral(digits);
            return std::string(digits);
        }
        if (auto spelled = nonFiniteSpelling(value.payload()))
            return nonFiniteLiteral(*spelled, dialect);
        break;
    default: break;
    }
    return dialect.quoteLiteral(value.payload());
}

std::string SQLScriptWriter::insertStatement(const DBObjectRef &table, std::span<const std::string> columns,
                                             std::span<const DBValue> row, const SQLDialect &dialect)
{
    return "INSERT INTO " + scriptName(table, dialect) + " (" + quotedColumns(columns, dialect) + ") VALUES " +
           pelmar::tuple(row, dialect) + ";";
}

std::vector<std::pair<std::string, std::string>> SQLScriptWriter::identitySequences(std::string_view createStatement)
{
    // Line by line, so that the name and its nextval default are on one line.
    static const std::regex pattern(
        R"re(^\s*("(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)\s.*?nextval\('((?:[^']|'')+)'(?:::regclass)?\))re");
    std::vector<std::pair<std::string, std::string>> sequences;
    std::size_t start = 0;
    while (start <= createStatement.size()) {
        std::size_t end = createStatement.find('\n', start);
        std::string line(
            createStatement.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        std::smatch match;
        if (std::regex_search(line, match, pattern)) {
            std::string sequence = match[2].str();
            for (std::size_t at = sequence.find("''"); at != std::string::npos; at = sequence.find("''", at + 1))
                sequence.erase(at, 1);
            sequences.emplace_back(std::move(sequence), match[1].str());
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return sequences;
}

void SQLScriptWriter::begin(std::string_view subject, bool replacesTables)
{
    const char *where = schemaIsDatabase(m_dialect.flavor) ? " nel database in uso" : "";
    if (replacesTables)
        m_buffer += std::string("-- Attenzione: eseguito, questo script elimina e ricrea le tabelle che nomina") +
                    where + ", con le loro righe.\n";
    else
        m_buffer += std::string("-- Eseguito, questo script aggiunge righe alle tabelle che nomina") + where + ".\n";
    m_buffer += "-- Pelmar: esportazione di ";
    m_buffer += subject;
    m_buffer += "\n-- " + isoNow() + "\n\n";
    auto lines = preamble(m_dialect.flavor, m_engine);
    for (auto line : lines) {
        m_buffer += line;
        m_buffer += '\n';
    }
    if (!lines.empty())
        m_buffer += '\n';
}

Result<void> SQLScriptWriter::beginTable(const DBObjectRef &table, std::vector<std::string> columns,
                                         const std::optional<std::string> &createStatement, bool hasAutoIncrement,
                                         std::vector<std::string> columnTypes)
{
    if (auto ended = finishTable(); !ended)
        return ended;
    m_columnTypes = std::move(columnTypes);
    m_table = table;
    m_tableName = scriptName(table, m_dialect);
    m_columns = std::move(columns);
    // PostgreSQL's own sequences and identity: DuckDB shares its flavour, not these.
    const bool postgres = m_dialect.flavor == SQLFlavor::postgresql && m_engine != DatabaseEngine::duckdb;
    m_overridingIdentity = hasAutoIncrement && postgres;
    m_buffer += "-- " + table.displayName() + "\n";
    if (!createStatement || createStatement->empty())
        return {};
    const std::string &qualified = m_tableName;
    const std::optional<std::string> create = renamedCreate(*createStatement, table, m_dialect);
    if (!create) {
        // A DROP that this definition could not follow would leave the table gone.
        m_buffer += *createStatement;
        if (createStatement->back() != ';')
            m_buffer += ';';
        m_buffer += "\n\n";
        return {};
    }
    std::optional<std::string> loaded = create;
    if (swapsInLoadedTables(m_dialect, *create)) {
        DBObjectRef loading = table;
        loading.name = loadingName(table.name);
        m_swapInto = qualified;
        m_tableName = scriptName(loading, m_dialect);
        loaded = renamedCreate(*createStatement, table, m_dialect, m_tableName);
        // What a replay cut short left behind goes first.
        m_buffer += "DROP TABLE IF EXISTS " + m_tableName + ";\n";
    } else {
        m_buffer += "DROP TABLE IF EXISTS " + qualified + ";\n";
    }
    std::vector<std::pair<std::string, std::string>> sequences;
    if (postgres)
        sequences = identitySequences(*createStatement);
    for (const auto &sequence : sequences)
        m_buffer +=
            "CREATE SEQUENCE IF NOT EXISTS " + sequence.first + sequenceType(*createStatement, sequence.second) + ";\n";
    // The table's triggers are made after its rows, so that loading the rows fires none of them.
    auto [definition, afterRows] = splitTriggers(*loaded, m_dialect);
    m_afterRows = std::move(afterRows);
    m_buffer += definition;
    m_buffer += '\n';
    for (const auto &[sequence, column] : sequences)
        m_buffer += "ALTER SEQUENCE " + sequence + " OWNED BY " + qualified + "." + column + ";\n";
    m_buffer += '\n';
    return {};
}

Result<void> SQLScriptWriter::writeRow(std::span<const DBValue> row)
{
    std::string values = tuple(row);
    if (!m_pendingValues.empty() &&
        (m_pendingValues.size() >= m_rowsPerStatement || m_pendingBytes + values.size() > m_maximumStatementBytes))
        flushInsert();
    m_pendingBytes += values.size() + 3;
    m_pendingValues.push_back(std::move(values));
    if (m_buffer.size() > flushThreshold)
        return flushBuffer(m_file, m_buffer);
    return {};
}

void SQLScriptWriter::flushInsert()
{
    if (!m_table || m_pendingValues.empty())
        return;
    m_buffer += "INSERT INTO " + m_tableName + " (" + quotedColumns(m_columns, m_dialect) + ")";
    if (m_overridingIdentity)
        m_buffer += " OVERRIDING SYSTEM VALUE";
    // clickhouse-client takes an INSERT's values up to the end of its line.
    const bool oneLine = m_dialect.flavor == SQLFlavor::clickhouse;
    m_buffer += oneLine ? " VALUES " : " VALUES\n";
    for (std::size_t i = 0; i < m_pendingValues.size(); ++i) {
        if (i)
            m_buffer += oneLine ? ", " : ",\n";
        m_buffer += m_pendingValues[i];
    }
    m_buffer += ";\n";
    m_pendingValues.clear();
    m_pendingBytes = 0;
}

void SQLScriptWriter::resetSequences(const DBObjectRef &table, std::span<const std::string> columns,
                                     std::span<const std::optional<std::int64_t>> handedOut)
{
    if (m_dialect.flavor != SQLFlavor::postgresql || m_engine == DatabaseEngine::duckdb)
        return;
    flushInsert();
    const std::string qualified = scriptName(table, m_dialect);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string &column = columns[i];
        std::string next = "coalesce(max(" + m_dialect.quoteIdentifier(column) + "), 0) + 1";
        if (i < handedOut.size() && handedOut[i] && *handedOut[i] < std::numeric_limits<std::int64_t>::max())
            next = "greatest(" + next + ", " + std::to_string(*handedOut[i] + 1) + ")";
        m_buffer += "SELECT setval(pg_get_serial_sequence(" + m_dialect.quoteLiteral(qualified) + ", " +
                    m_dialect.quoteLiteral(column) + "), " + next + ", false) FROM " + qualified + ";\n";
    }
}

Result<void> SQLScriptWriter::finishTable()
{
    flushInsert();
    if (m_swapInto) {
        m_buffer += "DROP TABLE IF EXISTS " + *m_swapInto + ";\n";
        m_buffer += "RENAME TABLE " + m_tableName + " TO " + *m_swapInto + ";\n";
        m_tableName = *m_swapInto;
        m_swapInto.reset();
    }
    for (const std::string &statement : m_afterRows)
        m_buffer += statement + ";\n";
    m_afterRows.clear();
    if (m_table)
        m_buffer += '\n';
    m_table.reset();
    return flushBuffer(m_file, m_buffer);
}

Result<void> SQLScriptWriter::finish()
{
    if (auto ended = finishTable(); !ended)
        return ended;
    for (auto line : epilogue(m_dialect.flavor, m_engine)) {
        m_buffer += line;
        m_buffer += '\n';
    }
    if (auto flushed = flushBuffer(m_file, m_buffer); !flushed)
        return flushed;
    return m_file.close();
}

} // namespace pelmar
