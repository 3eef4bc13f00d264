// DeleteReach: what a delete of rows does to the rows of other tables. Foreign keys that point at
// the table with ON DELETE CASCADE, SET NULL or SET DEFAULT make the server delete or change the
// referencing rows together with the deleted ones; an undo that puts back only the deleted rows
// would leave those gone for good. The catalogue statement lists such keys, the counting
// statements tell how many rows each key reaches, and the summary says it to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/query/db_object.h"
#include "core/query/query_result.h"
#include "core/sql/filter_rule.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {

struct ReferencingKey {
    DBObjectRef table;                        // the referencing table
    std::string constraint;                   // its name
    std::vector<std::string> columns;         // referencing columns, in key order
    std::vector<std::string> referencedColumns; // pairwise with `columns`
    std::string onDelete;                     // "CASCADE", "SET NULL" or "SET DEFAULT"
    // The action is the key's ON UPDATE one, taken when a referenced column changes: CASCADE then
    // rewrites the referencing rows rather than deleting them.
    bool onUpdate = false;

    bool operator==(const ReferencingKey &) const = default;
};

// How many rows of one referencing table a delete reaches through one key.
struct ReachedRows {
    ReferencingKey key;
    std::int64_t rows = 0;

    bool operator==(const ReachedRows &) const = default;
};

namespace DeleteReach {

// The catalogue read of the keys that point at `table` with an action that changes rows on a
// delete (or, `onUpdate`, on a change of the referenced columns), one row per key column pair in
// key order; absent for flavours whose catalogue is not read here.
std::optional<std::string> referencingKeysStatement(const SQLDialect &dialect, const DBObjectRef &table,
                                                    bool onUpdate = false);

// The keys of the catalogue read's answer. `primaryKey` names the referenced columns of a SQLite
// key that names none (it then points at the primary key).
std::vector<ReferencingKey> referencingKeys(const QueryResult &answer, const std::vector<std::string> &primaryKey,
                                            bool onUpdate = false);

// Statements counting the rows that `key` reaches from the deleted rows (each one row's values
// by column name), at most `perStatement` deleted rows in one statement; rows whose referenced
// values are NULL or missing reach nothing. Empty when no row can reach any.
std::vector<std::string> countingStatements(const SQLDialect &dialect, const ReferencingKey &key,
                                            const std::vector<RowKey> &deletedRows, std::size_t perStatement = 200);

// The conditions on `key`'s table that match the rows the deleted rows reach, at most
// `perStatement` deleted rows in each; empty when no row can reach any.
std::vector<std::string> reachedConditions(const SQLDialect &dialect, const ReferencingKey &key,
                                           const std::vector<RowKey> &deletedRows, std::size_t perStatement = 200);

// The condition on `key`'s table that matches the rows pointing, through `key`, at the rows of
// `referenced` that `condition` matches: a cascade's next level.
std::string throughCondition(const SQLDialect &dialect, const ReferencingKey &key, const DBObjectRef &referenced,
                             const std::string &condition);

// "SELECT COUNT(*) FROM table WHERE condition".
std::string countStatement(const SQLDialect &dialect, const DBObjectRef &table, const std::string &condition);

// The count of a counting statement's answer; absent when it holds none.
std::optional<std::int64_t> countOf(const QueryResult &answer);

// "3 righe di «public.child» cancellate (ON DELETE CASCADE) e 1 riga di «public.note» messa a
// NULL (ON DELETE SET NULL)", the rows of one table and action counted together whatever the
// level of the cascade that reached them; empty when nothing is reached.
std::string summary(const std::vector<ReachedRows> &reached);

} // namespace DeleteReach

} // namespace pelmar
