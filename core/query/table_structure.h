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
        std::size_t seed = 0;
        pelmar::hashCombine(seed, c.name);
        pelmar::hashCombine(seed, c.dataType);
        pelmar::hashCombine(seed, c.isNullable);
        pelmar::hashCombine(seed, c.defaultValue);
        pelmar::hashCombine(seed, c.isPrimaryKey);
        pelmar::hashCombine(seed, c.isAutoIncrement);
        pelmar::hashCombine(seed, c.comment);
        pelmar::hashCombine(seed, c.ordinal);
        pelmar::hashCombine(seed, c.attributes.characterSet);
        pelmar::hashCombine(seed, c.attributes.collation);
        pelmar::hashCombine(seed, c.attributes.onUpdate);
        pelmar::hashCombine(seed, c.attributes.generationExpression);
        pelmar::hashCombine(seed, c.attributes.isStoredGenerated);
        pelmar::hashCombine(seed, c.attributes.isDefaultExpression);
        pelmar::hashCombine(seed, c.attributes.isInvisible);
        return seed;
    }
};

template <> struct std::hash<pelmar::IndexInfo> {
    std::size_t operator()(const pelmar::IndexInfo &i) const noexcept
    {
        std::size_t seed = 0;
        pelmar::hashCombine(seed, i.name);
        pelmar::hashCombine(seed, i.columns);
        pelmar::hashCombine(seed, i.isUnique);
        pelmar::hashCombine(seed, i.isPrimary);
        pelmar::hashCombine(seed, i.method);
        return seed;
    }
};

template <> struct std::hash<pelmar::ForeignKeyInfo> {
    std::size_t operator()(const pelmar::ForeignKeyInfo &f) const noexcept
    {
        std::size_t seed = 0;
        pelmar::hashCombine(seed, f.name);
        pelmar::hashCombine(seed, f.columns);
        pelmar::hashCombine(seed, f.referencedSchema);
        pelmar::hashCombine(seed, f.referencedTable);
        pelmar::hashCombine(seed, f.referencedColumns);
        pelmar::hashCombine(seed, f.onUpdate);
        pelmar::hashCombine(seed, f.onDelete);
        return seed;
    }
};
