// DDLGenerator: turns table designs into the CREATE or ALTER plan of one SQL dialect. It only
// writes text; every name goes through the dialect's quoting and every text value through its
// literal rules.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ddl/ddl_plan.h"
#include "core/ddl/table_design.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {

class DDLGenerator {
public:
    // What changed between the design read at the start and the edited one; elements are
    // matched by originalName, never by position or id. Only the ALTER planners use it.
    struct Changes {
        std::vector<TableDesign::Column> droppedColumns{};
        std::vector<TableDesign::Column> addedColumns{};
        std::vector<std::pair<TableDesign::Column, TableDesign::Column>> kept{}; // (old, new)
        std::vector<TableDesign::Index> droppedIndexes{};
        std::vector<TableDesign::Index> addedIndexes{};
        std::vector<TableDesign::ForeignKey> droppedKeys{};
        std::vector<TableDesign::ForeignKey> addedKeys{};
        bool primaryKeyChanged = false;
    };

    // An index over a column the edit drops: the index of `from` that `to` keeps by its original
    // name, and the dropped column it names.
    struct LostIndex {
        std::string index;
        std::string column;
        bool operator==(const LostIndex &) const = default;
    };

    explicit DDLGenerator(SQLDialect dialect) : m_dialect(dialect) {}
    const SQLDialect &dialect() const { return m_dialect; }

    // The CREATE plan without `original`; otherwise the flavour's ALTER plan (postgresql, mysql,
    // sqlite) or an empty atomic plan.
    DDLPlan plan(const std::optional<TableDesign> &original, const TableDesign &design) const;
    DDLPlan createPlan(const TableDesign &design) const;
    std::string createTableStatement(const TableDesign &design, const DBObjectRef &table) const;
    std::string createIndexStatement(const TableDesign::Index &index, const DBObjectRef &table) const;
    std::string columnDefinition(const TableDesign::Column &column, const TableDesign &design) const;
    std::string foreignKeyClause(const TableDesign::ForeignKey &key) const;
    std::string dropIndexStatement(const std::string &indexName, const DBObjectRef &table) const;
    std::vector<std::string> commentStatements(const TableDesign &design,
                                               const std::optional<TableDesign> &original) const;

    static Changes changes(const TableDesign &from, const TableDesign &to);
    // The indexes that go with a dropped column: the servers would drop them (PostgreSQL, SQLite)
    // or take the column out of them (MySQL) unseen, so every plan drops them by a statement of
    // its own and never makes them again.
    static std::vector<LostIndex> indexesLostWithColumns(const TableDesign &from, const TableDesign &to);
    static bool sameForeignKey(const TableDesign::ForeignKey &a, const TableDesign::ForeignKey &b);

    DDLPlan postgresAlterPlan(const TableDesign &from, const TableDesign &to) const;
    // A DO block that drops the sequence a serial column of `table` (quoted) made, if it has one.
    std::string dropOwnedSequence(const std::string &table, const std::string &column) const;
    DDLPlan mysqlAlterPlan(const TableDesign &from, const TableDesign &to) const;
    std::string mysqlAddIndexClause(const TableDesign::Index &index) const;
    DDLPlan sqliteAlterPlan(const TableDesign &from, const TableDesign &to) const;

private:
    std::string quoted(const std::string &name) const { return m_dialect.quoteIdentifier(name); }
    std::string qualified(const std::optional<std::string> &schema, const std::string &name) const
    {
        return m_dialect.qualifiedName(DBObjectRef{schema, name, DBObjectKind::table});
    }
    std::string quotedList(const std::vector<std::string> &names) const;

    SQLDialect m_dialect;
};

} // namespace pelmar
