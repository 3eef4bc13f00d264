// Saved-query folders and saved queries as JSON.
#include "sync/catalog/saved_query_json.h"

namespace pelmar::SavedQueryJson {

// The result is compared as text by the catalog's `encodedPayload`, so a new key here makes every
// cached folder that carries it count as changed.
Json toJson(const SavedQueryFolder &folder)
{
    JsonWriter writer;
    writer.set("id", folder.id);
    writer.setOptional("parentID", folder.parentID);
    writer.set("name", folder.name);
    return writer.take();
}

// Fractions of a second are dropped from both dates, so two versions of a query that differ only
// within the same second give the same payload, and the catalog sees no change.
Json toJson(const SavedQuery &query)
{
    JsonWriter writer;
    writer.set("id", query.id);
    writer.setOptional("folderID", query.folderID);
    writer.set("name", query.name);
    writer.set("statement", query.statement);
    writer.setOptional("connectionID", query.connectionID);
    writer.setOptional("database", query.database);
    writer.setOptional("engine", query.engine);
    writer.set("createdAt", query.createdAt.wholeSeconds());
    writer.set("updatedAt", query.updatedAt.wholeSeconds());
    return writer.take();
}

// The reader remembers a failure instead of returning at once, so the fields are read in a row and
// checked once. Until `ok()` has been asked, `folder` may hold values that were never in the
// object.
Result<SavedQueryFolder, JsonError> folderFromJson(const Json &object)
{
    JsonReader reader(object);
    SavedQueryFolder folder;
    folder.id = reader.required<Uuid>("id");
    folder.parentID = reader.optional<Uuid>("parentID");
    folder.name = reader.required<std::string>("name");
    if (!reader.ok())
        return unexpected(*reader.error());
    return folder;
}

Result<SavedQuery, JsonError> queryFromJson(const Json &object)
{
    JsonReader reader(object);
    SavedQuery query;
    query.id = reader.required<Uuid>("id");
    query.folderID = reader.optional<Uuid>("folderID");
    query.name = reader.required<std::string>("name");
    query.statement = reader.required<std::string>("statement");
    query.connectionID = reader.optional<Uuid>("connectionID");
    query.database = reader.optional<std::string>("database");
    query.engine = reader.optional<std::string>("engine");
    // Both dates are required: an object lacking either one gives an error, and
    // `SyncCatalog::apply` then skips that query.
    query.createdAt = reader.required<Timestamp>("createdAt");
    query.updatedAt = reader.required<Timestamp>("updatedAt");
    if (!reader.ok())
        return unexpected(*reader.error());
    return query;
}

} // namespace pelmar::SavedQueryJson
