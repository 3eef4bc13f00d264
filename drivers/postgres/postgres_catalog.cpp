// The catalogue of PostgresSession: databases, schemas, objects with routine arguments, table
// structure, row estimates and the table columns behind result columns.
//
// Every relation, function, type and operator these statements name carries its schema
// (pg_catalog.…, ::pg_catalog.oid, OPERATOR(pg_catalog.=)), and none uses a construct that looks an
// operator up by name (IN, LIKE, NULLIF, a simple CASE): a database whose owner puts a schema of
// their own before pg_catalog in the search path cannot change what they answer, nor have a
// function of theirs run on the user's session.
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "drivers/postgres/pg_protocol.h"
#include "drivers/postgres/postgres_session.h"

namespace pelmar {

namespace {

using CatalogRow = PostgresSession::CatalogRow;

// Cells are numbered from 1; a cell the row does not have reads as NULL.
const std::optional<std::string> &cell(const CatalogRow &row, std::size_t number)
{
    static const std::optional<std::string> none;
    return number >= 1 && number <= row.size() ? row[number - 1] : none;
}

std::string text(const CatalogRow &row, std::size_t number)
{
    return cell(row, number).value_or(std::string());
}

bool flag(const CatalogRow &row, std::size_t number)
{
    return cell(row, number) == std::optional<std::string>("t");
}

std::vector<std::string> firstCells(const std::vector<CatalogRow> &rows)
{
    std::vector<std::string> names;
    for (const CatalogRow &row : rows)
        if (cell(row, 1))
            names.push_back(*cell(row, 1));
    return names;
}

DBObjectKind relationKind(const std::string &relkind)
{
    if (relkind == "v")
        return DBObjectKind::view;
    if (relkind == "m")
        return DBObjectKind::materializedView;
    if (relkind == "f")
        return DBObjectKind::foreignTable;
    if (relkind == "S")
        return DBObjectKind::sequence;
    return DBObjectKind::table;
}

std::optional<std::string> referentialAction(const std::optional<std::string> &code)
{
    if (!code)
        return std::nullopt;
    if (*code == "a")
        return "NO ACTION";
    if (*code == "r")
        return "RESTRICT";
    if (*code == "c")
        return "CASCADE";
    if (*code == "n")
        return "SET NULL";
    if (*code == "d")
        return "SET DEFAULT";
    return std::nullopt;
}

} // namespace

std::string PostgresSession::regclassLiteral(const DBObjectRef &ref) const
{
    SQLDialect sql = dialect();
    return sql.quoteLiteral(sql.qualifiedName(ref)) + "::pg_catalog.regclass";
}

SessionResult<std::vector<std::string>> PostgresSession::databases()
{
    std::lock_guard lock(m_operationMutex);
    auto rows =
        catalogRows("SELECT datname FROM pg_catalog.pg_database WHERE datallowconn AND NOT datistemplate ORDER BY "
                    "datname");
    if (!rows)
        return unexpected(std::move(rows).error());
    return firstCells(*rows);
}

SessionResult<std::vector<std::string>> PostgresSession::schemas()
{
    std::lock_guard lock(m_operationMutex);
    auto rows = catalogRows("SELECT nspname FROM pg_catalog.pg_namespace\n"
                            "WHERE nspname OPERATOR(pg_catalog.<>) 'pg_toast' AND\n"
                            "      nspname OPERATOR(pg_catalog.!~~) 'pg\\_temp\\_%' AND\n"
                            "      nspname OPERATOR(pg_catalog.!~~) 'pg\\_toast\\_temp\\_%'\n"
                            "ORDER BY nspname OPERATOR(pg_catalog.=) ANY (ARRAY['pg_catalog', "
                            "'information_schema']::pg_catalog.name[]), nspname");
    if (!rows)
        return unexpected(std::move(rows).error());
    return firstCells(*rows);
}

std::optional<std::string> PostgresSession::defaultSchema()
{
    std::lock_guard lock(m_operationMutex);
    auto rows = catalogRows("SELECT pg_catalog.current_schema()");
    if (!rows || rows->empty() || rows->front().empty())
        return "public";
    return rows->front().front();
}

SessionResult<std::vector<DBObject>> PostgresSession::objects(const std::optional<std::string> &schema)
{
    std::lock_guard lock(m_operationMutex);
    const std::string name = schema.value_or("public");
    const std::string literal = dialect().quoteLiteral(name);
    auto relations =
        catalogRows("SELECT c.relname, c.relkind, pg_catalog.obj_description(c.oid, 'pg_class')\n"
                    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace\n"
                    "WHERE n.nspname OPERATOR(pg_catalog.=) " +
                    literal +
                    " AND c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['r','p','v','m','f','S']::pg_catalog.\"char\"[])"
                    " AND NOT COALESCE(c.relispartition, false)\n"
                    "ORDER BY c.relname");
    if (!relations)
        return unexpected(std::move(relations).error());
    auto routines =
        catalogRows(std::string("SELECT ") + routineTitleSQL + ", p.prokind,\n"
                    "       pg_catalog.obj_description(p.oid, 'pg_proc')\n"
                    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) "
                    "p.pronamespace\n"
                    "WHERE n.nspname OPERATOR(pg_catalog.=) " +
                    literal +
                    " AND p.prokind OPERATOR(pg_catalog.=) ANY (ARRAY['f','p']::pg_catalog.\"char\"[])\n"
                    "ORDER BY 1");
    if (!routines)
        return unexpected(std::move(routines).error());

    std::vector<DBObject> objects;
    for (const CatalogRow &row : *relations) {
        if (!cell(row, 1) || !cell(row, 2))
            continue;
        objects.push_back({{name, *cell(row, 1), relationKind(*cell(row, 2))}, cell(row, 3)});
    }
    for (const CatalogRow &row : *routines) {
        if (!cell(row, 1))
            continue;
        DBObjectKind kind =
            cell(row, 2) == std::optional<std::string>("p") ? DBObjectKind::procedure : DBObjectKind::function;
        objects.push_back({{name, *cell(row, 1), kind}, cell(row, 3)});
    }
    return objects;
}

SessionResult<TableStructure> PostgresSession::structure(const DBObjectRef &ref)
{
    std::lock_guard lock(m_operationMutex);
    return structureLocked(ref);
}

SessionResult<TableStructure> PostgresSession::structureLocked(const DBObjectRef &ref)
{
    if (!isTableLike(ref.kind))
        return TableStructure{};
    // The cast fails for a relation that does not exist, as the single read always has.
    auto found = structuresOf(StructureTarget::named, dialect().qualifiedName(ref));
    if (!found)
        return unexpected(std::move(found).error());
    return found->empty() ? TableStructure{} : std::move(found->begin()->second);
}

SessionResult<std::vector<std::optional<TableStructure>>>
PostgresSession::structures(const std::vector<DBObjectRef> &refs)
{
    std::lock_guard lock(m_operationMutex);
    std::vector<std::optional<TableStructure>> out(refs.size());
    // What the single read answers for an object that has no columns of its own.
    for (std::size_t i = 0; i < refs.size(); ++i)
        if (!isTableLike(refs[i].kind))
            out[i] = TableStructure{};
    const SQLDialect sql = dialect();
    std::string names;
    for (const DBObjectRef &ref : refs)
        if (isTableLike(ref.kind))
            names += (names.empty() ? "" : ", ") + sql.quoteLiteral(sql.qualifiedName(ref));
    if (names.empty())
        return out;
    // Which oid each name stands for now; a table gone meanwhile has none (to_regclass does not
    // fail where the cast would).
    auto oids = catalogRows("SELECT k.n::pg_catalog.text, pg_catalog.to_regclass(k.name)::pg_catalog.oid::pg_catalog.text\n"
                            "FROM pg_catalog.unnest(ARRAY[" +
                            names + "]::pg_catalog.text[]) WITH ORDINALITY AS k(name, n)");
    if (!oids)
        return unexpected(std::move(oids).error());
    std::vector<std::size_t> tableLike;
    for (std::size_t i = 0; i < refs.size(); ++i)
        if (isTableLike(refs[i].kind))
            tableLike.push_back(i);
    std::map<std::size_t, std::string> oidOf;
    std::string list;
    for (const CatalogRow &row : *oids) {
        const auto place = cell(row, 1) ? pg::parseSignedDecimal(*cell(row, 1)) : std::nullopt;
        if (!place || *place < 1 || static_cast<std::size_t>(*place) > tableLike.size() || !cell(row, 2))
            continue;
        oidOf[tableLike[static_cast<std::size_t>(*place) - 1]] = *cell(row, 2);
        list += (list.empty() ? "" : ",") + *cell(row, 2);
    }
    if (list.empty())
        return out;
    auto found = structuresOf(StructureTarget::oids, "{" + list + "}");
    if (!found)
        return unexpected(std::move(found).error());
    for (const auto &[index, oid] : oidOf) {
        const auto structure = found->find(oid);
        out[index] = structure == found->end() ? TableStructure{} : structure->second;
    }
    return out;
}

std::vector<PGConnection::PipelinedStatement> PostgresSession::structureStatements(StructureTarget target,
                                                                                   const std::string &parameter)
{
    const bool named = target == StructureTarget::named;
    const std::string oids = named ? "ARRAY[$1::pg_catalog.regclass]::pg_catalog.oid[]" : "$1::pg_catalog.oid[]";
    const std::string columnsSQL =
        "SELECT a.attrelid::pg_catalog.text, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod),\n"
        "       NOT a.attnotnull, pg_catalog.pg_get_expr(d.adbin, d.adrelid),\n"
        "       a.attidentity OPERATOR(pg_catalog.<>) '' OR\n"
        // The server writes pg_catalog.nextval where the search path would find another nextval.
        "       coalesce(pg_catalog.pg_get_expr(d.adbin, d.adrelid), '') OPERATOR(pg_catalog.~)\n"
        "           '^(pg_catalog[.])?nextval[(]',\n"
        "       pg_catalog.col_description(a.attrelid, a.attnum), a.attnum,\n"
        "       EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid OPERATOR(pg_catalog.=) a.attrelid AND\n"
        "               i.indisprimary AND a.attnum OPERATOR(pg_catalog.=) ANY(i.indkey)),\n"
        "       a.attidentity::pg_catalog.text, pg_catalog.to_jsonb(a) OPERATOR(pg_catalog.->>) 'attgenerated'\n"
        "FROM pg_catalog.pg_attribute a\n"
        "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid OPERATOR(pg_catalog.=) a.attrelid AND\n"
        "     d.adnum OPERATOR(pg_catalog.=) a.attnum\n"
        "WHERE a.attrelid OPERATOR(pg_catalog.=) ANY(" +
        oids +
        ") AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped\n"
        "ORDER BY a.attrelid, a.attnum";

    // One row per index column, a plain column by its own name (pg_get_indexdef would quote
    // "Id") and an expression by its text; rows of one index follow each other in column order.
    // The name is looked up row by row: a join with pg_attribute over many tables is planned as a
    // scan of the whole catalogue.
    // The last column tells an index that stands for a UNIQUE constraint. The key columns come
    // from unnest, not generate_series: the planner takes a set-returning function for 1,000 rows,
    // which priced this read over the server's JIT threshold and spent ~0.6 s compiling it.
    const std::string indexesSQL =
        "SELECT ix.indrelid::pg_catalog.text, i.relname, ix.indisunique, ix.indisprimary, am.amname,\n"
        "       CASE WHEN k.attnum OPERATOR(pg_catalog.=) 0\n"
        "            THEN pg_catalog.pg_get_indexdef(ix.indexrelid, k.n::pg_catalog.int4, true) ELSE\n"
        "       (SELECT a.attname::pg_catalog.text FROM pg_catalog.pg_attribute a\n"
        "        WHERE a.attrelid OPERATOR(pg_catalog.=) ix.indrelid AND a.attnum OPERATOR(pg_catalog.=) k.attnum) END,\n"
        "       EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con WHERE con.conindid OPERATOR(pg_catalog.=) "
        "ix.indexrelid AND\n"
        "               con.conrelid OPERATOR(pg_catalog.=) ix.indrelid AND con.contype OPERATOR(pg_catalog.=) 'u'),\n"
        // The whole definition of an index a column list does not tell: on expressions, partial,
        // with INCLUDE columns, an order or NULLS placement, another access method, an operator
        // class or a collation other than the column's.
        "       CASE WHEN ix.indexprs IS NOT NULL OR ix.indpred IS NOT NULL OR\n"
        "                 ix.indnatts OPERATOR(pg_catalog.<>) ix.indnkeyatts OR\n"
        "                 NOT (ix.indoption::pg_catalog.int2[] OPERATOR(pg_catalog.<@) ARRAY[0]::pg_catalog.int2[]) OR\n"
        "                 am.amname OPERATOR(pg_catalog.<>) 'btree' OR\n"
        "                 EXISTS (SELECT 1 FROM pg_catalog.unnest(ix.indclass::pg_catalog.oid[]) AS c(oid)\n"
        "                         JOIN pg_catalog.pg_opclass o ON o.oid OPERATOR(pg_catalog.=) c.oid\n"
        "                         WHERE NOT o.opcdefault) OR\n"
        "                 EXISTS (SELECT 1 FROM unnest(ix.indcollation::pg_catalog.oid[], ix.indkey::pg_catalog.int2[])\n"
        "                         AS c(coll, attnum) JOIN pg_catalog.pg_attribute a\n"
        "                         ON a.attrelid OPERATOR(pg_catalog.=) ix.indrelid AND\n"
        "                            a.attnum OPERATOR(pg_catalog.=) c.attnum\n"
        "                         WHERE c.coll OPERATOR(pg_catalog.<>) 0 AND\n"
        "                               c.coll OPERATOR(pg_catalog.<>) a.attcollation)\n"
        "            THEN pg_catalog.pg_get_indexdef(ix.indexrelid) END\n"
        "FROM pg_catalog.pg_index ix JOIN pg_catalog.pg_class i ON i.oid OPERATOR(pg_catalog.=) ix.indexrelid\n"
        "JOIN pg_catalog.pg_am am ON am.oid OPERATOR(pg_catalog.=) i.relam\n"
        "CROSS JOIN LATERAL pg_catalog.unnest(ix.indkey::pg_catalog.int2[]) WITH ORDINALITY AS k(attnum, n)\n"
        "WHERE ix.indrelid OPERATOR(pg_catalog.=) ANY(" +
        oids +
        ")\n"
        "ORDER BY ix.indrelid, ix.indisprimary DESC, i.relname, k.n";

    // One row per key column pair, from the constraint's own arrays. The names are looked up row
    // by row: joined, the six relations cost the planner more than the read itself. The two-array
    // unnest is the grammar's own form in FROM (ROWS FROM), which takes no schema.
    const std::string foreignKeysSQL =
        "SELECT con.conrelid::pg_catalog.text, con.conname,\n"
        "       (SELECT a.attname FROM pg_catalog.pg_attribute a\n"
        "        WHERE a.attrelid OPERATOR(pg_catalog.=) con.conrelid AND a.attnum OPERATOR(pg_catalog.=) k.attnum),\n"
        "       (SELECT n.nspname FROM pg_catalog.pg_class c\n"
        "        JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace\n"
        "        WHERE c.oid OPERATOR(pg_catalog.=) con.confrelid),\n"
        "       (SELECT c.relname FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) con.confrelid),\n"
        "       (SELECT a.attname FROM pg_catalog.pg_attribute a\n"
        "        WHERE a.attrelid OPERATOR(pg_catalog.=) con.confrelid AND a.attnum OPERATOR(pg_catalog.=) k.fattnum),\n"
        "       con.confupdtype, con.confdeltype\n"
        "FROM pg_catalog.pg_constraint con\n"
        "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(attnum, fattnum, n)\n"
        "WHERE con.contype OPERATOR(pg_catalog.=) 'f' AND con.conrelid OPERATOR(pg_catalog.=) ANY(" +
        oids +
        ")\n"
        "ORDER BY con.conrelid, con.conname, k.n";

    // Prepared once per connection: the server parses and plans them once, not at every read. The
    // name carries a digest of the text, so that a statement of that name (left by another
    // version, through a pool) is this text.
    const auto nameOf = [named](const char *base, const std::string &sql) {
        std::uint64_t digest = 14695981039346656037ull;
        for (const unsigned char byte : sql)
            digest = (digest ^ byte) * 1099511628211ull;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
        return std::string(base) + (named ? "_of_one_" : "_of_many_") + hex;
    };
    std::vector<PGConnection::PipelinedStatement> statements;
    for (const auto &[name, sql] :
         {std::pair{"pelmar_structure_columns", columnsSQL}, std::pair{"pelmar_structure_indexes", indexesSQL},
          std::pair{"pelmar_structure_foreign_keys", foreignKeysSQL}})
        statements.push_back({sql, PGConnection::Cells::text, std::nullopt, false, nameOf(name, sql), {parameter}});
    return statements;
}

SessionResult<std::map<std::string, TableStructure>> PostgresSession::structuresOf(StructureTarget target,
                                                                                   const std::string &parameter)
{
    // The three reads go out together: one round trip.
    auto read = catalogRowsTogether(structureStatements(target, parameter));
    if (!read)
        return unexpected(std::move(read).error());
    return structuresFrom((*read)[0], (*read)[1], (*read)[2]);
}

std::map<std::string, TableStructure> PostgresSession::structuresFrom(const std::vector<CatalogRow> &columns,
                                                                      const std::vector<CatalogRow> &indexes,
                                                                      const std::vector<CatalogRow> &foreignKeys)
{
    std::map<std::string, TableStructure> byOid;
    // Every row starts with its relation's oid; the rest reads as the row of one table.
    auto split = [](const CatalogRow &row) { return CatalogRow(row.begin() + (row.empty() ? 0 : 1), row.end()); };
    for (const CatalogRow &whole : columns) {
        TableStructure &structure = byOid[text(whole, 1)];
        const CatalogRow row = split(whole);
        if (row.size() < 8)
            continue;
        ColumnInfo column;
        column.name = text(row, 1);
        column.dataType = text(row, 2);
        column.isNullable = flag(row, 3);
        column.defaultValue = cell(row, 4);
        column.isPrimaryKey = flag(row, 8);
        column.isAutoIncrement = flag(row, 5);
        column.comment = cell(row, 6);
        column.ordinal = cell(row, 7) ? pg::parseSignedDecimal(*cell(row, 7)).value_or(0) : 0;
        // An identity is no default, and a generated column's expression is not one either:
        // pg_attrdef holds both kinds of expression alike.
        const std::string identity = text(row, 9);
        if (identity == "a")
            column.attributes.identity = "ALWAYS";
        else if (identity == "d")
            column.attributes.identity = "BY DEFAULT";
        if (text(row, 10) == "s") {
            column.attributes.generationExpression = std::move(column.defaultValue);
            column.attributes.isStoredGenerated = true;
            column.defaultValue.reset();
        }
        structure.columns.push_back(std::move(column));
    }

    for (const CatalogRow &whole : indexes) {
        const auto owner = byOid.find(text(whole, 1));
        if (owner == byOid.end())
            continue;
        TableStructure &structure = owner->second;
        const CatalogRow row = split(whole);
        if (row.size() < 6)
            continue;
        if (structure.indexes.empty() || structure.indexes.back().name != text(row, 1)) {
            IndexInfo index;
            index.name = text(row, 1);
            index.isUnique = flag(row, 2);
            index.isPrimary = flag(row, 3);
            index.method = cell(row, 4);
            index.isConstraint = flag(row, 6);
            index.definition = cell(row, 7);
            structure.indexes.push_back(std::move(index));
        }
        structure.indexes.back().columns.push_back(text(row, 5));
    }

    for (const CatalogRow &whole : foreignKeys) {
        const auto owner = byOid.find(text(whole, 1));
        if (owner == byOid.end())
            continue;
        TableStructure &structure = owner->second;
        const CatalogRow row = split(whole);
        if (row.size() < 7)
            continue;
        if (structure.foreignKeys.empty() || structure.foreignKeys.back().name != text(row, 1)) {
            ForeignKeyInfo key;
            key.name = text(row, 1);
            key.referencedSchema = cell(row, 3);
            key.referencedTable = text(row, 4);
            key.onUpdate = referentialAction(cell(row, 6));
            key.onDelete = referentialAction(cell(row, 7));
            structure.foreignKeys.push_back(std::move(key));
        }
        structure.foreignKeys.back().columns.push_back(text(row, 2));
        structure.foreignKeys.back().referencedColumns.push_back(text(row, 5));
    }
    return byOid;
}

std::string PostgresSession::estimateStatement(const DBObjectRef &ref) const
{
    return "SELECT reltuples::pg_catalog.int8 FROM pg_catalog.pg_class WHERE oid OPERATOR(pg_catalog.=) " +
           regclassLiteral(ref);
}

std::optional<std::int64_t> PostgresSession::estimateFrom(const std::vector<CatalogRow> &rows)
{
    if (rows.empty() || rows.front().empty() || !rows.front().front())
        return std::nullopt;
    auto count = pg::parseSignedDecimal(*rows.front().front());
    if (!count || *count < 0)
        return std::nullopt;
    return count;
}

std::optional<std::int64_t> PostgresSession::estimatedRowCount(const DBObjectRef &ref)
{
    if (!isTableLike(ref.kind))
        return std::nullopt;
    std::lock_guard lock(m_operationMutex);
    auto rows = catalogRows(estimateStatement(ref));
    return rows ? estimateFrom(*rows) : std::nullopt;
}

std::vector<std::optional<ColumnOrigin>> PostgresSession::columnOrigins(const QueryResult &result)
{
    std::vector<std::optional<ColumnOrigin>> origins;
    origins.reserve(result.columns.size());
    for (const ResultColumn &column : result.columns)
        origins.push_back(column.origin);

    std::set<std::pair<std::uint32_t, std::int16_t>> pairs;
    for (const ResultColumn &column : result.columns)
        if (column.originID)
            pairs.emplace(column.originID->table, column.originID->column);
    if (pairs.empty())
        return origins;

    std::string values;
    for (const auto &[table, number] : pairs) {
        if (!values.empty())
            values += ", ";
        // Quoted: a minus before a cast would be an operator of its own.
        values += "('" + std::to_string(table) + "'::pg_catalog.oid, '" + std::to_string(number) +
                  "'::pg_catalog.int2)";
    }
    std::lock_guard lock(m_operationMutex);
    // Joined with the pairs, not compared by IN: a row IN takes whatever "=" the search path finds.
    auto rows = catalogRows("SELECT c.oid::pg_catalog.text, a.attnum::pg_catalog.text, n.nspname, c.relname, "
                            "a.attname\n"
                            "FROM (VALUES " +
                            values +
                            ") AS v(rel, num)\n"
                            "JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) v.rel AND\n"
                            "     a.attnum OPERATOR(pg_catalog.=) v.num\n"
                            "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid\n"
                            "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace");
    if (!rows)
        return origins;
    std::map<std::pair<std::uint32_t, std::int16_t>, ColumnOrigin> found;
    for (const CatalogRow &row : *rows) {
        if (row.size() != 5 || !row[0] || !row[1] || !row[2] || !row[3] || !row[4])
            continue;
        auto table = pg::parseUInt32(*row[0]);
        auto number = pg::parseSignedDecimal(*row[1]);
        if (!table || !number || *number < INT16_MIN || *number > INT16_MAX)
            continue;
        found[{*table, static_cast<std::int16_t>(*number)}] = ColumnOrigin{*row[2], *row[3], *row[4]};
    }
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
        const auto &id = result.columns[i].originID;
        if (!id)
            continue;
        if (auto it = found.find({id->table, id->column}); it != found.end())
            origins[i] = it->second;
    }
    return origins;
}

} // namespace pelmar
