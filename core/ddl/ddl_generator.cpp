// The generator's entry point, the CREATE plan and the statement pieces every plan shares.
#include "core/ddl/ddl_generator.h"

#include <algorithm>
#include <regex>

#include "core/ddl/ddl_text.h"

namespace pelmar {

using ddltext::trimmed;

std::string DDLGenerator::quotedList(const std::vector<std::string> &names) const
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += quoted(names[i]);
    }
    return text;
}

DDLPlan DDLGenerator::plan(const std::optional<TableDesign> &original, const TableDesign &design) const
{
    if (!original)
        return createPlan(design);
    switch (m_dialect.flavor) {
    case SQLFlavor::postgresql: return postgresAlterPlan(*original, design);
    case SQLFlavor::mysql: return mysqlAlterPlan(*original, design);
    case SQLFlavor::sqlite: return sqliteAlterPlan(*original, design);
    default: return DDLPlan{};
    }
}

DDLPlan DDLGenerator::createPlan(const TableDesign &design) const
{
    DDLPlan plan;
    plan.statements.push_back(createTableStatement(design, design.ref()));
    for (const TableDesign::Index &index : design.indexes)
        plan.statements.push_back(createIndexStatement(index, design.ref()));
    if (m_dialect.flavor == SQLFlavor::postgresql)
        for (std::string &comment : commentStatements(design, std::nullopt))
            plan.statements.push_back(std::move(comment));
    plan.isAtomic = m_dialect.flavor != SQLFlavor::mysql;
    // One statement after the other: an index the server refuses takes the new table away again.
    if (!plan.isAtomic)
        plan.undo.push_back("DROP TABLE " + m_dialect.qualifiedName(design.ref()));
    return plan;
}

namespace {

std::size_t keyColumnCount(const TableDesign &design)
{
    return static_cast<std::size_t>(std::count_if(design.columns.begin(), design.columns.end(),
                                                  [](const TableDesign::Column &c) { return c.isPrimaryKey; }));
}

// A character set or collation name from the catalogue, bare when it is a plain word.
std::string mysqlName(const SQLDialect &dialect, const std::string &name)
{
    static const std::regex word("^[A-Za-z0-9_]+$");
    return std::regex_match(name, word) ? name : dialect.quoteIdentifier(name);
}

bool startsWithAny(const std::string &text, std::initializer_list<std::string_view> prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; });
}

bool takesCharacterSet(const std::string &type)
{
    return startsWithAny(type, {"char", "varchar", "tinytext", "text", "mediumtext", "longtext", "enum", "set",
                                "national", "nchar", "nvarchar"});
}

bool takesOnUpdate(const std::string &type)
{
    return startsWithAny(type, {"timestamp", "datetime"});
}

// A SQLite default as a CREATE TABLE takes it: a literal or a name as it is, any other expression
// in parentheses. SQLite reports an expression default without the parentheses it was written
// in, and `DEFAULT strftime('%s','now')` is a syntax error.
std::string sqliteDefault(const std::string &text)
{
    static const std::regex plain(R"re(^([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?|[+-]?0[xX][0-9a-fA-F]+|'([^']|'')*'|[xX]'[0-9a-fA-F]*'|"([^"]|"")*"|[A-Za-z_][A-Za-z0-9_]*)$)re");
    if (text.front() == '(' && text.back() == ')')
        return text;
    return std::regex_match(text, plain) ? text : "(" + text + ")";
}

} // namespace

std::string DDLGenerator::columnDefinition(const TableDesign::Column &column, const TableDesign &design) const
{
    const SQLFlavor flavor = m_dialect.flavor;
    const bool isSQLiteKeyIdentity = flavor == SQLFlavor::sqlite && column.isAutoIncrement && column.isPrimaryKey;
    const ColumnAttributes &kept = column.attributes;
    const bool isGenerated = flavor == SQLFlavor::mysql && kept.generationExpression.has_value();

    std::vector<std::string> words;
    words.push_back(quoted(column.name));
    words.push_back(isSQLiteKeyIdentity ? "INTEGER" : trimmed(column.dataType));
    if (flavor == SQLFlavor::mysql) {
        // What the catalogue reported stays with the column while its type still takes it; a
        // column changed to another kind of type leaves it behind.
        const std::string type = ddltext::lowered(trimmed(column.dataType));
        if (takesCharacterSet(type) && kept.characterSet)
            words.push_back("CHARACTER SET " + mysqlName(m_dialect, *kept.characterSet));
        if (takesCharacterSet(type) && kept.collation)
            words.push_back("COLLATE " + mysqlName(m_dialect, *kept.collation));
        if (isGenerated)
            words.push_back("GENERATED ALWAYS AS (" + *kept.generationExpression + ")" +
                            (kept.isStoredGenerated ? " STORED" : " VIRTUAL"));
    }
    if (isSQLiteKeyIdentity && keyColumnCount(design) == 1)
        words.push_back("PRIMARY KEY AUTOINCREMENT");
    if (flavor == SQLFlavor::postgresql && column.isAutoIncrement)
        words.push_back("GENERATED BY DEFAULT AS IDENTITY");
    if (!column.isNullable)
        words.push_back("NOT NULL");
    else if (flavor == SQLFlavor::mysql && !isGenerated)
        words.push_back("NULL");
    const std::string defaultValue = trimmed(column.defaultValue.value_or(""));
    if (!defaultValue.empty() && !(flavor == SQLFlavor::postgresql && column.isAutoIncrement) && !isGenerated)
        words.push_back("DEFAULT " + (flavor == SQLFlavor::sqlite ? sqliteDefault(defaultValue) : defaultValue));
    if (flavor == SQLFlavor::mysql) {
        if (kept.onUpdate && takesOnUpdate(ddltext::lowered(trimmed(column.dataType))))
            words.push_back("ON UPDATE " + *kept.onUpdate);
        if (column.isAutoIncrement)
            words.push_back("AUTO_INCREMENT");
        if (kept.isInvisible)
            words.push_back("INVISIBLE");
        if (column.comment && !column.comment->empty())
            words.push_back("COMMENT " + m_dialect.quoteLiteral(*column.comment));
    }

    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += words[i];
    }
    return text;
}

std::string DDLGenerator::createTableStatement(const TableDesign &design, const DBObjectRef &table) const
{
    std::vector<std::string> lines;
    std::vector<std::string> key;
    for (const TableDesign::Column &column : design.columns) {
        lines.push_back("    " + columnDefinition(column, design));
        if (column.isPrimaryKey)
            key.push_back(column.name);
    }
    const bool keyInDefinition = m_dialect.flavor == SQLFlavor::sqlite && key.size() == 1 &&
                                 std::any_of(design.columns.begin(), design.columns.end(),
                                             [](const auto &c) { return c.isPrimaryKey && c.isAutoIncrement; });
    if (!key.empty() && !keyInDefinition)
        lines.push_back("    PRIMARY KEY (" + quotedList(key) + ")");
    for (const TableDesign::ForeignKey &foreignKey : design.foreignKeys)
        lines.push_back("    " + foreignKeyClause(foreignKey));

    std::string text = "CREATE TABLE " + m_dialect.qualifiedName(table) + " (\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += ",\n";
        text += lines[i];
    }
    return text + "\n)";
}

std::string DDLGenerator::createIndexStatement(const TableDesign::Index &index, const DBObjectRef &table) const
{
    return std::string("CREATE ") + (index.isUnique ? "UNIQUE " : "") + "INDEX " + quoted(index.name) + " ON " +
           m_dialect.qualifiedName(table) + " (" + quotedList(index.columns) + ")";
}

std::string DDLGenerator::foreignKeyClause(const TableDesign::ForeignKey &key) const
{
    std::string text;
    if (m_dialect.flavor != SQLFlavor::sqlite)
        text += "CONSTRAINT " + quoted(key.name) + " ";
    text += "FOREIGN KEY (" + quotedList(key.columns) + ") REFERENCES " +
            qualified(key.referencedSchema, key.referencedTable);
    // SQLite reports no referenced column for a key declared against the parent's primary key
    // ("REFERENCES parent"); the clause then names none either.
    if (std::any_of(key.referencedColumns.begin(), key.referencedColumns.end(),
                    [](const std::string &name) { return !name.empty(); }))
        text += " (" + quotedList(key.referencedColumns) + ")";
    // Action words come from the editor's fixed choices or the catalogue and are written as
    // stored; anything that is not a referential action would change the statement, so it is
    // left out.
    auto action = [](const std::optional<std::string> &words) {
        return words && !words->empty() && *words != "NO ACTION" && ddltext::isReferentialAction(*words);
    };
    if (action(key.onUpdate))
        text += " ON UPDATE " + *key.onUpdate;
    if (action(key.onDelete))
        text += " ON DELETE " + *key.onDelete;
    return text;
}

std::string DDLGenerator::dropIndexStatement(const std::string &indexName, const DBObjectRef &table) const
{
    switch (m_dialect.flavor) {
    case SQLFlavor::postgresql:
        return "DROP INDEX " + (table.schema && !table.schema->empty() ? quoted(*table.schema) + "." : "") +
               quoted(indexName);
    case SQLFlavor::mysql:
    case SQLFlavor::sqlserver: return "DROP INDEX " + quoted(indexName) + " ON " + m_dialect.qualifiedName(table);
    default: return "DROP INDEX " + quoted(indexName);
    }
}

std::vector<std::string> DDLGenerator::commentStatements(const TableDesign &design,
                                                         const std::optional<TableDesign> &original) const
{
    std::vector<std::pair<std::string, std::optional<std::string>>> oldComments;
    if (original)
        for (const TableDesign::Column &column : original->columns)
            oldComments.emplace_back(column.name, column.comment);
    auto present = [](const std::optional<std::string> &comment) -> std::optional<std::string> {
        if (!comment)
            return std::nullopt;
        std::string text = trimmed(*comment);
        if (text.empty())
            return std::nullopt;
        return text;
    };

    std::vector<std::string> statements;
    for (const TableDesign::Column &column : design.columns) {
        std::optional<std::string> oldComment;
        if (column.originalName) {
            // The first entry under a name, as a map built from the columns in order would hold.
            auto found = std::find_if(oldComments.begin(), oldComments.end(),
                                      [&](const auto &entry) { return entry.first == *column.originalName; });
            if (found != oldComments.end())
                oldComment = present(found->second);
        }
        const std::optional<std::string> newComment = present(column.comment);
        if (oldComment == newComment)
            continue;
        statements.push_back("COMMENT ON COLUMN " + m_dialect.qualifiedName(design.ref()) + "." + quoted(column.name) +
                             " IS " + (newComment ? m_dialect.quoteLiteral(*newComment) : std::string("NULL")));
    }
    return statements;
}

} // namespace pelmar
