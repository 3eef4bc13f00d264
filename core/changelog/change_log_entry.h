// ChangeLogEntry: one applied data edit (a batch of statements run together) with the statements
// that revert it, as the change log keeps it, and its JSON form in the connection's file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/timestamp.h"
#include "core/base/uuid.h"

namespace pelmar {

struct ChangeLogEntry {
    ChangeLogEntry() = default;
    // Every field but undoneAt, which starts absent.
    ChangeLogEntry(Uuid id, Timestamp date, Uuid connectionID, std::string database, std::string table,
                   std::vector<std::string> statements, std::optional<std::vector<std::string>> undo,
                   std::optional<std::string> undoProblem)
        : id(id), date(date), connectionID(connectionID), database(std::move(database)), table(std::move(table)),
          statements(std::move(statements)), undo(std::move(undo)), undoProblem(std::move(undoProblem))
    {
    }

    Uuid id;
    Timestamp date;       // when the edit was applied
    Uuid connectionID;    // the saved connection; it also chooses the file
    std::string database; // the database the statements ran in
    std::string table;    // the edited table as shown to the user
    std::vector<std::string> statements;
    std::optional<std::vector<std::string>> undo; // the statements that revert the edit, in order
    std::optional<std::string> undoProblem;       // why the edit cannot be undone (a user text)
    std::optional<Timestamp> undoneAt;            // absent until the entry is undone

    // Undo statements are present (an empty list counts) and the entry is not undone yet.
    bool canUndo() const { return undo.has_value() && !undoneAt.has_value(); }

    bool operator==(const ChangeLogEntry &) const = default;
};

// {"id", "date", "connectionID", "database", "table", "statements", "undo", "undoProblem",
// "undoneAt"} in that order; the three optional keys only when present; upper-case UUIDs and
// ISO-8601 UTC dates with whole seconds.
OrderedJson toJson(const ChangeLogEntry &entry);
// The first six keys are required.
Result<ChangeLogEntry, JsonError> changeLogEntryFromJson(const Json &json);

} // namespace pelmar

template <> struct std::hash<pelmar::ChangeLogEntry> {
    std::size_t operator()(const pelmar::ChangeLogEntry &entry) const noexcept;
};
