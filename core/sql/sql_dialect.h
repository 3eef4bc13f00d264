// SQLDialect: a session's SQL flavour and literal rules, and the one place where names, values,
// filters, sort keys and row keys become SQL text. Every name is quoted with the flavour's
// quoting and every value written as a string literal (binary key values in the flavour's
// binary form), except on SQLite, where numbers compared with a column are bare; NULL is bare. Pure functions, nothing
// is sent anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/db_object.h"
#include "core/sql/filter_rule.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

struct SQLDialect {
    SQLFlavor flavor = SQLFlavor::postgresql;
    // String literals double their backslashes (and escape quotes with one on flavours other
    // than mysql). Always true on clickhouse and bigquery, whose literals have no other form.
    bool backslashEscapes = false;
    // mysql: the server reads "..." as a quoted name (ANSI_QUOTES).
    bool ansiQuotes = false;
    // mysql: the server's version number and kind, for its versioned comments (SQLTextRules).
    std::optional<long> serverVersion;
    bool isMariaDB = false;

    // An absent setting takes the flavour's default.
    explicit SQLDialect(SQLFlavor flavor, std::optional<bool> backslashEscapes = std::nullopt);

    // How the server reads SQL text: what the lexer of every text tool should follow.
    SQLTextRules textRules() const { return {backslashEscapes, ansiQuotes, serverVersion, isMariaDB}; }

    std::string quoteIdentifier(std::string_view name) const { return pelmar::quoteIdentifier(flavor, name); }
    // The quoted schema, ".", the quoted name; the name alone without a schema, with an empty
    // one, or for sqlite's "main".
    std::string qualifiedName(const DBObjectRef &table) const;
    // A string literal ('O''Brien', N'…' on sqlserver), or NULL for absent.
    std::string quoteLiteral(std::optional<std::string_view> value) const;
    // The flavour's literal for bytes: '\x…'::bytea, X'…', 0x…, b'\x…'.
    std::string bytesLiteral(std::span<const std::uint8_t> bytes) const;
    // A bit string ("10101") as MySQL's b'10101' and PostgreSQL's B'10101'; absent on the other
    // flavours and for a text that is no bit string.
    std::optional<std::string> bitLiteral(std::string_view bits) const;
    // A typed value compared with a column: the string literal, except on sqlite, where a number
    // that reads back as the same text is written bare so that columns without a declared type,
    // which compare by storage class, match the numbers stored in them.
    std::string comparedLiteral(std::string_view text) const;

    // One rule's condition; absent when the rule cannot take part (no value where one is
    // needed, a pattern on cql, a list without pieces). The rule's isEnabled is not read here.
    std::optional<std::string> condition(const FilterRule &rule) const;
    // The enabled rules' conditions and "(" raw text ")" joined with " AND "; absent when none.
    std::optional<std::string> whereClause(const std::vector<FilterRule> &filters,
                                           const std::optional<std::string> &rawWhere) const;

    // `columns`: the columns to read, every one by name; empty for `*`.
    std::string selectPage(const DBObjectRef &table, const std::vector<FilterRule> &filters,
                           const std::optional<std::string> &rawWhere, const std::vector<SortKey> &sortKeys,
                           std::int64_t limit, std::int64_t offset,
                           const std::optional<KeysetBound> &keyset = std::nullopt,
                           const std::vector<std::string> &columns = {}) const;
    // The first page of the table in the order of its whole key, or, with `after` (one bound per
    // key column, in key order), the page that follows the row with those key values.
    std::string selectAfterKey(const DBObjectRef &table, const std::vector<std::string> &key,
                               const std::vector<KeysetBound> &after, std::int64_t limit,
                               const std::vector<std::string> &read = {}) const;
    // The columns quoted and joined with ", "; `*` for none.
    std::string selectList(const std::vector<std::string> &columns) const;
    // A bound's value in a form that compares in the key column's own type.
    std::string boundLiteral(const KeysetBound &bound) const;
    std::string countStatement(const DBObjectRef &table, const std::vector<FilterRule> &filters,
                               const std::optional<std::string> &rawWhere) const;

    // The condition that matches the row; "1 = 0" for an empty key. The text values of the
    // columns named in `exactColumns` match byte for byte, never through the column's collation
    // (which may ignore letter case or trailing blanks); elsewhere `exactColumns` is ignored. JSON
    // values compare as JSON on PostgreSQL (jsonb), MySQL (CAST … AS JSON) and MariaDB
    // (JSON_EQUALS), and as text elsewhere.
    // On MySQL the number values of the columns named in `singleFloatColumns` (FLOAT keys) are
    // compared as FLOAT: as the double a literal reads as, 0.1 never equals a stored FLOAT 0.1.
    // The values of the columns named in `bitColumns` (bit strings: the text of their bits, or
    // MySQL's bytes) are written as bit literals on MySQL and PostgreSQL, here and in the
    // statements below.
    std::string keyCondition(const RowKey &key, std::span<const std::string> exactColumns = {},
                             std::span<const std::string> singleFloatColumns = {},
                             std::span<const std::string> bitColumns = {}) const;
    std::string updateStatement(const DBObjectRef &table, const ColumnValues &values, const RowKey &key,
                                std::span<const std::string> exactColumns = {},
                                std::span<const std::string> singleFloatColumns = {},
                                std::span<const std::string> bitColumns = {}) const;
    // With `overridingSystemValue`, PostgreSQL takes the written values of identity columns, even
    // of GENERATED ALWAYS ones; the other flavours write the plain INSERT.
    std::string insertStatement(const DBObjectRef &table, const ColumnValues &values,
                                bool overridingSystemValue = false,
                                std::span<const std::string> bitColumns = {}) const;
    std::string deleteStatement(const DBObjectRef &table, const RowKey &key,
                                std::span<const std::string> singleFloatColumns = {},
                                std::span<const std::string> bitColumns = {},
                                std::span<const std::string> exactColumns = {}) const;
    // A SELECT that yields 0 when exactly one row matches the key and otherwise calls the SQL
    // function error(text), failing the statement.
    std::string singleRowGuard(const DBObjectRef &table, const RowKey &key,
                               std::span<const std::string> singleFloatColumns = {},
                               std::span<const std::string> bitColumns = {}) const;

    bool operator==(const SQLDialect &) const = default;
};

struct ResultColumn;

// The bound after a page whose last row holds `last` in the key column described by `type`:
// binary keys keep their bytes and single-precision floats their type, so that the next page
// starts right after that row.
KeysetBound keysetBoundAfter(std::string column, const DBValue &last, const ResultColumn &type);

} // namespace pelmar
