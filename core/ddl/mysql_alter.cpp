// ALTER plans on the mysql flavour: one ALTER TABLE statement that carries every change as a
// clause, columns redefined in full with MODIFY or CHANGE (keeping what the catalogue reported
// beyond the design's fields, see DDLGenerator::columnDefinition).
#include <algorithm>

#include "core/ddl/ddl_generator.h"

namespace pelmar {

std::string DDLGenerator::mysqlAddIndexClause(const TableDesign::Index &index) const
{
    return std::string("ADD ") + (index.isUnique ? "UNIQUE " : "") + "INDEX " + quoted(index.name) + " (" +
           quotedList(index.columns) + ")";
}

namespace {

bool sameColumnFields(const TableDesign::Column &a, const TableDesign::Column &b)
{
    return a.name == b.name && a.dataType == b.dataType && a.isNullable == b.isNullable &&
           a.defaultValue == b.defaultValue && a.isPrimaryKey == b.isPrimaryKey &&
           a.isAutoIncrement == b.isAutoIncrement && a.comment == b.comment;
}

bool hasKey(const TableDesign &design)
{
    return std::any_of(design.columns.begin(), design.columns.end(), [](const auto &c) { return c.isPrimaryKey; });
}

} // namespace

DDLPlan DDLGenerator::mysqlAlterPlan(const TableDesign &from, const TableDesign &to) const
{
    const Changes diff = changes(from, to);
    std::vector<std::string> clauses;

    for (const TableDesign::ForeignKey &key : diff.droppedKeys)
        clauses.push_back("DROP FOREIGN KEY " + quoted(key.originalName.value_or(key.name)));
    for (const TableDesign::Index &index : diff.droppedIndexes)
        clauses.push_back("DROP INDEX " + quoted(index.originalName.value_or(index.name)));
    if (diff.primaryKeyChanged && hasKey(from)) {
        // AUTO_INCREMENT needs a key: take it off a column that leaves the key before the drop.
        for (const auto &[oldColumn, newColumn] : diff.kept)
            if (oldColumn.isAutoIncrement && oldColumn.isPrimaryKey && !newColumn.isPrimaryKey) {
                TableDesign::Column plain = newColumn;
                plain.isAutoIncrement = false;
                clauses.push_back("MODIFY COLUMN " + columnDefinition(plain, to));
            }
        clauses.push_back("DROP PRIMARY KEY");
    }
    for (const TableDesign::Column &column : diff.droppedColumns)
        clauses.push_back("DROP COLUMN " + quoted(column.name));
    for (const auto &[oldColumn, newColumn] : diff.kept) {
        if (sameColumnFields(oldColumn, newColumn))
            continue;
        if (oldColumn.name == newColumn.name)
            clauses.push_back("MODIFY COLUMN " + columnDefinition(newColumn, to));
        else
            clauses.push_back("CHANGE COLUMN " + quoted(oldColumn.name) + " " + columnDefinition(newColumn, to));
    }
    for (std::size_t i = 0; i < to.columns.size(); ++i) {
        const TableDesign::Column &column = to.columns[i];
        if (column.originalName)
            continue;
        clauses.push_back("ADD COLUMN " + columnDefinition(column, to) + " " +
                          (i == 0 ? std::string("FIRST") : "AFTER " + quoted(to.columns[i - 1].name)));
    }
    if (diff.primaryKeyChanged && hasKey(to)) {
        std::vector<std::string> key;
        for (const TableDesign::Column &column : to.columns)
            if (column.isPrimaryKey)
                key.push_back(column.name);
        clauses.push_back("ADD PRIMARY KEY (" + quotedList(key) + ")");
    }
    for (const TableDesign::Index &index : diff.addedIndexes)
        clauses.push_back(mysqlAddIndexClause(index));
    for (const TableDesign::ForeignKey &key : diff.addedKeys)
        clauses.push_back("ADD " + foreignKeyClause(key));
    if (to.name != from.name)
        clauses.push_back("RENAME TO " + quoted(to.name));

    DDLPlan plan;
    plan.isAtomic = false;
    if (clauses.empty())
        return plan;
    std::string statement = "ALTER TABLE " + qualified(from.schema, from.name) + "\n    ";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (i > 0)
            statement += ",\n    ";
        statement += clauses[i];
    }
    plan.statements.push_back(std::move(statement));
    return plan;
}

} // namespace pelmar
