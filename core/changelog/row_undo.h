// RowUndo: the statement that reverts one edited row, built with the connection's dialect. An
// undo of an update only touches a row whose edited columns still hold what the edit wrote, so
// a row changed by somebody else since then is left alone and the undo fails its one-row check.
// The undo of an insert does the same with the values the insert wrote. Text columns are
// compared byte for byte, whatever their collation, and JSON columns as JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/query/db_object.h"
#include "core/sql/filter_rule.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {

struct RowUndo {
    SQLDialect dialect;
    DBObjectRef ref; // the edited table
    // Columns the server computes: a deleted row is put back without them.
    std::vector<std::string> generatedColumns{};
    // Key columns of MySQL's FLOAT type, compared as FLOAT.
    std::vector<std::string> singleFloatColumns{};
    // Bit-string columns, whose values are written and compared as bit literals (MySQL's bytes
    // of a BIT value included).
    std::vector<std::string> bitColumns{};
    // Columns of text, compared byte for byte, and of JSON, compared as JSON, where an undo finds
    // a row by the values an insert wrote (an update's undo knows them from the values it read).
    std::vector<std::string> textColumns{};
    std::vector<std::string> jsonColumns{};

    // One UPDATE that puts the old values back. `oldValues`: the changed columns as read before
    // the edit; `written`: the column values the edit wrote; `key`: the row key before the edit.
    // Absent for an empty key, no old values or a binary old value (a bit string's is none).
    std::optional<std::string> undoUpdates(const RowKey &oldValues, const ColumnValues &written,
                                           const RowKey &key) const;
    // One INSERT of the deleted row's values but its generated columns; identity values are
    // written over the server's (OVERRIDING SYSTEM VALUE on PostgreSQL). Absent without values or
    // with a binary value (a bit string's is none).
    std::optional<std::string> undoDeletes(const RowKey &values) const;
    // One DELETE of the inserted row by its key columns and the values the insert wrote, so that
    // a row another session changed since, or deleted and made again under that key, is left
    // alone and the undo fails its one-row check; absent when a key column was not written, was
    // written as NULL or as the text DEFAULT, or when there are no key columns.
    std::optional<std::string> undoInserts(const ColumnValues &written,
                                           const std::vector<std::string> &keyColumns) const;

    bool operator==(const RowUndo &) const = default;
};

} // namespace pelmar
