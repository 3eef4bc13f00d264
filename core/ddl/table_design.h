// TableDesign: the editable, engine-neutral picture of one table (columns, secondary indexes,
// foreign keys) that the schema editor changes and the DDL generator turns into statements.
// Every element carries a fresh id for the editor and its name in the database (originalName),
// which is what ties it to the database object when two designs are compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/hash.h"
#include "core/base/uuid.h"
#include "core/query/db_object.h"
#include "core/query/table_structure.h"
#include "core/sql/sql_dialect.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

struct TableDesign {
    struct Column {
        Uuid id = Uuid::random();
        std::optional<std::string> originalName{};
        std::string name{};
        std::string dataType{}; // free SQL text: varchar(255), numeric(12,2)
        bool isNullable = true;
        std::optional<std::string> defaultValue{}; // an SQL expression
        bool isPrimaryKey = false;
        bool isAutoIncrement = false;
        std::optional<std::string> comment{};
        // What the catalogue reported beyond the fields above; the editor never changes it and
        // the MySQL column definition writes it back so that a MODIFY keeps it.
        ColumnAttributes attributes{};

        Column() = default;
        Column(std::optional<std::string> originalName, std::string name, std::string dataType, bool isNullable,
               std::optional<std::string> defaultValue, bool isPrimaryKey, bool isAutoIncrement,
               std::optional<std::string> comment);

        bool operator==(const Column &) const = default;
    };

    struct Index {
        Uuid id = Uuid::random();
        std::optional<std::string> originalName{};
        std::string name{};
        std::vector<std::string> columns{}; // in index order
        bool isUnique = false;

        Index() = default;
        Index(std::optional<std::string> originalName, std::string name, std::vector<std::string> columns,
              bool isUnique);

        bool operator==(const Index &) const = default;
    };

    struct ForeignKey {
        Uuid id = Uuid::random();
        std::optional<std::string> originalName{};
        std::string name{};
        std::vector<std::string> columns{};
        std::optional<std::string> referencedSchema{};
        std::string referencedTable{};
        std::vector<std::string> referencedColumns{}; // pairwise with columns
        std::optional<std::string> onUpdate{};        // SQL words; absent and "NO ACTION" mean the default
        std::optional<std::string> onDelete{};

        ForeignKey() = default;
        ForeignKey(std::optional<std::string> originalName, std::string name, std::vector<std::string> columns,
                   std::optional<std::string> referencedSchema, std::string referencedTable,
                   std::vector<std::string> referencedColumns, std::optional<std::string> onUpdate,
                   std::optional<std::string> onDelete);

        bool operator==(const ForeignKey &) const = default;
    };

    std::optional<std::string> schema{};
    std::string name{};
    std::optional<std::string> originalName{}; // absent for a table still to be created
    std::vector<Column> columns{};
    std::vector<Index> indexes{}; // the primary key is not one of them
    std::vector<ForeignKey> foreignKeys{};
    std::optional<std::string> primaryKeyName{}; // the key constraint's name, when reported

    TableDesign() = default;
    TableDesign(std::optional<std::string> schema, std::string name, std::optional<std::string> originalName,
                std::vector<Column> columns, std::vector<Index> indexes, std::vector<ForeignKey> foreignKeys,
                std::optional<std::string> primaryKeyName);

    // The design of an existing table from its catalogue structure.
    static TableDesign fromStructure(const DBObjectRef &table, const TableStructure &structure,
                                     const SQLDialect &dialect, bool isMariaDB);
    // The default of a catalogue column as the editor shows it: an SQL expression.
    static std::optional<std::string> editableDefault(const ColumnInfo &column, const SQLDialect &dialect,
                                                      bool isMariaDB);

    bool isNew() const { return !originalName.has_value(); }
    DBObjectRef ref() const { return DBObjectRef{schema, name, DBObjectKind::table}; }

    bool operator==(const TableDesign &) const = default;
};

// The column types the editor suggests for a flavour, in the order offered.
struct SQLTypes {
    static const std::vector<std::string> &types(SQLFlavor flavor);
};

} // namespace pelmar

template <> struct std::hash<pelmar::ColumnAttributes> {
    std::size_t operator()(const pelmar::ColumnAttributes &a) const noexcept
    {
        std::size_t seed = 0;
        pelmar::hashCombine(seed, a.characterSet);
        pelmar::hashCombine(seed, a.collation);
        pelmar::hashCombine(seed, a.onUpdate);
        pelmar::hashCombine(seed, a.generationExpression);
        pelmar::hashCombine(seed, a.isStoredGenerated);
        pelmar::hashCombine(seed, a.isDefaultExpression);
        pelmar::hashCombine(seed, a.isInvisible);
        return seed;
    }
};

template <> struct std::hash<pelmar::TableDesign::Column> {
    std::size_t operator()(const pelmar::TableDesign::Column &c) const noexcept
    {
        std::size_t seed = 0;
        pelmar::hashCombine(seed, c.id);
        pelmar::hashCombine(seed, c.originalName);
        pelmar::hashCombine(seed, c.name);
        pelmar::hashCombine(seed, c.dataType);
        pelmar::hashCombine(seed, c.isNullable);
        pelmar::hashCombine(seed, c.defaultValue);
        pelmar::hashCombine(seed, c.isPrimaryKey);
        pelmar::hashCombine(seed, c.isAutoIncrement);
        pelmar::hashCombine(seed, c.comment);
        pelmar::hashCombine(seed, c.attributes);
        return seed;
    }
};

template <> struct std::hash<pelmar::TableDesign::Index> {
    std::size_t operator()(const pelmar::TableDesign::Index &i) const noexcept
    {
        std::size_t seed = 0;
        pelmar::hashCombine(seed, i.id);
        pelmar::hashCombine(seed, i.originalName);
        pelmar::hashCombine(seed, i.name);
        pelmar::hashCombine(seed, i.columns);
        pelmar::hashCombine(seed, i.isUnique);
        return seed;
    }
};

template <> struct std::hash<pelmar::TableDesign::ForeignKey> {
    std::size_t operator()(const pelmar::TableDesign::ForeignKey &k) const noexcept
    {
        std::size_t seed = 0;
        pelmar::hashCombine(seed, k.id);
        pelmar::hashCombine(seed, k.originalName);
        pelmar::hashCombine(seed, k.name);
        pelmar::hashCombine(seed, k.columns);
        pelmar::hashCombine(seed, k.referencedSchema);
        pelmar::hashCombine(seed, k.referencedTable);
        pelmar::hashCombine(seed, k.referencedColumns);
        pelmar::hashCombine(seed, k.onUpdate);
        pelmar::hashCombine(seed, k.onDelete);
        return seed;
    }
};

template <> struct std::hash<pelmar::TableDesign> {
    std::size_t operator()(const pelmar::TableDesign &d) const noexcept
    {
        std::size_t seed = 0;
        pelmar::hashCombine(seed, d.schema);
        pelmar::hashCombine(seed, d.name);
        pelmar::hashCombine(seed, d.originalName);
        pelmar::hashCombine(seed, d.columns);
        pelmar::hashCombine(seed, d.indexes);
        pelmar::hashCombine(seed, d.foreignKeys);
        pelmar::hashCombine(seed, d.primaryKeyName);
        return seed;
    }
};
