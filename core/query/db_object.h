// The kinds of database objects, a reference that names one object (with its stored identity
// text and JSON form), and an object as a catalogue lists it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/hash.h"
#include "core/base/result.h"

namespace pelmar {

// In listing order (also the order of the object tree's groups).
enum class DBObjectKind { table, view, materializedView, foreignTable, function, procedure, sequence, trigger, event };

inline constexpr std::array<DBObjectKind, 9> allDBObjectKinds{
    DBObjectKind::table,        DBObjectKind::view,     DBObjectKind::materializedView,
    DBObjectKind::foreignTable, DBObjectKind::function, DBObjectKind::procedure,
    DBObjectKind::sequence,     DBObjectKind::trigger,  DBObjectKind::event};

// The case name: "table", "materializedView", ...
std::string_view rawValue(DBObjectKind kind);
std::optional<DBObjectKind> dbObjectKindFromRawValue(std::string_view text);
std::string singularLabel(DBObjectKind kind); // "Tabella"
std::string pluralLabel(DBObjectKind kind);   // "Tabelle"
std::string_view symbolName(DBObjectKind kind);
// table, view, materializedView and foreignTable.
constexpr bool isTableLike(DBObjectKind kind)
{
    return kind == DBObjectKind::table || kind == DBObjectKind::view || kind == DBObjectKind::materializedView ||
           kind == DBObjectKind::foreignTable;
}

// A kind in JSON is its raw value; reading any other value throws nlohmann::json::exception.
void to_json(nlohmann::json &json, DBObjectKind kind);
void from_json(const nlohmann::json &json, DBObjectKind &kind);

struct DBObjectRef {
    std::optional<std::string> schema{}; // absent and empty are different values
    std::string name{};                  // unquoted
    DBObjectKind kind = DBObjectKind::table;

    // "<kind>:<schema or empty>:<name>", nothing escaped ("table:public:users").
    std::string id() const;
    // "schema.name" when the schema is present and not empty, else the name; never quoted.
    std::string displayName() const;

    bool operator==(const DBObjectRef &) const = default;
};

// {"schema": ..., "name": ..., "kind": ...}; "schema" only when present.
nlohmann::json toJson(const DBObjectRef &ref);
// "name" and "kind" required; a missing or null "schema" gives none; an unknown kind fails.
Result<DBObjectRef, Error> dbObjectRefFromJson(const nlohmann::json &json);

// For records that embed a reference in their own nlohmann coding; from_json throws
// nlohmann::json::exception on a malformed reference.
void to_json(nlohmann::json &json, const DBObjectRef &ref);
void from_json(const nlohmann::json &json, DBObjectRef &ref);

struct DBObject {
    DBObjectRef ref{};
    std::optional<std::string> comment{};

    std::string id() const { return ref.id(); }
    bool operator==(const DBObject &) const = default;
};

} // namespace pelmar

template <> struct std::hash<pelmar::DBObjectRef> {
    std::size_t operator()(const pelmar::DBObjectRef &r) const noexcept
    {
        return pelmar::hashOf(r.schema, r.name, r.kind);
    }
};

template <> struct std::hash<pelmar::DBObject> {
    std::size_t operator()(const pelmar::DBObject &o) const noexcept { return pelmar::hashOf(o.ref, o.comment); }
};
