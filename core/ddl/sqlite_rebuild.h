// SQLiteRebuild: readies a rebuild plan of the sqlite flavour for the table as SQLite stores it.
// A rebuild re-creates the table from its design, so whatever the stored definition holds that a
// design cannot carry would be lost: such tables are refused with the reason. The new table is
// built under the old column and table names (AUTOINCREMENT only where the stored table has it,
// its counter carried over), the table's indexes and triggers come back from their stored text,
// and only then are columns and the table renamed with legacy_alter_table off, so that SQLite
// itself rewrites the views, triggers and foreign keys that name them. A view or trigger that
// names a column the rebuild drops refuses the plan.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/ddl/ddl_plan.h"
#include "core/ddl/table_design.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {

// Why a plan cannot be applied as it stands.
struct DDLProblem {
    std::string reason; // Italian, for the user

    ErrorText text() const { return ErrorText{reason, {}, {}}; }
    bool operator==(const DDLProblem &) const = default;
};

// What sqlite_master holds for one table.
struct SQLiteStoredTable {
    std::string tableSQL{};                  // its CREATE TABLE text
    std::vector<std::string> triggerSQL{};   // the CREATE TRIGGER texts of its triggers, in order
    std::vector<std::string> triggerNames{}; // their names, pairwise
    // The CREATE INDEX texts of its own indexes (not those of UNIQUE and key constraints), by name.
    std::vector<std::pair<std::string, std::string>> indexSQL{};
    // The views of the schema and the triggers of other tables: (type, name, sql).
    std::vector<std::tuple<std::string, std::string, std::string>> dependentSQL{};

    // Fills the record from the rows of storedTableQuery; `own` is its fourth cell ("1" when the
    // object belongs to the table).
    void add(const std::string &type, const std::string &name, const std::string &sql, bool own = true);
};

struct SQLiteRebuild {
    static constexpr std::string_view workPrefix = "pelmar_new_";
    static constexpr std::string_view foreignKeysOff = "PRAGMA foreign_keys = OFF";
    static constexpr std::string_view foreignKeysOn = "PRAGMA foreign_keys = ON";
    static constexpr std::string_view foreignKeyCheck = "PRAGMA foreign_key_check";
    static constexpr std::string_view legacyAlterOn = "PRAGMA legacy_alter_table = ON";
    static constexpr std::string_view legacyAlterOff = "PRAGMA legacy_alter_table = OFF";

    // The plan re-creates its table (rather than altering it in place).
    static bool isRebuild(const DDLPlan &plan);
    // The plan of `from` into `to` is readied from the table as stored (prepare): a rebuild, and
    // also a change in place of a table with indexes, as a partial index or one on an expression
    // must not be made anew from its design.
    static bool needsStoredTable(const DDLPlan &plan, const TableDesign &from, const TableDesign &to);
    // Whether the stored CREATE TABLE text asks for AUTOINCREMENT (SQLite's catalogue reports
    // every lone INTEGER PRIMARY KEY alike, with or without it).
    static bool hasCounter(const std::string &tableSQL);

    // The statement that reads a table's stored definition: rows of (type, name, sql, own), the
    // table first, then its indexes and triggers and the schema's views and other triggers in
    // creation order; own is 1 for what belongs to the table.
    static std::string storedTableQuery(const DBObjectRef &table, const SQLDialect &dialect);

    // The statement that ends a prepared rebuild: one row per row that points at a missing row,
    // its one cell 1 when the row is of the table, 0 when it is of another table.
    static std::string foreignKeyCheckOf(const DBObjectRef &table, const SQLDialect &dialect);
    static constexpr std::string_view foreignKeyCheckOfPrefix = "SELECT \"table\" = ";

    // The stored features a rebuild would lose (CHECK constraints, generated columns, COLLATE
    // clauses, deferred foreign keys, ON CONFLICT clauses, WITHOUT ROWID, STRICT), as Italian
    // words; empty when there is none.
    static std::vector<std::string> unsupportedFeatures(const std::string &tableSQL);

    // Whether a stored CREATE INDEX text keeps what an index of a design cannot show: a WHERE
    // clause after its column list (a partial index) or a column list item that is more than a
    // column name with its COLLATE and ASC or DESC (an index on an expression). Read by tokens, so
    // a column or a quoted name that merely spells where is not taken for the clause.
    static bool isPartialOrExpressionIndex(const std::string &indexSQL);

    // A plan of `from` into `to` ready to run. Refused when an index it creates names a column the
    // edited design does not have, or when it creates anew from the design an index stored as
    // partial or on an expression (the design would drop its condition or expression). A rebuild is refused when the stored table has what a design
    // cannot carry or a view or trigger names a column it drops; otherwise its body is built anew
    // as the header says, between legacy_alter_table on (in `before`) and off (in `after`), and
    // ends with foreignKeyCheckOf the table. A plan that is no rebuild is returned unchanged.
    static Result<DDLPlan, DDLProblem> prepare(const DDLPlan &plan, const TableDesign &from, const TableDesign &to,
                                               const SQLiteStoredTable &stored, const SQLDialect &dialect);
};

} // namespace pelmar
