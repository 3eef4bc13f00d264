// The ClickHouse catalogue over system tables.
#include "drivers/clickhouse/clickhouse_catalog.h"

#include <charconv>

namespace pelmar {

namespace {

std::string target(const std::optional<std::string> &schema, const std::string &database)
{
    return schema ? *schema : database;
}

// The server does not know the column (older releases lack system.tables.comment and
// system.columns.position).
bool unknownColumn(const SessionError &error)
{
    const auto *database = error.databaseError();
    return database && (database->code == "47" || database->code == "16");
}

} // namespace

const char *const ClickHouseCatalog::databasesQuery =
    "SELECT name FROM system.databases WHERE name NOT IN ('system', 'INFORMATION_SCHEMA', 'information_schema') "
    "ORDER BY name";

std::string ClickHouseCatalog::objectsQuery(const std::string &database) const
{
    return "SELECT name, engine, comment FROM system.tables WHERE database = " + m_dialect.quoteLiteral(database) +
           " ORDER BY name";
}

std::string ClickHouseCatalog::columnsQuery(const std::string &database, const std::string &table) const
{
    return "SELECT name, type, default_expression, is_in_primary_key, position, comment, default_kind FROM "
           "system.columns\n"
           "WHERE database = " +
           m_dialect.quoteLiteral(database) + " AND table = " + m_dialect.quoteLiteral(table) + " ORDER BY position";
}

std::string ClickHouseCatalog::definitionQuery(const std::string &database, const std::string &name) const
{
    return "SHOW CREATE TABLE " + m_dialect.qualifiedName(DBObjectRef{database, name, DBObjectKind::table});
}

SessionResult<std::vector<std::string>> ClickHouseCatalog::databases(const QueryRunner &run) const
{
    auto rows = run(databasesQuery);
    if (!rows)
        return unexpected(rows.error());
    std::vector<std::string> names;
    for (const auto &row : *rows)
        if (!row.empty() && row[0])
            names.push_back(*row[0]);
    return names;
}

SessionResult<std::vector<std::string>> ClickHouseCatalog::schemas(const QueryRunner &, const std::string &database) const
{
    if (database.empty())
        return std::vector<std::string>{};
    return std::vector<std::string>{database};
}

std::optional<std::string> ClickHouseCatalog::defaultSchema(const std::string &database) const
{
    if (database.empty())
        return std::nullopt;
    return database;
}

SessionResult<std::vector<DBObject>> ClickHouseCatalog::objects(const QueryRunner &run, const std::string &database,
                                                                const std::optional<std::string> &schema) const
{
    const std::string db = target(schema, database);
    auto rows = run(objectsQuery(db));
    if (!rows && unknownColumn(rows.error()))
        rows = run("SELECT name, engine, '' AS comment FROM system.tables WHERE database = " +
                   m_dialect.quoteLiteral(db) + " ORDER BY name");
    if (!rows)
        return unexpected(rows.error());
    std::vector<DBObject> objects;
    for (const auto &row : *rows) {
        if (row.empty() || !row[0])
            continue;
        const std::string engine = row.size() > 1 && row[1] ? *row[1] : std::string();
        DBObject object;
        object.ref.schema = db;
        object.ref.name = *row[0];
        object.ref.kind = engine == "MaterializedView" ? DBObjectKind::materializedView
                          : engine.ends_with("View")   ? DBObjectKind::view
                                                       : DBObjectKind::table;
        if (row.size() > 2 && row[2] && !row[2]->empty())
            object.comment = *row[2];
        objects.push_back(std::move(object));
    }
    return objects;
}

SessionResult<TableStructure> ClickHouseCatalog::structure(const QueryRunner &run, const std::string &database,
                                                           const DBObjectRef &object) const
{
    const std::string db = target(object.schema, database);
    auto rows = run(columnsQuery(db, object.name));
    // Older servers have no position column; their system.columns lists a table in its order.
    if (!rows && unknownColumn(rows.error()))
        rows = run("SELECT name, type, default_expression, is_in_primary_key, rowNumberInAllBlocks() + 1 AS position, "
                   "comment, default_kind FROM system.columns\nWHERE database = " +
                   m_dialect.quoteLiteral(db) + " AND table = " + m_dialect.quoteLiteral(object.name));
    if (!rows)
        return unexpected(rows.error());
    TableStructure structure;
    for (auto row : *rows) {
        row.resize(7);
        ColumnInfo column;
        column.name = row[0].value_or(std::string());
        column.dataType = row[1].value_or(std::string());
        column.isNullable = column.dataType.starts_with("Nullable(");
        column.defaultValue = row[2];
        // is_in_primary_key names the sorting key, which ClickHouse never keeps unique: no key.
        column.isPrimaryKey = false;
        column.isAutoIncrement = false;
        column.comment = row[5];
        // Computed on read or on write, or given only to an INSERT, and left out of SELECT * like
        // an invisible column.
        column.attributes.isInvisible =
            row[6] && (*row[6] == "MATERIALIZED" || *row[6] == "ALIAS" || *row[6] == "EPHEMERAL");
        if (row[4]) {
            std::string_view text = *row[4];
            if (text.starts_with('+'))
                text.remove_prefix(1);
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            column.ordinal = error == std::errc() && end == text.data() + text.size() ? value : 0;
        }
        structure.columns.push_back(std::move(column));
    }
    return structure;
}

SessionResult<std::string> ClickHouseCatalog::definition(const QueryRunner &run, const std::string &database,
                                                         const DBObjectRef &object) const
{
    auto rows = run(definitionQuery(target(object.schema, database), object.name));
    if (!rows)
        return unexpected(rows.error());
    if (rows->empty() || rows->front().empty() || !rows->front()[0])
        return std::string(";");
    return *rows->front()[0] + ";";
}

SQLAdminSupport ClickHouseCatalog::adminSupport()
{
    SQLAdminSupport admin;
    admin.processList =
        "SELECT query_id, user, elapsed, read_rows, memory_usage, query FROM system.processes ORDER BY elapsed DESC";
    admin.processIDColumn = "query_id";
    admin.killProcess = [](std::string_view processID) -> std::optional<std::string> {
        if (processID.empty())
            return std::nullopt;
        return "KILL QUERY WHERE query_id = " + SQLDialect(SQLFlavor::clickhouse).quoteLiteral(processID);
    };
    admin.users = "SELECT name, storage, auth_type, host_ip, default_roles_list FROM system.users ORDER BY name";
    admin.databaseSizes = "SELECT database, formatReadableSize(sum(bytes_on_disk)) AS dimensione, sum(rows) AS righe\n"
                          "FROM system.parts WHERE active GROUP BY database ORDER BY sum(bytes_on_disk) DESC";
    admin.tableSizes =
        "SELECT database, table, formatReadableSize(sum(bytes_on_disk)) AS dimensione, sum(rows) AS righe\n"
        "FROM system.parts WHERE active GROUP BY database, table ORDER BY sum(bytes_on_disk) DESC LIMIT 200";
    admin.serverVariables = "SELECT name, value, changed, description FROM system.settings ORDER BY name";
    admin.serverStatus = "SELECT metric, value, description FROM system.metrics ORDER BY metric";
    return admin;
}

} // namespace pelmar
