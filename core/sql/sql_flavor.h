// The seven SQL flavours and the lexical rules each one answers. Quoting and statement building
// live in the dialect; the text tools (lexer, splitter, formatter, completion) read these rules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/raw_value.h"

namespace pelmar {

enum class SQLFlavor { postgresql, mysql, sqlite, sqlserver, clickhouse, cql, bigquery };

inline constexpr std::array<SQLFlavor, 7> allSQLFlavors{SQLFlavor::postgresql, SQLFlavor::mysql,      SQLFlavor::sqlite,
                                                        SQLFlavor::sqlserver,  SQLFlavor::clickhouse, SQLFlavor::cql,
                                                        SQLFlavor::bigquery};

constexpr std::string_view rawValue(SQLFlavor flavor)
{
    switch (flavor) {
    case SQLFlavor::postgresql: return "postgresql";
    case SQLFlavor::mysql: return "mysql";
    case SQLFlavor::sqlite: return "sqlite";
    case SQLFlavor::sqlserver: return "sqlserver";
    case SQLFlavor::clickhouse: return "clickhouse";
    case SQLFlavor::cql: return "cql";
    case SQLFlavor::bigquery: return "bigquery";
    }
    return {};
}

constexpr std::optional<SQLFlavor> sqlFlavorFromRawValue(std::string_view text)
{
    return enumFromRawValue<SQLFlavor>(allSQLFlavors, text);
}

constexpr bool defaultBackslashEscapes(SQLFlavor flavor)
{
    return flavor == SQLFlavor::mysql || flavor == SQLFlavor::clickhouse || flavor == SQLFlavor::bigquery;
}

constexpr bool usesBacktickIdentifiers(SQLFlavor flavor)
{
    return flavor == SQLFlavor::mysql || flavor == SQLFlavor::sqlite || flavor == SQLFlavor::clickhouse ||
           flavor == SQLFlavor::bigquery;
}

constexpr bool usesDoubleQuotedStrings(SQLFlavor flavor)
{
    return flavor == SQLFlavor::mysql || flavor == SQLFlavor::bigquery;
}

constexpr bool usesBracketIdentifiers(SQLFlavor flavor)
{
    return flavor == SQLFlavor::sqlserver;
}

constexpr bool supportsRowEditing(SQLFlavor flavor)
{
    return flavor == SQLFlavor::postgresql || flavor == SQLFlavor::mysql || flavor == SQLFlavor::sqlite ||
           flavor == SQLFlavor::sqlserver || flavor == SQLFlavor::bigquery;
}

// The name quoted for the flavour: "a""b" (postgresql, sqlite, cql), `a``b` (mysql),
// `a``b` with backslashes doubled (clickhouse), `a\`b` with backslashes doubled (bigquery),
// [a]]b] (sqlserver). Where quoted names take backslash escapes, a backslash is doubled so that
// it can never escape the closing quote.
std::string quoteIdentifier(SQLFlavor flavor, std::string_view name);

} // namespace pelmar
