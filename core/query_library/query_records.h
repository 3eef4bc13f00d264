// The query library's records: a recorded run of a statement, a folder of saved queries and a
// saved query, plus the two rules that tie them together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/timestamp.h"
#include "core/base/uuid.h"

namespace pelmar {

struct SavedQueryFolder {
    Uuid id;
    std::optional<Uuid> parentID;
    std::string name;

    bool operator==(const SavedQueryFolder &) const = default;
};

struct SavedQuery {
    Uuid id;
    std::optional<Uuid> folderID;
    std::string name;
    std::string statement; // as saved, its passwords masked (QueryLibrary::redact)
    std::optional<Uuid> connectionID; // none: offered on every connection
    std::optional<std::string> database; // none: offered in every database
    std::optional<std::string> engine;
    Timestamp createdAt;
    Timestamp updatedAt;

    // False when the query is bound to another connection or another database.
    bool matches(const Uuid &connection, const std::string &databaseName) const;

    bool operator==(const SavedQuery &) const = default;
};

// One recorded run of a statement (identical consecutive runs folded together). Made by the
// query store from its rows.
struct HistoryEntry {
    Uuid id;
    Uuid connectionID;
    std::string connectionName;
    std::string engine;
    std::string database;
    std::string statement; // trimmed, password literals masked
    Timestamp executedAt;
    std::optional<double> duration;
    std::optional<std::int64_t> rowCount;
    std::optional<std::string> error;
    std::int64_t runs = 1;
    std::optional<Uuid> savedQueryID;

    bool succeeded() const { return !error.has_value(); }

    // The saved query this run belongs to: the linked one when it is still in `queries`, else the
    // most specific query of the same trimmed statement that matches the entry's connection and
    // database (one with a database before one with only a connection, before one with neither).
    std::optional<SavedQuery> savedQuery(const std::vector<SavedQuery> &queries) const;

    bool operator==(const HistoryEntry &) const = default;
};

// The drag text of a saved-query row: "pelmar-saved:" and its id; reading gives the id of a text
// of exactly that form, else nothing.
std::string savedQueryDragText(const Uuid &id);
std::optional<Uuid> savedQueryFromDragText(std::string_view text);

// Leading and trailing Unicode white space and line breaks removed.
std::string trimStatement(const std::string &text);

} // namespace pelmar
