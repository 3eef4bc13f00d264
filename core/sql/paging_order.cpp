// Tie-breakers of paged reads, by what the table offers and what the engine can order by.
#include "core/sql/paging_order.h"

#include <algorithm>
#include <string_view>

#include "core/base/ascii.h"
#include "core/sql/engine_flavor.h"

namespace pelmar {
namespace {

// Extends a sort with tie-breakers taken from the table's structure. totalPagingOrder() drives the
// rest: it asks for a unique key, then for the engine's row identity, and last falls back to the
// orderable columns. The functions keep no state and work only on their arguments.
bool sorts(const std::vector<SortKey> &sort, const std::string &column)
{
    return std::any_of(sort.begin(), sort.end(), [&](const SortKey &key) { return key.column == column; });
}

const ColumnInfo *columnNamed(const TableStructure &structure, const std::string &name)
{
    for (const ColumnInfo &column : structure.columns)
        if (column.name == name)
            return &column;
    return nullptr;
}

// The columns of the first unique index whose columns all refuse NULL; empty when there is none.
std::vector<std::string> uniqueNotNullColumns(const TableStructure &structure)
{
    for (const IndexInfo &index : structure.indexes) {
        if (!index.isUnique || index.columns.empty())
            continue;
        // Unique indexes commonly let NULL repeat, so one nullable column rules the index out. So
        // does a name that is not among the structure's columns, since nothing then shows that it
        // refuses NULL.
        const bool notNull = std::all_of(index.columns.begin(), index.columns.end(), [&](const std::string &name) {
            const ColumnInfo *column = columnNamed(structure, name);
            return column && !column->isNullable;
        });
        if (notNull)
            return index.columns;
    }
    return {};
}

// Types the engine refuses in ORDER BY.
bool orderable(const ColumnInfo &column, SQLFlavor flavor)
{
    const std::string type = asciiLowercased(column.dataType);
    const auto named = [&](std::initializer_list<std::string_view> names) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
            // The name must end the type or be followed by a parameter or array bracket: "json[]"
            // counts as json, while "jsonb" does not and stays orderable.
            return type == name || (type.starts_with(name) && (type[name.size()] == '(' || type[name.size()] == '['));
        });
    };
    switch (flavor) {
    case SQLFlavor::postgresql:
        return !named({"json", "xml", "point", "line", "lseg", "box", "path", "polygon", "circle"});
    case SQLFlavor::sqlserver: return !named({"text", "ntext", "image", "xml", "geography", "geometry"});
    case SQLFlavor::clickhouse: return !named({"map", "aggregatefunction", "object"});
    default: return true;
    }
}

} // namespace

bool enforcesUniqueKeys(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::clickhouse:
    case DatabaseEngine::redshift:
    case DatabaseEngine::snowflake:
    case DatabaseEngine::bigquery: return false;
    // A new engine counts as enforcing its keys unless it is listed above. If its keys can repeat,
    // ties would remain and pages could skip or repeat rows.
    default: return true;
    }
}

std::vector<std::string> uniqueKeyColumns(const TableStructure &structure, DatabaseEngine engine)
{
    if (!enforcesUniqueKeys(engine))
        return {};
    std::vector<std::string> key = structure.primaryKey();
    if (key.empty())
        key = uniqueNotNullColumns(structure);
    return key;
}

std::optional<std::string> rowIdentity(const TableStructure &structure, DatabaseEngine engine, DBObjectKind kind)
{
    std::optional<std::string> identity;
    // Tests the engine and not the flavour, because CockroachDB, Redshift and Snowflake share the
    // postgresql flavour but must not get ctid.
    if (engine == DatabaseEngine::postgresql && (kind == DBObjectKind::table || kind == DBObjectKind::materializedView))
        identity = "ctid";
    else if (sqlFlavor(engine) == SQLFlavor::sqlite && kind == DBObjectKind::table)
        identity = "rowid";
    else if (engine == DatabaseEngine::duckdb && kind == DBObjectKind::table)
        identity = "rowid";
    if (!identity)
        return std::nullopt;
    // A column may take the name; the identity is then that column, whatever it holds.
    for (const ColumnInfo &column : structure.columns)
        if (asciiLowercased(column.name) == *identity)
            return std::nullopt;
    return identity;
}

std::vector<SortKey> totalPagingOrder(std::vector<SortKey> sort, const TableStructure *structure,
                                      DatabaseEngine engine, DBObjectKind kind)
{
    if (!structure)
        return sort;
    const SQLFlavor flavor = sqlFlavor(engine).value_or(SQLFlavor::postgresql);
    std::vector<std::string> tieBreaker = uniqueKeyColumns(*structure, engine);
    if (tieBreaker.empty())
        if (auto identity = rowIdentity(*structure, engine, kind))
            tieBreaker.push_back(std::move(*identity));
    // Reached only without a key or identity. Columns the engine refuses in ORDER BY are left out,
    // as one of them would make the whole read fail.
    if (tieBreaker.empty())
        for (const ColumnInfo &column : structure->columns)
            if (orderable(column, flavor))
                tieBreaker.push_back(column.name);
    // Added keys go after the user's, so they only decide ties. With the sort "name" descending
    // and the key (id, name), the result is name descending, id ascending; "name" is not added
    // twice.
    for (const std::string &column : tieBreaker)
        if (!sorts(sort, column))
            sort.push_back(SortKey{column, true});
    return sort;
}

std::vector<std::string> namedReadColumns(const TableStructure *structure, SQLFlavor flavor)
{
    if (!structure || flavor != SQLFlavor::mysql)
        return {};
    const bool hidden = std::any_of(structure->columns.begin(), structure->columns.end(),
                                    [](const ColumnInfo &column) { return column.attributes.isInvisible; });
    if (!hidden)
        return {};
    std::vector<std::string> names;
    // Names the visible columns too, in the structure's order, because the list replaces the `*`
    // entirely.
    for (const ColumnInfo &column : structure->columns)
        names.push_back(column.name);
    return names;
}

} // namespace pelmar
