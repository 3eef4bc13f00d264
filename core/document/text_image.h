// What a stored document becomes when it goes through its own text: the editor shows a document as
// Extended JSON, and some values have no text that reads back into them (JavaScript code, symbols,
// DBPointers, undefined, strings and names that are not UTF-8 all read back as something else).
// The image is the document as its text reads back; comparing it with the stored bytes tells which
// values the text carries, and comparing it with an edited text tells which values the user left
// alone.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/document/extended_json.h"

namespace pelmar::extjson {

// The document as its compact text reads back; fails as the reader fails (too deep, for one).
Result<BsonDocument, ParseError> textImage(const bson_t &document);

// The places (names joined by ".", array elements by their index) of the values of `document`
// whose text reads back into another type or other bytes, or whose name does, in document order,
// at most `limit` of them. A document or array is named only for its own name: its members are
// judged one by one.
std::vector<std::string> uncarriedPaths(const bson_t &document, std::size_t limit = 20);

// The readable name of a value's type for a refusal: "codice JavaScript", "simbolo", …
std::string typeWord(bson_type_t type);

} // namespace pelmar::extjson
