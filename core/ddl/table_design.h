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
        // It is the index of a UNIQUE constraint: dropped and added as that constraint. Read from
        // the catalogue; the editor never changes it.
        bool isConstraint = false;
        // The whole definition (IndexInfo::definition) of an index its columns cannot stand for:
        // such an index is kept as it is or dropped, never made again from the design. Read from
        // the catalogue; the editor never changes it.
        std::optional<std::string> definition{};

        Index() = default;
        Index(std::optional<std::string> originalName, std::string name, std::vector<std::string> columns,
              bool isUnique, bool isConstraint = false);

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
        return pelmar::hashOf(a.characterSet, a.collation, a.onUpdate, a.generationExpression, a.isStoredGenerated,
                              a.isDefaultExpression, a.isInvisible);
    }
};

template <> struct std::hash<pelmar::TableDesign::Column> {
    std::size_t operator()(const pelmar::TableDesign::Column &c) const noexcept
    {
        return pelmar::hashOf(c.id, c.originalName, c.name, c.dataType, c.isNullable, c.defaultValue, c.isPrimaryKey,
                              c.isAutoIncrement, c.comment, c.attributes);
    }
};

template <> struct std::hash<pelmar::TableDesign::Index> {
    std::size_t operator()(const pelmar::TableDesign::Index &i) const noexcept
    {
        return pelmar::hashOf(i.id, i.originalName, i.name, i.columns, i.isUnique, i.isConstraint, i.definition);
    }
};

template <> struct std::hash<pelmar::TableDesign::ForeignKey> {
    std::size_t operator()(const pelmar::TableDesign::ForeignKey &k) const noexcept
    {
        return pelmar::hashOf(k.id, k.originalName, k.name, k.columns, k.referencedSchema, k.referencedTable,
                              k.referencedColumns, k.onUpdate, k.onDelete);
    }
};

template <> struct std::hash<pelmar::TableDesign> {
    std::size_t operator()(const pelmar::TableDesign &d) const noexcept
    {
        return pelmar::hashOf(d.schema, d.name, d.originalName, d.columns, d.indexes, d.foreignKeys, d.primaryKeyName);
    }
};
