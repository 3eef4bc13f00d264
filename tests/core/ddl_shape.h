// The shape of a table design without identities: what the round-trip tests compare between the
// edited design and the design read back from the engine after the plan ran.
#pragma once

#include <string>
#include <vector>

#include "core/ddl/table_design.h"

namespace pelmar::test {

// Flattens a table design into lists of text lines, one line per column, index and foreign key, so
// that two designs can be compared with == and a mismatch can be printed through operator<<.
// shapeOf() fills the three lists, and joinNames() writes the column names inside the index and
// key lines. Whatever is not written counts as equal: the original names and the table's own name,
// for instance. Order does count, because the lists are compared element by element.
struct DesignShape {
    std::vector<std::string> columns;
    std::vector<std::string> indexes;
    std::vector<std::string> foreignKeys;

    bool operator==(const DesignShape &) const = default;
};

// Joins with commas and no spaces. A single unnamed part, which is how an expression index is
// read, gives an empty string.
inline std::string joinNames(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

inline DesignShape shapeOf(const TableDesign &design)
{
    DesignShape shape;
    auto a = [](const TableDesign::Column &c) -> const ColumnAttributes & { return c.attributes; };
    // Optional parts are written only when set, so a missing default differs from an empty one. A
    // typical line is "rank INTEGER not null default 3".
    for (const TableDesign::Column &c : design.columns)
        shape.columns.push_back(c.name + " " + c.dataType + (c.isNullable ? " null" : " not null") +
                                (c.defaultValue ? " default " + *c.defaultValue : "") + (c.isPrimaryKey ? " key" : "") +
                                (c.isAutoIncrement ? " auto" : "") + (c.comment ? " comment " + *c.comment : "") +
                                (a(c).characterSet ? " charset " + *a(c).characterSet : "") +
                                (a(c).collation ? " collate " + *a(c).collation : "") +
                                (a(c).onUpdate ? " on update " + *a(c).onUpdate : "") +
                                (a(c).generationExpression ? " as " + *a(c).generationExpression : "") +
                                (a(c).isStoredGenerated ? " stored" : "") + (a(c).isInvisible ? " invisible" : ""));
    for (const TableDesign::Index &i : design.indexes)
        shape.indexes.push_back(i.name + (i.isUnique ? " unique " : " ") + joinNames(i.columns));
    // An unset action is written as NO ACTION, the word SQLite itself reports for it, so an edited
    // key matches the same key read back.
    for (const TableDesign::ForeignKey &k : design.foreignKeys)
        shape.foreignKeys.push_back(k.name + " " + joinNames(k.columns) + " -> " + k.referencedTable + "(" +
                                    joinNames(k.referencedColumns) + ") on update " + k.onUpdate.value_or("NO ACTION") +
                                    " on delete " + k.onDelete.value_or("NO ACTION"));
    return shape;
}

inline std::ostream &operator<<(std::ostream &out, const DesignShape &shape)
{
    out << "columns:";
    for (const auto &c : shape.columns)
        out << "\n  " << c;
    out << "\nindexes:";
    for (const auto &i : shape.indexes)
        out << "\n  " << i;
    out << "\nforeign keys:";
    for (const auto &k : shape.foreignKeys)
        out << "\n  " << k;
    return out;
}

} // namespace pelmar::test
