// ALTER plans on the sqlite flavour: RENAME and ADD COLUMN in place when every change fits them,
// otherwise a rebuild under a temporary name with foreign-key enforcement off around it.
#include "core/ddl/ddl_generator.h"
#include "core/ddl/ddl_text.h"
#include "core/ddl/sqlite_rebuild.h"

namespace pelmar {

using ddltext::lowered;
using ddltext::trimmed;

namespace {

std::optional<std::string> presentDefault(const TableDesign::Column &column)
{
    std::string text = trimmed(column.defaultValue.value_or(""));
    if (text.empty())
        return std::nullopt;
    return text;
}

bool fitsInPlace(const DDLGenerator::Changes &diff)
{
    if (!diff.droppedColumns.empty() || !diff.droppedKeys.empty() || !diff.addedKeys.empty() || diff.primaryKeyChanged)
        return false;
    for (const auto &[oldColumn, newColumn] : diff.kept)
        if (lowered(oldColumn.dataType) != lowered(newColumn.dataType) ||
            oldColumn.isNullable != newColumn.isNullable || presentDefault(oldColumn) != presentDefault(newColumn) ||
            oldColumn.isAutoIncrement != newColumn.isAutoIncrement)
            return false;
    for (const TableDesign::Column &column : diff.addedColumns)
        if (column.isPrimaryKey || !(column.isNullable || presentDefault(column)))
            return false;
    return true;
}

} // namespace

DDLPlan DDLGenerator::sqliteAlterPlan(const TableDesign &from, const TableDesign &to) const
{
    const Changes diff = changes(from, to);
    const std::string T = qualified(from.schema, from.name);
    DDLPlan plan;
    plan.isAtomic = true;
    std::vector<std::string> &out = plan.statements;

    if (fitsInPlace(diff)) {
        for (const auto &[oldColumn, newColumn] : diff.kept)
            if (oldColumn.name != newColumn.name)
                out.push_back("ALTER TABLE " + T + " RENAME COLUMN " + quoted(oldColumn.name) + " TO " +
                              quoted(newColumn.name));
        for (const TableDesign::Column &column : diff.addedColumns)
            out.push_back("ALTER TABLE " + T + " ADD COLUMN " + columnDefinition(column, to));
        for (const TableDesign::Index &index : diff.droppedIndexes)
            out.push_back("DROP INDEX " + quoted(index.originalName.value_or(index.name)));
        if (to.name != from.name)
            out.push_back("ALTER TABLE " + T + " RENAME TO " + quoted(to.name));
        const DBObjectRef renamed{from.schema, to.name, DBObjectKind::table};
        for (const TableDesign::Index &index : diff.addedIndexes)
            out.push_back(createIndexStatement(index, renamed));
        return plan;
    }

    const DBObjectRef work{from.schema, std::string(SQLiteRebuild::workPrefix) + to.name, DBObjectKind::table};
    const std::string W = m_dialect.qualifiedName(work);
    plan.before.push_back(std::string(SQLiteRebuild::foreignKeysOff));
    plan.after.push_back(std::string(SQLiteRebuild::foreignKeysOn));
    out.push_back(createTableStatement(to, work));
    if (!diff.kept.empty()) {
        std::string newNames;
        std::string oldNames;
        for (std::size_t i = 0; i < diff.kept.size(); ++i) {
            if (i > 0) {
                newNames += ", ";
                oldNames += ", ";
            }
            newNames += quoted(diff.kept[i].second.name);
            oldNames += quoted(diff.kept[i].first.name);
        }
        out.push_back("INSERT INTO " + W + " (" + newNames + ") SELECT " + oldNames + " FROM " + T);
    }
    out.push_back("DROP TABLE " + T);
    out.push_back("ALTER TABLE " + W + " RENAME TO " + quoted(to.name));
    for (const TableDesign::Index &index : to.indexes)
        out.push_back(createIndexStatement(index, to.ref()));
    out.push_back(std::string(SQLiteRebuild::foreignKeyCheck));
    return plan;
}

} // namespace pelmar
