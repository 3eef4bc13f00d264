// The write of an edited MongoDB document: the stored document's bytes are the truth, and the
// edited text only says what the user changed. Fields are matched by name (as the text shows it)
// and by how many times that name came before (so that dotted, "$"-prefixed and repeated names are
// each their own field); a field whose text the user left alone keeps its stored element, bytes
// for bytes, whatever its type; a value the text cannot carry (code, symbols, undefined, text that
// is not UTF-8, …) is never written from the text; a changed number keeps the stored type where
// the new value fits it (a double stays a double). The write is guarded by the whole document as
// read, so that a change made meanwhile by someone else is found instead of overwritten: a
// replacement, or, where a replacement cannot carry the document (a top-level name that begins
// with "$"), an update of the changed top-level fields one by one.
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
    // The document as the write leaves it: the stored _id first, then the edited fields in their
    // order (the stored bytes of each field left alone).
    BsonDocument replacement;
    // Set when the replacement has a top-level name that begins with "$", which the server takes
    // in no replacement: the update pipeline that sets and removes the changed top-level fields
    // one by one ($replaceWith with $setField and $unsetField, names and values as $literal).
    std::optional<BsonDocument> pipeline;
};

// The write of `edited` over `stored`; none when the edit changes nothing. Fails with its Italian
// text when the edit changes the _id, the stored document has none, a value the text cannot carry
// was changed or its text copied elsewhere, or top-level fields that begin with "$" come with
// repeated top-level names (no update can name one of two fields of one name).
Result<std::optional<GuardedReplacement>, std::string> guardedReplacement(const bson_t &stored, const bson_t &edited);

} // namespace pelmar::mongo_update
