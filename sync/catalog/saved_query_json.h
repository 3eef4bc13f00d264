// The JSON forms of saved-query folders and saved queries as they travel in sync payloads: one
// key per field, optional fields left out, dates as ISO-8601 whole seconds.
#pragma once

#include "core/base/json.h"
#include "core/query_library/query_records.h"

namespace pelmar::SavedQueryJson {

Json toJson(const SavedQueryFolder &folder);
Json toJson(const SavedQuery &query);
Result<SavedQueryFolder, JsonError> folderFromJson(const Json &object);
Result<SavedQuery, JsonError> queryFromJson(const Json &object);

} // namespace pelmar::SavedQueryJson
