// Undo statements of edited rows.
#include "core/changelog/row_undo.h"

#include <algorithm>

#include "core/sql/bit_string.h"

namespace pelmar {
namespace {

// A value as the column value that writes it back: NULL as absent, the payload text otherwise,
// booleans as "true"/"false". MySQL and SQLite keep booleans as numbers: there 'true' is refused
// by a strict server or stored as the text true, so they get "1"/"0", as their row keys do.
std::optional<std::string> writtenText(const DBValue &value, SQLFlavor flavor, bool bits)
{
    switch (value.kind()) {
    case DBValueKind::null: return std::nullopt;
    case DBValueKind::bytes:
        if (bits)
            return BitColumn{0, false}.bitsOf(value.bytesValue());
        return std::string(value.payload());
    case DBValueKind::boolean:
        if (flavor == SQLFlavor::mysql || flavor == SQLFlavor::sqlite)
            return value.boolValue() ? "1" : "0";
        return value.boolValue() ? "true" : "false";
    default: return std::string(value.payload());
    }
}

DBValue asValue(const std::optional<std::string> &text, DBValueKind kind = DBValueKind::text)
{
    if (!text)
        return DBValue::null();
    return kind == DBValueKind::json ? DBValue::json(*text) : DBValue::text(*text);
}

const std::optional<std::string> *findWritten(const ColumnValues &written, const std::string &column)
{
    for (const auto &[name, text] : written)
        if (name == column)
            return &text;
    return nullptr;
}

const DBValue *findValue(const RowKey &values, const std::string &column)
{
    for (const auto &[name, value] : values)
        if (name == column)
            return &value;
    return nullptr;
}

bool isIn(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A binary value that cannot be written back as text; a bit string's bytes can.
bool anyBytes(const RowKey &values, const std::vector<std::string> &bitColumns)
{
    return std::any_of(values.begin(), values.end(),
                       [&](const auto &pair) { return pair.second.isBytes() && !isIn(bitColumns, pair.first); });
}

} // namespace

std::optional<std::string> RowUndo::undoUpdates(const RowKey &oldValues, const ColumnValues &written,
                                                const RowKey &key) const
{
    // Without old values there is nothing to put back, and no valid UPDATE to write.
    if (key.empty() || oldValues.empty() || anyBytes(oldValues, bitColumns))
        return std::nullopt;
    // Text columns are compared exactly: under a collation that ignores letter case or trailing
    // blanks, a row somebody else rewrote as "CLOSED" would still pass for the edit's "closed".
    RowKey condition;
    std::vector<std::string> exact;
    auto isText = [&](const std::string &column, const DBValue &value) {
        const DBValue *old = findValue(oldValues, column);
        return old ? old->kind() == DBValueKind::text : value.kind() == DBValueKind::text;
    };
    for (const auto &[column, value] : key) {
        const auto *text = findWritten(written, column);
        if (isText(column, value))
            exact.push_back(column);
        condition.emplace_back(column, text ? asValue(*text) : value);
    }
    for (const auto &[column, text] : written) {
        if (findValue(key, column))
            continue;
        const DBValue *old = findValue(oldValues, column);
        if (!old)
            continue;
        if (old->kind() == DBValueKind::text)
            exact.push_back(column);
        // A JSON column is compared as JSON: another session's later document, however it is
        // laid out, stops the undo.
        condition.emplace_back(column, asValue(text, old->kind()));
    }
    ColumnValues assignments;
    for (const auto &[column, value] : oldValues)
        assignments.emplace_back(column, writtenText(value, dialect.flavor, isIn(bitColumns, column)));
    return dialect.updateStatement(ref, assignments, condition, exact, singleFloatColumns, bitColumns);
}

std::optional<std::string> RowUndo::undoDeletes(const RowKey &values) const
{
    if (values.empty() || anyBytes(values, bitColumns))
        return std::nullopt;
    ColumnValues columns;
    for (const auto &[column, value] : values)
        if (std::find(generatedColumns.begin(), generatedColumns.end(), column) == generatedColumns.end())
            columns.emplace_back(column, writtenText(value, dialect.flavor, isIn(bitColumns, column)));
    if (columns.empty())
        return std::nullopt;
    return dialect.insertStatement(ref, columns, true, bitColumns);
}

std::optional<std::string> RowUndo::undoInserts(const ColumnValues &written,
                                                const std::vector<std::string> &keyColumns) const
{
    if (keyColumns.empty())
        return std::nullopt;
    RowKey condition;
    for (const std::string &column : keyColumns) {
        const auto *text = findWritten(written, column);
        if (!text || !*text || **text == "DEFAULT")
            return std::nullopt;
        condition.emplace_back(column, DBValue::text(**text));
    }
    // The other written values too, but those the server computes or fills in (DEFAULT).
    for (const auto &[column, text] : written) {
        if (isIn(keyColumns, column) || isIn(generatedColumns, column) || (text && *text == "DEFAULT"))
            continue;
        condition.emplace_back(column,
                               asValue(text, isIn(jsonColumns, column) ? DBValueKind::json : DBValueKind::text));
    }
    return dialect.deleteStatement(ref, condition, singleFloatColumns, bitColumns, textColumns);
}

} // namespace pelmar
