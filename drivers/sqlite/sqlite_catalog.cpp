// The SQLite catalogue's statements and the reading of their replies.
#include "drivers/sqlite/sqlite_catalog.h"

#include <algorithm>
#include <map>

#include "core/base/ascii.h"

namespace pelmar {

namespace {

const std::optional<std::string> &cell(const CatalogRow &row, std::size_t index)
{
    static const std::optional<std::string> absent;
    return index < row.size() ? row[index] : absent;
}

std::string textOrEmpty(const CatalogRow &row, std::size_t index)
{
    return cell(row, index).value_or(std::string());
}

bool isSetFlag(const std::optional<std::string> &value)
{
    return value && *value != "0";
}

std::int64_t ordinalOf(const std::optional<std::string> &cid)
{
    return (cid ? readDecimalInteger(*cid).value_or(0) : 0) + 1;
}

} // namespace

std::string SQLiteCatalog::objectsStatement() const
{
    std::string sql = "SELECT name, type FROM sqlite_master\n"
                      "WHERE type IN ('table', 'view', 'trigger') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
    if (m_hidesServiceTables)
        sql += " AND name NOT LIKE '\\_cf\\_%' ESCAPE '\\' AND name NOT LIKE 'libsql\\_%' ESCAPE '\\'";
    sql += "\nORDER BY name";
    return sql;
}

std::vector<DBObject> SQLiteCatalog::objectsFromRows(const CatalogRows &rows)
{
    std::vector<DBObject> objects;
    for (const CatalogRow &row : rows) {
        const auto &name = cell(row, 0);
        if (!name)
            continue;
        const auto &type = cell(row, 1);
        DBObjectKind kind = DBObjectKind::table;
        if (type == "view")
            kind = DBObjectKind::view;
        else if (type == "trigger")
            kind = DBObjectKind::trigger;
        objects.push_back(DBObject{DBObjectRef{std::string("main"), *name, kind}, std::nullopt});
    }
    return objects;
}

std::string SQLiteCatalog::columnsStatement(const std::string &name) const
{
    // table_xinfo lists generated columns too (hidden 2 virtual, 3 stored), which table_info
    // leaves out; hidden 1 marks a virtual table's hidden columns, which no page shows.
    return "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(" +
           m_dialect.quoteLiteral(name) + ") WHERE hidden IN (0, 2, 3)";
}

std::string SQLiteCatalog::indexesStatement(const std::string &name) const
{
    return "SELECT il.name, il.\"unique\", il.origin, ii.name FROM pragma_index_list(" + m_dialect.quoteLiteral(name) +
           ") il\nLEFT JOIN pragma_index_info(il.name) ii ORDER BY il.seq, ii.seqno";
}

std::string SQLiteCatalog::foreignKeysStatement(const std::string &name) const
{
    return "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(" +
           m_dialect.quoteLiteral(name) + ") ORDER BY id, seq";
}

TableStructure SQLiteCatalog::structureFromRows(const CatalogRows &columns, const CatalogRows &indexes,
                                                const CatalogRows &foreignKeys)
{
    TableStructure structure;

    const auto primaryKeyCount =
        std::count_if(columns.begin(), columns.end(), [](const CatalogRow &row) { return isSetFlag(cell(row, 5)); });
    for (const CatalogRow &row : columns) {
        ColumnInfo column;
        column.name = textOrEmpty(row, 1);
        column.dataType = textOrEmpty(row, 2);
        column.isNullable = cell(row, 3) == "0";
        column.defaultValue = cell(row, 4);
        column.isPrimaryKey = isSetFlag(cell(row, 5));
        column.isAutoIncrement = primaryKeyCount == 1 && column.isPrimaryKey && asciiUppercased(column.dataType) == "INTEGER";
        column.ordinal = ordinalOf(cell(row, 0));
        // The catalogue gives no generated column's expression: it is marked as generated, which
        // keeps it out of edits and of the statements that write rows.
        const std::optional<std::string> hidden = cell(row, 6);
        if (hidden == "2" || hidden == "3") {
            column.attributes.generationExpression = std::string();
            column.attributes.isStoredGenerated = hidden == "3";
        }
        structure.columns.push_back(std::move(column));
    }

    for (const CatalogRow &row : indexes) {
        const auto &indexName = cell(row, 0);
        if (!indexName)
            continue;
        if (structure.indexes.empty() || structure.indexes.back().name != *indexName) {
            IndexInfo index;
            index.name = *indexName;
            index.isUnique = cell(row, 1) == "1";
            index.isPrimary = cell(row, 2) == "pk";
            structure.indexes.push_back(std::move(index));
        }
        if (const auto &column = cell(row, 3))
            structure.indexes.back().columns.push_back(*column);
    }

    // Keyed by "fk_<id>", so that the keys come out in text order of their names.
    std::map<std::string, ForeignKeyInfo> keys;
    for (const CatalogRow &row : foreignKeys) {
        const std::string id = cell(row, 0).value_or("0");
        const std::string keyName = "fk_" + id;
        auto [it, inserted] = keys.try_emplace(keyName);
        ForeignKeyInfo &key = it->second;
        if (inserted) {
            key.name = keyName;
            key.referencedTable = textOrEmpty(row, 1);
            key.onUpdate = cell(row, 4);
            key.onDelete = cell(row, 5);
        }
        key.columns.push_back(textOrEmpty(row, 2));
        key.referencedColumns.push_back(textOrEmpty(row, 3));
    }
    for (auto &[name, key] : keys)
        structure.foreignKeys.push_back(std::move(key));
    return structure;
}

std::string SQLiteCatalog::ownDefinitionStatement(const std::string &name) const
{
    return "SELECT sql FROM sqlite_master WHERE name = " + m_dialect.quoteLiteral(name);
}

std::string SQLiteCatalog::tableCompanionsStatement(const std::string &name) const
{
    return "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = " +
           m_dialect.quoteLiteral(name) + " AND sql IS NOT NULL";
}

std::string SQLiteCatalog::definitionFromRows(const CatalogRows &own, const CatalogRows &companions)
{
    std::string out;
    for (const CatalogRows *rows : {&own, &companions}) {
        for (const CatalogRow &row : *rows) {
            const auto &sql = cell(row, 0);
            if (!sql)
                continue;
            if (!out.empty())
                out += "\n\n";
            out += *sql;
            if (sql->empty() || sql->back() != ';')
                out += ';';
        }
    }
    return out;
}

} // namespace pelmar
