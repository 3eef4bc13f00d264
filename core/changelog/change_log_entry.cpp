// JSON form and hash of change-log entries.
#include "core/changelog/change_log_entry.h"

#include "core/base/hash.h"

namespace pelmar {

OrderedJson toJson(const ChangeLogEntry &entry)
{
    OrderedJson json = OrderedJson::object();
    json["id"] = entry.id.text();
    json["date"] = entry.date.iso8601();
    json["connectionID"] = entry.connectionID.text();
    json["database"] = entry.database;
    json["table"] = entry.table;
    json["statements"] = entry.statements;
    if (entry.undo)
        json["undo"] = *entry.undo;
    if (entry.undoProblem)
        json["undoProblem"] = *entry.undoProblem;
    if (entry.undoneAt)
        json["undoneAt"] = entry.undoneAt->iso8601();
    return json;
}

namespace {

std::optional<std::vector<std::string>> readTexts(JsonReader &reader, std::string_view key, bool required)
{
    const Json *list = reader.find(key);
    if (!list) {
        if (required)
            reader.fail({JsonError::Kind::missingKey, std::string(key), {}});
        return std::nullopt;
    }
    if (!list->is_array()) {
        reader.fail({JsonError::Kind::wrongType, std::string(key), "array"});
        return std::nullopt;
    }
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (!(*list)[i].is_string()) {
            reader.fail({JsonError::Kind::wrongType, std::string(key) + "[" + std::to_string(i) + "]", "string"});
            return std::nullopt;
        }
        texts.push_back((*list)[i].get<std::string>());
    }
    return texts;
}

} // namespace

Result<ChangeLogEntry, JsonError> changeLogEntryFromJson(const Json &json)
{
    if (!json.is_object())
        return unexpected(JsonError{JsonError::Kind::notAnObject, {}, {}});
    JsonReader reader(json);
    ChangeLogEntry entry;
    entry.id = reader.required<Uuid>("id");
    entry.date = reader.required<Timestamp>("date");
    entry.connectionID = reader.required<Uuid>("connectionID");
    entry.database = reader.required<std::string>("database");
    entry.table = reader.required<std::string>("table");
    if (reader.ok())
        entry.statements = readTexts(reader, "statements", true).value_or(std::vector<std::string>());
    if (reader.ok())
        entry.undo = readTexts(reader, "undo", false);
    entry.undoProblem = reader.optional<std::string>("undoProblem");
    entry.undoneAt = reader.optional<Timestamp>("undoneAt");
    if (!reader.ok())
        return unexpected(*reader.error());
    return entry;
}

} // namespace pelmar

std::size_t std::hash<pelmar::ChangeLogEntry>::operator()(const pelmar::ChangeLogEntry &entry) const noexcept
{
    return pelmar::hashOf(entry.id, entry.date, entry.connectionID, entry.database, entry.table, entry.statements,
                          entry.undo, entry.undoProblem, entry.undoneAt);
}
