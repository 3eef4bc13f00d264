// The write of an edited MongoDB document: the stored document's bytes are the truth, and the
// edited text only says what the user changed. Fields are matched by name and by how many times
// that name came before (so that dotted, "$"-prefixed and repeated names are each their own
// field); a field the user left alone keeps its stored bytes, and a changed number keeps the
// stored type where the new value fits it (a double stays a double). The write is a replacement
// guarded by the whole document as read, so that a change made meanwhile by someone else is found
// instead of overwritten.
#pragma once

#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/document/extended_json.h"

namespace pelmar::mongo_update {

// The refusal of an edit that changes the _id.
inline constexpr std::string_view idChangeMessage =
    "Il campo _id non si può modificare: MongoDB lo tiene fisso per tutta la vita del documento. Per un _id "
    "diverso inserisci un nuovo documento ed elimina questo.";
// The failure of a guarded write that found the document changed since it was read.
inline constexpr std::string_view changedMeanwhileMessage =
    "Il documento è cambiato sul server dopo che è stato letto: la modifica non è stata salvata. Ricarica il "
    "documento e ripetila.";

struct GuardedReplacement {
    // {_id: <stored _id>, $expr: {$eq: ["$$ROOT", {$literal: <stored>}]}}
    BsonDocument filter;
    // The stored _id first, then the edited fields in their order.
    BsonDocument replacement;
};

// The replacement of `stored` by `edited`; none when the edit changes nothing. Fails with its
// Italian text when the edit changes the _id, or the stored document has none.
Result<std::optional<GuardedReplacement>, std::string> guardedReplacement(const bson_t &stored, const bson_t &edited);

} // namespace pelmar::mongo_update
