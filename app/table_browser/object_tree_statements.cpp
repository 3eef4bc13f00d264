#include "app/table_browser/object_tree_statements.h"

#include "core/ddl/ddl_generator.h"
#include "core/ddl/table_design.h"

namespace pelmar::app::ObjectTreeStatements {

std::string truncate(const SQLDialect &dialect, const DBObjectRef &table)
{
    const std::string verb = dialect.flavor == SQLFlavor::sqlite ? "DELETE FROM " : "TRUNCATE TABLE ";
    return verb + dialect.qualifiedName(table);
}

std::string dropKeyword(DBObjectKind kind)
{
    switch (kind) {
    case DBObjectKind::table:
        return "TABLE";
    case DBObjectKind::view:
        return "VIEW";
    case DBObjectKind::materializedView:
        return "MATERIALIZED VIEW";
    case DBObjectKind::foreignTable:
        return "FOREIGN TABLE";
    case DBObjectKind::function:
        return "FUNCTION";
    case DBObjectKind::procedure:
        return "PROCEDURE";
    case DBObjectKind::sequence:
        return "SEQUENCE";
    case DBObjectKind::trigger:
        return "TRIGGER";
    case DBObjectKind::event:
        return "EVENT";
    }
    return "TABLE";
}

bool needsSignature(const SQLDialect &dialect, const DBObjectRef &object)
{
    return dialect.flavor == SQLFlavor::postgresql &&
           (object.kind == DBObjectKind::function || object.kind == DBObjectKind::procedure);
}

std::string signatureQuery(const SQLDialect &dialect, const DBObjectRef &object)
{
    // The routine is found by the very text the catalogue listed (schema and name with its
    // identity arguments), both written as literals; the statement is then built from proname and
    // the argument types' own catalogue names, never from that text.
    // Every catalogue object and operator is named with its schema, as the catalogue's own reads
    // are, so that a search path putting another schema first finds the same routine.
    return "SELECT p.proname, tn.nspname, t.typname\n"
           "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace\n"
           "LEFT JOIN LATERAL pg_catalog.unnest(p.proargtypes::pg_catalog.oid[]) WITH ORDINALITY AS a(typ, ord) ON "
           "true\n"
           "LEFT JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) a.typ\n"
           "LEFT JOIN pg_catalog.pg_namespace tn ON tn.oid OPERATOR(pg_catalog.=) t.typnamespace\n"
           "WHERE n.nspname OPERATOR(pg_catalog.=) " +
           dialect.quoteLiteral(object.schema.value_or("public")) +
           "\n  AND (p.proname OPERATOR(pg_catalog.||) '(' OPERATOR(pg_catalog.||) "
           "pg_catalog.pg_get_function_identity_arguments(p.oid) OPERATOR(pg_catalog.||) ')') OPERATOR(pg_catalog.=) " +
           dialect.quoteLiteral(object.name) + "\nORDER BY a.ord";
}

std::optional<RoutineSignature> signatureFrom(const QueryResult &rows)
{
    if (rows.rows.size() == 0 || rows.columns.size() < 3)
        return std::nullopt;
    RoutineSignature signature;
    for (std::size_t index = 0; index < rows.rows.size(); ++index) {
        const ResultRow row = rows.rows[index];
        const std::optional<std::string> name = row[0].stringValue();
        if (!name || (index > 0 && *name != signature.name))
            return std::nullopt;
        signature.name = *name;
        const std::optional<std::string> schema = row[1].stringValue();
        const std::optional<std::string> type = row[2].stringValue();
        if (!type)
            continue;
        signature.argumentTypes.push_back({schema.value_or(std::string()), *type});
    }
    return signature;
}

std::optional<std::string> drop(const SQLDialect &dialect, const DBObjectRef &object,
                                const std::optional<RoutineSignature> &signature)
{
    std::string name;
    if (needsSignature(dialect, object)) {
        if (!signature)
            return std::nullopt;
        name = dialect.qualifiedName(DBObjectRef{object.schema, signature->name, object.kind}) + "(";
        for (std::size_t index = 0; index < signature->argumentTypes.size(); ++index) {
            const RoutineSignature::Type &type = signature->argumentTypes[index];
            if (index > 0)
                name += ", ";
            if (!type.schema.empty())
                name += dialect.quoteIdentifier(type.schema) + ".";
            name += dialect.quoteIdentifier(type.name);
        }
        name += ")";
    } else {
        name = dialect.qualifiedName(object);
    }
    return "DROP " + dropKeyword(object.kind) + " " + name;
}

bool canRename(const SQLDialect &dialect, DBObjectKind kind)
{
    switch (dialect.flavor) {
    case SQLFlavor::postgresql:
        return isTableLike(kind) || kind == DBObjectKind::sequence;
    case SQLFlavor::mysql:
        return kind == DBObjectKind::table || kind == DBObjectKind::view;
    case SQLFlavor::sqlite:
        return kind == DBObjectKind::table;
    default:
        return false;
    }
}

std::optional<std::string> rename(const SQLDialect &dialect, const DBObjectRef &object, const std::string &newName)
{
    if (!canRename(dialect, object.kind) || newName.empty())
        return std::nullopt;
    const std::string from = dialect.qualifiedName(object);
    if (dialect.flavor == SQLFlavor::mysql) {
        const std::string to = dialect.qualifiedName(DBObjectRef{object.schema, newName, object.kind});
        return "RENAME TABLE " + from + " TO " + to;
    }
    // ALTER ... RENAME TO takes the bare new name: the object stays in its schema.
    return "ALTER " + dropKeyword(object.kind) + " " + from + " RENAME TO " + dialect.quoteIdentifier(newName);
}

bool canDuplicate(const SQLDialect &dialect)
{
    return dialect.flavor == SQLFlavor::postgresql || dialect.flavor == SQLFlavor::mysql ||
           dialect.flavor == SQLFlavor::sqlite;
}

bool duplicateNeedsStructure(const SQLDialect &dialect)
{
    return dialect.flavor == SQLFlavor::sqlite || dialect.flavor == SQLFlavor::mysql;
}

namespace {

// The stored columns of a structure, quoted and joined: SELECT * leaves MySQL's and MariaDB's
// invisible columns out, and a generated column takes no value of its own.
std::string storedColumnList(const SQLDialect &dialect, const TableStructure &structure)
{
    std::string list;
    for (const ColumnInfo &column : structure.columns) {
        if (column.attributes.generationExpression)
            continue;
        list += (list.empty() ? "" : ", ") + dialect.quoteIdentifier(column.name);
    }
    return list;
}

// The copy's rows: every stored column named where the structure is known.
std::string copyRows(const SQLDialect &dialect, const std::string &to, const std::string &from,
                     const std::optional<TableStructure> &structure)
{
    const std::string list = structure ? storedColumnList(dialect, *structure) : std::string();
    if (list.empty())
        return "INSERT INTO " + to + " SELECT * FROM " + from;
    return "INSERT INTO " + to + " (" + list + ") SELECT " + list + " FROM " + from;
}

} // namespace

std::vector<std::string> duplicate(const SQLDialect &dialect, const DBObjectRef &table, const std::string &newName,
                                   const std::optional<TableStructure> &structure)
{
    const DBObjectRef copy{table.schema, newName, DBObjectKind::table};
    const std::string from = dialect.qualifiedName(table);
    const std::string to = dialect.qualifiedName(copy);
    switch (dialect.flavor) {
    case SQLFlavor::postgresql:
        // Identity columns of the copy are its own; the copied values go in as they are.
        return {"CREATE TABLE " + to + " (LIKE " + from + " INCLUDING ALL)",
                "INSERT INTO " + to + " OVERRIDING SYSTEM VALUE SELECT * FROM " + from};
    case SQLFlavor::mysql: return {"CREATE TABLE " + to + " LIKE " + from, copyRows(dialect, to, from, structure)};
    case SQLFlavor::sqlite: {
        if (!structure)
            return {};
        // The CREATE statement comes from the table's structure, so that the copy keeps its
        // columns' types, keys and indexes (CREATE TABLE ... AS SELECT would drop them).
        TableDesign design = TableDesign::fromStructure(copy, *structure, dialect, false);
        // Index names are unique across the whole database file: the copy's take its own name.
        for (TableDesign::Index &index : design.indexes)
            index.name = newName + "_" + index.name;
        std::vector<std::string> statements = DDLGenerator(dialect).createPlan(design).allStatements();
        if (statements.empty())
            return {};
        statements.push_back(copyRows(dialect, to, from, structure));
        return statements;
    }
    default:
        return {};
    }
}

bool duplicateIsAtomic(const SQLDialect &dialect)
{
    return dialect.flavor != SQLFlavor::mysql;
}

} // namespace pelmar::app::ObjectTreeStatements
