// Table designs read from a catalogue structure, editable defaults, and the suggested types.
#include "core/ddl/table_design.h"

#include <algorithm>
#include <cctype>

#include "core/ddl/ddl_text.h"

namespace pelmar {

// The string arguments are taken by value and moved in. Inside the initializer list the bracketed
// name is the parameter, not the member. Two members have no parameter: id keeps its random
// default, and attributes stays at its defaults until the caller assigns it, as fromStructure
// does. Since the defaulted == compares id too, two columns built from the same arguments are not
// equal.
TableDesign::Column::Column(std::optional<std::string> originalName, std::string name, std::string dataType,
                            bool isNullable, std::optional<std::string> defaultValue, bool isPrimaryKey,
                            bool isAutoIncrement, std::optional<std::string> comment)
    : originalName(std::move(originalName)), name(std::move(name)), dataType(std::move(dataType)),
      isNullable(isNullable), defaultValue(std::move(defaultValue)), isPrimaryKey(isPrimaryKey),
      isAutoIncrement(isAutoIncrement), comment(std::move(comment))
{
}

// definition is not a parameter and starts absent; code that reads an index from the catalogue has
// to set it afterwards.
TableDesign::Index::Index(std::optional<std::string> originalName, std::string name, std::vector<std::string> columns,
                          bool isUnique, bool isConstraint)
    : originalName(std::move(originalName)), name(std::move(name)), columns(std::move(columns)), isUnique(isUnique),
      isConstraint(isConstraint)
{
}

// columns and referencedColumns are matched by position, and their lengths are not compared here,
// so the caller must pass lists of equal size.
TableDesign::ForeignKey::ForeignKey(std::optional<std::string> originalName, std::string name,
                                    std::vector<std::string> columns, std::optional<std::string> referencedSchema,
                                    std::string referencedTable, std::vector<std::string> referencedColumns,
                                    std::optional<std::string> onUpdate, std::optional<std::string> onDelete)
    : originalName(std::move(originalName)), name(std::move(name)), columns(std::move(columns)),
      referencedSchema(std::move(referencedSchema)), referencedTable(std::move(referencedTable)),
      referencedColumns(std::move(referencedColumns)), onUpdate(std::move(onUpdate)), onDelete(std::move(onDelete))
{
}

// The value given for originalName decides isNew(): absent means the table is still to be created.
// The primary key must not be among indexes; it lives in the columns' isPrimaryKey flags and in
// primaryKeyName.
TableDesign::TableDesign(std::optional<std::string> schema, std::string name, std::optional<std::string> originalName,
                         std::vector<Column> columns, std::vector<Index> indexes, std::vector<ForeignKey> foreignKeys,
                         std::optional<std::string> primaryKeyName)
    : schema(std::move(schema)), name(std::move(name)), originalName(std::move(originalName)),
      columns(std::move(columns)), indexes(std::move(indexes)), foreignKeys(std::move(foreignKeys)),
      primaryKeyName(std::move(primaryKeyName))
{
}

namespace {

// True for an empty text as well, since no character falls outside the set. Callers that need at
// least one character must test for that themselves.
bool allOf(std::string_view text, std::string_view allowed)
{
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view digits = "0123456789";
constexpr std::string_view hexDigits = "0123456789abcdefABCDEF";

// -12 or 3.25: digits, one optional fraction, an optional minus.
bool isPlainNumber(std::string_view text)
{
    // At most one minus is taken off: for "--5" the remaining "-5" then fails the digit test, and
    // a lone "-" fails because nothing is left.
    if (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    const std::size_t dot = text.find('.');
    // Without a dot, dot is npos and substr returns the whole text, so integers need no branch of
    // their own. For 3.25 the dot is at 1 and whole is "3".
    const std::string_view whole = text.substr(0, dot);
    // The empty test is needed because allOf accepts an empty text; it turns down "" and ".5".
    if (whole.empty() || !allOf(whole, digits))
        return false;
    if (dot == std::string_view::npos)
        return true;
    // Only the first dot splits the number, so 1.2.3 leaves "2.3" as the fraction and fails on its
    // dot. "3." fails because its fraction is empty.
    const std::string_view fraction = text.substr(dot + 1);
    return !fraction.empty() && allOf(fraction, digits);
}

// b'0101', x'1F', 0x1F or 0b01.
bool isBitOrHexLiteral(std::string_view text)
{
    // The minimum of three characters makes the opening and closing quote two different characters
    // and keeps size() - 3 from wrapping below zero. For x'1F' the size is 5, so two characters
    // from position 2 are checked: "1F". An empty literal such as b'' passes.
    if (text.size() >= 3 && std::string_view("bBxX").find(text[0]) != std::string_view::npos && text[1] == '\'' &&
        text.back() == '\'')
        return allOf(text.substr(2, text.size() - 3), hexDigits);
    // Here the minimum length guarantees a digit after the prefix; a bare 0x would otherwise pass,
    // as allOf accepts an empty rest.
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return allOf(text.substr(2), hexDigits);
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
        return allOf(text.substr(2), "01");
    return false;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr cuts the count to what is there, so a text shorter than the prefix simply compares
    // unequal and needs no length test.
    return text.substr(0, prefix.size()) == prefix;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    // Keeps text[i] within bounds in the loop below.
    if (text.size() < prefix.size())
        return false;
    // The casts to unsigned char matter: std::toupper is undefined for negative values, which
    // plain char can hold for bytes outside ASCII.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // With equal lengths, a matching prefix is the whole text.
    return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

std::string joined(const std::vector<std::string> &names, std::string_view separator)
{
    std::string text;
    // The separator goes before each name but the first, so one name comes back bare and an empty
    // list gives an empty string.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += separator;
        text += names[i];
    }
    return text;
}

} // namespace

std::optional<std::string> TableDesign::editableDefault(const ColumnInfo &column, const SQLDialect &dialect,
                                                        bool isMariaDB)
{
    // An absent default and an empty one are different things: absent stays absent, while an empty
    // MySQL string default goes on to become the literal ''.
    if (!column.defaultValue)
        return std::nullopt;
    const std::string &text = *column.defaultValue;
    switch (dialect.flavor) {
    case SQLFlavor::postgresql:
        // A serial's nextval() default is the column's own default: the design shows it as such
        // (Auto stands for an identity only), so that no edit drops a default the user sees not.
        return text;
    case SQLFlavor::mysql: {
        // Returned as reported, so none of the wrapping and quoting below applies to MariaDB.
        if (isMariaDB)
            return text;
        // MySQL's catalogue reports an expression default without the parentheses its DDL needs
        // (uuid() for DEFAULT (uuid())); CURRENT_TIMESTAMP is the one expression written bare.
        // `(1) + (2)` starts with a parenthesis but is not wrapped in one pair.
        if (column.attributes.isDefaultExpression && !ddltext::isWhollyParenthesised(text) &&
            !startsWithIgnoringCase(text, "CURRENT_"))
            return "(" + text + ")";
        // Bit and hexadecimal literals (b'0', x'1F', 0x1F) are values in SQL form, not strings.
        if (startsWith(text, "'") || startsWith(text, "(") || (!text.empty() && text.back() == ')') ||
            equalsIgnoringCase(text, "NULL") || startsWithIgnoringCase(text, "CURRENT_") || isPlainNumber(text) ||
            isBitOrHexLiteral(text))
            return text;
        // What reaches this point is taken as the bare content of a string, so it is made a
        // literal: abc becomes 'abc' and it's becomes 'it''s'. Text that already is SQL must have
        // returned above, or it would be quoted a second time.
        std::string literal = "'";
        for (char c : text) {
            // A quote inside the content is doubled so that it does not end the literal early.
            if (c == '\'')
                literal += '\'';
            literal += c;
        }
        return literal + "'";
    }
    default: return text;
    }
}

// Elements get their catalogue name as originalName and, but for SQLite's automatic indexes, the
// same text as name. A later rename changes name alone, and originalName still leads back to the
// database object.
TableDesign TableDesign::fromStructure(const DBObjectRef &table, const TableStructure &structure,
                                       const SQLDialect &dialect, bool isMariaDB)
{
    TableDesign design;
    design.schema = table.schema;
    design.name = table.name;
    design.originalName = table.name;
    // The primary index supplies only its name. When none is reported primaryKeyName stays absent,
    // while the key columns are still marked through isPrimaryKey.
    for (const IndexInfo &index : structure.indexes)
        if (index.isPrimary) {
            design.primaryKeyName = index.name;
            break;
        }

    // Sorting pointers leaves the const structure untouched and copies no columns. The pointers
    // aim into structure.columns and are used only within this call.
    std::vector<const ColumnInfo *> ordered;
    for (const ColumnInfo &column : structure.columns)
        ordered.push_back(&column);
    // Columns that share an ordinal keep the order in which the catalogue listed them.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ColumnInfo *a, const ColumnInfo *b) { return a->ordinal < b->ordinal; });
    for (const ColumnInfo *info : ordered) {
        // Auto is what the design writes for it: on PostgreSQL an identity, never a serial's
        // default (which the catalogue counts as auto-increment too).
        const bool isAuto =
            dialect.flavor == SQLFlavor::postgresql ? info->attributes.identity.has_value() : info->isAutoIncrement;
        Column column(info->name, info->name, info->dataType, info->isNullable,
                      editableDefault(*info, dialect, isMariaDB), info->isPrimaryKey, isAuto, info->comment);
        // The constructor does not take the attributes, so they are copied here, before the column
        // is moved into the design.
        column.attributes = info->attributes;
        design.columns.push_back(std::move(column));
    }

    for (const IndexInfo &info : structure.indexes) {
        if (info.isPrimary)
            continue;
        std::string name = info.name;
        // SQLite reserves names that begin with sqlite_, so such a name cannot be written in a
        // CREATE INDEX. The design shows a made-up one instead: an automatic index on email and
        // org of table users becomes uq_users_email_org.
        if (startsWith(name, "sqlite_autoindex_"))
            name = "uq_" + table.name + "_" + joined(info.columns, "_");
        // The first argument is the catalogue's name even when the shown name was replaced, so the
        // two can differ without any edit.
        design.indexes.emplace_back(info.name, std::move(name), info.columns, info.isUnique, info.isConstraint);
        design.indexes.back().definition = info.definition;
    }

    // MySQL makes an index for a foreign key that has none to use and names it after the
    // constraint. Such an index belongs to the key, so it is not listed as one of its own. The
    // match is by name alone and reads structure.foreignKeys, as the design's own list is not
    // filled yet.
    if (dialect.flavor == SQLFlavor::mysql)
        std::erase_if(design.indexes, [&](const Index &index) {
            return std::any_of(structure.foreignKeys.begin(), structure.foreignKeys.end(),
                               [&](const ForeignKeyInfo &key) { return index.originalName == key.name; });
        });

    for (const ForeignKeyInfo &info : structure.foreignKeys)
        design.foreignKeys.emplace_back(info.name, info.name, info.columns, info.referencedSchema, info.referencedTable,
                                        info.referencedColumns, info.onUpdate, info.onDelete);
    return design;
}

// The lists are function-local statics, built on the first call and kept until the program ends,
// so the returned reference stays valid. They are only suggestions: a column's dataType is free
// text and may hold something else.
const std::vector<std::string> &SQLTypes::types(SQLFlavor flavor)
{
    static const std::vector<std::string> postgresql{
        "integer",     "bigint", "smallint",     "numeric(12,2)", "real",  "double precision",
        "boolean",     "text",   "varchar(255)", "char(1)",       "date",  "timestamp",
        "timestamptz", "time",   "interval",     "uuid",          "jsonb", "json",
        "bytea",       "inet",   "text[]"};
    static const std::vector<std::string> mysql{
        "int",          "bigint",  "tinyint(1)", "smallint",   "decimal(12,2)", "float", "double",
        "varchar(255)", "char(1)", "text",       "mediumtext", "longtext",      "date",  "datetime",
        "timestamp",    "time",    "json",       "blob",       "enum('a','b')"};
    static const std::vector<std::string> sqlite{"INTEGER", "REAL", "TEXT", "BLOB", "NUMERIC"};
    static const std::vector<std::string> sqlserver{
        "int",           "bigint",           "smallint",      "bit",  "decimal(12,2)", "float",
        "nvarchar(255)", "nvarchar(max)",    "varchar(255)",  "date", "datetime2",     "datetimeoffset",
        "time",          "uniqueidentifier", "varbinary(max)"};
    static const std::vector<std::string> clickhouse{"Int32",
                                                     "Int64",
                                                     "UInt32",
                                                     "UInt64",
                                                     "Float64",
                                                     "Decimal(12,2)",
                                                     "String",
                                                     "Date",
                                                     "DateTime",
                                                     "DateTime64(3)",
                                                     "UUID",
                                                     "Bool",
                                                     "Nullable(String)",
                                                     "Array(String)",
                                                     "LowCardinality(String)"};
    static const std::vector<std::string> cql{"int",      "bigint", "text",       "boolean",   "decimal",
                                              "double",   "float",  "timestamp",  "date",      "uuid",
                                              "timeuuid", "blob",   "list<text>", "set<text>", "map<text, text>"};
    static const std::vector<std::string> bigquery{"INT64",  "NUMERIC", "BIGNUMERIC", "FLOAT64",      "BOOL",
                                                   "STRING", "BYTES",   "DATE",       "DATETIME",     "TIMESTAMP",
                                                   "TIME",   "JSON",    "GEOGRAPHY",  "ARRAY<STRING>"};
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a flavour is added.
    switch (flavor) {
    case SQLFlavor::postgresql: return postgresql;
    case SQLFlavor::mysql: return mysql;
    case SQLFlavor::sqlite: return sqlite;
    case SQLFlavor::sqlserver: return sqlserver;
    case SQLFlavor::clickhouse: return clickhouse;
    case SQLFlavor::cql: return cql;
    case SQLFlavor::bigquery: return bigquery;
    }
    // Reached only for a value that no case names; it also gives every path a return.
    return sqlite;
}

} // namespace pelmar
