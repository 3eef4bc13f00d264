// A table's structure as the catalogue reports it: columns, indexes and foreign keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/hash.h"

namespace pelmar {

// What a catalogue reports of a column beyond ColumnInfo's own fields and table designs do not
// edit. Whoever writes a column's whole definition again (MySQL's MODIFY and CHANGE) keeps it as
// reported. Empty where the engine or its catalogue reports none.
struct ColumnAttributes {
    std::optional<std::string> characterSet{};
    std::optional<std::string> collation{};
    std::optional<std::string> onUpdate{};             // the ON UPDATE expression
    std::optional<std::string> generationExpression{}; // a generated column's expression
    bool isStoredGenerated = false;                    // STORED rather than VIRTUAL
    bool isDefaultExpression = false;                  // the default is an expression (MySQL's DEFAULT_GENERATED)
    bool isInvisible = false;                          // left out of SELECT * (MySQL, MariaDB)
    std::optional<std::string> identity{};             // "ALWAYS" or "BY DEFAULT" (PostgreSQL's identity)

    bool isGenerated() const { return generationExpression.has_value(); }

    bool operator==(const ColumnAttributes &) const = default;
};

// Identified by `name`; equality over all fields.
struct ColumnInfo {
    std::string name{};
    std::string dataType{}; // as the engine writes it
    bool isNullable = true;
    std::optional<std::string> defaultValue{}; // the default expression as the engine writes it
    bool isPrimaryKey = false;
    bool isAutoIncrement = false; // identity, serial or auto-increment
    std::optional<std::string> comment{};
    std::int64_t ordinal = 0; // the catalogue's column number (PostgreSQL's attnum, from 1)
    ColumnAttributes attributes{};

    const std::string &id() const { return name; }
    bool operator==(const ColumnInfo &) const = default;
};

struct IndexInfo {
    std::string name{};
    std::vector<std::string> columns{}; // in index order
    bool isUnique = false;
    bool isPrimary = false;              // the index that implements the primary key
    std::optional<std::string> method{}; // access method, when the engine reports one
    bool isConstraint = false;           // the index of a UNIQUE constraint (PostgreSQL)
    // The whole definition as the engine states it, when it holds what a column list cannot:
    // an expression, a condition (partial), INCLUDE columns, a prefix length, DESC, another
    // access method or kind (FULLTEXT, GIN), an operator class or collation of its own.
    std::optional<std::string> definition{};

    const std::string &id() const { return name; }
    bool operator==(const IndexInfo &) const = default;
};

struct ForeignKeyInfo {
    std::string name{};
    std::vector<std::string> columns{}; // referencing columns, in key order
    std::optional<std::string> referencedSchema{};
    std::string referencedTable{};
    std::vector<std::string> referencedColumns{}; // pairwise with `columns`
    std::optional<std::string> onUpdate{};        // "NO ACTION", "RESTRICT", "CASCADE", "SET NULL", "SET DEFAULT"
    std::optional<std::string> onDelete{};

    const std::string &id() const { return name; }
    bool operator==(const ForeignKeyInfo &) const = default;
};

// No equality of its own.
struct TableStructure {
    std::vector<ColumnInfo> columns{}; // in table order
    std::vector<IndexInfo> indexes{};
    std::vector<ForeignKeyInfo> foreignKeys{};

    // The columns marked as primary key, in column order; empty when none is.
    std::vector<std::string> primaryKey() const
    {
        std::vector<std::string> names{};
        for (const ColumnInfo &column : columns)
            if (column.isPrimaryKey)
                names.push_back(column.name);
        return names;
    }
};

} // namespace pelmar

template <> struct std::hash<pelmar::ColumnInfo> {
    std::size_t operator()(const pelmar::ColumnInfo &c) const noexcept
    {
        return pelmar::hashOf(c.name, c.dataType, c.isNullable, c.defaultValue, c.isPrimaryKey, c.isAutoIncrement,
                              c.comment, c.ordinal, c.attributes.characterSet, c.attributes.collation,
                              c.attributes.onUpdate, c.attributes.generationExpression, c.attributes.isStoredGenerated,
                              c.attributes.isDefaultExpression, c.attributes.isInvisible, c.attributes.identity);
    }
};

template <> struct std::hash<pelmar::IndexInfo> {
    std::size_t operator()(const pelmar::IndexInfo &i) const noexcept
    {
        return pelmar::hashOf(i.name, i.columns, i.isUnique, i.isPrimary, i.method, i.isConstraint, i.definition);
    }
};

template <> struct std::hash<pelmar::ForeignKeyInfo> {
    std::size_t operator()(const pelmar::ForeignKeyInfo &f) const noexcept
    {
        return pelmar::hashOf(f.name, f.columns, f.referencedSchema, f.referencedTable, f.referencedColumns, f.onUpdate,
                              f.onDelete);
    }
};
