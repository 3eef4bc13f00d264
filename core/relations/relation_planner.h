// RelationPlanner: turns a relation drawn on the relations designer into table designs and the
// DDL that creates it: a foreign-key column and constraint in the child (many-to-one), the same
// with a unique index (one-to-one), or a junction table with two foreign keys (many-to-many).
// It reads no database; the designer passes the current designs of both tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/ddl/ddl_generator.h"
#include "core/ddl/table_design.h"

namespace pelmar {

struct RelationRequest {
    enum class Kind { manyToOne, oneToOne, manyToMany };

    Kind kind = Kind::manyToOne;
    TableDesign child{};       // receives the foreign key; many-to-many: the first side
    TableDesign parent{};      // the referenced table; many-to-many: the second side
    std::string column{};      // the (first) foreign-key column; many-to-many: the junction's child side
    std::string otherColumn{}; // many-to-many: the (first) junction column towards the parent
    std::string junction{};    // many-to-many: the junction table's name
    std::optional<std::string> onDelete{};
    std::optional<std::string> referencedColumn{}; // instead of the parent's primary key

    bool operator==(const RelationRequest &) const = default;
};

std::string_view rawValue(RelationRequest::Kind kind);
std::optional<RelationRequest::Kind> relationKindFromRawValue(std::string_view text);

struct RelationProblem {
    enum class Kind { noPrimaryKey, notUnique, emptyName };
    Kind kind = Kind::emptyName;
    std::string table{};
    std::string column{};

    static RelationProblem noPrimaryKey(std::string table) { return {Kind::noPrimaryKey, std::move(table), {}}; }
    static RelationProblem notUnique(std::string table, std::string column)
    {
        return {Kind::notUnique, std::move(table), std::move(column)};
    }
    static RelationProblem emptyName() { return {Kind::emptyName, {}, {}}; }

    std::string errorDescription() const;
    ErrorText text() const { return ErrorText{errorDescription(), {}, {}}; }
    bool operator==(const RelationProblem &) const = default;
};

// One table change: the design before it (absent for a new table) and after it.
struct TableChange {
    std::optional<TableDesign> before{};
    TableDesign after{};

    bool operator==(const TableChange &) const = default;
};

struct RelationPlan {
    std::vector<TableChange> changes{}; // always exactly one
    DDLPlan plan{};
};

struct RelationPlanner {
    DDLGenerator generator;

    Result<RelationPlan, RelationProblem> plan(const RelationRequest &request) const;
    // The parent's lower-cased name, "_" and its first key column ("id" without a key).
    static std::string suggestedColumnName(const TableDesign &parent);
};

} // namespace pelmar
