// The rows of other tables that a delete reaches through foreign keys.
#include "core/changelog/delete_reach.h"

#include <algorithm>
#include <charconv>

namespace pelmar {
namespace {

std::optional<std::string> cellText(const ResultRow &row, std::size_t index)
{
    if (index >= row.size())
        return std::nullopt;
    return row[index].stringValue();
}

const DBValue *valueOf(const RowKey &row, const std::string &column)
{
    for (const auto &[name, value] : row)
        if (name == column)
            return &value;
    return nullptr;
}

std::string actionText(const std::string &action, bool onUpdate, bool one)
{
    if (onUpdate && action == "CASCADE")
        return one ? "aggiornata" : "aggiornate";
    if (action == "SET NULL")
        return one ? "messa a NULL" : "messe a NULL";
    if (action == "SET DEFAULT")
        return one ? "riportata al valore predefinito" : "riportate al valore predefinito";
    return one ? "cancellata" : "cancellate";
}

} // namespace

namespace DeleteReach {

std::optional<std::string> referencingKeysStatement(const SQLDialect &dialect, const DBObjectRef &table, bool onUpdate)
{
    const std::string pgAction = onUpdate ? "con.confupdtype" : "con.confdeltype";
    switch (dialect.flavor) {
    case SQLFlavor::postgresql:
        // Every catalogue object and operator named with its schema: a search path that puts another
        // schema first cannot change what the reach reads.
        return "SELECT n.nspname, c.relname, con.conname, a.attname, fa.attname,\n"
               "       CASE WHEN " +
               pgAction +
               " OPERATOR(pg_catalog.=) 'c' THEN 'CASCADE'\n"
               "            WHEN " +
               pgAction +
               " OPERATOR(pg_catalog.=) 'n' THEN 'SET NULL' ELSE 'SET DEFAULT' END\n"
               "FROM pg_catalog.pg_constraint con\n"
               "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) con.conrelid\n"
               "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace\n"
               "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(attnum, fattnum, n)\n"
               "JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) con.conrelid AND\n"
               "     a.attnum OPERATOR(pg_catalog.=) k.attnum\n"
               "JOIN pg_catalog.pg_attribute fa ON fa.attrelid OPERATOR(pg_catalog.=) con.confrelid AND\n"
               "     fa.attnum OPERATOR(pg_catalog.=) k.fattnum\n"
               "WHERE con.contype OPERATOR(pg_catalog.=) 'f' AND\n"
               "      " +
               pgAction +
               " OPERATOR(pg_catalog.=) ANY (ARRAY['c', 'n', 'd']::pg_catalog.\"char\"[]) AND\n"
               "      con.confrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass(" +
               dialect.quoteLiteral(dialect.qualifiedName(table)) +
               ")\n"
               "ORDER BY 1, 2, 3, k.n";
    case SQLFlavor::mysql: {
        const std::string schema =
            table.schema && !table.schema->empty() ? dialect.quoteLiteral(*table.schema) : std::string("DATABASE()");
        const std::string rule = onUpdate ? "r.UPDATE_RULE" : "r.DELETE_RULE";
        return "SELECT k.TABLE_SCHEMA, k.TABLE_NAME, k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_COLUMN_NAME, " +
               rule +
               "\n"
               "FROM information_schema.KEY_COLUMN_USAGE k JOIN information_schema.REFERENTIAL_CONSTRAINTS r\n"
               "  ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND "
               "r.TABLE_NAME = k.TABLE_NAME\n"
               "WHERE k.REFERENCED_TABLE_SCHEMA = " +
               schema + " AND k.REFERENCED_TABLE_NAME = " + dialect.quoteLiteral(table.name) +
               "\n"
               "  AND " +
               rule +
               " IN ('CASCADE', 'SET NULL', 'SET DEFAULT')\n"
               "ORDER BY k.TABLE_SCHEMA, k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION";
    }
    case SQLFlavor::sqlite: {
        // A key points at a table of its own schema; SQLite names tables without regard to ASCII
        // letter case.
        const std::string schema = table.schema && !table.schema->empty() ? dialect.quoteLiteral(*table.schema)
                                                                          : std::string("NULL");
        const std::string master = table.schema && !table.schema->empty()
                                       ? dialect.quoteIdentifier(*table.schema) + ".sqlite_master"
                                       : std::string("sqlite_master");
        const std::string list = table.schema && !table.schema->empty()
                                     ? "pragma_foreign_key_list(m.name, " + dialect.quoteLiteral(*table.schema) + ")"
                                     : std::string("pragma_foreign_key_list(m.name)");
        const std::string rule = onUpdate ? "upper(p.on_update)" : "upper(p.on_delete)";
        return "SELECT " + schema + ", m.name, p.id, p.\"from\", p.\"to\", " + rule +
               "\n"
               "FROM " +
               master + " m JOIN " + list +
               " p\n"
               "WHERE m.type = 'table' AND p.\"table\" = " +
               dialect.quoteLiteral(table.name) +
               " COLLATE NOCASE\n"
               "  AND " +
               rule +
               " IN ('CASCADE', 'SET NULL', 'SET DEFAULT')\n"
               "ORDER BY m.name, p.id, p.seq";
    }
    default: return std::nullopt;
    }
}

std::vector<ReferencingKey> referencingKeys(const QueryResult &answer, const std::vector<std::string> &primaryKey,
                                            bool onUpdate)
{
    std::vector<ReferencingKey> keys;
    // A key whose columns cannot all be paired is left out whole, its later rows too.
    std::optional<std::pair<std::optional<std::string>, std::string>> dropped;
    for (const ResultRow row : answer.rows) {
        const auto schema = cellText(row, 0);
        const auto table = cellText(row, 1);
        const auto constraint = cellText(row, 2);
        const auto column = cellText(row, 3);
        auto referenced = cellText(row, 4);
        const auto action = cellText(row, 5);
        if (!table || !constraint || !column || !action)
            continue;
        if (dropped && dropped->first == schema && dropped->second == *table + '\0' + *constraint)
            continue;
        const bool sameKey = !keys.empty() && keys.back().table.schema == schema && keys.back().table.name == *table &&
                             keys.back().constraint == *constraint;
        if (!sameKey) {
            ReferencingKey key;
            key.table = DBObjectRef{schema, *table, DBObjectKind::table};
            key.constraint = *constraint;
            key.onDelete = *action;
            key.onUpdate = onUpdate;
            keys.push_back(std::move(key));
        }
        ReferencingKey &key = keys.back();
        if (!referenced) {
            // A SQLite key that names no column points at the primary key, column by column.
            const std::size_t position = key.columns.size();
            if (position >= primaryKey.size()) {
                keys.pop_back();
                dropped.emplace(schema, *table + '\0' + *constraint);
                continue;
            }
            referenced = primaryKey[position];
        }
        key.columns.push_back(*column);
        key.referencedColumns.push_back(*referenced);
    }
    return keys;
}

std::vector<std::string> reachedConditions(const SQLDialect &dialect, const ReferencingKey &key,
                                           const std::vector<RowKey> &deletedRows, std::size_t perStatement)
{
    std::vector<std::string> conditions;
    for (const RowKey &row : deletedRows) {
        RowKey match;
        for (std::size_t i = 0; i < key.columns.size() && i < key.referencedColumns.size(); ++i) {
            const DBValue *value = valueOf(row, key.referencedColumns[i]);
            if (!value || value->isNull())
                break;
            match.emplace_back(key.columns[i], *value);
        }
        if (match.empty() || match.size() != key.columns.size())
            continue;
        conditions.push_back("(" + dialect.keyCondition(match) + ")");
    }
    std::vector<std::string> joined;
    const std::size_t step = std::max<std::size_t>(perStatement, 1);
    for (std::size_t start = 0; start < conditions.size(); start += step) {
        std::string where;
        for (std::size_t i = start; i < std::min(conditions.size(), start + step); ++i)
            where += (where.empty() ? "" : " OR ") + conditions[i];
        joined.push_back(std::move(where));
    }
    return joined;
}

std::string throughCondition(const SQLDialect &dialect, const ReferencingKey &key, const DBObjectRef &referenced,
                             const std::string &condition)
{
    const auto list = [&](const std::vector<std::string> &columns) {
        std::string text;
        for (const std::string &column : columns)
            text += (text.empty() ? "" : ", ") + dialect.quoteIdentifier(column);
        return text;
    };
    const std::string own = key.columns.size() == 1 ? list(key.columns) : "(" + list(key.columns) + ")";
    return own + " IN (SELECT " + list(key.referencedColumns) + " FROM " + dialect.qualifiedName(referenced) +
           " WHERE " + condition + ")";
}

std::string countStatement(const SQLDialect &dialect, const DBObjectRef &table, const std::string &condition)
{
    return "SELECT COUNT(*) FROM " + dialect.qualifiedName(table) + " WHERE " + condition;
}

std::vector<std::string> countingStatements(const SQLDialect &dialect, const ReferencingKey &key,
                                            const std::vector<RowKey> &deletedRows, std::size_t perStatement)
{
    std::vector<std::string> statements;
    for (const std::string &condition : reachedConditions(dialect, key, deletedRows, perStatement))
        statements.push_back(countStatement(dialect, key.table, condition));
    return statements;
}

std::optional<std::int64_t> countOf(const QueryResult &answer)
{
    if (answer.rows.size() != 1)
        return std::nullopt;
    const auto text = cellText(answer.rows[0], 0);
    std::int64_t count = 0;
    if (!text || text->empty())
        return std::nullopt;
    const auto [end, failure] = std::from_chars(text->data(), text->data() + text->size(), count);
    if (failure != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return count;
}

std::string summary(const std::vector<ReachedRows> &reached)
{
    // One entry per table and action, in the order they were first reached.
    std::vector<ReachedRows> merged;
    for (const ReachedRows &entry : reached) {
        const auto same = std::find_if(merged.begin(), merged.end(), [&](const ReachedRows &kept) {
            return kept.key.table == entry.key.table && kept.key.onDelete == entry.key.onDelete &&
                   kept.key.onUpdate == entry.key.onUpdate;
        });
        if (same == merged.end())
            merged.push_back(entry);
        else
            same->rows += entry.rows;
    }
    std::vector<std::string> parts;
    for (const ReachedRows &entry : merged) {
        if (entry.rows <= 0)
            continue;
        const bool one = entry.rows == 1;
        parts.push_back((one ? std::string("1 riga") : std::to_string(entry.rows) + " righe") + " di «" +
                        entry.key.table.displayName() + "» " + actionText(entry.key.onDelete, entry.key.onUpdate, one) +
                        (entry.key.onUpdate ? " (ON UPDATE " : " (ON DELETE ") + entry.key.onDelete + ")");
    }
    if (parts.empty())
        return {};
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " e " : ", ") + parts[i];
    return text;
}

} // namespace DeleteReach
} // namespace pelmar
