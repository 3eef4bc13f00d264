// The order of a paged read of a table or view: the user's sort keys followed by a tie-breaker
// that makes the order total, so that no row shows on two pages and none is skipped.
#pragma once

#include <vector>

#include "core/library/database_engine.h"
#include "core/query/db_object.h"
#include "core/query/table_structure.h"
#include "core/sql/filter_rule.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

// Whether the engine keeps a primary key or unique index unique. ClickHouse's sorting key,
// and the informational keys of Redshift, Snowflake and BigQuery, may repeat.
bool enforcesUniqueKeys(DatabaseEngine engine);

// The columns of the relation's key the engine keeps unique, in the key's order: the primary
// key, else a unique index over columns that admit no NULL; empty when there is none.
std::vector<std::string> uniqueKeyColumns(const TableStructure &structure, DatabaseEngine engine);

// The engine's hidden identity of a row of `kind`, when it has one that a column does not
// shadow: PostgreSQL's ctid of a table or materialised view, SQLite's and DuckDB's rowid of a
// table. CockroachDB, Redshift and Snowflake have none that pages can use.
std::optional<std::string> rowIdentity(const TableStructure &structure, DatabaseEngine engine, DBObjectKind kind);

// `sort` followed by the first of these that exists, minus the columns `sort` names already:
// the unique key (uniqueKeyColumns); the engine's own row identity; every column the engine can
// order by, which leaves only rows identical in every column tied. Without a structure the sort
// is returned as it is.
std::vector<SortKey> totalPagingOrder(std::vector<SortKey> sort, const TableStructure *structure,
                                      DatabaseEngine engine, DBObjectKind kind);

// The columns a read of the relation names: MySQL and MariaDB leave invisible columns out of
// `SELECT *`, so a relation that has one is read with every column named; empty (`*`) otherwise.
std::vector<std::string> namedReadColumns(const TableStructure *structure, SQLFlavor flavor);

} // namespace pelmar
