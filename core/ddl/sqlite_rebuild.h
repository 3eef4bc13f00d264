// SQLiteRebuild: readies a rebuild plan of the sqlite flavour for the table as SQLite stores it.
// A rebuild re-creates the table from its design, so whatever the stored definition holds that a
// design cannot carry would be lost: such tables are refused with the reason. The table's
// triggers, which DROP TABLE takes with it, are created again; the rename runs with
// legacy_alter_table on so that views over the table do not stop it.
#pragma once

#include <string>
#include <string_view>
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
    std::string tableSQL{};                // its CREATE TABLE text
    std::vector<std::string> triggerSQL{}; // the CREATE TRIGGER texts of its triggers, in order
    // The CREATE INDEX texts of its own indexes (not those of UNIQUE and key constraints), by name.
    std::vector<std::pair<std::string, std::string>> indexSQL{};

    // Fills the record from the rows of storedTableQuery.
    void add(const std::string &type, const std::string &name, const std::string &sql);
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

    // The statement that reads a table's stored definition: rows of (type, name, sql), the table
    // first, then its indexes and triggers in creation order.
    static std::string storedTableQuery(const DBObjectRef &table, const SQLDialect &dialect);

    // The stored features a rebuild would lose (CHECK constraints, generated columns, COLLATE
    // clauses, WITHOUT ROWID, STRICT), as Italian words; empty when there is none.
    static std::vector<std::string> unsupportedFeatures(const std::string &tableSQL);

    // A plan of `from` into `to` ready to run. Refused when an index it creates names a column the
    // edited design does not have. A rebuild is refused when the stored table has what a design
    // cannot carry; otherwise it comes the plan with legacy_alter_table switched on in `before` and off in
    // `after`, and the triggers created again (on the new name) before the foreign-key check. A
    // plan that is no rebuild is otherwise returned unchanged.
    static Result<DDLPlan, DDLProblem> prepare(const DDLPlan &plan, const TableDesign &from, const TableDesign &to,
                                               const SQLiteStoredTable &stored, const SQLDialect &dialect);
};

} // namespace pelmar
