// ALTER plans on the postgresql flavour: separate statements in one transaction, in a fixed
// order (drops first, then column changes, the new table name only after the rename).
#include <algorithm>

#include "core/ddl/ddl_generator.h"
#include "core/ddl/ddl_text.h"

namespace pelmar {

using ddltext::lowered;
using ddltext::trimmed;

namespace {

// The transaction's setting that carries a dropped serial's next value to the identity after it.
constexpr const char *serialNextSetting = "pelmar.serial_next";

// A dollar quote whose tag the body does not hold.
std::string dollarQuoted(const std::string &body)
{
    std::string tag = "$pelmar$";
    for (int n = 1; body.find(tag) != std::string::npos; ++n)
        tag = "$pelmar" + std::to_string(n) + "$";
    return tag + body + tag;
}

} // namespace

std::string DDLGenerator::dropOwnedSequence(const std::string &table, const std::string &column) const
{
    // The sequence a serial made belongs to its column (an automatic dependency); an identity's
    // is internal and stays. Other columns whose defaults still use it make the drop fail. The
    // value it would have handed out next is kept for the transaction (serialNextSetting), so
    // that what replaces it never hands out a value given before, even one whose row is gone.
    const std::string body =
        "DECLARE owned regclass; following bigint; BEGIN PERFORM pg_catalog.set_config(" +
        m_dialect.quoteLiteral(serialNextSetting) +
        ", '', true); SELECT d.objid::regclass INTO owned FROM pg_catalog.pg_depend d JOIN "
        "pg_catalog.pg_class s ON s.oid = d.objid AND s.relkind = 'S' JOIN pg_catalog.pg_attribute a ON a.attrelid = "
        "d.refobjid AND a.attnum = d.refobjsubid WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND "
        "d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype = 'a' AND d.refobjid = " +
        m_dialect.quoteLiteral(table) + "::pg_catalog.regclass AND a.attname = " + m_dialect.quoteLiteral(column) +
        "; IF owned IS NOT NULL THEN EXECUTE 'SELECT CASE WHEN is_called AND last_value < 9223372036854775807 THEN "
        "last_value + 1 ELSE last_value END FROM ' || owned::text INTO following; PERFORM pg_catalog.set_config(" +
        m_dialect.quoteLiteral(serialNextSetting) +
        ", following::text, true); EXECUTE 'DROP SEQUENCE ' || owned::text; END IF; END";
    return "DO " + dollarQuoted(body);
}

DDLPlan DDLGenerator::postgresAlterPlan(const TableDesign &from, const TableDesign &to) const
{
    const Changes diff = changes(from, to);
    const DBObjectRef startRef{from.schema, from.name, DBObjectKind::table};
    const std::string T = m_dialect.qualifiedName(startRef);
    const std::string N = qualified(from.schema, to.name);
    const std::string alter = "ALTER TABLE " + T;

    DDLPlan plan;
    std::vector<std::string> &out = plan.statements;

    for (const TableDesign::ForeignKey &key : diff.droppedKeys)
        out.push_back(alter + " DROP CONSTRAINT " + quoted(key.originalName.value_or(key.name)));
    // The index of a UNIQUE constraint goes with its constraint; the server refuses to drop it alone.
    for (const TableDesign::Index &index : diff.droppedIndexes)
        out.push_back(index.isConstraint ? alter + " DROP CONSTRAINT " + quoted(index.originalName.value_or(index.name))
                                         : dropIndexStatement(index.originalName.value_or(index.name), startRef));
    const bool hadKey = std::any_of(from.columns.begin(), from.columns.end(), [](auto &c) { return c.isPrimaryKey; });
    if (diff.primaryKeyChanged && hadKey)
        out.push_back(alter + " DROP CONSTRAINT " + quoted(from.primaryKeyName.value_or(from.name + "_pkey")));
    for (const TableDesign::Column &column : diff.droppedColumns)
        out.push_back(alter + " DROP COLUMN " + quoted(column.name));

    auto presentDefault = [](const TableDesign::Column &column) -> std::optional<std::string> {
        std::string text = trimmed(column.defaultValue.value_or(""));
        if (text.empty())
            return std::nullopt;
        return text;
    };
    for (const auto &[oldColumn, newColumn] : diff.kept) {
        const std::string C = quoted(newColumn.name);
        const std::string alterColumn = alter + " ALTER COLUMN " + C;
        if (oldColumn.name != newColumn.name)
            out.push_back(alter + " RENAME COLUMN " + quoted(oldColumn.name) + " TO " + C);
        if (lowered(trimmed(oldColumn.dataType)) != lowered(trimmed(newColumn.dataType)))
            out.push_back(alterColumn + " TYPE " + newColumn.dataType + " USING " + C + "::" + newColumn.dataType);
        if (oldColumn.isNullable != newColumn.isNullable)
            out.push_back(alterColumn + (newColumn.isNullable ? " DROP" : " SET") + " NOT NULL");
        const std::optional<std::string> oldDefault = presentDefault(oldColumn);
        const std::optional<std::string> newDefault = presentDefault(newColumn);
        bool defaultHandled = false;
        if (oldColumn.isAutoIncrement != newColumn.isAutoIncrement) {
            if (newColumn.isAutoIncrement) {
                // An identity cannot be added over a default; the column's own default goes first.
                if (oldDefault)
                    out.push_back(alterColumn + " DROP DEFAULT");
                // A serial's sequence goes with its default: kept beside the identity, it would
                // be the one pg_get_serial_sequence names, and the identity would start at 1.
                out.push_back(dropOwnedSequence(T, newColumn.name));
                out.push_back(alterColumn + " ADD GENERATED BY DEFAULT AS IDENTITY");
                // A new identity starts at 1: over values already there, it goes on after the
                // largest, or the next insert collides with a row; and after what the serial's
                // sequence handed out, or a deleted row's value comes back.
                out.push_back("SELECT setval(pg_get_serial_sequence(" + m_dialect.quoteLiteral(T) + ", " +
                              m_dialect.quoteLiteral(newColumn.name) + "), greatest(coalesce(max(" + C +
                              "), 0) + 1, coalesce(nullif(pg_catalog.current_setting(" +
                              m_dialect.quoteLiteral(serialNextSetting) + ", true), '')::bigint, 1)), false) FROM " +
                              T);
                defaultHandled = true;
            } else {
                // Auto stands for an identity alone; a serial's default is shown and edited as a
                // default.
                out.push_back(alterColumn + " DROP IDENTITY IF EXISTS");
            }
        }
        if (!defaultHandled && oldDefault != newDefault)
            out.push_back(alterColumn + (newDefault ? " SET DEFAULT " + *newDefault : std::string(" DROP DEFAULT")));
    }

    for (const TableDesign::Column &column : diff.addedColumns)
        out.push_back(alter + " ADD COLUMN " + columnDefinition(column, to));
    std::vector<std::string> key;
    for (const TableDesign::Column &column : to.columns)
        if (column.isPrimaryKey)
            key.push_back(column.name);
    if (diff.primaryKeyChanged && !key.empty())
        out.push_back(alter + " ADD PRIMARY KEY (" + quotedList(key) + ")");
    if (to.name != from.name)
        out.push_back(alter + " RENAME TO " + quoted(to.name));
    const DBObjectRef newRef{from.schema, to.name, DBObjectKind::table};
    for (const TableDesign::Index &index : diff.addedIndexes)
        out.push_back(index.isConstraint && index.isUnique
                          ? "ALTER TABLE " + N + " ADD CONSTRAINT " + quoted(index.name) + " UNIQUE (" +
                                quotedList(index.columns) + ")"
                          : createIndexStatement(index, newRef));
    for (const TableDesign::ForeignKey &key : diff.addedKeys)
        out.push_back("ALTER TABLE " + N + " ADD " + foreignKeyClause(key));
    for (std::string &comment : commentStatements(to, from))
        out.push_back(std::move(comment));

    plan.isAtomic = true;
    return plan;
}

} // namespace pelmar
